#pragma once
// Polygon clipping against a half-plane through the origin: the primitive with
// which triangles are cut to a magnet's angular window.
#include <array>
#include <span>
#include <vector>

namespace strovane::magnet_fraction {

using Vertex = std::array<double, 2>;

// One Sutherland-Hodgman pass of the closed polygon (last vertex joined to
// the first) against the line nx*x + ny*y = 0. keep_positive keeps the side
// nx*x + ny*y >= -1e-15, otherwise the side <= 1e-15; a NaN side value is
// outside. Edges are visited p0->p1, ..., p(n-1)->p0, so a polygon wholly
// inside comes back starting at p1 and ending at p0. A crossing whose side
// values differ by less than 1e-18 is taken at the edge's end vertex.
// Duplicate vertices are kept. An empty polygon gives an empty list.
std::vector<Vertex> clip_half_plane(std::span<const Vertex> polygon, bool keep_positive, double nx, double ny);

}  // namespace strovane::magnet_fraction
