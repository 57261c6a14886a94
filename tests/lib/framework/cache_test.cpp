// The primitive cache, in one process whose cache starts untouched: the
// cases run in order and share it.
#include <gtest/gtest.h>

#include "vyxl.h"
#include "vyxl_internal.hpp"
#include "test_impls.hpp"

namespace {

// Checks the size, capacity, eviction and sharing of the process-wide primitive cache. fill()
// creates primitives and releases them at once, so whatever stays alive afterwards is held by the
// cache, and reset() empties the cache between scenarios. Results are read both as a cache size
// and as the test implementations' count of live primitives. The first test must run before the
// others, because it expects the default capacity and an empty cache. The size reader gives -1 on
// failure, which matches no expected size.
int cache_size() {
    int n = -1;
    return vyxl::impl::get_primitive_cache_size(&n) == vyxl_success ? n : -1;
}

int capacity() {
    int c = -1;
    EXPECT_EQ(vyxl_get_primitive_cache_capacity(&c), vyxl_success);
    return c;
}

// Creates and releases eltwise primitives over {i, 1, 1, 1} for i in
// [first, first + n), on an engine object of its own; `impl` picks the
// implementation by its position in the iterator.
void fill(int n, int first = 0, int impl = 0) {
    vyxl_engine_t engine;
    ASSERT_EQ(vyxl_engine_create(&engine, vyxl_cpu, 0), vyxl_success);
    for (int i = first; i < first + n; ++i) {
        // With i = 0 the first dimension is zero, so a fill starting at 0 includes a zero-size
        // primitive, which takes a cache entry like the others.
        vyxl_dims_t dims = {i, 1, 1, 1};
        vyxl_memory_desc_t md;
        vyxl_eltwise_desc_t ed;
        ASSERT_EQ(vyxl_memory_desc_init_by_tag(&md, 4, dims, vyxl_f32, vyxl_nchw),
                vyxl_success);
        ASSERT_EQ(vyxl_eltwise_forward_desc_init(&ed, vyxl_forward_inference,
                          vyxl_eltwise_relu, &md, 0.f, 0.f),
                vyxl_success);
        vyxl_primitive_desc_iterator_t it;
        ASSERT_EQ(vyxl_primitive_desc_iterator_create(
                          &it, &ed, nullptr, engine, nullptr),
                vyxl_success);
        // A new iterator already stands on the first implementation, so impl = 1 needs one step to
        // reach the second.
        for (int k = 0; k < impl; ++k)
            ASSERT_EQ(vyxl_primitive_desc_iterator_next(it), vyxl_success);
        vyxl_primitive_desc_t pd = vyxl_primitive_desc_iterator_fetch(it);
        vyxl_primitive_t p;
        ASSERT_EQ(vyxl_primitive_create(&p, pd), vyxl_success) << "i = " << i;
        // Nothing made here outlives the loop body except what the cache keeps.
        vyxl_primitive_destroy(p);
        vyxl_primitive_desc_destroy(pd);
        vyxl_primitive_desc_iterator_destroy(it);
    }
    vyxl_engine_destroy(engine);
}

// Capacity 0 evicts every entry, so the new capacity starts from an empty cache whatever ran
// before.
void reset(int c) {
    ASSERT_EQ(vyxl_set_primitive_cache_capacity(0), vyxl_success);
    ASSERT_EQ(vyxl_set_primitive_cache_capacity(c), vyxl_success);
}

TEST(primitive_cache, StartsEmptyWithDefaultCapacity) {
    EXPECT_EQ(capacity(), 1024);
    EXPECT_EQ(cache_size(), 0);
    EXPECT_EQ(vyxl_get_primitive_cache_capacity(nullptr), vyxl_invalid_arguments);
    EXPECT_EQ(vyxl::impl::get_primitive_cache_size(nullptr), vyxl_invalid_arguments);
    EXPECT_EQ(vyxl_set_primitive_cache_capacity(-1), vyxl_invalid_arguments);
    EXPECT_EQ(capacity(), 1024);
}

TEST(primitive_cache, CapacitySequence) {
    // A then_capacity of -1 leaves the capacity alone. Filling 30 into 22 ends at 22, and lowering
    // the capacity to 10 under 12 entries must evict two at once, without waiting for the next
    // creation.
    struct row_t {
        const char *name;
        int capacity, fill, then_capacity, expect;
    } rows[] = {
            {"filled below capacity, zero-size primitive included", 8, 8, -1, 8},
            {"emptied by capacity 0", 8, 8, 0, 0},
            {"more primitives than capacity", 22, 30, -1, 22},
            {"capacity raised over a filled cache", 15, 12, 13, 12},
            {"capacity lowered under a filled cache", 15, 12, 10, 10},
            {"disabled cache holds nothing", 0, 5, -1, 0},
    };
    for (const auto &r : rows) {
        reset(r.capacity);
        fill(r.fill);
        if (r.then_capacity >= 0) {
            ASSERT_EQ(vyxl_set_primitive_cache_capacity(r.then_capacity),
                    vyxl_success);
        }
        EXPECT_EQ(cache_size(), r.expect) << r.name;
        // Only the cache holds the primitives of fill().
        EXPECT_EQ(test_impls::live_primitives, r.expect) << r.name;
    }
}

TEST(primitive_cache, HitsAcrossEngineObjectsAndEvictsLeastRecent) {
    reset(2);
    fill(1);
    fill(1);
    EXPECT_EQ(cache_size(), 1) << "same primitive on a new engine object";
    // The implementation is part of the key: the second implementation of
    // the same request takes an entry of its own.
    fill(1, 0, 1);
    EXPECT_EQ(cache_size(), 2) << "same request, other implementation";

    // With room for two, the order of use after the first two fills is 1, then 0. Creating 2
    // therefore pushes out 1 and keeps 0.
    reset(2);
    fill(2); // entries 0 and 1
    fill(1); // 0 becomes the most recent
    fill(1, 2); // evicts 1
    EXPECT_EQ(cache_size(), 2);
    fill(1); // still cached: no change
    EXPECT_EQ(cache_size(), 2);
    EXPECT_EQ(test_impls::live_primitives, 2);
}

TEST(primitive_cache, HitSharesTheImplementationBoundToTheCallersEngine) {
    reset(4);
    vyxl_engine_t e1, e2;
    vyxl_engine_create(&e1, vyxl_cpu, 0);
    vyxl_engine_create(&e2, vyxl_cpu, 0);
    vyxl_dims_t dims = {2, 3, 1, 1};
    vyxl_memory_desc_t md;
    vyxl_memory_desc_init_by_tag(&md, 4, dims, vyxl_f32, vyxl_nchw);
    vyxl_eltwise_desc_t ed;
    vyxl_eltwise_forward_desc_init(&ed, vyxl_forward_inference,
            vyxl_eltwise_relu, &md, 0.f, 0.f);
    vyxl_primitive_desc_t pd1, pd2;
    ASSERT_EQ(vyxl_primitive_desc_create(&pd1, &ed, nullptr, e1, nullptr),
            vyxl_success);
    ASSERT_EQ(vyxl_primitive_desc_create(&pd2, &ed, nullptr, e2, nullptr),
            vyxl_success);
    vyxl_primitive_t p1, p2;
    ASSERT_EQ(vyxl_primitive_create(&p1, pd1), vyxl_success);
    ASSERT_EQ(vyxl_primitive_create(&p2, pd2), vyxl_success);
    // Two descriptors made on different engine objects lead to one entry and one live
    // implementation.
    EXPECT_EQ(cache_size(), 1);
    EXPECT_EQ(test_impls::live_primitives, 1);
    vyxl_primitive_desc_destroy(pd1);
    vyxl_primitive_desc_destroy(pd2);
    vyxl_engine_destroy(e1);
    // The cached implementation outlives every engine handle.
    vyxl_engine_destroy(e2);
    // The primitives are released after their descriptors and both engines, so they must not need
    // those handles. The live count stays at 1 until the capacity drops to 0.
    vyxl_primitive_destroy(p1);
    vyxl_primitive_destroy(p2);
    EXPECT_EQ(test_impls::live_primitives, 1);
    reset(0);
    EXPECT_EQ(test_impls::live_primitives, 0);
}

} // namespace
