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

namespace {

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

struct perf_report_t
    : public prb_perf_report_t<prb_t,
              REPORT_AXIS | REPORT_SDT | REPORT_DDT | REPORT_STAG
                      | REPORT_DTAG> {
    using prb_perf_report_t::prb_perf_report_t;

private:
    void set_fields(const prb_t &p) override;
};

// The concat driver for the shared loop.
constexpr char driver_word[] = "concat";
using driver_t = driver_loop::driver_desc_t<driver_word,
        driver_loop::ATTR_SCRATCHPAD,
        settings_t, perf_report_t, parse_own_option, parse_problem,
        check_correctness>;

} // namespace

bool parse_option(settings_t &s, const settings_t &def, const char *arg) {
    return driver_loop::parse_option<driver_t>(s, def, arg);
}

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
                    flush_all_streams();
                    fprintf(stderr, "ERROR: concat: invalid problem: %s\n",
                            why.c_str());
                    harness_check_fatal(sig, 52, "1", 1);
                }
                const prb_t prb(s.sdims, sdt, ddt, stag, dtag, axis, attr);
                driver_loop::run<driver_t>(s, prb, doit);
            },
            s.sdt, s.ddt, s.stag, s.dtag, s.axis,
            driver_loop::attr_combinations(s));
}

int bench(int argc, char **argv) {
    return driver_loop::bench<driver_t>(argc, argv);
}

// Problems are dimensions, which the core's own checks cover.
void self_check(self::check_result_t &) {}

void perf_report_t::set_fields(const prb_t &p) {
    sdt_ = {p.sdt};
    ddt_ = p.ddt;
    stag_.clear();
    for (const auto &t : p.stag)
        stag_.emplace_back(tag_name(t, p.ndims));
    dtag_ = tag_name(p.dtag, p.ndims);
    desc_ = desc_csv_ = str_of(p.sdims);
}

} // namespace concat
