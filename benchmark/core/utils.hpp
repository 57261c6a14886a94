// Common utilities of the harness: floating-point mode, aligned blocks,
// the reference GEMM, conversions and small helpers.
#ifndef VYXMARK_UTILS_HPP
#define VYXMARK_UTILS_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Round to nearest even, IEEE subnormals kept (no FTZ/DAZ), all
// floating-point exceptions masked.
void init_fp_mode();

// Aligned block of size bytes, null when it cannot be had; size 0 gives a
// usable block. Contents are not initialised.
void *zmalloc(size_t size, size_t align);
void zfree(void *ptr);
// zmalloc of count elements of elem_size bytes, or null when they exceed the
// machine's physical memory (or size_t): an over-committed buffer of that
// size would be touched in full by its filling before any memory check could
// refuse the problem.
void *zmalloc_in_ram(int64_t count, size_t elem_size, size_t align);

// Row-major single-precision C = alpha * op(A) * op(B) + beta * C, with
// op "N"/"T" (either case). Every element sums over k in ascending order
// in single precision, so the result does not depend on blocking or
// threads. beta = 0 writes C without reading it.
void gemm(const char *layout, const char *transa, const char *transb,
        int64_t M, int64_t N, int64_t K, float alpha, const float *A,
        int64_t lda, const float *B, int64_t ldb, float beta, float *C,
        int64_t ldc);

// Conversion in the current rounding mode, saturating to the int32 range;
// NaN gives 0.
int mxcsr_cvt(float f);

inline int64_t div_up(int64_t a, int64_t b) {
    return (a + b - 1) / b;
}

// The smallest power of two not below a; 1 for a <= 1.
int64_t next_pow2(int64_t a);

void array_set(void *buf, size_t bytes);

// Pure function of the seed: true for about a fraction p of seeds.
bool flip_coin(int64_t seed, float p);

// True when name contains any non-empty item of the comma-separated
// skip_impl filter.
bool maybe_skip(const std::string &name);

// ECMAScript regular expression searched anywhere in text. An invalid
// pattern does not match.
bool match_regex(const char *text, const char *pattern);
// True when pattern compiles as an ECMAScript regular expression of at
// most max_pattern_length characters.
bool is_valid_regex(const char *pattern);
constexpr size_t max_pattern_length = 4096;

const char *bool2str(bool value);
// "true"/"false"/"1"/"0", case-insensitive; any other text is fatal
// ("ERROR: bad boolean '%s'", exit 1).
bool str2bool(const char *str);
// The same reading without the fatal exit; false when str is not boolean.
bool try_str2bool(const char *str, bool &value);

// Gives ndims and the defaults of absent spatial dimensions. Each group
// holds the members of one dimension (depth, height, width), the output
// and/or input size first; a dimension is in use when its first member,
// or its second one, is not 0. Returns 1 when no dimension is in use and
// spatial sizes are required, else 0.
int sanitize_desc(int &ndims, std::vector<std::reference_wrapper<int64_t>> d,
        std::vector<std::reference_wrapper<int64_t>> h,
        std::vector<std::reference_wrapper<int64_t>> w,
        const std::vector<int64_t> &defaults, bool spatial_required);

// Sets the flags of the dimensions a descriptor printer shows: w for
// ndims >= 3, h for >= 4, d for 5; clears the others.
void print_dhw(bool &print_d, bool &print_h, bool &print_w, int ndims,
        const std::vector<int64_t> &d, const std::vector<int64_t> &h,
        const std::vector<int64_t> &w);

#endif
