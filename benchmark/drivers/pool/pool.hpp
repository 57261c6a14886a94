// The pooling driver: algorithms, data-type configurations, the problem
// descriptor and problem, settings, report, the reference and the run unit.
#ifndef VYXMARK_POOL_HPP
#define VYXMARK_POOL_HPP

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/driver_loop.hpp"
#include "core/dt_conf.hpp"
#include "core/harness_attr.hpp"
#include "core/harness_memory.hpp"
#include "core/self_check.hpp"
#include "core/vocabulary.hpp"
#include "vyxl_types.h"

namespace pool {

enum alg_t { MAX = 0, AVG_NP = 1, AVG_P = 2 };
// Case-insensitive; any other text gives MAX.
alg_t str2alg(const char *s);
const char *alg2str(alg_t alg);
vyxl_alg_kind_t alg2alg_kind(alg_t alg);

// One entry per data kind SRC, WEI, BIA, DST, ACC (only SRC and DST are
// used); a configuration points at its first entry. Names: one data type
// for both tensors ("f32", "bf16", "s8", ...) or two joined, the source's
// first ("s8u8").
using dt_conf_t = dt_conf_entry_t;
extern const dt_conf_t *conf_f32;
// Never null: an unknown name ends the program.
const dt_conf_t *str2cfg(const char *name);
const char *cfg2str(const dt_conf_t *cfg);
// The configuration printer.
std::ostream &operator<<(std::ostream &s, const dt_conf_t *cfg);

struct desc_t {
    int64_t mb, ic;
    int64_t id, ih, iw;
    int64_t od, oh, ow;
    int64_t kd, kh, kw;
    int64_t sd, sh, sw;
    int64_t pd, ph, pw;
    int64_t pd_r, ph_r, pw_r;
    const char *name;
    int ndims;
};

// OK with *desc filled, or FAIL with *desc untouched.
int str2desc(desc_t *desc, const char *str);
std::ostream &operator<<(std::ostream &s, const desc_t &d);
// Every field of two descriptors equal (names as texts).
bool same_desc(const desc_t &a, const desc_t &b);

struct prb_t : public desc_t {
    prb_t(const desc_t &desc, dir_t dir, const dt_conf_t *cfg,
            const std::string &tag, alg_t alg, const attr_t &attr,
            int64_t mb = 0);

    dir_t dir;
    const dt_conf_t *cfg;
    std::string tag;
    alg_t alg;
    attr_t attr;
};
std::ostream &operator<<(std::ostream &s, const prb_t &p);

struct settings_t : public driver_loop::base_settings_t {
    settings_t();

    static constexpr const char *name = "pool";
    static constexpr unsigned shared_options
            = driver_loop::ATTR_POST_OPS | driver_loop::ATTR_SCRATCHPAD;

    desc_t desc {};
    std::vector<dir_t> dir {FWD_D};
    std::vector<const dt_conf_t *> cfg;
    std::vector<std::string> tag {tag::abx};
    std::vector<alg_t> alg {MAX};
    std::vector<int64_t> mb {0};
};

// The options of the driver other than the shared ones, in their order
// (false when none took arg), and the reader of a descriptor (a refused
// one ends the program).
bool parse_own_option(settings_t &s, const settings_t &def, const char *arg);
void parse_problem(settings_t &s, const char *arg);

// Every problem of the settings, outermost first: dir, cfg, tag, alg, mb,
// then the post-op chains and scratchpad modes; body takes each.
template <typename body_t>
void for_each_problem(const settings_t &s, const body_t &body) {
    driver_loop::for_each_combination(
            [&](dir_t dir, const dt_conf_t *cfg, const std::string &tag,
                    alg_t alg, int64_t mb, const attr_t &attr) {
                const prb_t p(s.desc, dir, cfg, tag, alg, attr, mb);
                body(p);
            },
            s.dir, s.cfg, s.tag, s.alg, s.mb,
            driver_loop::attr_combinations(s));
}

int bench(int argc, char **argv);
void check_correctness(const settings_t &s);
// Descriptor round trips for the self-check driver.
void self_check(self::check_result_t &r);

// The run unit (pool_run.cpp).
int doit(const prb_t *p, res_t *r);
// Problem checks of the run unit: an empty text when p can run, else why
// it cannot (invalid_reason) or why the reference cannot model it
// (skip_reason).
std::string invalid_reason(const prb_t *p);
std::string skip_reason(const prb_t *p);

// References on plain memories of the problem's dims (pool_reference.cpp).
// The workspace holds window indices: an integer memory. binary_po holds
// the operands of the chain's binary post-ops, in chain order.
void compute_ref_fwd(const prb_t *p, const vyx_mem_t &src,
        const std::vector<vyx_mem_t> &binary_po, vyx_mem_t &dst,
        vyx_mem_t &ws);
// diff_src must be f32. For the averages, mag (f32, diff_src's dims), when
// given, gets each source point's bound over avg_bwd_eps(): (n + 1) times
// its sum of |diff_dst / divisor| over the n windows that hold it.
void compute_ref_bwd(const prb_t *p, vyx_mem_t &diff_src,
        const vyx_mem_t &diff_dst, const vyx_mem_t &ws,
        vyx_mem_t *mag = nullptr);

// 2 u (u = 2^-24): a point's n shares in the reference take n roundings
// (each share g / divisor and n - 1 additions), n * u * sum |shares| at
// most; a library that adds in another order, multiplies by a rounded
// reciprocal or adds the gradients before one division (a common divisor)
// errs by at most (n + 1) * u * sum |shares|. The two differ by at most
// 2 (n + 1) u of the shares' magnitudes, also where the shares cancel.
float avg_bwd_eps();

} // namespace pool

#endif
