// Matmul problem form: descriptor grammar and printer, reproducer line,
// problem record and its generated output scales.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "core/converters.hpp"
#include "core/run_road.hpp"
#include "core/utils.hpp"
#include "drivers/matmul/matmul.hpp"

namespace matmul {

namespace {

// The table is created on first use and not destroyed, so lookups work during the initialization
// of other statics and configuration pointers stay usable until the process ends.
dt_conf_table_t &cfg_table() {
    static dt_conf_table_t *t = new dt_conf_table_t;
    return *t;
}

} // namespace

const dt_conf_t *str2cfg(const char *name) {
    return cfg_table().str2cfg(name);
}

const dt_conf_t *conf_f32() {
    // Looked up once. The reproducer line compares configurations by pointer, so the default has
    // to be this very entry and not an equal copy.
    static const dt_conf_t *f32 = str2cfg("f32");
    return f32;
}

const char *cfg2str(const dt_conf_t *cfg) {
    return cfg_table().cfg2str(cfg);
}

// Without this overload a configuration pointer would be printed as an address.
std::ostream &operator<<(std::ostream &s, const dt_conf_t *cfg) {
    return s << cfg2str(cfg);
}

namespace {

// Reads key and its number at p when key stands there: 1 read, 0 absent,
// -1 negative or out-of-range number.
int read_key(const char *&p, const char *key, int64_t &value) {
    const size_t len = strlen(key);
    if (strncmp(p, key, len) != 0) return 0;
    char *end = nullptr;
    // strtoll reports overflow only through errno and does not clear it on success, so a stale
    // ERANGE would otherwise reject a good number.
    errno = 0;
    const long long v = strtoll(p + len, &end, 10);
    if (v < 0 || errno == ERANGE) return -1;
    value = v;
    // Without digits strtoll yields 0 and stops right after the key. The key then counts as read
    // with value 0, which str2desc rejects for m, n and k.
    p = end;
    return 1;
}

} // namespace

int str2desc(desc_t *desc, const char *str) {
    int64_t val[4] = {0, 0, 0, 0}; // mb, m, n, k
    // The order matters: mb has to be tried before m, or "mb3" would match m, read no digits and
    // leave "b3" behind. One pass can take several keys, so "mb3m2n3k4" is consumed by a single
    // run of the inner loop.
    const char *keys[4] = {"mb", "m", "n", "k"};
    const char *name = nullptr;
    const char *p = str;

    while (*p != '\0') {
        // An n without a digit after it opens the name, which takes the rest of the string. For
        // "m2n3k4_nabc" the first pass reads the sizes and skips the underscore, the second stops
        // here with the name "abc".
        if (*p == 'n' && !isdigit((unsigned char)p[1])) {
            name = p + 1;
            break;
        }
        bool consumed = false;
        bool k_read = false;
        for (int i = 0; i < 4; ++i) {
            const int r = read_key(p, keys[i], val[i]);
            if (r < 0) return FAIL;
            if (r > 0) {
                consumed = true;
                if (i == 3) k_read = true;
            }
        }
        if (k_read) {
            if (*p == '_') ++p;
            continue;
        }
        if (*p == '_') ++p;
        if (!consumed) return FAIL;
    }

    // Zero stands for both a missing key and an explicit 0. The descriptor is written only after
    // this test, so a failed parse leaves it as it was. An mb of 0 means two dimensions, with mb
    // stored as 1 so that products and loops over it still hold.
    if (val[1] == 0 || val[2] == 0 || val[3] == 0) return FAIL;
    desc->ndims = val[0] > 0 ? 3 : 2;
    desc->mb = val[0] > 0 ? val[0] : 1;
    desc->m = val[1];
    desc->n = val[2];
    desc->k = val[3];
    desc->name = name;
    return OK;
}

// Prints a form that str2desc reads back: mb appears for three dimensions even when it is 1,
// because its presence is what sets ndims.
std::ostream &operator<<(std::ostream &s, const desc_t &d) {
    if (d.ndims == 3) s << "mb" << d.mb;
    s << "m" << d.m << "n" << d.n << "k" << d.k;
    if (d.name) s << "_n" << d.name;
    return s;
}

// The operation count starts with a double factor, so the product cannot overflow 64-bit integers.
// It counts a multiplication and an addition per inner step: m2n3k4 gives 2 * 1 * 2 * 3 * 4 = 48.
prb_t::prb_t(const desc_t &desc, const dt_conf_t *cfg, const std::string &stag,
        const std::string &wtag, const std::string &dtag, int64_t ld_src,
        int64_t ld_wei, int64_t ld_dst, bool runtime_mb, bool runtime_m,
        bool runtime_n, bool runtime_k, vyxl_data_type_t bia_dt, int bia_mask,
        const attr_t &attr)
    : desc_t(desc)
    , cfg(cfg)
    , stag(stag)
    , wtag(wtag)
    , dtag(dtag)
    , ld_src(ld_src)
    , ld_wei(ld_wei)
    , ld_dst(ld_dst)
    , runtime_mb(runtime_mb)
    , runtime_m(runtime_m)
    , runtime_n(runtime_n)
    , runtime_k(runtime_k)
    , bia_dt(bia_dt)
    , bia_mask(bia_mask)
    , attr(attr)
    , ops(2. * mb * m * n * k)
    , scales(nullptr)
    , scales_ready(false) {}

prb_t::~prb_t() {
    if (scales) zfree(scales);
}

const float *prb_t::oscales() const {
    // Creates the scales behind a const interface, without a lock, so the first call belongs
    // outside parallel code. compute_ref takes the pointer before its loop for that reason.
    if (!scales_ready) generate_oscales();
    return scales;
}

void prb_t::generate_oscales() const {
    scales = oscale_values(
            attr.oscale, n, "void matmul::prb_t::generate_oscales()", 36, 44);
    scales_ready = true;
}

std::ostream &operator<<(std::ostream &s, const prb_t &prb) {
    const settings_t def;
    dump_global_params(s);
    if (canonical || prb.cfg != def.cfg[0]) s << "--cfg=" << prb.cfg << " ";
    if (canonical || prb.stag != def.stag[0]) s << "--stag=" << prb.stag << " ";
    if (canonical || prb.wtag != def.wtag[0]) s << "--wtag=" << prb.wtag << " ";
    if (canonical || prb.dtag != def.dtag[0]) s << "--dtag=" << prb.dtag << " ";
    // A leading dimension changes the problem, so a reproducer that left
    // it out would re-run another one; the default (none) is never
    // printed, canonical or not.
    if (prb.ld_src != def.ld_src[0]) s << "--ld_src=" << prb.ld_src << " ";
    if (prb.ld_wei != def.ld_wei[0]) s << "--ld_wei=" << prb.ld_wei << " ";
    if (prb.ld_dst != def.ld_dst[0]) s << "--ld_dst=" << prb.ld_dst << " ";
    if (canonical || prb.runtime_mb != def.runtime_mb[0])
        s << "--runtime_mb=" << (int)prb.runtime_mb << " ";
    if (canonical || prb.runtime_m != def.runtime_m[0])
        s << "--runtime_m=" << (int)prb.runtime_m << " ";
    if (canonical || prb.runtime_n != def.runtime_n[0])
        s << "--runtime_n=" << (int)prb.runtime_n << " ";
    if (canonical || prb.runtime_k != def.runtime_k[0])
        s << "--runtime_k=" << (int)prb.runtime_k << " ";
    // The mask is printed only together with a bias type. A problem without bias carries mask 0,
    // which differs from the default 2 and would otherwise show up in its line as a pointless
    // option.
    if (canonical || prb.bia_dt != def.bia_dt[0]) {
        s << "--bia_dt=" << prb.bia_dt << " ";
        if (canonical || prb.bia_mask != def.bia_mask[0])
            s << "--bia_mask=" << prb.bia_mask << " ";
    }
    // The cast picks the descriptor's printer. Without it this operator would call itself
    // endlessly.
    s << prb.attr << static_cast<const desc_t &>(prb);
    return s;
}

} // namespace matmul
