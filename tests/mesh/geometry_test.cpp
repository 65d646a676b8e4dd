#include "mesh/geometry.hpp"

#include <gtest/gtest.h>

using namespace strovane;

// The centroid sums the corners in the triangle's node order before the
// division: the callers' reports depend on those bits, and reordering the
// corners here changes them (1e16 + 1 rounds back to 1e16).
TEST(MeshGeometry, CentroidSumsTheCornersInNodeOrder) {
    mesh::TriMesh m;
    m.nodes = {{1e16, 0.1}, {1.0, 0.2}, {-1e16, 0.3}};
    struct Case {
        mesh::Triangle tri;
        mesh::Point centroid;
    };
    const Case cases[] = {
        {{0, 1, 2}, {0.0, (0.1 + 0.2 + 0.3) / 3.0}},
        {{0, 2, 1}, {1.0 / 3.0, (0.1 + 0.3 + 0.2) / 3.0}},
        {{2, 1, 0}, {0.0, (0.3 + 0.2 + 0.1) / 3.0}},
    };
    for (const Case& c : cases) {
        m.triangles = {c.tri};
        const mesh::Point from_mesh = mesh::triangle_centroid(m, 0);
        const mesh::Point from_corners =
            mesh::triangle_centroid(m.nodes[c.tri[0]], m.nodes[c.tri[1]], m.nodes[c.tri[2]]);
        EXPECT_EQ(from_mesh, c.centroid) << c.tri[0] << c.tri[1] << c.tri[2];
        EXPECT_EQ(from_corners, c.centroid) << c.tri[0] << c.tri[1] << c.tri[2];
    }
    EXPECT_NE((0.1 + 0.2 + 0.3) / 3.0, (0.3 + 0.2 + 0.1) / 3.0);
}
