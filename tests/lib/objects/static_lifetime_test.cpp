// The library used before main and after it: objects made by a static
// initialiser are used in main and released by a static destructor, which
// also makes and releases a fresh set.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "vyxl.h"

namespace {

// Checks that library objects work outside main by giving one global object the whole life cycle.
// Its constructor runs create before main, the test reads the stored status before it touches the
// handles, and its destructor runs after main. There gtest can no longer report, so a failed step
// prints its name and ends the process with status 1.
struct objects_t {
    vyxl_engine_t engine = nullptr;
    vyxl_stream_t stream = nullptr;
    vyxl_memory_t plain = nullptr;
    vyxl_memory_t blocked = nullptr;

    // Each step runs only if the one before succeeded, so the returned status is the first failure
    // and later handles stay null.
    vyxl_status_t create() {
        vyxl_status_t st = vyxl_engine_create(&engine, vyxl_cpu, 0);
        if (st == vyxl_success) st = vyxl_stream_create(&stream, engine, 1);
        vyxl_memory_desc_t md;
        vyxl_dims_t dims = {2, 3, 4, 4};
        if (st == vyxl_success)
            st = vyxl_memory_desc_init_by_tag(&md, 4, dims, vyxl_f32, vyxl_nchw);
        if (st == vyxl_success)
            st = vyxl_memory_create(&plain, &md, engine, VYXL_MEMORY_ALLOCATE);
        if (st == vyxl_success)
            st = vyxl_memory_desc_init_by_tag(&md, 4, dims, vyxl_f32, vyxl_nChw8c);
        if (st == vyxl_success)
            st = vyxl_memory_create(&blocked, &md, engine, VYXL_MEMORY_ALLOCATE);
        return st;
    }

    vyxl_status_t destroy() {
        vyxl_status_t st = vyxl_stream_wait(stream);
        // The braced list is evaluated left to right, so both memories go before the stream and
        // the engine goes last, and a failed call does not stop the rest.
        for (vyxl_status_t s : {vyxl_memory_destroy(plain), vyxl_memory_destroy(blocked),
                     vyxl_stream_destroy(stream), vyxl_engine_destroy(engine)})
            if (st == vyxl_success) st = s;
        return st;
    }
};

void fail_after_main(const char *what, int st) {
    std::fprintf(stderr, "static destructor: %s failed (status %d)\n", what, st);
    std::fflush(stderr);
    // _Exit runs no further destructors and need not flush streams, hence the fflush above.
    std::_Exit(1);
}

struct static_user_t {
    objects_t objects;
    // Declared after objects, whose handles must hold their null defaults before create runs.
    vyxl_status_t created;
    static_user_t() : created(objects.create()) {}
    ~static_user_t() {
        vyxl_status_t st = objects.destroy();
        if (st != vyxl_success) fail_after_main("destroying the static objects", st);
        objects_t fresh;
        st = fresh.create();
        if (st != vyxl_success) fail_after_main("creating objects", st);
        // nChw8c over {2, 3, 4, 4}: 2 * 4 * 4 * 8 floats, padding zeroed.
        static float buffer[2 * 4 * 4 * 8];
        for (float &v : buffer)
            v = 1.f;
        st = vyxl_memory_set_data_handle(fresh.blocked, buffer);
        if (st != vyxl_success) fail_after_main("rebinding a memory", st);
        // Three channels are padded to eight, so index 2 is the last real channel of the first
        // point and 3 its first padding lane.
        if (buffer[3] != 0.f || buffer[2] != 1.f)
            fail_after_main("zeroing the padding", 0);
        st = fresh.destroy();
        if (st != vyxl_success) fail_after_main("destroying objects", st);
    }
} static_user;

} // namespace

TEST(static_lifetime, objects_made_before_main_work_in_main) {
    ASSERT_EQ(static_user.created, vyxl_success);
    void *p = nullptr;
    EXPECT_EQ(vyxl_memory_get_data_handle(static_user.objects.plain, &p), vyxl_success);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(vyxl_stream_wait(static_user.objects.stream), vyxl_success);
}
