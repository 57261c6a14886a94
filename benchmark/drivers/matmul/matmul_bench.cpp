// Entry of the matmul driver: options, the walk over every combination and
// the report.
#include <sstream>

#include "drivers/matmul/matmul.hpp"
#include "core/parser.hpp"
#include "core/utils.hpp"

namespace matmul {

namespace {

int64_t ld_item(const char *str) {
    return (int64_t)(int)parser::atoi_item(str);
}

} // namespace

bool parse_option(settings_t &s, const settings_t &def, const char *arg) {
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
                    arg, "bia_mask")
            || parser::parse_attr(s.attr, arg)
            || parser::parse_attr_oscale(s.oscale, arg)
            || parser::parse_attr_zero_points(s.zero_points, arg)
            || parser::parse_attr_post_ops(s.post_ops, arg)
            || parser::parse_attr_scratchpad_mode(
                    s.scratchpad_mode, def.scratchpad_mode, arg)
            || parser::parse_perf_template(s.perf_template,
                    s.perf_template_def, s.perf_template_csv, arg)
            || parser::parse_reset(s, arg);
}

void check_correctness(const settings_t &s) {
    std::vector<std::pair<vyxl_data_type_t, int>> bia_cfg;
    for (const auto &dt : s.bia_dt) {
        if (dt == vyxl_data_type_undef) {
            bia_cfg.emplace_back(dt, 0);
            continue;
        }
        for (const auto &mask : s.bia_mask)
            bia_cfg.emplace_back(dt, mask);
    }

    for (const auto *i_cfg : s.cfg)
    for (const auto &i_stag : s.stag)
    for (const auto &i_wtag : s.wtag)
    for (const auto &i_dtag : s.dtag)
    for (const auto &i_ld_src : s.ld_src)
    for (const auto &i_ld_wei : s.ld_wei)
    for (const auto &i_ld_dst : s.ld_dst)
    for (const bool i_runtime_mb : s.runtime_mb)
    for (const bool i_runtime_m : s.runtime_m)
    for (const bool i_runtime_n : s.runtime_n)
    for (const bool i_runtime_k : s.runtime_k)
    for (const auto &i_oscale : s.oscale)
    for (const auto &i_zero_points : s.zero_points)
    for (const auto &i_post_ops : s.post_ops)
    for (const auto &i_scratchpad_mode : s.scratchpad_mode)
    for (const auto &i_bia_cfg : bia_cfg) {
        attr_t attr;
        attr.oscale = i_oscale;
        attr.zero_points = i_zero_points;
        attr.post_ops = i_post_ops;
        attr.scratchpad_mode = i_scratchpad_mode;
        handle_legacy_attr(attr, s.attr);

        const prb_t prb(s.desc, i_cfg, i_stag, i_wtag, i_dtag, i_ld_src,
                i_ld_wei, i_ld_dst, i_runtime_mb, i_runtime_m, i_runtime_n,
                i_runtime_k, i_bia_cfg.first, i_bia_cfg.second, attr);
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
    driver_name = "matmul";
    static settings_t s;
    static const settings_t def;
    for (; argc > 0; --argc, ++argv) {
        if (parser::parse_bench_settings(argv[0])) continue;
        if (parser::parse_batch(bench, argv[0])) continue;
        if (parse_option(s, def, argv[0])) continue;
        parser::catch_unknown_options(argv[0]);
        harness_check_fatal("int matmul::bench(int, char **)", 129,
                "str2desc(&s.desc, argv[0])", str2desc(&s.desc, argv[0]));
        check_correctness(s);
    }
    return parser::parse_last_argument();
}

} // namespace matmul
