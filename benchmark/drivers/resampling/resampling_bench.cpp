// Entry of the resampling driver: options, the descriptor argument, the
// walk over every combination, the report and the descriptor round trips
// of the self-check.
#include "core/parser.hpp"
#include "core/self_check.hpp"
#include "drivers/resampling/resampling.hpp"

namespace resampling {

// bench hands the arguments to the shared driver loop, typed on settings_t. The two parse
// functions store into such a record: one the option lists, the other the descriptor.
// check_correctness expands the record into one prb_t per combination and runs doit on each with
// the report type built here. self_check stands apart from that path and only puts sample
// descriptor texts through str2desc.
settings_t::settings_t()
    : base_settings_t("perf,%engine%,%impl%,%name%,%dir%,%dt%,%tag%,%alg%,%"
                      "DESC%,%-time%,%0time%",
            "perf,%engine%,%impl%,%name%,%prb%,%-time%,%0time%") {}

bool parse_own_option(settings_t &s, const settings_t &def, const char *arg) {
    // The chain stops at the first parser that takes arg; false means that none of them did.
    return parser::parse_dir(s.dir, def.dir, arg)
            || parser::parse_dt(s.dt, def.dt, arg)
            || parser::parse_tag(s.tag, def.tag, arg)
            || parser::parse_vector_option(s.alg, def.alg, str2alg, arg, "alg")
            || parser::parse_mb(s.mb, def.mb, arg);
}

void parse_problem(settings_t &s, const char *arg) {
    // str2desc leaves s.desc as it was when it refuses a text, so no half-read descriptor is ever
    // stored.
    harness_check_fatal("int resampling::bench(int, char **)", 84,
            "str2desc(&s.desc, argv[0])", str2desc(&s.desc, arg));
}

namespace {

void fill_report(report_fields_t &f, const prb_t &p) {
    f.tag = tag_name(p.tag, p.ndims);
    f.alg = alg2str(p.alg);
    // Typed as the base, so that str_of gets the bare descriptor and not the problem with its
    // options.
    const desc_t &d = p;
    f.desc = str_of(d);
    f.desc_csv = csv_of(d.mb, d.ic, d.id, d.ih, d.iw, d.od, d.oh, d.ow);
}

using perf_report_t = prb_perf_report_t<prb_t,
        REPORT_NAME | REPORT_DIR | REPORT_DT | REPORT_TAG | REPORT_ALG,
        fill_report>;

} // namespace

void check_correctness(const settings_t &s) {
    driver_loop::for_each_combination(
            [&](dir_t dir, vyxl_data_type_t dt, const std::string &tag,
                    alg_t alg, int64_t mb, const attr_t &attr) {
                // An mb of 0 keeps the descriptor's own minibatch. The problem is not copyable and
                // lives just for this one run.
                const prb_t prb(s.desc, dir, dt, tag, alg, attr, mb);
                driver_loop::run<perf_report_t>(s, prb, doit);
            },
            s.dir, s.dt, s.tag, s.alg, s.mb,
            driver_loop::attr_combinations(s));
}

int bench(int argc, char **argv) {
    return driver_loop::bench<settings_t>(argc, argv);
}

namespace {

bool same_desc(const desc_t &a, const desc_t &b) {
    return a.mb == b.mb && a.ic == b.ic && a.id == b.id && a.ih == b.ih
            && a.iw == b.iw && a.od == b.od && a.oh == b.oh && a.ow == b.ow
            && a.ndims == b.ndims && self::same_name(a.name, b.name);
}

} // namespace

void self_check(self::check_result_t &r) {
    const struct {
        const char *text;
        int ndims;
    } rows[] = {
            {"ic16iw8ow16", 3},
            {"mb3ic16ih8oh16iw8ow16", 4},
            {"ic8id4od2ih5oh10iw3ow3", 5},
            {"mb0ic16ih8oh16iw8ow16ndecoder", 4},
    };
    // The second member is the expected ndims: the first row gives one spatial size pair and so 3.
    // The last row covers an explicit mb0 and a name.
    for (const auto &row : rows)
        self::desc_row<desc_t>(r, "resampling", row.text, row.ndims,
                str2desc, same_desc);
}

} // namespace resampling
