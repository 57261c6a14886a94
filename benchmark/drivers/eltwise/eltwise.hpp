// The element-wise driver: one element-wise kind of the post-op table
// applied to a tensor of the given dimensions, forward or backward;
// problem record, reproducer, report, reference and run.
#ifndef ELTWISE_HPP
#define ELTWISE_HPP

#include <iostream>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/driver_loop.hpp"
#include "core/fill_compare.hpp"
#include "core/harness_attr.hpp"
#include "core/harness_memory.hpp"
#include "core/vocabulary.hpp"

namespace eltwise {

using alg_t = attr_t::post_ops_t::kind_t;

struct settings_t : public driver_loop::base_settings_t {
    settings_t();

    static constexpr const char *name = "eltwise";
    static constexpr unsigned shared_options = driver_loop::ATTR_POST_OPS
            | driver_loop::ATTR_SCRATCHPAD;

    dims_t dims;
    std::vector<dir_t> dir {FWD_D};
    std::vector<vyxl_data_type_t> dt {vyxl_f32};
    std::vector<std::string> tag {tag::abx};
    std::vector<alg_t> alg {attr_t::post_ops_t::RELU};
    std::vector<float> alpha_beta_defaults {0.f, 0.25f, -0.25f};
    std::vector<float> alpha {alpha_beta_defaults};
    std::vector<float> beta {alpha_beta_defaults};
    std::vector<int64_t> mb {0};
    std::vector<bool> inplace {false};
};

// The options of the driver other than the shared ones, in their order
// (false when none took arg), and the reader of a problem argument.
bool parse_own_option(settings_t &s, const settings_t &def, const char *arg);
void parse_problem(settings_t &s, const char *arg);

struct prb_t {
    prb_t(const dims_t &dims, dir_t dir, vyxl_data_type_t dt,
            const std::string &tag, alg_t alg, float alpha, float beta,
            bool inplace, const attr_t &attr, int64_t mb = 0);
    prb_t(const prb_t &) = delete;
    prb_t &operator=(const prb_t &) = delete;

    dims_t dims;
    dir_t dir;
    vyxl_data_type_t dt;
    std::string tag;
    alg_t alg;
    float alpha, beta;
    bool inplace;
    attr_t attr;
    int ndims;
};

std::ostream &operator<<(std::ostream &s, const prb_t &prb);

// The driver entry (eltwise_bench.cpp) and the walk of the settings.
int bench(int argc, char **argv);
void check_correctness(const settings_t &s);
// The run unit (eltwise_run.cpp).
int doit(const prb_t *prb, res_t *res);

// The reference (eltwise_reference.cpp) on plain f32 memories: forward
// with the post-op chain (dst holds the old destination for a sum entry,
// po the binary operands), and backward, where x is the source, or the
// forward result for the kinds that read it.
void compute_ref_fwd(const prb_t *prb, const vyx_mem_t &src,
        const fill_compare::binary_po_t &po, vyx_mem_t &dst);
void compute_ref_bwd(const prb_t *prb, const vyx_mem_t &x,
        const vyx_mem_t &diff_dst, vyx_mem_t &diff_src);
// The value of element idx of the source fill (the domains that keep each
// kind's formula defined and meaningful) and of the gradient fill.
float src_fill_value(const prb_t *prb, int64_t idx);
float diff_dst_fill_value(int64_t idx);

} // namespace eltwise

#endif
