// The option parser of vyxmark: global options, list options, attribute
// options, batch files, problem texts. A value that cannot be read ends the
// program with "ERROR: <driver>: bad value for --<name>: '<text>'", exit 1.
#ifndef VYXMARK_PARSER_HPP
#define VYXMARK_PARSER_HPP

#include <string>
#include <vector>

#include "core/driver_framework.hpp"
#include "core/harness_attr.hpp"
#include "core/vocabulary.hpp"
#include "vyxl_types.h"

namespace parser {

using bench_f = int (*)(int argc, char **argv);

// Prints the bad-value error of option name and exits with status 1.
[[noreturn]] void bad_value(const std::string &name, const char *text);

// Strict readers: the whole text is a number (optional sign, digits first),
// in range. False otherwise.
bool read_int64(const char *str, int64_t &value);
bool read_double(const char *str, double &value);

// Global options that set the run globals: --canonical=, --engine=,
// --fast-ref-gpu=, --skip-impl=, --mem-check=, --mode=, --verbose=,
// --max-ms-per-prb=, --min-times-per-prb=, --fix-times-per-prb=.
bool parse_bench_settings(const char *arg);

// "--batch=FILE": bench runs over the file's arguments. A relative FILE is
// looked up beside the batch file naming it, then in the current folder.
// The arguments stay alive until the process ends.
bool parse_batch(bench_f bench, const char *arg,
        const std::string &name = "batch");

bool parse_dir(std::vector<dir_t> &dir, const std::vector<dir_t> &def_dir,
        const char *arg, const std::string &name = "dir");
bool parse_dt(std::vector<vyxl_data_type_t> &dt,
        const std::vector<vyxl_data_type_t> &def_dt, const char *arg,
        const std::string &name = "dt");
bool parse_tag(std::vector<std::string> &tag,
        const std::vector<std::string> &def_tag, const char *arg,
        const std::string &name = "tag");
bool parse_mb(std::vector<int64_t> &mb, const std::vector<int64_t> &def_mb,
        const char *arg, const std::string &name = "mb");
bool parse_axis(std::vector<int> &axis, const std::vector<int> &def_axis,
        const char *arg, const std::string &name = "axis");
bool parse_inplace(std::vector<bool> &inplace,
        const std::vector<bool> &def_inplace, const char *arg,
        const std::string &name = "inplace");
bool parse_skip_nonlinear(std::vector<bool> &skip,
        const std::vector<bool> &def_skip, const char *arg,
        const std::string &name = "skip-nonlinear");
bool parse_trivial_strides(std::vector<bool> &ts,
        const std::vector<bool> &def_ts, const char *arg,
        const std::string &name = "trivial-strides");
bool parse_scale_policy(std::vector<attr_t::policy_t> &policy,
        const std::vector<attr_t::policy_t> &def_policy, const char *arg,
        const std::string &name = "scaling");
bool parse_attr_scratchpad_mode(std::vector<vyxl_scratchpad_mode_t> &mode,
        const std::vector<vyxl_scratchpad_mode_t> &def_mode, const char *arg,
        const std::string &name = "attr-scratchpad");
// Alternatives by ",", the sources of one alternative by ":".
bool parse_multi_dt(std::vector<std::vector<vyxl_data_type_t>> &dt,
        const std::vector<std::vector<vyxl_data_type_t>> &def_dt,
        const char *arg, const std::string &name = "sdt");
bool parse_multi_tag(std::vector<std::vector<std::string>> &tag,
        const std::vector<std::vector<std::string>> &def_tag, const char *arg,
        const std::string &name = "stag");

// Attribute options: alternatives by ",", each read by its from_str. An
// empty value gives def, or one default alternative without def.
bool parse_attr_oscale(std::vector<attr_t::scale_t> &oscale, const char *arg,
        const std::string &name = "attr-oscale");
bool parse_attr_oscale(std::vector<attr_t::scale_t> &oscale,
        const std::vector<attr_t::scale_t> &def_oscale, const char *arg,
        const std::string &name = "attr-oscale");
bool parse_attr_scales(std::vector<attr_t::arg_scales_t> &scales,
        const char *arg, const std::string &name = "attr-scales");
bool parse_attr_scales(std::vector<attr_t::arg_scales_t> &scales,
        const std::vector<attr_t::arg_scales_t> &def_scales, const char *arg,
        const std::string &name = "attr-scales");
bool parse_attr_zero_points(std::vector<attr_t::zero_points_t> &zp,
        const char *arg, const std::string &name = "attr-zero-points");
bool parse_attr_zero_points(std::vector<attr_t::zero_points_t> &zp,
        const std::vector<attr_t::zero_points_t> &def_zp, const char *arg,
        const std::string &name = "attr-zero-points");
bool parse_attr_post_ops(std::vector<attr_t::post_ops_t> &po,
        const char *arg, const std::string &name = "attr-post-ops");
// The legacy combined option through str2attr; empty gives the default.
bool parse_attr(attr_t &attr, const char *arg,
        const std::string &name = "attr");

// The problem filter: a pointer into arg, null for an empty value.
bool parse_test_pattern_match(const char *&pattern, const char *arg,
        const std::string &name = "match");
// "def" or empty selects def, "csv" selects csv, other text is the
// template itself (a pointer into arg).
bool parse_perf_template(const char *&pt, const char *pt_def,
        const char *pt_csv, const char *arg,
        const std::string &name = "perf-template");

// Sizes joined by "x" / such lists joined by ":"; a malformed or empty text
// is fatal ("ERROR: <driver>: bad dimensions '%s'", exit 1).
void parse_dims(dims_t &dims, const char *arg);
void parse_multi_dims(std::vector<dims_t> &dims, const char *arg);

// An argument beginning with "-" that no parser took is fatal.
void catch_unknown_options(const char *arg);
int parse_last_argument();

} // namespace parser

#endif
