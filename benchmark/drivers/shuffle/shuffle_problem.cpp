// Shuffle problem form: the record and the reproducer line.
#include "core/utils.hpp"
#include "drivers/shuffle/shuffle.hpp"

namespace shuffle {

// Copies its arguments, so the record does not depend on the settings it came from; ndims is taken
// from dims once.
prb_t::prb_t(const dims_t &dims, dir_t dir, vyxl_data_type_t dt,
        const std::string &tag, int axis, int64_t group, const attr_t &attr)
    : dims(dims)
    , dir(dir)
    , dt(dt)
    , tag(tag)
    , axis(axis)
    , group(group)
    , attr(attr)
    , ndims((int)dims.size()) {}

// Prints only options that differ from the defaults, or each of them when canonical is set. The
// using-declaration keeps the global printers visible beside this overload.
std::ostream &operator<<(std::ostream &s, const prb_t &prb) {
    using ::operator<<;
    const settings_t def;
    dump_global_params(s);
    if (canonical || prb.dir != def.dir[0]) s << "--dir=" << prb.dir << " ";
    if (canonical || prb.dt != def.dt[0]) s << "--dt=" << prb.dt << " ";
    if (canonical || prb.tag != def.tag[0]) s << "--tag=" << prb.tag << " ";
    if (canonical || prb.group != def.group[0])
        s << "--group=" << prb.group << " ";
    if (canonical || prb.axis != def.axis[0])
        s << "--axis=" << prb.axis << " ";
    s << prb.attr << prb.dims;
    return s;
}

} // namespace shuffle
