// The skeleton shared by every driver: option matching, the list and reset
// options, and the run of one combination of a problem's walk.
#ifndef VYXMARK_DRIVER_FRAMEWORK_HPP
#define VYXMARK_DRIVER_FRAMEWORK_HPP

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "core/accounting.hpp"
#include "core/common.hpp"
#include "core/utils.hpp"

namespace parser {

// "--" + name + "=": the prefix by which every option parser takes its
// argument.
inline std::string get_pattern(const std::string &name) {
    return "--" + name + "=";
}

// The value after the pattern of name, or null when arg is not that option.
inline const char *option_value(const char *arg, const std::string &name) {
    const std::string pattern = get_pattern(name);
    if (strncmp(arg, pattern.c_str(), pattern.size()) != 0) return nullptr;
    return arg + pattern.size();
}

// Item conversions of the system's list options: atoi-like readings that
// never fail (leading digits, no digits give 0). Integers beyond the 32-bit
// range saturate at its limits.
int64_t atoi_item(const char *str);
float atof_item(const char *str);

// The list option: an empty value restores def; otherwise vec holds the
// comma-separated pieces converted in order (empty pieces included).
template <typename T, typename F>
bool parse_vector_option(std::vector<T> &vec, const std::vector<T> &def,
        F conversion, const char *arg, const std::string &name) {
    const char *value = option_value(arg, name);
    if (!value) return false;
    if (*value == '\0') {
        vec = def;
        return true;
    }
    vec.clear();
    const std::string s(value);
    size_t pos = 0;
    while (true) {
        const size_t end = s.find(',', pos);
        const std::string piece = s.substr(
                pos, end == std::string::npos ? std::string::npos : end - pos);
        vec.push_back(conversion(piece.c_str()));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return true;
}

// The reset option: compares one character less than the pattern, so every
// argument beginning with "--" + name is taken. The settings return to
// their defaults but keep the output template in force.
template <typename settings_t>
bool parse_reset(settings_t &s, const char *arg,
        const std::string &name = "reset") {
    const std::string prefix = "--" + name;
    if (strncmp(arg, prefix.c_str(), prefix.size()) != 0) return false;
    const char *perf_template = s.perf_template;
    settings_t fresh;
    fresh.perf_template = perf_template;
    s = std::move(fresh);
    return true;
}

} // namespace parser

// One combination of check_correctness, from the reproducer line on:
// the problem filter (a combination whose line misses the pattern is
// skipped alone, neither run nor counted), the "run:" line, a zeroed
// result, doit, the accounting, the report line in performance mode and
// the tests count. doit is called as doit(res) and returns OK or FAIL;
// report as report(res) when a report line is due. Returns false when the
// filter skipped the combination.
template <typename doit_f, typename report_f>
bool run_combination(const std::string &prb_str, const char *pattern,
        doit_f &&doit, report_f &&report) {
    if (pattern && !match_regex(prb_str.c_str(), pattern)) return false;
    if (verbose >= 1) {
        printf("run: %s\n", prb_str.c_str());
        flush_all_streams();
    }
    res_t res;
    problem_in_progress = prb_str.c_str();
    const int status = doit(&res);
    problem_in_progress = nullptr;
    bool want_report = false;
    parse_result(res, want_report, status, prb_str.c_str());
    if (want_report && (bench_mode & MODE_PERF)) report(&res);
    ++vyxmark_stat.tests;
    return true;
}

#endif
