/* The library's flat C interface. Compiles as C99 and as C++. */
#ifndef VYXL_H
#define VYXL_H

#include "vyxl_types.h"

#ifdef __cplusplus
#include "vyxl_threadpool_iface.hpp"
/* The macro names the pointee only; the prototypes add * or **. The header that defines this type
   is included before extern "C" opens, because templates and overloads may not have C linkage. */
#define VYXL_THREADPOOL_T vyxl::threadpool_iface
extern "C" {
#else
/* In C the pool parameters become void * and void **. C linkage encodes no parameter types in the
   symbol, so both views reach the same function. A void * gets no base-class adjustment, so a C
   caller must hold a pointer that C++ code already converted to vyxl::threadpool_iface *. */
#define VYXL_THREADPOOL_T void
#endif

#if defined(VYXL_BUILDING_LIBRARY)
/* Keeps the entry points exported even when the library is compiled with hidden visibility by
   default. Code that only includes the header gets the empty definition. The attribute is GCC and
   Clang syntax. */
#define VYXL_API __attribute__((visibility("default")))
#else
#define VYXL_API
#endif

/* ---------------------------------------------------------------- misc */
VYXL_API const char *vyxl_status2str(vyxl_status_t status);
/* The result is a pointer to const and there is no status, so the caller only reads the structure
   through it. */
VYXL_API const vyxl_version_t *vyxl_version(void);
/* This and the other setters in this group take no engine or stream, so a setting cannot be
   confined to one of them. */
VYXL_API vyxl_status_t vyxl_set_verbose(int level);
VYXL_API vyxl_status_t vyxl_set_jit_dump(int enable);
VYXL_API vyxl_status_t vyxl_set_jit_profiling_flags(unsigned flags);
VYXL_API vyxl_status_t vyxl_set_jit_profiling_jitdumpdir(const char *dir);
VYXL_API vyxl_status_t vyxl_set_max_cpu_isa(vyxl_cpu_isa_t isa);
/* Answers the value itself and not a status, unlike the setter above, so there is no separate
   channel for an error. */
VYXL_API vyxl_cpu_isa_t vyxl_get_effective_cpu_isa(void);
/* The capacity comes back through the pointer and the return value is only the status. Reading it
   first lets a caller put the old value back with the setter after a temporary change. */
VYXL_API vyxl_status_t vyxl_get_primitive_cache_capacity(int *capacity);
VYXL_API vyxl_status_t vyxl_set_primitive_cache_capacity(int capacity);

/* ------------------------------------------------------ engine and stream */
VYXL_API size_t vyxl_engine_get_count(vyxl_engine_kind_t kind);
/* The index counts from 0 within one kind, as in the tests' cpu_engine(), and
   vyxl_engine_get_count(kind) gives the bound. It is a size_t, so a negative int passed here turns
   into a huge index. */
VYXL_API vyxl_status_t vyxl_engine_create(vyxl_engine_t *engine, vyxl_engine_kind_t kind, size_t index);
VYXL_API vyxl_status_t vyxl_engine_get_kind(vyxl_engine_t engine, vyxl_engine_kind_t *kind);
/* Takes the handle by value, so the caller's variable still holds the old value afterwards and
   must not be used again. The wrapper_test fixture compares the live count of SetUp with that of
   TearDown, so a case that leaves objects behind fails there. */
VYXL_API vyxl_status_t vyxl_engine_destroy(vyxl_engine_t engine);

/* Attributes are made for a kind of engine, not for one engine. Code that holds just an engine can
   get the kind from vyxl_engine_get_kind. */
VYXL_API vyxl_status_t vyxl_stream_attr_create(vyxl_stream_attr_t *attr, vyxl_engine_kind_t kind);
VYXL_API vyxl_status_t vyxl_stream_attr_destroy(vyxl_stream_attr_t attr);
/* A pool reaches a stream by this route only: create the attributes, set the pool here, then pass
   them to vyxl_stream_create_v2. The plain vyxl_stream_create has no parameter for it. */
VYXL_API vyxl_status_t vyxl_stream_attr_set_threadpool(vyxl_stream_attr_t attr, VYXL_THREADPOOL_T *threadpool);
/* The double pointer is an output: the pool's address is written to *threadpool, and the return
   value reports only the status. */
VYXL_API vyxl_status_t vyxl_stream_attr_get_threadpool(vyxl_stream_attr_t attr, VYXL_THREADPOOL_T **threadpool);

/* A thread pool given to a stream through its attributes is kept and
 * answered by vyxl_stream_attr_get_threadpool; primitives executed on the
 * stream run on the library's own OpenMP threads, not on the pool. */
VYXL_API vyxl_status_t vyxl_stream_create(vyxl_stream_t *stream, vyxl_engine_t engine, unsigned flags);
/* Same as vyxl_stream_create plus the attributes. Functions with C linkage cannot be overloaded,
   so a longer parameter list needs a new name; the other _v2 and _v3 functions follow the same
   pattern. */
VYXL_API vyxl_status_t vyxl_stream_create_v2(vyxl_stream_t *stream, vyxl_engine_t engine, unsigned flags, const_vyxl_stream_attr_t attr);
/* Waiting is per stream: vyxl_primitive_execute hands back a status and no event, so there is
   nothing finer to wait on. */
VYXL_API vyxl_status_t vyxl_stream_wait(vyxl_stream_t stream);
VYXL_API vyxl_status_t vyxl_stream_destroy(vyxl_stream_t stream);

/* ----------------------------------------------------- memory descriptors */
VYXL_API vyxl_status_t vyxl_memory_desc_init_by_tag(vyxl_memory_desc_t *memory_desc, int ndims, const vyxl_dims_t dims, vyxl_data_type_t data_type, vyxl_format_tag_t tag);
/* Takes explicit strides where the function above takes a tag. Counted in elements, a dense
   row-major 2x3x4 array has strides 12, 4, 1, so element (1,2,3) lies at 12 + 8 + 3 = 23, the last
   of 24. */
VYXL_API vyxl_status_t vyxl_memory_desc_init_by_strides(vyxl_memory_desc_t *memory_desc, int ndims, const vyxl_dims_t dims, vyxl_data_type_t data_type, const vyxl_dims_t strides);
/* There is no ndims argument, so dims and offsets follow the rank of the parent. In each dimension
   offset plus size has to stay within the parent: a 2x3 block at offsets 1,3 of a 4x6 parent
   covers rows 1 to 2 and columns 3 to 5. */
VYXL_API vyxl_status_t vyxl_memory_desc_init_submemory(vyxl_memory_desc_t *memory_desc, const vyxl_memory_desc_t *parent_memory_desc, const vyxl_dims_t dims, const vyxl_dims_t offsets);
/* The ndims given here is the rank of the result, which may differ from the input's. A reshape
   keeps the number of elements: 2x12 can become 2x3x4, both 24, but not 2x3x5. */
VYXL_API vyxl_status_t vyxl_memory_desc_reshape(vyxl_memory_desc_t *out_memory_desc, const vyxl_memory_desc_t *in_memory_desc, int ndims, const vyxl_dims_t dims);
/* Needs one entry per axis of the input, each axis named once; no length is passed. {0,2,1} swaps
   the last two axes and is its own inverse, but {1,2,0} is not, so for such a permutation it
   matters which way the mapping is read. */
VYXL_API vyxl_status_t vyxl_memory_desc_permute_axes(vyxl_memory_desc_t *out_memory_desc, const vyxl_memory_desc_t *in_memory_desc, const int *permutation);
/* Answers an int and not a vyxl_status_t, so the result must not be tested against a status code. */
VYXL_API int vyxl_memory_desc_equal(const vyxl_memory_desc_t *lhs, const vyxl_memory_desc_t *rhs);
/* Returns the size directly, with no status. A dense f32 tensor of 16x16x16x16, the data shape in
   the tests' plain_convolution, has 65536 elements of 4 bytes, so 262144 bytes. */
VYXL_API size_t vyxl_memory_desc_get_size(const vyxl_memory_desc_t *memory_desc);

/* --------------------------------------------------------------- memories */
VYXL_API vyxl_status_t vyxl_memory_create(vyxl_memory_t *memory, const vyxl_memory_desc_t *memory_desc, vyxl_engine_t engine, void *handle);
/* Answers a pointer to a const descriptor instead of filling a structure of the caller's, so a
   caller who wants to change the descriptor has to copy it first. */
VYXL_API vyxl_status_t vyxl_memory_get_memory_desc(const_vyxl_memory_t memory, const vyxl_memory_desc_t **memory_desc);
VYXL_API vyxl_status_t vyxl_memory_get_engine(const_vyxl_memory_t memory, vyxl_engine_t *engine);
/* Pairs with vyxl_memory_unmap_data, which needs the pointer written here, so keep the original
   value even if the code advances a copy of it. */
VYXL_API vyxl_status_t vyxl_memory_map_data(const_vyxl_memory_t memory, void **mapped_ptr);
VYXL_API vyxl_status_t vyxl_memory_unmap_data(const_vyxl_memory_t memory, void *mapped_ptr);
/* Reads the handle through an output pointer, hence void **; the setter below takes the plain void
   *. As void * converts to and from other object pointers in C, and void ** converts to void *, a
   mix-up between the two can compile. */
VYXL_API vyxl_status_t vyxl_memory_get_data_handle(const_vyxl_memory_t memory, void **handle);
VYXL_API vyxl_status_t vyxl_memory_set_data_handle(vyxl_memory_t memory, void *handle);
/* Adds a stream to the plain setter. Both setters take the non-const memory handle, while the
   getters and the map functions accept a const one. */
VYXL_API vyxl_status_t vyxl_memory_set_data_handle_v2(vyxl_memory_t memory, void *handle, vyxl_stream_t stream);
VYXL_API vyxl_status_t vyxl_memory_destroy(vyxl_memory_t memory);

/* ------------------------------------------------ attributes and post-ops */
VYXL_API vyxl_status_t vyxl_primitive_attr_create(vyxl_primitive_attr_t *attr);
/* Output first, source second, as elsewhere in this interface. The source is const, so this is how
   to get a modifiable object from attributes that are held only as const. */
VYXL_API vyxl_status_t vyxl_primitive_attr_clone(vyxl_primitive_attr_t *attr, const_vyxl_primitive_attr_t existing_attr);
VYXL_API vyxl_status_t vyxl_primitive_attr_destroy(vyxl_primitive_attr_t attr);
VYXL_API vyxl_status_t vyxl_primitive_attr_get_scratchpad_mode(const_vyxl_primitive_attr_t attr, vyxl_scratchpad_mode_t *mode);
VYXL_API vyxl_status_t vyxl_primitive_attr_set_scratchpad_mode(vyxl_primitive_attr_t attr, vyxl_scratchpad_mode_t mode);
/* The three outputs belong together: count is the number of values behind the pointer written to
   *scales. The caller passes the address of a pointer, not an array to be filled. */
VYXL_API vyxl_status_t vyxl_primitive_attr_get_output_scales(const_vyxl_primitive_attr_t attr, vyxl_dim_t *count, int *mask, const float **scales);
/* No operation is named here, so success does not mean that a primitive supports the scales. That
   shows only when attributes and operation meet in primitive descriptor creation: the tests'
   plain_convolution is implemented without attributes and refused with output scales. */
VYXL_API vyxl_status_t vyxl_primitive_attr_set_output_scales(vyxl_primitive_attr_t attr, vyxl_dim_t count, int mask, const float *scales);
/* Differs from the output scales by arg, which selects the argument the scales apply to. It takes
   the non-const handle, so attributes answered by vyxl_primitive_desc_get_attr have to be cloned
   before they can be queried here. */
VYXL_API vyxl_status_t vyxl_primitive_attr_get_scales(vyxl_primitive_attr_t attr, int arg, vyxl_dim_t *count, int *mask, const float **scales);
VYXL_API vyxl_status_t vyxl_primitive_attr_set_scales(vyxl_primitive_attr_t attr, int arg, vyxl_dim_t count, int mask, const float *scales);
VYXL_API vyxl_status_t vyxl_primitive_attr_get_zero_points(const_vyxl_primitive_attr_t attr, int arg, vyxl_dim_t *count, int *mask, const int32_t **zero_points);
/* Has the layout of vyxl_primitive_attr_set_scales, but the values are int32_t. A float array is a
   type mismatch, not a conversion, because the values are passed by pointer. */
VYXL_API vyxl_status_t vyxl_primitive_attr_set_zero_points(vyxl_primitive_attr_t attr, int arg, vyxl_dim_t count, int mask, const int32_t *zero_points);
/* The list comes back as const, so the append functions do not accept it. To extend a chain, build
   a new list and set that. */
VYXL_API vyxl_status_t vyxl_primitive_attr_get_post_ops(const_vyxl_primitive_attr_t attr, const_vyxl_post_ops_t *post_ops);
/* A chain is built in steps: create the list, append the operations in the order wanted, then
   attach it here. */
VYXL_API vyxl_status_t vyxl_primitive_attr_set_post_ops(vyxl_primitive_attr_t attr, const_vyxl_post_ops_t post_ops);
/* Takes one scale and one shift by value, so they hold for the whole tensor. The weights function
   below takes count, mask and an array instead. The const on the by-value parameters means nothing
   to the caller. */
VYXL_API vyxl_status_t vyxl_primitive_attr_set_rnn_data_qparams(vyxl_primitive_attr_t attr, const float scale, const float shift);
VYXL_API vyxl_status_t vyxl_primitive_attr_set_rnn_weights_qparams(vyxl_primitive_attr_t attr, vyxl_dim_t count, int mask, const float *scales);

VYXL_API vyxl_status_t vyxl_post_ops_create(vyxl_post_ops_t *post_ops);
VYXL_API vyxl_status_t vyxl_post_ops_destroy(vyxl_post_ops_t post_ops);
VYXL_API int vyxl_post_ops_len(const_vyxl_post_ops_t post_ops);
/* Call this before reading an entry: the kind decides which get_params function fits that index.
   Use vyxl_post_ops_len for the bound. */
VYXL_API vyxl_primitive_kind_t vyxl_post_ops_get_kind(const_vyxl_post_ops_t post_ops, int index);
VYXL_API vyxl_status_t vyxl_post_ops_append_sum(vyxl_post_ops_t post_ops, float scale);
/* Adds a data type to the plain sum form; vyxl_post_ops_get_params_sum_v2 is the getter that also
   returns it. */
VYXL_API vyxl_status_t vyxl_post_ops_append_sum_v2(vyxl_post_ops_t post_ops, float scale, vyxl_data_type_t data_type);
VYXL_API vyxl_status_t vyxl_post_ops_get_params_sum(const_vyxl_post_ops_t post_ops, int index, float *scale);
VYXL_API vyxl_status_t vyxl_post_ops_get_params_sum_v2(const_vyxl_post_ops_t post_ops, int index, float *scale, vyxl_data_type_t *data_type);
/* Uses the algorithm, alpha and beta of vyxl_eltwise_forward_desc_init, with a scale in front. In
   C an enumerator converts silently to float and back, so a call with scale and alg_kind swapped
   still compiles. */
VYXL_API vyxl_status_t vyxl_post_ops_append_eltwise(vyxl_post_ops_t post_ops, float scale, vyxl_alg_kind_t alg_kind, float alpha, float beta);
VYXL_API vyxl_status_t vyxl_post_ops_get_params_eltwise(const_vyxl_post_ops_t post_ops, int index, float *scale, vyxl_alg_kind_t *alg_kind, float *alpha, float *beta);
/* The three data types go in the order weights, bias, destination. They share one type, so the
   compiler does not notice a swap. */
VYXL_API vyxl_status_t vyxl_post_ops_append_dw_k3s1p1(vyxl_post_ops_t post_ops, vyxl_data_type_t weights_data_type, vyxl_data_type_t bias_data_type, vyxl_data_type_t dst_data_type, vyxl_dim_t count, int mask, const float *scales);
VYXL_API vyxl_status_t vyxl_post_ops_get_params_dw_k3s1p1(const_vyxl_post_ops_t post_ops, int index, vyxl_data_type_t *weights_data_type, vyxl_data_type_t *bias_data_type, vyxl_data_type_t *dst_data_type, vyxl_dim_t *count, int *mask, const float **scales);
/* Has exactly the parameters of vyxl_post_ops_append_dw_k3s1p1, so picking the wrong one of the
   two compiles without complaint. Each has its own getter. */
VYXL_API vyxl_status_t vyxl_post_ops_append_dw_k3s2p1(vyxl_post_ops_t post_ops, vyxl_data_type_t weights_data_type, vyxl_data_type_t bias_data_type, vyxl_data_type_t dst_data_type, vyxl_dim_t count, int mask, const float *scales);
VYXL_API vyxl_status_t vyxl_post_ops_get_params_dw_k3s2p1(const_vyxl_post_ops_t post_ops, int index, vyxl_data_type_t *weights_data_type, vyxl_data_type_t *bias_data_type, vyxl_data_type_t *dst_data_type, vyxl_dim_t *count, int *mask, const float **scales);
/* Takes only a descriptor of the second operand and no buffer, so the data itself has to arrive
   with the arguments at execution. */
VYXL_API vyxl_status_t vyxl_post_ops_append_binary(vyxl_post_ops_t post_ops, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *src1_desc);
VYXL_API vyxl_status_t vyxl_post_ops_get_params_binary(const_vyxl_post_ops_t post_ops, int index, vyxl_alg_kind_t *alg_kind, const vyxl_memory_desc_t **src1_desc);

/* ------------------------------------------------- operation descriptors */
VYXL_API vyxl_status_t vyxl_convolution_forward_desc_init(vyxl_convolution_desc_t *conv_desc, vyxl_prop_kind_t prop_kind, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_desc, const vyxl_dims_t strides, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r);
/* The added dilates sit between strides and padding_l, all of one type, so a shifted argument
   compiles. Undilated, the output extent is (source - kernel + padding_l + padding_r) / stride +
   1. The tests' plain_convolution has (16 - 1 + 0 + 0) / 1 + 1 = 16, which is why one descriptor
   serves as both source and destination. */
VYXL_API vyxl_status_t vyxl_dilated_convolution_forward_desc_init(vyxl_convolution_desc_t *conv_desc, vyxl_prop_kind_t prop_kind, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_desc, const vyxl_dims_t strides, const vyxl_dims_t dilates, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r);
/* No prop_kind is needed because the function itself fixes the direction. There is no bias either:
   it is an added constant, so the gradient with respect to the source does not depend on it. */
VYXL_API vyxl_status_t vyxl_convolution_backward_data_desc_init(vyxl_convolution_desc_t *conv_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *diff_src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *diff_dst_desc, const vyxl_dims_t strides, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r);
VYXL_API vyxl_status_t vyxl_dilated_convolution_backward_data_desc_init(vyxl_convolution_desc_t *conv_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *diff_src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *diff_dst_desc, const vyxl_dims_t strides, const vyxl_dims_t dilates, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r);
/* Takes the source and the destination gradient, from which the weights gradient is formed. The
   weights values play no part in it, so only diff_weights_desc appears. */
VYXL_API vyxl_status_t vyxl_convolution_backward_weights_desc_init(vyxl_convolution_desc_t *conv_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *diff_weights_desc, const vyxl_memory_desc_t *diff_bias_desc, const vyxl_memory_desc_t *diff_dst_desc, const vyxl_dims_t strides, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r);
VYXL_API vyxl_status_t vyxl_dilated_convolution_backward_weights_desc_init(vyxl_convolution_desc_t *conv_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *diff_weights_desc, const vyxl_memory_desc_t *diff_bias_desc, const vyxl_memory_desc_t *diff_dst_desc, const vyxl_dims_t strides, const vyxl_dims_t dilates, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r);

/* Fills its own descriptor type although the parameters match the convolution's. Extents run the
   other way: source 4, kernel 3, stride 2 and padding 1 on both sides give (4 - 1) * 2 - 1 - 1 + 3
   = 7, and a convolution with the same settings takes 7 back to (7 - 3 + 2) / 2 + 1 = 4. */
VYXL_API vyxl_status_t vyxl_deconvolution_forward_desc_init(vyxl_deconvolution_desc_t *deconv_desc, vyxl_prop_kind_t prop_kind, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_desc, const vyxl_dims_t strides, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r);
VYXL_API vyxl_status_t vyxl_dilated_deconvolution_forward_desc_init(vyxl_deconvolution_desc_t *deconv_desc, vyxl_prop_kind_t prop_kind, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_desc, const vyxl_dims_t strides, const vyxl_dims_t dilates, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r);
/* As with the convolution, the gradient for the source needs the weights but no bias. */
VYXL_API vyxl_status_t vyxl_deconvolution_backward_data_desc_init(vyxl_deconvolution_desc_t *deconv_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *diff_src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *diff_dst_desc, const vyxl_dims_t strides, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r);
VYXL_API vyxl_status_t vyxl_dilated_deconvolution_backward_data_desc_init(vyxl_deconvolution_desc_t *deconv_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *diff_src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *diff_dst_desc, const vyxl_dims_t strides, const vyxl_dims_t dilates, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r);
VYXL_API vyxl_status_t vyxl_deconvolution_backward_weights_desc_init(vyxl_deconvolution_desc_t *deconv_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *diff_weights_desc, const vyxl_memory_desc_t *diff_bias_desc, const vyxl_memory_desc_t *diff_dst_desc, const vyxl_dims_t strides, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r);
/* Here too dilates comes before the paddings, after four descriptors in the order source, weights
   gradient, bias gradient, destination gradient. */
VYXL_API vyxl_status_t vyxl_dilated_deconvolution_backward_weights_desc_init(vyxl_deconvolution_desc_t *deconv_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *diff_weights_desc, const vyxl_memory_desc_t *diff_bias_desc, const vyxl_memory_desc_t *diff_dst_desc, const vyxl_dims_t strides, const vyxl_dims_t dilates, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r);

/* The groups have to divide the axis evenly: an axis of 6 splits into groups of 2, an axis of 5
   does not. */
VYXL_API vyxl_status_t vyxl_shuffle_forward_desc_init(vyxl_shuffle_desc_t *shuffle_desc, vyxl_prop_kind_t prop_kind, const vyxl_memory_desc_t *data_desc, int axis, vyxl_dim_t group_size);
/* Needs no description of the forward data: a shuffle only moves elements, so its gradient is the
   inverse move whatever the values were. */
VYXL_API vyxl_status_t vyxl_shuffle_backward_desc_init(vyxl_shuffle_desc_t *shuffle_desc, const vyxl_memory_desc_t *diff_data_desc, int axis, vyxl_dim_t group_size);

/* alpha and beta are always passed, whatever the algorithm; the tests' relu() gives 0 for both. */
VYXL_API vyxl_status_t vyxl_eltwise_forward_desc_init(vyxl_eltwise_desc_t *eltwise_desc, vyxl_prop_kind_t prop_kind, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *data_desc, float alpha, float beta);
/* The forward data is described as well because the slope depends on it: relu passes the gradient
   where the input was positive and blocks it where it was negative. The gradient descriptor comes
   first, and a swap of the two compiles. */
VYXL_API vyxl_status_t vyxl_eltwise_backward_desc_init(vyxl_eltwise_desc_t *eltwise_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *diff_data_desc, const vyxl_memory_desc_t *data_desc, float alpha, float beta);

/* Values are normalized along softmax_axis only. On a 2x3 tensor, axis 1 makes each row of three
   sum to 1, while axis 0 makes each column of two do so. */
VYXL_API vyxl_status_t vyxl_softmax_forward_desc_init(vyxl_softmax_desc_t *softmax_desc, vyxl_prop_kind_t prop_kind, const vyxl_memory_desc_t *data_desc, int softmax_axis);
VYXL_API vyxl_status_t vyxl_softmax_backward_desc_init(vyxl_softmax_desc_t *softmax_desc, const vyxl_memory_desc_t *diff_data_desc, const vyxl_memory_desc_t *data_desc, int softmax_axis);
/* The logarithm of softmax as one operation: two equal inputs give 0.5 each under softmax and
   about -0.693 each here. */
VYXL_API vyxl_status_t vyxl_logsoftmax_forward_desc_init(vyxl_logsoftmax_desc_t *logsoftmax_desc, vyxl_prop_kind_t prop_kind, const vyxl_memory_desc_t *data_desc, int logsoftmax_axis);
VYXL_API vyxl_status_t vyxl_logsoftmax_backward_desc_init(vyxl_logsoftmax_desc_t *logsoftmax_desc, const vyxl_memory_desc_t *diff_data_desc, const vyxl_memory_desc_t *data_desc, int logsoftmax_axis);

/* Pooling has no weights whose shape would show the window, so kernel is passed explicitly, after
   strides. Source 8 with stride 2, kernel 2 and no padding gives (8 - 2) / 2 + 1 = 4. */
VYXL_API vyxl_status_t vyxl_pooling_forward_desc_init(vyxl_pooling_desc_t *pool_desc, vyxl_prop_kind_t prop_kind, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *dst_desc, const vyxl_dims_t strides, const vyxl_dims_t kernel, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r);
/* Only the two gradients are described, the source's first, so neither forward tensor appears in
   this descriptor. */
VYXL_API vyxl_status_t vyxl_pooling_backward_desc_init(vyxl_pooling_desc_t *pool_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *diff_src_desc, const vyxl_memory_desc_t *diff_dst_desc, const vyxl_dims_t strides, const vyxl_dims_t kernel, const vyxl_dims_t padding_l, const vyxl_dims_t padding_r);

/* Three floats follow local_size in the order alpha, beta, k. In the usual formula k is the
   constant part of the divisor and beta its exponent, so alpha 0 with k 1 leaves the data
   unchanged. */
VYXL_API vyxl_status_t vyxl_lrn_forward_desc_init(vyxl_lrn_desc_t *lrn_desc, vyxl_prop_kind_t prop_kind, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *data_desc, vyxl_dim_t local_size, float alpha, float beta, float k);
VYXL_API vyxl_status_t vyxl_lrn_backward_desc_init(vyxl_lrn_desc_t *lrn_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *diff_data_desc, const vyxl_memory_desc_t *data_desc, vyxl_dim_t local_size, float alpha, float beta, float k);

/* epsilon is added to the variance before the square root, so a constant channel does not divide
   by zero: variance 0 with epsilon 0.0001 gives a divisor of 0.01. */
VYXL_API vyxl_status_t vyxl_batch_normalization_forward_desc_init(vyxl_batch_normalization_desc_t *bnrm_desc, vyxl_prop_kind_t prop_kind, const vyxl_memory_desc_t *data_desc, float epsilon, unsigned flags);
/* Unlike the backward functions for convolution, this one keeps prop_kind, so the caller chooses
   the kind of backward pass. */
VYXL_API vyxl_status_t vyxl_batch_normalization_backward_desc_init(vyxl_batch_normalization_desc_t *bnrm_desc, vyxl_prop_kind_t prop_kind, const vyxl_memory_desc_t *diff_data_desc, const vyxl_memory_desc_t *data_desc, float epsilon, unsigned flags);

/* The statistics get a descriptor of their own because they have fewer dimensions than the data:
   2x5x8 data normalized over its last axis has one mean and one variance for each of 2x5 vectors. */
VYXL_API vyxl_status_t vyxl_layer_normalization_forward_desc_init(vyxl_layer_normalization_desc_t *lnrm_desc, vyxl_prop_kind_t prop_kind, const vyxl_memory_desc_t *data_desc, const vyxl_memory_desc_t *stat_desc, float epsilon, unsigned flags);
VYXL_API vyxl_status_t vyxl_layer_normalization_backward_desc_init(vyxl_layer_normalization_desc_t *lnrm_desc, vyxl_prop_kind_t prop_kind, const vyxl_memory_desc_t *diff_data_desc, const vyxl_memory_desc_t *data_desc, const vyxl_memory_desc_t *stat_desc, float epsilon, unsigned flags);

/* No strides or paddings, since every output is connected to every input: a 16x512 source with
   10x512 weights gives a 16x10 destination. */
VYXL_API vyxl_status_t vyxl_inner_product_forward_desc_init(vyxl_inner_product_desc_t *ip_desc, vyxl_prop_kind_t prop_kind, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_desc);
VYXL_API vyxl_status_t vyxl_inner_product_backward_data_desc_init(vyxl_inner_product_desc_t *ip_desc, const vyxl_memory_desc_t *diff_src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *diff_dst_desc);
/* Same order as the convolution counterpart: source, weights gradient, bias gradient, destination
   gradient. */
VYXL_API vyxl_status_t vyxl_inner_product_backward_weights_desc_init(vyxl_inner_product_desc_t *ip_desc, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *diff_weights_desc, const vyxl_memory_desc_t *diff_bias_desc, const vyxl_memory_desc_t *diff_dst_desc);

/* Of the recurrent cells only this one takes an activation with its alpha and beta; the LSTM and
   GRU functions have no such parameters. All of them fill the same vyxl_rnn_desc_t. */
VYXL_API vyxl_status_t vyxl_vanilla_rnn_forward_desc_init(vyxl_rnn_desc_t *rnn_desc, vyxl_prop_kind_t prop_kind, const vyxl_alg_kind_t activation, const vyxl_rnn_direction_t direction, const vyxl_memory_desc_t *src_layer_desc, const vyxl_memory_desc_t *src_iter_desc, const vyxl_memory_desc_t *weights_layer_desc, const vyxl_memory_desc_t *weights_iter_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_layer_desc, const vyxl_memory_desc_t *dst_iter_desc, unsigned flags, float alpha, float beta);
/* The seven forward descriptors come first, then their seven gradients in the same order. All
   fourteen have one type, so only the position tells them apart. */
VYXL_API vyxl_status_t vyxl_vanilla_rnn_backward_desc_init(vyxl_rnn_desc_t *rnn_desc, vyxl_prop_kind_t prop_kind, const vyxl_alg_kind_t activation, const vyxl_rnn_direction_t direction, const vyxl_memory_desc_t *src_layer_desc, const vyxl_memory_desc_t *src_iter_desc, const vyxl_memory_desc_t *weights_layer_desc, const vyxl_memory_desc_t *weights_iter_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_layer_desc, const vyxl_memory_desc_t *dst_iter_desc, const vyxl_memory_desc_t *diff_src_layer_desc, const vyxl_memory_desc_t *diff_src_iter_desc, const vyxl_memory_desc_t *diff_weights_layer_desc, const vyxl_memory_desc_t *diff_weights_iter_desc, const vyxl_memory_desc_t *diff_bias_desc, const vyxl_memory_desc_t *diff_dst_layer_desc, const vyxl_memory_desc_t *diff_dst_iter_desc, unsigned flags, float alpha, float beta);
/* The _c descriptors carry the cell state, which an LSTM passes from step to step beside the
   hidden state; that is why it has one more input and one more output than the other cells. */
VYXL_API vyxl_status_t vyxl_lstm_forward_desc_init(vyxl_rnn_desc_t *rnn_desc, vyxl_prop_kind_t prop_kind, vyxl_rnn_direction_t direction, const vyxl_memory_desc_t *src_layer_desc, const vyxl_memory_desc_t *src_iter_desc, const vyxl_memory_desc_t *src_iter_c_desc, const vyxl_memory_desc_t *weights_layer_desc, const vyxl_memory_desc_t *weights_iter_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_layer_desc, const vyxl_memory_desc_t *dst_iter_desc, const vyxl_memory_desc_t *dst_iter_c_desc, unsigned flags);
/* Inserts the peephole weights between weights_iter_desc and bias_desc, so every later argument
   moves by one place compared with the first form. */
VYXL_API vyxl_status_t vyxl_lstm_forward_desc_init_v2(vyxl_rnn_desc_t *rnn_desc, vyxl_prop_kind_t prop_kind, vyxl_rnn_direction_t direction, const vyxl_memory_desc_t *src_layer_desc, const vyxl_memory_desc_t *src_iter_desc, const vyxl_memory_desc_t *src_iter_c_desc, const vyxl_memory_desc_t *weights_layer_desc, const vyxl_memory_desc_t *weights_iter_desc, const vyxl_memory_desc_t *weights_peephole_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_layer_desc, const vyxl_memory_desc_t *dst_iter_desc, const vyxl_memory_desc_t *dst_iter_c_desc, unsigned flags);
/* Inserts the projection weights directly after the peephole ones. A projection changes the size
   of the hidden state but not of the cell state, for example 512 cells projected to 128 outputs. */
VYXL_API vyxl_status_t vyxl_lstm_forward_desc_init_v3(vyxl_rnn_desc_t *rnn_desc, vyxl_prop_kind_t prop_kind, vyxl_rnn_direction_t direction, const vyxl_memory_desc_t *src_layer_desc, const vyxl_memory_desc_t *src_iter_desc, const vyxl_memory_desc_t *src_iter_c_desc, const vyxl_memory_desc_t *weights_layer_desc, const vyxl_memory_desc_t *weights_iter_desc, const vyxl_memory_desc_t *weights_peephole_desc, const vyxl_memory_desc_t *weights_projection_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_layer_desc, const vyxl_memory_desc_t *dst_iter_desc, const vyxl_memory_desc_t *dst_iter_c_desc, unsigned flags);
/* Nine forward descriptors, then nine gradients in the same order, the cell states included. */
VYXL_API vyxl_status_t vyxl_lstm_backward_desc_init(vyxl_rnn_desc_t *rnn_desc, vyxl_prop_kind_t prop_kind, vyxl_rnn_direction_t direction, const vyxl_memory_desc_t *src_layer_desc, const vyxl_memory_desc_t *src_iter_desc, const vyxl_memory_desc_t *src_iter_c_desc, const vyxl_memory_desc_t *weights_layer_desc, const vyxl_memory_desc_t *weights_iter_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_layer_desc, const vyxl_memory_desc_t *dst_iter_desc, const vyxl_memory_desc_t *dst_iter_c_desc, const vyxl_memory_desc_t *diff_src_layer_desc, const vyxl_memory_desc_t *diff_src_iter_desc, const vyxl_memory_desc_t *diff_src_iter_c_desc, const vyxl_memory_desc_t *diff_weights_layer_desc, const vyxl_memory_desc_t *diff_weights_iter_desc, const vyxl_memory_desc_t *diff_bias_desc, const vyxl_memory_desc_t *diff_dst_layer_desc, const vyxl_memory_desc_t *diff_dst_iter_desc, const vyxl_memory_desc_t *diff_dst_iter_c_desc, unsigned flags);
VYXL_API vyxl_status_t vyxl_lstm_backward_desc_init_v2(vyxl_rnn_desc_t *rnn_desc, vyxl_prop_kind_t prop_kind, vyxl_rnn_direction_t direction, const vyxl_memory_desc_t *src_layer_desc, const vyxl_memory_desc_t *src_iter_desc, const vyxl_memory_desc_t *src_iter_c_desc, const vyxl_memory_desc_t *weights_layer_desc, const vyxl_memory_desc_t *weights_iter_desc, const vyxl_memory_desc_t *weights_peephole_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_layer_desc, const vyxl_memory_desc_t *dst_iter_desc, const vyxl_memory_desc_t *dst_iter_c_desc, const vyxl_memory_desc_t *diff_src_layer_desc, const vyxl_memory_desc_t *diff_src_iter_desc, const vyxl_memory_desc_t *diff_src_iter_c_desc, const vyxl_memory_desc_t *diff_weights_layer_desc, const vyxl_memory_desc_t *diff_weights_iter_desc, const vyxl_memory_desc_t *diff_weights_peephole_desc, const vyxl_memory_desc_t *diff_bias_desc, const vyxl_memory_desc_t *diff_dst_layer_desc, const vyxl_memory_desc_t *diff_dst_iter_desc, const vyxl_memory_desc_t *diff_dst_iter_c_desc, unsigned flags);
/* The longest form: eleven forward descriptors and eleven gradients. The peephole and projection
   entries sit between weights_iter and bias in both halves, so an addition to one half needs its
   partner in the other. */
VYXL_API vyxl_status_t vyxl_lstm_backward_desc_init_v3(vyxl_rnn_desc_t *rnn_desc, vyxl_prop_kind_t prop_kind, vyxl_rnn_direction_t direction, const vyxl_memory_desc_t *src_layer_desc, const vyxl_memory_desc_t *src_iter_desc, const vyxl_memory_desc_t *src_iter_c_desc, const vyxl_memory_desc_t *weights_layer_desc, const vyxl_memory_desc_t *weights_iter_desc, const vyxl_memory_desc_t *weights_peephole_desc, const vyxl_memory_desc_t *weights_projection_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_layer_desc, const vyxl_memory_desc_t *dst_iter_desc, const vyxl_memory_desc_t *dst_iter_c_desc, const vyxl_memory_desc_t *diff_src_layer_desc, const vyxl_memory_desc_t *diff_src_iter_desc, const vyxl_memory_desc_t *diff_src_iter_c_desc, const vyxl_memory_desc_t *diff_weights_layer_desc, const vyxl_memory_desc_t *diff_weights_iter_desc, const vyxl_memory_desc_t *diff_weights_peephole_desc, const vyxl_memory_desc_t *diff_weights_projection_desc, const vyxl_memory_desc_t *diff_bias_desc, const vyxl_memory_desc_t *diff_dst_layer_desc, const vyxl_memory_desc_t *diff_dst_iter_desc, const vyxl_memory_desc_t *diff_dst_iter_c_desc, unsigned flags);
/* A GRU carries a single state, so there is no _c descriptor; the list matches the vanilla cell
   without activation, alpha and beta. */
VYXL_API vyxl_status_t vyxl_gru_forward_desc_init(vyxl_rnn_desc_t *rnn_desc, vyxl_prop_kind_t prop_kind, vyxl_rnn_direction_t direction, const vyxl_memory_desc_t *src_layer_desc, const vyxl_memory_desc_t *src_iter_desc, const vyxl_memory_desc_t *weights_layer_desc, const vyxl_memory_desc_t *weights_iter_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_layer_desc, const vyxl_memory_desc_t *dst_iter_desc, unsigned flags);
VYXL_API vyxl_status_t vyxl_gru_backward_desc_init(vyxl_rnn_desc_t *rnn_desc, vyxl_prop_kind_t prop_kind, vyxl_rnn_direction_t direction, const vyxl_memory_desc_t *src_layer_desc, const vyxl_memory_desc_t *src_iter_desc, const vyxl_memory_desc_t *weights_layer_desc, const vyxl_memory_desc_t *weights_iter_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_layer_desc, const vyxl_memory_desc_t *dst_iter_desc, const vyxl_memory_desc_t *diff_src_layer_desc, const vyxl_memory_desc_t *diff_src_iter_desc, const vyxl_memory_desc_t *diff_weights_layer_desc, const vyxl_memory_desc_t *diff_weights_iter_desc, const vyxl_memory_desc_t *diff_bias_desc, const vyxl_memory_desc_t *diff_dst_layer_desc, const vyxl_memory_desc_t *diff_dst_iter_desc, unsigned flags);
/* Has the parameter list and output type of vyxl_gru_forward_desc_init, so the compiler cannot
   tell when one is called in place of the other. The backward function must come from the same
   pair. */
VYXL_API vyxl_status_t vyxl_lbr_gru_forward_desc_init(vyxl_rnn_desc_t *rnn_desc, vyxl_prop_kind_t prop_kind, vyxl_rnn_direction_t direction, const vyxl_memory_desc_t *src_layer_desc, const vyxl_memory_desc_t *src_iter_desc, const vyxl_memory_desc_t *weights_layer_desc, const vyxl_memory_desc_t *weights_iter_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_layer_desc, const vyxl_memory_desc_t *dst_iter_desc, unsigned flags);
VYXL_API vyxl_status_t vyxl_lbr_gru_backward_desc_init(vyxl_rnn_desc_t *rnn_desc, vyxl_prop_kind_t prop_kind, vyxl_rnn_direction_t direction, const vyxl_memory_desc_t *src_layer_desc, const vyxl_memory_desc_t *src_iter_desc, const vyxl_memory_desc_t *weights_layer_desc, const vyxl_memory_desc_t *weights_iter_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_layer_desc, const vyxl_memory_desc_t *dst_iter_desc, const vyxl_memory_desc_t *diff_src_layer_desc, const vyxl_memory_desc_t *diff_src_iter_desc, const vyxl_memory_desc_t *diff_weights_layer_desc, const vyxl_memory_desc_t *diff_weights_iter_desc, const vyxl_memory_desc_t *diff_bias_desc, const vyxl_memory_desc_t *diff_dst_layer_desc, const vyxl_memory_desc_t *diff_dst_iter_desc, unsigned flags);

/* Neither this nor vyxl_matmul_desc_init takes a prop_kind, and neither has a backward partner
   here. */
VYXL_API vyxl_status_t vyxl_binary_desc_init(vyxl_binary_desc_t *binary_desc, vyxl_alg_kind_t alg_kind, const vyxl_memory_desc_t *src0_desc, const vyxl_memory_desc_t *src1_desc, const vyxl_memory_desc_t *dst_desc);
/* The inner dimensions have to agree: a 2x3 source with 3x4 weights gives a 2x4 destination. */
VYXL_API vyxl_status_t vyxl_matmul_desc_init(vyxl_matmul_desc_t *matmul_desc, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *weights_desc, const vyxl_memory_desc_t *bias_desc, const vyxl_memory_desc_t *dst_desc);
/* factors is an array of floats, separate from the two shapes, and the values have to be
   consistent: going from 4 to 8 points corresponds to a factor of 2. */
VYXL_API vyxl_status_t vyxl_resampling_forward_desc_init(vyxl_resampling_desc_t *resampling_desc, vyxl_prop_kind_t prop_kind, vyxl_alg_kind_t alg_kind, const float *factors, const vyxl_memory_desc_t *src_desc, const vyxl_memory_desc_t *dst_desc);
VYXL_API vyxl_status_t vyxl_resampling_backward_desc_init(vyxl_resampling_desc_t *resampling_desc, vyxl_alg_kind_t alg_kind, const float *factors, const vyxl_memory_desc_t *diff_src_desc, const vyxl_memory_desc_t *diff_dst_desc);

/* ------------------------------------- primitive descriptors and primitives */
VYXL_API vyxl_status_t vyxl_primitive_desc_iterator_create(vyxl_primitive_desc_iterator_t *iterator, const_vyxl_op_desc_t op_desc, const_vyxl_primitive_attr_t attr, vyxl_engine_t engine, const_vyxl_primitive_desc_t hint_forward_primitive_desc);
/* Moves the iterator on and reports through its status whether that worked, so a loop over
   implementations ends on this result. */
VYXL_API vyxl_status_t vyxl_primitive_desc_iterator_next(vyxl_primitive_desc_iterator_t iterator);
/* Returns the descriptor itself and no status. It takes the iterator as const: fetching does not
   advance it, vyxl_primitive_desc_iterator_next does. */
VYXL_API vyxl_primitive_desc_t vyxl_primitive_desc_iterator_fetch(const_vyxl_primitive_desc_iterator_t iterator);
VYXL_API vyxl_status_t vyxl_primitive_desc_iterator_destroy(vyxl_primitive_desc_iterator_t iterator);

/* Here a filled operation descriptor, the attributes and an engine come together. One generic
   op_desc type stands for every operation, so the compiler does not check which structure is
   behind it. The last parameter lets a backward operation refer to its forward primitive
   descriptor. */
VYXL_API vyxl_status_t vyxl_primitive_desc_create(vyxl_primitive_desc_t *primitive_desc, const_vyxl_op_desc_t op_desc, const_vyxl_primitive_attr_t attr, vyxl_engine_t engine, const_vyxl_primitive_desc_t hint_forward_primitive_desc);
VYXL_API vyxl_status_t vyxl_primitive_desc_clone(vyxl_primitive_desc_t *primitive_desc, const_vyxl_primitive_desc_t existing_primitive_desc);
/* The attributes come back as const; clone them to derive a changed set. */
VYXL_API vyxl_status_t vyxl_primitive_desc_get_attr(const_vyxl_primitive_desc_t primitive_desc, const_vyxl_primitive_attr_t *attr);
VYXL_API vyxl_status_t vyxl_primitive_desc_destroy(vyxl_primitive_desc_t primitive_desc);
/* The type that result must point to depends on what, and void * hides a mismatch from the
   compiler. A wrong pairing can write past the caller's variable. */
VYXL_API vyxl_status_t vyxl_primitive_desc_query(const_vyxl_primitive_desc_t primitive_desc, vyxl_query_t what, int index, void *result);
VYXL_API const vyxl_memory_desc_t *vyxl_primitive_desc_query_md(const_vyxl_primitive_desc_t primitive_desc, vyxl_query_t what, int index);
/* The answer is the return value, so it carries no separate status. Use vyxl_primitive_desc_query
   where failure must be told apart from a value. */
VYXL_API int vyxl_primitive_desc_query_s32(const_vyxl_primitive_desc_t primitive_desc, vyxl_query_t what, int index);

/* Reorder, concat and sum go straight to a primitive descriptor, with no operation descriptor in
   between. Only reorder takes two engines, one for each side. */
VYXL_API vyxl_status_t vyxl_reorder_primitive_desc_create(vyxl_primitive_desc_t *reorder_primitive_desc, const vyxl_memory_desc_t *src_desc, vyxl_engine_t src_engine, const vyxl_memory_desc_t *dst_desc, vyxl_engine_t dst_engine, const_vyxl_primitive_attr_t attr);
/* src_descs is one contiguous array of n descriptors, not an array of pointers. Sizes add up along
   concat_dimension and agree elsewhere: 2x3 and 2x5 joined along dimension 1 give 2x8. */
VYXL_API vyxl_status_t vyxl_concat_primitive_desc_create(vyxl_primitive_desc_t *concat_primitive_desc, const vyxl_memory_desc_t *dst_desc, int n, int concat_dimension, const vyxl_memory_desc_t *src_descs, const_vyxl_primitive_attr_t attr, vyxl_engine_t engine);
/* scales and src_descs both hold n entries, matched by position: scales 1 and 0.5 on values 2 and
   4 give 1 * 2 + 0.5 * 4 = 4. Unlike concat, there is no dimension, because the sources share one
   shape. */
VYXL_API vyxl_status_t vyxl_sum_primitive_desc_create(vyxl_primitive_desc_t *sum_primitive_desc, const vyxl_memory_desc_t *dst_desc, int n, const float *scales, const vyxl_memory_desc_t *src_descs, const_vyxl_primitive_attr_t attr, vyxl_engine_t engine);

VYXL_API vyxl_status_t vyxl_primitive_create(vyxl_primitive_t *primitive, const_vyxl_primitive_desc_t primitive_desc);
/* nargs is the length of args. The buffers come with each call and the primitive is const, so one
   primitive can be run repeatedly on different data. */
VYXL_API vyxl_status_t vyxl_primitive_execute(const_vyxl_primitive_t primitive, vyxl_stream_t stream, int nargs, const vyxl_exec_arg_t *args);
VYXL_API vyxl_status_t vyxl_primitive_get_primitive_desc(const_vyxl_primitive_t primitive, const_vyxl_primitive_desc_t *primitive_desc);
VYXL_API vyxl_status_t vyxl_primitive_destroy(vyxl_primitive_t primitive);

/* ------------------------------------------------------------------ GEMMs
 * Row-major: C (M x N) = alpha * op(A) * op(B) + beta * C. 'N'/'n' means the
 * operand as stored, anything else its transpose. beta 0 writes C without
 * reading it. M, N or K equal to 0 leaves C untouched.
 *
 * Integer forms: C = alpha * (op(A) - ao) * (op(B) - bo) + beta * C + co,
 * where offsetc chooses the offset co: 'F' one value for all of C (co[0]),
 * 'C' one per column (co[j], N values), 'R' one per row (co[i], M values).
 * With alpha 1 and beta 0 or 1 the result is exact 32-bit integer
 * arithmetic that wraps around (modulo 2^32) on overflow. Other alpha or
 * beta scale in single precision, round to nearest even and saturate to
 * 32 bits before co is added (again wrapping).
 *
 * No stream: the work runs on the library's own OpenMP threads. The pool
 * of the _tp forms is not used (nor is a stream's pool by primitives); it
 * is accepted so that callers may pass one. */
VYXL_API vyxl_status_t vyxl_sgemm(char transa, char transb, vyxl_dim_t M, vyxl_dim_t N, vyxl_dim_t K, float alpha, const float *A, vyxl_dim_t lda, const float *B, vyxl_dim_t ldb, float beta, float *C, vyxl_dim_t ldc);
/* A and ao are unsigned, B and bo signed. One element with A 130, ao 128, B -3, bo 1, alpha 1,
   beta 0 and co[0] 5 gives (130 - 128) * (-3 - 1) + 5 = -3. For a 2x3 result, co must hold 1 value
   with 'F', 3 with 'C' and 2 with 'R'. */
VYXL_API vyxl_status_t vyxl_gemm_u8s8s32(char transa, char transb, char offsetc, vyxl_dim_t M, vyxl_dim_t N, vyxl_dim_t K, float alpha, const uint8_t *A, vyxl_dim_t lda, uint8_t ao, const int8_t *B, vyxl_dim_t ldb, int8_t bo, float beta, int32_t *C, vyxl_dim_t ldc, const int32_t *co);
/* Differs from the form above only in the signed A and ao. Rounding to even shows with alpha 0.5
   and beta 0: a product sum of 5 becomes 2.5 and then 2, while 7 becomes 3.5 and then 4. */
VYXL_API vyxl_status_t vyxl_gemm_s8s8s32(char transa, char transb, char offsetc, vyxl_dim_t M, vyxl_dim_t N, vyxl_dim_t K, float alpha, const int8_t *A, vyxl_dim_t lda, int8_t ao, const int8_t *B, vyxl_dim_t ldb, int8_t bo, float beta, int32_t *C, vyxl_dim_t ldc, const int32_t *co);
/* In row-major storage a leading dimension is the distance between rows, so it must be at least
   the stored row length. With M 2, N 3 and K 4, A is stored as 2x4 and needs lda of at least 4, or
   as 4x2 with lda of at least 2 when transposed; ldc must be at least 3. */
VYXL_API vyxl_status_t vyxl_sgemm_tp(char transa, char transb, vyxl_dim_t M, vyxl_dim_t N, vyxl_dim_t K, float alpha, const float *A, vyxl_dim_t lda, const float *B, vyxl_dim_t ldb, float beta, float *C, vyxl_dim_t ldc, VYXL_THREADPOOL_T *threadpool);
/* Scaling saturates before co is added, so the last addition can still wrap: a scaled value of
   3000000000 is held at 2147483647, and co[0] 1 then turns it into -2147483648. */
VYXL_API vyxl_status_t vyxl_gemm_u8s8s32_tp(char transa, char transb, char offsetc, vyxl_dim_t M, vyxl_dim_t N, vyxl_dim_t K, float alpha, const uint8_t *A, vyxl_dim_t lda, uint8_t ao, const int8_t *B, vyxl_dim_t ldb, int8_t bo, float beta, int32_t *C, vyxl_dim_t ldc, const int32_t *co, VYXL_THREADPOOL_T *threadpool);
VYXL_API vyxl_status_t vyxl_gemm_s8s8s32_tp(char transa, char transb, char offsetc, vyxl_dim_t M, vyxl_dim_t N, vyxl_dim_t K, float alpha, const int8_t *A, vyxl_dim_t lda, int8_t ao, const int8_t *B, vyxl_dim_t ldb, int8_t bo, float beta, int32_t *C, vyxl_dim_t ldc, const int32_t *co, VYXL_THREADPOOL_T *threadpool);

#ifdef __cplusplus
}
#endif

#endif
