// Node groups of a coupled linear system: which free group carries a source
// that no potential can balance, and which group nothing fixes.
#include "mesh/islands.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include <optional>
#include <vector>

namespace strovane::mesh {
namespace {

struct Link {
    size_t a, b;
    bool opposite;
};
void join_all(NodeGroups& g, const std::vector<Link>& links) {
    for (const Link& l : links) {
        if (l.opposite) g.join_opposite(l.a, l.b);
        else g.join(l.a, l.b);
    }
}

struct Source {
    size_t node;
    double amount;
};

TEST(NodeGroups, FloatingGroupsWithANetSource) {
    struct Case {
        const char* name;
        size_t nodes;
        std::vector<Link> links;
        std::vector<size_t> anchors;
        std::vector<Source> sources;
        std::optional<size_t> node;  // the reported group's lowest node
        double net;
        bool sources_first = false;  // sources given before the links that merge their groups
    };
    const std::vector<Case> cases = {
        {"anchored chain", 3, {{0, 1, false}, {1, 2, false}}, {2}, {{0, 5.0}}, std::nullopt, 0.0},
        {"island beside an anchored group",
         6,
         {{0, 1, false}, {3, 4, false}, {4, 5, false}},
         {0},
         {{5, 2.0}, {1, 7.0}},
         3,
         2.0},
        {"sources added before the links", 4, {{3, 2, false}, {2, 1, true}}, {0}, {{3, 1.5}, {2, 1.0}}, 1, -2.5, true},
        {"currents that cancel leave the island solvable",
         3,
         {{0, 1, false}, {1, 2, false}},
         {},
         {{0, 4.0}, {2, -4.0}},
         std::nullopt,
         0.0},
        {"a rounding-sized net is balanced", 2, {{0, 1, false}}, {}, {{0, 1.0}, {1, -1.0 + 1e-13}}, std::nullopt, 0.0},
        // c on one island, -c on the other: equal currents add, opposite ones cancel.
        {"anti-periodic pair across two islands, equal currents",
         4,
         {{0, 1, false}, {2, 3, false}, {1, 2, true}},
         {},
         {{0, 3.0}, {3, 3.0}},
         std::nullopt,
         0.0},
        {"anti-periodic pair across two islands, opposite currents",
         4,
         {{0, 1, false}, {2, 3, false}, {1, 2, true}},
         {},
         {{0, 3.0}, {3, -3.0}},
         0,
         6.0},
        {"an odd loop of anti-periodic pairs pins its group",
         3,
         {{0, 1, false}, {1, 2, false}, {2, 0, true}},
         {},
         {{1, 9.0}},
         std::nullopt,
         0.0},
        {"an even loop does not",
         4,
         {{0, 1, true}, {1, 2, true}, {2, 3, false}, {3, 0, false}},
         {},
         {{1, 9.0}},
         0,
         -9.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeGroups g(c.nodes);
        auto add_sources = [&] {
            for (const Source& s : c.sources) g.add_source(s.node, s.amount);
        };
        if (c.sources_first) add_sources();
        join_all(g, c.links);
        for (size_t a : c.anchors) g.anchor(a);
        if (!c.sources_first) add_sources();
        const auto found = g.first_floating_source();
        ASSERT_EQ(found.has_value(), c.node.has_value());
        if (!found) continue;
        EXPECT_EQ(found->node, *c.node);
        EXPECT_EQ(found->net_source, c.net);
    }
}

// A group no anchor reaches is reported by its lowest node whatever its
// sources, and an anchor on any member fixes the whole group.
TEST(NodeGroups, FirstFreeNode) {
    struct Case {
        const char* name;
        size_t nodes;
        std::vector<Link> links;
        std::vector<size_t> anchors;
        std::optional<size_t> free;
    };
    const std::vector<Case> cases = {
        {"every group anchored", 4, {{0, 1, false}, {2, 3, false}}, {1, 3}, std::nullopt},
        {"a lone node between groups", 6, {{0, 1, false}, {3, 4, false}, {4, 5, false}}, {0}, 2},
        {"the island after it", 6, {{0, 1, false}, {3, 4, false}, {4, 5, false}}, {0, 2}, 3},
        {"an anchor on a member that is not the root", 4, {{3, 2, false}, {2, 1, false}}, {3}, 0},
        {"an odd loop fixes its group as an anchor does",
         3,
         {{0, 1, false}, {1, 2, false}, {2, 0, true}},
         {},
         std::nullopt},
        {"no anchor at all", 2, {{1, 0, false}}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeGroups g(c.nodes);
        join_all(g, c.links);
        for (size_t a : c.anchors) g.anchor(a);
        EXPECT_EQ(g.first_free_node(), c.free);
    }
}

// A grid of n x n cells, two triangles a cell, its nodes row by row; the
// cells of column `gap` (if any) left out, which cuts the grid in two.
TriMesh grid(size_t n, std::optional<size_t> gap) {
    TriMesh m;
    for (size_t r = 0; r <= n; ++r)
        for (size_t c = 0; c <= n; ++c) m.nodes.push_back({static_cast<double>(c), static_cast<double>(r)});
    const auto at = [&](size_t r, size_t c) -> uint64_t { return r * (n + 1) + c; };
    for (size_t r = 0; r < n; ++r)
        for (size_t c = 0; c < n; ++c) {
            if (gap && c == *gap) continue;
            m.triangles.push_back({at(r, c), at(r, c + 1), at(r + 1, c + 1)});
            m.triangles.push_back({at(r, c), at(r + 1, c + 1), at(r + 1, c)});
        }
    m.regions.assign(m.triangles.size(), Region::Airgap);
    return m;
}

// The connectivity check holds exactly where the groups, every triangle
// carrying a source, find no floating one (no anti-periodic link here), and
// gives the same answer on any number of threads; a group without a
// triangle of positive area takes no source and needs no anchor.
TEST(NodeGroups, EverySourcedGroupAnchored) {
    constexpr size_t n = 90;     // 16k triangles: several blocks of the pool
    const size_t right = n - 1;  // a node of the right-hand part when cut at column 10
    struct Case {
        const char* name;
        TriMesh mesh;
        std::vector<size_t> anchors;
        std::vector<std::array<size_t, 2>> pairs;
        bool anchored;
    };
    std::vector<Case> cases;
    cases.push_back({"one piece, one anchor", grid(n, std::nullopt), {0}, {}, true});
    cases.push_back(
        {"one piece, an anchor on its last node", grid(n, std::nullopt), {(n + 1) * (n + 1) - 1}, {}, true});
    cases.push_back({"no anchor", grid(n, std::nullopt), {}, {}, false});
    cases.push_back({"cut in two, the left part anchored", grid(n, 10), {0}, {}, false});
    cases.push_back({"cut in two, anchors on both parts", grid(n, 10), {0, right}, {}, true});
    cases.push_back({"cut in two, a pair across the cut", grid(n, 10), {0}, {{right, 5}}, true});
    {
        // The parts joined by a triangle of no area only: its nodes at two
        // points, the right-hand node on the left-hand one.
        TriMesh m = grid(n, 10);
        m.nodes.push_back(m.nodes[0]);
        const uint64_t twin = m.nodes.size() - 1;
        m.triangles.push_back({0, twin, right});
        m.triangles.push_back({twin, 1, 0});  // the twin's own triangle of no area
        m.regions.resize(m.triangles.size(), Region::Airgap);
        cases.push_back({"cut in two, joined by a triangle of no area", std::move(m), {0}, {}, false});
    }
    {
        TriMesh m = grid(n, std::nullopt);
        m.nodes.push_back({-5.0, -5.0});  // in no triangle
        cases.push_back({"a node in no triangle", std::move(m), {0}, {}, true});
    }
    const tbb::global_control eight(tbb::global_control::max_allowed_parallelism, 8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NodeGroups g(c.mesh.nodes.size());
        g.add_triangles(c.mesh, std::vector<double>(c.mesh.triangles.size(), 1.0));
        for (const size_t a : c.anchors) g.anchor(a);
        for (const auto& [a, b] : c.pairs) g.join(a, b);
        EXPECT_EQ(!g.first_floating_source().has_value(), c.anchored);
        for (int threads : {1, 8}) {
            bool got = !c.anchored;
            tbb::task_arena(threads).execute([&] { got = every_sourced_group_anchored(c.mesh, c.anchors, c.pairs); });
            EXPECT_EQ(got, c.anchored) << threads << " threads";
        }
    }
}

// An odd loop of anti-periodic pairs pins its group without an anchor: the
// connectivity alone does not show it, and the groups' sums then decide.
TEST(NodeGroups, ConnectivityLeavesOddLoopsToTheSums) {
    TriMesh m;
    m.nodes = {{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}};
    m.triangles = {{0, 1, 2}};
    m.regions = {Region::Airgap};
    NodeGroups g(3);
    g.add_triangles(m, {4.0});
    g.join_opposite(1, 2);
    EXPECT_FALSE(g.first_floating_source().has_value());
    const std::vector<std::array<size_t, 2>> pairs = {{1, 2}};
    EXPECT_FALSE(every_sourced_group_anchored(m, {}, pairs));
}

}  // namespace
}  // namespace strovane::mesh
