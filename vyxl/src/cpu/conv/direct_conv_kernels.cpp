// Direct loops: one task per output element, taps in (kd, kh, kw) order and
// channels innermost, offsets from per-dimension tables.
#include "cpu/conv/direct_conv_kernels.hpp"

#include "common/parallel.hpp"

namespace vyxl {
namespace lib {

namespace {

// A type of its own, so that ld picks the widening specialization below. A plain uint16_t would go
// through the generic cast and be read as an integer value.
struct bf16_t {
    uint16_t bits;
};

template <typename T, typename A> inline A ld(const void *p, dim_t o) {
    return (A) static_cast<const T *>(p)[o];
}
// The 16 bits are the upper half of an f32, so shifting them up and filling with zeros is exact:
// 0x3F80 becomes 0x3F800000, which is 1.0. The memcpy reinterprets the bits without breaking the
// aliasing rules.
template <> inline float ld<bf16_t, float>(const void *p, dim_t o) {
    const uint32_t u = (uint32_t) static_cast<const bf16_t *>(p)[o].bits << 16;
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
}

// Index decomposition of a flat task number, innermost last.
inline void split(dim_t i, dim_t *idx, const dim_t *n, int k) {
    // Works from the last dimension back, the remainder giving the index and the quotient moving
    // on. With n = {2, 3, 4}, task 17 gives 17 % 4 = 1, then 4 % 3 = 1, then 1 % 2 = 1, so idx =
    // {1, 1, 1}, and 1 * 12 + 1 * 4 + 1 is 17 again.
    for (int j = k - 1; j >= 0; --j) {
        idx[j] = i % n[j];
        i /= n[j];
    }
}

} // namespace

// Here c counts channels across all groups (g * channels per group + channel), as the bias
// offsets, scales and zero points are indexed that way. The steps do not commute: the bias is
// added before scaling, so it must be in the units of the raw accumulator.
void conv_finish(const conv_pass_t &p, float d, dim_t n, dim_t c, dim_t x,
        dim_t y, dim_t z, dim_t off) {
    const epilogue_t &ep = *p.ep;
    if (ep.bias) d += load_as_f32(ep.bias_dt, ep.bias, ep.bias_off[c]);
    if (ep.scales) d *= ep.scales[ep.n_scales == 1 ? 0 : c];
    if (ep.po && !ep.po->empty()) {
        dim_t pos[5];
        p.out_v->pos(pos, n, c, x, y, z);
        // A sum post-op needs the old output value, so it is read before the store below
        // overwrites it. For the same reason an element must pass through here once per run; a
        // second call would add the first call's result.
        const float sum_val = ep.po->has_sum()
                ? load_as_f32(ep.po->sum_dt(), p.out, off)
                : 0.f;
        d = ep.po->apply(d, sum_val, pos);
    }
    if (ep.dst_zp) d += (float)ep.dst_zp[ep.n_dst_zp == 1 ? 0 : c];
    store_from_f32(p.out_dt, p.out, off, d);
}

namespace {

// Each task computes and stores one output element, so tasks share no writable state and need no
// locking.
template <typename TI, typename TW, typename A>
void fwd_t(const conv_pass_t &p) {
    const conv_shape_t &s = *p.s;
    const data_view_t &iv = *p.in_v, &ov = *p.out_v;
    const wei_view_t &wv = *p.wei_v;
    const dim_t n[6] = { s.MB, s.G, s.O[0], s.O[1], s.O[2], s.OCG };
    const dim_t total = s.MB * s.G * s.osp() * s.OCG;
    parallel_for(
            total,
            [&](dim_t t) {
                dim_t ix[6];
                split(t, ix, n, 6);
                const dim_t mb = ix[0], g = ix[1], od = ix[2], oh = ix[3],
                            ow = ix[4], oc = ix[5];
                A acc = 0;
                for (dim_t kd = 0; kd < s.K[0]; ++kd) {
                    // Taps that land in the padding are skipped and so count as zero. With S = 2,
                    // P = 1, D = 1, output 0 reaches inputs -1, 0 and 1 through taps 0, 1 and 2,
                    // and tap 0 drops out. As the source zero point is subtracted only from
                    // elements actually read, padding stands for a real zero, not for a stored 0.
                    const dim_t id = od * s.S[0] - s.P[0] + kd * s.D[0];
                    if (id < 0 || id >= s.I[0]) continue;
                    for (dim_t kh = 0; kh < s.K[1]; ++kh) {
                        const dim_t ih = oh * s.S[1] - s.P[1] + kh * s.D[1];
                        if (ih < 0 || ih >= s.I[1]) continue;
                        for (dim_t kw = 0; kw < s.K[2]; ++kw) {
                            const dim_t iw = ow * s.S[2] - s.P[2] + kw * s.D[2];
                            if (iw < 0 || iw >= s.I[2]) continue;
                            const dim_t so = iv.sp_off(mb, id, ih, iw);
                            const dim_t wo =
                                    wv.k_off(g, kd, kh, kw) + wv.oc[oc];
                            for (dim_t ic = 0; ic < s.ICG; ++ic) {
                                const dim_t c = g * s.ICG + ic;
                                // The element is widened to the accumulation type before the zero
                                // point is taken off, so a u8 value of 3 with zero point 128 gives
                                // -125 and does not wrap.
                                A v = ld<TI, A>(p.in, so + iv.c[c]);
                                if (p.src_zp)
                                    v -= (A)p.src_zp[p.n_src_zp == 1 ? 0 : c];
                                acc += v * ld<TW, A>(p.wei, wo + wv.ic[ic]);
                            }
                        }
                    }
                }
                const dim_t c = g * s.OCG + oc;
                const dim_t off = ov.sp_off(mb, od, oh, ow) + ov.c[c];
                conv_finish(p, (float)acc, mb, c, od, oh, ow, off);
            },
            16);
}

// Written as a gather: each task collects every output position that reaches its input element,
// where scattering would make threads add into the same elements. The frame's roles swap, so iv
// views the destination-side tensor being read and ov the source-side tensor being written.
template <typename TI, typename TW, typename A>
void bwd_d_t(const conv_pass_t &p) {
    const conv_shape_t &s = *p.s;
    const data_view_t &iv = *p.in_v, &ov = *p.out_v;
    const wei_view_t &wv = *p.wei_v;
    const dim_t n[6] = { s.MB, s.G, s.I[0], s.I[1], s.I[2], s.ICG };
    const dim_t total = s.MB * s.G * s.isp() * s.ICG;
    // Output index of input index i through tap k, or -1.
    auto tap = [](dim_t i, dim_t k, dim_t S, dim_t D, dim_t P, dim_t O) {
        // Inverts i = o * S - P + k * D. With S = 2, P = 1, D = 1, input 2 gives 3, 2 and 1 for
        // taps 0, 1 and 2; only 2 is a multiple of the stride, so only tap 1 connects, to output
        // 1.
        const dim_t o = i + P - k * D;
        if (o < 0 || o % S != 0 || o / S >= O) return (dim_t)-1;
        return o / S;
    };
    parallel_for(
            total,
            [&](dim_t t) {
                dim_t ix[6];
                split(t, ix, n, 6);
                const dim_t mb = ix[0], g = ix[1], id = ix[2], ih = ix[3],
                            iw = ix[4], ic = ix[5];
                A acc = 0;
                for (dim_t kd = 0; kd < s.K[0]; ++kd) {
                    const dim_t od =
                            tap(id, kd, s.S[0], s.D[0], s.P[0], s.O[0]);
                    if (od < 0) continue;
                    for (dim_t kh = 0; kh < s.K[1]; ++kh) {
                        const dim_t oh =
                                tap(ih, kh, s.S[1], s.D[1], s.P[1], s.O[1]);
                        if (oh < 0) continue;
                        for (dim_t kw = 0; kw < s.K[2]; ++kw) {
                            const dim_t ow =
                                    tap(iw, kw, s.S[2], s.D[2], s.P[2], s.O[2]);
                            if (ow < 0) continue;
                            const dim_t so = iv.sp_off(mb, od, oh, ow);
                            const dim_t wo =
                                    wv.k_off(g, kd, kh, kw) + wv.ic[ic];
                            for (dim_t oc = 0; oc < s.OCG; ++oc)
                                acc += ld<TI, A>(
                                               p.in, so + iv.c[g * s.OCG + oc])
                                        * ld<TW, A>(p.wei, wo + wv.oc[oc]);
                        }
                    }
                }
                const dim_t c = g * s.ICG + ic;
                const dim_t off = ov.sp_off(mb, id, ih, iw) + ov.c[c];
                conv_finish(p, (float)acc, mb, c, id, ih, iw, off);
            },
            16);
}

// One task per weight element sums over the minibatch and all output positions, so there are no
// partial gradients to merge. The output view dv describes the gradient read through p.wei, while
// p.out is addressed through wv.
template <typename TI, typename TW> void bwd_w_t(const conv_pass_t &p) {
    const conv_shape_t &s = *p.s;
    const data_view_t &sv = *p.in_v, &dv = *p.out_v;
    const wei_view_t &wv = *p.wei_v;
    const dim_t n[6] = { s.G, s.OCG, s.ICG, s.K[0], s.K[1], s.K[2] };
    const dim_t total = s.G * s.OCG * s.ICG * s.ksize();
    parallel_for(
            total,
            [&](dim_t t) {
                dim_t ix[6];
                split(t, ix, n, 6);
                const dim_t g = ix[0], oc = ix[1], ic = ix[2], kd = ix[3],
                            kh = ix[4], kw = ix[5];
                dim_t s0, e0, s1, e1, s2, e2;
                // The loops below do no bounds test on id, ih and iw, so they rely on these ranges
                // holding only output positions whose input index through this tap lies inside the
                // source.
                conv_out_range(s.I[0], s.O[0], kd, s.S[0], s.D[0], s.P[0], s0, e0);
                conv_out_range(s.I[1], s.O[1], kh, s.S[1], s.D[1], s.P[1], s1, e1);
                conv_out_range(s.I[2], s.O[2], kw, s.S[2], s.D[2], s.P[2], s2, e2);
                float acc = 0.f;
                const dim_t sc = sv.c[g * s.ICG + ic],
                            dc = dv.c[g * s.OCG + oc];
                for (dim_t mb = 0; mb < s.MB; ++mb)
                    for (dim_t od = s0; od < e0; ++od)
                        for (dim_t oh = s1; oh < e1; ++oh)
                            for (dim_t ow = s2; ow < e2; ++ow) {
                                const dim_t id =
                                        od * s.S[0] + kd * s.D[0] - s.P[0];
                                const dim_t ih =
                                        oh * s.S[1] + kh * s.D[1] - s.P[1];
                                const dim_t iw =
                                        ow * s.S[2] + kw * s.D[2] - s.P[2];
                                acc += ld<TW, float>(p.wei,
                                               dv.sp_off(mb, od, oh, ow) + dc)
                                        * ld<TI, float>(p.in,
                                                sv.sp_off(mb, id, ih, iw) + sc);
                            }
                const dim_t off =
                        wv.k_off(g, kd, kh, kw) + wv.oc[oc] + wv.ic[ic];
                // Stored directly, since a weight gradient takes no bias, scales or post-ops.
                store_from_f32(p.out_dt, p.out, off, acc);
            },
            4);
}

} // namespace

namespace {

// Calls f(TI, TW, A) with the element types of the frame input and the
// weights and the accumulation type: f32 and brain float in any mix (a
// brain-float training pass keeps some gradients in f32), accumulated in
// f32; with `int8`, also u8/s8 input with s8 weights, accumulated in s32.
template <bool int8, typename F>
void by_types(int in_dt, int wei_dt, F f) {
    // The arguments passed to f are empty values that carry only their types; callers recover them
    // with decltype.
    auto fp = [&](auto ti) {
        if (wei_dt == vyxl_bf16)
            f(ti, bf16_t{}, float{});
        else if (wei_dt == vyxl_f32)
            f(ti, float{}, float{});
    };
    switch (in_dt) {
    case vyxl_f32: fp(float{}); break;
    case vyxl_bf16: fp(bf16_t{}); break;
    default:
        // Resolved at compile time, so with int8 false the callback is never instantiated for
        // integer types. A type pair not listed calls nothing and leaves the output untouched.
        if constexpr (int8) {
            if (wei_dt != vyxl_s8) break;
            if (in_dt == vyxl_u8) f(uint8_t{}, int8_t{}, int32_t{});
            if (in_dt == vyxl_s8) f(int8_t{}, int8_t{}, int32_t{});
        }
        break;
    }
}

} // namespace

void direct_conv_fwd(const conv_pass_t &p) {
    by_types<true>(p.in_dt, p.wei_dt, [&](auto ti, auto tw, auto ta) {
        fwd_t<decltype(ti), decltype(tw), decltype(ta)>(p);
    });
}

void direct_conv_bwd_d(const conv_pass_t &p) {
    by_types<true>(p.in_dt, p.wei_dt, [&](auto ti, auto tw, auto ta) {
        bwd_d_t<decltype(ti), decltype(tw), decltype(ta)>(p);
    });
}

void direct_conv_bwd_w(const conv_pass_t &p) {
    // The accumulation type is ignored because bwd_w_t sums in float throughout.
    by_types<false>(p.in_dt, p.wei_dt, [&](auto ti, auto tw, auto) {
        bwd_w_t<decltype(ti), decltype(tw)>(p);
    });
}

void conv_bias_grad(const data_view_t &v, int dt, const void *data, dim_t MB,
        dim_t C, const dim_t *sp, const md_t &bias_md, void *bias) {
    epilogue_t b;
    epilogue_set_bias(b, bias_md, bias);
    if (!b.bias) return;
    // Each channel is summed by a single task, so the order of additions, and with it the result,
    // does not depend on the number of threads.
    parallel_for(C, [&](dim_t c) {
        double acc = 0.0;
        for (dim_t mb = 0; mb < MB; ++mb)
            for (dim_t x = 0; x < sp[0]; ++x)
                for (dim_t y = 0; y < sp[1]; ++y)
                    for (dim_t z = 0; z < sp[2]; ++z)
                        acc += load_as_f32(
                                dt, data, v.sp_off(mb, x, y, z) + v.c[c]);
        store_from_f32(bias_md.data_type, bias, b.bias_off[c], (float)acc);
    });
}

} // namespace lib
} // namespace vyxl
