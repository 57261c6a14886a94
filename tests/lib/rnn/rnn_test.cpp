// The library's recurrent primitives through the flat interface: every
// cell, direction and propagation kind against the tests' double-precision
// reference; the u8 LSTM bit for bit against the emulated quantization
// rules; the refusals; layouts, queries and the in-place decoder step.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include <omp.h>

#include "rnn_test_util.hpp"
#include "vyxl_internal.hpp"

namespace rnn_test {
namespace {

// Takes 0 to 2 * NT - 1. The names must stay in the order of the tensor indices, and index t + NT
// gives the name of t with "diff_" in front. The strings are static so that the returned pointer
// outlives the call.
const char *tensor_name(int t) {
    static const char *names[] = {"src_layer", "src_iter", "src_iter_c",
            "weights_layer", "weights_iter", "weights_peephole",
            "weights_projection", "bias", "dst_layer", "dst_iter",
            "dst_iter_c"};
    static std::string diffs[NT];
    if (t < NT) return names[t];
    diffs[t - NT] = std::string("diff_") + names[t - NT];
    return diffs[t - NT].c_str();
}

// Outputs of the problem's propagation kind.
std::vector<int> outputs(const problem_t &p) {
    // The list does not depend on which tensors the problem has. check skips the absent ones
    // through p.has, and expect_same_on_teams accepts a pair of empty tensors as equal.
    if (p.fwd()) return {DST_LAYER, DST_ITER, DST_ITER_C};
    return {DIFF(SRC_LAYER), DIFF(SRC_ITER), DIFF(SRC_ITER_C),
            DIFF(WEI_LAYER), DIFF(WEI_ITER), DIFF(WEI_PEEP), DIFF(WEI_PROJ),
            DIFF(BIAS)};
}

// Runs p on the library and compares every output with want: within
// tol * max(1, |want|), or exactly when tol is 0.
void check(const std::string &row, const problem_t &p, const data_t &in,
        const data_t &want, float tol) {
    data_t got;
    std::string impl;
    ASSERT_EQ(run_library(p, in, got, impl), vyxl_success)
            << row << ": " << describe(p);
    // Values from another implementation could be right as well, so the name is checked
    // separately.
    EXPECT_EQ(impl, "gemm_rnn") << row;
    for (int t : outputs(p)) {
        if (!p.has(t)) continue;
        // This has to stop the check, because the loop below indexes both vectors with the size of
        // want.
        ASSERT_EQ(got.t[t].size(), want.t[t].size())
                << row << ": " << tensor_name(t);
        int bad = 0;
        // Gives up on a tensor after three wrong elements, which keeps the log readable when a
        // whole tensor is off; the next tensor is still compared.
        for (size_t i = 0; i < want.t[t].size() && bad < 3; ++i) {
            const float w = want.t[t][i], g = got.t[t][i];
            // With tol 0 the bytes are compared, so -0 differs from +0. Otherwise the bound is
            // absolute up to 1 and relative above: a tol of 2e-5 allows 2e-5 around 0.01 and 2e-4
            // around 10. A NaN on either side fails, since its comparison is false.
            const bool ok = tol == 0
                    ? std::memcmp(&w, &g, sizeof(w)) == 0
                    : std::fabs(w - g) <= tol * std::max(1.f, std::fabs(w));
            if (ok) continue;
            ++bad;
            ADD_FAILURE() << row << " (" << describe(p) << "): "
                          << tensor_name(t) << "[" << i << "] library " << g
                          << " expected " << w;
        }
    }
}

// The batch is 3 and the four channel counts are all C. Rows that need unequal widths, a peephole
// or another layout change the result afterwards.
problem_t make(int cell, int dir, int prop, dim_t L, dim_t T, dim_t C) {
    problem_t p;
    p.cell = cell;
    p.dir = dir;
    p.prop = prop;
    p.L = L;
    p.T = T;
    p.N = 3;
    p.SLC = p.SIC = p.DHC = p.DIC = C;
    return p;
}

const int cells[] = {vyxl_vanilla_rnn, vyxl_vanilla_lstm, vyxl_vanilla_gru,
        vyxl_lbr_gru};
const int dirs[] = {vyxl_unidirectional_left2right,
        vyxl_unidirectional_right2left, vyxl_bidirectional_concat,
        vyxl_bidirectional_sum};

// Compares with the reference under 2e-5 for the forward kinds and the looser 1e-4 for the
// gradients.
void check_f32(const std::string &row, const problem_t &p) {
    const data_t in = make_inputs(p, 1);
    data_t want;
    reference(p, in, want);
    check(row, p, in, want, p.fwd() ? 2e-5f : 1e-4f);
}

// Every cell in every direction, two layers of three iterations, forward
// and backward.
TEST(rnn_f32, cells_directions_propagations) {
    // Four cells, four directions and two kinds make 32 problems. describe(p) serves as the row
    // name, so a failure tells which combination it came from.
    for (int cell : cells)
        for (int dir : dirs)
            for (int prop : {vyxl_forward_training, vyxl_backward}) {
                const problem_t p = make(cell, dir, prop, 2, 3, 5);
                check_f32(describe(p), p);
            }
}

TEST(rnn_f32, variants) {
    // A row is a problem from make plus an edit for what make cannot express. The edit runs on a
    // copy of base, inside the loop at the end.
    struct row_t {
        const char *name;
        std::function<void(problem_t &)> edit;
        problem_t base;
    };
    // Abbreviations for the rows below, whose make calls read: cell, direction, kind, layers,
    // steps, channels.
    const int F = vyxl_forward_training, I = vyxl_forward_inference,
              B = vyxl_backward;
    const int V = vyxl_vanilla_rnn, LS = vyxl_vanilla_lstm,
              GR = vyxl_vanilla_gru, LB = vyxl_lbr_gru;
    const int l2r = vyxl_unidirectional_left2right,
              r2l = vyxl_unidirectional_right2left,
              cat = vyxl_bidirectional_concat, sum = vyxl_bidirectional_sum;
    auto none = [](problem_t &) {};
    const row_t rows[] = {
            {"relu with a negative slope", [](problem_t &p) {
                 p.act = vyxl_eltwise_relu;
                 p.alpha = 0.25f;
             }, make(V, l2r, B, 2, 3, 4)},
            {"logistic", [](problem_t &p) { p.act = vyxl_eltwise_logistic; },
                    make(V, sum, B, 1, 2, 4)},
            {"peephole", [](problem_t &p) { p.peephole = true; },
                    make(LS, r2l, B, 2, 3, 4)},
            {"projection", [](problem_t &p) {
                 // Projects 6 hidden channels to 3. SIC has to shrink along with DIC, since over
                 // three steps the output state of one step is the input state of the next.
                 p.projection = true;
                 p.SIC = p.DIC = 3;
             }, make(LS, l2r, B, 2, 3, 6)},
            {"peephole and projection, concat", [](problem_t &p) {
                 p.peephole = p.projection = true;
                 p.SIC = p.DIC = 3;
                 p.SLC = 3;
             }, make(LS, cat, B, 2, 2, 5)},
            {"no states, lstm", [](problem_t &p) { p.states = false; },
                    make(LS, cat, B, 2, 3, 4)},
            {"no states, gru", [](problem_t &p) { p.states = false; },
                    make(GR, l2r, B, 1, 3, 4)},
            {"layer input wider than the outputs", [](problem_t &p) {
                 // Only the layer input changes; states and outputs stay at 4 channels.
                 p.SLC = 7;
             }, make(V, l2r, B, 3, 2, 4)},
            {"layer input narrower than the outputs", [](problem_t &p) {
                 p.SLC = 2;
             }, make(GR, r2l, B, 2, 2, 4)},
            {"one step with a wider initial state", [](problem_t &p) {
                 // SIC may differ from DIC here because T is 1 and no step hands its state to
                 // another.
                 p.SIC = 8;
             }, make(LS, l2r, B, 2, 1, 4)},
            {"one step, vanilla sic > dic", [](problem_t &p) { p.SIC = 6; },
                    make(V, cat, F, 1, 1, 3)},
            {"test mode, vanilla", [](problem_t &p) { p.test_mode = true; },
                    make(V, l2r, B, 2, 3, 4)},
            {"test mode, lstm", [](problem_t &p) {
                 p.test_mode = true;
                 p.peephole = true;
             }, make(LS, sum, B, 1, 3, 4)},
            {"test mode, gru", [](problem_t &p) { p.test_mode = true; },
                    make(GR, l2r, B, 2, 2, 4)},
            {"test mode, lbr gru", [](problem_t &p) { p.test_mode = true; },
                    make(LB, r2l, B, 1, 3, 4)},
            {"strided layouts, lstm", [](problem_t &p) {
                 p.layout = layout_t::strided;
                 p.peephole = p.projection = true;
                 p.SIC = p.DIC = 3;
             }, make(LS, cat, B, 2, 2, 5)},
            {"strided layouts, gru", [](problem_t &p) {
                 p.layout = layout_t::strided;
             }, make(GR, sum, B, 2, 3, 5)},
            {"strided layouts, lbr gru forward", [](problem_t &p) {
                 p.layout = layout_t::strided;
             }, make(LB, l2r, F, 1, 3, 17)},
            {"inference, three lstm layers", none, make(LS, r2l, I, 3, 3, 4)},
            {"inference, three lbr gru layers", none, make(LB, cat, I, 3, 2, 4)},
            {"inference, projection", [](problem_t &p) {
                 p.projection = true;
                 p.SIC = p.DIC = 2;
             }, make(LS, sum, I, 3, 2, 4)},
            {"wide channels", none, make(LS, l2r, B, 1, 2, 33)},
            // Products over no channels must still write their zeros.
            {"one step over no hidden channels, vanilla", [](problem_t &p) {
                 // SIC stays 4 while DIC becomes 0, which again needs the single step. The GRUs
                 // have no such row: they refuse a SIC other than DHC even for one step, as
                 // status_table shows.
                 p.DHC = p.DIC = 0;
             }, make(V, l2r, B, 1, 1, 4)},
            {"one step over no hidden channels, lstm", [](problem_t &p) {
                 p.DHC = p.DIC = 0;
             }, make(LS, r2l, B, 1, 1, 4)},
            {"no layer input, lstm", [](problem_t &p) { p.SLC = 0; },
                    make(LS, l2r, B, 1, 2, 4)},
            {"no layer input, gru forward", [](problem_t &p) { p.SLC = 0; },
                    make(GR, l2r, F, 1, 2, 4)},
    };
    for (const row_t &r : rows) {
        // Works on a copy because the rows are const and the edit changes the problem.
        problem_t p = r.base;
        r.edit(p);
        check_f32(r.name, p);
    }
}

// Where the library's own GEMM runs p's products (every cell forward and
// backward, from AVX2 up; OpenBLAS's sums below that depend on its thread
// count), its outputs on teams of 2, 3, 7 and 15 threads are bit for bit
// those of one thread.
void expect_same_on_teams(const char *name, const problem_t &p) {
    // The mask may hold several bits, and all of them must be present. On a lesser instruction set
    // the function returns without a failure, so the row then rests on check_f32 alone.
    const unsigned own = vyxl_cpu_isa_avx2;
    if ((vyxl_get_effective_cpu_isa() & own) != own) return;
#if !defined(__SANITIZE_THREAD__)
    // The race detector does not see the OpenMP runtime's barriers.
    const int was = omp_get_max_threads();
    const data_t in = make_inputs(p, 2);
    data_t one;
    std::string impl;
    // The run on one thread is the yardstick. No reference is needed here, because the callers
    // have already compared the same problem with it.
    omp_set_num_threads(1);
    ASSERT_EQ(run_library(p, in, one, impl), vyxl_success) << name;
    // 2, 3, 7 and 15 split the work differently, the odd counts mostly into unequal shares, so a
    // sum that depended on the split would show up as a changed bit.
    for (int nthr : {2, 3, 7, 15}) {
        omp_set_num_threads(nthr);
        data_t got;
        ASSERT_EQ(run_library(p, in, got, impl), vyxl_success) << name;
        for (int t : outputs(p)) {
            // Empty tensors hold no pointer for memcmp.
            const bool same = got.t[t].size() == one.t[t].size()
                    && (one.t[t].empty()
                            || std::memcmp(got.t[t].data(), one.t[t].data(),
                                       one.t[t].size() * sizeof(float))
                                    == 0);
            // An EXPECT, so the remaining tensors and team sizes are still compared after a
            // difference.
            EXPECT_TRUE(same) << name << ": " << tensor_name(t) << " on "
                              << nthr << " threads differs from one thread";
        }
    }
    // Puts the thread count back, since the setting would otherwise carry over to the tests that
    // run later.
    omp_set_num_threads(was);
#else
    (void)name;
    (void)p;
#endif
}

// Steps cut into several pieces: 32 rows make register tiles of 14, 14 and
// 4 rows on 512-bit vectors, five of 6 and one of 2 on AVX2; 40 channels
// column groups of 32 and 8, 50 of 32 and 18 (past one AVX2 tile's 16),
// 300 two blocks of the products' sums (256 and 44); every cell, the
// LSTM's peephole and projection (whose product is a piece-wise step of
// its own).
// Against the reference, and where the library's own GEMM runs them, bit
// for bit the same on teams of 1, 2, 3, 7 and 15 threads (more threads
// than pieces take pieces from each other).
TEST(rnn_f32, steps_in_pieces) {
    struct row_t {
        const char *name;
        problem_t p;
    };
    const int F = vyxl_forward_training, I = vyxl_forward_inference;
    // Like make, but with a batch of 32 and always three steps. The last two arguments are
    // therefore the layers and the channels.
    auto make32 = [](int cell, int dir, int prop, dim_t L, dim_t C) {
        problem_t p = make(cell, dir, prop, L, 3, C);
        p.N = 32;
        return p;
    };
    problem_t peep = make32(vyxl_vanilla_lstm, vyxl_bidirectional_concat, F,
            2, 40);
    peep.peephole = true;
    problem_t proj = make32(vyxl_vanilla_lstm, vyxl_unidirectional_left2right,
            I, 2, 40);
    proj.projection = true;
    // The states between steps carry the projected 36 channels, not the 40 hidden ones, so SIC
    // follows DIC.
    proj.SIC = proj.DIC = 36;
    // The same projection again, for training and from right to left, while proj itself stays as
    // the inference row.
    problem_t proj_t = proj;
    proj_t.prop = F;
    proj_t.dir = vyxl_unidirectional_right2left;
    // The 70 channels of the second GRU row make column groups of 32, 32 and 6, so two full groups
    // come before the tail.
    const row_t rows[] = {
            {"vanilla", make32(vyxl_vanilla_rnn,
                                vyxl_unidirectional_left2right, F, 2, 40)},
            {"lstm", make32(vyxl_vanilla_lstm, vyxl_bidirectional_sum, I, 2,
                             40)},
            {"lstm peephole", peep},
            {"lstm projection", proj},
            {"lstm projection, training", proj_t},
            {"gru", make32(vyxl_vanilla_gru, vyxl_unidirectional_right2left,
                            F, 2, 40)},
            {"lbr gru", make32(vyxl_lbr_gru, vyxl_bidirectional_concat, I, 1,
                                40)},
            {"gru, 70 channels", make32(vyxl_vanilla_gru,
                                         vyxl_unidirectional_left2right, I, 1,
                                         70)},
            {"lstm, 50 channels", make32(vyxl_vanilla_lstm,
                                          vyxl_unidirectional_right2left, I,
                                          1, 50)},
            {"lstm, 300 channels", make32(vyxl_vanilla_lstm,
                                           vyxl_unidirectional_left2right, F,
                                           1, 300)},
    };
    for (const row_t &r : rows) {
        // The reference comes first: the comparison between teams only shows that the results
        // agree, not that they are right.
        check_f32(r.name, r.p);
        expect_same_on_teams(r.name, r.p);
    }
}

// Backward steps cut into pieces as above: every cell, both orders, the
// LSTM's peephole and projection, and gate rows of 128 (vanilla, 128
// channels) and 512 floats (LSTM, 128 channels), whose row stride the
// library may pad for its step products. Where the library's own GEMM
// runs the weight and input gradients too: 540 rows of iterations by batch
// (the weight-gradient products in chunks of 512 rows and a tail), an
// input wider than the state (column groups of 32, 32 and 6 for the input
// gradient, a weights_layer gradient taller than weights_iter's), and 1200
// gate columns (products over K blocks of 256 and a tail). The GRUs and
// the projection likewise: 37 channels (a group of 32 and a tail of 5),
// 300 channels (the GRU's candidate product over K blocks of 256 and 44,
// its update and reset product over 600), 540 gate rows, a wider input,
// and a projection to 50 of 300 hidden channels.
TEST(rnn_f32, backward_steps_in_pieces) {
    struct row_t {
        const char *name;
        problem_t p;
    };
    const int B = vyxl_backward;
    // A batch of 30 and three steps, always backward. Three steps of 30 make 90 gate rows; the
    // long problems below raise T to get past 512.
    auto make30 = [&](int cell, int dir, dim_t L, dim_t C) {
        problem_t p = make(cell, dir, B, L, 3, C);
        p.N = 30;
        return p;
    };
    const int V = vyxl_vanilla_rnn, LS = vyxl_vanilla_lstm;
    const int l2r = vyxl_unidirectional_left2right,
              r2l = vyxl_unidirectional_right2left,
              cat = vyxl_bidirectional_concat, sum = vyxl_bidirectional_sum;
    problem_t peep = make30(LS, cat, 2, 40);
    peep.peephole = true;
    problem_t proj = make30(LS, l2r, 2, 40);
    proj.projection = true;
    // As in the forward test, SIC follows DIC because the projected state is what passes between
    // steps.
    proj.SIC = proj.DIC = 36;
    problem_t no_states = make30(LS, r2l, 1, 40);
    no_states.states = false;
    problem_t long_seq = make30(LS, r2l, 1, 24);
    // 18 steps of 30 rows are 540 gate rows, which is one chunk of 512 and a tail of 28. The GRU
    // and projection problems with T = 18 reach the same number.
    long_seq.T = 18;
    problem_t wide_in = make30(V, sum, 2, 40);
    // 70 input channels beside a state of 40 give groups of 32, 32 and 6, and make the two weight
    // gradients differ in height.
    wide_in.SLC = 70;
    const int GR = vyxl_vanilla_gru, LB = vyxl_lbr_gru;
    problem_t gru_long = make30(GR, l2r, 1, 24);
    gru_long.T = 18;
    problem_t lbr_long = make30(LB, r2l, 1, 24);
    lbr_long.T = 18;
    problem_t gru_wide_in = make30(GR, cat, 2, 40);
    gru_wide_in.SLC = 70;
    problem_t lbr_wide_in = make30(LB, sum, 2, 40);
    lbr_wide_in.SLC = 70;
    problem_t proj_r2l = make30(LS, r2l, 1, 37);
    proj_r2l.projection = true;
    // 37 hidden channels projected to 21, neither a multiple of a vector's width, together with a
    // peephole.
    proj_r2l.SIC = proj_r2l.DIC = 21;
    proj_r2l.peephole = true;
    // Starts from proj, so it keeps the projection from 40 to 36 channels and changes only the
    // layers, steps and direction.
    problem_t proj_long = proj;
    proj_long.L = 1;
    proj_long.T = 18;
    proj_long.dir = cat;
    problem_t proj_wide = make30(LS, sum, 1, 300);
    proj_wide.projection = true;
    // The widest projection, 300 to 50. Its input of 70 channels also differs from the state, so
    // input, hidden and projected widths are three different numbers.
    proj_wide.SIC = proj_wide.DIC = 50;
    proj_wide.SLC = 70;
    // The gate columns are the channels times the gates of the cell. For 300 channels the LSTM has
    // 4 * 300 = 1200, four blocks of 256 and a tail of 176, and the GRU's update and reset pair
    // has 600, two blocks and a tail of 88.
    const row_t rows[] = {
            {"vanilla", make30(V, l2r, 2, 40)},
            {"vanilla, 128 channels", make30(V, cat, 1, 128)},
            {"lstm", make30(LS, sum, 2, 40)},
            {"lstm, 128 channels", make30(LS, r2l, 1, 128)},
            {"lstm peephole", peep},
            {"lstm projection", proj},
            {"lstm without states", no_states},
            {"lstm, 540 gate rows", long_seq},
            {"vanilla, 70 input channels", wide_in},
            {"lstm, 300 channels", make30(LS, l2r, 1, 300)},
            {"gru", make30(GR, r2l, 2, 40)},
            {"gru, 37 channels", make30(GR, sum, 1, 37)},
            {"gru, 300 channels", make30(GR, l2r, 1, 300)},
            {"gru, 540 gate rows", gru_long},
            {"gru, 70 input channels", gru_wide_in},
            {"lbr gru", make30(LB, cat, 1, 40)},
            {"lbr gru, 37 channels", make30(LB, l2r, 2, 37)},
            {"lbr gru, 300 channels", make30(LB, r2l, 1, 300)},
            {"lbr gru, 540 gate rows", lbr_long},
            {"lbr gru, 70 input channels", lbr_wide_in},
            {"lstm projection, peephole, 37 to 21", proj_r2l},
            {"lstm projection, 540 gate rows", proj_long},
            {"lstm projection, 300 to 50", proj_wide},
    };
    for (const row_t &r : rows) {
        // These are gradients, so check_f32 applies its 1e-4 bound; the comparison between teams
        // that follows allows no difference at all.
        check_f32(r.name, r.p);
        expect_same_on_teams(r.name, r.p);
    }
}

// u8 activations with s8 weights: codes and de-quantized values exactly as
// the quantization rules give them.
TEST(rnn_u8, lstm_codes_exact) {
    // The three types are those of the initial states, the layer output and the final states. C
    // comes last and has a default, so a row may leave it out and get 8 channels.
    struct row_t {
        const char *name;
        int dir;
        dim_t L, T;
        int src_iter_dt, dst_dt, dst_iter_dt;
        bool peephole, per_oc, states, test_mode;
        layout_t layout;
        dim_t C = 8;
    };
    const int u8 = vyxl_u8, f32 = vyxl_f32;
    const layout_t P = layout_t::plain, S = layout_t::strided;
    // The row without states gives 0 as the type of the initial states, as there is no such tensor
    // to describe.
    const row_t rows[] = {
            {"u8 throughout", vyxl_unidirectional_left2right, 1, 3, u8, u8, u8,
                    false, false, true, false, P},
            {"f32 states and outputs", vyxl_unidirectional_right2left, 2, 3,
                    f32, f32, f32, false, false, true, false, P},
            {"concat", vyxl_bidirectional_concat, 2, 2, u8, u8, f32, false,
                    true, true, false, P},
            {"sum into u8", vyxl_bidirectional_sum, 1, 3, u8, u8, u8, false,
                    false, true, false, P},
            {"sum into f32", vyxl_bidirectional_sum, 2, 2, u8, f32, u8, false,
                    false, true, false, P},
            {"peephole, per-channel scales", vyxl_unidirectional_left2right,
                    2, 3, f32, u8, f32, true, true, true, false, P},
            {"no states", vyxl_bidirectional_concat, 2, 3, 0, u8, u8, false,
                    false, false, false, P},
            {"test mode", vyxl_unidirectional_left2right, 1, 3, u8, f32, u8,
                    true, false, true, true, P},
            {"strided layouts", vyxl_bidirectional_concat, 2, 3, u8, u8, f32,
                    true, true, true, false, S},
            // 4 x 70 gate columns: more than one block of column sums.
            {"wide gates", vyxl_unidirectional_left2right, 2, 2, u8, u8, f32,
                    false, true, true, false, P, 70},
    };
    for (const row_t &r : rows) {
        // An LSTM in each row, because it is the one cell the library accepts with u8 data;
        // status_table holds the refusals of the others.
        problem_t p = make(vyxl_vanilla_lstm, r.dir, vyxl_forward_inference,
                r.L, r.T, r.C);
        p.int8 = true;
        p.src_iter_dt = r.src_iter_dt;
        p.dst_layer_dt = r.dst_dt;
        p.dst_iter_dt = r.dst_iter_dt;
        p.peephole = r.peephole;
        p.per_oc = r.per_oc;
        p.states = r.states;
        p.test_mode = r.test_mode;
        p.layout = r.layout;
        const data_t in = make_inputs(p, 3);
        data_t want;
        // The expected values follow the quantization rules step by step. The f32 reference would
        // not do, since rounding makes the codes differ from its exact results.
        emulate_u8(p, in, want);
        // A tolerance of 0 asks for identical bytes, also where the outputs are de-quantized to
        // f32.
        check(r.name, p, in, want, 0.f);
        // Neither the inputs nor the expected values are made again: training has to produce the
        // very same codes as inference.
        p.prop = vyxl_forward_training;
        check(std::string(r.name) + ", training", p, in, want, 0.f);
    }
}

// ------------------------------------------------------------ refusals
struct md_set_t {
    // One descriptor per tensor, with the gradient of tensor t at t + NT. statuses relies on this
    // split when it takes its second pointer.
    vyxl_memory_desc_t m[2 * NT];
};

// The type comes before the tag here, the other way round from the md_of in
// rnn_interface_test.cpp. Tag 0 stands for the plain layout of the rank, for example vyxl_a + 2,
// abc, for three dimensions.
vyxl_memory_desc_t md_of(std::vector<dim_t> dims, int dt = vyxl_f32,
        int tag = 0) {
    vyxl_memory_desc_t md;
    if (tag == 0) tag = vyxl_a + (int)dims.size() - 1;
    vyxl_memory_desc_init_by_tag(&md, (int)dims.size(), dims.data(),
            (vyxl_data_type_t)dt, (vyxl_format_tag_t)tag);
    return md;
}

md_set_t mds_of(const problem_t &p) {
    md_set_t s;
    for (int t = 0; t < 2 * NT; ++t) {
        // A tensor that is absent stays zeroed, with ndims 0. This includes the gradients of a
        // forward problem, and rows may test ndims to find out what is there.
        std::memset(&s.m[t], 0, sizeof(s.m[t]));
        if (p.has(t) && (t < NT || !p.fwd()))
            s.m[t] = md_of(p.dims(t), p.dt(t));
    }
    return s;
}

// Status of descriptor init, then of primitive-descriptor creation.
std::pair<vyxl_status_t, vyxl_status_t> statuses(const problem_t &p,
        md_set_t s, vyxl_primitive_attr_t attr = nullptr, int act = -1,
        unsigned flags = 0) {
    // Filled by exactly one of the eight init calls below, chosen by cell and by forward or
    // backward.
    vyxl_rnn_desc_t d;
    const auto dir = (vyxl_rnn_direction_t)p.dir;
    const auto pk = (vyxl_prop_kind_t)p.prop;
    // The numbers follow the order in tensor_name: 0 to 2 are the layer input and the initial
    // states, 3 and 4 the weights, 5 the peephole, 6 the projection, 7 the bias, 8 to 10 the
    // outputs. Cells other than the LSTM leave out 2, 5, 6 and 10.
    const vyxl_memory_desc_t *m = s.m, *b = s.m + NT;
    vyxl_status_t st;
    // A negative act means the problem's own activation. Zero cannot have that meaning, because
    // one row passes kind 0 on purpose.
    if (p.cell == vyxl_vanilla_rnn)
        st = p.fwd() ? vyxl_vanilla_rnn_forward_desc_init(&d, pk,
                     (vyxl_alg_kind_t)(act < 0 ? p.act : act), dir, &m[0],
                     &m[1], &m[3], &m[4], &m[7], &m[8], &m[9], flags, 0.f, 0.f)
                     : vyxl_vanilla_rnn_backward_desc_init(&d, pk,
                             (vyxl_alg_kind_t)(act < 0 ? p.act : act), dir,
                             &m[0], &m[1], &m[3], &m[4], &m[7], &m[8], &m[9],
                             &b[0], &b[1], &b[3], &b[4], &b[7], &b[8], &b[9],
                             flags, 0.f, 0.f);
    else if (p.cell == vyxl_vanilla_lstm)
        st = p.fwd() ? vyxl_lstm_forward_desc_init_v3(&d, pk, dir, &m[0],
                     &m[1], &m[2], &m[3], &m[4], &m[5], &m[6], &m[7], &m[8],
                     &m[9], &m[10], flags)
                     : vyxl_lstm_backward_desc_init_v3(&d, pk, dir, &m[0],
                             &m[1], &m[2], &m[3], &m[4], &m[5], &m[6], &m[7],
                             &m[8], &m[9], &m[10], &b[0], &b[1], &b[2], &b[3],
                             &b[4], &b[5], &b[6], &b[7], &b[8], &b[9], &b[10],
                             flags);
    else if (p.cell == vyxl_vanilla_gru)
        st = p.fwd() ? vyxl_gru_forward_desc_init(&d, pk, dir, &m[0], &m[1],
                     &m[3], &m[4], &m[7], &m[8], &m[9], flags)
                     : vyxl_gru_backward_desc_init(&d, pk, dir, &m[0], &m[1],
                             &m[3], &m[4], &m[7], &m[8], &m[9], &b[0], &b[1],
                             &b[3], &b[4], &b[7], &b[8], &b[9], flags);
    else
        st = p.fwd() ? vyxl_lbr_gru_forward_desc_init(&d, pk, dir, &m[0],
                     &m[1], &m[3], &m[4], &m[7], &m[8], &m[9], flags)
                     : vyxl_lbr_gru_backward_desc_init(&d, pk, dir, &m[0],
                             &m[1], &m[3], &m[4], &m[7], &m[8], &m[9], &b[0],
                             &b[1], &b[3], &b[4], &b[7], &b[8], &b[9], flags);
    // After a failed init d must not be used, so creation is not tried and the status is returned
    // twice.
    if (st != vyxl_success) return {st, st};
    vyxl_engine_t e;
    vyxl_engine_create(&e, vyxl_cpu, 0);
    // Set to null first, because a refused creation is expected in these rows and the handle is
    // passed to destroy regardless.
    vyxl_primitive_desc_t pd = nullptr;
    // No forward descriptor is given as a hint, not even for the backward problems, so the status
    // depends on the operation and its attributes alone.
    const vyxl_status_t st2 = vyxl_primitive_desc_create(&pd, &d, attr, e, nullptr);
    vyxl_primitive_desc_destroy(pd);
    vyxl_engine_destroy(e);
    return {st, st2};
}

TEST(rnn_refusals, status_table) {
    const vyxl_status_t ok = vyxl_success, bad = vyxl_invalid_arguments,
                        unimpl = vyxl_unimplemented;
    // A row holds the two statuses it expects: init for the operation descriptor and create for
    // the primitive descriptor. The second counts only when the first is success.
    struct row_t {
        const char *name;
        std::function<std::pair<vyxl_status_t, vyxl_status_t>()> run;
        vyxl_status_t init, create;
    };
    // One layer, two steps and 4 channels for inference. The rows vary the cell or add the feature
    // that is to be refused.
    auto u8_problem = [](int cell) {
        problem_t p = make(cell, vyxl_unidirectional_left2right,
                vyxl_forward_inference, 1, 2, 4);
        p.int8 = true;
        return p;
    };
    auto with_attr = [](const problem_t &p,
                             std::function<void(vyxl_primitive_attr_t)> set) {
        vyxl_primitive_attr_t a;
        vyxl_primitive_attr_create(&a);
        set(a);
        // The statuses are taken while the attribute still exists; it can be destroyed after that,
        // because statuses has already released its primitive descriptor.
        auto r = statuses(p, mds_of(p), a);
        vyxl_primitive_attr_destroy(a);
        return r;
    };
    // Shared by the rows that need an otherwise acceptable f32 problem, so that a refusal comes
    // from the one thing the row changes.
    const problem_t lstm = make(vyxl_vanilla_lstm, vyxl_bidirectional_sum,
            vyxl_forward_training, 1, 2, 4);
    // The lambdas capture the locals above by reference, which works because the loop at the end
    // runs them within this same function.
    const row_t rows[] = {
            {"u8 vanilla", [&] {
                 const problem_t p = u8_problem(vyxl_vanilla_rnn);
                 return statuses(p, mds_of(p));
             }, ok, unimpl},
            {"u8 gru", [&] {
                 const problem_t p = u8_problem(vyxl_vanilla_gru);
                 return statuses(p, mds_of(p));
             }, ok, unimpl},
            {"u8 lbr gru", [&] {
                 const problem_t p = u8_problem(vyxl_lbr_gru);
                 return statuses(p, mds_of(p));
             }, ok, unimpl},
            {"u8 lstm with projection", [&] {
                 problem_t p = u8_problem(vyxl_vanilla_lstm);
                 p.projection = true;
                 return statuses(p, mds_of(p));
             }, ok, unimpl},
            {"u8 lstm backward", [&] {
                 problem_t p = u8_problem(vyxl_vanilla_lstm);
                 p.prop = vyxl_backward;
                 md_set_t s = mds_of(p);
                 // Gives the gradients that are present f32 descriptors, whatever type p.dt names
                 // for them, while the data tensors keep theirs.
                 for (int t = NT; t < 2 * NT; ++t)
                     if (s.m[t].ndims) s.m[t] = md_of(p.dims(t));
                 return statuses(p, s);
             }, ok, unimpl},
            {"u8 lstm with f32 weights", [&] {
                 const problem_t p = u8_problem(vyxl_vanilla_lstm);
                 md_set_t s = mds_of(p);
                 // Only weights_layer becomes f32. The iteration weights keep the type mds_of gave
                 // them, so the two disagree.
                 s.m[WEI_LAYER] = md_of(p.dims(WEI_LAYER));
                 return statuses(p, s);
             }, ok, unimpl},
            {"bf16 data", [&] {
                 md_set_t s = mds_of(lstm);
                 s.m[SRC_LAYER] = md_of(lstm.dims(SRC_LAYER), vyxl_bf16);
                 return statuses(lstm, s);
             }, ok, unimpl},
            {"gru with sic != dhc", [&] {
                 problem_t p = make(vyxl_vanilla_gru,
                         vyxl_unidirectional_left2right, vyxl_forward_training,
                         1, 1, 4);
                 // Even with a single step the GRU needs SIC equal to DHC, and the descriptor init
                 // already refuses it, unlike the LSTM row further down.
                 p.SIC = 6;
                 return statuses(p, mds_of(p));
             }, bad, bad},
            {"lbr gru backward with sic != dhc", [&] {
                 problem_t p = make(vyxl_lbr_gru, vyxl_bidirectional_concat,
                         vyxl_backward, 1, 2, 4);
                 p.SIC = 5;
                 return statuses(p, mds_of(p));
             }, bad, bad},
            {"lstm with sic != dic over several steps", [&] {
                 problem_t p = lstm;
                 // The problem has two steps, so a state of 4 channels would have to feed one of
                 // 6. Init accepts this and only the creation refuses it.
                 p.SIC = 6;
                 return statuses(p, mds_of(p));
             }, ok, unimpl},
            {"vanilla activation kind 0", [&] {
                 const problem_t p = make(vyxl_vanilla_rnn,
                         vyxl_unidirectional_left2right, vyxl_forward_training,
                         1, 2, 4);
                 // The 0 goes through as the activation itself. Init lets it pass and creation
                 // reports it as unimplemented, while elu in the next row fails in init.
                 return statuses(p, mds_of(p), nullptr, 0);
             }, ok, unimpl},
            {"vanilla activation elu", [&] {
                 const problem_t p = make(vyxl_vanilla_rnn,
                         vyxl_unidirectional_left2right, vyxl_forward_training,
                         1, 2, 4);
                 return statuses(p, mds_of(p), nullptr, vyxl_eltwise_elu);
             }, bad, bad},
            {"run-time batch, vanilla forward", [&] {
                 problem_t p = make(vyxl_vanilla_rnn,
                         vyxl_unidirectional_left2right, vyxl_forward_training,
                         10, 1, 8);
                 md_set_t s = mds_of(p);
                 for (int t : {SRC_LAYER, DST_LAYER}) {
                     // Steps and batch are left open in the layer data, and the batch in the
                     // states. Weights and bias keep fixed sizes because they do not depend on
                     // either.
                     std::vector<dim_t> d = {VYXL_RUNTIME_DIM_VAL,
                             VYXL_RUNTIME_DIM_VAL, 8};
                     s.m[t] = md_of(d);
                 }
                 for (int t : {SRC_ITER, DST_ITER}) {
                     std::vector<dim_t> d = {10, 1, VYXL_RUNTIME_DIM_VAL, 8};
                     s.m[t] = md_of(d);
                 }
                 return statuses(p, s, nullptr, vyxl_eltwise_relu);
             }, unimpl, unimpl},
            {"absurd sizes", [&] {
                 problem_t p = make(vyxl_vanilla_gru,
                         vyxl_unidirectional_left2right, vyxl_forward_training,
                         1, dim_t(1) << 28, 4);
                 // With 2^28 steps and rows of 4 floats, the layer input alone comes to 2^60
                 // bytes. That still fits in 64 bits, and nothing of the size is allocated here
                 // because the row works with descriptors only.
                 p.N = dim_t(1) << 28;
                 return statuses(p, mds_of(p));
             }, ok, vyxl_out_of_memory},
            {"non-zero flags", [&] {
                 // The -1 keeps the problem's activation; it is spelled out only because flags
                 // comes after it.
                 return statuses(lstm, mds_of(lstm), nullptr, -1, 1u);
             }, ok, unimpl},
            {"backward without diff weights", [&] {
                 problem_t p = lstm;
                 p.prop = vyxl_backward;
                 md_set_t s = mds_of(p);
                 // Zeroing makes the gradient of weights_iter absent while its data tensor and the
                 // other gradients remain, so init must notice the one gap.
                 std::memset(&s.m[DIFF(WEI_ITER)], 0, sizeof(s.m[0]));
                 return statuses(p, s);
             }, bad, bad},
            {"output scales", [&] {
                 return with_attr(lstm, [](vyxl_primitive_attr_t a) {
                     // A single common scale with mask 0, so it is the presence of output scales
                     // that is refused.
                     const float s = 2.f;
                     vyxl_primitive_attr_set_output_scales(a, 1, 0, &s);
                 });
             }, ok, unimpl},
            {"quantization parameters on f32", [&] {
                 return with_attr(lstm, [](vyxl_primitive_attr_t a) {
                     // lstm has f32 data throughout, which leaves these parameters nothing to
                     // apply to.
                     vyxl_primitive_attr_set_rnn_data_qparams(a, 2.f, 1.f);
                 });
             }, ok, unimpl},
            {"u8 weights scales of an unsupported mask", [&] {
                 const problem_t p = u8_problem(vyxl_vanilla_lstm);
                 return with_attr(p, [](vyxl_primitive_attr_t a) {
                     // Four scales of 1 under mask 8 on a u8 LSTM that is otherwise left as it is,
                     // so the mask is what the row tests.
                     const float s[4] = {1.f, 1.f, 1.f, 1.f};
                     vyxl_primitive_attr_set_rnn_weights_qparams(a, 4, 8, s);
                 });
             }, ok, unimpl},
            {"test mode with too few gate scales", [&] {
                 return with_attr(lstm, [](vyxl_primitive_attr_t a) {
                     // Two scales for an LSTM, which has four gates. The expected status is
                     // invalid arguments, not unimplemented as in the other attribute rows.
                     const float s[2] = {0.5f, 0.5f};
                     vyxl::impl::set_rnn_test_mode(a, s, 2, 1.f);
                 });
             }, ok, bad},
    };
    for (const row_t &r : rows) {
        const auto got = r.run();
        EXPECT_EQ(got.first, r.init) << r.name << ": descriptor init";
        // When init fails, the second status merely repeats the first, so comparing it would say
        // nothing about creation.
        if (got.first == vyxl_success) {
            EXPECT_EQ(got.second, r.create) << r.name << ": pd creation";
        }
    }
}

} // namespace
} // namespace rnn_test
