// The process-wide cache of primitive implementations, keyed by
// pd_t::key(): least recently used entries go first.
#ifndef VYXL_LIB_PRIMITIVE_CACHE_HPP
#define VYXL_LIB_PRIMITIVE_CACHE_HPP

#include <memory>
#include <string>

#include "primitive_desc.hpp"

namespace vyxl {
namespace lib {

// The cached implementation of key (and a refresh of its place), or null.
std::shared_ptr<primitive_t> primitive_cache_get(const std::string &key);
// Adds an entry, evicting the least recently used one when full; an entry
// already there for key wins and is returned instead of p.
std::shared_ptr<primitive_t> primitive_cache_put(
        const std::string &key, std::shared_ptr<primitive_t> p);

} // namespace lib
} // namespace vyxl

#endif
