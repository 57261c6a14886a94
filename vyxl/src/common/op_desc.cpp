// Copies of operation descriptors of any kind, with their memory
// descriptors canonicalized so that equal requests give equal bytes.
#include <vector>

#include "md_canonical.hpp"
#include "memory_desc.hpp"
#include "primitive_desc.hpp"

namespace vyxl {
namespace lib {

namespace {

// The memory descriptors a record of the kind holds.
std::vector<md_t *> mds_of(op_desc_t &od) {
    // The pointers lead into od itself, so op_desc_copy can rewrite the descriptors in place, and
    // they hold only while od lives. Operands that a request does not use, such as diff_data_desc
    // of a forward normalization, are listed too and go through the same check. A descriptor field
    // added to a record needs an entry here, or it is copied unchecked and not canonicalized.
    switch (od.kind()) {
        case vyxl_convolution:
        case vyxl_deconvolution: {
            auto &d = od.conv;
            return {&d.src_desc, &d.diff_src_desc, &d.weights_desc,
                    &d.diff_weights_desc, &d.bias_desc, &d.diff_bias_desc,
                    &d.dst_desc, &d.diff_dst_desc};
        }
        case vyxl_shuffle: return {&od.shuffle.data_desc};
        case vyxl_eltwise:
            return {&od.eltwise.data_desc, &od.eltwise.diff_data_desc};
        case vyxl_softmax:
        case vyxl_logsoftmax:
            return {&od.softmax.data_desc, &od.softmax.diff_desc};
        case vyxl_pooling: {
            auto &d = od.pool;
            return {&d.src_desc, &d.diff_src_desc, &d.dst_desc,
                    &d.diff_dst_desc};
        }
        case vyxl_lrn: return {&od.lrn.data_desc, &od.lrn.diff_data_desc};
        case vyxl_batch_normalization: {
            auto &d = od.bnorm;
            return {&d.data_desc, &d.diff_data_desc, &d.data_scaleshift_desc,
                    &d.diff_data_scaleshift_desc, &d.stat_desc};
        }
        case vyxl_layer_normalization: {
            auto &d = od.lnorm;
            return {&d.data_desc, &d.diff_data_desc, &d.data_scaleshift_desc,
                    &d.diff_data_scaleshift_desc, &d.stat_desc};
        }
        case vyxl_inner_product: {
            auto &d = od.ip;
            return {&d.src_desc, &d.diff_src_desc, &d.weights_desc,
                    &d.diff_weights_desc, &d.bias_desc, &d.diff_bias_desc,
                    &d.dst_desc, &d.diff_dst_desc};
        }
        case vyxl_rnn: {
            auto &d = od.rnn;
            // Eleven forward descriptors come first, then their eleven gradients in the same
            // order.
            return {&d.src_layer_desc, &d.src_iter_desc, &d.src_iter_c_desc,
                    &d.weights_layer_desc, &d.weights_iter_desc, &d.bias_desc,
                    &d.dst_layer_desc, &d.dst_iter_desc, &d.dst_iter_c_desc,
                    &d.weights_peephole_desc, &d.weights_projection_desc,
                    &d.diff_src_layer_desc, &d.diff_src_iter_desc,
                    &d.diff_src_iter_c_desc, &d.diff_weights_layer_desc,
                    &d.diff_weights_iter_desc, &d.diff_bias_desc,
                    &d.diff_dst_layer_desc, &d.diff_dst_iter_desc,
                    &d.diff_dst_iter_c_desc, &d.diff_weights_peephole_desc,
                    &d.diff_weights_projection_desc};
        }
        case vyxl_binary: {
            auto &d = od.binary;
            return {&d.src_desc[0], &d.src_desc[1], &d.dst_desc};
        }
        case vyxl_matmul: {
            auto &d = od.matmul;
            return {&d.src_desc, &d.weights_desc, &d.bias_desc, &d.dst_desc};
        }
        case vyxl_resampling: {
            auto &d = od.resampling;
            return {&d.src_desc, &d.diff_src_desc, &d.dst_desc,
                    &d.diff_dst_desc};
        }
        default: return {};
    }
}

} // namespace

// Gives the record size in bytes, or 0 for an unknown kind, which op_desc_copy turns into an
// error. Kinds with a common record type, such as softmax and logsoftmax, share a case. A kind
// added here needs a case in mds_of as well, or its descriptors skip validation.
size_t op_desc_size(int primitive_kind) {
    switch (primitive_kind) {
        case vyxl_convolution:
        case vyxl_deconvolution: return sizeof(vyxl_convolution_desc_t);
        case vyxl_shuffle: return sizeof(vyxl_shuffle_desc_t);
        case vyxl_eltwise: return sizeof(vyxl_eltwise_desc_t);
        case vyxl_softmax:
        case vyxl_logsoftmax: return sizeof(vyxl_softmax_desc_t);
        case vyxl_pooling: return sizeof(vyxl_pooling_desc_t);
        case vyxl_lrn: return sizeof(vyxl_lrn_desc_t);
        case vyxl_batch_normalization:
            return sizeof(vyxl_batch_normalization_desc_t);
        case vyxl_layer_normalization:
            return sizeof(vyxl_layer_normalization_desc_t);
        case vyxl_inner_product: return sizeof(vyxl_inner_product_desc_t);
        case vyxl_rnn: return sizeof(vyxl_rnn_desc_t);
        case vyxl_binary: return sizeof(vyxl_binary_desc_t);
        case vyxl_matmul: return sizeof(vyxl_matmul_desc_t);
        case vyxl_resampling: return sizeof(vyxl_resampling_desc_t);
        default: return 0;
    }
}

// Works on a local copy and assigns out only at the end, so a failed call leaves out unchanged. od
// must point to a complete record of the kind that its first four bytes name.
status_t op_desc_copy(op_desc_t &out, const void *od) {
    if (od == nullptr) return vyxl_invalid_arguments;
    int32_t kind;
    // The kind is read alone first, because it decides how many bytes may be read from od.
    std::memcpy(&kind, od, sizeof(kind));
    size_t size = op_desc_size(kind);
    if (size == 0) return vyxl_invalid_arguments;
    op_desc_t copy;
    // Copies size bytes, not sizeof(op_desc_t): od may point to a single smaller record, and a
    // longer read would run past its end.
    std::memcpy(static_cast<void *>(&copy), od, size);
    // A record may be made by hand: its descriptors are checked before
    // any implementation reads them.
    for (md_t *md : mds_of(copy)) {
        // Validation comes before md_canonical, so that only descriptors with fields in range are
        // canonicalized.
        if (!md_valid(*md)) return vyxl_invalid_arguments;
        *md = md_canonical(*md);
    }
    out = copy;
    return vyxl_success;
}

} // namespace lib
} // namespace vyxl
