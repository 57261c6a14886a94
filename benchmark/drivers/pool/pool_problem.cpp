// Pooling problems: the algorithm words, the descriptor grammar with its
// derivation of output sizes and paddings, and the printers.
#include <cstdint>

#include "core/alg_table.hpp"
#include "core/desc_text.hpp"
#include "core/utils.hpp"
#include "drivers/pool/pool.hpp"

namespace pool {

namespace {

// The three lookups below share this table, so text, enum value and library kind of an algorithm
// stay together in one row.
const alg_word_t<alg_t> alg_words[] = {
        {MAX, "MAX", vyxl_pooling_max},
        {AVG_NP, "AVG_NP", vyxl_pooling_avg_exclude_padding},
        {AVG_P, "AVG_P", vyxl_pooling_avg_include_padding},
};

// Derivations run in 128 bits: sizes near the 64-bit limit must fail, not
// wrap.
using wide_t = __int128;
bool fits64(wide_t v) {
    return v >= INT64_MIN && v <= INT64_MAX;
}

// Completes one spatial dimension: the output size from the padding, or
// the padding from the output size. False for a present dimension without
// its input or window, and for a derived output or padding below 0 (whose
// printed form would not read back).
bool complete_dim(int64_t i, int64_t &o, int64_t k, int64_t s, int64_t &p) {
    // A size of 0 means not given. The padding may be -1 (not given) or an explicit 0, and both
    // count as absent.
    const bool absent = s == 1 && i == 0 && o == 0 && k == 0 && p <= 0;
    if (absent) return true;
    if (i == 0 || k == 0) return false;
    // When both output and padding are given, neither is changed or compared with the other;
    // end_pad takes up the difference.
    if (o == 0) {
        if (p < 0) p = 0;
        // With i = 112, p = 1, k = 3, s = 2 this is 111 / 2 + 1 = 56. The division drops a last
        // step that the input cannot fill.
        const wide_t wo = ((wide_t)i + 2 * (wide_t)p - k) / s + 1;
        if (wo < 0 || !fits64(wo)) return false;
        o = (int64_t)wo;
    } else if (p < 0) {
        // Half of the total padding goes to the start. For i = 112, o = 56, k = 3, s = 2 the total
        // is 3 + 110 - 112 = 1, so p becomes 0 and end_pad later yields the remaining 1.
        const wide_t wp = ((wide_t)k + (wide_t)s * (o - 1) - i) / 2;
        if (wp < 0 || !fits64(wp)) return false;
        p = (int64_t)wp;
    }
    return true;
}

// The end padding, or false when it leaves the 64-bit range.
bool end_pad(int64_t i, int64_t o, int64_t k, int64_t s, int64_t p,
        int64_t &p_r) {
    // The result may be negative, when the last window stops short of the input's end: i = 5, o =
    // 2, k = 2, s = 2, p = 0 gives 2 + 2 - 5 - 0 = -1.
    const wide_t v = (wide_t)k + (wide_t)(o - 1) * s - i - p;
    if (!fits64(v)) return false;
    p_r = (int64_t)v;
    return true;
}

} // namespace

alg_t str2alg(const char *s) {
    return word2alg(alg_words, s);
}

const char *alg2str(alg_t alg) {
    return alg2word(alg_words, alg);
}

vyxl_alg_kind_t alg2alg_kind(alg_t alg) {
    return alg2kind(alg_words, alg);
}

int str2desc(desc_t *desc, const char *str) {
    // Parsing works on a local copy, so that a failure at any later step leaves *desc as it was.
    // Zero marks a size as not given; paddings start at -1 instead, because 0 is a padding a user
    // may ask for.
    desc_t d {};
    d.mb = 2;
    d.sd = d.sh = d.sw = 1;
    d.pd = d.ph = d.pw = -1;
    const std::vector<desc_text::key_t> keys = {{"mb", d.mb}, {"ic", d.ic},
            {"id", d.id}, {"ih", d.ih}, {"iw", d.iw}, {"od", d.od},
            {"oh", d.oh}, {"ow", d.ow}, {"kd", d.kd}, {"kh", d.kh},
            {"kw", d.kw}, {"sd", d.sd}, {"sh", d.sh}, {"sw", d.sw},
            {"pd", d.pd}, {"ph", d.ph}, {"pw", d.pw}};
    if (desc_text::read(str, keys, d.name) != OK) return FAIL;

    if (d.ic == 0) return FAIL;
    if (d.sd <= 0 || d.sh <= 0 || d.sw <= 0) return FAIL;
    // This must run before sanitize_desc, while the zeros of absent dimensions still tell them
    // apart from given ones.
    if (!complete_dim(d.id, d.od, d.kd, d.sd, d.pd)
            || !complete_dim(d.ih, d.oh, d.kh, d.sh, d.ph)
            || !complete_dim(d.iw, d.ow, d.kw, d.sw, d.pw))
        return FAIL;
    if (sanitize_desc(d.ndims, {d.od, d.id, d.kd, d.sd, d.pd},
                {d.oh, d.ih, d.kh, d.sh, d.ph},
                {d.ow, d.iw, d.kw, d.sw, d.pw}, {1, 1, 1, 1, 0}, true)
            != 0)
        return FAIL;
    // The end paddings come last, as they need the final sizes. A dimension of size 1 with window
    // 1, stride 1 and no padding gets 1 + 0 - 1 - 0 = 0.
    if (!end_pad(d.id, d.od, d.kd, d.sd, d.pd, d.pd_r)
            || !end_pad(d.ih, d.oh, d.kh, d.sh, d.ph, d.ph_r)
            || !end_pad(d.iw, d.ow, d.kw, d.sw, d.pw, d.pw_r))
        return FAIL;

    *desc = d;
    return OK;
}

std::ostream &operator<<(std::ostream &s, const desc_t &d) {
    bool print_d = true, print_h = true, print_w = true;
    print_dhw(print_d, print_h, print_w, d.ndims,
            {d.od, d.id, d.kd, d.sd, d.pd}, {d.oh, d.ih, d.kh, d.sh, d.ph},
            {d.ow, d.iw, d.kw, d.sw, d.pw});
    auto print3 = [&](const char *kd, int64_t vd, const char *kh, int64_t vh,
                          const char *kw, int64_t vw) {
        if (print_d) s << kd << vd;
        if (print_h) s << kh << vh;
        if (print_w) s << kw << vw;
    };

    // A minibatch of 2 can be dropped because str2desc starts from that value; the strides below
    // are dropped likewise when all are 1.
    if (canonical || d.mb != 2) s << "mb" << d.mb;
    s << "ic" << d.ic;
    print3("id", d.id, "ih", d.ih, "iw", d.iw);
    print3("od", d.od, "oh", d.oh, "ow", d.ow);
    print3("kd", d.kd, "kh", d.kh, "kw", d.kw);
    if (canonical || d.sd != 1 || d.sh != 1 || d.sw != 1)
        print3("sd", d.sd, "sh", d.sh, "sw", d.sw);
    // Paddings are printed even where they look derivable: for ih112oh56kh3sh2 a missing ph would
    // read back as 0, also when the problem had 1.
    print3("pd", d.pd, "ph", d.ph, "pw", d.pw);
    if (d.name) s << "n" << d.name;
    return s;
}

bool same_desc(const desc_t &a, const desc_t &b) {
    // A field added to desc_t must be added here too, or the round-trip check will not notice its
    // loss.
    const int64_t desc_t::*fields[] = {&desc_t::mb, &desc_t::ic, &desc_t::id,
            &desc_t::ih, &desc_t::iw, &desc_t::od, &desc_t::oh, &desc_t::ow,
            &desc_t::kd, &desc_t::kh, &desc_t::kw, &desc_t::sd, &desc_t::sh,
            &desc_t::sw, &desc_t::pd, &desc_t::ph, &desc_t::pw,
            &desc_t::pd_r, &desc_t::ph_r, &desc_t::pw_r};
    for (auto f : fields)
        if (a.*f != b.*f) return false;
    return a.ndims == b.ndims && self::same_name(a.name, b.name);
}

prb_t::prb_t(const desc_t &desc, dir_t dir, const dt_conf_t *cfg,
        const std::string &tag, alg_t alg, const attr_t &attr, int64_t mb)
    : desc_t(desc), dir(dir), cfg(cfg), tag(tag), alg(alg), attr(attr) {
    // An mb of 0 keeps the descriptor's own minibatch. The parameter hides the member, hence
    // this->.
    if (mb) this->mb = mb;
}

std::ostream &operator<<(std::ostream &s, const prb_t &p) {
    dump_global_params(s);
    // Options are compared with the first entry of a fresh settings_t, so a changed default also
    // changes which options are printed.
    const settings_t def;
    if (canonical || p.dir != def.dir[0]) s << "--dir=" << p.dir << " ";
    if (canonical || p.cfg != def.cfg[0]) s << "--cfg=" << p.cfg << " ";
    if (canonical || p.tag != def.tag[0]) s << "--tag=" << p.tag << " ";
    if (canonical || p.alg != def.alg[0])
        s << "--alg=" << alg2str(p.alg) << " ";
    s << p.attr;
    // The base reference selects the descriptor's printer; printing p itself here would call this
    // operator again without end.
    const desc_t &d = p;
    return s << d;
}

} // namespace pool
