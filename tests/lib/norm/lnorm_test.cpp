// Layer normalization through the flat interface: flags, directions, data
// types, row layouts and statistics descriptors against the reference, bit
// for bit; the descriptors reported; refusals; thread-count independence.
#include <omp.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "norm_support.hpp"

namespace norm_test {
namespace {


enum stat_kind_t { stat_null, stat_any, stat_given };

struct row_t {
    const char *name;
    vyxl_memory_desc_t data; // f32; the data type is set per case
    stat_kind_t stat;
    int stat_tag;
    const char *impl;
};

std::vector<row_t> rows() {
    return {
            {"2-D, C 17, no statistics descriptor", md_tag({5, 17}, vyxl_ab), stat_null, 0, "dense_lnorm"},
            {"3-D, plain statistics", md_tag({2, 3, 16}, vyxl_abc), stat_given, vyxl_ab, "dense_lnorm"},
            {"3-D, statistics any", md_tag({2, 3, 16}, vyxl_abc), stat_any, 0, "dense_lnorm"},
            {"3-D, transposed statistics", md_tag({2, 3, 16}, vyxl_abc), stat_given, vyxl_ba, "dense_lnorm"},
            {"rows of one column", md_tag({4, 1}, vyxl_ab), stat_null, 0, "dense_lnorm"},
            {"one row of 64", md_tag({1, 64}, vyxl_ab), stat_null, 0, "dense_lnorm"},
            {"rows 8 apart", md_strides({3, 5}, {8, 1}), stat_null, 0, "dense_lnorm"},
            {"150 rows of 300", md_tag({150, 300}, vyxl_ab), stat_null, 0, "dense_lnorm"},
            {"generic, rows permuted", md_tag({2, 3, 16}, vyxl_bac), stat_null, 0, "generic_lnorm"},
            {"generic, columns strided", md_tag({2, 4, 5}, vyxl_acb), stat_null, 0, "generic_lnorm"},
            {"generic, blocked and padded", md_tag({2, 19, 3}, vyxl_aBc16b), stat_null, 0, "generic_lnorm"},
    };
}

// Rows per block of the scale-shift gradient's column sums where the
// library sums them by blocks (dense f32 rows at the AVX2 level, below the
// 512-bit core level); 0 where each column sums over all rows in order.
int64_t sum_block_rows(int64_t N, int64_t C, int dt, const char *impl) {
    const int isa = vyxl_get_effective_cpu_isa();
    const bool avx2 = isa == vyxl_cpu_isa_avx2 || isa == vyxl_cpu_isa_avx512_mic
            || isa == vyxl_cpu_isa_avx512_mic_4ops;
    if (!avx2 || dt != vyxl_f32 || std::string(impl) != "dense_lnorm") return 0;
    return (C > 2048 ? 8 : 16) * std::max<int64_t>(1, N / 4096);
}

// The reference backward with the scale-shift gradient summed by blocks
// of `block` rows (0: all rows in order): each block's over its rows in
// order, then the blocks' in a pairwise tree, whose node over blocks
// [b0, b0 + n) (n a power of two) adds its halves, or is its left half
// where the right one holds no block.
void ref_bwd(const lnorm_ref_t &ref, int64_t block, const std::vector<float> &src,
        const std::vector<float> &mean, const std::vector<float> &var,
        const std::vector<float> &ss, const std::vector<float> &ddst, bool weights,
        std::vector<float> &dsrc, std::vector<float> &dss) {
    ref.bwd(src, mean, var, ss, ddst, weights, dsrc, dss);
    const int64_t N = ref.N, C = ref.C;
    if (!weights || !ref.use_ss || block == 0 || N <= block) return;
    const int64_t nb = (N + block - 1) / block;
    std::vector<std::vector<float>> part((size_t)nb, std::vector<float>(2 * C));
    for (int64_t b = 0; b < nb; ++b) {
        const int64_t r0 = b * block, n = std::min(block, N - r0);
        const auto rows = [&](const std::vector<float> &v, int64_t per) {
            return std::vector<float>(v.begin() + r0 * per, v.begin() + (r0 + n) * per);
        };
        lnorm_ref_t one = ref;
        one.N = n;
        std::vector<float> dx((size_t)(n * C));
        one.bwd(rows(src, C), rows(mean, 1), rows(var, 1), ss, rows(ddst, C), true, dx,
                part[b]);
    }
    const std::function<std::vector<float>(int64_t, int64_t)> node = [&](int64_t b0,
                                                                           int64_t n) {
        if (n == 1) return part[b0];
        std::vector<float> sum = node(b0, n / 2);
        if (b0 + n / 2 < nb) {
            const std::vector<float> right = node(b0 + n / 2, n / 2);
            for (size_t j = 0; j < sum.size(); ++j)
                sum[j] += right[j];
        }
        return sum;
    };
    int64_t all = 1;
    while (all < nb)
        all *= 2;
    dss = node(0, all);
}

vyxl_memory_desc_t with_dt(vyxl_memory_desc_t md, int dt) {
    md.data_type = (vyxl_data_type_t)dt;
    return md;
}

// The backward on its seven arguments.
vyxl_status_t execute_bwd(vyxl_primitive_desc_t bpd, const mem_t &src,
        const mem_t &mean, const mem_t &var, const mem_t &ss, const mem_t &ddst,
        const mem_t &dsrc, const mem_t &dss) {
    return execute(bpd, {{VYXL_ARG_SRC, src.m}, {VYXL_ARG_MEAN, mean.m},
                                {VYXL_ARG_VARIANCE, var.m}, {VYXL_ARG_SCALE_SHIFT, ss.m},
                                {VYXL_ARG_DIFF_DST, ddst.m}, {VYXL_ARG_DIFF_SRC, dsrc.m},
                                {VYXL_ARG_DIFF_SCALE_SHIFT, dss.m}});
}

void run_case(const row_t &row, dir_t dir, unsigned flags, int dt, bool inplace) {
    const std::string what = std::string(row.name) + ", " + dir_name[dir]
            + ", flags " + (flags & G ? "G" : "") + (flags & S ? "S" : "")
            + (dt == vyxl_bf16 ? ", bf16" : ", f32") + (inplace ? ", in place" : "");
    const bool fwd = dir == fwd_d || dir == fwd_i;
    const dims_t dims = dims_of(row.data);
    const int64_t C = dims.back(), N = nelems(dims) / C;
    std::vector<float> src((size_t)(N * C)), mean(N), var(N), ss(2 * C);
    for (int64_t r = 0; r < N; ++r) {
        if (flags & G) {
            for (int64_t j = 0; j < C; ++j)
                src[r * C + j] = (float)((r * C + j) * 7 % 65) - 32;
            mean[r] = (float)(r % 5) - 2;
            var[r] = 0.5f * (float)(r % 4);
        } else {
            ASSERT_TRUE(fill_exact_group(src, r, C, dt,
                    [&](int64_t i) { return r * C + i; }, mean[r], var[r]))
                    << what;
        }
    }
    for (int64_t j = 0; j < C; ++j) {
        ss[j] = 0.125f * (float)(1 << (j % 7)) * (1.f + (float)j / 37.f);
        ss[C + j] = (float)(j % 3 - 1) * ss[j] * 0.015625f;
    }
    for (auto &v : src)
        v = round_to(dt, v);
    const lnorm_ref_t ref {N, C, eps, bool(flags & G), bool(flags & S)};

    const auto data = with_dt(row.data, dt);
    dims_t stat_dims(dims.begin(), dims.end() - 1);
    vyxl_memory_desc_t stat_md = row.stat == stat_given
            ? md_tag(stat_dims, row.stat_tag)
            : md_tag(stat_dims, vyxl_format_tag_any);
    const vyxl_memory_desc_t *stat = row.stat == stat_null ? nullptr : &stat_md;
    vyxl_layer_normalization_desc_t fd;
    ASSERT_EQ(vyxl_layer_normalization_forward_desc_init(&fd,
                      dir == fwd_i ? vyxl_forward_inference : vyxl_forward_training,
                      &data, stat, eps, flags),
            vyxl_success)
            << what;
    vyxl_status_t st;
    vyxl_primitive_desc_t fpd = make_pd(&fd, nullptr, nullptr, &st);
    ASSERT_EQ(st, vyxl_success) << what;
    std::unique_ptr<vyxl_primitive_desc, decltype(&vyxl_primitive_desc_destroy)>
            fpd_guard(fpd, vyxl_primitive_desc_destroy);
    EXPECT_EQ(impl_name(fpd), row.impl) << what;

    mem_t src_m(data), mean_m(arg_md(fpd, VYXL_ARG_MEAN)),
            var_m(arg_md(fpd, VYXL_ARG_VARIANCE)),
            ss_m(arg_md(fpd, VYXL_ARG_SCALE_SHIFT));
    const bool inplace_fwd = fwd && inplace;
    std::unique_ptr<mem_t> dst_own(inplace_fwd ? nullptr : new mem_t(data));
    const mem_t &dst_m = inplace_fwd ? src_m : *dst_own;
    write(src_m, src);
    if (flags & G) {
        write(mean_m, mean);
        write(var_m, var);
    }
    std::copy(ss.begin(), ss.end(), ss_m.f32());
    ASSERT_EQ(execute(fpd, {{VYXL_ARG_SRC, src_m.m}, {VYXL_ARG_DST, dst_m.m},
                      {VYXL_ARG_MEAN, mean_m.m}, {VYXL_ARG_VARIANCE, var_m.m},
                      {VYXL_ARG_SCALE_SHIFT, ss_m.m}}),
            vyxl_success)
            << what;
    std::vector<float> dst(src.size());
    ref.fwd(src, mean, var, ss, dst);
    if (!(flags & G)) {
        expect_same(what, "mean", read(mean_m), mean);
        expect_same(what, "variance", read(var_m), var);
    }
    expect_same(what, "dst", read(dst_m), dst, dt);
    EXPECT_TRUE(padding_is_zero(dst_m)) << what << ": dst padding";
    if (fwd) return;

    const auto diff_any = md_tag(dims, vyxl_format_tag_any, dt);
    vyxl_layer_normalization_desc_t bd;
    ASSERT_EQ(vyxl_layer_normalization_backward_desc_init(&bd,
                      dir == bwd_dw ? vyxl_backward : vyxl_backward_data,
                      &diff_any, &data, stat, eps, flags),
            vyxl_success)
            << what;
    vyxl_primitive_desc_t bpd = make_pd(&bd, nullptr, fpd, &st);
    ASSERT_EQ(st, vyxl_success) << what;
    std::unique_ptr<vyxl_primitive_desc, decltype(&vyxl_primitive_desc_destroy)>
            bpd_guard(bpd, vyxl_primitive_desc_destroy);
    EXPECT_EQ(impl_name(bpd), row.impl) << what;
    const auto &diff = arg_md(bpd, VYXL_ARG_DIFF_DST);
    EXPECT_TRUE(vyxl_memory_desc_equal(&diff, &arg_md(bpd, VYXL_ARG_DIFF_SRC))) << what;
    mem_t ddst_m(diff), dss_m(arg_md(bpd, VYXL_ARG_DIFF_SCALE_SHIFT));
    std::unique_ptr<mem_t> dsrc_own(inplace ? nullptr : new mem_t(diff));
    const mem_t &dsrc_m = inplace ? ddst_m : *dsrc_own;
    const std::vector<float> ddst = grad_values(src.size());
    write(ddst_m, ddst);
    ASSERT_EQ(execute_bwd(bpd, src_m, mean_m, var_m, ss_m, ddst_m, dsrc_m, dss_m),
            vyxl_success)
            << what;
    std::vector<float> dsrc(src.size()), dss(2 * C);
    ref_bwd(ref, sum_block_rows(N, C, dt, row.impl), src, mean, var, ss, ddst,
            dir == bwd_dw, dsrc, dss);
    expect_same(what, "diff_src", read(dsrc_m), dsrc, dt);
    EXPECT_TRUE(padding_is_zero(dsrc_m)) << what << ": diff_src padding";
    if (dir == bwd_dw && (flags & S)) {
        const float *p = dss_m.f32();
        expect_same(what, "diff_scale_shift", std::vector<float>(p, p + 2 * C), dss);
    } else {
        EXPECT_EQ(dss_m.md.ndims, 0) << what << ": a scale-shift gradient";
    }
}

TEST(lnorm, MatchesReferenceInEveryConfiguration) {
    for (const auto &row : rows())
        for (int dir = fwd_d; dir <= bwd_dw; ++dir)
            for (unsigned flags : {0u, G, S, G | S})
                for (int dt : {vyxl_f32, vyxl_bf16})
                    for (bool inplace : {false, true})
                        run_case(row, (dir_t)dir, flags, dt, inplace);
}

// Rows whose backward moves more bytes than the caches keep (44 MB:
// beyond a last level of 40 MiB), where the source gradient may take other
// stores; rows of an odd length start at every alignment. One thread and
// three take the same sweep where the level has it (larger teams may keep
// these outputs in the caches where a machine reports a larger last level
// than it lists).
TEST(lnorm, LargeTensorsMatchReference) {
    const row_t big {"3500 rows of 1037", md_tag({3500, 1037}, vyxl_ab), stat_null, 0,
            "dense_lnorm"};
    const int all = omp_get_max_threads();
    for (int nthr : {1, 3, all}) {
        omp_set_num_threads(nthr);
        for (unsigned flags : {S, G})
            for (bool inplace : {false, true})
                run_case(big, bwd_dw, flags, vyxl_f32, inplace);
    }
    omp_set_num_threads(all);
}

TEST(lnorm, ReportsTheDescriptorsTheHarnessReads) {
    const dims_t dims {2, 3, 16};
    const auto data = md_tag(dims, vyxl_abc);
    const auto any = md_tag({2, 3}, vyxl_format_tag_any);
    const auto ba = md_tag({2, 3}, vyxl_ba);
    const auto plain = md_tag({2, 3}, vyxl_ab), ss = md_tag({2, 16}, vyxl_ab);
    struct case_t {
        const char *name;
        const vyxl_memory_desc_t *stat;
        int prop;
        int arg;
        vyxl_memory_desc_t expect;
    };
    const case_t cases[] = {
            {"no statistics descriptor: plain f32", nullptr, vyxl_forward_training, VYXL_ARG_MEAN, plain},
            {"statistics any: plain f32", &any, vyxl_forward_training, VYXL_ARG_VARIANCE, plain},
            {"statistics given: kept", &ba, vyxl_forward_inference, VYXL_ARG_MEAN, ba},
            {"scale-shift 2 x C", nullptr, vyxl_forward_training, VYXL_ARG_SCALE_SHIFT, ss},
            {"dst is the source layout", nullptr, vyxl_forward_training, VYXL_ARG_DST, data},
            {"diff scale-shift is the scale-shift", nullptr, vyxl_backward, VYXL_ARG_DIFF_SCALE_SHIFT, ss},
            {"diff_src follows the data", nullptr, vyxl_backward_data, VYXL_ARG_DIFF_SRC, data},
    };
    for (const auto &k : cases) {
        vyxl_layer_normalization_desc_t ld;
        const auto diff = md_tag(dims, vyxl_format_tag_any);
        const bool fwd = k.prop == vyxl_forward_training || k.prop == vyxl_forward_inference;
        ASSERT_EQ(fwd ? vyxl_layer_normalization_forward_desc_init(&ld, (vyxl_prop_kind_t)k.prop, &data, k.stat, eps, S)
                      : vyxl_layer_normalization_backward_desc_init(&ld, (vyxl_prop_kind_t)k.prop, &diff, &data, k.stat, eps, S),
                vyxl_success)
                << k.name;
        vyxl_status_t st;
        vyxl_primitive_desc_t pd = make_pd(&ld, nullptr, nullptr, &st);
        ASSERT_EQ(st, vyxl_success) << k.name;
        EXPECT_TRUE(vyxl_memory_desc_equal(&arg_md(pd, k.arg), &k.expect)) << k.name;
        vyxl_primitive_desc_destroy(pd);
    }
}

TEST(lnorm, DeclinesWhatItDoesNotCompute) {
    struct case_t {
        const char *name;
        dims_t dims;
        int dt, stat_dt;
        unsigned flags;
        bool post_op;
        vyxl_status_t expect;
    };
    const case_t cases[] = {
            {"bf16 with scale-shift", {4, 8}, vyxl_bf16, vyxl_f32, S, false, vyxl_success},
            {"fused ReLU", {4, 8}, vyxl_f32, vyxl_f32, vyxl_fuse_norm_relu, false, vyxl_unimplemented},
            {"one dimension", {8}, vyxl_f32, vyxl_f32, 0, false, vyxl_unimplemented},
            {"s32 statistics", {4, 8}, vyxl_f32, vyxl_s32, 0, false, vyxl_unimplemented},
            {"u8 data", {4, 8}, vyxl_u8, vyxl_f32, 0, false, vyxl_unimplemented},
            {"element-wise post-op", {4, 8}, vyxl_f32, vyxl_f32, 0, true, vyxl_unimplemented},
    };
    for (const auto &k : cases) {
        const auto data = md_tag(k.dims, k.dims.size() == 1 ? vyxl_a : vyxl_ab, k.dt);
        const dims_t sd(k.dims.begin(), k.dims.end() - 1);
        vyxl_memory_desc_t stat;
        ASSERT_EQ(vyxl_memory_desc_init_by_tag(&stat, (int)sd.size(), sd.data(),
                          (vyxl_data_type_t)k.stat_dt, vyxl_format_tag_any),
                vyxl_success);
        vyxl_layer_normalization_desc_t ld;
        ASSERT_EQ(vyxl_layer_normalization_forward_desc_init(&ld, vyxl_forward_training, &data, &stat, eps, k.flags),
                vyxl_success)
                << k.name;
        vyxl_primitive_attr_t attr;
        vyxl_primitive_attr_create(&attr);
        if (k.post_op) {
            vyxl_post_ops_t ops;
            vyxl_post_ops_create(&ops);
            vyxl_post_ops_append_eltwise(ops, 1.f, vyxl_eltwise_relu, 0.f, 0.f);
            vyxl_primitive_attr_set_post_ops(attr, ops);
            vyxl_post_ops_destroy(ops);
        }
        vyxl_status_t st;
        vyxl_primitive_desc_t pd = make_pd(&ld, attr, nullptr, &st);
        EXPECT_EQ(st, k.expect) << k.name;
        vyxl_primitive_desc_destroy(pd);
        vyxl_primitive_attr_destroy(attr);
    }
}

// Empty tensors run as no-ops; statistics and gradients of no element are
// zeros, not the 0 / 0 of the formulas.
TEST(lnorm, EmptyTensors) {
    for (const dims_t &dims : {dims_t {0, 16}, dims_t {4, 0}}) {
        const std::string what = "dims " + std::to_string(dims[0]) + "x" + std::to_string(dims[1]);
        const auto data = md_tag(dims, vyxl_ab);
        vyxl_layer_normalization_desc_t fd, bd;
        ASSERT_EQ(vyxl_layer_normalization_forward_desc_init(&fd, vyxl_forward_training, &data, nullptr, eps, S), vyxl_success) << what;
        ASSERT_EQ(vyxl_layer_normalization_backward_desc_init(&bd, vyxl_backward, &data, &data, nullptr, eps, S), vyxl_success) << what;
        vyxl_status_t st;
        vyxl_primitive_desc_t fpd = make_pd(&fd, nullptr, nullptr, &st);
        ASSERT_EQ(st, vyxl_success) << what;
        vyxl_primitive_desc_t bpd = make_pd(&bd, nullptr, fpd, &st);
        ASSERT_EQ(st, vyxl_success) << what;
        mem_t x(data), y(data), mean(arg_md(fpd, VYXL_ARG_MEAN)),
                var(arg_md(fpd, VYXL_ARG_VARIANCE)),
                ss(arg_md(fpd, VYXL_ARG_SCALE_SHIFT)), dx(data),
                dss(arg_md(bpd, VYXL_ARG_DIFF_SCALE_SHIFT));
        EXPECT_EQ(execute(fpd, {{VYXL_ARG_SRC, x.m}, {VYXL_ARG_DST, y.m},
                          {VYXL_ARG_MEAN, mean.m}, {VYXL_ARG_VARIANCE, var.m},
                          {VYXL_ARG_SCALE_SHIFT, ss.m}}),
                vyxl_success)
                << what;
        EXPECT_EQ(execute(bpd, {{VYXL_ARG_SRC, x.m}, {VYXL_ARG_MEAN, mean.m},
                          {VYXL_ARG_VARIANCE, var.m}, {VYXL_ARG_SCALE_SHIFT, ss.m},
                          {VYXL_ARG_DIFF_DST, y.m}, {VYXL_ARG_DIFF_SRC, dx.m},
                          {VYXL_ARG_DIFF_SCALE_SHIFT, dss.m}}),
                vyxl_success)
                << what;
        for (int64_t r = 0; r < dims[0]; ++r) {
            EXPECT_EQ(mean.f32()[r], 0.f) << what;
            EXPECT_EQ(var.f32()[r], 0.f) << what;
        }
        for (int64_t j = 0; j < 2 * dims[1]; ++j)
            EXPECT_EQ(dss.f32()[j], 0.f) << what;
        vyxl_primitive_desc_destroy(fpd);
        vyxl_primitive_desc_destroy(bpd);
    }
}

// The backward on data whose sums round, so that every sum must run in the
// reference order: each row's over its columns, each column's over the
// rows (by blocks of rows, where the library sums so). Shapes of whole and
// partial groups of rows, blocks of columns with and without a tail,
// column counts that are powers of two and not, trees of blocks whose
// last is short or whose right halves hold no block, blocks of 8 and 32
// rows.
TEST(lnorm, BackwardSumsInTheReferenceOrder) {
    struct case_t {
        const char *name;
        dims_t dims;
    };
    const case_t cases[] = {
            {"3 groups of rows of 1024 columns", {24, 1024}},
            {"a group of 5 rows, 1000 columns", {13, 1000}},
            {"a group of one row, a tail of 5 columns", {9, 37}},
            {"3 columns", {8, 3}},
            {"64 columns, rows 4-D", {2, 3, 2, 64}},
            {"7 blocks of rows, the last short", {100, 64}},
            {"5 blocks of 8 rows of 2100 columns", {40, 2100}},
            {"257 blocks of 32 rows, the last short", {8200, 8}},
            // The blocks' sums added up the tree past whole vectors (2C = 74).
            {"5 blocks of rows of 37 columns", {70, 37}},
            {"3 blocks of 8 rows of 2051 columns", {24, 2051}},
    };
    for (const auto &k : cases)
        for (unsigned flags : {0u, S, G | S}) {
            const std::string what = std::string(k.name) + ", flags "
                    + (flags & G ? "G" : "") + (flags & S ? "S" : "");
            const int64_t C = k.dims.back(), N = nelems(k.dims) / C;
            const auto src = rounding_values((size_t)(N * C), 5);
            const auto ddst = rounding_values((size_t)(N * C), 6);
            std::vector<float> mean(N), var(N), ss(2 * C);
            for (int64_t r = 0; r < N; ++r) {
                mean[r] = src[r * C] * 0.375f;
                var[r] = 0.8125f + (float)(r % 7) * 0.3f;
            }
            for (int64_t j = 0; j < 2 * C; ++j)
                ss[j] = 0.75f + (float)(j % 11) * 0.0625f;
            const auto data = md_tag(k.dims, k.dims.size() == 4 ? vyxl_abcd : vyxl_ab);
            vyxl_layer_normalization_desc_t fd, bd;
            ASSERT_EQ(vyxl_layer_normalization_forward_desc_init(&fd,
                              vyxl_forward_training, &data, nullptr, eps, flags),
                    vyxl_success)
                    << what;
            ASSERT_EQ(vyxl_layer_normalization_backward_desc_init(&bd, vyxl_backward,
                              &data, &data, nullptr, eps, flags),
                    vyxl_success)
                    << what;
            vyxl_status_t st;
            vyxl_primitive_desc_t fpd = make_pd(&fd, nullptr, nullptr, &st);
            ASSERT_EQ(st, vyxl_success) << what;
            vyxl_primitive_desc_t bpd = make_pd(&bd, nullptr, fpd, &st);
            ASSERT_EQ(st, vyxl_success) << what;
            EXPECT_EQ(impl_name(bpd), std::string("dense_lnorm")) << what;
            mem_t src_m(data), ddst_m(data), dsrc_m(data),
                    mean_m(arg_md(bpd, VYXL_ARG_MEAN)),
                    var_m(arg_md(bpd, VYXL_ARG_VARIANCE)),
                    ss_m(arg_md(bpd, VYXL_ARG_SCALE_SHIFT)),
                    dss_m(arg_md(bpd, VYXL_ARG_DIFF_SCALE_SHIFT));
            write(src_m, src);
            write(ddst_m, ddst);
            write(mean_m, mean);
            write(var_m, var);
            if (flags & S) std::copy(ss.begin(), ss.end(), ss_m.f32());
            EXPECT_EQ(execute_bwd(bpd, src_m, mean_m, var_m, ss_m, ddst_m, dsrc_m, dss_m),
                    vyxl_success)
                    << what;
            std::vector<float> dsrc(src.size()), dss(2 * C);
            const lnorm_ref_t ref {N, C, eps, bool(flags & G), bool(flags & S)};
            ref_bwd(ref, sum_block_rows(N, C, vyxl_f32, "dense_lnorm"), src, mean, var,
                    ss, ddst, true, dsrc, dss);
            expect_same(what, "diff_src", read(dsrc_m), dsrc);
            if (flags & S) {
                const float *d = dss_m.f32();
                expect_same(what, "diff_scale_shift", std::vector<float>(d, d + 2 * C), dss);
            }
            vyxl_primitive_desc_destroy(fpd);
            vyxl_primitive_desc_destroy(bpd);
        }
}

// The dense f32 forward's output pass goes by pairs of vectors (asking
// for the next row's lines meanwhile), then a vector, then a part: rows of
// pairs alone, of a pair and a vector, of pairs, a vector and a part, of a
// part alone; on one thread and on teams of three and seven, where each
// thread's rows have a next row but the last. The last two shapes are
// large enough for the whole team; the last has fewer rows than seven
// threads, one row a thread.
TEST(lnorm, ForwardRowsMatchReference) {
    const struct {
        const char *name;
        dims_t dims;
    } shapes[] = {
            {"rows of 32", {24, 32}},
            {"rows of 24", {24, 24}},
            {"rows of 1037", {30, 1037}},
            {"rows of 5", {12, 5}},
            {"256 rows of 520", {256, 520}},
            {"6 rows of 44000", {6, 44000}},
    };
    const int all = omp_get_max_threads();
    for (int nthr : {1, 3, 7}) {
        omp_set_num_threads(nthr);
        for (const auto &sh : shapes) {
            const std::string name = std::string(sh.name) + ", " + std::to_string(nthr)
                    + (nthr == 1 ? " thread" : " threads");
            const row_t row {name.c_str(), md_tag(sh.dims, vyxl_ab), stat_null, 0,
                    "dense_lnorm"};
            for (dir_t dir : {fwd_d, fwd_i})
                for (unsigned flags : {0u, S, G | S})
                    for (bool inplace : {false, true})
                        run_case(row, dir, flags, vyxl_f32, inplace);
        }
    }
    omp_set_num_threads(all);
}

// Forward training and backward with scale-shift of random data; every
// output in logical order.
std::vector<std::vector<float>> run_all(const dims_t &dims, int scratchpad_mode,
        bool give_scratchpad = true) {
    const int64_t C = dims.back(), N = nelems(dims) / C;
    std::vector<float> src((size_t)(N * C)), ss(2 * C);
    uint32_t seed = 777;
    for (auto &v : src) {
        seed = seed * 1664525u + 1013904223u;
        v = (float)(seed >> 8) / 16777216.f * 4.f - 1.f;
    }
    for (int64_t j = 0; j < 2 * C; ++j)
        ss[j] = 1.f + (float)j / 256.f;
    const auto data = md_tag(dims, vyxl_ab);
    vyxl_primitive_attr_t attr;
    vyxl_primitive_attr_create(&attr);
    vyxl_primitive_attr_set_scratchpad_mode(attr, (vyxl_scratchpad_mode_t)scratchpad_mode);
    vyxl_layer_normalization_desc_t fd, bd;
    vyxl_layer_normalization_forward_desc_init(&fd, vyxl_forward_training, &data, nullptr, eps, S);
    vyxl_layer_normalization_backward_desc_init(&bd, vyxl_backward, &data, &data, nullptr, eps, S);
    vyxl_status_t st;
    vyxl_primitive_desc_t fpd = make_pd(&fd, attr, nullptr, &st);
    vyxl_primitive_desc_t bpd = make_pd(&bd, attr, fpd, &st);
    vyxl_primitive_attr_destroy(attr);
    mem_t src_m(data), dst_m(data), mean_m(arg_md(fpd, VYXL_ARG_MEAN)),
            var_m(arg_md(fpd, VYXL_ARG_VARIANCE)),
            ss_m(arg_md(fpd, VYXL_ARG_SCALE_SHIFT)), dsrc_m(data),
            dss_m(arg_md(bpd, VYXL_ARG_DIFF_SCALE_SHIFT)),
            sp_m(arg_md(bpd, VYXL_ARG_SCRATCHPAD));
    write(src_m, src);
    std::copy(ss.begin(), ss.end(), ss_m.f32());
    EXPECT_EQ(execute(fpd, {{VYXL_ARG_SRC, src_m.m}, {VYXL_ARG_DST, dst_m.m},
                      {VYXL_ARG_MEAN, mean_m.m}, {VYXL_ARG_VARIANCE, var_m.m},
                      {VYXL_ARG_SCALE_SHIFT, ss_m.m}}),
            vyxl_success);
    std::vector<vyxl_exec_arg_t> bargs {{VYXL_ARG_SRC, src_m.m},
            {VYXL_ARG_MEAN, mean_m.m}, {VYXL_ARG_VARIANCE, var_m.m},
            {VYXL_ARG_SCALE_SHIFT, ss_m.m}, {VYXL_ARG_DIFF_DST, dst_m.m},
            {VYXL_ARG_DIFF_SRC, dsrc_m.m}, {VYXL_ARG_DIFF_SCALE_SHIFT, dss_m.m}};
    if (give_scratchpad) bargs.push_back({VYXL_ARG_SCRATCHPAD, sp_m.m});
    st = execute(bpd, bargs);
    std::vector<std::vector<float>> out;
    if (st != vyxl_success) {
        out.push_back({(float)st});
    } else {
        const float *d = dss_m.f32();
        out = {read(mean_m), read(var_m), read(dst_m), read(dsrc_m),
                std::vector<float>(d, d + 2 * C)};
    }
    vyxl_primitive_desc_destroy(fpd);
    vyxl_primitive_desc_destroy(bpd);
    return out;
}

TEST(lnorm, ResultsDoNotDependOnTheThreadCount) {
    const char *name[] = {"mean", "variance", "dst", "diff_src", "diff_scale_shift"};
    const int all = omp_get_max_threads();
    // Columns in whole cache lines and not, fewer lines than threads, rows
    // past a block of the column sums, a power of two of columns, more
    // bytes than the backward takes at once, a last group of rows and a
    // last block of columns short, more blocks of rows than threads with
    // a short last one (of 16 and of 8 rows).
    for (const dims_t &dims : {dims_t {1024, 640}, dims_t {300, 1000}, dims_t {2000, 24},
                 dims_t {384, 1024}, dims_t {3000, 600}, dims_t {333, 1037},
                 dims_t {5000, 300}, dims_t {300, 2100}}) {
        const std::string shape
                = std::to_string(dims[0]) + "x" + std::to_string(dims[1]);
        omp_set_num_threads(1);
        const auto one = run_all(dims, vyxl_scratchpad_mode_library);
        for (int nthr : {2, 3, 7, all}) {
            omp_set_num_threads(nthr);
            const auto many = run_all(dims, vyxl_scratchpad_mode_library);
            ASSERT_EQ(many.size(), one.size()) << shape;
            for (size_t t = 0; t < one.size(); ++t)
                EXPECT_EQ(first_difference(many[t], one[t]), -1)
                        << shape << ": " << name[t] << " with " << nthr << " threads";
        }
    }
    omp_set_num_threads(all);
}

// On data whose sums round, each row's statistics are its sums in the
// fixed 64-lane order over the columns: rows of whole 64-lane blocks, with
// a tail, and shorter than a vector.
TEST(lnorm, StatisticsSumInTheFixedLaneOrder) {
    for (const dims_t &dims : {dims_t {3, 1024}, dims_t {4, 200}, dims_t {2, 37}, dims_t {3, 5}}) {
        const int64_t N = dims[0], C = dims[1];
        const std::string what = std::to_string(N) + "x" + std::to_string(C);
        const auto src = rounding_values((size_t)(N * C), 99);
        std::vector<float> mean(N), var(N);
        for (int64_t r = 0; r < N; ++r) {
            mean[r] = lane64_sum(&src[r * C], C) / (float)C;
            var[r] = lane64_sum(&src[r * C], C, &mean[r]) / (float)C;
        }
        const auto data = md_tag(dims, vyxl_ab);
        vyxl_layer_normalization_desc_t fd;
        ASSERT_EQ(vyxl_layer_normalization_forward_desc_init(
                          &fd, vyxl_forward_training, &data, nullptr, eps, 0),
                vyxl_success)
                << what;
        expect_statistics(what, &fd, data, src, mean, var, "dense_lnorm");
    }
}

TEST(lnorm, UserScratchpad) {
    const dims_t dims {16, 40};
    EXPECT_EQ(run_all(dims, vyxl_scratchpad_mode_user, false),
            std::vector<std::vector<float>> {{(float)vyxl_invalid_arguments}});
    EXPECT_EQ(run_all(dims, vyxl_scratchpad_mode_user),
            run_all(dims, vyxl_scratchpad_mode_library));
}

} // namespace
} // namespace norm_test
