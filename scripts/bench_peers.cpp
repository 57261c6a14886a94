// Peer libraries on the convolution and GEMM work of the bench's peer rows,
// for scripts/bench. Built once per peer, with exactly one of PEER_XNNPACK,
// PEER_LIBXSMM or PEER_OPENBLAS defined (the script builds a peer only where
// its package is installed), so that every peer runs alone in its process
// with its own thread runtime and settings. Built with PEER_VYXL it runs the
// library's own flat vyxl_sgemm on the same GEMM operands, checked the same
// way, for the rows that have no vyxmark driver:
//   bench_peers_<peer> conv MB IC IH IW OC KH KW STRIDE PAD
//                              forward convolution, square stride and padding
//   bench_peers_<peer> gemm M N K     row-major C[M][N] = A[M][K] B[K][N]
//   bench_peers_<peer> fc MB IC OC    dst[MB][OC] = src[MB][IC] W[OC][IC]^T
// Prints one line, "<peer> <GFLOP/s> <threads> <detail>" with the best of
// several runs, or "<peer> - <why>" where why is "unsupported" (the peer
// cannot run this work), "wrong" (its output differs from a naive loop) or
// "failed". Operations are counted like vyxmark counts them: twice the
// multiply-adds, of convolution taps inside the image only.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <omp.h>

#if defined(PEER_XNNPACK)
#include <xnnpack.h>
#elif defined(PEER_LIBXSMM)
#include <libxsmm.h>
#elif defined(PEER_OPENBLAS)
#include <cblas.h>
#elif defined(PEER_VYXL)
#include <vyxl.h>
#else
#error "define one of PEER_XNNPACK, PEER_LIBXSMM, PEER_OPENBLAS or PEER_VYXL"
#endif

namespace {

// Input values as a function of their logical index, so that every peer
// fills its own layout and the check reads no copy of them.
float value(uint64_t idx, uint64_t salt) {
    uint64_t h = (idx + 1) * 0x9e3779b97f4a7c15ull ^ (salt << 56);
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    return (float)((h >> 40) & 0xffff) / 32768.f - 1.f;
}

struct conv_t {
    long mb, ic, ih, iw, oc, kh, kw, stride, pad, oh, ow;
    float src(long n, long c, long y, long x) const {
        return value((uint64_t)(((n * ic + c) * ih + y) * iw + x), 1);
    }
    float wei(long o, long c, long y, long x) const {
        return value((uint64_t)(((o * ic + c) * kh + y) * kw + x), 2);
    }
    float bias(long o) const { return value((uint64_t)o, 3); }
    long dst_size() const { return mb * oc * oh * ow; }
    // Taps of one output dimension that fall inside the input, summed over
    // the output positions.
    static double taps(long o, long i, long k, long s, long p) {
        double count = 0;
        for (long y = 0; y < o; ++y)
            for (long t = 0; t < k; ++t) {
                const long at = y * s - p + t;
                count += at >= 0 && at < i;
            }
        return count;
    }
    double ops() const {
        return 2.0 * mb * oc * ic * taps(oh, ih, kh, stride, pad)
                * taps(ow, iw, kw, stride, pad);
    }
};

// A GEMM; b_trans gives B as [N][K] (the weights of a fully connected layer).
struct gemm_t {
    long m, n, k;
    bool b_trans;
    float a(long i, long p) const { return value((uint64_t)(i * k + p), 4); }
    float b(long p, long j) const { return value((uint64_t)(p * n + j), 5); }
    float bias(long j) const { return value((uint64_t)j, 6); }
    long dst_size() const { return m * n; }
    double ops() const { return 2.0 * m * n * k; }
};

// A peer's set-up work: run computes it, fetch (where set) brings the
// output into reach of dst, which reads the output at logical indices
// (n, o, y, x) of a convolution or (i, j) of a GEMM. keep owns the peer's
// objects; why says why the peer cannot run the work when run is empty.
struct prepared_t {
    std::function<void()> run, fetch;
    std::function<float(long, long, long, long)> dst;
    bool has_bias = false;
    std::shared_ptr<void> keep;
    std::string why;
};

prepared_t unsupported(const std::string &why) {
    prepared_t p;
    p.why = why;
    return p;
}

struct aligned_buffer_t {
    float *ptr = nullptr;
    explicit aligned_buffer_t(size_t n) {
        ptr = (float *)std::aligned_alloc(64, (n * sizeof(float) + 63) / 64 * 64);
        if (!ptr) {
            std::fprintf(stderr, "bench_peers: out of memory\n");
            std::exit(1);
        }
    }
    ~aligned_buffer_t() { std::free(ptr); }
    aligned_buffer_t(const aligned_buffer_t &) = delete;
    aligned_buffer_t &operator=(const aligned_buffer_t &) = delete;
    // Marks every element, so that an output the peer never writes fails
    // the check.
    void poison(size_t n) {
        std::fill(ptr, ptr + n, std::numeric_limits<float>::quiet_NaN());
    }
};
using buffer_t = std::unique_ptr<aligned_buffer_t>;
buffer_t make_buffer(size_t n) { return buffer_t(new aligned_buffer_t(n)); }

// Row-major GEMM operands filled from the work's values: A as [M][K], B as
// [N][K] when b_nk or as [K][N], and C poisoned.
struct gemm_operands_t {
    buffer_t a, b, c;
    gemm_operands_t(const gemm_t &g, bool b_nk)
        : a(make_buffer((size_t)(g.m * g.k)))
        , b(make_buffer((size_t)(g.k * g.n)))
        , c(make_buffer((size_t)g.dst_size())) {
        for (long i = 0; i < g.m; ++i)
            for (long p = 0; p < g.k; ++p)
                a->ptr[i * g.k + p] = g.a(i, p);
        for (long p = 0; p < g.k; ++p)
            for (long j = 0; j < g.n; ++j)
                b->ptr[b_nk ? j * g.k + p : p * g.n + j] = g.b(p, j);
        c->poison((size_t)g.dst_size());
    }
};

// A GEMM whose call takes row-major operands: A as [M][K], B as [N][K] for a
// fully connected layer or as [K][N], C as [M][N].
using row_major_call_t = std::function<void(
        const gemm_t &, const float *a, const float *b, float *c)>;
[[maybe_unused]] prepared_t prepare_row_major(
        const gemm_t &g, row_major_call_t call) {
    auto s = std::make_shared<gemm_operands_t>(g, g.b_trans);
    prepared_t p;
    p.run = [s, g, call] { call(g, s->a->ptr, s->b->ptr, s->c->ptr); };
    const float *c = s->c->ptr;
    p.dst = [c, g](long i, long j, long, long) { return c[i * g.n + j]; };
    p.keep = s;
    return p;
}

// Threads of every peer: the OpenMP count, which the library uses too.
int threads() { return omp_get_max_threads(); }

#if defined(PEER_XNNPACK)
const char *peer_name = "xnnpack";

struct xnn_state_t {
    pthreadpool_t pool = nullptr;
    xnn_operator_t op = nullptr;
    buffer_t src, wei, bias, dst;
    ~xnn_state_t() {
        if (op) xnn_delete_operator(op);
        if (pool) pthreadpool_destroy(pool);
    }
};

std::string xnn_error(const char *what, xnn_status st) {
    return std::string(what) + " returned status " + std::to_string((int)st);
}

std::shared_ptr<xnn_state_t> xnn_start(std::string &why) {
    const xnn_status st = xnn_initialize(nullptr);
    if (st != xnn_status_success) {
        why = xnn_error("xnn_initialize", st);
        return nullptr;
    }
    auto s = std::make_shared<xnn_state_t>();
    s->pool = pthreadpool_create((size_t)threads());
    return s;
}

prepared_t xnn_finish(std::shared_ptr<xnn_state_t> s) {
    prepared_t p;
    p.run = [s] {
        if (xnn_run_operator(s->op, s->pool) != xnn_status_success) {
            std::fprintf(stderr, "bench_peers: xnn_run_operator failed\n");
            std::exit(1);
        }
    };
    p.has_bias = true;
    p.keep = s;
    return p;
}

// NHWC activations and OHWI weights.
prepared_t prepare(const conv_t &c) {
    std::string why;
    auto s = xnn_start(why);
    if (!s) return unsupported(why);
    s->src = make_buffer((size_t)(c.mb * c.ih * c.iw * c.ic));
    s->wei = make_buffer((size_t)(c.oc * c.kh * c.kw * c.ic));
    s->bias = make_buffer((size_t)c.oc);
    s->dst = make_buffer((size_t)c.dst_size());
    s->dst->poison((size_t)c.dst_size());
    for (long n = 0; n < c.mb; ++n)
        for (long y = 0; y < c.ih; ++y)
            for (long x = 0; x < c.iw; ++x)
                for (long ch = 0; ch < c.ic; ++ch)
                    s->src->ptr[((n * c.ih + y) * c.iw + x) * c.ic + ch]
                            = c.src(n, ch, y, x);
    for (long o = 0; o < c.oc; ++o) {
        s->bias->ptr[o] = c.bias(o);
        for (long y = 0; y < c.kh; ++y)
            for (long x = 0; x < c.kw; ++x)
                for (long ch = 0; ch < c.ic; ++ch)
                    s->wei->ptr[((o * c.kh + y) * c.kw + x) * c.ic + ch]
                            = c.wei(o, ch, y, x);
    }
    const float inf = std::numeric_limits<float>::infinity();
    const auto p32 = (uint32_t)c.pad;
    xnn_status st = xnn_create_convolution2d_nhwc_f32(p32, p32, p32, p32,
            (uint32_t)c.kh, (uint32_t)c.kw, (uint32_t)c.stride,
            (uint32_t)c.stride, 1, 1, 1, (size_t)c.ic, (size_t)c.oc,
            (size_t)c.ic, (size_t)c.oc, s->wei->ptr, s->bias->ptr, -inf, inf,
            0, &s->op);
    if (st != xnn_status_success)
        return unsupported(xnn_error("xnn_create_convolution2d_nhwc_f32", st));
    st = xnn_setup_convolution2d_nhwc_f32(s->op, (size_t)c.mb, (size_t)c.ih,
            (size_t)c.iw, s->src->ptr, s->dst->ptr, s->pool);
    if (st != xnn_status_success)
        return unsupported(xnn_error("xnn_setup_convolution2d_nhwc_f32", st));
    prepared_t p = xnn_finish(s);
    const float *dst = s->dst->ptr;
    p.dst = [dst, c](long n, long o, long y, long x) {
        return dst[((n * c.oh + y) * c.ow + x) * c.oc + o];
    };
    return p;
}

// The fully connected operator: batch M, K input and N output channels;
// weights as [N][K], or as [K][N] with the transposed-weights flag.
prepared_t prepare(const gemm_t &g) {
    std::string why;
    auto s = xnn_start(why);
    if (!s) return unsupported(why);
    gemm_operands_t ops(g, g.b_trans);
    s->src = std::move(ops.a);
    s->wei = std::move(ops.b);
    s->dst = std::move(ops.c);
    s->bias = make_buffer((size_t)g.n);
    for (long j = 0; j < g.n; ++j)
        s->bias->ptr[j] = g.bias(j);
    const float inf = std::numeric_limits<float>::infinity();
    xnn_status st = xnn_create_fully_connected_nc_f32((size_t)g.k,
            (size_t)g.n, (size_t)g.k, (size_t)g.n, s->wei->ptr, s->bias->ptr,
            -inf, inf, g.b_trans ? 0 : XNN_FLAG_TRANSPOSE_WEIGHTS, &s->op);
    if (st != xnn_status_success)
        return unsupported(xnn_error("xnn_create_fully_connected_nc_f32", st));
    st = xnn_setup_fully_connected_nc_f32(
            s->op, (size_t)g.m, s->src->ptr, s->dst->ptr, s->pool);
    if (st != xnn_status_success)
        return unsupported(xnn_error("xnn_setup_fully_connected_nc_f32", st));
    prepared_t p = xnn_finish(s);
    const float *dst = s->dst->ptr;
    p.dst = [dst, g](long i, long j, long, long) { return dst[i * g.n + j]; };
    return p;
}

std::string detail() { return "pthreadpool"; }
#endif

#if defined(PEER_LIBXSMM)
const char *peer_name = "libxsmm";

// The convolution layer runs on the library's own blocked layouts, with the
// padding rims in the input buffer as its direct convolution asks; this
// program writes the inputs and reads the output through the layouts'
// descriptions, outside the timing.
struct xsmm_conv_state_t {
    libxsmm_dnn_layer *layer = nullptr;
    libxsmm_dnn_tensor_datalayout *layouts[3] = {};
    libxsmm_dnn_tensor *tensors[3] = {};
    buffer_t data[3], scratch;
    ~xsmm_conv_state_t() {
        for (int i = 0; i < 3; ++i) {
            if (tensors[i]) libxsmm_dnn_destroy_tensor(tensors[i]);
            if (layouts[i]) libxsmm_dnn_destroy_tensor_datalayout(layouts[i]);
        }
        if (layer) libxsmm_dnn_destroy_conv_layer(layer);
    }
};

std::string xsmm_error(const char *what, libxsmm_dnn_err_t st) {
    return std::string(what) + ": " + libxsmm_dnn_get_error(st);
}

size_t layout_size(const libxsmm_dnn_tensor_datalayout *l) {
    size_t n = 1;
    for (unsigned j = 0; j < l->num_dims; ++j)
        n *= l->dim_size[j];
    return n;
}

// Calls f(offset, at) for every element of a layout, at[t] the logical
// coordinate of dimension type t (N, H, W, C, K, R, S). Dimensions are
// listed innermost first; a type listed twice is blocked, its first listing
// the inner block. Image rows and columns count from the padding rim.
template <typename F>
void walk_layout(const libxsmm_dnn_tensor_datalayout *l, F f) {
    const size_t total = layout_size(l);
    for (size_t off = 0; off < total; ++off) {
        long at[7] = {}, scale[7] = {1, 1, 1, 1, 1, 1, 1};
        size_t rem = off;
        for (unsigned j = 0; j < l->num_dims; ++j) {
            const int t = (int)l->dim_type[j];
            if (t < 0 || t > 6) continue;
            at[t] += (long)(rem % l->dim_size[j]) * scale[t];
            scale[t] *= (long)l->dim_size[j];
            rem /= l->dim_size[j];
        }
        f(off, at);
    }
}

enum { dim_n, dim_h, dim_w, dim_c, dim_k, dim_r, dim_s };

prepared_t prepare(const conv_t &c) {
    libxsmm_init();
    auto s = std::make_shared<xsmm_conv_state_t>();
    libxsmm_dnn_conv_desc d;
    std::memset(&d, 0, sizeof(d));
    d.N = (int)c.mb;
    d.C = (int)c.ic;
    d.H = (int)c.ih;
    d.W = (int)c.iw;
    d.K = (int)c.oc;
    d.R = (int)c.kh;
    d.S = (int)c.kw;
    d.u = d.v = (int)c.stride;
    d.pad_h = d.pad_w = d.pad_h_in = d.pad_w_in = (int)c.pad;
    d.threads = threads();
    d.datatype_in = d.datatype_out = LIBXSMM_DNN_DATATYPE_F32;
    d.buffer_format = LIBXSMM_DNN_TENSOR_FORMAT_LIBXSMM;
    d.filter_format = LIBXSMM_DNN_TENSOR_FORMAT_LIBXSMM;
    d.algo = LIBXSMM_DNN_CONV_ALGO_DIRECT;
    d.options = LIBXSMM_DNN_CONV_OPTION_OVERWRITE;
    d.fuse_ops = LIBXSMM_DNN_CONV_FUSE_NONE;
    libxsmm_dnn_err_t st = LIBXSMM_DNN_SUCCESS;
    s->layer = libxsmm_dnn_create_conv_layer(d, &st);
    if (!s->layer || st != LIBXSMM_DNN_SUCCESS)
        return unsupported(xsmm_error("libxsmm_dnn_create_conv_layer", st));
    const libxsmm_dnn_tensor_type types[3] = {LIBXSMM_DNN_REGULAR_INPUT,
            LIBXSMM_DNN_REGULAR_FILTER, LIBXSMM_DNN_REGULAR_OUTPUT};
    for (int i = 0; i < 3; ++i) {
        s->layouts[i]
                = libxsmm_dnn_create_tensor_datalayout(s->layer, types[i], &st);
        if (!s->layouts[i] || st != LIBXSMM_DNN_SUCCESS)
            return unsupported(xsmm_error("libxsmm_dnn_create_tensor_datalayout", st));
        s->data[i] = make_buffer(layout_size(s->layouts[i]));
        s->tensors[i] = libxsmm_dnn_link_tensor(s->layouts[i], s->data[i]->ptr, &st);
        if (!s->tensors[i] || st != LIBXSMM_DNN_SUCCESS)
            return unsupported(xsmm_error("libxsmm_dnn_link_tensor", st));
        st = libxsmm_dnn_bind_tensor(s->layer, s->tensors[i], types[i]);
        if (st != LIBXSMM_DNN_SUCCESS)
            return unsupported(xsmm_error("libxsmm_dnn_bind_tensor", st));
    }
    float *src = s->data[0]->ptr, *wei = s->data[1]->ptr;
    walk_layout(s->layouts[0], [&](size_t off, const long *at) {
        const long y = at[dim_h] - c.pad, x = at[dim_w] - c.pad;
        const bool inside = y >= 0 && y < c.ih && x >= 0 && x < c.iw;
        src[off] = inside ? c.src(at[dim_n], at[dim_c], y, x) : 0.f;
    });
    walk_layout(s->layouts[1], [&](size_t off, const long *at) {
        wei[off] = c.wei(at[dim_k], at[dim_c], at[dim_r], at[dim_s]);
    });
    s->data[2]->poison(layout_size(s->layouts[2]));
    const size_t scratch_bytes = libxsmm_dnn_get_scratch_size(
            s->layer, LIBXSMM_DNN_COMPUTE_KIND_ALL, &st);
    if (st != LIBXSMM_DNN_SUCCESS)
        return unsupported(xsmm_error("libxsmm_dnn_get_scratch_size", st));
    s->scratch = make_buffer(scratch_bytes / sizeof(float) + 1);
    st = libxsmm_dnn_bind_scratch(
            s->layer, LIBXSMM_DNN_COMPUTE_KIND_ALL, s->scratch->ptr);
    if (st != LIBXSMM_DNN_SUCCESS)
        return unsupported(xsmm_error("libxsmm_dnn_bind_scratch", st));
    prepared_t p;
    const int nthr = d.threads;
    libxsmm_dnn_layer *layer = s->layer;
    p.run = [layer, nthr] {
#pragma omp parallel num_threads(nthr)
        libxsmm_dnn_execute_st(layer, LIBXSMM_DNN_COMPUTE_KIND_FWD, 0,
                omp_get_thread_num());
    };
    // The output in NCHW order, for the check.
    auto nchw = std::make_shared<std::vector<float>>((size_t)c.dst_size());
    const libxsmm_dnn_tensor_datalayout *out_layout = s->layouts[2];
    const float *out = s->data[2]->ptr;
    p.fetch = [nchw, out_layout, out, c] {
        walk_layout(out_layout, [&](size_t off, const long *at) {
            // The output's channels are listed as its C dimension.
            if (at[dim_h] < c.oh && at[dim_w] < c.ow && at[dim_c] < c.oc)
                (*nchw)[(size_t)(((at[dim_n] * c.oc + at[dim_c]) * c.oh
                                         + at[dim_h]) * c.ow
                        + at[dim_w])] = out[off];
        });
    };
    p.dst = [nchw, c](long n, long o, long y, long x) {
        return (*nchw)[(size_t)(((n * c.oc + o) * c.oh + y) * c.ow + x)];
    };
    p.keep = s;
    return p;
}

// The OpenMP GEMM on column-major operands: row-major C = A B is the
// column-major C^T = B^T A^T. Fully connected weights are transposed once
// before timing, as a layer would keep them.
prepared_t prepare(const gemm_t &g) {
    libxsmm_init();
    auto s = std::make_shared<gemm_operands_t>(g, false);
    prepared_t p;
    p.run = [s, g] {
        const libxsmm_blasint m = (libxsmm_blasint)g.n,
                              n = (libxsmm_blasint)g.m,
                              k = (libxsmm_blasint)g.k;
        const float alpha = 1.f, beta = 0.f;
        libxsmm_sgemm_omp("N", "N", &m, &n, &k, &alpha, s->b->ptr, &m,
                s->a->ptr, &k, &beta, s->c->ptr, &m);
    };
    const float *c = s->c->ptr;
    p.dst = [c, g](long i, long j, long, long) { return c[i * g.n + j]; };
    p.keep = s;
    return p;
}

std::string detail() {
    return std::string("OpenMP, ") + libxsmm_get_target_arch() + " kernels";
}
#endif

#if defined(PEER_OPENBLAS)
const char *peer_name = "openblas";

prepared_t prepare(const conv_t &) {
    return unsupported("");
}

prepared_t prepare(const gemm_t &g) {
    return prepare_row_major(g, [](const gemm_t &w, const float *a,
                                        const float *b, float *c) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans,
                w.b_trans ? CblasTrans : CblasNoTrans, (int)w.m, (int)w.n,
                (int)w.k, 1.f, a, (int)w.k, b, (int)(w.b_trans ? w.k : w.n),
                0.f, c, (int)w.n);
    });
}

std::string detail() {
    return std::string("OpenMP, ") + openblas_get_corename() + " kernels";
}
#endif

#if defined(PEER_VYXL)
const char *peer_name = "vyxl_sgemm";

prepared_t prepare(const conv_t &) {
    return unsupported("");
}

prepared_t prepare(const gemm_t &g) {
    return prepare_row_major(g, [](const gemm_t &w, const float *a,
                                        const float *b, float *c) {
        const vyxl_status_t st = vyxl_sgemm('N', w.b_trans ? 'T' : 'N', w.m,
                w.n, w.k, 1.f, a, w.k, b, w.b_trans ? w.k : w.n, 0.f, c, w.n);
        if (st != vyxl_success) {
            std::fprintf(stderr, "bench_peers: vyxl_sgemm returned status %d\n",
                    (int)st);
            std::exit(1);
        }
    });
}

std::string detail() {
    switch (vyxl_get_effective_cpu_isa()) {
    case vyxl_cpu_isa_avx2: return "OpenMP, avx2 level";
    case vyxl_cpu_isa_avx512_core: return "OpenMP, avx512_core level";
    case vyxl_cpu_isa_avx512_core_vnni: return "OpenMP, avx512_core_vnni level";
    case vyxl_cpu_isa_avx512_core_bf16: return "OpenMP, avx512_core_bf16 level";
    case vyxl_cpu_isa_avx512_core_amx: return "OpenMP, avx512_core_amx level";
    default: return "OpenMP";
    }
}
#endif

// The output at a logical index and its naive value, with the sum of the
// magnitudes of its terms (the scale of its rounding error).
struct sample_t {
    float got;
    double want, scale;
};

sample_t sample(const conv_t &c, const prepared_t &p, long idx) {
    const long x = idx % c.ow, y = idx / c.ow % c.oh,
               o = idx / (c.ow * c.oh) % c.oc, n = idx / (c.ow * c.oh * c.oc);
    double want = p.has_bias ? c.bias(o) : 0, scale = std::fabs(want);
    for (long ch = 0; ch < c.ic; ++ch)
        for (long ky = 0; ky < c.kh; ++ky) {
            const long iy = y * c.stride - c.pad + ky;
            if (iy < 0 || iy >= c.ih) continue;
            for (long kx = 0; kx < c.kw; ++kx) {
                const long ix = x * c.stride - c.pad + kx;
                if (ix < 0 || ix >= c.iw) continue;
                const double t = (double)c.src(n, ch, iy, ix)
                        * c.wei(o, ch, ky, kx);
                want += t;
                scale += std::fabs(t);
            }
        }
    return {p.dst(n, o, y, x), want, scale};
}

sample_t sample(const gemm_t &g, const prepared_t &p, long idx) {
    const long i = idx / g.n, j = idx % g.n;
    double want = p.has_bias ? g.bias(j) : 0, scale = std::fabs(want);
    for (long q = 0; q < g.k; ++q) {
        const double t = (double)g.a(i, q) * g.b(q, j);
        want += t;
        scale += std::fabs(t);
    }
    return {p.dst(i, j, 0, 0), want, scale};
}

// Compares a spread of outputs, the first and the last among them, with
// naive sums. A wrong output is off by about its own size, the sum of its
// terms over the square root of their count, far above the bound.
template <typename work_t>
bool check(const work_t &w, const prepared_t &p) {
    const long total = w.dst_size();
    const long count = std::min<long>(total, 101);
    for (long s = 0; s < count; ++s) {
        const long idx = s == 0 ? 0
                : s == 1        ? total - 1
                                : (long)((uint64_t)s * 2654435761u % (uint64_t)total);
        const sample_t v = sample(w, p, idx);
        const double err = std::fabs((double)v.got - v.want);
        if (!(err <= 1e-4 * v.scale + 1e-6)) {
            std::fprintf(stderr,
                    "bench_peers: %s: output %ld is %g, a naive loop gives %g\n",
                    peer_name, idx, (double)v.got, v.want);
            return false;
        }
    }
    return true;
}

// Best time of f over at least min_reps runs and at least budget_s seconds.
double best_time(const std::function<void()> &f, int min_reps, double budget_s) {
    double best = 1e30, total = 0;
    for (int r = 0; r < min_reps || total < budget_s; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const double t = std::chrono::duration<double>(
                std::chrono::steady_clock::now() - t0)
                                 .count();
        best = std::min(best, t);
        total += t;
    }
    return best;
}

template <typename work_t>
int measure(const work_t &w) {
    prepared_t p = prepare(w);
    if (!p.run) {
        if (!p.why.empty())
            std::fprintf(stderr, "bench_peers: %s: %s\n", peer_name, p.why.c_str());
        std::printf("%s - unsupported\n", peer_name);
        return 0;
    }
    p.run();
    if (p.fetch) p.fetch();
    if (!check(w, p)) {
        std::printf("%s - wrong\n", peer_name);
        return 0;
    }
    const double t = best_time(p.run, 5, 0.5);
    std::printf("%s %.1f %d %s\n", peer_name, w.ops() / t * 1e-9, threads(),
            detail().c_str());
    return 0;
}

bool read_sizes(char **args, int n, long *out) {
    for (int i = 0; i < n; ++i) {
        char *end = nullptr;
        errno = 0;
        out[i] = std::strtol(args[i], &end, 10);
        if (end == args[i] || *end != '\0' || errno != 0 || out[i] < 0
                || out[i] > (1L << 20))
            return false;
    }
    return true;
}

// Tensors past 2^30 elements (4 GiB) do not fit the machines the bench
// runs on; every dimension is at most 2^20, so the products fit in 64 bits.
bool too_big(std::initializer_list<long> sizes) {
    for (long n : sizes)
        if (n > (1L << 30)) return true;
    return false;
}

int usage() {
    std::fprintf(stderr,
            "usage: bench_peers_<peer> conv MB IC IH IW OC KH KW STRIDE PAD\n"
            "       bench_peers_<peer> gemm M N K\n"
            "       bench_peers_<peer> fc MB IC OC\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    const std::string kind = argv[1];
    long v[9];
    if (kind == "conv" && argc == 11 && read_sizes(argv + 2, 9, v)) {
        conv_t c {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], 0, 0};
        if (c.mb < 1 || c.ic < 1 || c.oc < 1 || c.kh < 1 || c.kw < 1
                || c.stride < 1)
            return usage();
        c.oh = (c.ih + 2 * c.pad - c.kh) / c.stride + 1;
        c.ow = (c.iw + 2 * c.pad - c.kw) / c.stride + 1;
        if (c.ih + 2 * c.pad < c.kh || c.iw + 2 * c.pad < c.kw
                || too_big({c.mb * c.ic * c.ih * c.iw, c.oc * c.ic * c.kh * c.kw,
                        c.mb * c.oc * c.oh * c.ow}))
            return usage();
        return measure(c);
    }
    if ((kind == "gemm" || kind == "fc") && argc == 5
            && read_sizes(argv + 2, 3, v) && v[0] > 0 && v[1] > 0 && v[2] > 0) {
        // fc MB IC OC is the GEMM M=MB, N=OC, K=IC with B given as [N][K].
        const gemm_t g = kind == "gemm" ? gemm_t {v[0], v[1], v[2], false}
                                        : gemm_t {v[0], v[2], v[1], true};
        if (too_big({g.m * g.k, g.k * g.n, g.m * g.n})) return usage();
        return measure(g);
    }
    return usage();
}
