// One 8-bit integer matmul created once with a run-time row count and
// executed for two row counts, with per-column output scales and source and
// destination zero points given only at execution and a fused ReLU.
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "example_utils.hpp"

using namespace vyxl;

using dt = memory::data_type;

const int number_of_runs = 1;

namespace {

// Uniform reals in [0, 1) from a freshly seeded generator.
void fill_uniform(std::vector<float> &v) {
    std::mt19937 gen;
    for (auto &e : v)
        e = static_cast<float>(gen()) * 0x1p-32f;
}

} // namespace

matmul::primitive_desc matmul_pd_create(
        int64_t K, int64_t N, const engine &eng) {
    const int64_t M = VYXL_RUNTIME_DIM_VAL;

    memory::desc a_md({M, K}, dt::u8, {K, 1});
    memory::desc b_md({K, N}, dt::s8, vyxl_format_tag_any);
    memory::desc c_md({M, N}, dt::u8, {N, 1});

    // Scales and zero points are known only at execution; the ReLU applies
    // before the destination zero point is added.
    primitive_attr attr;
    attr.set_output_scales(/* mask = */ 1 << 1, {VYXL_RUNTIME_F32_VAL});
    attr.set_zero_points(VYXL_ARG_SRC, /* mask = */ 0, {VYXL_RUNTIME_S32_VAL});
    attr.set_zero_points(VYXL_ARG_DST, /* mask = */ 0, {VYXL_RUNTIME_S32_VAL});
    post_ops po;
    po.append_eltwise(1.f, algorithm::eltwise_relu, 0.f, 0.f);
    attr.set_post_ops(po);

    matmul::desc matmul_d(a_md, b_md, c_md);
    return matmul::primitive_desc(matmul_d, attr, eng);
}

void prepare_input(memory &A_u8_mem, memory &sc_C_mem, memory &zp_A_mem,
        memory &zp_C_mem) {
    const auto a_desc = A_u8_mem.get_desc();
    const int64_t M = a_desc.data.dims[0];
    const int64_t K = a_desc.data.dims[1];
    const int64_t N = sc_C_mem.get_desc().data.dims[0];

    std::vector<uint8_t> A_u8(M * K);
    std::mt19937 gen;
    std::uniform_int_distribution<unsigned int> byte(0, 255);
    for (auto &a : A_u8)
        a = static_cast<uint8_t>(byte(gen));

    std::vector<float> sc_C(N);
    fill_uniform(sc_C);

    int32_t zp_A = 128, zp_C = 40;

    write_to_vyxl_memory(A_u8.data(), A_u8_mem);
    write_to_vyxl_memory(&zp_A, zp_A_mem);
    write_to_vyxl_memory(&zp_C, zp_C_mem);
    write_to_vyxl_memory(sc_C.data(), sc_C_mem);
}

// With the ReLU applied before the destination zero point, no output byte
// can lie below that zero point.
void sanity_check(memory &C_u8_mem, memory &zp_C_mem) {
    const auto c_desc = C_u8_mem.get_desc();
    const int64_t M = c_desc.data.dims[0];
    const int64_t N = c_desc.data.dims[1];
    int32_t zp_C = 0;
    std::vector<uint8_t> C_u8(M * N);

    read_from_vyxl_memory(C_u8.data(), C_u8_mem);
    read_from_vyxl_memory(&zp_C, zp_C_mem);

    for (int64_t i = 0; i < M * N; ++i)
        if (C_u8[i] < zp_C)
            throw std::logic_error(
                    "Smoke check failed."
                    "\n\tQuantized value is smaller than the zero point,"
                    "\n\twhich should not happen since ReLU was applied.");
}

void infer(const matmul &matmul_p, int64_t M, int64_t N, int64_t K,
        const memory &B_s8_mem, const engine &eng) {
    memory A_u8_mem({{M, K}, dt::u8, {K, 1}}, eng);
    memory zp_A_mem({{1}, dt::s32, {1}}, eng);
    memory zp_C_mem({{1}, dt::s32, {1}}, eng);
    memory sc_C_mem({{N}, dt::f32, {1}}, eng);

    prepare_input(A_u8_mem, sc_C_mem, zp_A_mem, zp_C_mem);

    memory C_u8_mem({{M, N}, dt::u8, {N, 1}}, eng);

    stream s(eng);
    for (int run = 0; run < number_of_runs; ++run)
        matmul_p.execute(s,
                {{VYXL_ARG_SRC, A_u8_mem}, {VYXL_ARG_WEIGHTS, B_s8_mem},
                        {VYXL_ARG_DST, C_u8_mem},
                        {VYXL_ARG_ATTR_OUTPUT_SCALES, sc_C_mem},
                        {VYXL_ARG_ATTR_ZERO_POINTS | VYXL_ARG_SRC, zp_A_mem},
                        {VYXL_ARG_ATTR_ZERO_POINTS | VYXL_ARG_DST, zp_C_mem}});
    s.wait();

    sanity_check(C_u8_mem, zp_C_mem);
}

void inference_int8_matmul(engine::kind engine_kind) {
    engine eng(engine_kind, 0);

    const int64_t K = 96;
    const int64_t N = 1000;
    auto matmul_pd = matmul_pd_create(K, N, eng);

    // The weights are prepared once, in the layout the primitive chose.
    std::vector<float> B_f32(K * N);
    fill_uniform(B_f32);

    memory B_s8_mem(matmul_pd.weights_desc(), eng);
    {
        stream s(eng);
        memory B_f32_mem({{K, N}, dt::f32, vyxl_ab}, eng);
        write_to_vyxl_memory(B_f32.data(), B_f32_mem);
        reorder(B_f32_mem, B_s8_mem).execute(s, B_f32_mem, B_s8_mem);
        s.wait();
    }

    matmul matmul_p(matmul_pd);

    for (const int64_t M : {1, 100})
        infer(matmul_p, M, N, K, B_s8_mem, eng);
}

int main(int argc, char **argv) {
    return handle_example_errors(
            inference_int8_matmul, parse_engine_kind(argc, argv, 0));
}
