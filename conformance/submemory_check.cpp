// Checks that a reorder into a sub-memory of a larger memory writes only
// the addressed part of its buffer: element 1 of two is written, element 0
// keeps its value.
#include "vyxl_test_common.hpp"

namespace vyxl {

class submemory_test_cpp
    : public ::testing::TestWithParam<vyxl_engine_kind_t> {};

TEST_P(submemory_test_cpp, SubmemoryMemoryInteraction) {
    auto engine_kind = static_cast<engine::kind>(GetParam());
    // An absent engine kind returns before any engine is created, and the case then counts as
    // passed.
    if (engine::get_count(engine_kind) == 0) {
        std::cout << "[  SKIPPED ] "
                  << "Engine kind is not supported" << std::endl;
        return;
    }

    using dt = memory::data_type;
    using tag = memory::format_tag;
    engine eng(engine_kind, 0);

    const float src_val = 35.f;
    memory::desc src_md {{1}, dt::f32, tag::x};
    memory src_mem(src_md, eng);
    {
        // The inner scope unmaps the source before the reorder reads it.
        mapped_ptr_t<float> mapped_src_ptr(src_mem);
        mapped_src_ptr[0] = src_val;
    }

    // Serves as initial content and, after one change, as the expected result. Element 0 starts at
    // 1 so that a stray write of 35 would show.
    float dst_buf[2] = {1.f, 0.f};
    memory::desc dst_md {{2}, dt::f32, tag::x};
    memory dst_mem(dst_md, eng);
    {
        mapped_ptr_t<float> mapped_dst_ptr(dst_mem);
        for (int i = 0; i < 2; i++)
            mapped_dst_ptr[i] = dst_buf[i];
    }

    // One element starting at offset 1, so the described part is element 1 alone.
    auto dst_submemory = dst_mem.get_desc().submemory_desc({1}, {1});
    auto reorder_pd = reorder::primitive_desc(eng, src_mem.get_desc(), eng,
            dst_submemory, primitive_attr());
    auto reorder_prim = reorder(reorder_pd);

    stream strm(eng);
    // The whole memory is passed; the offset comes from the descriptor the reorder was created
    // with.
    reorder_prim.execute(strm, src_mem, dst_mem);
    strm.wait();

    // The expected content is now {1, 35}.
    dst_buf[1] = src_val;
    mapped_ptr_t<float> mapped_dst_ptr(dst_mem);
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(mapped_dst_ptr[i], dst_buf[i]) << "at position " << i;
}

namespace {
auto all_engine_kinds = ::testing::Values(vyxl_cpu, vyxl_gpu);
} // namespace

// The generator ends the case names in cpu or gpu instead of an index.
INSTANTIATE_TEST_SUITE_P(AllEngineKinds, submemory_test_cpp, all_engine_kinds,
        [](const ::testing::TestParamInfo<vyxl_engine_kind_t> &info) {
            return to_string(info.param);
        });

} // namespace vyxl
