// LRN problems: the algorithm words, the descriptor grammar and the
// printers.
#include <cmath>
#include <cstring>

#include "core/alg_table.hpp"
#include "core/desc_text.hpp"
#include "core/utils.hpp"
#include "drivers/lrn/lrn.hpp"

namespace lrn {

namespace {

// Translates LRN problems between text and values. One table serves the algorithm words in both
// directions and the library's kinds. str2desc starts from defaults and overrides them with the
// keys it reads, and the printers leave out whatever still equals those defaults, so a printed
// problem stays short and can be read back.
const alg_word_t<alg_t> alg_words[] = {
        {ACROSS, "ACROSS", vyxl_lrn_across_channels},
        {WITHIN, "WITHIN", vyxl_lrn_within_channel},
};

// A power of two, so it is exact in float and the printer can compare it with != reliably.
const float default_alpha = 1.f / 8192.f;
const float default_beta = 0.75f;
const float default_k = 1.f;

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
    // Work happens on a local copy, so a refused text leaves the caller's descriptor untouched.
    desc_t d {};
    d.mb = 2;
    d.ls = 5;
    d.alpha = default_alpha;
    d.beta = default_beta;
    d.k = default_k;
    // The keys refer to the fields of d, so reading the text overwrites the defaults set above:
    // "ic16ls3" keeps mb = 2 but changes ls to 3.
    const std::vector<desc_text::key_t> keys = {{"mb", d.mb}, {"ic", d.ic},
            {"id", d.id}, {"ih", d.ih}, {"iw", d.iw}, {"ls", d.ls},
            {"alpha", d.alpha}, {"beta", d.beta}, {"k", d.k}};
    if (desc_text::read(str, keys, d.name) != OK) return FAIL;
    // The channel count has no default; leaving it out, or giving 0, refuses the text.
    if (d.ic == 0) return FAIL;
    // Also determines ndims, which has no key of its own.
    if (sanitize_desc(d.ndims, {d.id}, {d.ih}, {d.iw}, {1}, false) != 0)
        return FAIL;
    *desc = d;
    return OK;
}

std::ostream &operator<<(std::ostream &s, const desc_t &d) {
    bool print_d = true, print_h = true, print_w = true;
    print_dhw(print_d, print_h, print_w, d.ndims, {d.id}, {d.ih}, {d.iw});
    if (canonical || d.mb != 2) s << "mb" << d.mb;
    s << "ic" << d.ic;
    if (print_d) s << "id" << d.id;
    if (print_h) s << "ih" << d.ih;
    if (print_w) s << "iw" << d.iw;
    if (canonical || d.ls != 5) s << "ls" << d.ls;
    if (canonical || d.alpha != default_alpha) s << "alpha" << d.alpha;
    if (canonical || d.beta != default_beta) s << "beta" << d.beta;
    if (canonical || d.k != default_k) s << "k" << d.k;
    // The name goes last, after the numeric keys.
    if (d.name) s << "n" << d.name;
    return s;
}

bool same_desc(const desc_t &a, const desc_t &b) {
    // NaN differs from itself, so two NaN values need their own test to count as equal.
    auto same = [](float x, float y) {
        return x == y || (std::isnan(x) && std::isnan(y));
    };
    return a.mb == b.mb && a.ic == b.ic && a.id == b.id && a.ih == b.ih
            && a.iw == b.iw && a.ls == b.ls && same(a.alpha, b.alpha)
            && same(a.beta, b.beta) && same(a.k, b.k) && a.ndims == b.ndims
            && self::same_name(a.name, b.name);
}

prb_t::prb_t(const desc_t &desc, dir_t dir, vyxl_data_type_t dt,
        const std::string &tag, alg_t alg, const attr_t &attr, int64_t mb)
    : desc_t(desc), dir(dir), dt(dt), tag(tag), alg(alg), attr(attr) {
    // 0 keeps the minibatch of the descriptor; this-> is needed because the parameter hides the
    // field.
    if (mb) this->mb = mb;
}

std::ostream &operator<<(std::ostream &s, const prb_t &p) {
    dump_global_params(s);
    const settings_t def;
    if (canonical || p.dir != def.dir[0]) s << "--dir=" << p.dir << " ";
    if (canonical || p.dt != def.dt[0]) s << "--dt=" << p.dt << " ";
    if (canonical || p.tag != def.tag[0]) s << "--tag=" << p.tag << " ";
    if (canonical || p.alg != def.alg[0])
        s << "--alg=" << alg2str(p.alg) << " ";
    s << p.attr;
    // The base reference selects the descriptor printer; streaming p itself would call this
    // operator again without end.
    const desc_t &d = p;
    return s << d;
}

} // namespace lrn
