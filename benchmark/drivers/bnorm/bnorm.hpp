// The batch-normalization driver: problem descriptor, problem, settings,
// fills, reference and run unit, with the vocabulary, the exact-statistics
// fill scheme and the comparison norms that the layer-normalization driver
// shares.
#ifndef VYXMARK_BNORM_HPP
#define VYXMARK_BNORM_HPP

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/driver_loop.hpp"
#include "core/harness_attr.hpp"
#include "core/harness_memory.hpp"
#include "core/report.hpp"
#include "core/run_road.hpp"
#include "core/utils.hpp"
#include "core/vocabulary.hpp"
#include "vyxl.h"

namespace bnorm {

// The choice of exact-statistics fill.
enum check_alg_t { check_alg_0 = 0, check_alg_1 = 1, check_alg_auto = 2 };
check_alg_t str2check_alg(const char *str);
const char *check_alg2str(check_alg_t alg);

// Normalization flags, handed to the library unchanged.
enum : unsigned {
    norm_flag_global_stats = 1u, // G: mean and variance are inputs
    norm_flag_scale_shift = 2u, // S: gamma and beta are applied
    norm_flag_fuse_relu = 4u, // R: ReLU after the normalization
};
unsigned str2flags(const char *str);
std::string flags2str(unsigned flags);

struct desc_t {
    int64_t mb, ic, id, ih, iw;
    float eps;
    const char *name;
    int ndims;
};

// OK with *desc filled, or FAIL with it untouched.
int str2desc(desc_t *desc, const char *str);
std::ostream &operator<<(std::ostream &s, const desc_t &d);
// Every field of two descriptors equal (eps bit for bit).
bool same_desc(const desc_t &a, const desc_t &b);

struct prb_t : public desc_t {
    prb_t(const desc_t &desc, int64_t mb, dir_t dir, vyxl_data_type_t dt,
            const std::string &tag, unsigned flags, bool inplace,
            const attr_t &attr, check_alg_t check_alg, bool debug_check_ws)
        : desc_t(desc)
        , check_alg(check_alg)
        , debug_check_ws(debug_check_ws)
        , dir(dir)
        , dt(dt)
        , tag(tag)
        , flags(flags)
        , inplace(inplace)
        , attr(attr) {
        if (mb) this->mb = mb;
    }

    check_alg_t check_alg;
    bool debug_check_ws;
    dir_t dir;
    vyxl_data_type_t dt;
    std::string tag;
    unsigned flags;
    bool inplace;
    attr_t attr;

    bool global_stats() const { return flags & norm_flag_global_stats; }
    bool scale_shift() const { return flags & norm_flag_scale_shift; }
    bool fuse_relu() const { return flags & norm_flag_fuse_relu; }
    // Elements of one spatial plane and of one channel's group.
    int64_t sp() const { return id * ih * iw; }
    int64_t group_size() const { return mb * sp(); }
};

std::ostream &operator<<(std::ostream &s, const prb_t &p);

struct settings_t : public driver_loop::base_settings_t {
    settings_t();

    static constexpr const char *name = "bnorm";
    static constexpr unsigned shared_options = driver_loop::ATTR
            | driver_loop::ATTR_POST_OPS | driver_loop::ATTR_SCRATCHPAD
            | driver_loop::MATCH;

    desc_t desc {};
    std::vector<dir_t> dir {FWD_D};
    std::vector<vyxl_data_type_t> dt {vyxl_f32};
    std::vector<std::string> tag {tag::abx};
    std::vector<unsigned> flags {0};
    std::vector<int64_t> mb {0};
    std::vector<bool> inplace {false};
    check_alg_t check_alg = check_alg_auto;
    bool debug_check_ws = false;
};

// The options of the driver other than the shared ones, in their order
// (false when none took arg), and the reader of a descriptor (a refused
// one ends the program).
bool parse_own_option(settings_t &s, const settings_t &def, const char *arg);
void parse_problem(settings_t &s, const char *arg);

// The walk, outermost first: dir, dt, tag, flags, mb, post-op chain,
// scratchpad mode, in place; body takes each problem.
template <typename body_t>
void for_each_problem(const settings_t &s, const body_t &body) {
    driver_loop::for_each_combination(
            [&](dir_t dir, vyxl_data_type_t dt, const std::string &tag,
                    unsigned flags, int64_t mb, const attr_t &attr,
                    bool inplace) {
                const prb_t p(s.desc, mb, dir, dt, tag, flags, inplace,
                        driver_loop::with_legacy_attr(attr, s.attr),
                        s.check_alg, s.debug_check_ws);
                body(p);
            },
            s.dir, s.dt, s.tag, s.flags, s.mb,
            driver_loop::attr_combinations(s), s.inplace);
}

int bench(int argc, char **argv);
void check_correctness(const settings_t &s);
int doit(const prb_t *p, res_t *r);

// Precision digits of a data type: the significant bits the fills may use
// (0 for a type outside the table).
int digits_of(vyxl_data_type_t dt);

// The comparison threshold: base * 2^(24 - digits of dt), in single
// precision.
float threshold(vyxl_data_type_t dt, double base);

// The exact-statistics fill's parameters for groups of L elements of a data
// type: values are multiples of 2^-flex_bits, so that every group's sum and
// variance are exact in that type.
struct fill_scheme_t {
    check_alg_t alg = check_alg_auto; // resolved: alg_0 or alg_1
    int64_t flex_bits = 0;
    int64_t mask = 0;
    float density = 1.f;
};

// False when the check cannot be trusted (too few free bits, or a group of
// no element); s is then not set. Prints the choice at verbose >= 6.
bool choose_scheme(vyxl_data_type_t dt, int64_t L, check_alg_t check_alg,
        fill_scheme_t &s);

// The values of group g, of L elements: store(position, value) for each
// position in order; the group's mean is returned in mean and its variance
// as the result.
template <typename store_f>
float fill_group(const fill_scheme_t &s, int64_t g, int64_t L, float &mean,
        const store_f &store);

// Scale and shift of channel (or column) i of the exact-statistics fill.
void exact_scale_shift(bool use_ss, int64_t i, float &gamma, float &beta);

// The fills of a problem on plain f32 memories (mean and variance of ic
// elements, scale-shift of 2 * ic). prepare_fwd_no_stats is false, with
// nothing written, when the check cannot be trusted.
bool prepare_fwd_no_stats(const prb_t *p, vyx_mem_t &src, vyx_mem_t &mean,
        vyx_mem_t &var, vyx_mem_t &ss);
void prepare_fwd_with_stats(const prb_t *p, vyx_mem_t &src, vyx_mem_t &mean,
        vyx_mem_t &var, vyx_mem_t &ss);
// The destination gradient into mem_fp, reordered into mem_dt: OK or the
// reorder's status.
int prepare_bwd(const prb_t *p, vyx_mem_t &mem_dt, vyx_mem_t &mem_fp);

// References on plain f32 memories (ws: u8). dst may be src and diff_src
// diff_dst.
void compute_ref_fwd(const prb_t *p, const vyx_mem_t &src,
        const vyx_mem_t &mean, const vyx_mem_t &var, const vyx_mem_t &ss,
        vyx_mem_t &ws, vyx_mem_t &dst, vyx_mem_t &src_hat);

// The backward gradients are checked element by element within bounds that
// a correct library meets whatever its summation order. Per channel of L
// elements, with dd the (ReLU-masked) destination gradient:
//   d_beta = sum dd, d_gamma = sum x_hat * dd,
//   diff_src = gamma * rcp * (dd - (x_hat * d_gamma + d_beta) / L).
// The fills make dd small integers, so d_beta is exact in any order (while
// 2L < 2^24): compared exactly. d_gamma adds rounded products; its n
// nonzero terms (zeros add no rounding) have random signs, so a sum in
// plain order errs by a few u * sum |x_hat * dd| (u = 2^-24: the partial
// sums grow as sqrt(k) and their roundings add as a random walk), and a
// pairwise or blocked one by at most about log2(n) u of it; the library's
// and the reference's errors together, and x_hat's own rounding, stay
// within sum_growth(n) = 2 (1 + log2 n) u of sum |x_hat * dd|. An element
// of diff_src adds the roundings of its formula (x_hat, the product, the
// division by L, the subtraction, the scaling, the reciprocal square root),
// within bwd_eps() = 4 u for both sides of
//   |gamma * rcp| * (|dd| + (|x_hat| * (|d_gamma| + e_g) + |d_beta|) / L),
// where e_g, d_gamma's bound over bwd_eps(), carries its error into every
// element: the terms' magnitudes bound the error also where they cancel.
float bwd_eps();
float sum_growth(int64_t n);
// d_src_mag (the data's shape) and d_ss_mag (2 * ic), when given, get those
// magnitudes: bwd_eps() times the magnitude is each element's bound (d_beta's
// applies only where it is not exact).
void compute_ref_bwd(const prb_t *p, const vyx_mem_t &src_hat,
        const vyx_mem_t &var, const vyx_mem_t &diff_dst, const vyx_mem_t &ss,
        const vyx_mem_t &ws, vyx_mem_t &diff_src, vyx_mem_t &d_ss,
        vyx_mem_t *d_src_mag = nullptr, vyx_mem_t *d_ss_mag = nullptr);

// The forward checks of a run (DATA, MEAN, VAR): OK, or FAIL when the
// problem ends FAILED.
int compare(const prb_t *p, int kind, const vyx_mem_t &fp,
        const vyx_mem_t &dt, res_t *r, const vyx_mem_t *ss = nullptr);
// The backward checks of DATA (diff_src) and SS (diff_scale_shift) on plain
// f32 memories, element by element within bwd_eps() of max(|exp|, mag)
// (fill_compare::compare), the shift exactly while 2L < 2^24.
int compare_bwd(const prb_t *p, int kind, const vyx_mem_t &exp,
        const vyx_mem_t &got, const vyx_mem_t &mag, res_t *r);
int check_fwd_ws(const vyx_mem_t &dst_dt, const vyx_mem_t &ws_dt, res_t *r);

// The difference norms of one comparison: l0, and the L1, L2 and L8 norms
// of the reference, the library values and their difference.
struct diff_norm_t {
    void add(float fp, float dt);
    // The relative norm of kind 0 (L1), 1 (L2) or 2 (L8): the difference's
    // norm over the reference's, in single precision.
    float rel(int kind) const;
    // "@@@ [<prefix><kind>] diff: l0(..) l1:(..) l2:(..) l8:(..)".
    void print(const char *prefix, const char *kind_name) const;

    double l0 = 0;
    double fp[3] = {0, 0, 0}, dt[3] = {0, 0, 0}, diff[3] = {0, 0, 0};
};

// "[%4ld][<prefix><kind>][<index>] fp:.. dt:.. diff:.. rdiff:.." on
// standard output.
void print_point(int64_t i, const char *prefix, const char *kind_name,
        const std::string &index, float fp, float dt, float diff,
        float rdiff);

// Owns the primitive of a run: destroyed on every return; destroy() at a
// site of its own checks the status (the fatal library line there).
class prim_t {
public:
    prim_t() = default;
    ~prim_t() { reset(); }
    prim_t(const prim_t &) = delete;
    prim_t &operator=(const prim_t &) = delete;

    vyxl_primitive_t *out() { return &p_; }
    operator vyxl_primitive_t() const { return p_; }
    // Destroys without checking the status.
    void reset() {
        if (p_) vyxl_primitive_destroy(p_);
        p_ = nullptr;
    }
    void destroy(const char *func, int line, const char *expr) {
        const vyxl_status_t st = vyxl_primitive_destroy(p_);
        p_ = nullptr;
        library_check_fatal(func, line, expr, st);
    }

private:
    vyxl_primitive_t p_ = nullptr;
};

// One reorder of a run's inputs into the library's memories, made when
// `when` holds and reported at site.
struct reorder_step_t {
    run_road::run_site_t site;
    vyx_mem_t &to;
    const vyx_mem_t &from;
    bool when = true;
};
// The steps in order up to the first failure: OK, or the failing status
// after the harness line of func at its site.
int reorder_steps(const char *func, std::initializer_list<reorder_step_t> steps);

// A plain f32 copy of the library memory dt_mem compared with fp_mem as
// kind (compare of drv), the failure reported at site of func.
template <typename prb_t, typename compare_f>
int compare_copy(const char *func, const run_road::run_site_t &site,
        compare_f compare_kind, const prb_t *p, int kind,
        const vyx_mem_t &fp_mem, const vyx_mem_t &dt_mem, res_t *r,
        const vyx_mem_t *ss = nullptr) {
    vyx_mem_t copy;
    const int st = run_road::to_fp(dt_mem, copy);
    if (st != OK) return st;
    return run_road::fail_at(
            func, site, compare_kind(p, kind, fp_mem, copy, r, ss));
}

// The jit warning and the implementation lines of both drivers' init_pd;
// true when the implementation name hit the skip filter (the problem is
// then SKIPPED and the caller destroys the descriptor).
bool report_impl(const_vyxl_primitive_desc_t pd, res_t *r);

template <typename store_f>
float fill_group(const fill_scheme_t &s, int64_t g, int64_t L, float &mean,
        const store_f &store) {
    const float m = s.alg == check_alg_1 ? 0.25f * (float)(1 << (g % 7)) : 0.f;
    const float unit = (float)(int64_t(1) << s.flex_bits);
    float sum = 0.f;
    for (int64_t pos = 0; pos < L; ++pos) {
        // Positions 2t and 2t + 1 share l2: the same magnitude with opposite
        // signs, used or dropped together, so the group sums to L * m.
        const int64_t l = 478 * g + pos, l2 = l / 2;
        float value = 0.f;
        if (s.alg == check_alg_1 || flip_coin(257 * l2, s.density)) {
            float v = (float)((1637 * l2) & s.mask) / unit;
            if (l % 2) v = -v;
            value = s.alg == check_alg_0 ? v : (v + 1.f) * m;
        }
        if (L % 2 && pos == L - 1) value = m;
        store(pos, value);
        sum += (value - m) * (value - m);
    }
    mean = m;
    return sum / (float)L;
}

} // namespace bnorm

#endif
