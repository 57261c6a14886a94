// Calls a careless or hostile caller can make through the flat interface:
// memories that do not fit what a primitive expects, sizes that overflow,
// hand-made descriptors with garbage fields, absurd counts and window
// parameters. Each row runs in a child process of its own, so that a crash
// or a hang is reported as the row's outcome instead of ending the test
// program, and a row's outcome is a short text ("status 2", "size 0", ...)
// compared with the one it must give.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vyxl.h"

namespace {

using dims_t = std::vector<int64_t>;
// Stands for an extent left open when a descriptor is made. In runtime_matmul_with the primitive
// is created from descriptors holding it, and the memories given at execution supply the real
// sizes.
const int64_t RT = VYXL_RUNTIME_DIM_VAL;

// The table compares the number, not a name, so a changed value in the status enum changes the
// text that rows must expect.
std::string status(vyxl_status_t s) {
    return "status " + std::to_string((int)s);
}

// Every row's objects: created in the child, never released (the child
// ends with its row).
struct env_t {
    vyxl_engine_t eng = nullptr;
    vyxl_stream_t strm = nullptr;
    env_t() {
        vyxl_engine_create(&eng, vyxl_cpu, 0);
        vyxl_stream_create(&strm, eng, vyxl_stream_default_flags);
    }
};

// The status of the init call is dropped, so this suits only descriptors that are meant to be
// valid; rows that test the init call itself use init_tag. Zeroing first gives the bytes a defined
// value whatever the call leaves unset.
vyxl_memory_desc_t tag_md(const dims_t &dims, vyxl_data_type_t dt, int tag) {
    vyxl_memory_desc_t md;
    std::memset(&md, 0, sizeof(md));
    vyxl_memory_desc_init_by_tag(&md, (int)dims.size(), dims.data(), dt,
            (vyxl_format_tag_t)tag);
    return md;
}

// Strides count elements, not bytes: {5, 3} with strides {1, 5} puts element (i, j) at i + 5 * j,
// which is column by column.
vyxl_memory_desc_t strides_md(
        const dims_t &dims, vyxl_data_type_t dt, const dims_t &strides) {
    vyxl_memory_desc_t md;
    std::memset(&md, 0, sizeof(md));
    vyxl_memory_desc_init_by_strides(&md, (int)dims.size(), dims.data(), dt,
            strides.data());
    return md;
}

// Picks between two tags only, so dims must hold one or two extents; other ranks have to go
// through tag_md.
vyxl_memory_desc_t f32(const dims_t &dims) {
    return tag_md(dims, vyxl_f32, dims.size() == 1 ? vyxl_a : vyxl_ab);
}

// The library allocates the buffer and nothing here fills it, so rows can judge the status of a
// call but not the values it computes.
vyxl_memory_t mem(const env_t &e, const vyxl_memory_desc_t &md) {
    vyxl_memory_t m = nullptr;
    vyxl_memory_create(&m, &md, e.eng, VYXL_MEMORY_ALLOCATE);
    return m;
}

// Creates the primitive of pd (released) and executes it over args.
vyxl_status_t run(const env_t &e, vyxl_primitive_desc_t pd,
        const std::vector<vyxl_exec_arg_t> &args) {
    // A pd that could not be created becomes "status -1", which no row expects, so a broken setup
    // cannot pass for the refusal a row is looking for.
    if (pd == nullptr) return (vyxl_status_t)-1;
    vyxl_primitive_t p = nullptr;
    vyxl_status_t st = vyxl_primitive_create(&p, pd);
    // The first step that fails decides the text, so "status 2" alone does not tell creation from
    // execution. Rows that run the same primitive over fitting memories and expect "status 0" show
    // that creation succeeds.
    if (st != vyxl_success) return st;
    return vyxl_primitive_execute(p, e.strm, (int)args.size(), args.data());
}

// Takes the descriptor of whichever operation the row has set up, hence the untyped pointer. The
// pd starts out null so that run can recognise a creation that stored nothing.
vyxl_primitive_desc_t pd_of(const env_t &e, const void *op_desc) {
    vyxl_primitive_desc_t pd = nullptr;
    vyxl_primitive_desc_create(&pd, op_desc, nullptr, e.eng, nullptr);
    return pd;
}

vyxl_primitive_desc_t reorder_pd(const env_t &e, const vyxl_memory_desc_t &s,
        const vyxl_memory_desc_t &d) {
    vyxl_primitive_desc_t pd = nullptr;
    vyxl_reorder_primitive_desc_create(&pd, &s, e.eng, &d, e.eng, nullptr);
    return pd;
}

// A reorder of the {64, 64} f32 pd over memories of the descriptors given.
std::string reorder_with(const vyxl_memory_desc_t &src_mem,
        const vyxl_memory_desc_t &dst_mem) {
    env_t e;
    // Both sides of the pd stay {64, 64} in row order, and only the memories vary, so a mismatch
    // first appears at execution. With a destination of f32({2}) the primitive would write 64 * 64
    // * 4 = 16384 bytes into a memory described as 8.
    const vyxl_memory_desc_t md = f32({64, 64});
    return status(run(e, reorder_pd(e, md, md),
            {{VYXL_ARG_FROM, mem(e, src_mem)}, {VYXL_ARG_TO, mem(e, dst_mem)}}));
}

std::string binary_with_src1(const vyxl_memory_desc_t &src1_mem) {
    env_t e;
    const vyxl_memory_desc_t md = f32({64, 64});
    vyxl_binary_desc_t od;
    vyxl_binary_desc_init(&od, vyxl_binary_add, &md, &md, &md);
    // The first source and the destination fit the pd, which leaves the second source as the one
    // possible reason for a refusal.
    return status(run(e, pd_of(e, &od),
            {{VYXL_ARG_SRC_0, mem(e, md)}, {VYXL_ARG_SRC_1, mem(e, src1_mem)},
                    {VYXL_ARG_DST, mem(e, md)}}));
}

std::string concat_with_second(const vyxl_memory_desc_t &second_mem) {
    env_t e;
    const vyxl_memory_desc_t srcs[2] = {f32({64, 64}), f32({64, 64})};
    vyxl_primitive_desc_t pd = nullptr;
    // Joins along axis 0 without giving a destination descriptor. The extents on that axis add up,
    // 64 + 64, which is why the destination memory below is {128, 64}.
    vyxl_concat_primitive_desc_create(&pd, nullptr, 2, 0, srcs, nullptr, e.eng);
    return status(run(e, pd,
            {{VYXL_ARG_MULTIPLE_SRC, mem(e, srcs[0])},
                    {VYXL_ARG_MULTIPLE_SRC + 1, mem(e, second_mem)},
                    {VYXL_ARG_DST, mem(e, f32({128, 64}))}}));
}

// A ReLU over {64, 64} with a binary add post-op of a {64, 64} operand:
// with query set, the rank of the operand's descriptor the pd reports;
// otherwise the status of an execution with the operand in a memory of
// this descriptor.
std::string eltwise_binary_po(const vyxl_memory_desc_t &src1_mem, bool query) {
    env_t e;
    const vyxl_memory_desc_t md = f32({64, 64});
    vyxl_eltwise_desc_t od;
    vyxl_eltwise_forward_desc_init(
            &od, vyxl_forward_inference, vyxl_eltwise_relu, &md, 0.f, 0.f);
    vyxl_post_ops_t po = nullptr;
    vyxl_post_ops_create(&po);
    vyxl_post_ops_append_binary(po, vyxl_binary_add, &md);
    vyxl_primitive_attr_t attr = nullptr;
    vyxl_primitive_attr_create(&attr);
    vyxl_primitive_attr_set_post_ops(attr, po);
    vyxl_primitive_desc_t pd = nullptr;
    vyxl_primitive_desc_create(&pd, &od, attr, e.eng, nullptr);
    // The argument id combines the position of the post-op, 0 because it is the only entry
    // appended, with the role of its operand. Query and execution share this id, so the descriptor
    // reported is that of the operand passed.
    const int arg = VYXL_ARG_ATTR_MULTIPLE_POST_OP(0) | VYXL_ARG_SRC_1;
    if (query) {
        // A missing pd or a missing descriptor gives "ndims -1", which differs from the expected
        // "ndims 2" without reading through a null pointer. In this mode src1_mem is not used.
        const vyxl_memory_desc_t *q = pd == nullptr ? nullptr
                : vyxl_primitive_desc_query_md(pd, vyxl_query_exec_arg_md, arg);
        return "ndims " + std::to_string(q ? q->ndims : -1);
    }
    return status(run(e, pd,
            {{VYXL_ARG_SRC, mem(e, md)}, {VYXL_ARG_DST, mem(e, md)},
                    {arg, mem(e, src1_mem)}}));
}

// The matmul {RT, 3} x {3, RT} primitive over memories of these
// descriptors.
std::string runtime_matmul_with(const vyxl_memory_desc_t &src,
        const vyxl_memory_desc_t &wei, const vyxl_memory_desc_t &dst) {
    env_t e;
    // Only the outer extents are open; the shared extent 3 is fixed. In row order the source
    // therefore has both strides known, 3 and 1, and a memory must match them, while the first
    // stride of the weights depends on their open extent.
    const vyxl_memory_desc_t s = f32({RT, 3}), w = f32({3, RT}),
                             d = f32({RT, RT});
    vyxl_matmul_desc_t od;
    vyxl_matmul_desc_init(&od, &s, &w, nullptr, &d);
    return status(run(e, pd_of(e, &od),
            {{VYXL_ARG_SRC, mem(e, src)}, {VYXL_ARG_WEIGHTS, mem(e, wei)},
                    {VYXL_ARG_DST, mem(e, dst)}}));
}

// A {4, 64} x {64, 64} matmul with per-column output scales given at
// execution in a memory of this descriptor.
std::string runtime_scales_in(const vyxl_memory_desc_t &scales_md) {
    env_t e;
    const vyxl_memory_desc_t s = f32({4, 64}), w = f32({64, 64}),
                             d = f32({4, 64});
    vyxl_matmul_desc_t od;
    vyxl_matmul_desc_init(&od, &s, &w, nullptr, &d);
    vyxl_primitive_attr_t attr = nullptr;
    vyxl_primitive_attr_create(&attr);
    // Mask 2 has bit 1 set, which selects dimension 1 of the {4, 64} destination: one scale per
    // column, 64 in all. The marker passed instead of values leaves them to the memory given under
    // VYXL_ARG_ATTR_OUTPUT_SCALES.
    vyxl_primitive_attr_set_output_scales(attr, 64, 2, &VYXL_RUNTIME_F32_VAL);
    vyxl_primitive_desc_t pd = nullptr;
    vyxl_primitive_desc_create(&pd, &od, attr, e.eng, nullptr);
    return status(run(e, pd,
            {{VYXL_ARG_SRC, mem(e, s)}, {VYXL_ARG_WEIGHTS, mem(e, w)},
                    {VYXL_ARG_DST, mem(e, d)},
                    {VYXL_ARG_ATTR_OUTPUT_SCALES, mem(e, scales_md)}}));
}

// A valid descriptor edited by hand.
vyxl_memory_desc_t edited(const vyxl_memory_desc_t &md,
        const std::function<void(vyxl_memory_desc_t &)> &edit) {
    // Works on a copy, and the edit goes around the checks of the init functions. This is how a
    // row gets field values that those functions would not produce.
    vyxl_memory_desc_t r = md;
    edit(r);
    return r;
}

std::string size_and_create(const vyxl_memory_desc_t &md) {
    env_t e;
    vyxl_memory_t m = nullptr;
    // Asks for both answers because a caller may rely on either: a malformed descriptor has to
    // report size 0 and also be refused by memory creation.
    return "size " + std::to_string(vyxl_memory_desc_get_size(&md)) + ", "
            + status(vyxl_memory_create(&m, &md, e.eng, VYXL_MEMORY_ALLOCATE));
}

std::string init_tag(const dims_t &dims) {
    // Left unset because only the status is looked at. Of the extents tried, {2^32, 2^32} has 2^64
    // elements, which wraps to 0 in 64 bits and would look like an empty tensor.
    vyxl_memory_desc_t md;
    return status(vyxl_memory_desc_init_by_tag(&md, (int)dims.size(),
            dims.data(), vyxl_f32, dims.size() == 1 ? vyxl_a : vyxl_ab));
}

std::string submemory(const dims_t &dims, const dims_t &offsets) {
    // The parent has one dimension of 4 elements, so dims and offsets need one entry each. With
    // extent 1 at offset INT64_MAX, or the two swapped, the sum wraps to a negative number that a
    // plain "offset + extent <= 4" would accept.
    const vyxl_memory_desc_t parent = f32({4});
    vyxl_memory_desc_t md;
    return status(vyxl_memory_desc_init_submemory(
            &md, &parent, dims.data(), offsets.data()));
}

// The setters with a count nothing can hold.
std::string attr_count(int which, int64_t count) {
    vyxl_primitive_attr_t a = nullptr;
    vyxl_primitive_attr_create(&a);
    // Two values stand behind a count that claims far more, so the count has to be turned down
    // before the values are read. INT64_MAX floats overflow a byte size; 2^44 floats are 2^46
    // bytes, which can be expressed but not allocated under the limit set in outcome.
    const float s[2] = {1.f, 2.f};
    const int32_t z[2] = {1, 2};
    switch (which) {
        case 0: return status(vyxl_primitive_attr_set_output_scales(a, count, 1, s));
        case 1:
            return status(vyxl_primitive_attr_set_scales(
                    a, VYXL_ARG_SRC_0, count, 1, s));
        case 2:
            return status(vyxl_primitive_attr_set_zero_points(
                    a, VYXL_ARG_SRC, count, 1, z));
        // Reached with 3 in the table; any other number would land here as well.
        default:
            return status(vyxl_primitive_attr_set_rnn_weights_qparams(
                    a, count, 1, s));
    }
}

// 2-D convolution {1, 1, in, in} by a {1, 1, k, k} kernel into
// {1, 1, out, out}, with one stride, dilation and padding for both axes.
std::string conv(int kind, int64_t in, int64_t k, int64_t out, int64_t s,
        int64_t d, int64_t pl, int64_t pr) {
    const vyxl_memory_desc_t src = tag_md({1, 1, in, in}, vyxl_f32, vyxl_nchw);
    const vyxl_memory_desc_t wei = tag_md({1, 1, k, k}, vyxl_f32, vyxl_nchw);
    const vyxl_memory_desc_t dst = tag_md({1, 1, out, out}, vyxl_f32, vyxl_nchw);
    // Dilation 0 means adjacent kernel elements, so the kernel spans (k - 1) * (d + 1) + 1. For in
    // 4, k 3 and d INT64_MAX, wrapped arithmetic turns d + 1 into -2^63, doubles that to 0 and
    // gets a span of 1; the output is then 4 - 1 + 1 = 4, just what the row passes.
    const int64_t st[2] = {s, s}, dl[2] = {d, d}, l[2] = {pl, pl},
                  r[2] = {pr, pr};
    vyxl_convolution_desc_t cd;
    // A deconvolution reverses the size relation: the output is (in - 1) * s plus the kernel span,
    // less the padding. With in 5 and s 2^62 the product is 2^64, which wraps to 0 and leaves 1,
    // the output extent the row gives. A check that wraps would accept it.
    if (kind == vyxl_deconvolution)
        return status(vyxl_dilated_deconvolution_forward_desc_init(&cd,
                vyxl_forward_training, vyxl_deconvolution_direct, &src, &wei,
                nullptr, &dst, st, dl, l, r));
    // In the padding row both sides are INT64_MAX, whose sum wraps to -2. In 4 and k 1 then give 4
    // - 1 - 2 + 1 = 2, equal to the row's output, so the sizes look consistent unless the addition
    // itself is checked.
    return status(vyxl_dilated_convolution_forward_desc_init(&cd,
            vyxl_forward_training, vyxl_convolution_direct, &src, &wei,
            nullptr, &dst, st, dl, l, r));
}

std::string pool(int64_t in, int64_t k, int64_t out, int64_t s, int64_t pl,
        int64_t pr) {
    const vyxl_memory_desc_t src = tag_md({1, 1, in, in}, vyxl_f32, vyxl_nchw);
    const vyxl_memory_desc_t dst = tag_md({1, 1, out, out}, vyxl_f32, vyxl_nchw);
    // Same size relation as in conv without dilation, and the row uses the same numbers: padding
    // that wraps to -2 makes the output extent 2 appear right.
    const int64_t st[2] = {s, s}, kk[2] = {k, k}, l[2] = {pl, pl},
                  r[2] = {pr, pr};
    vyxl_pooling_desc_t pd;
    return status(vyxl_pooling_forward_desc_init(&pd, vyxl_forward_training,
            vyxl_pooling_max, &src, &dst, st, kk, l, r));
}

// The generic matmul on a product with an empty reduction.
std::string generic_matmul_k0() {
    env_t e;
    // Each of the four outputs is a sum over no terms, and both inputs have no elements, so the
    // kernel has to finish without reading either of them.
    const vyxl_memory_desc_t s = f32({2, 0}), w = f32({0, 2}), d = f32({2, 2});
    vyxl_matmul_desc_t od;
    vyxl_matmul_desc_init(&od, &s, &w, nullptr, &d);
    vyxl_primitive_desc_iterator_t it = nullptr;
    if (vyxl_primitive_desc_iterator_create(&it, &od, nullptr, e.eng, nullptr)
            != vyxl_success)
        return "no iterator";
    // Walks the implementations by name, since creating a pd directly would take the first one
    // offered, which may be another. The iterator already stands on an implementation when
    // created, so fetch comes before next.
    for (;;) {
        vyxl_primitive_desc_t pd = vyxl_primitive_desc_iterator_fetch(it);
        const char *name = nullptr;
        vyxl_primitive_desc_query(pd, vyxl_query_impl_info_str, 0, &name);
        if (name && std::strcmp(name, "generic_matmul") == 0)
            return status(run(e, pd,
                    {{VYXL_ARG_SRC, mem(e, s)}, {VYXL_ARG_WEIGHTS, mem(e, w)},
                            {VYXL_ARG_DST, mem(e, d)}}));
        // Running out of implementations gives a text different from "status 0", so a renamed or
        // dropped kernel fails the row instead of skipping it silently.
        if (vyxl_primitive_desc_iterator_next(it) != vyxl_success)
            return "no generic_matmul";
    }
}

// An inner product whose reduction holds 2^32 elements: the descriptor
// holds no data, so creating it must not need memory proportional to it.
std::string huge_ip_pd() {
    env_t e;
    // Either input would take 2^32 * 4 bytes = 16 GiB, well over the 6 GiB address space a child
    // gets in builds without sanitizers. A creation that allocates in proportion to the reduction
    // therefore cannot succeed there. No memories are made.
    const int64_t K = int64_t(1) << 32;
    const vyxl_memory_desc_t src = f32({1, K}), wei = f32({1, K}),
                             dst = f32({1, 1});
    vyxl_inner_product_desc_t od;
    vyxl_inner_product_forward_desc_init(
            &od, vyxl_forward_inference, &src, &wei, nullptr, &dst);
    vyxl_primitive_desc_t pd = nullptr;
    return status(vyxl_primitive_desc_create(&pd, &od, nullptr, e.eng, nullptr));
}

// The body is called only in the child that outcome forks. The text it returns must equal expect
// exactly, punctuation included.
struct row_t {
    const char *name;
    std::function<std::string()> body;
    const char *expect;
};

// Chosen so that the byte size wraps to something plausible: (2^62 + 1) * 4 = 2^64 + 4, which is 4
// in 64 bits, the size of a single float.
const int64_t big = (int64_t(1) << 62) + 1;

const row_t rows[] = {
        // Execution takes only memories that fit the primitive.
        {"reorder_dst_smaller", [] { return reorder_with(f32({64, 64}), f32({2})); },
                "status 2"},
        {"reorder_src_other_type",
                [] { return reorder_with(tag_md({64, 64}, vyxl_s8, vyxl_ab), f32({64, 64})); },
                "status 2"},
        {"reorder_dst_other_layout",
                [] { return reorder_with(f32({64, 64}), tag_md({64, 64}, vyxl_f32, vyxl_ba)); },
                "status 2"},
        {"binary_src1_smaller", [] { return binary_with_src1(f32({2})); },
                "status 2"},
        {"eltwise_binary_post_op_operand_smaller",
                [] { return eltwise_binary_po(f32({2}), false); }, "status 2"},
        {"eltwise_binary_post_op_operand_fits",
                [] { return eltwise_binary_po(f32({64, 64}), false); },
                "status 0"},
        {"eltwise_binary_post_op_operand_reported",
                [] { return eltwise_binary_po(f32({64, 64}), true); }, "ndims 2"},
        {"concat_src_smaller", [] { return concat_with_second(f32({2, 2})); },
                "status 2"},
        {"runtime_matmul_fixed_stride_differs",
                [] {
                    // The shape {5, 3} fits the pd, but the strides are {1, 5} where the pd has
                    // {3, 1}. Only the layout differs, so checking extents alone would let it
                    // through.
                    return runtime_matmul_with(strides_md({5, 3}, vyxl_f32, {1, 5}),
                            f32({3, 7}), f32({5, 7}));
                },
                "status 2"},
        {"runtime_scales_of_other_type",
                [] { return runtime_scales_in(tag_md({64}, vyxl_s8, vyxl_a)); },
                "status 2"},
        {"runtime_scales_f32", [] { return runtime_scales_in(f32({64})); },
                "status 0"},
        // What must stay accepted: run-time sizes filled in by the
        // memories, a sub-memory view over its parent, ids not used.
        {"runtime_matmul_filled",
                [] { return runtime_matmul_with(f32({5, 3}), f32({3, 7}), f32({5, 7})); },
                "status 0"},
        {"runtime_matmul_fixed_dim_differs",
                [] { return runtime_matmul_with(f32({5, 4}), f32({4, 7}), f32({5, 7})); },
                "status 2"},
        {"reorder_into_sub_view_of_parent",
                [] {
                    env_t e;
                    const vyxl_memory_desc_t parent = f32({2}), src = f32({1});
                    const int64_t dims[1] = {1}, offs[1] = {1};
                    vyxl_memory_desc_t view;
                    vyxl_memory_desc_init_submemory(&view, &parent, dims, offs);
                    // The pd writes through the view, at element 1 of the parent, and the memory
                    // passed is the whole parent of 2 elements. Its extents differ from the
                    // view's, yet everything the pd touches lies inside, so it has to be accepted.
                    return status(run(e, reorder_pd(e, src, view),
                            {{VYXL_ARG_FROM, mem(e, src)},
                                    {VYXL_ARG_TO, mem(e, parent)}}));
                },
                "status 0"},
        {"reorder_parent_pd_over_sub_view_memory",
                [] {
                    env_t e;
                    const vyxl_memory_desc_t parent = f32({64});
                    // The opposite case: the view begins at the last of 64 elements, while the pd
                    // writes 64. Starting from there it would reach element 63 + 63 = 126.
                    const int64_t dims[1] = {1}, offs[1] = {63};
                    vyxl_memory_desc_t view;
                    vyxl_memory_desc_init_submemory(&view, &parent, dims, offs);
                    return status(run(e, reorder_pd(e, parent, parent),
                            {{VYXL_ARG_FROM, mem(e, parent)},
                                    {VYXL_ARG_TO, mem(e, view)}}));
                },
                "status 2"},
        {"unused_id_ignored",
                [] {
                    env_t e;
                    const vyxl_memory_desc_t md = f32({4, 4});
                    // A reorder has no bias argument, so the one-element memory passed under that
                    // id must not be measured against anything.
                    return status(run(e, reorder_pd(e, md, md),
                            {{VYXL_ARG_FROM, mem(e, md)}, {VYXL_ARG_TO, mem(e, md)},
                                    {VYXL_ARG_BIAS, mem(e, f32({1}))}}));
                },
                "status 0"},
        // Sizes that do not fit 64 bits are refused where they are made.
        {"tag_size_overflows", [] { return init_tag({big}); }, "status 2"},
        {"tag_size_wraps_to_zero",
                [] { return init_tag({int64_t(1) << 32, int64_t(1) << 32}); },
                "status 2"},
        {"strides_size_overflows",
                [] {
                    vyxl_memory_desc_t md;
                    // The farthest element lies at 2^62 + 1, so the tensor spans 2^62 + 2
                    // elements. Times 4 bytes that is 2^64 + 8, which wraps to 8.
                    const int64_t dims[2] = {2, 2}, st[2] = {int64_t(1) << 62, 1};
                    return status(vyxl_memory_desc_init_by_strides(
                            &md, 2, dims, vyxl_f32, st));
                },
                "status 2"},
        {"tag_padding_overflows",
                [] {
                    vyxl_memory_desc_t md;
                    // The tag blocks the second dimension by 16. Rounding 2^63 - 3 up to a
                    // multiple of 16 gives 2^63, one more than INT64_MAX, so the overflow comes
                    // from the padding before any size is computed.
                    const int64_t dims[4] = {1, INT64_MAX - 2, 1, 1};
                    return status(vyxl_memory_desc_init_by_tag(
                            &md, 4, dims, vyxl_f32, vyxl_aBcd16b));
                },
                "status 2"},
        {"hand_made_huge_desc",
                [] {
                    return size_and_create(edited(f32({4}), [](vyxl_memory_desc_t &m) {
                        // Both extents change together, so the descriptor stays consistent in
                        // itself and the size is the only thing left to refuse.
                        m.dims[0] = m.padded_dims[0] = big;
                    }));
                },
                "size 0, status 2"},
        {"reshape_product_wraps",
                [] {
                    const vyxl_memory_desc_t in = f32({16});
                    // The product is 2^64 + 16, which wraps to 16, exactly the element count of
                    // the input. Comparing wrapped products would accept the reshape.
                    const int64_t dims[2] = {(int64_t(1) << 60) + 1, 16};
                    vyxl_memory_desc_t out;
                    return status(vyxl_memory_desc_reshape(&out, &in, 2, dims));
                },
                "status 2"},
        // An empty tensor whose other extents multiply past 64 bits: the
        // dense-layout test must not overflow on them.
        {"reshape_empty_with_huge_extents",
                [] {
                    const vyxl_memory_desc_t in = edited(tag_md({1, 1, 1}, vyxl_f32, vyxl_abc),
                            [](vyxl_memory_desc_t &m) {
                                const int64_t h = int64_t(1) << 62;
                                m.dims[0] = m.padded_dims[0] = 0;
                                m.dims[1] = m.padded_dims[1] = h;
                                m.dims[2] = m.padded_dims[2] = h;
                                // The dense stride here would be 2^62 * 2^62 = 2^124, which no
                                // 64-bit field can hold; 0 is what that product wraps to.
                                m.blocking.strides[0] = 0;
                                m.blocking.strides[1] = h;
                                m.blocking.strides[2] = 1;
                            });
                    const int64_t dims[1] = {0};
                    vyxl_memory_desc_t out;
                    return status(vyxl_memory_desc_reshape(&out, &in, 1, dims));
                },
                "status 3"},
        {"reshape_runtime_desc",
                [] {
                    const vyxl_memory_desc_t in = f32({RT, 4});
                    // With one extent open the input has no element count to compare with 8. The
                    // row expects status 3, not the status 2 given for a product that does not
                    // match.
                    const int64_t dims[1] = {8};
                    vyxl_memory_desc_t out;
                    return status(vyxl_memory_desc_reshape(&out, &in, 1, dims));
                },
                "status 3"},
        {"eltwise_on_hand_made_huge_desc",
                [] {
                    const vyxl_memory_desc_t md = edited(f32({4}),
                            [](vyxl_memory_desc_t &m) { m.dims[0] = m.padded_dims[0] = big; });
                    vyxl_eltwise_desc_t od;
                    return status(vyxl_eltwise_forward_desc_init(&od,
                            vyxl_forward_training, vyxl_eltwise_relu, &md, 0.f, 0.f));
                },
                "status 2"},
        // Sub-memory bounds without overflow.
        {"submemory_offset_int64_max", [] { return submemory({1}, {INT64_MAX}); },
                "status 2"},
        {"submemory_dims_int64_max", [] { return submemory({INT64_MAX}, {1}); },
                "status 2"},
        // Garbage blocking fields are refused before they are used.
        {"garbage_inner_nblks",
                [] {
                    return size_and_create(edited(f32({4, 4}),
                            [](vyxl_memory_desc_t &m) { m.blocking.inner_nblks = 1 << 30; }));
                },
                "size 0, status 2"},
        {"garbage_inner_idxs",
                [] {
                    return size_and_create(edited(f32({4, 4}), [](vyxl_memory_desc_t &m) {
                        m.blocking.inner_nblks = 1;
                        m.blocking.inner_blks[0] = 4;
                        // The descriptor has two dimensions, so only 0 and 1 are valid here. Cut
                        // to 32 bits, 2^40 becomes 0 and would pass, so the check has to see the
                        // full value.
                        m.blocking.inner_idxs[0] = int64_t(1) << 40;
                    }));
                },
                "size 0, status 2"},
        {"zero_inner_block",
                [] {
                    return size_and_create(edited(f32({4, 4}), [](vyxl_memory_desc_t &m) {
                        m.blocking.inner_nblks = 1;
                        // A block of 0 cannot divide a padded extent, so it has to be refused
                        // before any size or offset arithmetic divides by it.
                        m.blocking.inner_blks[0] = 0;
                    }));
                },
                "size 0, status 2"},
        {"garbage_equal",
                [] {
                    const vyxl_memory_desc_t a = edited(f32({4, 4}),
                            [](vyxl_memory_desc_t &m) { m.blocking.inner_nblks = 1 << 30; });
                    // A byte-for-byte copy, yet the answer must be 0: a malformed descriptor
                    // equals nothing, not even itself, and its blocks must not be walked to find
                    // that out.
                    const vyxl_memory_desc_t b = a;
                    return "equal " + std::to_string(vyxl_memory_desc_equal(&a, &b));
                },
                "equal 0"},
        {"dimensionless_garbage_blocking_equal_to_copy",
                [] {
                    vyxl_memory_desc_t a;
                    std::memset(&a, 0, sizeof(a));
                    a.format_kind = vyxl_blocked;
                    // The zeroed descriptor has no dimensions, so its blocking has no meaning.
                    // Unlike in the row above, garbage in it must neither be followed nor make two
                    // copies differ.
                    a.blocking.inner_nblks = -791621424;
                    const vyxl_memory_desc_t b = a;
                    return "equal " + std::to_string(vyxl_memory_desc_equal(&a, &b));
                },
                "equal 1"},
        // Counts no memory can hold: refused (2) or not allocatable (1),
        // never an exception out of the library.
        {"output_scales_huge_count", [] { return attr_count(0, INT64_MAX); },
                "status 2"},
        {"scales_huge_count", [] { return attr_count(1, INT64_MAX); }, "status 2"},
        {"zero_points_huge_count", [] { return attr_count(2, INT64_MAX); },
                "status 2"},
        {"rnn_weights_qparams_huge_count", [] { return attr_count(3, INT64_MAX); },
                "status 2"},
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // (The sanitizers' operator new ends the process on a failed
        // allocation instead of throwing.)
        {"output_scales_unallocatable_count",
                [] { return attr_count(0, int64_t(1) << 44); }, "status 1"},
#endif
        // Window arithmetic that wraps around 64 bits.
        {"conv_dilation_int64_max",
                [] { return conv(vyxl_convolution, 4, 3, 4, 1, INT64_MAX, 0, 0); },
                "status 2"},
        {"conv_padding_wraps",
                [] { return conv(vyxl_convolution, 4, 1, 2, 1, 0, INT64_MAX, INT64_MAX); },
                "status 2"},
        {"deconv_stride_wraps",
                [] { return conv(vyxl_deconvolution, 5, 1, 1, int64_t(1) << 62, 0, 0, 0); },
                "status 2"},
        {"pool_padding_wraps", [] { return pool(4, 1, 2, 1, INT64_MAX, INT64_MAX); },
                "status 2"},
        // Kernels and descriptor creation on edge sizes.
        {"generic_matmul_empty_reduction", generic_matmul_k0, "status 0"},
        {"ip_pd_with_huge_reduction", huge_ip_pd, "status 0"},
};

// Runs a row in a child process with a memory and time limit; its outcome
// text, or how the child ended.
std::string outcome(const row_t &row) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid < 0) return "no fork";
    if (pid == 0) {
        close(fds[0]);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // Address-space limits do not mix with the sanitizers' shadow
        // memory; without them a row that tries to allocate absurd sizes
        // fails fast instead of exhausting the machine.
        const rlimit lim = {rlim_t(6) << 30, rlim_t(6) << 30};
        setrlimit(RLIMIT_AS, &lim);
#endif
        // Nothing handles SIGALRM here, so a row still running after 60 seconds is killed by it,
        // and the parent reports "hung".
        alarm(60);
        std::string text;
        try {
            text = row.body();
        } catch (const std::exception &e) {
            // Turns an exception that leaves the library into a text the row can show. Anything
            // not derived from std::exception ends the child instead and is reported as a crash.
            text = std::string("exception: ") + e.what();
        }
        if (write(fds[1], text.data(), text.size()) < 0) _exit(1);
        // Leaves without running exit handlers or flushing stdio buffers copied from the parent,
        // which would otherwise act a second time in the child.
        _exit(0);
    }
    // The parent must drop its own write end before reading. While it holds one, read never
    // reports the end of the data and the loop below would not finish.
    close(fds[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    // Reads to the end before waiting, so a child with more text than the pipe holds cannot block
    // against a parent that waits for it. The end also comes when the child dies, since that
    // closes its write end.
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        text.append(buf, (size_t)n);
    close(fds[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (WIFSIGNALED(ws))
        return WTERMSIG(ws) == SIGALRM
                ? std::string("hung")
                : "crashed (" + std::string(strsignal(WTERMSIG(ws))) + ")";
    // Covers a failed write as well as code that ends the process by itself. Text received before
    // such an end is dropped in favour of the exit code.
    if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0)
        return "exited with " + std::to_string(WEXITSTATUS(ws));
    return text;
}

TEST(BadCalls, EachRowInItsOwnProcess) {
    // Rows run one after another, and a mismatch does not stop the loop, so a single run reports
    // every failing row by name.
    for (const row_t &row : rows)
        EXPECT_EQ(outcome(row), row.expect) << "row " << row.name;
}

} // namespace
