// The boundary of the flat interface, which no C++ exception may cross:
// flat functions that allocate run their body through guarded().
#ifndef VYXL_LIB_FLAT_GUARD_HPP
#define VYXL_LIB_FLAT_GUARD_HPP

#include <new>

#include "utils.hpp"

namespace vyxl {
namespace lib {

// f's status; 1 (out of memory) when it fails to allocate, 2 when it
// throws anything else (a length no container can hold, ...).
template <typename F>
status_t guarded(F f) noexcept {
    try {
        return f();
    } catch (const std::bad_alloc &) {
        return vyxl_out_of_memory;
    } catch (...) {
        return vyxl_invalid_arguments;
    }
}

} // namespace lib
} // namespace vyxl

#endif
