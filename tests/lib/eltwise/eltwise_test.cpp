// Element-wise primitives through the flat interface: the implementations
// offered per layout, exact ReLU, forward and backward over plain and
// blocked layouts, in place, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "flat_engine.hpp"
#include "vyxl.h"

namespace {

using vyxl_test::engine_t;

// dims are in logical order whatever the tag. A failed init is recorded with EXPECT, since ASSERT
// cannot be used in a function that returns a value.
vyxl_memory_desc_t md_of(std::vector<vyxl_dim_t> dims, int tag,
        vyxl_data_type_t dt = vyxl_f32) {
    vyxl_memory_desc_t md;
    EXPECT_EQ(vyxl_memory_desc_init_by_tag(&md, (int)dims.size(), dims.data(),
                      dt, (vyxl_format_tag_t)tag),
            vyxl_success);
    return md;
}

// Lists the names in the order the library offers the implementations; the list is empty when no
// iterator can be created.
std::vector<std::string> impl_names(const vyxl_eltwise_desc_t &ed, vyxl_engine_t e) {
    std::vector<std::string> names;
    vyxl_primitive_desc_iterator_t it;
    if (vyxl_primitive_desc_iterator_create(&it, &ed, nullptr, e, nullptr)
            != vyxl_success)
        return names;
    // A newly created iterator already stands on the first implementation, so the body runs before
    // the first advance.
    do {
        vyxl_primitive_desc_t pd = vyxl_primitive_desc_iterator_fetch(it);
        const char *name = nullptr;
        vyxl_primitive_desc_query(pd, vyxl_query_impl_info_str, 0, &name);
        // The text is copied into the string before the descriptor it was queried from is
        // destroyed.
        names.push_back(name);
        vyxl_primitive_desc_destroy(pd);
    } while (vyxl_primitive_desc_iterator_next(it) == vyxl_success);
    vyxl_primitive_desc_iterator_destroy(it);
    return names;
}

// Runs one forward relu-like primitive over f32 data given in logical
// (plain) order and returns the result in logical order.
std::vector<float> run_fwd(engine_t &eng, int alg, float alpha, float beta,
        const vyxl_memory_desc_t &md, const std::vector<float> &logical,
        bool in_place) {
    // The user's side is plain: nchw for rank 4, otherwise the one-dimensional tag, so md must
    // have rank 4 or 1.
    const auto plain = md_of(std::vector<vyxl_dim_t>(md.dims, md.dims + md.ndims),
            md.ndims == 4 ? vyxl_nchw : vyxl_a);
    vyxl_memory_t user, src, dst;
    vyxl_memory_create(&user, &plain, eng.e, VYXL_MEMORY_ALLOCATE);
    void *p;
    vyxl_memory_get_data_handle(user, &p);
    std::copy(logical.begin(), logical.end(), (float *)p);
    vyxl_memory_create(&src, &md, eng.e, VYXL_MEMORY_ALLOCATE);
    vyxl_memory_create(&dst, &md, eng.e, VYXL_MEMORY_ALLOCATE);
    // Copies between two memories whose layouts it reads from the memories themselves, so it
    // serves both for the way in and the way out. A failed ASSERT leaves just this lambda, and
    // run_fwd goes on.
    auto reorder = [&](vyxl_memory_t from, vyxl_memory_t to) {
        const vyxl_memory_desc_t *a, *b;
        vyxl_memory_get_memory_desc(from, &a);
        vyxl_memory_get_memory_desc(to, &b);
        vyxl_primitive_desc_t rpd;
        ASSERT_EQ(vyxl_reorder_primitive_desc_create(&rpd, a, eng.e, b, eng.e, nullptr),
                vyxl_success);
        vyxl_primitive_t r;
        vyxl_primitive_create(&r, rpd);
        vyxl_exec_arg_t args[] = {{VYXL_ARG_SRC, from}, {VYXL_ARG_DST, to}};
        ASSERT_EQ(vyxl_primitive_execute(r, eng.s, 2, args), vyxl_success);
        vyxl_primitive_destroy(r);
        vyxl_primitive_desc_destroy(rpd);
    };
    reorder(user, src);
    vyxl_eltwise_desc_t ed;
    EXPECT_EQ(vyxl_eltwise_forward_desc_init(&ed, vyxl_forward_inference,
                      (vyxl_alg_kind_t)alg, &md, alpha, beta),
            vyxl_success);
    vyxl_primitive_desc_t pd;
    EXPECT_EQ(vyxl_primitive_desc_create(&pd, &ed, nullptr, eng.e, nullptr),
            vyxl_success);
    vyxl_primitive_t prim;
    vyxl_primitive_create(&prim, pd);
    // In place, the same memory object is passed as source and destination, and the result is then
    // read back from src.
    vyxl_exec_arg_t args[] = {{VYXL_ARG_SRC, src}, {VYXL_ARG_DST, in_place ? src : dst}};
    EXPECT_EQ(vyxl_primitive_execute(prim, eng.s, 2, args), vyxl_success);
    reorder(in_place ? src : dst, user);
    // p points into the buffer of user, so the values must be copied out before that memory is
    // destroyed.
    std::vector<float> out((float *)p, (float *)p + logical.size());
    vyxl_primitive_destroy(prim);
    vyxl_primitive_desc_destroy(pd);
    vyxl_memory_destroy(src);
    vyxl_memory_destroy(dst);
    vyxl_memory_destroy(user);
    return out;
}

TEST(Eltwise, TwoImplementationsForDenseLayouts) {
    engine_t eng;
    // Both layouts are free of padding: 32 channels fill four blocks of 8. Further down, 3
    // channels in a block of 16 leave 13 padded ones, which rules the dense implementation out.
    for (auto c : {std::make_pair(std::vector<vyxl_dim_t> {4, 16, 16, 16}, (int)vyxl_nchw),
                 std::make_pair(std::vector<vyxl_dim_t> {8, 32, 4, 4}, (int)vyxl_aBcd8b)}) {
        const auto md = md_of(c.first, c.second);
        vyxl_eltwise_desc_t ed;
        ASSERT_EQ(vyxl_eltwise_forward_desc_init(&ed, vyxl_forward_training,
                          vyxl_eltwise_relu, &md, 0.f, 0.f),
                vyxl_success);
        const auto names = impl_names(ed, eng.e);
        // ASSERT, because the lines below index the list and a shorter one would be read past its
        // end.
        ASSERT_EQ(names.size(), 2u) << "tag " << c.second;
        EXPECT_EQ(names[0], "dense_eltwise");
        EXPECT_EQ(names[1], "generic_eltwise");
    }
    // A blocked layout with padding has only the generic implementation.
    const auto padded = md_of({2, 3, 4, 4}, vyxl_aBcd16b);
    vyxl_eltwise_desc_t ed;
    ASSERT_EQ(vyxl_eltwise_forward_desc_init(&ed, vyxl_forward_training,
                      vyxl_eltwise_exp, &padded, 0.f, 0.f),
            vyxl_success);
    EXPECT_EQ(impl_names(ed, eng.e), std::vector<std::string> {"generic_eltwise"});
}

TEST(Eltwise, ForwardOverLayouts) {
    engine_t eng;
    std::vector<float> x(2 * 3 * 4 * 4);
    // Gives multiples of 0.25 from -2.75 to 2.75, zero among them. The slope 0.5 and 2x + 1 are
    // exact in float on such values, and clip's bounds of -1 and 1 are crossed on both sides.
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = (float)((int)(i * 7 % 23) - 11) * 0.25f;
    struct {
        const char *name;
        int alg;
        float alpha, beta;
        // With 3 channels both blocked tags pad their last block; comparing in logical order keeps
        // the padding out of the results.
        int tag;
        bool in_place;
    } cases[] = {
            {"relu nchw", vyxl_eltwise_relu, 0.f, 0.f, vyxl_nchw, false},
            {"leaky relu blocked padded", vyxl_eltwise_relu, 0.5f, 0.f, vyxl_aBcd16b, false},
            {"exp nhwc in place", vyxl_eltwise_exp, 0.f, 0.f, vyxl_nhwc, true},
            {"linear blocked", vyxl_eltwise_linear, 2.f, 1.f, vyxl_aBcd8b, false},
            {"clip nchw", vyxl_eltwise_clip, -1.f, 1.f, vyxl_nchw, false},
    };
    for (const auto &c : cases) {
        const auto md = md_of({2, 3, 4, 4}, c.tag);
        const auto y = run_fwd(eng, c.alg, c.alpha, c.beta, md, x, c.in_place);
        for (size_t i = 0; i < x.size(); ++i) {
            float e;
            // The default branch is clip's formula, so a new row of another kind needs a case of
            // its own here.
            switch (c.alg) {
                case vyxl_eltwise_relu: e = x[i] > 0 ? x[i] : x[i] * c.alpha; break;
                case vyxl_eltwise_exp: e = std::exp(x[i]); break;
                case vyxl_eltwise_linear: e = c.alpha * x[i] + c.beta; break;
                default: e = std::fmin(std::fmax(x[i], c.alpha), c.beta); break;
            }
            // The exponential is held to a relative error of 1e-6; the other kinds must match
            // exactly.
            if (c.alg == vyxl_eltwise_exp)
                ASSERT_NEAR(y[i], e, 1e-6f * e) << c.name << " at " << i;
            else
                ASSERT_EQ(y[i], e) << c.name << " at " << i;
        }
    }
}

TEST(Eltwise, Refusals) {
    engine_t eng;
    const auto f16 = md_of({4, 4}, vyxl_ab, vyxl_f16);
    vyxl_eltwise_desc_t ed;
    // Describing the f16 operation succeeds; the refusal comes when an implementation is sought
    // for it.
    ASSERT_EQ(vyxl_eltwise_forward_desc_init(&ed, vyxl_forward_training,
                      vyxl_eltwise_relu, &f16, 0.f, 0.f),
            vyxl_success);
    vyxl_primitive_desc_t pd;
    EXPECT_EQ(vyxl_primitive_desc_create(&pd, &ed, nullptr, eng.e, nullptr),
            vyxl_unimplemented);
    // Backward takes no attributes.
    const auto md = md_of({4, 4}, vyxl_ab);
    // Reuses ed, now as an f32 backward operation, so that the data type is no longer a reason to
    // refuse.
    ASSERT_EQ(vyxl_eltwise_backward_desc_init(&ed, vyxl_eltwise_relu, &md, &md, 0.f, 0.f),
            vyxl_success);
    vyxl_primitive_attr_t attr;
    vyxl_primitive_attr_create(&attr);
    vyxl_post_ops_t po;
    vyxl_post_ops_create(&po);
    vyxl_post_ops_append_eltwise(po, 1.f, vyxl_eltwise_relu, 0.f, 0.f);
    vyxl_primitive_attr_set_post_ops(attr, po);
    // The missing forward hint is not what gets refused: eltwise_pieces_test.cpp creates its
    // backward descriptors without one too. The difference is the attribute with its relu post-op.
    EXPECT_EQ(vyxl_primitive_desc_create(&pd, &ed, attr, eng.e, nullptr),
            vyxl_unimplemented);
    vyxl_post_ops_destroy(po);
    vyxl_primitive_attr_destroy(attr);
}

} // namespace
