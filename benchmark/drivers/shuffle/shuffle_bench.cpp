// Entry of the shuffle driver: options, the walk over every combination
// and the report.
#include "core/parser.hpp"
#include "core/self_check.hpp"
#include "drivers/shuffle/shuffle.hpp"

namespace shuffle {

settings_t::settings_t()
    : base_settings_t("perf,%engine%,%impl%,%dir%,%dt%,%tag%,%group%,%axis%,"
                      "%DESC%,%-time%,%0time%",
            "perf,%engine%,%impl%,%prb%,%-time%,%0time%") {}

bool parse_own_option(settings_t &s, const settings_t &def, const char *arg) {
    return parser::parse_dir(s.dir, def.dir, arg)
            || parser::parse_dt(s.dt, def.dt, arg)
            || parser::parse_tag(s.tag, def.tag, arg)
            || parser::parse_vector_option(s.group, def.group,
                    parser::atoi_item, arg, "group")
            || parser::parse_axis(s.axis, def.axis, arg);
}

void parse_problem(settings_t &s, const char *arg) {
    parser::parse_dims(s.dims, arg);
}

namespace {

void fill_report(report_fields_t &f, const prb_t &p) {
    f.tag = tag_name(p.tag, p.ndims);
    f.desc = f.desc_csv = str_of(p.dims);
}

using perf_report_t = prb_perf_report_t<prb_t,
        REPORT_DIR | REPORT_DT | REPORT_TAG | REPORT_GROUP | REPORT_AXIS,
        fill_report>;

} // namespace

// Every combination goes to the run, whatever its group or axis.
void check_correctness(const settings_t &s) {
    driver_loop::for_each_combination(
            [&](dir_t dir, vyxl_data_type_t dt, const std::string &tag,
                    int64_t group, int axis, const attr_t &attr) {
                const prb_t prb(s.dims, dir, dt, tag, axis, group, attr);
                driver_loop::run<perf_report_t>(s, prb, doit);
            },
            s.dir, s.dt, s.tag, s.group, s.axis,
            driver_loop::attr_combinations(s));
}

int bench(int argc, char **argv) {
    return driver_loop::bench<settings_t>(argc, argv);
}

// Problems are dimensions, which the core's own checks cover.
void self_check(self::check_result_t &) {}

} // namespace shuffle
