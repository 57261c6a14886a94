// A CPU engine and a stream on it through the flat interface, for the tests
// that run primitives by their flat calls.
#ifndef TESTS_LIB_COMMON_FLAT_ENGINE_HPP
#define TESTS_LIB_COMMON_FLAT_ENGINE_HPP

#include "vyxl.h"

namespace vyxl_test {

struct engine_t {
    vyxl_engine_t e = nullptr;
    vyxl_stream_t s = nullptr;
    engine_t() {
        vyxl_engine_create(&e, vyxl_cpu, 0);
        vyxl_stream_create(&s, e, vyxl_stream_default_flags);
    }
    ~engine_t() {
        vyxl_stream_destroy(s);
        vyxl_engine_destroy(e);
    }
    engine_t(const engine_t &) = delete;
    engine_t &operator=(const engine_t &) = delete;
};

} // namespace vyxl_test

#endif
