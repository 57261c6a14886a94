// Softmax and logsoftmax loops: dense rows and columns built per
// instruction-set level, and the generic offset-driven walk.
#include "cpu/softmax/softmax_kernels.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "common/memory_desc.hpp"
#include "common/parallel.hpp"
#include "cpu/kernels/cvt_avx512.hpp"
#include "cpu/kernels/cvt.hpp"
#include "cpu/kernels/eltwise_vec.hpp"
#include "cpu/softmax/axis_view.hpp"

namespace vyxl {
namespace lib {

namespace {

using cvt::bf16_t;

// Columns of the column loops: independent partial maxima and sums side
// by side, one vector of them.
constexpr int L = 16;

VYXL_VEC_INLINE float max_of(float a, float b) {
    return a > b ? a : b;
}

// The exponentials. Softmax divides them by their sum, where an error of a
// few ulp stays a few ulp: the float core. Logsoftmax takes the logarithm
// of their sum rounded to float, and where that sum is near 1 (the largest
// term dominating) a float one ulp off shifts the small logarithm by a
// large part of itself; so it adds the float core's terms first and keeps
// that sum only where it cannot round to another float than the double
// core's correctly rounded terms would give (log_sum_kept), else adds the
// double core's terms again.
VYXL_VEC_INLINE float soft_exp(float v) {
    return vec_exp(v);
}
VYXL_VEC_INLINE float log_exp(float v) {
    return exp_f32(v);
}

// Whether logsoftmax keeps s, the double sum of the C float-core terms
// e^(x - m) of a row. Each term lies within 2^-23 of itself of the double
// core's (measured over every float in [-104, 0]: at most 1.0 times that;
// below the normal range within 2^-149), the largest term is exactly 1 in
// both, and the two double sums round apart by at most C 2^-52 s. From a
// sum of 2 on, the two sums rounded to float lie within 2^-22 of s of each
// other, which moves the logarithm (at least ln 2) by at most 3.5e-7 of
// itself, and every output, (x - m) - log s with both terms <= 0, by no
// more: kept (the sweep of the tests measures 1.7e-7 at most, against the
// checks' 1e-5). Below 2, s is kept where the whole
// interval the double core's sum can lie in, twice that wide, rounds to
// one float: then the results are the double core's bit for bit.
// NaN (a row of -inf or holding +inf or NaN) is never kept.
inline bool log_sum_kept(double s, dim_t C) {
    if (s >= 2.) return true;
    const double b = 0x1p-22 * (s - 1.) + (double)C * (0x1p-51 * s + 0x1p-148);
    return (float)(s - b) == (float)(s + b);
}

// The last pass of a float row of at most row_buf floats: y = t / sf
// (softmax, t the exponentials, in y) or y = (x - m) - ls (logsoftmax),
// element by element, so the vector width cannot change a bit. With nt
// (logsoftmax), whole aligned vectors go around the caches (the output is
// not read again here, and a store that first reads its line moves a
// third more bytes); `next`,
// when not null, is the row the following step reads, asked into the
// second-level cache meanwhile so that its first pass does not wait on
// memory.
constexpr dim_t row_buf = 4096;

struct row_out_t {
    const float *t; // the exponentials (softmax) or the inputs (logsoftmax)
    float *y;
    dim_t C;
    bool log;
    float a, b; // the divisor; or m and ls
    bool nt;
    const float *next;
};

VYXL_VEC_INLINE float row_out_one(const row_out_t &o, dim_t k) {
    return o.log ? (o.t[k] - o.a) - o.b : o.t[k] / o.a;
}

VYXL_VEC_TARGET_avx512 void row_out_avx512(const row_out_t &o) {
    const __m512 a = _mm512_set1_ps(o.a), b = _mm512_set1_ps(o.b);
    dim_t k = 0;
    // Up to the first 64-byte boundary of y one by one, then whole vectors.
    const dim_t head = std::min<dim_t>(
            o.C, (dim_t)((64 - ((uintptr_t)o.y & 63)) & 63) / 4);
    for (; k < head; ++k)
        o.y[k] = row_out_one(o, k);
    if (((uintptr_t)(o.y + k) & 63) == 0)
        for (; k + 16 <= o.C; k += 16) {
            if (o.next) _mm_prefetch((const char *)(o.next + k), _MM_HINT_T1);
            const __m512 t = _mm512_loadu_ps(o.t + k);
            const __m512 v = o.log ? _mm512_sub_ps(_mm512_sub_ps(t, a), b)
                                   : _mm512_div_ps(t, a);
            if (o.nt)
                _mm512_stream_ps(o.y + k, v);
            else
                _mm512_store_ps(o.y + k, v);
        }
    for (; k < o.C; ++k)
        o.y[k] = row_out_one(o, k);
}

VYXL_VEC_TARGET_avx2 void row_out_avx2(const row_out_t &o) {
    const __m256 a = _mm256_set1_ps(o.a), b = _mm256_set1_ps(o.b);
    dim_t k = 0;
    const dim_t head = std::min<dim_t>(
            o.C, (dim_t)((32 - ((uintptr_t)o.y & 31)) & 31) / 4);
    for (; k < head; ++k)
        o.y[k] = row_out_one(o, k);
    if (((uintptr_t)(o.y + k) & 31) == 0)
        for (; k + 8 <= o.C; k += 8) {
            if (o.next && (k & 15) == 0)
                _mm_prefetch((const char *)(o.next + k), _MM_HINT_T1);
            const __m256 t = _mm256_loadu_ps(o.t + k);
            const __m256 v = o.log ? _mm256_sub_ps(_mm256_sub_ps(t, a), b)
                                   : _mm256_div_ps(t, a);
            if (o.nt)
                _mm256_stream_ps(o.y + k, v);
            else
                _mm256_store_ps(o.y + k, v);
        }
    for (; k < o.C; ++k)
        o.y[k] = row_out_one(o, k);
}

VYXL_VEC_INLINE void row_out_base(const row_out_t &o) {
#pragma omp simd
    for (dim_t k = 0; k < o.C; ++k)
        o.y[k] = row_out_one(o, k);
}

template <vec_isa_t I>
VYXL_VEC_INLINE void row_out(const row_out_t &o) {
    if constexpr (I == vec_isa_t::avx512)
        row_out_avx512(o);
    else if constexpr (I == vec_isa_t::avx2)
        row_out_avx2(o);
    else
        row_out_base(o);
}

// The dense loops on `cols` columns side by side (column j of row c at
// p[c * ld + j]), and on one row of C elements at stride 1, each pass
// over the row while it is in the first-level cache. The passes are plain
// element loops that the compiler vectorizes; the sums are in double.
template <typename T>
struct dense_t {
    const softmax_conf_t &c;

    // Forward over one block: cols <= L columns at stride ld.
    VYXL_VEC_INLINE void fwd_cols(const T *x, T *y, dim_t C, dim_t ld,
            int cols) const {
        float m[L];
        double s[L];
        for (int j = 0; j < L; ++j) {
            m[j] = -std::numeric_limits<float>::infinity();
            s[j] = 0;
        }
        for (dim_t k = 0; k < C; ++k)
#pragma omp simd
            for (int j = 0; j < cols; ++j)
                m[j] = max_of(m[j], cvt::to_f32(x[k * ld + j]));
        if (c.log) {
            for (dim_t k = 0; k < C; ++k)
#pragma omp simd
                for (int j = 0; j < cols; ++j)
                    s[j] += soft_exp(cvt::to_f32(x[k * ld + j]) - m[j]);
            bool kept = true;
            for (int j = 0; j < cols; ++j)
                kept = kept && log_sum_kept(s[j], C);
            if (!kept) {
                for (int j = 0; j < L; ++j)
                    s[j] = 0;
                for (dim_t k = 0; k < C; ++k)
#pragma omp simd
                    for (int j = 0; j < cols; ++j)
                        s[j] += log_exp(cvt::to_f32(x[k * ld + j]) - m[j]);
            }
            float ls[L];
            for (int j = 0; j < cols; ++j)
                ls[j] = std::log((float)s[j]);
            for (dim_t k = 0; k < C; ++k)
#pragma omp simd
                for (int j = 0; j < cols; ++j)
                    y[k * ld + j] = cvt::from_f32<T>(
                            (cvt::to_f32(x[k * ld + j]) - m[j]) - ls[j]);
            return;
        }
        for (dim_t k = 0; k < C; ++k)
#pragma omp simd
            for (int j = 0; j < cols; ++j) {
                const float e = soft_exp(cvt::to_f32(x[k * ld + j]) - m[j]);
                s[j] += e;
                if constexpr (std::is_same<T, float>::value) y[k * ld + j] = e;
            }
        float sf[L];
        for (int j = 0; j < cols; ++j)
            sf[j] = (float)s[j];
        for (dim_t k = 0; k < C; ++k)
#pragma omp simd
            for (int j = 0; j < cols; ++j) {
                if constexpr (std::is_same<T, float>::value)
                    y[k * ld + j] = y[k * ld + j] / sf[j];
                else
                    y[k * ld + j] = cvt::from_f32<T>(
                            soft_exp(cvt::to_f32(x[k * ld + j]) - m[j])
                            / sf[j]);
            }
    }

    // Forward over one row of C elements at stride 1 (in place allowed:
    // each pass reads an element before it writes it). Float rows of at
    // most row_buf end in row_out (nt and next as there).
    template <vec_isa_t I>
    VYXL_VEC_INLINE void fwd_row(const T *x, T *y, dim_t C, bool nt,
            const T *next) const {
        float m = -std::numeric_limits<float>::infinity();
#pragma omp simd reduction(max : m)
        for (dim_t k = 0; k < C; ++k)
            m = max_of(m, cvt::to_f32(x[k]));
        double sum = 0;
        if (c.log) {
#pragma omp simd reduction(+ : sum)
            for (dim_t k = 0; k < C; ++k)
                sum += soft_exp(cvt::to_f32(x[k]) - m);
            if (!log_sum_kept(sum, C)) {
                sum = 0;
#pragma omp simd reduction(+ : sum)
                for (dim_t k = 0; k < C; ++k)
                    sum += log_exp(cvt::to_f32(x[k]) - m);
            }
            const float ls = std::log((float)sum);
            if constexpr (std::is_same<T, float>::value) {
                if (C <= row_buf)
                    return row_out<I>({x, y, C, true, m, ls, nt, next});
            }
#pragma omp simd
            for (dim_t k = 0; k < C; ++k)
                y[k] = cvt::from_f32<T>((cvt::to_f32(x[k]) - m) - ls);
            return;
        }
        if constexpr (std::is_same<T, float>::value) {
            if (C <= row_buf) {
                // The exponentials in y, divided there through the caches:
                // keeping them in a buffer of their own so that y could go
                // around the caches measured slower (the division pass is
                // the heavier one here).
#pragma omp simd reduction(+ : sum)
                for (dim_t k = 0; k < C; ++k) {
                    const float e = soft_exp(x[k] - m);
                    y[k] = e;
                    sum += e;
                }
                return row_out<I>({y, y, C, false, (float)sum, 0.f, false, next});
            }
#pragma omp simd reduction(+ : sum)
            for (dim_t k = 0; k < C; ++k) {
                const float e = soft_exp(x[k] - m);
                y[k] = e;
                sum += e;
            }
            const float sf = (float)sum;
#pragma omp simd
            for (dim_t k = 0; k < C; ++k)
                y[k] = y[k] / sf;
        } else {
            // Brain-float outputs cannot hold the exponentials: computed
            // again in the normalizing pass.
#pragma omp simd reduction(+ : sum)
            for (dim_t k = 0; k < C; ++k)
                sum += soft_exp(cvt::to_f32(x[k]) - m);
            const float sf = (float)sum;
#pragma omp simd
            for (dim_t k = 0; k < C; ++k)
                y[k] = cvt::from_f32<T>(soft_exp(cvt::to_f32(x[k]) - m) / sf);
        }
    }

    // Backward over cols columns at stride ld.
    template <typename D>
    VYXL_VEC_INLINE void bwd_cols(const T *y, const D *dy, D *dx, dim_t C,
            dim_t ld, int cols) const {
        double s[L];
        for (int j = 0; j < L; ++j)
            s[j] = 0;
        // Products of two floats are exact in double.
        for (dim_t k = 0; k < C; ++k)
            if (c.log) {
#pragma omp simd
                for (int j = 0; j < cols; ++j)
                    s[j] += cvt::to_f32(dy[k * ld + j]);
            } else {
#pragma omp simd
                for (int j = 0; j < cols; ++j)
                    s[j] += (double)cvt::to_f32(dy[k * ld + j])
                            * (double)cvt::to_f32(y[k * ld + j]);
            }
        float sf[L];
        for (int j = 0; j < cols; ++j)
            sf[j] = (float)s[j];
        for (dim_t k = 0; k < C; ++k)
            if (c.log) {
#pragma omp simd
                for (int j = 0; j < cols; ++j)
                    dx[k * ld + j] = cvt::from_f32<D>(cvt::to_f32(dy[k * ld + j])
                            - log_exp(cvt::to_f32(y[k * ld + j])) * sf[j]);
            } else {
#pragma omp simd
                for (int j = 0; j < cols; ++j)
                    dx[k * ld + j] = cvt::from_f32<D>(
                            (cvt::to_f32(dy[k * ld + j]) - sf[j])
                            * cvt::to_f32(y[k * ld + j]));
            }
    }

    // Backward over one row at stride 1 (dx may be dy).
    template <typename D>
    VYXL_VEC_INLINE void bwd_row(const T *y, const D *dy, D *dx, dim_t C) const {
        double sum = 0;
        if (c.log) {
#pragma omp simd reduction(+ : sum)
            for (dim_t k = 0; k < C; ++k)
                sum += cvt::to_f32(dy[k]);
            const float sf = (float)sum;
#pragma omp simd
            for (dim_t k = 0; k < C; ++k)
                dx[k] = cvt::from_f32<D>(cvt::to_f32(dy[k])
                        - log_exp(cvt::to_f32(y[k])) * sf);
            return;
        }
#pragma omp simd reduction(+ : sum)
        for (dim_t k = 0; k < C; ++k)
            sum += (double)cvt::to_f32(dy[k]) * (double)cvt::to_f32(y[k]);
        const float sf = (float)sum;
#pragma omp simd
        for (dim_t k = 0; k < C; ++k)
            dx[k] = cvt::from_f32<D>(
                    (cvt::to_f32(dy[k]) - sf) * cvt::to_f32(y[k]));
    }
};

// Work items of the dense loops: rows, or blocks of L columns per outer
// index.
struct dense_split_t {
    dim_t nblk, items;
    explicit dense_split_t(const softmax_conf_t &c)
        : nblk(c.inner == 1 ? 1 : (c.inner + L - 1) / L)
        , items(c.outer * nblk) {}
};

// Rows of a tensor this large come from memory: each step asks for the
// next one ahead (pf), and with nt (logsoftmax rows out of place) its
// outputs go around the caches.
template <vec_isa_t I, typename T>
VYXL_VEC_INLINE void dense_fwd_body(const softmax_conf_t &c, const T *x,
        T *y, dim_t s, dim_t e, bool pf, bool nt) {
    const dense_t<T> k {c};
    const dense_split_t sp(c);
    nt = nt && x != y;
    for (dim_t it = s; it < e; ++it) {
        const dim_t o = it / sp.nblk, b = it % sp.nblk;
        const dim_t off = o * c.C * c.inner + b * L;
        if (c.inner == 1)
            k.template fwd_row<I>(x + off, y + off, c.C, nt,
                    pf && it + 1 < e ? x + off + c.C : nullptr);
        else
            k.fwd_cols(x + off, y + off, c.C, c.inner,
                    (int)std::min<dim_t>(L, c.inner - b * L));
    }
    if (nt) _mm_sfence();
}

template <typename T, typename D>
VYXL_VEC_INLINE void dense_bwd_body(const softmax_conf_t &c, const T *y,
        const D *dy, D *dx, dim_t s, dim_t e) {
    const dense_t<T> k {c};
    const dense_split_t sp(c);
    for (dim_t it = s; it < e; ++it) {
        const dim_t o = it / sp.nblk, b = it % sp.nblk;
        const dim_t off = o * c.C * c.inner + b * L;
        if (c.inner == 1)
            k.bwd_row(y + off, dy + off, dx + off, c.C);
        else
            k.bwd_cols(y + off, dy + off, dx + off, c.C, c.inner,
                    (int)std::min<dim_t>(L, c.inner - b * L));
    }
}

#define VYXL_SOFTMAX_BUILD(isa) \
    template <typename T> \
    VYXL_VEC_TARGET_##isa void dense_fwd_##isa(const softmax_conf_t &c, \
            const T *x, T *y, dim_t s, dim_t e, bool pf, bool nt) { \
        dense_fwd_body<vec_isa_t::isa, T>(c, x, y, s, e, pf, nt); \
    } \
    template <typename T, typename D> \
    VYXL_VEC_TARGET_##isa void dense_bwd_##isa(const softmax_conf_t &c, \
            const T *y, const D *dy, D *dx, dim_t s, dim_t e) { \
        dense_bwd_body<T, D>(c, y, dy, dx, s, e); \
    }
VYXL_SOFTMAX_BUILD(avx512)
VYXL_SOFTMAX_BUILD(avx2)
VYXL_SOFTMAX_BUILD(base)
#undef VYXL_SOFTMAX_BUILD

template <typename T>
void dense_fwd(const softmax_conf_t &c, const void *src, void *dst) {
    const T *x = static_cast<const T *>(src) + md_base(c.data);
    T *y = static_cast<T *>(dst) + md_base(c.data);
    const vec_isa_t isa = vec_isa();
    const size_t moved = 2 * sizeof(T) * (size_t)(c.outer * c.C * c.inner);
    const bool pf = moved >= (size_t(32) << 20);
    const bool nt = c.log && isa != vec_isa_t::base
            && cvt512::stream_output_size(moved);
    parallel_range(dense_split_t(c).items, [&](dim_t s, dim_t e) {
        switch (isa) {
            case vec_isa_t::avx512:
                dense_fwd_avx512<T>(c, x, y, s, e, pf, nt);
                break;
            case vec_isa_t::avx2: dense_fwd_avx2<T>(c, x, y, s, e, pf, nt); break;
            default: dense_fwd_base<T>(c, x, y, s, e, pf, nt); break;
        }
    });
}

template <typename T, typename D>
void dense_bwd(const softmax_conf_t &c, const void *dst, const void *diff_dst,
        void *diff_src) {
    const T *y = static_cast<const T *>(dst) + md_base(c.data);
    const D *dy = static_cast<const D *>(diff_dst) + md_base(c.diff);
    D *dx = static_cast<D *>(diff_src) + md_base(c.diff);
    const vec_isa_t isa = vec_isa();
    parallel_range(dense_split_t(c).items, [&](dim_t s, dim_t e) {
        switch (isa) {
            case vec_isa_t::avx512:
                dense_bwd_avx512<T, D>(c, y, dy, dx, s, e);
                break;
            case vec_isa_t::avx2: dense_bwd_avx2<T, D>(c, y, dy, dx, s, e); break;
            default: dense_bwd_base<T, D>(c, y, dy, dx, s, e); break;
        }
    });
}

void generic_fwd(const softmax_conf_t &c, const void *src, void *dst) {
    const slices_t sl(c.data, c.axis);
    const int dt = c.data.data_type;
    const dim_t C = c.data.dims[c.axis];
    const dim_t n = C == 0 ? 0 : md_nelems(c.data) / C;
    parallel_range(n, [&](dim_t s, dim_t e) {
        std::vector<float> v(C);
        for (dim_t r = s; r < e; ++r) {
            const dim_t o = sl.start(r);
            float m = -std::numeric_limits<float>::infinity();
            for (dim_t k = 0; k < C; ++k) {
                v[k] = load_as_f32(dt, src, o + sl.at(k));
                m = max_of(m, v[k]);
            }
            double sum = 0;
            for (dim_t k = 0; k < C; ++k)
                sum += std::exp(v[k] - m);
            const float sf = (float)sum, ls = std::log(sf);
            for (dim_t k = 0; k < C; ++k)
                store_from_f32(dt, dst, o + sl.at(k),
                        c.log ? (v[k] - m) - ls : std::exp(v[k] - m) / sf);
        }
    });
}

void generic_bwd(const softmax_conf_t &c, const void *dst,
        const void *diff_dst, void *diff_src) {
    const slices_t sy(c.data, c.axis), sd(c.diff, c.axis);
    const int ydt = c.data.data_type, ddt = c.diff.data_type;
    const dim_t C = c.data.dims[c.axis];
    const dim_t n = C == 0 ? 0 : md_nelems(c.data) / C;
    parallel_range(n, [&](dim_t s, dim_t e) {
        for (dim_t r = s; r < e; ++r) {
            const dim_t oy = sy.start(r), od = sd.start(r);
            double sum = 0;
            for (dim_t k = 0; k < C; ++k) {
                const double g = load_as_f32(ddt, diff_dst, od + sd.at(k));
                sum += c.log ? g
                             : g * (double)load_as_f32(ydt, dst, oy + sy.at(k));
            }
            const float sf = (float)sum;
            for (dim_t k = 0; k < C; ++k) {
                const float g = load_as_f32(ddt, diff_dst, od + sd.at(k));
                const float v = load_as_f32(ydt, dst, oy + sy.at(k));
                store_from_f32(ddt, diff_src, od + sd.at(k),
                        c.log ? g - std::exp(v) * sf : (g - sf) * v);
            }
        }
    });
}

} // namespace

void softmax_dense_shape(softmax_conf_t &c) {
    c.dense = plain_shape(c.data, c.axis, c.outer, c.C, c.inner);
    if (c.dense && !c.fwd) c.dense = md_same_layout(c.data, c.diff);
}

void softmax_fwd(const softmax_conf_t &c, const void *src, void *dst) {
    if (!c.dense) return generic_fwd(c, src, dst);
    if (c.data.data_type == vyxl_bf16) return dense_fwd<bf16_t>(c, src, dst);
    dense_fwd<float>(c, src, dst);
}

void softmax_bwd(const softmax_conf_t &c, const void *dst,
        const void *diff_dst, void *diff_src) {
    if (!c.dense) return generic_bwd(c, dst, diff_dst, diff_src);
    const bool yb = c.data.data_type == vyxl_bf16;
    const bool db = c.diff.data_type == vyxl_bf16;
    if (yb && db) return dense_bwd<bf16_t, bf16_t>(c, dst, diff_dst, diff_src);
    if (yb) return dense_bwd<bf16_t, float>(c, dst, diff_dst, diff_src);
    if (db) return dense_bwd<float, bf16_t>(c, dst, diff_dst, diff_src);
    dense_bwd<float, float>(c, dst, diff_dst, diff_src);
}

} // namespace lib
} // namespace vyxl
