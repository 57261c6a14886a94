// Block copies of the recurrent references and the u8 activation codes:
// codes round in the current rounding mode after clamping, as the
// library's quantization does.
#include <algorithm>
#include <cmath>

#include "core/utils.hpp"
#include "drivers/rnn/rnn.hpp"

namespace rnn {

void copy(int64_t rows, int64_t cols, int64_t ld_src, int64_t ld_dst,
        const float *src, float *dst, rnn_action_t action, bool saturate) {
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < cols; ++c) {
            float v = src[r * ld_src + c];
            if (action == action_sum) v += dst[r * ld_dst + c];
            if (saturate) v = std::isnan(v) ? 0.f : std::min(255.f, std::max(0.f, v));
            dst[r * ld_dst + c] = v;
        }
}

void data_q10n(int64_t rows, int64_t cols, int64_t ld, float *buf,
        float scale, float shift) {
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < cols; ++c) {
            float &x = buf[r * ld + c];
            float y = x * scale + shift;
            if (y > 255.f) y = 255.f;
            if (y < 0.f) y = 0.f;
            x = (float)mxcsr_cvt(y);
        }
}

void data_deq10n(int64_t rows, int64_t cols, int64_t ld, float *buf,
        float scale, float shift) {
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < cols; ++c) {
            float &q = buf[r * ld + c];
            q = (q - shift) / scale;
        }
}

} // namespace rnn
