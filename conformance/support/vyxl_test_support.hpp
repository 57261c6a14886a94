// What the conformance programs take from their runner: the engine kind of
// the run, the test engine, and the test thread pool with the active-pool
// utilities.
#ifndef VYXL_TEST_SUPPORT_HPP
#define VYXL_TEST_SUPPORT_HPP

#include "vyxl.hpp"
#include "vyxl_test_threadpool.hpp"

// The engine kind chosen for the run: "--engine=KIND", else the variable
// VYXL_TEST_ENGINE, else the CPU. The same value on every call.
vyxl::engine::kind get_test_engine_kind();

// The engine of that kind, index 0, created on the first call and shared by
// every later one. A failed creation throws and is tried again next time.
vyxl::engine get_test_engine();

#endif
