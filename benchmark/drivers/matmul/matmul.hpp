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

    static constexpr const char *name = "matmul";
    static constexpr unsigned shared_options = driver_loop::ATTR | driver_loop::ATTR_OSCALE | driver_loop::ATTR_ZERO_POINTS | driver_loop::ATTR_POST_OPS | driver_loop::ATTR_SCRATCHPAD;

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

// The options of the driver other than the shared ones, in their order
// (false when none took arg), and the reader of a problem argument.
bool parse_own_option(settings_t &s, const settings_t &def, const char *arg);
void parse_problem(settings_t &s, const char *arg);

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

    // The output scales, generated on first use: a problem that is only
    // listed, or skipped as too large, never allocates an array as long as
    // its columns.
    const float *oscales() const;

private:
    mutable float *scales;
    mutable bool scales_ready;

    void generate_oscales() const;
};

std::ostream &operator<<(std::ostream &s, const prb_t &prb);

// The driver entry (matmul_bench.cpp) and the walk of the settings.
int bench(int argc, char **argv);
void check_correctness(const settings_t &s);
// The run unit (matmul_run.cpp).
int doit(const prb_t *prb, res_t *res);

} // namespace matmul

#endif
