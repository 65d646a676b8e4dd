#pragma once
// Groups of nodes joined by loops on the pool.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/parallel.hpp"

namespace strovane::mesh {

// Union-find on the pool: a root is only ever linked below a lower root
// (a compare-and-swap that fails when it stopped being one), and a node's
// link only moves up its own path, so the groups are the same whatever the
// order of the links.
class ConcurrentGroups {
public:
    explicit ConcurrentGroups(size_t n) : parent_(n) {
        common::for_blocks(n, 1 << 16, [&](size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; ++i) parent_[i].store(static_cast<uint32_t>(i), std::memory_order_relaxed);
        });
    }
    uint32_t find(uint32_t x) {
        for (;;) {
            uint32_t p = parent_[x].load(std::memory_order_relaxed);
            if (p == x) return x;
            const uint32_t g = parent_[p].load(std::memory_order_relaxed);
            if (g != p) parent_[x].compare_exchange_weak(p, g, std::memory_order_relaxed);
            x = g;
        }
    }
    void join(uint32_t a, uint32_t b) {
        for (;;) {
            a = find(a);
            b = find(b);
            if (a == b) return;
            if (a < b) std::swap(a, b);
            uint32_t root = a;
            if (parent_[a].compare_exchange_strong(root, b, std::memory_order_relaxed)) return;
        }
    }

private:
    std::vector<std::atomic<uint32_t>> parent_;
};

}  // namespace strovane::mesh
