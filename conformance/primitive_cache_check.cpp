// Checks the library's primitive cache: default capacity, empty start,
// clearing, eviction, shrinking and growing, and a hit across engine
// objects. The cases share the cache and must run in this order in one
// process.
#include "vyxl_test_common.hpp"
#include "vyxl_internal.hpp"

// Number of primitives the cache holds, -1 when the library cannot say.
int get_primitive_cache_size() {
    int result = 0;
    const vyxl_status_t status = vyxl::impl::get_primitive_cache_size(&result);
    if (status != vyxl_success) return -1;
    return result;
}

namespace vyxl {

// Creates n element-wise primitives that differ in their first dimension,
// keeping none of them: only the cache can hold on to them.
void fill_primitive_cache(int n) {
    using tag = memory::format_tag;
    using dt = memory::data_type;

    engine eng(get_test_engine_kind(), 0);
    for (int i = 0; i < n; i++) {
        memory::dims dims {i, 1, 1, 1};
        memory::desc md(dims, dt::f32, tag::nchw);
        auto relu_d = eltwise_forward::desc(prop_kind::forward_inference,
                algorithm::eltwise_relu, md, 0.f, 0.f);
        auto relu_pd = eltwise_forward::primitive_desc(relu_d, eng);
        auto relu = primitive(relu_pd);
    }
}

TEST(primitive_cache_test, TestDefaultCapacity) {
    auto default_capacity = get_primitive_cache_capacity();
    ASSERT_EQ(default_capacity, 1024);
}

TEST(primitive_cache_test, TestInitState) {
    ASSERT_EQ(get_primitive_cache_size(), 0);
}

TEST(primitive_cache_test, TestSetCapacity) {
    set_primitive_cache_capacity(18);
    ASSERT_EQ(get_primitive_cache_capacity(), 18);
}

TEST(primitive_cache_test, TestClearCache) {
    set_primitive_cache_capacity(8);
    fill_primitive_cache(8);
    ASSERT_EQ(get_primitive_cache_size(), 8);

    set_primitive_cache_capacity(0);
    ASSERT_EQ(get_primitive_cache_size(), 0);
}

TEST(primitive_cache_test, TestEviction) {
    set_primitive_cache_capacity(0);
    set_primitive_cache_capacity(22);
    fill_primitive_cache(30);
    ASSERT_EQ(get_primitive_cache_size(), 22);
}

TEST(primitive_cache_test, TestSizeLessCapacity) {
    set_primitive_cache_capacity(0);
    set_primitive_cache_capacity(15);
    fill_primitive_cache(12);
    set_primitive_cache_capacity(13);
    ASSERT_EQ(get_primitive_cache_size(), 12);
}

TEST(primitive_cache_test, TestSizeGreaterCapacity) {
    set_primitive_cache_capacity(0);
    set_primitive_cache_capacity(15);
    fill_primitive_cache(12);
    set_primitive_cache_capacity(10);
    ASSERT_EQ(get_primitive_cache_size(), 10);
}

TEST(primitive_cache_test, TestCacheHit) {
    set_primitive_cache_capacity(0);
    set_primitive_cache_capacity(2);
    fill_primitive_cache(1);
    fill_primitive_cache(1);
    ASSERT_EQ(get_primitive_cache_size(), 1);
}

} // namespace vyxl
