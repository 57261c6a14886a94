// Every flat function that the wrapper header calls, interposed at link
// time (-Wl,--wrap): each call is counted, its status kept, and the library
// objects that the wrappers create and destroy are tallied.
#include "flat_call_log.hpp"

namespace flat_call_log {

// Returns the one record that the wrappers write and the tests read. It is a function-local
// static, built at the first call, so it is ready even when a wrapped function runs during static
// initialization.
record &log() {
    static record r;
    return r;
}

// Resets what describes the calls but leaves live alone. Objects created before the clear are
// still to be destroyed, and a live count set to 0 here would drop below zero when that happens.
void clear_calls() {
    record &r = log();
    r.calls.clear();
    r.last_call.clear();
    // After a clear, vyxl_success stands beside an empty last_call, so a test that looks at the
    // status should look at the name too.
    r.last_status = vyxl_success;
    r.last_strides_null = false;
    r.last_fetch_iterator_null = false;
    // -1 tells that no execute has been logged since the clear; 0 could not, as it may be a real
    // argument count.
    r.last_nargs = -1;
}

// Adds the counts of all names, destroy calls included, since note() counts before it looks at the
// suffix. One create, one execute and one destroy give 3.
int total_calls() {
    int n = 0;
    for (const auto &c : log().calls)
        n += c.second;
    return n;
}

} // namespace flat_call_log

using flat_call_log::log;

namespace {

// Destroy calls run while a refusal unwinds, so they never count as the
// call that answered last.
void note(const std::string &name, vyxl_status_t st) {
    // Counting comes before the suffix test, so a destroy call is still found in calls. A name
    // that is new to the map starts from 0 and becomes 1.
    ++log().calls[name];
    // The size is tested first because the comparison starts at size minus 8; for a shorter name
    // that unsigned difference would wrap and compare() would throw. For vyxl_engine_destroy, 19
    // characters long, it starts at 11 and matches.
    const std::string destroy = "_destroy";
    if (name.size() > destroy.size()
            && name.compare(name.size() - destroy.size(), destroy.size(),
                       destroy)
                    == 0)
        return;
    // If a create is refused and two destroy calls follow during unwinding, these two fields still
    // describe the refused create.
    log().last_call = name;
    log().last_status = st;
}

} // namespace

extern "C" {

// With --wrap for a symbol, the linker sends references to it to the __wrap_ name and resolves the
// __real_ name to the library's own function. Both need C linkage, as the linker matches plain
// names. A pair added here needs its own --wrap option, or the __real_ reference stays unresolved
// at link time.
vyxl_status_t __real_vyxl_batch_normalization_backward_desc_init(vyxl_batch_normalization_desc_t *bnrm_desc, vyxl_prop_kind_t prop_kind, const vyxl_memory_desc_t *diff_data_desc, const vyxl_memory_desc_t *data_desc, float epsilon, unsigned flags);
// The pattern of the status wrappers: call the library first, because the status is needed for the
// log, note the name and status, and return the status unchanged. The caller therefore sees the
// same result as without the wrapper.
vyxl_status_t __wrap_vyxl_batch_normalization_backward_desc_init(vyxl_batch_normalization_desc_t *bnrm_desc, vyxl_prop_kind_t prop_kind, const vyxl_memory_desc_t *diff_data_desc, const vyxl_memory_desc_t *data_desc, float epsilon, unsigned flags) {
    const vyxl_status_t st = __real_vyxl_batch_normalization_backward_desc_init(bnrm_desc, prop_kind, diff_data_desc, data_desc, epsilon, flags);
    // The key is a literal and not derived from the function, so it has to be kept equal to the
    // wrapped name. A misspelled key would simply open a new entry in calls.
    note("vyxl_batch_normalization_backward_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_batch_normalization_forward_desc_init(vyxl_batch_normalization_desc_t *bnrm_desc, vyxl_prop_kind_t prop_kind, const vyxl_memory_desc_t *data_desc, float epsilon, unsigned flags);
// The forward form has no diff_data_desc. C linkage carries no parameter types, so the linker
// cannot notice a __real_ declaration that differs from the library's function; the signature must
// be kept in step by hand.
vyxl_status_t __wrap_vyxl_batch_normalization_forward_desc_init(vyxl_batch_normalization_desc_t *bnrm_desc, vyxl_prop_kind_t prop_kind, const vyxl_memory_desc_t *data_desc, float epsilon, unsigned flags) {
    const vyxl_status_t st = __real_vyxl_batch_normalization_forward_desc_init(bnrm_desc, prop_kind, data_desc, epsilon, flags);
    note("vyxl_batch_normalization_forward_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_binary_desc_init(vyxl_binary_desc_t *binary_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *src0_desc, const vyxl_memory_desc_t *src1_desc, const vyxl_memory_desc_t *dst_desc);
// The three descriptors have the same type, so an exchange of src0_desc, src1_desc and dst_desc in
// the forwarded call would compile. The order has to match the declaration above.
vyxl_status_t __wrap_vyxl_binary_desc_init(vyxl_binary_desc_t *binary_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *src0_desc, const vyxl_memory_desc_t *src1_desc, const vyxl_memory_desc_t *dst_desc) {
    const vyxl_status_t st = __real_vyxl_binary_desc_init(binary_desc, alg_kind, src0_desc, src1_desc, dst_desc);
    note("vyxl_binary_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_concat_primitive_desc_create(vyxl_primitive_desc_t *concat_primitive_desc, const vyxl_memory_desc_t *dst_desc, int n, int concat_dimension, const vyxl_memory_desc_t *src_descs, const_vyxl_primitive_attr_t attr, vyxl_engine_t engine);
// Unlike the desc_init functions, which fill a struct owned by the caller, this one hands out a
// library object, so it also takes part in the live tally.
vyxl_status_t __wrap_vyxl_concat_primitive_desc_create(vyxl_primitive_desc_t *concat_primitive_desc, const vyxl_memory_desc_t *dst_desc, int n, int concat_dimension, const vyxl_memory_desc_t *src_descs, const_vyxl_primitive_attr_t attr, vyxl_engine_t engine) {
    const vyxl_status_t st = __real_vyxl_concat_primitive_desc_create(concat_primitive_desc, dst_desc, n, concat_dimension, src_descs, attr, engine);
    note("vyxl_concat_primitive_desc_create", st);
    // The status is tested first, so the output pointer is read only after success; on a refusal
    // it may be null or left unwritten. The object counted here is taken off again in the wrapper
    // of vyxl_primitive_desc_destroy.
    if (st == vyxl_success && *concat_primitive_desc != nullptr) ++log().live;
    return st;
}

vyxl_status_t __real_vyxl_convolution_backward_data_desc_init(vyxl_convolution_desc_t *conv_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *diff_src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *diff_dst_desc, const vyxl_dims_t strides, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r);
// The stride and padding arrays arrive as pointers and are passed on unread, so a null one reaches
// the library as it was given and the refusal, if there is one, is the library's own.
vyxl_status_t __wrap_vyxl_convolution_backward_data_desc_init(vyxl_convolution_desc_t *conv_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *diff_src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *diff_dst_desc, const vyxl_dims_t strides, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r) {
    const vyxl_status_t st = __real_vyxl_convolution_backward_data_desc_init(conv_desc, alg_kind, diff_src_desc, weights_desc, diff_dst_desc, strides, padding_l, padding_r);
    note("vyxl_convolution_backward_data_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_convolution_backward_weights_desc_init(vyxl_convolution_desc_t *conv_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *diff_weights_desc, const vyxl_memory_desc_t *diff_bias_desc, const vyxl_memory_desc_t *diff_dst_desc, const vyxl_dims_t strides, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r);
// Takes diff_bias_desc in addition to the weights, which the backward data form lacks. The log
// does not keep whether it was null; a test that needs this would want a field like
// last_strides_null.
vyxl_status_t __wrap_vyxl_convolution_backward_weights_desc_init(vyxl_convolution_desc_t *conv_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *diff_weights_desc, const vyxl_memory_desc_t *diff_bias_desc, const vyxl_memory_desc_t *diff_dst_desc, const vyxl_dims_t strides, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r) {
    const vyxl_status_t st = __real_vyxl_convolution_backward_weights_desc_init(conv_desc, alg_kind, src_desc, diff_weights_desc, diff_bias_desc, diff_dst_desc, strides, padding_l, padding_r);
    note("vyxl_convolution_backward_weights_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_convolution_forward_desc_init(vyxl_convolution_desc_t *conv_desc, vyxl_prop_kind_t prop_kind, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_desc, const vyxl_dims_t strides, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r);
// Four descriptors and three arrays follow the two kinds. Within each group the types are equal,
// so the compiler would accept padding_l and padding_r in the wrong order.
vyxl_status_t __wrap_vyxl_convolution_forward_desc_init(vyxl_convolution_desc_t *conv_desc, vyxl_prop_kind_t prop_kind, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_desc, const vyxl_dims_t strides, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r) {
    const vyxl_status_t st = __real_vyxl_convolution_forward_desc_init(conv_desc, prop_kind, alg_kind, src_desc, weights_desc, bias_desc, dst_desc, strides, padding_l, padding_r);
    note("vyxl_convolution_forward_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_deconvolution_backward_data_desc_init(vyxl_deconvolution_desc_t *deconv_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *diff_src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *diff_dst_desc, const vyxl_dims_t strides, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r);
// Deconvolution has its own names in the log, so a wrapper that reached the convolution function
// of the same shape by mistake would show up under the other key.
vyxl_status_t __wrap_vyxl_deconvolution_backward_data_desc_init(vyxl_deconvolution_desc_t *deconv_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *diff_src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *diff_dst_desc, const vyxl_dims_t strides, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r) {
    const vyxl_status_t st = __real_vyxl_deconvolution_backward_data_desc_init(deconv_desc, alg_kind, diff_src_desc, weights_desc, diff_dst_desc, strides, padding_l, padding_r);
    note("vyxl_deconvolution_backward_data_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_deconvolution_backward_weights_desc_init(vyxl_deconvolution_desc_t *deconv_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *diff_weights_desc, const vyxl_memory_desc_t *diff_bias_desc, const vyxl_memory_desc_t *diff_dst_desc, const vyxl_dims_t strides, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r);
// The parameters follow the convolution counterpart one for one; what differs is the descriptor
// type that gets filled and the key that is counted.
vyxl_status_t __wrap_vyxl_deconvolution_backward_weights_desc_init(vyxl_deconvolution_desc_t *deconv_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *diff_weights_desc, const vyxl_memory_desc_t *diff_bias_desc, const vyxl_memory_desc_t *diff_dst_desc, const vyxl_dims_t strides, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r) {
    const vyxl_status_t st = __real_vyxl_deconvolution_backward_weights_desc_init(deconv_desc, alg_kind, src_desc, diff_weights_desc, diff_bias_desc, diff_dst_desc, strides, padding_l, padding_r);
    note("vyxl_deconvolution_backward_weights_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_deconvolution_forward_desc_init(vyxl_deconvolution_desc_t *deconv_desc, vyxl_prop_kind_t prop_kind, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_desc, const vyxl_dims_t strides, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r);
// As a desc_init call creates no library object, a refusal here leaves live unchanged and is seen
// through last_call and last_status.
vyxl_status_t __wrap_vyxl_deconvolution_forward_desc_init(vyxl_deconvolution_desc_t *deconv_desc, vyxl_prop_kind_t prop_kind, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_desc, const vyxl_dims_t strides, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r) {
    const vyxl_status_t st = __real_vyxl_deconvolution_forward_desc_init(deconv_desc, prop_kind, alg_kind, src_desc, weights_desc, bias_desc, dst_desc, strides, padding_l, padding_r);
    note("vyxl_deconvolution_forward_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_dilated_convolution_forward_desc_init(vyxl_convolution_desc_t *conv_desc, vyxl_prop_kind_t prop_kind, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_desc, const vyxl_dims_t strides, const vyxl_dims_t dilates, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r);
// Fills the same descriptor type as the plain forward form, with dilates between strides and
// padding_l. The separate key is what lets a test tell which of the two functions a wrapper
// constructor chose.
vyxl_status_t __wrap_vyxl_dilated_convolution_forward_desc_init(vyxl_convolution_desc_t *conv_desc, vyxl_prop_kind_t prop_kind, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_desc, const vyxl_dims_t strides, const vyxl_dims_t dilates, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r) {
    const vyxl_status_t st = __real_vyxl_dilated_convolution_forward_desc_init(conv_desc, prop_kind, alg_kind, src_desc, weights_desc, bias_desc, dst_desc, strides, dilates, padding_l, padding_r);
    note("vyxl_dilated_convolution_forward_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_eltwise_backward_desc_init(vyxl_eltwise_desc_t *eltwise_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *diff_data_desc, const vyxl_memory_desc_t *data_desc, float alpha, float beta);
// The backward form takes no prop_kind, and diff_data_desc comes before data_desc. Both have one
// type, so their order is not checked by the compiler.
vyxl_status_t __wrap_vyxl_eltwise_backward_desc_init(vyxl_eltwise_desc_t *eltwise_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *diff_data_desc, const vyxl_memory_desc_t *data_desc, float alpha, float beta) {
    const vyxl_status_t st = __real_vyxl_eltwise_backward_desc_init(eltwise_desc, alg_kind, diff_data_desc, data_desc, alpha, beta);
    note("vyxl_eltwise_backward_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_eltwise_forward_desc_init(vyxl_eltwise_desc_t *eltwise_desc, vyxl_prop_kind_t prop_kind, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *data_desc, float alpha, float beta);
// The order of alpha and beta matters to the result but not to the compiler. Neither value is
// logged, so an exchange would have to be found by a test that looks at the filled descriptor.
vyxl_status_t __wrap_vyxl_eltwise_forward_desc_init(vyxl_eltwise_desc_t *eltwise_desc, vyxl_prop_kind_t prop_kind, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *data_desc, float alpha, float beta) {
    const vyxl_status_t st = __real_vyxl_eltwise_forward_desc_init(eltwise_desc, prop_kind, alg_kind, data_desc, alpha, beta);
    note("vyxl_eltwise_forward_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_engine_create(vyxl_engine_t *engine, vyxl_engine_kind_t kind, size_t index);
// An engine adds to the same live total as memories, streams and the other handles. The total
// tells that something is still held, not which kind; for that a test can compare the create and
// destroy counts in calls.
vyxl_status_t __wrap_vyxl_engine_create(vyxl_engine_t *engine, vyxl_engine_kind_t kind, size_t index) {
    const vyxl_status_t st = __real_vyxl_engine_create(engine, kind, index);
    note("vyxl_engine_create", st);
    // An out-of-range index that the library refuses leaves live as it was, since nothing was
    // handed out.
    if (st == vyxl_success && *engine != nullptr) ++log().live;
    return st;
}

vyxl_status_t __real_vyxl_engine_destroy(vyxl_engine_t engine);
// The destroy wrappers forward the handle first and adjust live afterwards. Their status is
// returned to the caller, but note() does not keep it as last_status.
vyxl_status_t __wrap_vyxl_engine_destroy(vyxl_engine_t engine) {
    const vyxl_status_t st = __real_vyxl_engine_destroy(engine);
    note("vyxl_engine_destroy", st);
    // Only the handle's value is tested here, after the object is gone; it must not be
    // dereferenced. Destroying null changes nothing, which mirrors the create side, where a null
    // result is not counted.
    if (engine != nullptr) --log().live;
    return st;
}

size_t __real_vyxl_engine_get_count(vyxl_engine_kind_t kind);
// The library function returns a number and no status, so success is noted in its place. A test
// that reads last_status after this call learns only that the call was made.
size_t __wrap_vyxl_engine_get_count(vyxl_engine_kind_t kind) {
    // Noted before the call, as there is no status to wait for; that also lets the result be
    // returned directly.
    note("vyxl_engine_get_count", vyxl_success);
    return __real_vyxl_engine_get_count(kind);
}

vyxl_status_t __real_vyxl_engine_get_kind(vyxl_engine_t engine, vyxl_engine_kind_t *kind);
// The kind is written by the library through the pointer. The wrapper does not read it back, so
// nothing is assumed about its value when the status is a refusal.
vyxl_status_t __wrap_vyxl_engine_get_kind(vyxl_engine_t engine, vyxl_engine_kind_t *kind) {
    const vyxl_status_t st = __real_vyxl_engine_get_kind(engine, kind);
    note("vyxl_engine_get_kind", st);
    return st;
}

vyxl_status_t __real_vyxl_get_primitive_cache_capacity(int *capacity);
// A read of a library-wide setting. The capacity itself is not logged, just the fact of the call
// and its status.
vyxl_status_t __wrap_vyxl_get_primitive_cache_capacity(int *capacity) {
    const vyxl_status_t st = __real_vyxl_get_primitive_cache_capacity(capacity);
    note("vyxl_get_primitive_cache_capacity", st);
    return st;
}

vyxl_status_t __real_vyxl_inner_product_backward_data_desc_init(vyxl_inner_product_desc_t *ip_desc, const vyxl_memory_desc_t *diff_src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *diff_dst_desc);
// Inner product has no strides or padding, so the three descriptors are all that is passed on
// after the output, in the order source, weights, destination.
vyxl_status_t __wrap_vyxl_inner_product_backward_data_desc_init(vyxl_inner_product_desc_t *ip_desc, const vyxl_memory_desc_t *diff_src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *diff_dst_desc) {
    const vyxl_status_t st = __real_vyxl_inner_product_backward_data_desc_init(ip_desc, diff_src_desc, weights_desc, diff_dst_desc);
    note("vyxl_inner_product_backward_data_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_inner_product_backward_weights_desc_init(vyxl_inner_product_desc_t *ip_desc, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *diff_weights_desc, const vyxl_memory_desc_t *diff_bias_desc, const vyxl_memory_desc_t *diff_dst_desc);
// The weights and bias gradients sit between src_desc and diff_dst_desc. All four are of one type,
// so the position alone gives each its meaning.
vyxl_status_t __wrap_vyxl_inner_product_backward_weights_desc_init(vyxl_inner_product_desc_t *ip_desc, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *diff_weights_desc, const vyxl_memory_desc_t *diff_bias_desc, const vyxl_memory_desc_t *diff_dst_desc) {
    const vyxl_status_t st = __real_vyxl_inner_product_backward_weights_desc_init(ip_desc, src_desc, diff_weights_desc, diff_bias_desc, diff_dst_desc);
    note("vyxl_inner_product_backward_weights_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_inner_product_forward_desc_init(vyxl_inner_product_desc_t *ip_desc, vyxl_prop_kind_t prop_kind, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_desc);
// Takes a prop_kind, which the two backward forms do not, so the forward key alone does not tell
// training from inference.
vyxl_status_t __wrap_vyxl_inner_product_forward_desc_init(vyxl_inner_product_desc_t *ip_desc, vyxl_prop_kind_t prop_kind, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_desc) {
    const vyxl_status_t st = __real_vyxl_inner_product_forward_desc_init(ip_desc, prop_kind, src_desc, weights_desc, bias_desc, dst_desc);
    note("vyxl_inner_product_forward_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_layer_normalization_backward_desc_init(vyxl_layer_normalization_desc_t *lnrm_desc, vyxl_prop_kind_t prop_kind, const vyxl_memory_desc_t *diff_data_desc, const vyxl_memory_desc_t *data_desc, const vyxl_memory_desc_t *stat_desc, float epsilon, unsigned flags);
// Carries stat_desc after data_desc, a descriptor that the batch normalization functions do not
// have; epsilon and flags follow in the same order as there.
vyxl_status_t __wrap_vyxl_layer_normalization_backward_desc_init(vyxl_layer_normalization_desc_t *lnrm_desc, vyxl_prop_kind_t prop_kind, const vyxl_memory_desc_t *diff_data_desc, const vyxl_memory_desc_t *data_desc, const vyxl_memory_desc_t *stat_desc, float epsilon, unsigned flags) {
    const vyxl_status_t st = __real_vyxl_layer_normalization_backward_desc_init(lnrm_desc, prop_kind, diff_data_desc, data_desc, stat_desc, epsilon, flags);
    note("vyxl_layer_normalization_backward_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_layer_normalization_forward_desc_init(vyxl_layer_normalization_desc_t *lnrm_desc, vyxl_prop_kind_t prop_kind, const vyxl_memory_desc_t *data_desc, const vyxl_memory_desc_t *stat_desc, float epsilon, unsigned flags);
// Without the gradient descriptor, data_desc is the first of the two descriptors here but the
// second of three in the backward form. This is easy to get wrong when one pair is copied from the
// other.
vyxl_status_t __wrap_vyxl_layer_normalization_forward_desc_init(vyxl_layer_normalization_desc_t *lnrm_desc, vyxl_prop_kind_t prop_kind, const vyxl_memory_desc_t *data_desc, const vyxl_memory_desc_t *stat_desc, float epsilon, unsigned flags) {
    const vyxl_status_t st = __real_vyxl_layer_normalization_forward_desc_init(lnrm_desc, prop_kind, data_desc, stat_desc, epsilon, flags);
    note("vyxl_layer_normalization_forward_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_lrn_backward_desc_init(vyxl_lrn_desc_t *lrn_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *diff_data_desc, const vyxl_memory_desc_t *data_desc, vyxl_dim_t local_size, float alpha, float beta, float k);
// After local_size come three floats, alpha, beta and k. Since numbers convert silently, a shifted
// argument in this group would compile and just change the numbers the library receives.
vyxl_status_t __wrap_vyxl_lrn_backward_desc_init(vyxl_lrn_desc_t *lrn_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *diff_data_desc, const vyxl_memory_desc_t *data_desc, vyxl_dim_t local_size, float alpha, float beta, float k) {
    const vyxl_status_t st = __real_vyxl_lrn_backward_desc_init(lrn_desc, alg_kind, diff_data_desc, data_desc, local_size, alpha, beta, k);
    note("vyxl_lrn_backward_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_lrn_forward_desc_init(vyxl_lrn_desc_t *lrn_desc, vyxl_prop_kind_t prop_kind, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *data_desc, vyxl_dim_t local_size, float alpha, float beta, float k);
// Differs from the backward form by the added prop_kind and the missing diff_data_desc; the four
// numeric arguments are the same and in the same order.
vyxl_status_t __wrap_vyxl_lrn_forward_desc_init(vyxl_lrn_desc_t *lrn_desc, vyxl_prop_kind_t prop_kind, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *data_desc, vyxl_dim_t local_size, float alpha, float beta, float k) {
    const vyxl_status_t st = __real_vyxl_lrn_forward_desc_init(lrn_desc, prop_kind, alg_kind, data_desc, local_size, alpha, beta, k);
    note("vyxl_lrn_forward_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_lstm_forward_desc_init(vyxl_rnn_desc_t *rnn_desc, vyxl_prop_kind_t prop_kind, vyxl_rnn_direction_t direction, const vyxl_memory_desc_t *src_layer_desc, const vyxl_memory_desc_t *src_iter_desc, const vyxl_memory_desc_t *src_iter_c_desc, const vyxl_memory_desc_t *weights_layer_desc, const vyxl_memory_desc_t *weights_iter_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_layer_desc, const vyxl_memory_desc_t *dst_iter_desc, const vyxl_memory_desc_t *dst_iter_c_desc, unsigned flags);
// Nine descriptors of one type are passed by position: three sources, two weights, the bias and
// three destinations. The _c descriptors close the source and the destination group, and flags
// comes last.
vyxl_status_t __wrap_vyxl_lstm_forward_desc_init(vyxl_rnn_desc_t *rnn_desc, vyxl_prop_kind_t prop_kind, vyxl_rnn_direction_t direction, const vyxl_memory_desc_t *src_layer_desc, const vyxl_memory_desc_t *src_iter_desc, const vyxl_memory_desc_t *src_iter_c_desc, const vyxl_memory_desc_t *weights_layer_desc, const vyxl_memory_desc_t *weights_iter_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_layer_desc, const vyxl_memory_desc_t *dst_iter_desc, const vyxl_memory_desc_t *dst_iter_c_desc, unsigned flags) {
    const vyxl_status_t st = __real_vyxl_lstm_forward_desc_init(rnn_desc, prop_kind, direction, src_layer_desc, src_iter_desc, src_iter_c_desc, weights_layer_desc, weights_iter_desc, bias_desc, dst_layer_desc, dst_iter_desc, dst_iter_c_desc, flags);
    note("vyxl_lstm_forward_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_matmul_desc_init(vyxl_matmul_desc_t *matmul_desc, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_desc);
// Four descriptors without any kind argument. The bias stands between the weights and the
// destination, as in the inner product forward call.
vyxl_status_t __wrap_vyxl_matmul_desc_init(vyxl_matmul_desc_t *matmul_desc, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_desc) {
    const vyxl_status_t st = __real_vyxl_matmul_desc_init(matmul_desc, src_desc, weights_desc, bias_desc, dst_desc);
    note("vyxl_matmul_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_memory_create(vyxl_memory_t *memory, const vyxl_memory_desc_t *memory_desc, vyxl_engine_t engine, void *handle);
// The handle is passed on unchanged, whatever it is, so the choice between a caller's buffer and
// one of the library's stays with the library.
vyxl_status_t __wrap_vyxl_memory_create(vyxl_memory_t *memory, const vyxl_memory_desc_t *memory_desc, vyxl_engine_t engine, void *handle) {
    const vyxl_status_t st = __real_vyxl_memory_create(memory, memory_desc, engine, handle);
    note("vyxl_memory_create", st);
    // This counts the memory object and not its buffer: a memory made over a caller's buffer adds
    // 1 just as any other.
    if (st == vyxl_success && *memory != nullptr) ++log().live;
    return st;
}

int __real_vyxl_memory_desc_equal(const vyxl_memory_desc_t *lhs, const vyxl_memory_desc_t *rhs);
// Returns the library's int answer, not a status. An unequal result is therefore still noted as
// success, and a test has to look at the returned value.
int __wrap_vyxl_memory_desc_equal(const vyxl_memory_desc_t *lhs, const vyxl_memory_desc_t *rhs) {
    note("vyxl_memory_desc_equal", vyxl_success);
    return __real_vyxl_memory_desc_equal(lhs, rhs);
}

size_t __real_vyxl_memory_desc_get_size(const vyxl_memory_desc_t *memory_desc);
// The size comes back as a plain number, so a size of 0 is noted as success like any other.
size_t __wrap_vyxl_memory_desc_get_size(const vyxl_memory_desc_t *memory_desc) {
    note("vyxl_memory_desc_get_size", vyxl_success);
    return __real_vyxl_memory_desc_get_size(memory_desc);
}

vyxl_status_t __real_vyxl_memory_desc_init_by_strides(vyxl_memory_desc_t *memory_desc, int ndims, const vyxl_dims_t dims, vyxl_data_type_t data_type, const vyxl_dims_t strides);
// Besides the status, this wrapper records whether the strides were null. That shows if the caller
// turned an absent or empty list into a null pointer or passed an address.
vyxl_status_t __wrap_vyxl_memory_desc_init_by_strides(vyxl_memory_desc_t *memory_desc, int ndims, const vyxl_dims_t dims, vyxl_data_type_t data_type, const vyxl_dims_t strides) {
    const vyxl_status_t st = __real_vyxl_memory_desc_init_by_strides(memory_desc, ndims, dims, data_type, strides);
    note("vyxl_memory_desc_init_by_strides", st);
    // Set on each call, in both directions, so it describes the latest call only. It is written
    // whatever the status is, so it can be checked after a refusal as well.
    log().last_strides_null = strides == nullptr;
    return st;
}

vyxl_status_t __real_vyxl_memory_desc_init_by_tag(vyxl_memory_desc_t *memory_desc, int ndims, const vyxl_dims_t dims, vyxl_data_type_t data_type, vyxl_format_tag_t tag);
// Shares its first four parameters with the strides form, but leaves last_strides_null alone.
// After a strides call followed by a tag call, the flag still speaks of the earlier one.
vyxl_status_t __wrap_vyxl_memory_desc_init_by_tag(vyxl_memory_desc_t *memory_desc, int ndims, const vyxl_dims_t dims, vyxl_data_type_t data_type, vyxl_format_tag_t tag) {
    const vyxl_status_t st = __real_vyxl_memory_desc_init_by_tag(memory_desc, ndims, dims, data_type, tag);
    note("vyxl_memory_desc_init_by_tag", st);
    return st;
}

vyxl_status_t __real_vyxl_memory_desc_init_submemory(vyxl_memory_desc_t *memory_desc, const vyxl_memory_desc_t *parent_memory_desc, const vyxl_dims_t dims, const vyxl_dims_t offsets);
// The parent descriptor is const and the result goes to memory_desc. Both dims and offsets are of
// one type, with dims first.
vyxl_status_t __wrap_vyxl_memory_desc_init_submemory(vyxl_memory_desc_t *memory_desc, const vyxl_memory_desc_t *parent_memory_desc, const vyxl_dims_t dims, const vyxl_dims_t offsets) {
    const vyxl_status_t st = __real_vyxl_memory_desc_init_submemory(memory_desc, parent_memory_desc, dims, offsets);
    note("vyxl_memory_desc_init_submemory", st);
    return st;
}

vyxl_status_t __real_vyxl_memory_destroy(vyxl_memory_t memory);
// Counterpart of vyxl_memory_create, and the one place where a memory leaves the live total.
vyxl_status_t __wrap_vyxl_memory_destroy(vyxl_memory_t memory) {
    const vyxl_status_t st = __real_vyxl_memory_destroy(memory);
    note("vyxl_memory_destroy", st);
    if (memory != nullptr) --log().live;
    return st;
}

vyxl_status_t __real_vyxl_memory_get_data_handle(const_vyxl_memory_t memory, void **handle);
// Writes the buffer address through a pointer to pointer. No ownership is recorded for it: live
// counts library objects, and this call creates none.
vyxl_status_t __wrap_vyxl_memory_get_data_handle(const_vyxl_memory_t memory, void **handle) {
    const vyxl_status_t st = __real_vyxl_memory_get_data_handle(memory, handle);
    note("vyxl_memory_get_data_handle", st);
    return st;
}

vyxl_status_t __real_vyxl_memory_get_engine(const_vyxl_memory_t memory, vyxl_engine_t *engine);
// The engine written here is not added to live. A caller that destroyed it as its own would push
// the total below the number of objects created, so a wrapper has to hold it without a destroy.
vyxl_status_t __wrap_vyxl_memory_get_engine(const_vyxl_memory_t memory, vyxl_engine_t *engine) {
    const vyxl_status_t st = __real_vyxl_memory_get_engine(memory, engine);
    note("vyxl_memory_get_engine", st);
    return st;
}

vyxl_status_t __real_vyxl_memory_get_memory_desc(const_vyxl_memory_t memory, const vyxl_memory_desc_t **memory_desc);
// Hands out a pointer to a descriptor and not a copy. It is not tallied either, so there is no
// destroy call to match it.
vyxl_status_t __wrap_vyxl_memory_get_memory_desc(const_vyxl_memory_t memory, const vyxl_memory_desc_t **memory_desc) {
    const vyxl_status_t st = __real_vyxl_memory_get_memory_desc(memory, memory_desc);
    note("vyxl_memory_get_memory_desc", st);
    return st;
}

vyxl_status_t __real_vyxl_memory_map_data(const_vyxl_memory_t memory, void **mapped_ptr);
// Mapping is not part of live. A map without its unmap shows as a difference between the counts of
// vyxl_memory_map_data and vyxl_memory_unmap_data.
vyxl_status_t __wrap_vyxl_memory_map_data(const_vyxl_memory_t memory, void **mapped_ptr) {
    const vyxl_status_t st = __real_vyxl_memory_map_data(memory, mapped_ptr);
    note("vyxl_memory_map_data", st);
    return st;
}

vyxl_status_t __real_vyxl_memory_set_data_handle_v2(vyxl_memory_t memory, void *handle, vyxl_stream_t stream);
// The key keeps the _v2 suffix, as it has to be the full name of the function that was called. The
// stream is passed on as given, null included.
vyxl_status_t __wrap_vyxl_memory_set_data_handle_v2(vyxl_memory_t memory, void *handle, vyxl_stream_t stream) {
    const vyxl_status_t st = __real_vyxl_memory_set_data_handle_v2(memory, handle, stream);
    note("vyxl_memory_set_data_handle_v2", st);
    return st;
}

vyxl_status_t __real_vyxl_memory_unmap_data(const_vyxl_memory_t memory, void *mapped_ptr);
// Takes the address that the map call returned. The wrapper does not compare the two, so a wrong
// address is not noticed in the log unless the library refuses it.
vyxl_status_t __wrap_vyxl_memory_unmap_data(const_vyxl_memory_t memory, void *mapped_ptr) {
    const vyxl_status_t st = __real_vyxl_memory_unmap_data(memory, mapped_ptr);
    note("vyxl_memory_unmap_data", st);
    return st;
}

vyxl_status_t __real_vyxl_pooling_backward_desc_init(vyxl_pooling_desc_t *pool_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *diff_src_desc, const vyxl_memory_desc_t *diff_dst_desc, const vyxl_dims_t strides, const vyxl_dims_t kernel, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r);
// Four arrays of one type follow the descriptors: strides, kernel, padding_l and padding_r.
// Strides come before the kernel, and an exchange of the two would compile.
vyxl_status_t __wrap_vyxl_pooling_backward_desc_init(vyxl_pooling_desc_t *pool_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *diff_src_desc, const vyxl_memory_desc_t *diff_dst_desc, const vyxl_dims_t strides, const vyxl_dims_t kernel, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r) {
    const vyxl_status_t st = __real_vyxl_pooling_backward_desc_init(pool_desc, alg_kind, diff_src_desc, diff_dst_desc, strides, kernel, padding_l, padding_r);
    note("vyxl_pooling_backward_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_pooling_forward_desc_init(vyxl_pooling_desc_t *pool_desc, vyxl_prop_kind_t prop_kind, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *dst_desc, const vyxl_dims_t strides, const vyxl_dims_t kernel, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r);
// Uses src_desc and dst_desc where the backward form has their gradients, in the same places, with
// prop_kind added in front of the algorithm.
vyxl_status_t __wrap_vyxl_pooling_forward_desc_init(vyxl_pooling_desc_t *pool_desc, vyxl_prop_kind_t prop_kind, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *dst_desc, const vyxl_dims_t strides, const vyxl_dims_t kernel, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r) {
    const vyxl_status_t st = __real_vyxl_pooling_forward_desc_init(pool_desc, prop_kind, alg_kind, src_desc, dst_desc, strides, kernel, padding_l, padding_r);
    note("vyxl_pooling_forward_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_post_ops_append_eltwise(vyxl_post_ops_t post_ops, float scale, vyxl_alg_kind_t alg_kind, float alpha, float beta);
// The scale comes before the algorithm, and alpha and beta after it. The entry is added to an
// existing list, so live does not move.
vyxl_status_t __wrap_vyxl_post_ops_append_eltwise(vyxl_post_ops_t post_ops, float scale, vyxl_alg_kind_t alg_kind, float alpha, float beta) {
    const vyxl_status_t st = __real_vyxl_post_ops_append_eltwise(post_ops, scale, alg_kind, alpha, beta);
    note("vyxl_post_ops_append_eltwise", st);
    return st;
}

vyxl_status_t __real_vyxl_post_ops_append_sum(vyxl_post_ops_t post_ops, float scale);
// Changes the given list in place like the eltwise form. Two appends to one list count as two
// calls but still as one live object.
vyxl_status_t __wrap_vyxl_post_ops_append_sum(vyxl_post_ops_t post_ops, float scale) {
    const vyxl_status_t st = __real_vyxl_post_ops_append_sum(post_ops, scale);
    note("vyxl_post_ops_append_sum", st);
    return st;
}

vyxl_status_t __real_vyxl_post_ops_create(vyxl_post_ops_t *post_ops);
// Creates an empty-handed counterpart to the attribute object: the list has its own handle, its
// own live entry and its own destroy call.
vyxl_status_t __wrap_vyxl_post_ops_create(vyxl_post_ops_t *post_ops) {
    const vyxl_status_t st = __real_vyxl_post_ops_create(post_ops);
    note("vyxl_post_ops_create", st);
    if (st == vyxl_success && *post_ops != nullptr) ++log().live;
    return st;
}

vyxl_status_t __real_vyxl_post_ops_destroy(vyxl_post_ops_t post_ops);
// Has to be reached once for each list created, even when the list has been given to an attribute,
// because setting it there does not change live.
vyxl_status_t __wrap_vyxl_post_ops_destroy(vyxl_post_ops_t post_ops) {
    const vyxl_status_t st = __real_vyxl_post_ops_destroy(post_ops);
    note("vyxl_post_ops_destroy", st);
    if (post_ops != nullptr) --log().live;
    return st;
}

vyxl_status_t __real_vyxl_primitive_attr_create(vyxl_primitive_attr_t *attr);
// Like the other create wrappers, it reads *attr only after success, so a refused call with a null
// output pointer is not followed by a read through it.
vyxl_status_t __wrap_vyxl_primitive_attr_create(vyxl_primitive_attr_t *attr) {
    const vyxl_status_t st = __real_vyxl_primitive_attr_create(attr);
    note("vyxl_primitive_attr_create", st);
    if (st == vyxl_success && *attr != nullptr) ++log().live;
    return st;
}

vyxl_status_t __real_vyxl_primitive_attr_destroy(vyxl_primitive_attr_t attr);
// Ends the tally of an attribute. Lists of post operations set on it are counted separately and
// are not taken off here.
vyxl_status_t __wrap_vyxl_primitive_attr_destroy(vyxl_primitive_attr_t attr) {
    const vyxl_status_t st = __real_vyxl_primitive_attr_destroy(attr);
    note("vyxl_primitive_attr_destroy", st);
    if (attr != nullptr) --log().live;
    return st;
}

vyxl_status_t __real_vyxl_primitive_attr_set_output_scales(vyxl_primitive_attr_t attr, vyxl_dim_t count, int mask, const float *scales);
// Count and mask are both integers next to each other and would convert silently if exchanged. The
// scales are not read here, so the wrapper makes no demand on count or on the pointer.
vyxl_status_t __wrap_vyxl_primitive_attr_set_output_scales(vyxl_primitive_attr_t attr, vyxl_dim_t count, int mask, const float *scales) {
    const vyxl_status_t st = __real_vyxl_primitive_attr_set_output_scales(attr, count, mask, scales);
    note("vyxl_primitive_attr_set_output_scales", st);
    return st;
}

vyxl_status_t __real_vyxl_primitive_attr_set_post_ops(vyxl_primitive_attr_t attr, const_vyxl_post_ops_t post_ops);
// Both handles stay counted after this call. With one attribute and one list, live is 2 before and
// after, and reaches 0 only through both destroy calls.
vyxl_status_t __wrap_vyxl_primitive_attr_set_post_ops(vyxl_primitive_attr_t attr, const_vyxl_post_ops_t post_ops) {
    const vyxl_status_t st = __real_vyxl_primitive_attr_set_post_ops(attr, post_ops);
    note("vyxl_primitive_attr_set_post_ops", st);
    return st;
}

vyxl_status_t __real_vyxl_primitive_attr_set_rnn_data_qparams(vyxl_primitive_attr_t attr, const float scale, const float shift);
// Takes one scale and one shift by value, unlike the weights form below, which takes an array with
// a count and a mask.
vyxl_status_t __wrap_vyxl_primitive_attr_set_rnn_data_qparams(vyxl_primitive_attr_t attr, const float scale, const float shift) {
    const vyxl_status_t st = __real_vyxl_primitive_attr_set_rnn_data_qparams(attr, scale, shift);
    note("vyxl_primitive_attr_set_rnn_data_qparams", st);
    return st;
}

vyxl_status_t __real_vyxl_primitive_attr_set_rnn_weights_qparams(vyxl_primitive_attr_t attr, vyxl_dim_t count, int mask, const float *scales);
// The parameters are those of the output scales function; the key is what tells the two apart in
// the log.
vyxl_status_t __wrap_vyxl_primitive_attr_set_rnn_weights_qparams(vyxl_primitive_attr_t attr, vyxl_dim_t count, int mask, const float *scales) {
    const vyxl_status_t st = __real_vyxl_primitive_attr_set_rnn_weights_qparams(attr, count, mask, scales);
    note("vyxl_primitive_attr_set_rnn_weights_qparams", st);
    return st;
}

vyxl_status_t __real_vyxl_primitive_attr_set_zero_points(vyxl_primitive_attr_t attr, int arg, vyxl_dim_t count, int mask, const int32_t *zero_points);
// Here an argument index comes before count and mask, which makes three integers in a row. The
// values are int32_t, where the scale functions take floats.
vyxl_status_t __wrap_vyxl_primitive_attr_set_zero_points(vyxl_primitive_attr_t attr, int arg, vyxl_dim_t count, int mask, const int32_t *zero_points) {
    const vyxl_status_t st = __real_vyxl_primitive_attr_set_zero_points(attr, arg, count, mask, zero_points);
    note("vyxl_primitive_attr_set_zero_points", st);
    return st;
}

vyxl_status_t __real_vyxl_primitive_create(vyxl_primitive_t *primitive, const_vyxl_primitive_desc_t primitive_desc);
// The primitive gets its own live entry in addition to that of the descriptor it is made from, so
// both have to be destroyed for the total to return to its start.
vyxl_status_t __wrap_vyxl_primitive_create(vyxl_primitive_t *primitive, const_vyxl_primitive_desc_t primitive_desc) {
    const vyxl_status_t st = __real_vyxl_primitive_create(primitive, primitive_desc);
    note("vyxl_primitive_create", st);
    if (st == vyxl_success && *primitive != nullptr) ++log().live;
    return st;
}

vyxl_status_t __real_vyxl_primitive_desc_clone(vyxl_primitive_desc_t *primitive_desc, const_vyxl_primitive_desc_t existing_primitive_desc);
// A clone is counted as a further object. One descriptor and its clone make live 2, and each needs
// its own destroy call.
vyxl_status_t __wrap_vyxl_primitive_desc_clone(vyxl_primitive_desc_t *primitive_desc, const_vyxl_primitive_desc_t existing_primitive_desc) {
    const vyxl_status_t st = __real_vyxl_primitive_desc_clone(primitive_desc, existing_primitive_desc);
    note("vyxl_primitive_desc_clone", st);
    if (st == vyxl_success && *primitive_desc != nullptr) ++log().live;
    return st;
}

vyxl_status_t __real_vyxl_primitive_desc_destroy(vyxl_primitive_desc_t primitive_desc);
// The common end for descriptors from five places: concat, sum and reorder creation, clone, and
// iterator fetch. Each of these adds 1 to live, and this wrapper takes it off.
vyxl_status_t __wrap_vyxl_primitive_desc_destroy(vyxl_primitive_desc_t primitive_desc) {
    const vyxl_status_t st = __real_vyxl_primitive_desc_destroy(primitive_desc);
    note("vyxl_primitive_desc_destroy", st);
    if (primitive_desc != nullptr) --log().live;
    return st;
}

vyxl_status_t __real_vyxl_primitive_desc_iterator_create(vyxl_primitive_desc_iterator_t *iterator, const_vyxl_op_desc_t op_desc, const_vyxl_primitive_attr_t attr, vyxl_engine_t engine, const_vyxl_primitive_desc_t hint_forward_primitive_desc);
// The iterator is an object of its own, apart from the descriptors fetched from it. If creation is
// refused, live stays put and the refusal remains in last_status through any destroy calls that
// follow.
vyxl_status_t __wrap_vyxl_primitive_desc_iterator_create(vyxl_primitive_desc_iterator_t *iterator, const_vyxl_op_desc_t op_desc, const_vyxl_primitive_attr_t attr, vyxl_engine_t engine, const_vyxl_primitive_desc_t hint_forward_primitive_desc) {
    const vyxl_status_t st = __real_vyxl_primitive_desc_iterator_create(iterator, op_desc, attr, engine, hint_forward_primitive_desc);
    note("vyxl_primitive_desc_iterator_create", st);
    if (st == vyxl_success && *iterator != nullptr) ++log().live;
    return st;
}

vyxl_status_t __real_vyxl_primitive_desc_iterator_destroy(vyxl_primitive_desc_iterator_t iterator);
// Takes off the iterator alone. After a create and one fetch live is 2, this call brings it to 1,
// and the fetched descriptor accounts for the rest.
vyxl_status_t __wrap_vyxl_primitive_desc_iterator_destroy(vyxl_primitive_desc_iterator_t iterator) {
    const vyxl_status_t st = __real_vyxl_primitive_desc_iterator_destroy(iterator);
    note("vyxl_primitive_desc_iterator_destroy", st);
    if (iterator != nullptr) --log().live;
    return st;
}

vyxl_primitive_desc_t __real_vyxl_primitive_desc_iterator_fetch(const_vyxl_primitive_desc_iterator_t iterator);
vyxl_primitive_desc_t __wrap_vyxl_primitive_desc_iterator_fetch(const_vyxl_primitive_desc_iterator_t iterator) {
    // Kept because the return value alone does not say why no descriptor came back. Recorded
    // before the call, and overwritten by each later fetch.
    log().last_fetch_iterator_null = iterator == nullptr;
    const vyxl_primitive_desc_t pd = __real_vyxl_primitive_desc_iterator_fetch(iterator);
    // The function returns a handle and no status, so success is noted even when the handle is
    // null.
    note("vyxl_primitive_desc_iterator_fetch", vyxl_success);
    // Each fetch that returns a handle counts as a new object to be destroyed, so fetching twice
    // from one iterator adds 2.
    if (pd != nullptr) ++log().live;
    return pd;
}

vyxl_status_t __real_vyxl_primitive_desc_iterator_next(vyxl_primitive_desc_iterator_t iterator);
// Moves the iterator itself and creates nothing, so live is unchanged. Any status other than
// success is kept in last_status and can be told from a refused creation by last_call.
vyxl_status_t __wrap_vyxl_primitive_desc_iterator_next(vyxl_primitive_desc_iterator_t iterator) {
    const vyxl_status_t st = __real_vyxl_primitive_desc_iterator_next(iterator);
    note("vyxl_primitive_desc_iterator_next", st);
    return st;
}

vyxl_status_t __real_vyxl_primitive_desc_query(const_vyxl_primitive_desc_t primitive_desc, vyxl_query_t what, int index, void *result);
// The type behind the void pointer depends on what is asked, so the wrapper passes the pointer on
// and does not look at the result. The query code and index are not logged.
vyxl_status_t __wrap_vyxl_primitive_desc_query(const_vyxl_primitive_desc_t primitive_desc, vyxl_query_t what, int index, void *result) {
    const vyxl_status_t st = __real_vyxl_primitive_desc_query(primitive_desc, what, index, result);
    note("vyxl_primitive_desc_query", st);
    return st;
}

const vyxl_memory_desc_t * __real_vyxl_primitive_desc_query_md(const_vyxl_primitive_desc_t primitive_desc, vyxl_query_t what, int index);
// Returns a descriptor pointer instead of a status, so success is noted even if the answer is
// null. The pointer is not tallied.
const vyxl_memory_desc_t * __wrap_vyxl_primitive_desc_query_md(const_vyxl_primitive_desc_t primitive_desc, vyxl_query_t what, int index) {
    note("vyxl_primitive_desc_query_md", vyxl_success);
    return __real_vyxl_primitive_desc_query_md(primitive_desc, what, index);
}

vyxl_status_t __real_vyxl_primitive_destroy(vyxl_primitive_t primitive);
// Takes off the primitive and leaves the descriptor it was made from in the tally.
vyxl_status_t __wrap_vyxl_primitive_destroy(vyxl_primitive_t primitive) {
    const vyxl_status_t st = __real_vyxl_primitive_destroy(primitive);
    note("vyxl_primitive_destroy", st);
    if (primitive != nullptr) --log().live;
    return st;
}

vyxl_status_t __real_vyxl_primitive_execute(const_vyxl_primitive_t primitive, vyxl_stream_t stream, int nargs, const vyxl_exec_arg_t *args);
// The number of arguments is logged besides the status, so a test can check that a wrapper passed
// on its whole argument map. The arguments themselves are not inspected.
vyxl_status_t __wrap_vyxl_primitive_execute(const_vyxl_primitive_t primitive, vyxl_stream_t stream, int nargs, const vyxl_exec_arg_t *args) {
    const vyxl_status_t st = __real_vyxl_primitive_execute(primitive, stream, nargs, args);
    note("vyxl_primitive_execute", st);
    // Set after the call whatever the status, so the count of a refused execution is visible too.
    log().last_nargs = nargs;
    return st;
}

vyxl_status_t __real_vyxl_reorder_primitive_desc_create(vyxl_primitive_desc_t *reorder_primitive_desc, const vyxl_memory_desc_t *src_desc, vyxl_engine_t src_engine, const vyxl_memory_desc_t *dst_desc, vyxl_engine_t dst_engine, const_vyxl_primitive_attr_t attr);
// Each descriptor is followed by its own engine, source pair first, and the attribute comes last.
// In concat and sum the single engine comes last instead.
vyxl_status_t __wrap_vyxl_reorder_primitive_desc_create(vyxl_primitive_desc_t *reorder_primitive_desc, const vyxl_memory_desc_t *src_desc, vyxl_engine_t src_engine, const vyxl_memory_desc_t *dst_desc, vyxl_engine_t dst_engine, const_vyxl_primitive_attr_t attr) {
    const vyxl_status_t st = __real_vyxl_reorder_primitive_desc_create(reorder_primitive_desc, src_desc, src_engine, dst_desc, dst_engine, attr);
    note("vyxl_reorder_primitive_desc_create", st);
    // Counted as a primitive descriptor, so the matching destroy is vyxl_primitive_desc_destroy,
    // as there is no separate one for reorder.
    if (st == vyxl_success && *reorder_primitive_desc != nullptr) ++log().live;
    return st;
}

vyxl_status_t __real_vyxl_set_primitive_cache_capacity(int capacity);
// The capacity is a library-wide setting that outlives the call. clear_calls() resets the log but
// not this setting, so a test that changes it has to put it back itself.
vyxl_status_t __wrap_vyxl_set_primitive_cache_capacity(int capacity) {
    const vyxl_status_t st = __real_vyxl_set_primitive_cache_capacity(capacity);
    note("vyxl_set_primitive_cache_capacity", st);
    return st;
}

vyxl_status_t __real_vyxl_shuffle_backward_desc_init(vyxl_shuffle_desc_t *shuffle_desc, const vyxl_memory_desc_t *diff_data_desc, int axis, vyxl_dim_t group_size);
// The axis and the group size are both integers, and an exchange would compile. The axis comes
// first.
vyxl_status_t __wrap_vyxl_shuffle_backward_desc_init(vyxl_shuffle_desc_t *shuffle_desc, const vyxl_memory_desc_t *diff_data_desc, int axis, vyxl_dim_t group_size) {
    const vyxl_status_t st = __real_vyxl_shuffle_backward_desc_init(shuffle_desc, diff_data_desc, axis, group_size);
    note("vyxl_shuffle_backward_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_shuffle_forward_desc_init(vyxl_shuffle_desc_t *shuffle_desc, vyxl_prop_kind_t prop_kind, const vyxl_memory_desc_t *data_desc, int axis, vyxl_dim_t group_size);
// The same axis and group size as in the backward form, after prop_kind and the data descriptor.
vyxl_status_t __wrap_vyxl_shuffle_forward_desc_init(vyxl_shuffle_desc_t *shuffle_desc, vyxl_prop_kind_t prop_kind, const vyxl_memory_desc_t *data_desc, int axis, vyxl_dim_t group_size) {
    const vyxl_status_t st = __real_vyxl_shuffle_forward_desc_init(shuffle_desc, prop_kind, data_desc, axis, group_size);
    note("vyxl_shuffle_forward_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_softmax_backward_desc_init(vyxl_softmax_desc_t *softmax_desc, const vyxl_memory_desc_t *diff_data_desc, const vyxl_memory_desc_t *data_desc, int softmax_axis);
// The gradient comes first and the data second, as in the other backward forms that take both.
// There is no prop_kind here.
vyxl_status_t __wrap_vyxl_softmax_backward_desc_init(vyxl_softmax_desc_t *softmax_desc, const vyxl_memory_desc_t *diff_data_desc, const vyxl_memory_desc_t *data_desc, int softmax_axis) {
    const vyxl_status_t st = __real_vyxl_softmax_backward_desc_init(softmax_desc, diff_data_desc, data_desc, softmax_axis);
    note("vyxl_softmax_backward_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_softmax_forward_desc_init(vyxl_softmax_desc_t *softmax_desc, vyxl_prop_kind_t prop_kind, const vyxl_memory_desc_t *data_desc, int softmax_axis);
// The axis is passed on as given; a value outside the dimensions is left for the library to judge,
// and its answer is what gets logged.
vyxl_status_t __wrap_vyxl_softmax_forward_desc_init(vyxl_softmax_desc_t *softmax_desc, vyxl_prop_kind_t prop_kind, const vyxl_memory_desc_t *data_desc, int softmax_axis) {
    const vyxl_status_t st = __real_vyxl_softmax_forward_desc_init(softmax_desc, prop_kind, data_desc, softmax_axis);
    note("vyxl_softmax_forward_desc_init", st);
    return st;
}

vyxl_status_t __real_vyxl_stream_attr_create(vyxl_stream_attr_t *attr, vyxl_engine_kind_t kind);
// Made for an engine kind and not for an engine, so it can be created and tallied before any
// engine exists.
vyxl_status_t __wrap_vyxl_stream_attr_create(vyxl_stream_attr_t *attr, vyxl_engine_kind_t kind) {
    const vyxl_status_t st = __real_vyxl_stream_attr_create(attr, kind);
    note("vyxl_stream_attr_create", st);
    if (st == vyxl_success && *attr != nullptr) ++log().live;
    return st;
}

vyxl_status_t __real_vyxl_stream_attr_destroy(vyxl_stream_attr_t attr);
// A stream attribute and the stream created with it are counted apart, so this call does not touch
// the stream's entry.
vyxl_status_t __wrap_vyxl_stream_attr_destroy(vyxl_stream_attr_t attr) {
    const vyxl_status_t st = __real_vyxl_stream_attr_destroy(attr);
    note("vyxl_stream_attr_destroy", st);
    if (attr != nullptr) --log().live;
    return st;
}

vyxl_status_t __real_vyxl_stream_attr_get_threadpool(vyxl_stream_attr_t attr, VYXL_THREADPOOL_T **threadpool);
// Writes the thread pool's address and creates no library object, so there is nothing to add to
// live.
vyxl_status_t __wrap_vyxl_stream_attr_get_threadpool(vyxl_stream_attr_t attr, VYXL_THREADPOOL_T **threadpool) {
    const vyxl_status_t st = __real_vyxl_stream_attr_get_threadpool(attr, threadpool);
    note("vyxl_stream_attr_get_threadpool", st);
    return st;
}

vyxl_status_t __real_vyxl_stream_attr_set_threadpool(vyxl_stream_attr_t attr, VYXL_THREADPOOL_T *threadpool);
// The pool belongs to the caller as far as this log goes: it is neither counted when set nor
// expected to be destroyed.
vyxl_status_t __wrap_vyxl_stream_attr_set_threadpool(vyxl_stream_attr_t attr, VYXL_THREADPOOL_T *threadpool) {
    const vyxl_status_t st = __real_vyxl_stream_attr_set_threadpool(attr, threadpool);
    note("vyxl_stream_attr_set_threadpool", st);
    return st;
}

vyxl_status_t __real_vyxl_stream_create_v2(vyxl_stream_t *stream, vyxl_engine_t engine, unsigned flags, const_vyxl_stream_attr_t attr);
// The attribute is optional input next to the flags and is passed on unread. It keeps its own live
// entry whether or not a stream was created from it.
vyxl_status_t __wrap_vyxl_stream_create_v2(vyxl_stream_t *stream, vyxl_engine_t engine, unsigned flags, const_vyxl_stream_attr_t attr) {
    const vyxl_status_t st = __real_vyxl_stream_create_v2(stream, engine, flags, attr);
    note("vyxl_stream_create_v2", st);
    // Together with the engine, a stream usually makes live 2 in a small test; both have to go
    // before the total is back at its start.
    if (st == vyxl_success && *stream != nullptr) ++log().live;
    return st;
}

vyxl_status_t __real_vyxl_stream_destroy(vyxl_stream_t stream);
// Counterpart of vyxl_stream_create_v2. As with the other destroy calls, a failed wait or execute
// before it remains the last call in the log.
vyxl_status_t __wrap_vyxl_stream_destroy(vyxl_stream_t stream) {
    const vyxl_status_t st = __real_vyxl_stream_destroy(stream);
    note("vyxl_stream_destroy", st);
    if (stream != nullptr) --log().live;
    return st;
}

vyxl_status_t __real_vyxl_stream_wait(vyxl_stream_t stream);
// Waiting has its own key, so a test can see whether a wrapper waited at all, and a failure
// reported here is kept as last_status.
vyxl_status_t __wrap_vyxl_stream_wait(vyxl_stream_t stream) {
    const vyxl_status_t st = __real_vyxl_stream_wait(stream);
    note("vyxl_stream_wait", st);
    return st;
}

vyxl_status_t __real_vyxl_sum_primitive_desc_create(vyxl_primitive_desc_t *sum_primitive_desc, const vyxl_memory_desc_t *dst_desc, int n, const float *scales, const vyxl_memory_desc_t *src_descs, const_vyxl_primitive_attr_t attr, vyxl_engine_t engine);
// The scales are passed between n and the source descriptors, where concat has its axis. Both
// arrays are to hold n entries, but the wrapper reads neither.
vyxl_status_t __wrap_vyxl_sum_primitive_desc_create(vyxl_primitive_desc_t *sum_primitive_desc, const vyxl_memory_desc_t *dst_desc, int n, const float *scales, const vyxl_memory_desc_t *src_descs, const_vyxl_primitive_attr_t attr, vyxl_engine_t engine) {
    const vyxl_status_t st = __real_vyxl_sum_primitive_desc_create(sum_primitive_desc, dst_desc, n, scales, src_descs, attr, engine);
    note("vyxl_sum_primitive_desc_create", st);
    // The fifth and last place that adds a primitive descriptor to live, on the same condition as
    // the others: success and a handle that is not null.
    if (st == vyxl_success && *sum_primitive_desc != nullptr) ++log().live;
    return st;
}

vyxl_status_t __real_vyxl_vanilla_rnn_forward_desc_init(vyxl_rnn_desc_t *rnn_desc, vyxl_prop_kind_t prop_kind, const vyxl_alg_kind_t activation, const vyxl_rnn_direction_t direction, const vyxl_memory_desc_t *src_layer_desc, const vyxl_memory_desc_t *src_iter_desc, const vyxl_memory_desc_t *weights_layer_desc, const vyxl_memory_desc_t *weights_iter_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_layer_desc, const vyxl_memory_desc_t *dst_iter_desc, unsigned flags, float alpha, float beta);
// Fills the same descriptor type as the LSTM call but has seven descriptors, as the two _c ones
// are absent. The activation comes before the direction, and alpha and beta follow flags at the
// end.
vyxl_status_t __wrap_vyxl_vanilla_rnn_forward_desc_init(vyxl_rnn_desc_t *rnn_desc, vyxl_prop_kind_t prop_kind, const vyxl_alg_kind_t activation, const vyxl_rnn_direction_t direction, const vyxl_memory_desc_t *src_layer_desc, const vyxl_memory_desc_t *src_iter_desc, const vyxl_memory_desc_t *weights_layer_desc, const vyxl_memory_desc_t *weights_iter_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_layer_desc, const vyxl_memory_desc_t *dst_iter_desc, unsigned flags, float alpha, float beta) {
    const vyxl_status_t st = __real_vyxl_vanilla_rnn_forward_desc_init(rnn_desc, prop_kind, activation, direction, src_layer_desc, src_iter_desc, weights_layer_desc, weights_iter_desc, bias_desc, dst_layer_desc, dst_iter_desc, flags, alpha, beta);
    note("vyxl_vanilla_rnn_forward_desc_init", st);
    return st;
}

} // extern "C"
