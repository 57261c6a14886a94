// Cache sizes and sharing from /sys/devices/system/cpu/cpu*/cache, sysconf
// where that is missing.
#include "cpu/kernels/team_caches.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace vyxl {
namespace lib {

namespace {

constexpr int MAX_LEVEL = 4;

bool read_line(const std::string &path, std::string &out) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    char buf[256];
    const bool ok = std::fgets(buf, sizeof(buf), f) != nullptr;
    std::fclose(f);
    if (!ok) return false;
    out = buf;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return true;
}

// "512K", "32M", ... in bytes; 0 where unreadable.
double parse_size(const std::string &s) {
    char unit = 0;
    double v = 0;
    if (std::sscanf(s.c_str(), "%lf%c", &v, &unit) < 1) return 0;
    switch (unit) {
        case 'K': return v * 1024;
        case 'M': return v * 1024 * 1024;
        case 'G': return v * 1024 * 1024 * 1024;
        default: return v;
    }
}

// The cpus the process may run on, in order.
std::vector<int> allowed_cpus() {
    std::vector<int> cpus;
    const long conf = sysconf(_SC_NPROCESSORS_CONF);
    const int n = (int)std::max<long>(conf, CPU_SETSIZE);
    cpu_set_t *set = CPU_ALLOC(n);
    if (!set) return cpus;
    const size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0)
        for (int i = 0; i < n; ++i)
            if (CPU_ISSET_S(i, size, set)) cpus.push_back(i);
    CPU_FREE(set);
    return cpus;
}

// Adds the caches of `cpu` not seen before to bytes (index = level).
void add_cpu_caches(int cpu, std::set<std::tuple<int, std::string, std::string>> &seen,
        std::vector<double> &bytes) {
    for (int i = 0;; ++i) {
        const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu)
                + "/cache/index" + std::to_string(i) + "/";
        std::string level, type, size, shared;
        if (!read_line(dir + "level", level)) break;
        if (!read_line(dir + "type", type) || !read_line(dir + "size", size)
                || !read_line(dir + "shared_cpu_list", shared))
            continue;
        const int l = std::atoi(level.c_str());
        if (type == "Instruction" || l < 2 || l > MAX_LEVEL) continue;
        if (seen.insert({l, type, shared}).second) bytes[l] += parse_size(size);
    }
}

// The bytes of the highest level present.
double last_level(const std::vector<double> &bytes) {
    for (int l = MAX_LEVEL; l >= 2; --l)
        if (bytes[l] > 0) return bytes[l];
    return 0;
}

// Entry n - 1 for a team of n: the last-level caches listed for its cores
// (sysconf's where none are listed) and its cores' share of the last level
// the processor reports (0: unknown).
struct team_t {
    double listed, share;
};

std::vector<team_t> team_bytes() {
    std::vector<int> cpus = allowed_cpus();
    if (cpus.empty()) cpus.push_back(0);
    std::vector<team_t> out;
    std::vector<double> bytes(MAX_LEVEL + 1, 0.);
    std::set<std::tuple<int, std::string, std::string>> seen;
    const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE), l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    for (size_t n = 1; n <= cpus.size(); ++n) {
        add_cpu_caches(cpus[n - 1], seen, bytes);
        double kept = last_level(bytes);
        if (kept <= 0) kept = l3 > 0 ? (double)l3 : l2 > 0 ? (double)l2 * n : 0.;
        const double share = l3 > 0 && online > 0
                ? (double)l3 * (double)std::min<long>((long)n, online) / (double)online
                : 0.;
        out.push_back({kept, share});
    }
    return out;
}

std::atomic<double> fixed_bytes {0.};

const team_t &team_of(int nthr) {
    static const std::vector<team_t> bytes = team_bytes();
    const size_t n = (size_t)std::max(1, nthr);
    return bytes[std::min(n, bytes.size()) - 1];
}

double or_unlimited(double kept) {
    return kept > 0 ? kept : std::numeric_limits<double>::infinity();
}

} // namespace

double team_cache_bytes(int nthr) {
    const double fixed = fixed_bytes.load(std::memory_order_relaxed);
    if (fixed > 0) return fixed;
    const team_t &t = team_of(nthr);
    // A virtual machine may list one last-level cache for all its cores
    // and report the host's, spread over the cores it lends, as the
    // processor's size (32 MiB listed, 256 MiB reported, on one of 15
    // cores): a team then keeps half its cores' share of the larger figure.
    // Measured there, normalization outputs of an execution moving 51 MB
    // stayed faster streamed on 3 threads (cached 0.77 times as fast) but
    // were 1.4 times as fast cached on 8; 103 MB 0.79 cached on 8 and 1.65
    // on 15; 205 MB 0.56 cached on 15.
    return or_unlimited(std::max(t.listed, t.share / 2));
}

double listed_cache_bytes(int nthr) {
    const double fixed = fixed_bytes.load(std::memory_order_relaxed);
    if (fixed > 0) return fixed;
    return or_unlimited(team_of(nthr).listed);
}

void set_team_cache_bytes(double bytes) {
    fixed_bytes.store(bytes > 0 ? bytes : 0., std::memory_order_relaxed);
}

} // namespace lib
} // namespace vyxl
