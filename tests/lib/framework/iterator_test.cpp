// The implementation iterator, primitive descriptors, their queries and
// execution, over the test implementation list.
#include <gtest/gtest.h>

#include <vector>

#include "vyxl.h"
#include "test_impls.hpp"

namespace {

// Takes an operation descriptor through the C API step by step: relu() builds it, creation or an
// iterator turns it into a primitive descriptor, that yields a primitive, and execution binds
// memories by argument id. The base fixture owns the engine and stream; the derived one adds
// buffers and memories for the execution tests. Expected results come mostly from row tables, with
// the row name printed on failure. The implementations report the scratchpad they received through
// the global test_impls::last_scratchpad, which has to be reset before an execution whose value is
// checked. Handles are released by hand, with objects built on the engine going before it.
struct framework : ::testing::Test {
    // A fatal assertion here makes gtest skip the test body, so tests can use both handles without
    // checking them.
    void SetUp() override {
        ASSERT_EQ(vyxl_engine_create(&engine, vyxl_cpu, 0), vyxl_success);
        ASSERT_EQ(vyxl_stream_create(&stream, engine, vyxl_stream_default_flags),
                vyxl_success);
    }
    void TearDown() override {
        // The stream was created on the engine, so it goes first.
        vyxl_stream_destroy(stream);
        vyxl_engine_destroy(engine);
    }
    // Dims must hold four sizes, as the rank is fixed at 4. Checks use EXPECT because gtest's
    // ASSERT macros return without a value and do not compile in a function that returns one.
    vyxl_eltwise_desc_t relu(int tag, vyxl_dims_t dims) {
        vyxl_memory_desc_t md;
        EXPECT_EQ(vyxl_memory_desc_init_by_tag(&md, 4, dims, vyxl_f32,
                          (vyxl_format_tag_t)tag),
                vyxl_success);
        vyxl_eltwise_desc_t ed;
        EXPECT_EQ(vyxl_eltwise_forward_desc_init(&ed, vyxl_forward_inference,
                          vyxl_eltwise_relu, &md, 0.f, 0.f),
                vyxl_success);
        return ed;
    }
    // Returns a copy, so the text stays usable after the descriptor is destroyed, as the iterator
    // loop needs. A null result becomes "" because building a std::string from a null pointer is
    // undefined.
    std::string name(const_vyxl_primitive_desc_t pd) {
        const char *s = nullptr;
        EXPECT_EQ(vyxl_primitive_desc_query(pd, vyxl_query_impl_info_str, 0, &s),
                vyxl_success);
        return s ? s : "";
    }
    vyxl_engine_t engine = nullptr;
    vyxl_stream_t stream = nullptr;
};

vyxl_dims_t dims_4x16 = {4, 16, 16, 16};

TEST_F(framework, IteratorWalksAcceptingImplementationsInOrder) {
    // Both rows describe the same tensor in different layouts. The plain one is accepted by two
    // implementations, dense first; the blocked one only by the generic copy, so iteration must
    // start there directly.
    struct row_t {
        const char *name;
        int tag;
        std::vector<std::string> impls;
    } rows[] = {
            {"plain nchw", vyxl_nchw, {"test_dense_copy", "test_generic_copy"}},
            {"blocked by 8", vyxl_aBcd8b, {"test_generic_copy"}},
    };
    for (const auto &r : rows) {
        // The 32 channels split into 4 whole blocks of 8, so the blocked layout needs no padding.
        vyxl_dims_t dims = {8, 32, 4, 4};
        vyxl_eltwise_desc_t ed = relu(r.tag, dims);
        vyxl_primitive_desc_iterator_t it = nullptr;
        ASSERT_EQ(vyxl_primitive_desc_iterator_create(
                          &it, &ed, nullptr, engine, nullptr),
                vyxl_success)
                << r.name;
        std::vector<std::string> seen;
        vyxl_status_t st = vyxl_success;
        // Creation already places the iterator on the first accepting implementation, so fetch
        // comes before next. For plain nchw: fetch dense, next succeeds, fetch generic, next
        // reports the end, leaving two names in seen.
        while (st == vyxl_success) {
            vyxl_primitive_desc_t pd = vyxl_primitive_desc_iterator_fetch(it);
            ASSERT_NE(pd, nullptr) << r.name;
            seen.push_back(name(pd));
            // A fetched descriptor belongs to the caller and is released on every pass, separately
            // from the iterator.
            vyxl_primitive_desc_destroy(pd);
            st = vyxl_primitive_desc_iterator_next(it);
        }
        // The loop stops on any status other than success, so this tells a normal end from an
        // error.
        EXPECT_EQ(st, vyxl_iterator_ends) << r.name;
        EXPECT_EQ(seen, r.impls) << r.name;
        // Past the end the iterator stays on its last implementation.
        vyxl_primitive_desc_t last = vyxl_primitive_desc_iterator_fetch(it);
        ASSERT_NE(last, nullptr) << r.name;
        EXPECT_EQ(name(last), r.impls.back()) << r.name;
        // Asking again after the end gives the same status rather than wrapping round or failing
        // differently.
        EXPECT_EQ(vyxl_primitive_desc_iterator_next(it), vyxl_iterator_ends);
        vyxl_primitive_desc_destroy(last);
        vyxl_primitive_desc_iterator_destroy(it);
    }
    EXPECT_EQ(vyxl_primitive_desc_iterator_fetch(nullptr), nullptr);
}

TEST_F(framework, CreationStatuses) {
    vyxl_eltwise_desc_t ed = relu(vyxl_nchw, dims_4x16);
    vyxl_primitive_desc_t elt = nullptr;
    // Serves later as a hint of the wrong kind for the convolution row.
    ASSERT_EQ(vyxl_primitive_desc_create(&elt, &ed, nullptr, engine, nullptr),
            vyxl_success);

    vyxl_primitive_attr_t scaled;
    vyxl_primitive_attr_create(&scaled);
    const float two = 2.f;
    // One scale with mask 0 means a single factor of 2 for the whole output.
    vyxl_primitive_attr_set_output_scales(scaled, 1, 0, &two);

    vyxl_memory_desc_t src, wei, dst;
    vyxl_dims_t sd = {1, 16, 7, 7}, wd = {16, 16, 3, 3};
    vyxl_memory_desc_init_by_tag(&src, 4, sd, vyxl_f32, vyxl_nchw);
    vyxl_memory_desc_init_by_tag(&wei, 4, wd, vyxl_f32, vyxl_oihw);
    // Source and destination can share a descriptor because the convolution keeps the shape: 16
    // channels in and out, and (7 + 1 + 1 - 3) / 1 + 1 = 7 in both spatial dimensions.
    dst = src;
    vyxl_dims_t s = {1, 1}, p = {1, 1};
    vyxl_convolution_desc_t cd;
    ASSERT_EQ(vyxl_convolution_forward_desc_init(&cd, vyxl_forward_inference,
                      vyxl_convolution_auto, &src, &wei, nullptr, &dst, s, p, p),
            vyxl_success);
    vyxl_softmax_desc_t sm;
    ASSERT_EQ(vyxl_softmax_forward_desc_init(&sm, vyxl_forward_inference, &src, 1),
            vyxl_success);
    // A copy that differs from the valid descriptor only in its kind, so the kind alone explains
    // the rejection.
    vyxl_eltwise_desc_t unknown = ed;
    unknown.primitive_kind = 99;

    // The op field is an untyped pointer because the rows pass eltwise, softmax and convolution
    // descriptors. A valid request that nothing can serve expects unimplemented; a malformed one
    // expects invalid arguments.
    struct row_t {
        const char *name;
        const void *op;
        const_vyxl_primitive_attr_t attr;
        const_vyxl_primitive_desc_t hint;
        vyxl_status_t expect;
    } rows[] = {
            {"plain eltwise", &ed, nullptr, nullptr,
                    vyxl_success},
            {"attribute no implementation takes", &ed, scaled, nullptr,
                    vyxl_unimplemented},
            {"kind without implementations", &sm, nullptr, nullptr,
                    vyxl_unimplemented},
            {"unknown primitive kind", &unknown, nullptr, nullptr,
                    vyxl_invalid_arguments},
            {"no operation descriptor", nullptr, nullptr, nullptr,
                    vyxl_invalid_arguments},
            {"convolution with an eltwise hint", &cd, nullptr, elt,
                    vyxl_invalid_arguments},
    };
    // Direct creation and iterator creation must agree on the status for the same inputs. Both
    // handles start null so the unconditional destroy calls also work for rows where nothing was
    // created.
    for (const auto &r : rows) {
        vyxl_primitive_desc_t pd = nullptr;
        EXPECT_EQ(vyxl_primitive_desc_create(&pd, r.op, r.attr, engine, r.hint),
                r.expect)
                << r.name;
        vyxl_primitive_desc_iterator_t it = nullptr;
        EXPECT_EQ(vyxl_primitive_desc_iterator_create(
                          &it, r.op, r.attr, engine, r.hint),
                r.expect)
                << r.name;
        vyxl_primitive_desc_destroy(pd);
        vyxl_primitive_desc_iterator_destroy(it);
    }

    // The convolution descriptor a pd reports holds the resolved algorithm.
    vyxl_primitive_desc_t conv = nullptr;
    ASSERT_EQ(vyxl_primitive_desc_create(&conv, &cd, nullptr, engine, nullptr),
            vyxl_success);
    const vyxl_convolution_desc_t *q = nullptr;
    ASSERT_EQ(vyxl_primitive_desc_query(conv, vyxl_query_convolution_d, 0, &q),
            vyxl_success);
    // The request said auto, and q points at the descriptor's version, in which that choice has
    // been settled as direct.
    EXPECT_EQ(q->alg_kind, vyxl_convolution_direct);
    EXPECT_EQ(q->accum_data_type, vyxl_f32);
    // Bias is the second weights descriptor: absent here, so all-zero.
    const vyxl_memory_desc_t *bias
            = vyxl_primitive_desc_query_md(conv, vyxl_query_weights_md, 1);
    ASSERT_NE(bias, nullptr);
    EXPECT_EQ(bias->ndims, 0);
    EXPECT_TRUE(vyxl_memory_desc_equal(
            vyxl_primitive_desc_query_md(conv, vyxl_query_weights_md, 0), &wei));
    vyxl_primitive_t prim = nullptr;
    // Describing a convolution and building it are separate steps: the descriptor was created
    // above, yet building the primitive is expected to be unimplemented. No primitive results, so
    // none is destroyed.
    EXPECT_EQ(vyxl_primitive_create(&prim, conv), vyxl_unimplemented);
    vyxl_primitive_desc_destroy(conv);
    vyxl_primitive_desc_destroy(elt);
    vyxl_primitive_attr_destroy(scaled);
}

TEST_F(framework, Queries) {
    vyxl_eltwise_desc_t ed = relu(vyxl_nchw, dims_4x16);
    vyxl_primitive_attr_t user;
    vyxl_primitive_attr_create(&user);
    vyxl_primitive_attr_set_scratchpad_mode(user, vyxl_scratchpad_mode_user);
    // The null entry stands for default attributes and also selects the library scratchpad
    // expectations below.
    for (const_vyxl_primitive_attr_t attr : {(const_vyxl_primitive_attr_t) nullptr,
                 (const_vyxl_primitive_attr_t)user}) {
        const bool user_mode = attr != nullptr;
        SCOPED_TRACE(user_mode ? "user scratchpad" : "library scratchpad");
        vyxl_primitive_desc_t pd = nullptr;
        ASSERT_EQ(vyxl_primitive_desc_create(&pd, &ed, attr, engine, nullptr),
                vyxl_success);
        vyxl_engine_t e = nullptr;
        int kind = 0, prop = 0;
        const vyxl_eltwise_desc_t *q = nullptr;
        EXPECT_EQ(vyxl_primitive_desc_query(pd, vyxl_query_engine, 0, &e),
                vyxl_success);
        EXPECT_NE(e, nullptr);
        // The query writes through an untyped pointer, so the variable passed must match what the
        // query returns: an int here, a descriptor pointer for the operation queries.
        EXPECT_EQ(vyxl_primitive_desc_query(pd, vyxl_query_primitive_kind, 0, &kind),
                vyxl_success);
        EXPECT_EQ(kind, vyxl_eltwise);
        EXPECT_EQ(vyxl_primitive_desc_query(pd, vyxl_query_prop_kind, 0, &prop),
                vyxl_success);
        EXPECT_EQ(prop, vyxl_forward_inference);
        EXPECT_EQ(vyxl_primitive_desc_query(pd, vyxl_query_eltwise_d, 0, &q),
                vyxl_success);
        EXPECT_EQ(q->alg_kind, vyxl_eltwise_relu);
        const void *other = nullptr;
        // Asking an eltwise descriptor for its convolution descriptor is answered with
        // unimplemented, not invalid arguments.
        EXPECT_EQ(vyxl_primitive_desc_query(pd, vyxl_query_convolution_d, 0, &other),
                vyxl_unimplemented);
        EXPECT_EQ(vyxl_primitive_desc_query_s32(pd, vyxl_query_num_of_inputs_s32, 0), 1);
        EXPECT_EQ(vyxl_primitive_desc_query_s32(pd, vyxl_query_num_of_outputs_s32, 0), 1);

        // Walks the enum values between the two ends, so it relies on the memory descriptor
        // queries being contiguous. Indices past the single input or output must still give a
        // non-null pointer.
        for (int what = vyxl_query_src_md; what <= vyxl_query_scratchpad_md; ++what)
            for (int index = 0; index < 6; ++index)
                EXPECT_NE(vyxl_primitive_desc_query_md(pd, (vyxl_query_t)what, index),
                        nullptr)
                        << "kind " << what << " index " << index;
        // Ids that match no argument of this primitive, including a negative one, yield a
        // descriptor with zero dimensions, so callers can read ndims without a null test.
        for (int arg : {0, 2, 33, 41, 64, 145, 9999, -1})
            EXPECT_EQ(vyxl_primitive_desc_query_md(pd, vyxl_query_exec_arg_md, arg)->ndims,
                    0)
                    << "argument " << arg;
        EXPECT_TRUE(vyxl_memory_desc_equal(
                vyxl_primitive_desc_query_md(pd, vyxl_query_exec_arg_md, VYXL_ARG_SRC),
                &ed.data_desc));
        // An eltwise descriptor carries one data_desc, so source and destination are both compared
        // with it.
        EXPECT_TRUE(vyxl_memory_desc_equal(
                vyxl_primitive_desc_query_md(pd, vyxl_query_dst_md, 0),
                &ed.data_desc));
        const vyxl_memory_desc_t *scratch
                = vyxl_primitive_desc_query_md(pd, vyxl_query_scratchpad_md, 0);
        // Compares addresses, not contents: both queries must return the same object.
        EXPECT_EQ(scratch,
                vyxl_primitive_desc_query_md(pd, vyxl_query_exec_arg_md, VYXL_ARG_SCRATCHPAD));
        // With a library scratchpad the caller has nothing to supply, so the reported size is 0;
        // in user mode it is the number of bytes the caller must provide.
        EXPECT_EQ(vyxl_memory_desc_get_size(scratch),
                user_mode ? test_impls::scratchpad_bytes : 0u);
        if (user_mode) {
            EXPECT_EQ(scratch->ndims, 1);
            EXPECT_EQ(scratch->data_type, vyxl_u8);
        }
        const_vyxl_primitive_attr_t got = nullptr;
        vyxl_scratchpad_mode_t mode;
        // Attributes can be read back even when creation was given null, and they then show the
        // library default.
        ASSERT_EQ(vyxl_primitive_desc_get_attr(pd, &got), vyxl_success);
        vyxl_primitive_attr_get_scratchpad_mode(got, &mode);
        EXPECT_EQ(mode, user_mode ? vyxl_scratchpad_mode_user
                                  : vyxl_scratchpad_mode_library);
        vyxl_primitive_desc_t copy = nullptr;
        ASSERT_EQ(vyxl_primitive_desc_clone(&copy, pd), vyxl_success);
        EXPECT_EQ(name(copy), name(pd));
        // The copy is destroyed while the original is still in use, and each needs its own destroy
        // call.
        vyxl_primitive_desc_destroy(copy);
        vyxl_primitive_desc_destroy(pd);
    }
    vyxl_primitive_attr_destroy(user);
}

// Adds source, destination and scratchpad memories over arrays held in the fixture, so tests can
// fill and inspect the data directly.
struct exec_fixture : framework {
    void SetUp() override {
        framework::SetUp();
        vyxl_dims_t dims = {2, 3, 4, 5};
        ed = relu(vyxl_nchw, dims);
        // The shape 2x3x4x5 gives 120 elements, with values from -60 to 59. A real relu would zero
        // the negative ones; the test implementations copy, so the output is expected to equal the
        // input.
        for (int i = 0; i < 120; ++i)
            src_data[i] = (float)i - 60.f;
        ASSERT_EQ(vyxl_memory_create(&src, &ed.data_desc, engine, src_data),
                vyxl_success);
        ASSERT_EQ(vyxl_memory_create(&dst, &ed.data_desc, engine, dst_data),
                vyxl_success);
        vyxl_memory_desc_t smd;
        // One dimension of u8 makes the element count equal the byte count, the same form the
        // scratchpad query reports in user mode.
        vyxl_dims_t sdims = {(vyxl_dim_t)test_impls::scratchpad_bytes};
        vyxl_memory_desc_init_by_tag(&smd, 1, sdims, vyxl_u8, vyxl_a);
        ASSERT_EQ(vyxl_memory_create(&scratch, &smd, engine, scratch_data),
                vyxl_success);
    }
    // Memories are released before the base class destroys the engine they were created on.
    void TearDown() override {
        vyxl_memory_destroy(src);
        vyxl_memory_destroy(dst);
        vyxl_memory_destroy(scratch);
        framework::TearDown();
    }
    // The caller owns the returned primitive and must destroy it. Passing null attributes selects
    // the library scratchpad.
    vyxl_primitive_t make(const_vyxl_primitive_attr_t attr) {
        vyxl_primitive_desc_t pd = nullptr;
        vyxl_primitive_t p = nullptr;
        EXPECT_EQ(vyxl_primitive_desc_create(&pd, &ed, attr, engine, nullptr),
                vyxl_success);
        EXPECT_EQ(vyxl_primitive_create(&p, pd), vyxl_success);
        // The primitive keeps its own descriptor.
        vyxl_primitive_desc_destroy(pd);
        return p;
    }
    vyxl_eltwise_desc_t ed;
    float src_data[120], dst_data[120];
    unsigned char scratch_data[test_impls::scratchpad_bytes];
    vyxl_memory_t src = nullptr, dst = nullptr, scratch = nullptr;
};

TEST_F(exec_fixture, ArgumentsAndScratchpad) {
    vyxl_primitive_attr_t user;
    vyxl_primitive_attr_create(&user);
    vyxl_primitive_attr_set_scratchpad_mode(user, vyxl_scratchpad_mode_user);
    vyxl_primitive_t lib = make(nullptr), usr = make(user);
    // Both primitives exist by now and no longer need the caller's attribute object.
    vyxl_primitive_attr_destroy(user);

    // Arguments are matched by id, so order does not matter and ids the primitive does not use may
    // carry null. A needed argument that is absent or null is rejected, and that includes the
    // scratchpad in user mode. The user_scratchpad field is only read for rows that succeed.
    struct row_t {
        const char *name;
        vyxl_primitive_t prim;
        std::vector<vyxl_exec_arg_t> args;
        vyxl_status_t expect;
        bool user_scratchpad;
    } rows[] = {
            {"reversed order, unused ids and a null memory", lib,
                    {{VYXL_ARG_BIAS, nullptr}, {VYXL_ARG_DST, dst},
                            {VYXL_ARG_WEIGHTS, scratch},
                            {VYXL_ARG_SCRATCHPAD, scratch}, {VYXL_ARG_SRC, src}},
                    vyxl_success, false},
            {"destination missing", lib, {{VYXL_ARG_SRC, src}},
                    vyxl_invalid_arguments, false},
            {"source given as null", lib,
                    {{VYXL_ARG_SRC, nullptr}, {VYXL_ARG_DST, dst}},
                    vyxl_invalid_arguments, false},
            {"user scratchpad given", usr,
                    {{VYXL_ARG_SRC, src}, {VYXL_ARG_DST, dst},
                            {VYXL_ARG_SCRATCHPAD, scratch}},
                    vyxl_success, true},
            {"user scratchpad missing", usr,
                    {{VYXL_ARG_SRC, src}, {VYXL_ARG_DST, dst}},
                    vyxl_invalid_arguments, true},
    };
    for (const auto &r : rows) {
        // Clears the output and the recorded scratchpad so a row cannot pass on what an earlier
        // row left behind.
        std::fill(dst_data, dst_data + 120, 0.f);
        test_impls::last_scratchpad = nullptr;
        EXPECT_EQ(vyxl_primitive_execute(
                          r.prim, stream, (int)r.args.size(), r.args.data()),
                r.expect)
                << r.name;
        if (r.expect != vyxl_success) continue;
        EXPECT_EQ(std::vector<float>(dst_data, dst_data + 120),
                std::vector<float>(src_data, src_data + 120))
                << r.name;
        ASSERT_NE(test_impls::last_scratchpad, nullptr) << r.name;
        // In user mode the implementation must receive the fixture's own buffer. The first row
        // passes that buffer to a library-mode primitive, which must ignore it and use another
        // non-null one.
        EXPECT_EQ(test_impls::last_scratchpad == scratch_data, r.user_scratchpad)
                << r.name;
    }
    // This list is complete for the library-mode primitive, so the null stream or null primitive
    // is the only reason for the failures.
    vyxl_exec_arg_t args[] = {{VYXL_ARG_SRC, src}, {VYXL_ARG_DST, dst}};
    EXPECT_EQ(vyxl_primitive_execute(lib, nullptr, 2, args), vyxl_invalid_arguments);
    EXPECT_EQ(vyxl_primitive_execute(nullptr, stream, 2, args), vyxl_invalid_arguments);

    const_vyxl_primitive_desc_t own = nullptr;
    // The descriptor is borrowed from the primitive: it is not destroyed here and is read before
    // lib goes away.
    ASSERT_EQ(vyxl_primitive_get_primitive_desc(lib, &own), vyxl_success);
    EXPECT_EQ(name(own), "test_dense_copy");
    vyxl_primitive_destroy(lib);
    vyxl_primitive_destroy(usr);
}

TEST_F(exec_fixture, PrimitiveOutlivesItsEngineHandle) {
    vyxl_primitive_t p = make(nullptr);
    vyxl_engine_destroy(engine);
    // Fills the member again so TearDown destroys a live handle and not the one just released. The
    // primitive, stream and memories used below still come from the first engine.
    ASSERT_EQ(vyxl_engine_create(&engine, vyxl_cpu, 0), vyxl_success);
    vyxl_exec_arg_t args[] = {{VYXL_ARG_SRC, src}, {VYXL_ARG_DST, dst}};
    EXPECT_EQ(vyxl_primitive_execute(p, stream, 2, args), vyxl_success);
    // Checks the last element, 119 - 60 = 59, to show that the copy ran to the end.
    EXPECT_EQ(dst_data[119], src_data[119]);
    vyxl_primitive_destroy(p);
    // Destroying null succeeds for these three kinds of handle, which the cleanup in
    // CreationStatuses depends on.
    EXPECT_EQ(vyxl_primitive_destroy(nullptr), vyxl_success);
    EXPECT_EQ(vyxl_primitive_desc_destroy(nullptr), vyxl_success);
    EXPECT_EQ(vyxl_primitive_desc_iterator_destroy(nullptr), vyxl_success);
}

} // namespace
