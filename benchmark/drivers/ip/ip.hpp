// The inner-product driver: fully connected problems in every direction,
// their descriptor grammar, reproducer line, report, reference and run.
#ifndef IP_HPP
#define IP_HPP

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/driver_loop.hpp"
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
const char *cfg2str(const dt_conf_t *cfg);
std::ostream &operator<<(std::ostream &s, const dt_conf_t *cfg);

struct desc_t {
    int64_t mb = 0, oc = 0, ic = 0, id = 0, ih = 0, iw = 0;
    const char *name = nullptr;
    int ndims = 0;
};

int str2desc(desc_t *desc, const char *str);
std::ostream &operator<<(std::ostream &s, const desc_t &d);

struct settings_t : public driver_loop::base_settings_t {
    settings_t();

    static constexpr const char *name = "ip";
    static constexpr unsigned shared_options = driver_loop::ATTR | driver_loop::ATTR_OSCALE | driver_loop::ATTR_POST_OPS | driver_loop::ATTR_SCRATCHPAD;

    desc_t desc;
    std::vector<dir_t> dir {FWD_B};
    std::vector<const dt_conf_t *> cfg {conf_f32()};
    std::vector<std::string> stag {tag::any}, wtag {tag::any},
            dtag {tag::any};
    std::vector<int64_t> mb {0};
};

// The options of the driver other than the shared ones, in their order
// (false when none took arg), and the reader of a problem argument.
bool parse_own_option(settings_t &s, const settings_t &def, const char *arg);
void parse_problem(settings_t &s, const char *arg);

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

    // The output scales, generated on first use: a problem that is only
    // listed, or skipped as too large, never allocates an array as long as
    // its output channels.
    const float *oscales() const;

private:
    mutable float *scales;
    mutable bool scales_ready;

    void generate_oscales() const;
};

std::ostream &operator<<(std::ostream &s, const prb_t &prb);

// The driver entry (ip_bench.cpp) and the walk of the settings.
int bench(int argc, char **argv);
void check_correctness(const settings_t &s);
// The run unit (ip_run.cpp).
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
