// What the caches of the cores a team of threads runs on keep from one
// execution to the next, as the machine reports it, for the normalization
// loops' choice of where their outputs go.
#ifndef VYXL_CPU_NORM_CACHES_HPP
#define VYXL_CPU_NORM_CACHES_HPP

namespace vyxl {
namespace lib {

// Bytes of the last-level caches of the first nthr cores the process may
// run on, each cache counted once, or half those cores' share of the last
// level the processor reports where that is larger (a virtual machine may
// list one cache for all its cores). The private levels do not count: a
// streaming pass turns them over, so they hold its current lines rather
// than data for the next execution (measured: outputs of an execution of
// the last level plus the private levels of its three threads, 34.6 MB,
// ran 1.25 to 1.35 times as fast streamed as cached). Read once per
// process.
double norm_cache_bytes(int nthr);

} // namespace lib
} // namespace vyxl

#endif
