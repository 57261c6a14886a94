// The class wrappers against the real library: handle ownership, the checks
// made before any library call, and the status and text of every refusal.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flat_call_log.hpp"
#include "vyxl.hpp"
#include "wrappers_test_util.hpp"

namespace {

using flat_call_log::log;
using vyxl::memory;
using wrappers_test::cpu_engine;
using wrappers_test::plain;
using wrappers_test::wrapper_test;

// ------------------------------------------------------------ handles

// Weak handles over addresses that are no library objects: the handle
// logic alone, which must never hand them to a destroy function.
TEST_F(wrapper_test, HandlesShareCompareAndWeakOnesNeverDestroy) {
    // Two variables for two distinct addresses; their values play no part.
    int a = 0, b = 0;
    // The pointers are compared and stored but not followed, which is what makes a cast from an
    // int acceptable here.
    auto *pa = reinterpret_cast<vyxl_engine_t>(&a);
    auto *pb = reinterpret_cast<vyxl_engine_t>(&b);
    {
        // The second argument marks the handle as weak, so its destructor must leave the object
        // alone. A destroy call on either of these would hand the library the address of a local
        // int.
        const vyxl::engine ea(pa, true), eb(pb, true);
        // Copying shares the pointer, and the copy of a weak handle has to stay weak, or its
        // release would reach the library.
        const vyxl::engine copy = ea;
        // Default construction of an engine creates no library object; these hold null.
        const vyxl::engine empty1, empty2;

        EXPECT_TRUE(copy == ea) << "a copy holds the same object";
        EXPECT_TRUE(ea != eb) << "different objects";
        EXPECT_TRUE(empty1 == empty2) << "two empty handles are equal";
        EXPECT_TRUE(empty1 != ea) << "empty against non-empty";
        // A copy yields the raw pointer itself and no clone of the object.
        EXPECT_EQ(copy.get(), pa);
        // Passing true to get permits an empty handle and gives null; without it an empty handle
        // throws.
        EXPECT_EQ(empty1.get(true), nullptr);
        EXPECT_FALSE(static_cast<bool>(empty1));
        EXPECT_TRUE(static_cast<bool>(ea));
    }
    // Placed after the inner block so that the destructors have run and would show in the count.
    // The test does not clear the log itself, so it needs one that is empty when the body starts.
    EXPECT_EQ(flat_call_log::total_calls(), 0)
            << "copies, comparisons and weak releases call the library";
}

// ----------------------------------------- checks before the library

struct local_check_row {
    // Printed with each failed check, as the rows share a single text and could not be told apart
    // by it.
    const char *name;
    // Should do nothing but the refused operation: any flat call made inside it counts against the
    // row, including one made to prepare an argument.
    std::function<void()> op;
    const char *text;
};

// Every row must throw status 2 with its text and make no flat call.
void expect_local_refusal(const local_check_row &row) {
    // The caller has usually created real objects by now, and those calls must not count against
    // this row.
    flat_call_log::clear_calls();
    try {
        row.op();
        ADD_FAILURE() << row.name << ": nothing thrown";
    } catch (const vyxl::error &e) {
        // The wrapper picks this status itself, since no library call has supplied one.
        EXPECT_EQ(e.status, vyxl_invalid_arguments) << row.name;
        EXPECT_STREQ(e.what(), row.text) << row.name;
        // The error offers its text in two ways, as a member and through what(), and both must
        // agree.
        EXPECT_EQ(e.message, e.what()) << row.name;
    }
    // By now unwinding is over, so the count also covers destroy calls for anything the operation
    // had built before it threw.
    EXPECT_EQ(flat_call_log::total_calls(), 0)
            << row.name << ": the library was called, last "
            << log().last_call;
}

// A record that says "four dimensions" without asking the library.
memory::desc four_dim_record() {
    // The braces zero the whole record first, so the fields not set below have a defined value.
    // Just the rank and the first four sizes are filled in.
    vyxl_memory_desc_t md {};
    md.ndims = 4;
    for (int d = 0; d < 4; ++d)
        md.dims[d] = 2;
    // Wraps the flat record as it is. An ordinary constructor would go through an initializer of
    // the library and spoil the count of calls.
    return memory::desc(md);
}

// A default-constructed attribute object holds a real library object, so an empty one has to be
// made from null.
vyxl::primitive_attr empty_attr() {
    vyxl::primitive_attr attr(nullptr);
    return attr;
}

// Covers the operations that take a handle, each tried with an empty one. Passing an empty handle
// on would give the library null, so the wrapper is expected to throw first.
TEST_F(wrapper_test, EmptyHandlesThrowBeforeAnyLibraryCall) {
    const char *text = "object is not initialized";
    // Empty engine shared by the rows that need one; the lambdas refer to it, so it has to outlive
    // them.
    const vyxl::engine no_engine;
    const memory::desc md = four_dim_record();
    // Real objects beside the empty one, so that each row has exactly one
    // empty handle to refuse.
    const vyxl::engine eng = cpu_engine();
    // Not empty: this one owns a library object, which the concat and sum rows need so that the
    // engine is what gets refused.
    const vyxl::primitive_attr attr;
    // Creating these objects makes flat calls, which is why it happens here and not within a row.
    const memory mem(plain({4}), eng);
    // A valid reorder of a memory onto itself, which the row with the empty stream tries to
    // execute.
    const vyxl::reorder copy(mem, mem);
    const std::vector<local_check_row> rows = {
            {"memory on an empty engine",
                    [&] { memory m(md, no_engine); }, text},
            {"memory with handle on an empty engine",
                    [&] { memory m(md, no_engine, nullptr); }, text},
            {"stream on an empty engine",
                    [&] { vyxl::stream s(no_engine); }, text},
            {"kind of an empty engine", [&] { no_engine.get_kind(); }, text},
            {"wait on an empty stream",
                    [] { vyxl::stream().wait(); }, text},
            {"thread pool of empty stream attributes",
                    [] { vyxl::stream_attr().get_threadpool(); }, text},
            {"set thread pool of empty stream attributes",
                    [] { vyxl::stream_attr().set_threadpool(nullptr); },
                    text},
            {"descriptor of an empty memory",
                    [] { memory().get_desc(); }, text},
            {"engine of an empty memory",
                    [] { memory().get_engine(); }, text},
            {"map an empty memory", [] { memory().map_data<float>(); }, text},
            {"unmap an empty memory",
                    [] { memory().unmap_data(nullptr); }, text},
            {"data handle of an empty memory",
                    [] { memory().get_data_handle(); }, text},
            {"set data handle of an empty memory",
                    [] { memory().set_data_handle(nullptr); }, text},
            {"output scales of empty attributes",
                    [] { empty_attr().set_output_scales(0, {1.f}); }, text},
            {"zero points of empty attributes",
                    [] { empty_attr().set_zero_points(VYXL_ARG_SRC, 0, {0}); },
                    text},
            {"recurrent data parameters of empty attributes",
                    [] { empty_attr().set_rnn_data_qparams(1.f, 0.f); }, text},
            {"recurrent weights parameters of empty attributes",
                    [] { empty_attr().set_rnn_weights_qparams(0, {1.f}); },
                    text},
            {"post-ops of empty attributes",
                    [] { empty_attr().set_post_ops(vyxl::post_ops(nullptr)); },
                    text},
            {"append to an empty post-op chain",
                    [] { vyxl::post_ops(nullptr).append_sum(1.f); }, text},
            {"append element-wise to an empty post-op chain",
                    [] {
                        // A chain made from null is empty, whereas post_ops() creates a real one,
                        // as the refusal rows further down rely on.
                        vyxl::post_ops(nullptr).append_eltwise(
                                1.f, vyxl_eltwise_relu, 0.f, 0.f);
                    },
                    text},
            {"execute on an empty stream",
                    [&] { copy.execute(vyxl::stream(), mem, mem); }, text},
            {"primitive descriptor with empty attributes",
                    [&] {
                        // Zeroed and describing no operation. That does not matter, because the
                        // empty attributes must be noticed before the library reads the record.
                        const vyxl_eltwise_desc_t op_desc {};
                        const vyxl::primitive_attr no_attr = empty_attr();
                        // The final true allows an empty result when the library refuses. It does
                        // not excuse an empty handle among the arguments, so this still throws.
                        vyxl::primitive_desc(
                                &op_desc, &no_attr, eng, nullptr, true);
                    },
                    text},
            {"reorder descriptor with empty attributes",
                    [&] {
                        // The engines are real and both sides use the same descriptor, which
                        // leaves the attributes as the one thing to refuse.
                        vyxl::reorder::primitive_desc(
                                eng, md, eng, md, empty_attr(), true);
                    },
                    text},
            {"concat on an empty engine",
                    [&] {
                        // Two equal sources and real attributes, so nothing but the engine is
                        // empty.
                        vyxl::concat::primitive_desc(
                                1, {md, md}, no_engine, attr);
                    },
                    text},
            {"sum on an empty engine",
                    [&] {
                        // Two scales for two sources, so the check of the counts passes and the
                        // one on the engine is reached.
                        vyxl::sum::primitive_desc(
                                {1.f, 1.f}, {md, md}, no_engine, attr);
                    },
                    text},
            {"primitive from an empty descriptor",
                    [] { vyxl::primitive p {vyxl::primitive_desc()}; },
                    text},
            {"execute an empty primitive",
                    [] { vyxl::primitive().execute(vyxl::stream(), {}); },
                    text},
            {"next implementation without an iterator",
                    [] { vyxl::primitive_desc().next_impl(); }, text},
            {"fetch without an iterator",
                    [] { vyxl::primitive_desc().fetch_impl(); }, text},
            {"query an empty descriptor",
                    [] { vyxl::primitive_desc().src_desc(); }, text},
            {"implementation name of an empty descriptor",
                    [] { vyxl::primitive_desc().impl_info_str(); }, text},
            {"engine of an empty descriptor",
                    [] {
                        // The static query takes the descriptor as an argument, so it has to check
                        // a handle other than its own.
                        vyxl::engine::query(
                                vyxl::primitive_desc(), vyxl::query::engine);
                    },
                    text},
            {"reorder descriptor on empty engines",
                    [&] {
                        // Engines and attributes are all empty here; whichever is looked at first
                        // gives the same text.
                        vyxl::reorder::primitive_desc(no_engine, md,
                                no_engine, md, empty_attr(), true);
                    },
                    text},
            {"reorder of empty memories",
                    [] { vyxl::reorder r(memory(), memory(), empty_attr()); },
                    text},
            {"reorder from an empty descriptor",
                    [] { vyxl::reorder r {vyxl::reorder::primitive_desc()}; },
                    text},
            {"concat with empty attributes",
                    [&] {
                        // The engine is empty as well as the attributes, and either one leads to
                        // the expected text.
                        vyxl::concat::primitive_desc(
                                1, {md, md}, no_engine, empty_attr());
                    },
                    text},
            {"sum with empty attributes",
                    [&] {
                        // The counts agree at two each, since a mismatch would be reported first
                        // and with another text.
                        vyxl::sum::primitive_desc(
                                {1.f, 1.f}, {md, md}, no_engine, empty_attr());
                    },
                    text},
            {"primitive descriptor on an empty engine",
                    [&] {
                        const vyxl_eltwise_desc_t op_desc {};
                        // Null for the attributes means that there are none, which is permitted,
                        // unlike a pointer to an empty attribute object. The empty engine is what
                        // has to be refused.
                        vyxl::primitive_desc(
                                &op_desc, nullptr, no_engine, nullptr, true);
                    },
                    text},
    };
    for (const auto &row : rows)
        expect_local_refusal(row);
}

// The flat functions receive these lists as bare pointers without a length, so the wrapper has to
// compare the lengths before it calls. Lists that are too short and lists that are too long are
// both tried.
TEST_F(wrapper_test, DimensionListsAreCheckedBeforeAnyLibraryCall) {
    const char *text = "dimensions are invalid";
    // Thirteen entries are more than a descriptor can hold. The list of 12 appears as the offsets
    // beside 13 dimensions in a sub-memory row.
    const memory::dims d13(13, 1), d12(12, 1);
    // Rank 4 means batch, channels and two spatial dimensions, so the lists of strides, paddings
    // and kernels need 4 - 2 = 2 entries.
    const memory::desc md4 = four_dim_record();
    // The first fits md4 and the second is one short. The third is no error in itself: empty
    // strides are allowed, so the rows that use it fail on their 13 dimensions.
    const memory::dims two = {1, 1}, one = {1}, none = {};
    const std::vector<local_check_row> rows = {
            {"by tag with 13 dimensions",
                    [&] { memory::desc(d13, vyxl_f32, vyxl_format_tag_any); },
                    text},
            {"by strides with 13 dimensions",
                    [&] { memory::desc(d13, vyxl_f32, none); }, text},
            {"by strides with fewer strides than dimensions",
                    [&] { memory::desc({2, 3, 4}, vyxl_f32, {12, 4}); },
                    text},
            {"by strides with 13 strides",
                    [&] { memory::desc({2, 3}, vyxl_f32, d13); }, text},
            {"by strides with allow_empty still checks",
                    [&] { memory::desc(d13, vyxl_f32, none, true); }, text},
            {"sub-memory with dims shorter than the parent",
                    [&] { md4.submemory_desc({1, 1, 1}, {0, 0, 0, 0}); },
                    text},
            {"sub-memory with offsets shorter than the parent",
                    [&] { md4.submemory_desc({1, 1, 1, 1}, {0, 0, 0}); },
                    text},
            {"sub-memory with 13 dims",
                    [&] { md4.submemory_desc(d13, d12, true); }, text},
            {"convolution with one stride",
                    [&] {
                        // Only the strides are short. The sizes would not suit a convolution
                        // either: 2 points with padding 1 on both sides and a kernel of 2 give 2 +
                        // 1 + 1 - 2 + 1 = 3, not 2. The expected text therefore also shows that
                        // the lengths are looked at first.
                        vyxl::convolution_forward::desc(vyxl_forward_training,
                                vyxl_convolution_direct, md4, md4, md4, one,
                                two, two);
                    },
                    text},
            {"convolution with bias and 13 left paddings",
                    [&] {
                        // The overload with bias, with a list that is too long instead of too
                        // short. The strides before it are right, so the check must go on past the
                        // first list.
                        vyxl::convolution_forward::desc(vyxl_forward_training,
                                vyxl_convolution_direct, md4, md4, md4, md4,
                                two, d13, two);
                    },
                    text},
            {"dilated convolution with one dilate",
                    [&] {
                        // The lists are strides, dilation, left and right padding; the second is
                        // short.
                        vyxl::convolution_forward::desc(vyxl_forward_training,
                                vyxl_convolution_direct, md4, md4, md4, two,
                                one, two, two);
                    },
                    text},
            {"convolution backward data with one right padding",
                    [&] {
                        // The short list is the last one, so a check that stopped at the left
                        // padding would miss it.
                        vyxl::convolution_backward_data::desc(
                                vyxl_convolution_direct, md4, md4, md4, two,
                                two, one);
                    },
                    text},
            {"convolution backward weights with one stride",
                    [&] {
                        // Each of the convolution and deconvolution classes is tried with at least
                        // one bad list, because each constructor has to make the check for itself.
                        vyxl::convolution_backward_weights::desc(
                                vyxl_convolution_direct, md4, md4, md4, one,
                                two, two);
                    },
                    text},
            {"deconvolution forward with one stride",
                    [&] {
                        // The same fault as in the convolution row, in the deconvolution's own
                        // constructor.
                        vyxl::deconvolution_forward::desc(
                                vyxl_forward_training,
                                vyxl_deconvolution_direct, md4, md4, md4, one,
                                two, two);
                    },
                    text},
            {"deconvolution backward data with one stride",
                    [&] {
                        // No propagation kind here; the lists follow the three memory descriptors
                        // as in the forward form.
                        vyxl::deconvolution_backward_data::desc(
                                vyxl_deconvolution_direct, md4, md4, md4, one,
                                two, two);
                    },
                    text},
            {"deconvolution backward weights with one stride",
                    [&] {
                        // The last of the three deconvolution forms, again with short strides.
                        vyxl::deconvolution_backward_weights::desc(
                                vyxl_deconvolution_direct, md4, md4, md4, one,
                                two, two);
                    },
                    text},
            {"pooling forward with one kernel entry",
                    [&] {
                        // The kernel is the second list, after the strides, so this row shows that
                        // it is checked along with the strides and paddings.
                        vyxl::pooling_forward::desc(vyxl_forward_training,
                                vyxl_pooling_max, md4, md4, two, one, two,
                                two);
                    },
                    text},
            {"pooling backward with 13 strides",
                    [&] {
                        // Thirteen strides in front of three lists of the right length.
                        vyxl::pooling_backward::desc(vyxl_pooling_max, md4,
                                md4, d13, two, two, two);
                    },
                    text},
    };
    for (const auto &row : rows)
        expect_local_refusal(row);
}

// Fixes the order of the checks when several would fail.
TEST_F(wrapper_test, SumCountsScalesAgainstSourcesFirst) {
    const memory::desc md = four_dim_record();
    // Three faults at once: 3 scales for 2 sources, an empty engine and empty attributes. The text
    // must be the one about the counts, which shows that this check comes before those on the
    // handles.
    expect_local_refusal({"two sources, three scales",
            [&] {
                vyxl::sum::primitive_desc(
                        {1.f, 1.f, 1.f}, {md, md}, vyxl::engine(), empty_attr());
            },
            "counts of scales and sources are not equal"});
}

// ------------------------------------------------- library refusals

struct refusal_row {
    // Identifies the row in messages; several rows expect the same call and the same text.
    const char *name;
    // May create whatever objects it needs, in contrast to the local rows, as long as the refused
    // call is the last one logged and all objects are released on the way out.
    std::function<void()> op;
    const char *flat_call; // the library function that refuses
    const char *text;
};

// The row must throw the refusing call's own status with the row's text;
// whatever the row created is gone afterwards.
void expect_library_refusal(const refusal_row &row) {
    // The tally is kept by clear_calls, so it can be compared across the clearing below.
    const long live_before = log().live;
    flat_call_log::clear_calls();
    try {
        row.op();
        ADD_FAILURE() << row.name << ": nothing thrown";
    } catch (const vyxl::error &e) {
        EXPECT_STREQ(e.what(), row.text) << row.name;
        // The handler runs after unwinding has destroyed the row's temporaries, such as stream
        // attributes. The check therefore needs a log in which those destroy calls do not replace
        // the name of the refused one.
        EXPECT_EQ(log().last_call, row.flat_call)
                << row.name << ": refused by another call";
        // Without this, a wrapper that threw after a successful call could still satisfy the
        // comparison of the statuses.
        EXPECT_NE(log().last_status, vyxl_success)
                << row.name << ": the library accepted the call";
        // The rows do not name a status; whatever the library returned has to arrive unchanged.
        EXPECT_EQ(e.status, log().last_status)
                << row.name << ": not the library's status";
    }
    // Objects built before the refusal must have been released when the exception left their
    // scope, so the tally has to be back at its old value.
    EXPECT_EQ(log().live, live_before)
            << row.name << ": library objects left behind";
}

// Each row is valid up to one call, and that call is refused by the library itself. An argument
// that the wrapper would stop first does not belong here but in the tests above.
TEST_F(wrapper_test, EveryRefusalCarriesTheLibraryStatusAndItsText) {
    // Sizes left open until execution, so a descriptor made from them has no known byte size.
    const memory::dims rt = {VYXL_RUNTIME_DIM_VAL, VYXL_RUNTIME_DIM_VAL};
    const std::vector<refusal_row> rows = {
            {"engine of a missing index",
                    [] { vyxl::engine e(vyxl::engine::kind::cpu, 1); },
                    "vyxl_engine_create", "could not create an engine"},
            {"engine of a primitive descriptor, undefined query",
                    [] {
                        // A valid reorder between equal descriptors, so creating it succeeds and
                        // the refusal falls to the query.
                        const memory::desc md = plain({4});
                        vyxl::reorder::primitive_desc pd(cpu_engine(), md,
                                cpu_engine(), md, vyxl::primitive_attr());
                        // The undefined query asks for nothing the library could answer with an
                        // engine.
                        vyxl::engine::query(pd, vyxl::query::undef);
                    },
                    "vyxl_primitive_desc_query",
                    "could not get an engine from a primitive_desc"},
            {"stream with attributes of another engine kind",
                    [] {
                        // A CPU engine is paired with attributes made for a GPU. Both are valid
                        // alone, so the refusal comes when the stream is created.
                        vyxl::stream s(cpu_engine(),
                                vyxl::stream::flags::default_flags,
                                vyxl::stream_attr(vyxl::engine::kind::gpu));
                    },
                    "vyxl_stream_create_v2", "could not create a stream"},
            {"set thread pool of GPU stream attributes",
                    [] {
                        // Creating GPU attributes has to succeed even where there is no GPU
                        // engine; it is the thread pool they do not support.
                        vyxl::stream_attr(vyxl::engine::kind::gpu)
                                .set_threadpool(nullptr);
                    },
                    "vyxl_stream_attr_set_threadpool",
                    "could not set stream threadpool attribute"},
            {"get thread pool of GPU stream attributes",
                    [] {
                        vyxl::stream_attr(vyxl::engine::kind::gpu)
                                .get_threadpool();
                    },
                    "vyxl_stream_attr_get_threadpool",
                    "could not set stream threadpool attribute"},
            {"descriptor by tag of the wrong rank",
                    [] { memory::desc({2, 3}, vyxl_f32, vyxl_nchw); },
                    "vyxl_memory_desc_init_by_tag",
                    "could not construct a memory descriptor using a format "
                    "tag"},
            {"descriptor by strides with a negative dimension",
                    [] { memory::desc({-2, 3}, vyxl_f32, {3, 1}); },
                    "vyxl_memory_desc_init_by_strides",
                    "could not construct a memory descriptor using strides"},
            {"sub-memory beyond its parent",
                    [] { plain({2}).submemory_desc({2}, {1}); },
                    "vyxl_memory_desc_init_submemory",
                    "could not construct a sub-memory"},
            {"memory of run-time dimensions",
                    [&] {
                        // The descriptor itself is accepted, as the expected call shows; it is the
                        // creation of a memory that needs a known size.
                        memory m(memory::desc(rt, vyxl_f32, vyxl_ab),
                                cpu_engine());
                    },
                    "vyxl_memory_create", "could not create a memory object"},
            {"data handle set to the allocate marker",
                    [] {
                        // The marker asks for an allocation when a memory is created; it is no
                        // address that could be set later.
                        memory(plain({4}), cpu_engine())
                                .set_data_handle(VYXL_MEMORY_ALLOCATE);
                    },
                    "vyxl_memory_set_data_handle_v2",
                    "could not set native handle of a memory object"},
            {"data handle set to the allocate marker, with a stream",
                    [] {
                        // The memory and the stream share one engine, so the marker is the only
                        // thing left to refuse.
                        const vyxl::engine e = cpu_engine();
                        // The overload with a stream is expected at the same flat function as the
                        // one without.
                        memory(plain({4}), e).set_data_handle(
                                VYXL_MEMORY_ALLOCATE, vyxl::stream(e));
                    },
                    "vyxl_memory_set_data_handle_v2",
                    "could not set native handle of a memory object"},
            {"output scales with a negative mask",
                    [] { vyxl::primitive_attr().set_output_scales(-1, {1.f}); },
                    "vyxl_primitive_attr_set_output_scales",
                    "could not set output scales primitive attribute"},
            {"zero points without values",
                    [] {
                        // An empty list of values reaches the library as a count of zero, which it
                        // refuses; the wrapper makes no check of its own.
                        vyxl::primitive_attr().set_zero_points(
                                VYXL_ARG_SRC, 0, {});
                    },
                    "vyxl_primitive_attr_set_zero_points",
                    "could not set zero points primitive attribute"},
            {"recurrent weights scales with a negative mask",
                    [] {
                        // The mask picks dimensions by its bits, so a negative one has no meaning.
                        vyxl::primitive_attr().set_rnn_weights_qparams(
                                -1, {1.f});
                    },
                    "vyxl_primitive_attr_set_rnn_weights_qparams",
                    "could not set RNN weights quantization parameters "
                    "primitive attribute"},
            {"element-wise post-op of a pooling algorithm",
                    [] {
                        // The chain is a real one here, so the wrapper's check on the handle
                        // passes and the library judges the algorithm.
                        vyxl::post_ops().append_eltwise(
                                1.f, vyxl::algorithm::pooling_max, 0.f, 0.f);
                    },
                    "vyxl_post_ops_append_eltwise",
                    "could not append an elementwise post-op"},
            {"negative primitive cache capacity",
                    [] { vyxl::set_primitive_cache_capacity(-1); },
                    "vyxl_set_primitive_cache_capacity",
                    "could not set primitive cache capacity"},
            {"implementations of a convolution with output scales",
                    [] {
                        vyxl::primitive_attr attr;
                        // The scale is accepted when it is set. It is refused later, when an
                        // implementation of the convolution is looked for.
                        attr.set_output_scales(0, {2.f});
                        // The same convolution without the attributes is accepted in
                        // SupportedConvolutionGivesADescriptor, so the refusal here is due to the
                        // output scale.
                        vyxl::convolution_forward::primitive_desc pd(
                                wrappers_test::plain_convolution(), attr,
                                cpu_engine());
                    },
                    "vyxl_primitive_desc_iterator_create",
                    "could not create a primitive descriptor iterator"},
            {"execute without arguments",
                    [] {
                        const vyxl::engine e = cpu_engine();
                        const memory m(plain({8}), e);
                        // The reorder and the stream are sound, and the map of arguments is empty,
                        // so neither source nor destination is given.
                        vyxl::reorder(m, m).execute(vyxl::stream(e), {});
                    },
                    "vyxl_primitive_execute", "could not execute a primitive"},
            {"reorder between different dimensions",
                    [] {
                        // Two values cannot be reordered into three.
                        vyxl::reorder::primitive_desc(cpu_engine(), plain({2}),
                                cpu_engine(), plain({3}),
                                vyxl::primitive_attr());
                    },
                    "vyxl_reorder_primitive_desc_create",
                    "could not create a primitive descriptor for a reorder "
                    "primitive"},
            {"reorder of memories of different dimensions",
                    [] {
                        const vyxl::engine e = cpu_engine();
                        // Building a reorder straight from two memories creates the primitive
                        // descriptor on the way, which is why the refusal has the same call and
                        // text as the row above.
                        vyxl::reorder r(
                                memory(plain({2}), e), memory(plain({3}), e));
                    },
                    "vyxl_reorder_primitive_desc_create",
                    "could not create a primitive descriptor for a reorder "
                    "primitive"},
            {"concat of sources that differ off the axis",
                    [] {
                        // Along axis 0 the sizes may differ; off it they must agree, and here they
                        // are 3 and 4.
                        vyxl::concat::primitive_desc(0,
                                {plain({2, 3}), plain({2, 4})}, cpu_engine(),
                                vyxl::primitive_attr());
                    },
                    "vyxl_concat_primitive_desc_create",
                    "could not create a primitive descriptor for a concat "
                    "primitive"},
            {"sum of sources of different dimensions",
                    [] {
                        // Two scales and two sources pass the wrapper's count, so the differing
                        // sizes of 2 and 3 are left for the library.
                        vyxl::sum::primitive_desc({1.f, 1.f},
                                {plain({2}), plain({3})}, cpu_engine(),
                                vyxl::primitive_attr());
                    },
                    "vyxl_sum_primitive_desc_create",
                    "could not create a primitive descriptor for a sum "
                    "primitive"},
    };
    for (const auto &row : rows)
        expect_library_refusal(row);
}

// Takes calls that the refusal rows expect to throw and repeats them with allow_empty set. Nothing
// may be thrown, and the results have to be empty.
TEST_F(wrapper_test, AllowEmptyLeavesRefusedDescriptorsEmpty) {
    const vyxl::engine e = cpu_engine();
    flat_call_log::clear_calls();
    // The negative dimension of the refusal row again. The lists have matching lengths, since a
    // fault in those would throw in spite of the flag.
    const memory::desc by_strides({-2, 3}, vyxl_f32, {3, 1}, true);
    // Two elements from offset 1 would end at 3, beyond the parent's 2.
    const memory::desc sub = plain({2}).submemory_desc({2}, {1}, true);
    // Counts the call to show that the library was asked and its refusal swallowed, not that the
    // wrapper skipped it.
    EXPECT_EQ(log().calls["vyxl_memory_desc_init_by_strides"], 1);
    EXPECT_EQ(log().calls["vyxl_memory_desc_init_submemory"], 1);
    (void)by_strides, (void)sub;
    const vyxl::reorder::primitive_desc reorder_pd(
            e, plain({2}), e, plain({3}), vyxl::primitive_attr(), true);
    // Needs the form of get that permits an empty handle, as the plain one would throw here.
    EXPECT_EQ(reorder_pd.get(true), nullptr);

    vyxl::primitive_attr attr;
    // The output scale makes this convolution one that the library does not implement.
    attr.set_output_scales(0, {2.f});
    const vyxl::convolution_forward::primitive_desc conv_pd(
            wrappers_test::plain_convolution(), attr, e, true);
    EXPECT_EQ(conv_pd.get(true), nullptr);
    // With the flag set the constructor goes on after the iterator was refused and still calls the
    // fetch, with a null iterator. The empty descriptor is the outcome of that call.
    EXPECT_TRUE(log().last_fetch_iterator_null)
            << "the fetch is asked of the missing iterator";
    // The flag ends with the descriptor: making a primitive from the empty one throws as for any
    // empty handle.
    EXPECT_THROW(vyxl::primitive p(conv_pd), vyxl::error);
}

// The counterpart of the refused convolution: without attributes the
// library implements it, with allow_empty or without.
TEST_F(wrapper_test, SupportedConvolutionGivesADescriptor) {
    const vyxl::engine e = cpu_engine();
    // Both values are tried because the flag must make no difference when the library accepts.
    for (const bool allow_empty : {false, true}) {
        const vyxl::convolution_forward::primitive_desc pd(
                wrappers_test::plain_convolution(), e, allow_empty);
        // Null is permitted in this query so that a failure shows as a failed check and not as an
        // exception.
        EXPECT_NE(pd.get(true), nullptr) << "allow_empty " << allow_empty;
        // A query through the descriptor shows that it can be used, beyond its pointer being set.
        EXPECT_EQ(pd.src_desc().data.ndims, 4) << "allow_empty " << allow_empty;
    }
}

// Adopting means building a typed descriptor from a raw one that somebody else owns. The wrapper
// must refuse a raw descriptor of another operation, and otherwise hold an object of its own.
TEST_F(wrapper_test, AdoptingChecksTheKindAndHoldsAClone) {
    const vyxl::engine e = cpu_engine();
    const memory::desc md = plain({8});
    // Serves as the descriptor of the wrong kind; it is valid in itself.
    const vyxl::sum::primitive_desc sum_pd(
            {1.f, 1.f}, {md, md}, e, vyxl::primitive_attr());
    const vyxl::reorder::primitive_desc reorder_pd(
            e, md, e, md, vyxl::primitive_attr());

    // Taken after both descriptors exist, so that any difference is due to the attempt below.
    const long live_before = log().live;
    try {
        vyxl::reorder::primitive_desc adopted(sum_pd.get());
        ADD_FAILURE() << "a sum descriptor adopted as a reorder";
    } catch (const vyxl::error &err) {
        EXPECT_EQ(err.status, vyxl_invalid_arguments);
        EXPECT_STREQ(err.what(), "primitive descriptor operation kind mismatch");
    }
    // A refused adoption may neither leave a clone behind nor destroy the descriptor that sum_pd
    // still owns.
    EXPECT_EQ(log().live, live_before);

    const vyxl::reorder::primitive_desc adopted(reorder_pd.get());
    // Both objects are destroyed by their own handles, so sharing one pointer would destroy it
    // twice.
    EXPECT_NE(adopted.get(), reorder_pd.get()) << "not a clone";
    // The clone answers queries as the original does.
    EXPECT_EQ(adopted.src_desc(), md);
    // Null is taken without a check of the kind and gives an empty handle, not a mismatch.
    EXPECT_EQ(vyxl::reorder::primitive_desc(nullptr).get(true), nullptr);
}

// Adoption accepts a descriptor whose propagation kind is one of the two
// given, or that has none when the first given kind is undefined.
TEST_F(wrapper_test, AdoptingChecksThePropagationKind) {
    const vyxl::engine e = cpu_engine();
    const memory::desc md = plain({8});
    // Has the propagation kind forward_inference, as the first two rows presuppose.
    const vyxl::eltwise_forward::primitive_desc relu_pd(
            wrappers_test::relu(md), e);
    // A reorder has no propagation kind, so the query for it goes unanswered.
    const vyxl::reorder::primitive_desc reorder_pd(
            e, md, e, md, vyxl::primitive_attr());
    // The inputs of the base constructor and the expected outcome, in which a null text stands for
    // success.
    struct row_t {
        const char *name;
        // Points at one of the two descriptors above and does not own it.
        const vyxl::primitive_desc_base *pd;
        vyxl_primitive_kind_t kind;
        // Either one may match; the order matters for the undefined kind, which has its meaning in
        // the first place.
        vyxl_prop_kind_t prop1, prop2;
        const char *text; // null: adopted
    };
    const char *prop_mismatch = "primitive descriptor propagation kind mismatch";
    // The last row gives a matching propagation kind with the wrong primitive kind, so its text
    // shows which of the two checks failed.
    const row_t rows[] = {
            {"first kind matches", &relu_pd, vyxl_eltwise,
                    vyxl_forward_inference, vyxl_backward, nullptr},
            {"second kind matches", &relu_pd, vyxl_eltwise,
                    vyxl_forward_training, vyxl_forward_inference, nullptr},
            {"neither kind matches", &relu_pd, vyxl_eltwise,
                    vyxl_forward_training, vyxl_backward, prop_mismatch},
            {"undefined against an answered kind", &relu_pd, vyxl_eltwise,
                    vyxl_prop_kind_undef, vyxl_prop_kind_undef, prop_mismatch},
            {"a kind asked of a descriptor without one", &reorder_pd,
                    vyxl_reorder, vyxl_forward_inference,
                    vyxl_forward_inference, prop_mismatch},
            {"another primitive kind", &relu_pd, vyxl_convolution,
                    vyxl_forward_inference, vyxl_forward_inference,
                    "primitive descriptor operation kind mismatch"},
    };
    for (const auto &row : rows) {
        const long live_before = log().live;
        try {
            // The base class constructor is called directly, since it takes both kinds as
            // arguments and lets the rows combine them freely.
            const vyxl::primitive_desc_base adopted(
                    row.pd->get(), row.kind, row.prop1, row.prop2);
            // Reached when nothing was thrown, which is right just for the rows without a text.
            EXPECT_EQ(row.text, nullptr) << row.name << ": adopted";
            EXPECT_NE(adopted.get(), row.pd->get())
                    << row.name << ": not a clone";
            EXPECT_EQ(adopted.src_desc(), md) << row.name;
        } catch (const vyxl::error &err) {
            // Ends the test at an unexpected refusal, so that the comparison below does not run
            // with a null text.
            ASSERT_NE(row.text, nullptr)
                    << row.name << ": refused with " << err.what();
            EXPECT_EQ(err.status, vyxl_invalid_arguments) << row.name;
            EXPECT_STREQ(err.what(), row.text) << row.name;
        }
        // The adopted object went out of scope with the try block, so the tally must be back at
        // its start whether the row was adopted or refused.
        EXPECT_EQ(log().live, live_before)
                << row.name << ": library objects left behind";
    }
}

// The engine that a memory reports belongs to the library or to e, not to the caller, so releasing
// that handle must not destroy it.
TEST_F(wrapper_test, WeakEnginesOfMemoriesNeverDestroy) {
    const vyxl::engine e = cpu_engine();
    const memory m(plain({4}), e);
    flat_call_log::clear_calls();
    {
        // The inner block makes the weak handle go while both the memory and the engine live on.
        const vyxl::engine weak = m.get_engine();
        EXPECT_EQ(weak.get_kind(), vyxl::engine::kind::cpu);
    }
    // Looking up a name that was not logged inserts it with 0, so a call that did not happen
    // compares equal to 0.
    EXPECT_EQ(log().calls["vyxl_engine_destroy"], 0);
    // The memory's engine still serves after its weak handle went.
    EXPECT_EQ(m.get_engine().get_kind(), vyxl::engine::kind::cpu);
    // A weak handle can be used to create further objects for as long as the engine itself exists.
    const memory other(plain({4}), m.get_engine());
    EXPECT_EQ(other.get_desc(), m.get_desc());
}

// An empty list has to become a null pointer, by which the library knows to lay the data out
// densely.
TEST_F(wrapper_test, EmptyStridesReachTheLibraryAsNull) {
    flat_call_log::clear_calls();
    // The type is written out so that the empty list is taken as strides.
    const memory::desc dense({2, 3}, vyxl_f32, memory::dims {});
    EXPECT_TRUE(log().last_strides_null);
    // The dense layout must equal that of the descriptor which the test helper makes.
    EXPECT_EQ(dense, plain({2, 3}));
    // Rows of 3 elements start 3 apart and columns 1 apart, which is again the dense layout, this
    // time spelled out.
    const memory::desc strided({2, 3}, vyxl_f32, {3, 1});
    EXPECT_FALSE(log().last_strides_null);
    // Two rows of 3 without gaps make 6 elements, 24 bytes with a 4 byte float.
    EXPECT_EQ(strided.get_size(), 6 * sizeof(float));
}

// Follows a reorder from filling the source to reading the destination, and checks how many
// arguments each form of execute hands over and that neither waits on the stream.
TEST_F(wrapper_test, ExecutionPassesOneElementPerEntryAndDoesNotWait) {
    const vyxl::engine e = cpu_engine();
    vyxl::stream s(e);
    const memory src(plain({3}), e), dst(plain({3}), e);
    // The pointer is valid until it is handed back, so the values are written between the two
    // calls.
    float *in = src.map_data<float>();
    in[0] = -1.f, in[1] = 2.f, in[2] = -3.f;
    src.unmap_data(in);

    // Built before the log is cleared, so that the checks below see the executions alone.
    const vyxl::reorder copy(src, dst);
    flat_call_log::clear_calls();
    // The form with two memories has to become a list of two entries, source and destination.
    copy.execute(s, src, dst);
    EXPECT_EQ(log().last_nargs, 2);
    try {
        // The general form passes on the map as it is, with a single entry here.
        copy.execute(s, {{VYXL_ARG_SRC, src}});
    } catch (const vyxl::error &) {
        // A missing destination may be refused; the count is what matters.
    }
    // Holds whether or not the call was refused, because the count is taken from what was passed.
    EXPECT_EQ(log().last_nargs, 1);
    // The wrapper must leave waiting to the caller, so it has to be checked before the explicit
    // wait below.
    EXPECT_EQ(log().calls["vyxl_stream_wait"], 0) << "execution waited";
    // Execution may still be running until this returns. The destination is not read before it,
    // and the memories, which are destroyed before the stream, must not go while in use.
    s.wait();

    float *out = dst.map_data<float>();
    // Negative inputs would show as 0 if anything but a plain copy had been run.
    EXPECT_EQ(out[0], -1.f);
    EXPECT_EQ(out[2], -3.f);
    dst.unmap_data(out);
}

// Steps through the implementations that the library offers for one operation. The descriptor has
// to stay usable at the end, when the step that finds no further one returns false.
TEST_F(wrapper_test, IterationEndsOnTheLastImplementation) {
    const vyxl::engine e = cpu_engine();
    vyxl::eltwise_forward::primitive_desc pd(
            wrappers_test::relu(plain({8, 32, 4, 4})), e);
    // Kept as a string of its own, because the descriptor it was read from is replaced by the next
    // step.
    std::string current = pd.impl_info_str();
    const vyxl::primitive_desc copy = pd;
    // Compared before the first step, while both handles still hold the same object.
    EXPECT_TRUE(copy == pd);
    int steps = 0;
    // A successful step replaces the descriptor inside pd; a failed one must leave it as it is.
    while (pd.next_impl()) {
        const std::string next = pd.impl_info_str();
        // Compares neighbours only: a step that reported success without moving on would show the
        // same name again.
        EXPECT_NE(next, current) << "step " << steps;
        current = next;
        // Stops a loop that would otherwise hang the test run if the iterator did not end.
        ASSERT_LT(++steps, 100) << "the iterator does not end";
    }
    // The failed step must not have emptied the descriptor or put another in its place.
    EXPECT_EQ(pd.impl_info_str(), current)
            << "the last implementation was not kept";
    EXPECT_FALSE(pd.next_impl()) << "a finished iterator restarted";
    // Makes a primitive from the last implementation, which would throw if the descriptor were no
    // longer valid.
    vyxl::eltwise_forward p(pd);
}

// The engine obtained through a query belongs to the descriptor's side, so the handle returned has
// to be weak.
TEST_F(wrapper_test, EngineQueryGivesAWeakEngine) {
    const vyxl::engine e = cpu_engine();
    const vyxl::reorder::primitive_desc pd(
            e, plain({4}), e, plain({4}), vyxl::primitive_attr());
    flat_call_log::clear_calls();
    {
        // Uses the flat enumerator, where the refusal row uses the class one; the query takes
        // both.
        const vyxl::engine reported = vyxl::engine::query(pd, vyxl_query_engine);
        EXPECT_EQ(reported.get_kind(), vyxl::engine::kind::cpu);
    }
    // Read after the block, once the reported handle has been released.
    EXPECT_EQ(log().calls["vyxl_engine_destroy"], 0);
    // Expects a library or a machine without GPU engines; with one present this check would fail.
    EXPECT_EQ(vyxl::engine::get_count(vyxl_gpu), 0u);
}

TEST_F(wrapper_test, CacheCapacityReadsBackWhatWasSet) {
    // The capacity applies to the whole process, so the old value is kept in order to put it back.
    const int before = vyxl::get_primitive_cache_capacity();
    vyxl::set_primitive_cache_capacity(7);
    EXPECT_EQ(vyxl::get_primitive_cache_capacity(), 7);
    // Restores the setting for the tests that follow. The check above does not end the test when
    // it fails, so this line is still reached.
    vyxl::set_primitive_cache_capacity(before);
}

} // namespace
