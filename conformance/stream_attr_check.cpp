// Checks stream attributes carrying a thread pool: on a CPU run reading the
// pool, setting a null pool and setting a pool of the program's own all
// succeed; for any other engine kind each of them fails with status 2.
#include <functional>

#include "vyxl_test_common.hpp"

// A serial pool: one thread, never inside a parallel section; runs the
// function once as thread 0 of 1 on the caller's thread, whatever n is.
class fake_threadpool : public vyxl::threadpool_iface {
public:
    int get_num_threads() const override { return 1; }
    bool get_in_parallel() const override { return false; }
    void parallel_for(
            int n, const std::function<void(int, int)> &fn) override {
        (void)n;
        fn(0, 1);
    }
    uint64_t get_flags() const override { return 0; }
};

class stream_attr_test : public ::testing::Test {
protected:
    vyxl::stream_attr sa {get_test_engine_kind()};
    fake_threadpool tp;
    bool is_failure_expected = get_test_engine_kind() != vyxl::engine::kind::cpu;

    void SetUp() override {}
};

// Runs the operation, which must fail with status 2 exactly when thread
// pools do not attach to the run's engine kind.
#define CHECK_THREADPOOL_OP(...) \
    catch_expected_failures([&]() { __VA_ARGS__; }, is_failure_expected, \
            vyxl_invalid_arguments, false)

TEST_F(stream_attr_test, TestConstructor) {}

TEST_F(stream_attr_test, TestGetThreadPool) {
    CHECK_THREADPOOL_OP(sa.get_threadpool());
}

TEST_F(stream_attr_test, TestSetThreadPoolNULL) {
    CHECK_THREADPOOL_OP(sa.set_threadpool(nullptr));
}

TEST_F(stream_attr_test, TestSetThreadPool) {
    CHECK_THREADPOOL_OP(sa.set_threadpool(&tp));
}
