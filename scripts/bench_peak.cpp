// Multiply-add peaks of this machine, for scripts/bench: every OpenMP thread
// runs independent chains of the widest instructions the processor offers.
// Prints one line per peak, "<name> <Gop/s> <kind> <threads>":
//   peak       single-precision multiply-add (512-bit FMA, 256-bit FMA, or
//              128-bit multiply and add), in GFLOP/s;
//   peak_bf16  brain-float dot products into single precision (vdpbf16ps:
//              two products and two adds per lane), in GFLOP/s, when present;
//   peak_int8  8-bit dot products into 32-bit integers (vpdpbusd: four
//              products and four adds per lane), in GOP/s, when present.
#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdio>
#include <cstdlib>

#include <immintrin.h>
#include <omp.h>

namespace {

// Enough independent accumulators to cover the latency on every multiply-add
// pipe; with the constant operands they stay within the register file.
constexpr int chains = 12;
constexpr int chains512 = 24;

// The first lane of a vector (the reduction intrinsics draw a spurious
// warning from the compiler's headers).
__attribute__((target("avx512f"))) float lane0(__m512 v) {
    float out[16];
    _mm512_storeu_ps(out, v);
    return out[0];
}

// Each chain step x = x * a + b keeps the values bounded (a < 1) so they
// neither overflow nor turn denormal.
__attribute__((target("avx512f"))) float fma512_chains(long iters, float seed) {
    const __m512 a = _mm512_set1_ps(0.999f), b = _mm512_set1_ps(0.001f);
    __m512 x[chains512];
    for (int c = 0; c < chains512; ++c)
        x[c] = _mm512_set1_ps(seed + 0.01f * (float)c);
    for (long i = 0; i < iters; ++i)
#pragma GCC unroll 24
        for (int c = 0; c < chains512; ++c)
            x[c] = _mm512_fmadd_ps(x[c], a, b);
    __m512 s = x[0];
    for (int c = 1; c < chains512; ++c)
        s = _mm512_add_ps(s, x[c]);
    return lane0(s);
}

__attribute__((target("avx2,fma"))) float fma256_chains(long iters, float seed) {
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

// Brain-float dot products of small values: the sums grow by 2e-6 a step and
// stay far from overflow.
__attribute__((target("avx512f,avx512bf16"))) float bf16_chains(
        long iters, float seed) {
    const __m512bh a = (__m512bh)_mm512_set1_epi16(0x3b80); // 2^-8
    const __m512bh b = (__m512bh)_mm512_set1_epi16(0x3b80);
    __m512 x[chains512];
    for (int c = 0; c < chains512; ++c)
        x[c] = _mm512_set1_ps(seed + 0.01f * (float)c);
    for (long i = 0; i < iters; ++i)
#pragma GCC unroll 24
        for (int c = 0; c < chains512; ++c)
            x[c] = _mm512_dpbf16_ps(x[c], a, b);
    __m512 s = x[0];
    for (int c = 1; c < chains512; ++c)
        s = _mm512_add_ps(s, x[c]);
    return lane0(s);
}

// 8-bit dot products into wrapping 32-bit sums.
__attribute__((target("avx512f,avx512vnni"))) float int8_chains(
        long iters, float seed) {
    const __m512i a = _mm512_set1_epi8(3), b = _mm512_set1_epi8(-2);
    __m512i x[chains512];
    for (int c = 0; c < chains512; ++c)
        x[c] = _mm512_set1_epi32((int)seed + c);
    for (long i = 0; i < iters; ++i)
#pragma GCC unroll 24
        for (int c = 0; c < chains512; ++c)
            x[c] = _mm512_dpbusd_epi32(x[c], a, b);
    __m512i s = x[0];
    for (int c = 1; c < chains512; ++c)
        s = _mm512_add_epi32(s, x[c]);
    int out[16];
    _mm512_storeu_si512(out, s);
    return (float)out[0];
}

using chains_f = float (*)(long, float);

// Best rate over many short all-thread runs, in Gop/s, of a chain function
// whose every step does `ops_per_step` operations. Each run lasts a few
// milliseconds, as one run of the kernels measured against it does, and the
// best is kept, as their best is: on a machine whose cores other work takes
// now and then, long runs would almost all include a lost time slice and
// read a peak the kernels' best runs exceed. A run's rate is the sum of its
// threads' own rates, each timed from the run's start (the first thread out
// of the barrier) to its own end, so that a thread held up after the start
// is charged for it: on a shared host one core can run at half speed for
// seconds on end, and a rate set by the slowest thread then reads half the
// machine (15 threads read about 700 or 1330 Gop/s at random, runs a few
// seconds apart), while kernels that share out their work lose far less.
double measure(chains_f f, double ops_per_step, long iters, int &threads) {
    using clock = std::chrono::steady_clock;
    const int reps = 60;
    const int nthr = omp_get_max_threads();
    std::vector<clock::time_point> t0(nthr), t1(nthr);
    double best = 0;
    float checksum = 0.f;
    for (int r = 0; r <= reps; ++r) {
        float acc = 0.f;
        int n = 0;
#pragma omp parallel num_threads(nthr) reduction(+ : acc)
        {
            const int ithr = omp_get_thread_num();
#pragma omp single
            n = omp_get_num_threads();
            // Every thread starts together.
#pragma omp barrier
            t0[ithr] = clock::now();
            acc += f(iters, 1.f + r);
            t1[ithr] = clock::now();
        }
        threads = n;
        checksum += acc;
        const clock::time_point start
                = *std::min_element(t0.begin(), t0.begin() + n);
        double rate = 0;
        for (int i = 0; i < n; ++i)
            rate += 1.0 / std::chrono::duration<double>(t1[i] - start).count();
        if (r > 0) best = std::max(best, rate);
    }
    // The checksum keeps the chains alive; it is never 0 for these seeds.
    if (checksum == 0.f) std::printf("peak: unexpected checksum\n");
    return ops_per_step * (double)iters * best * 1e-9;
}

} // namespace

int main() {
    __builtin_cpu_init();
    // About 4 ms a run at 512 bits.
    const long iters = 1000000;
    int threads = 1;
    // Operations per step of each chain function: chains x lanes x 2.
    if (__builtin_cpu_supports("avx512f")) {
        const double g = measure(fma512_chains, 2.0 * 16 * chains512, iters,
                threads);
        std::printf("peak %.1f avx512-fma %d\n", g, threads);
    } else if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        const double g
                = measure(fma256_chains, 2.0 * 8 * chains, iters, threads);
        std::printf("peak %.1f avx2-fma %d\n", g, threads);
    } else {
        const double g
                = measure(mul_add_chains, 2.0 * 4 * chains, iters, threads);
        std::printf("peak %.1f sse-mul-add %d\n", g, threads);
    }
    if (__builtin_cpu_supports("avx512bf16")) {
        const double g
                = measure(bf16_chains, 4.0 * 16 * chains512, iters, threads);
        std::printf("peak_bf16 %.1f avx512-bf16-dot %d\n", g, threads);
    }
    if (__builtin_cpu_supports("avx512vnni")) {
        const double g
                = measure(int8_chains, 8.0 * 16 * chains512, iters, threads);
        std::printf("peak_int8 %.1f avx512-vnni-dot %d\n", g, threads);
    }
    return 0;
}
