// Common utilities of the harness.
#include "core/utils.hpp"

#include <cfenv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <pthread.h>
#include <regex>
#include <strings.h>
#include <unistd.h>

#include <xmmintrin.h>

#include "core/common.hpp"
#include "core/harness_parallel.hpp"

// Low-level helpers shared by the harness: floating-point setup, aligned allocation, a reference
// matrix product, rounding, hashing, name filters, boolean parsing and descriptor defaults. Apart
// from the mode set by init_fp_mode, which mxcsr_cvt later rounds by, the lasting state is a
// one-entry cache of the last compiled pattern. Both is_valid_regex and match_regex go through
// that cache, so checking a pattern and then searching with it compiles it once. The mode is set
// for both the C rounding state and the SSE control register of the calling thread.
void init_fp_mode() {
    fesetround(FE_TONEAREST);
    // Exception masks set (bits 7-12), flags, rounding (13-14), FTZ (15)
    // and DAZ (6) cleared.
    const unsigned int exception_masks = 0x1F80u;
    _mm_setcsr(exception_masks);
}

// posix_memalign accepts only a power of two that is a multiple of the pointer size, so align is
// rounded up from there: 48 becomes 64, and 0 stays at the pointer size.
void *zmalloc(size_t size, size_t align) {
    size_t a = sizeof(void *);
    while (a < align) {
        // One more shift past this point would overflow to 0 and the loop would never end.
        if (a > (SIZE_MAX >> 1)) return nullptr;
        a <<= 1;
    }
    void *ptr = nullptr;
    // A zero size asks for one byte, because posix_memalign may answer a zero-byte request with a
    // null pointer.
    if (posix_memalign(&ptr, a, size ? size : 1) != 0) return nullptr;
    return ptr;
}

void *zmalloc_in_ram(int64_t count, size_t elem_size, size_t align) {
    // The product is formed in double first, since count * elem_size could wrap in size_t and pass
    // as a small request.
    const double bytes = (double)count * (double)elem_size;
    const double phys
            = (double)sysconf(_SC_PHYS_PAGES) * (double)sysconf(_SC_PAGESIZE);
    if (count < 0 || bytes > phys) return nullptr;
    return zmalloc((size_t)count * elem_size, align);
}

void zfree(void *ptr) {
    free(ptr);
}

namespace {

// A null or any letter other than T means no transposition.
bool is_trans(const char *t) {
    return t && (*t == 'T' || *t == 't');
}

} // namespace

void gemm(const char *layout, const char *transa, const char *transb,
        int64_t M, int64_t N, int64_t K, float alpha, const float *A,
        int64_t lda, const float *B, int64_t ldb, float beta, float *C,
        int64_t ldc) {
    (void)layout;
    // With K <= 0 the work still goes on: the sums stay 0, so C becomes beta * C, or zeros when
    // beta is 0.
    if (M <= 0 || N <= 0) return;
    const bool ta = is_trans(transa), tb = is_trans(transb);

    // op(B) as a dense K x N block, so the inner loop runs over contiguous
    // columns of one row of op(B).
    std::vector<float> b_packed;
    const float *b_rows = B;
    int64_t b_ld = ldb;
    // A transposed B is stored as N rows of K, so element (k, n) of op(B) lies at n * ldb + k.
    // Once packed, the row stride is N instead of ldb.
    if (tb && K > 0) {
        b_packed.resize((size_t)(K * N));
        for (int64_t k = 0; k < K; ++k)
            for (int64_t n = 0; n < N; ++n)
                b_packed[k * N + n] = B[n * ldb + k];
        b_rows = b_packed.data();
        b_ld = N;
    }

    // Computes one row of C in a private accumulator and touches C only at the end. A row writes
    // nothing that another row reads, provided ldc is at least N.
    auto row = [&](int64_t m) {
        std::vector<float> acc((size_t)N, 0.f);
        for (int64_t k = 0; k < K; ++k) {
            const float a = ta ? A[k * lda + m] : A[m * lda + k];
            const float *b = b_rows + k * b_ld;
            for (int64_t n = 0; n < N; ++n)
                acc[n] += a * b[n];
        }
        float *c = C + m * ldc;
        // Kept apart because C may be uninitialised here, and 0 * NaN would carry a NaN into the
        // result.
        if (beta == 0.f) {
            for (int64_t n = 0; n < N; ++n)
                c[n] = alpha * acc[n];
        } else {
            for (int64_t n = 0; n < N; ++n)
                c[n] = alpha * acc[n] + beta * c[n];
        }
    };
    // Rows are independent, so splitting them over threads keeps every
    // element's order of summation; small products stay on this thread.
    if ((double)M * N * std::max<int64_t>(K, 1) >= (1 << 18))
        vyxl::impl::parallel_nd(M, row);
    else
        for (int64_t m = 0; m < M; ++m)
            row(m);
}

int mxcsr_cvt(float f) {
    if (std::isnan(f)) return 0;
    // INT_MAX has no exact float; the nearest one is 2^31, already out of range. The largest float
    // below it, 2147483520, still converts. Without these bounds the instruction returns INT_MIN
    // for large positive values too.
    if (f >= 2147483648.f) return INT_MAX;
    if (f < -2147483648.f) return INT_MIN;
    // Uses the rounding mode in MXCSR: under round to nearest even, 2.5 gives 2 and 3.5 gives 4.
    return _mm_cvtss_si32(_mm_set_ss(f));
}

// Doubling stops at 2^62, as the next shift would reach the sign bit; a larger input therefore
// gets 2^62.
int64_t next_pow2(int64_t a) {
    int64_t p = 1;
    while (p < a && p <= (INT64_MAX >> 1))
        p <<= 1;
    return p;
}

void array_set(void *buf, size_t bytes) {
    if (buf && bytes) memset(buf, 0, bytes);
}

bool flip_coin(int64_t seed, float p) {
    // splitmix64 finaliser: a fixed, well-mixing hash of the seed.
    uint64_t z = (uint64_t)seed + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 24 bits of the hash fit a float exactly, so u lies in [0, 1): p = 0 is never true
    // and p = 1 is always true.
    const float u = (float)(z >> 40) / (float)(1u << 24);
    return u < p;
}

bool maybe_skip(const std::string &name) {
    size_t pos = 0;
    while (pos <= skip_impl.size()) {
        size_t end = skip_impl.find(',', pos);
        if (end == std::string::npos) end = skip_impl.size();
        // Empty items, as in "a,,b", must be passed over: an empty string is found in every name
        // and would skip everything.
        if (end > pos
                && name.find(skip_impl.substr(pos, end - pos))
                        != std::string::npos)
            return true;
        pos = end + 1;
    }
    return false;
}

namespace {

// std::regex compiles and searches by recursion whose depth grows with the
// pattern and with the text, so both run on a thread of their own with a
// large stack: a long descriptor name or a deeply nested pattern must not
// overflow the control thread's stack. Falls back to the calling thread
// when no such thread can be started.
constexpr size_t regex_stack_bytes = size_t(1) << 30;

// f is passed by address and run on the other thread; the join keeps it alive until done and makes
// its results visible to the caller. An exception leaving the thread function would end the
// process, so the callables catch their own.
template <typename F>
void run_with_large_stack(F &f) {
    pthread_attr_t attr;
    pthread_t thread;
    const bool started = pthread_attr_init(&attr) == 0
            && pthread_attr_setstacksize(&attr, regex_stack_bytes) == 0
            && pthread_create(&thread, &attr,
                       [](void *p) -> void * {
                           (*static_cast<F *>(p))();
                           return nullptr;
                       },
                       &f) == 0;
    pthread_attr_destroy(&attr);
    if (started)
        pthread_join(thread, nullptr);
    else
        f();
}

// The last pattern compiled, reused while the same text is asked for; the
// problem filter runs on the control thread only.
struct regex_cache_t {
    std::string text;
    std::regex re;
    bool valid = false;
    bool filled = false;
};

// The returned reference is to the single cache entry, so the next call with another pattern
// overwrites it. Failures are cached as well: a refused or overlong pattern is not compiled again
// while it stays the current one.
const regex_cache_t &get_regex(const char *pattern) {
    static regex_cache_t cache;
    if (!cache.filled || cache.text != pattern) {
        cache.text = pattern;
        cache.filled = true;
        cache.valid = false;
        if (cache.text.size() <= max_pattern_length) {
            auto compile = [&] {
                try {
                    cache.re = std::regex(cache.text, std::regex::ECMAScript);
                    cache.valid = true;
                } catch (...) { cache.valid = false; }
            };
            run_with_large_stack(compile);
        }
    }
    return cache;
}

} // namespace

bool is_valid_regex(const char *pattern) {
    return pattern && get_regex(pattern).valid;
}

bool match_regex(const char *text, const char *pattern) {
    if (!text || !pattern) return false;
    const auto &c = get_regex(pattern);
    if (!c.valid) return false;
    bool found = false;
    auto search = [&] {
        try {
            found = std::regex_search(text, c.re);
        } catch (...) { found = false; }
    };
    run_with_large_stack(search);
    return found;
}

const char *bool2str(bool value) {
    return value ? "true" : "false";
}

// On failure value is left untouched.
bool try_str2bool(const char *str, bool &value) {
    if (!str) return false;
    if (strcasecmp(str, "true") == 0 || strcmp(str, "1") == 0) {
        value = true;
        return true;
    }
    if (strcasecmp(str, "false") == 0 || strcmp(str, "0") == 0) {
        value = false;
        return true;
    }
    return false;
}

bool str2bool(const char *str) {
    bool value = false;
    if (!try_str2bool(str, value)) {
        flush_all_streams();
        fprintf(stderr, "ERROR: bad boolean '%s'\n", str ? str : "");
        flush_all_streams();
        exit(1);
    }
    return value;
}

namespace {

// Only the first two members count; a group whose later members alone are set is still treated as
// absent.
bool dim_in_use(const std::vector<std::reference_wrapper<int64_t>> &g) {
    if (!g.empty() && g[0].get() != 0) return true;
    return g.size() >= 2 && g[1].get() != 0;
}

// Pairs members and defaults by position and stops at the shorter list. The wrappers refer to the
// caller's fields, so the writes land in the descriptor.
void set_defaults(std::vector<std::reference_wrapper<int64_t>> &g,
        const std::vector<int64_t> &defaults) {
    for (size_t i = 0; i < g.size() && i < defaults.size(); ++i)
        g[i].get() = defaults[i];
}

} // namespace

int sanitize_desc(int &ndims, std::vector<std::reference_wrapper<int64_t>> d,
        std::vector<std::reference_wrapper<int64_t>> h,
        std::vector<std::reference_wrapper<int64_t>> w,
        const std::vector<int64_t> &defaults, bool spatial_required) {
    const bool use_d = dim_in_use(d), use_h = dim_in_use(h),
               use_w = dim_in_use(w);
    // The outermost dimension in use decides the rank: depth alone gives 5, and the absent height
    // and width then take the defaults. The failing return comes before any write, leaving ndims
    // and the groups as they were.
    if (use_d)
        ndims = 5;
    else if (use_h)
        ndims = 4;
    else if (use_w)
        ndims = 3;
    else if (spatial_required)
        return 1;
    else
        ndims = 2;

    if (!use_d) set_defaults(d, defaults);
    if (!use_h) set_defaults(h, defaults);
    if (!use_w) set_defaults(w, defaults);
    return 0;
}

// The rank alone decides; the size lists are ignored.
void print_dhw(bool &print_d, bool &print_h, bool &print_w, int ndims,
        const std::vector<int64_t> &, const std::vector<int64_t> &,
        const std::vector<int64_t> &) {
    print_d = ndims >= 5;
    print_h = ndims >= 4;
    print_w = ndims >= 3;
}
