#pragma once
// Nested dissection of a mesh's node graph by its node coordinates: a fill-
// reducing order for the Cholesky factor of a node-indexed symmetric system
// (one unknown per node of a 2-D mesh), found far faster than a graph
// partitioner finds its own and filling about as little on the motor meshes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace strovane::sparse {

// The order P (new index -> old) of the n x n symmetric pattern read as
// CHOLMOD reads a lower triangle in column form, which is the upper one in
// CSR (row r's entries in columns c >= r; the others are ignored), with row i
// at xy[i]. Each part of the graph, from the whole down to parts of at most
// 256 nodes, is split across one of x, y, the polar angle and the radius
// about the centre of the bounding box, where the separator is smallest for
// the balance of the two sides (the least vertex cover of the edges between
// them); the parts come first, their separator after them. Polar angle and
// radius follow annular meshes: a radial cut through a motor's fine air gap
// is short, one along it long. Each leaf and each separator is then ordered
// by minimum degree within itself.
// Depends only on the pattern and the coordinates (same order at any thread
// count). Empty when the sizes do not match or n does not fit 32 bits.
std::vector<int32_t> geometric_nested_dissection(size_t n, std::span<const size_t> row_ptr,
                                                 std::span<const size_t> col_idx,
                                                 std::span<const std::array<double, 2>> xy);

// The order of a triangle mesh's node graph (the pattern
// ElementCsrAssemblyPattern::from_triangles lays down for it, no extra
// entries, as structure_of_triangles gives it), found on an arena of its own while the caller goes on setting
// the system up, so that the order and that work share the cores. The
// triangles and coordinates must outlive the object, which waits for its
// work when it goes.
class GeometricOrderAhead {
public:
    GeometricOrderAhead(size_t n, std::span<const std::array<size_t, 3>> triangles,
                        std::span<const std::array<double, 2>> xy);
    ~GeometricOrderAhead();
    GeometricOrderAhead(const GeometricOrderAhead&) = delete;
    GeometricOrderAhead& operator=(const GeometricOrderAhead&) = delete;

    // Waits for the order; it is handed over when (row_ptr, col_idx) is the
    // pattern it was found for, else the result is empty (as it is after
    // the first call, or when the mesh had no such pattern).
    std::vector<int32_t> take(std::span<const size_t> row_ptr, std::span<const size_t> col_idx);

private:
    struct Work;
    std::unique_ptr<Work> work_;
};

}  // namespace strovane::sparse
