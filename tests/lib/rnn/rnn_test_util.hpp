// Test support for the recurrent primitives: a small problem description,
// its tensors in plain logical order, a run of the library through the flat
// interface, a double-precision reference of the cells and a
// single-precision emulation of the u8 LSTM's quantization rules.
#ifndef TESTS_LIB_RNN_RNN_TEST_UTIL_HPP
#define TESTS_LIB_RNN_RNN_TEST_UTIL_HPP

#include <string>
#include <vector>

#include "vyxl.h"

namespace rnn_test {

using dim_t = vyxl_dim_t;

// Tensor indices, forward then diff (as the library's descriptor order).
enum {
    SRC_LAYER,
    SRC_ITER,
    SRC_ITER_C,
    WEI_LAYER,
    WEI_ITER,
    WEI_PEEP,
    WEI_PROJ,
    BIAS,
    DST_LAYER,
    DST_ITER,
    DST_ITER_C,
    NT
};
inline int DIFF(int t) {
    return t + NT;
}

// How the library's tensors are laid out.
enum class layout_t {
    plain, // tags; weights "any"
    strided, // data tensors with padded rows; weights transposed (gathered)
};

struct problem_t {
    int cell = vyxl_vanilla_rnn;
    int dir = vyxl_unidirectional_left2right;
    int prop = vyxl_forward_training;
    dim_t L = 1, T = 1, N = 2, SLC = 4, SIC = 4, DHC = 4, DIC = 4;
    bool peephole = false, projection = false;
    bool states = true; // initial and final states given
    int act = vyxl_eltwise_tanh;
    float alpha = 0.f;
    bool test_mode = false;
    layout_t layout = layout_t::plain;
    // u8 LSTM: data types of the iteration states and destinations (0:
    // absent state), per-output-channel weight scales.
    bool int8 = false;
    int src_iter_dt = vyxl_u8, dst_layer_dt = vyxl_u8, dst_iter_dt = vyxl_u8;
    bool per_oc = false;

    dim_t D() const { return dir >= vyxl_bidirectional_concat ? 2 : 1; }
    dim_t G() const {
        return cell == vyxl_vanilla_lstm ? 4 : cell == vyxl_vanilla_rnn ? 1 : 3;
    }
    dim_t GB() const { return G() + (cell == vyxl_lbr_gru); }
    bool lstm() const { return cell == vyxl_vanilla_lstm; }
    bool fwd() const { return prop != vyxl_backward; }
    bool has(int t) const;
    std::vector<dim_t> dims(int t) const;
    int dt(int t) const;
    // Test-mode scales.
    float gate_scale(int k) const { return 0.25f * (k + 1); }
    float cell_scale() const { return 1.25f; }
    // u8 quantization.
    float data_scale() const { return 63.f; }
    float data_shift() const { return 64.f; }
    float wscale(dim_t col) const {
        return per_oc ? 30.f + 0.5f * (float)col : 31.f;
    }
};

dim_t nelems(const std::vector<dim_t> &dims);

// Tensor contents in plain logical (row-major) order, by index.
struct data_t {
    std::vector<float> t[2 * NT];
};

// Inputs of a problem: f32 values on a 1/64 grid, u8 and s8 codes for the
// u8 LSTM; incoming gradients for backward problems.
data_t make_inputs(const problem_t &p, unsigned seed);

// Runs the library: fills out with the outputs (forward: the destination
// tensors; backward: the gradients, diff weights and bias starting from
// the values in `in`). The status of the first failing call.
vyxl_status_t run_library(const problem_t &p, const data_t &in, data_t &out,
        std::string &impl_name);

// Double-precision reference of the forward pass (and of the backward
// pass for backward problems), results rounded to float.
void reference(const problem_t &p, const data_t &in, data_t &out);

// Single-precision emulation of the u8 LSTM forward pass.
void emulate_u8(const problem_t &p, const data_t &in, data_t &out);

std::string describe(const problem_t &p);

// The CPU engine and a stream on it, shared by the tests of the process.
vyxl_engine_t test_engine();
vyxl_stream_t test_stream();

} // namespace rnn_test

#endif
