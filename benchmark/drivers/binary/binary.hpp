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
#include "core/self_check.hpp"
#include "core/vocabulary.hpp"

namespace binary {

using alg_t = attr_t::post_ops_t::kind_t;

struct settings_t : public driver_loop::base_settings_t {
    settings_t();

    std::vector<dims_t> sdims;
    std::vector<std::vector<vyxl_data_type_t>> sdt {{vyxl_f32, vyxl_f32}};
    std::vector<vyxl_data_type_t> ddt {vyxl_f32};
    std::vector<std::vector<std::string>> stag {{tag::abx, tag::abx}};
    std::vector<alg_t> alg {attr_t::post_ops_t::ADD};
    std::vector<bool> inplace {false};
};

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

struct perf_report_t
    : public prb_perf_report_t<prb_t,
              REPORT_ATTR | REPORT_SDT | REPORT_DDT | REPORT_STAG
                      | REPORT_ALG> {
    using prb_perf_report_t::prb_perf_report_t;

private:
    void set_fields(const prb_t &p) override;
};

int bench(int argc, char **argv);
void self_check(self::check_result_t &r);
bool parse_own_option(settings_t &s, const settings_t &def, const char *arg);
void parse_problem(settings_t &s, const char *arg);
void check_correctness(const settings_t &s);
int doit(const prb_t *prb, res_t *res);

// The binary driver for the shared loop.
inline constexpr char driver_word[] = "binary";
using driver_t = driver_loop::driver_desc_t<driver_word,
        driver_loop::ATTR | driver_loop::ATTR_SCALES
                | driver_loop::ATTR_POST_OPS | driver_loop::ATTR_SCRATCHPAD,
        settings_t, perf_report_t, parse_own_option, parse_problem,
        check_correctness>;

} // namespace binary

#endif
