// Aligned allocation, the brain-float type, engines, streams, stream
// attributes and memories through the flat interface.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "common/objects.hpp"
#include "vyxl.h"
#include "vyxl_internal.hpp"

namespace {

// The smallest pool that satisfies the interface: it ignores the requested count and runs the
// function once, in the calling thread, as thread 0 of 1. The tests below only compare its
// address.
struct null_pool_t : vyxl::threadpool_iface {
    int get_num_threads() const override { return 1; }
    bool get_in_parallel() const override { return false; }
    void parallel_for(int, const std::function<void(int, int)> &fn) override {
        fn(0, 1);
    }
    uint64_t get_flags() const override { return 0; }
};

// The alignment must not be zero, since it is the divisor.
bool is_aligned(const void *p, size_t a) {
    return reinterpret_cast<uintptr_t>(p) % a == 0;
}

// Gives every test an engine of its own. The stream and memory suites are aliases of this type, so
// a change here affects both.
struct engine_fixture : ::testing::Test {
    vyxl_engine_t engine = nullptr;
    void SetUp() override {
        ASSERT_EQ(vyxl_engine_create(&engine, vyxl_cpu, 0), vyxl_success);
    }
    // Destroying null is accepted, so a test that destroys the engine early only has to set the
    // member to null to prevent a second destroy.
    void TearDown() override { vyxl_engine_destroy(engine); }
};

} // namespace

TEST(malloc, blocks_are_aligned_and_never_throw) {
    // Size 0 still yields a block, and an alignment of 1 is accepted although it is below the
    // pointer size. Alignments that are zero or not a power of two, and sizes that cannot be met,
    // yield null.
    struct row_t {
        const char *name;
        size_t size;
        int alignment;
        bool ok;
    } rows[] = {
            {"size 0", 0, 64, true},
            {"one byte", 1, 64, true},
            {"page aligned", 10000, 4096, true},
            {"alignment below pointer size", 24, 1, true},
            {"16 bytes at 64", 16, 64, true},
            {"alignment not a power of two", 64, 48, false},
            {"zero alignment", 64, 0, false},
            {"impossible size", SIZE_MAX / 2, 64, false},
    };
    for (const auto &r : rows) {
        void *p = nullptr;
        // The assignment sits inside the macro so that p stays usable afterwards and an exception
        // is reported with the row's name.
        ASSERT_NO_THROW(p = vyxl::impl::malloc(r.size, r.alignment)) << "row '" << r.name << "'";
        EXPECT_EQ(p != nullptr, r.ok) << "row '" << r.name << "'";
        // A refused row has nothing to inspect, and the alignment test would divide by zero for
        // alignment 0.
        if (p && r.alignment > 0) {
            EXPECT_TRUE(is_aligned(p, static_cast<size_t>(r.alignment)))
                    << "row '" << r.name << "'";
            // Writes the full requested size, so a block that is too short can show up under a
            // memory checker.
            std::memset(p, 0x5a, r.size);
        }
        // Runs for refused rows as well, so it also covers freeing null.
        vyxl::impl::free(p);
    }
    vyxl::impl::free(nullptr);
}

TEST(bfloat16, library_conversions_keep_subnormals) {
    using vyxl::impl::bfloat16_t;
    // 2^-127 is below the smallest normal float 2^-126. Its bits are 0x00400000, so the upper half
    // is 0x0040; a conversion that flushes subnormals would give 0.
    const float denorm = 0x1p-127f;
    EXPECT_EQ(bfloat16_t(denorm).raw_bits_, 0x0040);
    EXPECT_EQ(bfloat16_t(double(denorm)).raw_bits_, 0x0040);
    // The second argument selects the constructor that takes 0x0040 as raw bits; the number 64 is
    // not meant.
    EXPECT_EQ(float(bfloat16_t(uint16_t(0x0040), true)), denorm);

    bfloat16_t v = 0x1p-126f;
    // 0x0080 plus 0x0040 is 0x00c0, which is 1.5 * 2^-126 and exact in this format. If the addend
    // were flushed, v would stay at 2^-126.
    v += denorm;
    EXPECT_EQ(float(v), 1.5f * 0x1p-126f) << "subnormal addend lost";
    // The binary operator has to agree with the compound one bit for bit.
    EXPECT_EQ(bfloat16_t(bfloat16_t(0x1p-126f) + denorm).raw_bits_, v.raw_bits_);

    // The format holds 8 significant bits, so just below 2^15 its values are 128 apart: 32767 lies
    // between 32640 and 32768 and goes to 2^15, exponent field 142, bits 142 << 7 = 0x4700.
    // INT64_MAX likewise becomes 2^63, which is 190 << 7 = 0x5f00.
    struct row_t {
        const char *name;
        long long in;
        uint16_t out;
    } rows[] = {
            {"32767 rounds up to 2^15", 32767, 0x4700},
            {"-32767 rounds to -2^15", -32767, 0xc700},
            {"65535 rounds to 2^16", 65535, 0x4780},
            {"2^63 - 1", INT64_MAX, 0x5f00},
            {"-1", -1, 0xbf80},
            {"0", 0, 0x0000},
    };
    for (const auto &r : rows) {
        bfloat16_t b = r.in;
        EXPECT_EQ(b.raw_bits_, r.out) << "row '" << r.name << "'";
    }
}

TEST(engine, only_cpu_index_zero_exists) {
    EXPECT_EQ(vyxl_engine_get_count(vyxl_cpu), 1u);
    EXPECT_EQ(vyxl_engine_get_count(vyxl_gpu), 0u);
    struct row_t {
        const char *name;
        vyxl_engine_kind_t kind;
        size_t index;
        vyxl_status_t status;
    } rows[] = {
            {"cpu 0", vyxl_cpu, 0, vyxl_success},
            {"cpu 1", vyxl_cpu, 1, vyxl_invalid_arguments},
            {"gpu 0", vyxl_gpu, 0, vyxl_invalid_arguments},
            {"any 0", vyxl_any_engine, 0, vyxl_invalid_arguments},
    };
    for (const auto &r : rows) {
        vyxl_engine_t e = nullptr;
        EXPECT_EQ(vyxl_engine_create(&e, r.kind, r.index), r.status) << "row '" << r.name << "'";
        if (r.status != vyxl_success) {
            // e was null before the call, so this proves that a refused create leaves the output
            // alone.
            EXPECT_EQ(e, nullptr) << "row '" << r.name << "' wrote an engine";
            continue;
        }
        // Starts with a kind that no created engine has, so a get that wrote nothing would be
        // caught.
        vyxl_engine_kind_t kind = vyxl_any_engine;
        EXPECT_EQ(vyxl_engine_get_kind(e, &kind), vyxl_success);
        EXPECT_EQ(kind, r.kind) << "row '" << r.name << "'";
        EXPECT_EQ(vyxl_engine_destroy(e), vyxl_success);
    }
    EXPECT_EQ(vyxl_engine_create(nullptr, vyxl_cpu, 0), vyxl_invalid_arguments);
    vyxl_engine_kind_t kind;
    EXPECT_EQ(vyxl_engine_get_kind(nullptr, &kind), vyxl_invalid_arguments);
    // Null is an error for create and get_kind but a successful no-op for destroy.
    EXPECT_EQ(vyxl_engine_destroy(nullptr), vyxl_success);
}

using stream = engine_fixture;

TEST_F(stream, flags_and_waiting) {
    // Only the two low bits are known. They may be combined, and a known bit does not excuse an
    // unknown one: 0x80000001 is refused although bit 0 alone is valid.
    struct row_t {
        const char *name;
        unsigned flags;
        vyxl_status_t status;
    } rows[] = {
            {"default", vyxl_stream_default_flags, vyxl_success},
            {"out of order", vyxl_stream_out_of_order, vyxl_success},
            {"both order bits", 3u, vyxl_success},
            {"unknown bit", 4u, vyxl_invalid_arguments},
            {"high bit with in-order", 0x80000001u, vyxl_invalid_arguments},
    };
    for (const auto &r : rows) {
        vyxl_stream_t s = nullptr;
        EXPECT_EQ(vyxl_stream_create(&s, engine, r.flags), r.status) << "row '" << r.name << "'";
        // Tests the handle and not the status, so a stream that was created against expectation is
        // still destroyed.
        if (!s) continue;
        EXPECT_EQ(vyxl_stream_wait(s), vyxl_success) << "row '" << r.name << "'";
        EXPECT_EQ(vyxl_stream_destroy(s), vyxl_success);
    }
    vyxl_stream_t s = nullptr;
    // Each call has one null argument and is otherwise valid, so the refusal can only come from
    // that argument.
    EXPECT_EQ(vyxl_stream_create(nullptr, engine, 1), vyxl_invalid_arguments);
    EXPECT_EQ(vyxl_stream_create(&s, nullptr, 1), vyxl_invalid_arguments);
    EXPECT_EQ(vyxl_stream_wait(nullptr), vyxl_invalid_arguments);
    EXPECT_EQ(vyxl_stream_destroy(nullptr), vyxl_success);
}

TEST_F(stream, outlives_its_engine) {
    vyxl_stream_t s = nullptr;
    ASSERT_EQ(vyxl_stream_create(&s, engine, 1), vyxl_success);
    vyxl_engine_destroy(engine);
    // Keeps TearDown from destroying the same engine again.
    engine = nullptr;
    EXPECT_EQ(vyxl_stream_wait(s), vyxl_success);
    // Read after the engine handle was destroyed, so the stream must not depend on that handle for
    // its engine data.
    EXPECT_EQ(s->engine.kind, vyxl_cpu);
    EXPECT_EQ(vyxl_stream_destroy(s), vyxl_success);
}

TEST_F(stream, keeps_the_pool_of_its_attributes) {
    // Declared before the stream and the attributes, so the pool outlives everything that points
    // to it.
    null_pool_t pool;
    vyxl_stream_attr_t cpu_attr = nullptr, gpu_attr = nullptr;
    ASSERT_EQ(vyxl_stream_attr_create(&cpu_attr, vyxl_cpu), vyxl_success);
    ASSERT_EQ(vyxl_stream_attr_create(&gpu_attr, vyxl_gpu), vyxl_success);
    ASSERT_EQ(vyxl_stream_attr_set_threadpool(cpu_attr, &pool), vyxl_success);

    vyxl_stream_t s = nullptr;
    ASSERT_EQ(vyxl_stream_create_v2(&s, engine, 1, cpu_attr), vyxl_success);
    // The stream holds the caller's pointer itself, so the pool has to live as long as the stream
    // uses it.
    EXPECT_EQ(s->threadpool, &pool);
    vyxl_stream_destroy(s);

    s = nullptr;
    // Null attributes are allowed and mean a stream without a pool.
    ASSERT_EQ(vyxl_stream_create_v2(&s, engine, 1, nullptr), vyxl_success);
    EXPECT_EQ(s->threadpool, nullptr);
    vyxl_stream_destroy(s);

    // Cleared because the old value points to a destroyed stream, and because the check below
    // needs null to show that the refused call wrote nothing.
    s = nullptr;
    EXPECT_EQ(vyxl_stream_create_v2(&s, engine, 1, gpu_attr), vyxl_invalid_arguments)
            << "attributes of another engine kind";
    EXPECT_EQ(s, nullptr);
    vyxl_stream_attr_destroy(cpu_attr);
    vyxl_stream_attr_destroy(gpu_attr);
}

TEST(stream_attr, layout_and_creation) {
    // The offsets 0, 4 and 8 are part of the binary interface: adding or moving a field breaks
    // callers built against this layout. The numbers assume 4-byte enums and 8-byte pointers.
    EXPECT_EQ(sizeof(vyxl_stream_attr), 16u);
    EXPECT_EQ(offsetof(vyxl_stream_attr, flag), 0u);
    EXPECT_EQ(offsetof(vyxl_stream_attr, kind), 4u);
    EXPECT_EQ(offsetof(vyxl_stream_attr, threadpool), 8u);

    EXPECT_EQ(vyxl_stream_attr_create(nullptr, vyxl_cpu), vyxl_invalid_arguments);
    // Attributes can be made for any kind, even though no GPU engine can be created; the kind is
    // only compared with the engine when a stream is created.
    for (vyxl_engine_kind_t kind : {vyxl_cpu, vyxl_gpu, vyxl_any_engine}) {
        vyxl_stream_attr_t a = nullptr;
        ASSERT_EQ(vyxl_stream_attr_create(&a, kind), vyxl_success) << "kind " << kind;
        // The object is 16 bytes long but must start on a 64-byte boundary, which an ordinary new
        // does not promise.
        EXPECT_TRUE(is_aligned(a, 64)) << "kind " << kind;
        EXPECT_EQ(a->flag, 1) << "kind " << kind;
        EXPECT_EQ(a->kind, kind);
        EXPECT_EQ(a->threadpool, nullptr) << "kind " << kind;
        EXPECT_EQ(vyxl_stream_attr_destroy(a), vyxl_success);
    }
    EXPECT_EQ(vyxl_stream_attr_destroy(nullptr), vyxl_success);
}

TEST(stream_attr, pool_only_for_cpu) {
    null_pool_t pool;
    // Starts as non-null so that the null expected from fresh attributes must really have been
    // written.
    vyxl::threadpool_iface *got = &pool;

    vyxl_stream_attr_t cpu = nullptr;
    ASSERT_EQ(vyxl_stream_attr_create(&cpu, vyxl_cpu), vyxl_success);
    EXPECT_EQ(vyxl_stream_attr_get_threadpool(cpu, &got), vyxl_success);
    EXPECT_EQ(got, nullptr) << "fresh attributes carry no pool";
    EXPECT_EQ(vyxl_stream_attr_set_threadpool(cpu, &pool), vyxl_success);
    EXPECT_EQ(vyxl_stream_attr_get_threadpool(cpu, &got), vyxl_success);
    EXPECT_EQ(got, &pool);
    EXPECT_EQ(vyxl_stream_attr_set_threadpool(cpu, nullptr), vyxl_success);
    // Set back to the pool first; otherwise a get that wrote nothing could not be told from one
    // that returned null.
    got = &pool;
    EXPECT_EQ(vyxl_stream_attr_get_threadpool(cpu, &got), vyxl_success);
    EXPECT_EQ(got, nullptr) << "a null pool clears the stored one";
    EXPECT_EQ(vyxl_stream_attr_get_threadpool(cpu, nullptr), vyxl_invalid_arguments);
    vyxl_stream_attr_destroy(cpu);

    vyxl_stream_attr_t gpu = nullptr;
    ASSERT_EQ(vyxl_stream_attr_create(&gpu, vyxl_gpu), vyxl_success);
    EXPECT_EQ(vyxl_stream_attr_set_threadpool(gpu, &pool), vyxl_invalid_arguments);
    // The kind is checked before the pool matters: even clearing is refused for GPU attributes.
    EXPECT_EQ(vyxl_stream_attr_set_threadpool(gpu, nullptr), vyxl_invalid_arguments);
    got = &pool;
    EXPECT_EQ(vyxl_stream_attr_get_threadpool(gpu, &got), vyxl_invalid_arguments);
    EXPECT_EQ(got, &pool) << "a refused get writes nothing";
    EXPECT_EQ(gpu->threadpool, nullptr) << "gpu attributes never store a pool";
    vyxl_stream_attr_destroy(gpu);

    EXPECT_EQ(vyxl_stream_attr_set_threadpool(nullptr, &pool), vyxl_invalid_arguments);
    EXPECT_EQ(vyxl_stream_attr_get_threadpool(nullptr, &got), vyxl_invalid_arguments);
}

namespace {

// Builds a descriptor from a braced list of sizes. The list must fit into vyxl_dims_t, as its
// length is not checked; an empty list gives a descriptor with no dimensions.
vyxl_memory_desc_t md_by_tag(std::vector<vyxl_dim_t> dims, vyxl_data_type_t dt,
        vyxl_format_tag_t tag) {
    vyxl_memory_desc_t md;
    vyxl_dims_t d = {};
    for (size_t i = 0; i < dims.size(); ++i)
        d[i] = dims[i];
    // EXPECT is used because ASSERT contains a plain return, which does not compile in a function
    // that returns a value.
    EXPECT_EQ(vyxl_memory_desc_init_by_tag(&md, (int)dims.size(), d, dt, tag),
            vyxl_success);
    return md;
}

} // namespace

using memory = engine_fixture;

TEST_F(memory, creation_rules) {
    const vyxl_dim_t rt = VYXL_RUNTIME_DIM_VAL;
    // All bytes zero is a descriptor in its own right here: creation accepts it with and without a
    // buffer.
    vyxl_memory_desc_t zero_md;
    std::memset(&zero_md, 0, sizeof(zero_md));
    vyxl_memory_desc_t rt_strides;
    {
        // The sizes are known and only one stride is left to run time, which a format tag cannot
        // express; hence the separate init call.
        vyxl_dims_t dims = {2, 3}, strides = {rt, 1};
        ASSERT_EQ(vyxl_memory_desc_init_by_strides(&rt_strides, 2, dims, vyxl_f32, strides),
                vyxl_success);
    }
    // The handle has two special values: VYXL_MEMORY_ALLOCATE asks the library for a buffer, null
    // means none. The run-time stride is refused even with null, so the rule concerns the
    // descriptor and not the allocation. Empty shapes are accepted: no dimensions at all, or one
    // dimension of 0.
    struct row_t {
        const char *name;
        vyxl_memory_desc_t md;
        void *handle;
        vyxl_status_t status;
    } rows[] = {
            {"run-time dim by tag", md_by_tag({rt, 3}, vyxl_f32, vyxl_ab),
                    VYXL_MEMORY_ALLOCATE, vyxl_invalid_arguments},
            {"run-time stride", rt_strides, nullptr, vyxl_invalid_arguments},
            {"format any", md_by_tag({2, 3}, vyxl_f32, vyxl_format_tag_any),
                    VYXL_MEMORY_ALLOCATE, vyxl_invalid_arguments},
            {"zero md, allocated", zero_md, VYXL_MEMORY_ALLOCATE, vyxl_success},
            {"zero md, no buffer", zero_md, nullptr, vyxl_success},
            {"no dimensions, tag x", md_by_tag({}, vyxl_f32, vyxl_x),
                    VYXL_MEMORY_ALLOCATE, vyxl_success},
            {"plain, no buffer", md_by_tag({2, 3}, vyxl_f32, vyxl_ab), nullptr,
                    vyxl_success},
            {"zero-size dim", md_by_tag({0, 1, 1, 1}, vyxl_f32, vyxl_nchw),
                    VYXL_MEMORY_ALLOCATE, vyxl_success},
    };
    for (const auto &r : rows) {
        vyxl_memory_t m = nullptr;
        EXPECT_EQ(vyxl_memory_create(&m, &r.md, engine, r.handle), r.status)
                << "row '" << r.name << "'";
        if (r.status != vyxl_success) {
            EXPECT_EQ(m, nullptr) << "row '" << r.name << "' wrote a memory";
            continue;
        }
        const vyxl_memory_desc_t *got = nullptr;
        EXPECT_EQ(vyxl_memory_get_memory_desc(m, &got), vyxl_success);
        // The descriptor belongs to the memory: it is compared before the destroy and is not freed
        // here.
        EXPECT_TRUE(vyxl_memory_desc_equal(got, &r.md)) << "row '" << r.name << "'";
        EXPECT_EQ(vyxl_memory_destroy(m), vyxl_success);
    }
    vyxl_memory_t m = nullptr;
    vyxl_memory_desc_t md = md_by_tag({2, 3}, vyxl_f32, vyxl_ab);
    // As with streams, one argument at a time is null while the others are valid.
    EXPECT_EQ(vyxl_memory_create(&m, nullptr, engine, nullptr), vyxl_invalid_arguments);
    EXPECT_EQ(vyxl_memory_create(nullptr, &md, engine, nullptr), vyxl_invalid_arguments);
    EXPECT_EQ(vyxl_memory_create(&m, &md, nullptr, nullptr), vyxl_invalid_arguments);
    EXPECT_EQ(vyxl_memory_destroy(nullptr), vyxl_success);
}

TEST_F(memory, allocated_buffers_are_aligned_and_zero) {
    // The blocked row has padding: 3 channels occupy 16 lanes, so it takes 16 * 5 * 5 = 400 bytes
    // for 75 values. The large row is 64 * 64 * 64 * 16 floats, 16 MiB.
    struct row_t {
        const char *name;
        vyxl_memory_desc_t md;
    } rows[] = {
            {"small plain", md_by_tag({2, 3, 4, 5}, vyxl_f32, vyxl_nchw)},
            {"small blocked", md_by_tag({1, 3, 5, 5}, vyxl_s8, vyxl_nChw16c)},
            {"large plain (fresh pages)", md_by_tag({64, 64, 64, 16}, vyxl_f32, vyxl_nchw)},
    };
    for (const auto &r : rows) {
        vyxl_memory_t m = nullptr;
        ASSERT_EQ(vyxl_memory_create(&m, &r.md, engine, VYXL_MEMORY_ALLOCATE), vyxl_success)
                << "row '" << r.name << "'";
        void *p = nullptr;
        EXPECT_EQ(vyxl_memory_get_data_handle(m, &p), vyxl_success);
        ASSERT_NE(p, nullptr) << "row '" << r.name << "'";
        EXPECT_TRUE(is_aligned(p, 64)) << "row '" << r.name << "'";
        // Counts the padding too, so the zero check below covers bytes that hold no element.
        const size_t size = vyxl_memory_desc_get_size(&r.md);
        const unsigned char *b = static_cast<const unsigned char *>(p);
        // Counted first and checked once, since an expectation per byte could print millions of
        // failures.
        size_t nonzero = 0;
        for (size_t i = 0; i < size; ++i)
            nonzero += b[i] != 0;
        EXPECT_EQ(nonzero, 0u) << "row '" << r.name << "': bytes not zero";
        std::memset(p, 0xff, size); // the whole buffer is writable
        void *mapped = nullptr;
        EXPECT_EQ(vyxl_memory_map_data(m, &mapped), vyxl_success);
        // Mapping hands out the buffer itself, not a copy, so writes through either pointer are
        // seen by both.
        EXPECT_EQ(mapped, p);
        EXPECT_EQ(vyxl_memory_unmap_data(m, mapped), vyxl_success);
        // Releases the library's own buffer as well; p and mapped are invalid from here on.
        EXPECT_EQ(vyxl_memory_destroy(m), vyxl_success);
    }
}

// nChw16c over {1, 3, 2, 2}: 4 blocks of 16 lanes, lanes 3..15 are padding.
TEST_F(memory, binding_a_buffer_zeroes_only_the_padding) {
    const vyxl_memory_desc_t md = md_by_tag({1, 3, 2, 2}, vyxl_f32, vyxl_nChw16c);
    ASSERT_EQ(vyxl_memory_desc_get_size(&md), 64u * sizeof(float));
    // The lane within a block is i % 16, and lanes 0..2 are the 3 real channels: 12 of the 64
    // elements must keep their bits and 52 must be zero. The buffers are integers because
    // 0xffffffff read as a float is a NaN, which never compares equal.
    auto check = [](const std::vector<uint32_t> &buf, const char *when) {
        for (size_t i = 0; i < buf.size(); ++i) {
            const bool pad = i % 16 >= 3;
            EXPECT_EQ(buf[i], pad ? 0u : 0xffffffffu)
                    << when << ": element " << i << (pad ? " (padding)" : " (data)");
        }
    };
    // Filled with ones so that both mistakes show: padding left as it was, and data cleared by
    // accident. The vectors own the storage and outlive the memory.
    std::vector<uint32_t> first(64, 0xffffffffu), second(64, 0xffffffffu);
    vyxl_memory_t m = nullptr;
    ASSERT_EQ(vyxl_memory_create(&m, &md, engine, first.data()), vyxl_success);
    void *p = nullptr;
    EXPECT_EQ(vyxl_memory_get_data_handle(m, &p), vyxl_success);
    EXPECT_EQ(p, first.data()) << "a caller buffer is used in place";
    check(first, "creation");

    // Binding a new buffer clears its padding just as creation does, so a caller must expect
    // writes to the buffer in this call.
    EXPECT_EQ(vyxl_memory_set_data_handle(m, second.data()), vyxl_success);
    check(second, "set_data_handle");

    // The padding of this buffer was already cleared at creation; without the refill the next
    // check would pass even if the call did nothing.
    std::fill(first.begin(), first.end(), 0xffffffffu);
    vyxl_stream_t s = nullptr;
    ASSERT_EQ(vyxl_stream_create(&s, engine, 1), vyxl_success);
    EXPECT_EQ(vyxl_memory_set_data_handle_v2(m, first.data(), s), vyxl_success);
    check(first, "set_data_handle_v2");
    EXPECT_EQ(vyxl_memory_get_data_handle(m, &p), vyxl_success);
    EXPECT_EQ(p, first.data());
    vyxl_stream_destroy(s);

    // The allocate value is accepted at creation only; a later call needs a real buffer or null.
    EXPECT_EQ(vyxl_memory_set_data_handle(m, VYXL_MEMORY_ALLOCATE), vyxl_invalid_arguments);
    EXPECT_EQ(vyxl_memory_set_data_handle(nullptr, first.data()), vyxl_invalid_arguments);
    vyxl_memory_destroy(m);
}

TEST_F(memory, without_buffer_maps_to_null) {
    const vyxl_memory_desc_t md = md_by_tag({4}, vyxl_f32, vyxl_x);
    vyxl_memory_t m = nullptr;
    ASSERT_EQ(vyxl_memory_create(&m, &md, engine, nullptr), vyxl_success);
    // Its own address serves as a handy non-null start value, so the null below must come from the
    // map call.
    void *mapped = &mapped;
    EXPECT_EQ(vyxl_memory_map_data(m, &mapped), vyxl_success);
    EXPECT_EQ(mapped, nullptr);
    // The null that map returned can be passed back to unmap, so callers need no special case.
    EXPECT_EQ(vyxl_memory_unmap_data(m, nullptr), vyxl_success);

    // An owned buffer replaced by none, then mapped again.
    vyxl_memory_t owned = nullptr;
    ASSERT_EQ(vyxl_memory_create(&owned, &md, engine, VYXL_MEMORY_ALLOCATE), vyxl_success);
    // The test never asks for the address of the old buffer, so giving it back is the memory's
    // task.
    EXPECT_EQ(vyxl_memory_set_data_handle(owned, nullptr), vyxl_success);
    mapped = &mapped;
    EXPECT_EQ(vyxl_memory_map_data(owned, &mapped), vyxl_success);
    // A memory that once had a buffer must behave like one created without; the old address must
    // not come back.
    EXPECT_EQ(mapped, nullptr);
    vyxl_memory_destroy(owned);
    vyxl_memory_destroy(m);
}

TEST_F(memory, engine_is_borrowed_and_survives_the_creator) {
    const vyxl_memory_desc_t md = md_by_tag({4}, vyxl_f32, vyxl_x);
    vyxl_memory_t m = nullptr;
    ASSERT_EQ(vyxl_memory_create(&m, &md, engine, VYXL_MEMORY_ALLOCATE), vyxl_success);
    // Destroyed while the memory still exists, so the memory cannot rely on this handle staying
    // valid.
    vyxl_engine_destroy(engine);
    engine = nullptr;
    vyxl_engine_t e = nullptr;
    // The returned engine is borrowed: it is used only while the memory lives and is not destroyed
    // here.
    EXPECT_EQ(vyxl_memory_get_engine(m, &e), vyxl_success);
    ASSERT_NE(e, nullptr);
    vyxl_engine_kind_t kind = vyxl_any_engine;
    EXPECT_EQ(vyxl_engine_get_kind(e, &kind), vyxl_success);
    EXPECT_EQ(kind, vyxl_cpu);
    EXPECT_EQ(vyxl_memory_destroy(m), vyxl_success);
}

TEST(settings, status_names_version_and_switches) {
    // The status is an int so that the table can also hold values outside the enumeration; 5 and
    // -1 must give a name too, never null.
    struct row_t {
        int status;
        const char *name;
    } rows[] = {
            {0, "success"},
            {1, "out_of_memory"},
            {2, "invalid_arguments"},
            {3, "unimplemented"},
            {4, "iterator_ends"},
            {5, "unknown"},
            {-1, "unknown"},
    };
    for (const auto &r : rows)
        EXPECT_STREQ(vyxl_status2str(static_cast<vyxl_status_t>(r.status)), r.name)
                << "status " << r.status;
    // Points to data owned by the library, so it is not freed.
    const vyxl_version_t *v = vyxl_version();
    ASSERT_NE(v, nullptr);
    EXPECT_NE(v->hash, nullptr);
    EXPECT_EQ(vyxl_set_verbose(5), vyxl_success);
    // Returns verbose output to 0 so that later tests in the same process are not flooded.
    EXPECT_EQ(vyxl_set_verbose(0), vyxl_success);
    EXPECT_EQ(vyxl_set_jit_dump(1), vyxl_success);
    // Every bit set, known or not, is accepted here, unlike the stream flags, where an unknown bit
    // is refused.
    EXPECT_EQ(vyxl_set_jit_profiling_flags(~0u), vyxl_success);
    // A null directory is accepted as well.
    EXPECT_EQ(vyxl_set_jit_profiling_jitdumpdir(nullptr), vyxl_success);
}
