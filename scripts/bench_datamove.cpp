// Throughput of the library's data movement (reorders, the dense
// element-wise forward, softmax) against a parallel memory copy moving the
// same bytes (half the bytes read plus written), both started with none of
// their bytes in the caches, so that the copy runs at memory speed as the
// row's own data do on first use; of its brain-float and 8-bit
// matmul against its f32 matmul, and of vyxl_sgemm against OpenBLAS called
// directly, each yardstick measured in the same run, interleaved with its
// figure. --max-isa=<name> limits the library's instruction set first
// (avx2, avx512_core, avx512_core_vnni, avx512_core_bf16). Built and run by
// scripts/bench.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <cblas.h>
#include <omp.h>

#include "bench_copy.hpp"
#include "vyxl.h"

namespace {

// Wall time from a monotonic clock, so a change of the system time cannot give a negative or
// inflated run. The indirect call through std::function is paid once per run, not per element.
double seconds(const std::function<void()> &f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(t1 - t0).count();
}

// Reads a buffer far larger than the caches (the host's may be larger than
// what the machine reports), so that the next timed run finds none of its
// bytes there; dirty lines are written back during the read, not inside the
// next run.
class cache_evictor_t {
public:
    // 512 MiB in 8-byte elements: 536,870,912 / 8 = 67,108,864 of them.
    cache_evictor_t() : n_(((size_t)512 << 20) / sizeof(int64_t)) {
        // std::aligned_alloc wants a size that is a multiple of the alignment; 512 MiB is one of
        // 64. The alignment also makes every eighth element the start of a cache line.
        buf_ = (int64_t *)std::aligned_alloc(64, n_ * sizeof(int64_t));
        if (!buf_) std::exit(1);
#pragma omp parallel for schedule(static)
        // The writes give each page memory of its own. Pages merely allocated could all be read
        // from one shared zero page, and such reads would push little out of the caches.
        for (int64_t i = 0; i < (int64_t)n_; ++i)
            buf_[i] = i;
    }
    // The object owns buf_ through a raw pointer, so it must not be copied; best_pair holds the
    // single instance.
    ~cache_evictor_t() { std::free(buf_); }
    void operator()() {
        int64_t sum = 0;
#pragma omp parallel for schedule(static) reduction(+ : sum)
        // Eight 8-byte elements make one 64-byte line, so a single load per line brings the whole
        // buffer through the caches.
        for (int64_t i = 0; i < (int64_t)n_; i += 8)
            sum += buf_[i];
        // The volatile store makes the sum observable; without it the compiler could drop the read
        // loop, and nothing would be evicted.
        sink_ = sum;
    }

private:
    size_t n_;
    int64_t *buf_;
    volatile int64_t sink_ = 0;
};

// Best times of a figure and of its yardstick, run alternately so that both
// see the same machine load; with `cold`, each timed run starts with the
// caches emptied.
std::pair<double, double> best_pair(int reps, const std::function<void()> &f,
        const std::function<void()> &yardstick, bool cold = true) {
    // Built on the first call and kept until exit, so the 512 MiB are allocated and filled once.
    // This happens even when that first call passes cold as false.
    static cache_evictor_t evict;
    // One untimed run of each takes the one-off costs, such as page faults on fresh buffers and
    // the start of the OpenMP threads, out of the timings.
    f();
    yardstick();
    // Larger than any real run, so the first timed run replaces it. With reps of 0 both would be
    // returned as they stand.
    double bf = 1e30, by = 1e30;
    for (int r = 0; r < reps; ++r) {
        // Eviction stays outside seconds(), so its cost is in neither time.
        if (cold) evict();
        bf = std::min(bf, seconds(f));
        // Needed a second time because the two sides may share data: the reorder rows read the
        // same source buffer as their copy, which would otherwise find it already cached by f.
        if (cold) evict();
        by = std::min(by, seconds(yardstick));
    }
    return {bf, by};
}

// A figure against the faster of the two copies of `bytes` bytes (see
// bench_copy.hpp), all three from cold caches.
std::pair<double, double> against_copy(int reps,
        const std::function<void()> &f, char *dst, const char *src,
        size_t bytes) {
    // The figure runs beside each kind of copy, so it is timed 2 * reps times while each copy is
    // timed reps times. With reps of 10 that is 20 timed and 2 untimed runs of f.
    const auto cached = best_pair(reps, f, [&] {
        bench_copy::parallel_copy(dst, src, bytes, false);
    });
    const auto streamed = best_pair(reps, f, [&] {
        bench_copy::parallel_copy(dst, src, bytes, true);
    });
    // Each side keeps its best time independently: with figures of 9 and 8 ms and copies of 7 and
    // 6 ms the result is {8, 6}.
    return {std::min(cached.first, streamed.first),
            std::min(cached.second, streamed.second)};
}

// Ends the process on failure, so callers use the handles and descriptors they asked for without
// testing them again. std::exit runs no destructors of local objects; whatever is open at that
// point is left to the system.
void check(vyxl_status_t st, const char *what) {
    if (st != vyxl_success) {
        std::fprintf(stderr, "bench: %s failed (%s)\n", what,
                vyxl_status2str(st));
        std::exit(1);
    }
}

// Whoever receives this destroys all three handles. The buffers behind src and dst stay with the
// caller of make_reorder.
struct reorder_bench_t {
    vyxl_primitive_t prim = nullptr;
    vyxl_memory_t src = nullptr, dst = nullptr;
};

// Tags and data types come in as int and are cast back for the library. The rank is fixed at 4, so
// dims needs four entries and both tags must describe four-dimensional layouts.
reorder_bench_t make_reorder(vyxl_engine_t eng, const vyxl_dims_t dims,
        int stag, int sdt, int dtag, int ddt, float scale, void *src_buf,
        void *dst_buf) {
    vyxl_memory_desc_t smd, dmd;
    check(vyxl_memory_desc_init_by_tag(&smd, 4, dims, (vyxl_data_type_t)sdt,
                  (vyxl_format_tag_t)stag),
            "source descriptor");
    check(vyxl_memory_desc_init_by_tag(&dmd, 4, dims, (vyxl_data_type_t)ddt,
                  (vyxl_format_tag_t)dtag),
            "destination descriptor");
    vyxl_primitive_attr_t attr;
    check(vyxl_primitive_attr_create(&attr), "attributes");
    // A scale of exactly 1 sets nothing, so rows that only change layout or type are built from
    // default attributes and do not time a multiplication by 1.
    if (scale != 1.f)
        check(vyxl_primitive_attr_set_output_scales(attr, 1, 0, &scale),
                "output scales");
    vyxl_primitive_desc_t pd;
    check(vyxl_reorder_primitive_desc_create(&pd, &smd, eng, &dmd, eng, attr),
            "reorder descriptor");
    reorder_bench_t r;
    check(vyxl_primitive_create(&r.prim, pd), "reorder primitive");
    check(vyxl_memory_create(&r.src, &smd, eng, src_buf), "source memory");
    check(vyxl_memory_create(&r.dst, &dmd, eng, dst_buf), "destination memory");
    // Both serve only to build the primitive; execution needs just the three handles returned.
    vyxl_primitive_desc_destroy(pd);
    vyxl_primitive_attr_destroy(attr);
    return r;
}

// A memory of the given layout over buf (null: the library allocates).
vyxl_memory_t make_mem(vyxl_engine_t eng, int nd, const vyxl_dim_t *dims,
        int dt, int tag, void *buf) {
    // nd and tag have to agree: vyxl_ab goes with two dimensions, vyxl_abcd with four.
    vyxl_memory_desc_t md;
    check(vyxl_memory_desc_init_by_tag(&md, nd, dims, (vyxl_data_type_t)dt,
                  (vyxl_format_tag_t)tag),
            "descriptor");
    vyxl_memory_t m;
    check(vyxl_memory_create(&m, &md, eng, buf ? buf : VYXL_MEMORY_ALLOCATE),
            "memory");
    return m;
}

// Small integers as the bits of data type dt (exact in every type).
void fill_small(vyxl_memory_t m, int dt, size_t n, int seed) {
    void *p;
    check(vyxl_memory_get_data_handle(m, &p), "data handle");
#pragma omp parallel for schedule(static)
    // The loop writes n elements back to back, which reaches the whole tensor because the callers
    // use the plain layouts vyxl_ab and vyxl_abcd and pass the product of the dimensions.
    for (int64_t i = 0; i < (int64_t)n; ++i) {
        // The remainder is 0 to 8, so v runs from -4 to 4. With seed 1, i = 0 gives 1 - 4 = -3 and
        // i = 1 gives 8 - 4 = 4. As 7 and 9 share no factor, any nine neighbours hold all nine
        // values.
        const int v = (int)((i * 7 + seed) % 9) - 4;
        switch (dt) {
            case vyxl_f32: ((float *)p)[i] = (float)v; break;
            case vyxl_bf16: {
                const float f = (float)v;
                uint32_t u;
                // bf16 is the upper half of an f32: 1.0f is 0x3F800000 and becomes 0x3F80. The
                // bits dropped are zero for such small integers, so truncation loses nothing.
                // memcpy reads the bits without breaking the aliasing rules.
                std::memcpy(&u, &f, 4);
                ((uint16_t *)p)[i] = (uint16_t)(u >> 16);
                break;
            }
            // An unsigned byte cannot hold the negative half, so the range is shifted to 0 to 8.
            case vyxl_u8: ((uint8_t *)p)[i] = (uint8_t)(v + 4); break;
            // Any other type is written as one signed byte per element, which suits vyxl_s8; a
            // wider type needs a case of its own.
            default: ((int8_t *)p)[i] = (int8_t)v; break;
        }
    }
}

// name is borrowed, not copied, and has to outlive the struct; the callers pass string literals.
struct matmul_bench_t {
    const char *name;
    vyxl_primitive_t prim = nullptr;
    vyxl_memory_t src = nullptr, wei = nullptr, dst = nullptr;
};

matmul_bench_t make_matmul(vyxl_engine_t eng, const char *name, int n,
        int sdt, int wdt, int ddt) {
    matmul_bench_t b;
    b.name = name;
    const vyxl_dims_t dims = {n, n};
    // The null buffer leaves the storage to the library, so destroying the memories in
    // bench_matmul is all the cleanup the matrices need. The destination is not filled, since the
    // product overwrites it.
    b.src = make_mem(eng, 2, dims, sdt, vyxl_ab, nullptr);
    b.wei = make_mem(eng, 2, dims, wdt, vyxl_ab, nullptr);
    b.dst = make_mem(eng, 2, dims, ddt, vyxl_ab, nullptr);
    fill_small(b.src, sdt, (size_t)n * n, 1);
    fill_small(b.wei, wdt, (size_t)n * n, 2);
    // Taking the descriptors from the memories themselves makes the primitive match the layouts
    // that the data were created with. The pointers are borrowed and are not destroyed here.
    const vyxl_memory_desc_t *s, *w, *d;
    vyxl_memory_get_memory_desc(b.src, &s);
    vyxl_memory_get_memory_desc(b.wei, &w);
    vyxl_memory_get_memory_desc(b.dst, &d);
    vyxl_matmul_desc_t od;
    check(vyxl_matmul_desc_init(&od, s, w, nullptr, d), "matmul descriptor");
    vyxl_primitive_desc_t pd;
    check(vyxl_primitive_desc_create(&pd, &od, nullptr, eng, nullptr),
            "matmul primitive descriptor");
    check(vyxl_primitive_create(&b.prim, pd), "matmul primitive");
    vyxl_primitive_desc_destroy(pd);
    return b;
}

// The brain-float and 8-bit matmul beside the f32 one, all n x n x n, run
// in turn; the best time of each.
void bench_matmul(vyxl_engine_t eng, vyxl_stream_t strm, int n, int reps) {
    // The f32 entry has to stay first: best[0] is the yardstick for every ratio printed below.
    matmul_bench_t m[] = {
            make_matmul(eng, "f32", n, vyxl_f32, vyxl_f32, vyxl_f32),
            make_matmul(eng, "bf16 x bf16 -> f32", n, vyxl_bf16, vyxl_bf16,
                    vyxl_f32),
            make_matmul(eng, "u8 x s8 -> s32", n, vyxl_u8, vyxl_s8, vyxl_s32),
    };
    double best[3] = {1e30, 1e30, 1e30};
    // Round 0 is an untimed warm-up, so reps of 5 means six rounds. Going through all three types
    // within a round spreads a change in machine load over them. Nothing is evicted between runs.
    for (int r = 0; r <= reps; ++r)
        for (int i = 0; i < 3; ++i) {
            const vyxl_exec_arg_t args[3] = {{VYXL_ARG_SRC, m[i].src},
                    {VYXL_ARG_WEIGHTS, m[i].wei}, {VYXL_ARG_DST, m[i].dst}};
            const double t = seconds([&] {
                check(vyxl_primitive_execute(m[i].prim, strm, 3, args),
                        "matmul");
            });
            if (r > 0) best[i] = std::min(best[i], t);
        }
    // One multiplication and one addition per inner step. Starting from 2.0 keeps the whole
    // product in double; in int, 4096 * 4096 * 4096 = 2^36 would overflow.
    const double ops = 2.0 * n * n * (double)n;
    for (int i = 0; i < 3; ++i) {
        // A ratio above 1 means faster than f32, whose own row reads 1.00. Integer operations are
        // counted like floating-point ones, so the rates compare directly.
        std::printf("matmul %d %-20s %8.1f GFLOP/s, ratio to f32 %.2f\n", n,
                m[i].name, ops / best[i] * 1e-9, best[0] / best[i]);
        vyxl_primitive_destroy(m[i].prim);
        vyxl_memory_destroy(m[i].src);
        vyxl_memory_destroy(m[i].wei);
        vyxl_memory_destroy(m[i].dst);
    }
}

// The dense element-wise forward over a 64 Mi-element tensor of type dt
// against a copy of the same bytes.
void bench_eltwise(vyxl_engine_t eng, vyxl_stream_t strm, int alg, int dt,
        float alpha, float beta, const char *name, char *copy_src,
        char *copy_dst, int reps) {
    const vyxl_dims_t dims = {16, 64, 128, 128};
    const size_t n = 16 * 64 * 128 * 128;
    vyxl_memory_t src = make_mem(eng, 4, dims, dt, vyxl_abcd, nullptr);
    vyxl_memory_t dst = make_mem(eng, 4, dims, dt, vyxl_abcd, nullptr);
    fill_small(src, dt, n, 3);
    const vyxl_memory_desc_t *md;
    vyxl_memory_get_memory_desc(src, &md);
    // 67,108,864 bytes for f32 and half of that for bf16. The copy buffers passed in must hold at
    // least this much; main's hold exactly the f32 size.
    const size_t bytes = vyxl_memory_desc_get_size(md);
    vyxl_eltwise_desc_t ed;
    check(vyxl_eltwise_forward_desc_init(&ed, vyxl_forward_inference,
                  (vyxl_alg_kind_t)alg, md, alpha, beta),
            "eltwise descriptor");
    vyxl_primitive_desc_t pd;
    check(vyxl_primitive_desc_create(&pd, &ed, nullptr, eng, nullptr),
            "eltwise primitive descriptor");
    vyxl_primitive_t prim;
    check(vyxl_primitive_create(&prim, pd), "eltwise primitive");
    const char *impl = nullptr;
    // The text naming the chosen implementation is obtained from pd, so pd is kept until the row
    // is printed instead of being destroyed right after the primitive is created.
    vyxl_primitive_desc_query(pd, vyxl_query_impl_info_str, 0, &impl);
    const vyxl_exec_arg_t args[2] = {{VYXL_ARG_SRC, src}, {VYXL_ARG_DST, dst}};
    const auto t = against_copy(reps, [&] {
        check(vyxl_primitive_execute(prim, strm, 2, args), "eltwise");
    }, copy_dst, copy_src, bytes);
    // The rate counts bytes read plus bytes written: a 64 MiB copy in 10 ms shows as 13.4 GB/s.
    // The ratio is copy time over figure time, so above 1 the primitive beats the copy.
    std::printf("eltwise %-37s %6.2f ms, memcpy %6.2f ms (%.1f GB/s), "
                "ratio %.2f (%s)\n",
            name, t.first * 1e3, t.second * 1e3, 2 * bytes / t.second * 1e-9,
            t.second / t.first, impl);
    vyxl_primitive_destroy(prim);
    vyxl_primitive_desc_destroy(pd);
    vyxl_memory_destroy(src);
    vyxl_memory_destroy(dst);
}

// Softmax or logsoftmax along the rows of 4096 x 4096 f32, forward
// (reads and writes the tensor once) or backward (reads the destination
// and its gradient, writes one), against a copy of the same bytes.
void bench_softmax(vyxl_engine_t eng, vyxl_stream_t strm, bool log, bool fwd,
        const char *name, int reps) {
    const vyxl_dims_t dims = {4096, 4096};
    // 16,777,216 elements, 64 MiB per tensor.
    const size_t n = 4096 * 4096, bytes = n * sizeof(float);
    vyxl_memory_t a = make_mem(eng, 2, dims, vyxl_f32, vyxl_ab, nullptr);
    vyxl_memory_t b = make_mem(eng, 2, dims, vyxl_f32, vyxl_ab, nullptr);
    vyxl_memory_t c = make_mem(eng, 2, dims, vyxl_f32, vyxl_ab, nullptr);
    // a is the source going forward and the destination going backward, b is the gradient read
    // only going backward, and c receives the result in both directions.
    fill_small(a, vyxl_f32, n, 3);
    fill_small(b, vyxl_f32, n, 5);
    const vyxl_memory_desc_t *md;
    vyxl_memory_get_memory_desc(a, &md);
    // Only one of the two descriptors is initialised, depending on log. The primitive descriptor
    // below must choose by the same flag, or it would read the uninitialised one.
    vyxl_softmax_desc_t sd;
    vyxl_logsoftmax_desc_t ld;
    vyxl_status_t st;
    // Axis 1 is the last dimension of vyxl_ab, so each normalised row is contiguous in memory.
    // Going backward, the gradient and the data share one descriptor because their shape and
    // layout are the same.
    if (fwd)
        st = log ? vyxl_logsoftmax_forward_desc_init(
                           &ld, vyxl_forward_inference, md, 1)
                 : vyxl_softmax_forward_desc_init(
                           &sd, vyxl_forward_inference, md, 1);
    else
        st = log ? vyxl_logsoftmax_backward_desc_init(&ld, md, md, 1)
                 : vyxl_softmax_backward_desc_init(&sd, md, md, 1);
    check(st, "softmax descriptor");
    vyxl_primitive_desc_t pd;
    // The cast gives both branches of the conditional a common type; the two descriptor pointers
    // alone need not have one.
    check(vyxl_primitive_desc_create(&pd, log ? (const void *)&ld : &sd,
                  nullptr, eng, nullptr),
            "softmax primitive descriptor");
    vyxl_primitive_t prim;
    check(vyxl_primitive_create(&prim, pd), "softmax primitive");
    const vyxl_exec_arg_t fargs[2] = {{VYXL_ARG_SRC, a}, {VYXL_ARG_DST, c}};
    const vyxl_exec_arg_t bargs[3] = {{VYXL_ARG_DST, a},
            {VYXL_ARG_DIFF_DST, b}, {VYXL_ARG_DIFF_SRC, c}};
    // Backward touches three tensors, 192 MiB in all. A copy of 96 MiB reads 96 and writes 96,
    // hence the factor 3 / 2; forward touches two tensors, which a copy of one tensor matches.
    const size_t moved = fwd ? bytes : bytes * 3 / 2;
    // Filling both vectors also touches their pages before timing. Their storage has only the
    // default alignment, so the streamed copy uses 64-byte or 16-byte stores according to the
    // addresses it gets.
    std::vector<char> copy_src(moved, 1), copy_dst(moved, 0);
    const auto t = against_copy(reps, [&] {
        check(vyxl_primitive_execute(prim, strm, fwd ? 2 : 3,
                      fwd ? fargs : bargs),
                "softmax");
    }, copy_dst.data(), copy_src.data(), moved);
    std::printf("softmax %-37s %6.2f ms, memcpy %6.2f ms (%.1f GB/s), "
                "ratio %.2f\n",
            name, t.first * 1e3, t.second * 1e3, 2 * moved / t.second * 1e-9,
            t.second / t.first);
    vyxl_primitive_destroy(prim);
    vyxl_primitive_desc_destroy(pd);
    vyxl_memory_destroy(a);
    vyxl_memory_destroy(b);
    vyxl_memory_destroy(c);
}

// Square single-precision products on both libraries, with the same matrices and the same leading
// dimension n, so that neither gets an easier problem.
void bench_sgemm(int n, int reps) {
    std::vector<float> A((size_t)n * n), B((size_t)n * n), C((size_t)n * n);
    for (size_t i = 0; i < A.size(); ++i) {
        A[i] = (float)(i % 17) * 0.01f;
        B[i] = (float)(i % 13) * 0.02f;
    }
    const double flops = 2.0 * n * n * (double)n;
    // Both sides may write the same C: with beta 0 the old contents do not enter the result. The
    // final false skips the eviction, so the matrices may still be cached from the run before.
    const auto t = best_pair(reps, [&] {
        check(vyxl_sgemm('N', 'N', n, n, n, 1.f, A.data(), n, B.data(), n,
                      0.f, C.data(), n),
                "vyxl_sgemm");
    }, [&] {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.f,
                A.data(), n, B.data(), n, 0.f, C.data(), n);
    }, false);
    // The ratio printed divides the OpenBLAS time by the library's, so above 1 vyxl_sgemm is the
    // faster.
    const double t_lib = t.first, t_blas = t.second;
    std::printf("sgemm %d: vyxl_sgemm %.1f GFLOP/s, OpenBLAS %.1f GFLOP/s, "
                "ratio %.3f\n",
            n, flops / t_lib * 1e-9, flops / t_blas * 1e-9, t_blas / t_lib);
}

} // namespace

// --only=<text>: run only the reorder and element-wise rows whose name
// holds the text, and skip the matmul and GEMM rows.
std::string only_rows;

// A plain, case-sensitive substring test: "tanh" selects the tanh rows and the gelu_tanh rows as
// well. An empty filter selects every row.
bool wanted(const char *name) {
    return only_rows.empty() || std::strstr(name, only_rows.c_str());
}

// Sets the instruction-set limit named by a --max-isa= argument.
void limit_isa(int argc, char **argv) {
    // Besides the limit this handles --only=. main calls it before creating the engine, so the
    // limit is in place before any primitive is built.
    const struct {
        const char *name;
        vyxl_cpu_isa_t isa;
    } names[] = {{"avx2", vyxl_cpu_isa_avx2},
            {"avx512_core", vyxl_cpu_isa_avx512_core},
            {"avx512_core_vnni", vyxl_cpu_isa_avx512_core_vnni},
            {"avx512_core_bf16", vyxl_cpu_isa_avx512_core_bf16}};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        bool known = false;
        // rfind with position 0 can match only at the start, which makes it a prefix test. The 7
        // below is the length of "--only=". An empty text leaves the filter off, and a repeated
        // option replaces the earlier one.
        if (a.rfind("--only=", 0) == 0) {
            only_rows = a.substr(7);
            known = true;
        }
        // The whole argument is compared, so "avx512_core" does not also match the longer names
        // that begin with it.
        for (const auto &n : names)
            if (a == std::string("--max-isa=") + n.name) {
                check(vyxl_set_max_cpu_isa(n.isa), "instruction-set limit");
                known = true;
            }
        if (!known) {
            // Status 2 marks a bad command line, apart from the 1 that check() uses for a failed
            // library call.
            std::fprintf(stderr, "bench: unknown argument %s\n", argv[i]);
            std::exit(2);
        }
    }
    // Asked of the library after the limit is applied, so the output records the level really in
    // effect, not the one requested.
    std::printf("instruction-set level 0x%x\n",
            (unsigned)vyxl_get_effective_cpu_isa());
}

int main(int argc, char **argv) {
    limit_isa(argc, argv);
    vyxl_engine_t eng;
    vyxl_stream_t strm;
    check(vyxl_engine_create(&eng, vyxl_cpu, 0), "engine");
    check(vyxl_stream_create(&strm, eng, vyxl_stream_default_flags), "stream");

    // 16 x 64 x 128 x 128 f32 = 64 MiB.
    const vyxl_dims_t dims = {16, 64, 128, 128};
    const size_t n = 16 * 64 * 128 * 128, bytes = n * sizeof(float);
    // a is the source of both the reorder and its copy, b receives the reorder and a2 the copy.
    // The 64-byte alignment lets the streamed copy use its widest stores where the machine has
    // them.
    char *a = (char *)std::aligned_alloc(64, bytes);
    char *b = (char *)std::aligned_alloc(64, bytes);
    char *a2 = (char *)std::aligned_alloc(64, bytes);
    if (!a || !b || !a2) return 1;
#pragma omp parallel for schedule(static)
    // Values run from -60 to 65 in steps of 0.5; scaled by 0.5 they lie between -30 and 32.5,
    // inside the s8 range. Rows with a bf16 or s8 source read the same bytes as that type. The
    // static schedule spreads the first touch of the pages over the threads.
    for (int64_t i = 0; i < (int64_t)n; ++i) {
        ((float *)a)[i] = (float)(i % 251) * 0.5f - 60.f;
        ((float *)b)[i] = 0.f;
        ((float *)a2)[i] = 0.f;
    }
    const int reps = 10;
    const struct {
        const char *name;
        int stag, sdt, dtag, ddt;
        float scale;
    } cases[] = {
            {"f32 abcd -> aBcd16b", vyxl_abcd, vyxl_f32, vyxl_aBcd16b,
                    vyxl_f32, 1.f},
            {"f32 aBcd16b -> abcd", vyxl_aBcd16b, vyxl_f32, vyxl_abcd,
                    vyxl_f32, 1.f},
            {"f32 abcd -> s8 abcd, scale 0.5", vyxl_abcd, vyxl_f32, vyxl_abcd,
                    vyxl_s8, 0.5f},
            {"f32 abcd -> s8 aBcd16b, scale 0.5", vyxl_abcd, vyxl_f32,
                    vyxl_aBcd16b, vyxl_s8, 0.5f},
            {"f32 abcd -> u8 abcd, scale 0.5", vyxl_abcd, vyxl_f32, vyxl_abcd,
                    vyxl_u8, 0.5f},
            {"f32 abcd -> bf16 abcd", vyxl_abcd, vyxl_f32, vyxl_abcd,
                    vyxl_bf16, 1.f},
            {"bf16 abcd -> f32 abcd", vyxl_abcd, vyxl_bf16, vyxl_abcd,
                    vyxl_f32, 1.f},
            {"s8 abcd -> f32 abcd, scale 0.5", vyxl_abcd, vyxl_s8, vyxl_abcd,
                    vyxl_f32, 0.5f},
    };
    // The 1 covers both s8 and u8; a wider type added to the table needs its own branch.
    auto dt_bytes = [](int dt) {
        return dt == vyxl_f32 ? 4 : dt == vyxl_bf16 ? 2 : 1;
    };
    for (const auto &c : cases) {
        if (!wanted(c.name)) continue;
        // The buffers hold one f32 tensor each, which is enough for the blocked layout too: the 64
        // channels are a multiple of 16, so aBcd16b adds no padding.
        const reorder_bench_t r = make_reorder(eng, dims, c.stag, c.sdt, c.dtag,
                c.ddt, c.scale, a, b);
        const vyxl_exec_arg_t args[2] = {
                {VYXL_ARG_FROM, r.src}, {VYXL_ARG_TO, r.dst}};
        // The copy reads and writes as many bytes as the reorder does.
        const size_t moved = n * (dt_bytes(c.sdt) + dt_bytes(c.ddt)) / 2;
        // For f32 to s8, moved is n * (4 + 1) / 2 = 41,943,040 bytes, which the copy reads once
        // and writes once. It peaks at the size of a and a2 when both types are f32.
        const auto t = against_copy(reps, [&] {
            check(vyxl_primitive_execute(r.prim, strm, 2, args), "reorder");
        }, a2, a, moved);
        std::printf("reorder %-36s %6.2f ms, memcpy %6.2f ms (%.1f GB/s), "
                    "ratio %.2f\n",
                c.name, t.first * 1e3, t.second * 1e3,
                2 * moved / t.second * 1e-9, t.second / t.first);
        // Destroying the memories leaves a and b alone; the next row wraps the same buffers again.
        vyxl_primitive_destroy(r.prim);
        vyxl_memory_destroy(r.src);
        vyxl_memory_destroy(r.dst);
    }
    const struct {
        int alg, dt;
        float alpha, beta;
        const char *name;
    } eltwise_rows[] = {{vyxl_eltwise_relu, vyxl_f32, 0.f, 0.f, "relu f32"},
            {vyxl_eltwise_relu, vyxl_bf16, 0.f, 0.f, "relu bf16"},
            {vyxl_eltwise_linear, vyxl_f32, 0.f, 0.f, "linear f32"},
            {vyxl_eltwise_exp, vyxl_f32, 0.f, 0.f, "exp f32"},
            {vyxl_eltwise_logistic, vyxl_f32, 0.f, 0.f, "logistic f32"},
            {vyxl_eltwise_tanh, vyxl_f32, 0.f, 0.f, "tanh f32"},
            {vyxl_eltwise_tanh, vyxl_bf16, 0.f, 0.f, "tanh bf16"},
            {vyxl_eltwise_elu, vyxl_f32, 1.f, 0.f, "elu f32"},
            {vyxl_eltwise_soft_relu, vyxl_f32, 0.f, 0.f, "soft_relu f32"},
            {vyxl_eltwise_swish, vyxl_f32, 1.f, 0.f, "swish f32"},
            {vyxl_eltwise_gelu_tanh, vyxl_f32, 0.f, 0.f, "gelu_tanh f32"},
            {vyxl_eltwise_gelu_tanh, vyxl_bf16, 0.f, 0.f, "gelu_tanh bf16"},
            {vyxl_eltwise_gelu_erf, vyxl_f32, 0.f, 0.f, "gelu_erf f32"},
            {vyxl_eltwise_gelu_erf, vyxl_bf16, 0.f, 0.f, "gelu_erf bf16"},
            {vyxl_eltwise_log, vyxl_f32, 0.f, 0.f, "log f32"},
            {vyxl_eltwise_pow, vyxl_f32, 1.f, 2.5f, "pow 2.5 f32"},
            {vyxl_eltwise_pow, vyxl_f32, 1.f, 3.f, "pow 3 f32"}};
    for (const auto &e : eltwise_rows)
        if (wanted(e.name))
            bench_eltwise(eng, strm, e.alg, e.dt, e.alpha, e.beta, e.name, a,
                    a2, reps);
    const struct {
        bool log, fwd;
        const char *name;
    } softmax_rows[] = {{false, true, "softmax FWD 4096x4096"},
            {true, true, "logsoftmax FWD 4096x4096"},
            {false, false, "softmax BWD 4096x4096"},
            {true, false, "logsoftmax BWD 4096x4096"}};
    for (const auto &r : softmax_rows)
        if (wanted(r.name))
            bench_softmax(eng, strm, r.log, r.fwd, r.name, reps);
    // The matmul and GEMM rows allocate their own matrices, so these 192 MiB are released before
    // them.
    std::free(a);
    std::free(b);
    std::free(a2);
    if (!only_rows.empty()) {
        // The stream was created on the engine, so it goes first, here and at the normal end.
        vyxl_stream_destroy(strm);
        vyxl_engine_destroy(eng);
        return 0;
    }

    bench_matmul(eng, strm, 4096, 5);
    // A product of size 1024 takes 1/64 of the operations of one of size 4096, so it can afford
    // more repetitions.
    bench_sgemm(1024, 20);
    bench_sgemm(4096, 5);

    vyxl_stream_destroy(strm);
    vyxl_engine_destroy(eng);
    return 0;
}
