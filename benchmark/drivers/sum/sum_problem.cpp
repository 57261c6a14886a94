// Sum problem form: the scale-list printer and the reproducer line.
#include "drivers/sum/sum.hpp"

namespace sum {

// Equal scales are printed once, as the problem holds one per source: {0.25, 0.25} gives "0.25"
// and {1, 2} gives "1:2". Reading the single value back yields the same problem, since prb_t
// repeats it. An empty list prints nothing.
std::ostream &operator<<(std::ostream &s, const std::vector<float> &scales) {
    bool all_equal = true;
    for (const float v : scales)
        all_equal = all_equal && v == scales[0];
    if (scales.size() == 1 || (!scales.empty() && all_equal))
        return s << scales[0];
    for (size_t i = 0; i < scales.size(); ++i) {
        if (i) s << ":";
        s << scales[i];
    }
    return s;
}

std::ostream &operator<<(std::ostream &s, const prb_t &prb) {
    using ::operator<<;
    using sum::operator<<;
    // Both using-declarations above are needed: the global one alone would hide the printer for
    // scales, whose argument is a standard vector and does not lead the lookup to this namespace.
    const settings_t def;
    dump_global_params(s);
    if (canonical || prb.sdt != def.sdt[0]) s << "--sdt=" << prb.sdt << " ";
    if (canonical || prb.ddt != def.ddt[0]) s << "--ddt=" << prb.ddt << " ";
    // The tags are tested one by one because the problem holds one per source: {abx, abx} would
    // differ from the default list {abx} although it means the same.
    bool stag_def = true;
    for (const auto &t : prb.stag)
        stag_def = stag_def && t == tag::abx;
    if (canonical || !stag_def) s << "--stag=" << prb.stag << " ";
    if (canonical || prb.dtag != tag::undef) s << "--dtag=" << prb.dtag << " ";
    // Printed without a test against the defaults, which hold three scale entries and so are no
    // single value that could be left out.
    s << "--scales=" << prb.scales << " ";
    s << prb.attr << prb.dims;
    return s;
}

} // namespace sum
