// Test helpers: splitting a reproducer line into arguments, running a
// driver's walk in list mode and catching its "run:" lines.
#ifndef MATRIX_DRIVER_READBACK_HPP
#define MATRIX_DRIVER_READBACK_HPP

#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/common.hpp"
#include "core/parser.hpp"

// The words of a line with the double quotes dropped, as a batch file
// reads them. The texts live until the process ends (descriptor names
// point into them).
inline std::vector<const char *> split_line(const std::string &line) {
    static std::deque<std::string> keep;
    std::vector<const char *> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w) {
        std::string t;
        for (char c : w)
            if (c != '"') t += c;
        keep.push_back(t);
        words.push_back(keep.back().c_str());
    }
    return words;
}

// Reads the arguments after the driver word into s: global options, the
// driver's options, then the problem text handed to problem().
template <typename settings_t, typename parse_f, typename problem_f>
void read_args(const std::vector<const char *> &args, settings_t &s,
        parse_f parse_option, problem_f problem) {
    const settings_t def;
    for (const char *a : args) {
        if (parser::parse_bench_settings(a)) continue;
        if (parse_option(s, def, a)) continue;
        problem(a);
    }
}

// A reproducer read-back row: the driver's arguments and the line they
// print.
struct readback_case_t {
    const char *name;
    std::vector<const char *> args;
    const char *expected; // the printed line; null: not checked
};

// The "run:" lines of a walk run in list mode.
template <typename F>
std::vector<std::string> listed_runs(F walk) {
    const int saved_mode = bench_mode, saved_verbose = verbose;
    bench_mode = MODE_LIST;
    verbose = 1;
    testing::internal::CaptureStdout();
    walk();
    const std::string out = testing::internal::GetCapturedStdout();
    bench_mode = saved_mode;
    verbose = saved_verbose;
    std::vector<std::string> runs;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("run: ", 0) == 0) runs.push_back(line.substr(5));
    return runs;
}

// Restores canonical on scope exit.
struct canonical_guard_t {
    explicit canonical_guard_t(bool value) : saved_(canonical) {
        canonical = value;
    }
    ~canonical_guard_t() { canonical = saved_; }

private:
    bool saved_;
};

#endif
