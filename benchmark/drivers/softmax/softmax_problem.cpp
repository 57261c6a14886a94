// Softmax problem form: the algorithm words, the record and the reproducer
// line.
#include <strings.h>

#include "core/utils.hpp"
#include "drivers/softmax/softmax.hpp"

namespace softmax {

namespace {

// One table serves both directions of the conversion, so a word that alg2str prints is read back
// by str2alg as the same value. UNDEF has no row and is the fallback of both.
const struct {
    alg_t alg;
    const char *word;
} alg_words[] = {{SOFTMAX, "SOFTMAX"}, {LOGSOFTMAX, "LOGSOFTMAX"}};

} // namespace

// Case does not matter: "softmax" and "SOFTMAX" both give SOFTMAX. A word outside the table gives
// UNDEF without an error.
alg_t str2alg(const char *str) {
    for (const auto &w : alg_words)
        if (strcasecmp(str, w.word) == 0) return w.alg;
    return UNDEF;
}

const char *alg2str(alg_t alg) {
    for (const auto &w : alg_words)
        if (w.alg == alg) return w.word;
    return "UNDEF";
}

prb_t::prb_t(const dims_t &dims, dir_t dir, vyxl_data_type_t dt,
        const std::string &tag, alg_t alg, int axis, bool inplace,
        const attr_t &attr, int64_t mb)
    : dims(dims)
    , dir(dir)
    , dt(dt)
    , tag(tag)
    , alg(alg)
    , axis(axis)
    , inplace(inplace)
    , attr(attr)
    , ndims((int)dims.size()) {
    // A batch of 0 keeps the dimensions as given; otherwise {2, 16} with mb 8 becomes {8, 16}. The
    // plain name dims is the const parameter here, so this-> is needed to reach the member. Only a
    // value is replaced, so ndims, taken from the parameter, still fits.
    if (mb && !this->dims.empty()) this->dims[0] = mb;
}

// An option is printed when it differs from the first entry of its default list, or in canonical
// mode. The batch override needs no option because the constructor has already folded it into
// dims. The using-declaration is needed because the operator<< of this namespace would otherwise
// hide the global ones.
std::ostream &operator<<(std::ostream &s, const prb_t &prb) {
    using ::operator<<;
    const settings_t def;
    dump_global_params(s);
    if (canonical || prb.dir != def.dir[0]) s << "--dir=" << prb.dir << " ";
    if (canonical || prb.dt != def.dt[0]) s << "--dt=" << prb.dt << " ";
    if (canonical || prb.tag != def.tag[0]) s << "--tag=" << prb.tag << " ";
    if (canonical || prb.alg != def.alg[0])
        s << "--alg=" << alg2str(prb.alg) << " ";
    if (canonical || prb.axis != def.axis[0])
        s << "--axis=" << prb.axis << " ";
    if (canonical || prb.inplace != def.inplace[0])
        s << "--inplace=" << bool2str(prb.inplace) << " ";
    s << prb.attr << prb.dims;
    return s;
}

} // namespace softmax
