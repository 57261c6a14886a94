// The sum driver: weighted sums of several tensors of equal dimensions;
// problem record, reproducer, report, reference and run.
#ifndef SUM_HPP
#define SUM_HPP

#include <iostream>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/harness_attr.hpp"
#include "core/harness_memory.hpp"
#include "core/report.hpp"
#include "core/vocabulary.hpp"

namespace sum {

struct settings_t {
    settings_t() = default;
    settings_t &operator=(settings_t &&) = default;

    dims_t dims;
    std::vector<std::vector<vyxl_data_type_t>> sdt {{vyxl_f32, vyxl_f32}};
    std::vector<vyxl_data_type_t> ddt {vyxl_f32};
    std::vector<std::vector<std::string>> stag {{tag::abx}};
    std::vector<std::string> dtag {tag::undef};
    std::vector<std::vector<float>> scales {{0.25f}, {1.f}, {4.f}};
    std::vector<vyxl_scratchpad_mode_t> scratchpad_mode {
            vyxl_scratchpad_mode_library};

    const char *perf_template_csv
            = "perf,%engine%,%impl%,%sdt%,%ddt%,%stag%,%dtag%,%DESC%,%-time%,%"
              "0time%";
    const char *perf_template_def = "perf,%engine%,%impl%,%prb%,%-time%,%0time%";
    const char *perf_template = perf_template_def;
};

struct prb_t {
    prb_t(const dims_t &dims, const std::vector<vyxl_data_type_t> &sdt,
            vyxl_data_type_t ddt, const std::vector<std::string> &stag,
            const std::string &dtag, const std::vector<float> &scales,
            const attr_t &attr);

    dims_t dims;
    std::vector<vyxl_data_type_t> sdt;
    vyxl_data_type_t ddt;
    std::vector<std::string> stag;
    std::string dtag;
    std::vector<float> scales;
    attr_t attr;
    int ndims;

    int n_inputs() const { return (int)sdt.size(); }
};

std::ostream &operator<<(std::ostream &s, const std::vector<float> &scales);
std::ostream &operator<<(std::ostream &s, const prb_t &prb);

struct perf_report_t : public base_perf_report_t {
    using base_perf_report_t::base_perf_report_t;

    void report(const prb_t *p, const res_t *r, const char *prb_str);

    const std::vector<vyxl_data_type_t> *sdt() const override {
        return &p_->sdt;
    }
    const vyxl_data_type_t *ddt() const override { return &p_->ddt; }
    const std::vector<std::string> *stag() const override { return &stag_; }
    const std::string *dtag() const override { return &dtag_; }
    void dump_desc(std::ostream &s) const override;
    void dump_desc_csv(std::ostream &s) const override;

private:
    const prb_t *p_ = nullptr;
    std::vector<std::string> stag_;
    std::string dtag_;
};

// Offers arg to the driver's option parsers in their order (global and
// batch options excluded); true when one took it.
bool parse_option(settings_t &s, const settings_t &def, const char *arg);

int bench(int argc, char **argv);
void check_correctness(const settings_t &s);
int doit(const prb_t *prb, res_t *res);

void compute_ref(
        const prb_t *prb, const std::vector<vyx_mem_t> &src, vyx_mem_t &dst);

} // namespace sum

#endif
