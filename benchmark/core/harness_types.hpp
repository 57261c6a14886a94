// The harness core's memory, execution, attribute, reference-math and
// parallel-runtime units in one include, for the drivers.
#ifndef HARNESS_TYPES_HPP
#define HARNESS_TYPES_HPP

#include "harness_attr.hpp"
#include "harness_attr_lowering.hpp"
#include "harness_exec.hpp"
#include "harness_math.hpp"
#include "harness_memory.hpp"
#include "harness_parallel.hpp"

#endif
