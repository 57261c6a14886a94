// Layer-normalization problems: rows and columns of the dimensions, the
// bytes one run moves, and the reproducer line.
#include "core/utils.hpp"
#include "drivers/lnorm/lnorm.hpp"

namespace lnorm {

namespace {

// Turns the dimensions of a layer-normalization problem into the sizes the rest of the driver
// works with, and prints the problem back as options. The last dimension becomes the row length c
// and the product of the others the row count n. The byte estimate ops is built from both, from
// the direction and from the flags; a data type without a case here has size 0 and so makes ops 0.
uint64_t elem_size(vyxl_data_type_t dt) {
    switch (dt) {
        case vyxl_f16:
        case vyxl_bf16: return 2;
        case vyxl_f32:
        case vyxl_s32: return 4;
        case vyxl_s8:
        case vyxl_u8: return 1;
        default: return 0;
    }
}

} // namespace

prb_t::prb_t(const dims_t &dims, const std::string &tag,
        const std::string &stat_tag, dir_t dir, vyxl_data_type_t dt,
        unsigned flags, const attr_t &attr, bool inplace,
        check_alg_t check_alg)
    : check_alg(check_alg)
    , n(1)
    , c(dims.back())
    , dims(dims)
    , tag(tag)
    , stat_tag(stat_tag)
    , dir(dir)
    , dt(dt)
    , flags(flags)
    , inplace(inplace)
    , attr(attr)
    , eps(1.f / 16)
    , ndims((int)dims.size()) {
    // With one dimension the loop does not run and n stays 1, a single row.
    for (int d = 0; d < ndims - 1; ++d)
        n *= dims[d];
    // Data tensors of n x c elements, vectors of c, and the row statistics.
    const bool fwd = dir & DIR_FLAG_FWD;
    const uint64_t D = (fwd ? 2 : 3) - (inplace ? 1 : 0);
    // Forward f32 on 4x8x16, out of place with scale and shift: n = 32, c = 16, D = 2, S = 2, so
    // 16 * (64 + 2) + 64 = 1120 elements, 4480 bytes.
    const uint64_t S = fwd ? (scale_shift() ? 2 : 0) : (scale_shift() ? 4 : 2);
    const uint64_t un = (uint64_t)n, uc = (uint64_t)c;
    ops = (double)(elem_size(dt) * (uc * (D * un + S) + 2 * un));
}

unsigned str2flags(const char *str) {
    return bnorm::str2flags(str);
}

std::ostream &operator<<(std::ostream &s, const prb_t &p) {
    using ::operator<<;
    // Options equal to the first default are left out unless canonical is set; the dimensions come
    // last, without an option name.
    dump_global_params(s);
    const settings_t def;
    if (canonical || p.dir != def.dir[0]) s << "--dir=" << p.dir << " ";
    if (canonical || p.dt != def.dt[0]) s << "--dt=" << p.dt << " ";
    if (canonical || p.tag != def.tag[0]) s << "--tag=" << p.tag << " ";
    if (canonical || p.stat_tag != def.stat_tag[0])
        s << "--stat_tag=" << p.stat_tag << " ";
    if (canonical || p.flags != def.flags[0])
        s << "--flags=" << bnorm::flags2str(p.flags) << " ";
    if (canonical || p.inplace != def.inplace[0])
        s << "--inplace=" << bool2str(p.inplace) << " ";
    s << p.attr;
    s << p.dims;
    return s;
}

} // namespace lnorm
