// Batch normalization through the flat interface: every flag combination,
// direction, data type and layout class against the reference, bit for
// bit, with the statistics of exact-statistics data; the descriptors the
// harness reads; refusals; the user scratchpad; and results that do not
// depend on the thread count.
#include <omp.h>

#include <initializer_list>
#include <memory>

#include "norm_support.hpp"

namespace norm_test {
namespace {


struct layout_row_t {
    const char *name;
    dims_t dims;
    int tag;
    const char *impl; // the first implementation offered
    int diff_tag; // of the backward gradients
    const char *bwd_impl;
};

const layout_row_t layouts[] = {
        {"plain 4-D, C 19", {2, 19, 3, 5}, vyxl_abcd, "plain_bnorm", vyxl_format_tag_any, "plain_bnorm"},
        {"plain 2-D", {6, 19}, vyxl_ab, "plain_bnorm", vyxl_format_tag_any, "plain_bnorm"},
        {"plain 5-D, mb 1", {1, 7, 2, 3, 4}, vyxl_abcde, "plain_bnorm", vyxl_format_tag_any, "plain_bnorm"},
        {"plain, spatial 1", {3, 21, 1, 1}, vyxl_abcd, "plain_bnorm", vyxl_format_tag_any, "plain_bnorm"},
        {"plain, C 8, spatial 10", {3, 8, 2, 5}, vyxl_abcd, "plain_bnorm", vyxl_format_tag_any, "plain_bnorm"},
        {"plain, C 9, spatial 8", {2, 9, 2, 4}, vyxl_abcd, "plain_bnorm", vyxl_format_tag_any, "plain_bnorm"},
        {"plain, C 1, spatial 3", {4, 1, 3}, vyxl_abc, "plain_bnorm", vyxl_format_tag_any, "plain_bnorm"},
        {"plain, runs of 196", {3, 5, 14, 14}, vyxl_abcd, "plain_bnorm", vyxl_format_tag_any, "plain_bnorm"},
        {"channels-last 4-D", {2, 19, 3, 5}, vyxl_acdb, "channels_last_bnorm", vyxl_format_tag_any, "channels_last_bnorm"},
        {"channels-last 3-D, mb 1", {1, 40, 7}, vyxl_acb, "channels_last_bnorm", vyxl_format_tag_any, "channels_last_bnorm"},
        {"blocked 16, C 19", {2, 19, 3, 5}, vyxl_aBcd16b, "blocked_bnorm", vyxl_format_tag_any, "blocked_bnorm"},
        {"blocked 8 5-D, C 13", {2, 13, 2, 2, 3}, vyxl_aBcde8b, "blocked_bnorm", vyxl_format_tag_any, "blocked_bnorm"},
        {"blocked 4 3-D", {3, 6, 5}, vyxl_aBc4b, "blocked_bnorm", vyxl_format_tag_any, "blocked_bnorm"},
        {"blocked 16, mb 1, spatial 1", {1, 35, 1, 1}, vyxl_aBcd16b, "blocked_bnorm", vyxl_format_tag_any, "blocked_bnorm"},
        {"generic cdba", {2, 19, 3, 5}, vyxl_cdba, "generic_bnorm", vyxl_format_tag_any, "generic_bnorm"},
        {"generic, batch and channels blocked", {3, 19, 2, 2}, vyxl_ABcd16a16b, "generic_bnorm", vyxl_format_tag_any, "generic_bnorm"},
        {"gradients in another layout", {2, 19, 3, 5}, vyxl_abcd, "plain_bnorm", vyxl_acdb, "generic_bnorm"},
};

struct bn_case_t {
    const layout_row_t &row;
    dir_t dir;
    unsigned flags;
    int dt;
    bool inplace, post_op;

    std::string str() const {
        std::string s = std::string(row.name) + ", " + dir_name[dir] + ", flags "
                + (flags & G ? "G" : "") + (flags & S ? "S" : "")
                + (flags & R ? "R" : "") + ", " + (dt == vyxl_bf16 ? "bf16" : "f32");
        if (inplace) s += ", in place";
        if (post_op) s += ", linear post-op";
        return s;
    }
};

struct shape_t {
    int64_t N, C, SP;
    explicit shape_t(const dims_t &d) : N(d[0]), C(d[1]), SP(nelems(d) / (d[0] * d[1])) {}
    int64_t at(int64_t n, int64_t c, int64_t s) const { return (n * C + c) * SP + s; }
};

// The harness's data for a problem: exact statistics, or the fill for
// given statistics under G.
bool fill_data(const shape_t &sh, unsigned flags, int dt, std::vector<float> &src,
        std::vector<float> &mean, std::vector<float> &var, std::vector<float> &ss) {
    src.assign((size_t)(sh.N * sh.C * sh.SP), 0.f);
    mean.assign((size_t)sh.C, 0.f);
    var.assign((size_t)sh.C, 0.f);
    ss.assign((size_t)(2 * sh.C), 0.f);
    for (int64_t c = 0; c < sh.C; ++c) {
        if (flags & G) {
            for (int64_t n = 0; n < sh.N; ++n)
                for (int64_t s = 0; s < sh.SP; ++s)
                    src[sh.at(n, c, s)] = (float)((sh.SP * n + 478 * c + s) % 65) - 32;
            mean[c] = 4.f * (float)(c % 5) - 8;
            var[c] = 2.f * (float)(c % 7);
            ss[c] = (float)(1 << (c % 7));
            ss[sh.C + c] = (float)(c % 3 - 1) * ss[c];
        } else {
            auto pos = [&](int64_t i) { return sh.at(i / sh.SP, c, i % sh.SP); };
            if (!fill_exact_group(src, c, sh.N * sh.SP, dt, pos, mean[c], var[c]))
                return false;
            // Scales with full mantissas, so that the order of the
            // products shows in the results.
            ss[c] = 0.125f * (float)(1 << (c % 7)) * (1.f + (float)c / 37.f);
            ss[sh.C + c] = (float)(c % 3 - 1) * ss[c] * 0.015625f;
        }
    }
    return true;
}

vyxl_primitive_attr_t linear_post_op_attr(const post_op_t &po) {
    vyxl_primitive_attr_t attr;
    vyxl_post_ops_t ops;
    vyxl_primitive_attr_create(&attr);
    vyxl_post_ops_create(&ops);
    vyxl_post_ops_append_eltwise(ops, 1.f, vyxl_eltwise_linear, po.alpha, po.beta);
    vyxl_primitive_attr_set_post_ops(attr, ops);
    vyxl_post_ops_destroy(ops);
    return attr;
}

void run_case(const bn_case_t &k) {
    const std::string what = k.str();
    const bool fwd = k.dir == fwd_d || k.dir == fwd_i;
    const shape_t sh(k.row.dims);
    std::vector<float> src, mean, var, ss;
    ASSERT_TRUE(fill_data(sh, k.flags, k.dt, src, mean, var, ss)) << what;
    for (auto &v : src)
        v = round_to(k.dt, v);
    bnorm_ref_t ref {sh.N, sh.C, sh.SP, eps, bool(k.flags & G),
            bool(k.flags & S), bool(k.flags & R), k.dir != fwd_i, {}};
    ref.po.on = k.post_op;

    const auto data = md_tag(k.row.dims, k.row.tag, k.dt);
    vyxl_batch_normalization_desc_t fd;
    ASSERT_EQ(vyxl_batch_normalization_forward_desc_init(&fd,
                      k.dir == fwd_i ? vyxl_forward_inference : vyxl_forward_training,
                      &data, eps, k.flags),
            vyxl_success)
            << what;
    vyxl_primitive_attr_t attr = k.post_op ? linear_post_op_attr(ref.po) : nullptr;
    vyxl_status_t st;
    vyxl_primitive_desc_t fpd = make_pd(&fd, attr, nullptr, &st);
    vyxl_primitive_attr_destroy(attr);
    ASSERT_EQ(st, vyxl_success) << what;
    std::unique_ptr<vyxl_primitive_desc, decltype(&vyxl_primitive_desc_destroy)>
            fpd_guard(fpd, vyxl_primitive_desc_destroy);
    EXPECT_EQ(impl_name(fpd), k.row.impl) << what;

    mem_t src_m(data), mean_m(arg_md(fpd, VYXL_ARG_MEAN)),
            var_m(arg_md(fpd, VYXL_ARG_VARIANCE)),
            ss_m(arg_md(fpd, VYXL_ARG_SCALE_SHIFT)),
            ws_m(arg_md(fpd, VYXL_ARG_WORKSPACE));
    const bool inplace_fwd = fwd && k.inplace;
    std::unique_ptr<mem_t> dst_own(inplace_fwd ? nullptr : new mem_t(data));
    const mem_t &dst_m = inplace_fwd ? src_m : *dst_own;
    write(src_m, src);
    if (k.flags & G) {
        std::copy(mean.begin(), mean.end(), mean_m.f32());
        std::copy(var.begin(), var.end(), var_m.f32());
    }
    std::copy(ss.begin(), ss.end(), ss_m.f32());
    ASSERT_EQ(execute(fpd, {{VYXL_ARG_SRC, src_m.m}, {VYXL_ARG_DST, dst_m.m},
                      {VYXL_ARG_MEAN, mean_m.m}, {VYXL_ARG_VARIANCE, var_m.m},
                      {VYXL_ARG_SCALE_SHIFT, ss_m.m},
                      {VYXL_ARG_WORKSPACE, ws_m.m}}),
            vyxl_success)
            << what;

    std::vector<float> dst(src.size()), ws(src.size());
    ref.fwd(src, mean, var, ss, dst, ws);
    if (!(k.flags & G)) {
        const float *m = mean_m.f32(), *v = var_m.f32();
        expect_same(what, "mean", std::vector<float>(m, m + sh.C), mean);
        expect_same(what, "variance", std::vector<float>(v, v + sh.C), var);
    }
    expect_same(what, "dst", read(dst_m), dst, k.dt);
    EXPECT_TRUE(padding_is_zero(dst_m)) << what << ": dst padding";
    if (ref.relu && ref.training) {
        ASSERT_EQ(ws_m.md.data_type, vyxl_u8) << what;
        expect_same(what, "workspace", read(ws_m), ws);
        EXPECT_TRUE(padding_is_zero(ws_m)) << what << ": workspace padding";
    } else {
        EXPECT_EQ(ws_m.md.ndims, 0) << what << ": a workspace";
    }
    if (fwd) return;

    const auto diff_any = md_tag(k.row.dims, k.row.diff_tag, k.dt);
    vyxl_batch_normalization_desc_t bd;
    ASSERT_EQ(vyxl_batch_normalization_backward_desc_init(&bd,
                      k.dir == bwd_dw ? vyxl_backward : vyxl_backward_data,
                      &diff_any, &data, eps, k.flags),
            vyxl_success)
            << what;
    vyxl_primitive_desc_t bpd = make_pd(&bd, nullptr, fpd, &st);
    ASSERT_EQ(st, vyxl_success) << what;
    std::unique_ptr<vyxl_primitive_desc, decltype(&vyxl_primitive_desc_destroy)>
            bpd_guard(bpd, vyxl_primitive_desc_destroy);
    EXPECT_EQ(impl_name(bpd), k.row.bwd_impl) << what;
    const auto &diff = arg_md(bpd, VYXL_ARG_DIFF_DST);
    mem_t ddst_m(diff), dss_m(arg_md(bpd, VYXL_ARG_DIFF_SCALE_SHIFT));
    std::unique_ptr<mem_t> dsrc_own(k.inplace ? nullptr : new mem_t(diff));
    const mem_t &dsrc_m = k.inplace ? ddst_m : *dsrc_own;
    const std::vector<float> ddst = grad_values(src.size());
    write(ddst_m, ddst);
    ASSERT_EQ(execute(bpd, {{VYXL_ARG_SRC, src_m.m}, {VYXL_ARG_MEAN, mean_m.m},
                      {VYXL_ARG_VARIANCE, var_m.m},
                      {VYXL_ARG_SCALE_SHIFT, ss_m.m},
                      {VYXL_ARG_WORKSPACE, ws_m.m},
                      {VYXL_ARG_DIFF_DST, ddst_m.m},
                      {VYXL_ARG_DIFF_SRC, dsrc_m.m},
                      {VYXL_ARG_DIFF_SCALE_SHIFT, dss_m.m}}),
            vyxl_success)
            << what;
    std::vector<float> dsrc(src.size()), dss(2 * sh.C);
    ref.bwd(src, mean, var, ss, ws, ddst, dsrc, dss);
    expect_same(what, "diff_src", read(dsrc_m), dsrc, k.dt);
    EXPECT_TRUE(padding_is_zero(dsrc_m)) << what << ": diff_src padding";
    if (k.dir == bwd_dw && (k.flags & S)) {
        const float *p = dss_m.f32();
        expect_same(what, "diff_scale_shift", std::vector<float>(p, p + 2 * sh.C), dss);
    } else {
        EXPECT_EQ(dss_m.md.ndims, 0) << what << ": a scale-shift gradient";
    }
}

TEST(bnorm, MatchesReferenceInEveryConfiguration) {
    for (const auto &row : layouts)
        for (int dir = fwd_d; dir <= bwd_dw; ++dir)
            for (unsigned flags = 0; flags < 8; ++flags)
                for (int dt : {vyxl_f32, vyxl_bf16})
                    for (bool inplace : {false, true})
                        for (bool po : {false, true}) {
                            if (po && dir >= bwd_d) continue;
                            run_case({row, (dir_t)dir, flags, dt, inplace, po});
                        }
}

// The plain backward's sums of one thread's channels run side by side,
// one channel a lane, in groups of as many channels as a vector holds and
// a few MiB of data allow: one thread on 1 to 9 channels takes every group
// width (9: two groups), with the ReLU mask and in bf16, runs of 37 ending
// in a partial vector; channels of 100000 elements make smaller groups.
TEST(bnorm, BackwardSumsOfEveryChannelGroupWidth) {
    const int all = omp_get_max_threads();
    omp_set_num_threads(1);
    std::vector<dims_t> shapes;
    for (int64_t C = 1; C <= 9; ++C)
        shapes.push_back({3, C, 37});
    shapes.push_back({2, 7, 50000});
    shapes.push_back({2, 9, 50000});
    for (const auto &dims : shapes) {
        const std::string name = "plain, C " + std::to_string(dims[1]) + ", spatial "
                + std::to_string(dims[2]);
        const layout_row_t row {name.c_str(), dims, vyxl_abc, "plain_bnorm",
                vyxl_format_tag_any, "plain_bnorm"};
        for (unsigned flags : {S, S | R})
            for (int dt : {vyxl_f32, vyxl_bf16})
                run_case({row, bwd_dw, flags, dt, false, false});
    }
    omp_set_num_threads(all);
}

// Plain tensors whose executions move more bytes than the caches keep
// (44 MB forward, 66 MB backward: beyond a last level of 40 MiB), where the
// outputs may take other stores; runs of an odd length start at every
// alignment. One thread takes whole channels, all of them pieces; three
// threads take pieces too (larger teams may keep these outputs in the
// caches where a machine reports a larger last level than it lists).
// An f32 case of `big` on a team of nthr threads (0: all).
struct team_row_t {
    dir_t dir;
    unsigned flags;
    bool inplace;
    int nthr;
};

void run_on_teams(const layout_row_t &big, std::initializer_list<team_row_t> rows) {
    const int all = omp_get_max_threads();
    for (const auto &r : rows) {
        const int nthr = r.nthr ? r.nthr : all;
        SCOPED_TRACE(std::to_string(nthr) + " threads");
        omp_set_num_threads(nthr);
        run_case({big, r.dir, r.flags, vyxl_f32, r.inplace, false});
    }
    omp_set_num_threads(all);
}

TEST(bnorm, LargePlainTensorsMatchReference) {
    const layout_row_t big {"plain, 22 MB", {2, 4, 900, 761}, vyxl_abcd,
            "plain_bnorm", vyxl_format_tag_any, "plain_bnorm"};
    run_on_teams(big, {{fwd_d, 0, false, 1}, {fwd_d, S | R, true, 0},
            {fwd_d, S | R, true, 3}, {fwd_i, G | S, false, 0},
            {bwd_dw, S | R, false, 1}, {bwd_dw, 0, true, 0},
            {bwd_dw, 0, true, 3}});
}

// The plain backward loops over short runs start loading the next image's
// runs while they work on the current ones (sums of up to eight channels,
// source gradient), each where a run is short enough for its streams:
// runs ending inside a line and inside a vector, in f32 and bf16, in
// place, with the ReLU mask, on one thread and on all.
TEST(bnorm, ShortRunsMatchReference) {
    struct row_t {
        const char *name;
        dims_t dims;
    };
    const row_t rows[] = {
            {"runs of 195, eight channels a group", {5, 8, 13, 15}},
            {"runs of 37, three channels", {7, 3, 37}},
            {"runs of 600 (2400 bytes in f32)", {4, 3, 20, 30}},
            {"runs of 1000, two channels", {3, 2, 1000}},
    };
    const int all = omp_get_max_threads();
    for (const auto &r : rows) {
        const layout_row_t row {r.name, r.dims, r.dims.size() == 3 ? vyxl_abc : vyxl_abcd,
                "plain_bnorm", vyxl_format_tag_any, "plain_bnorm"};
        for (int nthr : {1, all}) {
            SCOPED_TRACE(std::to_string(nthr) + " threads");
            omp_set_num_threads(nthr);
            for (unsigned flags : {S, S | R})
                for (int dt : {vyxl_f32, vyxl_bf16})
                    for (bool inplace : {false, true})
                        run_case({row, bwd_dw, flags, dt, inplace, false});
        }
    }
    omp_set_num_threads(all);
}

// The plain forward on whole channels per thread with its outputs around
// the caches (44 MB moved, as above): each f32 output pass loads the
// thread's next channel (runs of 601, 2404 bytes, starting at every
// alignment; channels of 38 KiB). One thread and three take whole channels.
TEST(bnorm, ForwardNextChannelLoadsMatchReference) {
    const layout_row_t big {"plain, 576 channels of 22 MB", {16, 576, 601}, vyxl_abc,
            "plain_bnorm", vyxl_format_tag_any, "plain_bnorm"};
    run_on_teams(big, {{fwd_d, 0, false, 1}, {fwd_d, S | R, true, 3},
            {fwd_d, S, false, 3}, {fwd_i, S | R, false, 1}});
}

// What the harness reads of the descriptors, per argument.
TEST(bnorm, ReportsTheDescriptorsTheHarnessReads) {
    const dims_t dims {2, 19, 3, 5};
    const auto ss_md = md_tag({2, 19}, vyxl_ab), stat_md = md_tag({19}, vyxl_a);
    struct row_t {
        const char *name;
        int tag;
        int prop;
        unsigned flags;
        int arg;
        vyxl_memory_desc_t expect;
    };
    const auto blocked = md_tag(dims, vyxl_aBcd16b);
    const auto zero = vyxl_memory_desc_t {};
    const row_t rows[] = {
            {"dst is the source layout", vyxl_aBcd16b, vyxl_forward_training, 0, VYXL_ARG_DST, blocked},
            {"mean: plain f32 channels", vyxl_aBcd16b, vyxl_forward_training, 0, VYXL_ARG_MEAN, stat_md},
            {"variance given: plain f32", vyxl_abcd, vyxl_forward_inference, G, VYXL_ARG_VARIANCE, stat_md},
            {"scale-shift without S", vyxl_abcd, vyxl_forward_training, 0, VYXL_ARG_SCALE_SHIFT, ss_md},
            {"workspace: u8 in the data layout", vyxl_aBcd16b, vyxl_forward_training, R, VYXL_ARG_WORKSPACE, md_tag(dims, vyxl_aBcd16b, vyxl_u8)},
            {"no workspace in inference", vyxl_abcd, vyxl_forward_inference, R, VYXL_ARG_WORKSPACE, zero},
            {"no workspace without R", vyxl_abcd, vyxl_forward_training, S, VYXL_ARG_WORKSPACE, zero},
            {"backward reads the workspace", vyxl_abcd, vyxl_backward_data, R, VYXL_ARG_WORKSPACE, md_tag(dims, vyxl_abcd, vyxl_u8)},
            {"diff_dst follows the data", vyxl_aBcd16b, vyxl_backward, S, VYXL_ARG_DIFF_DST, blocked},
            {"diff_src is the diff_dst descriptor", vyxl_aBcd16b, vyxl_backward, S, VYXL_ARG_DIFF_SRC, blocked},
            {"diff scale-shift is the scale-shift descriptor", vyxl_abcd, vyxl_backward, S, VYXL_ARG_DIFF_SCALE_SHIFT, ss_md},
            {"no scale-shift gradient in backward data", vyxl_abcd, vyxl_backward_data, S, VYXL_ARG_DIFF_SCALE_SHIFT, zero},
            {"no scratchpad in library mode", vyxl_abcd, vyxl_forward_training, 0, VYXL_ARG_SCRATCHPAD, zero},
    };
    for (const auto &r : rows) {
        const auto data = md_tag(dims, r.tag);
        const auto any = md_tag(dims, vyxl_format_tag_any);
        vyxl_batch_normalization_desc_t bd;
        const bool fwd = r.prop == vyxl_forward_training || r.prop == vyxl_forward_inference;
        ASSERT_EQ(fwd ? vyxl_batch_normalization_forward_desc_init(&bd, (vyxl_prop_kind_t)r.prop, &data, eps, r.flags)
                      : vyxl_batch_normalization_backward_desc_init(&bd, (vyxl_prop_kind_t)r.prop, &any, &data, eps, r.flags),
                vyxl_success)
                << r.name;
        vyxl_status_t st;
        vyxl_primitive_desc_t pd = make_pd(&bd, nullptr, nullptr, &st);
        ASSERT_EQ(st, vyxl_success) << r.name;
        EXPECT_TRUE(vyxl_memory_desc_equal(&arg_md(pd, r.arg), &r.expect)) << r.name;
        vyxl_primitive_desc_destroy(pd);
    }
}

// Creation outcomes: what the references cannot model is declined with 3.
TEST(bnorm, DeclinesWhatItDoesNotCompute) {
    const dims_t dims {2, 16, 4, 4};
    struct row_t {
        const char *name;
        int dt;
        int prop;
        int post_op; // 0 none, else the post-op kind
        bool scales;
        vyxl_status_t expect;
    };
    const row_t rows[] = {
            {"f32 with an element-wise post-op", vyxl_f32, vyxl_forward_training, vyxl_eltwise, false, vyxl_success},
            {"bf16 inference", vyxl_bf16, vyxl_forward_inference, 0, false, vyxl_success},
            {"s8 data", vyxl_s8, vyxl_forward_training, 0, false, vyxl_unimplemented},
            {"u8 data", vyxl_u8, vyxl_forward_inference, 0, false, vyxl_unimplemented},
            {"s32 data", vyxl_s32, vyxl_forward_training, 0, false, vyxl_unimplemented},
            {"f16 data", vyxl_f16, vyxl_forward_training, 0, false, vyxl_unimplemented},
            {"sum post-op", vyxl_f32, vyxl_forward_training, vyxl_sum, false, vyxl_unimplemented},
            {"binary post-op", vyxl_f32, vyxl_forward_inference, vyxl_binary, false, vyxl_unimplemented},
            {"post-op on the backward", vyxl_f32, vyxl_backward, vyxl_eltwise, false, vyxl_unimplemented},
            {"output scales", vyxl_f32, vyxl_forward_training, 0, true, vyxl_unimplemented},
    };
    for (const auto &r : rows) {
        const auto data = md_tag(dims, vyxl_abcd, r.dt);
        const auto any = md_tag(dims, vyxl_format_tag_any, r.dt);
        vyxl_batch_normalization_desc_t bd;
        if (r.prop == vyxl_backward)
            ASSERT_EQ(vyxl_batch_normalization_backward_desc_init(&bd, vyxl_backward, &any, &data, eps, S), vyxl_success);
        else
            ASSERT_EQ(vyxl_batch_normalization_forward_desc_init(&bd, (vyxl_prop_kind_t)r.prop, &data, eps, S | R), vyxl_success);
        vyxl_primitive_attr_t attr;
        vyxl_primitive_attr_create(&attr);
        vyxl_post_ops_t ops;
        vyxl_post_ops_create(&ops);
        const auto src1 = md_tag({1, 16, 1, 1}, vyxl_abcd);
        if (r.post_op == vyxl_eltwise) vyxl_post_ops_append_eltwise(ops, 1.f, vyxl_eltwise_relu, 0.f, 0.f);
        if (r.post_op == vyxl_sum) vyxl_post_ops_append_sum(ops, 1.f);
        if (r.post_op == vyxl_binary) vyxl_post_ops_append_binary(ops, vyxl_binary_add, &src1);
        vyxl_primitive_attr_set_post_ops(attr, ops);
        vyxl_post_ops_destroy(ops);
        const float two = 2.f;
        if (r.scales) vyxl_primitive_attr_set_output_scales(attr, 1, 0, &two);
        vyxl_status_t st;
        vyxl_primitive_desc_t pd = make_pd(&bd, attr, nullptr, &st);
        EXPECT_EQ(st, r.expect) << r.name;
        vyxl_primitive_desc_destroy(pd);
        vyxl_primitive_attr_destroy(attr);
    }
}

// Empty tensors run as no-ops; statistics and gradients of no element are
// zeros, not the 0 / 0 of the formulas.
TEST(bnorm, EmptyTensors) {
    for (const dims_t &dims : {dims_t {0, 16, 3, 3}, dims_t {2, 16, 0, 3}, dims_t {2, 0, 3, 3}}) {
        const std::string what = "dims " + std::to_string(dims[0]) + "x"
                + std::to_string(dims[1]) + "x" + std::to_string(dims[2]);
        const auto data = md_tag(dims, vyxl_abcd);
        vyxl_batch_normalization_desc_t fd, bd;
        ASSERT_EQ(vyxl_batch_normalization_forward_desc_init(&fd, vyxl_forward_training, &data, eps, S | R), vyxl_success) << what;
        ASSERT_EQ(vyxl_batch_normalization_backward_desc_init(&bd, vyxl_backward, &data, &data, eps, S | R), vyxl_success) << what;
        vyxl_status_t st;
        vyxl_primitive_desc_t fpd = make_pd(&fd, nullptr, nullptr, &st);
        ASSERT_EQ(st, vyxl_success) << what;
        vyxl_primitive_desc_t bpd = make_pd(&bd, nullptr, fpd, &st);
        ASSERT_EQ(st, vyxl_success) << what;
        mem_t x(data), y(data), mean(arg_md(fpd, VYXL_ARG_MEAN)),
                var(arg_md(fpd, VYXL_ARG_VARIANCE)),
                ss(arg_md(fpd, VYXL_ARG_SCALE_SHIFT)),
                ws(arg_md(fpd, VYXL_ARG_WORKSPACE)), dx(data),
                dss(arg_md(bpd, VYXL_ARG_DIFF_SCALE_SHIFT));
        EXPECT_EQ(execute(fpd, {{VYXL_ARG_SRC, x.m}, {VYXL_ARG_DST, y.m},
                          {VYXL_ARG_MEAN, mean.m}, {VYXL_ARG_VARIANCE, var.m},
                          {VYXL_ARG_SCALE_SHIFT, ss.m}, {VYXL_ARG_WORKSPACE, ws.m}}),
                vyxl_success)
                << what;
        EXPECT_EQ(execute(bpd, {{VYXL_ARG_SRC, x.m}, {VYXL_ARG_MEAN, mean.m},
                          {VYXL_ARG_VARIANCE, var.m}, {VYXL_ARG_SCALE_SHIFT, ss.m},
                          {VYXL_ARG_WORKSPACE, ws.m}, {VYXL_ARG_DIFF_DST, y.m},
                          {VYXL_ARG_DIFF_SRC, dx.m}, {VYXL_ARG_DIFF_SCALE_SHIFT, dss.m}}),
                vyxl_success)
                << what;
        for (int64_t c = 0; c < dims[1]; ++c) {
            EXPECT_EQ(mean.f32()[c], 0.f) << what;
            EXPECT_EQ(var.f32()[c], 0.f) << what;
            EXPECT_EQ(dss.f32()[c], 0.f) << what;
            EXPECT_EQ(dss.f32()[dims[1] + c], 0.f) << what;
        }
        vyxl_primitive_desc_destroy(fpd);
        vyxl_primitive_desc_destroy(bpd);
    }
}

// Runs a forward training and a backward pass (both with S and R) of
// random data and returns every output, in logical order.
std::vector<std::vector<float>> run_all(const dims_t &dims, int tag,
        int scratchpad_mode, bool give_scratchpad = true) {
    const shape_t sh(dims);
    std::vector<float> src((size_t)nelems(dims)), ss(2 * sh.C);
    uint32_t seed = 12345;
    for (auto &v : src) {
        seed = seed * 1664525u + 1013904223u;
        v = (float)(seed >> 8) / 16777216.f * 4.f - 1.f;
    }
    for (int64_t c = 0; c < 2 * sh.C; ++c)
        ss[c] = 1.f + (float)c / 64.f;
    const auto data = md_tag(dims, tag);
    vyxl_primitive_attr_t attr;
    vyxl_primitive_attr_create(&attr);
    vyxl_primitive_attr_set_scratchpad_mode(attr, (vyxl_scratchpad_mode_t)scratchpad_mode);
    vyxl_batch_normalization_desc_t fd, bd;
    vyxl_batch_normalization_forward_desc_init(&fd, vyxl_forward_training, &data, eps, S | R);
    vyxl_batch_normalization_backward_desc_init(&bd, vyxl_backward, &data, &data, eps, S | R);
    vyxl_status_t st;
    vyxl_primitive_desc_t fpd = make_pd(&fd, attr, nullptr, &st);
    vyxl_primitive_desc_t bpd = make_pd(&bd, attr, fpd, &st);
    vyxl_primitive_attr_destroy(attr);
    mem_t src_m(data), dst_m(data), mean_m(arg_md(fpd, VYXL_ARG_MEAN)),
            var_m(arg_md(fpd, VYXL_ARG_VARIANCE)),
            ss_m(arg_md(fpd, VYXL_ARG_SCALE_SHIFT)),
            ws_m(arg_md(fpd, VYXL_ARG_WORKSPACE)),
            fsp_m(arg_md(fpd, VYXL_ARG_SCRATCHPAD)),
            bsp_m(arg_md(bpd, VYXL_ARG_SCRATCHPAD)), dsrc_m(data),
            dss_m(arg_md(bpd, VYXL_ARG_DIFF_SCALE_SHIFT));
    write(src_m, src);
    std::copy(ss.begin(), ss.end(), ss_m.f32());
    std::vector<vyxl_exec_arg_t> fargs {{VYXL_ARG_SRC, src_m.m},
            {VYXL_ARG_DST, dst_m.m}, {VYXL_ARG_MEAN, mean_m.m},
            {VYXL_ARG_VARIANCE, var_m.m}, {VYXL_ARG_SCALE_SHIFT, ss_m.m},
            {VYXL_ARG_WORKSPACE, ws_m.m}};
    if (give_scratchpad) fargs.push_back({VYXL_ARG_SCRATCHPAD, fsp_m.m});
    st = execute(fpd, fargs);
    std::vector<std::vector<float>> out;
    if (st != vyxl_success) {
        out.push_back({(float)st});
    } else {
        EXPECT_EQ(execute(bpd, {{VYXL_ARG_SRC, src_m.m}, {VYXL_ARG_MEAN, mean_m.m},
                          {VYXL_ARG_VARIANCE, var_m.m}, {VYXL_ARG_SCALE_SHIFT, ss_m.m},
                          {VYXL_ARG_WORKSPACE, ws_m.m}, {VYXL_ARG_DIFF_DST, dst_m.m},
                          {VYXL_ARG_DIFF_SRC, dsrc_m.m},
                          {VYXL_ARG_DIFF_SCALE_SHIFT, dss_m.m},
                          {VYXL_ARG_SCRATCHPAD, bsp_m.m}}),
                vyxl_success);
        const float *m = mean_m.f32(), *v = var_m.f32(), *d = dss_m.f32();
        out = {std::vector<float>(m, m + sh.C), std::vector<float>(v, v + sh.C),
                read(dst_m), read(ws_m), read(dsrc_m),
                std::vector<float>(d, d + 2 * sh.C)};
    }
    vyxl_primitive_desc_destroy(fpd);
    vyxl_primitive_desc_destroy(bpd);
    return out;
}

struct big_row_t {
    const char *name;
    dims_t dims;
    int tag;
};
// Large enough for every thread to get work.
const big_row_t big_rows[] = {
        {"plain, many channels", {8, 40, 45, 45}, vyxl_abcd},
        {"plain, fewer channels than threads", {16, 4, 100, 100}, vyxl_abcd},
        {"channels-last", {8, 40, 45, 45}, vyxl_acdb},
        {"blocked 16, padded", {8, 40, 45, 45}, vyxl_aBcd16b},
        {"generic", {4, 20, 45, 45}, vyxl_cdba},
        {"plain, short runs of many images", {24, 16, 13, 15}, vyxl_abcd},
        {"plain, runs of 2400 bytes", {12, 24, 20, 30}, vyxl_abcd},
};
const char *out_name[] = {"mean", "variance", "dst", "workspace", "diff_src",
        "diff_scale_shift"};

// Statistics and gradients are sums whose order is fixed by the shape:
// one thread, two, three, seven and all of them give the same bits, on data
// whose sums do round.
TEST(bnorm, ResultsDoNotDependOnTheThreadCount) {
    const int all = omp_get_max_threads();
    for (const auto &r : big_rows) {
        omp_set_num_threads(1);
        const auto one = run_all(r.dims, r.tag, vyxl_scratchpad_mode_library);
        for (int nthr : {2, 3, 7, all}) {
            omp_set_num_threads(nthr);
            const auto many = run_all(r.dims, r.tag, vyxl_scratchpad_mode_library);
            ASSERT_EQ(many.size(), one.size()) << r.name;
            for (size_t t = 0; t < one.size(); ++t)
                EXPECT_EQ(first_difference(many[t], one[t]), -1)
                        << r.name << ": " << out_name[t] << " with " << nthr
                        << " threads";
        }
    }
    omp_set_num_threads(all);
}

// Forward inference with given statistics on random data, in place or
// not; returns dst in logical order.
std::vector<float> run_given_stats(const dims_t &dims, int dt, bool inplace) {
    const shape_t sh(dims);
    std::vector<float> src = rounding_values((size_t)nelems(dims), 777);
    std::vector<float> mean(sh.C), var(sh.C), ss(2 * sh.C);
    for (auto &v : src)
        v = round_to(dt, 1.5f * v);
    for (int64_t c = 0; c < sh.C; ++c) {
        mean[c] = 0.1f * (float)c - 0.2f;
        var[c] = 0.7f + (float)c / 9.f;
        ss[c] = 1.f + (float)c / 13.f;
        ss[sh.C + c] = 0.3f - (float)c / 17.f;
    }
    const auto data = md_tag(dims, vyxl_abcd, dt);
    vyxl_batch_normalization_desc_t fd;
    vyxl_batch_normalization_forward_desc_init(&fd, vyxl_forward_inference, &data, eps, G | S);
    vyxl_status_t st;
    vyxl_primitive_desc_t pd = make_pd(&fd, nullptr, nullptr, &st);
    EXPECT_EQ(st, vyxl_success);
    mem_t src_m(data), dst_own(data), mean_m(arg_md(pd, VYXL_ARG_MEAN)),
            var_m(arg_md(pd, VYXL_ARG_VARIANCE)), ss_m(arg_md(pd, VYXL_ARG_SCALE_SHIFT));
    const mem_t &dst_m = inplace ? src_m : dst_own;
    write(src_m, src);
    std::copy(mean.begin(), mean.end(), mean_m.f32());
    std::copy(var.begin(), var.end(), var_m.f32());
    std::copy(ss.begin(), ss.end(), ss_m.f32());
    EXPECT_EQ(execute(pd, {{VYXL_ARG_SRC, src_m.m}, {VYXL_ARG_DST, dst_m.m},
                      {VYXL_ARG_MEAN, mean_m.m}, {VYXL_ARG_VARIANCE, var_m.m},
                      {VYXL_ARG_SCALE_SHIFT, ss_m.m}}),
            vyxl_success);
    vyxl_primitive_desc_destroy(pd);
    return read(dst_m);
}

// With given statistics the plain forward splits images and channels
// among the threads, a thread's images of one channel in one call, which
// may start and end inside a channel; runs ending in a partial vector end
// on a whole vector when dst is not src. Every team size, in place or not,
// gives the bits of one thread out of place.
TEST(bnorm, GivenStatisticsForwardDoesNotDependOnTheThreadCountOrPlace) {
    const std::pair<const char *, dims_t> rows[] = {
            {"4 channels, runs of whole vectors", {16, 4, 100, 100}},
            {"6 channels, runs of 2025", {32, 6, 45, 45}},
            {"3 channels, runs of 5", {4000, 3, 1, 5}},
    };
    const int all = omp_get_max_threads();
    for (const auto &r : rows)
        for (int dt : {vyxl_f32, vyxl_bf16}) {
            omp_set_num_threads(1);
            const auto one = run_given_stats(r.second, dt, false);
            for (int nthr : {1, 2, 3, 7, all})
                for (bool inplace : {false, true}) {
                    if (nthr == 1 && !inplace) continue;
                    omp_set_num_threads(nthr);
                    EXPECT_EQ(first_difference(run_given_stats(r.second, dt, inplace), one), -1)
                            << r.first << (dt == vyxl_bf16 ? ", bf16: " : ", f32: ")
                            << nthr << " threads" << (inplace ? ", in place" : "");
                }
        }
    omp_set_num_threads(all);
}

// On data whose sums round, the plain layout's statistics are each
// image's run summed in the fixed 64-lane order, the runs added in image
// order: runs of whole 64-lane blocks, with a tail, and shorter than a
// vector.
TEST(bnorm, StatisticsSumInTheFixedLaneOrder) {
    for (const dims_t &dims : {dims_t {3, 5, 14, 14}, dims_t {2, 3, 64}, dims_t {4, 2, 37},
                 dims_t {5, 3, 5}}) {
        const shape_t sh(dims);
        const std::string what = "N " + std::to_string(sh.N) + ", C "
                + std::to_string(sh.C) + ", spatial " + std::to_string(sh.SP);
        const auto src = rounding_values((size_t)nelems(dims), 4242);
        const float L = (float)(sh.N * sh.SP);
        std::vector<float> mean(sh.C), var(sh.C);
        for (int64_t c = 0; c < sh.C; ++c) {
            float s = 0.f;
            for (int64_t n = 0; n < sh.N; ++n)
                s += lane64_sum(&src[sh.at(n, c, 0)], sh.SP);
            mean[c] = s / L;
            s = 0.f;
            for (int64_t n = 0; n < sh.N; ++n)
                s += lane64_sum(&src[sh.at(n, c, 0)], sh.SP, &mean[c]);
            var[c] = s / L;
        }
        const auto data = md_tag(dims, dims.size() == 3 ? vyxl_abc : vyxl_abcd);
        vyxl_batch_normalization_desc_t fd;
        ASSERT_EQ(vyxl_batch_normalization_forward_desc_init(
                          &fd, vyxl_forward_training, &data, eps, 0),
                vyxl_success)
                << what;
        expect_statistics(what, &fd, data, src, mean, var, "plain_bnorm");
    }
}

// A user scratchpad is reported, required and used like the library's.
TEST(bnorm, UserScratchpad) {
    const dims_t dims {4, 24, 9, 9};
    for (int tag : {vyxl_abcd, vyxl_acdb, vyxl_aBcd8b}) {
        const auto data = md_tag(dims, tag);
        vyxl_primitive_attr_t attr;
        vyxl_primitive_attr_create(&attr);
        vyxl_primitive_attr_set_scratchpad_mode(attr, vyxl_scratchpad_mode_user);
        vyxl_batch_normalization_desc_t fd;
        vyxl_batch_normalization_forward_desc_init(&fd, vyxl_forward_training, &data, eps, S | R);
        vyxl_status_t st;
        vyxl_primitive_desc_t pd = make_pd(&fd, attr, nullptr, &st);
        vyxl_primitive_attr_destroy(attr);
        const auto &sp = arg_md(pd, VYXL_ARG_SCRATCHPAD);
        EXPECT_EQ(sp.ndims, 1) << tag;
        EXPECT_EQ(sp.data_type, vyxl_u8) << tag;
        EXPECT_GT(vyxl_memory_desc_get_size(&sp), 0u) << tag;
        EXPECT_TRUE(vyxl_memory_desc_equal(&sp,
                vyxl_primitive_desc_query_md(pd, vyxl_query_scratchpad_md, 0)))
                << tag;
        vyxl_primitive_desc_destroy(pd);

        const auto missing = run_all(dims, tag, vyxl_scratchpad_mode_user, false);
        EXPECT_EQ(missing, std::vector<std::vector<float>> {{(float)vyxl_invalid_arguments}}) << tag;
        EXPECT_EQ(run_all(dims, tag, vyxl_scratchpad_mode_user),
                run_all(dims, tag, vyxl_scratchpad_mode_library))
                << tag;
    }
}

// The plain backward's source gradient of a group of channels in one call
// (where the sums take a group in the lanes of one vector), from the last
// image back to the first: groups of two channels of tensors that move more
// bytes than the caches keep, so that the outputs may go around the caches,
// runs of an odd length starting at every alignment; in place, with the
// ReLU mask, with given statistics; on one thread and on all.
TEST(bnorm, BackwardChannelGroupsBeyondTheCachesMatchReference) {
    const layout_row_t big {"plain, 35 MB, two channels a group", {2, 12, 120001},
            vyxl_abc, "plain_bnorm", vyxl_format_tag_any, "plain_bnorm"};
    run_on_teams(big, {{bwd_dw, S, false, 1}, {bwd_dw, S | R, true, 0},
            {bwd_dw, S | R, true, 3}, {bwd_dw, G | S, false, 0}});
}

// The plain backward's sums of a vector's lanes of channels and one channel
// more beside them (where the kernels take one, without the ReLU mask: up
// to two such groups per thread, 9 channels in one group, 17 in 9 and 8, 26
// in 9, 9 and 8), runs of whole steps of four elements, with a tail and
// shorter than a step; in bf16, in place, with given statistics, and the
// same shapes with the mask; and the bits of random data on teams whose
// shares of the channels fold differently.
TEST(bnorm, BackwardSumsBesideOneVector) {
    const int all = omp_get_max_threads();
    omp_set_num_threads(1);
    for (int64_t C : {9, 10, 17, 18, 26})
        for (int64_t SP : {37, 3, 48}) {
            const dims_t dims {3, C, SP};
            const std::string name = "plain, C " + std::to_string(C) + ", spatial "
                    + std::to_string(SP);
            const layout_row_t row {name.c_str(), dims, vyxl_abc, "plain_bnorm",
                    vyxl_format_tag_any, "plain_bnorm"};
            for (unsigned flags : {S, S | R, G | S})
                for (int dt : {vyxl_f32, vyxl_bf16})
                    for (bool inplace : {false, true})
                        run_case({row, bwd_dw, flags, dt, inplace, false});
        }
    for (const dims_t &dims : {dims_t {5, 26, 7, 9}, dims_t {4, 35, 9, 11}}) {
        omp_set_num_threads(1);
        const auto one = run_all(dims, vyxl_abcd, vyxl_scratchpad_mode_library);
        for (int nthr : {2, 3, 4, all}) {
            omp_set_num_threads(nthr);
            const auto many = run_all(dims, vyxl_abcd, vyxl_scratchpad_mode_library);
            ASSERT_EQ(many.size(), one.size());
            for (size_t t = 0; t < one.size(); ++t)
                EXPECT_EQ(first_difference(many[t], one[t]), -1)
                        << dims[1] << " channels: " << out_name[t] << " with "
                        << nthr << " threads";
        }
    }
    omp_set_num_threads(all);
}

// The plain backward's threads that finish their own channels first take
// images of the source gradient passes other threads have opened: teams
// whose shares differ by a channel (3 channels on 2 threads), by a group
// (19 on 2: two groups of 5 against one of 9, so that the pass taken is a
// second group's), and 16 channels on up to 15 threads; with the ReLU mask,
// given statistics, in bf16 and in place.
TEST(bnorm, ThreadsDoneFirstTakeOpenSourceGradientPasses) {
    struct row_t {
        const char *name;
        dims_t dims;
        int nthr; // 0: all
    };
    const row_t rows[] = {
            {"3 channels on 2 threads", {32, 3, 30, 30}, 2},
            {"19 channels on 2 threads", {32, 19, 30, 30}, 2},
            {"16 channels on all threads", {32, 16, 32, 30}, 0},
    };
    const int all = omp_get_max_threads();
    for (const auto &r : rows) {
        const int nthr = r.nthr ? r.nthr : all;
        SCOPED_TRACE(std::to_string(nthr) + " threads");
        omp_set_num_threads(nthr);
        const layout_row_t row {r.name, r.dims, vyxl_abcd, "plain_bnorm",
                vyxl_format_tag_any, "plain_bnorm"};
        for (unsigned flags : {S, S | R, G | S})
            for (int dt : {vyxl_f32, vyxl_bf16})
                for (bool inplace : {false, true})
                    run_case({row, bwd_dw, flags, dt, inplace, false});
    }
    omp_set_num_threads(all);
}

} // namespace
} // namespace norm_test
