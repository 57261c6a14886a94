// Library objects made by a static initialiser and released by a static
// destructor, after main has returned: the process must exit cleanly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "vyxl.h"

namespace {

// A global object builds an engine, a reorder primitive and its two memories during static
// initialisation, and the test runs that reorder from main. After main, the object's destructor
// makes one more primitive from the same descriptor and then releases everything, the descriptor
// and the engine last. The results of creation are folded into one flag that the test asserts,
// those of release into another that decides the exit status. The test borrows the handles and
// must leave them alive for the destructor.
struct reorder_ctx_t {
    reorder_ctx_t() {
        vyxl_dims_t dims = {2, 16, 3, 3};
        vyxl_memory_desc_init_by_tag(&src_md, 4, dims, vyxl_f32, vyxl_nchw);
        vyxl_memory_desc_init_by_tag(&dst_md, 4, dims, vyxl_f32, vyxl_aBcd8b);
        // The && chain stops at the first failure, so no later call is given a handle that was not
        // made.
        ok = vyxl_engine_create(&engine, vyxl_cpu, 0) == vyxl_success
                && vyxl_reorder_primitive_desc_create(
                           &pd, &src_md, engine, &dst_md, engine, nullptr)
                        == vyxl_success
                && vyxl_primitive_create(&prim, pd) == vyxl_success
                && vyxl_memory_create(&src, &src_md, engine, VYXL_MEMORY_ALLOCATE)
                        == vyxl_success
                && vyxl_memory_create(&dst, &dst_md, engine, VYXL_MEMORY_ALLOCATE)
                        == vyxl_success;
    }
    ~reorder_ctx_t() {
        // Creation after main goes through the cache as well.
        vyxl_primitive_t again = nullptr;
        bool fine = vyxl_primitive_create(&again, pd) == vyxl_success;
        fine = fine && vyxl_primitive_destroy(again) == vyxl_success
                && vyxl_primitive_destroy(prim) == vyxl_success
                && vyxl_memory_destroy(dst) == vyxl_success
                && vyxl_memory_destroy(src) == vyxl_success
                && vyxl_primitive_desc_destroy(pd) == vyxl_success
                && vyxl_engine_destroy(engine) == vyxl_success;
        if (!fine) {
            std::fputs("static destruction failed\n", stderr);
            // Exit processing is already under way here, so main's status is settled; std::_Exit
            // ends the process at once with status 1 and runs no further destructors.
            std::_Exit(1);
        }
    }
    vyxl_memory_desc_t src_md, dst_md;
    vyxl_engine_t engine = nullptr;
    vyxl_primitive_desc_t pd = nullptr;
    vyxl_primitive_t prim = nullptr;
    vyxl_memory_t src = nullptr, dst = nullptr;
    bool ok = false;
};

reorder_ctx_t global_ctx;

TEST(static_lifetime, ObjectsMadeBeforeMainWork) {
    ASSERT_TRUE(global_ctx.ok);
    float *s = nullptr, *d = nullptr;
    vyxl_memory_get_data_handle(global_ctx.src, (void **)&s);
    vyxl_memory_get_data_handle(global_ctx.dst, (void **)&d);
    for (int i = 0; i < 2 * 16 * 9; ++i)
        s[i] = (float)i;
    vyxl_stream_t stream;
    ASSERT_EQ(vyxl_stream_create(&stream, global_ctx.engine, vyxl_stream_default_flags),
            vyxl_success);
    vyxl_exec_arg_t args[] = {{VYXL_ARG_FROM, global_ctx.src},
            {VYXL_ARG_TO, global_ctx.dst}};
    ASSERT_EQ(vyxl_primitive_execute(global_ctx.prim, stream, 2, args), vyxl_success);
    vyxl_stream_destroy(stream);
    // Element (n 1, c 9, h 2, w 1) of nChw8c: block 1 of channels, lane 1.
    const int n = 1, c = 9, h = 2, w = 1;
    // The blocked offset is ((1 * 2 + 1) * 9 + 2 * 3 + 1) * 8 + 1 = 273; the value there is the
    // plain nchw index ((16 + 9) * 3 + 2) * 3 + 1 = 232, since the source was filled with its own
    // indices.
    EXPECT_EQ(d[((n * 2 + c / 8) * 9 + h * 3 + w) * 8 + c % 8],
            (float)(((n * 16 + c) * 3 + h) * 3 + w));
}

} // namespace
