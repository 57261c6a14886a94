// Vectorised pooling forward. Plain layouts put the vector along the width
// (consecutive destination points of one row); channels-last and
// channel-blocked layouts put it along the channels (one point, a run of
// channels). Points whose windows reach the padding along the width go
// through the scalar point loop, so every vector lane sees the same taps as
// the reference. The loops are compiled for AVX-512, AVX2 and the baseline
// and chosen by the instruction-set limit at execution.
#include "common/parallel.hpp"
#include "common/primitive_desc.hpp"
#include "cpu/cpu_isa.hpp"
#include "cpu/pool/pool_kernels.hpp"
#include "cpu/pool/pool_simd.hpp"

#include <immintrin.h>

namespace vyxl {
namespace lib {

namespace {

using simd::bf16_store_t;

template <typename T>
float load_one(const T *p) {
    if constexpr (std::is_same<T, bf16_store_t>::value)
        return bf16_bits_to_f32(*p);
    else
        return (float)*p;
}

template <typename T>
void store_one(T *p, float v) {
    if constexpr (std::is_same<T, float>::value)
        *p = v;
    else if constexpr (std::is_same<T, bf16_store_t>::value)
        *p = f32_to_bf16_bits(v);
    else if constexpr (std::is_same<T, int32_t>::value)
        *p = saturate_to_s32(v);
    else if constexpr (std::is_same<T, int8_t>::value)
        *p = saturate_to_s8(v);
    else
        *p = saturate_to_u8(v);
}

// A point of a plain row whose window reaches the padding along the
// width: the row's depth and height taps t[0] to t[3] and its own width
// taps, addressed from the row's source sb and destination db offsets.
template <typename T>
VYXL_SIMD_INLINE void border_point(const pool_fwd_args_t &a, dim_t n, dim_t c,
        dim_t od, dim_t oh, dim_t ow, dim_t (&t)[6], dim_t sb, dim_t db) {
    const pool_conf_t &p = *a.conf;
    const ncsp_view_t &sv = *a.sv;
    const T *src = static_cast<const T *>(a.src);
    T *dst = static_cast<T *>(a.dst);
    pool_taps(ow, p.SW, p.PW, p.KW, p.IW, t[4], t[5]);
    const dim_t id0 = od * p.SD - p.PD, ih0 = oh * p.SH - p.PH,
                iw0 = ow * p.SW - p.PW;
    int32_t idx;
    const float val = pool_value(p, t,
            [&](dim_t kd, dim_t kh) {
                return sb + sv.d[id0 + kd] + sv.h[ih0 + kh] + iw0;
            },
            [](dim_t kw) { return kw; },
            [&](dim_t off) { return load_one(src + off); }, idx);
    pool_store(a, n, c, od, oh, ow, db + ow, val, idx,
            [&](dim_t off, float v) { store_one(dst + off, v); });
}

// What a vector loop computes: an average, a maximum, or a maximum with
// its window index (forward training).
constexpr int op_avg = 0, op_max = 1, op_max_ws = 2;

// Coordinates of consecutive rows, advanced without divisions: rows are
// short, and a division per row costs as much as its vectors. ext[0] is
// the outermost extent.
template <int N>
struct row_iter_t {
    dim_t ext[N], pos[N];
    row_iter_t(const dim_t (&e)[N], dim_t r) {
        for (int i = N - 1; i >= 0; --i) {
            ext[i] = e[i];
            pos[i] = r % e[i];
            r /= e[i];
        }
    }
    void next() {
        for (int i = N - 1; i >= 0; --i) {
            if (++pos[i] < ext[i] || i == 0) return;
            pos[i] = 0;
        }
    }
};

// The depth and height taps t[0] to t[3] of the windows of row (od, oh).
VYXL_SIMD_INLINE void row_taps(
        const pool_conf_t &p, dim_t od, dim_t oh, dim_t (&t)[6]) {
    pool_taps(od, p.SD, p.PD, p.KD, p.ID, t[0], t[1]);
    pool_taps(oh, p.SH, p.PH, p.KH, p.IH, t[2], t[3]);
}

// Vectors of W lanes worked on side by side, so that the dependency
// chains of the maxima and sums overlap and each tap's loop serves several
// vectors: along a plain row U_ROW of them (a whole row of the usual
// widths), along the channels U_CH.
constexpr int U_ROW = 4, U_CH = 2;

// Running state of U vectors of W lanes over one window.
template <int W, int OP, int U>
struct acc_t {
    static constexpr bool MAX = OP != op_avg;
    // Set by init(): initialisers here were compiled into a string store
    // clearing the whole state at every window.
    typename simd::vec<W>::f m[U]; // maxima, or sums
    typename simd::vec<W>::i ix[U]; // window indices of the maxima

    VYXL_SIMD_INLINE void init(float lowest) {
        for (int u = 0; u < U; ++u) {
            simd::broadcast<W>(m[u], MAX ? lowest : 0.f);
            simd::broadcast<W>(ix[u], INT32_MAX);
        }
    }
    // k holds the window index of v in every lane.
    VYXL_SIMD_INLINE void add(int u, const typename simd::vec<W>::f &v,
            const typename simd::vec<W>::i &k) {
        if (MAX) {
            const typename simd::vec<W>::i gt = v > m[u];
            m[u] = gt ? v : m[u];
            if (OP == op_max_ws) ix[u] = gt ? k : ix[u];
        } else {
            m[u] += v;
        }
    }
};

// Stores nl <= W lanes of vector u at consecutive destination (and
// workspace) elements from doff. Post-ops see the lanes' logical
// positions: (n, c, od, oh, ow) for lane 0, the channel (lane_dim 1) or
// the width (lane_dim ndims - 1) advancing with the lanes.
template <int W, typename T, int OP, int U>
VYXL_SIMD_INLINE void finish(const pool_fwd_args_t &a, acc_t<W, OP, U> &acc,
        int u, dim_t div, dim_t doff, int nl, dim_t n, dim_t c, dim_t od,
        dim_t oh, dim_t ow, int lane_dim) {
    if (OP == op_avg) {
        typename simd::vec<W>::f vd;
        simd::broadcast<W>(vd, (float)div);
        acc.m[u] = acc.m[u] / vd;
    }
    T *d = static_cast<T *>(a.dst) + doff;
    if (!a.po && nl == W && std::is_same<T, float>::value) {
        std::memcpy(d, &acc.m[u], sizeof(acc.m[u]));
    } else {
        float vals[W];
        std::memcpy(vals, &acc.m[u], sizeof(vals));
        dim_t pos[VYXL_MAX_NDIMS];
        if (a.po) ncsp_pos(pos, a.conf->ndims, n, c, od, oh, ow);
        for (int j = 0; j < nl && j < W; ++j) {
            float v = vals[j];
            if (a.po) {
                pos[lane_dim] = (lane_dim == 1 ? c : ow) + j;
                v = a.po->apply(v, 0.f, pos);
            }
            store_one(d + j, v);
        }
    }
    if (OP == op_max_ws) {
        if (nl == W) {
            std::memcpy(a.ws + doff, &acc.ix[u], sizeof(acc.ix[u]));
        } else {
            int32_t ix[W];
            std::memcpy(ix, &acc.ix[u], sizeof(ix));
            for (int j = 0; j < nl && j < W; ++j)
                a.ws[doff + j] = ix[j];
        }
    }
}

// Width stride 2 at eight lanes. The eight elements of a tap, two apart,
// come from two loads of eight by one shuffle within the 128-bit halves
// (the even or the odd elements of each half) where a gather across the
// halves takes two permutes and a blend. Every tap, and so the result,
// then holds the points in the lane order 0 1 4 5 2 3 6 7, put back once
// per vector before the store. Taps 2m and 2m + 1 share their loads; a
// last even tap loads its upper half one element lower, so that nothing
// past its last element is read.
using v8f = simd::vec<8>::f;
using v8i = simd::vec<8>::i;

// Widest window along the width that edge vectors serve: their load masks
// are computed once per vector.
constexpr int s2x8_max_kw = 16;

// Which of eight elements of a row of iw elements from element s on (s may
// lie outside the row) lie inside it.
__attribute__((target("avx2"))) VYXL_SIMD_INLINE v8i mask8(dim_t s, dim_t iw) {
    const v8i lane = {0, 1, 2, 3, 4, 5, 6, 7};
    v8i lo, hi;
    simd::broadcast<8>(lo, (int32_t)std::min<dim_t>(8, std::max<dim_t>(0, -s)));
    simd::broadcast<8>(hi, (int32_t)std::min<dim_t>(8, std::max<dim_t>(0, iw - s)));
    return (lane >= lo) & (lane < hi);
}

// Eight elements of a row from element s on, those outside the row (mask
// `in` clear) read nothing and take the value `pad`, which leaves a
// maximum (the lowest value) or a sum (+0, which a sum started at +0 never
// changes) as the reference's skipping leaves it. 4-byte types only.
template <typename T>
__attribute__((target("avx2"))) VYXL_SIMD_INLINE void load8_in_row(v8f &out,
        const T *row, dim_t s, const v8i &in, const v8f &pad) {
    // Masked lanes are not read: the address may lie outside the row.
    const uintptr_t addr = (uintptr_t)row + (uintptr_t)(s * (dim_t)sizeof(T));
    if constexpr (std::is_same<T, float>::value) {
        out = (v8f)_mm256_maskload_ps((const float *)addr, (__m256i)in);
    } else {
        static_assert(std::is_same<T, int32_t>::value, "4-byte types only");
        out = __builtin_convertvector(
                (v8i)_mm256_maskload_epi32((const int *)addr, (__m256i)in), v8f);
    }
    out = in ? out : pad;
}

// The masks of an edge vector's loads from point o on, for windows KW
// wide: those of taps kw and kw + 1 at mk[kw], mk[kw + 1].
__attribute__((target("avx2"))) VYXL_SIMD_INLINE void s2x8_edge_masks(
        v8i *mk, const pool_conf_t &p, dim_t o, dim_t KW) {
    for (dim_t kw = 0; kw < KW; kw += 2) {
        const dim_t e = 2 * o + kw - p.PW;
        mk[kw] = mask8(e, p.IW);
        mk[kw + 1] = mask8(e + (kw + 1 < KW ? 8 : 7), p.IW);
    }
}

// The two loads of a tap (pair) of U vectors: from element 2 o[u] + s of
// the row and `upper` elements further on; edge vectors (U = 1) with the
// masks mk[0] and mk[1].
template <typename T, int U, bool EDGE>
__attribute__((target("avx2"))) VYXL_SIMD_INLINE void s2x8_loads(v8f (&lo)[U],
        v8f (&hi)[U], const T *row, const dim_t *o, dim_t s, dim_t upper,
        const v8i *mk, const v8f &pad) {
    for (int u = 0; u < U; ++u) {
        const dim_t e = 2 * o[u] + s;
        if constexpr (EDGE) {
            load8_in_row<T>(lo[u], row, e, mk[0], pad);
            load8_in_row<T>(hi[u], row, e + upper, mk[1], pad);
        } else {
            simd::load<8, T>(lo[u], row + e);
            simd::load<8, T>(hi[u], row + e + upper);
        }
    }
}

// Vector u's two loads of a tap pair (kw, kw + 1; lo from element 2 o + kw
// - PW of the row, hi 8 further) onto its sums with window indices k and
// k + 1: the elements of the even and of the odd points, in the lane
// order s2x8_finish puts back.
template <int OP, int U>
__attribute__((target("avx2"))) VYXL_SIMD_INLINE void s2x8_add_pair(
        acc_t<8, OP, U> &acc, int u, const v8f &lo, const v8f &hi,
        const v8i &k, const v8i &k1) {
    acc.add(u, __builtin_shufflevector(lo, hi, 0, 2, 8, 10, 4, 6, 12, 14), k);
    acc.add(u, __builtin_shufflevector(lo, hi, 1, 3, 9, 11, 5, 7, 13, 15), k1);
}

// Vector u's loads of a window's last, unpaired tap (hi 7 elements after
// lo) onto its sums with window index k.
template <int OP, int U>
__attribute__((target("avx2"))) VYXL_SIMD_INLINE void s2x8_add_last(
        acc_t<8, OP, U> &acc, int u, const v8f &lo, const v8f &hi,
        const v8i &k) {
    acc.add(u, __builtin_shufflevector(lo, hi, 0, 2, 9, 11, 4, 6, 13, 15), k);
}

// The results of U vectors of a plain row at the points o[u]: lanes put
// back in order, averages divided, stored with their workspace entries.
template <typename T, int OP, int U, bool EDGE>
__attribute__((target("avx2"))) VYXL_SIMD_INLINE void s2x8_finish(
        const pool_fwd_args_t &a, acc_t<8, OP, U> &acc, dim_t n, dim_t c,
        dim_t od, dim_t oh, const dim_t (&t)[6], const dim_t *o, dim_t db) {
    const pool_conf_t &p = *a.conf;
    const dim_t dh = (t[1] - t[0]) * (t[3] - t[2]);
    for (int u = 0; u < U; ++u) {
        acc.m[u] = __builtin_shufflevector(acc.m[u], acc.m[u], 0, 1, 4, 5, 2, 3, 6, 7);
        if (OP == op_max_ws)
            acc.ix[u] = __builtin_shufflevector(
                    acc.ix[u], acc.ix[u], 0, 1, 4, 5, 2, 3, 6, 7);
        if (OP == op_avg) {
            v8f div;
            simd::broadcast<8>(div, (float)(p.exclude_padding() ? dh * p.KW : p.window()));
            if (EDGE && p.exclude_padding()) {
                // Each lane's taps [w0, w1) inside the row, as pool_taps.
                const v8i lane2 = {0, 2, 4, 6, 8, 10, 12, 14}, zero = {};
                v8i start, kw, iw, n_dh;
                simd::broadcast<8>(start, (int32_t)(2 * o[u] - p.PW));
                simd::broadcast<8>(kw, (int32_t)p.KW);
                simd::broadcast<8>(iw, (int32_t)p.IW);
                simd::broadcast<8>(n_dh, (int32_t)dh);
                start += lane2;
                const v8i w0 = -start > zero ? -start : zero;
                const v8i w1 = iw - start < kw ? iw - start : kw;
                const v8i taps = w1 > w0 ? w1 - w0 : zero;
                div = __builtin_convertvector(n_dh * taps, v8f);
            }
            acc.m[u] = acc.m[u] / div;
        }
    }
    // Whole f32 vectors without post-ops are stored from the registers;
    // the rest as the other loops store (the division done: by 1 there).
    if (std::is_same<T, float>::value && !a.po) {
        for (int u = 0; u < U; ++u) {
            const v8f v = acc.m[u];
            std::memcpy(static_cast<T *>(a.dst) + db + o[u], &v, sizeof(v));
            if (OP == op_max_ws) {
                const v8i ix = acc.ix[u];
                std::memcpy(a.ws + db + o[u], &ix, sizeof(ix));
            }
        }
        return;
    }
    for (int u = 0; u < U; ++u)
        finish<8, T, OP>(a, acc, u, 1, db + o[u], 8, n, c, od, oh, o[u],
                p.ndims - 1);
}

// U vectors of a plain row at the points o[u] (t: the row's depth and
// height taps, row: its source plane, db: its destination). EDGE vectors
// may reach the padding along the width: their loads are masked, and an
// average that excludes the padding divides each lane by its own count.
// KWC is the window's width when fixed at compile time, else 0.
template <typename T, int OP, int U, bool EDGE, int KWC>
__attribute__((target("avx2"))) VYXL_SIMD_INLINE void s2x8_vectors(
        const pool_fwd_args_t &a, const T *row, dim_t n, dim_t c, dim_t od,
        dim_t oh, const dim_t (&t)[6], const dim_t *o, dim_t db) {
    const pool_conf_t &p = *a.conf;
    const ncsp_view_t &sv = *a.sv;
    const dim_t KW = KWC ? KWC : p.KW;
    v8i one, two;
    simd::broadcast<8>(one, 1);
    simd::broadcast<8>(two, 2);
    v8f pad;
    simd::broadcast<8>(pad, OP == op_avg ? 0.f : p.lowest);
    static_assert(!EDGE || U == 1, "edge vectors one at a time");
    v8i mk[EDGE ? s2x8_max_kw + 1 : 1];
    if constexpr (EDGE) s2x8_edge_masks(mk, p, o[0], KW);
    acc_t<8, OP, U> acc;
    acc.init(p.lowest);
    for (dim_t kd = t[0]; kd < t[1]; ++kd) {
        const dim_t id = od * p.SD - p.PD + kd;
        for (dim_t kh = t[2]; kh < t[3]; ++kh) {
            const dim_t ih = oh * p.SH - p.PH + kh;
            const T *q = row + sv.d[id] + sv.h[ih];
            v8i k;
            simd::broadcast<8>(k, (int32_t)((kd * p.KH + kh) * KW));
            v8f lo[U], hi[U];
            dim_t kw = 0;
            for (; kw + 1 < KW; kw += 2, k += two) {
                s2x8_loads<T, U, EDGE>(lo, hi, q, o, kw - p.PW, 8, mk + (EDGE ? kw : 0), pad);
                for (int u = 0; u < U; ++u)
                    s2x8_add_pair(acc, u, lo[u], hi[u], k, k + one);
            }
            if (kw < KW) {
                s2x8_loads<T, U, EDGE>(lo, hi, q, o, kw - p.PW, 7, mk + (EDGE ? kw : 0), pad);
                for (int u = 0; u < U; ++u)
                    s2x8_add_last(acc, u, lo[u], hi[u], k);
            }
        }
    }
    s2x8_finish<T, OP, U, EDGE>(a, acc, n, c, od, oh, t, o, db);
}

// The depth and height taps of a plain row's windows: the source row of
// each and the window index of its first width tap, in visiting order.
// Built once per row, so that every vector's taps are plain loads.
template <typename T>
struct s2x8_taps_t {
    static constexpr int max = 64;
    int n = 0;
    const T *row[max];
    int32_t k[max];

    // The taps (t) of row (od, oh) of the source plane `plane`, for windows
    // KW wide; false when there are more than max.
    bool build(const pool_conf_t &p, const ncsp_view_t &sv, const T *plane,
            dim_t od, dim_t oh, const dim_t (&t)[6]) {
        if ((t[1] - t[0]) * (t[3] - t[2]) > max) return false;
        for (dim_t kd = t[0]; kd < t[1]; ++kd)
            for (dim_t kh = t[2]; kh < t[3]; ++kh, ++n) {
                row[n] = plane + sv.d[od * p.SD - p.PD + kd]
                        + sv.h[oh * p.SH - p.PH + kh];
                k[n] = (int32_t)((kd * p.KH + kh) * p.KW);
            }
        return true;
    }
};

// The vectors of a plain row at width stride 2 for windows three wide, the
// same for every row and so worked out once per execution and thread: runs
// of up to U_ROW consecutive interior vectors, and edge vectors with the
// masks of their loads.
struct s2x8_k3_plan_t {
    static constexpr int max = 32;
    struct step_t {
        dim_t o; // first point
        int m; // vectors in the run; 0 for an edge vector
        v8i mk[4]; // an edge vector's masks: taps 0 and 1 (lo, hi), tap 2 (lo, hi)
    };
    int n = 0;
    step_t s[max];
};

// The plan of rows whose interior is [ow_a, ow_b); false when it takes
// more than max steps. Vector i covers the points from min(8 i, OW - 8) on.
__attribute__((target("avx2"))) inline bool s2x8_k3_plan(
        s2x8_k3_plan_t &pl, const pool_conf_t &p, dim_t ow_a, dim_t ow_b) {
    const dim_t nv = (p.OW + 7) / 8;
    const auto at = [&](dim_t i) { return std::min(i * 8, p.OW - 8); };
    const auto interior = [&](dim_t i) {
        return at(i) >= ow_a && at(i) + 8 <= ow_b;
    };
    for (dim_t i = 0; i < nv;) {
        if (pl.n == pl.max) return false;
        s2x8_k3_plan_t::step_t &st = pl.s[pl.n++];
        st.o = at(i);
        if (!interior(i)) {
            st.m = 0;
            s2x8_edge_masks(st.mk, p, st.o, 3);
            ++i;
            continue;
        }
        st.m = 1;
        while (st.m < U_ROW && i + st.m < nv && interior(i + st.m)
                && at(i + st.m) == st.o + 8 * st.m)
            ++st.m;
        i += st.m;
    }
    return true;
}

// U consecutive vectors (points from o0 + 8 u on) of a window three wide,
// over the row's tap list: the taps, their order and the loads of
// s2x8_vectors, with the vectors' offsets fixed at compile time; an EDGE
// vector (U = 1) with the masks mk of its step.
template <typename T, int OP, int U, bool EDGE>
__attribute__((target("avx2"))) VYXL_SIMD_INLINE void s2x8_k3_vectors(
        const pool_fwd_args_t &a, const s2x8_taps_t<T> &tl, dim_t n, dim_t c,
        dim_t od, dim_t oh, const dim_t (&t)[6], dim_t o0, const v8i *mk,
        dim_t db) {
    const pool_conf_t &p = *a.conf;
    dim_t o[U];
    for (int u = 0; u < U; ++u)
        o[u] = o0 + 8 * u;
    v8i one, two;
    simd::broadcast<8>(one, 1);
    simd::broadcast<8>(two, 2);
    v8f pad;
    simd::broadcast<8>(pad, OP == op_avg ? 0.f : p.lowest);
    acc_t<8, OP, U> acc;
    acc.init(p.lowest);
    for (int j = 0; j < tl.n; ++j) {
        v8i k;
        simd::broadcast<8>(k, tl.k[j]);
        v8f lo[U], hi[U];
        s2x8_loads<T, U, EDGE>(lo, hi, tl.row[j], o, -p.PW, 8, mk, pad);
        for (int u = 0; u < U; ++u)
            s2x8_add_pair(acc, u, lo[u], hi[u], k, k + one);
        s2x8_loads<T, U, EDGE>(lo, hi, tl.row[j], o, 2 - p.PW, 7, mk + 2, pad);
        for (int u = 0; u < U; ++u)
            s2x8_add_last(acc, u, lo[u], hi[u], k + two);
    }
    s2x8_finish<T, OP, U, EDGE>(a, acc, n, c, od, oh, t, o, db);
}

// A plain row of windows three wide at width stride 2 by its plan, over its
// tap list. 4-byte types only (those of edge vectors).
template <typename T, int OP>
__attribute__((target("avx2"))) void s2x8_k3_row(const pool_fwd_args_t &a,
        const s2x8_k3_plan_t &pl, const s2x8_taps_t<T> &tl, dim_t n, dim_t c,
        dim_t od, dim_t oh, const dim_t (&t)[6], dim_t db) {
    for (int i = 0; i < pl.n; ++i) {
        const s2x8_k3_plan_t::step_t &st = pl.s[i];
        switch (st.m) {
            case 0: s2x8_k3_vectors<T, OP, 1, true>(a, tl, n, c, od, oh, t, st.o, st.mk, db); break;
            case 1: s2x8_k3_vectors<T, OP, 1, false>(a, tl, n, c, od, oh, t, st.o, st.mk, db); break;
            case 2: s2x8_k3_vectors<T, OP, 2, false>(a, tl, n, c, od, oh, t, st.o, st.mk, db); break;
            case 3: s2x8_k3_vectors<T, OP, 3, false>(a, tl, n, c, od, oh, t, st.o, st.mk, db); break;
            default: s2x8_k3_vectors<T, OP, U_ROW, false>(a, tl, n, c, od, oh, t, st.o, st.mk, db);
        }
    }
}

// Whether a plain row's points at width stride 2 go all through vectors of
// eight lanes, those reaching the padding along the width too (edge
// vectors), rather than the interior only.
// Their per-lane counts are 32-bit, their masks computed once per vector.
template <typename T>
bool s2x8_edges(const pool_conf_t &p) {
    const dim_t lim = INT32_MAX / 4;
    return sizeof(T) == 4 && p.OW >= 8 && p.KW <= s2x8_max_kw
            && p.IW + p.PW + p.KW < lim
            && p.OW < lim && p.window() < lim;
}

// The vectors of a plain row at width stride 2 and eight lanes: those of
// [v_a, v_b) that cover points [ow_a, ow_b) of the interior, U_ROW at a
// time, the others as edge vectors. Vector i covers the points from
// min(8 i, ow_end - 8) on. KWC as for s2x8_vectors.
template <typename T, int OP, int KWC>
__attribute__((target("avx2"))) void s2x8_row(
        const pool_fwd_args_t &a, const T *row, dim_t n, dim_t c, dim_t od,
        dim_t oh, const dim_t (&t)[6], dim_t ow_beg, dim_t ow_end, dim_t ow_a,
        dim_t ow_b, dim_t db) {
    const dim_t nv = (ow_end - ow_beg + 7) / 8;
    const auto at = [&](dim_t i) { return std::min(ow_beg + i * 8, ow_end - 8); };
    const auto interior = [&](dim_t i) {
        return at(i) >= ow_a && at(i) + 8 <= ow_b;
    };
    for (dim_t i = 0; i < nv;) {
        if (!interior(i)) {
            if constexpr (sizeof(T) == 4) {
                const dim_t o = at(i);
                s2x8_vectors<T, OP, 1, true, KWC>(a, row, n, c, od, oh, t, &o, db);
            }
            ++i;
            continue;
        }
        dim_t o[U_ROW];
        int m = 0;
        for (; m < U_ROW && i + m < nv && interior(i + m); ++m)
            o[m] = at(i + m);
        switch (m) {
            case 1: s2x8_vectors<T, OP, 1, false, KWC>(a, row, n, c, od, oh, t, o, db); break;
            case 2: s2x8_vectors<T, OP, 2, false, KWC>(a, row, n, c, od, oh, t, o, db); break;
            case 3: s2x8_vectors<T, OP, 3, false, KWC>(a, row, n, c, od, oh, t, o, db); break;
            default: s2x8_vectors<T, OP, U_ROW, false, KWC>(a, row, n, c, od, oh, t, o, db);
        }
        i += m;
    }
}

// Rows ahead whose source a plain stride-2 row asks into the caches.
constexpr dim_t s2x8_ahead = 3;

// Rows [r0, r1) of a plain layout at width stride 2 whose points all go
// through vectors of eight lanes (s2x8_edges); [ow_a, ow_b) is the
// interior. Windows three wide take their rows' vectors from one plan.
template <typename T, int OP>
__attribute__((target("avx2"))) void s2x8_rows(const pool_fwd_args_t &a,
        dim_t r0, dim_t r1, dim_t ow_a, dim_t ow_b) {
    const pool_conf_t &p = *a.conf;
    const ncsp_view_t &sv = *a.sv, &dv = *a.dv;
    const T *src = static_cast<const T *>(a.src);
    s2x8_k3_plan_t plan;
    const bool k3 = p.KW == 3 && s2x8_k3_plan(plan, p, ow_a, ow_b);
    // Each row asks into the caches the source rows that the row
    // s2x8_ahead on adds to its windows (a hint, right where the source's
    // rows lie hstride apart): without it one thread waited on memory for
    // about a quarter of its time.
    const dim_t hstride = p.IH > 1 ? sv.h[1] - sv.h[0] : 0;
    const dim_t pf_len = p.SH * hstride * (dim_t)sizeof(T);
    row_iter_t<4> it({p.MB, p.C, p.OD, p.OH}, r0);
    for (dim_t r = r0; r < r1; ++r, it.next()) {
        const dim_t n = it.pos[0], c = it.pos[1], od = it.pos[2], oh = it.pos[3];
        dim_t t[6];
        row_taps(p, od, oh, t);
        const T *row = src + sv.nc(n, c);
        const dim_t db = dv.off(n, c, od, oh, 0);
        const dim_t id = std::min(p.ID - 1, std::max<dim_t>(0, od * p.SD - p.PD));
        const dim_t ih = (oh + s2x8_ahead) * p.SH - p.PH + p.KH - p.SH;
        const uintptr_t pf = (uintptr_t)(row + sv.d[id])
                + (uintptr_t)(ih * hstride * (dim_t)sizeof(T));
        for (dim_t b = 0; b < pf_len; b += 64)
            _mm_prefetch((const char *)(pf + b), _MM_HINT_T0);
        s2x8_taps_t<T> tl;
        if (k3 && tl.build(p, sv, row, od, oh, t))
            s2x8_k3_row<T, OP>(a, plan, tl, n, c, od, oh, t, db);
        else if (p.KW == 3)
            s2x8_row<T, OP, 3>(a, row, n, c, od, oh, t, 0, p.OW, ow_a, ow_b, db);
        else
            s2x8_row<T, OP, 0>(a, row, n, c, od, oh, t, 0, p.OW, ow_a, ow_b, db);
    }
}

// Rows (n, c, od, oh) of a plain layout: W consecutive points of a row per
// vector over the width range whose windows lie inside the input. S is the
// width stride, 0 for one known at execution only.
template <int W, typename T, int OP, int S>
VYXL_SIMD_INLINE void plain_rows(
        const pool_fwd_args_t &a, dim_t r0, dim_t r1) {
    const pool_conf_t &p = *a.conf;
    const ncsp_view_t &sv = *a.sv, &dv = *a.dv;
    const T *src = static_cast<const T *>(a.src);
    // Interior [ow_a, ow_b): ow * SW - PW >= 0 and
    // ow * SW - PW + KW - 1 <= IW - 1.
    const dim_t ow_a = std::min(p.OW, p.PW > 0 ? (p.PW + p.SW - 1) / p.SW : 0);
    const dim_t last = p.IW - p.KW + p.PW;
    const dim_t ow_b = std::max(ow_a, last < 0 ? 0 : std::min(p.OW, last / p.SW + 1));
    const bool vec_ok = ow_b - ow_a >= W;
    if constexpr (W == 8 && S == 2 && sizeof(T) == 4) {
        if (s2x8_edges<T>(p)) return s2x8_rows<T, OP>(a, r0, r1, ow_a, ow_b);
    }
    typename simd::vec<W>::i one;
    simd::broadcast<W>(one, 1);
    const int lane_dim = p.ndims - 1;
    row_iter_t<4> it({p.MB, p.C, p.OD, p.OH}, r0);
    for (dim_t r = r0; r < r1; ++r, it.next()) {
        const dim_t n = it.pos[0], c = it.pos[1], od = it.pos[2], oh = it.pos[3];
        dim_t t[6];
        row_taps(p, od, oh, t);
        const dim_t d0 = t[0], d1 = t[1], h0 = t[2], h1 = t[3];
        const dim_t sb = sv.nc(n, c), db = dv.off(n, c, od, oh, 0);
        for (dim_t ow = 0; ow < p.OW; ++ow) {
            if (vec_ok && ow == ow_a) ow = ow_b;
            if (ow < p.OW) border_point<T>(a, n, c, od, oh, ow, t, sb, db);
        }
        if (!vec_ok) continue;
        if constexpr (W == 8 && S == 2) {
            s2x8_row<T, OP, 0>(a, src + sb, n, c, od, oh, t, ow_a, ow_b, ow_a, ow_b, db);
            continue;
        }
        const dim_t div = p.exclude_padding() ? (d1 - d0) * (h1 - h0) * p.KW
                                              : p.window();
        for (dim_t ow0 = ow_a; ow0 < ow_b; ow0 += U_ROW * W) {
            dim_t o[U_ROW];
            for (int u = 0; u < U_ROW; ++u)
                o[u] = std::min(ow0 + u * W, ow_b - W);
            acc_t<W, OP, U_ROW> acc;
            acc.init(p.lowest);
            for (dim_t kd = d0; kd < d1; ++kd) {
                const dim_t id = od * p.SD - p.PD + kd;
                for (dim_t kh = h0; kh < h1; ++kh) {
                    const dim_t ih = oh * p.SH - p.PH + kh;
                    const T *q = src + sb + sv.d[id] + sv.h[ih] - p.PW;
                    typename simd::vec<W>::i k;
                    simd::broadcast<W>(k, (int32_t)((kd * p.KH + kh) * p.KW));
                    for (dim_t kw = 0; kw < p.KW; ++kw, k += one)
                        for (int u = 0; u < U_ROW; ++u) {
                            typename simd::vec<W>::f v;
                            simd::load_strided<W, S, T>(
                                    v, q + o[u] * p.SW + kw, p.SW);
                            acc.add(u, v, k);
                        }
                }
            }
            for (int u = 0; u < U_ROW; ++u)
                finish<W, T, OP>(a, acc, u, div, db + o[u], W, n, c, od, oh,
                        o[u], lane_dim);
        }
    }
}

// Rows (n, od, oh) of a channels-last or channel-blocked layout: per
// point, runs of W channels. Blocked runs read whole vectors (the block's
// padding is allocated) and store the channels that exist; the last run
// of a channels-last point overlaps the one before.
template <int W, typename T, int OP>
VYXL_SIMD_INLINE void channel_rows(
        const pool_fwd_args_t &a, dim_t r0, dim_t r1, dim_t block) {
    const pool_conf_t &p = *a.conf;
    const ncsp_view_t &sv = *a.sv, &dv = *a.dv;
    const T *src = static_cast<const T *>(a.src);
    const dim_t C = p.C;
    // Runs start below `lim` - W: the padded channel count when blocked.
    const dim_t lim = block ? (C + block - 1) / block * block : C;
    typename simd::vec<W>::i one;
    simd::broadcast<W>(one, 1);
    row_iter_t<3> it({p.MB, p.OD, p.OH}, r0);
    for (dim_t r = r0; r < r1; ++r, it.next()) {
        const dim_t n = it.pos[0], od = it.pos[1], oh = it.pos[2];
        dim_t d0, d1, h0, h1;
        pool_taps(od, p.SD, p.PD, p.KD, p.ID, d0, d1);
        pool_taps(oh, p.SH, p.PH, p.KH, p.IH, h0, h1);
        for (dim_t ow = 0; ow < p.OW; ++ow) {
            dim_t w0, w1;
            pool_taps(ow, p.SW, p.PW, p.KW, p.IW, w0, w1);
            const dim_t div = p.exclude_padding()
                    ? (d1 - d0) * (h1 - h0) * (w1 - w0)
                    : p.window();
            const dim_t id0 = od * p.SD - p.PD, ih0 = oh * p.SH - p.PH,
                        iw0 = ow * p.SW - p.PW;
            const dim_t db = dv.base + dv.n[n] + dv.sp(od, oh, ow);
            const dim_t sb = sv.base + sv.n[n];
            for (dim_t c0 = 0; c0 < C; c0 += U_CH * W) {
                dim_t cc[U_CH];
                const T *s[U_CH];
                for (int u = 0; u < U_CH; ++u) {
                    cc[u] = std::min(c0 + u * W, lim - W);
                    // Padding channels have no table entry: their offset
                    // follows their block's first channel.
                    const dim_t b0 = block ? cc[u] / block * block : cc[u];
                    s[u] = src + sb + sv.c[b0] + (cc[u] - b0);
                }
                acc_t<W, OP, U_CH> acc;
                acc.init(p.lowest);
                for (dim_t kd = d0; kd < d1; ++kd) {
                    const dim_t od_off = sv.d[id0 + kd];
                    for (dim_t kh = h0; kh < h1; ++kh) {
                        const dim_t oh_off = od_off + sv.h[ih0 + kh];
                        typename simd::vec<W>::i k;
                        simd::broadcast<W>(
                                k, (int32_t)((kd * p.KH + kh) * p.KW + w0));
                        for (dim_t kw = w0; kw < w1; ++kw, k += one) {
                            const dim_t off = oh_off + sv.w[iw0 + kw];
                            for (int u = 0; u < U_CH; ++u) {
                                typename simd::vec<W>::f v;
                                simd::load<W, T>(v, s[u] + off);
                                acc.add(u, v, k);
                            }
                        }
                    }
                }
                for (int u = 0; u < U_CH; ++u) {
                    const int nl = (int)std::min<dim_t>(W, C - cc[u]);
                    if (nl <= 0) continue;
                    finish<W, T, OP>(a, acc, u, div, db + dv.c[cc[u]], nl, n,
                            cc[u], od, oh, ow, 1);
                }
            }
        }
    }
}

using rows_f = void (*)(const pool_fwd_args_t &, dim_t, dim_t, dim_t);

// K: 1 or 2 for plain layouts of that width stride, 0 for other plain
// ones, -1 for channels along the vector.
template <int W, typename T, int OP, int K>
VYXL_SIMD_INLINE void rows(
        const pool_fwd_args_t &a, dim_t r0, dim_t r1, dim_t block) {
    if constexpr (K < 0)
        channel_rows<W, T, OP>(a, r0, r1, block);
    else
        plain_rows<W, T, OP, K>(a, r0, r1);
}

template <typename T, int OP, int K>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512dq"))) void rows16(
        const pool_fwd_args_t &a, dim_t r0, dim_t r1, dim_t block) {
    rows<16, T, OP, K>(a, r0, r1, block);
}

template <typename T, int OP, int K>
__attribute__((target("avx2"))) void rows8(
        const pool_fwd_args_t &a, dim_t r0, dim_t r1, dim_t block) {
    rows<8, T, OP, K>(a, r0, r1, block);
}

template <typename T, int OP, int K>
void rows4(const pool_fwd_args_t &a, dim_t r0, dim_t r1, dim_t block) {
    rows<4, T, OP, K>(a, r0, r1, block);
}

template <typename T, int OP, int K>
rows_f pick_width(int w) {
    return w == 16 ? rows16<T, OP, K> : w == 8 ? rows8<T, OP, K> : rows4<T, OP, K>;
}

template <typename T, int OP>
rows_f pick_kind(int w, int kind) {
    switch (kind) {
        case 1: return pick_width<T, OP, 1>(w);
        case 2: return pick_width<T, OP, 2>(w);
        case 0: return pick_width<T, OP, 0>(w);
        default: return pick_width<T, OP, -1>(w);
    }
}

template <typename T>
rows_f pick_op(int w, int op, int kind) {
    return op == op_avg ? pick_kind<T, op_avg>(w, kind)
            : op == op_max  ? pick_kind<T, op_max>(w, kind)
                            : pick_kind<T, op_max_ws>(w, kind);
}

rows_f pick(int dt, int w, int op, int kind) {
    switch (dt) {
        case vyxl_f32: return pick_op<float>(w, op, kind);
        case vyxl_bf16: return pick_op<bf16_store_t>(w, op, kind);
        case vyxl_s32: return pick_op<int32_t>(w, op, kind);
        case vyxl_s8: return pick_op<int8_t>(w, op, kind);
        case vyxl_u8: return pick_op<uint8_t>(w, op, kind);
        default: return nullptr;
    }
}

bool unit_stride(const md_t &md, int dim) {
    return md_is_plain(md) && md.blocking.strides[dim] == 1;
}

// Channel block of a layout blocked along channels only, else 0.
dim_t channel_block(const md_t &md) {
    const auto &b = md.blocking;
    if (md.format_kind != vyxl_blocked || b.inner_nblks != 1
            || b.inner_idxs[0] != 1)
        return 0;
    const dim_t blk = b.inner_blks[0];
    if ((blk != 8 && blk != 16) || md.padded_dims[1] % blk != 0) return 0;
    return blk;
}

} // namespace

pool_dense_layout_t pool_dense_layout(
        const pool_conf_t &c, const md_t &src, const md_t &dst) {
    pool_dense_layout_t l;
    if (src.data_type != dst.data_type
            || pick(src.data_type, 4, op_avg, -1) == nullptr)
        return l;
    const int last = src.ndims - 1;
    if (unit_stride(src, last) && unit_stride(dst, last)) {
        l.kind = pool_dense_kind_t::plain;
    } else if (unit_stride(src, 1) && unit_stride(dst, 1) && c.C >= 4) {
        l.kind = pool_dense_kind_t::channels;
    } else if (channel_block(src) && channel_block(src) == channel_block(dst)) {
        l.kind = pool_dense_kind_t::channels;
        l.block = channel_block(src);
    }
    return l;
}

void pool_fwd_dense(const pool_fwd_args_t &a, const pool_dense_layout_t &l) {
    const pool_conf_t &p = *a.conf;
    const bool plain = l.kind == pool_dense_kind_t::plain;
    int w = mayiuse(cpu_isa_t::avx512_core) ? 16
            : mayiuse(cpu_isa_t::avx2)      ? 8
                                            : 4;
    if (!plain) {
        const dim_t limit = l.block ? l.block : p.C;
        while (w > limit)
            w /= 2;
    }
    const int kind = !plain ? -1 : p.SW <= 2 ? (int)p.SW : 0;
    const int op = !p.is_max() ? op_avg : a.ws ? op_max_ws : op_max;
    const rows_f f = pick(a.src_dt, w, op, kind);
    const dim_t nrows = plain ? p.MB * p.C * p.OD * p.OH : p.MB * p.OD * p.OH;
    const dim_t block = l.block;
    // A thread takes some thousands of window taps at least.
    const dim_t row_taps = p.OW * p.window() * (plain ? 1 : p.C);
    parallel_range(nrows, [&](dim_t s, dim_t e) { f(a, s, e, block); },
            std::max<dim_t>(1, 16384 / std::max<dim_t>(1, row_taps)));
}

} // namespace lib
} // namespace vyxl
