// The binary driver: element-wise add, max, min and mul of two tensors with
// broadcast of the second; problem record, reproducer, report and run.
#ifndef BINARY_HPP
#define BINARY_HPP

#include <iostream>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/harness_attr.hpp"
#include "core/report.hpp"
#include "core/vocabulary.hpp"

namespace binary {

using alg_t = attr_t::post_ops_t::kind_t;

struct settings_t {
    settings_t() = default;
    settings_t &operator=(settings_t &&) = default;

    std::vector<dims_t> sdims;
    std::vector<std::vector<vyxl_data_type_t>> sdt {{vyxl_f32, vyxl_f32}};
    std::vector<vyxl_data_type_t> ddt {vyxl_f32};
    std::vector<std::vector<std::string>> stag {{tag::abx, tag::abx}};
    std::vector<alg_t> alg {attr_t::post_ops_t::ADD};
    std::vector<bool> inplace {false};
    std::vector<attr_t::arg_scales_t> scales {attr_t::arg_scales_t()};
    std::vector<attr_t::post_ops_t> post_ops {attr_t::post_ops_t()};
    std::vector<vyxl_scratchpad_mode_t> scratchpad_mode {
            vyxl_scratchpad_mode_library};
    attr_t attr;

    const char *perf_template_csv
            = "perf,%engine%,%impl%,%sdt%,%ddt%,%stag%,%alg%,%attr%,%DESC%,%-"
              "time%,%0time%";
    const char *perf_template_def = "perf,%engine%,%impl%,%prb%,%-time%,%0time%";
    const char *perf_template = perf_template_def;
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

struct perf_report_t : public base_perf_report_t {
    using base_perf_report_t::base_perf_report_t;

    void report(const prb_t *p, const res_t *r, const char *prb_str);

    const attr_t *attr() const override { return &p_->attr; }
    const std::vector<vyxl_data_type_t> *sdt() const override {
        return &p_->sdt;
    }
    const vyxl_data_type_t *ddt() const override { return &p_->ddt; }
    const std::vector<std::string> *stag() const override { return &stag_; }
    void dump_alg(std::ostream &s) const override;
    void dump_desc(std::ostream &s) const override;
    void dump_desc_csv(std::ostream &s) const override;

private:
    const prb_t *p_ = nullptr;
    std::vector<std::string> stag_;
};

// Offers arg to the driver's option parsers in their order (global and
// batch options excluded); true when one took it.
bool parse_option(settings_t &s, const settings_t &def, const char *arg);

int bench(int argc, char **argv);
void check_correctness(const settings_t &s);
int doit(const prb_t *prb, res_t *res);

} // namespace binary

#endif
