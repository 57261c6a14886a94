// Batch normalization over any layout: every element is addressed through
// the descriptor's offsets, one channel per task, each sum in element order
// (images, then spatial positions). Data and gradients may differ in layout
// and data type.
#include <cmath>
#include <vector>

#include "common/memory_desc.hpp"
#include "cpu/bnorm/bnorm_conf.hpp"
#include "cpu/bnorm/norm_parallel.hpp"

namespace vyxl {
namespace lib {

namespace {

// Offsets of (n, c, spatial position) in one descriptor.
struct chan_offsets_t {
    // Holds a base offset and one table per dimension, so an element's offset is the base plus one
    // table entry for each index.
    offset_table_t t;
    std::vector<dim_t> sp; // spatial position (width fastest) to offset

    explicit chan_offsets_t(const md_t &md) : t(md) {
        dim_t n = 1;
        for (int d = 2; d < md.ndims; ++d)
            n *= md.dims[d];
        sp.assign((size_t)n, 0);
        for (dim_t i = 0; i < n; ++i) {
            // Peels the position into per-dimension indices, last dimension first. With spatial
            // sizes 2 x 3, i = 4 gives index 1 in the last dimension (4 % 3) and index 1 in the
            // one before it (4 / 3), and their table entries add up to the offset.
            dim_t l = i, o = 0;
            for (int d = md.ndims - 1; d >= 2; --d) {
                o += t.tab[d][(size_t)(l % md.dims[d])];
                l /= md.dims[d];
            }
            sp[(size_t)i] = o;
        }
    }
    dim_t base(dim_t n, dim_t c) const {
        return t.base + t.tab[0][(size_t)n] + t.tab[1][(size_t)c];
    }
};

// Calls f(data offset, gradient offset) for every element of channel c in
// element order.
template <typename F>
void for_channel(const bnorm_conf_t &c, const chan_offsets_t &d,
        const chan_offsets_t &g, dim_t ch, F f) {
    for (dim_t n = 0; n < c.N; ++n) {
        // The image and channel part is fixed for the whole inner loop, so only the spatial entry
        // changes per element. Both descriptors walk the same logical positions even where their
        // offsets differ.
        const dim_t bd = d.base(n, ch), bg = g.base(n, ch);
        for (dim_t s = 0; s < c.SP; ++s)
            f(bd + d.sp[(size_t)s], bg + g.sp[(size_t)s]);
    }
}

// The loops visit logical elements only, so padding has to be cleared separately; a null buffer is
// skipped.
void zero_pad(const md_t &md, void *buf) {
    if (buf && md_has_padding(md)) md_zero_pad(md, buf);
}

} // namespace

// Up to three passes over each channel: mean, variance around that mean, then normalization. With
// global statistics only the last pass runs. A channel is handled entirely by one task, so its
// sums do not depend on the number of threads.
void bnorm_fwd_generic(const bnorm_conf_t &c, const bnorm_io_t &io) {
    const chan_offsets_t d(c.data);
    const int dt = c.data.data_type;
    const float L = (float)c.L();
    parallel(norm_threads(c.C, c.L()), [&](int ithr, int nt) {
        norm_for(c.C, ithr, nt, [&](dim_t ch) {
            float mean, var;
            if (c.global) {
                mean = io.mean[ch];
                var = io.var[ch];
            } else {
                float s = 0.f;
                for_channel(c, d, d, ch, [&](dim_t o, dim_t) {
                    s += load_as_f32(dt, io.src, o);
                });
                mean = s / L;
                s = 0.f;
                for_channel(c, d, d, ch, [&](dim_t o, dim_t) {
                    const float v = load_as_f32(dt, io.src, o) - mean;
                    s += v * v;
                });
                // Divides by the full element count, not by one less: values 1 and 3 give mean 2
                // and variance 1.
                var = s / L;
                io.mean[ch] = mean;
                io.var[ch] = var;
            }
            // eps goes inside the root, which keeps the divisor above zero for a constant channel
            // when eps is positive.
            const float rcp = 1.f / std::sqrt(var + c.eps);
            const float gamma = io.ss ? io.ss[ch] : 1.f;
            // Scale and shift share one array: C gammas first, then C betas.
            const float beta = io.ss ? io.ss[c.C + ch] : 0.f;
            for_channel(c, d, d, ch, [&](dim_t o, dim_t) {
                float y = gamma * ((load_as_f32(dt, io.src, o) - mean) * rcp)
                        + beta;
                if (c.relu && y < 0.f) y = 0.f;
                // The mask records the sign before the post-ops run and sits at the data offset,
                // where the backward pass looks it up.
                if (io.ws) io.ws[o] = y > 0.f;
                if (io.po) y = io.po->apply(y, 0.f, nullptr);
                store_from_f32(dt, io.dst, o, y);
            });
        });
    });
    zero_pad(c.data, io.dst);
    if (io.ws) zero_pad(md_with_dt(c.data, vyxl_u8), io.ws);
}

// Two passes per channel: the first sums the scale and shift gradients, the second needs both
// finished sums to form the source gradient. Mean and variance are read as inputs here.
void bnorm_bwd_generic(const bnorm_conf_t &c, const bnorm_io_t &io) {
    const chan_offsets_t d(c.data), g(c.diff);
    const int dt = c.data.data_type, gdt = c.diff.data_type;
    const float L = (float)c.L();
    parallel(norm_threads(c.C, c.L()), [&](int ithr, int nt) {
        norm_for(c.C, ithr, nt, [&](dim_t ch) {
            const float mean = io.mean[ch];
            const float rcp = 1.f / std::sqrt(io.var[ch] + c.eps);
            const float gamma = io.ss ? io.ss[ch] : 1.f;
            // The mask follows the data layout and the gradient its own, hence two offsets. Where
            // the mask is 0 the incoming gradient counts as zero.
            auto dd_at = [&](dim_t od, dim_t og) {
                const float dy = load_as_f32(gdt, io.ddst, og);
                return io.ws && io.ws[od] == 0 ? 0.f : dy;
            };
            float dg = 0.f, db = 0.f;
            for_channel(c, d, g, ch, [&](dim_t od, dim_t og) {
                const float dd = dd_at(od, og);
                dg += ((load_as_f32(dt, io.src, od) - mean) * rcp) * dd;
                db += dd;
            });
            // The sums are computed even when the caller takes no scale-shift gradient, because
            // the second pass uses them.
            if (io.dss) {
                io.dss[ch] = dg;
                io.dss[c.C + ch] = db;
            }
            for_channel(c, d, g, ch, [&](dim_t od, dim_t og) {
                float dd = dd_at(od, og);
                // Computed statistics depend on the source, so their share of the gradient is
                // subtracted. Global statistics are constants and add no such term.
                if (!c.global) {
                    const float xh = (load_as_f32(dt, io.src, od) - mean) * rcp;
                    dd = dd - (xh * dg + db) / L;
                }
                store_from_f32(gdt, io.dsrc, og, (rcp * dd) * gamma);
            });
        });
    });
    zero_pad(c.diff, io.dsrc);
}

} // namespace lib
} // namespace vyxl
