// Convolution problems: the descriptor grammar with its completion rules,
// the printers, the operation count and the generated scales and zero
// points.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "core/utils.hpp"
#include "drivers/conv/conv.hpp"

namespace conv {

namespace {

struct alg_word_t {
    alg_t alg;
    const char *upper, *lower;
};
const alg_word_t alg_words[] = {
        {DIRECT, "DIRECT", "direct"},
        {WINO, "WINO", "wino"},
        {AUTO, "AUTO", "auto"},
};

bool iequal(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b)
        if (std::toupper((unsigned char)*a) != std::toupper((unsigned char)*b))
            return false;
    return *a == *b;
}

// Completion arithmetic runs in 128 bits: sizes near the 64-bit limit must
// fail, not wrap.
using wide_t = __int128;

constexpr int64_t max_channels = int64_t(1) << 28;
bool fits64(wide_t v) { return v >= INT64_MIN && v <= INT64_MAX; }

// Completes one spatial dimension; false on an impossible shape.
bool complete_dim(int64_t &i, int64_t &o, int64_t k, int64_t s, int64_t &p,
        int64_t d, bool is_deconv) {
    const bool absent = s == 1 && i == 0 && o == 0 && k == 0 && d == 0 && p <= 0;
    if (absent) return true;
    if (i == 0 || k == 0) return false;
    const wide_t ext = (wide_t)(k - 1) * ((wide_t)d + 1);
    if (o == 0) {
        if (p < 0) p = 0;
        const wide_t wo = is_deconv ? (wide_t)(i - 1) * s + ext - 2 * (wide_t)p + 1
                                    : (i - ext - 1 + 2 * (wide_t)p) / s + 1;
        // A negative output is no shape; 0 is a zero-sized problem.
        if (wo < 0 || !fits64(wo)) return false;
        o = (int64_t)wo;
    } else if (p < 0) {
        const int64_t X = is_deconv ? i : o, Y = is_deconv ? o : i;
        const wide_t wp = ((wide_t)(X - 1) * s - Y + ext + 1) / 2;
        if (wp < 0 || !fits64(wp)) return false;
        p = (int64_t)wp;
    }
    return true;
}

// The end padding, or false when it leaves the 64-bit range.
bool end_pad(int64_t i, int64_t o, int64_t k, int64_t s, int64_t p,
        int64_t d, bool is_deconv, int64_t &p_r) {
    const int64_t X = is_deconv ? i : o, Y = is_deconv ? o : i;
    const wide_t v = (wide_t)(X - 1) * s + (wide_t)(k - 1) * ((wide_t)d + 1)
            - Y - p + 1;
    if (!fits64(v)) return false;
    p_r = (int64_t)v;
    return true;
}

wide_t floor_div(wide_t a, int64_t b) {
    const wide_t q = a / b;
    return (q * b != a && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Pairs (outer index a, tap x) of one dimension with the tap inside the
// inner size: for each index of the shorter side, the matching range of the
// other side is counted at once. Shapes too large to ever run (both sides
// beyond 2^24) get the unclipped product instead of a loop that would not
// end.
double count_dim(int64_t outer, int64_t inner, int64_t k, int64_t s,
        int64_t p, int64_t d) {
    if (outer <= 0 || k <= 0 || inner <= 0) return 0;
    const int64_t D = d + 1;
    if (outer > (1 << 24) && k > (1 << 24)) return (double)outer * (double)k;
    double n = 0;
    if (outer <= k) {
        // 0 <= a*s - p + x*D < inner, solved for x.
        for (int64_t a = 0; a < outer; ++a) {
            const wide_t base = (wide_t)a * s - p;
            const wide_t lo = std::max<wide_t>(0, -floor_div(base, D));
            const wide_t hi = std::min<wide_t>(
                    k - 1, floor_div((wide_t)inner - 1 - base, D));
            if (hi >= lo) n += (double)(hi - lo + 1);
        }
    } else {
        for (int64_t x = 0; x < k; ++x) {
            const wide_t base = (wide_t)x * D - p;
            const wide_t lo = std::max<wide_t>(0, -floor_div(base, s));
            const wide_t hi = std::min<wide_t>(
                    outer - 1, floor_div((wide_t)inner - 1 - base, s));
            if (hi >= lo) n += (double)(hi - lo + 1);
        }
    }
    return n;
}

} // namespace

alg_t str2alg(const char *s) {
    for (const auto &w : alg_words)
        if (s && iequal(s, w.upper)) return w.alg;
    return DIRECT;
}

const char *alg2str(alg_t alg) {
    for (const auto &w : alg_words)
        if (w.alg == alg) return w.lower;
    return "unknown algorithm";
}

alg_t alg_kind2alg(vyxl_alg_kind_t alg) {
    switch (alg) {
        case vyxl_convolution_winograd: return WINO;
        case vyxl_convolution_auto: return AUTO;
        default: return DIRECT;
    }
}

int str2desc(desc_t *desc, const char *str, bool is_deconv) {
    desc_t d {};
    d.g = 1;
    d.mb = 2;
    d.sd = d.sh = d.sw = 1;
    d.pd = d.ph = d.pw = -1;

    struct key_t {
        const char *key;
        int64_t desc_t::*field;
    };
    static const key_t keys[] = {{"mb", &desc_t::mb}, {"ic", &desc_t::ic},
            {"id", &desc_t::id}, {"ih", &desc_t::ih}, {"iw", &desc_t::iw},
            {"oc", &desc_t::oc}, {"od", &desc_t::od}, {"oh", &desc_t::oh},
            {"ow", &desc_t::ow}, {"kd", &desc_t::kd}, {"kh", &desc_t::kh},
            {"kw", &desc_t::kw}, {"sd", &desc_t::sd}, {"sh", &desc_t::sh},
            {"sw", &desc_t::sw}, {"pd", &desc_t::pd}, {"ph", &desc_t::ph},
            {"pw", &desc_t::pw}, {"dd", &desc_t::dd}, {"dh", &desc_t::dh},
            {"dw", &desc_t::dw}};

    const char *s = str;
    if (!s) return FAIL;
    // A number beyond the 64-bit range fails like a negative one: the
    // saturated value would pass for a given size.
    auto read_value = [&](int64_t &v) {
        char *end = nullptr;
        errno = 0;
        v = strtoll(s, &end, 10);
        const bool overflow = errno == ERANGE;
        if (end != s) s = end;
        return v >= 0 && !overflow;
    };
    while (true) {
        bool matched = false;
        if (*s == 'g') {
            ++s;
            if (!read_value(d.g)) return FAIL;
            d.has_groups = true;
            matched = true;
        } else if (*s == '\0') {
            break;
        }
        for (const auto &k : keys) {
            if (strncmp(s, k.key, 2) != 0) continue;
            s += 2;
            if (!read_value(d.*k.field)) return FAIL;
            matched = true;
        }
        if (*s == '_') {
            if (!matched) return FAIL;
            ++s;
        } else if (*s == 'n') {
            d.name = s + 1;
            break;
        } else if (!matched) {
            return FAIL;
        }
    }

    if (d.has_groups && d.g <= 0) return FAIL;
    if (d.ic == 0 || d.oc == 0) return FAIL;
    // Channel counts size the per-channel scales and zero points, which are
    // generated (as int counts) before any memory check: beyond 2^28 they
    // alone would take gigabytes.
    if (d.g > max_channels || d.ic > max_channels || d.oc > max_channels)
        return FAIL;
    if (d.sd <= 0 || d.sh <= 0 || d.sw <= 0) return FAIL;

    if (!complete_dim(d.id, d.od, d.kd, d.sd, d.pd, d.dd, is_deconv)
            || !complete_dim(d.ih, d.oh, d.kh, d.sh, d.ph, d.dh, is_deconv)
            || !complete_dim(d.iw, d.ow, d.kw, d.sw, d.pw, d.dw, is_deconv))
        return FAIL;

    if (sanitize_desc(d.ndims, {d.od, d.id, d.kd, d.sd, d.pd, d.dd},
                {d.oh, d.ih, d.kh, d.sh, d.ph, d.dh},
                {d.ow, d.iw, d.kw, d.sw, d.pw, d.dw}, {1, 1, 1, 1, 0, 0},
                true)
            != 0)
        return FAIL;

    d.pd_r = d.ph_r = 0;
    if (d.ndims >= 5
            && !end_pad(d.id, d.od, d.kd, d.sd, d.pd, d.dd, is_deconv, d.pd_r))
        return FAIL;
    if (d.ndims >= 4
            && !end_pad(d.ih, d.oh, d.kh, d.sh, d.ph, d.dh, is_deconv, d.ph_r))
        return FAIL;
    if (!end_pad(d.iw, d.ow, d.kw, d.sw, d.pw, d.dw, is_deconv, d.pw_r))
        return FAIL;

    *desc = d;
    return OK;
}

std::ostream &operator<<(std::ostream &s, const desc_t &d) {
    bool print_d = true, print_h = true, print_w = true;
    print_dhw(print_d, print_h, print_w, d.ndims,
            {d.od, d.id, d.kd, d.sd, d.pd, d.dd},
            {d.oh, d.ih, d.kh, d.sh, d.ph, d.dh},
            {d.ow, d.iw, d.kw, d.sw, d.pw, d.dw});

    auto print3 = [&](const char *kd, int64_t vd, const char *kh, int64_t vh,
                          const char *kw, int64_t vw) {
        if (print_d) s << kd << vd;
        if (print_h) s << kh << vh;
        if (print_w) s << kw << vw;
    };

    if (canonical || d.has_groups) s << "g" << d.g;
    if (canonical || d.mb != 2) s << "mb" << d.mb;
    s << "ic" << d.ic;
    print3("id", d.id, "ih", d.ih, "iw", d.iw);
    s << "oc" << d.oc;
    print3("od", d.od, "oh", d.oh, "ow", d.ow);
    print3("kd", d.kd, "kh", d.kh, "kw", d.kw);
    if (canonical || d.sd != 1 || d.sh != 1 || d.sw != 1)
        print3("sd", d.sd, "sh", d.sh, "sw", d.sw);
    print3("pd", d.pd, "ph", d.ph, "pw", d.pw);
    if (canonical || d.dd != 0 || d.dh != 0 || d.dw != 0)
        print3("dd", d.dd, "dh", d.dh, "dw", d.dw);
    if (d.name) s << "n" << d.name;
    return s;
}

prb_t::prb_t(const desc_t &desc, dir_t dir, const dt_conf_t *cfg,
        const std::string &stag, const std::string &wtag,
        const std::string &dtag, alg_t alg, const attr_t &attr, int64_t mb,
        bool is_deconv)
    : desc_t(desc)
    , dir(dir)
    , cfg(cfg)
    , stag(stag)
    , wtag(wtag)
    , dtag(dtag)
    , alg(alg)
    , attr(attr)
    , ops(0)
    , scales(nullptr)
    , src_zp(nullptr)
    , dst_zp(nullptr)
    , is_deconv(is_deconv) {
    if (mb) this->mb = mb;
    count_ops();
    scales = generate_oscales(attr.oscale, (int)oc);
    src_zp = generate_zero_points(VYXL_ARG_SRC, attr.zero_points, (int)ic);
    dst_zp = generate_zero_points(VYXL_ARG_DST, attr.zero_points, (int)oc);
}

prb_t::~prb_t() {
    if (scales) zfree(scales);
    if (src_zp) zfree(src_zp);
    if (dst_zp) zfree(dst_zp);
}

void prb_t::count_ops() {
    if (ops > 0) return;
    int64_t o[3] = {od, oh, ow}, i[3] = {id, ih, iw};
    if (is_deconv)
        for (int k = 0; k < 3; ++k)
            std::swap(o[k], i[k]);
    // The inside test is separable, so the pair count is the product of the
    // per-dimension counts.
    const double count = count_dim(o[0], i[0], kd, sd, pd, dd)
            * count_dim(o[1], i[1], kh, sh, ph, dh)
            * count_dim(o[2], i[2], kw, sw, pw, dw);
    // The channel factor in 64-bit integers as long as it fits; beyond that
    // (never a runnable problem) in double.
    int64_t f = 0;
    const bool fits = !__builtin_mul_overflow((int64_t)2, mb, &f)
            && !__builtin_mul_overflow(f, oc, &f)
            && !__builtin_mul_overflow(f, ic, &f);
    const double factor = fits ? (double)(f / g) : 2.0 * mb * oc * ic / g;
    ops = factor * count;
}

float *generate_oscales(const attr_t::scale_t &oscale, int n) {
    return oscale_values(oscale, n,
            "float *conv::generate_oscales(const attr_t::scale_t &, int)", 266,
            274);
}

int32_t *generate_zero_points(
        int arg, const attr_t::zero_points_t &zero_points, int n) {
    return zero_point_values(arg, zero_points, n,
            "int32_t *conv::generate_zero_points(int, const "
            "attr_t::zero_points_t &, int)",
            300, 308);
}

std::ostream &operator<<(std::ostream &s, const prb_t &p) {
    dump_global_params(s);
    settings_t def;
    if (canonical || p.dir != def.dir[0]) s << "--dir=" << p.dir << " ";
    if (canonical || p.cfg != def.cfg[0]) s << "--cfg=" << p.cfg << " ";
    if (canonical || p.stag != def.stag[0]) s << "--stag=" << p.stag << " ";
    if (canonical || p.wtag != def.wtag[0]) s << "--wtag=" << p.wtag << " ";
    if (canonical || p.dtag != def.dtag[0]) s << "--dtag=" << p.dtag << " ";
    if (canonical || p.alg != def.alg[0])
        s << "--alg=" << alg2str(p.alg) << " ";
    s << p.attr;
    s << static_cast<const desc_t &>(p);
    return s;
}

} // namespace conv
