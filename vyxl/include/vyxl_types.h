/* Types, constants and records of the library's flat C interface.
 * Compiles as C99 and as C++. */
#ifndef VYXL_TYPES_H
#define VYXL_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- status */
typedef enum {
    /* Zero is the success value and the other statuses are nonzero, so a plain truth test on a
       status detects anything but success. The numbers are compiled into callers of the C
       interface, so new statuses belong at the end. */
    vyxl_success = 0,
    vyxl_out_of_memory = 1,
    vyxl_invalid_arguments = 2,
    vyxl_unimplemented = 3,
    vyxl_iterator_ends = 4,
} vyxl_status_t;

/* ------------------------------------------------------------ data types */
typedef enum {
    /* Being zero, this is the type that a zero-filled descriptor carries. The attribute setters
       test types with a range from this value to vyxl_u8, so the values in between must stay
       contiguous. */
    vyxl_data_type_undef = 0,
    vyxl_f16 = 1,
    vyxl_bf16 = 2,
    vyxl_f32 = 3,
    vyxl_s32 = 4,
    vyxl_s8 = 5,
    /* Upper bound of the range test is_data_type in attr.cpp. A type added after this one is
       rejected by the post-op setters until that bound moves too. */
    vyxl_u8 = 6,
} vyxl_data_type_t;

/* ---------------------------------------------------------- engine kinds */
typedef enum {
    vyxl_any_engine = 0,
    vyxl_cpu = 1,
    vyxl_gpu = 2,
} vyxl_engine_kind_t;

/* ---------------------------------------------------------- format kinds */
typedef enum {
    /* Zero, so an all-zero descriptor, which stands for an absent operand, has an undefined format
       kind. */
    vyxl_format_kind_undef = 0,
    vyxl_format_kind_any = 1,
    vyxl_blocked = 2,
} vyxl_format_kind_t;

/* ----------------------------------------------------------- format tags
 * Letters name dimensions in order (a = dim 0, ...), outermost first; a
 * capital letter is a blocked dimension whose block is innermost. */
typedef enum {
    vyxl_format_tag_undef = 0,
    vyxl_format_tag_any = 1,
    vyxl_a = 2,
    /* For dims 2 x 3 this order gives strides 3 and 1, so element (1, 2) is at 1*3 + 2 = 5. With
       vyxl_ba the strides are 1 and 2 and the same element is at 1 + 2*2 = 5, while (1, 0) moves
       from 3 to 1. */
    vyxl_ab = 3,
    vyxl_abc = 4,
    vyxl_abcd = 5,
    vyxl_abcde = 6,
    vyxl_abcdef = 7,
    vyxl_abdc = 8,
    vyxl_abdec = 9,
    vyxl_acb = 10,
    vyxl_acbde = 11,
    vyxl_acbdef = 12,
    vyxl_acdb = 13,
    vyxl_acdeb = 14,
    vyxl_ba = 15,
    vyxl_bac = 16,
    vyxl_bacd = 17,
    vyxl_bca = 18,
    vyxl_bcda = 19,
    vyxl_bcdea = 20,
    vyxl_cab = 21,
    vyxl_cba = 22,
    vyxl_cdba = 23,
    vyxl_dcab = 24,
    vyxl_cdeba = 25,
    vyxl_bacde = 26,
    vyxl_acdefb = 27,
    vyxl_abdefc = 28,
    /* Both a and b are split into blocks of 16, and the last block letter varies fastest. Inside
       one block of 256 elements the position is (a % 16) * 16 + b % 16, so a = 1, b = 2 is at 18.
       vyxl_ABc16b16a swaps the two roles and puts it at 2 * 16 + 1 = 33. */
    vyxl_ABc16a16b = 29,
    vyxl_ABc4a4b = 30,
    vyxl_ABc8a8b = 31,
    vyxl_aBc16b = 32,
    vyxl_Abc16a = 33,
    vyxl_Abc4a = 34,
    vyxl_Abc8a = 35,
    vyxl_aBc4b = 36,
    vyxl_ABc16b16a = 37,
    vyxl_ABc8b8a = 38,
    vyxl_ABc4b4a = 39,
    vyxl_Acb16a = 40,
    vyxl_Acb8a = 41,
    vyxl_Acb4a = 42,
    vyxl_aCBd16b16c = 43,
    vyxl_aCBd8b8c = 44,
    vyxl_aBc8b = 45,
    vyxl_ABcd4a4b = 46,
    vyxl_ABcd16b16a = 47,
    vyxl_ABcd8b8a = 48,
    vyxl_ABcd4b4a = 49,
    vyxl_Abcd16a = 50,
    vyxl_ABcd16a16b = 51,
    vyxl_Abcd8a = 52,
    vyxl_Abcd4a = 53,
    /* Worked offset for dims 2 x 32 x 4 x 5, where a step in a, a block of b, c and d moves 640,
       320, 80 and 16 elements. Element (1, 20, 2, 3) is in block 20 / 16 = 1 at lane 20 % 16 = 4,
       hence 640 + 320 + 160 + 48 + 4 = 1172. */
    vyxl_aBcd16b = 54,
    vyxl_Acdb16a = 55,
    vyxl_Acdb8a = 56,
    vyxl_Acdb4a = 57,
    vyxl_aBCd16b16c = 58,
    vyxl_aBCd8b8c = 59,
    vyxl_aBcd4b = 60,
    vyxl_aBCd4b4c = 61,
    vyxl_aBCd16c16b = 62,
    vyxl_aBCd8c8b = 63,
    vyxl_aBCd4c4b = 64,
    vyxl_aBCde16b16c = 65,
    vyxl_aBCde8b8c = 66,
    vyxl_aBCde4b4c = 67,
    vyxl_aBCde16c16b = 68,
    vyxl_aBCde8c8b = 69,
    vyxl_aBCde4c4b = 70,
    vyxl_aBcdef4b = 72,
    vyxl_aBcdef8b = 73,
    vyxl_aBCdef16b16c = 74,
    vyxl_aBCdef8b8c = 75,
    vyxl_aBCdef4b4c = 76,
    vyxl_Acdeb16a = 77,
    vyxl_aBcd8b = 78,
    vyxl_Acdeb8a = 79,
    vyxl_Acdeb4a = 80,
    vyxl_ABcde16b16a = 81,
    vyxl_ABcde8b8a = 82,
    vyxl_ABcde4b4a = 83,
    vyxl_Abcde8a = 84,
    vyxl_Abcde4a = 85,
    vyxl_aBdc16b = 88,
    vyxl_aBdc8b = 89,
    vyxl_aBdc4b = 90,
    vyxl_aBdec16b = 91,
    vyxl_ABcde16a16b = 92,
    vyxl_aBdec8b = 93,
    vyxl_aBdec4b = 94,
    vyxl_aBdefc16b = 95,
    vyxl_aBdefc8b = 96,
    vyxl_aBcde16b = 97,
    vyxl_Abcde16a = 98,
    vyxl_ABcde8a8b = 99,
    vyxl_aBdefc4b = 100,
    vyxl_aCBde16b16c = 101,
    vyxl_aCBde8b8c = 102,
    vyxl_aCBdef16b16c = 103,
    vyxl_aBcde4b = 104,
    vyxl_aCBdef8b8c = 105,
    vyxl_BAc16a16b = 106,
    vyxl_BAc8a8b = 107,
    vyxl_BAcd16a16b = 108,
    vyxl_BAcd8a8b = 109,
    vyxl_BAcde16a16b = 110,
    vyxl_BAcde8a8b = 111,
    vyxl_aCBd4b4c = 112,
    vyxl_aCBde4b4c = 113,
    vyxl_aCBdef4b4c = 114,
    vyxl_Abcdef16a = 116,
    vyxl_Abcdef8a = 117,
    vyxl_aBcde8b = 118,
    vyxl_Abcdef4a = 119,
    vyxl_acbd = 120,
    vyxl_aBcdef16b = 142,
    vyxl_ABcde4a4b = 186,
    vyxl_ABcd8a8b = 201,
    /* One past the largest named tag, 201, but not a count of tags: the values skip numbers such
       as 71, 86 and 87, so a value below this one may have no name. */
    vyxl_format_tag_last = 202,

    /* aliases of common layouts */
    vyxl_x = vyxl_a,
    /* Aliases are equal in value to the letter tags: nc, tn and oi are one number. A switch that
       lists two of them fails to compile on a duplicate case, and a stored tag can't tell which
       alias was used. */
    vyxl_nc = vyxl_ab,
    vyxl_cn = vyxl_ba,
    vyxl_tn = vyxl_ab,
    vyxl_nt = vyxl_ba,
    vyxl_ncw = vyxl_abc,
    vyxl_nwc = vyxl_acb,
    vyxl_nchw = vyxl_abcd,
    /* The logical dimension order stays n, c, h, w; only the order in memory changes. For dims 2,
       3, 4, 5 the strides are n = 60, c = 1, h = 15, w = 3, so neighbouring channels are adjacent. */
    vyxl_nhwc = vyxl_acdb,
    vyxl_chwn = vyxl_bcda,
    vyxl_ncdhw = vyxl_abcde,
    vyxl_ndhwc = vyxl_acdeb,
    vyxl_oi = vyxl_ab,
    vyxl_io = vyxl_ba,
    vyxl_oiw = vyxl_abc,
    vyxl_owi = vyxl_acb,
    vyxl_wio = vyxl_cba,
    vyxl_iwo = vyxl_bca,
    vyxl_oihw = vyxl_abcd,
    vyxl_hwio = vyxl_cdba,
    vyxl_ohwi = vyxl_acdb,
    vyxl_ihwo = vyxl_bcda,
    vyxl_iohw = vyxl_bacd,
    vyxl_oidhw = vyxl_abcde,
    vyxl_dhwio = vyxl_cdeba,
    vyxl_odhwi = vyxl_acdeb,
    vyxl_iodhw = vyxl_bacde,
    vyxl_goiw = vyxl_abcd,
    vyxl_goihw = vyxl_abcde,
    vyxl_goidhw = vyxl_abcdef,
    /* Letters follow the logical order g, o, i, h, w, as in vyxl_goihw, so exchanging i and o in
       memory is written as exchanging b and c. */
    vyxl_giohw = vyxl_acbde,
    vyxl_tnc = vyxl_abc,
    vyxl_ntc = vyxl_bac,
    vyxl_ldnc = vyxl_abcd,
    vyxl_ldigo = vyxl_abcde,
    /* The logical order of these dimensions is l, d, i, g, o, as the plain vyxl_ldigo shows.
       Moving i, which is letter c, to the innermost place therefore gives abdec. */
    vyxl_ldgoi = vyxl_abdec,
    vyxl_ldio = vyxl_abcd,
    vyxl_ldoi = vyxl_abdc,
    vyxl_ldgo = vyxl_abcd,
    vyxl_nCw4c = vyxl_aBc4b,
    vyxl_nCw8c = vyxl_aBc8b,
    vyxl_nCw16c = vyxl_aBc16b,
    vyxl_nChw4c = vyxl_aBcd4b,
    vyxl_nChw8c = vyxl_aBcd8b,
    vyxl_nChw16c = vyxl_aBcd16b,
    vyxl_nCdhw4c = vyxl_aBcde4b,
    vyxl_nCdhw8c = vyxl_aBcde8b,
    vyxl_nCdhw16c = vyxl_aBcde16b,
    /* Here o is letter a and i is letter b, so 16i16o becomes 16b16a, with the output index
       varying fastest inside the block. */
    vyxl_OIhw16i16o = vyxl_ABcd16b16a,
    vyxl_OIhw16o16i = vyxl_ABcd16a16b,
    vyxl_OIhw8i8o = vyxl_ABcd8b8a,
    vyxl_OIhw8o8i = vyxl_ABcd8a8b,
    vyxl_Ohwi16o = vyxl_Acdb16a,
    vyxl_Ohwi8o = vyxl_Acdb8a,
    /* The leading group dimension takes letter a and shifts the others by one: o is b and i is c.
       Grouped and ungrouped weights therefore need different tags for the same inner block order. */
    vyxl_gOIhw16i16o = vyxl_aBCde16c16b,
    vyxl_gOIhw8i8o = vyxl_aBCde8c8b,
} vyxl_format_tag_t;


/* ----------------------------------------------------- propagation kinds */
typedef enum {
    vyxl_prop_kind_undef = 0,
    /* The backward kinds share bit 128, and the forward kinds lack it. Bit 64 doesn't identify
       forward: vyxl_backward_weights is 192 = 128 + 64 and has it as well. */
    vyxl_forward_training = 64,
    vyxl_forward_inference = 96,
    vyxl_forward_scoring = vyxl_forward_inference,
    /* Plain forward means training, not inference, so a caller who wants inference has to name it
       or its alias scoring. */
    vyxl_forward = vyxl_forward_training,
    vyxl_backward = 128,
    vyxl_backward_data = 160,
    vyxl_backward_weights = 192,
    vyxl_backward_bias = 224,
} vyxl_prop_kind_t;

/* ------------------------------------------------------- primitive kinds */
typedef enum {
    /* These numbers serve two more purposes. A post-op entry stores one as its kind, with
       convolution standing for the fused depthwise step, and the operation descriptor queries are
       derived from them. Renumbering a kind has to keep both in step. */
    vyxl_undefined_primitive = 0,
    vyxl_reorder = 1,
    vyxl_convolution = 2,
    vyxl_deconvolution = 3,
    vyxl_shuffle = 4,
    vyxl_concat = 5,
    vyxl_sum = 6,
    vyxl_eltwise = 7,
    vyxl_softmax = 8,
    vyxl_pooling = 9,
    vyxl_lrn = 10,
    vyxl_batch_normalization = 11,
    vyxl_layer_normalization = 12,
    vyxl_inner_product = 13,
    vyxl_rnn = 14,
    vyxl_binary = 15,
    vyxl_logsoftmax = 16,
    vyxl_matmul = 17,
    vyxl_resampling = 18,
    /* One past the last real kind, so it must move up when a kind is appended; it is not a kind
       itself. */
    vyxl_primitive_kind_last = 19,
} vyxl_primitive_kind_t;

/* ------------------------------------------------------- algorithm kinds */
typedef enum {
    vyxl_alg_kind_undef = 0,
    vyxl_convolution_direct = 0x1,
    vyxl_convolution_winograd = 0x2,
    /* Numerically the union of direct (0x1) and winograd (0x2). */
    vyxl_convolution_auto = 0x3,
    vyxl_deconvolution_direct = 0xa,
    vyxl_deconvolution_winograd = 0xb,
    /* The element-wise values leave holes between 0x1f and 0x105, for example 0x21, so a range
       test would accept numbers that name no algorithm. A value added here must also be listed in
       is_eltwise_alg, or the eltwise post-op setter refuses it. */
    vyxl_eltwise_relu = 0x1f,
    vyxl_eltwise_tanh = 0x2f,
    vyxl_eltwise_elu = 0x3f,
    vyxl_eltwise_square = 0x4f,
    vyxl_eltwise_abs = 0x5f,
    vyxl_eltwise_sqrt = 0x6f,
    vyxl_eltwise_linear = 0x7f,
    vyxl_eltwise_bounded_relu = 0x8f,
    vyxl_eltwise_soft_relu = 0x9f,
    vyxl_eltwise_logistic = 0xaf,
    vyxl_eltwise_exp = 0xbf,
    vyxl_eltwise_gelu_tanh = 0xcf,
    /* An alias of the tanh form, not of the erf form. Code that switches on the kind lists one of
       the two equal names and so covers both. */
    vyxl_eltwise_gelu = vyxl_eltwise_gelu_tanh,
    vyxl_eltwise_swish = 0xdf,
    vyxl_eltwise_log = 0xef,
    vyxl_eltwise_clip = 0xff,
    vyxl_eltwise_pow = 0x20,
    vyxl_eltwise_gelu_erf = 0x30,
    vyxl_eltwise_round = 0x40,
    /* Separate kinds for functions whose derivative can be computed from the result d instead of
       the source: tanh gives 1 - d*d, logistic d*(1 - d), exp just d. They are distinct numbers,
       so code that handles the plain kind must name these too. */
    vyxl_eltwise_relu_use_dst_for_bwd = 0x100,
    vyxl_eltwise_tanh_use_dst_for_bwd = 0x101,
    vyxl_eltwise_elu_use_dst_for_bwd = 0x102,
    vyxl_eltwise_sqrt_use_dst_for_bwd = 0x103,
    vyxl_eltwise_logistic_use_dst_for_bwd = 0x104,
    vyxl_eltwise_exp_use_dst_for_bwd = 0x105,
    vyxl_pooling_max = 0x1ff,
    vyxl_pooling_avg_include_padding = 0x2ff,
    vyxl_pooling_avg_exclude_padding = 0x3ff,
    /* Plain average is the variant that excludes padding; the one that counts padding has to be
       named in full. */
    vyxl_pooling_avg = vyxl_pooling_avg_exclude_padding,
    vyxl_lrn_across_channels = 0xaff,
    vyxl_lrn_within_channel = 0xbff,
    vyxl_vanilla_rnn = 0x1fff,
    vyxl_vanilla_lstm = 0x2fff,
    vyxl_vanilla_gru = 0x3fff,
    vyxl_lbr_gru = 0x4fff,
    vyxl_binary_add = 0x1fff0,
    vyxl_binary_mul = 0x1fff1,
    vyxl_binary_max = 0x1fff2,
    vyxl_binary_min = 0x1fff3,
    vyxl_resampling_nearest = 0x2fff0,
    vyxl_resampling_linear = 0x2fff1,
} vyxl_alg_kind_t;

/* ------------------------------------------------------------------ flags */
typedef enum {
    /* Single bits that are combined with a bitwise or into the flags field of the normalization
       descriptors: global statistics with scale and shift is 0x1 | 0x2 = 0x3. Test them with a
       mask, not by equality. */
    vyxl_normalization_flags_none = 0x0,
    vyxl_use_global_stats = 0x1,
    vyxl_use_scaleshift = 0x2,
    vyxl_fuse_norm_relu = 0x4,
} vyxl_normalization_flags_t;

typedef enum {
    vyxl_rnn_flags_undef = 0x0,
} vyxl_rnn_flags_t;

typedef enum {
    /* Zero, so a recurrent descriptor whose direction was left zero-filled runs left to right. */
    vyxl_unidirectional_left2right = 0,
    vyxl_unidirectional_right2left = 1,
    vyxl_bidirectional_concat = 2,
    vyxl_bidirectional_sum = 3,
    vyxl_unidirectional = vyxl_unidirectional_left2right,
} vyxl_rnn_direction_t;

typedef enum {
    vyxl_scratchpad_mode_library = 0,
    vyxl_scratchpad_mode_user = 1,
} vyxl_scratchpad_mode_t;

typedef enum {
    vyxl_stream_in_order = 0x1,
    vyxl_stream_out_of_order = 0x2,
    vyxl_stream_default_flags = vyxl_stream_in_order,
} vyxl_stream_flags_t;

/* Public instruction-set limit values (vyxl_set_max_cpu_isa). */
typedef enum {
    /* Zero is not a mask like the values below, which collect bits: avx2 (0x7) contains avx (0x3),
       which contains sse41 (0x1). Code that tests for a subset has to handle zero separately,
       since it is a subset of every mask. */
    vyxl_cpu_isa_all = 0x0,
    vyxl_cpu_isa_sse41 = 0x1,
    vyxl_cpu_isa_avx = 0x3,
    vyxl_cpu_isa_avx2 = 0x7,
    vyxl_cpu_isa_avx512_mic = 0xf,
    vyxl_cpu_isa_avx512_mic_4ops = 0x1f,
    /* Not an extension of the mic values: 0x27 lacks bit 0x8, and 0x27 & 0xf is 0x7, which is
       avx2. A numeric comparison would wrongly rank core above mic; only the bits tell what one
       set includes. */
    vyxl_cpu_isa_avx512_core = 0x27,
    vyxl_cpu_isa_avx512_core_vnni = 0x67,
    vyxl_cpu_isa_avx512_core_bf16 = 0xe7,
    vyxl_cpu_isa_avx512_core_amx = 0x3e7,
} vyxl_cpu_isa_t;

/* ----------------------------------------------------------- query kinds */
typedef enum {
    vyxl_query_undef = 0,
    vyxl_query_engine = 1,
    vyxl_query_primitive_kind = 2,
    vyxl_query_num_of_inputs_s32 = 3,
    vyxl_query_num_of_outputs_s32 = 4,
    vyxl_query_time_estimate_f64 = 5,
    vyxl_query_memory_consumption_s64 = 6,
    vyxl_query_scratchpad_engine = 7,
    vyxl_query_impl_info_str = 8,
    vyxl_query_reorder_src_engine = 9,
    vyxl_query_reorder_dst_engine = 10,
    vyxl_query_prop_kind = 11,

    /* operation descriptors: 64 + primitive kind */
    vyxl_query_some_d = 64,
    vyxl_query_op_d = vyxl_query_some_d,
    /* 64 + 2, the kind of convolution. Reorder, concat and sum have no query of this sort, so 65,
       69 and 70 are left unused. */
    vyxl_query_convolution_d = 66,
    vyxl_query_deconvolution_d = 67,
    vyxl_query_shuffle_d = 68,
    vyxl_query_eltwise_d = 71,
    vyxl_query_softmax_d = 72,
    vyxl_query_pooling_d = 73,
    vyxl_query_lrn_d = 74,
    vyxl_query_batch_normalization_d = 75,
    vyxl_query_layer_normalization_d = 76,
    vyxl_query_inner_product_d = 77,
    vyxl_query_rnn_d = 78,
    vyxl_query_binary_d = 79,
    vyxl_query_logsoftmax_d = 80,
    vyxl_query_matmul_d = 81,
    vyxl_query_resampling_d = 82,

    /* memory descriptors */
    vyxl_query_some_md = 128,
    /* Memory descriptor queries lie at 128 and above and operation descriptor queries from 64 to
       82, so the kind of answer follows from the range in which the number falls. */
    vyxl_query_src_md = 129,
    vyxl_query_diff_src_md = 130,
    vyxl_query_weights_md = 131,
    vyxl_query_diff_weights_md = 132,
    vyxl_query_dst_md = 133,
    vyxl_query_diff_dst_md = 134,
    vyxl_query_workspace_md = 135,
    vyxl_query_scratchpad_md = 136,
    /* Set at the far end of the descriptor block, away from the consecutive values, which leaves
       137 to 254 free for more named descriptors. */
    vyxl_query_exec_arg_md = 255,
} vyxl_query_t;

/* ------------------------------------------------------ execution arguments */
#define VYXL_ARG_SRC_0 1
/* Several names share one number: SRC, SRC_LAYER and FROM are all 1. An argument number therefore
   has a definite meaning only together with the primitive it is passed to. */
#define VYXL_ARG_SRC VYXL_ARG_SRC_0
#define VYXL_ARG_SRC_LAYER VYXL_ARG_SRC_0
#define VYXL_ARG_FROM VYXL_ARG_SRC_0
#define VYXL_ARG_SRC_1 2
#define VYXL_ARG_SRC_ITER VYXL_ARG_SRC_1
#define VYXL_ARG_SRC_2 3
#define VYXL_ARG_SRC_ITER_C VYXL_ARG_SRC_2
#define VYXL_ARG_DST_0 17
#define VYXL_ARG_DST VYXL_ARG_DST_0
#define VYXL_ARG_TO VYXL_ARG_DST_0
#define VYXL_ARG_DST_LAYER VYXL_ARG_DST_0
#define VYXL_ARG_DST_1 18
#define VYXL_ARG_DST_ITER VYXL_ARG_DST_1
#define VYXL_ARG_DST_2 19
#define VYXL_ARG_DST_ITER_C VYXL_ARG_DST_2
#define VYXL_ARG_WEIGHTS_0 33
#define VYXL_ARG_WEIGHTS VYXL_ARG_WEIGHTS_0
/* Scale and shift travel in the weights slot, so a primitive can't take both under separate
   numbers. */
#define VYXL_ARG_SCALE_SHIFT VYXL_ARG_WEIGHTS_0
#define VYXL_ARG_WEIGHTS_LAYER VYXL_ARG_WEIGHTS_0
#define VYXL_ARG_WEIGHTS_1 34
#define VYXL_ARG_WEIGHTS_ITER VYXL_ARG_WEIGHTS_1
#define VYXL_ARG_WEIGHTS_2 35
#define VYXL_ARG_WEIGHTS_PEEPHOLE VYXL_ARG_WEIGHTS_2
#define VYXL_ARG_WEIGHTS_3 36
#define VYXL_ARG_WEIGHTS_PROJECTION VYXL_ARG_WEIGHTS_3
#define VYXL_ARG_BIAS 41
#define VYXL_ARG_MEAN 49
#define VYXL_ARG_VARIANCE 50
#define VYXL_ARG_WORKSPACE 64
#define VYXL_ARG_SCRATCHPAD 80
/* A gradient argument is the forward argument plus 128: source 1 becomes 129, destination 17
   becomes 145, weights 33 becomes 161 and bias 41 becomes 169. A new operand should keep that
   distance. */
#define VYXL_ARG_DIFF_SRC_0 129
#define VYXL_ARG_DIFF_SRC VYXL_ARG_DIFF_SRC_0
#define VYXL_ARG_DIFF_SRC_LAYER VYXL_ARG_DIFF_SRC_0
#define VYXL_ARG_DIFF_SRC_1 130
#define VYXL_ARG_DIFF_SRC_ITER VYXL_ARG_DIFF_SRC_1
#define VYXL_ARG_DIFF_SRC_2 131
#define VYXL_ARG_DIFF_SRC_ITER_C VYXL_ARG_DIFF_SRC_2
#define VYXL_ARG_DIFF_DST_0 145
#define VYXL_ARG_DIFF_DST VYXL_ARG_DIFF_DST_0
#define VYXL_ARG_DIFF_DST_LAYER VYXL_ARG_DIFF_DST_0
#define VYXL_ARG_DIFF_DST_1 146
#define VYXL_ARG_DIFF_DST_ITER VYXL_ARG_DIFF_DST_1
#define VYXL_ARG_DIFF_DST_2 147
#define VYXL_ARG_DIFF_DST_ITER_C VYXL_ARG_DIFF_DST_2
#define VYXL_ARG_DIFF_WEIGHTS_0 161
#define VYXL_ARG_DIFF_WEIGHTS VYXL_ARG_DIFF_WEIGHTS_0
#define VYXL_ARG_DIFF_SCALE_SHIFT VYXL_ARG_DIFF_WEIGHTS_0
#define VYXL_ARG_DIFF_WEIGHTS_LAYER VYXL_ARG_DIFF_WEIGHTS_0
#define VYXL_ARG_DIFF_WEIGHTS_1 162
#define VYXL_ARG_DIFF_WEIGHTS_ITER VYXL_ARG_DIFF_WEIGHTS_1
#define VYXL_ARG_DIFF_WEIGHTS_2 163
#define VYXL_ARG_DIFF_WEIGHTS_PEEPHOLE VYXL_ARG_DIFF_WEIGHTS_2
#define VYXL_ARG_DIFF_WEIGHTS_3 164
#define VYXL_ARG_DIFF_WEIGHTS_PROJECTION VYXL_ARG_DIFF_WEIGHTS_3
#define VYXL_ARG_DIFF_BIAS 169
#define VYXL_ARG_ATTR_OUTPUT_SCALES 513
/* Sources of sum and concat: VYXL_ARG_MULTIPLE_SRC + i. */
#define VYXL_ARG_MULTIPLE_SRC 1024
/* Lies 1024 above the source base, so sources 0 to 1023 stay below it; source index 1024 would
   give 2048 and collide with the first destination. */
#define VYXL_ARG_MULTIPLE_DST 2048
/* Zero points given at execution: VYXL_ARG_ATTR_ZERO_POINTS | arg. */
#define VYXL_ARG_ATTR_ZERO_POINTS 4096
/* Arguments of a fused depthwise post-op: VYXL_ARG_ATTR_POST_OP_DW | arg. */
#define VYXL_ARG_ATTR_POST_OP_DW 8192
/* Second source of binary post-op i: VYXL_ARG_ATTR_MULTIPLE_POST_OP(i) | VYXL_ARG_SRC_1. */
#define VYXL_ARG_ATTR_MULTIPLE_POST_OP_BASE 16384
/* Index 0 gives 16384 and index 2 gives 49152. The result is a multiple of 16384, so its low 14
   bits are zero and an argument can be or-ed in: post-op 2 with VYXL_ARG_SRC_1 is 49154. The index
   is offset by one because a factor of zero would leave just the plain argument. The product fits
   a 32-bit int up to index 131070. */
#define VYXL_ARG_ATTR_MULTIPLE_POST_OP(idx) (VYXL_ARG_ATTR_MULTIPLE_POST_OP_BASE * ((idx) + 1))

/* ------------------------------------------------------ memory descriptor */
#define VYXL_MAX_NDIMS 12

/* Signed, since INT64_MIN serves as the placeholder for a value given at execution. Check for the
   placeholder before doing arithmetic on a dimension, as negating or scaling it overflows. */
typedef int64_t vyxl_dim_t;
/* An array type: as a function parameter it decays to a pointer and can't be assigned, yet inside
   a struct it is copied with the struct. */
typedef vyxl_dim_t vyxl_dims_t[VYXL_MAX_NDIMS];

/* A dimension or stride that is given only at execution. */
#define VYXL_RUNTIME_DIM_VAL INT64_MIN
/* With a 64-bit size_t the conversion yields 2^63, which is larger than any real buffer size. */
#define VYXL_RUNTIME_SIZE_VAL ((size_t)VYXL_RUNTIME_DIM_VAL)

/* A scale (float) or zero point (int32) that is given at execution. The
 * float placeholder is a quiet NaN recognised by its bit pattern. */
static const union {
    /* Must remain the first member, because the brace initialiser of a union sets that one.
       Comparing these bits is the way to recognise the placeholder: a NaN compares unequal even to
       itself, so a test with == on the float fails. */
    uint32_t u;
    float f;
} VYXL_RUNTIME_F32_VAL_REP = {0x7FC000D0};
/* Internal linkage gives each translation unit its own copy, which lets the header define a value
   without duplicate symbols. INT32_MIN is consequently not available as a real zero point: the
   setter in attr.cpp reads it as a runtime one. */
static const int32_t VYXL_RUNTIME_S32_VAL_REP = INT32_MIN;
#define VYXL_RUNTIME_F32_VAL (VYXL_RUNTIME_F32_VAL_REP.f)
#define VYXL_RUNTIME_S32_VAL VYXL_RUNTIME_S32_VAL_REP

/* A self-contained value without pointers, so plain assignment copies the whole of it. The
   attribute key appends its raw bytes, which include unused array entries and any alignment
   padding, so two descriptors of equal meaning must also be equal in those bytes to share a key. */
typedef struct {
    int32_t ndims;
    vyxl_dims_t dims;
    int32_t data_type; /* vyxl_data_type_t */
    /* Blocked layouts store whole blocks, so a dimension may take more room than its logical size:
       20 channels in blocks of 16 occupy 32. */
    vyxl_dims_t padded_dims;
    vyxl_dims_t padded_offsets;
    vyxl_dim_t offset0;
    int32_t format_kind; /* vyxl_format_kind_t */
    struct {
        vyxl_dims_t strides;
        /* Number of leading entries in use in the two arrays that follow. For ABcd16b16a it is 2,
           with block sizes 16, 16 and dimension indices 1, 0, listed from outer to inner. */
        int32_t inner_nblks;
        vyxl_dims_t inner_blks;
        vyxl_dims_t inner_idxs;
    } blocking;
    struct {
        uint64_t flags;
        int32_t compensation_mask;
        float scale_adjust;
        /* Part of the record's bytes, so stray content here would distinguish descriptors that are
           otherwise equal wherever they are compared or keyed by raw content. */
        char reserved[64];
    } extra;
} vyxl_memory_desc_t;

/* ---------------------------------------------------------- opaque handles */
struct vyxl_engine;
/* The struct is just declared here, so users of the header can hold and pass the pointer but can't
   read, size or copy the object. */
typedef struct vyxl_engine *vyxl_engine_t;
/* Points to a const object. Writing const vyxl_engine_t instead would make the pointer itself
   const and leave the object writable. */
typedef const struct vyxl_engine *const_vyxl_engine_t;

struct vyxl_stream;
typedef struct vyxl_stream *vyxl_stream_t;
typedef const struct vyxl_stream *const_vyxl_stream_t;

struct vyxl_stream_attr;
typedef struct vyxl_stream_attr *vyxl_stream_attr_t;
typedef const struct vyxl_stream_attr *const_vyxl_stream_attr_t;

struct vyxl_memory;
typedef struct vyxl_memory *vyxl_memory_t;
typedef const struct vyxl_memory *const_vyxl_memory_t;

struct vyxl_primitive_attr;
typedef struct vyxl_primitive_attr *vyxl_primitive_attr_t;
typedef const struct vyxl_primitive_attr *const_vyxl_primitive_attr_t;

struct vyxl_post_ops;
typedef struct vyxl_post_ops *vyxl_post_ops_t;
/* The attribute getter hands out this type for a chain that the attribute still owns. Such a
   handle must not be destroyed, unlike one obtained from vyxl_post_ops_create. */
typedef const struct vyxl_post_ops *const_vyxl_post_ops_t;

struct vyxl_primitive_desc_iterator;
typedef struct vyxl_primitive_desc_iterator *vyxl_primitive_desc_iterator_t;
typedef const struct vyxl_primitive_desc_iterator *const_vyxl_primitive_desc_iterator_t;

struct vyxl_primitive_desc;
typedef struct vyxl_primitive_desc *vyxl_primitive_desc_t;
typedef const struct vyxl_primitive_desc *const_vyxl_primitive_desc_t;

struct vyxl_primitive;
typedef struct vyxl_primitive *vyxl_primitive_t;
typedef const struct vyxl_primitive *const_vyxl_primitive_t;

/* An operation descriptor of any kind. */
typedef const void *const_vyxl_op_desc_t;

/* Handle value by which the library allocates and owns a memory's buffer. */
#define VYXL_MEMORY_NONE (NULL)
/* The all-ones address, which differs from NULL. It is a marker to compare with and must not be
   dereferenced. */
#define VYXL_MEMORY_ALLOCATE ((void *)(size_t)-1)

typedef struct {
    int32_t arg;
    vyxl_memory_t memory;
} vyxl_exec_arg_t;

/* ------------------------------------------------- operation descriptors
 * Every record begins with primitive_kind, prop_kind and alg_kind. Absent
 * operands are all-zero memory descriptors. */
typedef struct {
    /* Operation descriptors are passed as untyped pointers, so the kind can be read before the
       record type is known just because it sits at offset zero. Nothing may be inserted ahead of
       it. */
    int32_t primitive_kind; /* convolution or deconvolution */
    int32_t prop_kind;
    int32_t alg_kind; /* resolved when the descriptor is queried from a pd */
    vyxl_memory_desc_t src_desc;
    vyxl_memory_desc_t diff_src_desc;
    vyxl_memory_desc_t weights_desc;
    vyxl_memory_desc_t diff_weights_desc;
    vyxl_memory_desc_t bias_desc;
    vyxl_memory_desc_t diff_bias_desc;
    vyxl_memory_desc_t dst_desc;
    vyxl_memory_desc_t diff_dst_desc;
    vyxl_dims_t strides;
    /* The span of a kernel is (k - 1) * (dilate + 1) + 1: size 3 with dilate 0 covers 3 points,
       with dilate 1 it covers 5. */
    vyxl_dims_t dilates; /* gap - 1: 0 is dense */
    /* Two arrays, for the padding before and after the data. An input of 5 with a dense kernel of
       3, stride 1 and padding 1 on both sides gives (5 - 3 + 1 + 1) / 1 + 1 = 5 outputs. */
    vyxl_dims_t padding[2];
    int32_t accum_data_type;
} vyxl_convolution_desc_t;

/* The same type under a second name, so the compiler can't tell the two apart and C++ overloads
   can't either; primitive_kind carries the difference. */
typedef vyxl_convolution_desc_t vyxl_deconvolution_desc_t;

typedef struct {
    int32_t primitive_kind;
    int32_t prop_kind;
    int32_t alg_kind; /* unused */
    vyxl_memory_desc_t data_desc;
    int32_t axis;
    vyxl_dim_t group_size;
} vyxl_shuffle_desc_t;

typedef struct {
    int32_t primitive_kind;
    int32_t prop_kind;
    int32_t alg_kind;
    /* There is no separate destination descriptor, because an element-wise result has the shape of
       its source. */
    vyxl_memory_desc_t data_desc;
    vyxl_memory_desc_t diff_data_desc;
    /* What alpha and beta mean depends on alg_kind; the linear kind, for example, computes alpha *
       x + beta. */
    float alpha;
    float beta;
} vyxl_eltwise_desc_t;

typedef struct {
    int32_t primitive_kind; /* softmax or logsoftmax */
    int32_t prop_kind;
    int32_t alg_kind; /* unused */
    vyxl_memory_desc_t data_desc;
    vyxl_memory_desc_t diff_desc;
    int32_t softmax_axis;
} vyxl_softmax_desc_t;

typedef vyxl_softmax_desc_t vyxl_logsoftmax_desc_t;

typedef struct {
    int32_t primitive_kind;
    int32_t prop_kind;
    int32_t alg_kind;
    vyxl_memory_desc_t src_desc;
    vyxl_memory_desc_t diff_src_desc;
    vyxl_memory_desc_t dst_desc;
    vyxl_memory_desc_t diff_dst_desc;
    vyxl_dims_t strides;
    /* Sizes are stated outright because pooling has no weights descriptor from which they could be
       taken. */
    vyxl_dims_t kernel;
    vyxl_dims_t padding[2];
    int32_t accum_data_type;
} vyxl_pooling_desc_t;

typedef struct {
    int32_t primitive_kind;
    int32_t prop_kind;
    int32_t alg_kind;
    vyxl_memory_desc_t data_desc;
    vyxl_memory_desc_t diff_data_desc;
    vyxl_dim_t local_size;
    float lrn_alpha;
    float lrn_beta;
    float lrn_k;
} vyxl_lrn_desc_t;

typedef struct {
    int32_t primitive_kind;
    int32_t prop_kind;
    int32_t alg_kind; /* unused */
    vyxl_memory_desc_t data_desc;
    vyxl_memory_desc_t diff_data_desc;
    vyxl_memory_desc_t data_scaleshift_desc;
    vyxl_memory_desc_t diff_data_scaleshift_desc;
    vyxl_memory_desc_t stat_desc; /* mean and variance */
    float batch_norm_epsilon;
    uint32_t flags;
} vyxl_batch_normalization_desc_t;

typedef struct {
    int32_t primitive_kind;
    int32_t prop_kind;
    int32_t alg_kind; /* unused */
    vyxl_memory_desc_t data_desc;
    vyxl_memory_desc_t diff_data_desc;
    vyxl_memory_desc_t data_scaleshift_desc;
    vyxl_memory_desc_t diff_data_scaleshift_desc;
    vyxl_memory_desc_t stat_desc;
    float layer_norm_epsilon;
    uint32_t flags;
} vyxl_layer_normalization_desc_t;

typedef struct {
    int32_t primitive_kind;
    int32_t prop_kind;
    int32_t alg_kind; /* unused */
    vyxl_memory_desc_t src_desc;
    vyxl_memory_desc_t diff_src_desc;
    vyxl_memory_desc_t weights_desc;
    vyxl_memory_desc_t diff_weights_desc;
    vyxl_memory_desc_t bias_desc;
    vyxl_memory_desc_t diff_bias_desc;
    vyxl_memory_desc_t dst_desc;
    vyxl_memory_desc_t diff_dst_desc;
    int32_t accum_data_type;
} vyxl_inner_product_desc_t;

typedef struct {
    int32_t primitive_kind;
    int32_t prop_kind;
    /* Stands where the other records have alg_kind, so generic code that reads the third integer
       gets the cell kind here. */
    int32_t cell_kind; /* vanilla_rnn, vanilla_lstm, vanilla_gru, lbr_gru */
    int32_t direction;
    vyxl_memory_desc_t src_layer_desc;
    vyxl_memory_desc_t src_iter_desc;
    vyxl_memory_desc_t src_iter_c_desc;
    vyxl_memory_desc_t weights_layer_desc;
    vyxl_memory_desc_t weights_iter_desc;
    vyxl_memory_desc_t bias_desc;
    vyxl_memory_desc_t dst_layer_desc;
    vyxl_memory_desc_t dst_iter_desc;
    vyxl_memory_desc_t dst_iter_c_desc;
    vyxl_memory_desc_t weights_peephole_desc;
    vyxl_memory_desc_t weights_projection_desc;
    vyxl_memory_desc_t diff_src_layer_desc;
    vyxl_memory_desc_t diff_src_iter_desc;
    vyxl_memory_desc_t diff_src_iter_c_desc;
    vyxl_memory_desc_t diff_weights_layer_desc;
    vyxl_memory_desc_t diff_weights_iter_desc;
    vyxl_memory_desc_t diff_bias_desc;
    vyxl_memory_desc_t diff_dst_layer_desc;
    vyxl_memory_desc_t diff_dst_iter_desc;
    vyxl_memory_desc_t diff_dst_iter_c_desc;
    vyxl_memory_desc_t diff_weights_peephole_desc;
    vyxl_memory_desc_t diff_weights_projection_desc;
    uint32_t flags;
    int32_t activation_kind; /* vanilla cell only */
    float alpha;
    float beta;
} vyxl_rnn_desc_t;

typedef struct {
    int32_t primitive_kind;
    int32_t prop_kind; /* forward */
    int32_t alg_kind;
    /* Elements 0 and 1 correspond to the execution arguments VYXL_ARG_SRC_0 and VYXL_ARG_SRC_1. */
    vyxl_memory_desc_t src_desc[2];
    vyxl_memory_desc_t dst_desc;
} vyxl_binary_desc_t;

typedef struct {
    int32_t primitive_kind;
    int32_t prop_kind; /* forward */
    int32_t alg_kind; /* unused */
    vyxl_memory_desc_t src_desc;
    vyxl_memory_desc_t weights_desc;
    vyxl_memory_desc_t bias_desc;
    vyxl_memory_desc_t dst_desc;
    int32_t accum_data_type;
} vyxl_matmul_desc_t;

typedef struct {
    int32_t primitive_kind;
    int32_t prop_kind;
    int32_t alg_kind;
    vyxl_memory_desc_t src_desc;
    vyxl_memory_desc_t diff_src_desc;
    vyxl_memory_desc_t dst_desc;
    vyxl_memory_desc_t diff_dst_desc;
    float factors[VYXL_MAX_NDIMS];
} vyxl_resampling_desc_t;

/* ---------------------------------------------------------------- version */
typedef struct {
    int major;
    int minor;
    int patch;
    const char *hash;
} vyxl_version_t;

#ifdef __cplusplus
}
#endif
#endif
