// Entry of the inner-product driver: options and the walk over every
// combination.
#include "core/self_check.hpp"
#include "drivers/ip/ip.hpp"

namespace ip {

// Connects the inner-product driver to the shared driver loop. Options fill the lists of a
// settings_t, a problem argument is parsed into its desc, and the walk turns each combination of
// the lists into a prb_t that is run through doit and reported. The two templates passed to the
// base here are report layouts, one spelling out the problem's fields and one carrying its whole
// line. self_check feeds sample descriptors to str2desc.
settings_t::settings_t()
    : base_settings_t(
            "perf,%engine%,%impl%,%name%,%dir%,%cfg%,%attr%,%DESC%,%Gops%,%"
            "Gfreq%,%-time%,%-Gflops%,%0time%,%0Gflops%",
            "perf,%engine%,%impl%,%name%,%prb%,%Gops%,%Gfreq%,%-time%,%-"
            "Gflops%,%0time%,%0Gflops%") {}

// The chain stops at the first parser that takes arg, so later parsers do not see an argument
// already consumed.
bool parse_own_option(settings_t &s, const settings_t &def, const char *arg) {
    return parser::parse_dir(s.dir, def.dir, arg)
            || parser::parse_vector_option(s.cfg, def.cfg, str2cfg, arg, "cfg")
            || parser::parse_tag(s.stag, def.stag, arg, "stag")
            || parser::parse_tag(s.wtag, def.wtag, arg, "wtag")
            || parser::parse_tag(s.dtag, def.dtag, arg, "dtag")
            || parser::parse_mb(s.mb, def.mb, arg);
}

void parse_problem(settings_t &s, const char *arg) {
    harness_check_fatal("int ip::bench(int, char **)", 93,
            "str2desc(&s.desc, argv[0])", str2desc(&s.desc, arg));
}

namespace {

// What the report prints of a problem.
void fill_report(report_fields_t &f, const prb_t &p) {
    f.set_tags(p.stag, p.wtag, p.dtag, p.ndims);
    f.cfg = cfg2str(p.cfg);
    f.desc = str_of(static_cast<const desc_t &>(p));
    f.desc_csv = csv_of(p.mb, p.oc, p.ic, p.id, p.ih, p.iw);
}

using perf_report_t = prb_perf_report_t<prb_t,
        REPORT_OPS | REPORT_ATTR | REPORT_NAME | REPORT_DIR | REPORT_STAG | REPORT_WTAG | REPORT_DTAG | REPORT_CFG, fill_report>;

} // namespace

void check_correctness(const settings_t &s) {
    driver_loop::for_each_combination(
            [&](dir_t dir, const dt_conf_t *cfg, const std::string &stag,
                    const std::string &wtag, const std::string &dtag,
                    const attr_t &attr, int64_t mb) {
                // An mb of 0, the default of the list, keeps the batch size of the descriptor;
                // another value replaces it. The problem lives for one combination, and its
                // generated scales are freed with it.
                const prb_t prb(s.desc, mb, dir, cfg, stag, wtag, dtag,
                        driver_loop::with_legacy_attr(attr, s.attr));
                driver_loop::run<perf_report_t>(s, prb, doit);
            },
            s.dir, s.cfg, s.stag, s.wtag, s.dtag,
            driver_loop::attr_combinations(s), s.mb);
}

int bench(int argc, char **argv) {
    return driver_loop::bench<settings_t>(argc, argv);
}

void self_check(self::check_result_t &r) {
    auto same = [](const desc_t &a, const desc_t &b) {
        return a.mb == b.mb && a.oc == b.oc && a.ic == b.ic && a.id == b.id
                && a.ih == b.ih && a.iw == b.iw && a.ndims == b.ndims
                && self::same_name(a.name, b.name);
    };
    // The expected ndims follows the outermost spatial size named: iw gives 3, ih 4 and id 5, so
    // ic16ih7oc8 is 4 although iw is absent.
    const struct {
        const char *text;
        int ndims;
    } rows[] = {
            {"mb2ic16oc16", 2},
            {"mb2ic16ih1iw1oc16", 4},
            {"ic16iw1oc8", 3},
            {"ic16ih7oc8", 4},
            {"ic16id3oc8", 5},
            {"ic256ih6iw6oc4096nalexnet_fc6", 4},
    };
    for (const auto &row : rows)
        self::desc_row<desc_t>(r, "ip", row.text, row.ndims, str2desc, same);
}

} // namespace ip
