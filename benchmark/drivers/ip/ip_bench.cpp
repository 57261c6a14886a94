// Entry of the inner-product driver: options, the walk over every
// combination and the report.
#include <sstream>

#include "drivers/ip/ip.hpp"
#include "core/parser.hpp"

namespace ip {

bool parse_option(settings_t &s, const settings_t &def, const char *arg) {
    return parser::parse_dir(s.dir, def.dir, arg)
            || parser::parse_vector_option(s.cfg, def.cfg, str2cfg, arg, "cfg")
            || parser::parse_tag(s.stag, def.stag, arg, "stag")
            || parser::parse_tag(s.wtag, def.wtag, arg, "wtag")
            || parser::parse_tag(s.dtag, def.dtag, arg, "dtag")
            || parser::parse_mb(s.mb, def.mb, arg)
            || parser::parse_attr(s.attr, arg)
            || parser::parse_attr_oscale(s.oscale, arg)
            || parser::parse_attr_post_ops(s.post_ops, arg)
            || parser::parse_attr_scratchpad_mode(
                    s.scratchpad_mode, def.scratchpad_mode, arg)
            || parser::parse_perf_template(s.perf_template,
                    s.perf_template_def, s.perf_template_csv, arg)
            || parser::parse_reset(s, arg);
}

void check_correctness(const settings_t &s) {
    for (const auto &i_dir : s.dir)
    for (const auto *i_cfg : s.cfg)
    for (const auto &i_stag : s.stag)
    for (const auto &i_wtag : s.wtag)
    for (const auto &i_dtag : s.dtag)
    for (const auto &i_oscale : s.oscale)
    for (const auto &i_post_ops : s.post_ops)
    for (const auto &i_scratchpad_mode : s.scratchpad_mode)
    for (const auto &i_mb : s.mb) {
        attr_t attr;
        attr.oscale = i_oscale;
        attr.post_ops = i_post_ops;
        attr.scratchpad_mode = i_scratchpad_mode;
        handle_legacy_attr(attr, s.attr);

        const prb_t prb(
                s.desc, i_mb, i_dir, i_cfg, i_stag, i_wtag, i_dtag, attr);
        std::stringstream ss;
        ss << prb;
        const std::string prb_str = ss.str();
        run_combination(
                prb_str, nullptr, [&](res_t *res) { return doit(&prb, res); },
                [&](res_t *res) {
                    perf_report_t pr(s.perf_template);
                    pr.report(&prb, res, prb_str.c_str());
                });
    }
}

int bench(int argc, char **argv) {
    driver_name = "ip";
    static settings_t s;
    static const settings_t def;
    for (; argc > 0; --argc, ++argv) {
        if (parser::parse_bench_settings(argv[0])) continue;
        if (parser::parse_batch(bench, argv[0])) continue;
        if (parse_option(s, def, argv[0])) continue;
        parser::catch_unknown_options(argv[0]);
        harness_check_fatal("int ip::bench(int, char **)", 93,
                "str2desc(&s.desc, argv[0])", str2desc(&s.desc, argv[0]));
        check_correctness(s);
    }
    return parser::parse_last_argument();
}

} // namespace ip
