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
    // Canonical text of the whole content, for the primitive cache key.
    std::string key() const;
};

} // namespace lib
} // namespace vyxl

struct vyxl_primitive_attr {
    vyxl::lib::attr_t attr;
};

struct vyxl_post_ops {
    vyxl::lib::post_ops_t ops;
};

#endif
