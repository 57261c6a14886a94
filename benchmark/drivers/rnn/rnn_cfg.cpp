// The data-type configurations of the recurrent driver: all-f32, and u8
// activations with s8 weights whose outputs are u8 codes ("u8") or f32
// values ("u8f32"). The u8 fill range 0..128 with shift 64 gives the
// activation scale 64; the s8 range -63..63 the weights scale 63.
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "core/common.hpp"
#include "drivers/rnn/rnn.hpp"

namespace rnn {

namespace {

const dt_conf_t::entry_t f32_entry
        = {vyxl_f32, INT_MIN, INT_MAX, -1.f, 1.f, 0.f, 1e-5};
const dt_conf_t::entry_t u8_entry = {vyxl_u8, 0, 255, 0.f, 128.f, 64.f, 0.};
const dt_conf_t::entry_t s8_entry = {vyxl_s8, -127, 127, -63.f, 63.f, 0.f, 0.};

dt_conf_t make_conf(const char *name, bool int8, bool f32_outputs) {
    dt_conf_t c;
    c.name = name;
    for (auto &e : c.entry)
        e = f32_entry;
    if (!int8) return c;
    for (const data_kind_t k : {SRC_LAYER, SRC_ITER, DST_ITER, DST_LAYER})
        c.entry[k] = u8_entry;
    c.entry[WEIGHTS_LAYER] = c.entry[WEIGHTS_ITER] = s8_entry;
    if (f32_outputs) c.entry[DST_ITER] = c.entry[DST_LAYER] = f32_entry;
    return c;
}

} // namespace

const dt_conf_t &dt_conf_t::create(const std::string &name) {
    static const dt_conf_t *const table = new dt_conf_t[3] {
            make_conf("f32", false, false),
            make_conf("u8", true, false),
            make_conf("u8f32", true, true),
    };
    for (int i = 0; i < 3; ++i)
        if (table[i].name == name) return table[i];
    flush_all_streams();
    fprintf(stderr, "ERROR: unknown configuration '%s'\n", name.c_str());
    flush_all_streams();
    exit(1);
}

} // namespace rnn
