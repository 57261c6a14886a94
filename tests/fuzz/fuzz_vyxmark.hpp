// Running vyxmark's own functions inside a fuzz target: a call that ends
// the program (a refused value, a malformed problem) returns to the target
// instead, and what the call prints on standard output is kept. The target
// is linked with --wrap=exit, so every exit() of the harness lands in
// __wrap_exit below.
#ifndef TESTS_FUZZ_FUZZ_VYXMARK_HPP
#define TESTS_FUZZ_FUZZ_VYXMARK_HPP

#include <csetjmp>
#include <cstdio>
#include <string>

struct captured_t {
    bool exited = false; // the call ended the program
    std::string out; // its standard output
};

// Runs f() with standard output (and standard error, unless FUZZ_VERBOSE
// is set) captured; an exit() inside f returns here. Objects that f left on
// its stack are not destroyed: targets run without leak detection.
captured_t run_captured(void (*f)(void *), void *arg);

#endif
