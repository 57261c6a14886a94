// The packing buffers of the low-precision GEMMs. Buffers of 1 MiB and more
// are kept after use, at most 8 of them and 256 MiB in all (the smallest
// are let go first), and handed out again to requests they can hold; the
// store is never destroyed, so products may run during static destruction.
#include "cpu/kernels/gemm_panels.hpp"

#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace vyxl {
namespace lib {
namespace panels {

namespace {

constexpr size_t keep_from = size_t(1) << 20;
constexpr size_t keep_total = size_t(256) << 20;
constexpr size_t keep_count = 8;

struct store_t {
    std::mutex mu;
    std::unordered_map<char *, size_t> sizes; // every large buffer out or kept
    std::vector<char *> kept;
    size_t kept_bytes = 0;
};

store_t &store() {
    static store_t *s = new store_t();
    return *s;
}

} // namespace

char *acquire(size_t bytes) {
    const size_t n = std::max<size_t>(64, (bytes + 63) / 64 * 64);
    if (n < keep_from) return static_cast<char *>(std::aligned_alloc(64, n));
    store_t &s = store();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        // The smallest kept buffer that holds the request.
        size_t best = s.kept.size();
        for (size_t i = 0; i < s.kept.size(); ++i) {
            const size_t sz = s.sizes[s.kept[i]];
            if (sz >= n && (best == s.kept.size() || sz < s.sizes[s.kept[best]]))
                best = i;
        }
        if (best < s.kept.size()) {
            char *p = s.kept[best];
            s.kept_bytes -= s.sizes[p];
            s.kept.erase(s.kept.begin() + (long)best);
            return p;
        }
    }
    char *p = static_cast<char *>(std::aligned_alloc(64, n));
    if (p == nullptr) return nullptr;
    try {
        std::lock_guard<std::mutex> lock(s.mu);
        s.sizes[p] = n;
    } catch (const std::bad_alloc &) {
        std::free(p);
        return nullptr;
    }
    return p;
}

void release(char *p) {
    if (p == nullptr) return;
    store_t &s = store();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.sizes.find(p);
    if (it == s.sizes.end()) {
        std::free(p);
        return;
    }
    try {
        s.kept.push_back(p);
    } catch (const std::bad_alloc &) {
        s.sizes.erase(it);
        std::free(p);
        return;
    }
    s.kept_bytes += it->second;
    // Over the limits, the smallest buffers go first.
    while (s.kept.size() > keep_count || s.kept_bytes > keep_total) {
        size_t small = 0;
        for (size_t i = 1; i < s.kept.size(); ++i)
            if (s.sizes[s.kept[i]] < s.sizes[s.kept[small]]) small = i;
        char *q = s.kept[small];
        s.kept_bytes -= s.sizes[q];
        s.kept.erase(s.kept.begin() + (long)small);
        s.sizes.erase(q);
        std::free(q);
    }
}

} // namespace panels
} // namespace lib
} // namespace vyxl
