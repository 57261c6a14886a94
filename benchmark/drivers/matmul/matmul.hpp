// The matmul driver: plain and batched matrix multiplication problems, their
// descriptor grammar, reproducer line, report and run.
#ifndef MATMUL_HPP
#define MATMUL_HPP

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/driver_loop.hpp"
#include "core/dt_conf.hpp"
#include "core/harness_attr.hpp"
#include "core/report.hpp"
#include "core/self_check.hpp"
#include "core/vocabulary.hpp"

namespace matmul {

using dt_conf_t = dt_conf_entry_t;

const dt_conf_t *str2cfg(const char *name);
const dt_conf_t *conf_f32();
const char *cfg2str(const dt_conf_t *cfg);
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

struct settings_t : public driver_loop::base_settings_t {
    settings_t();

    desc_t desc;
    std::vector<const dt_conf_t *> cfg {conf_f32()};
    std::vector<std::string> stag {tag::abx}, wtag {tag::abx},
            dtag {tag::abx};
    std::vector<int64_t> ld_src {LD_NONE}, ld_wei {LD_NONE}, ld_dst {LD_NONE};
    std::vector<bool> runtime_mb {false}, runtime_m {false},
            runtime_n {false}, runtime_k {false};
    std::vector<vyxl_data_type_t> bia_dt {vyxl_data_type_undef};
    std::vector<int> bia_mask {2};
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

struct perf_report_t
    : public prb_perf_report_t<prb_t,
              REPORT_OPS | REPORT_ATTR | REPORT_NAME | REPORT_STAG
                      | REPORT_WTAG | REPORT_DTAG | REPORT_CFG> {
    using prb_perf_report_t::prb_perf_report_t;

private:
    void set_fields(const prb_t &p) override;
};

int bench(int argc, char **argv);
// The descriptor round trips of the self-check driver.
void self_check(self::check_result_t &r);
bool parse_own_option(settings_t &s, const settings_t &def, const char *arg);
void parse_problem(settings_t &s, const char *arg);
void check_correctness(const settings_t &s);
int doit(const prb_t *prb, res_t *res);

// The matmul driver for the shared loop.
inline constexpr char driver_word[] = "matmul";
using driver_t = driver_loop::driver_desc_t<driver_word,
        driver_loop::ATTR | driver_loop::ATTR_OSCALE
                | driver_loop::ATTR_ZERO_POINTS | driver_loop::ATTR_POST_OPS
                | driver_loop::ATTR_SCRATCHPAD,
        settings_t, perf_report_t, parse_own_option, parse_problem,
        check_correctness>;

} // namespace matmul

#endif
