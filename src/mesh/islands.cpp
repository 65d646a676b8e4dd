#include "mesh/islands.hpp"

#include <atomic>
#include <cmath>
#include <limits>

#include "common/parallel.hpp"
#include "common/prefetch.hpp"
#include "mesh/concurrent_groups.hpp"
#include "mesh/geometry.hpp"

namespace strovane::mesh {

// Groups that carry sources below this fraction of their gross source are
// taken as balanced: the rounding of a few hundred source shares stays far
// below it, a current a bad mesh leaves on an island far above.
constexpr double kBalancedFraction = 1e-9;

NodeGroups::NodeGroups(size_t node_count)
    : parent_(node_count),
      flip_(node_count, 0),
      pinned_(node_count, 0),
      net_(node_count, 0.0),
      gross_(node_count, 0.0) {
    for (size_t i = 0; i < node_count; ++i) parent_[i] = i;
}

NodeGroups::Root NodeGroups::find(size_t node) {
    // Path halving: each visited node skips to its grandparent, its parity
    // taking the parent's link with it.
    bool flipped = false;
    while (parent_[node] != node) {
        const size_t p = parent_[node];
        const size_t g = parent_[p];
        if (g != p) {
            flip_[node] ^= flip_[p];
            parent_[node] = g;
        }
        flipped ^= flip_[node] != 0;
        node = parent_[node];
    }
    return {node, flipped};
}

void NodeGroups::link(size_t a, size_t b, bool opposite) {
    const Root ra = find(a);
    const Root rb = find(b);
    const bool relation = ra.flipped ^ rb.flipped ^ opposite;  // rb relative to ra
    if (ra.node == rb.node) {
        if (relation) pinned_[ra.node] = 1;  // an odd loop: only 0 satisfies c = -c
        return;
    }
    // The lower root stays, so a group's root is its lowest node.
    const size_t keep = ra.node < rb.node ? ra.node : rb.node;
    const size_t gone = ra.node < rb.node ? rb.node : ra.node;
    parent_[gone] = keep;
    flip_[gone] = relation ? 1 : 0;
    pinned_[keep] = pinned_[keep] | pinned_[gone];
    net_[keep] += relation ? -net_[gone] : net_[gone];
    gross_[keep] += gross_[gone];
}

void NodeGroups::anchor(size_t node) { pinned_[find(node).node] = 1; }

void NodeGroups::add_source(size_t node, double amount) {
    const Root r = find(node);
    net_[r.node] += r.flipped ? -amount : amount;
    gross_[r.node] += std::fabs(amount);
}

void NodeGroups::add_triangles(const TriMesh& mesh, const std::vector<double>& current_density_a_per_m2) {
    for (size_t t = 0; t < mesh.triangles.size(); ++t) {
        // A find is a chain of dependent reads, and a merge reads the sums
        // of the root it merges, each a miss once the lists outgrow the
        // cache. Most merges take in a node first met in this triangle, its
        // own root: the links and sums of the nodes of triangles ahead, and
        // their coordinates, are asked for before they are needed.
        if (const size_t ahead = t + common::kPrefetchTriangles; ahead < mesh.triangles.size())
            for (const uint64_t n : mesh.triangles[ahead])
                if (n < parent_.size() && n < mesh.nodes.size()) {
                    common::prefetch_write(&parent_[n]);
                    common::prefetch_write(&flip_[n]);
                    common::prefetch_write(&pinned_[n]);
                    common::prefetch_write(&net_[n]);
                    common::prefetch_write(&gross_[n]);
                    common::prefetch_read(&mesh.nodes[n]);
                }
        const double area = triangle_area(mesh, t);
        if (!(area > 0.0)) continue;
        const auto& tri = mesh.triangles[t];
        join(tri[0], tri[1]);
        join(tri[0], tri[2]);
        if (t < current_density_a_per_m2.size()) add_source(tri[0], current_density_a_per_m2[t] * area);
    }
}

std::optional<NodeGroups::Floating> NodeGroups::first_floating_source() {
    for (size_t i = 0; i < parent_.size(); ++i) {
        if (parent_[i] != i || pinned_[i]) continue;
        if (std::fabs(net_[i]) > kBalancedFraction * gross_[i]) return Floating{i, net_[i]};
    }
    return std::nullopt;
}

std::optional<size_t> NodeGroups::first_free_node() {
    for (size_t i = 0; i < parent_.size(); ++i)
        if (parent_[i] == i && !pinned_[i]) return i;
    return std::nullopt;
}

bool every_sourced_group_anchored(const TriMesh& mesh, std::span<const size_t> anchors,
                                  std::span<const std::array<size_t, 2>> pairs) {
    const size_t n = mesh.nodes.size();
    if (n >= std::numeric_limits<uint32_t>::max()) return false;
    ConcurrentGroups groups(n);
    // A node that takes a triangle's source (its first node), one byte a node.
    std::vector<std::atomic<uint8_t>> sourced(n);
    std::atomic<bool> out_of_range{false};
    common::for_blocks(mesh.triangles.size(), 4096, [&](size_t lo, size_t hi) {
        for (size_t t = lo; t < hi; ++t) {
            const auto& tri = mesh.triangles[t];
            if (tri[0] >= n || tri[1] >= n || tri[2] >= n) {
                out_of_range.store(true, std::memory_order_relaxed);
                return;
            }
            if (!(triangle_area(mesh, t) > 0.0)) continue;
            const auto a = static_cast<uint32_t>(tri[0]);
            groups.join(a, static_cast<uint32_t>(tri[1]));
            groups.join(a, static_cast<uint32_t>(tri[2]));
            sourced[a].store(1, std::memory_order_relaxed);
        }
    });
    if (out_of_range.load()) return false;
    for (const auto& [a, b] : pairs) {
        if (a >= n || b >= n) return false;
        groups.join(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
    }
    std::vector<uint8_t> anchored(n, 0);
    for (const size_t a : anchors) {
        if (a >= n) return false;
        anchored[groups.find(static_cast<uint32_t>(a))] = 1;
    }
    std::atomic<bool> all{true};
    common::for_blocks(n, 1 << 14, [&](size_t lo, size_t hi) {
        for (size_t v = lo; v < hi; ++v) {
            if (!sourced[v].load(std::memory_order_relaxed) || anchored[groups.find(static_cast<uint32_t>(v))])
                continue;
            all.store(false, std::memory_order_relaxed);
            return;
        }
    });
    return all.load();
}

}  // namespace strovane::mesh
