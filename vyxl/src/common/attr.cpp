// Attributes and post-op chains: the flat setters and getters, and the
// canonical text of an attribute for the primitive cache. Setters store
// copies; what a primitive supports is decided when its descriptor is made.
#include "attr.hpp"

#include <algorithm>
#include <cstdio>
#include <new>
#include <type_traits>

#include "alg_kinds.hpp"
#include "flat_guard.hpp"
#include "md_canonical.hpp"
#include "memory_desc.hpp"
#include "vyxl_internal.hpp"

namespace vyxl {
namespace lib {

namespace {

// Accepts vyxl_data_type_undef as well, which the post-op setters rely on: a sum appended without
// a type stores undef. A caller that needs a concrete type has to check for that itself.
bool is_data_type(int dt) {
    return dt >= vyxl_data_type_undef && dt <= vyxl_u8;
}

// Appends the exact bits of v, so that equal content gives equal text.
void put(std::string &s, const char *tag, double v) {
    // The %a format prints a finite double in hexadecimal without rounding, so nearby values don't
    // merge as they could in decimal. The closing semicolon keeps neighbours apart: 1 then 23
    // differs from 12 then 3.
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%s%a;", tag, v);
    s += buf;
}

// Callers cast to int64_t or double explicitly, because a plain int converts equally well to both
// and the overloaded call would be ambiguous.
void put(std::string &s, const char *tag, int64_t v) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%s%lld;", tag, (long long)v);
    s += buf;
}

// Writes the bit pattern, so the runtime placeholder, a NaN, and the two signed zeros stay
// distinct. The number of values isn't written here; the caller's count or the next tag marks
// where the list ends.
void put_floats(std::string &s, const std::vector<float> &v) {
    for (float f : v) {
        uint32_t u;
        std::memcpy(&u, &f, sizeof(u));
        put(s, "", (int64_t)u);
    }
}

// The runtime flag is needed beside the count: a runtime set may state 16 while holding one
// placeholder, so the count alone doesn't give the length of the list.
void put_scales(std::string &s, const scales_t &sc) {
    put(s, "c", (int64_t)sc.count);
    put(s, "m", (int64_t)sc.mask);
    put(s, "r", (int64_t)sc.runtime);
    put_floats(s, sc.values);
}

// More values than any address space holds: no caller can pass them.
bool count_too_large(dim_t count) {
    // Compares by division, so the test itself can't overflow. Passing it means count * 4 bytes
    // fits in ptrdiff_t; int32_t has the same size, which lets the zero-point setter use the test
    // too.
    return count > PTRDIFF_MAX / (dim_t)sizeof(float);
}

// Values of a (count, mask) pair as the setters store them: mask 0 reads
// exactly one value, whatever the count.
std::vector<float> read_values(dim_t count, int mask, const float *values) {
    // With mask 0 a count of 5 reads one value and a count of 0 reads none. With another mask the
    // caller must supply count readable floats. A negative count has to be rejected beforehand.
    dim_t n = mask == 0 ? std::min<dim_t>(count, 1) : count;
    return std::vector<float>(values, values + n);
}

// Shared by the output-scale and per-argument setters. The result is built in a local, and
// rejected arguments return before sc is touched. The null check comes before the first value is
// inspected for the placeholder.
status_t make_scales(scales_t &sc, dim_t count, int mask, const float *values) {
    if (count <= 0 || count_too_large(count) || mask < 0 || values == nullptr)
        return vyxl_invalid_arguments;
    scales_t s;
    s.mask = mask;
    // Just the first value decides. A runtime set keeps the caller's count and mask but stores the
    // placeholder alone: count 16 gives count 16 with one value.
    if (is_runtime_f32(values[0])) {
        s.runtime = true;
        s.count = count;
        s.values = {values[0]};
    } else {
        s.values = read_values(count, mask, values);
        // The count is taken from what was stored, so count 5 with mask 0 becomes 1 and a static
        // set has as many values as its count says.
        s.count = (dim_t)s.values.size();
    }
    sc = s;
    return vyxl_success;
}

// Tests numbers, so aliases pass as well: VYXL_ARG_SRC_LAYER equals VYXL_ARG_SRC_0 and is
// accepted.
bool is_scales_arg(int arg) {
    return arg == VYXL_ARG_SRC_0 || arg == VYXL_ARG_SRC_1
            || arg == VYXL_ARG_DST || arg == VYXL_ARG_WEIGHTS;
}

// Narrower than the scales test: the second source can have scales but no zero points.
bool is_zero_points_arg(int arg) {
    return arg == VYXL_ARG_SRC || arg == VYXL_ARG_DST
            || arg == VYXL_ARG_WEIGHTS;
}

// Built on first use and not deleted, so the value pointers the getter hands out stay valid until
// the process ends, even during the destruction of other statics.
const scales_t &default_scales() {
    static const scales_t *s = new scales_t();
    return *s;
}

const zero_points_t &default_zero_points() {
    static const zero_points_t *z = new zero_points_t();
    return *z;
}

} // namespace

// Setting a single 1 with mask 0 is thus the same as setting nothing. A nonzero mask counts as a
// setting even if its values are all 1, and so does a runtime set.
bool scales_t::is_default() const {
    return !runtime && mask == 0 && values.size() == 1 && values[0] == 1.f;
}

bool zero_points_t::is_default() const {
    return !runtime && mask == 0 && values.size() == 1 && values[0] == 0;
}

// Pass the previous result plus one as start to visit further entries of the same kind. A start at
// or past the end gives -1; a negative start would index before the first entry.
int post_ops_t::find(int kind, int start) const {
    for (int i = start; i < len(); ++i)
        if (entries[i].kind == kind) return i;
    return -1;
}

// Looks through features(), which ignores the scratchpad mode, so an attribute that changes
// nothing but that mode still counts as default.
bool attr_t::has_default_values() const {
    return features() == 0;
}

namespace {

// Meant for sets that are not default. A runtime set yields one bit whatever its argument, so the
// argument can't be told from the mask. The default case is the destination, the last of the four
// arguments that the setter admits.
uint32_t scales_feature(int arg, const scales_t &s) {
    if (s.runtime) return attr_scales_runtime;
    switch (arg) {
        case VYXL_ARG_SRC_0: return attr_scales_src0;
        case VYXL_ARG_SRC_1: return attr_scales_src1;
        case VYXL_ARG_WEIGHTS: return attr_scales_wei;
        default: return attr_scales_dst;
    }
}

// Unlike scales, runtime zero points keep a separate bit per argument.
uint32_t zero_points_feature(int arg, const zero_points_t &z) {
    switch (arg) {
        case VYXL_ARG_SRC:
            return z.runtime ? attr_zp_src_runtime : attr_zp_src_static;
        case VYXL_ARG_WEIGHTS:
            return z.runtime ? attr_zp_wei_runtime : attr_zp_wei_static;
        default: return z.runtime ? attr_zp_dst_runtime : attr_zp_dst_static;
    }
}

// The default case stands for the fused depthwise convolution, the fourth kind the append
// functions create. A fifth kind needs its own case, or it would be reported as depthwise.
uint32_t post_op_feature(int kind) {
    switch (kind) {
        case vyxl_sum: return attr_po_sum;
        case vyxl_eltwise: return attr_po_eltwise;
        case vyxl_binary: return attr_po_binary;
        default: return attr_po_dw;
    }
}

} // namespace

// Summarises the settings as a bit mask that attr_check compares with what an implementation
// accepts. Defaults add no bit, and repeated post-ops of one kind add the same bit once, so
// neither their number nor their order is visible here.
uint32_t attr_t::features() const {
    uint32_t f = 0;
    const scales_t &os = output_scales;
    // Runtime is tested before the mask, so runtime output scales with mask 2 report the runtime
    // bit and not the masked one.
    if (!os.is_default())
        f |= os.runtime ? attr_oscale_runtime
                : os.mask == 0 ? attr_oscale_common
                               : attr_oscale_masked;
    for (const auto &s : scales)
        if (!s.second.is_default()) f |= scales_feature(s.first, s.second);
    for (const auto &z : zero_points)
        if (!z.second.is_default())
            f |= zero_points_feature(z.first, z.second);
    for (const post_op_t &e : post_ops.entries)
        f |= post_op_feature(e.kind);
    if (rnn_data_qparams.set) f |= attr_rnn_data_qparams;
    if (rnn_weights_qparams.set) f |= attr_rnn_weights_qparams;
    if (rnn_test_mode.set) f |= attr_rnn_test_mode;
    return f;
}

// Passes if the features in use are a subset of the accepted ones. With features 101 and accepted
// 001 in binary, 101 & ~001 leaves 100, so the result is unimplemented. An empty accepted mask
// admits just attributes with no features.
status_t attr_check(const attr_t &attr, uint32_t accepted) {
    return (attr.features() & ~accepted) == 0 ? vyxl_success
                                              : vyxl_unimplemented;
}

// Two attributes may share a cached primitive if their texts match, so a field that influences a
// primitive must be written here. A missing one would let different settings collide.
std::string attr_t::key() const {
    std::string s;
    s += "os:";
    put_scales(s, output_scales);
    // An entry set explicitly to its default is written too, so the text differs from that of an
    // attribute without the entry although features() treats them alike. That can cost a cache
    // miss but not a false match.
    for (const auto &sc : scales) {
        put(s, "sc", (int64_t)sc.first);
        put_scales(s, sc.second);
    }
    for (const auto &z : zero_points) {
        put(s, "zp", (int64_t)z.first);
        put(s, "c", (int64_t)z.second.count);
        put(s, "m", (int64_t)z.second.mask);
        put(s, "r", (int64_t)z.second.runtime);
        for (int32_t v : z.second.values)
            put(s, "", (int64_t)v);
    }
    // Entries are written in chain order, because applying a sum before an eltwise differs from
    // applying it after.
    for (const auto &e : post_ops.entries) {
        put(s, "po", (int64_t)e.kind);
        switch (e.kind) {
            case vyxl_sum:
                put(s, "s", (double)e.sum.scale);
                put(s, "t", (int64_t)e.sum.dt);
                break;
            case vyxl_eltwise:
                put(s, "s", (double)e.eltwise.scale);
                put(s, "a", (int64_t)e.eltwise.alg);
                put(s, "al", (double)e.eltwise.alpha);
                put(s, "be", (double)e.eltwise.beta);
                break;
            case vyxl_binary: {
                put(s, "a", (int64_t)e.binary.alg);
                const md_t &md = e.binary.src1_desc;
                // Appended with an explicit length, since the bytes may contain zeros and
                // semicolons. The fixed size keeps the end of the block unambiguous. It depends on
                // the setter having stored the descriptor in canonical form.
                s.append(reinterpret_cast<const char *>(&md), sizeof(md));
                break;
            }
            // The fused depthwise entry. Its kernel and padding aren't stored; stride is the one
            // geometric value that varies.
            default:
                put(s, "st", (int64_t)e.dw.stride);
                put(s, "w", (int64_t)e.dw.wei_dt);
                put(s, "b", (int64_t)e.dw.bias_dt);
                put(s, "d", (int64_t)e.dw.dst_dt);
                put(s, "c", (int64_t)e.dw.count);
                put(s, "m", (int64_t)e.dw.mask);
                put_floats(s, e.dw.scales);
                break;
        }
    }
    put(s, "sp", (int64_t)scratchpad_mode);
    // Written just when set, so the tag itself records the presence: a quantization set to scale 1
    // and shift 0 differs from one never set.
    if (rnn_data_qparams.set) {
        put(s, "dq", (double)rnn_data_qparams.scale);
        put(s, "", (double)rnn_data_qparams.shift);
    }
    if (rnn_weights_qparams.set) {
        put(s, "wq", (int64_t)rnn_weights_qparams.count);
        put(s, "m", (int64_t)rnn_weights_qparams.mask);
        put_floats(s, rnn_weights_qparams.scales);
    }
    // No count precedes the gate scales; the c tag of the cell scale closes the list.
    if (rnn_test_mode.set) {
        s += "tm:";
        put_floats(s, rnn_test_mode.gate_scales);
        put(s, "c", (double)rnn_test_mode.cell_scale);
    }
    return s;
}

} // namespace lib
} // namespace vyxl

using namespace vyxl::lib;

// The attribute hands out its own chain through the handle type.
static_assert(std::is_standard_layout<vyxl_post_ops>::value,
        "vyxl_post_ops must wrap post_ops_t alone");

namespace {

// Gives null for a null chain, an index out of range or an entry of another kind, which the
// getters turn into one invalid-arguments status. The pointer refers into the entry vector and may
// dangle after the next append.
const post_op_t *entry(const_vyxl_post_ops_t ops, int index, int kind) {
    if (ops == nullptr || index < 0 || index >= ops->ops.len()) return nullptr;
    const post_op_t &e = ops->ops.entries[index];
    return e.kind == kind ? &e : nullptr;
}

// Common part of both depthwise append functions, which differ by stride. Unlike output scales, a
// count of 0 is allowed here and then the scales pointer may be null.
status_t append_dw(vyxl_post_ops_t ops, int stride, vyxl_data_type_t wei_dt,
        vyxl_data_type_t bias_dt, vyxl_data_type_t dst_dt, vyxl_dim_t count,
        int mask, const float *scales) {
    if (ops == nullptr || count < 0 || count_too_large(count) || mask < 0
            || (count > 0 && scales == nullptr) || !is_data_type(wei_dt)
            || !is_data_type(bias_dt) || !is_data_type(dst_dt))
        return vyxl_invalid_arguments;
    post_op_t e;
    e.kind = vyxl_convolution;
    e.dw.stride = stride;
    e.dw.wei_dt = wei_dt;
    e.dw.bias_dt = bias_dt;
    e.dw.dst_dt = dst_dt;
    e.dw.mask = mask;
    // Read only for a positive count. The stored count comes from the vector, so count 8 with mask
    // 0 becomes 1.
    if (count > 0) e.dw.scales = read_values(count, mask, scales);
    e.dw.count = (dim_t)e.dw.scales.size();
    ops->ops.entries.push_back(e);
    return vyxl_success;
}

status_t get_dw(const_vyxl_post_ops_t ops, int index, int stride,
        vyxl_data_type_t *wei_dt, vyxl_data_type_t *bias_dt,
        vyxl_data_type_t *dst_dt, vyxl_dim_t *count, int *mask,
        const float **scales) {
    const post_op_t *e = entry(ops, index, vyxl_convolution);
    // Entries of both strides have the same kind, so asking for a stride-2 entry through the
    // stride-1 getter must fail here and not return parameters of the wrong shape.
    if (e == nullptr || e->dw.stride != stride) return vyxl_invalid_arguments;
    if (wei_dt) *wei_dt = (vyxl_data_type_t)e->dw.wei_dt;
    if (bias_dt) *bias_dt = (vyxl_data_type_t)e->dw.bias_dt;
    if (dst_dt) *dst_dt = (vyxl_data_type_t)e->dw.dst_dt;
    if (count) *count = e->dw.count;
    if (mask) *mask = e->dw.mask;
    // An empty vector may return a non-null data pointer; callers get null instead when there are
    // no scales.
    if (scales) *scales = e->dw.scales.empty() ? nullptr : e->dw.scales.data();
    return vyxl_success;
}

} // namespace

extern "C" {

// If the allocation fails, the caller's handle is null and the status says out of memory.
VYXL_API vyxl_status_t vyxl_primitive_attr_create(vyxl_primitive_attr_t *attr) {
    if (attr == nullptr) return vyxl_invalid_arguments;
    *attr = new (std::nothrow) vyxl_primitive_attr();
    return *attr ? vyxl_success : vyxl_out_of_memory;
}

VYXL_API vyxl_status_t vyxl_primitive_attr_clone(
        vyxl_primitive_attr_t *attr, const_vyxl_primitive_attr_t existing) {
    // Copying the nested vectors can throw even when the object itself was allocated, so a nothrow
    // new would not be enough. The body runs inside guarded because an exception must not cross
    // the C interface; the caller's handle is not written in that case.
    return guarded([&]() -> status_t {
        if (attr == nullptr || existing == nullptr) return vyxl_invalid_arguments;
        *attr = new vyxl_primitive_attr(*existing);
        return vyxl_success;
    });
}

// A null handle is accepted and does nothing. Pointers obtained from the attribute's getters,
// including its post-op chain, are invalid afterwards.
VYXL_API vyxl_status_t vyxl_primitive_attr_destroy(vyxl_primitive_attr_t attr) {
    delete attr;
    return vyxl_success;
}

VYXL_API vyxl_status_t vyxl_primitive_attr_get_scratchpad_mode(
        const_vyxl_primitive_attr_t attr, vyxl_scratchpad_mode_t *mode) {
    if (attr == nullptr || mode == nullptr) return vyxl_invalid_arguments;
    *mode = (vyxl_scratchpad_mode_t)attr->attr.scratchpad_mode;
    return vyxl_success;
}

VYXL_API vyxl_status_t vyxl_primitive_attr_set_scratchpad_mode(
        vyxl_primitive_attr_t attr, vyxl_scratchpad_mode_t mode) {
    if (attr == nullptr
            || (mode != vyxl_scratchpad_mode_library
                    && mode != vyxl_scratchpad_mode_user))
        return vyxl_invalid_arguments;
    attr->attr.scratchpad_mode = mode;
    return vyxl_success;
}

// The three outputs are optional, and null skips one. The returned pointer belongs to the
// attribute and may dangle once the scales are set again. For runtime scales count can be 16 while
// one float is readable, so check for the placeholder before reading more.
VYXL_API vyxl_status_t vyxl_primitive_attr_get_output_scales(
        const_vyxl_primitive_attr_t attr, vyxl_dim_t *count, int *mask,
        const float **scales) {
    if (attr == nullptr) return vyxl_invalid_arguments;
    const scales_t &s = attr->attr.output_scales;
    if (count) *count = s.count;
    if (mask) *mask = s.mask;
    if (scales) *scales = s.values.data();
    return vyxl_success;
}

VYXL_API vyxl_status_t vyxl_primitive_attr_set_output_scales(
        vyxl_primitive_attr_t attr, vyxl_dim_t count, int mask,
        const float *scales) {
    return guarded([&]() -> status_t {
        if (attr == nullptr) return vyxl_invalid_arguments;
        return make_scales(attr->attr.output_scales, count, mask, scales);
    });
}

VYXL_API vyxl_status_t vyxl_primitive_attr_get_scales(vyxl_primitive_attr_t attr,
        int arg, vyxl_dim_t *count, int *mask, const float **scales) {
    if (attr == nullptr || !is_scales_arg(arg)) return vyxl_invalid_arguments;
    // Uses find and not operator[], so that asking for an argument with no scales reports the
    // default without adding an entry, which would alter the key.
    auto it = attr->attr.scales.find(arg);
    const scales_t &s
            = it == attr->attr.scales.end() ? default_scales() : it->second;
    if (count) *count = s.count;
    if (mask) *mask = s.mask;
    if (scales) *scales = s.values.data();
    return vyxl_success;
}

VYXL_API vyxl_status_t vyxl_primitive_attr_set_scales(vyxl_primitive_attr_t attr,
        int arg, vyxl_dim_t count, int mask, const float *scales) {
    return guarded([&]() -> status_t {
        if (attr == nullptr || !is_scales_arg(arg)) return vyxl_invalid_arguments;
        scales_t s;
        // Built in a local first: indexing the map creates an entry, and a rejected call must not
        // leave one behind.
        VYXL_CHECK(make_scales(s, count, mask, scales));
        attr->attr.scales[arg] = s;
        return vyxl_success;
    });
}

VYXL_API vyxl_status_t vyxl_primitive_attr_get_zero_points(
        const_vyxl_primitive_attr_t attr, int arg, vyxl_dim_t *count,
        int *mask, const int32_t **zero_points) {
    if (attr == nullptr || !is_zero_points_arg(arg))
        return vyxl_invalid_arguments;
    auto it = attr->attr.zero_points.find(arg);
    const zero_points_t &z = it == attr->attr.zero_points.end()
            ? default_zero_points()
            : it->second;
    if (count) *count = z.count;
    if (mask) *mask = z.mask;
    if (zero_points) *zero_points = z.values.data();
    return vyxl_success;
}

VYXL_API vyxl_status_t vyxl_primitive_attr_set_zero_points(
        vyxl_primitive_attr_t attr, int arg, vyxl_dim_t count, int mask,
        const int32_t *zero_points) {
    return guarded([&]() -> status_t {
        // The argument checks come first because the code below reads zero_points[0]
        // unconditionally and relies on count being at least 1.
        if (attr == nullptr || !is_zero_points_arg(arg) || count <= 0
                || count_too_large(count) || mask < 0 || zero_points == nullptr)
            return vyxl_invalid_arguments;
        zero_points_t z;
        z.mask = mask;
        // The first value alone is compared with the placeholder, as for scales, and the caller's
        // count is kept beside the one stored value.
        if (zero_points[0] == VYXL_RUNTIME_S32_VAL) {
            z.runtime = true;
            z.count = count;
            z.values = {zero_points[0]};
        } else {
            // A common zero point is stored once: count 4 with mask 0 reads one integer and
            // reports a count of 1.
            dim_t n = mask == 0 ? 1 : count;
            z.values.assign(zero_points, zero_points + n);
            z.count = n;
        }
        attr->attr.zero_points[arg] = z;
        return vyxl_success;
    });
}

// Returns a view and not a copy. The cast works because vyxl_post_ops wraps the chain alone and is
// standard-layout, so both have the same address. The view ends with the attribute, changes with
// vyxl_primitive_attr_set_post_ops and must not be destroyed.
VYXL_API vyxl_status_t vyxl_primitive_attr_get_post_ops(
        const_vyxl_primitive_attr_t attr, const_vyxl_post_ops_t *post_ops) {
    if (attr == nullptr || post_ops == nullptr) return vyxl_invalid_arguments;
    *post_ops = reinterpret_cast<const_vyxl_post_ops_t>(&attr->attr.post_ops);
    return vyxl_success;
}

VYXL_API vyxl_status_t vyxl_primitive_attr_set_post_ops(
        vyxl_primitive_attr_t attr, const_vyxl_post_ops_t post_ops) {
    return guarded([&]() -> status_t {
        if (attr == nullptr || post_ops == nullptr) return vyxl_invalid_arguments;
        // Copies the chain, so later appends to the caller's chain don't reach the attribute, and
        // the caller still has to destroy its own.
        attr->attr.post_ops = post_ops->ops;
        return vyxl_success;
    });
}

VYXL_API vyxl_status_t vyxl_primitive_attr_set_rnn_data_qparams(
        vyxl_primitive_attr_t attr, const float scale, const float shift) {
    if (attr == nullptr) return vyxl_invalid_arguments;
    // The flag, not the values, marks this as used: even scale 1 with shift 0 then counts as a
    // feature that an implementation has to accept.
    attr->attr.rnn_data_qparams.set = true;
    attr->attr.rnn_data_qparams.scale = scale;
    attr->attr.rnn_data_qparams.shift = shift;
    return vyxl_success;
}

VYXL_API vyxl_status_t vyxl_primitive_attr_set_rnn_weights_qparams(
        vyxl_primitive_attr_t attr, vyxl_dim_t count, int mask,
        const float *scales) {
    return guarded([&]() -> status_t {
        if (attr == nullptr || count <= 0 || count_too_large(count) || mask < 0
                || scales == nullptr)
            return vyxl_invalid_arguments;
        // No runtime placeholder is looked for here, so the values are stored as given. The count
        // again follows the vector, giving 1 for mask 0.
        auto &q = attr->attr.rnn_weights_qparams;
        q.set = true;
        q.mask = mask;
        q.scales = read_values(count, mask, scales);
        q.count = (dim_t)q.scales.size();
        return vyxl_success;
    });
}

VYXL_API vyxl_status_t vyxl_post_ops_create(vyxl_post_ops_t *post_ops) {
    if (post_ops == nullptr) return vyxl_invalid_arguments;
    *post_ops = new (std::nothrow) vyxl_post_ops();
    return *post_ops ? vyxl_success : vyxl_out_of_memory;
}

// For chains from vyxl_post_ops_create; null is accepted.
VYXL_API vyxl_status_t vyxl_post_ops_destroy(vyxl_post_ops_t post_ops) {
    delete post_ops;
    return vyxl_success;
}

// Gives -1 for a null chain, which keeps it apart from an empty one with length 0.
VYXL_API int vyxl_post_ops_len(const_vyxl_post_ops_t post_ops) {
    return post_ops ? post_ops->ops.len() : -1;
}

// Has no status to return, so a bad handle or index shows as the undefined kind. A fused depthwise
// entry reports convolution.
VYXL_API vyxl_primitive_kind_t vyxl_post_ops_get_kind(
        const_vyxl_post_ops_t post_ops, int index) {
    if (post_ops == nullptr || index < 0 || index >= post_ops->ops.len())
        return vyxl_undefined_primitive;
    return (vyxl_primitive_kind_t)post_ops->ops.entries[index].kind;
}

VYXL_API vyxl_status_t vyxl_post_ops_append_sum(
        vyxl_post_ops_t post_ops, float scale) {
    // Undefined means that no separate type was requested. The wrapper needs no guard of its own
    // since v2 has one.
    return vyxl_post_ops_append_sum_v2(post_ops, scale, vyxl_data_type_undef);
}

VYXL_API vyxl_status_t vyxl_post_ops_append_sum_v2(
        vyxl_post_ops_t post_ops, float scale, vyxl_data_type_t data_type) {
    return guarded([&]() -> status_t {
        if (post_ops == nullptr || !is_data_type(data_type))
            return vyxl_invalid_arguments;
        post_op_t e;
        e.kind = vyxl_sum;
        e.sum.scale = scale;
        e.sum.dt = data_type;
        // Appending puts the entry last, and the chain's order is the order of its indices. Growth
        // may move the entries, which invalidates pointers taken from the chain earlier.
        post_ops->ops.entries.push_back(e);
        return vyxl_success;
    });
}

VYXL_API vyxl_status_t vyxl_post_ops_get_params_sum(
        const_vyxl_post_ops_t post_ops, int index, float *scale) {
    return vyxl_post_ops_get_params_sum_v2(post_ops, index, scale, nullptr);
}

VYXL_API vyxl_status_t vyxl_post_ops_get_params_sum_v2(
        const_vyxl_post_ops_t post_ops, int index, float *scale,
        vyxl_data_type_t *data_type) {
    const post_op_t *e = entry(post_ops, index, vyxl_sum);
    if (e == nullptr) return vyxl_invalid_arguments;
    if (scale) *scale = e->sum.scale;
    if (data_type) *data_type = (vyxl_data_type_t)e->sum.dt;
    return vyxl_success;
}

VYXL_API vyxl_status_t vyxl_post_ops_append_eltwise(vyxl_post_ops_t post_ops,
        float scale, vyxl_alg_kind_t alg_kind, float alpha, float beta) {
    return guarded([&]() -> status_t {
        // Checks the algorithm family and nothing more: alpha and beta are stored unchecked, and
        // the kinds that compute a derivative from the result are admitted too.
        if (post_ops == nullptr || !is_eltwise_alg(alg_kind))
            return vyxl_invalid_arguments;
        post_op_t e;
        e.kind = vyxl_eltwise;
        e.eltwise.scale = scale;
        e.eltwise.alg = alg_kind;
        e.eltwise.alpha = alpha;
        e.eltwise.beta = beta;
        post_ops->ops.entries.push_back(e);
        return vyxl_success;
    });
}

VYXL_API vyxl_status_t vyxl_post_ops_get_params_eltwise(
        const_vyxl_post_ops_t post_ops, int index, float *scale,
        vyxl_alg_kind_t *alg_kind, float *alpha, float *beta) {
    const post_op_t *e = entry(post_ops, index, vyxl_eltwise);
    if (e == nullptr) return vyxl_invalid_arguments;
    if (scale) *scale = e->eltwise.scale;
    if (alg_kind) *alg_kind = (vyxl_alg_kind_t)e->eltwise.alg;
    if (alpha) *alpha = e->eltwise.alpha;
    if (beta) *beta = e->eltwise.beta;
    return vyxl_success;
}

VYXL_API vyxl_status_t vyxl_post_ops_append_dw_k3s1p1(vyxl_post_ops_t post_ops,
        vyxl_data_type_t weights_data_type, vyxl_data_type_t bias_data_type,
        vyxl_data_type_t dst_data_type, vyxl_dim_t count, int mask,
        const float *scales) {
    return guarded([&]() -> status_t {
        // The literal 1 is the stride, which is what separates this entry from that of the k3s2p1
        // function.
        return append_dw(post_ops, 1, weights_data_type, bias_data_type,
                dst_data_type, count, mask, scales);
    });
}

VYXL_API vyxl_status_t vyxl_post_ops_get_params_dw_k3s1p1(
        const_vyxl_post_ops_t post_ops, int index,
        vyxl_data_type_t *weights_data_type, vyxl_data_type_t *bias_data_type,
        vyxl_data_type_t *dst_data_type, vyxl_dim_t *count, int *mask,
        const float **scales) {
    return get_dw(post_ops, index, 1, weights_data_type, bias_data_type,
            dst_data_type, count, mask, scales);
}

VYXL_API vyxl_status_t vyxl_post_ops_append_dw_k3s2p1(vyxl_post_ops_t post_ops,
        vyxl_data_type_t weights_data_type, vyxl_data_type_t bias_data_type,
        vyxl_data_type_t dst_data_type, vyxl_dim_t count, int mask,
        const float *scales) {
    return guarded([&]() -> status_t {
        return append_dw(post_ops, 2, weights_data_type, bias_data_type,
                dst_data_type, count, mask, scales);
    });
}

VYXL_API vyxl_status_t vyxl_post_ops_get_params_dw_k3s2p1(
        const_vyxl_post_ops_t post_ops, int index,
        vyxl_data_type_t *weights_data_type, vyxl_data_type_t *bias_data_type,
        vyxl_data_type_t *dst_data_type, vyxl_dim_t *count, int *mask,
        const float **scales) {
    // Stride 2 here must match the value that the corresponding append function stores.
    return get_dw(post_ops, index, 2, weights_data_type, bias_data_type,
            dst_data_type, count, mask, scales);
}

VYXL_API vyxl_status_t vyxl_post_ops_append_binary(vyxl_post_ops_t post_ops,
        vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *src1_desc) {
    return guarded([&]() -> status_t {
        // Validity is tested before md_canonical is applied below, so no malformed descriptor
        // reaches the conversion or the chain.
        if (post_ops == nullptr || src1_desc == nullptr || !is_binary_alg(alg_kind)
                || !md_valid(*src1_desc))
            return vyxl_invalid_arguments;
        post_op_t e;
        e.kind = vyxl_binary;
        e.binary.alg = alg_kind;
        // Stored in canonical form because the key takes its raw bytes. The getter therefore
        // returns this form, which need not match the caller's record byte for byte.
        e.binary.src1_desc = md_canonical(*src1_desc);
        post_ops->ops.entries.push_back(e);
        return vyxl_success;
    });
}

VYXL_API vyxl_status_t vyxl_post_ops_get_params_binary(
        const_vyxl_post_ops_t post_ops, int index, vyxl_alg_kind_t *alg_kind,
        const vyxl_memory_desc_t **src1_desc) {
    const post_op_t *e = entry(post_ops, index, vyxl_binary);
    if (e == nullptr) return vyxl_invalid_arguments;
    if (alg_kind) *alg_kind = (vyxl_alg_kind_t)e->binary.alg;
    // Points into the chain, so it may dangle after the next append and does so once the chain is
    // destroyed.
    if (src1_desc) *src1_desc = &e->binary.src1_desc;
    return vyxl_success;
}

} // extern "C"

namespace vyxl {
namespace impl {

// Sets parameters for testing recurrent cells. Zero gate scales with a null pointer is valid and
// stores an empty list. The set flag goes up in either case, so the attribute gains a feature bit
// that attr_check refuses unless the implementation accepts it.
VYXL_API vyxl_status_t set_rnn_test_mode(vyxl_primitive_attr_t attr,
        const float *gate_scales, int n_gate_scales, float cell_scale) {
    return guarded([&]() -> status_t {
        if (attr == nullptr || n_gate_scales < 0
                || (n_gate_scales > 0 && gate_scales == nullptr))
            return vyxl_invalid_arguments;
        auto &t = attr->attr.rnn_test_mode;
        t.set = true;
        t.gate_scales.assign(gate_scales, gate_scales + n_gate_scales);
        t.cell_scale = cell_scale;
        return vyxl_success;
    });
}

} // namespace impl
} // namespace vyxl
