// Checks reorders between a CPU and a GPU engine and between GPU engines:
// every element is kept and the destination's padding stays zero. Every
// case skips itself on a machine without a GPU.
#include <iostream>
#include <utility>

#include "test_reorder_common.hpp"

namespace vyxl {

using f32_f32 = std::pair<float, float>;
using reorder_simple_test_f32_f32 = reorder_simple_test<f32_f32>;
using cfg_f32 = test_simple_params<f32_f32>;

namespace {
// Reports a missing GPU by printing a line. The callers then return early, so the framework counts
// the case as passed, not as skipped.
bool gpu_engines_missing() {
    if (vyxl_engine_get_count(vyxl_gpu) != 0) return false;
    std::cout << "[  SKIPPED ] "
              << "GPU engines not found." << std::endl;
    return true;
}
} // namespace

// The engine count is checked before the GPU engine is constructed, since the wrapper's
// constructor throws when the library cannot create the engine.
TEST_P(reorder_simple_test_f32_f32, CPU_GPU) {
    if (gpu_engines_missing()) return;
    engine eng_cpu(engine::kind::cpu, 0);
    engine eng_gpu(engine::kind::gpu, 0);
    Test(eng_cpu, eng_gpu);
}

TEST_P(reorder_simple_test_f32_f32, GPU_CPU) {
    if (gpu_engines_missing()) return;
    engine eng_gpu(engine::kind::gpu, 0);
    engine eng_cpu(engine::kind::cpu, 0);
    Test(eng_gpu, eng_cpu);
}

// Covers two situations: one engine object on both sides, and two separate engine objects. Both
// are created with index 0, so a machine with a single GPU is enough to run the case.
TEST_P(reorder_simple_test_f32_f32, GPU_GPU) {
    if (gpu_engines_missing()) return;
    engine eng_gpu1(engine::kind::gpu, 0);
    engine eng_gpu2(engine::kind::gpu, 0);
    Test(eng_gpu1, eng_gpu1);
    Test(eng_gpu1, eng_gpu2);
}

namespace {
// An int does not convert implicitly to an enumeration in C++, so the table's numbers need this
// cast. They must stay in step with the library's tag enumeration: if it were renumbered, the
// table would still compile but name other layouts.
vyxl_format_tag_t tag(int v) {
    return static_cast<vyxl_format_tag_t>(v);
}
} // namespace

// Each row gives two layout tags, the sizes, and the expected outcome, which is success
// throughout. A tag fixes the number of dimensions, so the sizes must match both tags of the row:
// tag 5 goes with four sizes, tag 6 with five and tag 7 with six.
INSTANTIATE_TEST_SUITE_P(Data, reorder_simple_test_f32_f32,
        ::testing::Values(
                cfg_f32 {tag(5), tag(13), {32, 48, 5, 4}, false, vyxl_success},
                cfg_f32 {tag(5), tag(201), {32, 48, 2, 3}, false, vyxl_success},
                cfg_f32 {tag(5), tag(51), {32, 32, 1, 1}, false, vyxl_success},
                cfg_f32 {tag(26), tag(186), {2, 64, 32, 1, 3}, false,
                        vyxl_success},
                cfg_f32 {tag(6), tag(99), {2, 32, 64, 2, 3}, false,
                        vyxl_success},
                cfg_f32 {tag(51), tag(201), {32, 48, 2, 3}, false,
                        vyxl_success},
                cfg_f32 {tag(99), tag(186), {2, 64, 32, 3, 2}, false,
                        vyxl_success},
                cfg_f32 {tag(6), tag(98), {64, 32, 3, 9, 5}, false,
                        vyxl_success},
                cfg_f32 {tag(7), tag(142), {2, 32, 64, 4, 1, 7}, false,
                        vyxl_success},
                cfg_f32 {tag(5), tag(13), {32, 48, 5, 4}, false, vyxl_success},
                cfg_f32 {tag(5), tag(51), {64, 32, 5, 6}, false, vyxl_success},
                cfg_f32 {tag(54), tag(51), {32, 48, 6, 9}, false,
                        vyxl_success}));

} // namespace vyxl
