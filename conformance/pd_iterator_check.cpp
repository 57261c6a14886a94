// Checks the library's implementation iterator: through the flat interface
// every position yields a descriptor and the walk ends with the iterator's
// end status; through the class wrappers consecutive implementations carry
// different names and each makes a primitive.
#include <string>

#include "vyxl_test_common.hpp"

namespace vyxl {

static const vyxl_status_t ok = vyxl_success;

class pd_iter_test : public ::testing::Test {
protected:
    vyxl_engine_t engine = nullptr;

    void SetUp() override {
        auto engine_kind
                = static_cast<vyxl_engine_kind_t>(get_test_engine_kind());
        ASSERT_EQ(vyxl_engine_create(&engine, engine_kind, 0), ok);
    }
    void TearDown() override {
        if (engine) vyxl_engine_destroy(engine);
    }
};

TEST_F(pd_iter_test, TestReLUImpls) {
    vyxl_memory_desc_t dense_md;
    vyxl_dims_t dims = {4, 16, 16, 16};
    ASSERT_EQ(vyxl_memory_desc_init_by_tag(
                      &dense_md, 4, dims, vyxl_f32, vyxl_nchw),
            ok);

    vyxl_eltwise_desc_t ed;
    ASSERT_EQ(vyxl_eltwise_forward_desc_init(&ed, vyxl_forward_inference,
                      vyxl_eltwise_relu, &dense_md, 0., 0.),
            ok);

    vyxl_primitive_desc_iterator_t it;
    vyxl_status_t rc;

    // At least one implementation must exist.
    ASSERT_EQ(rc = vyxl_primitive_desc_iterator_create(
                      &it, &ed, nullptr, engine, nullptr),
            ok);

    vyxl_primitive_desc_t pd;
    ASSERT_NE(pd = vyxl_primitive_desc_iterator_fetch(it), nullptr);
    vyxl_primitive_desc_destroy(pd);

    while ((rc = vyxl_primitive_desc_iterator_next(it)) == ok) {
        ASSERT_NE(pd = vyxl_primitive_desc_iterator_fetch(it), nullptr);
        vyxl_primitive_desc_destroy(pd);
    }

    ASSERT_EQ(rc, vyxl_iterator_ends);
    vyxl_primitive_desc_iterator_destroy(it);
}

TEST(pd_next_impl, TestEltwiseImpl) {
    auto eng = get_test_engine();
    memory::desc md({8, 32, 4, 4}, memory::data_type::f32,
            memory::format_tag::aBcd8b);

    eltwise_forward::desc ed(
            prop_kind::forward_training, algorithm::eltwise_relu, md, 0, 0);
    eltwise_forward::primitive_desc epd(ed, eng);

    std::string impl0(epd.impl_info_str());
    eltwise_forward e0(epd);

    while (epd.next_impl()) {
        std::string impl1(epd.impl_info_str());
        eltwise_forward e(epd);
        ASSERT_NE(impl0, impl1);
        impl0 = impl1;
    }
}

} // namespace vyxl
