// The binary driver: element-wise add, max, min and mul of two tensors with
// broadcast of the second; problem record, reproducer, report and run.
#ifndef BINARY_HPP
#define BINARY_HPP

#include <iostream>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/driver_loop.hpp"
#include "core/harness_attr.hpp"
#include "core/report.hpp"
#include "core/vocabulary.hpp"

namespace binary {

using alg_t = attr_t::post_ops_t::kind_t;

struct settings_t : public driver_loop::base_settings_t {
    settings_t();

    static constexpr const char *name = "binary";
    static constexpr unsigned shared_options = driver_loop::ATTR | driver_loop::ATTR_SCALES | driver_loop::ATTR_POST_OPS | driver_loop::ATTR_SCRATCHPAD;

    std::vector<dims_t> sdims;
    std::vector<std::vector<vyxl_data_type_t>> sdt {{vyxl_f32, vyxl_f32}};
    std::vector<vyxl_data_type_t> ddt {vyxl_f32};
    std::vector<std::vector<std::string>> stag {{tag::abx, tag::abx}};
    std::vector<alg_t> alg {attr_t::post_ops_t::ADD};
    std::vector<bool> inplace {false};
};

// The options of the driver other than the shared ones, in their order
// (false when none took arg), and the reader of a problem argument.
bool parse_own_option(settings_t &s, const settings_t &def, const char *arg);
void parse_problem(settings_t &s, const char *arg);

struct prb_t {
    prb_t(const std::vector<dims_t> &sdims,
            const std::vector<vyxl_data_type_t> &sdt, vyxl_data_type_t ddt,
            const std::vector<std::string> &stag, alg_t alg, bool inplace,
            const attr_t &attr);
    ~prb_t() = default;
    prb_t(const prb_t &) = delete;
    prb_t &operator=(const prb_t &) = delete;

    std::vector<dims_t> sdims;
    std::vector<vyxl_data_type_t> sdt;
    vyxl_data_type_t ddt;
    std::vector<std::string> stag;
    alg_t alg;
    bool inplace;
    attr_t attr;
    std::vector<int> ndims;
};

std::ostream &operator<<(std::ostream &s, const prb_t &prb);

// The driver entry (binary_bench.cpp) and the walk of the settings.
int bench(int argc, char **argv);
void check_correctness(const settings_t &s);
// The run unit (binary_run.cpp).
int doit(const prb_t *prb, res_t *res);

} // namespace binary

#endif
