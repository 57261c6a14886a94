// What the caches of the cores a team of threads runs on keep from one
// execution to the next, as the machine reports it: where loops that
// stream their data send their outputs and how they share it out.
#ifndef VYXL_CPU_KERNELS_TEAM_CACHES_HPP
#define VYXL_CPU_KERNELS_TEAM_CACHES_HPP

namespace vyxl {
namespace lib {

// Bytes of the last-level caches of the first nthr cores the process may
// run on, each cache counted once, or half those cores' share of the last
// level the processor reports where that is larger (a virtual machine may
// list one cache for all its cores). The private levels do not count: a
// streaming pass turns them over, so they hold its current lines rather
// than data for the next execution (measured: outputs of an execution of
// the last level plus the private levels of its three threads, 34.6 MB,
// ran 1.25 to 1.35 times as fast streamed as cached). Nothing known reads
// as unlimited. Read once per process.
double team_cache_bytes(int nthr);

// The last-level caches listed for the first nthr cores alone (sysconf's
// where none are listed), without the share of what the processor reports:
// what a loop can count on finding its data in when it meets them without
// knowing who touched them last. Follows set_team_cache_bytes too.
double listed_cache_bytes(int nthr);

// For white-box tests: every team keeps `bytes` from now on (0: what the
// machine reports again), so that a test can reach the loops of data past
// the caches at sizes of its own.
void set_team_cache_bytes(double bytes);

} // namespace lib
} // namespace vyxl

#endif
