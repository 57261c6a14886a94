// Binary problem form: the reproducer line.
#include "core/utils.hpp"
#include "drivers/binary/binary.hpp"

namespace binary {

std::ostream &operator<<(std::ostream &s, const prb_t &prb) {
    using ::operator<<;
    const settings_t def;
    dump_global_params(s);
    // An option is left out when it equals the first entry of its default list, unless canonical
    // asks for all of them; a changed default therefore changes which lines show the option.
    if (canonical || prb.sdt != def.sdt[0]) s << "--sdt=" << prb.sdt << " ";
    if (canonical || prb.ddt != def.ddt[0]) s << "--ddt=" << prb.ddt << " ";
    if (canonical || prb.stag != def.stag[0]) s << "--stag=" << prb.stag << " ";
    if (canonical || prb.alg != def.alg[0]) s << "--alg=" << prb.alg << " ";
    if (canonical || prb.inplace != def.inplace[0])
        s << "--inplace=" << bool2str(prb.inplace) << " ";
    // The dimensions close the line, after every option that applies to them.
    s << prb.attr << prb.sdims;
    return s;
}

} // namespace binary
