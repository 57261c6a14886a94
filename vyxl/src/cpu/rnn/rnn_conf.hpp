// What a recurrent primitive computes, settled once at descriptor creation:
// sizes, cell and direction, data types, attributes, the descriptors of
// every argument (format "any" resolved) and the plan of its workspace and
// scratchpad buffers.
#ifndef VYXL_CPU_RNN_RNN_CONF_HPP
#define VYXL_CPU_RNN_RNN_CONF_HPP

#include <algorithm>
#include <vector>

#include "common/attr.hpp"
#include "common/utils.hpp"

namespace vyxl {
namespace lib {
namespace rnn {

// The tensors of a recurrent primitive, in descriptor order; the diff
// counterpart of tensor k is k + n_tensors.
enum tensor_t {
    src_layer,
    src_iter,
    src_iter_c,
    weights_layer,
    weights_iter,
    weights_peephole,
    weights_projection,
    bias,
    dst_layer,
    dst_iter,
    dst_iter_c,
    n_tensors
};

inline int diff(int t) {
    return t + n_tensors;
}

// Execution-argument id of tensor t (or of its diff counterpart).
int arg_id(int t);

// A buffer of the plan: where it lives and its byte offset there.
struct region_t {
    bool in_workspace = false;
    size_t offset = 0;
    size_t bytes = 0;
};

// Buffers of the workspace and the scratchpad. Names follow the state they
// hold; per (layer, direction) slices are laid out as described at each.
struct plan_t {
    // Forward. The u8 pass keeps codes in hq, cell states in c and the
    // gate sums of one layer in acc; the f32 pass uses h, gates and c.
    region_t h; // [LH][D][T+2][N][ldh] states; slot 0 / T+1 initial
    region_t hq; // u8 codes, same shape as h
    region_t c; // [LH][D][T+2][N][DHC] cell states
    region_t gates; // [LG][D][T][N][G*DHC] activated gates
    region_t acc; // s32 [T][N][G*DHC] u8 gate sums of one layer
    region_t ht; // projection: [LG][D][T][N][DHC] hidden before projection
    region_t whb; // linear-before-reset: [LG][D][T][N][DHC] recurrent
                  // candidate part plus the extra bias row
    region_t lbr_s; // [N][3*DHC] recurrent products of one step
    region_t rh; // GRU: [N][ldh] reset state of one step
    region_t wpk; // weights_iter of one (layer, direction), packed for
                  // the steps' products (GRU: u and r, then the
                  // candidate), then weights_projection; backward:
                  // weights_iter^T for the steps, then weights_layer^T
    region_t wgk; // packed_grads: grad_rows rows of the gate gradients
                  // packed, then those rows of the layer input and of the
                  // previous states transposed
    region_t x; // gathered src_layer [T][N][SLC] (f32 or u8)
    region_t bias; // [L][D][GB][DHC] f32 (compensated for u8)
    region_t peep; // [L][D][3][DHC]
    region_t wl, wi, wp; // gathered weights, plain [L][D][K][cols]
    // Backward.
    region_t b; // [T][N][G*DHC] gate gradients of one layer
    region_t br; // linear-before-reset: [T][N][ldg] recurrent side
    region_t hr; // GRU: [T][N][DHC] reset states of one layer
    region_t dl; // [2][T][N][ldl] layer gradients, ping-pong
    region_t dh; // [2][N][ldh] state gradients, ping-pong
    region_t dc; // [2][N][DHC] cell-state gradients, ping-pong
    region_t dhid; // [N][DHC] gradient of the unprojected hidden value
    region_t dproj; // [T][N][DIC] gradients of the projected outputs
    region_t dhr; // GRU: [N][SIC]
    region_t dsrc; // [T][N][SLC] gradient of the network input
    region_t dwl, dwi, dwp; // gathered weight gradients
    region_t dbias; // [L][D][GB][DHC]
    region_t dpeep; // [L][D][3][DHC]
    size_t workspace_bytes = 0;
    size_t scratchpad_bytes = 0;
};

// How a weights tensor (or its gradient) is reached: directly as one
// row-major [K][cols] matrix per (layer, direction), or gathered into a
// plain copy in the scratchpad.
struct wview_t {
    bool present = false;
    bool direct = false;
    dim_t ld = 0; // row stride of the matrix (elements)
};

// Rows of the gate gradients (iterations by batch) in one chunk of the
// packed weight-gradient products: two K blocks of the AVX2 kernel.
constexpr dim_t grad_rows = 512;

struct conf_t {
    int cell = 0, prop = 0, direction = 0;
    int activation = 0; // vanilla cell
    float alpha = 0.f; // ReLU negative slope
    bool fwd = true, training = false, int8 = false;
    dim_t L = 0, D = 0, T = 0, N = 0, SLC = 0, SIC = 0, DHC = 0, DIC = 0;
    dim_t G = 0, GB = 0; // gates, bias rows
    dim_t ldh = 0; // row stride of the state buffers
    dim_t ldl = 0; // row stride of the layer-gradient buffers
    dim_t LH = 0, LG = 0; // layers kept in h/c and in gates/ht/whb
    bool lstm = false, gru = false, lbr = false, vanilla = false;
    bool peephole = false, projection = false;
    // f32 forward steps on the gate-grouped GEMM (512-bit or AVX2) with
    // weights_iter packed once a layer.
    bool packed_steps = false;
    // The forward's input products as well, from weights_layer packed in
    // the same buffer, where sgemm is OpenBLAS (whose sums there depend on
    // its thread count).
    bool packed_input = false;
    // Backward steps likewise on the gate-grouped GEMM, from weights_iter
    // (and weights_projection) packed once a layer for the products with
    // their transposes: the cells whose step is one product, and at AVX2
    // every cell.
    bool packed_bwd = false;
    // Under packed_bwd where sgemm is OpenBLAS (whose sums depend on its
    // thread count): the weight and input gradients' products on the
    // gate-grouped GEMM as well.
    bool packed_grads = false;
    // Row stride of the gate gradients (and the linear-before-reset
    // recurrent-side ones): G * DHC, off a multiple of 512 bytes under
    // packed_bwd so that the step products read them in place.
    dim_t ldg = 0;

    // Tensor descriptors, forward then diff (zero when absent).
    md_t md[2 * n_tensors];
    bool has(int t) const { return md[t].ndims > 0; }

    // Direct reach of the layer input (a [T*N][SLC] matrix).
    bool x_direct = false;
    dim_t x_ld = 0;
    wview_t w[2 * n_tensors]; // weights_layer / _iter / _projection slots

    // Test mode: linear gates and cell activation.
    bool test_mode = false;
    float gate_scales[4] = {1.f, 1.f, 1.f, 1.f};
    float cell_scale = 1.f;

    // u8: data scale and shift, 1 / (weights scale * data scale) per gate
    // column, and the weights scales themselves.
    float data_scale = 1.f, data_shift = 0.f;
    std::vector<float> wscales;
    std::vector<float> inv_scales;

    plan_t plan;

    // Input size of layer l's layer product (rows of weights_layer used):
    // layers above the first read the lower layer's dic outputs.
    dim_t k_layer(dim_t l) const { return l == 0 ? SLC : std::min(SLC, DIC); }
    // Direction slot of pass d runs left to right.
    bool l2r(dim_t d) const {
        return direction == vyxl_unidirectional_left2right || (D == 2 && d == 0);
    }
};

// Fills conf from the operation descriptor and the attributes: 0, 3 for a
// request the implementation does not serve, 2 for a malformed one.
status_t conf_init(conf_t &conf, const vyxl_rnn_desc_t &desc,
        const attr_t &attr);

} // namespace rnn
} // namespace lib
} // namespace vyxl

#endif
