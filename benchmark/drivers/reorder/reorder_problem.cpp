// Reorder problem form: word tables, generated scales and zero points, and
// the reproducer line.
#include <cstring>
#include <strings.h>

#include "core/run_road.hpp"
#include "core/utils.hpp"
#include "drivers/reorder/reorder.hpp"

namespace reorder {

namespace {

// Translates option words to enum values and back through shared tables, builds a problem's scale
// and zero-point arrays, and prints the problem as options. Words that no table holds read as the
// fallback of their option. The scale array is built from the policy mask, the dimensions and the
// one scale that the constructor stored, then cached in the problem.
template <typename T>
struct word_t {
    T value;
    const char *word;
};

const word_t<alg_t> alg_words[] = {
        {ALG_REFERENCE, "reference"},
        {ALG_BOOTSTRAP, "bootstrap"},
};
const word_t<flag_t> flag_words[] = {
        {FLAG_NONE, "none"},
        {FLAG_CONV_S8S8, "conv_s8s8"},
        {FLAG_GCONV_S8S8, "gconv_s8s8"},
};
const word_t<cross_engine_t> cross_engine_words[] = {
        {CROSS_ENGINE_NONE, "none"},
        {CPU2GPU, "cpu2gpu"},
        {GPU2CPU, "gpu2cpu"},
};

// The value of a word read case-insensitively; fallback for other words.
template <typename T, size_t N>
T find_value(const word_t<T> (&table)[N], const char *str, T fallback) {
    for (const auto &w : table)
        if (strcasecmp(str, w.word) == 0) return w.value;
    return fallback;
}

template <typename T, size_t N>
const char *find_word(const word_t<T> (&table)[N], T value, const char *miss) {
    for (const auto &w : table)
        if (w.value == value) return w.word;
    return miss;
}

} // namespace

alg_t str2alg(const char *str) {
    return find_value(alg_words, str, ALG_REFERENCE);
}
const char *alg2str(alg_t alg) {
    return find_word(alg_words, alg, "unknown algorithm");
}
flag_t str2flag(const char *str) {
    return find_value(flag_words, str, FLAG_NONE);
}
const char *flag2str(flag_t flag) {
    return find_word(flag_words, flag, "none");
}
cross_engine_t str2cross_engine(const char *str) {
    return find_value(cross_engine_words, str, CROSS_ENGINE_NONE);
}
const char *cross_engine2str(cross_engine_t ce) {
    return find_word(cross_engine_words, ce, "unknown cross engine");
}

// Multiplies the dimensions whose mask bit is set: mask 2 over dimensions 3x5 gives 5. A mask of 0
// gives 1, and a selected empty dimension gives 0.
int64_t prb_t::scale_count() const {
    const int mask = attr_t::get_default_mask(attr.oscale.policy);
    // Counted in double so that absurd sizes saturate instead of wrapping.
    double count = 1;
    // A mask holds 31 dimensions; a problem may name more (the library
    // refuses it).
    for (int i = 0; i < ndims && i < 31; ++i)
        if (mask & (1 << i)) count *= (double)reorder_conf.dims[i];
    // The limit lies just under 2^63, since converting a larger double to int64_t would be
    // undefined.
    return count < 9.2e18 ? (int64_t)count : INT64_MAX;
}

const float *prb_t::oscales() const {
    // The cached pointer is written without a lock, so the first call must come before any
    // parallel loop, as in compute_ref. The destructor frees the array.
    if (!scales) scales = generate_oscales();
    return scales;
}

float *prb_t::generate_oscales() const {
    const int64_t count = scale_count();
    float *s = (float *)zmalloc_in_ram(count, sizeof(float), 64);
    harness_check_fatal("float *reorder::prb_t::generate_oscales()", 84,
            "scales != __null ? 0 : 1", s != nullptr ? 0 : 1);
    for (int64_t i = 0; i < count; ++i)
        s[i] = attr.oscale.scale;
    // Halving the last entry makes an index error visible: scale 2 over three entries gives 2, 2,
    // 1. A single common scale stays as given.
    if (count > 1) s[count - 1] *= 0.5f;
    return s;
}

int32_t *prb_t::generate_zero_points(int arg) {
    return zero_point_values(arg, attr.zero_points, 1,
            "int32_t *reorder::prb_t::generate_zero_points(int)", 99, 99);
}

std::ostream &operator<<(std::ostream &s, const prb_t &prb) {
    using ::operator<<;
    // Fresh settings supply the defaults; an option equal to its default is left out unless
    // canonical is set.
    const settings_t def;
    dump_global_params(s);
    s << "--sdt=" << cfg2dt(prb.conf_in) << " ";
    s << "--ddt=" << cfg2dt(prb.conf_out) << " ";
    s << "--stag=" << prb.reorder_conf.stag << " ";
    s << "--dtag=" << prb.reorder_conf.dtag << " ";
    if (canonical || prb.alg != def.alg[0])
        s << "--alg=" << alg2str(prb.alg) << " ";
    if (canonical || prb.oflag != def.oflag[0])
        s << "--oflag=" << flag2str(prb.oflag) << " ";
    if (canonical || prb.cross_engine != def.cross_engine[0])
        s << "--cross-engine=" << cross_engine2str(prb.cross_engine) << " ";
    if (canonical || prb.runtime_dim_mask != def.runtime_dim_mask[0])
        s << "--runtime-dim-mask=" << prb.runtime_dim_mask << " ";
    // The attributes carry this problem's own scale, not the 0 that asks for the sweep. The
    // dimensions come last, as the problem argument.
    s << prb.attr << prb.reorder_conf.dims;
    return s;
}

} // namespace reorder
