// Entry and problem loop of the convolution driver, its settings and its
// performance report.
#include <cstdio>
#include <sstream>

#include "drivers/conv/conv.hpp"
#include "drivers/conv_dw_fusion/conv_dw_fusion.hpp"
#include "core/converters.hpp"
#include "core/parser.hpp"

namespace conv {

settings_t::settings_t() : cfg {conf_f32} {}

bool parse_driver_option(settings_t &s, const settings_t &def,
        const char *arg, bool with_zero_points,
        int (*bench_f)(int, char **)) {
    return parser::parse_bench_settings(arg)
            || parser::parse_batch(bench_f, arg)
            || parser::parse_dir(s.dir, def.dir, arg)
            || parser::parse_vector_option(s.cfg, def.cfg, str2cfg, arg, "cfg")
            || parser::parse_tag(s.stag, def.stag, arg, "stag")
            || parser::parse_tag(s.wtag, def.wtag, arg, "wtag")
            || parser::parse_tag(s.dtag, def.dtag, arg, "dtag")
            || parser::parse_vector_option(s.alg, def.alg, str2alg, arg, "alg")
            || parser::parse_mb(s.mb, def.mb, arg)
            || parser::parse_attr(s.attr, arg)
            || parser::parse_attr_oscale(s.oscale, arg)
            || (with_zero_points
                    && parser::parse_attr_zero_points(s.zero_points, arg))
            || parser::parse_attr_post_ops(s.post_ops, arg)
            || parser::parse_attr_scratchpad_mode(
                    s.scratchpad_mode, def.scratchpad_mode, arg)
            || parser::parse_test_pattern_match(s.pattern, arg)
            || parser::parse_perf_template(s.perf_template,
                    s.perf_template_def, s.perf_template_csv, arg)
            || parser::parse_reset(s, arg);
}

void check_correctness(const settings_t &s) {
    for (const auto &i_dir : s.dir)
    for (const auto &i_cfg : s.cfg)
    for (const auto &i_stag : s.stag)
    for (const auto &i_wtag : s.wtag)
    for (const auto &i_dtag : s.dtag)
    for (const auto &i_alg : s.alg)
    for (const auto &i_oscale : s.oscale)
    for (const auto &i_zero_points : s.zero_points)
    for (const auto &i_post_ops : s.post_ops)
    for (const auto &i_scratchpad_mode : s.scratchpad_mode)
    for (const auto &i_mb : s.mb) {
        attr_t attr;
        attr.oscale = i_oscale;
        attr.zero_points = i_zero_points;
        attr.post_ops = i_post_ops;
        attr.scratchpad_mode = i_scratchpad_mode;
        handle_legacy_attr(attr, s.attr);

        const prb_t p(s.desc, i_dir, i_cfg, i_stag, i_wtag, i_dtag, i_alg,
                attr, i_mb, false);
        std::stringstream ss;
        ss << p;
        const std::string prb_str = ss.str();
        const bool fused = attr.post_ops.convolution_index() != -1;
        const bool ran = run_combination(
                prb_str, s.pattern,
                [&](res_t *r) {
                    return fused ? conv_dw_fusion::doit(&p, r) : doit(&p, r);
                },
                [&](res_t *r) {
                    perf_report_t pr(s.perf_template);
                    pr.report(&p, r, prb_str.c_str());
                });
        if (!ran) return;
    }
}

int bench(int argc, char **argv) {
    driver_name = "conv";
    static settings_t s;
    static const settings_t def;
    for (; argc > 0; --argc, ++argv) {
        if (parse_driver_option(s, def, argv[0], true, bench)) continue;
        parser::catch_unknown_options(argv[0]);
        harness_check_fatal("int conv::bench(int, char **)", 109,
                "str2desc(&s.desc, argv[0], is_deconv)",
                str2desc(&s.desc, argv[0], false));
        check_correctness(s);
    }
    return parser::parse_last_argument();
}

void perf_report_t::report(const prb_t *p, const res_t *r, const char *prb_str) {
    p_ = p;
    stag_ = {fmt_tag2str(convert_tag(p->stag, p->ndims))};
    wtag_ = fmt_tag2str(convert_tag(p->wtag, p->ndims));
    dtag_ = fmt_tag2str(convert_tag(p->dtag, p->ndims));
    base_report(r, prb_str);
}

void perf_report_t::dump_alg(std::ostream &s) const {
    s << alg2str(p_->alg);
}

void perf_report_t::dump_cfg(std::ostream &s) const {
    s << p_->cfg;
}

void perf_report_t::dump_desc(std::ostream &s) const {
    s << static_cast<const desc_t &>(*p_);
}

void perf_report_t::dump_desc_csv(std::ostream &s) const {
    const desc_t &d = *p_;
    s << d.g << ',' << d.mb << ',' << d.ic << ',' << d.id << ',' << d.ih
      << ',' << d.iw << ',' << d.oc << ',' << d.od << ',' << d.oh << ','
      << d.ow << ',' << d.kd << ',' << d.kh << ',' << d.kw << ',' << d.sd
      << ',' << d.sh << ',' << d.sw << ',' << d.pd << ',' << d.ph << ','
      << d.pw << ',' << d.dd << ',' << d.dh << ',' << d.dw;
}

} // namespace conv
