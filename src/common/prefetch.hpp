#pragma once
// Cache lines a loop over triangles asks for a few triangles ahead of use.
// A mesh's node numbers follow no spatial order (a triangle's three nodes lie
// some 10^4 numbers apart in a Gmsh mesh of 300k triangles), so such a loop
// reads node coordinates and writes per-node or per-entry sums all over
// arrays that outgrow the caches from a few hundred thousand triangles on;
// each miss then costs a full memory latency and the loop's time grows
// faster than its work. Asked for ahead, the misses overlap. These are hints:
// no result depends on them.
#include <cstddef>

namespace strovane::common {

// Triangles between the one a loop asks for and the one it works on: enough
// to cover a memory latency at the work of one triangle (some 20-50 ns).
inline constexpr size_t kPrefetchTriangles = 16;

// Inlined by force: GCC takes a function that only prefetches for one
// without effects and drops its calls where it does not inline it.
[[gnu::always_inline]] inline void prefetch_read(const void* p) { __builtin_prefetch(p, 0, 3); }
[[gnu::always_inline]] inline void prefetch_write(const void* p) { __builtin_prefetch(p, 1, 3); }

// The coordinates of the three nodes of triangles[t + kPrefetchTriangles],
// when that triangle exists and its node numbers are in range.
template <class Triangles, class Nodes>
[[gnu::always_inline]] inline void prefetch_triangle_nodes(const Triangles& triangles, size_t t, const Nodes& nodes) {
    const size_t ahead = t + kPrefetchTriangles;
    if (ahead >= triangles.size()) return;
    for (const auto n : triangles[ahead])
        if (static_cast<size_t>(n) < nodes.size()) prefetch_read(&nodes[static_cast<size_t>(n)]);
}

}  // namespace strovane::common
