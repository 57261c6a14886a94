// Malformed and absurd problems end each matrix, data-movement and
// recurrent driver with a defined outcome: skipped for lack of memory
// (before any scale array as long as a dimension is made) or skipped as a
// case the library cannot take. Each row runs in a child process whose address space
// is capped, so that a problem slipping past the memory check fails the row
// instead of the machine.
#include <cstdint>
#include <cstdlib>
#include <sys/resource.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/common.hpp"
#include "core/utils.hpp"
#include "drivers/ip/ip.hpp"
#include "drivers/lrn/lrn.hpp"
#include "drivers/matmul/matmul.hpp"
#include "drivers/pool/pool.hpp"
#include "drivers/reorder/reorder.hpp"
#include "drivers/rnn/rnn.hpp"

namespace {

using bench_f = int (*)(int, char **);

// Exit status of a child that ran every problem and found each skipped.
constexpr int all_skipped = 0;
constexpr int not_all_skipped = 3;

[[noreturn]] void run_capped(bench_f bench, std::vector<const char *> args) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (The sanitizers' shadow memory does not live under an address-space
    // cap.)
    const rlim_t cap = rlim_t(6) << 30;
    const struct rlimit lim = {cap, cap};
    setrlimit(RLIMIT_AS, &lim);
#endif
    vyxmark_stat = run_stat_t();
    bench_mode = MODE_CORRECTNESS;
    mem_check = true;
    args.insert(args.begin(), "--reset");
    std::vector<char *> argv;
    for (const char *a : args)
        argv.push_back(const_cast<char *>(a));
    bench((int)argv.size(), argv.data());
    const run_stat_t &st = vyxmark_stat;
    exit(st.tests > 0 && st.skipped == st.tests ? all_skipped
                                                : not_all_skipped);
}

struct robust_case_t {
    const char *name;
    bench_f bench;
    std::vector<const char *> args;
    int exit_code;
    const char *stderr_regex;
};

const robust_case_t robust_cases[] = {
        {"matmul_sizes_beyond_ram", matmul::bench,
                {"m9223372036854775807n2k2"}, all_skipped, ""},
        {"matmul_runtime_dims_beyond_ram", matmul::bench,
                {"--runtime_m=1", "--runtime_n=1", "--runtime_k=1",
                        "m50000n50000k50000"},
                all_skipped, ""},
        {"matmul_runtime_batch_beyond_ram", matmul::bench,
                {"--runtime_mb=1", "mb1000m5000n5000k5000"}, all_skipped, ""},
        {"matmul_scales_beyond_ram", matmul::bench,
                {"--attr-oscale=per_oc:2", "m1n4611686018427387904k1"},
                all_skipped, ""},
        {"ip_sizes_beyond_ram", ip::bench, {"mb200000ic200000oc200000"},
                all_skipped, ""},
        {"ip_scales_beyond_ram", ip::bench,
                {"--attr-oscale=per_oc:2", "ic1oc4611686018427387904"},
                all_skipped, ""},
        {"reorder_runtime_dims_beyond_ram", reorder::bench,
                {"--runtime-dim-mask=1", "100000x100000"}, all_skipped, ""},
        {"reorder_scales_over_empty_dim", reorder::bench,
                {"--attr-oscale=per_dim_1:2", "2x0"}, all_skipped, ""},
        {"pool_sizes_beyond_ram", pool::bench,
                {"mb1ic1iw4000000000000kw2"}, all_skipped, ""},
        {"pool_backward_beyond_ram", pool::bench,
                {"--dir=BWD_D", "mb1000ic100000ih100000kh3"}, all_skipped, ""},
        {"pool_window_beyond_int32", pool::bench,
                {"mb1ic1iw3000000000kw3000000000"}, not_all_skipped, ""},
        {"lrn_sizes_beyond_ram", lrn::bench,
                {"--dir=BWD_D", "mb1000ic100000ih1000iw1000"}, all_skipped,
                ""},
        {"lrn_minibatch_beyond_ram", lrn::bench,
                {"--mb=99999999999", "ic16ih5iw5"}, all_skipped, ""},
        {"reorder_scales_beyond_ram", reorder::bench,
                {"--attr-oscale=per_dim_0:2", "4611686018427387904"},
                all_skipped, ""},
        {"rnn_layers_beyond_ram", rnn::bench,
                {"--prop=BWD_DW", "l100t100mb100000sic100"}, all_skipped, ""},
        {"rnn_iteration_override_beyond_ram", rnn::bench,
                {"--alg=VANILLA_LSTM", "--t=2000000000", "sic4096"},
                all_skipped, ""},
        {"rnn_weight_scales_beyond_ram", rnn::bench,
                {"--scaling=per_oc", "dhc4611686018427387904sic1"},
                all_skipped, ""},
};

TEST(MatrixRobustness, AbsurdProblemsEndDefined) {
    for (const auto &c : robust_cases)
        EXPECT_EXIT(run_capped(c.bench, c.args),
                testing::ExitedWithCode(c.exit_code), c.stderr_regex)
                << "row " << c.name;
}

} // namespace
