// The fills of the layer-normalization driver: the exact-statistics fill
// per row, and the backward fill whose rows have exact scale-weighted sums.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/harness_parallel.hpp"
#include "core/utils.hpp"
#include "drivers/lnorm/lnorm.hpp"

namespace lnorm {

// Fills the layer-normalization inputs with values chosen to keep the sums over a row exact.
// prepare_fwd lets the batch-normalization scheme fill each row of c values as one group, which
// yields its mean and variance, then writes the scale into the first c elements of ss and the
// shift into the next c. prepare_bwd picks mean and variance itself and builds gradients whose
// scale-weighted sums aim at set targets. Both return false for unsuitable problems before writing
// anything.
bool prepare_fwd(const prb_t *p, vyx_mem_t &src, vyx_mem_t &mean,
        vyx_mem_t &var, vyx_mem_t &ss) {
    bnorm::fill_scheme_t scheme;
    if (!bnorm::choose_scheme(p->dt, p->c, p->check_alg, scheme)) return false;
    const int64_t C = p->c;
    float *s = (float *)src, *m = (float *)mean, *v = (float *)var,
          *g = (float *)ss;
    vyxl::impl::parallel_nd(p->n, [&](int64_t r) {
        v[r] = bnorm::fill_group(scheme, r, C, m[r],
                [&](int64_t j, float value) { s[r * C + j] = value; });
    });
    vyxl::impl::parallel_nd(C, [&](int64_t j) {
        bnorm::exact_scale_shift(p->scale_shift(), j, g[j], g[C + j]);
    });
    return true;
}

namespace {

// The value with the lower 16 bits of its encoding cleared (cut to bf16).
float cut_to_bf16(float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof(u));
    u &= 0xffff0000u;
    std::memcpy(&v, &u, sizeof(v));
    return v;
}

} // namespace

bool prepare_bwd(const prb_t *p, vyx_mem_t &src, vyx_mem_t &mean,
        vyx_mem_t &var, vyx_mem_t &ss, vyx_mem_t &d_dst) {
    const int64_t C = p->c, N = p->n;
    // The last two columns are reserved for solving the sums, so a single column is not enough.
    if (C < 2) return false;
    // P: the odd part of c; the two sums of a dense row come to b * P and
    // 2 * b * P.
    int64_t k = __builtin_ctzll((unsigned long long)C);
    int64_t P = C >> k;
    int64_t log2P = (int64_t)std::ceil(std::log2((float)P));
    if (log2P >= 24) return false;
    // Factors of two beyond the fourth move back into P: c = 96 starts as k = 5, P = 3 and becomes
    // k = 4, P = 6, with P << k still 96.
    if (k > 4 && log2P <= 15) {
        log2P += k - 4;
        P <<= k - 4;
        k = 4;
    }
    // With scale and shift about ten rows are dense: 100 rows give 0.1, while 5 rows would give 2
    // and fall back to 1.
    const float coin_density = 10.f / (float)N;
    const float density
            = p->scale_shift() && coin_density <= 1.f ? coin_density : 1.f;
    if (verbose >= 5) {
        printf("prep_bwd: k:%lld, P:%lld log2P:%lld, density = %g\n",
                (long long)k, (long long)P, (long long)log2P, density);
        flush_all_streams();
    }

    float *x = (float *)src, *mu = (float *)mean, *v = (float *)var,
          *g = (float *)ss, *dy = (float *)d_dst;
    for (int64_t j = 0; j < C; ++j) {
        g[j] = p->scale_shift() ? 0.5f * (float)(1 << (j % 7)) : 1.f;
        g[C + j] = p->scale_shift() ? g[j] / 64.f : 0.f;
    }
    for (int64_t r = 0; r < N; ++r) {
        const float m = (float)(r % 2);
        mu[r] = m;
        // Variance plus eps comes to about 4, 1 or 0.25, whose roots 2, 1 and 0.5 are powers of
        // two.
        v[r] = 4.f / (float)(1 << (2 * (r % 3))) - p->eps;
        const float b = std::ldexp(1.f, -(int)((127 * r) % 7));
        const bool coin = flip_coin(r, density);
        float *xr = x + r * C, *dyr = dy + r * C;
        if (!(r == 0 || coin || r == N - 1)) {
            for (int64_t j = 0; j < C; ++j) {
                dyr[j] = 0.f;
                xr[j] = m;
            }
            continue;
        }
        const float bP = b * (float)P;
        float S1 = 0.f, S2 = 0.f;
        for (int64_t j = 0; j < C - 2; ++j) {
            // The sign pushes the running sum towards its target and so keeps it from drifting
            // away.
            const float s1 = bP > S1 ? 1.f : -1.f;
            dyr[j] = s1 * (float)((3 * (r + j)) % 32 + 1) * b;
            const float s2 = 2 * bP > S2 ? 1.f : -1.f;
            const float h = s2 * 0.5f * (float)((7 * (r + j)) % 15 + 2);
            xr[j] = m + h;
            S1 = S1 + g[j] * dyr[j];
            S2 = S2 + (dyr[j] * h) * g[j];
        }
        xr[C - 2] = m + 1.f;
        xr[C - 1] = m - 1.f;
        // With deviations of +1 and -1, the last two weighted gradients must add up to A and
        // differ by B: A = 3 and B = 1 give 2 and 1.
        const float A = bP - S1, B = 2 * bP - S2;
        dyr[C - 2] = ((A + B) * 0.5f) / g[C - 2];
        dyr[C - 1] = ((A - B) * 0.5f) / g[C - 1];
        // The other gradients are 1 to 32 times a power of two and fit bf16 already; the solved
        // pair may need more bits.
        if (p->dt == vyxl_bf16) {
            dyr[C - 2] = cut_to_bf16(dyr[C - 2]);
            dyr[C - 1] = cut_to_bf16(dyr[C - 1]);
        }
    }
    return true;
}

} // namespace lnorm
