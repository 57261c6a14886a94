// The data fills of the normalization drivers: the exact-statistics scheme
// and its per-channel fill, the fill for given statistics and the
// destination-gradient fill of batch normalization.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "core/harness_math.hpp"
#include "core/harness_parallel.hpp"
#include "core/utils.hpp"
#include "drivers/bnorm/bnorm.hpp"

namespace bnorm {

// Significant binary digits of the type. The 0 for other types makes choose_scheme refuse them,
// since it leads to fewer than three flexible bits.
int digits_of(vyxl_data_type_t dt) {
    switch (dt) {
        case vyxl_f16: return 11;
        case vyxl_bf16: return 8;
        case vyxl_f32: return 24;
        case vyxl_s32: return 31;
        case vyxl_s8: return 7;
        case vyxl_u8: return 8;
        default: return 0;
    }
}

// Loosens base by a factor of two for each digit the type has less than f32: 5e-7 stays 5e-7 for
// f32 and becomes 5e-7 * 65536, about 0.033, for bf16. A base of 0 stays 0 and asks for equality.
float threshold(vyxl_data_type_t dt, double base) {
    return (float)(base * std::ldexp(1.0, 24 - digits_of(dt)));
}

bool choose_scheme(vyxl_data_type_t dt, int64_t L, check_alg_t check_alg,
        fill_scheme_t &s) {
    // A group of no element has no statistics to make exact (0 / 0), and
    // its logarithm no integer value.
    if (L <= 0) return false;
    const int64_t digits = digits_of(dt);
    // Adding L values can take up to this many more digits than one value has.
    const int64_t logL = (int64_t)std::ceil(std::log2((float)L));
    check_alg_t alg = check_alg;
    // For f32, L = 50176 gives logL = 16, and 24 - 16 = 8 chooses alg_1 with 8 / 2 - 1 = 3
    // flexible bits. L = 131072 gives 17, and 7 is not enough, so alg_0 with 6 bits is taken.
    if (alg == check_alg_auto)
        alg = digits - logL > 7 ? check_alg_1 : check_alg_0;
    int64_t flex_bits;
    if (alg == check_alg_1)
        flex_bits = std::min<int64_t>(
                (digits - logL) / 2 - 1, dt == vyxl_bf16 ? 7 : digits);
    else
        flex_bits = digits <= 13 ? digits / 2 : 6;
    // Refusal leaves s unwritten. A forced alg_1 can end here too: f32 with L = 131072 yields 7 /
    // 2 - 1 = 2 bits.
    if (flex_bits < 3) return false;
    s.alg = alg;
    s.flex_bits = flex_bits;
    s.mask = (int64_t(1) << flex_bits) - 1;
    // Times L, the alg_0 density is 2^(digits - 2 * flex_bits). For f32 with 6 bits that is 4096,
    // so L = 131072 gives 0.03125.
    s.density = alg == check_alg_1
            ? 1.f
            : std::ldexp(1.f, (int)(digits - 2 * flex_bits)) / (float)L;
    if (verbose >= 6) {
        printf("check_alg: %s, density = %g, flex_bits = %lld\n",
                check_alg2str(alg), s.density, (long long)flex_bits);
        flush_all_streams();
    }
    return true;
}

// The scales are powers of two from 0.125 to 8, and the shift is -1, 0 or 1 times gamma / 64.
// Channel 5 gets gamma = 0.125 * 32 = 4 and beta = 4 / 64 = 0.0625.
void exact_scale_shift(bool use_ss, int64_t i, float &gamma, float &beta) {
    if (!use_ss) {
        gamma = 1.f;
        beta = 0.f;
        return;
    }
    gamma = 0.125f * (float)(1 << (i % 7));
    beta = (float)((i % 3) - 1) * gamma * 0.015625f;
}

bool prepare_fwd_no_stats(const prb_t *p, vyx_mem_t &src, vyx_mem_t &mean,
        vyx_mem_t &var, vyx_mem_t &ss) {
    fill_scheme_t scheme;
    // False is returned before the memories are touched; doit turns it into MISTRUSTED.
    if (!choose_scheme(p->dt, p->group_size(), p->check_alg, scheme))
        return false;
    const int64_t C = p->ic, SP = p->sp(), L = p->group_size();
    float *s = (float *)src, *m = (float *)mean, *v = (float *)var,
          *g = (float *)ss;
    vyxl::impl::parallel_nd(C, [&](int64_t c) {
        // pos counts through one channel's group across the minibatch. With C = 3 and SP = 4,
        // position 5 of channel 1 is n = 1, sp = 1 and lands at (1 * 3 + 1) * 4 + 1 = 17. Channels
        // write disjoint elements, so they can run in parallel.
        v[c] = fill_group(scheme, c, L, m[c], [&](int64_t pos, float value) {
            const int64_t n = pos / SP, sp = pos % SP;
            s[(n * C + c) * SP + sp] = value;
        });
        exact_scale_shift(p->scale_shift(), c, g[c], g[C + c]);
    });
    return true;
}

void prepare_fwd_with_stats(const prb_t *p, vyx_mem_t &src, vyx_mem_t &mean,
        vyx_mem_t &var, vyx_mem_t &ss) {
    const int64_t MB = p->mb, C = p->ic, D = p->id, H = p->ih, W = p->iw;
    const int64_t SP = p->sp();
    float *s = (float *)src, *m = (float *)mean, *v = (float *)var,
          *g = (float *)ss;
    vyxl::impl::parallel_nd(C, MB, D, H, W,
            [&](int64_t c, int64_t n, int64_t d, int64_t h, int64_t w) {
                const int64_t sp = (d * H + h) * W + w;
                const float value
                        = (float)((SP * n + 478 * c + sp) % 65) - 32.f;
                s[(n * C + c) * SP + sp]
                        = round_to_nearest_representable(p->dt, value);
                // The statistics are per channel, so only the channel's first element writes them;
                // otherwise several tasks would write the same entry.
                if (n || sp) return;
                m[c] = 4.f * (float)(c % 5) - 8.f;
                // Channels 0, 7, 14 and so on get variance 0, which leaves eps alone under the
                // root.
                v[c] = 2.f * (float)(c % 7);
                const float pow = (float)(1 << (c % 7));
                g[c] = p->scale_shift() ? pow : 1.f;
                g[C + c] = p->scale_shift() ? (float)((c % 3) - 1) * pow : 0.f;
            });
}

int prepare_bwd(const prb_t *p, vyx_mem_t &mem_dt, vyx_mem_t &mem_fp) {
    const int64_t nelems = mem_fp.nelems();
    // Leaves before the division by nelems below.
    if (nelems == 0) return OK;
    constexpr int64_t n_chunks = 16;
    const int64_t chunk = div_up(nelems, n_chunks);
    // Up to 20 elements the density is 1, at 100 it is 0.2, and from 400 on it stays at 0.05.
    const float density
            = std::min(1.f, std::max(0.05f, 20.f / (float)nelems));
    vyxl::impl::parallel_nd(n_chunks, [&](int64_t k) {
        const int64_t start = k * chunk;
        const int64_t end = std::min(start + chunk, nelems);
        // Rounding the chunk size up can leave the last chunks empty: 20 elements make chunks of
        // 2, and chunk 10 already starts at 20.
        if (start >= end) return;
        // The seed depends on the chunk's start and not on the thread, so the data repeat for any
        // thread count. The + 1 matters because this generator treats seed 0 like seed 1, which
        // would give starts 0 and 1 the same sequence.
        std::minstd_rand gen((uint32_t)(start + 1));
        gen.discard(1);
        std::uniform_int_distribution<int64_t> coin(0, 262144);
        std::uniform_int_distribution<int> value(-2, 2);
        for (int64_t i = start; i < end; ++i) {
            float v = 0.f;
            if (flip_coin(coin(gen), density))
                v = round_to_nearest_representable(p->dt, (float)value(gen));
            mem_fp.set_elem(i, v);
        }
    });
    return harness_check(
            "int bnorm::prepare_bwd(const bnorm::prb_t *, vyx_mem_t &, "
            "vyx_mem_t &)",
            206, "mem_dt.reorder(mem_fp)", mem_dt.reorder(mem_fp));
}

} // namespace bnorm
