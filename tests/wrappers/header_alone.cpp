// The wrapper header compiled on its own, with nothing included before it.
#include "vyxl.hpp"
