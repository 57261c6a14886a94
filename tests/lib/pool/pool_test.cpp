// Pooling through the flat interface, against a naive reference of this
// file: every implementation the iterator offers runs each row, and
// forward results, workspaces and source gradients must match exactly
// (same visiting and summation order). Also the layouts chosen for "any",
// the implementation lists and the refusals.
#include <gtest/gtest.h>

#include <cfloat>
#include <functional>

#include <omp.h>

#include "pool_test_util.hpp"

namespace pool_test {
namespace {

// Runs pooling through the library and compares the results with plain loops over logical f32
// values. geom_t derives the output shape and enumerates window points; ref_fwd uses it to produce
// the expected destination and the winning index of each maximum, and the backward test routes
// gradients by those indices. Table tests turn a row into a descriptor with fwd_desc and execute
// it, while the other tests each fix one property, such as thread count, row gaps or a refusal.
// The order in which geom_t visits points matters, since it decides ties and float rounding.
enum post_t { no_post, post_linear, post_binary, post_relu_binary, post_sum };
// fill_zeros: +0, -0 and -1, so that which of two zeros a maximum keeps
// shows in its sign; fill_mixed: magnitudes far apart, so that a sum in
// another order rounds otherwise.
enum fill_t { fill_ints, fill_nan, fill_lowest, fill_zeros, fill_mixed };

// One forward row. In the table test the destination is requested with layout any and expected to
// come out in tag; its shape is computed from the other fields.
struct pool_case_t {
    const char *name;
    dims_t src; // N, C, spatial
    // Kernel, strides, begin and end padding, one entry per spatial dimension. End padding may be
    // negative, which crops the input: width 41 with kernel 3, stride 1 and paddings 0 and -1
    // gives (41 - 3 - 1) / 1 + 1 = 38.
    dims_t k, s, pl, pr;
    int alg, tag, sdt, ddt;
    // Only a maximum produces a workspace, so for averages this changes the propagation kind and
    // nothing in the expected results.
    bool training;
    post_t post;
    fill_t fill;
    bool dense; // dense_pooling offered before generic_pooling
};

void PrintTo(const pool_case_t &c, std::ostream *os) {
    *os << c.name;
}

// Geometry over three spatial dims (absent ones of size 1).
struct geom_t {
    int nsp = 0;
    // The defaults are neutral: an absent dimension runs its loops once, multiplies counts by 1
    // and adds nothing to an offset.
    vyxl_dim_t N = 0, C = 0, I[3] = {1, 1, 1}, O[3] = {1, 1, 1},
               K[3] = {1, 1, 1}, S[3] = {1, 1, 1}, P[3] = {0, 0, 0};
    explicit geom_t(const dims_t &src, const dims_t &k, const dims_t &s,
            const dims_t &pl, const dims_t &pr) {
        nsp = (int)src.size() - 2;
        N = src[0];
        C = src[1];
        for (int i = 0; i < nsp; ++i) {
            // Right-aligns the spatial dimensions: for {N, C, H, W} nsp is 2, so they land in
            // entries 1 and 2 and the depth entry keeps its default.
            const int j = 3 - nsp + i;
            I[j] = src[2 + i];
            K[j] = k[i];
            S[j] = s[i];
            P[j] = pl[i];
            // Integer division drops a last partial step. Width 45 with kernel 3, stride 2 and
            // paddings 1 and 1 gives (45 - 3 + 2) / 2 + 1 = 23; width 40 gives 39 / 2 + 1 = 20.
            // Strides must be non-zero.
            O[j] = (I[j] - K[j] + pl[i] + pr[i]) / S[j] + 1;
        }
    }
    dims_t dst_dims() const {
        dims_t d = {N, C};
        for (int j = 3 - nsp; j < 3; ++j)
            d.push_back(O[j]);
        return d;
    }
    // Offset in dense N, C, depth, height, width order, whatever memory layout is under test. It
    // indexes the logical vectors, not the raw buffer.
    vyxl_dim_t src_off(vyxl_dim_t n, vyxl_dim_t c, const vyxl_dim_t *i) const {
        return (((n * C + c) * I[0] + i[0]) * I[1] + i[1]) * I[2] + i[2];
    }
    vyxl_dim_t dst_off(vyxl_dim_t n, vyxl_dim_t c, const vyxl_dim_t *o) const {
        return (((n * C + c) * O[0] + o[0]) * O[1] + o[1]) * O[2] + o[2];
    }
    // Calls f(window index, source offset) for the window points of output
    // o inside the input, kd outermost.
    template <typename F>
    void window(vyxl_dim_t n, vyxl_dim_t c, const vyxl_dim_t *o, F f) const {
        // This order is what makes an exact comparison possible: the first of equal maxima wins,
        // and f32 sums round according to the visiting order.
        for (vyxl_dim_t kd = 0; kd < K[0]; ++kd)
            for (vyxl_dim_t kh = 0; kh < K[1]; ++kh)
                for (vyxl_dim_t kw = 0; kw < K[2]; ++kw) {
                    const vyxl_dim_t k[3] = {kd, kh, kw};
                    vyxl_dim_t i[3];
                    bool in = true;
                    for (int j = 0; j < 3; ++j) {
                        // Padding shifts the window start to o * S - P. With kernel 3 and padding
                        // 1, output 0 starts at -1, so tap 0 lies outside and taps 1 and 2 read
                        // inputs 0 and 1.
                        i[j] = o[j] * S[j] - P[j] + k[j];
                        in = in && i[j] >= 0 && i[j] < I[j];
                    }
                    // The index counts taps of the whole kernel, padded ones included. For a 3x3
                    // window at the top-left corner with padding 1, f sees indices 4, 5, 7 and 8,
                    // not 0 to 3; workspaces store this number.
                    if (in) f((int32_t)((kd * K[1] + kh) * K[2] + kw), src_off(n, c, i));
                }
    }
    // Divisor of an average that excludes padding: the product of the clipped extents. A 3x3
    // window at the top-left corner with padding 1 gives (2 - 0) * (2 - 0) = 4.
    vyxl_dim_t count(const vyxl_dim_t *o) const {
        vyxl_dim_t n = 1;
        for (int j = 0; j < 3; ++j) {
            const vyxl_dim_t st = o[j] * S[j] - P[j];
            // Needs a window that overlaps the input: with start -2 and kernel 2 the factor is 0,
            // and further out it turns negative. The table rows that use it keep both paddings
            // below the kernel size.
            n *= std::min(st + K[j], I[j]) - std::max<vyxl_dim_t>(st, 0);
        }
        return n;
    }
    template <typename F>
    void for_outputs(F f) const {
        // Visits outputs in the order of dst_off. An extent of 0 yields no call.
        for (vyxl_dim_t n = 0; n < N; ++n)
            for (vyxl_dim_t c = 0; c < C; ++c)
                for (vyxl_dim_t od = 0; od < O[0]; ++od)
                    for (vyxl_dim_t oh = 0; oh < O[1]; ++oh)
                        for (vyxl_dim_t ow = 0; ow < O[2]; ++ow) {
                            const vyxl_dim_t o[3] = {od, oh, ow};
                            f(n, c, o);
                        }
    }
};

// Starting value of a maximum in the given type: the lowest finite value for f32 and bf16, the
// smallest integer for the signed integer types. u8 takes the default, 0.
float lowest_of(int dt) {
    switch (dt) {
        case vyxl_f32: return -FLT_MAX;
        case vyxl_bf16: return -3.38953139e38f;
        case vyxl_s32: return -2147483648.f;
        case vyxl_s8: return -128.f;
        default: return 0.f;
    }
}

// Channels 0, 1 and 2 give -1, -0.5 and 0. The reference and the operand memory of the forward
// test both take their values from here, so they cannot drift apart.
float binary_operand(vyxl_dim_t c) {
    return 0.5f * (float)c - 1.f;
}

// Reference forward on logical f32 values: dst before conversion, ws.
void ref_fwd(const pool_case_t &pc, const geom_t &g, const std::vector<float> &src,
        std::vector<float> &dst, std::vector<int32_t> &ws) {
    dst.assign((size_t)(g.N * g.C * g.O[0] * g.O[1] * g.O[2]), 0.f);
    // INT32_MAX marks an output without a winner, such as a window wholly in the padding, and
    // matches no tap index.
    ws.assign(dst.size(), INT32_MAX);
    g.for_outputs([&](vyxl_dim_t n, vyxl_dim_t c, const vyxl_dim_t *o) {
        // The start comes from the destination type, not the source: for f32 to u8 it is 0, so a
        // window of negative values yields 0 and no winner.
        float mx = lowest_of(pc.ddt), sum = 0.f;
        int32_t idx = INT32_MAX;
        g.window(n, c, o, [&](int32_t k, vyxl_dim_t off) {
            const float v = src[off];
            // Strictly greater, so the first of equal values keeps its index, +0 does not replace
            // -0, and a NaN loses every comparison. A value equal to the start does not win
            // either: a source filled with the lowest value leaves idx at INT32_MAX.
            if (v > mx) {
                mx = v;
                idx = k;
            }
            // Kept in f32, because a wider sum would round differently from the results it is
            // compared with.
            sum += v;
        });
        float v = mx;
        // count is called for the excluding average only, as it needs windows that touch the
        // input. The including average divides by the whole kernel, so a 2x2 window entirely in
        // the padding gives 0 / 4 = 0.
        if (pc.alg != vyxl_pooling_max) {
            const vyxl_dim_t div = pc.alg == vyxl_pooling_avg_exclude_padding
                    ? g.count(o)
                    : g.K[0] * g.K[1] * g.K[2];
            v = sum / (float)div;
        }
        // These steps mirror make_attr: the same coefficients and, in the combined case, the
        // rectifier before the addition. The order shows in the result: v = -3 with an operand of
        // 1 gives 1 this way and 0 the other way round.
        if (pc.post == post_linear) v = 2.f * v - 1.f;
        if (pc.post == post_relu_binary) v = v > 0 ? v : 0.f;
        if (pc.post == post_binary || pc.post == post_relu_binary)
            v = v + binary_operand(c);
        // Stored before conversion; callers apply round_to where the destination type is not f32,
        // so rounding to that type happens once, after the post-ops.
        dst[g.dst_off(n, c, o)] = v;
        ws[g.dst_off(n, c, o)] = idx;
    });
}

std::vector<float> fill(fill_t f, vyxl_dim_t n, int dt) {
    std::vector<float> v((size_t)n);
    // For i = 0, 1, 2 the integer pattern is -2, -1, 0 (2, 3, 4 for u8), and it repeats after 9
    // elements.
    for (vyxl_dim_t i = 0; i < n; ++i) {
        // Small integers with many ties; u8 stays non-negative.
        const float x = (float)((i * 37 + 11) % 9 - (dt == vyxl_u8 ? 0 : 4));
        // The square and the quotient i / 3 make this sequence less regular than x. For i = 0 to
        // 3, z is 0, 0, 4, 3, which fill_zeros maps to +0, +0, -1, -0.
        const vyxl_dim_t z = (i * i * 7 + i * 13 + i / 3 + 5) % 5;
        // Conditions are tried in order and the last branch is the integer pattern, which fill_nan
        // also uses except where i % 7 is 3. In fill_mixed the large values exceed 2^24, where
        // neighbouring floats are 2 apart, so adding a term such as 0.11 to one loses it; which
        // terms are lost depends on the order of summation.
        v[i] = f == fill_lowest ? lowest_of(dt)
                : f == fill_nan && i % 7 == 3 ? NAN
                : f == fill_zeros ? (z == 4 ? -1.f : z % 2 ? -0.f : 0.f)
                : f == fill_mixed ? (z == 0 ? 3e7f : z == 1 ? -1.7e7f : 0.37f * x + 0.11f)
                                              : x;
    }
    return v;
}

// Attribute of a post-op column (null for none); src1 set to the binary
// operand's descriptor.
vyxl_primitive_attr_t make_attr(post_t post, int ndims, vyxl_dim_t C,
        vyxl_memory_desc_t &src1) {
    // Null stands for default attributes, so callers test the handle before they destroy it.
    if (post == no_post) return nullptr;
    vyxl_primitive_attr_t attr;
    vyxl_primitive_attr_create(&attr);
    vyxl_post_ops_t po;
    vyxl_post_ops_create(&po);
    // Extent C in dimension 1 and 1 elsewhere: one operand value per channel, broadcast over the
    // rest.
    dims_t d(ndims, 1);
    d[1] = C;
    src1 = md_strides(d, vyxl_f32, {});
    // The append calls fix the order of application and also number the operands: the addition has
    // index 0 when alone and 1 after the rectifier.
    switch (post) {
        case post_linear:
            vyxl_post_ops_append_eltwise(po, 1.f, vyxl_eltwise_linear, 2.f, -1.f);
            break;
        case post_binary: vyxl_post_ops_append_binary(po, vyxl_binary_add, &src1); break;
        case post_relu_binary:
            vyxl_post_ops_append_eltwise(po, 1.f, vyxl_eltwise_relu, 0.f, 0.f);
            vyxl_post_ops_append_binary(po, vyxl_binary_add, &src1);
            break;
        // Reached by post_sum, which ref_fwd does not model; it occurs only in a row that expects
        // a refusal.
        default: vyxl_post_ops_append_sum(po, 1.f); break;
    }
    vyxl_primitive_attr_set_post_ops(attr, po);
    // The chain is released once it is in the attribute; the attribute itself belongs to the
    // caller.
    vyxl_post_ops_destroy(po);
    return attr;
}

vyxl_status_t fwd_desc(vyxl_pooling_desc_t &d, const pool_case_t &pc,
        const vyxl_memory_desc_t &src, const vyxl_memory_desc_t &dst) {
    // The library takes strides before the kernel, while the case structs list the kernel first.
    // With kernel {2, 3} and strides {1, 2}, a swap would still compile and describe another
    // pooling.
    return vyxl_pooling_forward_desc_init(&d,
            pc.training ? vyxl_forward_training : vyxl_forward_inference,
            (vyxl_alg_kind_t)pc.alg, &src, &dst, pc.s.data(), pc.k.data(),
            pc.pl.data(), pc.pr.data());
}

// Columns follow pool_case_t. The last one is false for the rows whose source and destination
// types differ and for the abdc layout, and true for the others. A new row needs a name that stays
// distinct once non-alphanumeric characters become underscores, and an excluding average needs
// paddings smaller than its kernel, or the reference may divide by a count that is not positive.
const pool_case_t fwd_cases[] = {
        {"max 3x3 s2 p1 plain f32", {2, 3, 9, 45}, {3, 3}, {2, 2}, {1, 1}, {1, 1},
                vyxl_pooling_max, vyxl_nchw, vyxl_f32, vyxl_f32, true, no_post, fill_ints, true},
        {"avg_p 3x3 s1 p1 plain f32", {2, 3, 6, 40}, {3, 3}, {1, 1}, {1, 1}, {1, 1},
                vyxl_pooling_avg_include_padding, vyxl_nchw, vyxl_f32, vyxl_f32, true,
                no_post, fill_ints, true},
        {"avg_np asymmetric padding channels-last f32", {2, 20, 7, 9}, {3, 3}, {2, 2},
                {1, 0}, {1, 2}, vyxl_pooling_avg_exclude_padding, vyxl_nhwc, vyxl_f32,
                vyxl_f32, true, no_post, fill_ints, true},
        {"max blocked16 padded channels bf16", {2, 20, 8, 8}, {2, 2}, {2, 2}, {0, 0},
                {0, 0}, vyxl_pooling_max, vyxl_aBcd16b, vyxl_bf16, vyxl_bf16, true,
                no_post, fill_ints, true},
        {"max inference blocked8 s8", {1, 12, 7, 7}, {3, 3}, {2, 2}, {0, 0}, {0, 0},
                vyxl_pooling_max, vyxl_aBcd8b, vyxl_s8, vyxl_s8, false, no_post, fill_ints,
                true},
        {"avg_np rounding blocked8 u8", {2, 8, 6, 6}, {3, 3}, {1, 1}, {1, 1}, {1, 1},
                vyxl_pooling_avg_exclude_padding, vyxl_aBcd8b, vyxl_u8, vyxl_u8, false,
                no_post, fill_ints, true},
        {"avg_p channels-last s32", {1, 16, 5, 5}, {2, 2}, {1, 1}, {0, 0}, {0, 0},
                vyxl_pooling_avg_include_padding, vyxl_nhwc, vyxl_s32, vyxl_s32, false,
                no_post, fill_ints, true},
        {"1-D max stride 3 plain", {2, 4, 50}, {4}, {3}, {2}, {1}, vyxl_pooling_max,
                vyxl_ncw, vyxl_f32, vyxl_f32, true, no_post, fill_ints, true},
        {"3-D avg_p plain", {1, 3, 5, 6, 37}, {2, 3, 2}, {1, 2, 2}, {0, 1, 0},
                {1, 1, 1}, vyxl_pooling_avg_include_padding, vyxl_ncdhw, vyxl_f32,
                vyxl_f32, false, no_post, fill_ints, true},
        {"3-D max channels-last bf16", {1, 8, 4, 5, 6}, {2, 2, 2}, {2, 2, 2},
                {0, 0, 0}, {0, 0, 0}, vyxl_pooling_max, vyxl_ndhwc, vyxl_bf16, vyxl_bf16,
                true, no_post, fill_ints, true},
        {"max windows wholly in the padding", {1, 2, 3, 3}, {2, 2}, {1, 1}, {2, 2},
                {2, 2}, vyxl_pooling_max, vyxl_nchw, vyxl_f32, vyxl_f32, true, no_post,
                fill_ints, true},
        {"avg_p windows wholly in the padding", {1, 5, 3, 3}, {2, 2}, {1, 1}, {2, 2},
                {2, 2}, vyxl_pooling_avg_include_padding, vyxl_nhwc, vyxl_f32, vyxl_f32,
                true, no_post, fill_ints, true},
        {"max negative end padding", {1, 2, 10, 41}, {3, 3}, {2, 1}, {0, 0}, {-1, -1},
                vyxl_pooling_max, vyxl_nchw, vyxl_f32, vyxl_f32, true, no_post, fill_ints,
                true},
        {"max NaN never wins", {2, 4, 6, 40}, {3, 3}, {1, 1}, {1, 1}, {1, 1},
                vyxl_pooling_max, vyxl_nchw, vyxl_f32, vyxl_f32, true, no_post, fill_nan,
                true},
        {"max inference NaN never wins plain", {2, 4, 6, 40}, {3, 3}, {2, 1}, {1, 1},
                {1, 1}, vyxl_pooling_max, vyxl_nchw, vyxl_f32, vyxl_f32, false, no_post,
                fill_nan, true},
        {"max inference NaN never wins channels-last", {2, 20, 6, 6}, {3, 3}, {1, 1},
                {1, 1}, {1, 1}, vyxl_pooling_max, vyxl_nhwc, vyxl_bf16, vyxl_bf16, false,
                no_post, fill_nan, true},
        {"avg_np NaN spreads blocked16", {1, 16, 5, 5}, {3, 3}, {1, 1}, {1, 1}, {1, 1},
                vyxl_pooling_avg_exclude_padding, vyxl_aBcd16b, vyxl_bf16, vyxl_bf16,
                false, no_post, fill_nan, true},
        {"max all values lowest", {1, 4, 4, 34}, {2, 2}, {2, 2}, {0, 0}, {0, 0},
                vyxl_pooling_max, vyxl_nchw, vyxl_f32, vyxl_f32, true, no_post,
                fill_lowest, true},
        {"max f32 to u8 starts at 0", {2, 6, 5, 5}, {2, 2}, {1, 1}, {0, 0}, {0, 0},
                vyxl_pooling_max, vyxl_nhwc, vyxl_f32, vyxl_u8, true, no_post, fill_ints,
                false},
        {"avg_np s8 to f32", {1, 6, 5, 5}, {3, 3}, {2, 2}, {1, 1}, {1, 1},
                vyxl_pooling_avg_exclude_padding, vyxl_nchw, vyxl_s8, vyxl_f32, false,
                no_post, fill_ints, false},
        {"max with linear post-op", {2, 3, 5, 36}, {3, 3}, {2, 2}, {1, 1}, {1, 1},
                vyxl_pooling_max, vyxl_nchw, vyxl_f32, vyxl_f32, true, post_linear,
                fill_ints, true},
        {"avg_np with per-channel binary post-op", {2, 20, 6, 6}, {3, 3}, {2, 2},
                {1, 1}, {1, 1}, vyxl_pooling_avg_exclude_padding, vyxl_nhwc, vyxl_f32,
                vyxl_f32, false, post_binary, fill_ints, true},
        {"max with linear post-op blocked16 padded", {2, 20, 6, 6}, {2, 2}, {2, 2},
                {0, 0}, {0, 0}, vyxl_pooling_max, vyxl_aBcd16b, vyxl_f32, vyxl_f32, true,
                post_linear, fill_ints, true},
        {"max with relu and binary post-ops u8", {1, 16, 6, 6}, {2, 2}, {2, 2},
                {0, 0}, {0, 0}, vyxl_pooling_max, vyxl_aBcd16b, vyxl_u8, vyxl_u8, true,
                post_relu_binary, fill_ints, true},
        {"max other layout", {3, 4, 5, 6}, {2, 3}, {1, 2}, {1, 1}, {0, 1},
                vyxl_pooling_max, vyxl_abdc, vyxl_f32, vyxl_f32, true, no_post, fill_ints,
                false},
        // Plain rows at width stride 2: windows reaching the padding on
        // either side, wholly inside it, odd widths, one vector or a few
        // points less than one, last vectors overlapping, each data type.
        {"avg_np s2 odd width right padding plain f32", {2, 3, 7, 43}, {3, 3}, {2, 2},
                {1, 1}, {1, 1}, vyxl_pooling_avg_exclude_padding, vyxl_nchw, vyxl_f32,
                vyxl_f32, false, no_post, fill_ints, true},
        {"avg_p s2 asymmetric padding plain s32", {1, 3, 7, 50}, {3, 5}, {2, 2}, {1, 2},
                {1, 3}, vyxl_pooling_avg_include_padding, vyxl_nchw, vyxl_s32, vyxl_s32,
                false, no_post, fill_ints, true},
        {"max s2 windows wholly in the padding plain f32", {1, 2, 6, 40}, {2, 4}, {2, 2},
                {0, 4}, {0, 4}, vyxl_pooling_max, vyxl_nchw, vyxl_f32, vyxl_f32, true,
                no_post, fill_ints, true},
        {"avg_np s2 windows mostly in the padding plain f32", {1, 2, 5, 33}, {3, 4},
                {2, 2}, {1, 3}, {1, 3}, vyxl_pooling_avg_exclude_padding, vyxl_nchw,
                vyxl_f32, vyxl_f32, false, no_post, fill_ints, true},
        {"max s2 NaN never wins at the edges plain f32", {2, 3, 6, 41}, {3, 3}, {2, 2},
                {1, 1}, {1, 1}, vyxl_pooling_max, vyxl_nchw, vyxl_f32, vyxl_f32, true,
                no_post, fill_nan, true},
        {"max s2 first of equal zeros plain f32", {2, 3, 7, 45}, {3, 3}, {2, 2}, {1, 1},
                {1, 1}, vyxl_pooling_max, vyxl_nchw, vyxl_f32, vyxl_f32, false, no_post,
                fill_zeros, true},
        {"max s2 last element in the last tap plain f32", {2, 3, 5, 44}, {3, 3}, {2, 2},
                {1, 1}, {1, 2}, vyxl_pooling_max, vyxl_nchw, vyxl_f32, vyxl_f32, true,
                no_post, fill_ints, true},
        {"max s2 one vector wide plain s32", {1, 3, 5, 15}, {3, 3}, {2, 2}, {1, 1},
                {1, 1}, vyxl_pooling_max, vyxl_nchw, vyxl_s32, vyxl_s32, true, no_post,
                fill_ints, true},
        {"max s2 under one vector wide plain f32", {1, 3, 5, 13}, {3, 3}, {2, 2}, {1, 1},
                {1, 1}, vyxl_pooling_max, vyxl_nchw, vyxl_f32, vyxl_f32, true, no_post,
                fill_ints, true},
        {"avg_p s2 summation order plain f32", {2, 3, 7, 45}, {3, 3}, {2, 2}, {1, 1},
                {1, 1}, vyxl_pooling_avg_include_padding, vyxl_nchw, vyxl_f32, vyxl_f32,
                false, no_post, fill_mixed, true},
        {"avg_p s2 1x1 window plain f32", {1, 2, 4, 33}, {1, 1}, {2, 2}, {0, 0}, {0, 0},
                vyxl_pooling_avg_include_padding, vyxl_nchw, vyxl_f32, vyxl_f32, false,
                no_post, fill_ints, true},
        {"avg_np s2 plain bf16", {1, 3, 6, 40}, {3, 3}, {2, 2}, {1, 1}, {1, 1},
                vyxl_pooling_avg_exclude_padding, vyxl_nchw, vyxl_bf16, vyxl_bf16, false,
                no_post, fill_ints, true},
        {"max s2 plain u8", {1, 3, 6, 41}, {3, 3}, {2, 2}, {1, 1}, {1, 1},
                vyxl_pooling_max, vyxl_nchw, vyxl_u8, vyxl_u8, true, no_post, fill_ints,
                true},
        {"avg_np s2 with binary post-op at the edges plain f32", {2, 20, 5, 37}, {3, 3},
                {2, 2}, {1, 1}, {1, 1}, vyxl_pooling_avg_exclude_padding, vyxl_nchw,
                vyxl_f32, vyxl_f32, false, post_binary, fill_ints, true},
        {"3-D max s2 plain f32", {1, 2, 4, 5, 29}, {2, 3, 3}, {2, 2, 2}, {0, 1, 1},
                {1, 1, 1}, vyxl_pooling_max, vyxl_ncdhw, vyxl_f32, vyxl_f32, true,
                no_post, fill_ints, true},
        // Windows three wide at width stride 2: runs of up to four interior
        // vectors over the row's tap list, a last vector overlapping the
        // one before, depth taps, and more taps than the list holds.
        {"max s2 3-wide runs of four first of equal zeros plain f32", {1, 2, 5, 151},
                {3, 3}, {2, 2}, {1, 1}, {1, 1}, vyxl_pooling_max, vyxl_nchw, vyxl_f32,
                vyxl_f32, true, no_post, fill_zeros, true},
        {"avg_p s2 3-wide runs of four summation order plain f32", {1, 2, 5, 151},
                {3, 3}, {2, 2}, {1, 1}, {1, 1}, vyxl_pooling_avg_include_padding,
                vyxl_nchw, vyxl_f32, vyxl_f32, false, no_post, fill_mixed, true},
        {"avg_np s2 3-wide runs of four plain s32", {1, 3, 5, 151}, {3, 3}, {2, 2},
                {1, 1}, {1, 1}, vyxl_pooling_avg_exclude_padding, vyxl_nchw, vyxl_s32,
                vyxl_s32, false, no_post, fill_ints, true},
        {"max s2 3-wide last interior vector overlapping plain f32", {2, 3, 5, 44},
                {3, 3}, {2, 2}, {1, 1}, {0, 0}, vyxl_pooling_max, vyxl_nchw, vyxl_f32,
                vyxl_f32, true, no_post, fill_ints, true},
        {"3-D max s2 3-wide run of three plain f32", {1, 2, 4, 5, 77}, {2, 3, 3},
                {2, 2, 2}, {0, 1, 1}, {1, 1, 1}, vyxl_pooling_max, vyxl_ncdhw, vyxl_f32,
                vyxl_f32, true, no_post, fill_ints, true},
        {"3-D max s2 3-wide more taps than the list plain f32", {1, 2, 9, 10, 40},
                {8, 9, 3}, {1, 1, 2}, {0, 0, 1}, {0, 0, 1}, vyxl_pooling_max,
                vyxl_ncdhw, vyxl_f32, vyxl_f32, true, no_post, fill_ints, true},
};

// Equal values with the same sign (zeros included), NaN equal to NaN.
bool same_bits(float a, float b) {
    // The sign test separates +0 from -0, which compare equal. It applies to NaN pairs too.
    return same(a, b) && std::signbit(a) == std::signbit(b);
}

class PoolingFwd : public ::testing::TestWithParam<pool_case_t> {};

TEST_P(PoolingFwd, MatchesReferenceForEveryImplementation) {
    const pool_case_t &pc = GetParam();
    const geom_t g(pc.src, pc.k, pc.s, pc.pl, pc.pr);
    const dims_t ddims = g.dst_dims();
    const int nd = (int)pc.src.size();
    const auto src_md = md_tag(pc.src, pc.sdt, pc.tag);
    // Requesting any leaves the destination layout to each implementation; the loop below checks
    // that it follows the source.
    const auto any_md = md_tag(ddims, pc.ddt, vyxl_format_tag_any);
    vyxl_pooling_desc_t d;
    ASSERT_EQ(fwd_desc(d, pc, src_md, any_md), vyxl_success);
    vyxl_memory_desc_t src1_md;
    vyxl_primitive_attr_t attr = make_attr(pc.post, nd, g.C, src1_md);

    const auto names = impl_names(&d, attr);
    // Order is part of the check: later tests take entry 0 to be the dense implementation.
    const std::vector<std::string> expect_names = pc.dense
            ? std::vector<std::string> {"dense_pooling", "generic_pooling"}
            : std::vector<std::string> {"generic_pooling"};
    EXPECT_EQ(names, expect_names);

    mem_t src(src_md);
    src.set(fill(pc.fill, nelems(src_md), pc.sdt));
    // The reference starts from what was stored, not from what was requested, since a conversion
    // to the source type may round.
    const std::vector<float> x = src.read();
    std::vector<float> ref;
    std::vector<int32_t> ref_ws;
    // One reference for all implementations, so each is held to the same tie breaking and
    // summation order.
    ref_fwd(pc, g, x, ref, ref_ws);

    for (size_t i = 0; i < names.size(); ++i) {
        const std::string row = std::string(pc.name) + " [" + names[i] + "]";
        // The index counts entries of the list above, so the descriptor and attribute must be
        // those given to impl_names.
        vyxl_primitive_desc_t pd = nth_pd(&d, i, attr);
        ASSERT_NE(pd, nullptr) << row;
        // "any" follows the source layout; the workspace is s32 in it.
        const auto dst_md = *vyxl_primitive_desc_query_md(pd, vyxl_query_dst_md, 0);
        const auto want_dst = md_tag(ddims, pc.ddt, pc.tag);
        EXPECT_TRUE(vyxl_memory_desc_equal(&dst_md, &want_dst)) << row;
        const auto ws_md = *vyxl_primitive_desc_query_md(pd, vyxl_query_workspace_md, 0);
        // Averages report an empty workspace descriptor even in training, as their gradients need
        // no winning index.
        const bool with_ws = pc.training && pc.alg == vyxl_pooling_max;
        const auto want_ws = md_tag(ddims, vyxl_s32, pc.tag);
        if (with_ws)
            EXPECT_TRUE(vyxl_memory_desc_equal(&ws_md, &want_ws)) << row;
        else
            EXPECT_EQ(ws_md.ndims, 0) << row;

        mem_t dst(dst_md), ws(with_ws ? ws_md : want_ws), bin(src1_md);
        std::map<int, vyxl_memory_t> args = {{VYXL_ARG_SRC, src.get()},
                {VYXL_ARG_DST, dst.get()}};
        if (with_ws) args[VYXL_ARG_WORKSPACE] = ws.get();
        if (pc.post == post_binary || pc.post == post_relu_binary) {
            std::vector<float> b((size_t)g.C);
            for (vyxl_dim_t c = 0; c < g.C; ++c)
                b[c] = binary_operand(c);
            bin.set(b);
            // The argument key carries the position in the post-op chain: 0 when alone, 1 when the
            // rectifier comes first.
            const int which = pc.post == post_binary ? 0 : 1;
            args[VYXL_ARG_ATTR_MULTIPLE_POST_OP(which) | VYXL_ARG_SRC_1] = bin.get();
        }
        ASSERT_EQ(execute(pd, args), vyxl_success) << row;
        const std::vector<float> y = dst.read();
        // Floating-point results keep the sign of a zero too.
        const bool signed_zeros = pc.ddt == vyxl_f32 || pc.ddt == vyxl_bf16;
        // round_to brings the reference into the destination type, so the comparison needs no
        // tolerance.
        for (size_t j = 0; j < y.size(); ++j)
            ASSERT_TRUE(signed_zeros ? same_bits(y[j], round_to(pc.ddt, ref[j]))
                                     : same(y[j], round_to(pc.ddt, ref[j])))
                    << row << " dst at " << j << ": " << y[j] << " vs "
                    << round_to(pc.ddt, ref[j]);
        // With 20 channels in blocks of 16, lanes 20 to 31 are padding. The linear post-op applied
        // to zeros there would leave 2 * 0 - 1 = -1, so its effect must not show in them.
        EXPECT_TRUE(padding_is_zero(dst)) << row;
        if (with_ws) {
            const std::vector<int32_t> w = ws.read_s32();
            // The reference holds INT32_MAX where nothing won, and the library has to store that
            // same value.
            for (size_t j = 0; j < w.size(); ++j)
                ASSERT_EQ(w[j], ref_ws[j]) << row << " workspace at " << j;
            EXPECT_TRUE(padding_is_zero(ws)) << row;
        }
        vyxl_primitive_desc_destroy(pd);
    }
    if (attr) vyxl_primitive_attr_destroy(attr);
}

INSTANTIATE_TEST_SUITE_P(Table, PoolingFwd, ::testing::ValuesIn(fwd_cases),
        [](const ::testing::TestParamInfo<pool_case_t> &i) {
            // gtest accepts only letters, digits and underscores in these names: "max 3x3 s2 p1
            // plain f32" becomes "max_3x3_s2_p1_plain_f32".
            std::string s = i.param.name;
            for (char &ch : s)
                if (!std::isalnum((unsigned char)ch)) ch = '_';
            return s;
        });

// A plain layout with gaps between rows and planes takes the vector path.
TEST(Pooling, StridedPlainSource) {
    const dims_t dims = {2, 3, 8, 40};
    // Row stride 48 leaves 8 elements after each row of 40, and 9 rows per plane leave one spare
    // row after 8. The strides are given directly, as a dense nchw tag has no such gaps.
    const auto src_md = md_strides(dims, vyxl_f32, {3 * 9 * 48, 9 * 48, 48, 1});
    // The tag column is 0 and goes unread here, because the source and destination descriptors are
    // chosen explicitly.
    const pool_case_t pc = {"strided", dims, {3, 3}, {2, 2}, {1, 1}, {1, 1},
            vyxl_pooling_max, 0, vyxl_f32, vyxl_f32, true, no_post, fill_ints, true};
    const geom_t g(pc.src, pc.k, pc.s, pc.pl, pc.pr);
    const auto dst_md = md_tag(g.dst_dims(), vyxl_f32, vyxl_nchw);
    vyxl_pooling_desc_t d;
    ASSERT_EQ(fwd_desc(d, pc, src_md, dst_md), vyxl_success);
    EXPECT_EQ(impl_names(&d), (std::vector<std::string> {"dense_pooling", "generic_pooling"}));
    vyxl_primitive_desc_t pd = nth_pd(&d, 0);
    mem_t src(src_md), dst(dst_md),
            ws(*vyxl_primitive_desc_query_md(pd, vyxl_query_workspace_md, 0));
    src.set(fill(fill_ints, nelems(src_md), vyxl_f32));
    std::vector<float> ref;
    std::vector<int32_t> ref_ws;
    ref_fwd(pc, g, src.read(), ref, ref_ws);
    ASSERT_EQ(execute(pd, {{VYXL_ARG_SRC, src.get()}, {VYXL_ARG_DST, dst.get()},
                              {VYXL_ARG_WORKSPACE, ws.get()}}),
            vyxl_success);
    // Plain vector equality suffices: the integer pattern contains no NaN, and the sign of a zero
    // is not examined here.
    EXPECT_EQ(dst.read(), ref);
    EXPECT_EQ(ws.read_s32(), ref_ws);
    vyxl_primitive_desc_destroy(pd);
}

// Dense rows split over teams of several sizes, by one primitive that
// outlives its descriptor and serves two sources in turn: every team's
// destination and workspace hold the bits of one thread's, which match the
// reference.
TEST(Pooling, DenseSameBitsAcrossTeamsAndExecutions) {
    // In the first two cases the output is 12 by 76, so 3 * 5 planes make 180 rows, a number that
    // neither 7 nor 16 divides. The fills hold tied zeros or widely spread magnitudes, so a split
    // that changed the visiting order within a window could alter bits.
    const pool_case_t cases[] = {
            {"max training", {3, 5, 23, 151}, {3, 3}, {2, 2}, {1, 1}, {1, 1},
                    vyxl_pooling_max, vyxl_nchw, vyxl_f32, vyxl_f32, true, no_post,
                    fill_zeros, true},
            {"avg_p", {3, 5, 23, 151}, {3, 3}, {2, 2}, {1, 1}, {1, 1},
                    vyxl_pooling_avg_include_padding, vyxl_nchw, vyxl_f32, vyxl_f32,
                    false, no_post, fill_mixed, true},
            {"avg_np", {2, 7, 21, 150}, {3, 3}, {2, 2}, {1, 1}, {1, 1},
                    vyxl_pooling_avg_exclude_padding, vyxl_nchw, vyxl_f32, vyxl_f32,
                    false, no_post, fill_mixed, true},
            {"channels-last avg_p", {2, 9, 7, 11}, {3, 3}, {2, 2}, {1, 1}, {1, 1},
                    vyxl_pooling_avg_include_padding, vyxl_nhwc, vyxl_f32, vyxl_f32,
                    false, no_post, fill_mixed, true},
            {"blocked max training", {2, 20, 7, 11}, {3, 3}, {2, 2}, {1, 1}, {1, 1},
                    vyxl_pooling_max, vyxl_nChw8c, vyxl_f32, vyxl_f32, true, no_post,
                    fill_zeros, true},
    };
    // The team size set in the loop outlives each call, so the initial one is kept for restoring.
    const int threads = omp_get_max_threads();
    for (const pool_case_t &pc : cases) {
        const geom_t g(pc.src, pc.k, pc.s, pc.pl, pc.pr);
        const auto src_md = md_tag(pc.src, pc.sdt, pc.tag);
        const auto dst_md = md_tag(g.dst_dims(), pc.ddt, pc.tag);
        vyxl_pooling_desc_t d;
        ASSERT_EQ(fwd_desc(d, pc, src_md, dst_md), vyxl_success) << pc.name;
        vyxl_primitive_desc_t pd = nth_pd(&d, 0);
        ASSERT_NE(pd, nullptr) << pc.name;
        EXPECT_STREQ(pd_name(pd), "dense_pooling") << pc.name;
        mem_t dst(dst_md),
                ws(*vyxl_primitive_desc_query_md(pd, vyxl_query_workspace_md, 0));
        vyxl_primitive_t prim;
        ASSERT_EQ(vyxl_primitive_create(&prim, pd), vyxl_success) << pc.name;
        // From here on the primitive has to work without its descriptor. The workspace layout was
        // queried above because that needs the descriptor alive.
        vyxl_primitive_desc_destroy(pd);
        const size_t bytes = vyxl_memory_desc_get_size(&dst_md);
        // The second source shows whether anything from the first lingers in the primitive; the
        // fills of the cases above all differ from fill_ints.
        for (const fill_t f : {pc.fill, fill_ints}) {
            const std::string row = std::string(pc.name) + " fill " + std::to_string(f);
            mem_t src(src_md);
            src.set(fill(f, nelems(src_md), pc.sdt));
            pool_case_t fc = pc;
            fc.fill = f;
            std::vector<float> ref;
            std::vector<int32_t> ref_ws;
            ref_fwd(fc, g, src.read(), ref, ref_ws);
            // Filled by the first pass, so team size 1 has to stay first in the list.
            std::vector<unsigned char> one_thread;
            for (const int team : {1, 2, 3, 7, 16}) {
#if !defined(__SANITIZE_THREAD__)
                // The thread sanitizer does not see the OpenMP runtime's
                // barriers: its build keeps the one thread it runs with.
                omp_set_num_threads(team);
#endif
                // All ones bits read as NaN in f32 and as -1 in s32, so a point that no thread
                // writes cannot pass for a result.
                std::memset(dst.handle(), 0xff, bytes);
                if (pc.training)
                    std::memset(ws.handle(), 0xff, vyxl_memory_desc_get_size(&ws.md()));
                std::vector<vyxl_exec_arg_t> args = {{VYXL_ARG_SRC, src.get()},
                        {VYXL_ARG_DST, dst.get()}};
                if (pc.training) args.push_back({VYXL_ARG_WORKSPACE, ws.get()});
                ASSERT_EQ(vyxl_primitive_execute(
                                  prim, eng().s, (int)args.size(), args.data()),
                        vyxl_success)
                        << row << " team " << team;
                const auto *p = static_cast<const unsigned char *>(dst.handle());
                // The comparison covers the raw bytes of the whole buffer, block padding included.
                // For one thread it sets the result against itself, so that pass rests on the
                // check against ref below.
                if (team == 1) one_thread.assign(p, p + bytes);
                EXPECT_EQ(std::memcmp(p, one_thread.data(), bytes), 0)
                        << row << " team " << team;
                const std::vector<float> y = dst.read();
                // No round_to is needed because each case here has an f32 destination.
                for (size_t j = 0; j < y.size(); ++j)
                    ASSERT_TRUE(same_bits(y[j], ref[j]))
                            << row << " team " << team << " dst at " << j << ": "
                            << y[j] << " vs " << ref[j];
                if (pc.training) {
                    EXPECT_EQ(ws.read_s32(), ref_ws) << row << " team " << team;
                }
            }
        }
        omp_set_num_threads(threads);
        vyxl_primitive_destroy(prim);
    }
}

// Plain rows at width stride 2 into a destination (and workspace) with a
// gap after every row, filled with ones bits beforehand: the vectors that
// overlap their row's end or reach the padding write nothing past the row,
// and every point holds the reference's bits.
TEST(Pooling, DenseWritesNothingBetweenDestinationRows) {
    // Output rows are 22 or 23 points wide, for example (44 - 3 + 1) / 2 + 1 and (45 - 3 + 2) / 2
    // + 1, so whole vectors of 4, 8 or 16 points cannot end flush with them.
    const pool_case_t cases[] = {
            {"max last interior vector overlapping", {2, 3, 5, 44}, {3, 3}, {2, 2},
                    {1, 1}, {0, 0}, vyxl_pooling_max, vyxl_nchw, vyxl_f32, vyxl_f32,
                    true, no_post, fill_zeros, true},
            {"avg_np last interior vector overlapping", {2, 3, 5, 44}, {3, 3}, {2, 2},
                    {1, 1}, {0, 0}, vyxl_pooling_avg_exclude_padding, vyxl_nchw,
                    vyxl_f32, vyxl_f32, false, no_post, fill_mixed, true},
            {"avg_p last edge vector overlapping", {2, 3, 6, 45}, {3, 3}, {2, 2},
                    {1, 1}, {1, 1}, vyxl_pooling_avg_include_padding, vyxl_nchw,
                    vyxl_f32, vyxl_f32, false, no_post, fill_mixed, true},
            {"max 5-wide windows", {2, 3, 6, 45}, {3, 5}, {2, 2}, {1, 2}, {1, 2},
                    vyxl_pooling_max, vyxl_nchw, vyxl_f32, vyxl_f32, true, no_post,
                    fill_ints, true},
    };
    for (const pool_case_t &pc : cases) {
        const geom_t g(pc.src, pc.k, pc.s, pc.pl, pc.pr);
        const vyxl_dim_t rs = g.O[2] + 9; // row stride: a gap of 9 points
        const auto src_md = md_tag(pc.src, pc.sdt, pc.tag);
        // In the first case the rows are 22 + 9 = 31 apart and the strides are {186, 62, 31, 1};
        // beyond the gap after each row, planes and batches follow each other directly.
        const auto dst_md = md_strides(g.dst_dims(), pc.ddt,
                {g.C * g.O[1] * rs, g.O[1] * rs, rs, 1});
        vyxl_pooling_desc_t d;
        ASSERT_EQ(fwd_desc(d, pc, src_md, dst_md), vyxl_success) << pc.name;
        vyxl_primitive_desc_t pd = nth_pd(&d, 0);
        ASSERT_NE(pd, nullptr) << pc.name;
        EXPECT_STREQ(pd_name(pd), "dense_pooling") << pc.name;
        mem_t src(src_md), dst(dst_md),
                ws(*vyxl_primitive_desc_query_md(pd, vyxl_query_workspace_md, 0));
        src.set(fill(pc.fill, nelems(src_md), pc.sdt));
        std::vector<float> ref;
        std::vector<int32_t> ref_ws;
        ref_fwd(pc, g, src.read(), ref, ref_ws);
        // Written before execution as a sentinel: in a gap it has to survive, while at an output
        // point it is a NaN that differs from the finite reference.
        std::memset(dst.handle(), 0xff, vyxl_memory_desc_get_size(&dst_md));
        std::map<int, vyxl_memory_t> args = {{VYXL_ARG_SRC, src.get()},
                {VYXL_ARG_DST, dst.get()}};
        if (pc.training) {
            std::memset(ws.handle(), 0xff, vyxl_memory_desc_get_size(&ws.md()));
            args[VYXL_ARG_WORKSPACE] = ws.get();
        }
        ASSERT_EQ(execute(pd, args), vyxl_success) << pc.name;
        vyxl_primitive_desc_destroy(pd);
        const std::vector<float> y = dst.read();
        for (size_t j = 0; j < y.size(); ++j)
            ASSERT_TRUE(same_bits(y[j], ref[j]))
                    << pc.name << " dst at " << j << ": " << y[j] << " vs " << ref[j];
        // Unlike block padding, which must be zero, gaps that come from strides must keep the
        // bytes they had.
        EXPECT_TRUE(padding_holds(dst, 0xff)) << pc.name << ": dst gaps written";
        if (pc.training) {
            EXPECT_EQ(ws.read_s32(), ref_ws) << pc.name;
            EXPECT_TRUE(padding_holds(ws, 0xff)) << pc.name << ": workspace gaps written";
        }
    }
}

// One backward row. A single data type serves the source, the destination and both gradients.
struct bwd_case_t {
    const char *name;
    dims_t src;
    dims_t k, s, pl, pr;
    int alg, tag, dt;
    // When true, the source gradient is requested as any and must still come out in the layout of
    // the source.
    bool diff_src_any;
};

// Kernel 3x3 with stride 1 puts a source point into up to nine windows, so gradients have to
// accumulate. Kernel 4 with stride 3 makes neighbouring windows share one point. Windows wholly in
// the padding have no winner and must contribute nothing.
const bwd_case_t bwd_cases[] = {
        {"max overlapping windows plain f32", {2, 3, 7, 9}, {3, 3}, {1, 1}, {1, 1},
                {1, 1}, vyxl_pooling_max, vyxl_nchw, vyxl_f32, false},
        {"max blocked16 padded channels bf16", {2, 20, 8, 8}, {3, 3}, {2, 2}, {1, 1},
                {0, 0}, vyxl_pooling_max, vyxl_aBcd16b, vyxl_bf16, true},
        {"avg_np asymmetric channels-last f32", {2, 6, 7, 9}, {3, 3}, {2, 2}, {1, 0},
                {1, 2}, vyxl_pooling_avg_exclude_padding, vyxl_nhwc, vyxl_f32, false},
        {"avg_p 3-D bf16", {1, 3, 4, 5, 6}, {2, 3, 2}, {1, 2, 1}, {0, 1, 1},
                {1, 1, 0}, vyxl_pooling_avg_include_padding, vyxl_ncdhw, vyxl_bf16, true},
        {"max windows wholly in the padding", {1, 2, 3, 3}, {2, 2}, {1, 1}, {2, 2},
                {2, 2}, vyxl_pooling_max, vyxl_nchw, vyxl_f32, false},
        {"1-D avg_p stride 3", {2, 4, 20}, {4}, {3}, {2}, {1},
                vyxl_pooling_avg_include_padding, vyxl_ncw, vyxl_f32, false},
};

void PrintTo(const bwd_case_t &c, std::ostream *os) {
    *os << c.name;
}

class PoolingBwd : public ::testing::TestWithParam<bwd_case_t> {};

// Backward after a forward training run, with the forward pd as the hint;
// the source gradient is prefilled so that the zeroing is checked too.
TEST_P(PoolingBwd, MatchesReference) {
    const bwd_case_t &bc = GetParam();
    const geom_t g(bc.src, bc.k, bc.s, bc.pl, bc.pr);
    const dims_t ddims = g.dst_dims();
    // Lets the row reuse fwd_desc and ref_fwd. Training is set so that a maximum produces its
    // workspace; the fill and dense columns have no effect here.
    const pool_case_t pc = {bc.name, bc.src, bc.k, bc.s, bc.pl, bc.pr, bc.alg,
            bc.tag, bc.dt, bc.dt, true, no_post, fill_ints, false};
    const auto src_md = md_tag(bc.src, bc.dt, bc.tag);
    const auto any_dst = md_tag(ddims, bc.dt, vyxl_format_tag_any);
    vyxl_pooling_desc_t fd, bd;
    ASSERT_EQ(fwd_desc(fd, pc, src_md, any_dst), vyxl_success);
    vyxl_primitive_desc_t fpd;
    ASSERT_EQ(vyxl_primitive_desc_create(&fpd, &fd, nullptr, eng().e, nullptr),
            vyxl_success);
    const auto dst_md = *vyxl_primitive_desc_query_md(fpd, vyxl_query_dst_md, 0);
    const auto ws_md = *vyxl_primitive_desc_query_md(fpd, vyxl_query_workspace_md, 0);
    const bool is_max = bc.alg == vyxl_pooling_max;
    // An average has an empty workspace descriptor, so a real s32 one takes its place for a memory
    // that is then not passed.
    mem_t src(src_md), dst(dst_md), ws(is_max ? ws_md : md_tag(ddims, vyxl_s32, bc.tag));
    src.set(fill(fill_ints, nelems(src_md), bc.dt));
    std::map<int, vyxl_memory_t> fargs = {{VYXL_ARG_SRC, src.get()}, {VYXL_ARG_DST, dst.get()}};
    if (is_max) fargs[VYXL_ARG_WORKSPACE] = ws.get();
    // Has to precede backward, which for a maximum reads the workspace written here.
    ASSERT_EQ(execute(fpd, fargs), vyxl_success);
    std::vector<float> fref;
    std::vector<int32_t> ref_ws;
    // Only ref_ws is used later: expected gradients follow the winners of the reference, so a
    // wrong index in the library's workspace shows up as well.
    ref_fwd(pc, g, src.read(), fref, ref_ws);

    const auto diff_src_req = bc.diff_src_any
            ? md_tag(bc.src, bc.dt, vyxl_format_tag_any)
            : src_md;
    ASSERT_EQ(vyxl_pooling_backward_desc_init(&bd, (vyxl_alg_kind_t)bc.alg,
                      &diff_src_req, &dst_md, bc.s.data(), bc.k.data(),
                      bc.pl.data(), bc.pr.data()),
            vyxl_success);
    // Even layouts that have a dense forward implementation get only the generic one for backward.
    EXPECT_EQ(impl_names(&bd, nullptr, fpd), std::vector<std::string> {"generic_pooling"});
    vyxl_primitive_desc_t bpd = nth_pd(&bd, 0, nullptr, fpd);
    ASSERT_NE(bpd, nullptr);
    const auto diff_src_md = *vyxl_primitive_desc_query_md(bpd, vyxl_query_diff_src_md, 0);
    EXPECT_TRUE(vyxl_memory_desc_equal(&diff_src_md, &src_md)) << bc.name;
    // The same memory is written by forward and read by backward, so both descriptors have to
    // agree.
    const auto bws_md = *vyxl_primitive_desc_query_md(bpd, vyxl_query_workspace_md, 0);
    if (is_max)
        EXPECT_TRUE(vyxl_memory_desc_equal(&bws_md, &ws_md)) << bc.name;
    else
        EXPECT_EQ(bws_md.ndims, 0) << bc.name;

    // One primitive, outliving its descriptor, serves two gradients.
    vyxl_primitive_t bprim;
    ASSERT_EQ(vyxl_primitive_create(&bprim, bpd), vyxl_success);
    vyxl_primitive_desc_destroy(bpd);
    mem_t diff_dst(dst_md), diff_src(diff_src_md);
    // The second pass negates the gradient, so results left over from the first would not match.
    for (const float sign : {1.f, -1.f}) {
        std::vector<float> dy = fill(fill_ints, nelems(dst_md), bc.dt);
        for (float &v : dy)
            v *= sign;
        diff_dst.set(dy);
        dy = diff_dst.read();
        // 77 has to vanish: the primitive overwrites this memory rather than adding to it, and
        // points that no window routes to must end at 0.
        diff_src.set(std::vector<float>((size_t)nelems(diff_src_md), 77.f));
        std::vector<vyxl_exec_arg_t> bargs = {{VYXL_ARG_DIFF_DST, diff_dst.get()},
                {VYXL_ARG_DIFF_SRC, diff_src.get()}};
        if (is_max) bargs.push_back({VYXL_ARG_WORKSPACE, ws.get()});
        ASSERT_EQ(vyxl_primitive_execute(
                          bprim, eng().s, (int)bargs.size(), bargs.data()),
                vyxl_success);

        std::vector<float> ref((size_t)nelems(src_md), 0.f);
        g.for_outputs([&](vyxl_dim_t n, vyxl_dim_t c, const vyxl_dim_t *o) {
            const vyxl_dim_t doff = g.dst_off(n, c, o);
            const float gr = dy[doff];
            const vyxl_dim_t div = bc.alg == vyxl_pooling_avg_exclude_padding
                    ? g.count(o)
                    : g.K[0] * g.K[1] * g.K[2];
            // Averages give equal shares to the points inside the input. For width 20, kernel 4,
            // stride 3 and begin padding 2, output 0 reaches inputs 0 and 1 only, and each gets gr
            // / 4 because padding counts. A maximum gives all of gr to the tap in ref_ws;
            // INT32_MAX matches none, so an output without a winner passes nothing on.
            g.window(n, c, o, [&](int32_t k, vyxl_dim_t off) {
                if (!is_max)
                    ref[off] += gr / (float)div;
                else if (k == ref_ws[doff])
                    ref[off] += gr;
            });
        });
        const std::vector<float> dx = diff_src.read();
        // Sums stay in f32 and are rounded to the tested type once, after all windows have added
        // their share.
        for (size_t j = 0; j < dx.size(); ++j)
            ASSERT_TRUE(same(dx[j], round_to(bc.dt, ref[j])))
                    << bc.name << " sign " << sign << " diff_src at " << j
                    << ": " << dx[j] << " vs " << round_to(bc.dt, ref[j]);
        EXPECT_TRUE(padding_is_zero(diff_src)) << bc.name;
    }
    vyxl_primitive_destroy(bprim);
    vyxl_primitive_desc_destroy(fpd);
}

INSTANTIATE_TEST_SUITE_P(Table, PoolingBwd, ::testing::ValuesIn(bwd_cases),
        [](const ::testing::TestParamInfo<bwd_case_t> &i) {
            std::string s = i.param.name;
            for (char &ch : s)
                if (!std::isalnum((unsigned char)ch)) ch = '_';
            return s;
        });

// A window larger than the input leaves an empty output: the forward is a
// no-op and the backward still zeroes the whole source gradient.
TEST(Pooling, EmptyOutputZeroesSourceGradient) {
    // Kernel 5 over width 4 without padding gives (4 - 5) / 1 + 1 = 0 outputs.
    const dims_t s = {1}, k = {5}, p = {0};
    const auto diff_src_md = md_tag({2, 16, 4}, vyxl_f32, vyxl_ncw);
    const auto diff_dst_md = md_tag({2, 16, 0}, vyxl_f32, vyxl_ncw);
    vyxl_pooling_desc_t fd, bd;
    ASSERT_EQ(vyxl_pooling_forward_desc_init(&fd, vyxl_forward_training,
                      vyxl_pooling_max, &diff_src_md, &diff_dst_md, s.data(),
                      k.data(), p.data(), p.data()),
            vyxl_success);
    vyxl_primitive_desc_t fpd;
    ASSERT_EQ(vyxl_primitive_desc_create(&fpd, &fd, nullptr, eng().e, nullptr),
            vyxl_success);
    mem_t src(diff_src_md);
    // Destination and workspace are left out, as they have no elements.
    EXPECT_EQ(execute(fpd, {{VYXL_ARG_SRC, src.get()}}), vyxl_success);
    ASSERT_EQ(vyxl_pooling_backward_desc_init(&bd, vyxl_pooling_max, &diff_src_md,
                      &diff_dst_md, s.data(), k.data(), p.data(), p.data()),
            vyxl_success);
    vyxl_primitive_desc_t bpd;
    ASSERT_EQ(vyxl_primitive_desc_create(&bpd, &bd, nullptr, eng().e, fpd),
            vyxl_success);
    mem_t diff_src(diff_src_md);
    // Prefilled with a non-zero value, because an early return for the empty output would leave it
    // in place.
    diff_src.set(std::vector<float>(2 * 16 * 4, 5.f));
    EXPECT_EQ(execute(bpd, {{VYXL_ARG_DIFF_SRC, diff_src.get()}}), vyxl_success);
    EXPECT_EQ(diff_src.read(), std::vector<float>(2 * 16 * 4, 0.f));
    vyxl_primitive_desc_destroy(bpd);
    vyxl_primitive_desc_destroy(fpd);
}

// Workspace values that are no window index of a point inside the input
// route nothing.
TEST(Pooling, ForeignWorkspaceValuesRouteNothing) {
    // With these paddings the output has the shape of the source, 3 * 4 * 4 = 48 points, which
    // lets src_md describe both gradients.
    const dims_t s = {1, 1, 1}, k = {1, 3, 3}, p = {0, 1, 1};
    const auto src_md = md_tag({1, 1, 3, 4, 4}, vyxl_f32, vyxl_ncdhw);
    vyxl_pooling_desc_t d;
    ASSERT_EQ(vyxl_pooling_backward_desc_init(&d, vyxl_pooling_max, &src_md, &src_md,
                      s.data(), k.data(), p.data(), p.data()),
            vyxl_success);
    vyxl_primitive_desc_t pd;
    ASSERT_EQ(vyxl_primitive_desc_create(&pd, &d, nullptr, eng().e, nullptr), vyxl_success);
    mem_t diff_dst(src_md), diff_src(src_md),
            ws(*vyxl_primitive_desc_query_md(pd, vyxl_query_workspace_md, 0));
    diff_dst.set(std::vector<float>(48, 1.f));
    // 9 and 10 would decode to points of the next depth plane; 0 at output
    // (0, 0, 0) is the padding corner.
    std::vector<int32_t> w(48, 9);
    // Valid tap indices for a 1x3x3 kernel are 0 to 8. Both -1 and INT32_MAX lie outside, the
    // latter being what forward stores when nothing won. w[0] is a valid index, yet at output 0
    // its tap reads row -1, column -1.
    w[1] = 10;
    w[2] = -1;
    w[3] = INT32_MAX;
    w[0] = 0;
    // Copied in raw, which relies on the workspace being dense s32 in plain order.
    std::memcpy(ws.handle(), w.data(), sizeof(int32_t) * w.size());
    ASSERT_EQ(execute(pd, {{VYXL_ARG_DIFF_DST, diff_dst.get()},
                              {VYXL_ARG_WORKSPACE, ws.get()},
                              {VYXL_ARG_DIFF_SRC, diff_src.get()}}),
            vyxl_success);
    // Each output has gradient 1, so a single routed value would leave a non-zero element.
    EXPECT_EQ(diff_src.read(), std::vector<float>(48, 0.f));
    vyxl_primitive_desc_destroy(pd);
}

// A zero minibatch is a no-op success in both directions.
TEST(Pooling, ZeroMinibatch) {
    const dims_t s = {2, 2}, k = {2, 2}, p = {0, 0};
    const auto src_md = md_tag({0, 16, 4, 4}, vyxl_f32, vyxl_aBcd16b);
    const auto dst_md = md_tag({0, 16, 2, 2}, vyxl_f32, vyxl_aBcd16b);
    vyxl_pooling_desc_t fd, bd;
    ASSERT_EQ(vyxl_pooling_forward_desc_init(&fd, vyxl_forward_training,
                      vyxl_pooling_max, &src_md, &dst_md, s.data(), k.data(),
                      p.data(), p.data()),
            vyxl_success);
    ASSERT_EQ(vyxl_pooling_backward_desc_init(&bd, vyxl_pooling_max, &src_md,
                      &dst_md, s.data(), k.data(), p.data(), p.data()),
            vyxl_success);
    // Creation takes an untyped pointer to the descriptor, so one loop serves both directions.
    // Backward gets no hint here.
    for (const void *d : {(const void *)&fd, (const void *)&bd}) {
        vyxl_primitive_desc_t pd;
        ASSERT_EQ(vyxl_primitive_desc_create(&pd, d, nullptr, eng().e, nullptr),
                vyxl_success);
        EXPECT_EQ(execute(pd, {}), vyxl_success);
        vyxl_primitive_desc_destroy(pd);
    }
}

// Statuses of pd creation for what the library does not compute.
TEST(Pooling, Refusals) {
    // p3 equals the kernel size, so the first or last window can miss the input altogether, and an
    // excluding average would then have no points to divide by.
    const dims_t s = {1, 1}, k = {3, 3}, p1 = {1, 1}, p3 = {3, 3};
    struct row_t {
        const char *name;
        // prop is read for forward rows only; rows with backward set ignore it.
        int alg, prop, sdt, ddt;
        dims_t pl, pr;
        post_t post;
        bool backward;
        vyxl_status_t expect;
    } rows[] = {
            {"sum post-op", vyxl_pooling_max, vyxl_forward_training, vyxl_f32, vyxl_f32,
                    p1, p1, post_sum, false, vyxl_unimplemented},
            {"f16 data", vyxl_pooling_max, vyxl_forward_inference, vyxl_f16, vyxl_f16,
                    p1, p1, no_post, false, vyxl_unimplemented},
            {"avg_np with a begin padding as large as the window",
                    vyxl_pooling_avg_exclude_padding, vyxl_forward_inference, vyxl_f32,
                    vyxl_f32, p3, p1, no_post, false, vyxl_unimplemented},
            {"avg_np with an end padding as large as the window",
                    vyxl_pooling_avg_exclude_padding, vyxl_forward_inference, vyxl_f32,
                    vyxl_f32, p1, p3, no_post, true, vyxl_unimplemented},
            {"avg_p with the same paddings", vyxl_pooling_avg_include_padding,
                    vyxl_forward_inference, vyxl_f32, vyxl_f32, p3, p1, no_post, false,
                    vyxl_success},
            {"backward with a post-op", vyxl_pooling_max, vyxl_backward_data, vyxl_f32,
                    vyxl_f32, p1, p1, post_linear, true, vyxl_unimplemented},
            {"backward in s8", vyxl_pooling_max, vyxl_backward_data, vyxl_s8, vyxl_s8,
                    p1, p1, no_post, true, vyxl_unimplemented},
    };
    for (const auto &r : rows) {
        const dims_t sd = {2, 16, 6, 6};
        // The output formula for kernel 3 and stride 1, so that the shapes are consistent:
        // paddings 1 and 1 give 6, paddings 3 and 1 give 8.
        dims_t dd = {2, 16, 6 - 3 + r.pl[0] + r.pr[0] + 1, 6 - 3 + r.pl[1] + r.pr[1] + 1};
        const auto src = md_tag(sd, r.sdt, vyxl_nchw), dst = md_tag(dd, r.ddt, vyxl_nchw);
        vyxl_pooling_desc_t d;
        const vyxl_status_t init = r.backward
                ? vyxl_pooling_backward_desc_init(&d, (vyxl_alg_kind_t)r.alg, &src,
                        &dst, s.data(), k.data(), r.pl.data(), r.pr.data())
                : vyxl_pooling_forward_desc_init(&d, (vyxl_prop_kind_t)r.prop,
                        (vyxl_alg_kind_t)r.alg, &src, &dst, s.data(), k.data(),
                        r.pl.data(), r.pr.data());
        // Initialisation must accept the row, so that the status checked below comes from
        // primitive descriptor creation.
        ASSERT_EQ(init, vyxl_success) << r.name;
        vyxl_memory_desc_t src1;
        vyxl_primitive_attr_t attr = make_attr(r.post, 4, 16, src1);
        vyxl_primitive_desc_t pd = nullptr;
        EXPECT_EQ(vyxl_primitive_desc_create(&pd, &d, attr, eng().e, nullptr), r.expect)
                << r.name;
        if (pd) vyxl_primitive_desc_destroy(pd);
        if (attr) vyxl_primitive_attr_destroy(attr);
    }
    // A window of 2^40 x 2^40 points fits the descriptor's output formula
    // with paddings as large, but not the 32-bit window indices and sizes.
    {
        // (2 - 2^40 + 2^40 + 0) / 1 + 1 = 3 matches the destination, so the descriptor is
        // consistent. The kernel then has 2^80 points, a count that does not fit 64 bits either.
        const vyxl_dim_t big = (vyxl_dim_t)1 << 40;
        const dims_t kb = {big, big}, pb = {big, big}, p0 = {0, 0};
        const auto src = md_tag({1, 1, 2, 2}, vyxl_f32, vyxl_nchw);
        const auto dst = md_tag({1, 1, 3, 3}, vyxl_f32, vyxl_nchw);
        vyxl_pooling_desc_t d;
        ASSERT_EQ(vyxl_pooling_forward_desc_init(&d, vyxl_forward_inference,
                          vyxl_pooling_avg_include_padding, &src, &dst, s.data(),
                          kb.data(), pb.data(), p0.data()),
                vyxl_success);
        vyxl_primitive_desc_t pd = nullptr;
        EXPECT_EQ(vyxl_primitive_desc_create(&pd, &d, nullptr, eng().e, nullptr),
                vyxl_unimplemented);
    }
    // Output scales are not a pooling attribute.
    const auto src = md_tag({2, 16, 6, 6}, vyxl_f32, vyxl_nchw);
    const auto dst = md_tag({2, 16, 6, 6}, vyxl_f32, vyxl_nchw);
    vyxl_pooling_desc_t d;
    ASSERT_EQ(vyxl_pooling_forward_desc_init(&d, vyxl_forward_inference,
                      vyxl_pooling_max, &src, &dst, s.data(), k.data(), p1.data(),
                      p1.data()),
            vyxl_success);
    vyxl_primitive_attr_t attr;
    vyxl_primitive_attr_create(&attr);
    const float scale = 2.f;
    // Count 1 with mask 0 is one scale for the whole tensor.
    vyxl_primitive_attr_set_output_scales(attr, 1, 0, &scale);
    vyxl_primitive_desc_t pd = nullptr;
    EXPECT_EQ(vyxl_primitive_desc_create(&pd, &d, attr, eng().e, nullptr),
            vyxl_unimplemented);
    vyxl_primitive_attr_destroy(attr);
}

// Descriptor initialisation: shapes, algorithm and propagation checks.
TEST(Pooling, DescriptorInit) {
    // The zero sits in the first stride and in the second kernel entry, so the checks have to
    // cover more than one position.
    const dims_t s2 = {2, 2}, s0 = {0, 2}, k2 = {2, 2}, k0 = {2, 0}, p0 = {0, 0};
    const auto src = md_tag({2, 16, 8, 8}, vyxl_f32, vyxl_nchw);
    const auto dst = md_tag({2, 16, 4, 4}, vyxl_f32, vyxl_nchw);
    const auto dst_c = md_tag({2, 8, 4, 4}, vyxl_f32, vyxl_nchw);
    // With kernel 2, stride 2 and no padding, 8 gives (8 - 2) / 2 + 1 = 4, so a height of 5 is off
    // by one. This local shares its name with geom_t::dst_off but is a memory descriptor.
    const auto dst_off = md_tag({2, 16, 5, 4}, vyxl_f32, vyxl_nchw);
    const auto src2 = md_tag({2, 16}, vyxl_f32, vyxl_ab);
    const vyxl_dim_t rt = VYXL_RUNTIME_DIM_VAL;
    // A batch size left open until run time is expected to give unimplemented rather than invalid
    // arguments, unlike the malformed shapes above.
    const auto src_rt = md_tag({rt, 16, 8, 8}, vyxl_f32, vyxl_nchw);
    const auto dst_rt = md_tag({rt, 16, 4, 4}, vyxl_f32, vyxl_nchw);
    // Captured by reference in each row and reused by each call; only the returned status is
    // examined.
    vyxl_pooling_desc_t d;
    const auto F = vyxl_forward_training;
    const auto M = vyxl_pooling_max;
    struct row_t {
        const char *name;
        std::function<vyxl_status_t()> call;
        vyxl_status_t expect;
    } rows[] = {
            {"valid", [&] { return vyxl_pooling_forward_desc_init(&d, F, M, &src, &dst, s2.data(), k2.data(), p0.data(), p0.data()); }, vyxl_success},
            {"null right padding means the left one", [&] { return vyxl_pooling_forward_desc_init(&d, F, M, &src, &dst, s2.data(), k2.data(), p0.data(), nullptr); }, vyxl_success},
            {"unknown algorithm", [&] { return vyxl_pooling_forward_desc_init(&d, F, vyxl_lrn_across_channels, &src, &dst, s2.data(), k2.data(), p0.data(), p0.data()); }, vyxl_invalid_arguments},
            {"backward propagation on forward", [&] { return vyxl_pooling_forward_desc_init(&d, vyxl_backward_data, M, &src, &dst, s2.data(), k2.data(), p0.data(), p0.data()); }, vyxl_invalid_arguments},
            {"output size off", [&] { return vyxl_pooling_forward_desc_init(&d, F, M, &src, &dst_off, s2.data(), k2.data(), p0.data(), p0.data()); }, vyxl_invalid_arguments},
            {"channels differ", [&] { return vyxl_pooling_forward_desc_init(&d, F, M, &src, &dst_c, s2.data(), k2.data(), p0.data(), p0.data()); }, vyxl_invalid_arguments},
            {"zero stride", [&] { return vyxl_pooling_forward_desc_init(&d, F, M, &src, &dst, s0.data(), k2.data(), p0.data(), p0.data()); }, vyxl_invalid_arguments},
            {"zero window", [&] { return vyxl_pooling_forward_desc_init(&d, F, M, &src, &dst, s2.data(), k0.data(), p0.data(), p0.data()); }, vyxl_invalid_arguments},
            {"no spatial dimension", [&] { return vyxl_pooling_forward_desc_init(&d, F, M, &src2, &src2, s2.data(), k2.data(), p0.data(), p0.data()); }, vyxl_invalid_arguments},
            {"null kernel", [&] { return vyxl_pooling_backward_desc_init(&d, M, &src, &dst, s2.data(), nullptr, p0.data(), p0.data()); }, vyxl_invalid_arguments},
            {"run-time batch forward", [&] { return vyxl_pooling_forward_desc_init(&d, F, M, &src_rt, &dst_rt, s2.data(), k2.data(), p0.data(), p0.data()); }, vyxl_unimplemented},
            {"run-time batch backward", [&] { return vyxl_pooling_backward_desc_init(&d, M, &src_rt, &dst_rt, s2.data(), k2.data(), p0.data(), p0.data()); }, vyxl_unimplemented},
    };
    for (const auto &r : rows)
        EXPECT_EQ(r.call(), r.expect) << r.name;
}

} // namespace
} // namespace pool_test
