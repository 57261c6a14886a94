// The concat driver: joins several tensors along one axis; problem record,
// reproducer, report, reference and run.
#ifndef CONCAT_HPP
#define CONCAT_HPP

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/harness_attr.hpp"
#include "core/harness_memory.hpp"
#include "core/report.hpp"
#include "core/vocabulary.hpp"

namespace concat {

struct settings_t {
    settings_t() = default;
    settings_t &operator=(settings_t &&) = default;

    std::vector<dims_t> sdims;
    std::vector<vyxl_data_type_t> sdt {vyxl_f32}, ddt {vyxl_f32};
    std::vector<std::vector<std::string>> stag {{tag::abx}};
    std::vector<std::string> dtag {tag::undef};
    std::vector<int> axis {1};
    std::vector<vyxl_scratchpad_mode_t> scratchpad_mode {
            vyxl_scratchpad_mode_library};

    const char *perf_template_csv
            = "perf,%engine%,%impl%,%sdt%,%ddt%,%stag%,%dtag%,%axis%,%DESC%,%-"
              "time%,%0time%";
    const char *perf_template_def = "perf,%engine%,%impl%,%prb%,%-time%,%0time%";
    const char *perf_template = perf_template_def;
};

// Empty when the sources can be joined along axis, else the reason: at
// least one source, equal ranks of at least 1, 0 <= axis < rank, equal
// sizes outside the axis.
std::string check_sources(const std::vector<dims_t> &sdims, int axis);

struct prb_t {
    prb_t(const std::vector<dims_t> &sdims, vyxl_data_type_t sdt,
            vyxl_data_type_t ddt, const std::vector<std::string> &stag,
            const std::string &dtag, int axis, const attr_t &attr);

    std::vector<dims_t> sdims;
    dims_t ddims;
    vyxl_data_type_t sdt, ddt;
    std::vector<std::string> stag;
    std::string dtag;
    int axis;
    attr_t attr;
    int ndims;

    int n_inputs() const { return (int)sdims.size(); }
    void generate_ddims();
};

std::ostream &operator<<(std::ostream &s, const prb_t &prb);

struct perf_report_t : public base_perf_report_t {
    using base_perf_report_t::base_perf_report_t;

    void report(const prb_t *p, const res_t *r, const char *prb_str);

    const int *axis() const override { return &p_->axis; }
    const std::vector<vyxl_data_type_t> *sdt() const override { return &sdt_; }
    const vyxl_data_type_t *ddt() const override { return &p_->ddt; }
    const std::vector<std::string> *stag() const override { return &stag_; }
    const std::string *dtag() const override { return &dtag_; }
    void dump_desc(std::ostream &s) const override;
    void dump_desc_csv(std::ostream &s) const override;

private:
    const prb_t *p_ = nullptr;
    std::vector<vyxl_data_type_t> sdt_;
    std::vector<std::string> stag_;
    std::string dtag_;
};

// Offers arg to the driver's option parsers in their order (global and
// batch options excluded); true when one took it.
bool parse_option(settings_t &s, const settings_t &def, const char *arg);

int bench(int argc, char **argv);
void check_correctness(const settings_t &s);
int doit(const prb_t *prb, res_t *res);

void get_sizes(const prb_t *prb, int64_t &outer, int64_t &inner,
        int64_t &axis_total);
void compute_ref(
        const prb_t *prb, const std::vector<vyx_mem_t> &src, vyx_mem_t &dst);

} // namespace concat

#endif
