// Checks waiting on a stream with no submitted work: a null stream is
// refused, a fresh CPU stream is waited on through the flat interface and
// through the class wrappers.
#include "vyxl_test_common.hpp"

namespace vyxl {

TEST(stream_test_c, WaitNullStream) {
    vyxl_status_t status = vyxl_stream_wait(nullptr);
    ASSERT_EQ(status, vyxl_invalid_arguments);
}

TEST(stream_test_c, Wait) {
    vyxl_engine_t engine = nullptr;
    vyxl_status_t s = vyxl_engine_create(&engine, vyxl_cpu, 0);
    ASSERT_EQ(s, vyxl_success);

    vyxl_stream_t stream = nullptr;
    s = vyxl_stream_create(&stream, engine, vyxl_stream_default_flags);
    ASSERT_EQ(s, vyxl_success);

    s = vyxl_stream_wait(stream);
    ASSERT_EQ(s, vyxl_success);

    s = vyxl_stream_destroy(stream);
    ASSERT_EQ(s, vyxl_success);

    s = vyxl_engine_destroy(engine);
    ASSERT_EQ(s, vyxl_success);
}

TEST(stream_test_cpp, Wait) {
    vyxl::engine engine(vyxl::engine::kind::cpu, 0);
    vyxl::stream stream(engine);
    stream.wait();
}

} // namespace vyxl
