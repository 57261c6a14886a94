// The attribute option grammar fed arbitrary text: the output-scale,
// per-argument scale, zero-point and post-op forms, and the legacy
// combined form. Whatever reads must print a form that reads back to the
// same value and prints the same again. Values are printed with six
// significant digits, so floats compare to that precision.
#include <cmath>
#include <sstream>
#include <string>

#include "core/common.hpp"
#include "core/harness_attr.hpp"
#include "fuzz_input.hpp"

namespace {

using po_t = attr_t::post_ops_t;

template <typename T>
std::string print(const T &v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

bool near(float a, float b) {
    if (a == b || (a != a && b != b)) return true;
    return std::fabs(a - b) <= 5e-6f * std::fmax(std::fabs(a), std::fabs(b));
}

bool same(const attr_t::scale_t &a, const attr_t::scale_t &b) {
    return a.policy == b.policy && a.runtime == b.runtime
            && near(a.scale, b.scale);
}

bool same(const attr_t::zero_points_t &a, const attr_t::zero_points_t &b) {
    if (a.points.size() != b.points.size()) return false;
    for (const auto &p : a.points) {
        const auto q = b.get(p.first);
        if (b.points.count(p.first) == 0 || p.second.policy != q.policy
                || p.second.value != q.value || p.second.runtime != q.runtime)
            return false;
    }
    return true;
}

// An argument with the default scale is one without a scale.
bool same(const attr_t::arg_scales_t &a, const attr_t::arg_scales_t &b) {
    for (const auto *m : {&a, &b})
        for (const auto &s : m->scales)
            if (!same(a.get(s.first), b.get(s.first))) return false;
    return true;
}

bool same(const po_t::entry_t &a, const po_t::entry_t &b) {
    if (a.kind != b.kind) return false;
    if (a.is_sum_kind())
        return near(a.sum.scale, b.sum.scale) && a.sum.dt == b.sum.dt;
    if (a.is_eltwise_kind())
        return a.eltwise.alg == b.eltwise.alg
                && near(a.eltwise.alpha, b.eltwise.alpha)
                && near(a.eltwise.beta, b.eltwise.beta)
                && near(a.eltwise.scale, b.eltwise.scale);
    if (a.is_convolution_kind())
        return a.convolution.stride == b.convolution.stride
                && a.convolution.dst_dt == b.convolution.dst_dt
                && same(a.convolution.oscale, b.convolution.oscale);
    if (a.is_binary_kind())
        return a.binary.alg == b.binary.alg
                && a.binary.src1_dt == b.binary.src1_dt
                && a.binary.policy == b.binary.policy;
    return true;
}

bool same(const po_t &a, const po_t &b) {
    if (a.len() != b.len()) return false;
    for (int i = 0; i < a.len(); ++i)
        if (!same(a.entry[i], b.entry[i])) return false;
    return true;
}

// text reads as T: its printed form reads back alike and prints the same.
template <typename T>
void round_trip(const T &v, const std::string &text) {
    const std::string printed = print(v);
    T back;
    FUZZ_CHECK(back.from_str(printed) == OK, "'%s' prints '%s', which is refused",
            text.c_str(), printed.c_str());
    FUZZ_CHECK(same(v, back), "'%s' prints '%s', which reads otherwise",
            text.c_str(), printed.c_str());
    FUZZ_CHECK(print(back) == printed, "'%s' prints '%s', then '%s'",
            text.c_str(), printed.c_str(), print(back).c_str());
}

// Marker kinds ("eltwise_undef") read but print as unknown: the option
// parser refuses chains holding them, so no reproducer has one.
bool has_marker(const po_t &p) {
    for (const auto &e : p.entry)
        if (!e.is_sum_kind() && !e.is_eltwise_kind()
                && !e.is_convolution_kind() && !e.is_binary_kind())
            return true;
    return false;
}

template <typename T>
bool printable(const T &) {
    return true;
}
template <>
bool printable(const po_t &p) {
    return !has_marker(p);
}

template <typename T>
void grammar(const std::string &text) {
    T v;
    if (v.from_str(text) == OK && printable(v)) round_trip(v, text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_input_t in(data, size);
    const unsigned which = in.below(5);
    const std::string text = in.rest();
    switch (which) {
        case 0: grammar<attr_t::scale_t>(text); break;
        case 1: grammar<attr_t::arg_scales_t>(text); break;
        case 2: grammar<attr_t::zero_points_t>(text); break;
        case 3: grammar<po_t>(text); break;
        default: {
            // The legacy form: each part it sets reads back in its own
            // option's grammar.
            attr_t a;
            if (str2attr(&a, text.c_str()) != OK) break;
            round_trip(a.oscale, text);
            round_trip(a.scales, text);
            round_trip(a.zero_points, text);
            if (printable(a.post_ops)) round_trip(a.post_ops, text);
            break;
        }
    }
    return 0;
}
