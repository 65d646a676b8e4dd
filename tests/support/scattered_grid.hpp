#pragma once
// A grid of cells x cells squares, each cut into two triangles, whose node
// numbers are scattered as a mesher's are (grid node i is number
// (i * 1543) mod n; 1543 is prime, so prime to every n = (cells + 1)^2 it
// does not divide) and whose nodes lie off the grid lines by a fixed
// pattern; coordinates in metres, 1 mm cells.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "mesh/types.hpp"

namespace strovane::testing {

inline mesh::TriMesh scattered_grid(size_t cells) {
    const size_t side = cells + 1, n = side * side;
    mesh::TriMesh m;
    std::vector<uint64_t> number(n);
    m.nodes.resize(n);
    for (size_t i = 0; i < n; ++i) {
        number[i] = (i * 1543) % n;
        const double x = static_cast<double>(i % side) + 0.15 * std::sin(1.7 * static_cast<double>(i));
        const double y = static_cast<double>(i / side) + 0.15 * std::cos(2.3 * static_cast<double>(i));
        m.nodes[number[i]] = {1e-3 * x, 1e-3 * y};
    }
    for (size_t y = 0; y < cells; ++y)
        for (size_t x = 0; x < cells; ++x) {
            const uint64_t a = number[y * side + x], b = number[y * side + x + 1];
            const uint64_t c = number[(y + 1) * side + x], d = number[(y + 1) * side + x + 1];
            m.triangles.push_back({a, b, d});
            m.triangles.push_back({a, d, c});
        }
    return m;
}

}  // namespace strovane::testing
