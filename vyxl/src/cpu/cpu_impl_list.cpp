// The ordered implementation lists of the CPU engine: fastest first, the
// generic offset-driven implementation last. The lists are never
// destroyed, so creation stays usable during static destruction.
#include <map>

#include "cpu_impls.hpp"

namespace vyxl {
namespace lib {

// Looks up the creation functions of a primitive kind, while reorder, sum and concat have lists of
// their own because their creators have other function types. Each accessor builds its list on the
// first call, which C++ makes safe between threads, and afterwards returns a reference to the same
// constant object. Callers may therefore keep the reference and read it without a lock.
const std::vector<pd_create_f> &impl_list(int primitive_kind) {
    using list_t = std::vector<pd_create_f>;
    // Order matters inside each inner list, not between the map's entries: for vyxl_convolution,
    // wino_conv_create is element 0 and direct_conv_create element 3. A second entry with the same
    // kind would not be merged with the first.
    static const auto *lists = new std::map<int, list_t> {
            {vyxl_convolution,
                    {wino_conv_create, blocked_conv_create, gemm_conv_create,
                            direct_conv_create}},
            {vyxl_deconvolution, {gemm_deconv_create, direct_deconv_create}},
            {vyxl_shuffle, {shuffle_dense_create, shuffle_generic_create}},
            {vyxl_eltwise, {eltwise_dense_create, eltwise_generic_create}},
            {vyxl_softmax, {softmax_dense_create, softmax_generic_create}},
            {vyxl_pooling, {dense_pooling_create, generic_pooling_create}},
            {vyxl_lrn, {generic_lrn_create}},
            {vyxl_batch_normalization,
                    {plain_bnorm_create, channels_last_bnorm_create,
                            blocked_bnorm_create, generic_bnorm_create}},
            {vyxl_layer_normalization,
                    {dense_lnorm_create, generic_lnorm_create}},
            {vyxl_inner_product, {gemm_ip_create, generic_ip_create}},
            {vyxl_rnn, {gemm_rnn_create}},
            {vyxl_binary, {dense_binary_create, generic_binary_create}},
            {vyxl_logsoftmax,
                    {logsoftmax_dense_create, logsoftmax_generic_create}},
            {vyxl_matmul,
                    {gemm_matmul_create, int8_matmul_create,
                            bf16_matmul_create, generic_matmul_create}},
            {vyxl_resampling, {resampling_generic_create}},
    };
    // Gives kinds without an entry a lasting object to refer to; a reference to a local empty
    // vector would dangle.
    static const auto *none = new list_t();
    auto it = lists->find(primitive_kind);
    // An unlisted kind yields an empty list, not an error.
    return it == lists->end() ? *none : it->second;
}

const std::vector<reorder_pd_create_f> &reorder_impl_list() {
    static const auto *list = new std::vector<reorder_pd_create_f> {
            reorder_direct_copy_create,
            reorder_generic_create,
    };
    return *list;
}

const std::vector<sum_pd_create_f> &sum_impl_list() {
    static const auto *list = new std::vector<sum_pd_create_f> {
            sum_generic_create,
    };
    return *list;
}

const std::vector<concat_pd_create_f> &concat_impl_list() {
    static const auto *list = new std::vector<concat_pd_create_f> {
            concat_generic_create,
    };
    return *list;
}

} // namespace lib
} // namespace vyxl
