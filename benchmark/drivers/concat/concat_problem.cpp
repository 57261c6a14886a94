// Concat problem form: the source check, the destination dims and the
// reproducer line.
#include "drivers/concat/concat.hpp"

namespace concat {

std::string check_sources(const std::vector<dims_t> &sdims, int axis) {
    if (sdims.empty()) return "no source";
    const size_t ndims = sdims[0].size();
    if (ndims == 0) return "a source without dimensions";
    // Equal ranks are settled before any size is compared, because the last loop indexes every
    // source with the first one's rank.
    for (const auto &d : sdims)
        if (d.size() != ndims) return "sources of different ranks";
    if (axis < 0 || (size_t)axis >= ndims) return "axis outside the sources";
    for (const auto &d : sdims)
        for (size_t i = 0; i < ndims; ++i)
            if ((int)i != axis && d[i] != sdims[0][i])
                return "sources differ outside the axis";
    return "";
}

// Needs at least one source and an axis inside the rank, since sdims[0] and ddims[axis] are read
// unchecked; check_correctness runs check_sources before building a problem.
prb_t::prb_t(const std::vector<dims_t> &sdims, vyxl_data_type_t sdt,
        vyxl_data_type_t ddt, const std::vector<std::string> &stag,
        const std::string &dtag, int axis, const attr_t &attr)
    : sdims(sdims)
    , sdt(sdt)
    , ddt(ddt)
    , stag(stag)
    , dtag(dtag)
    , axis(axis)
    , attr(attr)
    , ndims((int)sdims[0].size()) {
    generate_ddims();
}

void prb_t::generate_ddims() {
    ddims = sdims[0];
    // Cleared because the loop adds the first source again: 2x3x4 and 2x5x4 along axis 1 give
    // 2x8x4.
    ddims[axis] = 0;
    for (const auto &d : sdims)
        ddims[axis] += d[axis];
}

std::ostream &operator<<(std::ostream &s, const prb_t &prb) {
    using ::operator<<;
    const settings_t def;
    dump_global_params(s);
    if (canonical || prb.sdt != def.sdt[0]) s << "--sdt=" << prb.sdt << " ";
    // Without a destination tag the type is left out, as check_correctness has already replaced it
    // with the undefined type.
    if (canonical || (prb.dtag != tag::undef && prb.ddt != def.ddt[0]))
        s << "--ddt=" << prb.ddt << " ";
    // The tags were expanded to one per source, so the option is dropped only when all of them
    // equal the default.
    bool stag_def = true;
    for (const auto &t : prb.stag)
        stag_def = stag_def && t == tag::abx;
    if (canonical || !stag_def) s << "--stag=" << prb.stag << " ";
    if (canonical || prb.dtag != tag::undef) s << "--dtag=" << prb.dtag << " ";
    if (canonical || prb.axis != def.axis[0])
        s << "--axis=" << prb.axis << " ";
    s << prb.attr << prb.sdims;
    return s;
}

} // namespace concat
