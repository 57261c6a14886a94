// The recurrent primitives' interface: layouts chosen for "any", the
// workspace and scratchpad they report, and the decoder step whose final
// states overwrite its initial ones in place.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "rnn_test_util.hpp"

namespace rnn_test {
namespace {

// Engine and stream handles that a test passes to creation and execution. The struct has no
// destructor, so a local one going out of scope releases neither handle.
struct engine_t {
    vyxl_engine_t e = test_engine();
    vyxl_stream_t s = test_stream();
};

// The number of dimensions comes from dims, so the tag must describe a layout of exactly that
// many. The check is an EXPECT because gtest's ASSERT macros need a void function; after a failure
// the test therefore goes on with whatever the descriptor holds.
vyxl_memory_desc_t md_of(std::vector<dim_t> dims, int tag,
        int dt = vyxl_f32) {
    vyxl_memory_desc_t md;
    EXPECT_EQ(vyxl_memory_desc_init_by_tag(&md, (int)dims.size(), dims.data(),
                      (vyxl_data_type_t)dt, (vyxl_format_tag_t)tag),
            vyxl_success);
    return md;
}

// A descriptor with ndims 0 stands for a tensor the problem does not have. The LSTM calls below
// pass it in the peephole and projection places.
vyxl_memory_desc_t zero() {
    vyxl_memory_desc_t md;
    std::memset(&md, 0, sizeof(md));
    return md;
}

// An LSTM of L layers, T steps, batch N, C channels, left to right.
struct lstm_t {
    // Only none gets its value here; the constructor fills the other descriptors.
    vyxl_memory_desc_t sl, si, sic, wl, wi, b, dl, di, dic, none = zero();
    // src_dt applies to the layer input and output and wdt to both weights, while the states and
    // the bias stay f32. The u8 problem of workspace_and_scratchpad thus combines u8 layer data
    // and s8 weights with f32 states.
    lstm_t(dim_t L, dim_t T, dim_t N, dim_t C, int wtag, int dtag,
            int src_dt = vyxl_f32, int wdt = vyxl_f32) {
        sl = md_of({T, N, C}, dtag, src_dt);
        dl = md_of({T, N, C}, dtag, src_dt);
        // The states have one dimension more than the layer data, so the three-dimensional abc has
        // to become abcd. Another dtag is passed on unchanged and must suit both ranks, as
        // vyxl_format_tag_any does.
        si = md_of({L, 1, N, C}, dtag == vyxl_abc ? vyxl_abcd : dtag);
        di = si;
        sic = si;
        dic = si;
        // Layers, one direction, input channels, the LSTM's four gates, output channels. The input
        // and output channels are both C, so the two weights have the same shape.
        wl = md_of({L, 1, C, 4, C}, wtag, wdt);
        wi = md_of({L, 1, C, 4, C}, wtag, wdt);
        // The bias is abcd even when the other tensors ask for "any", so
        // any_resolves_to_plain_layouts has no layout choice to check for it.
        b = md_of({L, 1, 4, C}, vyxl_abcd);
    }
    // Returns the status instead of checking it, so that the calling test can stop with its own
    // ASSERT and row name.
    vyxl_status_t fwd(vyxl_rnn_desc_t *d, int prop) const {
        return vyxl_lstm_forward_desc_init_v3(d, (vyxl_prop_kind_t)prop,
                vyxl_unidirectional_left2right, &sl, &si, &sic, &wl, &wi,
                &none, &none, &b, &dl, &di, &dic, 0);
    }
    // The second run of descriptors is for the gradients, which reuse those of the data because a
    // gradient has its tensor's shape. They take the data types along too, so this suits the f32
    // problem.
    vyxl_status_t bwd(vyxl_rnn_desc_t *d) const {
        return vyxl_lstm_backward_desc_init_v3(d, vyxl_backward,
                vyxl_unidirectional_left2right, &sl, &si, &sic, &wl, &wi,
                &none, &none, &b, &dl, &di, &dic, &sl, &si, &sic, &wl, &wi,
                &none, &none, &b, &dl, &di, &dic, 0);
    }
};

// Owns one primitive descriptor: tests have it written into pd, and the destructor destroys it on
// every way out, a failed ASSERT included. Keep one object per handle, since a copy would destroy
// the same handle again.
struct pd_t {
    vyxl_primitive_desc_t pd = nullptr;
    ~pd_t() { vyxl_primitive_desc_destroy(pd); }
    // The query's pointer is dereferenced at once, so it must not be null; an absent tensor has to
    // come back as a descriptor with ndims 0. Use the reference only while the pd_t is alive.
    const vyxl_memory_desc_t &md(int what, int index = 0) const {
        return *vyxl_primitive_desc_query_md(pd, (vyxl_query_t)what, index);
    }
    // Starts from -1 so that a query that writes nothing cannot pass for a real answer: the
    // callers expect either more than 0 or exactly 0.
    int64_t consumption() const {
        int64_t v = -1;
        vyxl_primitive_desc_query(pd, vyxl_query_memory_consumption_s64, 0, &v);
        return v;
    }
};

TEST(rnn_interface, any_resolves_to_plain_layouts) {
    engine_t eng;
    // Two layers, three steps, a batch of 2 and 4 channels. The layer data below is therefore {3,
    // 2, 4}, the states {2, 1, 2, 4} and the weights {2, 1, 4, 4, 4}, where the middle 4 counts
    // the gates and the ones around it the channels.
    const lstm_t any(2, 3, 2, 4, vyxl_format_tag_any, vyxl_format_tag_any);
    vyxl_rnn_desc_t d;
    ASSERT_EQ(any.fwd(&d, vyxl_forward_inference), vyxl_success);
    pd_t p;
    ASSERT_EQ(vyxl_primitive_desc_create(&p.pd, &d, nullptr, eng.e, nullptr),
            vyxl_success);
    struct row_t {
        int arg;
        vyxl_memory_desc_t want;
    };
    const row_t rows[] = {
            {VYXL_ARG_SRC_LAYER, md_of({3, 2, 4}, vyxl_abc)},
            {VYXL_ARG_DST_LAYER, md_of({3, 2, 4}, vyxl_abc)},
            {VYXL_ARG_SRC_ITER, md_of({2, 1, 2, 4}, vyxl_abcd)},
            {VYXL_ARG_DST_ITER_C, md_of({2, 1, 2, 4}, vyxl_abcd)},
            {VYXL_ARG_WEIGHTS_LAYER, md_of({2, 1, 4, 4, 4}, vyxl_abcde)},
            {VYXL_ARG_WEIGHTS_ITER, md_of({2, 1, 4, 4, 4}, vyxl_abcde)},
    };
    // The descriptors are asked for by execution argument, so the test also covers the mapping
    // from argument ids to the layouts chosen.
    for (const row_t &r : rows)
        EXPECT_TRUE(vyxl_memory_desc_equal(&p.md(vyxl_query_exec_arg_md, r.arg),
                &r.want))
                << "argument " << r.arg;
}

TEST(rnn_interface, workspace_and_scratchpad) {
    engine_t eng;
    const lstm_t f32(2, 3, 2, 4, vyxl_abcde, vyxl_abc);
    const lstm_t u8(2, 3, 2, 4, vyxl_abcde, vyxl_abc, vyxl_u8, vyxl_s8);
    struct row_t {
        const char *name;
        const lstm_t &prb;
        int prop;
        bool workspace;
    };
    // Only f32 training is expected to report a workspace. The u8 problem reports none even for
    // training.
    const row_t rows[] = {
            {"f32 training", f32, vyxl_forward_training, true},
            {"f32 inference", f32, vyxl_forward_inference, false},
            {"u8 training", u8, vyxl_forward_training, false},
    };
    for (const row_t &r : rows) {
        vyxl_rnn_desc_t d;
        ASSERT_EQ(r.prb.fwd(&d, r.prop), vyxl_success) << r.name;
        pd_t p;
        ASSERT_EQ(vyxl_primitive_desc_create(&p.pd, &d, nullptr, eng.e, nullptr),
                vyxl_success)
                << r.name;
        const vyxl_memory_desc_t &ws = p.md(vyxl_query_workspace_md);
        EXPECT_EQ(ws.ndims > 0, r.workspace) << r.name;
        // Both ways of asking must agree in the rows without a workspace too, where each has to
        // return an equal empty descriptor.
        EXPECT_TRUE(vyxl_memory_desc_equal(&ws,
                &p.md(vyxl_query_exec_arg_md, VYXL_ARG_WORKSPACE)))
                << r.name;
        // Library scratchpad: reported as memory the library holds.
        EXPECT_EQ(p.md(vyxl_query_scratchpad_md).ndims, 0) << r.name;
        EXPECT_GT(p.consumption(), 0) << r.name;
        // Past this point only the f32 training row is left, so bwd is not called for the u8
        // problem.
        if (!r.workspace) continue;
        // The backward pass reads the same workspace.
        vyxl_rnn_desc_t bd;
        ASSERT_EQ(r.prb.bwd(&bd), vyxl_success);
        pd_t b;
        // The forward descriptor is passed as the hint, so p must still be alive here.
        ASSERT_EQ(vyxl_primitive_desc_create(&b.pd, &bd, nullptr, eng.e, p.pd),
                vyxl_success);
        EXPECT_TRUE(vyxl_memory_desc_equal(&ws, &b.md(vyxl_query_workspace_md)));
    }

    // User scratchpad: reported through 136 and argument 80, required.
    vyxl_primitive_attr_t attr;
    vyxl_primitive_attr_create(&attr);
    vyxl_primitive_attr_set_scratchpad_mode(attr, vyxl_scratchpad_mode_user);
    vyxl_rnn_desc_t d;
    ASSERT_EQ(f32.fwd(&d, vyxl_forward_inference), vyxl_success);
    pd_t lib, user;
    ASSERT_EQ(vyxl_primitive_desc_create(&lib.pd, &d, nullptr, eng.e, nullptr),
            vyxl_success);
    // Same operation descriptor as lib, so the scratchpad mode is the only difference between the
    // two and their sizes can be compared.
    ASSERT_EQ(vyxl_primitive_desc_create(&user.pd, &d, attr, eng.e, nullptr),
            vyxl_success);
    // The attribute goes away before user is queried or executed, so the primitive descriptor must
    // not depend on it afterwards.
    vyxl_primitive_attr_destroy(attr);
    const vyxl_memory_desc_t &sp = user.md(vyxl_query_scratchpad_md);
    // The same bytes move from one report to the other: what the library held in its own mode is
    // now the size of the user's scratchpad, and the library's own consumption drops to 0.
    EXPECT_EQ((int64_t)vyxl_memory_desc_get_size(&sp), lib.consumption());
    EXPECT_EQ(user.consumption(), 0);
    vyxl_primitive_t prim;
    ASSERT_EQ(vyxl_primitive_create(&prim, user.pd), vyxl_success);
    std::vector<vyxl_memory_t> mems;
    std::vector<vyxl_exec_arg_t> args;
    // These are the step's arguments except the scratchpad. The memories are never filled, because
    // only the status of the execution is checked.
    for (int arg : {VYXL_ARG_SRC_LAYER, VYXL_ARG_SRC_ITER, VYXL_ARG_SRC_ITER_C,
                 VYXL_ARG_WEIGHTS_LAYER, VYXL_ARG_WEIGHTS_ITER, VYXL_ARG_BIAS,
                 VYXL_ARG_DST_LAYER, VYXL_ARG_DST_ITER, VYXL_ARG_DST_ITER_C}) {
        vyxl_memory_t m;
        vyxl_memory_create(&m, &user.md(vyxl_query_exec_arg_md, arg), eng.e,
                VYXL_MEMORY_ALLOCATE);
        mems.push_back(m);
        args.push_back({arg, m});
    }
    // With only the scratchpad missing, the execution has to be refused.
    EXPECT_EQ(vyxl_primitive_execute(prim, eng.s, (int)args.size(), args.data()),
            vyxl_invalid_arguments);
    vyxl_memory_t scratch;
    vyxl_memory_create(&scratch, &sp, eng.e, VYXL_MEMORY_ALLOCATE);
    // The scratchpad goes in last, which lets args.back() replace it below.
    args.push_back({VYXL_ARG_SCRATCHPAD, scratch});
    EXPECT_EQ(vyxl_primitive_execute(prim, eng.s, (int)args.size(), args.data()),
            vyxl_success);
    // A user's scratchpad that starts off any vector alignment.
    const size_t sp_bytes = vyxl_memory_desc_get_size(&sp);
    std::vector<char> raw(sp_bytes + 128);
    // The first term moves 1 to 64 bytes on to a 64-byte boundary and the 4 then leaves it. With
    // an address 16 past a boundary that is 48 + 4 = 52 bytes. The offset is at most 68, within
    // the 128 spare bytes of raw.
    char *odd = raw.data() + (64 - (uintptr_t)raw.data() % 64) + 4;
    vyxl_memory_t odd_scratch;
    ASSERT_EQ(vyxl_memory_create(&odd_scratch, &sp, eng.e, odd), vyxl_success);
    args.back().memory = odd_scratch;
    EXPECT_EQ(vyxl_primitive_execute(prim, eng.s, (int)args.size(), args.data()),
            vyxl_success)
            << "scratchpad 4 bytes past a 64-byte boundary";
    // This memory lies on raw's storage, so it is destroyed while raw still exists.
    vyxl_memory_destroy(odd_scratch);
    vyxl_memory_destroy(scratch);
    for (vyxl_memory_t m : mems)
        vyxl_memory_destroy(m);
    vyxl_primitive_destroy(prim);
}

// A decoder step: the iteration state holds [hidden | context] per row,
// the final hidden state is a sub-memory of it and the final cell state
// is the initial one; both are written in place.
TEST(rnn_interface, decoder_state_in_place) {
    engine_t eng;
    problem_t p;
    p.cell = vyxl_vanilla_lstm;
    p.prop = vyxl_forward_inference;
    p.L = 2;
    p.T = 1;
    p.N = 3;
    // Four hidden channels and a state of eight: columns 0 to 3 are the hidden part, 4 to 7 the
    // context. The widths may differ because there is a single step; over several steps the LSTM
    // refuses it, as status_table in rnn_test.cpp shows.
    p.SLC = p.DHC = p.DIC = 4;
    p.SIC = 8;
    const data_t in = make_inputs(p, 5);
    data_t want;
    // The expected values are computed from in, a separate copy of the inputs that the in-place
    // run does not overwrite.
    reference(p, in, want);

    // Counts on the plain tags following one another from vyxl_a by rank: four dimensions give
    // vyxl_a + 3, which is abcd.
    auto plain = [&](int t) {
        std::vector<dim_t> dims = p.dims(t);
        return md_of(dims, vyxl_a + (int)dims.size() - 1);
    };
    const vyxl_memory_desc_t sl = plain(SRC_LAYER), si = plain(SRC_ITER),
                             sic = plain(SRC_ITER_C), wl = plain(WEI_LAYER),
                             wi = plain(WEI_ITER), b = plain(BIAS),
                             dl = plain(DST_LAYER), none = zero();
    vyxl_memory_desc_t di;
    const dim_t sub[4] = {2, 1, 3, 4}, off[4] = {0, 0, 0, 0};
    // The sub-memory takes the first 4 of the 8 columns of si and keeps its row stride of 8, so a
    // final hidden state lands on the start of its own initial row.
    ASSERT_EQ(vyxl_memory_desc_init_submemory(&di, &si, sub, off), vyxl_success);
    vyxl_rnn_desc_t d;
    // sic is passed twice, as the initial and as the final cell state, so both have one layout and
    // can share a buffer.
    ASSERT_EQ(vyxl_lstm_forward_desc_init_v3(&d, vyxl_forward_inference,
                      vyxl_unidirectional_left2right, &sl, &si, &sic, &wl, &wi,
                      &none, &none, &b, &dl, &di, &sic, 0),
            vyxl_success);
    pd_t pd;
    ASSERT_EQ(vyxl_primitive_desc_create(&pd.pd, &d, nullptr, eng.e, nullptr),
            vyxl_success);
    vyxl_primitive_t prim;
    ASSERT_EQ(vyxl_primitive_create(&prim, pd.pd), vyxl_success);

    // The three arrays run in parallel. Their order is used by number below: 1 is the iteration
    // state, 2 the cell state and 6 the layer output.
    const int tensors[] = {SRC_LAYER, SRC_ITER, SRC_ITER_C, WEI_LAYER,
            WEI_ITER, BIAS, DST_LAYER};
    const vyxl_memory_desc_t *mds[] = {&sl, &si, &sic, &wl, &wi, &b, &dl};
    const int ids[] = {VYXL_ARG_SRC_LAYER, VYXL_ARG_SRC_ITER,
            VYXL_ARG_SRC_ITER_C, VYXL_ARG_WEIGHTS_LAYER, VYXL_ARG_WEIGHTS_ITER,
            VYXL_ARG_BIAS, VYXL_ARG_DST_LAYER};
    vyxl_memory_t mem[7];
    std::vector<vyxl_exec_arg_t> args;
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(vyxl_memory_create(&mem[i], mds[i], eng.e, VYXL_MEMORY_ALLOCATE),
                vyxl_success);
        void *h;
        vyxl_memory_get_data_handle(mem[i], &h);
        const auto &v = in.t[tensors[i]];
        // A straight copy works because these layouts are plain and f32, in the same order as the
        // test's vectors.
        std::copy(v.begin(), v.end(), (float *)h);
        args.push_back({ids[i], mem[i]});
    }
    // The final states get the memories of the initial ones. mem[1] was created with the
    // eight-column descriptor, and di, given to the primitive descriptor, limits the writing to
    // the first four columns.
    args.push_back({VYXL_ARG_DST_ITER, mem[1]});
    args.push_back({VYXL_ARG_DST_ITER_C, mem[2]});
    ASSERT_EQ(vyxl_primitive_execute(prim, eng.s, (int)args.size(), args.data()),
            vyxl_success);

    auto data = [&](int i) {
        void *h;
        vyxl_memory_get_data_handle(mem[i], &h);
        return (const float *)h;
    };
    const float *state = data(1), *cell = data(2), *out = data(6);
    // Two layers times a batch of 3 make six rows. For row 1, column 2 is state[10] against
    // want[6], and column 5 is state[13] against the input's own element 13, which proves that the
    // context was left alone.
    for (dim_t r = 0; r < 2 * 3; ++r)
        for (dim_t k = 0; k < 8; ++k) {
            const float got = state[r * 8 + k];
            const float exp = k < 4 ? want.t[DST_ITER][r * 4 + k]
                                    : in.t[SRC_ITER][r * 8 + k];
            EXPECT_NEAR(got, exp, 2e-5) << "state row " << r << " col " << k;
        }
    for (size_t i = 0; i < want.t[DST_ITER_C].size(); ++i)
        EXPECT_NEAR(cell[i], want.t[DST_ITER_C][i], 2e-5) << "cell " << i;
    for (size_t i = 0; i < want.t[DST_LAYER].size(); ++i)
        EXPECT_NEAR(out[i], want.t[DST_LAYER][i], 2e-5) << "output " << i;
    for (vyxl_memory_t m : mem)
        vyxl_memory_destroy(m);
    vyxl_primitive_destroy(prim);
}

} // namespace
} // namespace rnn_test

namespace rnn_test {
namespace {

// Problems without iterations or without a minibatch run as no-ops.
TEST(rnn_interface, empty_problems) {
    struct row_t {
        const char *name;
        int cell, prop;
        dim_t T, N;
    };
    // The zero is T in the first row and N in the other two; the sizes not set here keep
    // problem_t's defaults.
    const row_t rows[] = {
            {"no iterations, lstm forward", vyxl_vanilla_lstm,
                    vyxl_forward_inference, 0, 2},
            {"no minibatch, gru backward", vyxl_vanilla_gru, vyxl_backward, 2,
                    0},
            {"no minibatch, lbr gru training", vyxl_lbr_gru,
                    vyxl_forward_training, 3, 0},
    };
    for (const row_t &r : rows) {
        problem_t p;
        p.cell = r.cell;
        p.prop = r.prop;
        p.T = r.T;
        p.N = r.N;
        const data_t in = make_inputs(p, 2);
        data_t out;
        std::string impl;
        // Only the status matters: there is no reference to compare with, and neither the outputs
        // nor the implementation's name is looked at.
        EXPECT_EQ(run_library(p, in, out, impl), vyxl_success) << r.name;
    }
}

} // namespace
} // namespace rnn_test
