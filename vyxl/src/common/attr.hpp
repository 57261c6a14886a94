// Primitive attributes and post-op chains as the library keeps them.
// Setters only store copies; a primitive decides at descriptor creation
// whether it supports what is set.
#ifndef VYXL_LIB_ATTR_HPP
#define VYXL_LIB_ATTR_HPP

#include <map>
#include <string>
#include <vector>

#include "utils.hpp"

namespace vyxl {
namespace lib {

struct scales_t {
    dim_t count = 1;
    int mask = 0;
    std::vector<float> values {1.f};
    bool runtime = false; // values come at execution (argument 513 ...)
    bool is_default() const;
    // Value for the (masked) linear index i; count 1 broadcasts.
    float at(dim_t i) const { return values[values.size() == 1 ? 0 : i]; }
};

struct zero_points_t {
    dim_t count = 1;
    int mask = 0;
    std::vector<int32_t> values {0};
    bool runtime = false;
    bool is_default() const;
};

struct post_op_t {
    int kind = 0; // vyxl_sum, vyxl_eltwise, vyxl_binary or vyxl_convolution
    struct {
        float scale = 1.f;
        int dt = 0; // undef: the destination's type
    } sum;
    struct {
        float scale = 1.f;
        int alg = 0;
        float alpha = 0.f, beta = 0.f;
    } eltwise;
    struct {
        int alg = 0;
        md_t src1_desc {};
    } binary;
    struct {
        int stride = 1; // 1 or 2: 3x3 kernel, padding 1
        int wei_dt = 0, bias_dt = 0, dst_dt = 0;
        dim_t count = 0;
        int mask = 0;
        std::vector<float> scales;
    } dw;
};

struct post_ops_t {
    std::vector<post_op_t> entries;
    int len() const { return (int)entries.size(); }
    int find(int kind, int start = 0) const;
};

// Argument id of the second source of binary entry `index` of a chain.
inline int binary_post_op_arg(int index) {
    return VYXL_ARG_ATTR_MULTIPLE_POST_OP(index) | VYXL_ARG_SRC_1;
}

// The features an attribute may use, one bit each. An implementation
// states the features it accepts as a mask of these bits; attr_check
// refuses every attribute that uses a feature outside the mask, and the
// implementation then checks only what is specific to it (counts and
// masks of per-channel values, the order of post-ops, ...).
enum attr_feature_t : uint32_t {
    attr_oscale_common = 1u << 0, // static output scales, mask 0
    attr_oscale_masked = 1u << 1, // static output scales along a mask
    attr_oscale_runtime = 1u << 2, // output scales given at execution
    // Static per-argument scales of argument 1 (source, first source),
    // 2 (second source), 33 (weights) and 17 (destination), and scales of
    // any argument given at execution.
    attr_scales_src0 = 1u << 3,
    attr_scales_src1 = 1u << 4,
    attr_scales_wei = 1u << 5,
    attr_scales_dst = 1u << 6,
    attr_scales_runtime = 1u << 7,
    // Zero points of the source, the weights and the destination, static
    // or given at execution.
    attr_zp_src_static = 1u << 8,
    attr_zp_wei_static = 1u << 9,
    attr_zp_dst_static = 1u << 10,
    attr_zp_src_runtime = 1u << 11,
    attr_zp_wei_runtime = 1u << 12,
    attr_zp_dst_runtime = 1u << 13,
    // Post-op entries by kind.
    attr_po_sum = 1u << 14,
    attr_po_eltwise = 1u << 15,
    attr_po_binary = 1u << 16,
    attr_po_dw = 1u << 17, // fused depthwise convolution
    // Recurrent quantization and the recurrent test mode.
    attr_rnn_data_qparams = 1u << 18,
    attr_rnn_weights_qparams = 1u << 19,
    attr_rnn_test_mode = 1u << 20,
    // Groups.
    attr_oscale_any
    = attr_oscale_common | attr_oscale_masked | attr_oscale_runtime,
    attr_zp_src = attr_zp_src_static | attr_zp_src_runtime,
    attr_zp_wei = attr_zp_wei_static | attr_zp_wei_runtime,
    attr_zp_dst = attr_zp_dst_static | attr_zp_dst_runtime,
    attr_po_chain = attr_po_sum | attr_po_eltwise | attr_po_binary,
    attr_po_any = attr_po_chain | attr_po_dw,
};

struct attr_t {
    scales_t output_scales;
    std::map<int, scales_t> scales; // per argument: 1, 2, 17, 33
    std::map<int, zero_points_t> zero_points; // per argument: 1, 17, 33
    post_ops_t post_ops;
    int scratchpad_mode = vyxl_scratchpad_mode_library;
    struct {
        bool set = false;
        float scale = 1.f, shift = 0.f;
    } rnn_data_qparams;
    struct {
        bool set = false;
        dim_t count = 1;
        int mask = 0;
        std::vector<float> scales {1.f};
    } rnn_weights_qparams;
    struct {
        bool set = false;
        std::vector<float> gate_scales;
        float cell_scale = 1.f;
    } rnn_test_mode;

    // Everything default (the scratchpad mode is not looked at).
    bool has_default_values() const;
    // The features (attr_feature_t bits) of everything not default.
    uint32_t features() const;
    // Canonical text of the whole content, for the primitive cache key.
    std::string key() const;
};

// 0 when attr uses no feature outside `accepted`, else 3.
status_t attr_check(const attr_t &attr, uint32_t accepted);

} // namespace lib
} // namespace vyxl

struct vyxl_primitive_attr {
    vyxl::lib::attr_t attr;
};

struct vyxl_post_ops {
    vyxl::lib::post_ops_t ops;
};

#endif
