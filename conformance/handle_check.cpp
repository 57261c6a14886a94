// Checks the wrappers' shared-ownership handles on a convolution primitive
// descriptor: a copy shares the library objects, and an empty descriptor
// compares unequal to a created one.
#include "vyxl_test_common.hpp"

namespace vyxl {

class handle_test : public ::testing::Test {
protected:
    engine e;
    void SetUp() override { e = get_test_engine(); }
};

TEST_F(handle_test, TestHandleConstructorsAndOperators) {
    using dt = memory::data_type;
    using tag = memory::format_tag;

    memory::desc src_md {{1, 16, 7, 7}, dt::f32, tag::any};
    memory::desc wei_md {{16, 16, 1, 1}, dt::f32, tag::any};
    memory::desc dst_md {{1, 16, 7, 7}, dt::f32, tag::any};
    auto conv_d = convolution_forward::desc(prop_kind::forward_inference,
            algorithm::convolution_direct, src_md, wei_md, dst_md, {1, 1},
            {0, 0}, {0, 0});

    auto pd = convolution_forward::primitive_desc(conv_d, e);
    {
        // Shares both handles: no library object is made or destroyed.
        auto pd_copy = pd;
    }

    convolution_forward::primitive_desc pd1;
    ASSERT_TRUE(pd1 != pd);
}

} // namespace vyxl
