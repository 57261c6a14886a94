// Reading a fuzzer's bytes as the values a target needs. Once the bytes
// run out every read gives zero, so any input is a complete program.
#ifndef TESTS_FUZZ_FUZZ_INPUT_HPP
#define TESTS_FUZZ_FUZZ_INPUT_HPP

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

class fuzz_input_t {
public:
    fuzz_input_t(const uint8_t *data, size_t size) : p_(data), left_(size) {}

    bool empty() const { return left_ == 0; }

    template <typename T>
    T take() {
        T v {};
        const size_t n = left_ < sizeof(T) ? left_ : sizeof(T);
        std::memcpy(&v, p_, n);
        p_ += n;
        left_ -= n;
        return v;
    }
    // A value in [0, n).
    unsigned below(unsigned n) { return n ? take<uint8_t>() % n : 0; }
    // A size, stride or offset: mostly one of the values where arithmetic
    // goes wrong, otherwise any 64-bit value.
    int64_t dim() {
        static const int64_t edge[] = {0, 1, 2, 3, 4, 5, 7, 8, 16, 17, 64,
                -1, INT64_MIN, INT64_MAX, INT64_MAX - 1, INT64_MIN + 1,
                int64_t(1) << 31, int64_t(1) << 32, (int64_t(1) << 32) + 1,
                int64_t(1) << 62, (int64_t(1) << 62) + 1, int64_t(1) << 61};
        const uint8_t pick = take<uint8_t>();
        const unsigned n = sizeof(edge) / sizeof(edge[0]);
        return pick < 8 * n ? edge[pick % n] : take<int64_t>();
    }
    // The rest of the input as text.
    std::string rest() {
        std::string s(reinterpret_cast<const char *>(p_), left_);
        left_ = 0;
        return s;
    }

private:
    const uint8_t *p_;
    size_t left_;
};

// A broken invariant: reported as a crash, with what broke.
#define FUZZ_CHECK(cond, ...) \
    do { \
        if (!(cond)) { \
            std::fprintf(stderr, "fuzz check failed: %s: ", #cond); \
            std::fprintf(stderr, __VA_ARGS__); \
            std::fprintf(stderr, "\n"); \
            std::abort(); \
        } \
    } while (0)

#endif
