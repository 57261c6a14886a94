// Checks shared by the operation-descriptor initialisers.
#include "op_desc_checks.hpp"

namespace vyxl {
namespace lib {
namespace desc_init {

namespace {

// Accepts the whole number range from vyxl_f16 to vyxl_u8; tensor_ok refuses a data type numbered
// outside it.
bool valid_dt(int dt) {
    return dt >= vyxl_f16 && dt <= vyxl_u8;
}

bool runtime_dims(const md_t &md) {
    for (int d = 0; d < md.ndims && d < VYXL_MAX_NDIMS; ++d)
        if (is_runtime(md.dims[d])) return true;
    return false;
}

} // namespace

bool absent(const md_t *md) {
    return md == nullptr || md->ndims == 0;
}

md_t or_zero(const md_t *md) {
    return absent(md) ? zero_md() : md_canonical(*md);
}

bool sane(const md_t &md) {
    return md_valid(md);
}

// sane runs first because it bounds ndims for the loop. Run-time dims pass here; check_operands is
// what declines them.
bool tensor_ok(const md_t &md) {
    if (!sane(md) || md.ndims == 0 || !valid_dt(md.data_type)) return false;
    for (int d = 0; d < md.ndims; ++d)
        if (md.dims[d] < 0 && !is_runtime(md.dims[d])) return false;
    return true;
}

// Two passes, so that a malformed operand gives bad even when an earlier one has run-time dims.
status_t check_operands(std::initializer_list<const md_t *> mds) {
    for (const md_t *md : mds)
        if (md && !sane(*md)) return bad;
    for (const md_t *md : mds)
        if (md && runtime_dims(*md)) return unimpl;
    return ok;
}

bool same_dims(const md_t &a, const md_t &b) {
    if (a.ndims != b.ndims) return false;
    for (int d = 0; d < a.ndims; ++d)
        if (a.dims[d] != b.dims[d]) return false;
    return true;
}

// Dilation 0 means adjacent kernel elements: k = 3 with d = 1 spans ext = 5. For in = 224, k = 7,
// d = 0, s = 2 and pads of 3, out is (224 - 7 + 6) / 2 + 1 = 112; transposed, in = 112 gives 222 +
// 7 - 6 = 223. out is set only on success.
bool window_out(bool transposed, dim_t in, dim_t k, dim_t d, dim_t s,
        dim_t pl, dim_t pr, dim_t &out) {
    using wide = __int128;
    // Inputs within 2^60 keep each product near 2^120 at most, which __int128 holds.
    const wide lim = wide(1) << 60;
    auto fits = [&](wide v) { return v >= -lim && v <= lim; };
    if (k < 1 || s < 1 || d < 0 || !fits(in) || !fits(k) || !fits(s)
            || !fits(d) || !fits(pl) || !fits(pr))
        return false;
    const wide ext = wide(k - 1) * (wide(d) + 1) + 1;
    if (!fits(ext)) return false;
    wide o;
    if (transposed) {
        const wide span = wide(in - 1) * s;
        if (!fits(span)) return false;
        o = span + ext - pl - pr;
    } else {
        o = (wide(in) - ext + pl + pr) / s + 1;
        if (!fits(o * s)) return false;
    }
    if (!fits(o)) return false;
    out = (dim_t)o;
    return true;
}

int accum_dt(int src_dt) {
    return is_int8(src_dt) ? vyxl_s32 : vyxl_f32;
}

// The status is not passed on, so dims must be checked beforehand, as norm_init does through
// tensor_ok.
md_t plain_md(int ndims, const dim_t *dims, int dt) {
    md_t md = zero_md();
    md_init_by_strides(md, ndims, dims, dt, nullptr);
    return md;
}

} // namespace desc_init
} // namespace lib
} // namespace vyxl
