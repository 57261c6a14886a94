// The VNNI form of the exact 8-bit GEMM, which gemm_s8x8s32_tiles chooses
// within the instruction-set limit, and the output step of gemm_s8x8s32.
#ifndef VYXL_CPU_KERNELS_GEMM_S8X8S32_COMMON_HPP
#define VYXL_CPU_KERNELS_GEMM_S8X8S32_COMMON_HPP

#include <cstdint>

#include "cpu/kernels/cvt.hpp"
#include "cpu/kernels/gemm_lowp.hpp"

namespace vyxl {
namespace lib {

// C = alpha * acc + beta * C + co for one tile; exact in int32 (wrapping)
// when alpha is 1 and beta is 0 or 1.
inline void int8_update_c(const int32_t *acc, int64_t ldacc, int64_t i0,
        int64_t j0, int64_t mb, int64_t nb, float alpha, float beta,
        int32_t *C, int64_t ldc, char offsetc, const int32_t *co) {
    const bool exact = alpha == 1.f && (beta == 0.f || beta == 1.f);
    for (int64_t i = 0; i < mb; ++i) {
        int32_t *c = C + (i0 + i) * ldc + j0;
        const int32_t *a = acc + i * ldacc;
        const uint32_t ro = co && offsetc == 'R' ? (uint32_t)co[i0 + i] : 0u;
        const uint32_t fo = co && offsetc == 'F' ? (uint32_t)co[0] : 0u;
        for (int64_t j = 0; j < nb; ++j) {
            uint32_t v = (uint32_t)a[j];
            const uint32_t off = fo + ro
                    + (co && offsetc == 'C' ? (uint32_t)co[j0 + j] : 0u);
            if (exact) {
                if (beta == 1.f) v += (uint32_t)c[j];
            } else {
                float r = alpha * (float)(int32_t)v;
                if (beta != 0.f) r = r + beta * (float)c[j];
                v = (uint32_t)cvt::from_f32<int32_t>(r);
            }
            c[j] = (int32_t)(v + off);
        }
    }
}

// gemm_s8x8s32_tiles on the VNNI dot-product instruction, for any zero
// points.
bool gemm_s8x8s32_vnni_tiles(bool a_is_signed, bool trans_a, bool trans_b,
        int64_t M, int64_t N, int64_t K, const void *A, int64_t lda,
        int32_t ao, const int8_t *B, int64_t ldb, int32_t bo,
        const gemm_tile_f<int32_t> &tile);

} // namespace lib
} // namespace vyxl

#endif
