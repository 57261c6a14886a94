// Entry and problem walk of the recurrent driver, its settings, the
// construction of its problems and its performance report.
#include <climits>
#include <cstdio>

#include "core/converters.hpp"
#include "core/self_check.hpp"
#include "core/utils.hpp"
#include "drivers/rnn/rnn.hpp"

namespace rnn {

namespace {

// Signature text passed to harness_check_fatal with a literal line number and expression, so a
// failed check carries these values rather than those of the helper that runs it.
const char *parse_sig = "bool rnn::parse_own_option(rnn::settings_t &, const "
                        "rnn::settings_t &, const char *)";
const char *prb_sig = "rnn::prb_t::prb_t(const rnn::desc_t &, const "
                      "rnn::dt_conf_t &, dir_t, rnn::alg_t, bool, bool, "
                      "vyxl_rnn_direction_t, attr_t::policy_t, unsigned int, "
                      "rnn::activation_t, const attr_t &, float, float, bool, "
                      "bool, int64_t, int64_t, int64_t)";

// A list of layer or iteration overrides ("--l=", "--t="): integers read
// as atoi reads them; an item below 0 ends the program.
bool parse_count(std::vector<int64_t> &v, const std::vector<int64_t> &def,
        const char *arg, const char *name, int line, const char *expr) {
    // False means the argument is not this option, so the caller goes on to the next parser; the
    // range check below runs only on a list that was just read.
    if (!parser::parse_vector_option(v, def, parser::atoi_item, arg, name))
        return false;
    // Zero is accepted on purpose: the prb_t constructor takes it as "keep the count from the
    // descriptor".
    for (const int64_t n : v)
        harness_check_fatal(parse_sig, line, expr, n >= 0 ? OK : FAIL);
    return true;
}

bool parse_bool_list(std::vector<bool> &v, const std::vector<bool> &def,
        const char *arg, const char *name) {
    return parser::parse_vector_option(v, def, str2bool, arg, name);
}

} // namespace

// Two comma-separated report templates: the first spells the problem out field by field, the
// second puts %prb% in place of those fields.
settings_t::settings_t()
    : base_settings_t(
            "perf,%engine%,%impl%,%name%,%prop%,%cfg%,%alg%,%activation%,"
            "%direction%,%DESC%,%Gops%,%Gfreq%,%-time%,%-Gflops%,%0time%,"
            "%0Gflops%",
            "perf,%engine%,%impl%,%name%,%prb%,%Gops%,%Gfreq%,%-time%,"
            "%-Gflops%,%0time%,%0Gflops%") {}

// Tries one option parser after another; || stops at the first that returns true, so an argument
// is consumed at most once. False means that no option here matched.
bool parse_own_option(settings_t &s, const settings_t &def, const char *arg) {
    // Configuration names are stored as plain strings without being checked; an unknown one is
    // only caught by dt_conf_t::create() when the problems are built.
    auto name = [](const char *t) { return std::string(t); };
    return parser::parse_dir(s.prop, def.prop, arg, "prop")
            || parser::parse_vector_option(s.cfg, def.cfg, name, arg, "cfg")
            || parser::parse_vector_option(s.alg, def.alg, str2alg, arg, "alg")
            || parser::parse_vector_option(
                    s.direction, def.direction, str2direction, arg, "direction")
            || parser::parse_vector_option(s.activation, def.activation,
                    str2activation, arg, "activation")
            || parser::parse_scale_policy(
                    s.scale_policy, def.scale_policy, arg, "scaling")
            || parser::parse_mb(s.mb, def.mb, arg)
            || parse_count(s.layer_count, def.layer_count, arg, "l", 76,
                    "layer_count >= 0")
            || parse_count(s.iter_count, def.iter_count, arg, "t", 78,
                    "iter_count >= 0")
            || parser::parse_skip_nonlinear(
                    s.skip_nonlinear, def.skip_nonlinear, arg)
            || parser::parse_trivial_strides(
                    s.trivial_strides, def.trivial_strides, arg)
            || parse_bool_list(
                    s.with_peephole, def.with_peephole, arg, "with-peephole")
            || parse_bool_list(s.with_projection, def.with_projection, arg,
                    "with-projection");
}

void parse_problem(settings_t &s, const char *arg) {
    harness_check_fatal("int rnn::bench(int, char **)", 129,
            "str2desc(&s.desc, argv[0])", str2desc(&s.desc, arg));
}

// Builds one problem for each combination of the list settings and hands it to body. The lambda's
// parameters must stay in the same order as the lists passed after it, because they are matched by
// position. The descriptor, flags, alpha and beta are single values shared by all combinations.
void for_each_problem(
        const settings_t &s, const std::function<void(const prb_t &)> &body) {
    driver_loop::for_each_combination(
            [&](dir_t prop, const std::string &cfg, alg_t alg,
                    bool with_peephole, bool with_projection,
                    attr_t::policy_t scale_policy,
                    vyxl_rnn_direction_t direction, activation_t activation,
                    bool skip_nonlinear, bool trivial_strides,
                    int64_t layer_count, int64_t iter_count, int64_t mb,
                    vyxl_scratchpad_mode_t scratchpad_mode) {
                // Peephole and projection weights belong to the LSTM alone.
                if ((with_peephole || with_projection) && alg != VANILLA_LSTM)
                    return;
                // Tested inside the walk, so a combination already dropped by the LSTM filter
                // above does not reach this error.
                if (scale_policy != attr_t::COMMON
                        && scale_policy != attr_t::PER_OC) {
                    fprintf(stderr,
                            "ERROR: rnn driver: --scaling=%s is invalid, "
                            "supported values are `common` and `per_oc`.\n",
                            attr_t::policy2str(scale_policy));
                    fflush(stderr);
                    // The status is the constant 1, so this check fails whenever it is reached;
                    // the message is flushed first so that it is out before the run stops.
                    harness_check_fatal(
                            "void rnn::check_correctness(const "
                            "rnn::settings_t &)",
                            61, "1", 1);
                }
                attr_t attr;
                attr.scratchpad_mode = scratchpad_mode;
                const dt_conf_t &c = dt_conf_t::create(cfg);
                // The problem lives only for this iteration: body must not keep the reference, nor
                // the scale pointers obtained from it.
                const prb_t p(s.desc, c, prop, alg, with_peephole,
                        with_projection, direction, scale_policy, s.flags,
                        activation, attr, s.alpha, s.beta, skip_nonlinear,
                        trivial_strides, layer_count, iter_count, mb);
                body(p);
            },
            s.prop, s.cfg, s.alg, s.with_peephole, s.with_projection,
            s.scale_policy, s.direction, s.activation, s.skip_nonlinear,
            s.trivial_strides, s.layer_count, s.iter_count, s.mb,
            s.scratchpad_mode);
}

void check_correctness(const settings_t &s) {
    for_each_problem(s, [&](const prb_t &p) {
        // The lambda adapts the pointer that the shared loop passes to the reference that doit()
        // takes.
        driver_loop::run<perf_report_t>(s, p,
                [](const prb_t *q, res_t *r) { return doit(*q, r); });
    });
}

int bench(int argc, char **argv) {
    return driver_loop::bench<settings_t>(argc, argv);
}

prb_t::prb_t(const desc_t &desc, const dt_conf_t &cfg, dir_t dir, alg_t alg,
        bool with_peephole, bool with_projection,
        vyxl_rnn_direction_t direction, attr_t::policy_t scale_policy,
        unsigned flags, activation_t activation, const attr_t &attr,
        float alpha, float beta, bool skip_nonlinear, bool trivial_strides,
        int64_t n_layer, int64_t n_iter, int64_t mb)
    : desc_t(desc)
    , cfg(cfg)
    , prop(prop2prop_kind(dir))
    , alg(alg)
    , with_peephole(with_peephole)
    , with_projection(with_projection)
    , direction(direction)
    , scale_policy(scale_policy)
    , flags(flags)
    , activation(activation)
    , attr(attr)
    , alpha(alpha)
    , beta(beta)
    , act_scale(1.f)
    , act_shift(0.f)
    , weight_scale_count(1)
    , weight_scale_mask(0)
    , skip_nonlinear(skip_nonlinear)
    , trivial_strides(trivial_strides)
    , ops(0)
    , linear_gate_scales(nullptr)
    , linear_cell_scale(0.f)
    , weight_scales_(nullptr)
    , weight_scale_base_(1.f) {
    // A zero override keeps the value copied from the descriptor: with l2 there, an n_layer of 0
    // leaves 2 and an n_layer of 3 gives 3. The parameter mb hides the member, hence this->mb.
    if (n_layer) layer_count = n_layer;
    if (n_iter) iter_count = n_iter;
    if (mb) this->mb = mb;

    // Counted in 64-bit unsigned arithmetic: absurd sizes wrap instead of
    // overflowing.
    using u64 = uint64_t;
    const u64 G = (u64)n_gates(), dh = (u64)dhc, n = (u64)this->mb;
    // Multiply and add count as two operations. With 4 gates, dhc 10, mb 4 and sic and slc both 8,
    // this is 2*4*10*4*16 = 5120; a projection to dic 10 adds 2*10*4*10 = 800.
    const u64 per_step = 2 * G * dh * n * ((u64)sic + (u64)slc)
            + (with_projection ? 2 * dh * n * (u64)dic : 0);
    // Scales the cost of one cell by layers, iterations and directions, and doubles it for
    // backward propagation. The 5120 above over 2 layers, 3 iterations and one direction gives
    // 30720 forward.
    ops = (double)((u64)layer_count * (u64)iter_count * (u64)n_directions()
            * (is_bwd() ? 2u : 1u) * per_step);

    // One float per gate, owned by this object and released in the destructor.
    linear_gate_scales = (float *)zmalloc(sizeof(float) * G, 64);
    harness_check_fatal(prb_sig, 245,
            "linear_gate_scales != __null ? 0 : 1",
            linear_gate_scales ? OK : FAIL);
    set_tparams();

    // Any other policy keeps the initial mask 0 and count 1, a single common scale. Here there is
    // one scale per gate and channel, such as 4 * 512 = 2048.
    if (scale_policy == attr_t::PER_OC) {
        weight_scale_mask = 24;
        const int64_t count = n_gates() * dhc;
        // A count too large for int becomes 0, which makes weight_scales() allocate nothing and
        // fail its check instead of using a truncated size.
        weight_scale_count = count > INT_MAX ? 0 : (int)count;
    }
    set_qparams(-1.f, 1.f);
}

// Builds the table on the first call and returns the same pointer afterwards; call_once keeps
// concurrent first calls from filling it twice. The base scale is read at that moment, so later
// changes to it do not reach the table. The object keeps ownership.
const float *prb_t::weight_scales() const {
    std::call_once(weight_scales_once_, [this] {
        weight_scales_ = weight_scale_count > 0
                ? (float *)zmalloc_in_ram(
                        weight_scale_count, sizeof(float), 64)
                : nullptr;
        harness_check_fatal(prb_sig, 258, "weight_scales != __null ? 0 : 1",
                weight_scales_ ? OK : FAIL);
        // Scales rise evenly from the base to just below twice the base: a base of 2 with 4
        // entries gives 2, 2.5, 3 and 3.5. With a single entry the result is the base itself.
        for (int i = 0; i < weight_scale_count; ++i) {
            const float q = (float)i / (float)weight_scale_count;
            weight_scales_[i]
                    = (float)((1.0 + (double)q) * (double)weight_scale_base_);
        }
    });
    return weight_scales_;
}

prb_t::~prb_t() {
    // Still null if weight_scales() was never called, since the table is built on demand.
    if (weight_scales_) zfree(weight_scales_);
    if (linear_gate_scales) zfree(linear_gate_scales);
}

void perf_report_t::report(const prb_t *p, const res_t *r, const char *prb_str) {
    // Must be set before base_report(), because the dump methods read the problem through p_.
    p_ = p;
    base_report(r, prb_str);
}

void perf_report_t::dump_alg(std::ostream &s) const {
    s << alg2str(p_->alg);
}

void perf_report_t::dump_cfg(std::ostream &s) const {
    s << p_->cfg.name;
}

void perf_report_t::dump_desc(std::ostream &s) const {
    // The cast selects the descriptor's own output operator, so only the desc_t part of the
    // problem is printed.
    s << static_cast<const desc_t &>(*p_);
}

void perf_report_t::dump_desc_csv(std::ostream &s) const {
    s << csv_of(p_->layer_count, p_->iter_count, p_->mb, p_->sic, p_->slc,
            p_->dhc, p_->dic);
}

void perf_report_t::dump_rnn_activation(std::ostream &s) const {
    s << activation2str(p_->activation);
}

void perf_report_t::dump_rnn_direction(std::ostream &s) const {
    s << direction2str(p_->direction);
}

// Round-trip test of the descriptor text: parse, print, parse again, then compare both the values
// and the two printed forms. The rows include swapped field order, an underscore separator, a zero
// mb and a bare trailing n.
void self_check(self::check_result_t &r) {
    const char *rows[] = {"sic16", "l2t3mb4sic8dhc10", "t3l2sic8",
            "sic8_l2", "l1t1mb1sic512slc1024dhc512dic512ngnmt:dec",
            "mb0sic4", "sic8n"};
    for (const char *text : rows) {
        const std::string what = std::string("rnn '") + text + "': ";
        desc_t d1 {};
        if (str2desc(&d1, text) != OK) {
            r.expect(false, what + "refused");
            // Without a parsed descriptor there is nothing to print or compare, so the remaining
            // checks of this row are skipped and the next row still runs.
            continue;
        }
        const std::string printed = self::str(d1);
        desc_t d2 {};
        if (str2desc(&d2, printed.c_str()) != OK) {
            r.expect(false, what + "printed form '" + printed + "' refused");
            continue;
        }
        r.expect(same_desc(d1, d2),
                what + "printed form '" + printed + "' reads back differently");
        // Compares text as well as values, so a difference that same_desc() does not look at still
        // shows up if it is printed.
        r.expect(self::str(d2) == printed,
                what + "prints '" + printed + "', then '" + self::str(d2)
                        + "'");
    }
}

} // namespace rnn
