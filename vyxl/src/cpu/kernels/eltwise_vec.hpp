// Branch-free element-wise math that the compiler vectorizes, and the
// per-level builds of a loop body: the dense element-wise and softmax loops
// are written once as an always-inlined body and built for AVX-512, AVX2
// and the baseline, the one chosen by the instruction-set level in force.
#ifndef VYXL_CPU_KERNELS_ELTWISE_VEC_HPP
#define VYXL_CPU_KERNELS_ELTWISE_VEC_HPP

#include <cmath>
#include <cstdint>
#include <cstring>

#include "cpu/cpu_isa.hpp"

#define VYXL_VEC_INLINE __attribute__((always_inline)) inline
// For the lambdas a loop body applies: inlined even where the body has
// grown past the inliner's budget, since a call per element stops the
// loop from vectorising.
#define VYXL_VEC_LAMBDA __attribute__((always_inline))

namespace vyxl {
namespace lib {

// The builds of a loop body.
enum class vec_isa_t { avx512, avx2, base };

inline vec_isa_t vec_isa() {
    if (mayiuse(cpu_isa_t::avx512_core)) return vec_isa_t::avx512;
    if (mayiuse(cpu_isa_t::avx2)) return vec_isa_t::avx2;
    return vec_isa_t::base;
}

#define VYXL_VEC_TARGET_avx512 \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq")))
#define VYXL_VEC_TARGET_avx2 __attribute__((target("avx2")))
// The AVX2 build of a loop that uses fused multiply-adds; run where
// has_fma() says the processor has them.
#define VYXL_VEC_TARGET_avx2_fma __attribute__((target("avx2,fma")))

inline bool has_fma() {
    static const bool fma = __builtin_cpu_supports("fma");
    return fma;
}
#define VYXL_VEC_TARGET_base

VYXL_VEC_INLINE float bits_to_f32(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
}

// e^x within 2 ulp: 2^n * e^r with r reduced by a two-part ln 2 and a
// degree-7 polynomial; 2^n applied in two halves so that results round
// into the subnormals and overflow to infinity as e^x does. NaN stays NaN.
VYXL_VEC_INLINE float vec_exp(float x) {
    float xc = x < -104.f ? -104.f : x;
    xc = xc > 89.f ? 89.f : xc;
    const float n = (xc * 1.44269504f + 12582912.f) - 12582912.f;
    const float r = (xc - n * 0.693145752f) - n * 1.42860677e-6f;
    float p = 1.f / 5040;
    p = p * r + 1.f / 720;
    p = p * r + 1.f / 120;
    p = p * r + 1.f / 24;
    p = p * r + 1.f / 6;
    p = p * r + 0.5f;
    p = p * r + 1.f;
    p = p * r + 1.f;
    // n is NaN only for a NaN x, whose NaN p carries through any scale. The
    // select comes before the conversion: a conversion under a condition
    // stays a scalar branch where the vectors have no lane masks (AVX2).
    const int32_t ni = (int32_t)(n == n ? n : 0.f);
    const int32_t h = ni >> 1;
    const float s1 = bits_to_f32((uint32_t)(h + 127) << 23);
    const float s2 = bits_to_f32((uint32_t)(ni - h + 127) << 23);
    return (p * s1) * s2;
}

VYXL_VEC_INLINE uint32_t f32_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

VYXL_VEC_INLINE double bits_to_f64(uint64_t u) {
    double d;
    std::memcpy(&d, &u, sizeof(d));
    return d;
}
VYXL_VEC_INLINE uint64_t f64_bits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof(u));
    return u;
}

// c ? a : b with both sides computed: a conditional whose sides hold
// arithmetic stays a branch per element (an operation may raise a
// floating-point exception), which keeps the loop scalar.
VYXL_VEC_INLINE float select_f32(bool c, float a, float b) {
    uint32_t ab, bb;
    std::memcpy(&ab, &a, sizeof(ab));
    std::memcpy(&bb, &b, sizeof(bb));
    const uint32_t m = 0u - (uint32_t)c;
    return bits_to_f32((ab & m) | (bb & ~m));
}
VYXL_VEC_INLINE double select_f64(bool c, double a, double b) {
    const uint64_t m = 0u - (uint64_t)c;
    return bits_to_f64((f64_bits(a) & m) | (f64_bits(b) & ~m));
}

// a * b + c: rounded twice (the exact cores, at every level), or fused
// (the fast cores below, only where the level has fused multiply-adds).
template <bool fused>
VYXL_VEC_INLINE double madd(double a, double b, double c) {
    if (fused) return __builtin_fma(a, b, c);
    return a * b + c;
}

// The transcendental functions below run in double precision on single
// precision arguments, to a relative error near 1e-15, so the float they
// round to is the correctly rounded one except where the exact value lies
// within that error of a rounding boundary. The formulas built on them
// then follow the scalar ones operation by operation: where a formula
// amplifies the last bit of its inner function (1 + tanh near -1, 1 - the
// logistic near 1), its result is that of the correctly rounded inner
// value.

// e^x = 2^k (1 + q) for |x| <= 110 (clamped outside, which the float
// results cannot tell apart): x = k ln 2 + r, |r| <= ln 2 / 2, ln 2 in two
// parts whose first times k is exact, q = e^r - 1 = r + r^2 g(r) with g
// the near-minimax polynomial of degree 8 (Chebyshev fit; q within 3e-15
// relative), 2^k put into the exponent bits.
// NaN gives NaN.
struct exp_parts_t {
    double q, scale;
};
template <bool F = false>
VYXL_VEC_INLINE exp_parts_t exp_parts(double x) {
    x = x < -110. ? -110. : x;
    x = x > 110. ? 110. : x;
    const double magic = 6755399441055744.; // 1.5 * 2^52
    const double kd = madd<F>(x, 1.4426950408889634, magic);
    const double k = kd - magic;
    const double r = madd<F>(k, 1.9046542999577385e-09,
            madd<F>(k, -0.693147182464599609375, x));
    double p = 2.761379555451986e-07;
    p = madd<F>(p, r, 2.7625102005388108e-06);
    p = madd<F>(p, r, 2.4801536409064087e-05);
    p = madd<F>(p, r, 0.0001984120875699232);
    p = madd<F>(p, r, 0.0013888888905871347);
    p = madd<F>(p, r, 0.008333333353717156);
    p = madd<F>(p, r, 0.041666666666651364);
    p = madd<F>(p, r, 0.16666666666648303);
    p = madd<F>(p, r, 0.5);
    // The low bits of kd hold k (|k| <= 159); for NaN they are garbage,
    // which the NaN q carries through.
    const uint64_t e = f64_bits(kd) - f64_bits(magic) + 1023;
    return {madd<F>(p * r, r, r), bits_to_f64(e << 52)};
}

template <bool F = false>
VYXL_VEC_INLINE double exp_f64(double x) {
    const exp_parts_t e = exp_parts<F>(x);
    return (e.q + 1.) * e.scale;
}

// e^x - 1 = 2^k q + (2^k - 1): exact q where k is 0, a cancellation of
// less than a factor 2 where k is -1.
VYXL_VEC_INLINE double expm1_f64(double x) {
    const exp_parts_t e = exp_parts(x);
    return e.scale * e.q + (e.scale - 1.);
}

// tanh x = (e^2|x| - 1) / (e^2|x| + 1) with the sign of x: no cancellation
// at any |x|, exactly +-1 once e^2|x| swamps the 2, -0 kept.
VYXL_VEC_INLINE double tanh_f64(double x) {
    const double e = expm1_f64(2. * std::fabs(x));
    const double t = e / (e + 2.);
    const uint64_t sign = f64_bits(x) & 0x8000000000000000ull;
    return bits_to_f64(f64_bits(t) | sign);
}

// tanh x for the checked fast loops (fused multiply-adds: only where the
// level has them), within 2^-41.5 relative of tanh x for |x| <= 10 (and
// of tanh 10 beyond, which, like tanh x, rounds to +-1 as a float): tanh's
// form above on y = 2|x| cut at 20, with e^r - 1 = r + r^2 g(r) where g
// is the near-minimax polynomial of degree 7 on |r| <= 0.35 (Chebyshev
// fit; r + r^2 g within 2e-13 of e^r - 1 relative), ln 2 in one part:
// k <= 29, so k ln 2 is off by 29 * 2.4e-17 < 7e-16 absolute, under
// 2.5e-15 of e - 1 where k >= 1 (e^y - 1 >= 0.41 e^y there) and nothing
// at k = 0 (r = y exactly). The polynomial's roundings add below 2^-51 to
// q; e = 2^k q + 2^k - 1 carries q's error by at most 1.42 (k = 1, r =
// -ln 2 / 2: 2 |q| / (2 (1 + q) - 1)), e / (e + 2) by at most 1, and the
// last sum and quotient round twice: 1.42 * 2e-13 + 2.5e-15 + 2^-51 <
// 2^-41.5. Subnormal and zero x (normal or zero in double) give x (k = 0,
// q = y, e = y); -0 kept; NaN gives NaN.
VYXL_VEC_INLINE double tanh_short_f64(double x) {
    double y = 2. * std::fabs(x);
    y = y > 20. ? 20. : y;
    const double magic = 6755399441055744.; // 1.5 * 2^52
    const double kd = __builtin_fma(y, 1.4426950408889634, magic);
    const double r = __builtin_fma(kd - magic, -0.6931471805599453, y);
    double p = 2.7618763206396978e-06;
    p = __builtin_fma(p, r, 2.4869188954759244e-05);
    p = __builtin_fma(p, r, 0.00019841222782522139);
    p = __builtin_fma(p, r, 0.001388883711096176);
    p = __builtin_fma(p, r, 0.008333333344864254);
    p = __builtin_fma(p, r, 0.041666666793542445);
    p = __builtin_fma(p, r, 0.16666666666662253);
    p = __builtin_fma(p, r, 0.4999999999995143);
    const double q = __builtin_fma(p * r, r, r);
    const double s
            = bits_to_f64((f64_bits(kd) - f64_bits(magic) + 1023) << 52);
    const double e = __builtin_fma(s, q, s - 1.);
    const double t = e / (e + 2.);
    return bits_to_f64(f64_bits(t) | (f64_bits(x) & 0x8000000000000000ull));
}

// ln z for a positive normal z: z = 2^k m with m in [sqrt(1/2), sqrt(2)),
// ln m = 2 atanh f, f = (m - 1) / (m + 1), |f| <= 0.1716, by its series
// to f^17 (remainder within 1e-15 of ln m), plus k ln 2 in two parts (k taken from
// the exponent bits, converted through the mantissa of 1.5 * 2^52).
VYXL_VEC_INLINE double log_pos_f64(double z) {
    const int64_t b = (int64_t)f64_bits(z);
    const int64_t k = (b - 0x3fe6a09e667f3bcdll) >> 52;
    const double m = bits_to_f64((uint64_t)(b - (int64_t)((uint64_t)k << 52)));
    const double kd = bits_to_f64(0x4338000000000000ull + (uint64_t)k)
            - 6755399441055744.;
    const double f = (m - 1.) / (m + 1.);
    const double f2 = f * f;
    double p = 1. / 17;
    p = p * f2 + 1. / 15;
    p = p * f2 + 1. / 13;
    p = p * f2 + 1. / 11;
    p = p * f2 + 1. / 9;
    p = p * f2 + 1. / 7;
    p = p * f2 + 1. / 5;
    p = p * f2 + 1. / 3;
    const double lm = ((p * f2) * f + f) * 2.;
    return (kd * 0.693147182464599609375 + lm) + kd * -1.9046542999577385e-09;
}

// ln(1 + y) for y >= 0 (NaN gives NaN): y - y^2 / 2 below 2^-29, where
// 1 + y would round, else the logarithm of 1 + y (exact there).
VYXL_VEC_INLINE double log1p_f64(double y) {
    return select_f64(y < 1.862645149230957e-09, y - (y * y) * 0.5,
            log_pos_f64(1. + y));
}

// ln x of a float x (normal in double even where it is subnormal as a
// float): -inf at +-0, NaN below 0 and for NaN, +inf at +inf.
VYXL_VEC_INLINE double log_f64(float x) {
    const double inf = __builtin_inf();
    double l = log_pos_f64(select_f32(x > 0.f, x, 1.f));
    l = select_f64(x == 0.f, -inf, l);
    l = select_f64(x == __builtin_inff(), inf, l);
    return select_f64(x < 0.f || x != x, __builtin_nan(""), l);
}

VYXL_VEC_INLINE float exp_f32(float x) {
    return (float)exp_f64(x);
}
VYXL_VEC_INLINE float expm1_f32(float x) {
    return (float)expm1_f64(x);
}
VYXL_VEC_INLINE float log1p_f32(float y) {
    return (float)log1p_f64(y);
}
VYXL_VEC_INLINE float tanh_f32(float x) {
    return (float)tanh_f64(x);
}
VYXL_VEC_INLINE float log_f32(float x) {
    return (float)log_f64(x);
}

// x^N for a whole N other than 0 in double: |N| <= 4 products, exact
// wherever the power fits in double (so it rounds to float as the exact
// value does), then 1 / x^|N| for N < 0. Infinities, zeros and NaN follow
// from the products.
template <int N>
VYXL_VEC_INLINE float ipow_f32(float v) {
    constexpr int a = N < 0 ? -N : N;
    static_assert(a >= 1 && a <= 4, "power out of range");
    const double x = v;
    const double x2 = x * x;
    const double p = a == 1 ? x : a == 2 ? x2 : a == 3 ? x2 * x : x2 * x2;
    return (float)(N < 0 ? 1. / p : p);
}

// |x|^b = r given the sign of x (bits u) by odd_sign and neg_nan as below.
VYXL_VEC_INLINE float pow_signed(uint32_t u, float r, uint32_t odd_sign,
        uint32_t neg_nan) {
    const uint32_t sr = f32_bits(r) | (u & odd_sign);
    // Below -0 and above -inf: a finite negative x.
    const uint32_t neg = 0u
            - (uint32_t)((u > 0x80000000u) & (u < 0xff800000u));
    const uint32_t bad = neg & neg_nan;
    return bits_to_f32((0x7fc00000u & bad) | (sr & ~bad));
}

// x^b for a finite b other than 0 and the whole numbers above: e^(b ln|x|)
// in double (relative error near 1e-14 for results in the float range),
// with the sign of x where b is an odd whole number (odd_sign 0x80000000,
// else 0) and NaN for a finite x < 0 where b is not whole (neg_nan ~0u,
// else 0). Zeros and infinities of x give the zero or infinity that b's
// sign calls for (ln 0 = -inf, e^(-inf) = 0, the exponential's clamp
// rounding to 0 and infinity). Bit tests in place of conditions keep it
// branch free.
VYXL_VEC_INLINE float pow_f32(float v, double b, uint32_t odd_sign,
        uint32_t neg_nan) {
    const uint32_t u = f32_bits(v);
    const float r = (float)exp_f64(b * log_f64(bits_to_f32(u & 0x7fffffffu)));
    return pow_signed(u, r, odd_sign, neg_nan);
}

// |x|^(H / 2) for an odd H, |H| <= 9, of a float x in double (x as
// pow_f32 takes it, its sign cleared), with no square root or division
// (both are slow in vectors): y = 1 / sqrt(x) from the exponent bits
// halved under a constant (within 0.035 of it for every normal double),
// then four Newton steps y (3/2 - x y^2 / 2), each taking a relative error
// e to (3 e^2 + e^3) / 2: 1.8e-3, 4.9e-6, 3.5e-11, 2e-21, so y lies within
// the last step's roundings, 2^-51, of 1 / sqrt(x). Then x^m (x y) for H
// > 0 (m = (H - 1) / 2; x^m exact for m <= 2, one rounding above) and
// y^(2m + 1) for H < 0 (an error of y carried 9 times at most): within
// 2^-46 of the exact power. The double range holds every power of a float
// to 4.5 and of its y. Zeros and infinities give the zero or infinity
// that H's sign calls for.
template <int H>
VYXL_VEC_INLINE double halfpow_f64(double x) {
    constexpr int m = ((H < 0 ? -H : H) - 1) / 2;
    static_assert((H & 1) && m <= 4, "not an odd H up to 9");
    const double h = 0.5 * x;
    double y = bits_to_f64(0x5fe6eb50c7b537a9ull - (f64_bits(x) >> 1));
    for (int i = 0; i < 4; ++i)
        y = y * (1.5 - (h * y) * y);
    const double inf = __builtin_inf();
    // At 0, y stays finite; at infinity it is NaN, selected away.
    if constexpr (H > 0) {
        const double x2 = x * x;
        const double xm = m == 0 ? 1. : m == 1 ? x : m == 2 ? x2
                : m == 3 ? x2 * x : x2 * x2;
        return select_f64(x == inf, inf, xm * (x * y));
    } else {
        const double y2 = y * y;
        const double y4 = y2 * y2;
        const double ym = m == 0 ? 1. : m == 1 ? y2 : m == 2 ? y4
                : m == 3 ? y4 * y2 : y4 * y4;
        return select_f64(x == 0., inf, select_f64(x == inf, 0., ym * y));
    }
}

// erf u of a float u in double: 2/sqrt(pi) e^(-u^2) sum over n of
// u (2u^2)^n / (1 * 3 * ... * (2n + 1)), every term positive (no
// cancellation), to n = 52, within 3e-15 of erf u for |u| <= 3.75 and
// 1.4e-13 from there to 4, where the terms left out grow (measured over
// every 7th float); beyond 4, erf rounds to +-1 as a float and the
// argument is cut there. The polynomial in u^2 is summed as four
// interleaved ones in u^8, whose chains of dependent operations are a
// quarter as long. The sign
// is u's (-0 kept), NaN gives NaN. The coefficients 2^n / (1 * 3 * ... *
// (2n + 1)), lowest first, chain j holding those of n = j mod 4.
struct erf_series_t {
    static constexpr double c0[14] = {
        1.0, 0.01693121693121693, 7.429027036870172e-06,
        5.180971236348381e-10, 1.0348889935265908e-14, 7.99641856103378e-20,
        2.871048929023944e-25, 5.420969773012926e-31, 5.885199854945925e-37,
        3.9298511043142966e-43, 1.7015001036831038e-49,
        4.983628780258516e-56, 1.0224592009318562e-62,
        1.5128047446362483e-69};
    static constexpr double c1[13] = {
        0.6666666666666666, 0.003078403078403078, 7.820028459863339e-07,
        3.837756471369171e-11, 5.913651391580519e-16, 3.7192644469924554e-21,
        1.1259015407937035e-26, 1.8376168722077716e-32,
        1.7567760761032612e-38, 1.0479602944838124e-44,
        4.1000002498388044e-51, 1.0953030286282452e-57,
        2.0655741432966792e-64};
    static constexpr double c2[13] = {
        0.26666666666666666, 0.00047360047360047353, 7.447646152250799e-08,
        2.6467286009442557e-12, 3.196568319773254e-17,
        1.6530064208855358e-22, 4.248685059598881e-28, 6.02497335150089e-34,
        5.09210456841525e-40, 2.7219747908670452e-46, 9.647059411385421e-53,
        2.355490384146764e-59, 4.090245828310256e-66};
    static constexpr double c3[13] = {
        0.07619047619047618, 6.314672981339646e-05, 6.476214045435477e-09,
        1.7075668393188747e-13, 1.639265805011925e-18, 7.034069876108662e-24,
        1.544976385308684e-29, 1.9126899528574255e-35,
        1.4343956530747183e-41, 6.89107541991657e-48, 2.2177148072150395e-54,
        4.958927124519503e-61, 7.942224909340303e-68};
};

constexpr int erf_short_terms = 28;
constexpr float erf_short_bound = 2.f;

// The chain of coefficients c[0..n) in w by Horner's rule.
template <bool F, int n>
VYXL_VEC_INLINE double erf_chain(const double *c, double w) {
    double p = c[n - 1];
    for (int i = n - 2; i >= 0; --i)
        p = madd<F>(p, w, c[i]);
    return p;
}

// The series to its term n = terms - 1: 53 terms, the whole series, or
// erf_short_terms where |u| <= erf_short_bound (the first term left out
// is below 2e-15 of the sum there).
template <bool F = false, int terms = 53>
VYXL_VEC_INLINE double erf_f64(float u) {
    const float au = std::fabs(u);
    const double a = au > 4.f ? 4.f : au;
    const double z = a * a;
    const double z2 = z * z, w = z2 * z2;
    using c = erf_series_t;
    const double p0 = erf_chain<F, (terms + 3) / 4>(c::c0, w);
    const double p1 = erf_chain<F, (terms + 2) / 4>(c::c1, w);
    const double p2 = erf_chain<F, (terms + 1) / 4>(c::c2, w);
    const double p3 = erf_chain<F, terms / 4>(c::c3, w);
    const double p = madd<F>(madd<F>(madd<F>(p3, z, p2), z, p1), z, p0);
    const double r = ((1.1283791670955126 * a) * p) * exp_f64<F>(-z);
    const uint64_t sign = (uint64_t)(f32_bits(u) & 0x80000000u) << 32;
    return bits_to_f64(f64_bits(r) | sign);
}
VYXL_VEC_INLINE float erf_f32(float u) {
    return (float)erf_f64(u);
}

// erf u of a float u for the checked fast loops (fused multiply-adds: only
// where the level has them): a P(t) with a = min(|u|, 4), as the exact
// core cuts it, t = a^2 / 8 - 1 in [-1, 1] and P the near-minimax
// polynomial of degree 24 for erf(a) / a (Chebyshev fit weighted by the
// relative error: within 2^-47.2 of it on the fit's grid, 2^-47.1 at most
// measured, roundings included, against a 64-bit-mantissa erf over every
// float), no exponential and no series. P's coefficients in t alternate
// in sign, so the sum of their magnitudes is P(-1) = 2 / sqrt(pi), under
// 4.6 times P anywhere (P falls to P(1) = erf(4) / 4). P is summed as two
// chains in t^2 by Horner's rule: every partial sum lies within that sum
// (|t| <= 1), and the 23 fused steps with the one joining the chains, the
// coefficients' rounding to double (2^-53 of the sum) and that of t^2
// (under 1.2 * 2^-53 of it) add at most 26 * 2^-53 of it, so P is within
// 26 * 4.6 * 2^-53 < 2^-46 of its value relative; t (one rounding of
// a^2 / 8 - 1, a^2 being exact) is off by 2^-54 at most, which moves P by
// under 2^-50 of it (|P'(t)| < 4 P on [-1, 1]), and a P rounds once: the
// result lies within 2^-47.1 + 2^-46 + 2^-50 + 2^-53 < 2^-45.4 of
// erf(min(|u|, 4)) relative. The sign is u's (-0 kept), NaN gives NaN.
struct erf_short_series_t {
    static constexpr double even[13] = {
        0.3535309956434043, 0.1316751168948861, 0.09020899410368087,
        0.05988690512809559, 0.0330606314248285, 0.014349604727635188,
        0.004853537562050465, 0.0012926193517463168, 0.0002755868222947846,
        4.771073197008029e-05, 7.045279315841469e-06, 6.957858050687029e-07,
        1.3816488341645467e-07};
    static constexpr double odd[12] = {
        -0.17657623330132102, -0.10771044253400414, -0.07472786557243263,
        -0.045765112952318075, -0.022473547749874596, -0.008606325125815478,
        -0.0025778812846931347, -0.000613699880281212,
        -0.00011660588056145139, -1.958202614310682e-05,
        -1.80500865697674e-06, -4.841588076977268e-07};
};

// The same for |u| up to 2 sqrt 2 (a^2 up to 8: GELU arguments up to 4 in
// magnitude), for blocks whose arguments all lie there: t = a^2 / 4 - 1
// and P of degree 17 (within 2^-42.9 of erf(a) / a on the fit's grid;
// its coefficients alternate in sign too, the sum of their magnitudes,
// 2 / sqrt(pi), under 3.2 times P), its roundings as above: 20 * 3.2 *
// 2^-53 <= 2^-47 of P, t's moving P by under 2^-53 of it, so the result
// lies within 2^-42.8 of erf u relative (2^-42.9 at most measured against
// erf_f64 over every float up to the bound).
struct erf_near_series_t {
    static constexpr double even[9] = {
        0.49766113250953187, 0.15820581981982892, 0.06369094716402737,
        0.017640786560261364, 0.003284807452428724, 0.00042774398494986636,
        4.077364464754643e-05, 2.8674449242814633e-06, 2.0278877124520026e-07};
    static constexpr double odd[9] = {
        -0.23849707357736752, -0.10428220273375645, -0.03527706764722333,
        -0.00798272082330742, -0.0012360770778046364,
        -0.00013689195129455874, -1.1298577707877898e-05,
        -7.114075367812049e-07, -4.1930009354597676e-08};
};

// a P(t) with P's coefficients by parity in S: Horner's rule in t^2 for
// each, joined by one more step, and the sign of u.
template <typename S, int ne, int no>
VYXL_VEC_INLINE double erf_poly_f64(float u, double a, double t) {
    const double t2 = t * t;
    const double pe = erf_chain<true, ne>(S::even, t2);
    const double po = erf_chain<true, no>(S::odd, t2);
    const double r = a * __builtin_fma(po, t, pe);
    const uint64_t sign = (uint64_t)(f32_bits(u) & 0x80000000u) << 32;
    return bits_to_f64(f64_bits(r) | sign);
}

VYXL_VEC_INLINE double erf_short_f64(float u) {
    const float au = std::fabs(u);
    const double a = au > 4.f ? 4.f : au;
    return erf_poly_f64<erf_short_series_t, 13, 12>(
            u, a, __builtin_fma(a, a * 0.125, -1.));
}

// For |u| <= erf_near_bound only. The AVX2 loop of GELU-erf computes
// these two cores in vectors: over every float u up to 4 (beyond, both
// erf_short_f64 and erf_f64 take 4) erf_short_f64 lies within 2^-42.5 of
// erf_f64 relative (erf_f64 within 1.4e-13 of erf, erf_short_f64 within
// 2^-45.4; 2^-42.7 at most measured), and erf_near_f64 up to
// erf_near_bound likewise (within 2^-42.8 of erf, erf_f64 within 3e-15
// there), so erf_f64 lies within 2^-40 of either's result.
constexpr float erf_near_bound = 2.82842708f; // the float below 2 sqrt 2
VYXL_VEC_INLINE double erf_near_f64(float u) {
    const double a = std::fabs(u);
    return erf_poly_f64<erf_near_series_t, 9, 9>(
            u, a, __builtin_fma(a, a * 0.25, -1.));
}

// The logistic of the scalar formulas, cut to 0 below -88.72283.
VYXL_VEC_INLINE float logistic_f32(float s) {
    return select_f32(s > -88.72283f, 1.f / (exp_f32(-s) + 1.f), 0.f);
}

// erf as the loops call it. exact_math_t gives the core above. fast_math_t
// gives it with fused multiply-adds (half the operations of its long
// polynomial), the whole series or the shorter one (for blocks whose
// arguments all allow it), and notes in `unsure` any result whose rounding
// to float it cannot vouch for: the fused and the exact core sum the
// same terms (the short series leaves out less than 2e-15 of the sum),
// rounded otherwise, within 1e-14 of each other, so the exact core lies
// within y (1 +- 2^-44) of a fused result y, and where the two ends of
// that range round to the same float, so does the exact core. Rounding
// the ends is all the test costs; it holds for subnormal and zero results
// alike. A loop redoes
// with the exact core every block in which any result was unsure, which
// gives the exact core's bits everywhere.
//
// x^(H / 2) for an odd H likewise (fast_math_t's only at AVX2): the exact
// core pow_f32 has ln|x| within 2^-51 |ln|x|| + 1e-15 |ln m| of its value
// (the series' remainder, the roundings of f, of the series and of the
// last two sums; |ln m| <= |ln|x|| where k is 0, below it elsewhere), so
// B = b ln|x| rounded lies within 1.6e-15 |B| of the exact product, and
// its exponential within 3e-15 of e^B: for results from e^-110 to e^110
// (|B| <= 110, where the exponential does not clamp) the exact core lies
// within 110 * 1.6e-15 + 3e-15 < 2^-42 of x^b, and halfpow_f64 within
// 2^-46, so
// both lie within 2^-40 of a fast result y. Beyond those results the
// exact core and y both round to 0 or infinity (everything below e^-104
// and above e^89 does). NaN x is unsure, as for erf.
struct exact_math_t {
    VYXL_VEC_INLINE float erf(float u) { return erf_f32(u); }
    template <int H>
    VYXL_VEC_INLINE float halfpow(float v) {
        return pow_f32(v, H * 0.5, 0u, ~0u);
    }
};

template <int terms = 53>
struct fast_math_t {
    uint32_t unsure = 0;
    // y rounded, unsure where y (1 +- 2^-bound) round apart.
    template <int bound = 44>
    VYXL_VEC_INLINE float round(double y) {
        constexpr double e = 1. / (double)(1ull << bound);
        const float lo = (float)(y * (1. - e));
        const float hi = (float)(y * (1. + e));
        unsure |= f32_bits(lo) ^ f32_bits(hi);
        return hi;
    }
    VYXL_VEC_INLINE void unsure_if_nan(float u) {
        unsure |= (0x7f800000u - (f32_bits(u) & 0x7fffffffu)) & 0x80000000u;
    }
    // A NaN u is unsure too: which NaN comes out of the fused core (its
    // sign) is the compiler's choice, and the exact core's is kept.
    VYXL_VEC_INLINE float erf(float u) {
        unsure_if_nan(u);
        return round(erf_f64<true, terms>(u));
    }
    // pow_f32's bits for b = H / 2 (not whole: NaN for a finite x < 0).
    template <int H>
    VYXL_VEC_INLINE float halfpow(float v) {
        unsure_if_nan(v);
        const uint32_t u = f32_bits(v);
        const float r = round<40>(halfpow_f64<H>(bits_to_f32(u & 0x7fffffffu)));
        return pow_signed(u, r, 0u, ~0u);
    }
};

// Single-precision cores for the levels with fused multiply-adds (the
// fused operation is one rounding of the exact a * b + c; where the level
// lacks it the call is a library routine, so only the AVX-512 build and
// the AVX2 build run where has_fma() holds use these). Each lies within
// about 1.5 ulp of its function; the formulas built on them keep to the
// arguments where that error is not amplified.
VYXL_VEC_INLINE float fmadd(float a, float b, float c) {
    return __builtin_fmaf(a, b, c);
}

// x = n ln 2 + r for |x| <= 104: n by rounding x / ln 2 through the
// mantissa of 1.5 * 2^23 (n is then the difference of the bit patterns),
// r with ln 2 in two parts (the first has 16 bits, so n times it is exact
// and the subtraction with it too), q = e^r - 1 by its Taylor series to
// r^7 (|r| <= 0.347: the remainder is below 1.3e-8 of q).
struct fexp_parts_t {
    float q;
    int32_t n;
};
VYXL_VEC_INLINE fexp_parts_t fexp_parts(float x) {
    const float magic = 12582912.f;
    const float kd = fmadd(x, 1.44269504f, magic);
    const float n = kd - magic;
    float r = fmadd(n, -0.693145752f, x);
    r = fmadd(n, -1.42860677e-6f, r);
    float p = 1.f / 5040;
    p = fmadd(p, r, 1.f / 720);
    p = fmadd(p, r, 1.f / 120);
    p = fmadd(p, r, 1.f / 24);
    p = fmadd(p, r, 1.f / 6);
    p = fmadd(p, r, 0.5f);
    return {fmadd(p * r, r, r), (int32_t)(f32_bits(kd) - f32_bits(magic))};
}

// e^x: 2^n (1 + q) rounded once, 2^n applied in two halves so that results
// round into the subnormals and overflow to infinity as e^x does. For NaN
// n is garbage and q NaN, which any scale keeps.
VYXL_VEC_INLINE float fexp(float x) {
    float xc = x < -104.f ? -104.f : x;
    xc = xc > 89.f ? 89.f : xc;
    const fexp_parts_t e = fexp_parts(xc);
    const int32_t h = e.n >> 1;
    const float s1 = bits_to_f32((uint32_t)(h + 127) << 23);
    const float s2 = bits_to_f32((uint32_t)(e.n - h + 127) << 23);
    return fmadd(e.q, s1, s1) * s2;
}

// e^x - 1 = 2^n q + (2^n - 1), one rounding: exact q where n is 0, a
// cancellation of less than a factor 2 where n is -1. Below -87 it is -1
// as a float, above 88 infinity.
VYXL_VEC_INLINE float fexpm1(float x) {
    float xc = x < -87.f ? -87.f : x;
    xc = xc > 88.f ? 88.f : xc;
    const fexp_parts_t e = fexp_parts(xc);
    const float s = bits_to_f32((uint32_t)(e.n + 127) << 23);
    return fmadd(s, e.q, s - 1.f);
}

// tanh x = e / (e + 2), e = e^2|x| - 1, with the sign of x: no cancellation
// at any |x|, exactly +-1 from 2|x| = 18 on (the argument is cut at 20),
// -0 kept, subnormals give themselves.
VYXL_VEC_INLINE float ftanh(float x) {
    const uint32_t u = f32_bits(x);
    float y = 2.f * bits_to_f32(u & 0x7fffffffu);
    y = y > 20.f ? 20.f : y;
    const float e = fexpm1(y);
    const float t = e / (e + 2.f);
    return bits_to_f32(f32_bits(t) | (u & 0x80000000u));
}

// The logistic of the formulas, cut to 0 below -88.72283 (NaN gives 0 too,
// as the exact form does).
VYXL_VEC_INLINE float flogistic(float s) {
    return select_f32(s > -88.72283f, 1.f / (fexp(-s) + 1.f), 0.f);
}

// ln z for a positive normal z, plus kadj ln 2: z = 2^k m, m in
// [sqrt(1/2), sqrt(2)), f = m - 1 (exact), ln m = f - f^2/2 + s (f^2/2 +
// R) with s = f / (2 + f) and R = 2 atanh(s) / s - 2 = sum of 2 s^2j /
// (2j + 1) to j = 5 (|s| <= 0.1716: the remainder is below 1e-10 of ln m),
// the large terms f and f^2/2 rounded once; then k ln 2 in two parts.
VYXL_VEC_INLINE float flog_pos(float z, float kadj) {
    const int32_t b = (int32_t)f32_bits(z);
    const int32_t k = (b - 0x3f3504f3) >> 23;
    const float m = bits_to_f32((uint32_t)b - ((uint32_t)k << 23));
    const float kf = (float)k + kadj;
    const float f = m - 1.f;
    const float hf = 0.5f * f;
    const float s = f / (f + 2.f);
    const float w = s * s;
    float p = 2.f / 11;
    p = fmadd(p, w, 2.f / 9);
    p = fmadd(p, w, 2.f / 7);
    p = fmadd(p, w, 2.f / 5);
    p = fmadd(p, w, 2.f / 3);
    const float lm = fmadd(s, fmadd(hf, f, p * w), fmadd(-hf, f, f));
    return fmadd(kf, 0.693145752f, fmadd(kf, 1.42860677e-6f, lm));
}

// ln x of a float: subnormals scaled into the normals first; -inf at +-0,
// NaN below 0 and for NaN, +inf at +inf.
VYXL_VEC_INLINE float flog(float x) {
    const float inf = __builtin_inff();
    const bool sub = x < 0x1p-126f;
    const float xs = select_f32(x > 0.f, select_f32(sub, x * 0x1p23f, x), 1.f);
    float l = flog_pos(xs, select_f32(sub, -23.f, 0.f));
    l = select_f32(x == 0.f, -inf, l);
    l = select_f32(x == inf, inf, l);
    return select_f32(x < 0.f || x != x, __builtin_nanf(""), l);
}

// ln(1 + y) for a finite y >= 0: u = 1 + y rounded, c = y - (u - 1) its
// rounding error (exact: u - 1 is exact and lies within a factor 2 of y),
// ln u + c / u. For y below 2^-24, u is 1 and the result y.
VYXL_VEC_INLINE float flog1p(float y) {
    const float u = 1.f + y;
    const float c = y - (u - 1.f);
    return flog_pos(u, 0.f) + c / u;
}

} // namespace lib
} // namespace vyxl

#endif
