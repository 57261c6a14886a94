/* Preloaded into an example to put it on paths this machine cannot reach
 * otherwise: a limited instruction set, a library without an implementation
 * for one primitive kind, a failing GEMM, memories on another engine kind.
 * Each behaviour is chosen by an environment variable:
 *   VYXL_STANDIN_MAX_CPU_ISA    limit set before the program starts
 *   VYXL_STANDIN_REFUSE_KIND    primitive kind whose descriptors are refused
 *   VYXL_STANDIN_REFUSE_STATUS  status of that refusal (default 3)
 *   VYXL_STANDIN_SGEMM_STATUS   vyxl_sgemm returns it without computing
 *   VYXL_STANDIN_GEMM_U8S8S32_STATUS  vyxl_gemm_u8s8s32 does the same
 *   VYXL_STANDIN_ENGINE_KIND    kind that vyxl_engine_get_kind reports */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "vyxl.h"

static int env_value(const char *name, long *value) {
    const char *text = getenv(name);
    if (!text || !*text) return 0;
    *value = strtol(text, NULL, 0);
    return 1;
}

static void *next_definition(const char *name) {
    void *f = dlsym(RTLD_NEXT, name);
    if (!f) {
        fprintf(stderr, "stand-in: no library definition of %s\n", name);
        exit(99);
    }
    return f;
}

__attribute__((constructor)) static void limit_cpu_isa(void) {
    long isa;
    if (!env_value("VYXL_STANDIN_MAX_CPU_ISA", &isa)) return;
    if (vyxl_set_max_cpu_isa((vyxl_cpu_isa_t)isa) != vyxl_success) {
        fprintf(stderr, "stand-in: could not limit the instruction set\n");
        exit(99);
    }
}

vyxl_status_t vyxl_primitive_desc_iterator_create(
        vyxl_primitive_desc_iterator_t *iterator, const_vyxl_op_desc_t op_desc,
        const_vyxl_primitive_attr_t attr, vyxl_engine_t engine,
        const_vyxl_primitive_desc_t hint) {
    typedef vyxl_status_t (*fn_t)(vyxl_primitive_desc_iterator_t *,
            const_vyxl_op_desc_t, const_vyxl_primitive_attr_t, vyxl_engine_t,
            const_vyxl_primitive_desc_t);
    long kind, status = vyxl_unimplemented;
    /* Every operation descriptor starts with its primitive kind. */
    if (op_desc && env_value("VYXL_STANDIN_REFUSE_KIND", &kind)
            && *(const int32_t *)op_desc == kind) {
        env_value("VYXL_STANDIN_REFUSE_STATUS", &status);
        return (vyxl_status_t)status;
    }
    fn_t next = (fn_t)next_definition("vyxl_primitive_desc_iterator_create");
    return next(iterator, op_desc, attr, engine, hint);
}

vyxl_status_t vyxl_sgemm(char transa, char transb, vyxl_dim_t M,
        vyxl_dim_t N, vyxl_dim_t K, float alpha, const float *A,
        vyxl_dim_t lda, const float *B, vyxl_dim_t ldb, float beta, float *C,
        vyxl_dim_t ldc) {
    typedef vyxl_status_t (*fn_t)(char, char, vyxl_dim_t, vyxl_dim_t,
            vyxl_dim_t, float, const float *, vyxl_dim_t, const float *,
            vyxl_dim_t, float, float *, vyxl_dim_t);
    long status;
    if (env_value("VYXL_STANDIN_SGEMM_STATUS", &status))
        return (vyxl_status_t)status;
    fn_t next = (fn_t)next_definition("vyxl_sgemm");
    return next(transa, transb, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

vyxl_status_t vyxl_gemm_u8s8s32(char transa, char transb, char offsetc,
        vyxl_dim_t M, vyxl_dim_t N, vyxl_dim_t K, float alpha,
        const uint8_t *A, vyxl_dim_t lda, uint8_t ao, const int8_t *B,
        vyxl_dim_t ldb, int8_t bo, float beta, int32_t *C, vyxl_dim_t ldc,
        const int32_t *co) {
    typedef vyxl_status_t (*fn_t)(char, char, char, vyxl_dim_t, vyxl_dim_t,
            vyxl_dim_t, float, const uint8_t *, vyxl_dim_t, uint8_t,
            const int8_t *, vyxl_dim_t, int8_t, float, int32_t *, vyxl_dim_t,
            const int32_t *);
    long status;
    if (env_value("VYXL_STANDIN_GEMM_U8S8S32_STATUS", &status))
        return (vyxl_status_t)status;
    fn_t next = (fn_t)next_definition("vyxl_gemm_u8s8s32");
    return next(transa, transb, offsetc, M, N, K, alpha, A, lda, ao, B, ldb,
            bo, beta, C, ldc, co);
}

vyxl_status_t vyxl_engine_get_kind(
        vyxl_engine_t engine, vyxl_engine_kind_t *kind) {
    typedef vyxl_status_t (*fn_t)(vyxl_engine_t, vyxl_engine_kind_t *);
    fn_t next = (fn_t)next_definition("vyxl_engine_get_kind");
    const vyxl_status_t status = next(engine, kind);
    long reported;
    if (status == vyxl_success
            && env_value("VYXL_STANDIN_ENGINE_KIND", &reported))
        *kind = (vyxl_engine_kind_t)reported;
    return status;
}
