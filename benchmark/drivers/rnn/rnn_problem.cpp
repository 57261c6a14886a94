// The recurrent problem: string tables, the descriptor grammar and
// printers, the library descriptors, the quantization and test-mode
// parameters, the scalar activations and the per-tensor comparison.
#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/utils.hpp"
#include "drivers/rnn/rnn.hpp"

namespace rnn {

namespace {

// Names become enum values and back through small tables, and str2desc reads a key string into a
// desc_t that its stream operator prints in the same grammar. set_qparams and set_tparams derive
// the scales that the cells read. compare_dat derives one threshold from the algorithm, the sizes
// and the direction, then judges a tensor either element by element or by its norms. It adds its
// counts to the caller's res_t, so results build up over several tensors and a failed state stays
// failed.
template <typename T>
struct word_t {
    T value;
    const char *text;
};

// The first row whose text equals str without regard to case; value 0
// when none does.
template <typename T, size_t n>
T word2value(const word_t<T> (&table)[n], const char *str) {
    for (const auto &w : table)
        if (strcasecmp(w.text, str) == 0) return w.value;
    return (T)0;
}

// The result is the table's own literal or the caller's unknown text, so there is nothing to free.
template <typename T, size_t n>
const char *value2word(
        const word_t<T> (&table)[n], T value, const char *unknown) {
    for (const auto &w : table)
        if (w.value == value) return w.text;
    return unknown;
}

const word_t<alg_t> alg_words[] = {
        {VANILLA_RNN, "VANILLA_RNN"},
        {VANILLA_LSTM, "VANILLA_LSTM"},
        {VANILLA_GRU, "VANILLA_GRU"},
        {LBR_GRU, "LBR_GRU"},
};

// A third column with the library's kind sets this table apart from word_t, which is why the
// activation lookups have loops of their own.
const struct {
    activation_t value;
    const char *text;
    vyxl_alg_kind_t kind;
} activations[] = {
        {UNDEF, "UNDEF", vyxl_alg_kind_undef},
        {RELU, "RELU", vyxl_eltwise_relu},
        {LOGISTIC, "LOGISTIC", vyxl_eltwise_logistic},
        {TANH, "TANH", vyxl_eltwise_tanh},
};

const word_t<vyxl_rnn_direction_t> direction_words[] = {
        {vyxl_unidirectional_left2right, "left2right"},
        {vyxl_unidirectional_right2left, "right2left"},
        {vyxl_bidirectional_concat, "concat"},
        {vyxl_bidirectional_sum, "sum"},
};

// Indexed directly by data_kind_t, so the order must follow that enum; a list that is too short
// would leave null pointers at its end.
const char *const kind_names[KIND_TOTAL] = {"SRC_LAYER", "SRC_ITER",
        "SRC_ITER_C", "WEIGHTS_LAYER", "WEIGHTS_ITER", "BIAS", "DST_ITER",
        "DST_ITER_C", "DST_LAYER", "DIFF_SRC_LAYER", "DIFF_SRC_ITER",
        "DIFF_SRC_ITER_C", "DIFF_WEIGHTS_LAYER", "DIFF_WEIGHTS_ITER",
        "DIFF_BIAS", "DIFF_DST_ITER", "DIFF_DST_ITER_C", "DIFF_DST_LAYER",
        "WEIGHTS_PEEPHOLE", "DIFF_WEIGHTS_PEEPHOLE", "WEIGHTS_PROJECTION",
        "DIFF_WEIGHTS_PROJECTION"};

} // namespace

// An unknown name is not reported as an error: it yields the alg_t of value 0.
alg_t str2alg(const char *str) {
    return word2value(alg_words, str);
}

const char *alg2str(alg_t alg) {
    return value2word(alg_words, alg, "unknown algorithm");
}

vyxl_alg_kind_t alg2kind(alg_t alg) {
    // The unsigned comparison turns away negative values as well as those above LBR_GRU.
    if ((unsigned)alg > (unsigned)LBR_GRU) return vyxl_alg_kind_undef;
    // Relies on the library's kinds lying 0x1000 apart in the order of alg_t: an alg of value 2
    // maps to vyxl_vanilla_rnn + 0x2000.
    return (vyxl_alg_kind_t)(vyxl_vanilla_rnn + 0x1000 * (int)alg);
}

activation_t str2activation(const char *str) {
    for (const auto &a : activations)
        if (strcasecmp(a.text, str) == 0) return a.value;
    return UNDEF;
}

const char *activation2str(activation_t act) {
    for (const auto &a : activations)
        if (a.value == act) return a.text;
    return "unknown activation";
}

vyxl_alg_kind_t activation2kind(activation_t act) {
    for (const auto &a : activations)
        if (a.value == act) return a.kind;
    return vyxl_alg_kind_undef;
}

vyxl_rnn_direction_t str2direction(const char *str) {
    return word2value(direction_words, str);
}

const char *direction2str(vyxl_rnn_direction_t direction) {
    return value2word(direction_words, direction, "unknown direction");
}

const char *data_kind2str(data_kind_t kind) {
    // Guards the array access below against negative and too large kinds alike.
    if ((unsigned)kind >= (unsigned)KIND_TOTAL)
        return "incorrect rnn data kind";
    return kind_names[kind];
}

namespace {

// A number at s as strtol reads it: no digits read 0 and leave s behind the
// key; a negative number or one beyond 64 bits fails.
bool read_number(const char *&s, int64_t &value) {
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // make a good number fail.
    errno = 0;
    const long long v = strtoll(s, &end, 10);
    if (end == s) {
        // A key without digits thus counts as size 0, which str2desc treats like a size not given:
        // in "sic16dhc_mb4" dhc falls back to 16.
        value = 0;
        return true;
    }
    if (errno == ERANGE || v < 0) return false;
    value = v;
    s = end;
    return true;
}

} // namespace

// Parses into a local copy, so *desc is untouched on FAIL. "l2t3mb4sic16" gives two layers, three
// iterations, a minibatch of 4 and 16 for sic, slc, dhc, dic and max_channels.
int str2desc(desc_t *desc, const char *str) {
    desc_t d {};
    d.layer_count = 1;
    d.iter_count = 1;
    d.mb = 2;
    d.name = nullptr;

    struct key_t {
        const char *text;
        int64_t desc_t::*field;
    };
    const key_t keys[] = {{"mb", &desc_t::mb}, {"sic", &desc_t::sic},
            {"slc", &desc_t::slc}, {"dhc", &desc_t::dhc},
            {"dic", &desc_t::dic}};

    const char *s = str;
    while (true) {
        bool matched = false;
        if (*s == 'l') {
            ++s;
            if (!read_number(s, d.layer_count)) return FAIL;
            matched = true;
            if (*s == 't') {
                ++s;
                if (!read_number(s, d.iter_count)) return FAIL;
            }
        } else if (*s == '\0') {
            break;
        } else if (*s == 't') {
            ++s;
            if (!read_number(s, d.iter_count)) return FAIL;
            matched = true;
        }
        // The loop goes on after a match, so keys that follow each other in table order are all
        // taken in one pass; keys in another order are picked up by the next turn of the outer
        // loop.
        for (const auto &k : keys) {
            const size_t n = strlen(k.text);
            if (strncmp(s, k.text, n) != 0) continue;
            s += n;
            if (!read_number(s, d.*k.field)) return FAIL;
            matched = true;
        }
        if (*s == 'n') {
            // The name takes the whole rest of the string, underscores included, and points into
            // str, which must therefore outlive the descriptor.
            d.name = s + 1;
            break;
        }
        // Without progress the loop would never end, so an unknown key fails here. Only one
        // underscore is skipped between keys, hence "mb2__sic8" fails too.
        if (!matched) return FAIL;
        if (*s == '_') ++s;
    }

    // sic is the one size that must be given. The order of the fallbacks matters, since dic
    // follows the final dhc: "sic16dhc32" gives slc 16, dic 32 and max_channels 32.
    if (d.sic == 0) return FAIL;
    if (d.slc == 0) d.slc = d.sic;
    if (d.dhc == 0) d.dhc = d.sic;
    if (d.dic == 0) d.dic = d.dhc;
    // The cells use this as the row stride of their layer and state tensors, so it has to cover
    // the widest of the four.
    d.max_channels = std::max({d.sic, d.slc, d.dhc, d.dic});
    *desc = d;
    return OK;
}

// Prints all sizes, including those that were defaulted, in an order that str2desc reads back to
// the same values.
std::ostream &operator<<(std::ostream &s, const desc_t &d) {
    s << "l" << d.layer_count << "t" << d.iter_count << "mb" << d.mb << "sic"
      << d.sic << "slc" << d.slc << "dhc" << d.dhc << "dic" << d.dic;
    if (d.name) s << "n" << d.name;
    return s;
}

// Names are compared by content, not by pointer, and a null name equals only another null name.
bool same_desc(const desc_t &a, const desc_t &b) {
    const bool names = (!a.name && !b.name)
            || (a.name && b.name && strcmp(a.name, b.name) == 0);
    return a.sic == b.sic && a.slc == b.slc && a.dhc == b.dhc
            && a.dic == b.dic && a.max_channels == b.max_channels
            && a.mb == b.mb && a.layer_count == b.layer_count
            && a.iter_count == b.iter_count && names;
}

std::ostream &operator<<(std::ostream &s, const prb_t &p) {
    using ::operator<<;
    const settings_t def;
    // An option is printed when it differs from the first entry of its default list, or always in
    // canonical mode.
    auto diff = [&](bool differs) { return canonical || differs; };

    dump_global_params(s);
    if (diff(p.prop != prop2prop_kind(def.prop[0])))
        s << "--prop=" << prop2str(p.prop) << " ";
    if (diff(p.cfg.name != def.cfg[0])) s << "--cfg=" << p.cfg.name << " ";
    if (diff(p.alg != def.alg[0])) s << "--alg=" << alg2str(p.alg) << " ";
    if (diff(p.direction != def.direction[0]))
        s << "--direction=" << direction2str(p.direction) << " ";
    if (diff(p.activation != def.activation[0]))
        s << "--activation=" << activation2str(p.activation) << " ";
    if (diff(p.skip_nonlinear != def.skip_nonlinear[0]))
        s << "--skip-nonlinear=" << bool2str(p.skip_nonlinear) << " ";
    if (diff(p.with_peephole != def.with_peephole[0]))
        s << "--with-peephole=" << bool2str(p.with_peephole) << " ";
    if (diff(p.with_projection != def.with_projection[0]))
        s << "--with-projection=" << bool2str(p.with_projection) << " ";
    if (diff(p.scale_policy != def.scale_policy[0]))
        s << "--scaling=" << p.scale_policy << " ";
    if (diff(p.trivial_strides != def.trivial_strides[0]))
        s << "--trivial-strides=" << bool2str(p.trivial_strides) << " ";
    s << p.attr;
    // The cast selects the descriptor's printer; without it this operator would call itself
    // without end.
    s << static_cast<const desc_t &>(p);
    return s;
}

void prb_t::set_qparams(float fp_min, float fp_max) {
    // Other configurations get the identity, scale 1 and shift 0.
    if (!is_int8()) {
        act_scale = 1.f;
        act_shift = 0.f;
        weight_scale_base_ = 1.f;
        return;
    }
    const float fp_range = fp_max - fp_min;
    const auto &src = cfg[SRC_LAYER], &wei = cfg[WEIGHTS_LAYER];
    // Stretches the floating-point range over the configured one: a configured width of 200 for
    // values from -1 to 1 gives a scale of 100. fp_max must differ from fp_min, or the division
    // has a zero divisor.
    act_scale = (src.f_max - src.f_min) / fp_range;
    act_shift = src.shift;
    weight_scale_base_ = (wei.f_max - wei.f_min) / fp_range;
}

void prb_t::set_tparams() {
    if (!skip_nonlinear) return;
    const int64_t G = n_gates();
    // The accumulation count, kept below 2^62 for absurd sizes.
    const int64_t cap = int64_t(1) << 58;
    int64_t n = G;
    // Backward results add up more terms, so the scales shrink with the largest of the gate count,
    // dhc and mb. With four gates the cap limits the product to 2^60, which still fits after the
    // doubling for int8.
    if (is_bwd()) n = G * std::min(cap, std::max({G, dhc, mb}));
    if (alg == VANILLA_LSTM) n += 1;
    if (is_int8()) n *= 2;
    // A forward LSTM without int8 has n = 4 + 1 = 5, rounded up to 8, so s = 0.125: the gates get
    // 0.125, 0.25, 0.375 and 0.5, and the cell state 0.625. Each gate has a different scale, so
    // mixing up two gates changes the result.
    const float s = 1.f / (float)next_pow2(n);
    for (int64_t k = 0; k < G; ++k)
        linear_gate_scales[k] = (float)(k + 1) * s;
    if (alg == VANILLA_LSTM) linear_cell_scale = (float)(G + 1) * s;
}

// Each algorithm passes on only what its cell has: the cell states, peephole and projection
// weights go to the LSTM alone, the activation with alpha and beta to the vanilla RNN alone. The
// other arguments are dropped without a check.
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
        const vyxl_memory_desc_t *dst_iter_c) {
    switch (p.alg) {
        case VANILLA_RNN:
            return vyxl_vanilla_rnn_forward_desc_init(rd, prop,
                    activation2kind(p.activation), p.direction, src_layer,
                    src_iter, weights_layer, weights_iter, bias, dst_layer,
                    dst_iter, p.flags, p.alpha, p.beta);
        case VANILLA_LSTM:
            return vyxl_lstm_forward_desc_init_v3(rd, prop, p.direction,
                    src_layer, src_iter, src_iter_c, weights_layer,
                    weights_iter, weights_peephole, weights_projection, bias,
                    dst_layer, dst_iter, dst_iter_c, p.flags);
        case VANILLA_GRU:
            return vyxl_gru_forward_desc_init(rd, prop, p.direction,
                    src_layer, src_iter, weights_layer, weights_iter, bias,
                    dst_layer, dst_iter, p.flags);
        case LBR_GRU:
            return vyxl_lbr_gru_forward_desc_init(rd, prop, p.direction,
                    src_layer, src_iter, weights_layer, weights_iter, bias,
                    dst_layer, dst_iter, p.flags);
        default: return vyxl_unimplemented;
    }
}

// Chooses as the forward version does, but passes the forward descriptors together with their
// gradient counterparts; only the LSTM receives the gradients of cell states, peephole and
// projection.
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
        const vyxl_memory_desc_t *diff_dst_iter_c) {
    switch (p.alg) {
        case VANILLA_RNN:
            return vyxl_vanilla_rnn_backward_desc_init(rd, prop,
                    activation2kind(p.activation), p.direction, src_layer,
                    src_iter, weights_layer, weights_iter, bias, dst_layer,
                    dst_iter, diff_src_layer, diff_src_iter,
                    diff_weights_layer, diff_weights_iter, diff_bias,
                    diff_dst_layer, diff_dst_iter, p.flags, p.alpha, p.beta);
        case VANILLA_LSTM:
            return vyxl_lstm_backward_desc_init_v3(rd, prop, p.direction,
                    src_layer, src_iter, src_iter_c, weights_layer,
                    weights_iter, weights_peephole, weights_projection, bias,
                    dst_layer, dst_iter, dst_iter_c, diff_src_layer,
                    diff_src_iter, diff_src_iter_c, diff_weights_layer,
                    diff_weights_iter, diff_weights_peephole,
                    diff_weights_projection, diff_bias, diff_dst_layer,
                    diff_dst_iter, diff_dst_iter_c, p.flags);
        case VANILLA_GRU:
            return vyxl_gru_backward_desc_init(rd, prop, p.direction,
                    src_layer, src_iter, weights_layer, weights_iter, bias,
                    dst_layer, dst_iter, diff_src_layer, diff_src_iter,
                    diff_weights_layer, diff_weights_iter, diff_bias,
                    diff_dst_layer, diff_dst_iter, p.flags);
        case LBR_GRU:
            return vyxl_lbr_gru_backward_desc_init(rd, prop, p.direction,
                    src_layer, src_iter, weights_layer, weights_iter, bias,
                    dst_layer, dst_iter, diff_src_layer, diff_src_iter,
                    diff_weights_layer, diff_weights_iter, diff_bias,
                    diff_dst_layer, diff_dst_iter, p.flags);
        default: return vyxl_unimplemented;
    }
}

void init_buffer(float *buf, int64_t size, float value) {
    for (int64_t i = 0; i < size; ++i)
        buf[i] = value;
}

float logistic(float x) {
    // Both branches take the exponential of a value that is not positive, so e stays within 0 and
    // 1 and cannot overflow. For x = -100 the form 1 / (1 + expf(-x)) would meet an infinite
    // exponential.
    if (x < 0) {
        const float e = expf(x);
        return e / (1 + e);
    }
    const float e = expf(-x);
    return 1 - e / (e + 1);
}

// Takes the input of the activation, whereas x_m_square computes the same derivative from its
// output: x = 0 here and 0.5 there both give 0.25.
float dlogistic(float x) {
    const float s = logistic(x);
    return (1 - s) * s;
}

// Equals 1 - t * t, which one_m_square gives when handed the activated value t.
float dtanhf(float x) {
    const float t = tanhf(x);
    return (t + 1) * (1 - t);
}

float x_m_square(float x) {
    return x - x * x;
}

float relu(float x, float alpha) {
    return x > 0 ? x : alpha * x;
}

// Zero belongs to the alpha side, as in relu.
float drelu(float x, float alpha) {
    return x > 0 ? 1.f : alpha;
}

float one_m_square(float x) {
    return 1 - x * x;
}

namespace {

// The indices printed for element i of a tensor of kind k, innermost last.
std::vector<int64_t> element_indices(const prb_t &p, data_kind_t k, int64_t i) {
    int64_t q = i;
    // Peels off the innermost remaining index and leaves the rest in q, so the order of calls
    // decides the layout. For a SRC_LAYER with slc = 4 and mb = 2, element 13 gives c = 1, b = 1,
    // t = 1. A zero size yields index 0 instead of a division by zero.
    auto take = [&](int64_t n) {
        const int64_t v = n > 0 ? q % n : 0;
        q = n > 0 ? q / n : 0;
        return v;
    };
    // Must run after every take, since it reads what is left in q as layer and direction, the
    // direction varying faster: 3 with two directions is layer 1, direction 1. inner comes
    // innermost first and is reversed for printing.
    auto layer_dir = [&](std::vector<int64_t> inner) {
        const bool bi = p.n_directions() == 2;
        const int64_t dir = bi ? q % 2 : 0;
        const int64_t lq = bi ? q / 2 : q;
        const int64_t lay = p.layer_count > 0 ? lq % p.layer_count : 0;
        std::vector<int64_t> v = {lay, dir};
        v.insert(v.end(), inner.rbegin(), inner.rend());
        return v;
    };
    const int64_t G = p.n_gates();
    switch (k) {
        case SRC_LAYER:
        case DIFF_SRC_LAYER:
        case DST_LAYER:
        case DIFF_DST_LAYER: {
            const bool src = k == SRC_LAYER || k == DIFF_SRC_LAYER;
            // Concatenated directions lie side by side in the output, which doubles its channel
            // count for two directions.
            const int64_t c = take(src ? p.slc
                            : p.direction == vyxl_bidirectional_concat
                            ? p.dic * p.n_directions()
                            : p.dic);
            const int64_t b = take(p.mb);
            const int64_t t = take(p.iter_count);
            return {t, b, c};
        }
        case SRC_ITER:
        case DIFF_SRC_ITER: {
            // The declarators are evaluated from left to right, so the channel has to stand before
            // the minibatch index.
            const int64_t c = take(p.sic), b = take(p.mb);
            return layer_dir({c, b});
        }
        case DST_ITER:
        case DIFF_DST_ITER: {
            const int64_t c = take(p.dic), b = take(p.mb);
            return layer_dir({c, b});
        }
        case SRC_ITER_C:
        case DST_ITER_C:
        case DIFF_SRC_ITER_C:
        case DIFF_DST_ITER_C: {
            const int64_t c = take(p.dhc), b = take(p.mb);
            return layer_dir({c, b});
        }
        case WEIGHTS_LAYER:
        case DIFF_WEIGHTS_LAYER:
        case WEIGHTS_ITER:
        case DIFF_WEIGHTS_ITER: {
            const bool layer = k == WEIGHTS_LAYER || k == DIFF_WEIGHTS_LAYER;
            const int64_t oc = take(p.dhc), g = take(G);
            const int64_t ic = take(layer ? p.slc : p.sic);
            return layer_dir({oc, g, ic});
        }
        case BIAS:
        case DIFF_BIAS: {
            const int64_t c = take(p.dhc);
            // LBR_GRU has one more bias row than gates, the one its cell applies inside the reset
            // product.
            const int64_t g = take(G + (p.alg == LBR_GRU ? 1 : 0));
            return layer_dir({c, g});
        }
        case WEIGHTS_PEEPHOLE:
        case DIFF_WEIGHTS_PEEPHOLE: {
            const int64_t c = take(p.dhc), g = take(3);
            return layer_dir({c, g});
        }
        case WEIGHTS_PROJECTION:
        case DIFF_WEIGHTS_PROJECTION: {
            const int64_t oc = take(p.dic), ic = take(p.dhc);
            return layer_dir({oc, ic});
        }
        default: return {};
    }
}

void print_element(const prb_t &p, data_kind_t kind, int64_t i,
        bool final_compare, float fp, float dt, float diff, float rdiff) {
    const std::vector<int64_t> idx = element_indices(p, kind, i);
    // An unhandled kind has no indices, and its elements are then not printed.
    if (idx.empty()) return;
    std::string pos;
    for (size_t k = 0; k < idx.size(); ++k)
        pos += (k ? "," : "") + std::to_string(idx[k]);
    printf("%4ld, %s, [%s][%s] fp:%8g dt:%8g diff:%8g rdiff:%8g\n", (long)i,
            final_compare ? "" : "REORDER ", data_kind2str(kind), pos.c_str(),
            fp, dt, diff, rdiff);
    flush_all_streams();
}

// Sums of absolute values and of squares and the largest absolute value.
struct norms_t {
    double l1 = 0, l2 = 0, l8 = 0;
    void add(float x) {
        const float a = std::fabs(x);
        l1 += a;
        l2 += (double)(x * x);
        // std::max keeps the old l8 when a is NaN, so a NaN shows up only in l1 and l2.
        l8 = std::max(l8, (double)a);
    }
};

float rel_norm(double diff, double fp) {
    // Against an all-zero reference no difference counts as 0 and any other as infinity, which
    // exceeds every finite threshold.
    if (fp == 0) return diff == 0 ? 0.f : INFINITY;
    return (float)(diff / fp);
}

} // namespace

int compare_dat(const prb_t &p, data_kind_t kind, vyx_mem_t &mem_dt,
        vyx_mem_t &mem_fp, res_t *r, bool final_compare) {
    const int64_t n = mem_dt.ndims() == 0 ? 0 : mem_dt.nelems();
    // An empty tensor passes at once, even when this is not the final comparison, but does not
    // overwrite an earlier state.
    if (n == 0) {
        if (r->state == NOT_TESTED) r->state = PASSED;
        return OK;
    }
    r->total += n;

    const dt_conf_t::entry_t &e = p.cfg[kind];
    const bool bwd = p.is_bwd();
    double A = 3;
    switch (p.alg) {
        case VANILLA_LSTM: A = 9; break;
        case VANILLA_GRU: A = 7 * (double)p.sic; break;
        case LBR_GRU: A = 7; break;
        default: break;
    }
    // Gradients also gather terms over the gate columns or the minibatch, whichever is larger.
    if (bwd) A *= (double)std::max(p.n_gates() * p.dhc, p.mb);
    // No iteration leaves nothing to accumulate: the threshold of one term.
    const float terms = std::max(1.f, (float)(A * (double)p.iter_count));
    // The tolerance grows with the logarithm of the term count. A forward LSTM with one iteration
    // has 9 terms, log2 rounds up to 4, and the factor is 16, so 16 * eps is allowed. With a term
    // count of 0 the logarithm would be minus infinity.
    const float factor = ceilf(log2f(terms)) * 4.f * (bwd ? 2.f : 1.f)
            * (p.direction == vyxl_bidirectional_sum ? 2.f : 1.f);
    const float threshold = (float)((double)factor * e.eps);
    const float eps = (float)e.eps;

    // Single elements are judged only in linear mode or for one layer and one iteration; otherwise
    // the norms decide. The cell state of an int8 problem goes by the norms in every case.
    const bool element_rule
            = (p.skip_nonlinear || (p.layer_count == 1 && p.iter_count == 1))
            && !(p.is_int8() && kind == DST_ITER_C);
    // Gate sums and gradients are sums whose terms cancel: a difference of
    // a few ulp of the terms can be large against the result (a wide cell's
    // output near zero, a gradient that cancelled). Under the element rule
    // an element counts only when its difference also reaches eps.

    norms_t nfp, ndt, ndiff;
    double l0 = 0;
    int64_t errors = 0;
    for (int64_t i = 0; i < n; ++i) {
        const float fp = mem_fp.get_elem(i), dt = mem_dt.get_elem(i);
        const float diff = fp - dt, adiff = std::fabs(diff);
        // For a reference at or near zero the divisor is 1, which makes rdiff the absolute
        // difference.
        const float denom = std::fabs(fp) > FLT_MIN ? std::fabs(fp) : 1.f;
        const float rdiff = adiff / denom;
        nfp.add(fp);
        ndt.add(dt);
        ndiff.add(diff);
        // l0 is only reported in the summary line and does not affect the verdict.
        l0 = std::max(l0, (double)adiff / (double)denom);
        if (!element_rule) continue;

        bool ok = (std::fabs(fp) > eps ? rdiff : adiff) <= threshold;
        // u8 codes have to match exactly, whatever the threshold.
        if (e.dt == vyxl_u8) ok = fp - dt == 0;
        bool counted = false;
        // Written as a negation so that a NaN difference, for which every comparison is false, is
        // counted. If eps were 1e-6 and the threshold 1.6e-5, fp = 0.001 with a difference of 1e-7
        // would miss the threshold but not count.
        if (!ok && !(adiff < eps)) {
            ++errors;
            counted = true;
        }
        // Shows the first nine errors, or all of them from verbosity 10; from 50 the final
        // comparison lists every element. Under the norm rule the loop never gets this far.
        if (verbose >= 0
                && ((counted && (errors < 10 || verbose >= 10))
                        || (final_compare && verbose >= 50)))
            print_element(p, kind, i, final_compare, fp, dt, adiff, rdiff);
    }

    const float rel_l1 = rel_norm(ndiff.l1, nfp.l1);
    // norms_t keeps sums of squares, so the roots are taken only here.
    const float rel_l2 = rel_norm(std::sqrt(ndiff.l2), std::sqrt(nfp.l2));
    const float rel_l8 = rel_norm(ndiff.l8, nfp.l8);
    if (!element_rule)
        for (const float rel : {rel_l1, rel_l2, rel_l8})
            if (std::isnan(rel) || rel > threshold) {
                errors = 1;
                break;
            }

    // Failures are summarized from verbosity 0, a passing final comparison only from 2.
    if ((errors || final_compare) && verbose >= (errors ? 0 : 2)) {
        printf("@@@ [%s] %sdiff: l0(``%g``) l1:(%g,%g,%g,``%g``) "
               "l2:(%g,%g,%g,``%g``) l8:(%g,%g,%g,``%g``)\n",
                data_kind2str(kind), final_compare ? "final: " : "",
                (float)l0, (float)nfp.l1, (float)ndt.l1, (float)ndiff.l1,
                rel_l1, (float)std::sqrt(nfp.l2), (float)std::sqrt(ndt.l2),
                (float)std::sqrt(ndiff.l2), rel_l2, (float)nfp.l8,
                (float)ndt.l8, (float)ndiff.l8, rel_l8);
        flush_all_streams();
    }

    r->errors += errors;
    // Failure is set in any comparison, while a pass is recorded only by the final one and only
    // when no state was set before.
    if (errors) r->state = FAILED;
    if (final_compare && r->state == NOT_TESTED) r->state = PASSED;
    return errors ? FAIL : OK;
}

} // namespace rnn
