// Resampling problem form: algorithm words, the descriptor grammar and
// printer, the record and the reproducer line.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/utils.hpp"
#include "drivers/resampling/resampling.hpp"

namespace resampling {

namespace {

const struct {
    alg_t alg;
    const char *word;
    int kind;
} alg_words[] = {{nearest, "nearest", vyxl_resampling_nearest},
        {linear, "linear", vyxl_resampling_linear}};

} // namespace

alg_t str2alg(const char *str) {
    for (const auto &w : alg_words)
        if (strcasecmp(str, w.word) == 0) return w.alg;
    return nearest;
}

const char *alg2str(alg_t alg) {
    for (const auto &w : alg_words)
        if (w.alg == alg) return w.word;
    return "unknown algorithm";
}

int alg2alg_kind(alg_t alg) {
    for (const auto &w : alg_words)
        if (w.alg == alg) return w.kind;
    return 0;
}

// Passes over the key list in its order; "_" separates, "n" starts the
// name; a pass that matches no key, or a negative value, fails.
int str2desc(desc_t *desc, const char *str) {
    desc_t d {};
    d.mb = 2;
    static const struct {
        const char *key;
        int64_t desc_t::*field;
    } keys[] = {{"mb", &desc_t::mb}, {"ic", &desc_t::ic},
            {"id", &desc_t::id}, {"ih", &desc_t::ih}, {"iw", &desc_t::iw},
            {"od", &desc_t::od}, {"oh", &desc_t::oh}, {"ow", &desc_t::ow}};
    const char *s = str;
    if (!s) return FAIL;
    // A number beyond the 64-bit range fails like a negative one.
    auto read_value = [&](int64_t &v) {
        char *end = nullptr;
        errno = 0;
        v = strtoll(s, &end, 10);
        const bool overflow = errno == ERANGE;
        if (end != s) s = end;
        return v >= 0 && !overflow;
    };
    while (*s != '\0') {
        bool matched = false;
        for (const auto &k : keys) {
            if (strncmp(s, k.key, 2) != 0) continue;
            s += 2;
            if (!read_value(d.*k.field)) return FAIL;
            matched = true;
        }
        if (*s == 'n') {
            d.name = s + 1;
            break;
        }
        if (*s == '_') ++s;
        if (!matched) return FAIL;
    }
    if (d.ic == 0) return FAIL;
    if ((d.id == 0) != (d.od == 0) || (d.ih == 0) != (d.oh == 0)
            || (d.iw == 0) != (d.ow == 0))
        return FAIL;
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
    if (mb) this->mb = mb;
}

namespace {

dims_t dims_of(const prb_t &p, int64_t d, int64_t h, int64_t w) {
    dims_t dims = {p.mb, p.ic};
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
    s << prb.attr << static_cast<const desc_t &>(prb);
    return s;
}

} // namespace resampling
