// The primitive-descriptor base: argument descriptors, the kind queries
// with their indices, the scratchpad report, the cache key; and the
// execution context.
#include "primitive_desc.hpp"

#include "md_canonical.hpp"

namespace vyxl {
namespace lib {

namespace {

// Holds what a chosen implementation reports about itself and the lookups made while it executes.
// A pd fills its argument map through add_arg, add_binary_post_op_args and set_scratchpad_size,
// and that map then answers the descriptor queries, the input and output counts and part of the
// cache key. A descriptor lookup that misses gives the zero descriptor, not null. At execution,
// exec_ctx_t maps argument numbers to memories, and exec_output_scales and exec_zero_points choose
// between the attribute's static values and those memories.
bool is_norm(int kind) {
    return kind == vyxl_batch_normalization
            || kind == vyxl_layer_normalization;
}

// Appends the raw bytes of v. The width is fixed, so numbers in the key need no separator between
// them.
void put_int(std::string &s, int64_t v) {
    s.append(reinterpret_cast<const char *>(&v), sizeof(v));
}

} // namespace

// Both pointers may be null: op_desc_ then stays all zero, as its constructor leaves it, and attr_
// stays default. The records are copied, so the caller's need not outlive the pd.
pd_t::pd_t(int kind, const op_desc_t *od, const attr_t *attr,
        const vyxl_engine &engine)
    : kind_(kind), engine_(engine) {
    if (od) op_desc_ = *od;
    if (attr) attr_ = *attr;
    // The automatic convolution algorithm always resolves to direct, and
    // the descriptor the pd reports holds the resolved algorithm.
    if (kind_ == vyxl_convolution
            && op_desc_.conv.alg_kind == vyxl_convolution_auto)
        op_desc_.conv.alg_kind = vyxl_convolution_direct;
}

bool pd_t::kind_has_prop() const {
    return kind_ != vyxl_reorder && kind_ != vyxl_sum && kind_ != vyxl_concat;
}

// The pointer leads into args_, so it holds only while the pd lives and the entry stays
// registered.
const md_t *pd_t::arg_md(int arg) const {
    auto it = args_.find(arg);
    return it == args_.end() ? &zero_md() : &it->second.first;
}

arg_usage_t pd_t::arg_usage(int arg) const {
    auto it = args_.find(arg);
    return it == args_.end() ? arg_usage_t::unused : it->second.second;
}

// Translates a query and index into an argument number, then looks that up with arg_md. An index
// without a meaning leaves arg at -1 and ends as the zero descriptor, as does an argument that was
// not registered.
const md_t *pd_t::query_md(int what, int index) const {
    // RNN weights are listed in index order: index 2 is the bias, which other kinds have at index
    // 1.
    static const int rnn_weights[] = {VYXL_ARG_WEIGHTS_LAYER,
            VYXL_ARG_WEIGHTS_ITER, VYXL_ARG_BIAS, VYXL_ARG_WEIGHTS_PEEPHOLE,
            VYXL_ARG_WEIGHTS_PROJECTION};
    static const int rnn_diff_weights[] = {VYXL_ARG_DIFF_WEIGHTS_LAYER,
            VYXL_ARG_DIFF_WEIGHTS_ITER, VYXL_ARG_DIFF_BIAS,
            VYXL_ARG_DIFF_WEIGHTS_PEEPHOLE, VYXL_ARG_DIFF_WEIGHTS_PROJECTION};
    const bool rnn = kind_ == vyxl_rnn;
    // The tests below bound the index only from above; -1 would read before the start of
    // rnn_weights.
    if (index < 0) return &zero_md();
    // Normalization statistics are sources under global statistics and
    // destinations of forward training: indices 1 and 2 of either kind.
    auto stat = [&](arg_usage_t usage) {
        if (!is_norm(kind_) || (index != 1 && index != 2)) return -1;
        int arg = index == 1 ? VYXL_ARG_MEAN : VYXL_ARG_VARIANCE;
        // A statistic answers on one side only: a mean registered as input is source 1, while
        // destination 1 gives the zero descriptor.
        return arg_usage(arg) == usage ? arg : -1;
    };
    int arg = -1;
    switch (what) {
        case vyxl_query_src_md:
            // The sources are numbered upwards from VYXL_ARG_MULTIPLE_SRC, so source 2 of a sum is
            // that number plus 2.
            if (kind_ == vyxl_sum || kind_ == vyxl_concat)
                arg = VYXL_ARG_MULTIPLE_SRC + index;
            else if (rnn)
                arg = index < 3 ? VYXL_ARG_SRC_LAYER + index : -1;
            else if (index == 0)
                arg = VYXL_ARG_SRC;
            else if (kind_ == vyxl_binary && index == 1)
                arg = VYXL_ARG_SRC_1;
            else
                arg = stat(arg_usage_t::input);
            break;
        case vyxl_query_diff_src_md:
            if (rnn)
                arg = index < 3 ? VYXL_ARG_DIFF_SRC_LAYER + index : -1;
            else if (index == 0)
                arg = VYXL_ARG_DIFF_SRC;
            break;
        case vyxl_query_weights_md:
            if (rnn)
                arg = index < 5 ? rnn_weights[index] : -1;
            else if (index < 2)
                arg = index == 0 ? VYXL_ARG_WEIGHTS : VYXL_ARG_BIAS;
            break;
        case vyxl_query_diff_weights_md:
            if (rnn)
                arg = index < 5 ? rnn_diff_weights[index] : -1;
            else if (index < 2)
                arg = index == 0 ? VYXL_ARG_DIFF_WEIGHTS : VYXL_ARG_DIFF_BIAS;
            break;
        case vyxl_query_dst_md:
            if (rnn)
                arg = index < 3 ? VYXL_ARG_DST_LAYER + index : -1;
            else if (index == 0)
                arg = VYXL_ARG_DST;
            else
                arg = stat(arg_usage_t::output);
            break;
        case vyxl_query_diff_dst_md:
            if (rnn)
                arg = index < 3 ? VYXL_ARG_DIFF_DST_LAYER + index : -1;
            else if (index == 0)
                arg = VYXL_ARG_DIFF_DST;
            break;
        case vyxl_query_workspace_md:
            if (index == 0) arg = VYXL_ARG_WORKSPACE;
            break;
        case vyxl_query_scratchpad_md:
            if (index == 0) arg = VYXL_ARG_SCRATCHPAD;
            break;
        default: break;
    }
    return arg < 0 ? &zero_md() : arg_md(arg);
}

// A user-mode scratchpad is registered as an input but is not counted. Binary post-op sources are
// counted; descriptors with zero dimensions are not.
int pd_t::n_inputs() const {
    int n = 0;
    for (const auto &a : args_)
        n += a.first != VYXL_ARG_SCRATCHPAD
                && a.second.second == arg_usage_t::input
                && a.second.first.ndims > 0;
    return n;
}

int pd_t::n_outputs() const {
    int n = 0;
    for (const auto &a : args_)
        n += a.second.second == arg_usage_t::output
                && a.second.first.ndims > 0;
    return n;
}

// The parts go in a fixed order and args_ is sorted by argument number, so the order of
// registration does not affect the key.
std::string pd_t::key() const {
    std::string k;
    put_int(k, kind_);
    k += name();
    // Ends the name, whose length varies, so that its characters cannot run into the bytes of the
    // engine kind.
    k += '\0';
    put_int(k, engine_.kind);
    put_int(k, (int64_t)engine_.index);
    // Takes only the bytes of this kind's record, not the whole union; reorder, sum and concat add
    // nothing here.
    k.append(reinterpret_cast<const char *>(&op_desc_), op_desc_size(kind_));
    k += attr_.key();
    for (const auto &a : args_) {
        put_int(k, a.first);
        put_int(k, (int64_t)a.second.second);
        // The key is compared byte by byte, so differences that md_canonical evens out would
        // otherwise give one primitive two cache entries.
        md_t md = md_canonical(a.second.first);
        k.append(reinterpret_cast<const char *>(&md), sizeof(md));
    }
    // Without this, sums with scales {1, 1} and {1, 2} over the same descriptors would share one
    // cached primitive.
    k += extra_key();
    return k;
}

// A second call for the same argument replaces both its descriptor and its usage.
void pd_t::add_arg(int arg, const md_t &md, arg_usage_t usage) {
    args_[arg] = {md, usage};
}

// The argument number comes from the position among all post-ops: with an eltwise at 0 and a
// binary at 1, the binary's source is binary_post_op_arg(1).
void pd_t::add_binary_post_op_args() {
    const post_ops_t &po = attr_.post_ops;
    for (int i = 0; i < po.len(); ++i)
        if (po.entries[i].kind == vyxl_binary)
            add_arg(binary_post_op_arg(i), po.entries[i].binary.src1_desc,
                    arg_usage_t::input);
}

void pd_t::set_scratchpad_size(size_t bytes) {
    scratchpad_size_ = bytes;
    // Erased first, so that a later call with 0 bytes leaves no stale argument behind.
    args_.erase(VYXL_ARG_SCRATCHPAD);
    if (bytes > 0 && attr_.scratchpad_mode == vyxl_scratchpad_mode_user) {
        md_t md = zero_md();
        const dim_t dims[1] = {(dim_t)bytes};
        md_init_by_tag(md, 1, dims, vyxl_u8, vyxl_a);
        args_[VYXL_ARG_SCRATCHPAD] = {md, arg_usage_t::input};
    }
}

vyxl_memory *exec_ctx_t::memory(int arg) const {
    auto it = args_.find(arg);
    return it == args_.end() ? nullptr : it->second;
}

// Null means either that no memory was given or that the memory has no handle.
void *exec_ctx_t::data(int arg) const {
    vyxl_memory *m = memory(arg);
    return m ? m->handle : nullptr;
}

const md_t *exec_ctx_t::memory_md(int arg) const {
    vyxl_memory *m = memory(arg);
    return m ? &m->md : nullptr;
}

// A descriptor with zero dimensions counts as no elements, the same answer as for a missing
// memory, so callers need one test.
dim_t exec_ctx_t::memory_nelems(int arg) const {
    const md_t *md = memory_md(arg);
    return md == nullptr || md->ndims == 0 ? 0 : md_nelems(*md);
}

status_t exec_output_scales(
        const attr_t &attr, const exec_ctx_t &ctx, std::vector<float> &out) {
    // Cleared before any return, so a reused vector cannot carry over the scales of an earlier
    // execution.
    out.clear();
    const scales_t &os = attr.output_scales;
    if (os.is_default()) return vyxl_success;
    if (!os.runtime) {
        out = os.values;
        return vyxl_success;
    }
    const float *v = ctx.data_as<const float>(VYXL_ARG_ATTR_OUTPUT_SCALES);
    const dim_t n = ctx.memory_nelems(VYXL_ARG_ATTR_OUTPUT_SCALES);
    // An empty vector means default scales, so a missing memory must be an error and not an empty
    // result.
    if (v == nullptr || n <= 0) return vyxl_invalid_arguments;
    out.assign(v, v + n);
    return vyxl_success;
}

status_t exec_zero_points(const attr_t &attr, const exec_ctx_t &ctx,
        int arg, std::vector<int32_t> &out) {
    out.clear();
    auto it = attr.zero_points.find(arg);
    // An argument without an entry is treated like one whose zero points are default: success with
    // an empty vector.
    if (it == attr.zero_points.end() || it->second.is_default())
        return vyxl_success;
    if (!it->second.runtime) {
        out = it->second.values;
        return vyxl_success;
    }
    // Each argument has its own run-time memory: for argument 17 the number is 4096 | 17 = 4113.
    const int rt_arg = VYXL_ARG_ATTR_ZERO_POINTS | arg;
    const int32_t *v = ctx.data_as<const int32_t>(rt_arg);
    const dim_t n = ctx.memory_nelems(rt_arg);
    if (v == nullptr || n <= 0) return vyxl_invalid_arguments;
    out.assign(v, v + n);
    return vyxl_success;
}

} // namespace lib
} // namespace vyxl
