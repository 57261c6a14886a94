// Entry and problem loop of the LRN driver, its settings, its report and
// its descriptor round trips for the self-check driver.
#include "core/parser.hpp"
#include "drivers/lrn/lrn.hpp"

namespace lrn {

// Connects the LRN driver to the shared driver loop. The loop fills the settings from the command
// line through parse_own_option and parse_problem, then check_correctness expands them into
// problems and runs doit on each, with the report filled from the problem. The self-check uses the
// same descriptor reader on fixed texts.
settings_t::settings_t()
    : base_settings_t(
            "perf,%engine%,%impl%,%name%,%dir%,%dt%,%tag%,%alg%,%DESC%,"
            "%-time%,%0time%",
            "perf,%engine%,%impl%,%name%,%prb%,%-time%,%0time%") {}

// The first parser that accepts arg ends the chain, so an argument changes one option at most.
bool parse_own_option(settings_t &s, const settings_t &def, const char *arg) {
    return parser::parse_dir(s.dir, def.dir, arg)
            || parser::parse_dt(s.dt, def.dt, arg)
            || parser::parse_tag(s.tag, def.tag, arg)
            || parser::parse_vector_option(s.alg, def.alg, str2alg, arg, "alg")
            || parser::parse_mb(s.mb, def.mb, arg);
}

void parse_problem(settings_t &s, const char *arg) {
    harness_check_fatal("int lrn::bench(int, char **)", 84,
            "str2desc(&s.desc, argv[0])", str2desc(&s.desc, arg));
}

namespace {

// What the report prints of a problem.
void fill_report(report_fields_t &f, const prb_t &p) {
    f.tag = tag_name(p.tag, p.ndims);
    f.alg = alg2str(p.alg);
    // Viewed as a descriptor, so that str_of prints the descriptor alone and not the options of
    // the problem.
    const desc_t &d = p;
    f.desc = str_of(d);
    f.desc_csv = csv_of(
            d.mb, d.ic, d.id, d.ih, d.iw, d.ls, d.alpha, d.beta, d.k);
}

using perf_report_t = prb_perf_report_t<prb_t,
        REPORT_NAME | REPORT_DIR | REPORT_DT | REPORT_TAG | REPORT_ALG,
        fill_report>;

} // namespace

void check_correctness(const settings_t &s) {
    // One descriptor with two directions and three tags, for example, gives six runs.
    for_each_problem(s, [&](const prb_t &p) {
        driver_loop::run<perf_report_t>(s, p, doit);
    });
}

int bench(int argc, char **argv) {
    return driver_loop::bench<settings_t>(argc, argv);
}

void self_check(self::check_result_t &r) {
    // Texts with the tensor dimensions expected from them: "ic16" has no spatial size and gives 2,
    // while adding iw gives 3.
    const struct {
        const char *text;
        int ndims;
    } rows[] = {
            {"ic16", 2},
            {"mb4ic16iw7", 3},
            {"ic96ih55iw55ls5alpha0.0001beta0.75k2", 4},
            {"ic16id4ih5iw6ls3", 5},
            {"ic16ih1iw1k0_nconv1:norm", 4},
    };
    for (const auto &row : rows)
        self::desc_row<desc_t>(r, "lrn", row.text, row.ndims, str2desc,
                same_desc);
}

} // namespace lrn
