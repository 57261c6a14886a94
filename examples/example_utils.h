/* Support of the examples written against the flat interface alone: checked
 * calls that print the failing call and end the program, the example's own
 * error report, the engine choice and the host-to-memory copy. */
#ifndef EXAMPLE_UTILS_H
#define EXAMPLE_UTILS_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vyxl.h"

/* One primitive's execution arguments; args comes from malloc. */
typedef struct {
    int nargs;
    vyxl_exec_arg_t *args;
} primitive_args_t;

/* Evaluates the call once; on failure prints it as written and ends the
 * program with status 1. */
#define CHECK_CALL(f) \
    do { \
        vyxl_status_t s_ = f; \
        if (s_ != vyxl_success) { \
            printf("[%s:%d] `%s` returns solvyx error: %s.\n", __FILE__, \
                    __LINE__, #f, vyxl_status2str(s_)); \
            printf("Example failed.\n"); \
            exit(1); \
        } \
    } while (0)

/* An error of the example itself: reported with the position of the report
 * and a full stop appended; ends the program with status 2. */
#define REPORT_EXAMPLE_ERROR(...) \
    do { \
        printf("[%s:%d] Error in the example: ", __FILE__, __LINE__); \
        printf(__VA_ARGS__); \
        printf(".\n"); \
        printf("Example failed.\n"); \
        exit(2); \
    } while (0)

/* The engine kind named by argv[1]; no argument (argc below 2) is the CPU. */
static inline vyxl_engine_kind_t flat_parse_engine_kind(int argc, char **argv) {
    if (argc < 2) return vyxl_cpu;
    if (argc == 2) {
        if (strcmp(argv[1], "cpu") == 0) return vyxl_cpu;
        if (strcmp(argv[1], "gpu") == 0) {
            if (vyxl_engine_get_count(vyxl_gpu) == 0)
                REPORT_EXAMPLE_ERROR("%s",
                        "could not find compatible GPU\nPlease run the "
                        "example with CPU instead");
            return vyxl_gpu;
        }
    }
    REPORT_EXAMPLE_ERROR("inappropriate engine kind.\nPlease run the example "
                         "like this: %s [cpu|gpu].",
            argv[0]);
}

/* A host buffer from malloc; a refusal is an error of the example. */
static inline void *flat_malloc(size_t size) {
    void *ptr = malloc(size);
    if (!ptr) REPORT_EXAMPLE_ERROR("could not allocate a host buffer");
    return ptr;
}

/* Stores a copy of the nargs arguments, in an array from flat_malloc, as
 * one primitive's execution arguments. */
static inline void flat_store_args(
        primitive_args_t *entry, int nargs, const vyxl_exec_arg_t *args) {
    entry->nargs = nargs;
    entry->args = (vyxl_exec_arg_t *)flat_malloc(
            sizeof(vyxl_exec_arg_t) * (size_t)nargs);
    memcpy(entry->args, args, sizeof(vyxl_exec_arg_t) * (size_t)nargs);
}

/* The number of elements of a dims array. */
static inline size_t flat_product(int ndims, const vyxl_dim_t *dims) {
    size_t result = 1;
    for (int i = 0; i < ndims; ++i)
        result *= (size_t)dims[i];
    return result;
}

/* The network examples' data: element i is (float)(i mod 1637). */
static inline void flat_fill_ramp(float *data, size_t count) {
    for (size_t i = 0; i < count; ++i)
        data[i] = (float)(i % 1637);
}

/* Copies the memory's size in bytes from the host buffer into the memory,
 * only when the memory lives on a CPU engine and has a buffer. */
static inline void flat_write_to_vyxl_memory(void *handle, vyxl_memory_t mem) {
    vyxl_engine_t eng;
    CHECK_CALL(vyxl_memory_get_engine(mem, &eng));

    vyxl_engine_kind_t eng_kind;
    CHECK_CALL(vyxl_engine_get_kind(eng, &eng_kind));

    const vyxl_memory_desc_t *md;
    CHECK_CALL(vyxl_memory_get_memory_desc(mem, &md));
    size_t size = vyxl_memory_desc_get_size(md);

    if (eng_kind == vyxl_cpu) {
        void *ptr = NULL;
        CHECK_CALL(vyxl_memory_get_data_handle(mem, &ptr));
        if (ptr) {
            for (size_t i = 0; i < size; ++i)
                ((char *)ptr)[i] = ((char *)handle)[i];
        }
    }
}

#endif
