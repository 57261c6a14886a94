// Offset-driven pooling loops: every layout and data-type pair, one
// destination point (forward) or one source-gradient plane (backward) at a
// time, each element loaded and stored through its data type.
#include <cfloat>
#include <vector>

#include "common/parallel.hpp"
#include "cpu/pool/pool_kernels.hpp"

namespace vyxl {
namespace lib {

// Computes pooling one element at a time through offset tables. The start value chosen here for
// the destination type goes into the configuration that pool_conf_init fills, and both loops read
// their sizes from that configuration. The forward loop turns a flat index into a destination
// point and hands it to pool_point. The backward loop shares out whole (n, c) planes, zeroes each
// one and lets bwd_plane add the gradients into it, so threads never add into the same plane.
float pool_lowest(int data_type) {
    switch (data_type) {
        case vyxl_f32: return -FLT_MAX;
        case vyxl_bf16: return bf16_bits_to_f32(0xff7f);
        case vyxl_s32: return -2147483648.f;
        case vyxl_s8: return -128.f;
        default: return 0.f;
    }
}

void pool_conf_init(pool_conf_t &c, const vyxl_pooling_desc_t &d,
        const md_t &src, const md_t &dst) {
    // Resetting first leaves an absent dimension with size 1, stride 1 and padding 0, since the
    // loop below does not reach it.
    c = pool_conf_t();
    c.alg = d.alg_kind;
    c.ndims = src.ndims;
    c.MB = src.dims[0];
    c.C = src.dims[1];
    const int nsp = src.ndims - 2;
    dim_t *I[3] = {&c.ID, &c.IH, &c.IW}, *O[3] = {&c.OD, &c.OH, &c.OW};
    dim_t *K[3] = {&c.KD, &c.KH, &c.KW}, *S[3] = {&c.SD, &c.SH, &c.SW};
    dim_t *P[3] = {&c.PD, &c.PH, &c.PW};
    for (int i = 0; i < nsp; ++i) {
        // Spatial dimensions are aligned to the right: with ndims 4, nsp is 2 and i = 0, 1 gives j
        // = 1, 2, so height and width are set and depth keeps its defaults. ndims must not exceed
        // 5, or j turns negative.
        const int j = 3 - nsp + i;
        *I[j] = src.dims[2 + i];
        *O[j] = dst.dims[2 + i];
        *K[j] = d.kernel[i];
        *S[j] = d.strides[i];
        *P[j] = d.padding[0][i];
    }
    c.lowest = pool_lowest(dst.data_type);
}

void pool_fwd_generic(const pool_fwd_args_t &a) {
    const pool_conf_t &p = *a.conf;
    const dim_t n_points = p.MB * p.C * p.OD * p.OH * p.OW;
    // The last argument shrinks as the window grows, so a chunk stands for similar work: a 3x3
    // window gives 16384 / 9 = 1820 points, and a window above 16384 gives 1.
    parallel_range(n_points, [&](dim_t s, dim_t e) {
        for (dim_t i = s; i < e; ++i) {
            // Peels the coordinates off the flat index, width fastest. With C = 3, OD = 1, OH = 2,
            // OW = 4, index 29 gives ow = 1, oh = 1, od = 0 and a remainder of 3, hence n = 1, c =
            // 0.
            dim_t l = i;
            const dim_t ow = l % p.OW;
            l /= p.OW;
            const dim_t oh = l % p.OH;
            l /= p.OH;
            const dim_t od = l % p.OD;
            l /= p.OD;
            pool_point(a, l / p.C, l % p.C, od, oh, ow,
                    [&](dim_t off) { return load_as_f32(a.src_dt, a.src, off); },
                    [&](dim_t off, float v) {
                        store_from_f32(a.dst_dt, a.dst, off, v);
                    });
        }
    }, std::max<dim_t>(1, 16384 / std::max<dim_t>(1, p.window())));
}

namespace {

// Routes the destination gradient of plane (n, c) into acc(id, ih, iw),
// which the caller has zeroed.
template <typename ACC>
void bwd_plane(const pool_bwd_args_t &a, dim_t n, dim_t c, ACC acc) {
    const pool_conf_t &p = *a.conf;
    const ncsp_view_t &ddv = *a.ddv;
    const dim_t db = ddv.nc(n, c);
    const dim_t wb = a.ws ? a.wsv->nc(n, c) : 0;
    const dim_t khw = p.KH * p.KW, kdhw = p.window();
    for (dim_t od = 0; od < p.OD; ++od)
        for (dim_t oh = 0; oh < p.OH; ++oh)
            for (dim_t ow = 0; ow < p.OW; ++ow) {
                const float g = load_as_f32(
                        a.diff_dst_dt, a.diff_dst, db + ddv.sp(od, oh, ow));
                const dim_t sd = od * p.SD - p.PD, sh = oh * p.SH - p.PH,
                            sw = ow * p.SW - p.PW;
                if (p.is_max()) {
                    // Only a window index of a point inside the input
                    // receives the gradient; the sentinel matches none.
                    const dim_t k = a.ws[wb + a.wsv->sp(od, oh, ow)];
                    // INT32_MAX marks a point where nothing beat the start value; it falls outside
                    // the window range, so its gradient is dropped.
                    if (k < 0 || k >= kdhw) continue;
                    // Inverts (kd * KH + kh) * KW + kw: in a 1x3x3 window, k = 5 is kd 0, kh 1, kw
                    // 2.
                    const dim_t id = sd + k / khw, ih = sh + (k / p.KW) % p.KH,
                                iw = sw + k % p.KW;
                    // An index valid for the window can still land in the padding, and acc does no
                    // bounds check of its own.
                    if (id < 0 || id >= p.ID || ih < 0 || ih >= p.IH || iw < 0
                            || iw >= p.IW)
                        continue;
                    acc(id, ih, iw) += g;
                    continue;
                }
                dim_t d0, d1, h0, h1, w0, w1;
                pool_taps(od, p.SD, p.PD, p.KD, p.ID, d0, d1);
                pool_taps(oh, p.SH, p.PH, p.KH, p.IH, h0, h1);
                pool_taps(ow, p.SW, p.PW, p.KW, p.IW, w0, w1);
                // Must match the divisor in pool_value. With IW = 5, KW = 3, SW = 2, PW = 1, point
                // ow = 0 has taps [1, 3): it divides by 2 without padding and by 3 with it.
                const dim_t div = p.exclude_padding()
                        ? (d1 - d0) * (h1 - h0) * (w1 - w0)
                        : kdhw;
                // If a tap range is empty, the loops below do not run and gd goes unused.
                const float gd = g / (float)div;
                for (dim_t kd = d0; kd < d1; ++kd)
                    for (dim_t kh = h0; kh < h1; ++kh)
                        for (dim_t kw = w0; kw < w1; ++kw)
                            acc(sd + kd, sh + kh, sw + kw) += gd;
            }
}

} // namespace

void pool_bwd_generic(const pool_bwd_args_t &a) {
    const pool_conf_t &p = *a.conf;
    const ncsp_view_t &dsv = *a.dsv;
    const dim_t planes = p.MB * p.C, plane = p.ID * p.IH * p.IW;
    if (planes == 0 || plane == 0) return;
    const bool f32 = a.diff_src_dt == vyxl_f32;
    // Other types accumulate in single precision per plane and round once.
    // Small problems stay on fewer threads: a thread takes some thousands
    // of window taps at least.
    const dim_t taps = planes * (plane + p.OD * p.OH * p.OW * p.window());
    // Never more threads than planes, as a plane is not split; 40000 taps allow at most 40000 /
    // 16384 + 1 = 3.
    const int nthr = (int)std::min<dim_t>(
            std::min<dim_t>(max_threads(), planes), taps / 16384 + 1);
    std::vector<float> bufs(f32 ? 0 : (size_t)nthr * (size_t)plane);
    parallel(nthr, [&](int ithr, int nt) {
        dim_t s, e;
        balance211(planes, nt, ithr, s, e);
        float *buf = f32 ? nullptr : bufs.data() + (size_t)ithr * plane;
        for (dim_t i = s; i < e; ++i) {
            const dim_t n = i / p.C, c = i % p.C;
            const dim_t b = dsv.nc(n, c);
            if (f32) {
                float *ds = static_cast<float *>(a.diff_src);
                // Clears the plane through the view, so source points that no window reaches end
                // up as zero.
                for (dim_t id = 0; id < p.ID; ++id)
                    for (dim_t ih = 0; ih < p.IH; ++ih)
                        for (dim_t iw = 0; iw < p.IW; ++iw)
                            ds[b + dsv.sp(id, ih, iw)] = 0.f;
                bwd_plane(a, n, c, [&](dim_t id, dim_t ih, dim_t iw) -> float & {
                    return ds[b + dsv.sp(id, ih, iw)];
                });
                continue;
            }
            // The buffer is reused for each plane of this thread, so the previous sums must go
            // first.
            std::fill(buf, buf + plane, 0.f);
            bwd_plane(a, n, c, [&](dim_t id, dim_t ih, dim_t iw) -> float & {
                return buf[(id * p.IH + ih) * p.IW + iw];
            });
            // Reads the buffer in plain row order and writes through the view's offsets,
            // converting each finished sum once.
            for (dim_t id = 0; id < p.ID; ++id)
                for (dim_t ih = 0; ih < p.IH; ++ih)
                    for (dim_t iw = 0; iw < p.IW; ++iw)
                        store_from_f32(a.diff_src_dt, a.diff_src,
                                b + dsv.sp(id, ih, iw),
                                buf[(id * p.IH + ih) * p.IW + iw]);
        }
    });
}

} // namespace lib
} // namespace vyxl
