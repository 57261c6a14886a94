// The recurrent driver: cell kinds, directions and tensor kinds, the
// problem descriptor and problem, the data-type configurations, settings
// and report, the library descriptors, the comparison, the reference
// passes with their cells, and the run unit.
#ifndef VYXMARK_RNN_HPP
#define VYXMARK_RNN_HPP

#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/driver_loop.hpp"
#include "core/harness_attr.hpp"
#include "core/harness_memory.hpp"
#include "core/report.hpp"
#include "core/vocabulary.hpp"
#include "vyxl.h"

namespace rnn {

enum alg_t { VANILLA_RNN = 0, VANILLA_LSTM, VANILLA_GRU, LBR_GRU };
alg_t str2alg(const char *str);
const char *alg2str(alg_t alg);
vyxl_alg_kind_t alg2kind(alg_t alg);

enum activation_t { UNDEF = 0, RELU, LOGISTIC, TANH };
activation_t str2activation(const char *str);
const char *activation2str(activation_t act);
vyxl_alg_kind_t activation2kind(activation_t act);

vyxl_rnn_direction_t str2direction(const char *str);
const char *direction2str(vyxl_rnn_direction_t direction);

// The tensors of a recurrent problem; the configurations are indexed by
// them.
enum data_kind_t {
    SRC_LAYER = 0,
    SRC_ITER,
    SRC_ITER_C,
    WEIGHTS_LAYER,
    WEIGHTS_ITER,
    BIAS,
    DST_ITER,
    DST_ITER_C,
    DST_LAYER,
    DIFF_SRC_LAYER,
    DIFF_SRC_ITER,
    DIFF_SRC_ITER_C,
    DIFF_WEIGHTS_LAYER,
    DIFF_WEIGHTS_ITER,
    DIFF_BIAS,
    DIFF_DST_ITER,
    DIFF_DST_ITER_C,
    DIFF_DST_LAYER,
    WEIGHTS_PEEPHOLE,
    DIFF_WEIGHTS_PEEPHOLE,
    WEIGHTS_PROJECTION,
    DIFF_WEIGHTS_PROJECTION,
    KIND_TOTAL,
};
const char *data_kind2str(data_kind_t kind);

// A named data-type configuration: per tensor kind the library data type,
// its integer range, the fill range, the u8 activation shift and the
// comparison threshold. Configurations live for the whole process.
struct dt_conf_t {
    struct entry_t {
        vyxl_data_type_t dt;
        int min, max;
        float f_min, f_max;
        float shift;
        double eps;
    };

    // The configuration of that name ("f32", "u8", "u8f32"); any other name
    // ends the program with "ERROR: unknown configuration '%s'", exit 1.
    static const dt_conf_t &create(const std::string &name);

    const entry_t &operator[](data_kind_t kind) const { return entry[kind]; }

    std::string name;
    entry_t entry[KIND_TOTAL];
};

struct desc_t {
    int64_t sic, slc, dhc, dic, max_channels;
    int64_t mb, layer_count, iter_count;
    const char *name;
};

// OK with desc filled, FAIL with it untouched.
int str2desc(desc_t *desc, const char *str);
std::ostream &operator<<(std::ostream &s, const desc_t &d);
// Every field of two descriptors equal (names as texts).
bool same_desc(const desc_t &a, const desc_t &b);

struct prb_t : public desc_t {
    prb_t(const desc_t &desc, const dt_conf_t &cfg, dir_t dir, alg_t alg,
            bool with_peephole, bool with_projection,
            vyxl_rnn_direction_t direction, attr_t::policy_t scale_policy,
            unsigned flags, activation_t activation, const attr_t &attr,
            float alpha, float beta, bool skip_nonlinear,
            bool trivial_strides, int64_t n_layer = 0, int64_t n_iter = 0,
            int64_t mb = 0);
    ~prb_t();
    prb_t(const prb_t &) = delete;
    prb_t &operator=(const prb_t &) = delete;

    int64_t n_gates() const {
        return alg == VANILLA_LSTM ? 4
                : alg == VANILLA_GRU || alg == LBR_GRU ? 3
                                                       : 1;
    }
    int64_t n_directions() const {
        return direction == vyxl_bidirectional_concat
                        || direction == vyxl_bidirectional_sum
                ? 2
                : 1;
    }
    bool is_int8() const { return cfg[SRC_LAYER].dt == vyxl_u8; }
    bool is_bwd() const { return prop == vyxl_backward; }

    void set_qparams(float fp_min, float fp_max);
    void set_tparams();

    const dt_conf_t &cfg;
    vyxl_prop_kind_t prop;
    alg_t alg;
    bool with_peephole, with_projection;
    vyxl_rnn_direction_t direction;
    attr_t::policy_t scale_policy;
    unsigned flags;
    activation_t activation;
    attr_t attr;
    float alpha, beta;
    float act_scale, act_shift;
    int weight_scale_count;
    int weight_scale_mask;
    bool skip_nonlinear, trivial_strides;
    double ops;
    float *linear_gate_scales;
    float linear_cell_scale;

    // The weight scales (weight_scale_count of them), generated on first
    // use: a problem that is only listed, or skipped as too large, never
    // allocates an array as long as its gates times its channels.
    const float *weight_scales() const;

private:
    mutable float *weight_scales_;
    mutable std::once_flag weight_scales_once_;
    float weight_scale_base_; // the first scale; the others grow from it
};

// The reproducer line.
std::ostream &operator<<(std::ostream &s, const prb_t &p);

struct settings_t : public driver_loop::base_settings_t {
    settings_t();

    static constexpr const char *name = "rnn";
    static constexpr unsigned shared_options = driver_loop::ATTR_SCRATCHPAD;

    desc_t desc {};
    std::vector<dir_t> prop {FWD_D};
    std::vector<std::string> cfg {"f32"};
    std::vector<alg_t> alg {VANILLA_RNN};
    std::vector<vyxl_rnn_direction_t> direction {
            vyxl_unidirectional_left2right};
    std::vector<activation_t> activation {RELU};
    std::vector<bool> skip_nonlinear {false};
    std::vector<bool> trivial_strides {false};
    std::vector<bool> with_peephole {false};
    std::vector<bool> with_projection {false};
    std::vector<int64_t> layer_count {0};
    std::vector<int64_t> iter_count {0};
    std::vector<int64_t> mb {0};
    std::vector<attr_t::policy_t> scale_policy {attr_t::COMMON};
    unsigned flags = 0;
    float alpha = 0.9f;
    float beta = 0.f;
};

// The driver's own options in their order (false when none took arg); a
// layer or iteration override below 0 ends the program. The reader of a
// problem argument (a refused descriptor ends the program).
bool parse_own_option(settings_t &s, const settings_t &def, const char *arg);
void parse_problem(settings_t &s, const char *arg);

int bench(int argc, char **argv);
// The walk of the settings: prop, cfg, alg, with_peephole, with_projection,
// scale_policy, direction, activation, skip_nonlinear, trivial_strides,
// layer_count, iter_count, mb, scratchpad_mode, outermost first. Peephole
// and projection combinations of cells other than the LSTM are skipped
// without a trace.
void check_correctness(const settings_t &s);
// Calls body with every problem of the walk of s, in its order.
void for_each_problem(const settings_t &s,
        const std::function<void(const prb_t &)> &body);

struct perf_report_t : public base_perf_report_t {
    explicit perf_report_t(const char *perf_template)
        : base_perf_report_t(perf_template) {}

    void report(const prb_t *p, const res_t *r, const char *prb_str);

    double ops() const override { return p_->ops; }
    const char *name() const override { return p_->name; }
    const vyxl_prop_kind_t *prop() const override { return &p_->prop; }
    void dump_alg(std::ostream &s) const override;
    void dump_cfg(std::ostream &s) const override;
    void dump_desc(std::ostream &s) const override;
    void dump_desc_csv(std::ostream &s) const override;
    void dump_rnn_activation(std::ostream &s) const override;
    void dump_rnn_direction(std::ostream &s) const override;

private:
    const prb_t *p_ = nullptr;
};

// The run unit: the only caller of the descriptors, references and
// comparison below.
int doit(const prb_t &p, res_t *r);
// Whether p has a tensor of kind k, and its logical dims.
bool has_kind(const prb_t &p, data_kind_t k);
dims_t tensor_dims(const prb_t &p, data_kind_t k);

// The library's recurrent descriptor of p (forward: the eleven data
// descriptors; backward: those and their eleven diff counterparts), by
// cell kind; the library's status, 3 for a cell kind outside the four.
vyxl_status_t init_rnn_fwd_desc(vyxl_rnn_desc_t *rd, const prb_t &p,
        vyxl_prop_kind_t prop, const vyxl_memory_desc_t *src_layer,
        const vyxl_memory_desc_t *src_iter,
        const vyxl_memory_desc_t *src_iter_c,
        const vyxl_memory_desc_t *weights_layer,
        const vyxl_memory_desc_t *weights_iter,
        const vyxl_memory_desc_t *weights_peephole,
        const vyxl_memory_desc_t *weights_projection,
        const vyxl_memory_desc_t *bias, const vyxl_memory_desc_t *dst_layer,
        const vyxl_memory_desc_t *dst_iter,
        const vyxl_memory_desc_t *dst_iter_c);
vyxl_status_t init_rnn_bwd_desc(vyxl_rnn_desc_t *rd, const prb_t &p,
        vyxl_prop_kind_t prop, const vyxl_memory_desc_t *src_layer,
        const vyxl_memory_desc_t *src_iter,
        const vyxl_memory_desc_t *src_iter_c,
        const vyxl_memory_desc_t *weights_layer,
        const vyxl_memory_desc_t *weights_iter,
        const vyxl_memory_desc_t *weights_peephole,
        const vyxl_memory_desc_t *weights_projection,
        const vyxl_memory_desc_t *bias, const vyxl_memory_desc_t *dst_layer,
        const vyxl_memory_desc_t *dst_iter,
        const vyxl_memory_desc_t *dst_iter_c,
        const vyxl_memory_desc_t *diff_src_layer,
        const vyxl_memory_desc_t *diff_src_iter,
        const vyxl_memory_desc_t *diff_src_iter_c,
        const vyxl_memory_desc_t *diff_weights_layer,
        const vyxl_memory_desc_t *diff_weights_iter,
        const vyxl_memory_desc_t *diff_weights_peephole,
        const vyxl_memory_desc_t *diff_weights_projection,
        const vyxl_memory_desc_t *diff_bias,
        const vyxl_memory_desc_t *diff_dst_layer,
        const vyxl_memory_desc_t *diff_dst_iter,
        const vyxl_memory_desc_t *diff_dst_iter_c);

void init_buffer(float *buf, int64_t size, float value);

// Compares the library's tensor mem_dt with the reference mem_fp (the same
// plain element order) and records the outcome in r: FAIL when this call
// counted errors.
int compare_dat(const prb_t &p, data_kind_t kind, vyx_mem_t &mem_dt,
        vyx_mem_t &mem_fp, res_t *r, bool final_compare = false);

// Scalar activations and derivative forms of the reference cells.
float logistic(float x);
float dlogistic(float x);
float dtanhf(float x);
float x_m_square(float x);
float relu(float x, float alpha);
float drelu(float x, float alpha);
float one_m_square(float x);

// Row-major view of a dense buffer: a base and the sizes of its dims.
template <typename T>
class array_offset_calculator {
public:
    array_offset_calculator() = default;
    array_offset_calculator(T *base, std::vector<int64_t> dims)
        : base_(base), dims_(std::move(dims)) {}
    template <typename U>
    array_offset_calculator(const array_offset_calculator<U> &v)
        : base_(v.base()), dims_(v.dims()) {}

    // The element at a full index, or the start of a slice at a prefix of
    // it (the inner indices 0).
    template <typename... I>
    T &operator()(I... idx) const {
        return base_[offset({(int64_t)idx...})];
    }
    template <typename... I>
    T *slice(I... idx) const {
        return base_ ? base_ + offset({(int64_t)idx...}) : nullptr;
    }

    T *base() const { return base_; }
    const std::vector<int64_t> &dims() const { return dims_; }

private:
    int64_t offset(std::initializer_list<int64_t> idx) const {
        int64_t off = 0;
        auto it = idx.begin();
        for (const int64_t d : dims_) {
            off = off * d + (it != idx.end() ? *it : 0);
            if (it != idx.end()) ++it;
        }
        return off;
    }

    T *base_ = nullptr;
    std::vector<int64_t> dims_;
};

enum rnn_iter_direction_t { left2right = 0, right2left = 1 };
enum rnn_layer_direction_t { bottom2top = 0, top2bottom = 1 };
enum rnn_action_t { action_copy = 0, action_sum = 1, action_concat = 2 };
// One pass of a reference over a direction slot of the workspace.
struct rnn_pass_t {
    rnn_iter_direction_t iter_dir;
    int64_t dir_val;
    rnn_action_t action;
};

// Block copies and the u8 activation codes of the references: a rows x
// cols block between row strides (action_sum adds; saturate clamps to
// [0, 255], NaN to 0), codes q = round(clamp(x * scale + shift, 0, 255))
// in place, and their values (q - shift) / scale.
void copy(int64_t rows, int64_t cols, int64_t ld_src, int64_t ld_dst,
        const float *src, float *dst, rnn_action_t action = action_copy,
        bool saturate = false);
void data_q10n(int64_t rows, int64_t cols, int64_t ld, float *buf,
        float scale, float shift);
void data_deq10n(int64_t rows, int64_t cols, int64_t ld, float *buf,
        float scale, float shift);

// The forward reference (rnn_reference_fwd.cpp).
void compute_ref_fwd(const prb_t &p, vyx_mem_t &src_layer,
        vyx_mem_t &src_iter, vyx_mem_t &src_iter_c,
        vyx_mem_t &weights_layer, vyx_mem_t &weights_iter,
        vyx_mem_t &weights_peephole, vyx_mem_t &weights_projection,
        vyx_mem_t &bias, vyx_mem_t &dst_layer, vyx_mem_t &dst_iter,
        vyx_mem_t &dst_iter_c);
void prepare_ws_fwd(const prb_t &p, std::vector<float> &ws,
        array_offset_calculator<float> &ws_src_layer,
        array_offset_calculator<float> &ws_src_iter,
        array_offset_calculator<float> &ws_src_iter_c,
        array_offset_calculator<float> &ws_gates,
        array_offset_calculator<float> &ws_ht);
void prepare_bias(const prb_t &p, float *bias_compensation,
        const float *bias, const float *weights_layer,
        const float *weights_iter);
void rnn_linear_fwd(const prb_t &p, const float *src_layer,
        const float *src_iter, const float *src_iter_c,
        const float *weights_layer, const float *weights_iter,
        const float *weights_peephole, const float *weights_projection,
        const float *bias, float *dst_layer, float *dst_iter,
        float *dst_iter_c, const array_offset_calculator<float> &ws_src_layer,
        const array_offset_calculator<float> &ws_src_iter,
        const array_offset_calculator<float> &ws_src_iter_c,
        const array_offset_calculator<float> &ws_gates,
        const array_offset_calculator<float> &ws_ht);
void copy_init_fwd(const prb_t &p,
        const array_offset_calculator<float> &ws_src_layer,
        const array_offset_calculator<float> &ws_src_iter,
        const array_offset_calculator<float> &ws_src_iter_c,
        const float *src_layer, const float *src_iter,
        const float *src_iter_c, rnn_iter_direction_t iter_dir,
        rnn_layer_direction_t lay_dir, int64_t dir_val);
void copy_res_fwd(const prb_t &p, float *dst_layer, float *dst_iter,
        float *dst_iter_c,
        const array_offset_calculator<const float> &ws_src_layer,
        const array_offset_calculator<const float> &ws_src_iter,
        const array_offset_calculator<const float> &ws_src_iter_c,
        rnn_iter_direction_t iter_dir, rnn_layer_direction_t lay_dir,
        int64_t dir_val, rnn_action_t action);
void rnn_cell_fwd(const prb_t &p, float *dst_layer, float *dst_iter,
        float *dst_iter_c, float *gates, float *ht,
        const float *weights_layer, const float *weights_iter,
        const float *weights_peephole, const float *weights_projection,
        const float *bias, const float *src_layer, const float *src_iter,
        const float *src_iter_c, float *scratch);

// The backward reference (rnn_reference_bwd.cpp).
void compute_ref_bwd(const prb_t &p, vyx_mem_t &src_layer,
        vyx_mem_t &src_iter, vyx_mem_t &src_iter_c,
        vyx_mem_t &diff_dst_layer, vyx_mem_t &diff_dst_iter,
        vyx_mem_t &diff_dst_iter_c, vyx_mem_t &weights_layer,
        vyx_mem_t &weights_iter, vyx_mem_t &weights_peephole,
        vyx_mem_t &weights_projection, vyx_mem_t &bias,
        vyx_mem_t &dst_layer, vyx_mem_t &dst_iter, vyx_mem_t &dst_iter_c,
        vyx_mem_t &diff_src_layer, vyx_mem_t &diff_src_iter,
        vyx_mem_t &diff_src_iter_c, vyx_mem_t &diff_weights_layer,
        vyx_mem_t &diff_weights_iter, vyx_mem_t &diff_weights_peephole,
        vyx_mem_t &diff_weights_projection, vyx_mem_t &diff_bias);
void rnn_linear_bwd(const prb_t &p, const float *diff_dst_layer,
        const float *diff_dst_iter, const float *diff_dst_iter_c,
        const float *weights_layer, const float *weights_iter,
        const float *weights_peephole, const float *weights_projection,
        const float *bias, float *diff_src_layer, float *diff_src_iter,
        float *diff_src_iter_c, float *diff_weights_layer,
        float *diff_weights_iter, float *diff_weights_peephole,
        float *diff_weights_projection, float *diff_bias,
        const array_offset_calculator<const float> &ws_src_layer,
        const array_offset_calculator<const float> &ws_src_iter,
        const array_offset_calculator<const float> &ws_src_iter_c,
        const array_offset_calculator<const float> &ws_gates,
        const array_offset_calculator<const float> &ws_ht);
void prepare_ws_bwd(const prb_t &p, std::vector<float> &ws_bwd_buffer,
        array_offset_calculator<float> &ws_diff_src_layer,
        array_offset_calculator<float> &ws_diff_src_iter,
        array_offset_calculator<float> &ws_diff_src_iter_c);
void copy_init_bwd(const prb_t &p,
        const array_offset_calculator<float> &ws_diff_src_layer,
        const array_offset_calculator<float> &ws_diff_src_iter,
        const array_offset_calculator<float> &ws_diff_src_iter_c,
        const float *diff_dst_layer, const float *diff_dst_iter,
        const float *diff_dst_iter_c, rnn_iter_direction_t iter_dir,
        rnn_layer_direction_t lay_dir, int64_t dir_val);
void copy_res_bwd(const prb_t &p, float *diff_src_layer,
        float *diff_src_iter, float *diff_src_iter_c,
        const array_offset_calculator<const float> &ws_diff_src_layer,
        const array_offset_calculator<const float> &ws_diff_src_iter,
        const array_offset_calculator<const float> &ws_diff_src_iter_c,
        rnn_iter_direction_t iter_dir, rnn_layer_direction_t lay_dir,
        int64_t dir_val, rnn_action_t action);
void rnn_cell_bwd(const prb_t &p, float *diff_src_layer,
        float *diff_src_iter, float *diff_src_iter_c,
        float *diff_weights_layer, float *diff_weights_iter,
        float *diff_weights_peephole, float *diff_weights_projection,
        float *diff_bias, float *b_gates, const float *src_layer,
        const float *src_iter, const float *src_iter_c,
        const float *weights_layer, const float *weights_iter,
        const float *weights_peephole, const float *weights_projection,
        const float *bias, const float *dst_layer, const float *dst_iter_c,
        const float *gates, const float *ht, const float *diff_dst_layer,
        const float *diff_dst_iter, const float *diff_dst_iter_c,
        float *cell_scratchpad);
void gates_reduction(const prb_t &p, const float *b_gates, float *diff_bias);

// The vanilla cell and its activation dispatcher (rnn_vanilla_cell.cpp).
float activation(const prb_t &p, float x, bool is_fwd = true);
void rnn_fwd(const prb_t &p, float *dst_layer, float *gates,
        const float *weights_layer, const float *weights_iter,
        const float *bias, const float *src_layer, const float *src_iter);
void rnn_fwd_postgemm(
        const prb_t &p, const float *bias, float *gates, float *dst_layer);
void rnn_bwd(const prb_t &p, float *diff_src_layer, float *diff_src_iter,
        float *diff_weights_layer, float *diff_weights_iter,
        float *diff_bias, float *b_gates, const float *src_layer,
        const float *src_iter, const float *weights_layer,
        const float *weights_iter, const float *bias, const float *gates,
        const float *diff_dst_layer, const float *diff_dst_iter);
void rnn_bwd_pregemm(const prb_t &p, const float *diff_dst_layer,
        const float *diff_dst_iter, const float *gates, float *b_gates);

// The LSTM cell and the u8 helpers (rnn_lstm_cell.cpp).
float maybe_deq(const prb_t &p, float x, float w_scale, float comp);
float maybe_deq_h(const prb_t &p, float x, int64_t oc);
float maybe_q(const prb_t &p, float h);
void lstm_fwd(const prb_t &p, float *dst_layer, float *dst_iter,
        float *dst_iter_c, float *gates, float *ht,
        const float *weights_layer, const float *weights_iter,
        const float *weights_peephole, const float *weights_projection,
        const float *bias, const float *src_layer, const float *src_iter,
        const float *src_iter_c);
void lstm_fwd_postgemm(const prb_t &p, float *gates,
        const float *weights_peephole, const float *bias,
        const float *src_iter_c, float *h_out, float *dst_iter_c);
void lstm_bwd(const prb_t &p, float *diff_src_layer, float *diff_src_iter,
        float *diff_src_iter_c, float *diff_weights_layer,
        float *diff_weights_iter, float *diff_weights_peephole,
        float *diff_weights_projection, float *diff_bias, float *b_gates,
        const float *src_layer, const float *src_iter,
        const float *src_iter_c, const float *weights_layer,
        const float *weights_iter, const float *weights_peephole,
        const float *weights_projection, const float *bias,
        const float *dst_layer, const float *dst_iter_c, const float *gates,
        const float *ht, const float *diff_dst_layer,
        const float *diff_dst_iter, const float *diff_dst_iter_c,
        float *diff_hidden);
void lstm_bwd_pregemm(const prb_t &p, const float *src_iter_c,
        const float *dst_iter_c, const float *weights_peephole,
        const float *diff_hidden, const float *diff_dst_iter_c,
        const float *gates, float *diff_src_iter_c, float *b_gates);
void lstm_bwd_weights_peephole(const prb_t &p, const float *src_iter_c,
        const float *dst_iter_c, const float *b_gates,
        float *diff_weights_peephole);

// The GRU cell (rnn_gru_cell.cpp).
void gru_fwd(const prb_t &p, float *dst_layer, float *gates,
        const float *weights_layer, const float *weights_iter,
        const float *bias, const float *src_layer, const float *src_iter);
void gru_fwd_postgemm_part1(const prb_t &p, float *gates,
        const float *src_iter, const float *bias, float *dst_layer);
void gru_fwd_postgemm_part2(const prb_t &p, float *gates,
        const float *src_iter, const float *bias, float *dst_layer);
void gru_bwd(const prb_t &p, float *diff_src_layer, float *diff_src_iter,
        float *diff_weights_layer, float *diff_weights_iter,
        float *diff_bias, float *b_gates, const float *src_layer,
        const float *src_iter, const float *weights_layer,
        const float *weights_iter, const float *bias, const float *gates,
        const float *diff_dst_layer, const float *diff_dst_iter,
        float *scratch);
void gru_bwd_pregemm_part1(const prb_t &p, const float *src_iter,
        const float *diff_dst_layer, const float *diff_dst_iter,
        const float *gates, float *diff_src_iter, float *b_gates);
void gru_bwd_pregemm_part2(const prb_t &p, const float *src_iter,
        const float *gates, const float *dhr, float *diff_src_iter,
        float *b_gates, float *hr);

// The linear-before-reset GRU cell (rnn_lbr_gru_cell.cpp).
void lbr_gru_fwd(const prb_t &p, float *dst_layer, float *gates,
        const float *weights_layer, const float *weights_iter,
        const float *bias, const float *src_layer, const float *src_iter,
        float *scratch);
void lbr_gru_fwd_postgemm(const prb_t &p, float *gates,
        const float *src_iter, const float *bias, float *dst_layer,
        const float *scratch);
void lbr_gru_bwd(const prb_t &p, float *diff_src_layer, float *diff_src_iter,
        float *diff_weights_layer, float *diff_weights_iter,
        float *diff_bias, float *b_gates, const float *src_layer,
        const float *src_iter, const float *weights_layer,
        const float *weights_iter, const float *bias, const float *gates,
        const float *diff_dst_layer, const float *diff_dst_iter,
        float *scratch);
void lbr_gru_bwd_pregemm(const prb_t &p, const float *src_iter,
        const float *diff_dst_layer, const float *diff_dst_iter,
        const float *gates, const float *Wh_b, float *diff_src_iter,
        float *b_gates, float *b_gates_r);

} // namespace rnn

#endif
