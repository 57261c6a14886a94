// Checks primitives whose lifetime reaches the end of the program: two
// contexts of static storage duration hold convolution primitives with the
// library-managed scratchpad, and the program must exit cleanly while they
// are destroyed after main.
#include "vyxl_test_common.hpp"

namespace vyxl {

struct conv_ctx_t {
    conv_ctx_t() : eng_(engine::kind::cpu, 0) {}

    struct conv_t {
        memory::desc src_md, wei_md, dst_md;
        convolution_forward::primitive_desc pd;
        memory src_mem, wei_mem, dst_mem;
        primitive conv_prim;
    };

    void Setup(memory::dims src_dims, memory::dims wei_dims,
            memory::dims dst_dims, memory::dims strides, memory::dims dilates,
            memory::dims pad_l, memory::dims pad_r) {
        using dt = memory::data_type;
        using tag = memory::format_tag;

        conv_.src_md = memory::desc(src_dims, dt::f32, tag::any);
        conv_.wei_md = memory::desc(wei_dims, dt::f32, tag::any);
        conv_.dst_md = memory::desc(dst_dims, dt::f32, tag::any);

        auto conv_desc = convolution_forward::desc(prop_kind::forward_training,
                algorithm::convolution_direct, conv_.src_md, conv_.wei_md,
                conv_.dst_md, strides, dilates, pad_l, pad_r);
        conv_.pd = convolution_forward::primitive_desc(conv_desc, eng_);

        conv_.src_mem = memory(conv_.pd.src_desc(), eng_);
        conv_.wei_mem = memory(conv_.pd.weights_desc(), eng_);
        conv_.dst_mem = memory(conv_.pd.dst_desc(), eng_);

        conv_.conv_prim = primitive(conv_.pd);
    }

    engine eng_;
    conv_t conv_;
};

conv_ctx_t global_conv_ctx1;
conv_ctx_t global_conv_ctx2;

TEST(global_scratchpad, TestGlobalScratchpad) {
    global_conv_ctx1.Setup({1, 1, 3, 4}, {1, 1, 3, 3}, {1, 1, 8, 5}, {1, 1},
            {0, 0}, {3, 1}, {4, 2});
    global_conv_ctx2.Setup({256, 3, 227, 227}, {96, 3, 11, 11},
            {256, 96, 55, 55}, {4, 4}, {0, 0}, {0, 0}, {0, 0});
}

} // namespace vyxl
