// Entry and problem loop of the pooling driver, its settings, its report
// and its descriptor round trips for the self-check driver.
#include "core/parser.hpp"
#include "drivers/pool/pool.hpp"

namespace pool {

// cfg is set from conf_f32, a global that pool_run.cpp fills during static initialization. A
// settings_t built by another file's static initializer could run first and copy a null pointer.
settings_t::settings_t()
    : base_settings_t(
            "perf,%engine%,%impl%,%name%,%dir%,%cfg%,%tag%,%alg%,%DESC%,"
            "%-time%,%0time%",
            "perf,%engine%,%impl%,%name%,%prb%,%-time%,%0time%")
    , cfg {conf_f32} {}

bool parse_own_option(settings_t &s, const settings_t &def, const char *arg) {
    // The chain stops at the first parser that takes arg, so one argument changes at most one
    // list.
    return parser::parse_dir(s.dir, def.dir, arg)
            || parser::parse_vector_option(s.cfg, def.cfg, str2cfg, arg, "cfg")
            || parser::parse_tag(s.tag, def.tag, arg)
            || parser::parse_vector_option(s.alg, def.alg, str2alg, arg, "alg")
            || parser::parse_mb(s.mb, def.mb, arg);
}

void parse_problem(settings_t &s, const char *arg) {
    harness_check_fatal("int pool::bench(int, char **)", 87,
            "str2desc(&s.desc, argv[0])", str2desc(&s.desc, arg));
}

namespace {

// What the report prints of a problem.
void fill_report(report_fields_t &f, const prb_t &p) {
    f.tag = tag_name(p.tag, p.ndims);
    f.alg = alg2str(p.alg);
    f.cfg = cfg2str(p.cfg);
    // Through the base reference str_of sees the descriptor alone; prb_t has its own printer,
    // which puts the options in front.
    const desc_t &d = p;
    f.desc = str_of(d);
    // The end paddings are left out because they follow from the other sizes.
    f.desc_csv = csv_of(d.mb, d.ic, d.id, d.ih, d.iw, d.od, d.oh, d.ow, d.kd,
            d.kh, d.kw, d.sd, d.sh, d.sw, d.pd, d.ph, d.pw);
}

using perf_report_t = prb_perf_report_t<prb_t,
        REPORT_NAME | REPORT_DIR | REPORT_TAG | REPORT_ALG | REPORT_CFG,
        fill_report>;

} // namespace

void check_correctness(const settings_t &s) {
    // p lives only until this body returns, so nothing may keep its address.
    for_each_problem(s, [&](const prb_t &p) {
        driver_loop::run<perf_report_t>(s, p, doit);
    });
}

int bench(int argc, char **argv) {
    return driver_loop::bench<settings_t>(argc, argv);
}

void self_check(self::check_result_t &r) {
    // ndims is the expected rank: ih10kh3 must read as 4 although no width is given. The last row
    // derives oh = (112 + 2 - 3) / 2 + 1 = 56, with an end padding of 0 against a start padding of
    // 1.
    const struct {
        const char *text;
        int ndims;
    } rows[] = {
            {"mb1ic16iw1ow1kw1pw0", 3},
            {"ic16ih10iw10kh3kw3", 4},
            {"ic16ih10kh3", 4},
            {"ic16id5kd3", 5},
            {"mb3ic8id4ih6iw7kd2kh3kw2sd2sh2sw1pd1ph1pw0", 5},
            {"mb32ic64ih112iw112kh3kw3sh2sw2ph1pw1nresnet:pool1", 4},
    };
    for (const auto &row : rows)
        self::desc_row<desc_t>(r, "pool", row.text, row.ndims, str2desc,
                same_desc);
}

} // namespace pool
