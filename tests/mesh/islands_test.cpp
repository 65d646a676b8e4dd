// Node groups of a coupled linear system: which free group carries a source
// that no potential can balance, and which group nothing fixes.
#include "mesh/islands.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace strovane::mesh
