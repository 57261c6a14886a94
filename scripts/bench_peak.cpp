// Single-precision multiply-add peak of this machine: every OpenMP thread runs
// independent multiply-add chains on the widest vectors the processor offers
// (256-bit FMA when present, 128-bit multiply and add otherwise). Prints one
// line "peak <GFLOP/s> <kind>" for scripts/bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <immintrin.h>
#include <omp.h>

namespace {

// Twelve accumulators cover the FMA latency on both FMA pipes; with the two
// constant operands they stay within the sixteen vector registers.
constexpr int chains = 12;

// Each chain step x = x * a + b keeps the values bounded (a < 1) so they
// neither overflow nor turn denormal.
__attribute__((target("avx2,fma"))) float fma_chains(long iters, float seed) {
    const __m256 a = _mm256_set1_ps(0.999f), b = _mm256_set1_ps(0.001f);
    __m256 x[chains];
    for (int c = 0; c < chains; ++c)
        x[c] = _mm256_set1_ps(seed + 0.01f * (float)c);
    for (long i = 0; i < iters; ++i)
#pragma GCC unroll 12
        for (int c = 0; c < chains; ++c)
            x[c] = _mm256_fmadd_ps(x[c], a, b);
    __m256 s = x[0];
    for (int c = 1; c < chains; ++c)
        s = _mm256_add_ps(s, x[c]);
    float out[8];
    _mm256_storeu_ps(out, s);
    return out[0];
}

float mul_add_chains(long iters, float seed) {
    const __m128 a = _mm_set1_ps(0.999f), b = _mm_set1_ps(0.001f);
    __m128 x[chains];
    for (int c = 0; c < chains; ++c)
        x[c] = _mm_set1_ps(seed + 0.01f * (float)c);
    for (long i = 0; i < iters; ++i)
#pragma GCC unroll 12
        for (int c = 0; c < chains; ++c)
            x[c] = _mm_add_ps(_mm_mul_ps(x[c], a), b);
    __m128 s = x[0];
    for (int c = 1; c < chains; ++c)
        s = _mm_add_ps(s, x[c]);
    return _mm_cvtss_f32(s);
}

} // namespace

int main() {
    __builtin_cpu_init();
    const bool has_fma = __builtin_cpu_supports("avx2")
            && __builtin_cpu_supports("fma");
    const int lanes = has_fma ? 8 : 4;
    const long iters = 40000000;
    const int reps = 5;
    double best = 1e30;
    float checksum = 0.f;
    int threads = 1;
    for (int r = 0; r <= reps; ++r) {
        double t = 0;
        float acc = 0.f;
#pragma omp parallel reduction(+ : t, acc)
        {
#pragma omp single
            threads = omp_get_num_threads();
            // Every thread starts together so the slowest one sets the time.
#pragma omp barrier
            const auto t0 = std::chrono::steady_clock::now();
            const float v = has_fma ? fma_chains(iters, 1.f + r)
                                    : mul_add_chains(iters, 1.f + r);
#pragma omp barrier
            const auto t1 = std::chrono::steady_clock::now();
            acc += v;
            if (omp_get_thread_num() == 0)
                t = std::chrono::duration<double>(t1 - t0).count();
        }
        checksum += acc;
        if (r > 0) best = std::min(best, t);
    }
    const double flops = 2.0 * lanes * chains * (double)iters * threads;
    // The checksum keeps the chains alive; it is never 0 for these seeds.
    if (checksum == 0.f) std::printf("peak: unexpected checksum\n");
    std::printf("peak %.1f %s %d\n", flops / best * 1e-9,
            has_fma ? "avx2-fma" : "sse-mul-add", threads);
    return 0;
}
