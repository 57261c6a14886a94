// Entry of the reorder driver: options, the walk over every combination,
// the problem record and the report.
#include <cstdlib>
#include <sstream>

#include "core/converters.hpp"
#include "core/parser.hpp"
#include "drivers/reorder/reorder.hpp"
#include "core/utils.hpp"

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
    , scales(nullptr)
    , src_zp(nullptr)
    , dst_zp(nullptr) {
    this->attr.oscale.scale = scale;
    for (const auto d : r.dims)
        ops *= (double)d;
    scales = generate_oscales();
    src_zp = generate_zero_points(VYXL_ARG_SRC);
    dst_zp = generate_zero_points(VYXL_ARG_DST);
}

prb_t::~prb_t() {
    if (scales) zfree(scales);
    if (src_zp) zfree(src_zp);
    if (dst_zp) zfree(dst_zp);
}

bool parse_option(settings_t &s, const settings_t &def, const char *arg) {
    return parser::parse_dt(s.sdt, def.sdt, arg, "sdt")
            || parser::parse_dt(s.ddt, def.ddt, arg, "ddt")
            || parser::parse_tag(s.stag, def.stag, arg, "stag")
            || parser::parse_tag(s.dtag, def.dtag, arg, "dtag")
            || parser::parse_vector_option(s.oflag, def.oflag, str2flag, arg,
                    "oflag")
            || parser::parse_vector_option(s.runtime_dim_mask,
                    def.runtime_dim_mask,
                    [](const char *str) {
                        return (unsigned)(int)parser::atoi_item(str);
                    },
                    arg, "runtime-dim-mask")
            || parser::parse_vector_option(s.alg, def.alg, str2alg, arg, "alg")
            || parser::parse_vector_option(s.def_scales, def.def_scales,
                    parser::atof_item, arg, "def-scales")
            || parser::parse_vector_option(s.cross_engine, def.cross_engine,
                    str2cross_engine, arg, "cross-engine")
            || parser::parse_attr(s.attr, arg)
            || parser::parse_attr_oscale(s.oscale, arg)
            || parser::parse_attr_zero_points(s.zero_points, arg)
            || parser::parse_attr_post_ops(s.post_ops, arg)
            || parser::parse_attr_scratchpad_mode(
                    s.scratchpad_mode, def.scratchpad_mode, arg)
            || parser::parse_perf_template(s.perf_template,
                    s.perf_template_def, s.perf_template_csv, arg)
            || parser::parse_reset(s, arg);
}

void check_correctness(const settings_t &s) {
    const char *sig = "void reorder::check_correctness(const "
                      "reorder::settings_t &)";
    for (const auto &i_sdt : s.sdt)
    for (const auto &i_ddt : s.ddt)
    for (const auto &i_stag : s.stag)
    for (const auto &i_dtag : s.dtag)
    for (const auto &i_oflag : s.oflag)
    for (const auto &i_alg : s.alg)
    for (const auto &i_cross_engine : s.cross_engine)
    for (const auto &i_oscale : s.oscale)
    for (const auto &i_zero_points : s.zero_points)
    for (const auto &i_post_ops : s.post_ops)
    for (const auto &i_scratchpad_mode : s.scratchpad_mode)
    for (const auto &i_runtime_dim_mask : s.runtime_dim_mask) {
        const reorder_conf_t reorder_conf {s.dims, i_stag, i_dtag};
        const dt_conf_s *conf_in = dt2cfg(i_sdt);
        const dt_conf_s *conf_out = dt2cfg(i_ddt);

        attr_t attr;
        attr.oscale = i_oscale;
        attr.zero_points = i_zero_points;
        attr.post_ops = i_post_ops;
        attr.scratchpad_mode = i_scratchpad_mode;
        handle_legacy_attr(attr, s.attr);

        if (attr.oscale.policy == attr_t::PER_OC) {
            flush_all_streams();
            fprintf(stderr,
                    "ERROR: reorder driver: `per_oc` policy is not supported "
                    "due to potential ambiguity. Please use one of `per_dim_0` "
                    "or `per_dim_1` policies.\n");
            harness_check_fatal(sig, 59, "1", 1);
        }
        if (i_cross_engine != CROSS_ENGINE_NONE
                && engine_tgt_kind == vyxl_cpu) {
            flush_all_streams();
            fprintf(stderr,
                    "ERROR: reorder driver: `cpu` engine does not support "
                    "other values but `none`.\n");
            harness_check_fatal(sig, 66, "1", 1);
        }

        const std::vector<float> scales = attr.oscale.scale == 0
                ? s.def_scales
                : std::vector<float> {attr.oscale.scale};
        for (const float scale : scales) {
            const prb_t prb(reorder_conf, conf_in, conf_out, attr, i_alg,
                    i_oflag, i_cross_engine, i_runtime_dim_mask, scale);
            std::stringstream ss;
            ss << prb;
            const std::string prb_str = ss.str();
            run_combination(
                    prb_str, nullptr,
                    [&](res_t *res) { return doit(&prb, res); },
                    [&](res_t *res) {
                        perf_report_t pr(s.perf_template);
                        pr.report(&prb, res, prb_str.c_str());
                    });
        }
    }
}

int bench(int argc, char **argv) {
    driver_name = "reorder";
    static settings_t s;
    static const settings_t def;
    for (; argc > 0; --argc, ++argv) {
        if (parser::parse_bench_settings(argv[0])) continue;
        if (parser::parse_batch(bench, argv[0])) continue;
        if (parse_option(s, def, argv[0])) continue;
        parser::catch_unknown_options(argv[0]);
        parser::parse_dims(s.dims, argv[0]);
        check_correctness(s);
    }
    return parser::parse_last_argument();
}

void perf_report_t::report(const prb_t *p, const res_t *r, const char *prb_str) {
    p_ = p;
    sdt_ = {cfg2dt(p->conf_in)};
    ddt_ = cfg2dt(p->conf_out);
    stag_ = {std::string(
            fmt_tag2str(convert_tag(p->reorder_conf.stag, p->ndims)))};
    dtag_ = fmt_tag2str(convert_tag(p->reorder_conf.dtag, p->ndims));
    base_report(r, prb_str);
}

void perf_report_t::dump_engine(std::ostream &s) const {
    if (p_->cross_engine == CPU2GPU || p_->cross_engine == GPU2CPU)
        s << cross_engine2str(p_->cross_engine);
    else
        s << engine_tgt_kind;
}

void perf_report_t::dump_alg(std::ostream &s) const {
    s << alg2str(p_->alg);
}

void perf_report_t::dump_desc(std::ostream &s) const {
    using ::operator<<;
    s << p_->reorder_conf.dims;
}

void perf_report_t::dump_desc_csv(std::ostream &s) const {
    using ::operator<<;
    s << p_->reorder_conf.dims;
}

void perf_report_t::dump_flags(std::ostream &s) const {
    s << flag2str(p_->oflag);
}

} // namespace reorder
