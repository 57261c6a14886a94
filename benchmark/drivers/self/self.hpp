// Self-check driver: runs the checks of the harness's own units.
#ifndef VYXMARK_SELF_HPP
#define VYXMARK_SELF_HPP

#include "core/self_check.hpp"

namespace self {

int bench(int argc, char **argv);
void self_check(check_result_t &r);

} // namespace self

#endif
