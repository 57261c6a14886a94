// Two random 32-bit float matrices multiplied three ways: in 32-bit float as
// the reference, with dynamic quantization (scales and zero points passed at
// execution) and with static quantization (fixed at creation); both
// quantized products are compared with the reference by l2 norms.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <vector>

#include "example_utils.hpp"

using namespace vyxl;

using dt = memory::data_type;

engine eng(engine::kind::cpu, 0);

enum class q10n_scheme_t { dynamic, static_ };

namespace {

// Uniform reals in [low, high) from a freshly seeded generator, so that every
// fill starts from the same sequence.
void fill_uniform(std::vector<float> &v, float low, float high) {
    std::mt19937 gen;
    const float range = high - low;
    for (auto &e : v) {
        const float c = static_cast<float>(gen()) * 0x1p-32f;
        e = c * range + low;
    }
}

// A scale and a zero point that map the values into 1..127 (u8) or a scale
// that maps them into -126..126 (s8, zero point 0); printed as a report.
void derive_q10n_params(const char *message, const std::vector<float> &v,
        dt data_type, float &scale, int &zp) {
    const auto minmax = std::minmax_element(v.begin(), v.end());
    const float min = *minmax.first;
    const float max = *minmax.second;
    // Equal values would give a zero scale and an infinite inverse.
    const float range = max == min ? 1.f : max - min;

    if (data_type == dt::u8) {
        scale = range / 126;
        zp = static_cast<int>(127 - max / scale);
    } else {
        scale = range / 253;
        zp = 0;
    }

    printf("\tComputing q10n params for %s\n"
           "\t\tData type: %s\n"
           "\t\tScale:%.3g (inverse scale:%.3g)\n"
           "\t\tZero point:%d\n\n",
            message, data_type == dt::u8 ? "uint8_t" : "int8_t", scale,
            1 / scale, zp);
}

} // namespace

// Quantizes a row-major 32-bit float matrix into out by a reorder that
// multiplies by 1 / scale and adds the zero point.
void quantize(q10n_scheme_t q10n_scheme, const std::vector<float> &X_f32,
        float scale, int zero_point, memory &X_int_m) {
    float inv_scale = 1 / scale;

    stream s(eng);

    memory::desc x_int_md = X_int_m.get_desc();
    const auto &dims = x_int_md.data.dims;

    memory::desc x_f32_md({dims[0], dims[1]}, dt::f32, {dims[1], 1});
    memory X_f32_m(x_f32_md, eng, const_cast<float *>(X_f32.data()));

    const bool is_dynamic = q10n_scheme == q10n_scheme_t::dynamic;

    primitive_attr q10n_attr;
    q10n_attr.set_output_scales(
            0, {is_dynamic ? VYXL_RUNTIME_F32_VAL : inv_scale});
    q10n_attr.set_zero_points(
            VYXL_ARG_DST, 0, {is_dynamic ? VYXL_RUNTIME_S32_VAL : zero_point});

    reorder::primitive_desc q10n_pd(eng, x_f32_md, eng, x_int_md, q10n_attr);
    if (is_dynamic) {
        memory scale_m({{1}, dt::f32, {1}}, eng, &inv_scale);
        memory zp_m({{1}, dt::s32, {1}}, eng, &zero_point);
        reorder(q10n_pd).execute(s,
                {{VYXL_ARG_SRC, X_f32_m}, {VYXL_ARG_DST, X_int_m},
                        {VYXL_ARG_ATTR_OUTPUT_SCALES, scale_m},
                        {VYXL_ARG_ATTR_ZERO_POINTS | VYXL_ARG_DST, zp_m}});
    } else {
        reorder(q10n_pd).execute(
                s, {{VYXL_ARG_SRC, X_f32_m}, {VYXL_ARG_DST, X_int_m}});
    }

    s.wait();
}

// The 32-bit float reference product C = A * B.
void f32_matmul_compute(int64_t M, int64_t N, int64_t K,
        const std::vector<float> &A_f32, const std::vector<float> &B_f32,
        std::vector<float> &C_f32) {
    memory::desc a_md({M, K}, dt::f32, {K, 1});
    memory::desc b_md({K, N}, dt::f32, {N, 1});
    memory::desc c_md({M, N}, dt::f32, {N, 1});
    memory A_f32_m(a_md, eng, const_cast<float *>(A_f32.data()));
    memory B_f32_m(b_md, eng, const_cast<float *>(B_f32.data()));
    memory C_f32_m(c_md, eng, C_f32.data());

    matmul::desc matmul_d(a_md, b_md, c_md);
    matmul::primitive_desc matmul_pd(matmul_d, eng);
    matmul matmul_p(matmul_pd);

    stream s(eng);
    matmul_p.execute(s,
            {{VYXL_ARG_SRC, A_f32_m}, {VYXL_ARG_WEIGHTS, B_f32_m},
                    {VYXL_ARG_DST, C_f32_m}});
    s.wait();
}

// Quantizes A and B with parameters derived from the data, multiplies them
// into 32-bit float with the scales and the zero point given at execution,
// then quantizes the product with parameters derived from it.
void dynamic_q10n_matmul(int64_t M, int64_t N, int64_t K,
        const std::vector<float> &A_f32, const std::vector<float> &B_f32,
        std::vector<uint8_t> &C_u8, float &C_scale, int &C_zero_point) {
    stream s(eng);

    float A_scale, B_scale;
    int A_zero_point, B_zero_point;
    derive_q10n_params("A", A_f32, dt::u8, A_scale, A_zero_point);
    derive_q10n_params("B", B_f32, dt::s8, B_scale, B_zero_point);

    std::vector<uint8_t> A_u8(M * K, 0);
    memory::desc a_u8_md({M, K}, dt::u8, {K, 1});
    memory A_u8_m(a_u8_md, eng, A_u8.data());
    quantize(q10n_scheme_t::dynamic, A_f32, A_scale, A_zero_point, A_u8_m);

    std::vector<int8_t> B_s8(K * N, 0);
    memory::desc b_s8_md({K, N}, dt::s8, {N, 1});
    memory B_s8_m(b_s8_md, eng, B_s8.data());
    quantize(q10n_scheme_t::dynamic, B_f32, B_scale, 0, B_s8_m);

    std::vector<float> C_f32(M * N, 0);
    memory::desc c_f32_md({M, N}, dt::f32, {N, 1});
    memory C_f32_m(c_f32_md, eng, C_f32.data());

    primitive_attr matmul_attr;
    matmul_attr.set_output_scales(0, {VYXL_RUNTIME_F32_VAL});
    matmul_attr.set_zero_points(VYXL_ARG_SRC, 0, {VYXL_RUNTIME_S32_VAL});

    matmul::desc matmul_d(a_u8_md, b_s8_md, c_f32_md);
    matmul::primitive_desc matmul_pd(matmul_d, matmul_attr, eng);
    matmul matmul_p(matmul_pd);

    float output_scale = A_scale * B_scale;
    memory output_scales_m({{1}, dt::f32, {1}}, eng, &output_scale);
    memory zp_A_m({{1}, dt::s32, {1}}, eng, &A_zero_point);

    matmul_p.execute(s,
            {{VYXL_ARG_SRC, A_u8_m}, {VYXL_ARG_WEIGHTS, B_s8_m},
                    {VYXL_ARG_DST, C_f32_m},
                    {VYXL_ARG_ATTR_OUTPUT_SCALES, output_scales_m},
                    {VYXL_ARG_ATTR_ZERO_POINTS | VYXL_ARG_SRC, zp_A_m}});
    s.wait();

    derive_q10n_params("C", C_f32, dt::u8, C_scale, C_zero_point);

    memory C_u8_m({{M, N}, dt::u8, {N, 1}}, eng, C_u8.data());
    quantize(q10n_scheme_t::dynamic, C_f32, C_scale, C_zero_point, C_u8_m);
}

// Quantizes A and B with the given parameters and computes the 8-bit product
// directly, every scale and zero point fixed at creation.
void static_q10n_matmul(int64_t M, int64_t N, int64_t K,
        const std::vector<float> &A_f32, const std::vector<float> &B_f32,
        float A_scale, int A_zero_point, float B_scale, float C_scale,
        int C_zero_point, std::vector<uint8_t> &C_u8) {
    stream s(eng);

    std::vector<uint8_t> A_u8(M * K, 0);
    memory::desc a_u8_md({M, K}, dt::u8, {K, 1});
    memory A_u8_m(a_u8_md, eng, A_u8.data());
    quantize(q10n_scheme_t::static_, A_f32, A_scale, A_zero_point, A_u8_m);

    std::vector<int8_t> B_s8(K * N, 0);
    memory::desc b_s8_md({K, N}, dt::s8, {N, 1});
    memory B_s8_m(b_s8_md, eng, B_s8.data());
    quantize(q10n_scheme_t::static_, B_f32, B_scale, 0, B_s8_m);

    memory::desc c_u8_md({M, N}, dt::u8, {N, 1});
    memory C_u8_m(c_u8_md, eng, C_u8.data());

    primitive_attr matmul_attr;
    matmul_attr.set_output_scales(0, {A_scale * B_scale / C_scale});
    matmul_attr.set_zero_points(VYXL_ARG_SRC, 0, {A_zero_point});
    matmul_attr.set_zero_points(VYXL_ARG_DST, 0, {C_zero_point});

    matmul::desc matmul_d(a_u8_md, b_s8_md, c_u8_md);
    matmul::primitive_desc matmul_pd(matmul_d, matmul_attr, eng);
    matmul matmul_p(matmul_pd);

    matmul_p.execute(s,
            {{VYXL_ARG_SRC, A_u8_m}, {VYXL_ARG_WEIGHTS, B_s8_m},
                    {VYXL_ARG_DST, C_u8_m}});
    s.wait();
}

namespace {

// Relative l2 distance of the dequantized result from the reference.
bool check_l2_accuracy(const std::vector<float> &C_f32_ref,
        const std::vector<uint8_t> &C_u8, float C_scale, int C_zero_point,
        float threshold) {
    double sum_diff2 = 0;
    double sum_ref2 = 0;
    for (size_t i = 0; i < C_f32_ref.size(); ++i) {
        const float ref = C_f32_ref[i];
        const float got = static_cast<float>(C_u8[i] - C_zero_point) * C_scale;
        const float diff = ref - got;
        sum_diff2 += diff * diff;
        sum_ref2 += ref * ref;
    }

    const double l2_diff = std::sqrt(sum_diff2);
    const double l2_ref = std::sqrt(sum_ref2);
    const double relative_error = l2_diff / l2_ref;
    const bool ok = l2_diff <= l2_ref * static_cast<double>(threshold);

    printf("\tComparison (using l2-norms)\n"
           "\t\tReference matrix:%g\n"
           "\t\tError:%g\n"
           "\t\tRelative error:%g\n"
           "\nAccuracy check: %s\n\n",
            l2_ref, l2_diff, relative_error, ok ? "OK" : "FAILED");

    return ok;
}

} // namespace

void compare_f32_and_quantized_matmuls() {
    const int64_t M = 10, N = 20, K = 30;

    std::vector<float> A_f32(M * K, 0);
    std::vector<float> B_f32(K * N, 0);
    std::vector<float> C_f32(M * N, 0);
    fill_uniform(A_f32, -2.f, 1.4f);
    fill_uniform(B_f32, -1.f, 1.f);

    f32_matmul_compute(M, N, K, A_f32, B_f32, C_f32);

    puts("# DYNAMIC quantization\n");
    {
        std::vector<uint8_t> C_u8_dynamic_q10n(M * N, 0);
        float C_scale;
        int C_zero_point;
        dynamic_q10n_matmul(M, N, K, A_f32, B_f32, C_u8_dynamic_q10n, C_scale,
                C_zero_point);
        if (!check_l2_accuracy(
                    C_f32, C_u8_dynamic_q10n, C_scale, C_zero_point, 0.03f))
            throw std::logic_error("Dynamic quantization accuracy failed.");
    }

    puts("# STATIC quantization\n");
    {
        std::vector<uint8_t> C_u8_static_q10n(M * N, 0);
        // Derived from the reference here only to keep the tutorial short:
        // real applications take them from calibration.
        float C_scale;
        int C_zero_point;
        derive_q10n_params(
                "C\n\t*******************************************************"
                "\n\t* NOTE: These computation do not happen in real world *"
                "\n\t*       applications and used here solely to simplify *"
                "\n\t*       the example.                                  *"
                "\n\t*       Please refer to the example source code for   *"
                "\n\t*       more information.                             *"
                "\n\t*******************************************************",
                C_f32, dt::u8, C_scale, C_zero_point);

        static_q10n_matmul(M, N, K, A_f32, B_f32, 0.0265625f, 75, 0.0078125f,
                C_scale, C_zero_point, C_u8_static_q10n);
        if (!check_l2_accuracy(
                    C_f32, C_u8_static_q10n, C_scale, C_zero_point, 0.04f))
            throw std::logic_error("Static quantization accuracy failed.");
    }
}

int main() {
    return handle_example_errors(
            {engine::kind::cpu}, compare_f32_and_quantized_matmuls);
}
