// Checks that a memory object maps to a host pointer that can be written
// and read, through the flat interface and through the class wrappers, and
// that a memory without a buffer maps to null.
#include <cstring>
#include <iostream>
#include <memory>

#include "vyxl_test_common.hpp"

namespace vyxl {

// Owns the engine and stream for the flat-interface tests. When the engine kind has no device,
// SetUp leaves both handles null; the tests take a null engine as the sign to print a message and
// return.
class memory_map_test_c : public ::testing::TestWithParam<vyxl_engine_kind_t> {
protected:
    void SetUp() override {
        auto engine_kind = GetParam();
        if (vyxl_engine_get_count(engine_kind) == 0) return;

        vyxl_status_t s = vyxl_engine_create(&engine, engine_kind, 0);
        ASSERT_EQ(s, vyxl_success);
        s = vyxl_stream_create(&stream, engine, vyxl_stream_default_flags);
        ASSERT_EQ(s, vyxl_success);
    }

    // The framework calls this even after a failed assertion in SetUp, so either handle may still
    // be null and each is tested before it is destroyed.
    void TearDown() override {
        vyxl_status_t s;
        if (engine) {
            s = vyxl_engine_destroy(engine);
            ASSERT_EQ(s, vyxl_success);
        }
        if (stream) {
            s = vyxl_stream_destroy(stream);
            ASSERT_EQ(s, vyxl_success);
        }
    }

    vyxl_engine_t engine = nullptr;
    vyxl_stream_t stream = nullptr;
};

class memory_map_test_cpp
    : public ::testing::TestWithParam<vyxl_engine_kind_t> {};

TEST_P(memory_map_test_c, MapNullMemory) {
    if (!engine) {
        std::cout << "[  SKIPPED ] "
                  << "Engine kind is not supported." << std::endl;
        return;
    }

    int ndims = 4;
    vyxl_dims_t dims = {2, 3, 4, 5};
    vyxl_memory_desc_t mem_d;
    vyxl_memory_t mem;
    vyxl_status_t s;

    s = vyxl_memory_desc_init_by_tag(&mem_d, ndims, dims, vyxl_f32, vyxl_nchw);
    ASSERT_EQ(s, vyxl_success);
    // The null handle creates a memory object without a buffer, although its descriptor asks for 2
    // * 3 * 4 * 5 = 120 floats.
    s = vyxl_memory_create(&mem, &mem_d, engine, nullptr);
    ASSERT_EQ(s, vyxl_success);

    void *mapped_ptr;
    s = vyxl_memory_map_data(mem, &mapped_ptr);
    ASSERT_EQ(s, vyxl_success);
    // Having no buffer is not an error: the map call succeeds and reports it through the pointer
    // alone. The unmap call below must likewise accept that null pointer.
    ASSERT_EQ(mapped_ptr, nullptr);

    s = vyxl_memory_unmap_data(mem, mapped_ptr);
    ASSERT_EQ(s, vyxl_success);
    s = vyxl_memory_destroy(mem);
    ASSERT_EQ(s, vyxl_success);
}

// Makes a round trip: writes through one mapping, copies to a second memory with a reorder on the
// engine, and reads through another mapping. The values thus have to reach the engine's memory and
// come back, not merely survive in a host copy.
TEST_P(memory_map_test_c, Map) {
    if (!engine) {
        std::cout << "[  SKIPPED ] "
                  << "Engine kind is not supported." << std::endl;
        return;
    }

    const int ndims = 1;
    // A constant initialised from a literal can serve as an array bound, as buffer_ref needs.
    const vyxl_dim_t N = 15;
    const vyxl_dims_t dims = {N};

    vyxl_memory_desc_t mem_d;
    vyxl_status_t s;
    s = vyxl_memory_desc_init_by_tag(&mem_d, ndims, dims, vyxl_f32, vyxl_x);
    ASSERT_EQ(s, vyxl_success);

    vyxl_memory_t mem;
    s = vyxl_memory_create(&mem, &mem_d, engine, VYXL_MEMORY_ALLOCATE);
    ASSERT_EQ(s, vyxl_success);

    float buffer_ref[N];
    // The values run from 1 to 15, so an element left at zero shows up as a mismatch.
    for (int i = 0; i < N; i++)
        buffer_ref[i] = float(i + 1);

    void *mapped_ptr;
    s = vyxl_memory_map_data(mem, &mapped_ptr);
    ASSERT_EQ(s, vyxl_success);
    // Copies 15 * 4 = 60 bytes. One flat copy is right because a one-dimensional plain layout
    // keeps its elements contiguous.
    std::memcpy(mapped_ptr, buffer_ref, sizeof(buffer_ref));
    // The mapping is closed before the reorder uses mem, so that the engine sees the host's
    // writes.
    s = vyxl_memory_unmap_data(mem, mapped_ptr);
    ASSERT_EQ(s, vyxl_success);

    vyxl_memory_t mem_dst;
    s = vyxl_memory_create(&mem_dst, &mem_d, engine, VYXL_MEMORY_ALLOCATE);
    ASSERT_EQ(s, vyxl_success);

    vyxl_primitive_desc_t r_pd;
    // Both sides have the same descriptor and engine, so the reorder is a plain copy without a
    // change of layout.
    s = vyxl_reorder_primitive_desc_create(
            &r_pd, &mem_d, engine, &mem_d, engine, nullptr);
    ASSERT_EQ(s, vyxl_success);
    vyxl_primitive_t r;
    s = vyxl_primitive_create(&r, r_pd);
    ASSERT_EQ(s, vyxl_success);

    vyxl_exec_arg_t args[2] = {{VYXL_ARG_SRC, mem}, {VYXL_ARG_DST, mem_dst}};
    s = vyxl_primitive_execute(r, stream, 2, args);
    ASSERT_EQ(s, vyxl_success);
    // Execution may be asynchronous; without this wait the loop below could read mem_dst before
    // the copy has finished.
    s = vyxl_stream_wait(stream);
    ASSERT_EQ(s, vyxl_success);

    float *mapped_ptr_f32;
    s = vyxl_memory_map_data(mem_dst, (void **)&mapped_ptr_f32);
    ASSERT_EQ(s, vyxl_success);
    for (int i = 0; i < N; i++) {
        ASSERT_EQ(mapped_ptr_f32[i], buffer_ref[i]);
    }

    s = vyxl_memory_unmap_data(mem_dst, mapped_ptr_f32);
    ASSERT_EQ(s, vyxl_success);
    // The test destroys what it created itself; the engine and stream belong to the fixture and
    // must last until TearDown.
    s = vyxl_primitive_destroy(r);
    ASSERT_EQ(s, vyxl_success);
    s = vyxl_primitive_desc_destroy(r_pd);
    ASSERT_EQ(s, vyxl_success);
    s = vyxl_memory_destroy(mem_dst);
    ASSERT_EQ(s, vyxl_success);
    s = vyxl_memory_destroy(mem);
    ASSERT_EQ(s, vyxl_success);
}

// The same round trip through the wrappers, with 7 elements. This suite has no fixture members, so
// the test checks for a device itself before it builds the engine. Nothing is destroyed by hand:
// the wrappers release their objects at the end of the scope.
TEST_P(memory_map_test_cpp, Map) {
    auto engine_kind = GetParam();
    if (vyxl_engine_get_count(engine_kind) == 0) {
        std::cout << "[  SKIPPED ] "
                  << "Engine kind is not supported" << std::endl;
        return;
    }

    const memory::dim N = 7;
    // The cast relies on the wrapper's engine kinds having the same values as those of the flat
    // interface.
    engine eng(static_cast<engine::kind>(engine_kind), 0);
    memory::desc mem_d({N}, memory::data_type::f32, memory::format_tag::x);

    memory mem(mem_d, eng, VYXL_MEMORY_ALLOCATE);

    float buffer_ref[N];
    for (int i = 0; i < N; i++)
        buffer_ref[i] = float(i + 1);

    float *mapped_ptr = mem.map_data<float>();
    std::memcpy(mapped_ptr, buffer_ref, sizeof(buffer_ref));
    mem.unmap_data(mapped_ptr);

    memory mem_dst(mem_d, eng, VYXL_MEMORY_ALLOCATE);
    reorder::primitive_desc r_pd(
            eng, mem_d, eng, mem_d, primitive_attr(), false);
    reorder r(r_pd);

    stream strm(eng, stream::flags::default_flags, stream_attr());
    r.execute(strm, mem, mem_dst);
    strm.wait();

    // The pointer variable can be reused because the mapping of mem has already been closed.
    mapped_ptr = mem_dst.map_data<float>();
    for (int i = 0; i < N; i++) {
        ASSERT_EQ(mapped_ptr[i], buffer_ref[i]);
    }
    mem_dst.unmap_data(mapped_ptr);
}

namespace {
// Names each instance after its engine kind instead of its index. The framework requires these
// names to be unique within a suite and free of spaces and punctuation.
struct print_to_string_param_name_t {
    template <class ParamType>
    std::string operator()(
            const ::testing::TestParamInfo<ParamType> &info) const {
        return to_string(info.param);
    }
};

// Shared by both suites. The GPU kind is listed unconditionally, since the tests themselves handle
// a machine without one.
auto all_engine_kinds = ::testing::Values(vyxl_cpu, vyxl_gpu);
} // namespace

INSTANTIATE_TEST_SUITE_P(AllEngineKinds, memory_map_test_c, all_engine_kinds,
        print_to_string_param_name_t());
INSTANTIATE_TEST_SUITE_P(AllEngineKinds, memory_map_test_cpp, all_engine_kinds,
        print_to_string_param_name_t());

} // namespace vyxl
