// The body of the two memory-format propagation tutorials: a convolution on
// layouts the library chooses, followed by a max pooling that consumes the
// convolution's destination in that layout; the user tensors stay plain and
// a reorder runs only where a chosen layout differs from the user's.
#ifndef MEMORY_FORMAT_PROPAGATION_HPP
#define MEMORY_FORMAT_PROPAGATION_HPP

#include "vyxl.hpp"

inline void run_memory_format_propagation(vyxl::engine::kind engine_kind,
        const vyxl::memory::dims &src_dims,
        const vyxl::memory::dims &weights_dims,
        const vyxl::memory::dims &dst_dims) {
    using namespace vyxl;
    using dt = memory::data_type;

    engine eng(engine_kind, 0);
    stream s(eng);

    const memory::dims conv_strides = {1, 1};
    const memory::dims conv_padding = {1, 1};
    const memory::dims pool_strides = {1, 1};
    const memory::dims pool_kernel = {3, 3};
    const memory::dims pool_padding = {1, 1};

    // Every primitive-side layout is left to the library.
    auto conv_src_md = memory::desc(src_dims, dt::f32, vyxl_format_tag_any);
    auto conv_weights_md
            = memory::desc(weights_dims, dt::f32, vyxl_format_tag_any);
    auto conv_dst_md = memory::desc(dst_dims, dt::f32, vyxl_format_tag_any);
    const auto &pool_dst_md = conv_dst_md;

    auto conv_pd = convolution_forward::primitive_desc(
            {prop_kind::forward_inference, algorithm::convolution_auto,
                    conv_src_md, conv_weights_md, conv_dst_md, conv_strides,
                    conv_padding, conv_padding},
            eng);

    // The pooling takes the convolution's destination in the layout the
    // convolution chose.
    auto pool_pd = pooling_forward::primitive_desc(
            {prop_kind::forward_inference, algorithm::pooling_max,
                    conv_pd.dst_desc(), pool_dst_md, pool_strides,
                    pool_kernel, pool_padding, pool_padding},
            eng);

    auto src_mem = memory({src_dims, dt::f32, vyxl_nchw}, eng);
    auto weights_mem = memory({weights_dims, dt::f32, vyxl_oihw}, eng);
    auto dst_mem = memory({dst_dims, dt::f32, vyxl_nchw}, eng);

    // The destination reorder follows the pooling's own choice, which is
    // the layout its output really has.
    const bool need_reorder_src = conv_pd.src_desc() != src_mem.get_desc();
    const bool need_reorder_weights
            = conv_pd.weights_desc() != weights_mem.get_desc();
    const bool need_reorder_dst = pool_pd.dst_desc() != dst_mem.get_desc();

    auto conv_src_mem
            = need_reorder_src ? memory(conv_pd.src_desc(), eng) : src_mem;
    auto conv_weights_mem = need_reorder_weights
            ? memory(conv_pd.weights_desc(), eng)
            : weights_mem;
    auto conv_dst_mem = memory(conv_pd.dst_desc(), eng);
    auto pool_dst_mem
            = need_reorder_dst ? memory(pool_pd.dst_desc(), eng) : dst_mem;

    if (need_reorder_src) {
        auto reorder_src = reorder(src_mem, conv_src_mem);
        reorder_src.execute(
                s, {{VYXL_ARG_SRC, src_mem}, {VYXL_ARG_DST, conv_src_mem}});
        s.wait();
    }

    if (need_reorder_weights) {
        auto reorder_weights = reorder(weights_mem, conv_weights_mem);
        reorder_weights.execute(s,
                {{VYXL_ARG_SRC, weights_mem},
                        {VYXL_ARG_DST, conv_weights_mem}});
        s.wait();
    }

    auto conv = convolution_forward(conv_pd);
    conv.execute(s,
            {{VYXL_ARG_SRC, conv_src_mem}, {VYXL_ARG_WEIGHTS, conv_weights_mem},
                    {VYXL_ARG_DST, conv_dst_mem}});

    auto pool = pooling_forward(pool_pd);
    pool.execute(
            s, {{VYXL_ARG_SRC, conv_dst_mem}, {VYXL_ARG_DST, pool_dst_mem}});
    s.wait();

    if (need_reorder_dst) {
        auto reorder_dst = reorder(pool_dst_mem, dst_mem);
        reorder_dst.execute(
                s, {{VYXL_ARG_SRC, pool_dst_mem}, {VYXL_ARG_DST, dst_mem}});
        s.wait();
    }
}

#endif
