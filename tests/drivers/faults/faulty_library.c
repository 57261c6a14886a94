/* Preloaded into vyxmark to make the library misbehave the ways a library
 * under development does, so that the harness's verdicts on them can be
 * checked through the command line. Each fault is chosen by a variable:
 *   VYXL_FAULT_DST_KIND        after a primitive of this kind runs, its
 *                              destination's first element is changed (a
 *                              brain float by one step)
 *   VYXL_FAULT_PADDING_KIND    after a primitive of this kind runs into a
 *                              padded layout, the last byte of the
 *                              destination's padding is set to 1
 * (kinds are the library's primitive kinds: 1 reorder, 2 convolution, ...). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vyxl.h"

static int env_value(const char *name, long *value) {
    const char *text = getenv(name);
    if (!text || !*text) return 0;
    *value = strtol(text, NULL, 0);
    return 1;
}

static vyxl_memory_t arg_memory(
        int nargs, const vyxl_exec_arg_t *args, int arg) {
    for (int i = 0; i < nargs; ++i)
        if (args[i].arg == arg) return args[i].memory;
    return NULL;
}

/* True when md describes more bytes than its elements take: a layout whose
 * blocks pad a dimension. */
static int is_padded(const vyxl_memory_desc_t *md) {
    size_t n = 1;
    for (int d = 0; d < md->ndims; ++d)
        n *= (size_t)md->dims[d];
    for (int d = 0; d < md->ndims; ++d)
        if (md->padded_dims[d] != md->dims[d]) return n > 0;
    return 0;
}

static void change_first(vyxl_memory_t m) {
    const vyxl_memory_desc_t *md = NULL;
    void *p = NULL;
    if (!m || vyxl_memory_get_memory_desc(m, &md) != vyxl_success
            || vyxl_memory_get_data_handle(m, &p) != vyxl_success || !p
            || vyxl_memory_desc_get_size(md) == 0)
        return;
    unsigned char *first = (unsigned char *)p + md->offset0;
    if (md->data_type == vyxl_f32) {
        float v;
        memcpy(&v, first, sizeof(v));
        v += 1000.f;
        memcpy(first, &v, sizeof(v));
    } else if (md->data_type == vyxl_bf16) {
        first[0] ^= 1;
    } else {
        first[0] ^= 0x40;
    }
}

static void dirty_padding(vyxl_memory_t m) {
    const vyxl_memory_desc_t *md = NULL;
    void *p = NULL;
    if (!m || vyxl_memory_get_memory_desc(m, &md) != vyxl_success
            || vyxl_memory_get_data_handle(m, &p) != vyxl_success || !p
            || !is_padded(md))
        return;
    /* The last element of a blocked layout sits in the last lane of every
     * block, beyond a padded dimension. */
    ((unsigned char *)p)[vyxl_memory_desc_get_size(md) - 1] = 1;
}

vyxl_status_t vyxl_primitive_execute(const_vyxl_primitive_t primitive,
        vyxl_stream_t stream, int nargs, const vyxl_exec_arg_t *args) {
    typedef vyxl_status_t (*fn_t)(const_vyxl_primitive_t, vyxl_stream_t, int,
            const vyxl_exec_arg_t *);
    static fn_t next = NULL;
    if (!next) next = (fn_t)dlsym(RTLD_NEXT, "vyxl_primitive_execute");
    if (!next) {
        fprintf(stderr, "faulty library: no vyxl_primitive_execute\n");
        exit(99);
    }
    const vyxl_status_t status = next(primitive, stream, nargs, args);
    const_vyxl_primitive_desc_t pd = NULL;
    vyxl_primitive_kind_t kind = vyxl_undefined_primitive;
    if (status != vyxl_success
            || vyxl_primitive_get_primitive_desc(primitive, &pd)
                    != vyxl_success
            || vyxl_primitive_desc_query(pd, vyxl_query_primitive_kind, 0, &kind)
                    != vyxl_success)
        return status;
    long value;
    vyxl_memory_t dst = arg_memory(nargs, args, VYXL_ARG_DST);
    if (env_value("VYXL_FAULT_DST_KIND", &value) && value == (long)kind)
        change_first(dst);
    if (env_value("VYXL_FAULT_PADDING_KIND", &value) && value == (long)kind)
        dirty_padding(dst);
    return status;
}
