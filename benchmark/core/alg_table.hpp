// A driver's algorithm vocabulary as one table: each value with its word
// (read without regard to case) and its library algorithm kind.
#ifndef VYXMARK_ALG_TABLE_HPP
#define VYXMARK_ALG_TABLE_HPP

#include <cctype>
#include <cstddef>

#include "vyxl_types.h"

template <typename alg_t>
struct alg_word_t {
    alg_t alg;
    const char *word;
    vyxl_alg_kind_t kind;
};

// The value whose word s is, ignoring case; the first entry's value when
// none matches.
template <typename alg_t, size_t N>
alg_t word2alg(const alg_word_t<alg_t> (&table)[N], const char *s) {
    for (const auto &w : table) {
        const char *a = s, *b = w.word;
        if (!a) break;
        while (*a && *b
                && std::toupper((unsigned char)*a)
                        == std::toupper((unsigned char)*b)) {
            ++a;
            ++b;
        }
        if (*a == '\0' && *b == '\0') return w.alg;
    }
    return table[0].alg;
}

// The word of alg; "unknown algorithm" outside the table.
template <typename alg_t, size_t N>
const char *alg2word(const alg_word_t<alg_t> (&table)[N], alg_t alg) {
    for (const auto &w : table)
        if (w.alg == alg) return w.word;
    return "unknown algorithm";
}

// The library algorithm kind of alg; undefined outside the table.
template <typename alg_t, size_t N>
vyxl_alg_kind_t alg2kind(const alg_word_t<alg_t> (&table)[N], alg_t alg) {
    for (const auto &w : table)
        if (w.alg == alg) return w.kind;
    return vyxl_alg_kind_undef;
}

#endif
