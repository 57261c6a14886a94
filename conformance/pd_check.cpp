// Checks the allow_empty switch of primitive-descriptor creation: a
// supported convolution gives a non-empty descriptor; one whose attributes
// no implementation accepts throws, or with allow_empty gives an empty
// descriptor without an error.
#include "vyxl_test_common.hpp"

namespace vyxl {

class pd_test : public ::testing::Test {
protected:
    engine e = get_test_engine();
    memory::desc dat_md {
            {16, 16, 16, 16}, memory::data_type::f32, memory::format_tag::nhwc};
    memory::desc wht_md {
            {16, 16, 1, 1}, memory::data_type::f32, memory::format_tag::oihw};

    convolution_forward::desc conv_desc() const {
        return convolution_forward::desc(prop_kind::forward_inference,
                algorithm::convolution_direct, dat_md, wht_md, dat_md, {1, 1},
                {0, 0}, {0, 0});
    }
};

TEST_F(pd_test, ConvTestNotEmpty) {
    bool no_exception = true;
    bool is_empty = false;

    try {
        auto pd = convolution_forward::primitive_desc(conv_desc(), e);
        is_empty = pd.get(true) == nullptr;
    } catch (...) {
        no_exception = false;
    }
    ASSERT_TRUE(no_exception);
    ASSERT_TRUE(!is_empty);
}

TEST_F(pd_test, ConvTestEmpty) {
    auto attrs = primitive_attr {};
    attrs.set_output_scales(0, {2.0});

    for (bool allow_empty : {true, false}) {
        bool no_exception = true;
        bool is_empty = false;

        try {
            auto pd = convolution_forward::primitive_desc(
                    conv_desc(), attrs, e, allow_empty);
            is_empty = pd.get(true) == nullptr;
        } catch (...) {
            no_exception = false;
        }
        ASSERT_TRUE(no_exception == allow_empty);
        ASSERT_TRUE(is_empty == allow_empty);
    }
}

} // namespace vyxl
