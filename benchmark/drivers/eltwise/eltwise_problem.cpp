// Element-wise problem form: the record and the reproducer line.
#include "core/utils.hpp"
#include "drivers/eltwise/eltwise.hpp"

namespace eltwise {

// Stores one problem by value and prints it back as command-line options. The constructor applies
// the minibatch override, so the printed dimensions are the ones actually run.
prb_t::prb_t(const dims_t &dims, dir_t dir, vyxl_data_type_t dt,
        const std::string &tag, alg_t alg, float alpha, float beta,
        bool inplace, const attr_t &attr, int64_t mb)
    : dims(dims)
    , dir(dir)
    , dt(dt)
    , tag(tag)
    , alg(alg)
    , alpha(alpha)
    , beta(beta)
    , inplace(inplace)
    , attr(attr)
    , ndims((int)dims.size()) {
    // Zero keeps the given minibatch; with mb = 4, dimensions 2x16 become 4x16. The parameter
    // hides the member, hence this->.
    if (mb && !this->dims.empty()) this->dims[0] = mb;
}

std::ostream &operator<<(std::ostream &s, const prb_t &prb) {
    using ::operator<<;
    const settings_t def;
    dump_global_params(s);
    // Options equal to the first default are left out unless canonical output is requested; alg,
    // alpha and beta are printed regardless.
    if (canonical || prb.dir != def.dir[0]) s << "--dir=" << prb.dir << " ";
    if (canonical || prb.dt != def.dt[0]) s << "--dt=" << prb.dt << " ";
    if (canonical || prb.tag != def.tag[0]) s << "--tag=" << prb.tag << " ";
    s << "--alg=" << prb.alg << " ";
    s << "--alpha=" << prb.alpha << " ";
    s << "--beta=" << prb.beta << " ";
    if (canonical || prb.inplace != def.inplace[0])
        s << "--inplace=" << bool2str(prb.inplace) << " ";
    s << prb.attr << prb.dims;
    return s;
}

} // namespace eltwise
