// Resampling problem form: algorithm words, the descriptor grammar and
// printer, the record and the reproducer line.
#include <vector>

#include "core/alg_table.hpp"
#include "core/desc_text.hpp"
#include "core/utils.hpp"
#include "drivers/resampling/resampling.hpp"

namespace resampling {

namespace {

// One word table serves the three algorithm converters, so a new algorithm needs its row here.
// str2desc turns a text into a desc_t and the first printer turns it back; the two must agree on
// the default minibatch of 2. prb_t joins a descriptor with one choice of options, derives the
// tensor dims from it, and is printed as options followed by the descriptor.
const alg_word_t<alg_t> alg_words[] = {
        {nearest, "nearest", vyxl_resampling_nearest},
        {linear, "linear", vyxl_resampling_linear}};

} // namespace

alg_t str2alg(const char *str) {
    return word2alg(alg_words, str);
}

const char *alg2str(alg_t alg) {
    return alg2word(alg_words, alg);
}

int alg2alg_kind(alg_t alg) {
    return alg2kind(alg_words, alg);
}

// Everything is read and checked in the local d and copied out after the last check, which is what
// keeps desc untouched on FAIL.
int str2desc(desc_t *desc, const char *str) {
    desc_t d {};
    d.mb = 2;
    // The keys refer to the fields of d, so reading the text fills d directly and a size that is
    // not named stays 0.
    const std::vector<desc_text::key_t> keys = {{"mb", d.mb}, {"ic", d.ic},
            {"id", d.id}, {"ih", d.ih}, {"iw", d.iw}, {"od", d.od},
            {"oh", d.oh}, {"ow", d.ow}};
    if (desc_text::read(str, keys, d.name) != OK) return FAIL;
    if (d.ic == 0) return FAIL;
    // Each spatial size needs both its input and its output: ih8 without an oh is refused.
    if ((d.id == 0) != (d.od == 0) || (d.ih == 0) != (d.oh == 0)
            || (d.iw == 0) != (d.ow == 0))
        return FAIL;
    // This also sets d.ndims from the sizes present: ic16iw8ow16 becomes 3.
    if (sanitize_desc(d.ndims, {d.od, d.id}, {d.oh, d.ih}, {d.ow, d.iw},
                {1, 1}, true)
            != 0)
        return FAIL;
    *desc = d;
    return OK;
}

std::ostream &operator<<(std::ostream &s, const desc_t &d) {
    bool pd = true, ph = true, pw = true;
    print_dhw(pd, ph, pw, d.ndims, {d.od, d.id}, {d.oh, d.ih}, {d.ow, d.iw});
    // 2 is what str2desc assumes without an mb, so leaving it out still reads back the same.
    if (canonical || d.mb != 2) s << "mb" << d.mb;
    s << "ic" << d.ic;
    if (pd) s << "id" << d.id;
    if (ph) s << "ih" << d.ih;
    if (pw) s << "iw" << d.iw;
    if (pd) s << "od" << d.od;
    if (ph) s << "oh" << d.oh;
    if (pw) s << "ow" << d.ow;
    if (d.name) s << "n" << d.name;
    return s;
}

prb_t::prb_t(const desc_t &desc, dir_t dir, vyxl_data_type_t dt,
        const std::string &tag, alg_t alg, const attr_t &attr, int64_t mb)
    : desc_t(desc), dir(dir), dt(dt), tag(tag), alg(alg), attr(attr) {
    // An override replaces the inherited minibatch, so the dims and the printed line both show it;
    // 0 means no override.
    if (mb) this->mb = mb;
}

namespace {

dims_t dims_of(const prb_t &p, int64_t d, int64_t h, int64_t w) {
    dims_t dims = {p.mb, p.ic};
    // Sizes are added outermost first: with ndims 4 the result is mb, ic, h, w and d is dropped.
    if (p.ndims >= 5) dims.push_back(d);
    if (p.ndims >= 4) dims.push_back(h);
    if (p.ndims >= 3) dims.push_back(w);
    return dims;
}

} // namespace

dims_t prb_t::src_dims() const {
    return dims_of(*this, id, ih, iw);
}
dims_t prb_t::dst_dims() const {
    return dims_of(*this, od, oh, ow);
}

std::ostream &operator<<(std::ostream &s, const prb_t &prb) {
    using ::operator<<;
    const settings_t def;
    dump_global_params(s);
    if (canonical || prb.dir != def.dir[0]) s << "--dir=" << prb.dir << " ";
    if (canonical || prb.dt != def.dt[0]) s << "--dt=" << prb.dt << " ";
    if (canonical || prb.tag != def.tag[0]) s << "--tag=" << prb.tag << " ";
    if (canonical || prb.alg != def.alg[0])
        s << "--alg=" << alg2str(prb.alg) << " ";
    // Without the cast this operator would call itself without end.
    s << prb.attr << static_cast<const desc_t &>(prb);
    return s;
}

} // namespace resampling
