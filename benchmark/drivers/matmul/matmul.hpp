// The matmul driver: plain and batched matrix multiplication problems, their
// descriptor grammar, reproducer line, report and run.
#ifndef MATMUL_HPP
#define MATMUL_HPP

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/dt_conf.hpp"
#include "core/harness_attr.hpp"
#include "core/report.hpp"
#include "core/vocabulary.hpp"

namespace matmul {

using dt_conf_t = dt_conf_entry_t;

const dt_conf_t *str2cfg(const char *name);
const dt_conf_t *conf_f32();
std::ostream &operator<<(std::ostream &s, const dt_conf_t *cfg);

// The leading-dimension value meaning "not given".
constexpr int64_t LD_NONE = 9223372036854775806LL;

struct desc_t {
    int ndims = 0;
    int64_t mb = 0, m = 0, n = 0, k = 0;
    const char *name = nullptr;
};

int str2desc(desc_t *desc, const char *str);
std::ostream &operator<<(std::ostream &s, const desc_t &d);

struct settings_t {
    settings_t() = default;
    settings_t &operator=(settings_t &&) = default;

    desc_t desc;
    std::vector<const dt_conf_t *> cfg {conf_f32()};
    std::vector<std::string> stag {tag::abx}, wtag {tag::abx},
            dtag {tag::abx};
    std::vector<int64_t> ld_src {LD_NONE}, ld_wei {LD_NONE}, ld_dst {LD_NONE};
    std::vector<bool> runtime_mb {false}, runtime_m {false},
            runtime_n {false}, runtime_k {false};
    std::vector<vyxl_data_type_t> bia_dt {vyxl_data_type_undef};
    std::vector<int> bia_mask {2};
    std::vector<attr_t::scale_t> oscale {attr_t::scale_t()};
    std::vector<attr_t::zero_points_t> zero_points {attr_t::zero_points_t()};
    std::vector<attr_t::post_ops_t> post_ops {attr_t::post_ops_t()};
    std::vector<vyxl_scratchpad_mode_t> scratchpad_mode {
            vyxl_scratchpad_mode_library};
    attr_t attr;

    const char *perf_template_csv
            = "perf,%engine%,%impl%,%name%,%cfg%,%attr%,%DESC%,%Gops%,%"
              "Gfreq%,%-time%,%-Gflops%,%0time%,%0Gflops%";
    const char *perf_template_def
            = "perf,%engine%,%impl%,%name%,%prb%,%Gops%,%Gfreq%,%-time%,%-"
              "Gflops%,%0time%,%0Gflops%";
    const char *perf_template = perf_template_def;
};

struct prb_t : public desc_t {
    prb_t(const desc_t &desc, const dt_conf_t *cfg, const std::string &stag,
            const std::string &wtag, const std::string &dtag, int64_t ld_src,
            int64_t ld_wei, int64_t ld_dst, bool runtime_mb, bool runtime_m,
            bool runtime_n, bool runtime_k, vyxl_data_type_t bia_dt,
            int bia_mask, const attr_t &attr);
    ~prb_t();
    prb_t(const prb_t &) = delete;
    prb_t &operator=(const prb_t &) = delete;

    const dt_conf_t *cfg;
    std::string stag, wtag, dtag;
    int64_t ld_src, ld_wei, ld_dst;
    bool runtime_mb, runtime_m, runtime_n, runtime_k;
    vyxl_data_type_t bia_dt;
    int bia_mask;
    attr_t attr;
    double ops;
    float *scales;

    void generate_oscales();
};

std::ostream &operator<<(std::ostream &s, const prb_t &prb);

struct perf_report_t : public base_perf_report_t {
    using base_perf_report_t::base_perf_report_t;

    void report(const prb_t *p, const res_t *r, const char *prb_str);

    double ops() const override { return p_->ops; }
    const attr_t *attr() const override { return &p_->attr; }
    const char *name() const override { return p_->name; }
    const std::vector<std::string> *stag() const override { return &stag_; }
    const std::string *dtag() const override { return &dtag_; }
    const std::string *wtag() const override { return &wtag_; }
    void dump_cfg(std::ostream &s) const override;
    void dump_desc(std::ostream &s) const override;
    void dump_desc_csv(std::ostream &s) const override;

private:
    const prb_t *p_ = nullptr;
    std::vector<std::string> stag_;
    std::string wtag_, dtag_;
};

// Offers arg to the driver's option parsers in their order (global and
// batch options excluded); true when one took it.
bool parse_option(settings_t &s, const settings_t &def, const char *arg);

int bench(int argc, char **argv);
void check_correctness(const settings_t &s);
int doit(const prb_t *prb, res_t *res);

} // namespace matmul

#endif
