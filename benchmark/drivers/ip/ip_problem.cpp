// Inner-product problem form: descriptor grammar and printer, reproducer
// line, problem record and its generated output scales.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/converters.hpp"
#include "core/run_road.hpp"
#include "core/utils.hpp"
#include "drivers/ip/ip.hpp"

namespace ip {

namespace {

// Converts inner-product problems to and from text. str2desc reads a descriptor key by key, prb_t
// joins it with the options and derives the operation count, and the printers write both back as a
// reproducer line that omits defaults unless canonical is set. Configurations come from one table
// that is created on first use and not destroyed, so its entries can be compared by address and
// used until the program exits.
dt_conf_table_t &cfg_table() {
    static dt_conf_table_t *t = new dt_conf_table_t;
    return *t;
}

// Reads key and its number at p when key stands there: 1 read, 0 absent,
// -1 negative or out-of-range number.
int read_key(const char *&p, const char *key, int64_t &value) {
    if (strncmp(p, key, 2) != 0) return 0;
    char *end = nullptr;
    // Cleared first because a successful strtoll does not reset errno. Without digits the call
    // returns 0 and leaves end at p + 2, so a bare key counts as read with value 0.
    errno = 0;
    const long long v = strtoll(p + 2, &end, 10);
    if (v < 0 || errno == ERANGE) return -1;
    value = v;
    p = end;
    return 1;
}

} // namespace

const dt_conf_t *str2cfg(const char *name) {
    return cfg_table().str2cfg(name);
}

const dt_conf_t *conf_f32() {
    static const dt_conf_t *f32 = str2cfg("f32");
    return f32;
}

const char *cfg2str(const dt_conf_t *cfg) {
    return cfg_table().cfg2str(cfg);
}

std::ostream &operator<<(std::ostream &s, const dt_conf_t *cfg) {
    return s << cfg2str(cfg);
}

int str2desc(desc_t *desc, const char *str) {
    desc_t d;
    d.mb = 2;
    const char *keys[] = {"mb", "ic", "ih", "iw", "id", "oc"};
    int64_t *vals[] = {&d.mb, &d.ic, &d.ih, &d.iw, &d.id, &d.oc};
    const char *p = str;

    // A pass tries the keys in array order, so mb2ic16oc16 takes one pass and oc8ic16 two. A pass
    // that reads no key and meets no name fails, which also guarantees that the loop ends.
    while (*p != '\0') {
        bool consumed = false;
        for (int i = 0; i < 6; ++i) {
            const int r = read_key(p, keys[i], *vals[i]);
            if (r < 0) return FAIL;
            if (r > 0) consumed = true;
        }
        if (*p == 'n') {
            // The name is the rest of the text, underscores included. It points into str, which
            // must therefore outlive the descriptor and its copies.
            d.name = p + 1;
            break;
        }
        if (*p == '_') ++p;
        if (!consumed) return FAIL;
    }

    if (d.ic == 0 || d.oc == 0) return FAIL;
    if (sanitize_desc(d.ndims, {d.id}, {d.ih}, {d.iw}, {1}, false) != 0)
        return FAIL;
    *desc = d;
    return OK;
}

std::ostream &operator<<(std::ostream &s, const desc_t &d) {
    bool print_d = true, print_h = true, print_w = true;
    print_dhw(print_d, print_h, print_w, d.ndims, {d.id}, {d.ih}, {d.iw});
    // str2desc assumes 2 when mb is absent, so leaving it out loses nothing.
    if (canonical || d.mb != 2) s << "mb" << d.mb;
    s << "ic" << d.ic;
    if (print_d) s << "id" << d.id;
    if (print_h) s << "ih" << d.ih;
    if (print_w) s << "iw" << d.iw;
    s << "oc" << d.oc;
    if (d.name) s << "n" << d.name;
    return s;
}

prb_t::prb_t(const desc_t &desc, int64_t mb, dir_t dir, const dt_conf_t *cfg,
        const std::string &stag, const std::string &wtag,
        const std::string &dtag, const attr_t &attr)
    : desc_t(desc)
    , dir(dir)
    , cfg(cfg)
    , stag(stag)
    , wtag(wtag)
    , dtag(dtag)
    , attr(attr)
    , ops(0)
    , scales(nullptr)
    , scales_ready(false) {
    if (mb) this->mb = mb;
    // One multiplication and one addition per weight and sample: mb2 ic16 oc16 with spatial sizes
    // of 1 gives 1024.
    ops = 2. * this->mb * ic * oc * id * ih * iw;
}

prb_t::~prb_t() {
    if (scales) zfree(scales);
}

const float *prb_t::oscales() const {
    if (!scales_ready) generate_oscales();
    return scales;
}

// Changes mutable members without a lock, so the first call has to come before threads share the
// problem.
void prb_t::generate_oscales() const {
    scales = oscale_values(
            attr.oscale, oc, "void ip::prb_t::generate_oscales()", 35, 43);
    scales_ready = true;
}

std::ostream &operator<<(std::ostream &s, const prb_t &prb) {
    const settings_t def;
    dump_global_params(s);
    if (canonical || prb.dir != def.dir[0]) s << "--dir=" << prb.dir << " ";
    if (canonical || prb.cfg != def.cfg[0]) s << "--cfg=" << prb.cfg << " ";
    if (canonical || prb.stag != def.stag[0]) s << "--stag=" << prb.stag << " ";
    if (canonical || prb.wtag != def.wtag[0]) s << "--wtag=" << prb.wtag << " ";
    if (canonical || prb.dtag != def.dtag[0]) s << "--dtag=" << prb.dtag << " ";
    s << prb.attr << static_cast<const desc_t &>(prb);
    return s;
}

} // namespace ip
