// Entry and problem loop of the convolution driver, its settings and its
// performance report.
#include <cstdio>

#include "core/converters.hpp"
#include "core/self_check.hpp"
#include "drivers/conv/conv.hpp"
#include "drivers/conv_dw_fusion/conv_dw_fusion.hpp"

namespace conv {

// The prb_t printer default-constructs a settings_t and, unless canonical output is on, leaves out
// each driver option equal to element 0 of its default list. A different default here therefore
// also changes which options show up in printed problems.
settings_t::settings_t()
    : base_settings_t(
            "perf,%engine%,%impl%,%name%,%dir%,%cfg%,%alg%,%attr%,%DESC%,"
            "%Gops%,%Gfreq%,%-time%,%-Gflops%,%0time%,%0Gflops%",
            "perf,%engine%,%impl%,%name%,%prb%,%Gops%,%Gfreq%,%-time%,"
            "%-Gflops%,%0time%,%0Gflops%")
    , cfg {conf_f32} {}

// The chain stops at the first parser that returns true; false tells the caller that none of these
// options took the argument.
bool parse_own_option(settings_t &s, const settings_t &def, const char *arg) {
    return parser::parse_dir(s.dir, def.dir, arg)
            || parser::parse_vector_option(s.cfg, def.cfg, str2cfg, arg, "cfg")
            || parser::parse_tag(s.stag, def.stag, arg, "stag")
            || parser::parse_tag(s.wtag, def.wtag, arg, "wtag")
            || parser::parse_tag(s.dtag, def.dtag, arg, "dtag")
            || parser::parse_vector_option(s.alg, def.alg, str2alg, arg, "alg")
            || parser::parse_mb(s.mb, def.mb, arg);
}

void parse_problem(settings_t &s, const char *arg) {
    // The function name, number and expression text are literals, so they do not follow edits to
    // the call below them. The final false selects the convolution shape rules in str2desc.
    harness_check_fatal("int conv::bench(int, char **)", 109,
            "str2desc(&s.desc, argv[0], is_deconv)",
            str2desc(&s.desc, arg, false));
}

// A problem whose post-op chain holds a depthwise convolution runs as the
// depthwise-fusion check.
void check_correctness(const settings_t &s) {
    for_each_problem(s, false, [&](const prb_t &p) {
        const bool fused = p.attr.post_ops.convolution_index() != -1;
        driver_loop::run<perf_report_t>(
                s, p, fused ? conv_dw_fusion::doit : doit);
    });
}

int bench(int argc, char **argv) {
    return driver_loop::bench<settings_t>(argc, argv);
}

// A field added to desc_t must be added here too, or descriptors that differ only in it would
// compare equal.
bool same_desc(const desc_t &a, const desc_t &b) {
    const int64_t desc_t::*fields[] = {&desc_t::g, &desc_t::mb, &desc_t::ic,
            &desc_t::id, &desc_t::ih, &desc_t::iw, &desc_t::oc, &desc_t::od,
            &desc_t::oh, &desc_t::ow, &desc_t::kd, &desc_t::kh, &desc_t::kw,
            &desc_t::sd, &desc_t::sh, &desc_t::sw, &desc_t::pd, &desc_t::ph,
            &desc_t::pw, &desc_t::pd_r, &desc_t::ph_r, &desc_t::pw_r,
            &desc_t::dd, &desc_t::dh, &desc_t::dw};
    for (auto f : fields)
        if (a.*f != b.*f) return false;
    // An explicit g1 and an omitted group both give g == 1, so only has_groups tells them apart.
    return a.has_groups == b.has_groups && a.ndims == b.ndims
            && self::same_name(a.name, b.name);
}

void self_check(self::check_result_t &r) {
    // Each text is paired with its expected rank. In the g2 row the height is completed as (7 - 4
    // - 1 + 2) / 2 + 1 = 3, where 4 = (3 - 1) * (1 + 1) is the dilated kernel extent less one.
    const struct {
        const char *text;
        int ndims;
    } rows[] = {
            {"mb2ic16ih1iw1oc32oh1ow1kh1kw1ph0pw0", 4},
            {"ic16iw1oc16kw1", 3},
            {"ic16ih7oc16kh3", 4},
            {"g2mb3ic16ih7iw9oc32kh3kw1sh2ph1dh1", 4},
            {"ic16id5oc16kd3", 5},
            {"ic16id5ih6iw7oc8kd3kh3kw3pd1", 5},
            {"ic64ih56iw56oc64oh56ow56kh1kw1ph0pw0nresnet:res2a_branch2a", 4},
    };
    for (const auto &row : rows)
        self::desc_row<desc_t>(r, "conv", row.text, row.ndims,
                [](desc_t *d, const char *t) { return str2desc(d, t, false); },
                same_desc);
}

void fill_report(report_fields_t &f, const prb_t &p) {
    f.set_tags(p.stag, p.wtag, p.dtag, p.ndims);
    f.alg = alg2str(p.alg);
    f.cfg = cfg2str(p.cfg);
    // As a desc_t the problem prints as its shape alone; the prb_t printer would put options and
    // attributes in front.
    const desc_t &d = p;
    f.desc = str_of(d);
    // The end paddings are left out because they follow from the other sizes.
    f.desc_csv = csv_of(d.g, d.mb, d.ic, d.id, d.ih, d.iw, d.oc, d.od, d.oh,
            d.ow, d.kd, d.kh, d.kw, d.sd, d.sh, d.sw, d.pd, d.ph, d.pw, d.dd,
            d.dh, d.dw);
}

} // namespace conv
