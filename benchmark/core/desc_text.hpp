// The grammar shared by the descriptor texts of the pooling, LRN and
// resampling drivers: letter keys followed by numbers, an optional "_"
// between groups and "n" before the problem name.
#ifndef VYXMARK_DESC_TEXT_HPP
#define VYXMARK_DESC_TEXT_HPP

#include <cstdint>
#include <vector>

namespace desc_text {

// A key and the field its number goes to: an integer (read as by strtol in
// base 10) or a float (as by strtof).
struct key_t {
    key_t(const char *key, int64_t &field) : key(key), i(&field) {}
    key_t(const char *key, float &field) : key(key), f(&field) {}

    const char *key;
    int64_t *i = nullptr;
    float *f = nullptr;
};

// Reads str in passes: each pass tries every key in list order at the
// position (so keys in list order are read in one pass), then skips one
// "_", or takes everything after an "n" as the name (pointing into str)
// and stops. A key without digits reads 0. Fails on a pass that matches
// no key, a negative number, an integer beyond 64 bits or a float beyond
// the float range; the fields may then be partly written. OK or FAIL.
int read(const char *str, const std::vector<key_t> &keys, const char *&name);

} // namespace desc_text

#endif
