// Per-data-type configurations of the reorder driver: representable range
// and the fill range of sources of each type.
#include <cfloat>
#include <cstdio>
#include <cstdlib>

#include "core/converters.hpp"
#include "drivers/reorder/reorder.hpp"

namespace reorder {

namespace {

// Keeps one static row per data type: dt2cfg hands out a row's address, cfg2dt turns that address
// back into the type, and both exit on a miss. The s32 maximum, 2147483520, is the largest float
// below 2^31, so casting it to int cannot overflow.
const dt_conf_s confs[] = {
        {vyxl_f32, -FLT_MAX, FLT_MAX, -1024, 1024},
        {vyxl_bf16, -3.38953139e38f, 3.38953139e38f, -256, 256},
        {vyxl_f16, -65504.f, 65504.f, -1024, 1024},
        {vyxl_s32, -2147483648.f, 2147483520.f, -1024, 1024},
        {vyxl_s8, -128.f, 127.f, -128, 127},
        {vyxl_u8, 0.f, 255.f, 0, 255},
};

} // namespace

const dt_conf_s *dt2cfg(vyxl_data_type_t dt) {
    for (const auto &c : confs)
        if (c.dt == dt) return &c;
    flush_all_streams();
    fprintf(stderr, "ERROR: reorder driver: unsupported data type '%s'\n",
            dt2str(dt));
    flush_all_streams();
    exit(1);
}

vyxl_data_type_t cfg2dt(const dt_conf_s *cfg) {
    // Rows match by address, so a copied row would be fatal here.
    for (const auto &c : confs)
        if (&c == cfg) return c.dt;
    flush_all_streams();
    fprintf(stderr, "ERROR: reorder driver: unknown configuration\n");
    flush_all_streams();
    exit(1);
}

} // namespace reorder
