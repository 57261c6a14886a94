// What a self-check records, and the round trip of a problem descriptor
// through its grammar and printer, which each driver with a descriptor
// offers the self-check driver.
#ifndef VYXMARK_SELF_CHECK_HPP
#define VYXMARK_SELF_CHECK_HPP

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "core/report.hpp"
#include "core/vocabulary.hpp"

namespace self {

// Outcome of one check: points compared and points that disagreed, with
// the first disagreement described.
struct check_result_t {
    int64_t total = 0;
    int64_t errors = 0;
    std::string first_error;

    // Counts one point; a false ok is an error described by what.
    void expect(bool ok, const std::string &what) {
        ++total;
        if (ok) return;
        if (errors == 0) first_error = what;
        ++errors;
    }
};

// The text that operator<< prints for v.
template <typename T>
std::string str(const T &v) {
    std::stringstream ss;
    ss << v;
    return ss.str();
}

// Two descriptor names alike: both absent, or equal texts (an empty text
// standing for an absent one).
inline bool same_name(const char *a, const char *b) {
    if (!a || !b) return a == b || (!a && !*b) || (!b && !*a);
    return strcmp(a, b) == 0;
}

// Parse-print-parse of one descriptor: text reads, its printed form reads
// back to the same descriptor and prints the same, and ndims is as
// expected. parse returns 0 on success; same compares two descriptors.
template <typename desc_t, typename parse_f, typename same_f>
void desc_row(check_result_t &r, const char *driver, const char *text,
        int want_ndims, const parse_f &parse, const same_f &same) {
    const std::string what = std::string(driver) + " '" + text + "': ";
    desc_t d1 {};
    if (parse(&d1, text) != 0) {
        r.expect(false, what + "refused");
        return;
    }
    r.expect(d1.ndims == want_ndims,
            what + "ndims " + std::to_string(d1.ndims) + ", not "
                    + std::to_string(want_ndims));
    const std::string printed = str(d1);
    desc_t d2 {};
    if (parse(&d2, printed.c_str()) != 0) {
        r.expect(false, what + "printed form '" + printed + "' refused");
        return;
    }
    r.expect(same(d1, d2),
            what + "printed form '" + printed + "' reads back differently");
    r.expect(str(d2) == printed,
            what + "prints '" + printed + "', then '" + str(d2) + "'");
}

} // namespace self

#endif
