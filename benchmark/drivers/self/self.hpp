// Self-check driver: runs the checks of the harness's own units.
#ifndef VYXMARK_SELF_HPP
#define VYXMARK_SELF_HPP

namespace self {

int bench(int argc, char **argv);

} // namespace self

#endif
