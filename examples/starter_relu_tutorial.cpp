// The life cycle of one primitive: a channels-last tensor described by tag
// and by strides, a ReLU from a source into a destination memory, and the
// result checked element by element against the host computation.
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "older_example_utils.hpp"

using namespace vyxl;

void getting_started_tutorial(engine::kind engine_kind) {
    engine eng(engine_kind, 0);
    stream engine_stream(eng);

    const int N = 1, H = 13, W = 13, C = 3;

    // Channels last: the element (n, c, h, w) lies at this offset.
    const int stride_N = H * W * C;
    const int stride_H = W * C;
    const int stride_W = C;
    const int stride_C = 1;
    auto offset = [=](int n, int h, int w, int c) {
        return n * stride_N + h * stride_H + w * stride_W + c * stride_C;
    };

    const int image_size = N * H * W * C;

    std::vector<float> image(image_size);
    for (int i = 0; i < image_size; ++i)
        image[i] = -std::cos(static_cast<float>(i) / 10.f);

    auto src_md = memory::desc({N, C, H, W}, memory::data_type::f32,
            vyxl_nhwc);

    auto alt_src_md = memory::desc({N, C, H, W}, memory::data_type::f32,
            {stride_N, stride_C, stride_H, stride_W});

    if (src_md != alt_src_md)
        throw std::string("memory descriptor initialization mismatch");

    auto src_mem = memory(src_md, eng);
    write_to_zelkvyx_memory(image.data(), src_mem);

    auto dst_mem = memory(src_md, eng);

    auto relu_d = eltwise_forward::desc(prop_kind::forward_inference,
            algorithm::eltwise_relu, src_md, 0.f, 0.f);
    auto relu_pd = eltwise_forward::primitive_desc(relu_d, eng);
    auto relu = eltwise_forward(relu_pd);

    relu.execute(engine_stream,
            {{VYXL_ARG_SRC, src_mem}, {VYXL_ARG_DST, dst_mem}});
    engine_stream.wait();

    std::vector<float> relu_image(image_size, 0);
    read_from_zelkvyx_memory(relu_image.data(), dst_mem);

    // The ReLU is exact: no tolerance, and a NaN never matches.
    for (int n = 0; n < N; ++n)
        for (int h = 0; h < H; ++h)
            for (int w = 0; w < W; ++w)
                for (int c = 0; c < C; ++c) {
                    const int off = offset(n, h, w, c);
                    const float expected = image[off] < 0 ? 0.f : image[off];
                    if (!(relu_image[off] == expected)) {
                        std::stringstream ss;
                        ss << "Unexpected output at index(" << n << ", " << c
                           << ", " << h << ", " << w << "): "
                           << "Expect " << expected << " "
                           << "Got " << relu_image[off];
                        throw ss.str();
                    }
                }
}

int main(int argc, char **argv) {
    return run_older_example([&]() {
        engine::kind engine_kind = parse_engine_kind(argc, argv, 0);
        getting_started_tutorial(engine_kind);
    });
}
