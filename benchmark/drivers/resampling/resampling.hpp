// The resampling driver: nearest or linear resampling of a tensor between
// the spatial sizes of a descriptor, forward or backward; descriptor
// grammar, problem record, reproducer, report, reference and run.
#ifndef RESAMPLING_HPP
#define RESAMPLING_HPP

#include <iostream>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/driver_loop.hpp"
#include "core/harness_attr.hpp"
#include "core/harness_memory.hpp"
#include "core/vocabulary.hpp"

namespace resampling {

enum alg_t { nearest = 0, linear = 1 };
alg_t str2alg(const char *str);
const char *alg2str(alg_t alg);
int alg2alg_kind(alg_t alg);

struct desc_t {
    int64_t mb, ic;
    int64_t id, ih, iw;
    int64_t od, oh, ow;
    const char *name;
    int ndims;
};

// OK with the descriptor written, or FAIL with desc untouched.
int str2desc(desc_t *desc, const char *str);
std::ostream &operator<<(std::ostream &s, const desc_t &d);

struct settings_t : public driver_loop::base_settings_t {
    settings_t();

    static constexpr const char *name = "resampling";
    static constexpr unsigned shared_options
            = driver_loop::ATTR_SCRATCHPAD;

    desc_t desc {};
    std::vector<dir_t> dir {FWD_D};
    std::vector<vyxl_data_type_t> dt {vyxl_f32};
    std::vector<std::string> tag {tag::abx};
    std::vector<alg_t> alg {nearest};
    std::vector<int64_t> mb {0};
};

bool parse_own_option(settings_t &s, const settings_t &def, const char *arg);
void parse_problem(settings_t &s, const char *arg);

struct prb_t : public desc_t {
    prb_t(const desc_t &desc, dir_t dir, vyxl_data_type_t dt,
            const std::string &tag, alg_t alg, const attr_t &attr,
            int64_t mb = 0);
    prb_t(const prb_t &) = delete;
    prb_t &operator=(const prb_t &) = delete;

    dir_t dir;
    vyxl_data_type_t dt;
    std::string tag;
    alg_t alg;
    attr_t attr;

    // The source and destination dims (minibatch, channels, spatial).
    dims_t src_dims() const;
    dims_t dst_dims() const;
};

std::ostream &operator<<(std::ostream &s, const prb_t &prb);

int bench(int argc, char **argv);
void check_correctness(const settings_t &s);
int doit(const prb_t *prb, res_t *res);

// The reference (resampling_reference.cpp) on plain f32 memories: forward
// dst from src; backward diff_src from diff_dst, in double. mag, when given
// (f32, the output's dims), gets each output point's sum of |input| over
// every input point it is made of, zero weights included.
void compute_ref_fwd(const prb_t *prb, const vyx_mem_t &src, vyx_mem_t &dst,
        vyx_mem_t *mag = nullptr);
void compute_ref_bwd(const prb_t *prb, const vyx_mem_t &diff_dst,
        vyx_mem_t &diff_src, vyx_mem_t *mag = nullptr);

// The bound of a linear resampling relative to mag (nearest: exact, 0). The
// reference rounds once; a correct f32 library computes each coordinate
// (o + 0.5) * I / O - 0.5 within about 1.5 u * I (u = 2^-24: two roundings
// of a value up to I, and the subtraction), so each weight within that,
// which moves the point by at most that times its taps' |values|; it
// rounds 2 * dims weight products and differences, and its sum of n terms
// errs by at most (n - 1) u of the terms, which 2 (1 + log2 n) u covers up
// to n = 8 (every forward point) and, the terms having random signs, also
// for the longer backward sums: u * (2 * sum of the input sizes
// + 2 (1 + log2 n) + 4 * dims), with n the most terms of a point (2^dims
// forward; backward, per dimension, at most 2 * ceil(O / I) + 2 outputs
// reach an input point).
float eps_of(const prb_t *prb);

} // namespace resampling

#endif
