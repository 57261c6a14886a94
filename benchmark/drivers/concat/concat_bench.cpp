// Entry of the concat driver: options, the walk over every combination and
// the report.
#include <cstdio>

#include "core/converters.hpp"
#include "core/parser.hpp"
#include "core/self_check.hpp"
#include "drivers/concat/concat.hpp"

namespace concat {

settings_t::settings_t()
    : base_settings_t(
            "perf,%engine%,%impl%,%sdt%,%ddt%,%stag%,%dtag%,%axis%,%DESC%,%-"
            "time%,%0time%",
            "perf,%engine%,%impl%,%prb%,%-time%,%0time%") {}

bool parse_own_option(settings_t &s, const settings_t &def, const char *arg) {
    return parser::parse_dt(s.sdt, def.sdt, arg, "sdt")
            || parser::parse_dt(s.ddt, def.ddt, arg, "ddt")
            || parser::parse_multi_tag(s.stag, def.stag, arg, "stag")
            || parser::parse_tag(s.dtag, def.dtag, arg, "dtag")
            || parser::parse_axis(s.axis, def.axis, arg);
}

void parse_problem(settings_t &s, const char *arg) {
    parser::parse_multi_dims(s.sdims, arg);
}

namespace {

// What the report prints of a problem.
void fill_report(report_fields_t &f, const prb_t &p) {
    f.sdt = {p.sdt};
    f.ddt = p.ddt;
    f.stag.clear();
    for (const auto &t : p.stag)
        f.stag.emplace_back(tag_name(t, p.ndims));
    f.dtag = tag_name(p.dtag, p.ndims);
    f.desc = f.desc_csv = str_of(p.sdims);
}

using perf_report_t = prb_perf_report_t<prb_t,
        REPORT_AXIS | REPORT_SDT | REPORT_DDT | REPORT_STAG | REPORT_DTAG, fill_report>;

} // namespace

// One source tag serves every source, otherwise the tags number the
// sources; sources that cannot be joined along the axis end the program
// before a problem is built (the destination dims index them by the axis).
void check_correctness(const settings_t &s) {
    const char *sig
            = "void concat::check_correctness(const concat::settings_t &)";
    driver_loop::for_each_combination(
            [&](vyxl_data_type_t sdt, vyxl_data_type_t ddt_in,
                    const std::vector<std::string> &stag_in,
                    const std::string &dtag, int axis, const attr_t &attr) {
                const vyxl_data_type_t ddt
                        = dtag == tag::undef ? vyxl_data_type_undef : ddt_in;
                const size_t n = s.sdims.size();
                std::vector<std::string> stag = stag_in;
                if (stag.size() == 1) stag.assign(n, stag_in[0]);
                if (stag.size() != n) harness_check_fatal(sig, 45, "1", 1);
                const std::string why = check_sources(s.sdims, axis);
                if (!why.empty()) {
                    if (verbose >= 0) {
                        flush_all_streams();
                        fprintf(stderr, "ERROR: concat: invalid problem: %s\n",
                                why.c_str());
                    }
                    harness_check_fatal(sig, 52, "1", 1);
                }
                const prb_t prb(s.sdims, sdt, ddt, stag, dtag, axis, attr);
                driver_loop::run<perf_report_t>(s, prb, doit);
            },
            s.sdt, s.ddt, s.stag, s.dtag, s.axis,
            driver_loop::attr_combinations(s));
}

int bench(int argc, char **argv) {
    return driver_loop::bench<settings_t>(argc, argv);
}

// Problems are dimensions, which the core's own checks cover.
void self_check(self::check_result_t &) {}

} // namespace concat
