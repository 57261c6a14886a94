// The normalization drivers' checks can fail: a library result made wrong
// after the fact (one statistic one ulp off, one output element changed,
// one workspace byte flipped) ends the problem FAILED, and an execution
// that fails while timing fails its problem while the walk goes on. The
// wrong results come from this program's own vyxl_primitive_execute, which
// runs the library's and then alters the normalization primitive's output.
#include <cmath>
#include <cstdint>
#include <dlfcn.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/common.hpp"
#include "drivers/bnorm/bnorm.hpp"
#include "drivers/lnorm/lnorm.hpp"
#include "readback.hpp"

namespace {

enum change_t { NONE, ONE_ULP, ADD_ONE, FLIP_BYTE };

// What the interposed execution does to the primitives of one kind.
struct perturbation_t {
    int prim_kind = 0; // vyxl_batch_normalization or _layer_normalization
    int arg = 0; // the output argument altered
    int64_t index = 0; // its element (physical order)
    change_t change = NONE;
    int fail_exec = 0; // n > 0: the n-th execution of the kind fails
};

perturbation_t perturbation;
int executions = 0;

int prim_kind_of(const_vyxl_primitive_t prim) {
    const_vyxl_primitive_desc_t pd = nullptr;
    int kind = 0;
    if (vyxl_primitive_get_primitive_desc(prim, &pd) == vyxl_success)
        vyxl_primitive_desc_query(pd, vyxl_query_primitive_kind, 0, &kind);
    return kind;
}

void alter(const vyxl_exec_arg_t &a) {
    const vyxl_memory_desc_t *md = nullptr;
    void *handle = nullptr;
    if (vyxl_memory_get_memory_desc(a.memory, &md) != vyxl_success
            || vyxl_memory_get_data_handle(a.memory, &handle) != vyxl_success
            || !handle)
        return;
    if (perturbation.change == FLIP_BYTE) {
        uint8_t &b = static_cast<uint8_t *>(handle)[perturbation.index];
        b = b ? 0 : 1;
        return;
    }
    if (md->data_type != vyxl_f32) return;
    float &v = static_cast<float *>(handle)[perturbation.index];
    v = perturbation.change == ONE_ULP ? std::nextafter(v, INFINITY) : v + 1.f;
}

} // namespace

extern "C" vyxl_status_t vyxl_primitive_execute(const_vyxl_primitive_t prim,
        vyxl_stream_t stream, int nargs, const vyxl_exec_arg_t *args) {
    using execute_f = vyxl_status_t (*)(
            const_vyxl_primitive_t, vyxl_stream_t, int, const vyxl_exec_arg_t *);
    static const auto library
            = (execute_f)dlsym(RTLD_NEXT, "vyxl_primitive_execute");
    if (!library) return vyxl_invalid_arguments;
    if (perturbation.prim_kind == 0 || prim_kind_of(prim) != perturbation.prim_kind)
        return library(prim, stream, nargs, args);
    if (++executions == perturbation.fail_exec) return vyxl_invalid_arguments;
    const vyxl_status_t st = library(prim, stream, nargs, args);
    if (st != vyxl_success || perturbation.change == NONE) return st;
    for (int i = 0; i < nargs; ++i)
        if (args[i].arg == perturbation.arg) alter(args[i]);
    return st;
}

namespace {

using bench_f = int (*)(int, char **);

struct perturb_case_t {
    const char *name;
    bench_f bench;
    std::vector<const char *> args;
    perturbation_t change;
    run_stat_t expected; // tests, passed, failed
};

constexpr int bn = vyxl_batch_normalization, ln = vyxl_layer_normalization;

const perturb_case_t perturb_cases[] = {
        {"bnorm_mean_one_ulp", bnorm::bench, {"mb2ic8ih3iw3"},
                {bn, VYXL_ARG_MEAN, 3, ONE_ULP}, {1, 0, 1}},
        {"bnorm_variance_one_ulp", bnorm::bench, {"--flags=S", "mb2ic8ih3iw3"},
                {bn, VYXL_ARG_VARIANCE, 5, ONE_ULP}, {1, 0, 1}},
        {"bnorm_dst_element", bnorm::bench, {"--tag=aBx8b", "mb2ic8ih3iw3"},
                {bn, VYXL_ARG_DST, 17, ADD_ONE}, {1, 0, 1}},
        {"bnorm_inference_dst_element", bnorm::bench,
                {"--dir=FWD_I", "--flags=GS", "mb2ic8ih3iw3"},
                {bn, VYXL_ARG_DST, 0, ADD_ONE}, {1, 0, 1}},
        {"bnorm_workspace_byte", bnorm::bench,
                {"--flags=R", "--debug-check-ws=true", "mb2ic8ih3iw3"},
                {bn, VYXL_ARG_WORKSPACE, 7, FLIP_BYTE}, {1, 0, 1}},
        {"bnorm_diff_src_element", bnorm::bench,
                {"--dir=BWD_D", "mb2ic8ih3iw3"},
                {bn, VYXL_ARG_DIFF_SRC, 9, ADD_ONE}, {1, 0, 1}},
        {"bnorm_diff_scale_shift_element", bnorm::bench,
                {"--dir=BWD_DW", "--flags=S", "mb2ic8ih3iw3"},
                {bn, VYXL_ARG_DIFF_SCALE_SHIFT, 10, ADD_ONE}, {1, 0, 1}},
        // The backward gradients are judged against their terms: one ulp
        // of rounding noise passes, the exact shift gradient one ulp off
        // fails.
        {"bnorm_diff_src_one_ulp_passes", bnorm::bench,
                {"--dir=BWD_D", "mb2ic8ih3iw3"},
                {bn, VYXL_ARG_DIFF_SRC, 9, ONE_ULP}, {1, 1, 0}},
        {"bnorm_diff_scale_one_ulp_passes", bnorm::bench,
                {"--dir=BWD_DW", "--flags=S", "mb2ic8ih3iw3"},
                {bn, VYXL_ARG_DIFF_SCALE_SHIFT, 3, ONE_ULP}, {1, 1, 0}},
        {"bnorm_diff_shift_one_ulp", bnorm::bench,
                {"--dir=BWD_DW", "--flags=S", "mb2ic8ih3iw3"},
                {bn, VYXL_ARG_DIFF_SCALE_SHIFT, 8 + 3, ONE_ULP}, {1, 0, 1}},
        {"bnorm_untouched_passes", bnorm::bench,
                {"--dir=FWD_D,BWD_DW", "--flags=GSR", "mb2ic8ih3iw3"},
                {bn, VYXL_ARG_DIFF_SRC, 0, NONE}, {2, 2, 0}},
        {"lnorm_mean_one_ulp", lnorm::bench, {"4x3x16"},
                {ln, VYXL_ARG_MEAN, 5, ONE_ULP}, {1, 0, 1}},
        {"lnorm_variance_one_ulp", lnorm::bench, {"--stat_tag=undef", "4x3x16"},
                {ln, VYXL_ARG_VARIANCE, 2, ONE_ULP}, {1, 0, 1}},
        {"lnorm_dst_element", lnorm::bench, {"--flags=GS", "4x3x16"},
                {ln, VYXL_ARG_DST, 33, ADD_ONE}, {1, 0, 1}},
        {"lnorm_diff_src_element", lnorm::bench, {"--dir=BWD_D", "4x3x16"},
                {ln, VYXL_ARG_DIFF_SRC, 40, ADD_ONE}, {1, 0, 1}},
        {"lnorm_diff_scale_shift_element", lnorm::bench,
                {"--dir=BWD_DW", "--flags=S", "4x3x16"},
                {ln, VYXL_ARG_DIFF_SCALE_SHIFT, 3, ADD_ONE}, {1, 0, 1}},
        // In performance mode the first execution is the checked one; the
        // third fails while timing and only its problem fails.
        {"bnorm_timing_failure", bnorm::bench,
                {"--mode=P", "--fix-times-per-prb=3", "mb2ic8ih3iw3",
                        "mb2ic4"},
                {bn, 0, 0, NONE, 3}, {2, 1, 1}},
        {"bnorm_backward_timing_failure", bnorm::bench,
                {"--mode=P", "--fix-times-per-prb=3", "--dir=BWD_DW",
                        "mb2ic8ih3iw3", "mb2ic4"},
                {bn, 0, 0, NONE, 4}, {2, 1, 1}},
        {"lnorm_timing_failure", lnorm::bench,
                {"--mode=P", "--fix-times-per-prb=3", "--dir=BWD_DW", "4x16",
                        "2x8"},
                {ln, 0, 0, NONE, 2}, {2, 1, 1}},
};

TEST(NormChecks, WrongLibraryResultsFailTheProblem) {
    const int saved_mode = bench_mode, saved_verbose = verbose;
    for (const auto &c : perturb_cases) {
        std::vector<const char *> args = {"--reset", "--mode=C"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        for (const char *a : args)
            argv.push_back(const_cast<char *>(a));
        perturbation = c.change;
        executions = 0;
        vyxmark_stat = run_stat_t();
        verbose = -1;
        c.bench((int)argv.size(), argv.data());
        perturbation = perturbation_t();
        const run_stat_t &st = vyxmark_stat;
        EXPECT_EQ(st.tests, c.expected.tests) << "row " << c.name;
        EXPECT_EQ(st.passed, c.expected.passed) << "row " << c.name;
        EXPECT_EQ(st.failed, c.expected.failed) << "row " << c.name;
        bench_mode = saved_mode;
        verbose = saved_verbose;
    }
}

} // namespace
