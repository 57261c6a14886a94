// Pooling geometry and the loops that compute it: the offset-driven loops
// that serve every layout and data type, and the vectorised loops for
// plain, channels-last and channel-blocked layouts.
//
// Semantics shared by every loop: the window is visited in kd, kh, kw
// order over the points inside the input; a maximum starts at the lowest
// value of the destination type and is replaced only by a strictly larger
// value (ties keep the first point, NaN never wins), its workspace entry
// being the window index (kd * KH + kh) * KW + kw or INT32_MAX when nothing
// replaced the start; an average sums in single precision in visiting
// order and divides by the window size (padding included) or by the count
// of points inside the input (padding excluded).
#ifndef VYXL_CPU_POOL_POOL_KERNELS_HPP
#define VYXL_CPU_POOL_POOL_KERNELS_HPP

#include <algorithm>
#include <cstdint>

#include "cpu/pool/ncsp_view.hpp"
#include "cpu/kernels/post_ops.hpp"

namespace vyxl {
namespace lib {

// Sizes over three spatial dimensions; an absent one has input, output
// and window 1, stride 1 and padding 0. P* are the begin paddings.
struct pool_conf_t {
    int alg = 0;
    int ndims = 0;
    dim_t MB = 0, C = 0;
    dim_t ID = 1, IH = 1, IW = 1, OD = 1, OH = 1, OW = 1;
    dim_t KD = 1, KH = 1, KW = 1, SD = 1, SH = 1, SW = 1;
    dim_t PD = 0, PH = 0, PW = 0;
    float lowest = 0.f; // start of a maximum: lowest value of the dst type

    bool is_max() const { return alg == vyxl_pooling_max; }
    bool exclude_padding() const {
        return alg == vyxl_pooling_avg_exclude_padding;
    }
    dim_t window() const { return KD * KH * KW; }
};

// Fills c from a pooling descriptor and its settled (diff) source and
// (diff) destination descriptors.
void pool_conf_init(pool_conf_t &c, const vyxl_pooling_desc_t &d,
        const md_t &src, const md_t &dst);

// Lowest value of a data type as the pooling maximum starts from it.
float pool_lowest(int data_type);

// Taps [k0, k1) of a window of K starting at o * S - P lie inside [0, I).
inline void pool_taps(dim_t o, dim_t S, dim_t P, dim_t K, dim_t I, dim_t &k0,
        dim_t &k1) {
    const dim_t start = o * S - P;
    k0 = std::max<dim_t>(0, -start);
    k1 = std::min<dim_t>(K, I - start);
    if (k1 < k0) k1 = k0;
}

struct pool_fwd_args_t {
    const pool_conf_t *conf = nullptr;
    const void *src = nullptr;
    const ncsp_view_t *sv = nullptr;
    int src_dt = 0;
    void *dst = nullptr;
    const ncsp_view_t *dv = nullptr; // also addresses the workspace
    int dst_dt = 0;
    int32_t *ws = nullptr; // max pooling in training, else null
    const post_ops_exec_t *po = nullptr; // null when the chain is empty
};

struct pool_bwd_args_t {
    const pool_conf_t *conf = nullptr;
    const void *diff_dst = nullptr;
    const ncsp_view_t *ddv = nullptr;
    int diff_dst_dt = 0;
    const int32_t *ws = nullptr;
    const ncsp_view_t *wsv = nullptr;
    void *diff_src = nullptr;
    const ncsp_view_t *dsv = nullptr;
    int diff_src_dt = 0;
};

// The value of one destination point over the taps [t[0], t[1]) x
// [t[2], t[3]) x [t[4], t[5]) of its window (depth, height, width): the
// maximum, its window index in idx, or the average. row(kd, kh) is the
// offset of the point's taps (kd, kh, 0), col(kw) that of tap kw in the
// row, load(offset) a source element as f32.
template <typename ROW, typename COL, typename LOAD>
inline float pool_value(const pool_conf_t &p, const dim_t (&t)[6], ROW row,
        COL col, LOAD load, int32_t &idx) {
    const bool is_max = p.is_max();
    float mx = p.lowest, sum = 0.f;
    idx = INT32_MAX;
    for (dim_t kd = t[0]; kd < t[1]; ++kd)
        for (dim_t kh = t[2]; kh < t[3]; ++kh) {
            const dim_t r = row(kd, kh);
            for (dim_t kw = t[4]; kw < t[5]; ++kw) {
                const float v = load(r + col(kw));
                if (is_max) {
                    if (v > mx) {
                        mx = v;
                        idx = (int32_t)((kd * p.KH + kh) * p.KW + kw);
                    }
                } else {
                    sum += v;
                }
            }
        }
    if (is_max) return mx;
    const dim_t div = p.exclude_padding()
            ? (t[1] - t[0]) * (t[3] - t[2]) * (t[5] - t[4])
            : p.window();
    return sum / (float)div;
}

// The value val of destination point (n, c, od, oh, ow) with post-ops
// applied, stored at doff by store(offset, value) with its workspace entry
// idx.
template <typename STORE>
inline void pool_store(const pool_fwd_args_t &a, dim_t n, dim_t c, dim_t od,
        dim_t oh, dim_t ow, dim_t doff, float val, int32_t idx, STORE store) {
    if (a.po) {
        dim_t pos[VYXL_MAX_NDIMS];
        ncsp_pos(pos, a.conf->ndims, n, c, od, oh, ow);
        val = a.po->apply(val, 0.f, pos);
    }
    store(doff, val);
    if (a.ws) a.ws[doff] = idx;
}

// One destination point computed, post-ops applied and stored with its
// workspace entry: load(offset) reads a source element as f32 and
// store(offset, value) writes a destination element.
template <typename LOAD, typename STORE>
inline void pool_point(const pool_fwd_args_t &a, dim_t n, dim_t c, dim_t od,
        dim_t oh, dim_t ow, LOAD load, STORE store) {
    const pool_conf_t &p = *a.conf;
    const ncsp_view_t &sv = *a.sv;
    dim_t t[6];
    pool_taps(od, p.SD, p.PD, p.KD, p.ID, t[0], t[1]);
    pool_taps(oh, p.SH, p.PH, p.KH, p.IH, t[2], t[3]);
    pool_taps(ow, p.SW, p.PW, p.KW, p.IW, t[4], t[5]);
    const dim_t sb = sv.nc(n, c);
    const dim_t id0 = od * p.SD - p.PD, ih0 = oh * p.SH - p.PH,
                iw0 = ow * p.SW - p.PW;
    int32_t idx;
    const float val = pool_value(p, t,
            [&](dim_t kd, dim_t kh) {
                return sb + sv.d[id0 + kd] + sv.h[ih0 + kh];
            },
            [&](dim_t kw) { return sv.w[iw0 + kw]; }, load, idx);
    pool_store(a, n, c, od, oh, ow, a.dv->off(n, c, od, oh, ow), val, idx,
            store);
}
// Every destination point, over the library's threads.
void pool_fwd_generic(const pool_fwd_args_t &a);
// The whole source gradient: zeroed, then the gradients routed per plane
// in destination order (the summation order of the reference).
void pool_bwd_generic(const pool_bwd_args_t &a);

// Layouts the vectorised forward loops serve: along the vector, elements
// must be one apart in both source and destination.
enum class pool_dense_kind_t { none, plain, channels };
struct pool_dense_layout_t {
    pool_dense_kind_t kind = pool_dense_kind_t::none;
    dim_t block = 0; // channel block (8 or 16); 0 for channels-last
};
// What the vectorised loops can do with src and dst of the same data type
// (none when they cannot serve them).
pool_dense_layout_t pool_dense_layout(
        const pool_conf_t &c, const md_t &src, const md_t &dst);
void pool_fwd_dense(const pool_fwd_args_t &a, const pool_dense_layout_t &l);

} // namespace lib
} // namespace vyxl

#endif
