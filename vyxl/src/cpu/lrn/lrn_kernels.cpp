// LRN loops. Work comes in groups that hold every input their outputs
// depend on: across channels, all channels of a run of spatial points;
// within a channel, one whole plane. A group is loaded into per-thread
// buffers before any of its outputs is stored, which makes in-place
// execution safe.
#include <algorithm>
#include <cmath>
#include <vector>

#include "common/parallel.hpp"
#include "cpu/lrn/lrn_kernels.hpp"

namespace vyxl {
namespace lib {

void lrn_conf_init(lrn_conf_t &c, const vyxl_lrn_desc_t &d, const md_t &data) {
    c = lrn_conf_t();
    c.across = d.alg_kind == vyxl_lrn_across_channels;
    c.nsp = data.ndims - 2;
    // The sizes alone: the offset tables of a view are made at execution,
    // so that describing a tensor too large to run stays cheap.
    c.MB = data.dims[0];
    c.C = data.dims[1];
    dim_t *sp[3] = {&c.D, &c.H, &c.W};
    for (int i = 0; i < c.nsp; ++i)
        *sp[3 - c.nsp + i] = data.dims[2 + i];
    c.ls = d.local_size;
    c.alpha = d.lrn_alpha;
    c.beta = d.lrn_beta;
    c.k = d.lrn_k;
    c.n = c.across ? (double)c.ls : std::pow((double)c.ls, (double)c.nsp);
}

namespace {

// Spatial points per group across channels.
const dim_t tile = 64;

// Inclusive range, over an extent of e, of the window of point p or
// (holding) of the points whose windows hold p.
void window_range(const lrn_conf_t &c, bool holding, dim_t p, dim_t e,
        dim_t &lo, dim_t &hi) {
    const dim_t h = (c.ls - 1) / 2;
    lo = std::max<dim_t>(0, holding ? p - (c.ls - 1 - h) : p - h);
    hi = std::min<dim_t>(e - 1, holding ? p + h : p - h + c.ls - 1);
}

// base^-beta; the common beta of 0.75 through square roots, which are
// exact to a double rounding and far cheaper than pow.
inline double pow_neg_beta(const lrn_conf_t &c, double base) {
    if (c.beta == 0.75) return 1. / std::sqrt(base * std::sqrt(base));
    return std::pow(base, -c.beta);
}

// A group: `cn` rows (channels, or 1 for a plane) of `pn` spatial points
// from linear spatial index s0; element (r, j) is channel c0 + r at point
// s0 + j.
struct group_t {
    dim_t n = 0, c0 = 0, cn = 0, s0 = 0, pn = 0;
};

// Physical offset of element (r, j) of a group in a view.
struct group_offsets_t {
    std::vector<dim_t> spo; // spatial part, per point
    void init(const lrn_conf_t &c, const group_t &g, const ncsp_view_t &v) {
        spo.resize((size_t)g.pn);
        for (dim_t j = 0; j < g.pn; ++j) {
            const dim_t l = g.s0 + j;
            spo[j] = v.sp(l / (c.H * c.W), (l / c.W) % c.H, l % c.W);
        }
    }
};

template <typename LOAD>
void load_group(const lrn_conf_t &c, const group_t &g, const ncsp_view_t &v,
        group_offsets_t &go, float *out, LOAD load) {
    go.init(c, g, v);
    for (dim_t r = 0; r < g.cn; ++r) {
        const dim_t b = v.nc(g.n, g.c0 + r);
        for (dim_t j = 0; j < g.pn; ++j)
            out[r * g.pn + j] = load(b + go.spo[j]);
    }
}

// Runs body(group, offsets, thread buffer, group size) over every group on
// the library's threads; each thread owns `nbuf` doubles per element of
// the largest group.
template <typename F>
void for_groups(const lrn_conf_t &c, int nbuf, F body) {
    const dim_t sp = c.D * c.H * c.W;
    const dim_t tiles = c.across ? (sp + tile - 1) / tile : 1;
    const dim_t ngroups = c.across ? c.MB * tiles : c.MB * c.C;
    if (ngroups == 0 || sp == 0 || c.C == 0) return;
    const dim_t gsize = c.across ? c.C * std::min(tile, sp) : sp;
    // Small problems stay on fewer threads: a thread takes some thousands
    // of window terms at least.
    const dim_t terms = ngroups * gsize * (c.across ? c.ls : (dim_t)c.n);
    const int nthr = (int)std::min<dim_t>(
            std::min<dim_t>(max_threads(), ngroups), terms / 16384 + 1);
    std::vector<double> bufs((size_t)nthr * nbuf * gsize);
    std::vector<group_offsets_t> offs(nthr);
    for (auto &o : offs)
        o.spo.reserve((size_t)(c.across ? std::min(tile, sp) : sp));
    parallel(nthr, [&](int ithr, int nt) {
        dim_t s, e;
        balance211(ngroups, nt, ithr, s, e);
        double *buf = bufs.data() + (size_t)ithr * nbuf * gsize;
        for (dim_t i = s; i < e; ++i) {
            group_t g;
            if (c.across) {
                g.n = i / tiles;
                g.s0 = (i % tiles) * tile;
                g.cn = c.C;
                g.pn = std::min(tile, sp - g.s0);
            } else {
                g.n = i / c.C;
                g.c0 = i % c.C;
                g.cn = 1;
                g.pn = sp;
            }
            body(g, offs[ithr], buf, gsize);
        }
    });
}

// Sum of val(i) over the group elements i in the window of element
// (r, j), or in the windows that hold it.
template <typename V>
double window_sum(const lrn_conf_t &c, const group_t &g, dim_t r, dim_t j,
        bool holding, V val) {
    double sum = 0;
    if (c.across) {
        dim_t lo, hi;
        window_range(c, holding, g.c0 + r, c.C, lo, hi);
        for (dim_t q = lo; q <= hi; ++q)
            sum += val(q * g.pn + j);
        return sum;
    }
    const dim_t p[3] = {j / (c.H * c.W), (j / c.W) % c.H, j % c.W};
    const dim_t ext[3] = {c.D, c.H, c.W};
    dim_t lo[3], hi[3];
    for (int k = 0; k < 3; ++k)
        window_range(c, holding, p[k], ext[k], lo[k], hi[k]);
    for (dim_t d = lo[0]; d <= hi[0]; ++d)
        for (dim_t h = lo[1]; h <= hi[1]; ++h)
            for (dim_t w = lo[2]; w <= hi[2]; ++w)
                sum += val((d * c.H + h) * c.W + w);
    return sum;
}

} // namespace

void lrn_fwd(const lrn_fwd_args_t &a) {
    const lrn_conf_t &c = *a.conf;
    const ncsp_view_t &v = *a.v;
    for_groups(c, 1, [&](const group_t &g, group_offsets_t &go, double *buf,
                             dim_t) {
        float *x = reinterpret_cast<float *>(buf);
        load_group(c, g, v, go, x,
                [&](dim_t off) { return load_as_f32(a.dt, a.src, off); });
        for (dim_t r = 0; r < g.cn; ++r) {
            const dim_t b = v.nc(g.n, g.c0 + r);
            for (dim_t j = 0; j < g.pn; ++j) {
                const double sum = window_sum(c, g, r, j, false, [&](dim_t i) {
                    const double t = x[i];
                    return t * t;
                });
                const double base = c.k + c.alpha * sum / c.n;
                const float y = (float)(x[r * g.pn + j] * pow_neg_beta(c, base));
                const dim_t off = b + go.spo[j];
                store_from_f32(a.dt, a.dst, off, y);
                if (a.ws) a.ws[off] = (float)base;
            }
        }
    });
}

void lrn_bwd(const lrn_bwd_args_t &a) {
    const lrn_conf_t &c = *a.conf;
    const ncsp_view_t &sv = *a.sv, &dv = *a.dv;
    const double coef = 2. * c.alpha * c.beta / c.n;
    // Buffers per group: t and base^-beta (double), then x, dy and base
    // (float).
    for_groups(c, 4, [&](const group_t &g, group_offsets_t &go, double *buf,
                             dim_t gsize) {
        double *t = buf, *pb = buf + gsize;
        float *x = reinterpret_cast<float *>(buf + 2 * gsize);
        float *dy = x + gsize;
        float *base = dy + gsize;
        load_group(c, g, *a.wsv, go, base, [&](dim_t off) { return a.ws[off]; });
        load_group(c, g, sv, go, x,
                [&](dim_t off) { return load_as_f32(a.src_dt, a.src, off); });
        // Loaded last: the offsets left in go are those of the gradients.
        load_group(c, g, dv, go, dy, [&](dim_t off) {
            return load_as_f32(a.diff_dt, a.diff_dst, off);
        });
        const dim_t m = g.cn * g.pn;
        for (dim_t i = 0; i < m; ++i) {
            pb[i] = pow_neg_beta(c, base[i]);
            t[i] = (double)dy[i] * x[i] * (pb[i] / base[i]);
        }
        for (dim_t r = 0; r < g.cn; ++r) {
            const dim_t b = dv.nc(g.n, g.c0 + r);
            for (dim_t j = 0; j < g.pn; ++j) {
                const double sum = window_sum(
                        c, g, r, j, true, [&](dim_t i) { return t[i]; });
                const dim_t i = r * g.pn + j;
                const double dx = (double)dy[i] * pb[i] - coef * x[i] * sum;
                store_from_f32(a.diff_dt, a.diff_src, b + go.spo[j], (float)dx);
            }
        }
    });
}

} // namespace lib
} // namespace vyxl
