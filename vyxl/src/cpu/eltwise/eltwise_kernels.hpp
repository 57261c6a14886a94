// Contiguous f32 loops of the kinds whose formulas vectorize: the scalar
// formula's operations, with the exponential, expm1, tanh, the logarithm
// and powers computed in vectors (see eltwise_vec.hpp), so a result differs
// from the scalar one only where the inner function's last bit does. Where
// the level has fused multiply-adds, the kinds whose formulas do not
// amplify that bit (tanh, the logistic, ELU, soft ReLU, swish and ln
// forward, ELU and soft ReLU backward) run on single-precision inner
// functions, within about 2.5 ulp of the correctly rounded formula; powers
// whose exponent is an odd multiple of 1/2 (up to 4.5), GELU-tanh and
// GELU-erf take at AVX2 a faster form whose rounding is checked, keeping
// the exact bits. Each
// call covers [0, n) of one dense buffer. False when the kind has no such
// loop. nt asks for the outputs to go around the caches where the loop
// has that form (AVX2: backward the cheapest kinds and the exponential,
// forward those or all but soft ReLU and the double-precision ones other
// than GELU-tanh), with the same bits.
#ifndef VYXL_CPU_ELTWISE_ELTWISE_KERNELS_HPP
#define VYXL_CPU_ELTWISE_ELTWISE_KERNELS_HPP

#include <cstdint>

namespace vyxl {
namespace lib {

// Which forward outputs go around the caches: none, the cheapest kinds',
// or all that can (a loop too slow to wait on memory on few threads only
// gains where many share it).
enum class eltwise_stream_t { none, cheap, all };

bool eltwise_fwd_vec(int alg, float alpha, float beta, const float *src,
        float *dst, int64_t n,
        eltwise_stream_t nt = eltwise_stream_t::none);
// The brain-float forward of the kinds that have a loop for it (GELU-tanh,
// at AVX2 with fused multiply-adds): buf's n widened values replaced by
// brain-float values in f32, the rounding of what eltwise_fwd_vec gives
// for them, bit for bit. False (buf untouched) where there is none.
bool eltwise_fwd_vec_bf16(int alg, float *buf, int64_t n);
// The brain-float forward of a kind without parameters (tanh, GELU-tanh,
// GELU-erf, logistic, exp)
// as a table of every pattern's result, at AVX2 with fused multiply-adds:
// entry b is what widening b, the loops above and rounding back give, bit
// for bit. Built on the first call (65536 results) and kept for the
// process; nullptr where the level or the kind has none.
const uint16_t *eltwise_bf16_table(int alg);
// dst[i] = table[src[i]] for n brain-float patterns (dst may be src); nt
// asks for non-temporal stores, fenced before the return.
void eltwise_bf16_lookup(const uint16_t *table, const uint16_t *src,
        uint16_t *dst, int64_t n, bool nt);
bool eltwise_bwd_vec(int alg, float alpha, float beta, const float *x,
        const float *dd, float *ds, int64_t n, bool nt = false);

// n brain-float bit patterns widened to f32, and n f32 values rounded to
// brain-float, bit for bit as the element conversions of the reorder (at
// the 512-bit level the rounding takes the processor's brain-float
// conversion where it has one). nt asks for non-temporal stores where the
// level's loop has them (narrowing at 512 bits, both at AVX2); the caller
// then fences (_mm_sfence) before the data is read elsewhere.
void eltwise_bf16_widen(const uint16_t *src, float *dst, int64_t n,
        bool nt = false);
void eltwise_bf16_narrow(const float *src, uint16_t *dst, int64_t n,
        bool nt = false);
// ReLU without a slope (alpha +0) on n brain-float values, bit for bit as
// widening, the f32 formula and rounding back give; dst may be src. nt
// asks for non-temporal stores where the level's loop has them (AVX2; the
// 512-bit loops of eltwise_avx512 have their own).
void eltwise_bf16_relu0(const uint16_t *src, uint16_t *dst, int64_t n,
        bool nt);

} // namespace lib
} // namespace vyxl

#endif
