// The shared descriptor-text grammar.
#include "core/desc_text.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/common.hpp"

namespace desc_text {

namespace {

// Reads the number of k at s and moves s past it; false when the value is
// refused.
bool read_value(const key_t &k, const char *&s) {
    char *end = nullptr;
    errno = 0;
    if (k.i) {
        const long long v = strtoll(s, &end, 10);
        if (errno == ERANGE || v < 0) return false;
        *k.i = v;
    } else {
        const float v = strtof(s, &end);
        if (v < 0 || (errno == ERANGE && std::isinf(v))) return false;
        *k.f = v;
    }
    s = end;
    return true;
}

} // namespace

int read(const char *str, const std::vector<key_t> &keys, const char *&name) {
    if (!str) return FAIL;
    const char *s = str;
    while (*s) {
        bool matched = false;
        for (const auto &k : keys) {
            const size_t len = strlen(k.key);
            if (strncmp(s, k.key, len) != 0) continue;
            s += len;
            if (!read_value(k, s)) return FAIL;
            matched = true;
        }
        if (*s == '_') {
            ++s;
        } else if (*s == 'n') {
            name = s + 1;
            return OK;
        }
        if (!matched) return FAIL;
    }
    return OK;
}

} // namespace desc_text
