// Batch-normalization problems: the fill-choice and flag vocabulary that
// both normalization drivers share, the descriptor grammar and the
// printers.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "core/self_check.hpp"
#include "core/utils.hpp"
#include "drivers/bnorm/bnorm.hpp"

namespace bnorm {

namespace {

// Serves both directions. The alg_auto row is there for printing; str2check_alg passes over it, as
// it returns that value for unknown text anyway.
const struct {
    check_alg_t alg;
    const char *text;
} check_alg_words[] = {
        {check_alg_0, "alg_0"},
        {check_alg_1, "alg_1"},
        {check_alg_auto, "alg_auto"},
};

// The row order is the order in which flags2str prints, so "RS" comes back as "SR".
const struct {
    unsigned bit;
    char letter;
} flag_letters[] = {
        {norm_flag_global_stats, 'G'},
        {norm_flag_scale_shift, 'S'},
        {norm_flag_fuse_relu, 'R'},
};

// The casts keep negative char values away from tolower, which is undefined for them. The final
// test is true only when both texts end together, so "alg_" does not equal "alg_0".
bool iequal(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b)
        if (std::tolower((unsigned char)*a) != std::tolower((unsigned char)*b))
            return false;
    return *a == *b;
}

// The shortest of the default stream form and the nine-digit form that
// reads back as v: the reproducer line must re-run the same epsilon.
std::string float_text(float v) {
    std::stringstream ss;
    ss << v;
    // A NaN equals nothing, itself included, so it is returned here without the round-trip test.
    // One third prints as 0.333333, reads back as another float and goes on to the nine-digit
    // form, 0.333333343.
    if (std::isnan(v) || strtof(ss.str().c_str(), nullptr) == v)
        return ss.str();
    std::stringstream exact;
    exact.precision(9);
    exact << v;
    return exact.str();
}

} // namespace

check_alg_t str2check_alg(const char *str) {
    if (!str) return check_alg_auto;
    for (const auto &w : check_alg_words)
        if (w.alg != check_alg_auto && iequal(str, w.text)) return w.alg;
    return check_alg_auto;
}

const char *check_alg2str(check_alg_t alg) {
    for (const auto &w : check_alg_words)
        if (w.alg == alg) return w.text;
    return "alg_auto";
}

// Letters are case-sensitive, unknown ones are ignored and repeated ones change nothing; null
// gives no flags.
unsigned str2flags(const char *str) {
    unsigned flags = 0;
    for (; str && *str; ++str)
        for (const auto &f : flag_letters)
            if (*str == f.letter) flags |= f.bit;
    return flags;
}

std::string flags2str(unsigned flags) {
    std::string s;
    for (const auto &f : flag_letters)
        if (flags & f.bit) s += f.letter;
    return s;
}

int str2desc(desc_t *desc, const char *str) {
    if (!str) return FAIL;
    // Parsing works on a local copy, so *desc stays as it was on failure. The defaults for mb and
    // eps must match the ones operator<< leaves out, or a printed problem would read back
    // differently.
    desc_t d {};
    d.mb = 2;
    d.eps = 1.f / 16;

    struct key_t {
        const char *key;
        int64_t desc_t::*field;
    };
    // The loop below compares and skips two characters, so the keys here must have exactly that
    // length.
    static const key_t int_keys[] = {{"mb", &desc_t::mb}, {"ic", &desc_t::ic},
            {"id", &desc_t::id}, {"ih", &desc_t::ih}, {"iw", &desc_t::iw}};

    const char *s = str;
    // A number beyond the 64-bit range fails like a negative one: the
    // saturated value would pass for a given size.
    auto read_int = [&](int64_t &v) {
        char *end = nullptr;
        // strtoll sets errno on a range error but does not clear it on success, so an old value
        // has to go first. A key without digits reads as 0.
        errno = 0;
        v = strtoll(s, &end, 10);
        const bool overflow = errno == ERANGE;
        s = end;
        return v >= 0 && !overflow;
    };
    auto read_float = [&](float &v) {
        char *end = nullptr;
        v = strtof(s, &end);
        s = end;
        // Written so that only negative values fail; a NaN passes.
        return !(v < 0);
    };
    // One pass tries the keys in table order, so "mb8ic16iw7" is consumed at once while
    // "ic16mb8ih7" needs a second pass. A repeated key overwrites the earlier value.
    while (*s) {
        bool matched = false;
        for (const auto &k : int_keys) {
            if (strncmp(s, k.key, 2) != 0) continue;
            s += 2;
            if (!read_int(d.*k.field)) return FAIL;
            matched = true;
        }
        if (strncmp(s, "eps", 3) == 0) {
            s += 3;
            if (!read_float(d.eps)) return FAIL;
            matched = true;
        }
        // The name takes the rest of the text, underscores and key-like parts included, and points
        // into str, which must therefore outlive the descriptor.
        if (*s == 'n') {
            d.name = s + 1;
            break;
        }
        // One underscore may follow a matched key. At the start, or doubled, it leaves a pass
        // without a match and the text is refused.
        if (*s == '_') ++s;
        if (!matched) return FAIL;
    }
    // Catches both a missing ic and an explicit 0; mb may be 0.
    if (d.ic == 0) return FAIL;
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
    if (canonical || !(d.eps == 1.f / 16)) s << "eps" << float_text(d.eps);
    // The name goes last because str2desc reads it to the end of the text.
    if (d.name) s << "n" << d.name;
    return s;
}

bool same_desc(const desc_t &a, const desc_t &b) {
    // Comparing the bits of eps makes a NaN equal to itself.
    return a.mb == b.mb && a.ic == b.ic && a.id == b.id && a.ih == b.ih
            && a.iw == b.iw && memcmp(&a.eps, &b.eps, sizeof(float)) == 0
            && a.ndims == b.ndims && self::same_name(a.name, b.name);
}

std::ostream &operator<<(std::ostream &s, const prb_t &p) {
    dump_global_params(s);
    const settings_t def;
    if (canonical || p.dir != def.dir[0]) s << "--dir=" << p.dir << " ";
    if (canonical || p.dt != def.dt[0]) s << "--dt=" << p.dt << " ";
    if (canonical || p.tag != def.tag[0]) s << "--tag=" << p.tag << " ";
    if (canonical || p.flags != def.flags[0])
        s << "--flags=" << flags2str(p.flags) << " ";
    if (canonical || p.check_alg != def.check_alg)
        s << "--check-alg=" << check_alg2str(p.check_alg) << " ";
    if (canonical || p.inplace != def.inplace[0])
        s << "--inplace=" << bool2str(p.inplace) << " ";
    if (canonical || p.debug_check_ws != def.debug_check_ws)
        s << "--debug-check-ws=" << bool2str(p.debug_check_ws) << " ";
    s << p.attr;
    // Without the cast this line would call this same operator again.
    s << static_cast<const desc_t &>(p);
    return s;
}

} // namespace bnorm
