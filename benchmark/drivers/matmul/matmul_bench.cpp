// Entry of the matmul driver: options, the walk over every combination and
// the report.
#include "core/self_check.hpp"
#include "core/utils.hpp"
#include "drivers/matmul/matmul.hpp"

namespace matmul {

namespace {

int64_t ld_item(const char *str) {
    return (int64_t)(int)parser::atoi_item(str);
}

} // namespace

// Two report templates with the same closing figures: the first spells out configuration,
// attributes and descriptor as separate columns, the second prints the problem as one field.
settings_t::settings_t()
    : base_settings_t(
            "perf,%engine%,%impl%,%name%,%cfg%,%attr%,%DESC%,%Gops%,%"
            "Gfreq%,%-time%,%-Gflops%,%0time%,%0Gflops%",
            "perf,%engine%,%impl%,%name%,%prb%,%Gops%,%Gfreq%,%-time%,%-"
            "Gflops%,%0time%,%0Gflops%") {}

// The chain stops at the first parser that accepts arg, so an option reaches one list only. The
// matching list of def is handed along with each target. A new option needs an entry here, a list
// in settings_t, and a place in both the walk and the reproducer line.
bool parse_own_option(settings_t &s, const settings_t &def, const char *arg) {
    return parser::parse_vector_option(s.cfg, def.cfg, str2cfg, arg, "cfg")
            || parser::parse_tag(s.stag, def.stag, arg, "stag")
            || parser::parse_tag(s.wtag, def.wtag, arg, "wtag")
            || parser::parse_tag(s.dtag, def.dtag, arg, "dtag")
            || parser::parse_vector_option(
                    s.ld_src, def.ld_src, ld_item, arg, "ld_src")
            || parser::parse_vector_option(
                    s.ld_wei, def.ld_wei, ld_item, arg, "ld_wei")
            || parser::parse_vector_option(
                    s.ld_dst, def.ld_dst, ld_item, arg, "ld_dst")
            || parser::parse_vector_option(
                    s.runtime_mb, def.runtime_mb, str2bool, arg, "runtime_mb")
            || parser::parse_vector_option(
                    s.runtime_m, def.runtime_m, str2bool, arg, "runtime_m")
            || parser::parse_vector_option(
                    s.runtime_n, def.runtime_n, str2bool, arg, "runtime_n")
            || parser::parse_vector_option(
                    s.runtime_k, def.runtime_k, str2bool, arg, "runtime_k")
            || parser::parse_dt(s.bia_dt, def.bia_dt, arg, "bia_dt")
            || parser::parse_vector_option(
                    s.bia_mask, def.bia_mask,
                    [](const char *str) { return (int)parser::atoi_item(str); },
                    arg, "bia_mask");
}

// A descriptor that does not parse is fatal. On success s.desc.name points into arg itself, and
// problems built from s.desc copy that pointer, so the argument text must stay alive as long as
// they do.
void parse_problem(settings_t &s, const char *arg) {
    harness_check_fatal("int matmul::bench(int, char **)", 129,
            "str2desc(&s.desc, argv[0])", str2desc(&s.desc, arg));
}

namespace {

// What the report prints of a problem.
void fill_report(report_fields_t &f, const prb_t &p) {
    f.set_tags(p.stag, p.wtag, p.dtag, p.ndims);
    f.cfg = cfg2str(p.cfg);
    // The cast selects the descriptor printer. Without it the overload for prb_t would put the
    // whole reproducer line, options included, into this field.
    f.desc = str_of(static_cast<const desc_t &>(p));
    f.desc_csv = csv_of(p.ndims, p.mb, p.m, p.n, p.k);
}

using perf_report_t = prb_perf_report_t<prb_t,
        REPORT_OPS | REPORT_ATTR | REPORT_NAME | REPORT_STAG | REPORT_WTAG | REPORT_DTAG | REPORT_CFG, fill_report>;

} // namespace

// The bias alternatives are pairs: each bias data type other than undef
// with each mask, undef with mask 0 alone; they are walked innermost.
void check_correctness(const settings_t &s) {
    // Data types undef and f32 with masks 2 and 4 give three pairs: (undef, 0), (f32, 2) and (f32,
    // 4). A plain product would run the problem without bias once per mask.
    std::vector<std::pair<vyxl_data_type_t, int>> bia_cfg;
    for (const auto &dt : s.bia_dt) {
        if (dt == vyxl_data_type_undef) {
            bia_cfg.emplace_back(dt, 0);
            continue;
        }
        for (const auto &mask : s.bia_mask)
            bia_cfg.emplace_back(dt, mask);
    }

    // The lambda's parameters and the lists after it correspond by position. Several neighbours
    // share a type, such as the three tags or the four run-time flags, so a swapped pair would
    // compile and quietly test something else.
    driver_loop::for_each_combination(
            [&](const dt_conf_t *cfg, const std::string &stag,
                    const std::string &wtag, const std::string &dtag,
                    int64_t ld_src, int64_t ld_wei, int64_t ld_dst,
                    bool runtime_mb, bool runtime_m, bool runtime_n,
                    bool runtime_k, const attr_t &attr,
                    const std::pair<vyxl_data_type_t, int> &bia) {
                // The problem lives for one combination only, so output scales generated during a
                // run are freed before the next one begins.
                const prb_t prb(s.desc, cfg, stag, wtag, dtag, ld_src, ld_wei,
                        ld_dst, runtime_mb, runtime_m, runtime_n, runtime_k,
                        bia.first, bia.second,
                        driver_loop::with_legacy_attr(attr, s.attr));
                driver_loop::run<perf_report_t>(s, prb, doit);
            },
            s.cfg, s.stag, s.wtag, s.dtag, s.ld_src, s.ld_wei, s.ld_dst,
            s.runtime_mb, s.runtime_m, s.runtime_n, s.runtime_k,
            driver_loop::attr_combinations(s), bia_cfg);
}

int bench(int argc, char **argv) {
    return driver_loop::bench<settings_t>(argc, argv);
}

void self_check(self::check_result_t &r) {
    auto same = [](const desc_t &a, const desc_t &b) {
        return a.ndims == b.ndims && a.mb == b.mb && a.m == b.m
                && a.n == b.n && a.k == b.k && self::same_name(a.name, b.name);
    };
    // Expected ndims is 3 exactly where the text starts with mb. The values of m, n and k differ
    // in most rows, so a mix-up of keys would be visible, and two rows check that an n followed by
    // a letter starts a name instead of a size.
    const struct {
        const char *text;
        int ndims;
    } rows[] = {
            {"m1n1k1", 2},
            {"m2n3k4", 2},
            {"mb3m2n3k4", 3},
            {"mb12m128n128k64nattn_scores", 3},
            {"m128n768k768nqkv_proj", 2},
    };
    for (const auto &row : rows)
        self::desc_row<desc_t>(
                r, "matmul", row.text, row.ndims, str2desc, same);
}

} // namespace matmul
