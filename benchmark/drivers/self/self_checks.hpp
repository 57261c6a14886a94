// The self-check table: checks of the harness's own units, shared by the
// --self driver and the unit tests.
#ifndef VYXMARK_SELF_CHECKS_HPP
#define VYXMARK_SELF_CHECKS_HPP

#include <cstdint>
#include <string>
#include <vector>

namespace self {

// Outcome of one check: points compared and points that disagreed, with
// the first disagreement described.
struct check_result_t {
    int64_t total = 0;
    int64_t errors = 0;
    std::string first_error;

    // Counts one point; a false ok is an error described by what.
    void expect(bool ok, const std::string &what);
};

struct self_check_t {
    const char *name;
    void (*run)(check_result_t &r);
};

const std::vector<self_check_t> &self_checks();

} // namespace self

#endif
