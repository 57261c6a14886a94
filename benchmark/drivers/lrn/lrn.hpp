// The local-response-normalization driver: algorithms, the problem
// descriptor and problem, settings, report and the run unit with its
// reference.
#ifndef VYXMARK_LRN_HPP
#define VYXMARK_LRN_HPP

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/driver_loop.hpp"
#include "core/harness_attr.hpp"
#include "core/harness_memory.hpp"
#include "core/self_check.hpp"
#include "core/vocabulary.hpp"
#include "vyxl_types.h"

namespace lrn {

enum alg_t { ACROSS = 0, WITHIN = 1 };
// Case-insensitive; any other text gives ACROSS.
alg_t str2alg(const char *s);
const char *alg2str(alg_t alg);
vyxl_alg_kind_t alg2alg_kind(alg_t alg);

struct desc_t {
    int64_t mb, ic;
    int64_t id, ih, iw;
    int64_t ls;
    float alpha, beta, k;
    const char *name;
    int ndims;
};

// OK with *desc filled, or FAIL with *desc untouched.
int str2desc(desc_t *desc, const char *str);
std::ostream &operator<<(std::ostream &s, const desc_t &d);
// Every field of two descriptors equal (names as texts, NaNs alike).
bool same_desc(const desc_t &a, const desc_t &b);

struct prb_t : public desc_t {
    prb_t(const desc_t &desc, dir_t dir, vyxl_data_type_t dt,
            const std::string &tag, alg_t alg, const attr_t &attr,
            int64_t mb = 0);

    dir_t dir;
    vyxl_data_type_t dt;
    std::string tag;
    alg_t alg;
    attr_t attr;
};
std::ostream &operator<<(std::ostream &s, const prb_t &p);

struct settings_t : public driver_loop::base_settings_t {
    settings_t();

    static constexpr const char *name = "lrn";
    static constexpr unsigned shared_options = driver_loop::ATTR_SCRATCHPAD;

    desc_t desc {};
    std::vector<dir_t> dir {FWD_D};
    std::vector<vyxl_data_type_t> dt {vyxl_f32};
    std::vector<std::string> tag {tag::abx};
    std::vector<alg_t> alg {ACROSS};
    std::vector<int64_t> mb {0};
};

// The options of the driver other than the shared ones, in their order
// (false when none took arg), and the reader of a descriptor (a refused
// one ends the program).
bool parse_own_option(settings_t &s, const settings_t &def, const char *arg);
void parse_problem(settings_t &s, const char *arg);

// Every problem of the settings, outermost first: dir, dt, tag, alg, mb,
// scratchpad mode; body takes each.
template <typename body_t>
void for_each_problem(const settings_t &s, const body_t &body) {
    driver_loop::for_each_combination(
            [&](dir_t dir, vyxl_data_type_t dt, const std::string &tag,
                    alg_t alg, int64_t mb, const attr_t &attr) {
                const prb_t p(s.desc, dir, dt, tag, alg, attr, mb);
                body(p);
            },
            s.dir, s.dt, s.tag, s.alg, s.mb,
            driver_loop::attr_combinations(s));
}

int bench(int argc, char **argv);
void check_correctness(const settings_t &s);
// Descriptor round trips for the self-check driver.
void self_check(self::check_result_t &r);

// The run unit (lrn_run.cpp).
int doit(const prb_t *p, res_t *r);
// An empty text when p can run, else why it cannot.
std::string invalid_reason(const prb_t *p);

// References on plain f32 memories of the problem's dims, sums in double:
// with the window of point c being lo = c - (ls - 1) / 2 ... lo + ls - 1
// clipped to the tensor (over the channels across, over every spatial
// dimension within) and n the full window size (ls, or ls to the number of
// spatial dimensions), base_c = k + alpha * sum(x^2) / n and
// y_c = x_c * base_c^-beta;
// dx_c = dy_c * base_c^-beta - (2 alpha beta / n) * x_c
//        * sum over the windows w holding c of dy_w * x_w * base_w^(-beta-1).
// With mag (plain f32 of the same dims), the backward pass also gives the
// magnitude of the terms of each point, |dy_c * base_c^-beta| plus
// (2 alpha beta / n) * |x_c| * the sum of the magnitudes of the window
// terms: the two parts cancel where the gradient is small, and the
// workspace the library keeps in single precision leaves an error relative
// to them.
void compute_ref_fwd(const prb_t *p, const vyx_mem_t &src, vyx_mem_t &dst);
void compute_ref_bwd(const prb_t *p, const vyx_mem_t &src,
        const vyx_mem_t &diff_dst, vyx_mem_t &diff_src,
        vyx_mem_t *mag = nullptr);

} // namespace lrn

#endif
