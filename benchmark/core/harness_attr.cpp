// Attribute model: the kind table, the option readers and the printers.
#include "core/harness_attr.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/common.hpp"
#include "core/converters.hpp"
#include "core/utils.hpp"

// Turns the attribute text of a run into an attr_t, prints it back as command-line options, and
// builds the scale and zero-point arrays that such an attribute stands for. str2attr splits the
// text by key and hands each value to the from_str of its part, which all cut fields with
// get_substr and report bad text as FAIL. The stream operators write the same field order that the
// readers expect, so a change of syntax has to be made on both sides. oscale_values and
// zero_point_values work later, from the parsed policy and value.
const std::map<int, const char *> supported_args = {
        {VYXL_ARG_SRC, "src"},
        {VYXL_ARG_SRC_1, "src1"},
        {VYXL_ARG_DST, "dst"},
        {VYXL_ARG_WEIGHTS, "wei"},
};

namespace {

using kind_t = attr_t::post_ops_t::kind_t;
using po_t = attr_t::post_ops_t;

// One spelling of a post-op kind with its library algorithm. A kind may own several rows, one for
// each accepted name; alg is vyxl_alg_kind_undef for sum and for the range markers, which map to
// no algorithm.
struct kind_row_t {
    kind_t kind;
    const char *name;
    vyxl_alg_kind_t alg;
};

// Lookups take the first matching row; the last row answers a miss.
const kind_row_t kind_table[] = {
        {po_t::SUM, "sum", vyxl_alg_kind_undef},
        {po_t::DW_K3S1P1, "dw_k3s1p1", vyxl_convolution_auto},
        {po_t::DW_K3S2P1, "dw_k3s2p1", vyxl_convolution_auto},
        {po_t::ELTWISE_BEGIN, "eltwise_undef", vyxl_alg_kind_undef},
        {po_t::ABS, "abs", vyxl_eltwise_abs},
        {po_t::BRELU, "bounded_relu", vyxl_eltwise_bounded_relu},
        {po_t::BRELU, "brelu", vyxl_eltwise_bounded_relu},
        {po_t::CLIP, "clip", vyxl_eltwise_clip},
        {po_t::ELU, "elu", vyxl_eltwise_elu},
        {po_t::ELU_DST, "elu_dst", vyxl_eltwise_elu_use_dst_for_bwd},
        {po_t::EXP, "exp", vyxl_eltwise_exp},
        {po_t::EXP_DST, "exp_dst", vyxl_eltwise_exp_use_dst_for_bwd},
        {po_t::GELU_ERF, "gelu_erf", vyxl_eltwise_gelu_erf},
        {po_t::GELU_TANH, "gelu_tanh", vyxl_eltwise_gelu_tanh},
        {po_t::LINEAR, "linear", vyxl_eltwise_linear},
        {po_t::LOG, "log", vyxl_eltwise_log},
        {po_t::LOGISTIC, "logistic", vyxl_eltwise_logistic},
        {po_t::LOGISTIC_DST, "logistic_dst",
                vyxl_eltwise_logistic_use_dst_for_bwd},
        {po_t::POW, "pow", vyxl_eltwise_pow},
        {po_t::RELU, "relu", vyxl_eltwise_relu},
        {po_t::RELU_DST, "relu_dst", vyxl_eltwise_relu_use_dst_for_bwd},
        {po_t::ROUND, "round", vyxl_eltwise_round},
        {po_t::SQRT, "sqrt", vyxl_eltwise_sqrt},
        {po_t::SQRT_DST, "sqrt_dst", vyxl_eltwise_sqrt_use_dst_for_bwd},
        {po_t::SQUARE, "square", vyxl_eltwise_square},
        {po_t::SRELU, "soft_relu", vyxl_eltwise_soft_relu},
        {po_t::SRELU, "srelu", vyxl_eltwise_soft_relu},
        {po_t::SWISH, "swish", vyxl_eltwise_swish},
        {po_t::TANH, "tanh", vyxl_eltwise_tanh},
        {po_t::TANH_DST, "tanh_dst", vyxl_eltwise_tanh_use_dst_for_bwd},
        {po_t::ELTWISE_END, "eltwise_undef", vyxl_alg_kind_undef},
        {po_t::BINARY_BEGIN, "binary_undef", vyxl_alg_kind_undef},
        {po_t::ADD, "add", vyxl_binary_add},
        {po_t::MAX, "max", vyxl_binary_max},
        {po_t::MIN, "min", vyxl_binary_min},
        {po_t::MUL, "mul", vyxl_binary_mul},
        {po_t::BINARY_END, "binary_undef", vyxl_alg_kind_undef},
        {po_t::KIND_UNDEF, "kind_undef", vyxl_alg_kind_undef},
};
constexpr size_t n_kind_rows = sizeof(kind_table) / sizeof(kind_table[0]);

// Row order decides the printed name: BRELU is found at "bounded_relu" first, so a chain read as
// "brelu" prints as "bounded_relu". The KIND_UNDEF row must stay last, because a kind without a
// row falls through to it.
const kind_row_t &find_kind_row(kind_t kind) {
    for (const auto &row : kind_table)
        if (row.kind == kind) return row;
    return kind_table[n_kind_rows - 1];
}

std::string to_lower(std::string s) {
    // The cast to unsigned char is required: std::tolower is undefined for negative values other
    // than EOF, which a plain char above 127 can give.
    for (auto &c : s)
        c = (char)std::tolower((unsigned char)c);
    return s;
}

bool str_eq_nocase(const std::string &a, const char *b) {
    return to_lower(a) == to_lower(b);
}

// A finite float at the start of s, which must begin with a number (an
// optional sign, then a digit or a point and a digit): no blanks, "nan" or
// "inf". pos receives the length read. OK or FAIL; never throws.
int read_float_prefix(float &value, const std::string &s, size_t &pos) {
    // The check runs before std::stof because stof would also accept leading blanks, "nan" and
    // "inf". For example "-.5" passes (sign, point, digit), while "+inf" stops at the "i".
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i < s.size() && s[i] == '.') ++i;
    if (i >= s.size() || !std::isdigit((unsigned char)s[i])) return FAIL;
    try {
        // stof throws std::out_of_range for text such as "1e50", which the catch turns into FAIL.
        // pos then keeps the value the caller gave it.
        value = std::stof(s, &pos);
    } catch (...) { return FAIL; }
    return std::isfinite(value) ? OK : FAIL;
}

// A float that fills the whole text. OK or FAIL; never throws.
int read_float(float &value, const std::string &s) {
    size_t pos = 0;
    if (read_float_prefix(value, s, pos) != OK) return FAIL;
    // Text left after the number is an error here, so "0.5x" fails with pos 3 of 4.
    // parse_value_and_runtime is the reader that allows a trailing "*".
    return pos == s.size() ? OK : FAIL;
}

// Exact, case-sensitive match on the short names of supported_args, unlike policies and post-op
// kinds, which ignore case. The -1 of a miss is what the from_str callers test with arg < 0.
int arg_by_name(const std::string &name) {
    for (const auto &a : supported_args)
        if (name == a.second) return a.first;
    return -1;
}

const char *arg_name(int arg) {
    const auto it = supported_args.find(arg);
    return it == supported_args.end() ? "unknown_arg" : it->second;
}

// Reads the next ":"-separated field of an entry. FAIL when the field is
// empty (a ":" with nothing after it).
int next_field(std::string &field, const std::string &s, size_t &pos) {
    // A trailing ":" leaves pos equal to the size, not npos, so callers that test for npos still
    // come here and get the empty field that fails.
    field = get_substr(s, pos, ':');
    return field.empty() ? FAIL : OK;
}

} // namespace

// Cuts the field at start_pos and moves start_pos behind the delimiter, or to npos once the last
// field is taken. With "a:b" the calls give "a" (pos 2), then "b" (npos). With "a:" the first call
// leaves pos 2, equal to the size, and the next gives an empty field and npos. Readers rely on
// this difference to tell a finished entry from one that ends in a delimiter.
std::string get_substr(const std::string &s, size_t &start_pos, char delim) {
    if (start_pos == std::string::npos || start_pos > s.size()) {
        start_pos = std::string::npos;
        return std::string();
    }
    const size_t end = s.find(delim, start_pos);
    std::string sub = s.substr(start_pos,
            end == std::string::npos ? std::string::npos : end - start_pos);
    start_pos = end == std::string::npos ? std::string::npos : end + 1;
    return sub;
}

// Reads a number with an optional "*" that marks a value given at run time: "0.5*" gives 0.5 with
// runtime true. Anything else after the number fails. runtime is reset first, so a caller's
// earlier flag does not survive.
int parse_value_and_runtime(
        float &value, bool &runtime, const std::string &s) {
    runtime = false;
    size_t pos = 0;
    if (read_float_prefix(value, s, pos) != OK) return FAIL;
    const size_t extra = s.size() - pos;
    if (extra == 0) return OK;
    if (extra == 1 && s[pos] == '*') {
        runtime = true;
        return OK;
    }
    return FAIL;
}

// Case is ignored, so the lower-case names that policy2str prints are read back as well. A miss
// gives POLICY_UNKNOWN, which the scale and zero-point readers turn into FAIL.
attr_t::policy_t attr_t::str2policy(const std::string &str) {
    static const struct {
        policy_t policy;
        const char *name;
    } table[] = {
            {COMMON, "COMMON"},
            {PER_OC, "PER_OC"},
            {PER_DIM_0, "PER_DIM_0"},
            {PER_DIM_1, "PER_DIM_1"},
            {PER_DIM_01, "PER_DIM_01"},
    };
    for (const auto &row : table)
        if (str_eq_nocase(str, row.name)) return row.policy;
    return POLICY_UNKNOWN;
}

const char *attr_t::policy2str(policy_t policy) {
    switch (policy) {
        case COMMON: return "common";
        case PER_OC: return "per_oc";
        case PER_DIM_0: return "per_dim_0";
        case PER_DIM_1: return "per_dim_1";
        case PER_DIM_01: return "per_dim_01";
        default: return "unknown attr_t::policy_t policy";
    }
}

// Bit d of the mask stands for dimension d: PER_DIM_0 is 1, PER_DIM_1 is 2 and PER_DIM_01 is 1 + 2
// = 3. PER_OC shares mask 2 with PER_DIM_1, so the policy cannot be recovered from the mask.
int attr_t::get_default_mask(policy_t policy) {
    switch (policy) {
        case COMMON: return 0;
        case PER_OC: return 2;
        case PER_DIM_0: return 1;
        case PER_DIM_1: return 2;
        case PER_DIM_01: return 3;
        default:
            harness_check_fatal(
                    "static int attr_t::get_default_mask(attr_t::policy_t)",
                    179, "1", 1);
            return 0;
    }
}

// Reads "policy[:scale[*]]". Empty text and a bare policy such as "per_oc" are accepted and keep
// the default scale, but "per_oc:" fails because a separator promises a value. Negative scales are
// refused. After FAIL the object may hold the part already read.
int attr_t::scale_t::from_str(const std::string &s) {
    *this = scale_t();
    if (s.empty()) return OK;

    size_t pos = 0;
    policy = str2policy(get_substr(s, pos, ':'));
    if (policy == POLICY_UNKNOWN) return FAIL;
    if (pos == std::string::npos) return OK;
    if (pos >= s.size()) return FAIL;

    const std::string value = get_substr(s, pos, ':');
    if (parse_value_and_runtime(scale, runtime, value) != OK) return FAIL;
    if (scale < 0) return FAIL;
    return OK;
}

// An argument without an entry answers with a default entry_t, so callers need no separate lookup
// for absence.
attr_t::zero_points_t::entry_t attr_t::zero_points_t::get(int arg) const {
    const auto it = points.find(arg);
    return it == points.end() ? entry_t() : it->second;
}

// Stores the entry even when its values are the defaults, and replaces an earlier one for arg;
// from_str, in contrast, drops default entries.
void attr_t::zero_points_t::set(
        int arg, policy_t policy, int value, bool runtime) {
    entry_t e;
    e.policy = policy;
    e.value = value;
    e.runtime = runtime;
    points[arg] = e;
}

// Reads "arg:policy:value[*]" entries joined by "_", for example "src:per_oc:2_dst:common:1*". The
// "_" inside "per_oc" does no harm because the policy is cut at ":", and only the value is cut at
// "_". A trailing "_" fails, since the loop runs again and finds no argument name.
int attr_t::zero_points_t::from_str(const std::string &s) {
    points.clear();
    if (s.empty()) return OK;

    size_t pos = 0;
    while (pos != std::string::npos) {
        const int arg = arg_by_name(get_substr(s, pos, ':'));
        if (arg < 0 || pos == std::string::npos || pos >= s.size())
            return FAIL;

        const policy_t policy = str2policy(get_substr(s, pos, ':'));
        if (policy == POLICY_UNKNOWN || pos == std::string::npos
                || pos >= s.size())
            return FAIL;

        float value = 0;
        bool runtime = false;
        if (parse_value_and_runtime(value, runtime, get_substr(s, pos, '_'))
                != OK)
            return FAIL;
        // Fractions are dropped towards zero, so 2.9 gives 2 and -2.9 gives -2. The range test
        // must come before the cast to int, which is undefined for values that do not fit. The
        // upper bound is strict because 2147483647 has no exact float, while 2147483648 does and
        // is one too large.
        const float truncated = std::trunc(value);
        if (!(truncated >= -2147483648.f && truncated < 2147483648.f))
            return FAIL;

        entry_t e;
        e.policy = policy;
        e.value = (int)truncated;
        e.runtime = runtime;
        // Default entries are not stored, which keeps them out of the printed text. When an
        // argument is repeated, the later non-default entry wins.
        if (!e.is_def()) points[arg] = e;
    }
    return OK;
}

attr_t::scale_t attr_t::arg_scales_t::get(int arg) const {
    const auto it = scales.find(arg);
    return it == scales.end() ? scale_t() : it->second;
}

// Same entry syntax as the zero points, but here the value is required: "src:common" fails,
// although scale_t::from_str alone would take a bare policy.
int attr_t::arg_scales_t::from_str(const std::string &s) {
    scales.clear();
    if (s.empty()) return OK;

    size_t pos = 0;
    while (pos != std::string::npos) {
        const int arg = arg_by_name(get_substr(s, pos, ':'));
        if (arg < 0 || pos == std::string::npos || pos >= s.size())
            return FAIL;

        const std::string policy = get_substr(s, pos, ':');
        if (pos == std::string::npos) return FAIL;
        const std::string value = get_substr(s, pos, '_');

        scale_t scale;
        // Policy and value are joined again so that scale_t::from_str applies the same checks as
        // for the output scale. An empty value gives "common:", which it rejects.
        if (scale.from_str(policy + ":" + value) != OK) return FAIL;
        // insert keeps the entry already present, so the first of two scales for one argument
        // wins, the reverse of the zero points. Default scales are stored too and are left out
        // only when printing.
        scales.insert({arg, scale});
    }
    return OK;
}

// Names are compared after lowering the input, so the names in kind_table must be lower case to be
// found.
attr_t::post_ops_t::kind_t attr_t::post_ops_t::str2kind(
        const std::string &str) {
    const std::string name = to_lower(str);
    for (const auto &row : kind_table)
        if (name == row.name) return row.kind;
    return KIND_UNDEF;
}

const char *attr_t::post_ops_t::kind2str(kind_t kind) {
    return find_kind_row(kind).name;
}

vyxl_alg_kind_t attr_t::post_ops_t::kind2vyxl_kind(kind_t kind) {
    return find_kind_row(kind).alg;
}

// The kind must be set in the initializer list, since the is_..._kind tests in the body depend on
// it. The defaults set here are what from_str keeps for fields that the text leaves out, such as
// scale 1 for a bare "relu".
attr_t::post_ops_t::entry_t::entry_t(kind_t kind)
    : kind(kind), sum {1.f, vyxl_data_type_undef} {
    if (is_eltwise_kind()) {
        eltwise.alg = kind2vyxl_kind(kind);
        eltwise.alpha = 0.f;
        eltwise.beta = 0.f;
        eltwise.scale = 1.f;
    } else if (is_convolution_kind()) {
        convolution.stride = kind == DW_K3S1P1 ? 1 : 2;
        convolution.dst_dt = vyxl_f32;
        convolution.oscale = scale_t();
    } else if (is_binary_kind()) {
        binary.alg = kind2vyxl_kind(kind);
        binary.src1_dt = vyxl_data_type_undef;
        binary.policy = COMMON;
    }
}

// Reads a chain in single quotes with entries split by ";" and fields by ":", for example
// "'sum:0.5;relu'". The size test stops a lone quote from counting as both the opening and the
// closing one. "''" gives an empty chain, and a single ";" after the last entry is accepted
// because the loop ends at the chain's size. Entries read before a failure stay in entry.
int attr_t::post_ops_t::from_str(const std::string &s) {
    entry.clear();
    if (s.size() < 2 || s.front() != '\'' || s.back() != '\'') return FAIL;

    const std::string chain = s.substr(1, s.size() - 2);
    size_t chain_pos = 0;
    while (chain_pos != std::string::npos && chain_pos < chain.size()) {
        const std::string e = get_substr(chain, chain_pos, ';');
        size_t pos = 0;
        const kind_t kind = str2kind(get_substr(e, pos, ':'));
        if (kind == KIND_UNDEF) return FAIL;
        entry.emplace_back(kind);
        entry_t &en = entry.back();

        std::string field;
        if (en.is_sum_kind()) {
            // npos means the entry has no more fields, so the remaining ones keep the
            // constructor's defaults.
            if (pos == std::string::npos) continue;
            if (next_field(field, e, pos) != OK) return FAIL;
            if (read_float(en.sum.scale, field) != OK) return FAIL;
            if (pos == std::string::npos) continue;
            if (next_field(field, e, pos) != OK) return FAIL;
            en.sum.dt = str2dt(field.c_str());
        } else if (en.is_eltwise_kind()) {
            // The fields are positional: "elu:0.5" sets alpha only, and a scale can be given only
            // after alpha and beta, as in "elu:0.5:0:2".
            float *dst[] = {&en.eltwise.alpha, &en.eltwise.beta,
                    &en.eltwise.scale};
            for (float *d : dst) {
                if (pos == std::string::npos) break;
                if (next_field(field, e, pos) != OK) return FAIL;
                if (read_float(*d, field) != OK) return FAIL;
            }
            // The negated form also covers text that gives zero, so the eltwise scale is strictly
            // positive after a successful read.
            if (!(en.eltwise.scale > 0)) return FAIL;
        } else if (en.is_convolution_kind()) {
            if (pos == std::string::npos) continue;
            if (next_field(field, e, pos) != OK) return FAIL;
            en.convolution.dst_dt = str2dt(field.c_str());
            if (pos == std::string::npos) continue;
            if (next_field(field, e, pos) != OK) return FAIL;
            // A policy without a value is refused here, although scale_t would take it. The test
            // also protects e.substr(pos) below, which throws when pos is npos.
            if (pos == std::string::npos) return FAIL;
            scale_t oscale;
            // field holds the policy already cut off, so it is put back in front of the rest:
            // "dw_k3s1p1:s8:per_oc:0.5" hands "per_oc:0.5" to the scale reader.
            if (oscale.from_str(field + ":" + e.substr(pos)) != OK)
                return FAIL;
            en.convolution.oscale = oscale;
        } else if (en.is_binary_kind()) {
            if (pos == std::string::npos) continue;
            if (next_field(field, e, pos) != OK) return FAIL;
            en.binary.src1_dt = str2dt(field.c_str());
            if (en.binary.src1_dt == vyxl_data_type_undef) return FAIL;
            if (pos == std::string::npos) continue;
            if (next_field(field, e, pos) != OK) return FAIL;
            en.binary.policy = str2policy(field);
        }
    }
    return OK;
}

// Searches the half-open range [start, end). An end of -1 or beyond the chain means the chain's
// length, and a negative start means 0. The result is an index into the whole chain, not relative
// to start, or -1.
int attr_t::post_ops_t::find(kind_t kind, int start, int end) const {
    if (end == -1 || end > len()) end = len();
    for (int i = start < 0 ? 0 : start; i < end; ++i)
        if (entry[i].kind == kind) return i;
    return -1;
}

int attr_t::post_ops_t::convolution_index() const {
    for (int i = 0; i < len(); ++i)
        if (entry[i].is_convolution_kind()) return i;
    return -1;
}

int attr_t::post_ops_t::eltwise_index() const {
    for (int i = 0; i < len(); ++i)
        if (entry[i].is_eltwise_kind()) return i;
    return -1;
}

int attr_t::post_ops_t::binary_index() const {
    for (int i = 0; i < len(); ++i)
        if (entry[i].is_binary_kind()) return i;
    return -1;
}

// One mask for each binary entry in chain order, with other kinds skipped, so position i is the
// i-th binary post-op and not the i-th post-op. "'add:f32;relu;mul:f32:per_oc'" gives {0, 2}.
std::vector<int> attr_t::post_ops_t::get_binary_po_masks() const {
    std::vector<int> masks;
    for (const auto &e : entry)
        if (e.is_binary_kind())
            masks.push_back(get_default_mask(e.binary.policy));
    return masks;
}

bool attr_t::is_def() const {
    return oscale.is_def() && scales.is_def() && zero_points.is_def()
            && post_ops.is_def()
            && scratchpad_mode == vyxl_scratchpad_mode_library;
}

// Reads "key=value" parts split by ";". Keys are searched in the whole text, so their order is
// free and an absent key keeps its default. The first part that fails ends the reading, with the
// earlier parts already stored in attr.
int str2attr(attr_t *attr, const char *str) {
    if (attr == nullptr || str == nullptr) return FAIL;
    *attr = attr_t();
    const std::string s(str);

    // The value of key, up to the next ";" or the end; npos when absent.
    auto value_of = [&](const char *key, std::string &value) {
        const size_t k = s.find(key);
        if (k == std::string::npos) return false;
        size_t pos = k + std::string(key).size();
        value = get_substr(s, pos, ';');
        return true;
    };

    std::string value;
    if (value_of("oscale=", value)) {
        const int status = attr->oscale.from_str(value);
        if (status != OK) return status;
    }
    if (value_of("zero_points=", value)) {
        const int status = attr->zero_points.from_str(value);
        if (status != OK) return status;
    }
    if (value_of("scales=", value)) {
        const int status = attr->scales.from_str(value);
        if (status != OK) return status;
    }

    // The chain cannot go through value_of, which would cut at the ";" between two post-ops:
    // "post_ops='sum;relu'" would end as "'sum". It is taken up to its closing quote instead.
    const char *po_key = "post_ops=";
    const size_t k = s.find(po_key);
    if (k == std::string::npos) return OK;
    const size_t start = k + std::string(po_key).size();
    const size_t q1 = s.find('\'', start);
    const size_t q2 = q1 == std::string::npos ? q1 : s.find('\'', q1 + 1);
    // With a quote missing, the rest of the text is passed on and post_ops_t::from_str refuses it.
    // Text between "=" and the opening quote stays in the chain and fails there too.
    const std::string chain = q2 == std::string::npos
            ? s.substr(start)
            : s.substr(start, q2 - start + 1);
    return attr->post_ops.from_str(chain);
}

// The legacy attribute is used only when the newer options left attr at its default. When both
// carry settings there is no merge: the conflict is reported and ends in the fatal check.
void handle_legacy_attr(attr_t &attr, const attr_t &attr_legacy) {
    if (attr_legacy.is_def()) return;
    if (attr.is_def()) {
        attr = attr_legacy;
        return;
    }
    if (verbose >= 0) {
        printf("ERROR: both `--attr=` and one of `--attr-post-ops=`, "
               "`--attr-scales=`, `--attr-zero-points=` or `--attr-oscale=` "
               "options are specified, please use latter options.\n");
    }
    flush_all_streams();
    harness_check_fatal(
            "void handle_legacy_attr(attr_t &, const attr_t &)", 535, "1", 1);
}

std::ostream &operator<<(std::ostream &s, attr_t::policy_t policy) {
    return s << attr_t::policy2str(policy);
}

std::ostream &operator<<(std::ostream &s, const attr_t::scale_t &scale) {
    s << scale.policy << ":" << scale.scale;
    if (scale.runtime) s << "*";
    return s;
}

std::ostream &operator<<(
        std::ostream &s, const attr_t::zero_points_t &zero_points) {
    const char *delim = "";
    // The map iterates by argument number, so the printed order can differ from the order in the
    // input text.
    for (const auto &p : zero_points.points) {
        s << delim << arg_name(p.first) << ":" << p.second.policy << ":"
          << p.second.value;
        if (p.second.runtime) s << "*";
        delim = "_";
    }
    return s;
}

std::ostream &operator<<(std::ostream &s, const attr_t::arg_scales_t &scales) {
    const char *delim = "";
    for (const auto &p : scales.scales) {
        // Skipped entries must not touch delim, or a default scale ahead of a real one would leave
        // a leading "_".
        if (p.second.is_def()) continue;
        s << delim << arg_name(p.first) << ":" << p.second;
        delim = "_";
    }
    return s;
}

std::ostream &operator<<(std::ostream &s, attr_t::post_ops_t::kind_t kind) {
    return s << attr_t::post_ops_t::kind2str(kind);
}

std::ostream &operator<<(std::ostream &s, const attr_t::post_ops_t &post_ops) {
    s << "'";
    for (int i = 0; i < post_ops.len(); ++i) {
        const auto &e = post_ops.entry[i];
        if (i > 0) s << ";";
        s << e.kind;
        if (e.is_sum_kind()) {
            // The data type is the second field, so the scale is printed before it even when it is
            // 1.
            if (e.sum.scale != 1.f || e.sum.dt != vyxl_data_type_undef) {
                s << ":" << e.sum.scale;
                if (e.sum.dt != vyxl_data_type_undef)
                    s << ":" << dt2str(e.sum.dt);
            }
        } else if (e.is_eltwise_kind()) {
            const auto &el = e.eltwise;
            // Testing from the last field backwards prints each earlier field that a non-default
            // one needs for its position: alpha 0 with beta 2 gives ":0:2", and all defaults print
            // nothing.
            if (el.scale != 1.f)
                s << ":" << el.alpha << ":" << el.beta << ":" << el.scale;
            else if (el.beta != 0.f)
                s << ":" << el.alpha << ":" << el.beta;
            else if (el.alpha != 0.f)
                s << ":" << el.alpha;
        } else if (e.is_convolution_kind()) {
            const auto &c = e.convolution;
            const bool has_oscale = !c.oscale.is_def();
            // An output scale forces the data type out even for f32, since the reader expects the
            // type before the policy.
            if (c.dst_dt != vyxl_f32 || has_oscale)
                s << ":" << dt2str(c.dst_dt);
            if (has_oscale) s << ":" << c.oscale;
        } else if (e.is_binary_kind()) {
            s << ":" << dt2str(e.binary.src1_dt);
            if (e.binary.policy != attr_t::COMMON) s << ":" << e.binary.policy;
        } else {
            s << "unknown_kind";
        }
    }
    return s << "'";
}

// A default attribute prints nothing. Otherwise each changed part becomes one option followed by a
// blank, so more options can follow directly.
std::ostream &operator<<(std::ostream &s, const attr_t &attr) {
    if (attr.is_def()) return s;
    if (!attr.oscale.is_def()) s << "--attr-oscale=" << attr.oscale << " ";
    if (!attr.scales.is_def()) s << "--attr-scales=" << attr.scales << " ";
    if (!attr.zero_points.is_def())
        s << "--attr-zero-points=" << attr.zero_points << " ";
    if (!attr.post_ops.is_def())
        s << "--attr-post-ops=\"" << attr.post_ops << "\" ";
    if (attr.scratchpad_mode != vyxl_scratchpad_mode_library)
        s << "--attr-scratchpad=" << scratchpad_mode2str(attr.scratchpad_mode)
          << " ";
    return s;
}

// Returns null when a common scale of 1 needs no array; a run-time 1 still gets one, as its value
// has to be supplied. A common policy gives one element, any other policy n elements, and the
// caller owns the buffer. func and the two line numbers only feed the allocation checks, so a
// failure is reported under the caller's position.
float *oscale_values(const attr_t::scale_t &oscale, int64_t n,
        const char *func, int common_line, int per_channel_line) {
    if (oscale.policy == attr_t::COMMON) {
        if (oscale.scale == 1.f && !oscale.runtime) return nullptr;
        float *scales = (float *)zmalloc(sizeof(float), 4);
        harness_check_fatal(func, common_line, "scales != __null ? 0 : 1",
                scales != nullptr ? 0 : 1);
        scales[0] = oscale.scale;
        return scales;
    }
    float *scales = (float *)zmalloc_in_ram(n, sizeof(float), 64);
    harness_check_fatal(func, per_channel_line, "scales != __null ? 0 : 1",
            scales != nullptr ? 0 : 1);
    fill_per_channel_scales(scales, n, oscale.scale);
    return scales;
}

// Null means that arg has no entry or a common zero that is not a run-time value. As with
// oscale_values, the caller owns the array, which has one element for COMMON and n otherwise.
int32_t *zero_point_values(int arg, const attr_t::zero_points_t &zero_points,
        int64_t n, const char *func, int common_line, int per_channel_line) {
    if (zero_points.points.find(arg) == zero_points.points.end())
        return nullptr;
    const auto e = zero_points.get(arg);
    if (e.policy == attr_t::COMMON) {
        if (e.value == 0 && !e.runtime) return nullptr;
        int32_t *zp = (int32_t *)zmalloc(sizeof(int32_t), 4);
        harness_check_fatal(func, common_line, "zp != __null ? 0 : 1",
                zp != nullptr ? 0 : 1);
        zp[0] = e.value;
        return zp;
    }
    int32_t *zp = (int32_t *)zmalloc_in_ram(n, sizeof(int32_t), 64);
    harness_check_fatal(func, per_channel_line, "zp != __null ? 0 : 1",
            zp != nullptr ? 0 : 1);
    // The points cycle through three neighbouring values so that channels differ: value 5 with n =
    // 5 gives 5, 6, 7, 5, 6. A per-channel value of 0 therefore still yields non-zero points.
    for (int64_t i = 0; i < n; ++i)
        zp[i] = e.value + (int)(i % 3);
    return zp;
}

// Interleaves two series: even positions start at scale and halve, odd ones start at half of it
// and double. Scale 1 begins 1, 0.5, 0.5, 1, 0.25, 2, 0.125, 4. A scale of 0 gives zeros
// throughout, and n = 0 writes nothing.
void fill_per_channel_scales(float *scales, int64_t n, float scale) {
    float a = scale, b = scale * 0.5f;
    for (int64_t i = 0; i < n; ++i) {
        if (i % 2 == 0) {
            scales[i] = a;
            a *= 0.5f;
            // Wraps the falling series: after 0.03125 the next half, 0.015625, becomes 16. The
            // factor 1024 is a power of two, so the wrap adds no rounding.
            if (a < 0.03125f) a *= 1024.f;
        } else {
            scales[i] = b;
            b *= 2.f;
            // Wraps the rising series by 1/1024, again a power of two: after 32 the next value,
            // 64, becomes 0.0625.
            if (b > 32.f) b *= 0.0009765625f;
        }
    }
}
