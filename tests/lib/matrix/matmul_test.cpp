// Matmul implementations against a naive loop, exact with integer data:
// shapes, batch broadcast, transposed operands through strides, bias
// masks, output scales, post-ops, run-time sizes and strides, 8-bit
// sources with zero points, and the requests that must be refused.
#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cpu/cpu_impls.hpp"
#include "lib_tester.hpp"

namespace vyxl {
namespace lib {
namespace test {
namespace {

// Multiplies integer-valued matrices through several implementations and compares the results with
// a plain loop, with no tolerance. In the table tests a row becomes memory descriptors and
// attributes, then an operation descriptor, then a primitive made by the create function under
// test, which finally runs on filled tensors. The expected value follows the order the attributes
// imply: product sum, bias, output scale, ReLU, then the sum post-op or destination zero point,
// then rounding. An attribute added on one side needs the same step at the same place in the loop.
// The last test stops at primitive creation and expects a refusal.
constexpr dim_t RT = VYXL_RUNTIME_DIM_VAL;

// Row-major dims, or the last two dimensions swapped in memory.
md_t mat_md(dim_t B, dim_t R, dim_t C, int nd, int dt, bool trans,
        dim_t ld = 0) {
    if (nd == 2) {
        // Element (r, c) lies at r + c * ld, so a 6 x 4 matrix gets strides {1, 6}: neighbours in
        // a column are adjacent, and a step along a row jumps 6. The logical dims stay {R, C};
        // only the strides tell an implementation that the operand is transposed.
        if (trans) return strides_md({R, C}, dt, {1, ld ? ld : R});
        return strides_md({R, C}, dt, {ld ? ld : C, 1});
    }
    // The batch stride is one whole dense matrix, R * C. ld has no effect in this branch; a padded
    // 3-D matrix is available only in the row-major form below.
    if (trans) return strides_md({B, R, C}, dt, {R * C, 1, R});
    return strides_md({B, R, C}, dt, {R * (ld ? ld : C), ld ? ld : C, 1});
}

// One row of the f32 table. Bs and Bw are the batch sizes of source and weights; they must be
// equal unless one is 1, which is then broadcast. With nd 2 both must be 1, because the
// descriptors drop the batch but the checking loop still runs over it.
struct mm_case_t {
    const char *name;
    int nd;
    dim_t Bs, Bw, M, K, N;
    bool src_t, wei_t;
    dim_t ld_dst; // 0: dense
    // Bit d set means the bias has the full size in dimension d, otherwise size 1. The bits count
    // from the first dimension of the nd in use, so a per-column bias is mask 2 in 2-D but mask 4
    // in 3-D.
    int bias_mask; // -1: no bias
    int oscale; // 0 none, 1 common, 2 per column, 3 run-time common,
                // 4 run-time per column
    bool relu, sum;
};

// The epilogue flags are spread over the shapes, not crossed with them. In k_zero the inner
// dimension is empty, so the product is zero and the destination must equal the bias, not keep its
// old contents.
const mm_case_t f32_cases[] = {
        {"plain_2d", 2, 1, 1, 7, 9, 5, false, false, 0, -1, 0, false, false},
        {"src_transposed", 2, 1, 1, 6, 4, 5, true, false, 0, -1, 0, false, false},
        {"wei_transposed", 2, 1, 1, 6, 4, 5, false, true, 0, 2, 0, false, false},
        {"dst_strided", 2, 1, 1, 5, 3, 4, false, false, 7, 3, 1, false, false},
        {"bias_full_scale_col", 2, 1, 1, 4, 8, 6, false, false, 0, 3, 2, true,
                false},
        {"batch", 3, 3, 3, 4, 5, 6, false, false, 0, 4, 0, false, false},
        {"batch_bcast_wei", 3, 4, 1, 3, 5, 2, false, false, 0, 7, 0, false,
                true},
        {"batch_wei_transposed", 3, 3, 3, 3, 5, 2, false, true, 0, 1, 4, false,
                false},
        {"runtime_common_sum", 2, 1, 1, 3, 2, 3, false, false, 0, -1, 3, true,
                true},
        {"k_zero", 2, 1, 1, 2, 0, 3, false, false, 0, 2, 0, false, false},
        {"large_batched", 3, 20, 20, 17, 33, 19, true, false, 0, -1, 0, false,
                false},
        // Enough work for several threads: row tiles that cut batches, and
        // column tiles when the rows are few, each with an epilogue.
        {"tiles_cut_batches", 3, 5, 5, 41, 128, 96, false, false, 0, 4, 2,
                true, false},
        {"tiles_split_columns", 2, 1, 1, 8, 300, 1990, false, true, 0, 3, 1,
                false, false},
        {"tiles_bcast_wei_src_transposed", 3, 9, 1, 70, 64, 130, true, false,
                0, -1, 0, false, false},
        // One product the GEMM's threads share, its epilogue run on the
        // blocks of C as they are finished.
        {"epilogue_in_gemm_blocks", 2, 1, 1, 1000, 64, 520, false, false, 0, 3,
                2, true, false},
};

// The table on an implementation, with sources and weights of type in_dt
// (f32 or brain-float: the integers filled are exact in either) and an
// f32 destination.
void check_f32(pd_create_f create, const char *impl, int in_dt = vyxl_f32) {
    for (const mm_case_t &c : f32_cases) {
        SCOPED_TRACE(std::string(impl) + "/" + c.name);
        // With at most one side broadcast, the larger batch is the destination's: 4 and 1 give 4.
        const dim_t B = std::max(c.Bs, c.Bw);
        const md_t src_md = mat_md(c.Bs, c.M, c.K, c.nd, in_dt, c.src_t);
        const md_t wei_md = mat_md(c.Bw, c.K, c.N, c.nd, in_dt, c.wei_t);
        const md_t dst_md = mat_md(B, c.M, c.N, c.nd, vyxl_f32, false, c.ld_dst);
        md_t bias_md {};
        const dim_t full[3] = {B, c.M, c.N};
        // In 2-D the pointer skips the batch, so fd[0] is M and fd[1] is N, and the mask bits line
        // up with the descriptor's dimensions.
        const dim_t *fd = c.nd == 3 ? full : full + 1;
        if (c.bias_mask >= 0) {
            std::vector<dim_t> bd(c.nd);
            // For example, mask 1 in batch_wei_transposed gives {3, 1, 1}, one value per batch,
            // while mask 3 in bias_full_scale_col gives {4, 6}, one value per destination element.
            for (int d = 0; d < c.nd; ++d)
                bd[d] = (c.bias_mask >> d) & 1 ? fd[d] : 1;
            bias_md = tag_md(bd, vyxl_f32, c.nd == 3 ? vyxl_abc : vyxl_ab);
        }
        std::vector<float> sc(c.N);
        // The scales are powers of two, so multiplying a small integer by them loses no bits and
        // the comparison can stay exact. The repeating pattern of three makes a scale applied to
        // the wrong column show up.
        for (dim_t n = 0; n < c.N; ++n)
            sc[n] = (n % 3 == 0) ? 0.5f : (n % 3 == 1 ? 2.f : 1.f);
        const float common = 2.f;
        attr_builder_t ab;
        // This placeholder marks the scale as unknown at creation; the real values arrive at
        // execution in scales_m. In mode 4 the attribute therefore holds a single placeholder with
        // the column mask, though N values are passed later.
        const float rt = VYXL_RUNTIME_F32_VAL_REP.f;
        // Columns are the last dimension, so the mask is 2 in 2-D and 4 in 3-D.
        const int col_mask = 1 << (c.nd - 1);
        if (c.oscale == 1) ab.oscales(1, 0, &common);
        if (c.oscale == 2) ab.oscales(c.N, col_mask, sc.data());
        if (c.oscale == 3) ab.oscales(1, 0, &rt);
        if (c.oscale == 4) ab.oscales(1, col_mask, &rt);
        // Post-ops apply in the order they are appended: ReLU works on the scaled result, and the
        // sum then adds half the old destination. Swapping these two lines would change the
        // expected values below.
        if (c.relu) ab.eltwise(vyxl_eltwise_relu, 0.f, 0.f);
        if (c.sum) ab.sum(0.5f);

        vyxl_matmul_desc_t od;
        ASSERT_EQ(vyxl_matmul_desc_init(&od, &src_md, &wei_md,
                          c.bias_mask >= 0 ? &bias_md : nullptr, &dst_md),
                vyxl_success);
        std::unique_ptr<pd_t> pd;
        ASSERT_EQ(make_pd(create, &od, ab.get(), pd), vyxl_success);

        // scales_m has N elements only for run-time per-column scales and one otherwise. It is
        // passed on each run, including those whose scales are fixed at creation or absent.
        tensor_t src(src_md), wei(wei_md), dst(dst_md), scales_m(tag_md(
                {c.oscale == 4 ? c.N : 1}, vyxl_f32, vyxl_a));
        src.fill(1, -4, 4);
        wei.fill(2, -4, 4);
        dst.fill(3, -8, 8);
        for (dim_t n = 0; n < scales_m.nelems(); ++n)
            scales_m.set_l(n, c.oscale == 4 ? sc[n] : common);
        std::unique_ptr<tensor_t> bias;
        if (c.bias_mask >= 0) {
            bias.reset(new tensor_t(bias_md));
            bias->fill(4, -8, 8);
        }
        // The run overwrites dst, while the sum post-op needs what was there before, so the old
        // values are saved first.
        std::vector<float> old(dst.nelems());
        for (dim_t l = 0; l < dst.nelems(); ++l)
            old[l] = dst.get_l(l);
        std::map<int, vyxl_memory *> args {{VYXL_ARG_SRC, src.mem()},
                {VYXL_ARG_WEIGHTS, wei.mem()}, {VYXL_ARG_DST, dst.mem()},
                {VYXL_ARG_ATTR_OUTPUT_SCALES, scales_m.mem()}};
        if (bias) args[VYXL_ARG_BIAS] = bias->mem();
        ASSERT_EQ(run(*pd, args), vyxl_success);

        for (dim_t b = 0; b < B; ++b)
            for (dim_t m = 0; m < c.M; ++m)
                for (dim_t n = 0; n < c.N; ++n) {
                    // A broadcast operand has just one matrix, so its batch index stays 0 whatever
                    // b is.
                    const dim_t bs = c.Bs == 1 ? 0 : b, bw = c.Bw == 1 ? 0 : b;
                    float acc = 0.f;
                    // get_l takes a logical row-major index, whatever the strides, so one formula
                    // serves dense, transposed and padded operands. In batch_bcast_wei at b 2, m
                    // 1, k 3 the source index is (2 * 3 + 1) * 5 + 3 = 38, while the weights use
                    // row 3 of their only matrix.
                    for (dim_t k = 0; k < c.K; ++k)
                        acc += src.get_l((bs * c.M + m) * c.K + k)
                                * wei.get_l((bw * c.K + k) * c.N + n);
                    if (bias) {
                        const dim_t idx[3] = {b, m, n};
                        const dim_t *ix = c.nd == 3 ? idx : idx + 1;
                        dim_t l = 0;
                        // Folds the position into a row-major index over the bias's own dims,
                        // where dimensions of size 1 add nothing. For dims {3, 1, 1} at b 2, m 1,
                        // n 1, l goes 2, 2, 2; for {1, 1, 6} it ends as n.
                        for (int d = 0; d < c.nd; ++d)
                            l = l * bias_md.dims[d]
                                    + (bias_md.dims[d] == 1 ? 0 : ix[d]);
                        acc += bias->get_l(l);
                    }
                    // The scale covers the bias too, since the bias is already in acc. With scale
                    // 2, ReLU and sum, an acc of -6 becomes -12, then 0, and an old value of 4
                    // makes the result 2.
                    if (c.oscale == 1 || c.oscale == 3) acc *= common;
                    if (c.oscale == 2 || c.oscale == 4) acc *= sc[n];
                    if (c.relu) acc = acc > 0 ? acc : 0.f;
                    const dim_t l = (b * c.M + m) * c.N + n;
                    if (c.sum) acc += 0.5f * old[l];
                    // A mismatch returns from check_f32 at once, so the rows after the failing one
                    // are not run.
                    ASSERT_EQ(dst.get_l(l), acc)
                            << "at b " << b << " m " << m << " n " << n;
                }
    }
}

TEST(Matmul, F32TableGemm) {
    check_f32(gemm_matmul_create, "gemm_matmul");
}

TEST(Matmul, F32TableGeneric) {
    check_f32(generic_matmul_create, "generic_matmul");
}

// The brain-float GEMM into an f32 destination: written in place (dense or
// strided, the epilogue run on it there) or through its tiles (a sum
// post-op), at whatever level the library runs.
TEST(Matmul, BrainFloatF32Table) {
    check_f32(bf16_matmul_create, "bf16_matmul", vyxl_bf16);
}

// One primitive with run-time rows and strides serves every M.
TEST(Matmul, RuntimeRowsAndStrides) {
    const dim_t K = 6, N = 5;
    // Both the row count and the row stride are left open; K and N are fixed at creation, so only
    // these two may vary between runs.
    const md_t src_md = strides_md({RT, K}, vyxl_f32, {RT, 1});
    const md_t wei_md = tag_md({K, N}, vyxl_f32, vyxl_ab);
    const md_t dst_md = strides_md({RT, N}, vyxl_f32, {RT, 1});
    vyxl_matmul_desc_t od;
    ASSERT_EQ(vyxl_matmul_desc_init(&od, &src_md, &wei_md, nullptr, &dst_md),
            vyxl_success);
    for (pd_create_f create : {gemm_matmul_create, generic_matmul_create}) {
        std::unique_ptr<pd_t> pd;
        ASSERT_EQ(make_pd(create, &od, attr_t(), pd), vyxl_success);
        // The primitive is created before this loop and reused. M grows and then shrinks, so
        // anything kept from an earlier run with other sizes would spoil a later result.
        for (dim_t M : {1, 100, 7}) {
            SCOPED_TRACE(std::string(pd->name()) + " M " + std::to_string(M));
            // For M 7 the source rows are 9 elements apart instead of 6, so the stride has to be
            // taken from the memory passed in, not derived from K.
            const dim_t lda = M == 7 ? K + 3 : K;
            tensor_t src(strides_md({M, K}, vyxl_f32, {lda, 1}));
            tensor_t wei(wei_md), dst(tag_md({M, N}, vyxl_f32, vyxl_ab));
            src.fill(5, -4, 4);
            wei.fill(6, -4, 4);
            ASSERT_EQ(run(*pd, {{VYXL_ARG_SRC, src.mem()},
                                      {VYXL_ARG_WEIGHTS, wei.mem()},
                                      {VYXL_ARG_DST, dst.mem()}}),
                    vyxl_success);
            for (dim_t m = 0; m < M; ++m)
                for (dim_t n = 0; n < N; ++n) {
                    float acc = 0.f;
                    for (dim_t k = 0; k < K; ++k)
                        acc += src.get_l(m * K + k) * wei.get_l(k * N + n);
                    ASSERT_EQ(dst.get_l(m * N + n), acc) << m << "," << n;
                }
        }
        // A memory whose sizes contradict the fixed ones is refused.
        tensor_t src(tag_md({2, K + 1}, vyxl_f32, vyxl_ab));
        // Weights and destination fit the primitive, and two rows would be allowed, which leaves
        // the source's 7 columns against the fixed 6 as the reason for the refusal.
        tensor_t wei(wei_md), dst(tag_md({2, N}, vyxl_f32, vyxl_ab));
        EXPECT_EQ(run(*pd, {{VYXL_ARG_SRC, src.mem()},
                                  {VYXL_ARG_WEIGHTS, wei.mem()},
                                  {VYXL_ARG_DST, dst.mem()}}),
                vyxl_invalid_arguments);
    }
}

// One row of the 8-bit table; the weights are s8 throughout. Zero points are subtracted from
// source and weights before multiplying, and the destination's is added after scale and ReLU.
struct int8_case_t {
    const char *name;
    int sdt, ddt;
    int32_t zp_src, zp_wei, zp_dst;
    bool runtime_zp;
    float scale;
    bool relu;
    int bias_dt; // 0: none
};

// In the first row ReLU has to come before the destination zero point: a sum of -10 is scaled to
// -5, clamped to 0 and stored as 40, where the other order would store 35. In the last row the
// source zero point, 300, lies outside the u8 range, so the differences do not fit in 8 bits.
const int8_case_t int8_cases[] = {
        {"u8_u8_relu_before_zp", vyxl_u8, vyxl_u8, 3, 0, 40, false, 0.5f, true,
                vyxl_f32},
        {"u8_s8_all_zp_runtime", vyxl_u8, vyxl_s8, 2, -1, -5, true, 1.f, false,
                0},
        {"s8_s32_wei_zp", vyxl_s8, vyxl_s32, 0, 2, 0, false, 1.f, false,
                vyxl_s32},
        {"s8_f32_scale", vyxl_s8, vyxl_f32, -3, 0, 0, false, 0.25f, false, 0},
        {"u8_u8_saturate_and_ties", vyxl_u8, vyxl_u8, 0, 0, 128, false, 0.5f,
                false, 0},
        {"u8_big_zero_point", vyxl_u8, vyxl_s32, 300, 0, 0, false, 1.f, false,
                0},
};

TEST(Matmul, Int8Table) {
    const dim_t M = 9, K = 13, N = 7;
    for (pd_create_f create : {int8_matmul_create, generic_matmul_create})
        for (const int8_case_t &c : int8_cases) {
            const md_t src_md = tag_md({M, K}, c.sdt, vyxl_ab);
            const md_t wei_md = tag_md({K, N}, vyxl_s8, vyxl_ab);
            const md_t dst_md = tag_md({M, N}, c.ddt, vyxl_ab);
            const md_t bias_md = tag_md({1, N}, c.bias_dt, vyxl_ab);
            attr_builder_t ab;
            // With run-time zero points all three arguments are marked, even if a value is 0, and
            // the values come from zs, zw and zd at execution. Otherwise a zero value leaves the
            // attribute untouched.
            auto zp = [&](int arg, int32_t v) {
                if (c.runtime_zp)
                    ab.zero_point_runtime(arg);
                else if (v != 0)
                    ab.zero_point(arg, v);
            };
            zp(VYXL_ARG_SRC, c.zp_src);
            zp(VYXL_ARG_WEIGHTS, c.zp_wei);
            zp(VYXL_ARG_DST, c.zp_dst);
            if (c.scale != 1.f) ab.oscales(1, 0, &c.scale);
            if (c.relu) ab.eltwise(vyxl_eltwise_relu, 0.f, 0.f);
            vyxl_matmul_desc_t od;
            ASSERT_EQ(vyxl_matmul_desc_init(&od, &src_md, &wei_md,
                              c.bias_dt ? &bias_md : nullptr, &dst_md),
                    vyxl_success);
            std::unique_ptr<pd_t> pd;
            ASSERT_EQ(make_pd(create, &od, ab.get(), pd), vyxl_success)
                    << c.name;
            SCOPED_TRACE(std::string(pd->name()) + "/" + c.name);
            tensor_t src(src_md), wei(wei_md), dst(dst_md), bias(bias_md);
            src.fill(7, c.sdt == vyxl_u8 ? 0 : -8, 8);
            wei.fill(8, -4, 4);
            if (c.bias_dt) bias.fill(9, -8, 8);
            // The case is picked by its name, so renaming the table row would silently drop this
            // data. Sources of 1 and 255 are both odd, so a column whose weights have an odd sum
            // gives odd products; half of that ends in .5 and tests ties, while the large values
            // push results beyond 0 to 255.
            if (std::string(c.name) == "u8_u8_saturate_and_ties")
                for (dim_t l = 0; l < src.nelems(); ++l)
                    src.set_l(l, l % 2 ? 255.f : 1.f);
            tensor_t zs(tag_md({1}, vyxl_s32, vyxl_a)),
                    zw(tag_md({1}, vyxl_s32, vyxl_a)),
                    zd(tag_md({1}, vyxl_s32, vyxl_a));
            zs.set_l(0, (float)c.zp_src);
            zw.set_l(0, (float)c.zp_wei);
            zd.set_l(0, (float)c.zp_dst);
            std::map<int, vyxl_memory *> args {{VYXL_ARG_SRC, src.mem()},
                    {VYXL_ARG_WEIGHTS, wei.mem()}, {VYXL_ARG_DST, dst.mem()},
                    {VYXL_ARG_ATTR_ZERO_POINTS | VYXL_ARG_SRC, zs.mem()},
                    {VYXL_ARG_ATTR_ZERO_POINTS | VYXL_ARG_WEIGHTS, zw.mem()},
                    {VYXL_ARG_ATTR_ZERO_POINTS | VYXL_ARG_DST, zd.mem()}};
            if (c.bias_dt) args[VYXL_ARG_BIAS] = bias.mem();
            ASSERT_EQ(run(*pd, args), vyxl_success);
            for (dim_t m = 0; m < M; ++m)
                for (dim_t n = 0; n < N; ++n) {
                    // The sum fits easily: the largest magnitude comes from the zero point of 300,
                    // at most 13 * 300 * 4 = 15600, which is also exact as a float.
                    int32_t acc = 0;
                    for (dim_t k = 0; k < K; ++k)
                        acc += ((int32_t)src.get_l(m * K + k) - c.zp_src)
                                * ((int32_t)wei.get_l(k * N + n) - c.zp_wei);
                    float v = (float)acc;
                    if (c.bias_dt) v += bias.get_l(n);
                    v *= c.scale;
                    if (c.relu) v = v > 0 ? v : 0.f;
                    v += (float)c.zp_dst;
                    ASSERT_EQ(dst.get_l(m * N + n), round_to(c.ddt, v))
                            << m << "," << n;
                }
        }
}

// Brain-float and 8-bit products on their GEMMs over shapes around the
// micro-tile (6 x 64), the k blocks (256 brain-float, 512 byte values) and
// the thread tiles, with every destination type and the epilogues (bias,
// scales common and per column, zero points, ReLU), against a naive loop:
// small integers keep the sums exact, so only the final rounding (to the
// destination type, ties to even) matters and must agree exactly.
struct lowp_case_t {
    const char *name;
    int sdt, ddt, bias_dt; // bias 0: none
    // B above 1 makes the case 3-D. Source and weights then both have B matrices; this table has
    // no broadcast.
    dim_t B, M, K, N;
    bool src_t, wei_t;
    int scales; // 0 none, 1 common 0.5, 2 per column
    int32_t zp_src, zp_wei, zp_dst;
    bool relu;
};

// Several sizes sit just past a block limit, to reach the remainder code: 515 = 512 + 3 and 257 =
// 256 + 1 in K, 65 = 64 + 1 in N, 7 = 6 + 1 in M.
const lowp_case_t lowp_cases[] = {
        {"u8_u8_edges_ties_zero_points", vyxl_u8, vyxl_u8, 0, 1, 7, 515, 65,
                false, false, 1, 3, 0, 10, false},
        {"s8_f32_bias_scales_per_column", vyxl_s8, vyxl_f32, vyxl_f32, 1, 13,
                33, 130, false, false, 2, -2, 1, 0, false},
        {"u8_s32_both_transposed", vyxl_u8, vyxl_s32, vyxl_s32, 1, 64, 70, 17,
                true, true, 0, 0, 0, 0, false},
        {"s8_s8_threads_relu", vyxl_s8, vyxl_s8, vyxl_u8, 1, 200, 300, 260,
                false, true, 1, 0, -1, -3, true},
        {"u8_u8_batched_src_transposed", vyxl_u8, vyxl_u8, vyxl_f32, 3, 31,
                129, 70, true, false, 2, 128, 0, 0, false},
        {"bf16_f32_edges", vyxl_bf16, vyxl_f32, vyxl_bf16, 1, 7, 257, 65,
                false, false, 0, 0, 0, 0, false},
        {"bf16_bf16_scales_per_column", vyxl_bf16, vyxl_bf16, vyxl_f32, 1, 13,
                40, 130, false, false, 2, 0, 0, 0, false},
        {"bf16_f32_threads_transposed", vyxl_bf16, vyxl_f32, 0, 1, 200, 300,
                260, true, true, 1, 0, 0, 0, true},
        {"bf16_bf16_batched", vyxl_bf16, vyxl_bf16, 0, 4, 9, 70, 33, false,
                true, 0, 0, 0, 0, false},
};

float bf16_round(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    // Rounds to the upper 16 bits, ties to even. Adding 0x7fff carries only when the lower half is
    // above 0x8000; the extra bit, set when the kept part is odd, makes an exact tie carry too. So
    // 257 (0x43808000) goes down to 256, and 259 (0x43818000) goes up to 260. A carry out of the
    // mantissa correctly raises the exponent.
    b = (b + 0x7fffu + ((b >> 16) & 1u)) & 0xffff0000u;
    std::memcpy(&v, &b, 4);
    return v;
}

TEST(Matmul, LowPrecisionGemmTable) {
    for (const lowp_case_t &c : lowp_cases) {
        const bool bf = c.sdt == vyxl_bf16;
        const int nd = c.B > 1 ? 3 : 2;
        const md_t src_md = mat_md(c.B, c.M, c.K, nd, c.sdt, c.src_t);
        const md_t wei_md
                = mat_md(c.B, c.K, c.N, nd, bf ? vyxl_bf16 : vyxl_s8, c.wei_t);
        const md_t dst_md = mat_md(c.B, c.M, c.N, nd, c.ddt, false);
        const md_t bias_md = nd == 3 ? tag_md({1, 1, c.N}, c.bias_dt, vyxl_abc)
                                     : tag_md({1, c.N}, c.bias_dt, vyxl_ab);
        std::vector<float> sc((size_t)c.N, 0.5f);
        // sc[0] is 0.5, which is also the value used as the common scale. These powers of two keep
        // the scaled values exact, so the only rounding is the final one.
        for (dim_t n = 0; n < c.N; ++n)
            sc[n] = n % 3 == 0 ? 0.5f : (n % 3 == 1 ? 0.25f : 1.f);
        attr_builder_t ab;
        if (c.scales == 1) ab.oscales(1, 0, sc.data());
        if (c.scales == 2) ab.oscales(c.N, 1 << (nd - 1), sc.data());
        if (c.zp_src) ab.zero_point(VYXL_ARG_SRC, c.zp_src);
        if (c.zp_wei) ab.zero_point(VYXL_ARG_WEIGHTS, c.zp_wei);
        if (c.zp_dst) ab.zero_point(VYXL_ARG_DST, c.zp_dst);
        if (c.relu) ab.eltwise(vyxl_eltwise_relu, 0.f, 0.f);
        vyxl_matmul_desc_t od;
        ASSERT_EQ(vyxl_matmul_desc_init(&od, &src_md, &wei_md,
                          c.bias_dt ? &bias_md : nullptr, &dst_md),
                vyxl_success)
                << c.name;
        std::unique_ptr<pd_t> pd;
        ASSERT_EQ(make_pd(bf ? bf16_matmul_create : int8_matmul_create, &od,
                          ab.get(), pd),
                vyxl_success)
                << c.name;
        tensor_t src(src_md), wei(wei_md), dst(dst_md), bias(bias_md);
        src.fill(11, c.sdt == vyxl_s8 ? -128 : 0, bf ? 8 : 255);
        if (bf) src.fill(11, -8, 8);
        wei.fill(12, bf ? -8 : -128, bf ? 8 : 127);
        if (c.bias_dt) bias.fill(13, -8, 8);
        ASSERT_EQ(run(*pd, {{VYXL_ARG_SRC, src.mem()},
                                  {VYXL_ARG_WEIGHTS, wei.mem()},
                                  {VYXL_ARG_DST, dst.mem()},
                                  {VYXL_ARG_BIAS, bias.mem()}}),
                vyxl_success)
                << c.name;
        // Values are read back from the tensors, so the expected results use what the stored types
        // really hold. The vectors are indexed in logical row-major order, so transposed cases
        // need no special handling.
        const std::vector<float> a = src.read(), w = wei.read(),
                                 bv = bias.read(), got = dst.read();
        int bad = 0;
        for (dim_t b = 0; b < c.B; ++b)
            for (dim_t m = 0; m < c.M; ++m)
                for (dim_t n = 0; n < c.N; ++n) {
                    // The largest sum possible, in the first row, is 515 * 252 * 128 = 16611840.
                    // This is below 2^24, so turning it into a float is still exact; larger K or
                    // zero points could break that.
                    int64_t acc = 0;
                    for (dim_t k = 0; k < c.K; ++k)
                        acc += (int64_t)(a[(b * c.M + m) * c.K + k] - c.zp_src)
                                * (int64_t)(w[(b * c.K + k) * c.N + n]
                                        - c.zp_wei);
                    float v = (float)acc;
                    if (c.bias_dt) v += bv[n];
                    if (c.scales) v *= c.scales == 1 ? sc[0] : sc[n];
                    if (c.relu) v = v > 0 ? v : 0.f;
                    // The zero point must be added before rounding, because an odd one changes
                    // which neighbour is even. With scale 0.5 and zero point -3, a sum of 5 gives
                    // 2.5 - 3 = -0.5, which rounds to 0; rounding first would give 2 - 3 = -1.
                    v += (float)c.zp_dst;
                    const float e = c.ddt == vyxl_bf16 ? bf16_round(v)
                                                       : round_to(c.ddt, v);
                    const float g = got[(b * c.M + m) * c.N + n];
                    // bad grows only on a mismatch, and at most three are reported per case. The
                    // failures are not fatal, so the remaining elements and cases are still
                    // checked.
                    if (g != e && bad++ < 3)
                        ADD_FAILURE() << c.name << " (" << pd->name()
                                      << ") at " << b << "," << m << "," << n
                                      << ": got " << g << ", expected " << e;
                }
    }
}

TEST(Matmul, Refusals) {
    const md_t f32_src = tag_md({4, 3}, vyxl_f32, vyxl_ab);
    const md_t f32_wei = tag_md({3, 2}, vyxl_f32, vyxl_ab);
    const md_t f32_dst = tag_md({4, 2}, vyxl_f32, vyxl_ab);
    const md_t bf_src = tag_md({4, 3}, vyxl_bf16, vyxl_ab);
    const md_t bf_wei = tag_md({3, 2}, vyxl_bf16, vyxl_ab);
    const md_t u8_src = tag_md({4, 3}, vyxl_u8, vyxl_ab);
    const md_t s8_wei = tag_md({3, 2}, vyxl_s8, vyxl_ab);
    const md_t rt_any = tag_md({RT, 3}, vyxl_f32, vyxl_format_tag_any);
    const md_t rt_dst = strides_md({RT, 2}, vyxl_f32, {RT, 1});
    const md_t blocked = tag_md({1, 4, 3}, vyxl_f32, tag_from_name("aBc16b"));
    const md_t wei3 = tag_md({1, 3, 2}, vyxl_f32, vyxl_abc);
    const md_t dst3 = tag_md({1, 4, 2}, vyxl_f32, vyxl_abc);
    const float s4[4] = {1.f, 2.f, 3.f, 4.f};
    attr_builder_t none, zp, row_scales, arg_scale, bad_count;
    zp.zero_point(VYXL_ARG_SRC, 1);
    // Four scales with mask 1 match the four rows, so the count is right and the per-row mask is
    // what must be refused.
    row_scales.oscales(4, 1, s4);
    arg_scale.scale(VYXL_ARG_SRC, 2.f);
    // Mask 2 asks for one scale per column, but the destination has two columns and three scales
    // are given.
    bad_count.oscales(3, 2, s4);
    // The rows hold pointers to the descriptors and to the builders' attributes declared above,
    // which must therefore outlive the loop.
    struct {
        const char *name;
        pd_create_f create;
        const md_t *src, *wei, *dst;
        const attr_t *attr;
    } rows[] = {
            {"gemm_bf16", gemm_matmul_create, &bf_src, &bf_wei, &f32_dst,
                    &none.get()},
            {"gemm_int8", gemm_matmul_create, &u8_src, &s8_wei, &f32_dst,
                    &none.get()},
            {"int8_f32", int8_matmul_create, &f32_src, &f32_wei, &f32_dst,
                    &none.get()},
            {"f32_zero_point", generic_matmul_create, &f32_src, &f32_wei,
                    &f32_dst, &zp.get()},
            {"row_scales", generic_matmul_create, &f32_src, &f32_wei, &f32_dst,
                    &row_scales.get()},
            {"per_arg_scale", generic_matmul_create, &f32_src, &f32_wei,
                    &f32_dst, &arg_scale.get()},
            {"scale_count", generic_matmul_create, &f32_src, &f32_wei,
                    &f32_dst, &bad_count.get()},
            {"runtime_any", generic_matmul_create, &rt_any, &f32_wei, &rt_dst,
                    &none.get()},
            {"gemm_blocked", gemm_matmul_create, &blocked, &wei3, &dst3,
                    &none.get()},
    };
    for (const auto &r : rows) {
        vyxl_matmul_desc_t od;
        // The descriptor itself must be accepted in these cases, so that the refusal is known to
        // come from the implementation when the primitive is created.
        ASSERT_EQ(vyxl_matmul_desc_init(&od, r.src, r.wei, nullptr, r.dst),
                vyxl_success)
                << r.name;
        std::unique_ptr<pd_t> pd;
        EXPECT_EQ(make_pd(r.create, &od, *r.attr, pd), vyxl_unimplemented)
                << r.name;
    }
}

} // namespace
} // namespace test
} // namespace lib
} // namespace vyxl
