// Element-wise primitives, forward and backward. dense_eltwise walks the
// buffers linearly when every operand shares one dense layout without
// padding (forward on 512-bit vectors where the formula allows);
// generic_eltwise addresses each logical element through the offset
// routine and serves any layout.
#include <algorithm>
#include <cstring>

#include "common/alg_kinds.hpp"
#include "common/memory_desc.hpp"
#include "common/parallel.hpp"
#include "common/primitive_desc.hpp"
#include "cpu/cpu_impls.hpp"
#include "cpu/eltwise/eltwise_kernels.hpp"
#include "cpu/kernels/copy_kernels.hpp"
#include "cpu/kernels/cvt.hpp"
#include "cpu/kernels/cvt_avx512.hpp"
#include "cpu/kernels/eltwise_avx512.hpp"
#include "cpu/kernels/eltwise_math.hpp"
#include "cpu/kernels/eltwise_vec.hpp"
#include "cpu/kernels/post_ops.hpp"
#include "cpu/pd_helpers.hpp"

namespace vyxl {
namespace lib {

namespace {

bool bwd_dt_ok(int dt) {
    return dt == vyxl_f32 || dt == vyxl_bf16;
}

// Brain-float runs through the contiguous f32 loops: a chunk converted
// into a local buffer, computed there and converted back with the
// data-movement kernels' element conversions (the scalar store's rounding),
// in vector loops of the running level.
constexpr dim_t bf16_chunk = 1024;

// The fewest elements for which a brain-float table is built and used.
constexpr dim_t bf16_table_min = dim_t(1) << 16;

static_assert(sizeof(cvt::bf16_t) == sizeof(uint16_t), "bf16 is its bits");

void bf16_to_f32(const cvt::bf16_t *s, float *d, dim_t n) {
    eltwise_bf16_widen(reinterpret_cast<const uint16_t *>(s), d, n);
}

void f32_to_bf16(const float *s, cvt::bf16_t *d, dim_t n, bool nt = false) {
    eltwise_bf16_narrow(s, reinterpret_cast<uint16_t *>(d), n, nt);
}

// Calls f(s, e) on pieces of [0, n) brain-float elements made of whole
// 64-byte lines (from the first element), so that no line is written by two
// threads; split as parallel_pieces does, grain in elements.
template <typename F>
void parallel_bf16_lines(dim_t n, dim_t grain, F f) {
    const dim_t line = 32;
    parallel_pieces(cvt512::past_caches(4 * (size_t)n), (n + line - 1) / line,
            [&](dim_t r0, dim_t r1) { f(r0 * line, std::min(n, r1 * line)); },
            grain / line);
}

// The f32 values of n elements of type dt at p (f32 or bf16): p itself or
// buf filled.
const float *as_f32(int dt, const void *p, float *buf, dim_t n) {
    if (dt == vyxl_f32) return static_cast<const float *>(p);
    bf16_to_f32(static_cast<const cvt::bf16_t *>(p), buf, n);
    return buf;
}

// ReLU whose slope is +0 (not -0, which gives +0 for negative x).
bool relu_no_slope(int alg, float alpha) {
    uint32_t bits;
    std::memcpy(&bits, &alpha, sizeof(bits));
    return (alg == vyxl_eltwise_relu || alg == vyxl_eltwise_relu_use_dst_for_bwd)
            && bits == 0;
}

bool f32_or_bf16(int dt) {
    return dt == vyxl_f32 || dt == vyxl_bf16;
}

class eltwise_pd_t : public pd_t {
public:
    eltwise_pd_t(const op_desc_t &od, const attr_t &attr,
            const vyxl_engine &engine, bool dense)
        : pd_t(vyxl_eltwise, &od, &attr, engine), dense_(dense) {}

    pd_t *clone() const override { return new eltwise_pd_t(*this); }
    const char *name() const override {
        return dense_ ? "dense_eltwise" : "generic_eltwise";
    }
    status_t create_primitive(std::shared_ptr<primitive_t> &p) const override;

    bool fwd() const { return prop_kind() != vyxl_backward_data; }
    const vyxl_eltwise_desc_t &desc() const { return op_desc_.eltwise; }

    // Forward only: post-op chains (binary entries only with the generic
    // loops).
    uint32_t accepted_attrs() const {
        if (!fwd()) return 0;
        return attr_po_sum | attr_po_eltwise | (dense_ ? 0u : uint32_t(attr_po_binary));
    }

    status_t init(const pd_t *) {
        auto &d = op_desc_.eltwise;
        const md_t &data = d.data_desc;
        if (md_is_any(data) || md_has_runtime(data)) return vyxl_unimplemented;
        if (data.format_kind != vyxl_blocked) return vyxl_invalid_arguments;
        if (data.extra.flags != 0) return vyxl_unimplemented;
        VYXL_CHECK(attr_check(attr_, accepted_attrs()));
        if (fwd()) {
            if (!dt_computed(data.data_type)) return vyxl_unimplemented;
            VYXL_CHECK(post_ops_check(attr_.post_ops, data));
            if (dense_ && !plain_dense_enough(data)) return vyxl_unimplemented;
            add_arg(VYXL_ARG_SRC, data, arg_usage_t::input);
            add_arg(VYXL_ARG_DST, data, arg_usage_t::output);
            add_binary_post_op_args();
            return vyxl_success;
        }
        if (is_eltwise_alg(d.alg_kind) && d.alg_kind == vyxl_eltwise_round)
            return vyxl_unimplemented;
        if (md_is_any(d.diff_data_desc))
            d.diff_data_desc = md_with_dt(data, d.diff_data_desc.data_type);
        const md_t &diff = d.diff_data_desc;
        if (md_has_runtime(diff)) return vyxl_unimplemented;
        if (!bwd_dt_ok(data.data_type) || !bwd_dt_ok(diff.data_type))
            return vyxl_unimplemented;
        if (dense_ && (!plain_dense_enough(data) || !md_same_layout(data, diff)))
            return vyxl_unimplemented;
        add_arg(eltwise_alg_uses_dst(d.alg_kind) ? VYXL_ARG_DST : VYXL_ARG_SRC,
                data, arg_usage_t::input);
        add_arg(VYXL_ARG_DIFF_DST, diff, arg_usage_t::input);
        add_arg(VYXL_ARG_DIFF_SRC, diff, arg_usage_t::output);
        return vyxl_success;
    }

private:
    static bool plain_dense_enough(const md_t &md) {
        return md_nelems(md) == 0 || (md_is_dense(md) && !md_has_padding(md));
    }

    bool dense_;
};

class eltwise_fwd_t : public primitive_t {
public:
    using primitive_t::primitive_t;

    status_t execute(const exec_ctx_t &ctx) const override {
        const auto *pd = static_cast<const eltwise_pd_t *>(this->pd());
        const auto &d = pd->desc();
        const md_t &md = d.data_desc;
        const dim_t n = md_nelems(md);
        if (n == 0) return vyxl_success;
        const void *src = ctx.data(VYXL_ARG_SRC);
        void *dst = ctx.data(VYXL_ARG_DST);
        if (!src || !dst) return vyxl_invalid_arguments;
        const auto &po = pd->attr().post_ops;
        auto bsrcs = post_ops_binary_srcs(po, ctx);
        VYXL_CHECK(post_ops_check_binary_srcs(bsrcs, po));
        const post_ops_exec_t pox(po, md, bsrcs);
        const int dt = md.data_type;
        const int alg = d.alg_kind;
        const float alpha = d.alpha, beta = d.beta;
        const bool dense = std::string(pd->name()) == "dense_eltwise";
        // Dense without post-ops: the 512-bit loops of the exact formulas
        // for every data type, else the contiguous f32 loops where the kind
        // has one (an empty range answers whether it has).
        if (dense && pox.empty() && eltwise_fwd_avx512_usable(alg, dt)) {
            const size_t es = dt_size(dt);
            const dim_t base = md_base(md);
            const bool large = cvt512::past_caches(2 * n * es);
            const bool nt = cvt512::stream_output(2 * n * es);
            // Pieces of whole 64-element runs keep vectors aligned.
            const dim_t run = 64;
            parallel_pieces(large, (n + run - 1) / run, [&](dim_t s, dim_t e) {
                const dim_t i0 = base + s * run, i1 = base + std::min(n, e * run);
                eltwise_fwd_avx512(alg, alpha, beta, dt,
                        static_cast<const char *>(src) + i0 * es,
                        static_cast<char *>(dst) + i0 * es, i1 - i0, nt);
            }, (1 << 14) / run);
            return vyxl_success;
        }
        if (dense && dt == vyxl_f32 && pox.empty()
                && eltwise_fwd_vec(alg, alpha, beta, nullptr, nullptr, 0)) {
            const dim_t base = md_base(md);
            const float *s32 = (const float *)src + base;
            float *d32 = (float *)dst + base;
            // From memory, pieces claimed in turn (a thread held up
            // elsewhere leaves its share to the others): 1.1 to 1.35 times
            // the fixed split on four threads. Software prefetch of the
            // source ahead measured no faster; results stored around the
            // caches only in the AVX2 loops of the cheapest kinds, and on
            // four threads or more in most of the others (the 512-bit
            // loops measured no faster so). Pieces
            // of whole 64-element runs put the loops' blocks where one call
            // over the buffer puts them.
            const dim_t run = 64;
            const bool large = cvt512::past_caches(8 * (size_t)n);
            const eltwise_stream_t nt = !large ? eltwise_stream_t::none
                    : cvt512::stream_output_size(8 * (size_t)n)
                    ? eltwise_stream_t::all
                    : eltwise_stream_t::cheap;
            parallel_pieces(large,
                    (n + run - 1) / run, [&](dim_t s, dim_t e) {
                const dim_t i0 = s * run, i1 = std::min(n, e * run);
                eltwise_fwd_vec(alg, alpha, beta, s32 + i0, d32 + i0, i1 - i0,
                        nt);
            }, 4096 / run);
            return vyxl_success;
        }
        // Brain-float ReLU without a slope below the 512-bit level: one
        // integer pass over the 16-bit patterns.
        if (dense && dt == vyxl_bf16 && pox.empty() && relu_no_slope(alg, alpha)) {
            const auto *s16 = (const uint16_t *)src + md_base(md);
            auto *d16 = (uint16_t *)dst + md_base(md);
            const bool nt = cvt512::stream_output_size(4 * (size_t)n);
            parallel_bf16_lines(n, 1 << 14, [&](dim_t s, dim_t e) {
                eltwise_bf16_relu0(s16 + s, d16 + s, e - s, nt);
            });
            return vyxl_success;
        }
        // Brain-float kinds with a table, over at least as many elements
        // as building it computes: one lookup an element.
        const uint16_t *table = dense && dt == vyxl_bf16 && pox.empty()
                        && n >= bf16_table_min
                ? eltwise_bf16_table(alg)
                : nullptr;
        if (table) {
            const auto *s16 = (const uint16_t *)src + md_base(md);
            auto *d16 = (uint16_t *)dst + md_base(md);
            const bool nt = cvt512::stream_output_size(4 * (size_t)n);
            parallel_bf16_lines(n, 1 << 14, [&](dim_t s, dim_t e) {
                eltwise_bf16_lookup(table, s16 + s, d16 + s, e - s, nt);
            });
            return vyxl_success;
        }
        if (dense && dt == vyxl_bf16 && pox.empty()
                && eltwise_fwd_vec(alg, alpha, beta, nullptr, nullptr, 0)) {
            const auto *s16 = (const cvt::bf16_t *)src + md_base(md);
            auto *d16 = (cvt::bf16_t *)dst + md_base(md);
            // Large outputs around the caches.
            const bool nt = cvt512::stream_output(4 * (size_t)n);
            parallel_bf16_lines(n, 4096, [&](dim_t s, dim_t e) {
                float buf[bf16_chunk];
                for (dim_t i = s; i < e; i += bf16_chunk) {
                    const dim_t len = std::min(bf16_chunk, e - i);
                    bf16_to_f32(s16 + i, buf, len);
                    if (!eltwise_fwd_vec_bf16(alg, buf, len))
                        eltwise_fwd_vec(alg, alpha, beta, buf, buf, len);
                    f32_to_bf16(buf, d16 + i, len, nt);
                }
                if (nt) _mm_sfence();
            });
            return vyxl_success;
        }

        parallel_range(n, [&](dim_t s, dim_t e) {
            dim_t pos[VYXL_MAX_NDIMS];
            for (dim_t i = s; i < e; ++i) {
                dim_t off = i;
                if (!dense) {
                    dim_t l = i;
                    for (int k = md.ndims - 1; k >= 0; --k) {
                        pos[k] = l % md.dims[k];
                        l /= md.dims[k];
                    }
                    off = md_off_v(md, pos);
                }
                float v = eltwise_fwd(alg, load_as_f32(dt, src, off), alpha, beta);
                if (!pox.empty()) {
                    const float old = pox.has_sum()
                            ? load_as_f32(pox.sum_dt(), dst, off)
                            : 0.f;
                    v = pox.apply(v, old, pos);
                }
                store_from_f32(dt, dst, off, v);
            }
        }, 1024);
        return vyxl_success;
    }
};

class eltwise_bwd_t : public primitive_t {
public:
    using primitive_t::primitive_t;

    status_t execute(const exec_ctx_t &ctx) const override {
        const auto *pd = static_cast<const eltwise_pd_t *>(this->pd());
        const auto &d = pd->desc();
        const md_t &dmd = d.data_desc, &gmd = d.diff_data_desc;
        const dim_t n = md_nelems(dmd);
        if (n == 0) return vyxl_success;
        const int data_arg
                = eltwise_alg_uses_dst(d.alg_kind) ? VYXL_ARG_DST : VYXL_ARG_SRC;
        const void *data = ctx.data(data_arg);
        const void *diff_dst = ctx.data(VYXL_ARG_DIFF_DST);
        void *diff_src = ctx.data(VYXL_ARG_DIFF_SRC);
        if (!data || !diff_dst || !diff_src) return vyxl_invalid_arguments;
        const bool dense = std::string(pd->name()) == "dense_eltwise";
        if (dense && dmd.data_type == vyxl_f32 && gmd.data_type == vyxl_f32
                && eltwise_bwd_vec(d.alg_kind, d.alpha, d.beta, nullptr,
                        nullptr, nullptr, 0)) {
            const dim_t db = md_base(dmd), gb = md_base(gmd);
            // Below the 512-bit level (whose fixed split stays as it was
            // measured) as the forward: pieces of whole 64-element runs
            // claimed from memory (1.01 to 1.1 times the fixed split on
            // three threads).
            const dim_t run = 64;
            const bool large = cvt512::past_caches(12 * (size_t)n);
            parallel_pieces(large && vec_isa() != vec_isa_t::avx512,
                    (n + run - 1) / run, [&](dim_t s, dim_t e) {
                const dim_t i0 = s * run, i1 = std::min(n, e * run);
                eltwise_bwd_vec(d.alg_kind, d.alpha, d.beta,
                        (const float *)data + db + i0,
                        (const float *)diff_dst + gb + i0,
                        (float *)diff_src + gb + i0, i1 - i0, large);
            }, 4096 / run);
            return vyxl_success;
        }
        const int ddt = dmd.data_type, gdt = gmd.data_type;
        if (dense && f32_or_bf16(ddt) && f32_or_bf16(gdt)
                && eltwise_bwd_vec(d.alg_kind, d.alpha, d.beta, nullptr,
                        nullptr, nullptr, 0)) {
            const dim_t db = md_base(dmd), gb = md_base(gmd);
            const size_t des = dt_size(ddt), ges = dt_size(gdt);
            parallel_range(n, [&](dim_t s, dim_t e) {
                float xb[bf16_chunk], yb[bf16_chunk], sb[bf16_chunk];
                for (dim_t i = s; i < e; i += bf16_chunk) {
                    const dim_t len = std::min(bf16_chunk, e - i);
                    const float *x = as_f32(ddt,
                            (const char *)data + (db + i) * des, xb, len);
                    const float *dy = as_f32(gdt,
                            (const char *)diff_dst + (gb + i) * ges, yb, len);
                    char *out = (char *)diff_src + (gb + i) * ges;
                    float *ds = gdt == vyxl_f32 ? (float *)out : sb;
                    eltwise_bwd_vec(d.alg_kind, d.alpha, d.beta, x, dy, ds, len);
                    if (gdt == vyxl_bf16) f32_to_bf16(sb, (cvt::bf16_t *)out, len);
                }
            }, 4096);
            return vyxl_success;
        }

        parallel_range(n, [&](dim_t s, dim_t e) {
            dim_t pos[VYXL_MAX_NDIMS];
            for (dim_t i = s; i < e; ++i) {
                dim_t doff = i, goff = i;
                if (!dense) {
                    dim_t l = i;
                    for (int k = dmd.ndims - 1; k >= 0; --k) {
                        pos[k] = l % dmd.dims[k];
                        l /= dmd.dims[k];
                    }
                    doff = md_off_v(dmd, pos);
                    goff = md_off_v(gmd, pos);
                }
                const float x = load_as_f32(dmd.data_type, data, doff);
                const float dy = load_as_f32(gmd.data_type, diff_dst, goff);
                store_from_f32(gmd.data_type, diff_src, goff,
                        eltwise_bwd(d.alg_kind, dy, x, d.alpha, d.beta));
            }
        }, 1024);
        return vyxl_success;
    }
};

status_t eltwise_pd_t::create_primitive(std::shared_ptr<primitive_t> &p) const {
    return fwd() ? make_primitive<eltwise_fwd_t>(p, *this)
                 : make_primitive<eltwise_bwd_t>(p, *this);
}

} // namespace

status_t eltwise_dense_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint) {
    return make_pd<eltwise_pd_t>(
            pd, vyxl_eltwise, od, attr, engine, hint, true);
}

status_t eltwise_generic_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint) {
    return make_pd<eltwise_pd_t>(
            pd, vyxl_eltwise, od, attr, engine, hint, false);
}

} // namespace lib
} // namespace vyxl
