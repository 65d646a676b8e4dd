// The boundary of a mesh: the edges one triangle uses.
#include "mesh/sector.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace strovane::mesh {
namespace {

// The boundary of small meshes: the edges only one triangle uses, each once,
// lower node first, in node order.
TEST(BoundaryEdges, EdgesOfOneTriangleOnly) {
    struct Case {
        const char* name;
        std::vector<Triangle> triangles;
        std::vector<NodePair> boundary;
    };
    const std::vector<Case> cases = {
        {"one triangle, any orientation", {{2, 0, 1}}, {{0, 1}, {0, 2}, {1, 2}}},
        {"a square of two: the diagonal is inside", {{0, 1, 2}, {0, 2, 3}}, {{0, 1}, {0, 3}, {1, 2}, {2, 3}}},
        {"a fan about node 4: no edge reaches the centre",
         {{0, 1, 4}, {1, 2, 4}, {2, 3, 4}, {3, 0, 4}},
         {{0, 1}, {0, 3}, {1, 2}, {2, 3}}},
        {"a fan with a triangle missing: its spokes are boundary",
         {{0, 1, 4}, {1, 2, 4}, {2, 3, 4}},
         {{0, 1}, {0, 4}, {1, 2}, {2, 3}, {3, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TriMesh m;
        m.nodes = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.5, 0.5}};
        m.triangles = c.triangles;
        EXPECT_EQ(boundary_edges(m), c.boundary);
    }
}

}  // namespace
}  // namespace strovane::mesh
