#include "assembly/element_field.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <cmath>
#include <vector>

#include "common/nesting.hpp"

namespace strovane::assembly {
namespace {

// A strip of 2 n right triangles along x, 1 mm high.
mesh::TriMesh strip(size_t n) {
    mesh::TriMesh m;
    for (size_t i = 0; i <= n; ++i) {
        const double x = 1e-3 * static_cast<double>(i);
        m.nodes.push_back({x, 0.0});
        m.nodes.push_back({x, 1e-3});
    }
    for (size_t i = 0; i < n; ++i) {
        const uint64_t a = 2 * i, b = 2 * i + 1, c = 2 * i + 2, d = 2 * i + 3;
        m.triangles.push_back({a, c, d});
        m.triangles.push_back({a, d, b});
    }
    return m;
}

// Element fields are computed in blocks side by side from 8192 triangles on:
// every element, the skipped ones (a node beyond the mesh or A_z, a
// degenerate triangle) included, must get what one worker gives it.
TEST(ElementFields, ManyWorkersGiveWhatOneGives) {
    mesh::TriMesh m = strip(20000);
    std::vector<double> az;
    for (const auto& p : m.nodes) az.push_back(p[0] * p[0] + 3.0 * p[1]);
    const size_t degenerate = 9000, outside_mesh = 17000, outside_az = 30001;
    m.triangles[degenerate] = {5, 5, 6};
    m.triangles[outside_mesh][1] = m.nodes.size();
    az.resize(az.size() - 1);  // the last node has no A_z: its two triangles are skipped
    m.triangles[outside_az] = {0, 1, m.nodes.size() - 1};

    std::vector<ElementField> one;
    {
        const common::NestedParallelismOff off;
        one = compute_element_fields(m, az);
    }
    std::vector<ElementField> many;
    tbb::task_arena(4).execute([&] { many = compute_element_fields(m, az); });
    ASSERT_EQ(many.size(), m.triangles.size());
    EXPECT_EQ(many, one);
    for (size_t t : {degenerate, outside_mesh, outside_az}) EXPECT_EQ(many[t], (ElementField{0.0, 0.0, 0.0})) << t;
    // A regular element: B = (dA/dy, -dA/dx) with dA/dy = 3 exactly.
    EXPECT_DOUBLE_EQ(many[100][0], 3.0);
    EXPECT_LT(many[100][1], 0.0);
}

}  // namespace
}  // namespace strovane::assembly
