// Entry of the reorder driver: options, the walk over every combination,
// the problem record and the report.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "core/converters.hpp"
#include "core/parser.hpp"
#include "core/self_check.hpp"
#include "core/utils.hpp"
#include "drivers/reorder/reorder.hpp"

namespace reorder {

prb_t::prb_t(const reorder_conf_t &r, const dt_conf_s *const &conf_in,
        const dt_conf_s *const &conf_out, const attr_t &attr, alg_t alg,
        flag_t oflag, cross_engine_t cross_engine, unsigned runtime_dim_mask,
        float scale)
    : reorder_conf(r)
    , conf_in(conf_in)
    , conf_out(conf_out)
    , attr(attr)
    , alg(alg)
    , oflag(oflag)
    , cross_engine(cross_engine)
    , runtime_dim_mask(runtime_dim_mask)
    , ops(1.0)
    , ndims((int)r.dims.size())
    , src_zp(nullptr)
    , dst_zp(nullptr)
    , scales(nullptr) {
    this->attr.oscale.scale = scale;
    for (const auto d : r.dims)
        ops *= (double)d;
    src_zp = generate_zero_points(VYXL_ARG_SRC);
    dst_zp = generate_zero_points(VYXL_ARG_DST);
}

prb_t::~prb_t() {
    if (scales) zfree(scales);
    if (src_zp) zfree(src_zp);
    if (dst_zp) zfree(dst_zp);
}

settings_t::settings_t()
    : base_settings_t(
            "perf,%engine%,%impl%,%sdt%,%ddt%,%stag%,%dtag%,%flags%,%attr%,%"
            "DESC%,%Gops%,%-time%,%-Gbw%,%0time%,%0Gbw%",
            "perf,%engine%,%impl%,%prb%,%Gops%,%-time%,%-Gbw%,%0time%,%"
            "0Gbw%") {}

namespace {

// A run-time dimension mask as atoi reads it, but over the whole unsigned
// range, so that every mask a reproducer prints (up to 2^32 - 1) reads back
// as itself: text that is no number gives 0, a negative number its 32-bit
// pattern, a larger one the largest mask.
unsigned read_mask(const char *str) {
    const long long v = std::strtoll(str, nullptr, 10);
    if (v < INT32_MIN) return (unsigned)INT32_MIN;
    if (v > (long long)UINT32_MAX) return UINT32_MAX;
    return (unsigned)v;
}

// A scale of the --def-scales sweep: a finite float other than 0 (a common
// scale of 0 asks for the sweep, so a problem of scale 0 could not be
// reproduced); anything else ends the program.
float read_def_scale(const char *str) {
    double v = 0;
    if (!parser::read_double(str, v) || v == 0 || std::fabs(v) > FLT_MAX)
        parser::bad_value("def-scales", str);
    return (float)v;
}

} // namespace

bool parse_own_option(settings_t &s, const settings_t &def, const char *arg) {
    return parser::parse_dt(s.sdt, def.sdt, arg, "sdt")
            || parser::parse_dt(s.ddt, def.ddt, arg, "ddt")
            || parser::parse_tag(s.stag, def.stag, arg, "stag")
            || parser::parse_tag(s.dtag, def.dtag, arg, "dtag")
            || parser::parse_vector_option(s.oflag, def.oflag, str2flag, arg,
                    "oflag")
            || parser::parse_vector_option(s.runtime_dim_mask,
                    def.runtime_dim_mask,
                    read_mask,
                    arg, "runtime-dim-mask")
            || parser::parse_vector_option(s.alg, def.alg, str2alg, arg, "alg")
            || parser::parse_vector_option(s.def_scales, def.def_scales,
                    read_def_scale, arg, "def-scales")
            || parser::parse_vector_option(s.cross_engine, def.cross_engine,
                    str2cross_engine, arg, "cross-engine");
}

void parse_problem(settings_t &s, const char *arg) {
    parser::parse_dims(s.dims, arg);
}

namespace {

// What the report prints of a problem.
void fill_report(report_fields_t &f, const prb_t &p) {
    f.sdt = {cfg2dt(p.conf_in)};
    f.ddt = cfg2dt(p.conf_out);
    f.stag = {tag_name(p.reorder_conf.stag, p.ndims)};
    f.dtag = tag_name(p.reorder_conf.dtag, p.ndims);
    f.engine = p.cross_engine == CPU2GPU || p.cross_engine == GPU2CPU
            ? cross_engine2str(p.cross_engine)
            : str_of(engine_tgt_kind);
    f.alg = alg2str(p.alg);
    f.flags = flag2str(p.oflag);
    f.desc = f.desc_csv = str_of(p.reorder_conf.dims);
}

using perf_report_t = prb_perf_report_t<prb_t,
        REPORT_OPS | REPORT_ATTR | REPORT_SDT | REPORT_DDT | REPORT_STAG | REPORT_DTAG | REPORT_ENGINE | REPORT_ALG | REPORT_FLAGS, fill_report>;

} // namespace

// An output scale of 0 walks the default scales, one problem each.
void check_correctness(const settings_t &s) {
    const char *sig = "void reorder::check_correctness(const "
                      "reorder::settings_t &)";
    driver_loop::for_each_combination(
            [&](vyxl_data_type_t sdt, vyxl_data_type_t ddt,
                    const std::string &stag, const std::string &dtag,
                    flag_t oflag, alg_t alg, cross_engine_t cross_engine,
                    const attr_t &attr_comb, unsigned runtime_dim_mask) {
                const reorder_conf_t reorder_conf {s.dims, stag, dtag};
                const dt_conf_s *conf_in = dt2cfg(sdt);
                const dt_conf_s *conf_out = dt2cfg(ddt);
                const attr_t attr
                        = driver_loop::with_legacy_attr(attr_comb, s.attr);

                if (attr.oscale.policy == attr_t::PER_OC) {
                    flush_all_streams();
                    fprintf(stderr,
                            "ERROR: reorder driver: `per_oc` policy is not "
                            "supported due to potential ambiguity. Please use "
                            "one of `per_dim_0` or `per_dim_1` policies.\n");
                    harness_check_fatal(sig, 59, "1", 1);
                }
                if (cross_engine != CROSS_ENGINE_NONE
                        && engine_tgt_kind == vyxl_cpu) {
                    flush_all_streams();
                    fprintf(stderr,
                            "ERROR: reorder driver: `cpu` engine does not "
                            "support other values but `none`.\n");
                    harness_check_fatal(sig, 66, "1", 1);
                }

                const std::vector<float> scales = attr.oscale.scale == 0
                        ? s.def_scales
                        : std::vector<float> {attr.oscale.scale};
                for (const float scale : scales) {
                    const prb_t prb(reorder_conf, conf_in, conf_out, attr,
                            alg, oflag, cross_engine, runtime_dim_mask, scale);
                    driver_loop::run<perf_report_t>(s, prb, doit);
                }
            },
            s.sdt, s.ddt, s.stag, s.dtag, s.oflag, s.alg, s.cross_engine,
            driver_loop::attr_combinations(s), s.runtime_dim_mask);
}

int bench(int argc, char **argv) {
    return driver_loop::bench<settings_t>(argc, argv);
}

// Problems are dimensions, which the core's own checks cover.
void self_check(self::check_result_t &) {}

} // namespace reorder
