// The self-check table: checks of the harness's own units, shared by the
// --self driver and the unit tests.
#ifndef VYXMARK_SELF_CHECKS_HPP
#define VYXMARK_SELF_CHECKS_HPP

#include <vector>

#include "core/self_check.hpp"

namespace self {

struct self_check_t {
    const char *name;
    void (*run)(check_result_t &r);
};

const std::vector<self_check_t> &self_checks();

} // namespace self

#endif
