// Weak fallbacks for every flat function, so that the library links while
// its units are written; each real definition replaces its fallback.
#include "vyxl.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

// Weak lets a strong definition of the same name win at link time without a duplicate-symbol
// error, and default visibility keeps the symbol exported even when the build hides symbols by
// default. The choice is made for each symbol separately, so one library can mix real functions
// and fallbacks. A strong definition inside a static archive is not pulled in merely to replace a
// weak one that already satisfies the reference.
#define WEAK __attribute__((weak, visibility("default")))

extern "C" {
// Gives the same text for every status, success included, so the result cannot be used to tell
// codes apart. The string is a literal with static lifetime and must not be freed.
WEAK const char * vyxl_status2str(vyxl_status_t) { return "unknown"; }
// There is no status to report through, so null stands for a missing version; a caller must test
// the pointer before reading any field.
WEAK const vyxl_version_t * vyxl_version(void) { return nullptr; }
// This is the pattern for the functions that return a status: the arguments are ignored, no output
// is written, no state changes, and vyxl_unimplemented comes back. Here the requested verbosity is
// simply dropped.
WEAK vyxl_status_t vyxl_set_verbose(int) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_set_jit_dump(int) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_set_jit_profiling_flags(unsigned) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_set_jit_profiling_jitdumpdir(const char *) { return vyxl_unimplemented; }
// The definition in cpu_isa.cpp replaces this one. That version rejects unknown values and any
// call made after the limit was first read; this one refuses every call and stores nothing.
WEAK vyxl_status_t vyxl_set_max_cpu_isa(vyxl_cpu_isa_t) { return vyxl_unimplemented; }
// Returns the same value that the definition in cpu_isa.cpp gives when none of its listed levels
// is usable, so a caller sees a valid enumerator either way.
WEAK vyxl_cpu_isa_t vyxl_get_effective_cpu_isa(void) { return vyxl_cpu_isa_all; }
// The int behind the pointer is not written, so a caller that skips the status check reads
// whatever it held before the call.
WEAK vyxl_status_t vyxl_get_primitive_cache_capacity(int *) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_set_primitive_cache_capacity(int) { return vyxl_unimplemented; }
// Zero engines agrees with the fallback of vyxl_engine_create below, which cannot make one: a
// caller that loops over the count never tries. The definition in engine.cpp returns 1 for
// vyxl_cpu instead.
WEAK size_t vyxl_engine_get_count(vyxl_engine_kind_t) { return 0; }
// The handle is left unset, so after this status it must not be passed on. Replace the engine
// functions as a group: a real create paired with this file's destroy would leak each engine.
WEAK vyxl_status_t vyxl_engine_create(vyxl_engine_t *, vyxl_engine_kind_t, size_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_engine_get_kind(vyxl_engine_t, vyxl_engine_kind_t *) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_engine_destroy(vyxl_engine_t) { return vyxl_unimplemented; }
// Create and destroy for stream attributes belong together. While both are fallbacks no object
// exists, so the destroy below has nothing to release.
WEAK vyxl_status_t vyxl_stream_attr_create(vyxl_stream_attr_t *, vyxl_engine_kind_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_stream_attr_destroy(vyxl_stream_attr_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_stream_attr_set_threadpool(vyxl_stream_attr_t, VYXL_THREADPOOL_T *) { return vyxl_unimplemented; }
// The threadpool pointer is not set to null here; a caller that wants a default must initialise
// its own variable before the call.
WEAK vyxl_status_t vyxl_stream_attr_get_threadpool(vyxl_stream_attr_t, VYXL_THREADPOOL_T **) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_stream_create(vyxl_stream_t *, vyxl_engine_t, unsigned) { return vyxl_unimplemented; }
// The extra attribute argument needs a name of its own, because functions with C linkage cannot be
// overloaded. The same holds for the other _v2 and _v3 names in this list.
WEAK vyxl_status_t vyxl_stream_create_v2(vyxl_stream_t *, vyxl_engine_t, unsigned, const_vyxl_stream_attr_t) { return vyxl_unimplemented; }
// Returns at once without waiting for anything, so only a success status may be read as meaning
// that work has finished.
WEAK vyxl_status_t vyxl_stream_wait(vyxl_stream_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_stream_destroy(vyxl_stream_t) { return vyxl_unimplemented; }
// The descriptor initialisers leave the caller's struct exactly as it was. A stack variable
// therefore stays uninitialised after this status and must not go into a later call.
WEAK vyxl_status_t vyxl_memory_desc_init_by_tag(vyxl_memory_desc_t *, int, const vyxl_dims_t, vyxl_data_type_t, vyxl_format_tag_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_memory_desc_init_by_strides(vyxl_memory_desc_t *, int, const vyxl_dims_t, vyxl_data_type_t, const vyxl_dims_t) { return vyxl_unimplemented; }
// The result comes first and the source descriptor second, here and in the reshape and permute
// functions that follow. Neither is touched, so the source is not copied to the result as a
// default.
WEAK vyxl_status_t vyxl_memory_desc_init_submemory(vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_dims_t, const vyxl_dims_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_memory_desc_reshape(vyxl_memory_desc_t *, const vyxl_memory_desc_t *, int, const vyxl_dims_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_memory_desc_permute_axes(vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const int *) { return vyxl_unimplemented; }
// Zero means not equal, and it is returned even when a descriptor is compared with itself. Code
// that reorders data whenever two descriptors differ would therefore choose to reorder each time.
WEAK int vyxl_memory_desc_equal(const vyxl_memory_desc_t *, const vyxl_memory_desc_t *) { return 0; }
// A size of 0 cannot be told from a real size of 0, since this signature has no status. A buffer
// allocated from the result would have no room for data.
WEAK size_t vyxl_memory_desc_get_size(const vyxl_memory_desc_t *) { return 0; }
// No buffer is allocated and the passed pointer is not kept, so the caller still owns whatever it
// handed in.
WEAK vyxl_status_t vyxl_memory_create(vyxl_memory_t *, const vyxl_memory_desc_t *, vyxl_engine_t, void *) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_memory_get_memory_desc(const_vyxl_memory_t, const vyxl_memory_desc_t **) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_memory_get_engine(const_vyxl_memory_t, vyxl_engine_t *) { return vyxl_unimplemented; }
// Mapping fails without setting the pointer, so the caller must neither use it nor pair this call
// with an unmap.
WEAK vyxl_status_t vyxl_memory_map_data(const_vyxl_memory_t, void **) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_memory_unmap_data(const_vyxl_memory_t, void *) { return vyxl_unimplemented; }
// The stored pointer is not delivered, and the caller's variable keeps its old value. An earlier
// handle left there could be mistaken for a fresh one if the status is ignored.
WEAK vyxl_status_t vyxl_memory_get_data_handle(const_vyxl_memory_t, void **) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_memory_set_data_handle(vyxl_memory_t, void *) { return vyxl_unimplemented; }
// Takes a stream in addition to the handle; the fallback does no work on that stream and leaves
// the memory's handle as it was.
WEAK vyxl_status_t vyxl_memory_set_data_handle_v2(vyxl_memory_t, void *, vyxl_stream_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_memory_destroy(vyxl_memory_t) { return vyxl_unimplemented; }
// With this fallback in place no attribute object is produced, so the setters and getters below
// have no valid handle to work on.
WEAK vyxl_status_t vyxl_primitive_attr_create(vyxl_primitive_attr_t *) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_primitive_attr_clone(vyxl_primitive_attr_t *, const_vyxl_primitive_attr_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_primitive_attr_destroy(vyxl_primitive_attr_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_primitive_attr_get_scratchpad_mode(const_vyxl_primitive_attr_t, vyxl_scratchpad_mode_t *) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_primitive_attr_set_scratchpad_mode(vyxl_primitive_attr_t, vyxl_scratchpad_mode_t) { return vyxl_unimplemented; }
// The getter has three outputs, a count, a mask and a pointer to the values, and none of them is
// written. A loop bounded by an uninitialised count is the danger if the status is ignored.
WEAK vyxl_status_t vyxl_primitive_attr_get_output_scales(const_vyxl_primitive_attr_t, vyxl_dim_t *, int *, const float **) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_primitive_attr_set_output_scales(vyxl_primitive_attr_t, vyxl_dim_t, int, const float *) { return vyxl_unimplemented; }
// This getter takes a non-const attribute, unlike the output-scales and zero-points getters. Keep
// that difference: changing a parameter type here makes the definition disagree with its
// declaration.
WEAK vyxl_status_t vyxl_primitive_attr_get_scales(vyxl_primitive_attr_t, int, vyxl_dim_t *, int *, const float **) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_primitive_attr_set_scales(vyxl_primitive_attr_t, int, vyxl_dim_t, int, const float *) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_primitive_attr_get_zero_points(const_vyxl_primitive_attr_t, int, vyxl_dim_t *, int *, const int32_t **) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_primitive_attr_set_zero_points(vyxl_primitive_attr_t, int, vyxl_dim_t, int, const int32_t *) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_primitive_attr_get_post_ops(const_vyxl_primitive_attr_t, const_vyxl_post_ops_t *) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_primitive_attr_set_post_ops(vyxl_primitive_attr_t, const_vyxl_post_ops_t) { return vyxl_unimplemented; }
// The const on these by-value floats is not part of the function type, so a definition written
// with plain float parameters still matches.
WEAK vyxl_status_t vyxl_primitive_attr_set_rnn_data_qparams(vyxl_primitive_attr_t, const float, const float) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_primitive_attr_set_rnn_weights_qparams(vyxl_primitive_attr_t, vyxl_dim_t, int, const float *) { return vyxl_unimplemented; }
// Post-ops are a separate object from the attribute, with their own create and destroy;
// vyxl_primitive_attr_set_post_ops is the call that takes both.
WEAK vyxl_status_t vyxl_post_ops_create(vyxl_post_ops_t *) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_post_ops_destroy(vyxl_post_ops_t) { return vyxl_unimplemented; }
// A length of 0 describes an empty list, so code that walks entries from 0 to the length never
// reaches the kind or parameter getters below.
WEAK int vyxl_post_ops_len(const_vyxl_post_ops_t) { return 0; }
// Returning an enumerator instead of a status, it answers with the undefined kind, which keeps a
// switch over real kinds from taking a wrong branch.
WEAK vyxl_primitive_kind_t vyxl_post_ops_get_kind(const_vyxl_post_ops_t, int) { return vyxl_undefined_primitive; }
// Nothing is appended, and the length fallback stays at 0 whatever the append calls were given.
WEAK vyxl_status_t vyxl_post_ops_append_sum(vyxl_post_ops_t, float) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_post_ops_append_sum_v2(vyxl_post_ops_t, float, vyxl_data_type_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_post_ops_get_params_sum(const_vyxl_post_ops_t, int, float *) { return vyxl_unimplemented; }
// The v2 getter adds a data type output to the scale. Both stay unwritten, so a caller cannot
// assume a default data type.
WEAK vyxl_status_t vyxl_post_ops_get_params_sum_v2(const_vyxl_post_ops_t, int, float *, vyxl_data_type_t *) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_post_ops_append_eltwise(vyxl_post_ops_t, float, vyxl_alg_kind_t, float, float) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_post_ops_get_params_eltwise(const_vyxl_post_ops_t, int, float *, vyxl_alg_kind_t *, float *, float *) { return vyxl_unimplemented; }
// Each depthwise append has a getter whose outputs mirror its inputs in the same order: three data
// types, a count, a mask and the scales. Keep the two lists in step if one changes.
WEAK vyxl_status_t vyxl_post_ops_append_dw_k3s1p1(vyxl_post_ops_t, vyxl_data_type_t, vyxl_data_type_t, vyxl_data_type_t, vyxl_dim_t, int, const float *) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_post_ops_get_params_dw_k3s1p1(const_vyxl_post_ops_t, int, vyxl_data_type_t *, vyxl_data_type_t *, vyxl_data_type_t *, vyxl_dim_t *, int *, const float **) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_post_ops_append_dw_k3s2p1(vyxl_post_ops_t, vyxl_data_type_t, vyxl_data_type_t, vyxl_data_type_t, vyxl_dim_t, int, const float *) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_post_ops_get_params_dw_k3s2p1(const_vyxl_post_ops_t, int, vyxl_data_type_t *, vyxl_data_type_t *, vyxl_data_type_t *, vyxl_dim_t *, int *, const float **) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_post_ops_append_binary(vyxl_post_ops_t, vyxl_alg_kind_t, const vyxl_memory_desc_t *) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_post_ops_get_params_binary(const_vyxl_post_ops_t, int, vyxl_alg_kind_t *, const vyxl_memory_desc_t **) { return vyxl_unimplemented; }
// The plain and dilated forms differ by one more vyxl_dims_t, three against four. These arrays
// share one type, so the compiler cannot notice two of them passed in the wrong order.
WEAK vyxl_status_t vyxl_convolution_forward_desc_init(vyxl_convolution_desc_t *, vyxl_prop_kind_t, vyxl_alg_kind_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_dims_t, const vyxl_dims_t, const vyxl_dims_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_dilated_convolution_forward_desc_init(vyxl_convolution_desc_t *, vyxl_prop_kind_t, vyxl_alg_kind_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_dims_t, const vyxl_dims_t, const vyxl_dims_t, const vyxl_dims_t) { return vyxl_unimplemented; }
// The backward data form takes three memory descriptors where the forward and backward weights
// forms take four, and it has no propagation kind argument.
WEAK vyxl_status_t vyxl_convolution_backward_data_desc_init(vyxl_convolution_desc_t *, vyxl_alg_kind_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_dims_t, const vyxl_dims_t, const vyxl_dims_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_dilated_convolution_backward_data_desc_init(vyxl_convolution_desc_t *, vyxl_alg_kind_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_dims_t, const vyxl_dims_t, const vyxl_dims_t, const vyxl_dims_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_convolution_backward_weights_desc_init(vyxl_convolution_desc_t *, vyxl_alg_kind_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_dims_t, const vyxl_dims_t, const vyxl_dims_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_dilated_convolution_backward_weights_desc_init(vyxl_convolution_desc_t *, vyxl_alg_kind_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_dims_t, const vyxl_dims_t, const vyxl_dims_t, const vyxl_dims_t) { return vyxl_unimplemented; }
// Deconvolution repeats the convolution signatures with its own descriptor type, which lets the
// compiler catch a descriptor passed to the wrong family.
WEAK vyxl_status_t vyxl_deconvolution_forward_desc_init(vyxl_deconvolution_desc_t *, vyxl_prop_kind_t, vyxl_alg_kind_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_dims_t, const vyxl_dims_t, const vyxl_dims_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_dilated_deconvolution_forward_desc_init(vyxl_deconvolution_desc_t *, vyxl_prop_kind_t, vyxl_alg_kind_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_dims_t, const vyxl_dims_t, const vyxl_dims_t, const vyxl_dims_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_deconvolution_backward_data_desc_init(vyxl_deconvolution_desc_t *, vyxl_alg_kind_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_dims_t, const vyxl_dims_t, const vyxl_dims_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_dilated_deconvolution_backward_data_desc_init(vyxl_deconvolution_desc_t *, vyxl_alg_kind_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_dims_t, const vyxl_dims_t, const vyxl_dims_t, const vyxl_dims_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_deconvolution_backward_weights_desc_init(vyxl_deconvolution_desc_t *, vyxl_alg_kind_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_dims_t, const vyxl_dims_t, const vyxl_dims_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_dilated_deconvolution_backward_weights_desc_init(vyxl_deconvolution_desc_t *, vyxl_alg_kind_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_dims_t, const vyxl_dims_t, const vyxl_dims_t, const vyxl_dims_t) { return vyxl_unimplemented; }
// From here to the logsoftmax pair, eltwise_desc_init.cpp supplies the strong definitions. They
// answer bad for null or mismatched input, while these fallbacks never look at the arguments.
WEAK vyxl_status_t vyxl_shuffle_forward_desc_init(vyxl_shuffle_desc_t *, vyxl_prop_kind_t, const vyxl_memory_desc_t *, int, vyxl_dim_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_shuffle_backward_desc_init(vyxl_shuffle_desc_t *, const vyxl_memory_desc_t *, int, vyxl_dim_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_eltwise_forward_desc_init(vyxl_eltwise_desc_t *, vyxl_prop_kind_t, vyxl_alg_kind_t, const vyxl_memory_desc_t *, float, float) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_eltwise_backward_desc_init(vyxl_eltwise_desc_t *, vyxl_alg_kind_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, float, float) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_softmax_forward_desc_init(vyxl_softmax_desc_t *, vyxl_prop_kind_t, const vyxl_memory_desc_t *, int) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_softmax_backward_desc_init(vyxl_softmax_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, int) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_logsoftmax_forward_desc_init(vyxl_logsoftmax_desc_t *, vyxl_prop_kind_t, const vyxl_memory_desc_t *, int) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_logsoftmax_backward_desc_init(vyxl_logsoftmax_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, int) { return vyxl_unimplemented; }
// Pooling has no separate dilated name: four vyxl_dims_t arguments are part of the one signature,
// in the forward and the backward form alike.
WEAK vyxl_status_t vyxl_pooling_forward_desc_init(vyxl_pooling_desc_t *, vyxl_prop_kind_t, vyxl_alg_kind_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_dims_t, const vyxl_dims_t, const vyxl_dims_t, const vyxl_dims_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_pooling_backward_desc_init(vyxl_pooling_desc_t *, vyxl_alg_kind_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_dims_t, const vyxl_dims_t, const vyxl_dims_t, const vyxl_dims_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_lrn_forward_desc_init(vyxl_lrn_desc_t *, vyxl_prop_kind_t, vyxl_alg_kind_t, const vyxl_memory_desc_t *, vyxl_dim_t, float, float, float) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_lrn_backward_desc_init(vyxl_lrn_desc_t *, vyxl_alg_kind_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, vyxl_dim_t, float, float, float) { return vyxl_unimplemented; }
// Both batch normalization forms take a propagation kind, the backward one included, unlike the
// eltwise and softmax backward initialisers, which set it themselves. Layer normalization follows
// the same rule.
WEAK vyxl_status_t vyxl_batch_normalization_forward_desc_init(vyxl_batch_normalization_desc_t *, vyxl_prop_kind_t, const vyxl_memory_desc_t *, float, unsigned) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_batch_normalization_backward_desc_init(vyxl_batch_normalization_desc_t *, vyxl_prop_kind_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, float, unsigned) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_layer_normalization_forward_desc_init(vyxl_layer_normalization_desc_t *, vyxl_prop_kind_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, float, unsigned) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_layer_normalization_backward_desc_init(vyxl_layer_normalization_desc_t *, vyxl_prop_kind_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, float, unsigned) { return vyxl_unimplemented; }
// Inner product splits into forward, backward data and backward weights as convolution does, but
// takes no vyxl_dims_t arguments.
WEAK vyxl_status_t vyxl_inner_product_forward_desc_init(vyxl_inner_product_desc_t *, vyxl_prop_kind_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_inner_product_backward_data_desc_init(vyxl_inner_product_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_inner_product_backward_weights_desc_init(vyxl_inner_product_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *) { return vyxl_unimplemented; }
// Of the recurrent initialisers, only the vanilla pair takes an algorithm kind and two trailing
// floats. The remaining arguments are laid out as for GRU.
WEAK vyxl_status_t vyxl_vanilla_rnn_forward_desc_init(vyxl_rnn_desc_t *, vyxl_prop_kind_t, const vyxl_alg_kind_t, const vyxl_rnn_direction_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, unsigned, float, float) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_vanilla_rnn_backward_desc_init(vyxl_rnn_desc_t *, vyxl_prop_kind_t, const vyxl_alg_kind_t, const vyxl_rnn_direction_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, unsigned, float, float) { return vyxl_unimplemented; }
// Every descriptor argument here has the same pointer type and no name, so only the position tells
// them apart. A C symbol does not encode its parameters, so the linker would join a caller and a
// definition whose lists disagree.
WEAK vyxl_status_t vyxl_lstm_forward_desc_init(vyxl_rnn_desc_t *, vyxl_prop_kind_t, vyxl_rnn_direction_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, unsigned) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_lstm_forward_desc_init_v2(vyxl_rnn_desc_t *, vyxl_prop_kind_t, vyxl_rnn_direction_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, unsigned) { return vyxl_unimplemented; }
// Each forward version takes one memory descriptor more than the one before it, so a caller moving
// between versions has to recheck the position of every argument.
WEAK vyxl_status_t vyxl_lstm_forward_desc_init_v3(vyxl_rnn_desc_t *, vyxl_prop_kind_t, vyxl_rnn_direction_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, unsigned) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_lstm_backward_desc_init(vyxl_rnn_desc_t *, vyxl_prop_kind_t, vyxl_rnn_direction_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, unsigned) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_lstm_backward_desc_init_v2(vyxl_rnn_desc_t *, vyxl_prop_kind_t, vyxl_rnn_direction_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, unsigned) { return vyxl_unimplemented; }
// The backward versions grow by two memory descriptors at a time, against one for the forward
// versions.
WEAK vyxl_status_t vyxl_lstm_backward_desc_init_v3(vyxl_rnn_desc_t *, vyxl_prop_kind_t, vyxl_rnn_direction_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, unsigned) { return vyxl_unimplemented; }
// The GRU and LBR GRU functions have identical parameter lists and differ only in name, so calling
// the wrong one compiles without complaint.
WEAK vyxl_status_t vyxl_gru_forward_desc_init(vyxl_rnn_desc_t *, vyxl_prop_kind_t, vyxl_rnn_direction_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, unsigned) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_gru_backward_desc_init(vyxl_rnn_desc_t *, vyxl_prop_kind_t, vyxl_rnn_direction_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, unsigned) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_lbr_gru_forward_desc_init(vyxl_rnn_desc_t *, vyxl_prop_kind_t, vyxl_rnn_direction_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, unsigned) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_lbr_gru_backward_desc_init(vyxl_rnn_desc_t *, vyxl_prop_kind_t, vyxl_rnn_direction_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, unsigned) { return vyxl_unimplemented; }
// Binary and matmul have a single initialiser each, with no propagation kind and no backward
// counterpart in this list.
WEAK vyxl_status_t vyxl_binary_desc_init(vyxl_binary_desc_t *, vyxl_alg_kind_t, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_matmul_desc_init(vyxl_matmul_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *) { return vyxl_unimplemented; }
// The float pointer sits ahead of the memory descriptors, in both directions.
WEAK vyxl_status_t vyxl_resampling_forward_desc_init(vyxl_resampling_desc_t *, vyxl_prop_kind_t, vyxl_alg_kind_t, const float *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_resampling_backward_desc_init(vyxl_resampling_desc_t *, vyxl_alg_kind_t, const float *, const vyxl_memory_desc_t *, const vyxl_memory_desc_t *) { return vyxl_unimplemented; }
// No iterator is created and the output handle is not set, so the caller must stop here and not go
// on to next or fetch.
WEAK vyxl_status_t vyxl_primitive_desc_iterator_create(vyxl_primitive_desc_iterator_t *, const_vyxl_op_desc_t, const_vyxl_primitive_attr_t, vyxl_engine_t, const_vyxl_primitive_desc_t) { return vyxl_unimplemented; }
// The status is never success, so a loop that advances while next succeeds ends after its first
// call.
WEAK vyxl_status_t vyxl_primitive_desc_iterator_next(vyxl_primitive_desc_iterator_t) { return vyxl_unimplemented; }
// The 0 stands for no primitive descriptor. It is the only sign of failure this signature allows,
// so test the result before use.
WEAK vyxl_primitive_desc_t vyxl_primitive_desc_iterator_fetch(const_vyxl_primitive_desc_iterator_t) { return 0; }
WEAK vyxl_status_t vyxl_primitive_desc_iterator_destroy(vyxl_primitive_desc_iterator_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_primitive_desc_create(vyxl_primitive_desc_t *, const_vyxl_op_desc_t, const_vyxl_primitive_attr_t, vyxl_engine_t, const_vyxl_primitive_desc_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_primitive_desc_clone(vyxl_primitive_desc_t *, const_vyxl_primitive_desc_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_primitive_desc_get_attr(const_vyxl_primitive_desc_t, const_vyxl_primitive_attr_t *) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_primitive_desc_destroy(vyxl_primitive_desc_t) { return vyxl_unimplemented; }
// The result goes through an untyped pointer, and the fallback leaves that storage alone. The
// typed helpers below have no status and answer null or 0 instead.
WEAK vyxl_status_t vyxl_primitive_desc_query(const_vyxl_primitive_desc_t, vyxl_query_t, int, void *) { return vyxl_unimplemented; }
WEAK const vyxl_memory_desc_t * vyxl_primitive_desc_query_md(const_vyxl_primitive_desc_t, vyxl_query_t, int) { return nullptr; }
// The 0 can also be a legitimate count, so where the difference matters use
// vyxl_primitive_desc_query, which returns a status.
WEAK int vyxl_primitive_desc_query_s32(const_vyxl_primitive_desc_t, vyxl_query_t, int) { return 0; }
// Reorder takes an engine for each side, while concat and sum below take a single one. These three
// build a primitive descriptor directly, without an operation descriptor.
WEAK vyxl_status_t vyxl_reorder_primitive_desc_create(vyxl_primitive_desc_t *, const vyxl_memory_desc_t *, vyxl_engine_t, const vyxl_memory_desc_t *, vyxl_engine_t, const_vyxl_primitive_attr_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_concat_primitive_desc_create(vyxl_primitive_desc_t *, const vyxl_memory_desc_t *, int, int, const vyxl_memory_desc_t *, const_vyxl_primitive_attr_t, vyxl_engine_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_sum_primitive_desc_create(vyxl_primitive_desc_t *, const vyxl_memory_desc_t *, int, const float *, const vyxl_memory_desc_t *, const_vyxl_primitive_attr_t, vyxl_engine_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_primitive_create(vyxl_primitive_t *, const_vyxl_primitive_desc_t) { return vyxl_unimplemented; }
// Nothing is computed and the memory behind the arguments keeps its contents, so stale output
// looks like a result if the status is ignored.
WEAK vyxl_status_t vyxl_primitive_execute(const_vyxl_primitive_t, vyxl_stream_t, int, const vyxl_exec_arg_t *) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_primitive_get_primitive_desc(const_vyxl_primitive_t, const_vyxl_primitive_desc_t *) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_primitive_destroy(vyxl_primitive_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_sgemm(char, char, vyxl_dim_t M, vyxl_dim_t N, vyxl_dim_t K, float, const float *A, vyxl_dim_t, const float *B, vyxl_dim_t, float, float *C, vyxl_dim_t) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_gemm_u8s8s32(char, char, char, vyxl_dim_t M, vyxl_dim_t N, vyxl_dim_t K, float, const uint8_t *A, vyxl_dim_t, uint8_t, const int8_t *B, vyxl_dim_t, int8_t, float, int32_t *C, vyxl_dim_t, const int32_t *) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_gemm_s8s8s32(char, char, char, vyxl_dim_t M, vyxl_dim_t N, vyxl_dim_t K, float, const int8_t *A, vyxl_dim_t, int8_t, const int8_t *B, vyxl_dim_t, int8_t, float, int32_t *C, vyxl_dim_t, const int32_t *) { return vyxl_unimplemented; }
// The _tp forms add a threadpool pointer at the end of the otherwise unchanged list. The fallback
// submits no work to it.
WEAK vyxl_status_t vyxl_sgemm_tp(char, char, vyxl_dim_t M, vyxl_dim_t N, vyxl_dim_t K, float, const float *A, vyxl_dim_t, const float *B, vyxl_dim_t, float, float *C, vyxl_dim_t, VYXL_THREADPOOL_T *) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_gemm_u8s8s32_tp(char, char, char, vyxl_dim_t M, vyxl_dim_t N, vyxl_dim_t K, float, const uint8_t *A, vyxl_dim_t, uint8_t, const int8_t *B, vyxl_dim_t, int8_t, float, int32_t *C, vyxl_dim_t, const int32_t *, VYXL_THREADPOOL_T *) { return vyxl_unimplemented; }
WEAK vyxl_status_t vyxl_gemm_s8s8s32_tp(char, char, char, vyxl_dim_t M, vyxl_dim_t N, vyxl_dim_t K, float, const int8_t *A, vyxl_dim_t, int8_t, const int8_t *B, vyxl_dim_t, int8_t, float, int32_t *C, vyxl_dim_t, const int32_t *, VYXL_THREADPOOL_T *) { return vyxl_unimplemented; }
}
