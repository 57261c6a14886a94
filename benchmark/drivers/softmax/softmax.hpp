// The softmax driver: softmax or logsoftmax of a tensor of the given
// dimensions along one axis, forward or backward; problem record,
// reproducer, report, reference and run.
#ifndef SOFTMAX_HPP
#define SOFTMAX_HPP

#include <iostream>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/driver_loop.hpp"
#include "core/harness_attr.hpp"
#include "core/harness_memory.hpp"
#include "core/vocabulary.hpp"

namespace softmax {

enum alg_t { UNDEF = 0, SOFTMAX = 1, LOGSOFTMAX = 2 };
alg_t str2alg(const char *str);
const char *alg2str(alg_t alg);

struct settings_t : public driver_loop::base_settings_t {
    settings_t();

    static constexpr const char *name = "softmax";
    static constexpr unsigned shared_options
            = driver_loop::ATTR_SCRATCHPAD;

    dims_t dims;
    std::vector<dir_t> dir {FWD_D};
    std::vector<vyxl_data_type_t> dt {vyxl_f32};
    std::vector<std::string> tag {tag::abx};
    std::vector<alg_t> alg {SOFTMAX};
    std::vector<int> axis {1};
    std::vector<int64_t> mb {0};
    std::vector<bool> inplace {false};
};

bool parse_own_option(settings_t &s, const settings_t &def, const char *arg);
void parse_problem(settings_t &s, const char *arg);

struct prb_t {
    prb_t(const dims_t &dims, dir_t dir, vyxl_data_type_t dt,
            const std::string &tag, alg_t alg, int axis, bool inplace,
            const attr_t &attr, int64_t mb = 0);
    prb_t(const prb_t &) = delete;
    prb_t &operator=(const prb_t &) = delete;

    dims_t dims;
    dir_t dir;
    vyxl_data_type_t dt;
    std::string tag;
    alg_t alg;
    int axis;
    bool inplace;
    attr_t attr;
    int ndims;
};

std::ostream &operator<<(std::ostream &s, const prb_t &prb);

int bench(int argc, char **argv);
void check_correctness(const settings_t &s);
int doit(const prb_t *prb, res_t *res);

// The reference (softmax_reference.cpp) on plain f32 memories, per slice
// along the axis with the maximum subtracted and the sums in double:
// forward y from x; backward dx from y (the forward result) and dy, and
// in mag (plain f32 of dx's shape, when given) the magnitude of the terms
// whose difference dx is, by which its comparison scales the error.
void compute_ref_fwd(const prb_t *prb, const vyx_mem_t &src, vyx_mem_t &dst);
void compute_ref_bwd(const prb_t *prb, const vyx_mem_t &dst,
        const vyx_mem_t &diff_dst, vyx_mem_t &diff_src,
        vyx_mem_t *mag = nullptr);

} // namespace softmax

#endif
