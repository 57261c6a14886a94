// One convolution followed by a ReLU, computed three ways for comparison with
// profiling tools: on the user's plain layouts with a separate ReLU, on the
// layouts the library chooses with a separate ReLU, and with the ReLU fused
// into the convolution.
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "example_utils.hpp"

using namespace vyxl;

// Runs one strided convolution plus ReLU over the same three user memories, by whichever route the
// command line names or by all three in turn. The tutorial function creates the engine, stream and
// constant-filled memories, then passes them to the variants, each of which overwrites the
// destination. The blocked and fused routes share one helper that reorders in, executes and
// reorders back; they differ only in the attribute given to the primitive descriptor and in
// whether a ReLU follows.
const memory::dims strides = {4, 4};
const memory::dims padding = {0, 0};

// Sets every 32-bit element of the memory to value.
void init_data(memory &m, float v) {
    // The descriptor's size is in bytes, so the division holds only for 4-byte elements. The
    // source here gives 128 * 3 * 227 * 227 = 19787136 floats. One uniform value needs no regard
    // for element order.
    size_t size = m.get_desc().get_size() / sizeof(float);
    std::vector<float> data(size, v);
    write_to_vyxl_memory(data.data(), m);
}

// An in-place ReLU on the data, in whatever layout the data has.
void create_and_execute_relu(memory &data, engine &eng, stream &s) {
    // Built from the memory's actual descriptor, so the ReLU needs no reorder, even on a layout
    // the convolution chose.
    auto relu_d = eltwise_forward::desc(prop_kind::forward_inference,
            algorithm::eltwise_relu, data.get_desc(), 0.f, 0.f);
    auto relu_pd = eltwise_forward::primitive_desc(relu_d, eng);
    auto relu = eltwise_forward(relu_pd);
    relu.execute(s, {{VYXL_ARG_SRC, data}, {VYXL_ARG_DST, data}});
}

primitive_attr create_attr_with_relu_post_op() {
    post_ops ops;
    // Output scale 1 and negative slope 0 match the separate ReLU, so a result of -3 becomes 0 on
    // either route.
    ops.append_eltwise(1.f, algorithm::eltwise_relu, 0.f, 0.f);
    primitive_attr attr;
    attr.set_post_ops(ops);
    return attr;
}

// Every variant waits for its work before it returns: the memories and
// primitives it made are released on return.
void conv_relu_naive(memory user_src, memory user_wei, memory user_dst,
        engine &eng, stream &s) {
    // Passing the user descriptors unchanged fixes the layouts, so the convolution runs directly
    // on the user memories without reorders.
    auto conv_d = convolution_forward::desc(prop_kind::forward_inference,
            algorithm::convolution_direct, user_src.get_desc(),
            user_wei.get_desc(), user_dst.get_desc(), strides, padding,
            padding);
    auto conv_pd = convolution_forward::primitive_desc(conv_d, eng);
    auto conv = convolution_forward(conv_pd);
    conv.execute(s,
            {{VYXL_ARG_SRC, user_src}, {VYXL_ARG_WEIGHTS, user_wei},
                    {VYXL_ARG_DST, user_dst}});
    create_and_execute_relu(user_dst, eng, s);
    s.wait();
}

namespace {

// The same descriptor with its layout left to the primitive.
memory::desc as_any(const memory &m) {
    // The change is made on a local descriptor; dimensions and data type stay as they were, only
    // the layout is left open.
    memory::desc md = m.get_desc();
    md.data.format_kind = vyxl_format_kind_any;
    return md;
}

// The convolution on the layouts its primitive descriptor chose, with
// reorders into them and, after the optional separate ReLU, back into the
// user destination.
void conv_on_chosen_layouts(const convolution_forward::primitive_desc &conv_pd,
        memory &user_src, memory &user_wei, memory &user_dst, engine &eng,
        stream &s, bool separate_relu) {
    // When the layouts already agree, this stays the user's own memory and no reorder runs.
    auto conv_src = user_src;
    if (conv_pd.src_desc() != user_src.get_desc()) {
        conv_src = memory(conv_pd.src_desc(), eng);
        auto r = reorder(user_src, conv_src);
        r.execute(s, {{VYXL_ARG_SRC, user_src}, {VYXL_ARG_DST, conv_src}});
    }

    auto conv_wei = user_wei;
    if (conv_pd.weights_desc() != user_wei.get_desc()) {
        conv_wei = memory(conv_pd.weights_desc(), eng);
        auto r = reorder(user_wei, conv_wei);
        r.execute(s, {{VYXL_ARG_SRC, user_wei}, {VYXL_ARG_DST, conv_wei}});
    }

    auto conv_dst = user_dst;
    // No reorder into this memory: the convolution overwrites the destination, so its old contents
    // are not needed.
    if (conv_pd.dst_desc() != user_dst.get_desc())
        conv_dst = memory(conv_pd.dst_desc(), eng);

    auto conv = convolution_forward(conv_pd);
    conv.execute(s,
            {{VYXL_ARG_SRC, conv_src}, {VYXL_ARG_WEIGHTS, conv_wei},
                    {VYXL_ARG_DST, conv_dst}});

    // Must come before the reorder back, since it works on conv_dst; running it later would leave
    // user_dst with unrectified values.
    if (separate_relu) create_and_execute_relu(conv_dst, eng, s);

    // Same test as the one that allocated conv_dst. If the layouts matched, the result is already
    // in user_dst.
    if (conv_pd.dst_desc() != user_dst.get_desc()) {
        auto r = reorder(conv_dst, user_dst);
        r.execute(s, {{VYXL_ARG_SRC, conv_dst}, {VYXL_ARG_DST, user_dst}});
    }
    s.wait();
}

} // namespace

void conv_relu_blocked(memory user_src, memory user_wei, memory user_dst,
        engine &eng, stream &s) {
    auto conv_d = convolution_forward::desc(prop_kind::forward_inference,
            algorithm::convolution_direct, as_any(user_src), as_any(user_wei),
            as_any(user_dst), strides, padding, padding);
    auto conv_pd = convolution_forward::primitive_desc(conv_d, eng);
    conv_on_chosen_layouts(conv_pd, user_src, user_wei, user_dst, eng, s, true);
}

void conv_relu_fused(memory user_src, memory user_wei, memory user_dst,
        engine eng, stream s) {
    auto conv_d = convolution_forward::desc(prop_kind::forward_inference,
            algorithm::convolution_direct, as_any(user_src), as_any(user_wei),
            as_any(user_dst), strides, padding, padding);
    // The attribute has to be ready before the primitive descriptor is created, because that is
    // where the ReLU becomes part of the convolution.
    auto attr = create_attr_with_relu_post_op();
    auto conv_pd = convolution_forward::primitive_desc(conv_d, attr, eng);
    // False, because the primitive already applies the ReLU.
    conv_on_chosen_layouts(
            conv_pd, user_src, user_wei, user_dst, eng, s, false);
}

void conv_relu_variants_tutorial(
        engine::kind engine_kind, int argc, char **argv) {
    engine eng(engine_kind, 0);
    stream s(eng);

    const memory::dim BATCH = 128;
    const memory::dim IC = 3, OC = 96;
    // Output size follows from kernel, stride 4 and no padding: (227 - 11) / 4 + 1 = 55. Changing
    // one of these means recomputing OH and OW.
    const memory::dim IH = 227, KH = 11, OH = 55;
    const memory::dim IW = 227, KW = 11, OW = 55;

    auto user_src = memory({{BATCH, IC, IH, IW}, memory::data_type::f32,
                                   vyxl_nchw},
            eng);
    auto user_wei = memory(
            {{OC, IC, KH, KW}, memory::data_type::f32, vyxl_oihw}, eng);
    auto user_dst = memory({{BATCH, OC, OH, OW}, memory::data_type::f32,
                                   vyxl_nchw},
            eng);

    // With these fills each output is 3 * 11 * 11 * 1 * 0.5 = 181.5, which ReLU leaves unchanged;
    // a -1 still in the destination marks an element never written.
    init_data(user_src, 1);
    init_data(user_dst, -1);
    init_data(user_wei, .5);

    std::string implementation;
    // No implementation was named: argv[1] is the engine, so "cpu" alone runs all three, while
    // "cpu fused" runs one.
    if (argc <= 2)
        implementation = "validation";
    else if (argc == 3)
        implementation = argv[2];

    if (!(implementation == "validation" || implementation == "naive"
                || implementation == "blocked"
                || implementation == "fused")) {
        std::cout << "The implementation can be one of:\n";
        std::cout << " - naive: NCHW format without fusion\n";
        std::cout << " - blocked: format propagation without fusion\n";
        std::cout << " - fused: format propagation with fusion\n";
        std::cout << " - validation: runs all implementations\n\n";
        std::cout << "Validation will run if no parameters are specified.\n\n";

        // Caught by the runner as a standard exception rather than a library error, so the program
        // ends with status 2.
        throw std::invalid_argument("Incorrect input arguments.");
    }

    if (implementation == "naive" || implementation == "validation") {
        std::cout << "Implementation: naive.\n";
        conv_relu_naive(user_src, user_wei, user_dst, eng, s);
        std::cout << "Conv + ReLU w/ nchw format completed.\n";
    }

    if (implementation == "blocked" || implementation == "validation") {
        std::cout << "Implementation: blocked.\n";
        conv_relu_blocked(user_src, user_wei, user_dst, eng, s);
        std::cout << "Conv + ReLU w/ blocked format completed.\n";
    }

    if (implementation == "fused" || implementation == "validation") {
        std::cout << "Implementation: fused.\n";
        conv_relu_fused(user_src, user_wei, user_dst, eng, s);
        std::cout << "Conv + ReLU w/ fusing completed.\n";
    }
}

int main(int argc, char **argv) {
    // The 1 permits one argument after the engine kind; a longer command line ends the program
    // here with status 1.
    engine::kind engine_kind = parse_engine_kind(argc, argv, 1);
    return handle_example_errors(
            conv_relu_variants_tutorial, engine_kind, argc, argv);
}
