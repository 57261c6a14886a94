// The operation-descriptor initialisers: each checks the shapes, the
// propagation kind and the algorithm (2 when they do not fit), refuses
// run-time dimensions in its descriptors with 3 (matmul aside), and fills a
// zeroed record with canonical copies of the memory descriptors.
#include <initializer_list>

#include "md_canonical.hpp"
#include "memory_desc.hpp"

namespace vyxl {
namespace lib {
namespace {

// Turns caller-supplied memory descriptors and parameters into one flat record describing an
// operation, or refuses them with a status. The exported C functions fix the primitive kind and,
// for backward passes, usually the direction, put null where a variant lacks an operand, and hand
// over to a shared routine for the family; eltwise, binary and matmul do the work in place. A
// routine tests pointers first, since later steps dereference them, then operands and shapes, then
// clears the record and writes its members. Nothing outlives a call except the caller's record,
// and what is stored there is built from the descriptors, so the record keeps no pointer to an
// operand.
const vyxl_status_t ok = vyxl_success;
const vyxl_status_t bad = vyxl_invalid_arguments;
const vyxl_status_t unimpl = vyxl_unimplemented;

// T is deduced as the record type, so sizeof covers the whole record and not a pointer. The
// byte-wise clear needs a T without constructors or virtual functions. Initialisers rely on it for
// members they never write, such as the strides beyond the last spatial dimension.
template <typename T>
void zero(T *d) {
    std::memset(static_cast<void *>(d), 0, sizeof(*d));
}

// An absent optional operand: no pointer, or a descriptor of no dimension
// (the all-zero one, or an empty one that kept its data type).
bool absent(const md_t *md) {
    // The pointer test must stay first, because the second half dereferences it. A negative ndims
    // does not count as absent, so such a descriptor goes on to the checks and is refused there.
    return md == nullptr || md->ndims == 0;
}

// Used for operands that may be missing, so that md_canonical is reached only with a non-null
// pointer and a non-zero ndims. The record then holds the zero descriptor, which absent()
// recognises when the record is read back.
md_t or_zero(const md_t *md) {
    return absent(md) ? zero_md() : md_canonical(*md);
}

// A range test on the enumerators from f16 to u8. The undefined type falls outside it, which is
// the difference from sane(): an operand that takes part in the computation must have a real type,
// while an empty one need not.
bool valid_dt(int dt) {
    return dt >= vyxl_f16 && dt <= vyxl_u8;
}

// Sound enough to be looked at: ndims in range, a known data type and a
// known format kind.
bool sane(const md_t &md) {
    // The undefined data type and format kind are allowed because an absent operand may be the
    // all-zero descriptor and must still pass check_operands. Format kinds numbered above
    // vyxl_blocked are refused. The bound on ndims has to hold before a loop indexes dims by it.
    return md.ndims >= 0 && md.ndims <= VYXL_MAX_NDIMS
            && md.data_type >= vyxl_data_type_undef && md.data_type <= vyxl_u8
            && md.format_kind >= vyxl_format_kind_undef
            && md.format_kind <= vyxl_blocked;
}

// A tensor operand: sound, at least one dimension, no negative size.
bool tensor_ok(const md_t &md) {
    // sane() runs first so that ndims is known to be in range before the loop below uses it.
    if (!sane(md) || md.ndims == 0 || !valid_dt(md.data_type)) return false;
    // A negative size passes only when it is the run-time marker. A size of 0 passes too, so empty
    // tensors are accepted here and the callers must cope with zero extents, as the resampling
    // factors do.
    for (int d = 0; d < md.ndims; ++d)
        if (md.dims[d] < 0 && !is_runtime(md.dims[d])) return false;
    return true;
}

// The second bound on d keeps the walk inside dims even for a descriptor whose ndims was not
// checked beforehand.
bool runtime_dims(const md_t &md) {
    for (int d = 0; d < md.ndims && d < VYXL_MAX_NDIMS; ++d)
        if (is_runtime(md.dims[d])) return true;
    return false;
}

// 2 when any present operand is malformed, else 3 when any carries a
// run-time dimension, else 0.
status_t check_operands(std::initializer_list<const md_t *> mds) {
    // Two separate passes give malformed operands priority: with a run-time size in the first
    // operand and a bad ndims in the last, the answer is still 2. A single merged loop would
    // answer 3. Null entries are skipped, so optional operands can be listed as they come.
    for (const md_t *md : mds)
        if (md && !sane(*md)) return bad;
    // Reached once the listed operands have passed sane(). Initialisers that call this function
    // can afterwards treat the sizes as plain numbers in their arithmetic.
    for (const md_t *md : mds)
        if (md && runtime_dims(*md)) return unimpl;
    return ok;
}

// Compares shape alone: data types and layouts may differ between the two. The ndims test comes
// first so that the loop reads the same number of sizes from both.
bool same_dims(const md_t &a, const md_t &b) {
    if (a.ndims != b.ndims) return false;
    for (int d = 0; d < a.ndims; ++d)
        if (a.dims[d] != b.dims[d]) return false;
    return true;
}

// The exported forward functions take the propagation kind from the caller and use this to keep
// backward kinds out; the shared routines behind them choose members by that kind.
bool is_fwd(int prop) {
    return prop == vyxl_forward_training || prop == vyxl_forward_inference;
}

// A single u8 by s8 product can reach 255 * -128 = -32640, which no 8-bit type holds, so 8-bit
// integer sources accumulate in s32. Every other source type, the 32-bit integer included, gets
// f32.
int accum_dt(int src_dt) {
    return (src_dt == vyxl_s8 || src_dt == vyxl_u8) ? vyxl_s32 : vyxl_f32;
}

// The null argument stands for the strides, which asks for the default dense layout. The result is
// used for descriptors the caller does not supply, such as statistics and scale-shift, with sizes
// taken from an operand that has already passed tensor_ok.
md_t plain_md(int ndims, const dim_t *dims, int dt) {
    md_t md = zero_md();
    md_init_by_strides(md, ndims, dims, dt, nullptr);
    return md;
}

// An explicit list: an algorithm missing from it is refused with 2 by both eltwise initialisers,
// so a new one has to be added here. The use_dst_for_bwd variants are accepted in the forward
// direction as well as the backward one.
bool is_eltwise_alg(int alg) {
    switch (alg) {
        case vyxl_eltwise_relu: case vyxl_eltwise_tanh: case vyxl_eltwise_elu:
        case vyxl_eltwise_square: case vyxl_eltwise_abs: case vyxl_eltwise_sqrt:
        case vyxl_eltwise_linear: case vyxl_eltwise_bounded_relu:
        case vyxl_eltwise_soft_relu: case vyxl_eltwise_logistic:
        case vyxl_eltwise_exp: case vyxl_eltwise_gelu_tanh:
        case vyxl_eltwise_swish: case vyxl_eltwise_log: case vyxl_eltwise_clip:
        case vyxl_eltwise_pow: case vyxl_eltwise_gelu_erf:
        case vyxl_eltwise_round: case vyxl_eltwise_relu_use_dst_for_bwd:
        case vyxl_eltwise_tanh_use_dst_for_bwd:
        case vyxl_eltwise_elu_use_dst_for_bwd:
        case vyxl_eltwise_sqrt_use_dst_for_bwd:
        case vyxl_eltwise_logistic_use_dst_for_bwd:
        case vyxl_eltwise_exp_use_dst_for_bwd: return true;
        default: return false;
    }
}

// ---------------------------------------------------------- convolution
// One routine for both convolution and deconvolution in all three
// directions. `src` and `dst` are the data operands in the forward sense
// (diff_src and diff_dst for backward data); `wei` the (diff) weights.
status_t conv_init(vyxl_convolution_desc_t *cd, int kind, int prop, int alg,
        const md_t *src, const md_t *wei, const md_t *bias, const md_t *dst,
        const dim_t *strides, const dim_t *dilates, const dim_t *pl,
        const dim_t *pr) {
    // bias, dilates and pr are left out of this test because null has a meaning for them: no bias,
    // no dilation, and right padding equal to the left.
    if (!cd || !src || !wei || !dst || !strides || !pl) return bad;
    if (!pr) pr = pl;
    // Runs before the algorithm test, so a run-time dimension gives 3 even when the algorithm
    // would be refused. A null bias is skipped by the callee.
    VYXL_CHECK(check_operands({src, wei, bias, dst}));

    // The two kinds have separate algorithm enumerators, and vyxl_convolution_auto is accepted for
    // convolution only. Passing a convolution algorithm to a deconvolution is therefore refused,
    // and the reverse too.
    bool alg_ok = kind == vyxl_convolution
            ? (alg == vyxl_convolution_direct || alg == vyxl_convolution_winograd
                    || alg == vyxl_convolution_auto)
            : (alg == vyxl_deconvolution_direct
                    || alg == vyxl_deconvolution_winograd);
    if (!alg_ok) return bad;
    if (!tensor_ok(*src) || !tensor_ok(*wei) || !tensor_ok(*dst)) return bad;

    // The first two dimensions are batch and channels, so 3 to 5 dimensions mean one to three
    // spatial ones.
    const int nd = src->ndims;
    if (nd < 3 || nd > 5 || dst->ndims != nd) return bad;
    // Grouping is recognised by rank alone: weights with one dimension more than the data carry
    // the group count in front. For 4-dimensional data, 5-dimensional weights are grouped and
    // 4-dimensional ones are not.
    const bool groups = wei->ndims == nd + 1;
    if (!groups && wei->ndims != nd) return bad;
    // Offset of the output-channel dimension in the weights. The later indices are built on it, so
    // one set of expressions serves grouped and plain weights.
    const int w0 = groups ? 1 : 0;
    const dim_t G = groups ? wei->dims[0] : 1;
    const dim_t MB = src->dims[0], IC = src->dims[1], OC = dst->dims[1];
    if (dst->dims[0] != MB) return bad;
    // The test for a positive G has to come first, since the remainders divide by it.
    if (G <= 0 || IC % G != 0 || OC % G != 0) return bad;
    // Weights hold channels per group, output channels first, for deconvolution as well. With G =
    // 2, IC = 4 and OC = 6 they must start 2 x 3 x 2, because 3 * 2 = 6 and 2 * 2 = 4.
    if (wei->dims[w0] * G != OC || wei->dims[w0 + 1] * G != IC) return bad;

    const bool with_bias = !absent(bias);
    // An empty descriptor counts as no bias, so it is accepted even for backward by data. A real
    // bias is refused there, because that direction has no member to store it in; otherwise it is
    // a vector with one entry per output channel over the groups together.
    if (with_bias) {
        if (prop == vyxl_backward_data) return bad;
        if (!tensor_ok(*bias) || bias->ndims != 1 || bias->dims[0] != OC)
            return bad;
    }

    // Clearing comes before the spatial loop because the loop both checks and stores. A refusal
    // inside the loop leaves the record cleared and partly filled, while the refusals above leave
    // it untouched.
    zero(cd);
    const int sp = nd - 2;
    for (int i = 0; i < sp; ++i) {
        const dim_t in = src->dims[2 + i], out = dst->dims[2 + i];
        const dim_t k = wei->dims[w0 + 2 + i];
        // Dilation counts the gap between taps, so 0 means a dense kernel, and a null array means
        // 0 in each spatial dimension.
        const dim_t s = strides[i], d = dilates ? dilates[i] : 0;
        // Has to precede the arithmetic below, which divides by s and takes k - 1 as a count of
        // gaps.
        if (s <= 0 || d < 0 || k <= 0) return bad;
        // Span the dilated kernel covers in the input: 3 taps with d = 1 reach over (3 - 1) * 2 +
        // 1 = 5 positions.
        const dim_t ext = (k - 1) * (d + 1) + 1;
        // The destination size is not computed for the caller but must match exactly. A
        // convolution with in = 224, k = 7, s = 2 and padding 3 on both sides needs (224 - 7 + 6)
        // / 2 + 1 = 112, the division dropping the half. A deconvolution with in = 112, k = 4, s =
        // 2 and padding 1 needs 111 * 2 + 4 - 2 = 224.
        const dim_t expect = kind == vyxl_convolution
                ? (in - ext + pl[i] + pr[i]) / s + 1
                : (in - 1) * s + ext - pl[i] - pr[i];
        if (out != expect) return bad;
        cd->strides[i] = s;
        cd->dilates[i] = d;
        // Index 0 of padding is the leading side and index 1 the trailing side. When the caller
        // gave no pr, both receive the same numbers.
        cd->padding[0][i] = pl[i];
        cd->padding[1][i] = pr[i];
    }

    cd->primitive_kind = kind;
    cd->prop_kind = prop;
    cd->alg_kind = alg;
    // In backward by data src is the diff_src operand, so its type decides the accumulation type.
    cd->accum_data_type = accum_dt(src->data_type);
    // Each direction writes its own set of members and leaves the others zero, so a reader must
    // pick members by prop_kind. The default case is forward: conv_fwd has filtered the kind, and
    // the direct callers pass one of the two backward kinds.
    switch (prop) {
        case vyxl_backward_data:
            cd->diff_src_desc = md_canonical(*src);
            cd->weights_desc = md_canonical(*wei);
            cd->diff_dst_desc = md_canonical(*dst);
            break;
        case vyxl_backward_weights:
            cd->src_desc = md_canonical(*src);
            cd->diff_weights_desc = md_canonical(*wei);
            cd->diff_bias_desc = or_zero(bias);
            cd->diff_dst_desc = md_canonical(*dst);
            break;
        default:
            cd->src_desc = md_canonical(*src);
            cd->weights_desc = md_canonical(*wei);
            cd->bias_desc = or_zero(bias);
            cd->dst_desc = md_canonical(*dst);
            break;
    }
    return ok;
}

// Guards the one path where the propagation kind comes from outside. Without it a caller could
// pass a backward kind through a forward function and get a record with the diff members filled.
status_t conv_fwd(vyxl_convolution_desc_t *cd, int kind, int prop, int alg,
        const md_t *src, const md_t *wei, const md_t *bias, const md_t *dst,
        const dim_t *strides, const dim_t *dilates, const dim_t *pl,
        const dim_t *pr) {
    if (!is_fwd(prop)) return bad;
    return conv_init(
            cd, kind, prop, alg, src, wei, bias, dst, strides, dilates, pl, pr);
}

// -------------------------------------------------------------- pooling
status_t pool_init(vyxl_pooling_desc_t *pd, int prop, int alg, const md_t *src,
        const md_t *dst, const dim_t *strides, const dim_t *kernel,
        const dim_t *pl, const dim_t *pr) {
    // pr alone may be null; the next line then makes the padding symmetric.
    if (!pd || !src || !dst || !strides || !kernel || !pl) return bad;
    if (!pr) pr = pl;
    VYXL_CHECK(check_operands({src, dst}));
    if (alg != vyxl_pooling_max && alg != vyxl_pooling_avg_include_padding
            && alg != vyxl_pooling_avg_exclude_padding)
        return bad;
    if (!tensor_ok(*src) || !tensor_ok(*dst)) return bad;
    const int nd = src->ndims;
    if (nd < 3 || nd > 5 || dst->ndims != nd) return bad;
    // Pooling works inside each channel, so batch and channels must carry over unchanged.
    if (src->dims[0] != dst->dims[0] || src->dims[1] != dst->dims[1])
        return bad;
    // As in conv_init, the loop below checks and stores together, so the record has to be cleared
    // before it and is left partly filled when a spatial size does not fit.
    zero(pd);
    for (int i = 0; i < nd - 2; ++i) {
        const dim_t s = strides[i], k = kernel[i];
        if (s <= 0 || k <= 0) return bad;
        // Positions that do not fit a whole stride are dropped: in = 8, k = 3, s = 2 without
        // padding gives 5 / 2 + 1 = 3. A caller that rounds up and passes 4 is refused, and has to
        // add trailing padding instead: with pr = 1 the result is 6 / 2 + 1 = 4.
        if (dst->dims[2 + i] != (src->dims[2 + i] - k + pl[i] + pr[i]) / s + 1)
            return bad;
        pd->strides[i] = s;
        pd->kernel[i] = k;
        pd->padding[0][i] = pl[i];
        pd->padding[1][i] = pr[i];
    }
    pd->primitive_kind = vyxl_pooling;
    pd->prop_kind = prop;
    pd->alg_kind = alg;
    pd->accum_data_type = accum_dt(src->data_type);
    // The other branch is backward by data, the one kind vyxl_pooling_backward_desc_init passes.
    // In it src and dst hold the diff descriptors, checked above with the same forward formula.
    if (is_fwd(prop)) {
        pd->src_desc = md_canonical(*src);
        pd->dst_desc = md_canonical(*dst);
    } else {
        pd->diff_src_desc = md_canonical(*src);
        pd->diff_dst_desc = md_canonical(*dst);
    }
    return ok;
}

// -------------------------------------------------------- normalization
template <typename D>
status_t norm_init(D *d, int kind, int prop, const md_t *diff_data,
        const md_t *data, const md_t *stat, unsigned flags) {
    // diff_data and stat are not tested here: a null diff_data selects the forward direction and a
    // null stat asks for default statistics.
    if (!d || !data) return bad;
    const bool fwd = diff_data == nullptr;
    // The propagation kind must agree with the presence of diff_data. Both backward kinds are
    // accepted, and they lead to different records further down.
    if (fwd ? !is_fwd(prop)
            : (prop != vyxl_backward && prop != vyxl_backward_data))
        return bad;
    VYXL_CHECK(check_operands({data, diff_data, stat}));
    // Bits outside the three known flags are refused instead of being stored. The cast to unsigned
    // keeps the complement and the mask in unsigned arithmetic.
    if (flags & ~unsigned(vyxl_use_global_stats | vyxl_use_scaleshift
                    | vyxl_fuse_norm_relu))
        return bad;
    // Batch normalization needs a channel dimension. A one-dimensional
    // layer normalization is well formed (its statistics have no
    // dimension); the implementations decline it.
    const bool lnorm = kind == vyxl_layer_normalization;
    if (!tensor_ok(*data) || data->ndims < (lnorm ? 1 : 2)) return bad;
    if (diff_data && (!tensor_ok(*diff_data) || !same_dims(*diff_data, *data)))
        return bad;

    const int nd = data->ndims;
    // Batch normalization takes the channels from dimension 1, layer normalization from the last
    // one. For data of 8 x 16 x 32, C is 16 in the first case and 32 in the second.
    const dim_t C = lnorm ? data->dims[nd - 1] : data->dims[1];
    md_t stat_md;
    if (lnorm) {
        // Layer statistics have the shape of the data without its last dimension, 8 x 16 for data
        // of 8 x 16 x 32. If the caller names none, a dense f32 descriptor of that shape is made;
        // otherwise the caller's layout and type are kept once the shape has been checked.
        if (absent(stat)) {
            stat_md = plain_md(nd - 1, data->dims, vyxl_f32);
        } else {
            if (!tensor_ok(*stat) || stat->ndims != nd - 1) return bad;
            for (int i = 0; i < nd - 1; ++i)
                if (stat->dims[i] != data->dims[i]) return bad;
            stat_md = md_canonical(*stat);
        }
    } else {
        // Batch statistics are one f32 value per channel. A caller cannot influence them, as the
        // batch functions pass a null stat.
        stat_md = plain_md(1, &C, vyxl_f32);
    }
    // Scale and shift share one 2 x C descriptor. It is stored whatever the flags say, so its
    // presence in the record does not mean that vyxl_use_scaleshift was set.
    const dim_t ss_dims[2] = {2, C};

    zero(d);
    d->primitive_kind = kind;
    d->prop_kind = prop;
    d->data_desc = md_canonical(*data);
    d->data_scaleshift_desc = plain_md(2, ss_dims, vyxl_f32);
    d->stat_desc = stat_md;
    if (!fwd) {
        d->diff_data_desc = md_canonical(*diff_data);
        // Only the full backward kind gets a gradient descriptor for scale and shift, with the
        // same 2 x C shape. For vyxl_backward_data the member stays zero, which tells the two
        // kinds apart.
        if (prop == vyxl_backward)
            d->diff_data_scaleshift_desc = d->data_scaleshift_desc;
    }
    d->flags = flags;
    return ok;
}

// ------------------------------------------------------- inner product
status_t ip_init(vyxl_inner_product_desc_t *d, int prop, const md_t *src,
        const md_t *wei, const md_t *bias, const md_t *dst) {
    // bias is the optional operand here; the backward by data function passes null for it.
    if (!d || !src || !wei || !dst) return bad;
    VYXL_CHECK(check_operands({src, wei, bias, dst}));
    if (!tensor_ok(*src) || !tensor_ok(*wei) || !tensor_ok(*dst)) return bad;
    const int nd = src->ndims;
    // The source has 2 to 5 dimensions, the weights have the same rank, and the destination is
    // batch by output channels whatever the rank of the source.
    if (nd < 2 || nd > 5 || wei->ndims != nd || dst->ndims != 2) return bad;
    // Dimension 0 is skipped since it is batch in the source but output channels in the weights. A
    // source of 8 x 16 x 7 x 7 with weights of 32 x 16 x 7 x 7 gives a destination of 8 x 32.
    for (int i = 1; i < nd; ++i)
        if (wei->dims[i] != src->dims[i]) return bad;
    const dim_t OC = wei->dims[0];
    if (dst->dims[0] != src->dims[0] || dst->dims[1] != OC) return bad;
    const bool with_bias = !absent(bias);
    // The order inside the condition matters: tensor_ok vouches for the descriptor before its
    // ndims and first size are compared.
    if (with_bias
            && (prop == vyxl_backward_data || !tensor_ok(*bias)
                    || bias->ndims != 1 || bias->dims[0] != OC))
        return bad;

    zero(d);
    d->primitive_kind = vyxl_inner_product;
    d->prop_kind = prop;
    d->accum_data_type = accum_dt(src->data_type);
    // Same split of members by direction as in conv_init. The default case is forward, because the
    // exported forward function filters the kind.
    switch (prop) {
        case vyxl_backward_data:
            d->diff_src_desc = md_canonical(*src);
            d->weights_desc = md_canonical(*wei);
            d->diff_dst_desc = md_canonical(*dst);
            break;
        case vyxl_backward_weights:
            d->src_desc = md_canonical(*src);
            d->diff_weights_desc = md_canonical(*wei);
            d->diff_bias_desc = or_zero(bias);
            d->diff_dst_desc = md_canonical(*dst);
            break;
        default:
            d->src_desc = md_canonical(*src);
            d->weights_desc = md_canonical(*wei);
            d->bias_desc = or_zero(bias);
            d->dst_desc = md_canonical(*dst);
            break;
    }
    return ok;
}

// ------------------------------------------------------------ recurrent
struct rnn_args_t {
    // The callers fill this by position, so the order of the members is part of the contract:
    // swapping two would compile and exchange operands silently. The same struct carries the
    // forward set and the diff set. Null marks an operand that the cell lacks or the caller left
    // out, and the pointers are borrowed for the length of the call.
    const md_t *src_layer, *src_iter, *src_iter_c, *weights_layer,
            *weights_iter, *weights_peephole, *weights_projection, *bias,
            *dst_layer, *dst_iter, *dst_iter_c;
};

// The expected size of the gate dimension in both weight tensors. The linear-before-reset GRU has
// the same 3 gates as the plain one and differs only in its bias, which rnn_init handles
// separately.
int rnn_gates(int cell) {
    switch (cell) {
        case vyxl_vanilla_rnn: return 1;
        case vyxl_vanilla_lstm: return 4;
        case vyxl_vanilla_gru:
        case vyxl_lbr_gru: return 3;
        default: return 0;
    }
}

// A present state or bias operand must have ndims dims and lead with L, D
// (and N for states).
bool rnn_state_ok(const md_t *md, dim_t L, dim_t D, dim_t N, dim_t C) {
    // A missing state is fine, since states are optional. A present one must match L x D x N x C
    // exactly; the caller chooses C, which differs between hidden and cell states.
    if (absent(md)) return true;
    return tensor_ok(*md) && md->ndims == 4 && md->dims[0] == L
            && md->dims[1] == D && md->dims[2] == N && md->dims[3] == C;
}

// Shared by the recurrent functions, forward and backward. The sizes are read from src_layer and
// the two weight tensors, and the remaining operands are then compared with them, so the order of
// the steps follows from which size is known when. A null b means a forward pass.
status_t rnn_init(vyxl_rnn_desc_t *d, int cell, int prop, int dir,
        const rnn_args_t &f, const rnn_args_t *b, unsigned flags,
        int activation, float alpha, float beta) {
    if (!d || !f.src_layer || !f.weights_layer || !f.weights_iter
            || !f.dst_layer)
        return bad;
    // The diff set and the propagation kind must agree: with b the kind has to be vyxl_backward
    // exactly, and without it a forward kind.
    if (b ? prop != vyxl_backward : !is_fwd(prop)) return bad;
    // A range test on the enumerators; expect_D below depends on their order as well, with the two
    // bidirectional modes at the end.
    if (dir < vyxl_unidirectional_left2right || dir > vyxl_bidirectional_sum)
        return bad;
    VYXL_CHECK(check_operands({f.src_layer, f.src_iter, f.src_iter_c,
            f.weights_layer, f.weights_iter, f.weights_peephole,
            f.weights_projection, f.bias, f.dst_layer, f.dst_iter,
            f.dst_iter_c}));
    // The diff set is checked separately, after the forward one. A run-time size in a forward
    // operand therefore gives 3 before a malformed diff operand is looked at.
    if (b)
        VYXL_CHECK(check_operands({b->src_layer, b->src_iter, b->src_iter_c,
                b->weights_layer, b->weights_iter, b->weights_peephole,
                b->weights_projection, b->bias, b->dst_layer, b->dst_iter,
                b->dst_iter_c}));
    // An activation of 0 is accepted for the plain cell, next to the three named ones. For the
    // other cells the argument is not tested, and 0 is stored in its place below.
    if (cell == vyxl_vanilla_rnn && activation != 0
            && activation != vyxl_eltwise_relu
            && activation != vyxl_eltwise_tanh
            && activation != vyxl_eltwise_logistic)
        return bad;

    const md_t &sl = *f.src_layer, &wl = *f.weights_layer,
               &wi = *f.weights_iter, &dl = *f.dst_layer;
    if (!tensor_ok(sl) || !tensor_ok(wl) || !tensor_ok(wi) || !tensor_ok(dl))
        return bad;
    // Layer data is time x batch x channels. Weights are layers x directions x input channels x
    // gates x output channels, which is the order the reads below depend on.
    if (sl.ndims != 3 || dl.ndims != 3 || wl.ndims != 5 || wi.ndims != 5)
        return bad;
    const dim_t T = sl.dims[0], N = sl.dims[1], SLC = sl.dims[2];
    const dim_t L = wl.dims[0], D = wl.dims[1], G = wl.dims[3],
                DHC = wl.dims[4];
    // Both bidirectional modes run two directions and so need two sets of weights. They differ in
    // how the outputs are joined, which shows only in the size of dst_layer.
    const dim_t expect_D = dir >= vyxl_bidirectional_concat ? 2 : 1;
    // The gate count ties the weights to the cell: an LSTM needs 4 here. The input channels must
    // equal the channels of src_layer.
    if (D != expect_D || G != rnn_gates(cell) || wl.dims[2] != SLC) return bad;
    // Dimension 2 of the iteration weights is left out on purpose; it is compared with the
    // channels of the incoming state once those are known.
    if (wi.dims[0] != L || wi.dims[1] != D || wi.dims[3] != G
            || wi.dims[4] != DHC)
        return bad;
    const bool lstm = cell == vyxl_vanilla_lstm;
    // Cell state, peephole and projection belong to the LSTM. Empty descriptors pass for the other
    // cells, since absent() treats them like null.
    if (!lstm
            && (!absent(f.src_iter_c) || !absent(f.dst_iter_c)
                    || !absent(f.weights_peephole)
                    || !absent(f.weights_projection)))
        return bad;
    // DIC is the width of the hidden state that leaves the cell. It equals DHC unless a projection
    // narrows it: with DHC = 512 and projection weights of L x D x 512 x 128, DIC becomes 128. It
    // has to be settled before dst_layer and dst_iter are checked.
    dim_t DIC = DHC;
    if (!absent(f.weights_projection)) {
        const md_t &wp = *f.weights_projection;
        if (!tensor_ok(wp) || wp.ndims != 4 || wp.dims[0] != L
                || wp.dims[1] != D || wp.dims[2] != DHC)
            return bad;
        DIC = wp.dims[3];
    }
    // Peephole weights are sized by DHC and not DIC, because they act on the cell state, which the
    // projection does not touch.
    if (!absent(f.weights_peephole)) {
        const md_t &wp = *f.weights_peephole;
        if (!tensor_ok(wp) || wp.ndims != 4 || wp.dims[0] != L
                || wp.dims[1] != D || wp.dims[2] != 3 || wp.dims[3] != DHC)
            return bad;
    }
    // The linear-before-reset GRU carries one more bias vector than it has gates, so its bias has
    // 4 in the gate dimension where the plain GRU has 3.
    const dim_t bias_gates = cell == vyxl_lbr_gru ? G + 1 : G;
    if (!absent(f.bias)
            && (!tensor_ok(*f.bias) || f.bias->ndims != 4
                    || f.bias->dims[0] != L || f.bias->dims[1] != D
                    || f.bias->dims[2] != bias_gates
                    || f.bias->dims[3] != DHC))
        return bad;
    // Concatenation puts the two directions side by side in the channels: DIC = 128 gives 256. The
    // summing mode and the one-directional ones keep 128.
    if (dl.dims[0] != T || dl.dims[1] != N
            || dl.dims[2] != (dir == vyxl_bidirectional_concat ? 2 : 1) * DIC)
        return bad;
    // Without an incoming state the width is taken from the iteration weights themselves, which
    // makes the comparison below hold by itself. With one, the state's channels and the weights
    // must agree. The value is read before the state's rank is checked, and rnn_state_ok then
    // refuses a state that is not 4-dimensional.
    const dim_t SIC = absent(f.src_iter) ? wi.dims[2] : f.src_iter->dims[3];
    if (!rnn_state_ok(f.src_iter, L, D, N, SIC) || wi.dims[2] != SIC
            || !rnn_state_ok(f.dst_iter, L, D, N, DIC)
            || !rnn_state_ok(f.src_iter_c, L, D, N, DHC)
            || !rnn_state_ok(f.dst_iter_c, L, D, N, DHC))
        return bad;
    // The diff operands need no shape rules of their own: the forward set is already consistent,
    // so matching each diff with its counterpart is enough.
    if (b) {
        // Both arrays list the operands in the order of rnn_args_t and are compared index by
        // index. A new operand has to go into both at the same place, and the loop bound of 11 has
        // to grow with it.
        const md_t *fw[] = {f.src_layer, f.src_iter, f.src_iter_c,
                f.weights_layer, f.weights_iter, f.weights_peephole,
                f.weights_projection, f.bias, f.dst_layer, f.dst_iter,
                f.dst_iter_c};
        const md_t *bw[] = {b->src_layer, b->src_iter, b->src_iter_c,
                b->weights_layer, b->weights_iter, b->weights_peephole,
                b->weights_projection, b->bias, b->dst_layer, b->dst_iter,
                b->dst_iter_c};
        for (int i = 0; i < 11; ++i) {
            // A missing diff operand is let through and ends up as the zero descriptor. The
            // opposite case, a diff whose forward operand is absent, is refused because there is
            // no shape to compare it with.
            if (absent(bw[i])) continue;
            if (absent(fw[i]) || !tensor_ok(*bw[i])
                    || !same_dims(*bw[i], *fw[i]))
                return bad;
        }
    }

    zero(d);
    d->primitive_kind = vyxl_rnn;
    d->prop_kind = prop;
    d->cell_kind = cell;
    d->direction = dir;
    // or_zero is used for required operands too, so the eleven assignments look alike. The
    // required ones are known to be present here, so they get their canonical copies.
    d->src_layer_desc = or_zero(f.src_layer);
    d->src_iter_desc = or_zero(f.src_iter);
    d->src_iter_c_desc = or_zero(f.src_iter_c);
    d->weights_layer_desc = or_zero(f.weights_layer);
    d->weights_iter_desc = or_zero(f.weights_iter);
    d->weights_peephole_desc = or_zero(f.weights_peephole);
    d->weights_projection_desc = or_zero(f.weights_projection);
    d->bias_desc = or_zero(f.bias);
    d->dst_layer_desc = or_zero(f.dst_layer);
    d->dst_iter_desc = or_zero(f.dst_iter);
    d->dst_iter_c_desc = or_zero(f.dst_iter_c);
    // In a forward record the diff members keep the zeros written by zero().
    if (b) {
        d->diff_src_layer_desc = or_zero(b->src_layer);
        d->diff_src_iter_desc = or_zero(b->src_iter);
        d->diff_src_iter_c_desc = or_zero(b->src_iter_c);
        d->diff_weights_layer_desc = or_zero(b->weights_layer);
        d->diff_weights_iter_desc = or_zero(b->weights_iter);
        d->diff_weights_peephole_desc = or_zero(b->weights_peephole);
        d->diff_weights_projection_desc = or_zero(b->weights_projection);
        d->diff_bias_desc = or_zero(b->bias);
        d->diff_dst_layer_desc = or_zero(b->dst_layer);
        d->diff_dst_iter_desc = or_zero(b->dst_iter);
        d->diff_dst_iter_c_desc = or_zero(b->dst_iter_c);
    }
    d->flags = flags;
    // The plain cell is the one that lets the caller choose an activation, so other cells store 0
    // and their records do not vary with it.
    d->activation_kind = cell == vyxl_vanilla_rnn ? activation : 0;
    d->alpha = alpha;
    d->beta = beta;
    return ok;
}

// ---------------------------------------------------------- resampling
status_t resampling_init(vyxl_resampling_desc_t *d, int prop, int alg,
        const float *factors, const md_t *src, const md_t *dst) {
    // One of dst and factors is enough, since the missing one is derived from the other.
    if (!d || !src || (!dst && !factors)) return bad;
    if (alg != vyxl_resampling_nearest && alg != vyxl_resampling_linear)
        return bad;
    VYXL_CHECK(check_operands({src, dst}));
    if (!tensor_ok(*src) || src->ndims < 3 || src->ndims > 5) return bad;
    const int nd = src->ndims;
    md_t out;
    // Both branches leave the destination in out, so the checks and the final store need not know
    // where it came from.
    if (dst) {
        if (!tensor_ok(*dst) || dst->ndims != nd) return bad;
        out = md_canonical(*dst);
    } else {
        dim_t dims[VYXL_MAX_NDIMS] = {src->dims[0], src->dims[1]};
        for (int i = 2; i < nd; ++i) {
            // Written as a negated comparison so that NaN is refused along with zero and negative
            // factors; a plain test for <= 0 would let NaN through into the conversion below.
            if (!(factors[i - 2] > 0.f)) return bad;
            // The conversion drops the fraction: 5 positions scaled by 1.5 give 7.5 and so 7.
            dims[i] = (dim_t)(src->dims[i] * factors[i - 2]);
        }
        // The source's data type is used, and the tag any leaves the layout unspecified, since the
        // caller named none. A failure of the initialisation is returned before the record is
        // touched.
        out = zero_md();
        VYXL_CHECK(md_init_by_tag(
                out, nd, dims, src->data_type, vyxl_format_tag_any));
    }
    // Batch and channels are not resampled. This matters for a destination given by the caller; a
    // derived one has copied both sizes.
    if (out.dims[0] != src->dims[0] || out.dims[1] != src->dims[1]) return bad;
    zero(d);
    for (int i = 2; i < nd; ++i) {
        // An empty destination is refused when the source is not empty. A small factor can cause
        // it: 3 positions scaled by 0.25 give 0.75, which becomes 0.
        if (out.dims[i] <= 0 && src->dims[i] > 0) return bad;
        // Factors from the caller are stored as given. Otherwise they are the ratio of the sizes,
        // 14 / 7 = 2 for example, and 1 for an empty source dimension, which avoids a division by
        // zero.
        d->factors[i - 2] = factors
                ? factors[i - 2]
                : (src->dims[i] ? (float)out.dims[i] / (float)src->dims[i]
                                : 1.f);
    }
    d->primitive_kind = vyxl_resampling;
    d->prop_kind = prop;
    d->alg_kind = alg;
    // For the backward pass src and dst are the diff descriptors, still in the forward sense, so
    // the factors keep the meaning of destination over source.
    if (is_fwd(prop)) {
        d->src_desc = md_canonical(*src);
        d->dst_desc = out;
    } else {
        d->diff_src_desc = md_canonical(*src);
        d->diff_dst_desc = out;
    }
    return ok;
}

} // namespace
} // namespace lib
} // namespace vyxl

using namespace vyxl::lib;

extern "C" {

// ---------------------------------------------------------- convolution
VYXL_API vyxl_status_t vyxl_convolution_forward_desc_init(
        vyxl_convolution_desc_t *cd, vyxl_prop_kind_t prop, vyxl_alg_kind_t alg,
        const md_t *src, const md_t *wei, const md_t *bias, const md_t *dst,
        const vyxl_dims_t strides, const vyxl_dims_t pl, const vyxl_dims_t pr) {
    // The null argument is the dilation array, which conv_init reads as 0 in each spatial
    // dimension. The plain functions therefore yield the same record as the dilated ones called
    // with zeros.
    return conv_fwd(cd, vyxl_convolution, prop, alg, src, wei, bias, dst,
            strides, nullptr, pl, pr);
}

VYXL_API vyxl_status_t vyxl_dilated_convolution_forward_desc_init(
        vyxl_convolution_desc_t *cd, vyxl_prop_kind_t prop, vyxl_alg_kind_t alg,
        const md_t *src, const md_t *wei, const md_t *bias, const md_t *dst,
        const vyxl_dims_t strides, const vyxl_dims_t dilates,
        const vyxl_dims_t pl, const vyxl_dims_t pr) {
    return conv_fwd(cd, vyxl_convolution, prop, alg, src, wei, bias, dst,
            strides, dilates, pl, pr);
}

VYXL_API vyxl_status_t vyxl_convolution_backward_data_desc_init(
        vyxl_convolution_desc_t *cd, vyxl_alg_kind_t alg, const md_t *diff_src,
        const md_t *wei, const md_t *diff_dst, const vyxl_dims_t strides,
        const vyxl_dims_t pl, const vyxl_dims_t pr) {
    // The null between weights and diff_dst is the bias, which this direction does not have. The
    // propagation kind is fixed here, so conv_init is called directly without the forward test.
    return conv_init(cd, vyxl_convolution, vyxl_backward_data, alg, diff_src,
            wei, nullptr, diff_dst, strides, nullptr, pl, pr);
}

VYXL_API vyxl_status_t vyxl_dilated_convolution_backward_data_desc_init(
        vyxl_convolution_desc_t *cd, vyxl_alg_kind_t alg, const md_t *diff_src,
        const md_t *wei, const md_t *diff_dst, const vyxl_dims_t strides,
        const vyxl_dims_t dilates, const vyxl_dims_t pl, const vyxl_dims_t pr) {
    return conv_init(cd, vyxl_convolution, vyxl_backward_data, alg, diff_src,
            wei, nullptr, diff_dst, strides, dilates, pl, pr);
}

VYXL_API vyxl_status_t vyxl_convolution_backward_weights_desc_init(
        vyxl_convolution_desc_t *cd, vyxl_alg_kind_t alg, const md_t *src,
        const md_t *diff_wei, const md_t *diff_bias, const md_t *diff_dst,
        const vyxl_dims_t strides, const vyxl_dims_t pl, const vyxl_dims_t pr) {
    // The gradients of weights and bias travel in the parameters for weights and bias; conv_init
    // stores them in the diff members because of the backward_weights kind.
    return conv_init(cd, vyxl_convolution, vyxl_backward_weights, alg, src,
            diff_wei, diff_bias, diff_dst, strides, nullptr, pl, pr);
}

VYXL_API vyxl_status_t vyxl_dilated_convolution_backward_weights_desc_init(
        vyxl_convolution_desc_t *cd, vyxl_alg_kind_t alg, const md_t *src,
        const md_t *diff_wei, const md_t *diff_bias, const md_t *diff_dst,
        const vyxl_dims_t strides, const vyxl_dims_t dilates,
        const vyxl_dims_t pl, const vyxl_dims_t pr) {
    return conv_init(cd, vyxl_convolution, vyxl_backward_weights, alg, src,
            diff_wei, diff_bias, diff_dst, strides, dilates, pl, pr);
}

VYXL_API vyxl_status_t vyxl_deconvolution_forward_desc_init(
        vyxl_deconvolution_desc_t *cd, vyxl_prop_kind_t prop,
        vyxl_alg_kind_t alg, const md_t *src, const md_t *wei,
        const md_t *bias, const md_t *dst, const vyxl_dims_t strides,
        const vyxl_dims_t pl, const vyxl_dims_t pr) {
    // The record is passed on as a convolution descriptor, so the deconvolution type must stay
    // convertible to it. The kind argument is what selects the transposed size formula and the
    // deconvolution algorithms.
    return conv_fwd(cd, vyxl_deconvolution, prop, alg, src, wei, bias, dst,
            strides, nullptr, pl, pr);
}

VYXL_API vyxl_status_t vyxl_dilated_deconvolution_forward_desc_init(
        vyxl_deconvolution_desc_t *cd, vyxl_prop_kind_t prop,
        vyxl_alg_kind_t alg, const md_t *src, const md_t *wei,
        const md_t *bias, const md_t *dst, const vyxl_dims_t strides,
        const vyxl_dims_t dilates, const vyxl_dims_t pl, const vyxl_dims_t pr) {
    return conv_fwd(cd, vyxl_deconvolution, prop, alg, src, wei, bias, dst,
            strides, dilates, pl, pr);
}

VYXL_API vyxl_status_t vyxl_deconvolution_backward_data_desc_init(
        vyxl_deconvolution_desc_t *cd, vyxl_alg_kind_t alg,
        const md_t *diff_src, const md_t *wei, const md_t *diff_dst,
        const vyxl_dims_t strides, const vyxl_dims_t pl, const vyxl_dims_t pr) {
    // diff_src is the small side and diff_dst the large one when the stride exceeds 1, as in the
    // forward pass: the size formula is applied in the forward sense and not turned round.
    return conv_init(cd, vyxl_deconvolution, vyxl_backward_data, alg, diff_src,
            wei, nullptr, diff_dst, strides, nullptr, pl, pr);
}

VYXL_API vyxl_status_t vyxl_dilated_deconvolution_backward_data_desc_init(
        vyxl_deconvolution_desc_t *cd, vyxl_alg_kind_t alg,
        const md_t *diff_src, const md_t *wei, const md_t *diff_dst,
        const vyxl_dims_t strides, const vyxl_dims_t dilates,
        const vyxl_dims_t pl, const vyxl_dims_t pr) {
    return conv_init(cd, vyxl_deconvolution, vyxl_backward_data, alg, diff_src,
            wei, nullptr, diff_dst, strides, dilates, pl, pr);
}

VYXL_API vyxl_status_t vyxl_deconvolution_backward_weights_desc_init(
        vyxl_deconvolution_desc_t *cd, vyxl_alg_kind_t alg, const md_t *src,
        const md_t *diff_wei, const md_t *diff_bias, const md_t *diff_dst,
        const vyxl_dims_t strides, const vyxl_dims_t pl, const vyxl_dims_t pr) {
    return conv_init(cd, vyxl_deconvolution, vyxl_backward_weights, alg, src,
            diff_wei, diff_bias, diff_dst, strides, nullptr, pl, pr);
}

VYXL_API vyxl_status_t vyxl_dilated_deconvolution_backward_weights_desc_init(
        vyxl_deconvolution_desc_t *cd, vyxl_alg_kind_t alg, const md_t *src,
        const md_t *diff_wei, const md_t *diff_bias, const md_t *diff_dst,
        const vyxl_dims_t strides, const vyxl_dims_t dilates,
        const vyxl_dims_t pl, const vyxl_dims_t pr) {
    // diff_bias may be null or empty, in which case the record holds the zero descriptor for it.
    return conv_init(cd, vyxl_deconvolution, vyxl_backward_weights, alg, src,
            diff_wei, diff_bias, diff_dst, strides, dilates, pl, pr);
}

// -------------------------------------------------------------- shuffle
static vyxl_status_t shuffle_init(vyxl_shuffle_desc_t *d, int prop,
        const md_t *data, int axis, vyxl_dim_t group) {
    if (!d || !data) return bad;
    VYXL_CHECK(check_operands({data}));
    // The conditions are ordered so that axis is in range before it indexes dims and group is
    // positive before it divides. An axis of 12 channels accepts a group of 3 or 4 but not 5.
    if (!tensor_ok(*data) || axis < 0 || axis >= data->ndims || group <= 0
            || data->dims[axis] % group != 0)
        return bad;
    zero(d);
    d->primitive_kind = vyxl_shuffle;
    d->prop_kind = prop;
    // There is a single data member for both directions: in a backward record it describes the
    // gradient, and prop_kind tells which one it is.
    d->data_desc = md_canonical(*data);
    d->axis = axis;
    d->group_size = group;
    return ok;
}

VYXL_API vyxl_status_t vyxl_shuffle_forward_desc_init(vyxl_shuffle_desc_t *d,
        vyxl_prop_kind_t prop, const md_t *data, int axis, vyxl_dim_t group) {
    if (!is_fwd(prop)) return bad;
    return shuffle_init(d, prop, data, axis, group);
}

VYXL_API vyxl_status_t vyxl_shuffle_backward_desc_init(vyxl_shuffle_desc_t *d,
        const md_t *diff_data, int axis, vyxl_dim_t group) {
    // Shuffling needs no forward data for its gradient, so diff_data alone is passed and its null
    // test is left to shuffle_init.
    return shuffle_init(d, vyxl_backward_data, diff_data, axis, group);
}

// -------------------------------------------------------------- eltwise
VYXL_API vyxl_status_t vyxl_eltwise_forward_desc_init(vyxl_eltwise_desc_t *d,
        vyxl_prop_kind_t prop, vyxl_alg_kind_t alg, const md_t *data,
        float alpha, float beta) {
    // Propagation kind and algorithm are tested before the descriptor is read, so a wrong one
    // gives 2 even when the data has a run-time dimension.
    if (!d || !data || !is_fwd(prop) || !is_eltwise_alg(alg)) return bad;
    VYXL_CHECK(check_operands({data}));
    if (!tensor_ok(*data)) return bad;
    zero(d);
    d->primitive_kind = vyxl_eltwise;
    d->prop_kind = prop;
    d->alg_kind = alg;
    d->data_desc = md_canonical(*data);
    // alpha and beta are stored without a test of their range, and their meaning depends on the
    // algorithm.
    d->alpha = alpha;
    d->beta = beta;
    return ok;
}

VYXL_API vyxl_status_t vyxl_eltwise_backward_desc_init(vyxl_eltwise_desc_t *d,
        vyxl_alg_kind_t alg, const md_t *diff_data, const md_t *data,
        float alpha, float beta) {
    if (!d || !data || !diff_data || !is_eltwise_alg(alg)) return bad;
    VYXL_CHECK(check_operands({diff_data, data}));
    // Gradient and data need the same shape but may differ in type and layout, as same_dims looks
    // at sizes alone.
    if (!tensor_ok(*data) || !tensor_ok(*diff_data)
            || !same_dims(*data, *diff_data))
        return bad;
    zero(d);
    d->primitive_kind = vyxl_eltwise;
    // Element-wise operations have no weights, so the backward kind is fixed and the function
    // takes no propagation argument.
    d->prop_kind = vyxl_backward_data;
    d->alg_kind = alg;
    d->data_desc = md_canonical(*data);
    d->diff_data_desc = md_canonical(*diff_data);
    d->alpha = alpha;
    d->beta = beta;
    return ok;
}

// ------------------------------------------------- softmax, logsoftmax
static vyxl_status_t softmax_init(vyxl_softmax_desc_t *d, int kind, int prop,
        const md_t *diff_data, const md_t *data, int axis) {
    // diff_data may be null here and then means a forward pass. The backward functions rule out
    // null before they call.
    if (!d || !data) return bad;
    VYXL_CHECK(check_operands({diff_data, data}));
    // The axis must be a plain index from 0 to ndims - 1; negative values that count from the end
    // are refused.
    if (!tensor_ok(*data) || axis < 0 || axis >= data->ndims) return bad;
    if (diff_data
            && (!tensor_ok(*diff_data) || !same_dims(*diff_data, *data)))
        return bad;
    zero(d);
    d->primitive_kind = kind;
    d->prop_kind = prop;
    d->data_desc = md_canonical(*data);
    // In a forward record diff_desc stays zero from the clearing above.
    if (diff_data) d->diff_desc = md_canonical(*diff_data);
    d->softmax_axis = axis;
    return ok;
}

VYXL_API vyxl_status_t vyxl_softmax_forward_desc_init(vyxl_softmax_desc_t *d,
        vyxl_prop_kind_t prop, const md_t *data, int axis) {
    if (!is_fwd(prop)) return bad;
    return softmax_init(d, vyxl_softmax, prop, nullptr, data, axis);
}

VYXL_API vyxl_status_t vyxl_softmax_backward_desc_init(vyxl_softmax_desc_t *d,
        const md_t *diff_data, const md_t *data, int axis) {
    // Needed because softmax_init would take the null for a forward call and return success with a
    // backward kind and no gradient descriptor.
    if (!diff_data) return bad;
    return softmax_init(
            d, vyxl_softmax, vyxl_backward_data, diff_data, data, axis);
}

VYXL_API vyxl_status_t vyxl_logsoftmax_forward_desc_init(
        vyxl_logsoftmax_desc_t *d, vyxl_prop_kind_t prop, const md_t *data,
        int axis) {
    if (!is_fwd(prop)) return bad;
    // Softmax and logsoftmax share the checks and the record layout; primitive_kind is the one
    // member that separates them.
    return softmax_init(d, vyxl_logsoftmax, prop, nullptr, data, axis);
}

VYXL_API vyxl_status_t vyxl_logsoftmax_backward_desc_init(
        vyxl_logsoftmax_desc_t *d, const md_t *diff_data, const md_t *data,
        int axis) {
    if (!diff_data) return bad;
    return softmax_init(
            d, vyxl_logsoftmax, vyxl_backward_data, diff_data, data, axis);
}

// -------------------------------------------------------------- pooling
VYXL_API vyxl_status_t vyxl_pooling_forward_desc_init(vyxl_pooling_desc_t *d,
        vyxl_prop_kind_t prop, vyxl_alg_kind_t alg, const md_t *src,
        const md_t *dst, const vyxl_dims_t strides, const vyxl_dims_t kernel,
        const vyxl_dims_t pl, const vyxl_dims_t pr) {
    // pool_init picks src and dst or their diff members from the kind, so a backward kind must not
    // get through a forward function.
    if (!is_fwd(prop)) return bad;
    return pool_init(d, prop, alg, src, dst, strides, kernel, pl, pr);
}

VYXL_API vyxl_status_t vyxl_pooling_backward_desc_init(vyxl_pooling_desc_t *d,
        vyxl_alg_kind_t alg, const md_t *diff_src, const md_t *diff_dst,
        const vyxl_dims_t strides, const vyxl_dims_t kernel,
        const vyxl_dims_t pl, const vyxl_dims_t pr) {
    return pool_init(d, vyxl_backward_data, alg, diff_src, diff_dst, strides,
            kernel, pl, pr);
}

// ------------------------------------------------------------------ LRN
static vyxl_status_t lrn_init(vyxl_lrn_desc_t *d, int prop, int alg,
        const md_t *diff_data, const md_t *data, vyxl_dim_t local_size,
        float alpha, float beta, float k) {
    if (!d || !data) return bad;
    // Across channels and within a channel are the two accepted modes, and the choice does not
    // change the shape checks that follow.
    if (alg != vyxl_lrn_across_channels && alg != vyxl_lrn_within_channel)
        return bad;
    VYXL_CHECK(check_operands({diff_data, data}));
    // At least two dimensions are required so that there is a channel dimension after the batch.
    // The window size must be positive, but it is not compared with the number of channels.
    if (!tensor_ok(*data) || data->ndims < 2 || local_size <= 0) return bad;
    if (diff_data
            && (!tensor_ok(*diff_data) || !same_dims(*diff_data, *data)))
        return bad;
    zero(d);
    d->primitive_kind = vyxl_lrn;
    d->prop_kind = prop;
    d->alg_kind = alg;
    d->data_desc = md_canonical(*data);
    if (diff_data) d->diff_data_desc = md_canonical(*diff_data);
    d->local_size = local_size;
    d->lrn_alpha = alpha;
    d->lrn_beta = beta;
    d->lrn_k = k;
    return ok;
}

VYXL_API vyxl_status_t vyxl_lrn_forward_desc_init(vyxl_lrn_desc_t *d,
        vyxl_prop_kind_t prop, vyxl_alg_kind_t alg, const md_t *data,
        vyxl_dim_t local_size, float alpha, float beta, float k) {
    if (!is_fwd(prop)) return bad;
    return lrn_init(d, prop, alg, nullptr, data, local_size, alpha, beta, k);
}

VYXL_API vyxl_status_t vyxl_lrn_backward_desc_init(vyxl_lrn_desc_t *d,
        vyxl_alg_kind_t alg, const md_t *diff_data, const md_t *data,
        vyxl_dim_t local_size, float alpha, float beta, float k) {
    // Like the softmax case: lrn_init treats a null gradient as a forward call, so it has to be
    // refused here.
    if (!diff_data) return bad;
    return lrn_init(d, vyxl_backward_data, alg, diff_data, data, local_size,
            alpha, beta, k);
}

// -------------------------------------------------------- normalization
VYXL_API vyxl_status_t vyxl_batch_normalization_forward_desc_init(
        vyxl_batch_normalization_desc_t *d, vyxl_prop_kind_t prop,
        const md_t *data, float eps, unsigned flags) {
    // The null operands are diff_data, which selects the forward direction, and stat, which batch
    // normalization derives from the channels.
    VYXL_CHECK(norm_init(d, vyxl_batch_normalization, prop, nullptr, data,
            nullptr, flags));
    // Must follow norm_init, which clears the whole record; set earlier, the value would be lost.
    // It is left to the caller because the member has a different name in the batch and the layer
    // record.
    d->batch_norm_epsilon = eps;
    return ok;
}

VYXL_API vyxl_status_t vyxl_batch_normalization_backward_desc_init(
        vyxl_batch_normalization_desc_t *d, vyxl_prop_kind_t prop,
        const md_t *diff_data, const md_t *data, float eps, unsigned flags) {
    // The caller supplies the propagation kind here, so without this test a null gradient together
    // with a forward kind would produce a forward record from a backward function.
    if (!diff_data) return bad;
    VYXL_CHECK(norm_init(d, vyxl_batch_normalization, prop, diff_data, data,
            nullptr, flags));
    d->batch_norm_epsilon = eps;
    return ok;
}

VYXL_API vyxl_status_t vyxl_layer_normalization_forward_desc_init(
        vyxl_layer_normalization_desc_t *d, vyxl_prop_kind_t prop,
        const md_t *data, const md_t *stat, float eps, unsigned flags) {
    // stat may be null or empty, and norm_init then builds the dense f32 default from the leading
    // data dimensions.
    VYXL_CHECK(norm_init(d, vyxl_layer_normalization, prop, nullptr, data,
            stat, flags));
    d->layer_norm_epsilon = eps;
    return ok;
}

VYXL_API vyxl_status_t vyxl_layer_normalization_backward_desc_init(
        vyxl_layer_normalization_desc_t *d, vyxl_prop_kind_t prop,
        const md_t *diff_data, const md_t *data, const md_t *stat, float eps,
        unsigned flags) {
    if (!diff_data) return bad;
    // The statistics are checked against the data in the same way as in the forward function, so
    // both calls with equal arguments describe the same statistics.
    VYXL_CHECK(norm_init(d, vyxl_layer_normalization, prop, diff_data, data,
            stat, flags));
    d->layer_norm_epsilon = eps;
    return ok;
}

// ------------------------------------------------------- inner product
VYXL_API vyxl_status_t vyxl_inner_product_forward_desc_init(
        vyxl_inner_product_desc_t *d, vyxl_prop_kind_t prop, const md_t *src,
        const md_t *wei, const md_t *bias, const md_t *dst) {
    if (!is_fwd(prop)) return bad;
    // bias may be null; ip_init records the zero descriptor for it.
    return ip_init(d, prop, src, wei, bias, dst);
}

VYXL_API vyxl_status_t vyxl_inner_product_backward_data_desc_init(
        vyxl_inner_product_desc_t *d, const md_t *diff_src, const md_t *wei,
        const md_t *diff_dst) {
    return ip_init(d, vyxl_backward_data, diff_src, wei, nullptr, diff_dst);
}

VYXL_API vyxl_status_t vyxl_inner_product_backward_weights_desc_init(
        vyxl_inner_product_desc_t *d, const md_t *src, const md_t *diff_wei,
        const md_t *diff_bias, const md_t *diff_dst) {
    // The gradients take the places of weights and bias, and the kind makes ip_init store them in
    // the diff members.
    return ip_init(d, vyxl_backward_weights, src, diff_wei, diff_bias, diff_dst);
}

// ------------------------------------------------------------ recurrent
VYXL_API vyxl_status_t vyxl_vanilla_rnn_forward_desc_init(vyxl_rnn_desc_t *d,
        vyxl_prop_kind_t prop, const vyxl_alg_kind_t activation,
        const vyxl_rnn_direction_t dir, const md_t *src_layer,
        const md_t *src_iter, const md_t *weights_layer,
        const md_t *weights_iter, const md_t *bias, const md_t *dst_layer,
        const md_t *dst_iter, unsigned flags, float alpha, float beta) {
    // The nulls sit at the places of the cell states, the peephole and the projection, which the
    // plain cell does not have. rnn_init would refuse real descriptors there.
    rnn_args_t f = {src_layer, src_iter, nullptr, weights_layer, weights_iter,
            nullptr, nullptr, bias, dst_layer, dst_iter, nullptr};
    return rnn_init(d, vyxl_vanilla_rnn, prop, dir, f, nullptr, flags,
            activation, alpha, beta);
}

VYXL_API vyxl_status_t vyxl_vanilla_rnn_backward_desc_init(vyxl_rnn_desc_t *d,
        vyxl_prop_kind_t prop, const vyxl_alg_kind_t activation,
        const vyxl_rnn_direction_t dir, const md_t *src_layer,
        const md_t *src_iter, const md_t *weights_layer,
        const md_t *weights_iter, const md_t *bias, const md_t *dst_layer,
        const md_t *dst_iter, const md_t *diff_src_layer,
        const md_t *diff_src_iter, const md_t *diff_weights_layer,
        const md_t *diff_weights_iter, const md_t *diff_bias,
        const md_t *diff_dst_layer, const md_t *diff_dst_iter, unsigned flags,
        float alpha, float beta) {
    rnn_args_t f = {src_layer, src_iter, nullptr, weights_layer, weights_iter,
            nullptr, nullptr, bias, dst_layer, dst_iter, nullptr};
    // The diff set uses the same positions as f, nulls included, because rnn_init pairs the two
    // sets by position.
    rnn_args_t b = {diff_src_layer, diff_src_iter, nullptr, diff_weights_layer,
            diff_weights_iter, nullptr, nullptr, diff_bias, diff_dst_layer,
            diff_dst_iter, nullptr};
    return rnn_init(d, vyxl_vanilla_rnn, prop, dir, f, &b, flags, activation,
            alpha, beta);
}

VYXL_API vyxl_status_t vyxl_lstm_forward_desc_init_v3(vyxl_rnn_desc_t *d,
        vyxl_prop_kind_t prop, vyxl_rnn_direction_t dir, const md_t *src_layer,
        const md_t *src_iter, const md_t *src_iter_c,
        const md_t *weights_layer, const md_t *weights_iter,
        const md_t *weights_peephole, const md_t *weights_projection,
        const md_t *bias, const md_t *dst_layer, const md_t *dst_iter,
        const md_t *dst_iter_c, unsigned flags) {
    rnn_args_t f = {src_layer, src_iter, src_iter_c, weights_layer,
            weights_iter, weights_peephole, weights_projection, bias,
            dst_layer, dst_iter, dst_iter_c};
    // The trailing zeros are activation, alpha and beta, which an LSTM does not let the caller
    // choose.
    return rnn_init(
            d, vyxl_vanilla_lstm, prop, dir, f, nullptr, flags, 0, 0.f, 0.f);
}

VYXL_API vyxl_status_t vyxl_lstm_forward_desc_init_v2(vyxl_rnn_desc_t *d,
        vyxl_prop_kind_t prop, vyxl_rnn_direction_t dir, const md_t *src_layer,
        const md_t *src_iter, const md_t *src_iter_c,
        const md_t *weights_layer, const md_t *weights_iter,
        const md_t *weights_peephole, const md_t *bias, const md_t *dst_layer,
        const md_t *dst_iter, const md_t *dst_iter_c, unsigned flags) {
    // The null is the projection, so the hidden state keeps the width DHC.
    return vyxl_lstm_forward_desc_init_v3(d, prop, dir, src_layer, src_iter,
            src_iter_c, weights_layer, weights_iter, weights_peephole, nullptr,
            bias, dst_layer, dst_iter, dst_iter_c, flags);
}

VYXL_API vyxl_status_t vyxl_lstm_forward_desc_init(vyxl_rnn_desc_t *d,
        vyxl_prop_kind_t prop, vyxl_rnn_direction_t dir, const md_t *src_layer,
        const md_t *src_iter, const md_t *src_iter_c,
        const md_t *weights_layer, const md_t *weights_iter, const md_t *bias,
        const md_t *dst_layer, const md_t *dst_iter, const md_t *dst_iter_c,
        unsigned flags) {
    // The two nulls are peephole and projection. The older entry points hold no checks of their
    // own, so a change to the LSTM rules belongs in rnn_init.
    return vyxl_lstm_forward_desc_init_v3(d, prop, dir, src_layer, src_iter,
            src_iter_c, weights_layer, weights_iter, nullptr, nullptr, bias,
            dst_layer, dst_iter, dst_iter_c, flags);
}

VYXL_API vyxl_status_t vyxl_lstm_backward_desc_init_v3(vyxl_rnn_desc_t *d,
        vyxl_prop_kind_t prop, vyxl_rnn_direction_t dir, const md_t *src_layer,
        const md_t *src_iter, const md_t *src_iter_c,
        const md_t *weights_layer, const md_t *weights_iter,
        const md_t *weights_peephole, const md_t *weights_projection,
        const md_t *bias, const md_t *dst_layer, const md_t *dst_iter,
        const md_t *dst_iter_c, const md_t *diff_src_layer,
        const md_t *diff_src_iter, const md_t *diff_src_iter_c,
        const md_t *diff_weights_layer, const md_t *diff_weights_iter,
        const md_t *diff_weights_peephole,
        const md_t *diff_weights_projection, const md_t *diff_bias,
        const md_t *diff_dst_layer, const md_t *diff_dst_iter,
        const md_t *diff_dst_iter_c, unsigned flags) {
    rnn_args_t f = {src_layer, src_iter, src_iter_c, weights_layer,
            weights_iter, weights_peephole, weights_projection, bias,
            dst_layer, dst_iter, dst_iter_c};
    rnn_args_t b = {diff_src_layer, diff_src_iter, diff_src_iter_c,
            diff_weights_layer, diff_weights_iter, diff_weights_peephole,
            diff_weights_projection, diff_bias, diff_dst_layer, diff_dst_iter,
            diff_dst_iter_c};
    // Passing the address of b, even when its members are null, marks the call as backward, and
    // prop must then be vyxl_backward.
    return rnn_init(d, vyxl_vanilla_lstm, prop, dir, f, &b, flags, 0, 0.f, 0.f);
}

VYXL_API vyxl_status_t vyxl_lstm_backward_desc_init_v2(vyxl_rnn_desc_t *d,
        vyxl_prop_kind_t prop, vyxl_rnn_direction_t dir, const md_t *src_layer,
        const md_t *src_iter, const md_t *src_iter_c,
        const md_t *weights_layer, const md_t *weights_iter,
        const md_t *weights_peephole, const md_t *bias, const md_t *dst_layer,
        const md_t *dst_iter, const md_t *dst_iter_c,
        const md_t *diff_src_layer, const md_t *diff_src_iter,
        const md_t *diff_src_iter_c, const md_t *diff_weights_layer,
        const md_t *diff_weights_iter, const md_t *diff_weights_peephole,
        const md_t *diff_bias, const md_t *diff_dst_layer,
        const md_t *diff_dst_iter, const md_t *diff_dst_iter_c,
        unsigned flags) {
    // The projection is null in both the forward and the diff half. Leaving it out of just one
    // would shift the arguments that follow, which are of the same pointer type, so the compiler
    // would not always point to the wrong one.
    return vyxl_lstm_backward_desc_init_v3(d, prop, dir, src_layer, src_iter,
            src_iter_c, weights_layer, weights_iter, weights_peephole, nullptr,
            bias, dst_layer, dst_iter, dst_iter_c, diff_src_layer,
            diff_src_iter, diff_src_iter_c, diff_weights_layer,
            diff_weights_iter, diff_weights_peephole, nullptr, diff_bias,
            diff_dst_layer, diff_dst_iter, diff_dst_iter_c, flags);
}

VYXL_API vyxl_status_t vyxl_lstm_backward_desc_init(vyxl_rnn_desc_t *d,
        vyxl_prop_kind_t prop, vyxl_rnn_direction_t dir, const md_t *src_layer,
        const md_t *src_iter, const md_t *src_iter_c,
        const md_t *weights_layer, const md_t *weights_iter, const md_t *bias,
        const md_t *dst_layer, const md_t *dst_iter, const md_t *dst_iter_c,
        const md_t *diff_src_layer, const md_t *diff_src_iter,
        const md_t *diff_src_iter_c, const md_t *diff_weights_layer,
        const md_t *diff_weights_iter, const md_t *diff_bias,
        const md_t *diff_dst_layer, const md_t *diff_dst_iter,
        const md_t *diff_dst_iter_c, unsigned flags) {
    // Peephole and projection are null in both halves here, two adjacent places in each.
    return vyxl_lstm_backward_desc_init_v3(d, prop, dir, src_layer, src_iter,
            src_iter_c, weights_layer, weights_iter, nullptr, nullptr, bias,
            dst_layer, dst_iter, dst_iter_c, diff_src_layer, diff_src_iter,
            diff_src_iter_c, diff_weights_layer, diff_weights_iter, nullptr,
            nullptr, diff_bias, diff_dst_layer, diff_dst_iter, diff_dst_iter_c,
            flags);
}

// The two GRU variants differ only in the cell kind, which rnn_init uses to choose the size of the
// bias.
static vyxl_status_t gru_fwd(int cell, vyxl_rnn_desc_t *d, int prop, int dir,
        const md_t *src_layer, const md_t *src_iter, const md_t *weights_layer,
        const md_t *weights_iter, const md_t *bias, const md_t *dst_layer,
        const md_t *dst_iter, unsigned flags) {
    rnn_args_t f = {src_layer, src_iter, nullptr, weights_layer, weights_iter,
            nullptr, nullptr, bias, dst_layer, dst_iter, nullptr};
    return rnn_init(d, cell, prop, dir, f, nullptr, flags, 0, 0.f, 0.f);
}

static vyxl_status_t gru_bwd(int cell, vyxl_rnn_desc_t *d, int prop, int dir,
        const md_t *src_layer, const md_t *src_iter, const md_t *weights_layer,
        const md_t *weights_iter, const md_t *bias, const md_t *dst_layer,
        const md_t *dst_iter, const md_t *diff_src_layer,
        const md_t *diff_src_iter, const md_t *diff_weights_layer,
        const md_t *diff_weights_iter, const md_t *diff_bias,
        const md_t *diff_dst_layer, const md_t *diff_dst_iter,
        unsigned flags) {
    rnn_args_t f = {src_layer, src_iter, nullptr, weights_layer, weights_iter,
            nullptr, nullptr, bias, dst_layer, dst_iter, nullptr};
    rnn_args_t b = {diff_src_layer, diff_src_iter, nullptr, diff_weights_layer,
            diff_weights_iter, nullptr, nullptr, diff_bias, diff_dst_layer,
            diff_dst_iter, nullptr};
    // The null cell states in f and b agree, so the pairwise comparison in rnn_init skips them.
    return rnn_init(d, cell, prop, dir, f, &b, flags, 0, 0.f, 0.f);
}

VYXL_API vyxl_status_t vyxl_gru_forward_desc_init(vyxl_rnn_desc_t *d,
        vyxl_prop_kind_t prop, vyxl_rnn_direction_t dir, const md_t *src_layer,
        const md_t *src_iter, const md_t *weights_layer,
        const md_t *weights_iter, const md_t *bias, const md_t *dst_layer,
        const md_t *dst_iter, unsigned flags) {
    return gru_fwd(vyxl_vanilla_gru, d, prop, dir, src_layer, src_iter,
            weights_layer, weights_iter, bias, dst_layer, dst_iter, flags);
}

VYXL_API vyxl_status_t vyxl_gru_backward_desc_init(vyxl_rnn_desc_t *d,
        vyxl_prop_kind_t prop, vyxl_rnn_direction_t dir, const md_t *src_layer,
        const md_t *src_iter, const md_t *weights_layer,
        const md_t *weights_iter, const md_t *bias, const md_t *dst_layer,
        const md_t *dst_iter, const md_t *diff_src_layer,
        const md_t *diff_src_iter, const md_t *diff_weights_layer,
        const md_t *diff_weights_iter, const md_t *diff_bias,
        const md_t *diff_dst_layer, const md_t *diff_dst_iter,
        unsigned flags) {
    return gru_bwd(vyxl_vanilla_gru, d, prop, dir, src_layer, src_iter,
            weights_layer, weights_iter, bias, dst_layer, dst_iter,
            diff_src_layer, diff_src_iter, diff_weights_layer,
            diff_weights_iter, diff_bias, diff_dst_layer, diff_dst_iter, flags);
}

VYXL_API vyxl_status_t vyxl_lbr_gru_forward_desc_init(vyxl_rnn_desc_t *d,
        vyxl_prop_kind_t prop, vyxl_rnn_direction_t dir, const md_t *src_layer,
        const md_t *src_iter, const md_t *weights_layer,
        const md_t *weights_iter, const md_t *bias, const md_t *dst_layer,
        const md_t *dst_iter, unsigned flags) {
    // The bias for this cell needs 4 in its gate dimension, so a descriptor made for the plain GRU
    // is refused unless it is absent.
    return gru_fwd(vyxl_lbr_gru, d, prop, dir, src_layer, src_iter,
            weights_layer, weights_iter, bias, dst_layer, dst_iter, flags);
}

VYXL_API vyxl_status_t vyxl_lbr_gru_backward_desc_init(vyxl_rnn_desc_t *d,
        vyxl_prop_kind_t prop, vyxl_rnn_direction_t dir, const md_t *src_layer,
        const md_t *src_iter, const md_t *weights_layer,
        const md_t *weights_iter, const md_t *bias, const md_t *dst_layer,
        const md_t *dst_iter, const md_t *diff_src_layer,
        const md_t *diff_src_iter, const md_t *diff_weights_layer,
        const md_t *diff_weights_iter, const md_t *diff_bias,
        const md_t *diff_dst_layer, const md_t *diff_dst_iter,
        unsigned flags) {
    return gru_bwd(vyxl_lbr_gru, d, prop, dir, src_layer, src_iter,
            weights_layer, weights_iter, bias, dst_layer, dst_iter,
            diff_src_layer, diff_src_iter, diff_weights_layer,
            diff_weights_iter, diff_bias, diff_dst_layer, diff_dst_iter, flags);
}

// --------------------------------------------------------------- binary
VYXL_API vyxl_status_t vyxl_binary_desc_init(vyxl_binary_desc_t *d,
        vyxl_alg_kind_t alg, const md_t *src0, const md_t *src1,
        const md_t *dst) {
    if (!d || !src0 || !src1 || !dst) return bad;
    if (alg != vyxl_binary_add && alg != vyxl_binary_mul
            && alg != vyxl_binary_max && alg != vyxl_binary_min)
        return bad;
    VYXL_CHECK(check_operands({src0, src1, dst}));
    if (!tensor_ok(*src0) || !tensor_ok(*src1) || !tensor_ok(*dst)) return bad;
    // The destination must have the shape of src0, so src0 is never broadcast. Equal rank is
    // required as well, which keeps the loop below inside the sizes of both sources.
    if (src1->ndims != src0->ndims || !same_dims(*dst, *src0)) return bad;
    // The second source may have 1 where the first has more: 1 x 16 x 1 fits 8 x 16 x 32. The
    // opposite, a 1 in src0 against a larger size in src1, is refused.
    for (int i = 0; i < src0->ndims; ++i)
        if (src1->dims[i] != src0->dims[i] && src1->dims[i] != 1) return bad;
    zero(d);
    d->primitive_kind = vyxl_binary;
    // There is no backward function for this operation, so the kind is fixed rather than taken
    // from the caller.
    d->prop_kind = vyxl_forward;
    d->alg_kind = alg;
    d->src_desc[0] = md_canonical(*src0);
    d->src_desc[1] = md_canonical(*src1);
    d->dst_desc = md_canonical(*dst);
    return ok;
}

// --------------------------------------------------------------- matmul
// Run-time dimensions are accepted here: they are resolved at execution.
VYXL_API vyxl_status_t vyxl_matmul_desc_init(vyxl_matmul_desc_t *d,
        const md_t *src, const md_t *wei, const md_t *bias, const md_t *dst) {
    if (!d || !src || !wei || !dst) return bad;
    // check_operands is not called because it would answer 3 for a run-time dimension. tensor_ok
    // lets that marker pass and still refuses malformed descriptors.
    if (!tensor_ok(*src) || !tensor_ok(*wei) || !tensor_ok(*dst)) return bad;
    const int nd = src->ndims;
    if ((nd != 2 && nd != 3) || wei->ndims != nd || dst->ndims != nd)
        return bad;
    // A run-time size on either side counts as a match, since it cannot be compared yet. Two known
    // sizes must be equal, so a mismatch that is already visible is refused here.
    auto fits = [](dim_t a, dim_t b) {
        return is_runtime(a) || is_runtime(b) || a == b;
    };
    // Indices of the last two dimensions, the matrix itself. For nd = 2 they are 0 and 1: a source
    // of 4 x 8 and weights of 8 x 5 give a destination of 4 x 5, with 4 against 4, 8 against 8 and
    // 5 against 5.
    const int m = nd - 2, k = nd - 1;
    if (!fits(src->dims[m], dst->dims[m]) || !fits(src->dims[k], wei->dims[m])
            || !fits(wei->dims[k], dst->dims[k]))
        return bad;
    // Either operand may broadcast its batch of 1 over the destination's.
    if (nd == 3
            && (!(fits(src->dims[0], dst->dims[0]) || src->dims[0] == 1)
                    || !(fits(wei->dims[0], dst->dims[0]) || wei->dims[0] == 1)))
        return bad;
    // The bias has the rank of the destination and may be 1 in any dimension, so 1 x 5 is added to
    // each row of a 4 x 5 result. An empty descriptor means no bias.
    if (!absent(bias)) {
        if (!tensor_ok(*bias) || bias->ndims != nd) return bad;
        for (int i = 0; i < nd; ++i)
            if (!fits(bias->dims[i], dst->dims[i]) && bias->dims[i] != 1)
                return bad;
    }
    zero(d);
    d->primitive_kind = vyxl_matmul;
    d->prop_kind = vyxl_forward;
    // Run-time markers are carried into the record with the descriptors, so a reader of a matmul
    // record must expect them among the sizes.
    d->src_desc = md_canonical(*src);
    d->weights_desc = md_canonical(*wei);
    d->bias_desc = or_zero(bias);
    d->dst_desc = md_canonical(*dst);
    d->accum_data_type = accum_dt(src->data_type);
    return ok;
}

// ----------------------------------------------------------- resampling
VYXL_API vyxl_status_t vyxl_resampling_forward_desc_init(
        vyxl_resampling_desc_t *d, vyxl_prop_kind_t prop, vyxl_alg_kind_t alg,
        const float *factors, const md_t *src, const md_t *dst) {
    // resampling_init chooses between plain and diff members by the kind, so backward kinds are
    // stopped here.
    if (!is_fwd(prop)) return bad;
    return resampling_init(d, prop, alg, factors, src, dst);
}

VYXL_API vyxl_status_t vyxl_resampling_backward_desc_init(
        vyxl_resampling_desc_t *d, vyxl_alg_kind_t alg, const float *factors,
        const md_t *diff_src, const md_t *diff_dst) {
    // The null rules are those of the forward call: diff_dst may be left out when factors are
    // given, and its sizes are then derived from diff_src.
    return resampling_init(
            d, vyxl_backward_data, alg, factors, diff_src, diff_dst);
}

} // extern "C"
