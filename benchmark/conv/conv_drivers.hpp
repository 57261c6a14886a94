// Entries of the convolution-family drivers, for the driver table.
#ifndef VYXMARK_CONV_DRIVERS_HPP
#define VYXMARK_CONV_DRIVERS_HPP

#include "conv.hpp"
#include "deconv.hpp"

#endif
