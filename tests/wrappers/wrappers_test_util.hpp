// Shared pieces of the wrapper tests: the fixture that checks no library
// object is left behind, and a few descriptors.
#ifndef WRAPPERS_TEST_UTIL_HPP
#define WRAPPERS_TEST_UTIL_HPP

#include <gtest/gtest.h>

#include "flat_call_log.hpp"
#include "vyxl.hpp"

namespace wrappers_test {

class wrapper_test : public ::testing::Test {
protected:
    void SetUp() override { live_at_start_ = flat_call_log::log().live; }
    void TearDown() override {
        EXPECT_EQ(flat_call_log::log().live, live_at_start_)
                << "library objects left behind by the case";
    }

private:
    long live_at_start_ = 0;
};

inline vyxl::engine cpu_engine() {
    return vyxl::engine(vyxl::engine::kind::cpu, 0);
}

// A dense f32 descriptor of one to five dimensions.
inline vyxl::memory::desc plain(const vyxl::memory::dims &dims) {
    static const vyxl_format_tag_t tags[] = {vyxl_format_tag_undef, vyxl_a,
            vyxl_ab, vyxl_abc, vyxl_abcd, vyxl_abcde};
    return vyxl::memory::desc(dims, vyxl_f32, tags[dims.size()]);
}

inline vyxl::eltwise_forward::desc relu(const vyxl::memory::desc &md) {
    return vyxl::eltwise_forward::desc(
            vyxl_forward_inference, vyxl_eltwise_relu, md, 0.f, 0.f);
}

// A 1x1 channels-last convolution that the library implements without
// attributes and refuses with output scales.
inline vyxl::convolution_forward::desc plain_convolution() {
    const vyxl::memory::desc data(
            {16, 16, 16, 16}, vyxl::memory::data_type::f32, vyxl_acdb);
    const vyxl::memory::desc weights({16, 16, 1, 1}, vyxl_f32,
            vyxl::memory::format_tag::abcd);
    return vyxl::convolution_forward::desc(vyxl::prop_kind::forward_inference,
            vyxl::algorithm::convolution_direct, data, weights, data, {1, 1},
            {0, 0}, {0, 0});
}

} // namespace wrappers_test

#endif
