// Entry of the softmax driver: options, the walk over every combination
// and the report.
#include "core/parser.hpp"
#include "core/self_check.hpp"
#include "drivers/softmax/softmax.hpp"

namespace softmax {

// The first template has a field for direction, type, tag, algorithm and axis, the same five that
// perf_report_t selects by its REPORT_ flags, so the two have to change together. In-place has no
// field there, so runs that differ only in it share those columns.
settings_t::settings_t()
    : base_settings_t("perf,%engine%,%impl%,%dir%,%dt%,%tag%,%alg%,%axis%,%"
                      "DESC%,%-time%,%0time%",
            "perf,%engine%,%impl%,%prb%,%-time%,%0time%") {}

// The chain stops at the first parser that takes arg, and false tells the caller that none did. An
// unknown algorithm word is not rejected here: str2alg turns it into UNDEF, which init_pd later
// refuses.
bool parse_own_option(settings_t &s, const settings_t &def, const char *arg) {
    return parser::parse_dir(s.dir, def.dir, arg)
            || parser::parse_dt(s.dt, def.dt, arg)
            || parser::parse_tag(s.tag, def.tag, arg)
            || parser::parse_vector_option(s.alg, def.alg, str2alg, arg, "alg")
            || parser::parse_axis(s.axis, def.axis, arg)
            || parser::parse_inplace(s.inplace, def.inplace, arg)
            || parser::parse_mb(s.mb, def.mb, arg);
}

void parse_problem(settings_t &s, const char *arg) {
    parser::parse_dims(s.dims, arg);
}

namespace {

// The tag goes through tag_name with the number of dimensions, and both description fields get the
// same text. The dimensions come from the problem, so a batch override shows up in them.
void fill_report(report_fields_t &f, const prb_t &p) {
    f.tag = tag_name(p.tag, p.ndims);
    f.alg = alg2str(p.alg);
    f.desc = f.desc_csv = str_of(p.dims);
}

using perf_report_t = prb_perf_report_t<prb_t,
        REPORT_DIR | REPORT_DT | REPORT_TAG | REPORT_ALG | REPORT_AXIS,
        fill_report>;

} // namespace

// Every combination goes to the run, whatever its algorithm or axis.
void check_correctness(const settings_t &s) {
    // The lists after the lambda stand in the order of its parameters, so a new option has to be
    // added at the same place in both.
    driver_loop::for_each_combination(
            [&](dir_t dir, vyxl_data_type_t dt, const std::string &tag,
                    alg_t alg, int axis, int64_t mb, const attr_t &attr,
                    bool inplace) {
                // The problem copies s.dims before it applies mb, so an override in one
                // combination does not leak into the next.
                const prb_t prb(
                        s.dims, dir, dt, tag, alg, axis, inplace, attr, mb);
                driver_loop::run<perf_report_t>(s, prb, doit);
            },
            s.dir, s.dt, s.tag, s.alg, s.axis, s.mb,
            driver_loop::attr_combinations(s), s.inplace);
}

int bench(int argc, char **argv) {
    return driver_loop::bench<settings_t>(argc, argv);
}

// Problems are dimensions, which the core's own checks cover.
void self_check(self::check_result_t &) {}

} // namespace softmax
