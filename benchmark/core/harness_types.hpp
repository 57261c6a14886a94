// The harness core's memory, execution, attribute, reference-math and
// parallel-runtime units in one include, for the drivers.
#ifndef HARNESS_TYPES_HPP
#define HARNESS_TYPES_HPP

#include "core/harness_attr.hpp"
#include "core/harness_attr_lowering.hpp"
#include "core/harness_exec.hpp"
#include "core/harness_math.hpp"
#include "core/harness_memory.hpp"
#include "core/harness_parallel.hpp"

#endif
