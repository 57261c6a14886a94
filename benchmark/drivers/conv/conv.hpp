// The convolution driver: problem descriptor, problem, settings, report,
// references and run unit, shared by the deconvolution and depthwise-fusion
// drivers.
#ifndef VYXMARK_CONV_HPP
#define VYXMARK_CONV_HPP

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/driver_loop.hpp"
#include "core/dt_conf.hpp"
#include "core/harness_attr.hpp"
#include "core/harness_memory.hpp"
#include "core/report.hpp"
#include "core/run_road.hpp"
#include "core/vocabulary.hpp"
#include "vyxl.h"

namespace conv {

enum alg_t { DIRECT = 0, WINO = 1, AUTO = 2 };
alg_t str2alg(const char *s);
const char *alg2str(alg_t alg);
alg_t alg_kind2alg(vyxl_alg_kind_t alg);

// One entry per data kind SRC, WEI, BIA, DST, ACC; a configuration points
// at its first entry.
using dt_conf_t = dt_conf_entry_t;
extern const dt_conf_t *conf_f32;
// Never null: an unknown name ends the program.
const dt_conf_t *str2cfg(const char *name);
const char *cfg2str(const dt_conf_t *cfg);
// The configuration printer.
std::ostream &operator<<(std::ostream &s, const dt_conf_t *cfg);
// cfg for DIRECT and AUTO; its Winograd variant for WINO.
const dt_conf_t *auto_cfg(alg_t alg, const dt_conf_t *cfg);

struct desc_t {
    int64_t g, mb;
    int64_t ic, id, ih, iw;
    int64_t oc, od, oh, ow;
    int64_t kd, kh, kw;
    int64_t sd, sh, sw;
    int64_t pd, ph, pw;
    int64_t pd_r, ph_r, pw_r;
    int64_t dd, dh, dw;
    bool has_groups;
    const char *name;
    int ndims;
};

int str2desc(desc_t *desc, const char *str, bool is_deconv);
std::ostream &operator<<(std::ostream &s, const desc_t &d);
// Every field of two descriptors equal.
bool same_desc(const desc_t &a, const desc_t &b);

struct prb_t : public desc_t {
    prb_t(const desc_t &desc, dir_t dir, const dt_conf_t *cfg,
            const std::string &stag, const std::string &wtag,
            const std::string &dtag, alg_t alg, const attr_t &attr,
            int64_t mb = 0, bool is_deconv = false);
    ~prb_t();
    prb_t(const prb_t &) = delete;
    prb_t &operator=(const prb_t &) = delete;

    void count_ops();

    dir_t dir;
    const dt_conf_t *cfg;
    std::string stag, wtag, dtag;
    alg_t alg;
    attr_t attr;
    double ops;
    float *scales;
    int32_t *src_zp, *dst_zp;
    bool is_deconv;
};

float *generate_oscales(const attr_t::scale_t &oscale, int n);
int32_t *generate_zero_points(
        int arg, const attr_t::zero_points_t &zero_points, int n);
std::ostream &operator<<(std::ostream &s, const prb_t &p);

// The settings of the convolution and deconvolution drivers.
struct settings_t : public driver_loop::base_settings_t {
    settings_t();

    static constexpr const char *name = "conv";
    static constexpr unsigned shared_options = driver_loop::ATTR
            | driver_loop::ATTR_OSCALE | driver_loop::ATTR_ZERO_POINTS
            | driver_loop::ATTR_POST_OPS | driver_loop::ATTR_SCRATCHPAD
            | driver_loop::MATCH;

    desc_t desc {};
    std::vector<dir_t> dir {FWD_B};
    std::vector<const dt_conf_t *> cfg;
    std::vector<std::string> stag {tag::any}, wtag {tag::any},
            dtag {tag::any};
    std::vector<int64_t> mb {0};
    std::vector<alg_t> alg {DIRECT};
};

// The report of both drivers.
void fill_report(report_fields_t &f, const prb_t &p);
using perf_report_t = prb_perf_report_t<prb_t,
        REPORT_OPS | REPORT_ATTR | REPORT_NAME | REPORT_DIR | REPORT_STAG
                | REPORT_WTAG | REPORT_DTAG | REPORT_ALG | REPORT_CFG,
        fill_report>;

// The options of both drivers other than the shared ones, in their order
// (false when none took arg), and the reader of a convolution descriptor
// (a refused one ends the program).
bool parse_own_option(settings_t &s, const settings_t &def, const char *arg);
void parse_problem(settings_t &s, const char *arg);

// The walk of both drivers, outermost first: dir, cfg, stag, wtag, dtag,
// alg, the attribute block (the legacy attribute merged in), mb; body
// takes each problem.
template <typename body_t>
void for_each_problem(
        const settings_t &s, bool is_deconv, const body_t &body) {
    driver_loop::for_each_combination(
            [&](dir_t dir, const dt_conf_t *cfg, const std::string &stag,
                    const std::string &wtag, const std::string &dtag,
                    alg_t alg, const attr_t &attr, int64_t mb) {
                const prb_t p(s.desc, dir, cfg, stag, wtag, dtag, alg,
                        driver_loop::with_legacy_attr(attr, s.attr), mb,
                        is_deconv);
                body(p);
            },
            s.dir, s.cfg, s.stag, s.wtag, s.dtag, s.alg,
            driver_loop::attr_combinations(s), s.mb);
}

// The convolution driver's entry (conv_bench.cpp) and the walk of the
// settings.
int bench(int argc, char **argv);
void check_correctness(const settings_t &s);
// The run unit (conv_run.cpp).
int doit(const prb_t *p, res_t *r);

// Problem checks of the run units: an empty reason when valid.
std::string invalid_reason(const prb_t *p);
// The descriptors of p by tag and its operation descriptor in direction
// dir; library failures print their line with sig and give FAIL. An
// accumulation type other than cfg[ACC] ends the program.
int init_conv_desc(const prb_t *p, dir_t dir, vyxl_convolution_desc_t &cd,
        const char *sig);
// True when the Winograd reference covers the problem in direction dir.
bool wino_in_range(const prb_t *p, dir_t dir);

int fill_src(const prb_t *p, vyx_mem_t &mem_dt, vyx_mem_t &mem_fp, res_t *r);
int fill_wei(const prb_t *p, vyx_mem_t &mem_dt, vyx_mem_t &mem_fp, res_t *r);
int fill_bia(const prb_t *p, vyx_mem_t &mem_dt, vyx_mem_t &mem_fp, res_t *r);
int fill_dst(const prb_t *p, vyx_mem_t &mem_dt, vyx_mem_t &mem_fp, res_t *r);
// mag: the magnitudes of wino_magnitudes, or null for the plain compare.
int compare_src(const prb_t *p, vyx_mem_t &mem_got, vyx_mem_t &mem_exp,
        res_t *r, bool final = false, const vyx_mem_t *mag = nullptr);
int compare_wei(const prb_t *p, vyx_mem_t &mem_got, vyx_mem_t &mem_exp,
        res_t *r, bool final = false, const vyx_mem_t *mag = nullptr);
int compare_bia(const prb_t *p, vyx_mem_t &mem_got, vyx_mem_t &mem_exp,
        res_t *r, bool final = false);
int compare_dst(const prb_t *p, vyx_mem_t &mem_got, vyx_mem_t &mem_exp,
        res_t *r, bool final = false, const vyx_mem_t *mag = nullptr);

// The magnitude of the terms that make each point of a Winograd reference
// output of kind out_kind (DST: the forward reference, SRC: backward data,
// WEI: the weight gradient) for the reference problem p: the same direct
// convolution, without attributes, of the absolute values of its inputs a
// and b (DST: src, wei; SRC: diff_dst, wei; WEI: src, diff_dst) and of the
// bias where p->dir adds one, shaped as out. An empty memory when p does
// not take the Winograd reference.
vyx_mem_t wino_magnitudes(const prb_t *p, int out_kind, const vyx_mem_t &a,
        const vyx_mem_t &b, const vyx_mem_t &bia, const vyx_mem_t &out);

// References on plain f32 memories.
void compute_ref_fwd(const prb_t *p, vyxl_primitive_t prim_ref,
        vyx_mem_t &src, vyx_mem_t &wei, vyx_mem_t &bia,
        const std::vector<vyx_mem_t> &binary_po, vyx_mem_t &dst);
void compute_ref_bwd_d(const prb_t *p, vyxl_primitive_t prim_ref,
        vyx_mem_t &diff_src, vyx_mem_t &wei, vyx_mem_t &bia,
        vyx_mem_t &diff_dst);
void compute_ref_bwd_w(const prb_t *p, vyxl_primitive_t prim_ref,
        vyx_mem_t &src, vyx_mem_t &diff_wei, vyx_mem_t &diff_bia,
        vyx_mem_t &diff_dst);
void compute_ref_direct_fwd(const prb_t *p, vyx_mem_t &src, vyx_mem_t &wei,
        vyx_mem_t &bia, const std::vector<vyx_mem_t> &binary_po,
        vyx_mem_t &dst);
void compute_ref_direct_bwd_d(const prb_t *p, vyx_mem_t &diff_src,
        vyx_mem_t &wei, vyx_mem_t &bia, vyx_mem_t &diff_dst);
void compute_ref_direct_bwd_w(const prb_t *p, vyx_mem_t &src,
        vyx_mem_t &diff_wei, vyx_mem_t &diff_bia, vyx_mem_t &diff_dst);
void compute_ref_bwd_weights(const prb_t *p, vyx_mem_t &src,
        vyx_mem_t &diff_wei, vyx_mem_t &diff_dst);
void compute_ref_bwd_bias(
        const prb_t *p, vyx_mem_t &diff_bia, vyx_mem_t &diff_dst);

// Work buffers of one Winograd call: 36 transformed filter matrices (U),
// diff_dst tiles or products (M), data tiles or products (V).
struct scratchpad_t {
    float *U = nullptr;
    float *M = nullptr;
    float *V = nullptr;
    int64_t h_tiles = 0;
    int64_t w_tiles = 0;
    int64_t alpha = 0;
    int64_t out_dim = 0;
};

// OK, or FAIL for tile sizes other than 4 and 6 or a failed allocation.
int init_scratchpad(const prb_t *p, scratchpad_t &sp);
void free_scratchpad(scratchpad_t *sp);
// Tile transforms of F(4x4, 3x3) and of the F(3x3, 4x4) weight update.
void trans_I_4x4_3x3(float out[6][6], float in[6][6]);
void trans_W_4x4_3x3(float out[6][6], float in[3][3]);
void trans_O_4x4_3x3(float in[6][6], float out[4][4]);
void trans_W_3x3_4x4_wu(float out[6][6], float in[6][6]);
void trans_O_3x3_4x4_wu(float in[6][6], float out[3][3]);

void compute_wino_ref_fwd(const prb_t *p, vyx_mem_t &src, vyx_mem_t &wei,
        vyx_mem_t &bia, vyx_mem_t &dst);
void compute_wino_ref_bwd_d(const prb_t *p, vyx_mem_t &diff_src,
        vyx_mem_t &wei, vyx_mem_t &bia, vyx_mem_t &diff_dst);
void compute_wino_ref_bwd_w(const prb_t *p, vyx_mem_t &src,
        vyx_mem_t &diff_wei, vyx_mem_t &diff_bia, vyx_mem_t &diff_dst);

} // namespace conv

#endif
