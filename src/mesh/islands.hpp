#pragma once
// Groups of nodes whose potentials a linear system couples (through the
// triangles and the periodic or anti-periodic pairs), and the groups no
// anchor fixes. Such a group's potential can shift as a whole (by +c on some
// nodes and -c on the nodes an anti-periodic pair flips), so its equations
// are singular; they have a solution only when the sources on the group,
// signed by the same pattern, add up to zero: an island carrying a net
// current has no field at all.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mesh/types.hpp"

namespace strovane::mesh {

class NodeGroups {
public:
    explicit NodeGroups(size_t node_count);

    // a and b take the same potential (nodes of a triangle, a periodic pair).
    void join(size_t a, size_t b) { link(a, b, false); }
    // a and b take opposite potentials (an anti-periodic pair): a loop of
    // such links with an odd count pins the group as an anchor does.
    void join_opposite(size_t a, size_t b) { link(a, b, true); }
    // The node's potential is fixed (a Dirichlet node).
    void anchor(size_t node);
    // A source injected at a node (a triangle's current goes to its nodes).
    void add_source(size_t node, double amount);
    // Joins the nodes of every triangle of positive area (the others add
    // nothing to a stiffness) and adds its current, density times area, as
    // a source; a triangle without a density entry carries none.
    void add_triangles(const TriMesh& mesh, const std::vector<double>& current_density_a_per_m2);

    struct Floating {
        size_t node = 0;          // the lowest node of the group
        double net_source = 0.0;  // the signed sum that makes the system inconsistent
    };
    // The first free group (by lowest node) whose sources do not cancel:
    // |net| above 1e-9 of the sum of the sources' magnitudes. Call once all
    // links, anchors and sources are in.
    std::optional<Floating> first_floating_source();
    // The lowest node of the first group (by lowest node) that nothing
    // fixes, whatever its sources: the lowest node no anchor reaches.
    std::optional<size_t> first_free_node();

private:
    struct Root {
        size_t node;
        bool flipped;  // the node's potential is the opposite of the root's
    };
    Root find(size_t node);
    void link(size_t a, size_t b, bool opposite);

    std::vector<size_t> parent_;
    std::vector<uint8_t> flip_;    // parity relative to the parent
    std::vector<uint8_t> pinned_;  // per root: an anchor or an odd loop fixes the group
    std::vector<double> net_;      // per root: signed source sum
    std::vector<double> gross_;    // per root: sum of source magnitudes
};

// Whether every group that add_triangles would give a source (the nodes of
// a triangle of positive area) is reached from an anchor through such
// triangles and the pairs, whatever their parity: then no group floats with
// a source, and first_floating_source finds none. Only connectivity, found
// on the pool; false (the groups' sums then decide) where it does not hold.
bool every_sourced_group_anchored(const TriMesh& mesh, std::span<const size_t> anchors,
                                  std::span<const std::array<size_t, 2>> pairs);

}  // namespace strovane::mesh
