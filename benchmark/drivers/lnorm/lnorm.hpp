// The layer-normalization driver: problem, settings, fills, reference and
// run unit. It shares the vocabulary, the exact-statistics scheme and the
// comparison norms of the batch-normalization driver.
#ifndef VYXMARK_LNORM_HPP
#define VYXMARK_LNORM_HPP

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "drivers/bnorm/bnorm.hpp"

namespace lnorm {

using bnorm::check_alg_t;

struct prb_t {
    prb_t(const dims_t &dims, const std::string &tag,
            const std::string &stat_tag, dir_t dir, vyxl_data_type_t dt,
            unsigned flags, const attr_t &attr, bool inplace,
            check_alg_t check_alg);

    check_alg_t check_alg;
    int64_t n, c; // rows (all dimensions but the last) and columns
    dims_t dims;
    std::string tag, stat_tag;
    dir_t dir;
    vyxl_data_type_t dt;
    unsigned flags;
    bool inplace;
    attr_t attr;
    float eps;
    double ops; // bytes moved by one run
    int ndims;

    bool global_stats() const { return flags & bnorm::norm_flag_global_stats; }
    bool scale_shift() const { return flags & bnorm::norm_flag_scale_shift; }
};

std::ostream &operator<<(std::ostream &s, const prb_t &p);
unsigned str2flags(const char *str);

struct settings_t : public driver_loop::base_settings_t {
    settings_t();

    static constexpr const char *name = "lnorm";
    static constexpr unsigned shared_options
            = driver_loop::ATTR_SCRATCHPAD | driver_loop::MATCH;

    dims_t dims;
    std::vector<dir_t> dir {FWD_D};
    std::vector<vyxl_data_type_t> dt {vyxl_f32};
    std::vector<std::string> tag {tag::abx};
    std::vector<std::string> stat_tag {tag::any};
    std::vector<unsigned> flags {0};
    std::vector<bool> inplace {false};
    check_alg_t check_alg = bnorm::check_alg_auto;
};

bool parse_own_option(settings_t &s, const settings_t &def, const char *arg);
void parse_problem(settings_t &s, const char *arg);

// The walk, outermost first: dir, dt, tag, stat_tag, flags, scratchpad
// mode, in place; body takes each problem.
template <typename body_t>
void for_each_problem(const settings_t &s, const body_t &body) {
    driver_loop::for_each_combination(
            [&](dir_t dir, vyxl_data_type_t dt, const std::string &tag,
                    const std::string &stat_tag, unsigned flags,
                    vyxl_scratchpad_mode_t scratchpad_mode, bool inplace) {
                attr_t attr;
                attr.scratchpad_mode = scratchpad_mode;
                const prb_t p(s.dims, tag, stat_tag, dir, dt, flags, attr,
                        inplace, s.check_alg);
                body(p);
            },
            s.dir, s.dt, s.tag, s.stat_tag, s.flags, s.scratchpad_mode,
            s.inplace);
}

int bench(int argc, char **argv);
void check_correctness(const settings_t &s);
int doit(const prb_t *p, res_t *r);

// The fills on plain f32 memories (element (r, j) of a data tensor at
// r * c + j). prepare_fwd and prepare_bwd are false, with nothing written,
// when the problem cannot be made exact.
bool prepare_fwd(const prb_t *p, vyx_mem_t &src, vyx_mem_t &mean,
        vyx_mem_t &var, vyx_mem_t &ss);
bool prepare_bwd(const prb_t *p, vyx_mem_t &src, vyx_mem_t &mean,
        vyx_mem_t &var, vyx_mem_t &ss, vyx_mem_t &d_dst);

// References; dst may be src and d_src d_dst.
void compute_ref_fwd(const prb_t *p, const vyx_mem_t &src,
        const vyx_mem_t &mean, const vyx_mem_t &var, const vyx_mem_t &ss,
        vyx_mem_t &dst);
void compute_ref_bwd(const prb_t *p, const vyx_mem_t &src,
        const vyx_mem_t &mean, const vyx_mem_t &var, const vyx_mem_t &d_dst,
        const vyx_mem_t &ss, vyx_mem_t &d_src, vyx_mem_t &d_ss);

// OK, or FAIL when the problem ends FAILED.
int compare(const prb_t *p, int kind, const vyx_mem_t &fp_mem,
        const vyx_mem_t &dt_mem, res_t *r, const vyx_mem_t *ss = nullptr);

} // namespace lnorm

#endif
