// The inner-product driver: fully connected problems in every direction,
// their descriptor grammar, reproducer line, report, reference and run.
#ifndef IP_HPP
#define IP_HPP

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/dt_conf.hpp"
#include "core/harness_attr.hpp"
#include "core/harness_exec.hpp"
#include "core/harness_memory.hpp"
#include "core/report.hpp"
#include "core/vocabulary.hpp"

namespace ip {

using dt_conf_t = dt_conf_entry_t;

const dt_conf_t *str2cfg(const char *name);
const dt_conf_t *conf_f32();
std::ostream &operator<<(std::ostream &s, const dt_conf_t *cfg);

struct desc_t {
    int64_t mb = 0, oc = 0, ic = 0, id = 0, ih = 0, iw = 0;
    const char *name = nullptr;
    int ndims = 0;
};

int str2desc(desc_t *desc, const char *str);
std::ostream &operator<<(std::ostream &s, const desc_t &d);

struct settings_t {
    settings_t() = default;
    settings_t &operator=(settings_t &&) = default;

    desc_t desc;
    std::vector<dir_t> dir {FWD_B};
    std::vector<const dt_conf_t *> cfg {conf_f32()};
    std::vector<std::string> stag {tag::any}, wtag {tag::any},
            dtag {tag::any};
    std::vector<int64_t> mb {0};
    std::vector<attr_t::scale_t> oscale {attr_t::scale_t()};
    std::vector<attr_t::post_ops_t> post_ops {attr_t::post_ops_t()};
    std::vector<vyxl_scratchpad_mode_t> scratchpad_mode {
            vyxl_scratchpad_mode_library};
    attr_t attr;

    const char *perf_template_csv
            = "perf,%engine%,%impl%,%name%,%dir%,%cfg%,%attr%,%DESC%,%Gops%,%"
              "Gfreq%,%-time%,%-Gflops%,%0time%,%0Gflops%";
    const char *perf_template_def
            = "perf,%engine%,%impl%,%name%,%prb%,%Gops%,%Gfreq%,%-time%,%-"
              "Gflops%,%0time%,%0Gflops%";
    const char *perf_template = perf_template_def;
};

struct prb_t : public desc_t {
    prb_t(const desc_t &desc, int64_t mb, dir_t dir, const dt_conf_t *cfg,
            const std::string &stag, const std::string &wtag,
            const std::string &dtag, const attr_t &attr);
    ~prb_t();
    prb_t(const prb_t &) = delete;
    prb_t &operator=(const prb_t &) = delete;

    dir_t dir;
    const dt_conf_t *cfg;
    std::string stag, wtag, dtag;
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
    const dir_t *dir() const override { return &p_->dir; }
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

void compute_ref_fwd(const engine_t &engine, const prb_t *prb,
        vyx_mem_t &src_m, vyx_mem_t &wei_m, vyx_mem_t &bia_m,
        vyx_mem_t &dst_m);
void compute_ref_bwd_d(const prb_t *prb, vyx_mem_t &diff_src_m,
        vyx_mem_t &wei_m, vyx_mem_t &diff_dst_m);
void compute_ref_bwd_w(const prb_t *prb, vyx_mem_t &src_m,
        vyx_mem_t &diff_wei_m, vyx_mem_t &diff_bia_m, vyx_mem_t &diff_dst_m);

} // namespace ip

#endif
