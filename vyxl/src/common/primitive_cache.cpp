// The primitive cache: an LRU list with an index, under one mutex. It is
// created on first use and never destroyed, so that primitives may be
// created and released from static initialisers and destructors.
#include "primitive_cache.hpp"

#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "flat_guard.hpp"

#include "vyxl_internal.hpp"

namespace vyxl {
namespace lib {

namespace {

class cache_t {
public:
    using entry_t = std::pair<std::string, std::shared_ptr<primitive_t>>;

    std::shared_ptr<primitive_t> get(const std::string &key) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        lru_.splice(lru_.begin(), lru_, it->second);
        return it->second->second;
    }

    std::shared_ptr<primitive_t> put(
            const std::string &key, std::shared_ptr<primitive_t> p) {
        std::vector<entry_t> evicted;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (capacity_ == 0) return p;
            auto it = index_.find(key);
            if (it != index_.end()) {
                lru_.splice(lru_.begin(), lru_, it->second);
                return it->second->second;
            }
            lru_.emplace_front(key, p);
            index_[key] = lru_.begin();
            shrink(evicted);
        }
        return p;
    }

    int capacity() {
        std::lock_guard<std::mutex> lock(mutex_);
        return capacity_;
    }

    void set_capacity(int capacity) {
        std::vector<entry_t> evicted;
        std::lock_guard<std::mutex> lock(mutex_);
        capacity_ = capacity;
        shrink(evicted);
    }

    int size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return (int)lru_.size();
    }

private:
    // Moves the entries over capacity out; the caller releases them after
    // the lock, as a primitive's destruction may be expensive.
    void shrink(std::vector<entry_t> &evicted) {
        while ((int)lru_.size() > capacity_) {
            index_.erase(lru_.back().first);
            evicted.push_back(std::move(lru_.back()));
            lru_.pop_back();
        }
    }

    std::mutex mutex_;
    int capacity_ = 1024;
    std::list<entry_t> lru_;
    std::unordered_map<std::string, std::list<entry_t>::iterator> index_;
};

cache_t &cache() {
    static cache_t *c = new cache_t();
    return *c;
}

} // namespace

std::shared_ptr<primitive_t> primitive_cache_get(const std::string &key) {
    return cache().get(key);
}

std::shared_ptr<primitive_t> primitive_cache_put(
        const std::string &key, std::shared_ptr<primitive_t> p) {
    return cache().put(key, std::move(p));
}

} // namespace lib
} // namespace vyxl

extern "C" {

VYXL_API vyxl_status_t vyxl_get_primitive_cache_capacity(int *capacity) {
    if (capacity == nullptr) return vyxl_invalid_arguments;
    *capacity = vyxl::lib::cache().capacity();
    return vyxl_success;
}

VYXL_API vyxl_status_t vyxl_set_primitive_cache_capacity(int capacity) {
    if (capacity < 0) return vyxl_invalid_arguments;
    return vyxl::lib::guarded([&] {
        vyxl::lib::cache().set_capacity(capacity);
        return vyxl_success;
    });
}

} // extern "C"

namespace vyxl {
namespace impl {

VYXL_API vyxl_status_t get_primitive_cache_size(int *size) {
    if (size == nullptr) return vyxl_invalid_arguments;
    *size = vyxl::lib::cache().size();
    return vyxl_success;
}

} // namespace impl
} // namespace vyxl
