#include "mesh/sector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace strovane::mesh {
namespace {

bool is_iron(Region r) { return r == Region::StatorTooth || r == Region::StatorYoke || r == Region::RotorCore; }

// Union-find over node numbers, path halving.
struct Groups {
    std::vector<uint64_t> parent;
    explicit Groups(size_t n) : parent(n) {
        for (size_t i = 0; i < n; ++i) parent[i] = i;
    }
    uint64_t find(uint64_t a) {
        while (parent[a] != a) {
            parent[a] = parent[parent[a]];
            a = parent[a];
        }
        return a;
    }
    void join(uint64_t a, uint64_t b) {
        a = find(a);
        b = find(b);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
};

double radius_sq(const Point& p) { return p[0] * p[0] + p[1] * p[1]; }

}  // namespace

std::vector<NodePair> boundary_edges(const TriMesh& mesh) {
    // Each edge listed under its lower node (a counting sort), then the
    // higher ends under each node sorted: an end that occurs once is an
    // edge of one triangle.
    const size_t n = mesh.nodes.size();
    std::vector<uint64_t> start(n + 1, 0);
    auto each_edge = [&](auto&& fn) {
        for (const Triangle& t : mesh.triangles)
            for (size_t k = 0; k < 3; ++k) {
                const uint64_t a = t[k], b = t[(k + 1) % 3];
                fn(std::min(a, b), std::max(a, b));
            }
    };
    each_edge([&](uint64_t lo, uint64_t) { ++start[lo + 1]; });
    for (size_t v = 0; v < n; ++v) start[v + 1] += start[v];
    std::vector<uint64_t> fill(start.begin(), start.end() - 1);
    std::vector<uint64_t> ends(start[n]);
    each_edge([&](uint64_t lo, uint64_t hi) { ends[fill[lo]++] = hi; });
    std::vector<NodePair> out;
    for (size_t v = 0; v < n; ++v) {
        const auto first = ends.begin() + static_cast<std::ptrdiff_t>(start[v]);
        const auto last = ends.begin() + static_cast<std::ptrdiff_t>(start[v + 1]);
        std::sort(first, last);
        for (auto it = first; it != last;) {
            auto next = it + 1;
            while (next != last && *next == *it) ++next;
            if (next - it == 1) out.push_back({v, *it});
            it = next;
        }
    }
    return out;
}

size_t stator_slot_count(const TriMesh& mesh) {
    const size_t count = std::min(mesh.regions.size(), mesh.triangles.size());
    enum : uint8_t { kSlot = 1, kIron = 2, kWinding = 4, kBore = 8 };
    std::vector<uint8_t> node(mesh.nodes.size(), 0);
    // Squared radii of the stator iron's innermost and outermost nodes.
    double iron_in = std::numeric_limits<double>::infinity();
    double iron_out = 0.0;
    for (size_t t = 0; t < count; ++t) {
        const Region r = mesh.regions[t];
        if (r != Region::StatorTooth && r != Region::StatorYoke) continue;
        for (uint64_t v : mesh.triangles[t]) {
            node[v] |= kIron;
            const double r2 = radius_sq(mesh.nodes[v]);
            iron_in = std::min(iron_in, r2);
            iron_out = std::max(iron_out, r2);
        }
    }
    if (!(iron_out > iron_in)) return 0;
    const double bore_sq = iron_in * (1.0 + 2e-6);  // the bore, a rounding outwards
    Groups groups(mesh.nodes.size());
    for (size_t t = 0; t < count; ++t) {
        if (is_iron(mesh.regions[t]) || mesh.regions[t] == Region::Magnet) continue;
        const auto& tri = mesh.triangles[t];
        const Point& a = mesh.nodes[tri[0]];
        const Point& b = mesh.nodes[tri[1]];
        const Point& c = mesh.nodes[tri[2]];
        const double r2 = radius_sq({(a[0] + b[0] + c[0]) / 3.0, (a[1] + b[1] + c[1]) / 3.0});
        // The air gap's triangles end at the bore, so their centroids lie inside it.
        if (!(r2 > iron_in && r2 < iron_out)) continue;
        const bool winding = mesh.regions[t] == Region::SlotWinding;
        for (uint64_t v : tri) {
            node[v] |= kSlot;
            if (winding) node[v] |= kWinding;
            if (radius_sq(mesh.nodes[v]) <= bore_sq) node[v] |= kBore;
        }
        groups.join(tri[0], tri[1]);
        groups.join(tri[0], tri[2]);
    }
    for (const auto& pr : mesh.sector_edge_pairs)
        if (pr[0] < node.size() && pr[1] < node.size() && (node[pr[0]] & kSlot) && (node[pr[1]] & kSlot))
            groups.join(pr[0], pr[1]);
    // A slot is a hole in the stator iron that holds a winding or opens onto
    // the bore: a group that touches no iron (a patch meshed apart from the
    // machine) is none, nor is a closed pocket of air in the iron (a hole in
    // the yoke).
    std::vector<uint8_t> group(mesh.nodes.size(), 0);
    for (size_t v = 0; v < node.size(); ++v)
        if (node[v] & kSlot) group[groups.find(v)] |= node[v];
    size_t slots = 0;
    for (size_t v = 0; v < node.size(); ++v)
        if ((node[v] & kSlot) && groups.find(v) == v && (group[v] & kIron) && (group[v] & (kWinding | kBore))) ++slots;
    return slots;
}

}  // namespace strovane::mesh
