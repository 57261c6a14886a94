// The parallel memory copy the bench's data-movement yardsticks time: the
// bytes in 64 KiB pieces over the OpenMP threads, either through memcpy
// (stores through the caches: fastest while the bytes fit there) or with
// stores streamed past the caches (fastest from memory: no line is read
// before it is overwritten). A yardstick times both and keeps the faster, so
// that a row cannot read above a copy only because the copy took the wrong
// kind of store.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bench_copy {

constexpr int64_t piece = 1 << 16;

// Streams 64-byte lines, four loads ahead of their stores; returns the
// bytes done.
__attribute__((target("avx512f"))) inline size_t stream_lines_512(
        char *dst, const char *src, size_t len) {
    size_t done = 0;
    for (; done + 256 <= len; done += 256) {
        const __m512i a = _mm512_load_si512(src + done);
        const __m512i b = _mm512_load_si512(src + done + 64);
        const __m512i c = _mm512_load_si512(src + done + 128);
        const __m512i d = _mm512_load_si512(src + done + 192);
        _mm512_stream_si512((__m512i *)(dst + done), a);
        _mm512_stream_si512((__m512i *)(dst + done + 64), b);
        _mm512_stream_si512((__m512i *)(dst + done + 128), c);
        _mm512_stream_si512((__m512i *)(dst + done + 192), d);
    }
    return done;
}

inline size_t stream_lines_128(char *dst, const char *src, size_t len) {
    size_t done = 0;
    for (; done + 64 <= len; done += 64) {
        const __m128i a = _mm_load_si128((const __m128i *)(src + done));
        const __m128i b = _mm_load_si128((const __m128i *)(src + done + 16));
        const __m128i c = _mm_load_si128((const __m128i *)(src + done + 32));
        const __m128i d = _mm_load_si128((const __m128i *)(src + done + 48));
        _mm_stream_si128((__m128i *)(dst + done), a);
        _mm_stream_si128((__m128i *)(dst + done + 16), b);
        _mm_stream_si128((__m128i *)(dst + done + 32), c);
        _mm_stream_si128((__m128i *)(dst + done + 48), d);
    }
    return done;
}

// Copies len bytes with streamed stores, the widest the machine has where
// src and dst are aligned for them, memcpy for the rest.
inline void stream_piece(char *dst, const char *src, size_t len) {
    static const bool wide = __builtin_cpu_supports("avx512f");
    const uintptr_t align = (uintptr_t)dst | (uintptr_t)src;
    size_t done = 0;
    if (wide && align % 64 == 0)
        done = stream_lines_512(dst, src, len);
    else if (align % 16 == 0)
        done = stream_lines_128(dst, src, len);
    std::memcpy(dst + done, src + done, len - done);
}

// The copy through the caches splits the pieces evenly, so that a repeated
// copy finds each thread's part in its own caches; the streamed one hands
// pieces out as threads ask, so that a thread slowed by other work on its
// core delays the copy by a piece at most.
inline void parallel_copy(char *dst, const char *src, size_t bytes,
        bool streamed) {
    const int64_t n = ((int64_t)bytes + piece - 1) / piece;
    const auto copy_piece = [&](int64_t i) {
        const int64_t off = i * piece;
        const size_t len
                = (size_t)std::min<int64_t>(piece, (int64_t)bytes - off);
        if (streamed)
            stream_piece(dst + off, src + off, len);
        else
            std::memcpy(dst + off, src + off, len);
    };
    if (!streamed) {
#pragma omp parallel for schedule(static)
        for (int64_t i = 0; i < n; ++i)
            copy_piece(i);
        return;
    }
#pragma omp parallel
    {
#pragma omp for schedule(dynamic) nowait
        for (int64_t i = 0; i < n; ++i)
            copy_piece(i);
        // Streamed stores are complete before the copy counts as done.
        _mm_sfence();
    }
}

} // namespace bench_copy
