// Entry and problem loop of the deconvolution driver.
#include <sstream>

#include "drivers/deconv/deconv.hpp"
#include "core/parser.hpp"

namespace deconv {

void check_correctness(const conv::settings_t &s) {
    for (const auto &i_dir : s.dir)
    for (const auto &i_cfg : s.cfg)
    for (const auto &i_stag : s.stag)
    for (const auto &i_wtag : s.wtag)
    for (const auto &i_dtag : s.dtag)
    for (const auto &i_alg : s.alg)
    for (const auto &i_oscale : s.oscale)
    for (const auto &i_post_ops : s.post_ops)
    for (const auto &i_scratchpad_mode : s.scratchpad_mode)
    for (const auto &i_mb : s.mb) {
        attr_t attr;
        attr.oscale = i_oscale;
        attr.post_ops = i_post_ops;
        attr.scratchpad_mode = i_scratchpad_mode;
        handle_legacy_attr(attr, s.attr);

        const conv::prb_t p(s.desc, i_dir, i_cfg, i_stag, i_wtag, i_dtag,
                i_alg, attr, i_mb, true);
        std::stringstream ss;
        ss << p;
        const std::string prb_str = ss.str();
        const bool ran = run_combination(
                prb_str, s.pattern, [&](res_t *r) { return deconv::doit(&p, r); },
                [&](res_t *r) {
                    conv::perf_report_t pr(s.perf_template);
                    pr.report(&p, r, prb_str.c_str());
                });
        if (!ran) return;
    }
}

int bench(int argc, char **argv) {
    driver_name = "deconv";
    static conv::settings_t s;
    static const conv::settings_t def;
    for (; argc > 0; --argc, ++argv) {
        if (conv::parse_driver_option(s, def, argv[0], false, bench)) continue;
        parser::catch_unknown_options(argv[0]);
        harness_check_fatal("int deconv::bench(int, char **)", 103,
                "str2desc(&s.desc, argv[0], is_deconv)",
                conv::str2desc(&s.desc, argv[0], true));
        deconv::check_correctness(s);
    }
    return parser::parse_last_argument();
}

} // namespace deconv
