/* A training step of the first block of a convolutional image network on
 * the flat interface alone: the forward network (convolution with bias,
 * ReLU, local response normalization, max pooling) and the backward network
 * (pooling, normalization and ReLU gradients, the convolution's weights and
 * bias gradients), run forward and backward ten times on one stream. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example_utils.h"

/* Leading dimension of the source, convolution, pooling and output-gradient shapes. The host
   buffers are sized from those shapes, so changing it resizes them too, while the weights and bias
   shapes do not depend on it. */
#define BATCH 8

/* A user memory in a plain layout, filled from the host data. */
static void init_data_memory(uint32_t dim, const vyxl_dim_t *dims,
        vyxl_format_tag_t user_tag, vyxl_engine_t engine, float *data,
        vyxl_memory_t *memory) {
    /* The data type is fixed to 32-bit float, so data has to hold as many floats as dims multiply
       out to. */
    vyxl_memory_desc_t user_md;
    CHECK_CALL(vyxl_memory_desc_init_by_tag(
            &user_md, dim, dims, vyxl_f32, user_tag));
    /* The library allocates separate storage here, so results that primitives later write into
       this memory do not appear in the host buffer behind data. */
    CHECK_CALL(vyxl_memory_create(memory, &user_md, engine, VYXL_MEMORY_ALLOCATE));
    flat_write_to_vyxl_memory(data, *memory);
}

/* Appends a reorder between the user memory and the primitive's layout
 * (user to primitive when dir_is_user_to_prim is non-zero) only when the
 * layouts differ; otherwise leaves the memory and the reorder null. */
static vyxl_status_t prepare_reorder(vyxl_memory_t *user_memory,
        const vyxl_memory_desc_t *prim_memory_md, vyxl_engine_t prim_engine,
        int dir_is_user_to_prim, vyxl_memory_t *prim_memory,
        vyxl_primitive_t *reorder, uint32_t *net_index,
        vyxl_primitive_t *net, primitive_args_t *net_args) {
    /* Layout and engine are read from the user memory itself, so it must already be created when
       this function is called. */
    const vyxl_memory_desc_t *user_memory_md;
    vyxl_memory_get_memory_desc(*user_memory, &user_memory_md);
    vyxl_engine_t user_mem_engine;
    vyxl_memory_get_engine(*user_memory, &user_mem_engine);

    /* On a match neither net nor *net_index is touched. Callers test the null outputs to fall back
       on the user memory and to work out how many slots were used. */
    if (vyxl_memory_desc_equal(user_memory_md, prim_memory_md)) {
        *prim_memory = NULL;
        *reorder = NULL;
        return vyxl_success;
    }

    /* The caller owns both the new memory and the reorder primitive, and destroys them through the
       two output pointers at the end of the run. */
    CHECK_CALL(vyxl_memory_create(prim_memory, prim_memory_md, prim_engine, VYXL_MEMORY_ALLOCATE));
    vyxl_primitive_desc_t reorder_pd;
    /* The creation call takes the source layout and engine first and the destination second, so
       the two directions differ in swapped argument pairs. */
    if (dir_is_user_to_prim) {
        CHECK_CALL(vyxl_reorder_primitive_desc_create(&reorder_pd, user_memory_md, user_mem_engine, prim_memory_md, prim_engine, NULL));
    } else {
        CHECK_CALL(vyxl_reorder_primitive_desc_create(&reorder_pd, prim_memory_md, prim_engine, user_memory_md, user_mem_engine, NULL));
    }
    CHECK_CALL(vyxl_primitive_create(reorder, reorder_pd));
    /* The descriptor is needed only to create the primitive, so it does not leave this function. */
    CHECK_CALL(vyxl_primitive_desc_destroy(reorder_pd));

    /* For the reverse direction the freshly created memory is the source. It holds no result until
       the primitive that writes it has run, so that primitive needs an earlier slot than this
       reorder. */
    const vyxl_memory_t from = dir_is_user_to_prim ? *user_memory : *prim_memory;
    const vyxl_memory_t to = dir_is_user_to_prim ? *prim_memory : *user_memory;
    const vyxl_exec_arg_t args[] = {{VYXL_ARG_SRC, from}, {VYXL_ARG_DST, to}};
    /* The list stores a second copy of the handle that *reorder returns. Destruction goes through
       the caller's variable, and the list is not used for it, so the primitive is released once. */
    net[*net_index] = *reorder;
    /* A primitive and its arguments share one index across the two arrays. The counter moves after
       both are stored, leaving *net_index at the next free slot. */
    flat_store_args(&net_args[*net_index], 2, args);
    ++*net_index;
    return vyxl_success;
}

/* Builds both lists completely before anything runs: each stage takes its layout from the stage
   before it, and the backward stages reuse the forward descriptors, workspaces and intermediate
   memories. The lists are then executed repeatedly, and the objects are released at the end. */
static void simple_net(void) {
    vyxl_engine_t engine;
    CHECK_CALL(vyxl_engine_create(&engine, vyxl_cpu, 0));

    /* Ten slots cover the worst case. Forward needs at most 7: source and weights reorders,
       convolution, ReLU, normalization, pooling and output reorder. Backward needs at most 8: four
       gradient primitives and four reorders. Adding stages means checking this bound again. */
    vyxl_primitive_t net_fwd[10], net_bwd[10];
    primitive_args_t net_fwd_args[10], net_bwd_args[10];
    uint32_t n_fwd = 0, n_bwd = 0;

    /* The sizes arrays are longer than the initializers need, and the number of dimensions in use
       is passed separately, as the 4 in the calls below. */
    vyxl_dims_t net_src_sizes = {BATCH, 3, 227, 227};
    vyxl_dims_t net_dst_sizes = {BATCH, 96, 27, 27};

    /* With a batch of 8 this is 8 * 3 * 227 * 227 = 1236696 floats. */
    float *net_src = (float *)flat_malloc(
            flat_product(4, net_src_sizes) * sizeof(float));
    float *net_dst = (float *)flat_malloc(
            flat_product(4, net_dst_sizes) * sizeof(float));
    flat_fill_ramp(net_src, flat_product(4, net_src_sizes));
    /* init_data_memory later copies this buffer into the pooling output memory, so it needs
       defined contents before the network has produced anything. */
    memset(net_dst, 0, flat_product(4, net_dst_sizes) * sizeof(float));

    /* ---------------------------------------------------- forward network */

    /* Convolution: {BATCH, 3, 227, 227} (x) {96, 3, 11, 11} -> {BATCH, 96,
     * 55, 55}, strides 4, no padding. */
    vyxl_dim_t *conv_user_src_sizes = net_src_sizes;
    /* Output channels, input channels, height, width: 96 * 3 * 11 * 11 = 34848 floats. */
    vyxl_dims_t conv_user_weights_sizes = {96, 3, 11, 11};
    vyxl_dims_t conv_bias_sizes = {96};
    /* The spatial size follows from kernel 11, stride 4 and no padding: (227 - 11) / 4 + 1 = 55. A
       change to the kernel, strides or padding has to be carried into this shape and into the
       pooling shape after it. */
    vyxl_dims_t conv_user_dst_sizes = {BATCH, 96, 55, 55};
    vyxl_dims_t conv_strides = {4, 4};
    vyxl_dims_t conv_padding = {0, 0};

    float *conv_weights = (float *)flat_malloc(
            flat_product(4, conv_user_weights_sizes) * sizeof(float));
    float *conv_bias = (float *)flat_malloc(
            flat_product(1, conv_bias_sizes) * sizeof(float));
    flat_fill_ramp(conv_weights, flat_product(4, conv_user_weights_sizes));
    for (vyxl_dim_t i = 0; i < conv_bias_sizes[0]; ++i)
        conv_bias[i] = (float)i;

    /* These three stay in plain layouts for the whole run. The convolution may read reordered
       copies of the source and weights, but it reads the bias memory directly. */
    vyxl_memory_t conv_user_src_memory, conv_user_weights_memory,
            conv_user_bias_memory;
    init_data_memory(4, conv_user_src_sizes, vyxl_nchw, engine, net_src,
            &conv_user_src_memory);
    init_data_memory(4, conv_user_weights_sizes, vyxl_oihw, engine,
            conv_weights, &conv_user_weights_memory);
    init_data_memory(1, conv_bias_sizes, vyxl_x, engine, conv_bias,
            &conv_user_bias_memory);

    vyxl_memory_desc_t conv_src_md, conv_weights_md, conv_bias_md, conv_dst_md;
    /* The "any" tag leaves the layout to the implementation the library picks. The actual choice
       is known only after conv_pd exists and is queried from it. */
    CHECK_CALL(vyxl_memory_desc_init_by_tag(&conv_src_md, 4, conv_user_src_sizes, vyxl_f32, vyxl_format_tag_any));
    CHECK_CALL(vyxl_memory_desc_init_by_tag(&conv_weights_md, 4, conv_user_weights_sizes, vyxl_f32, vyxl_format_tag_any));
    /* The bias has a fixed plain layout instead of "any", which is why the user's bias memory can
       be passed to the convolution with no reorder. */
    CHECK_CALL(vyxl_memory_desc_init_by_tag(
            &conv_bias_md, 1, conv_bias_sizes, vyxl_f32, vyxl_x));
    CHECK_CALL(vyxl_memory_desc_init_by_tag(&conv_dst_md, 4, conv_user_dst_sizes, vyxl_f32, vyxl_format_tag_any));

    vyxl_convolution_desc_t conv_any_desc;
    /* The two trailing padding arguments are the left and right sides, both zero here. */
    CHECK_CALL(vyxl_convolution_forward_desc_init(&conv_any_desc, vyxl_forward, vyxl_convolution_direct, &conv_src_md, &conv_weights_md, &conv_bias_md, &conv_dst_md, conv_strides, conv_padding, conv_padding));

    vyxl_primitive_desc_t conv_pd;
    CHECK_CALL(vyxl_primitive_desc_create(
            &conv_pd, &conv_any_desc, NULL, engine, NULL));

    vyxl_memory_t conv_internal_src_memory, conv_internal_weights_memory,
            conv_internal_dst_memory;
    {
        /* This pointer shadows the outer conv_dst_md. The outer one still says "any" and cannot
           describe real storage; this one carries the layout the library chose. */
        const vyxl_memory_desc_t *conv_dst_md
                = vyxl_primitive_desc_query_md(conv_pd, vyxl_query_dst_md, 0);
        CHECK_CALL(vyxl_memory_create(&conv_internal_dst_memory, conv_dst_md, engine, VYXL_MEMORY_ALLOCATE));
    }

    vyxl_primitive_t conv_reorder_src, conv_reorder_weights;
    const vyxl_memory_desc_t *src_md
            = vyxl_primitive_desc_query_md(conv_pd, vyxl_query_src_md, 0);
    /* Reorders that are needed take their slots now, before the convolution takes its own, so the
       converted source and weights are ready when it executes. */
    CHECK_CALL(prepare_reorder(&conv_user_src_memory, src_md, engine, 1,
            &conv_internal_src_memory, &conv_reorder_src, &n_fwd, net_fwd,
            net_fwd_args));
    const vyxl_memory_desc_t *weights_md
            = vyxl_primitive_desc_query_md(conv_pd, vyxl_query_weights_md, 0);
    /* Because this reorder sits in the forward list, the user's weights are converted again in
       each iteration, and a change made to the user's weights memory would reach the convolution. */
    CHECK_CALL(prepare_reorder(&conv_user_weights_memory, weights_md, engine,
            1, &conv_internal_weights_memory, &conv_reorder_weights, &n_fwd,
            net_fwd, net_fwd_args));

    /* A null internal memory means the layouts already matched, so the convolution reads the user
       memory directly. The same choice follows the other prepare_reorder calls. */
    const vyxl_memory_t conv_src_memory = conv_internal_src_memory
            ? conv_internal_src_memory
            : conv_user_src_memory;
    const vyxl_memory_t conv_weights_memory = conv_internal_weights_memory
            ? conv_internal_weights_memory
            : conv_user_weights_memory;

    vyxl_primitive_t conv;
    CHECK_CALL(vyxl_primitive_create(&conv, conv_pd));
    {
        const vyxl_exec_arg_t args[] = {{VYXL_ARG_SRC, conv_src_memory},
                {VYXL_ARG_WEIGHTS, conv_weights_memory},
                {VYXL_ARG_BIAS, conv_user_bias_memory},
                {VYXL_ARG_DST, conv_internal_dst_memory}};
        /* The index is incremented in the next statement, after the primitive is stored, so both
           arrays are filled at the same slot. */
        net_fwd[n_fwd] = conv;
        flat_store_args(&net_fwd_args[n_fwd++], 4, args);
    }

    /* ReLU on the convolution's layout, with a negative slope of 1.0. */
    const float negative_slope = 1.0f;
    /* Also used much later as the data layout of the backward ReLU, so conv_pd has to stay alive
       until then. */
    const vyxl_memory_desc_t *relu_src_md
            = vyxl_primitive_desc_query_md(conv_pd, vyxl_query_dst_md, 0);
    vyxl_eltwise_desc_t relu_desc;
    /* With a slope of 1.0 a negative input is multiplied by 1, so -3 stays -3 and the stage passes
       its input through unchanged. */
    CHECK_CALL(vyxl_eltwise_forward_desc_init(&relu_desc, vyxl_forward, vyxl_eltwise_relu, relu_src_md, negative_slope, 0));
    vyxl_primitive_desc_t relu_pd;
    CHECK_CALL(vyxl_primitive_desc_create(&relu_pd, &relu_desc, NULL, engine, NULL));

    /* The ReLU writes to a separate memory instead of working in place. Its input has to survive
       because the backward ReLU reads conv_internal_dst_memory again. */
    vyxl_memory_t relu_dst_memory;
    const vyxl_memory_desc_t *relu_dst_md
            = vyxl_primitive_desc_query_md(relu_pd, vyxl_query_dst_md, 0);
    CHECK_CALL(vyxl_memory_create(
            &relu_dst_memory, relu_dst_md, engine, VYXL_MEMORY_ALLOCATE));

    vyxl_primitive_t relu;
    CHECK_CALL(vyxl_primitive_create(&relu, relu_pd));
    {
        const vyxl_exec_arg_t args[] = {{VYXL_ARG_SRC, conv_internal_dst_memory},
                {VYXL_ARG_DST, relu_dst_memory}};
        net_fwd[n_fwd] = relu;
        flat_store_args(&net_fwd_args[n_fwd++], 2, args);
    }

    /* Local response normalization across 5 channels. */
    const vyxl_dim_t local_size = 5;
    const float alpha = 0.0001f;
    const float beta = 0.75f;
    const float k = 1.0f;
    const vyxl_memory_desc_t *lrn_src_md = relu_dst_md;
    vyxl_lrn_desc_t lrn_desc;
    /* The backward descriptor repeats local_size, alpha, beta and k, so the shared constants keep
       both passes computing with the same formula. */
    CHECK_CALL(vyxl_lrn_forward_desc_init(&lrn_desc, vyxl_forward, vyxl_lrn_across_channels, lrn_src_md, local_size, alpha, beta, k));
    vyxl_primitive_desc_t lrn_pd;
    CHECK_CALL(vyxl_primitive_desc_create(&lrn_pd, &lrn_desc, NULL, engine, NULL));

    vyxl_memory_t lrn_dst_memory, lrn_ws_memory;
    /* This layout is reused as the pooling source, as the pooling's source gradient and as the
       normalization's destination gradient, so no reorder is needed between those stages. */
    const vyxl_memory_desc_t *lrn_dst_md
            = vyxl_primitive_desc_query_md(lrn_pd, vyxl_query_dst_md, 0);
    CHECK_CALL(vyxl_memory_create(
            &lrn_dst_memory, lrn_dst_md, engine, VYXL_MEMORY_ALLOCATE));
    /* The forward normalization writes the workspace and the backward one reads it, so both must
       be given this same memory. */
    const vyxl_memory_desc_t *lrn_ws_md
            = vyxl_primitive_desc_query_md(lrn_pd, vyxl_query_workspace_md, 0);
    CHECK_CALL(vyxl_memory_create(
            &lrn_ws_memory, lrn_ws_md, engine, VYXL_MEMORY_ALLOCATE));

    vyxl_primitive_t lrn;
    CHECK_CALL(vyxl_primitive_create(&lrn, lrn_pd));
    {
        const vyxl_exec_arg_t args[] = {{VYXL_ARG_SRC, relu_dst_memory},
                {VYXL_ARG_DST, lrn_dst_memory},
                {VYXL_ARG_WORKSPACE, lrn_ws_memory}};
        net_fwd[n_fwd] = lrn;
        flat_store_args(&net_fwd_args[n_fwd++], 3, args);
    }

    /* 3x3 max pooling with strides 2 into the user's output layout. */
    vyxl_dim_t *pool_dst_sizes = net_dst_sizes;
    /* Kernel 3 with stride 2 and no padding turns 55 into (55 - 3) / 2 + 1 = 27, the size given in
       net_dst_sizes. */
    vyxl_dims_t pool_kernel = {3, 3};
    vyxl_dims_t pool_strides = {2, 2};
    vyxl_dims_t pool_padding = {0, 0};
    const vyxl_memory_desc_t *pool_src_md = lrn_dst_md;

    vyxl_memory_t pool_user_dst_memory;
    init_data_memory(4, pool_dst_sizes, vyxl_nchw, engine, net_dst,
            &pool_user_dst_memory);

    vyxl_memory_desc_t pool_dst_md;
    /* The pooling may choose a layout other than the user's plain one; the reorder prepared below
       covers that case. */
    CHECK_CALL(vyxl_memory_desc_init_by_tag(&pool_dst_md, 4, pool_dst_sizes, vyxl_f32, vyxl_format_tag_any));
    vyxl_pooling_desc_t pool_desc;
    CHECK_CALL(vyxl_pooling_forward_desc_init(&pool_desc, vyxl_forward, vyxl_pooling_max, pool_src_md, &pool_dst_md, pool_strides, pool_kernel, pool_padding, pool_padding));
    vyxl_primitive_desc_t pool_pd;
    CHECK_CALL(vyxl_primitive_desc_create(
            &pool_pd, &pool_desc, NULL, engine, NULL));

    /* Max pooling keeps here which input won in each window. The backward pooling needs it to send
       each gradient back to that position, since it is not given the source values. */
    vyxl_memory_t pool_ws_memory;
    const vyxl_memory_desc_t *pool_ws_md
            = vyxl_primitive_desc_query_md(pool_pd, vyxl_query_workspace_md, 0);
    CHECK_CALL(vyxl_memory_create(
            &pool_ws_memory, pool_ws_md, engine, VYXL_MEMORY_ALLOCATE));

    /* The output reorder has to run after the pooling: the pooling's slot
     * is reserved first and the reorder, if any, lands behind it. */
    vyxl_memory_t pool_internal_dst_memory;
    vyxl_primitive_t pool_reorder_dst;
    /* If both convolution reorders were needed, five slots are filled, so pool_index is 5 and
       n_fwd becomes 6, where an output reorder would land. */
    const uint32_t pool_index = n_fwd++;
    const vyxl_memory_desc_t *pool_fwd_dst_md
            = vyxl_primitive_desc_query_md(pool_pd, vyxl_query_dst_md, 0);
    /* Direction 0 makes the user memory the destination, although it is still the first argument.
       The new internal memory is what the pooling writes. */
    CHECK_CALL(prepare_reorder(&pool_user_dst_memory, pool_fwd_dst_md, engine,
            0, &pool_internal_dst_memory, &pool_reorder_dst, &n_fwd, net_fwd,
            net_fwd_args));
    /* These two steps bring n_fwd back to pool_index either way. With pool_index 5, a reorder
       gives 7 + 0 - 2 = 5 and no reorder gives 6 + 1 - 2 = 5. The final count is set once the
       pooling is stored. */
    n_fwd += (pool_reorder_dst ? 0 : 1);
    n_fwd -= 2;

    const vyxl_memory_t pool_dst_memory = pool_internal_dst_memory
            ? pool_internal_dst_memory
            : pool_user_dst_memory;

    vyxl_primitive_t pool;
    CHECK_CALL(vyxl_primitive_create(&pool, pool_pd));
    {
        const vyxl_exec_arg_t args[] = {{VYXL_ARG_SRC, lrn_dst_memory},
                {VYXL_ARG_DST, pool_dst_memory},
                {VYXL_ARG_WORKSPACE, pool_ws_memory}};
        /* The pooling goes into the reserved slot rather than to the end of the list, ahead of its
           output reorder. */
        net_fwd[pool_index] = pool;
        flat_store_args(&net_fwd_args[pool_index], 3, args);
        /* Counts the pooling and, if present, the reorder behind it: from pool_index 5 this gives
           7 or 6. The execution loop and the release of the argument arrays both depend on this
           total. */
        n_fwd = pool_index + (pool_reorder_dst ? 2 : 1);
    }

    /* --------------------------------------------------- backward network */

    /* Pooling backward, from a generated gradient of the network output in
     * the layout the forward pooling wrote. */
    float *net_diff_dst = (float *)flat_malloc(
            flat_product(4, pool_dst_sizes) * sizeof(float));
    /* There is no loss function here; this generated data stands for the gradient that one would
       supply. */
    flat_fill_ramp(net_diff_dst, flat_product(4, pool_dst_sizes));
    vyxl_memory_t pool_user_diff_dst_memory;
    init_data_memory(4, pool_dst_sizes, vyxl_nchw, engine, net_diff_dst,
            &pool_user_diff_dst_memory);

    /* Both layouts come from the forward pass, so the gradient matches the forward output and the
       workspace is used with the same shapes. */
    const vyxl_memory_desc_t *pool_diff_src_md = lrn_dst_md;
    const vyxl_memory_desc_t *pool_diff_dst_md = pool_fwd_dst_md;
    vyxl_pooling_desc_t pool_bwd_desc;
    CHECK_CALL(vyxl_pooling_backward_desc_init(&pool_bwd_desc, vyxl_pooling_max, pool_diff_src_md, pool_diff_dst_md, pool_strides, pool_kernel, pool_padding, pool_padding));
    vyxl_primitive_desc_t pool_bwd_pd;
    /* The last argument ties the backward descriptor to its forward counterpart, so pool_pd must
       still exist here. The other backward stages do the same with their own forward descriptors. */
    CHECK_CALL(vyxl_primitive_desc_create(
            &pool_bwd_pd, &pool_bwd_desc, NULL, engine, pool_pd));

    vyxl_memory_t pool_diff_dst_memory;
    vyxl_primitive_t pool_reorder_diff_dst;
    CHECK_CALL(prepare_reorder(&pool_user_diff_dst_memory, pool_diff_dst_md,
            engine, 1, &pool_diff_dst_memory, &pool_reorder_diff_dst, &n_bwd,
            net_bwd, net_bwd_args));
    /* Use pool_diff_dst from here on; pool_diff_dst_memory is null when no reorder was needed. */
    const vyxl_memory_t pool_diff_dst = pool_diff_dst_memory
            ? pool_diff_dst_memory
            : pool_user_diff_dst_memory;

    vyxl_memory_t pool_diff_src_memory;
    CHECK_CALL(vyxl_memory_create(&pool_diff_src_memory, pool_diff_src_md, engine, VYXL_MEMORY_ALLOCATE));

    vyxl_primitive_t pool_bwd;
    CHECK_CALL(vyxl_primitive_create(&pool_bwd, pool_bwd_pd));
    {
        /* The list order starts with the last forward stage and works back: this output gradient
           is the input of the normalization's backward step. */
        const vyxl_exec_arg_t args[] = {{VYXL_ARG_DIFF_DST, pool_diff_dst},
                {VYXL_ARG_WORKSPACE, pool_ws_memory},
                {VYXL_ARG_DIFF_SRC, pool_diff_src_memory}};
        net_bwd[n_bwd] = pool_bwd;
        flat_store_args(&net_bwd_args[n_bwd++], 3, args);
    }

    /* LRN backward. */
    const vyxl_memory_desc_t *lrn_diff_dst_md = pool_diff_src_md;
    vyxl_lrn_desc_t lrn_bwd_desc;
    /* The first layout is that of the incoming gradient, the second that of the forward source,
       which is the ReLU's output. */
    CHECK_CALL(vyxl_lrn_backward_desc_init(&lrn_bwd_desc, vyxl_lrn_across_channels, lrn_diff_dst_md, lrn_src_md, local_size, alpha, beta, k));
    vyxl_primitive_desc_t lrn_bwd_pd;
    CHECK_CALL(vyxl_primitive_desc_create(
            &lrn_bwd_pd, &lrn_bwd_desc, NULL, engine, lrn_pd));

    vyxl_memory_t lrn_diff_src_memory;
    const vyxl_memory_desc_t *lrn_diff_src_md = vyxl_primitive_desc_query_md(
            lrn_bwd_pd, vyxl_query_diff_src_md, 0);
    CHECK_CALL(vyxl_memory_create(&lrn_diff_src_memory, lrn_diff_src_md, engine, VYXL_MEMORY_ALLOCATE));

    vyxl_primitive_t lrn_bwd;
    CHECK_CALL(vyxl_primitive_create(&lrn_bwd, lrn_bwd_pd));
    {
        /* The source is the ReLU output left by the forward run. Nothing in the backward list
           overwrites it, so it still belongs to the same iteration. */
        const vyxl_exec_arg_t args[] = {{VYXL_ARG_SRC, relu_dst_memory},
                {VYXL_ARG_DIFF_DST, pool_diff_src_memory},
                {VYXL_ARG_WORKSPACE, lrn_ws_memory},
                {VYXL_ARG_DIFF_SRC, lrn_diff_src_memory}};
        net_bwd[n_bwd] = lrn_bwd;
        flat_store_args(&net_bwd_args[n_bwd++], 4, args);
    }

    /* ReLU backward. */
    const vyxl_memory_desc_t *relu_diff_dst_md = lrn_diff_src_md;
    vyxl_eltwise_desc_t relu_bwd_desc;
    /* The slope must equal the forward one, because it is the factor applied to gradients where
       the forward input was negative. */
    CHECK_CALL(vyxl_eltwise_backward_desc_init(&relu_bwd_desc, vyxl_eltwise_relu, relu_diff_dst_md, relu_src_md, negative_slope, 0));
    vyxl_primitive_desc_t relu_bwd_pd;
    CHECK_CALL(vyxl_primitive_desc_create(
            &relu_bwd_pd, &relu_bwd_desc, NULL, engine, relu_pd));

    vyxl_memory_t relu_diff_src_memory;
    const vyxl_memory_desc_t *relu_diff_src_md = vyxl_primitive_desc_query_md(
            relu_bwd_pd, vyxl_query_diff_src_md, 0);
    CHECK_CALL(vyxl_memory_create(&relu_diff_src_memory, relu_diff_src_md, engine, VYXL_MEMORY_ALLOCATE));

    vyxl_primitive_t relu_bwd;
    CHECK_CALL(vyxl_primitive_create(&relu_bwd, relu_bwd_pd));
    {
        /* The source is the ReLU's input, not its output, matching relu_src_md in the descriptor. */
        const vyxl_exec_arg_t args[] = {{VYXL_ARG_SRC, conv_internal_dst_memory},
                {VYXL_ARG_DIFF_DST, lrn_diff_src_memory},
                {VYXL_ARG_DIFF_SRC, relu_diff_src_memory}};
        net_bwd[n_bwd] = relu_bwd;
        flat_store_args(&net_bwd_args[n_bwd++], 3, args);
    }

    /* Convolution weights and bias gradients. */
    float *conv_diff_bias_buffer = (float *)flat_malloc(
            flat_product(1, conv_bias_sizes) * sizeof(float));
    float *conv_user_diff_weights_buffer = (float *)flat_malloc(
            flat_product(4, conv_user_weights_sizes) * sizeof(float));
    /* Cleared because init_data_memory copies the whole buffer into the gradient memory before any
       gradient has been computed. */
    memset(conv_user_diff_weights_buffer, 0,
            flat_product(4, conv_user_weights_sizes) * sizeof(float));
    vyxl_memory_t conv_user_diff_weights_memory;
    init_data_memory(4, conv_user_weights_sizes, vyxl_nchw, engine,
            conv_user_diff_weights_buffer, &conv_user_diff_weights_memory);

    vyxl_memory_desc_t conv_diff_src_md, conv_diff_weights_md,
            conv_diff_bias_md, conv_diff_dst_md;
    CHECK_CALL(vyxl_memory_desc_init_by_tag(&conv_diff_src_md, 4, conv_user_src_sizes, vyxl_f32, vyxl_format_tag_any));
    CHECK_CALL(vyxl_memory_desc_init_by_tag(&conv_diff_weights_md, 4, conv_user_weights_sizes, vyxl_f32, vyxl_format_tag_any));
    CHECK_CALL(vyxl_memory_desc_init_by_tag(
            &conv_diff_bias_md, 1, conv_bias_sizes, vyxl_f32, vyxl_x));
    CHECK_CALL(vyxl_memory_desc_init_by_tag(&conv_diff_dst_md, 4, conv_user_dst_sizes, vyxl_f32, vyxl_format_tag_any));

    vyxl_convolution_desc_t conv_bwd_weights_desc;
    /* Only weights and bias gradients are computed. The convolution is the first stage of the
       network, so no earlier stage needs a gradient of its source. */
    CHECK_CALL(vyxl_convolution_backward_weights_desc_init(
            &conv_bwd_weights_desc, vyxl_convolution_direct, &conv_diff_src_md, &conv_diff_weights_md, &conv_diff_bias_md, &conv_diff_dst_md, conv_strides, conv_padding, conv_padding));
    vyxl_primitive_desc_t conv_bwd_weights_pd;
    CHECK_CALL(vyxl_primitive_desc_create(&conv_bwd_weights_pd, &conv_bwd_weights_desc, NULL, engine, conv_pd));

    /* The source as the forward convolution read it, and the gradient of
     * its destination, in the layouts the weights gradient wants. */
    vyxl_memory_t conv_bwd_internal_src_memory;
    vyxl_primitive_t conv_bwd_reorder_src;
    /* prepare_reorder takes a pointer to a non-const handle, so the const conv_src_memory is
       copied into a plain variable. It refers to the same memory. */
    vyxl_memory_t conv_fwd_src_memory = conv_src_memory;
    const vyxl_memory_desc_t *conv_bwd_src_md = vyxl_primitive_desc_query_md(
            conv_bwd_weights_pd, vyxl_query_src_md, 0);
    /* The starting point is the source as the forward convolution read it, possibly already
       reordered, so a second conversion is added only if the backward primitive wants yet another
       layout. */
    CHECK_CALL(prepare_reorder(&conv_fwd_src_memory, conv_bwd_src_md, engine,
            1, &conv_bwd_internal_src_memory, &conv_bwd_reorder_src, &n_bwd,
            net_bwd, net_bwd_args));
    const vyxl_memory_t conv_bwd_src = conv_bwd_internal_src_memory
            ? conv_bwd_internal_src_memory
            : conv_src_memory;

    vyxl_memory_t conv_internal_diff_dst_memory;
    vyxl_primitive_t conv_reorder_diff_dst;
    const vyxl_memory_desc_t *conv_bwd_diff_dst_md
            = vyxl_primitive_desc_query_md(
                    conv_bwd_weights_pd, vyxl_query_diff_dst_md, 0);
    /* The ReLU gradient takes the role of the user memory here. Its reorder lands after the
       backward ReLU, which fills it, and before the convolution gradient, which reads the result. */
    CHECK_CALL(prepare_reorder(&relu_diff_src_memory, conv_bwd_diff_dst_md,
            engine, 1, &conv_internal_diff_dst_memory, &conv_reorder_diff_dst,
            &n_bwd, net_bwd, net_bwd_args));
    const vyxl_memory_t conv_diff_dst = conv_internal_diff_dst_memory
            ? conv_internal_diff_dst_memory
            : relu_diff_src_memory;

    /* The weights gradient is reordered into the user layout after it is
     * computed: its slot is reserved first. */
    vyxl_memory_t conv_internal_diff_weights_memory;
    vyxl_primitive_t conv_reorder_diff_weights;
    /* With all earlier backward reorders present, six slots are filled: pooling reorder, pooling,
       normalization, ReLU, source reorder and gradient reorder. This index is then 6, and a
       weights reorder would go to slot 7. */
    const uint32_t conv_bwd_index = n_bwd++;
    const vyxl_memory_desc_t *conv_bwd_diff_weights_md
            = vyxl_primitive_desc_query_md(
                    conv_bwd_weights_pd, vyxl_query_diff_weights_md, 0);
    CHECK_CALL(prepare_reorder(&conv_user_diff_weights_memory,
            conv_bwd_diff_weights_md, engine, 0,
            &conv_internal_diff_weights_memory, &conv_reorder_diff_weights,
            &n_bwd, net_bwd, net_bwd_args));
    /* As with the forward pooling, the counter returns to the reserved index: from 6, either 8 + 0
       - 2 or 7 + 1 - 2. */
    n_bwd += (conv_reorder_diff_weights ? 0 : 1);
    n_bwd -= 2;
    const vyxl_memory_t conv_diff_weights = conv_internal_diff_weights_memory
            ? conv_internal_diff_weights_memory
            : conv_user_diff_weights_memory;

    /* The bias gradient is written straight into the host buffer. */
    vyxl_memory_t conv_diff_bias_memory;
    {
        /* Query index 0 gives the weights gradient layout and index 1 the bias gradient layout. */
        const vyxl_memory_desc_t *conv_diff_bias_md
                = vyxl_primitive_desc_query_md(
                        conv_bwd_weights_pd, vyxl_query_diff_weights_md, 1);
        /* Created without storage of its own; the next call attaches the host buffer. That buffer
           must therefore outlive both the execution and this memory, and it is freed after the
           memory is destroyed. */
        CHECK_CALL(vyxl_memory_create(
                &conv_diff_bias_memory, conv_diff_bias_md, engine, NULL));
        CHECK_CALL(vyxl_memory_set_data_handle(
                conv_diff_bias_memory, conv_diff_bias_buffer));
    }

    vyxl_primitive_t conv_bwd_weights;
    CHECK_CALL(vyxl_primitive_create(&conv_bwd_weights, conv_bwd_weights_pd));
    {
        const vyxl_exec_arg_t args[] = {{VYXL_ARG_SRC, conv_bwd_src},
                {VYXL_ARG_DIFF_DST, conv_diff_dst},
                {VYXL_ARG_DIFF_WEIGHTS, conv_diff_weights},
                {VYXL_ARG_DIFF_BIAS, conv_diff_bias_memory}};
        /* Stored at the reserved index, so a reorder to the user layout runs after the gradient it
           converts. */
        net_bwd[conv_bwd_index] = conv_bwd_weights;
        flat_store_args(&net_bwd_args[conv_bwd_index], 4, args);
        /* Sets the real number of backward slots: 8 or 7 when conv_bwd_index is 6. */
        n_bwd = conv_bwd_index + (conv_reorder_diff_weights ? 2 : 1);
    }

    /* ------------------------------------------------------ training loop */
    vyxl_stream_t stream;
    CHECK_CALL(vyxl_stream_create(&stream, engine, vyxl_stream_default_flags));
    void *net_output = NULL;
    void *net_diff_weights = NULL;
    void *net_diff_bias = NULL;
    /* The weights do not change between iterations, so the ten passes repeat the same computation
       on the same inputs. */
    for (int iteration = 0; iteration < 10; ++iteration) {
        /* Slot order is dependency order: a primitive reads user data or what earlier slots wrote.
           The backward list must follow the whole forward list because it reads its workspaces and
           intermediate results. */
        for (uint32_t i = 0; i < n_fwd; ++i)
            CHECK_CALL(vyxl_primitive_execute(net_fwd[i], stream, net_fwd_args[i].nargs, net_fwd_args[i].args));

        /* The network output would be read here. */
        net_output = NULL;
        /* The output is in the storage of pool_user_dst_memory. The host buffer net_dst was only
           copied from and still holds zeros. */
        CHECK_CALL(vyxl_memory_get_data_handle(pool_user_dst_memory, &net_output));

        for (uint32_t i = 0; i < n_bwd; ++i)
            CHECK_CALL(vyxl_primitive_execute(net_bwd[i], stream, net_bwd_args[i].nargs, net_bwd_args[i].args));

        /* The weights would be updated from these gradients here. */
        CHECK_CALL(vyxl_memory_get_data_handle(
                conv_user_diff_weights_memory, &net_diff_weights));
        CHECK_CALL(vyxl_memory_get_data_handle(
                conv_diff_bias_memory, &net_diff_bias));
    }
    /* Waiting comes before the releases below, which free argument arrays, memories and primitives
       that the submitted work uses. */
    CHECK_CALL(vyxl_stream_wait(stream));
    vyxl_stream_destroy(stream);

    /* --------------------------------------------------------- release */
    for (uint32_t i = 0; i < n_fwd; ++i)
        free(net_fwd_args[i].args);
    /* Argument arrays are freed slot by slot, so n_fwd and n_bwd must match the filled slots
       exactly: too high frees an unset pointer, too low leaks. */
    for (uint32_t i = 0; i < n_bwd; ++i)
        free(net_bwd_args[i].args);

    /* The forward descriptors live this long because creating the backward ones needed them, along
       with the layout pointers queried from them. */
    CHECK_CALL(vyxl_primitive_desc_destroy(pool_pd));
    CHECK_CALL(vyxl_primitive_desc_destroy(lrn_pd));
    CHECK_CALL(vyxl_primitive_desc_destroy(relu_pd));
    CHECK_CALL(vyxl_primitive_desc_destroy(conv_pd));

    /* The memories filled from these buffers have their own storage, so the buffers can go before
       them. */
    free(net_src);
    free(net_dst);

    vyxl_memory_destroy(conv_user_src_memory);
    vyxl_memory_destroy(conv_user_weights_memory);
    vyxl_memory_destroy(conv_user_bias_memory);
    /* Null when the user's layout already matched, as are the other internal memories and reorders
       that came from prepare_reorder. */
    vyxl_memory_destroy(conv_internal_src_memory);
    vyxl_memory_destroy(conv_internal_weights_memory);
    vyxl_memory_destroy(conv_internal_dst_memory);
    vyxl_primitive_destroy(conv_reorder_src);
    vyxl_primitive_destroy(conv_reorder_weights);
    vyxl_primitive_destroy(conv);

    free(conv_weights);
    free(conv_bias);

    vyxl_memory_destroy(relu_dst_memory);
    vyxl_primitive_destroy(relu);

    vyxl_memory_destroy(lrn_ws_memory);
    vyxl_memory_destroy(lrn_dst_memory);
    vyxl_primitive_destroy(lrn);

    vyxl_memory_destroy(pool_user_dst_memory);
    vyxl_memory_destroy(pool_internal_dst_memory);
    vyxl_memory_destroy(pool_ws_memory);
    vyxl_primitive_destroy(pool_reorder_dst);
    vyxl_primitive_destroy(pool);

    CHECK_CALL(vyxl_primitive_desc_destroy(pool_bwd_pd));
    CHECK_CALL(vyxl_primitive_desc_destroy(lrn_bwd_pd));
    CHECK_CALL(vyxl_primitive_desc_destroy(relu_bwd_pd));
    CHECK_CALL(vyxl_primitive_desc_destroy(conv_bwd_weights_pd));

    vyxl_memory_destroy(pool_user_diff_dst_memory);
    vyxl_memory_destroy(pool_diff_src_memory);
    vyxl_memory_destroy(pool_diff_dst_memory);
    vyxl_primitive_destroy(pool_reorder_diff_dst);
    vyxl_primitive_destroy(pool_bwd);
    free(net_diff_dst);

    vyxl_memory_destroy(lrn_diff_src_memory);
    vyxl_primitive_destroy(lrn_bwd);

    vyxl_memory_destroy(relu_diff_src_memory);
    vyxl_primitive_destroy(relu_bwd);

    vyxl_memory_destroy(conv_user_diff_weights_memory);
    vyxl_memory_destroy(conv_diff_bias_memory);
    vyxl_memory_destroy(conv_bwd_internal_src_memory);
    vyxl_primitive_destroy(conv_bwd_reorder_src);
    vyxl_memory_destroy(conv_internal_diff_dst_memory);
    vyxl_primitive_destroy(conv_reorder_diff_dst);
    vyxl_memory_destroy(conv_internal_diff_weights_memory);
    vyxl_primitive_destroy(conv_reorder_diff_weights);
    vyxl_primitive_destroy(conv_bwd_weights);

    /* Freed only now because conv_diff_bias_memory, destroyed above, used this buffer as its
       storage. */
    free(conv_diff_bias_buffer);
    free(conv_user_diff_weights_buffer);

    /* Goes last, after the memories and primitives that were created on it. */
    vyxl_engine_destroy(engine);
}

/* The message means the run finished; no computed value is compared with an expected one. */
int main(void) {
    simple_net();
    puts("Example passed on CPU.");
    return 0;
}
