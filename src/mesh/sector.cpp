#include "mesh/sector.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>

#include "common/parallel.hpp"
#include "mesh/concurrent_groups.hpp"

namespace strovane::mesh {
namespace {

bool is_iron(Region r) { return r == Region::StatorTooth || r == Region::StatorYoke || r == Region::RotorCore; }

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
    const size_t nn = mesh.nodes.size();
    if (nn >= std::numeric_limits<uint32_t>::max()) return 0;  // no such mesh fits in memory
    enum : uint8_t { kSlot = 1, kIron = 2, kWinding = 4, kBore = 8 };
    // Per node what its triangles make it, or-ed in on the pool: the flags,
    // the extremes and the groups below are the same in any order.
    std::vector<std::atomic<uint8_t>> node(nn);
    const auto mark = [&](uint64_t v, uint8_t bits) { node[v].fetch_or(bits, std::memory_order_relaxed); };
    const auto flags = [&](size_t v) { return node[v].load(std::memory_order_relaxed); };
    constexpr size_t kBlock = 16384;
    const size_t blocks = (count + kBlock - 1) / kBlock;
    const auto block_end = [&](size_t b) { return std::min(count, (b + 1) * kBlock); };
    // Squared radii of the stator iron's innermost and outermost nodes, per
    // block and then of the blocks (a NaN taken nowhere).
    std::vector<std::array<double, 2>> extent(blocks, {std::numeric_limits<double>::infinity(), 0.0});
    common::for_blocks(blocks, 1, [&](size_t b0, size_t b1) {
        for (size_t b = b0; b < b1; ++b)
            for (size_t t = b * kBlock; t < block_end(b); ++t) {
                const Region r = mesh.regions[t];
                if (r != Region::StatorTooth && r != Region::StatorYoke) continue;
                for (uint64_t v : mesh.triangles[t]) {
                    mark(v, kIron);
                    const double r2 = radius_sq(mesh.nodes[v]);
                    extent[b][0] = std::min(extent[b][0], r2);
                    extent[b][1] = std::max(extent[b][1], r2);
                }
            }
    });
    double iron_in = std::numeric_limits<double>::infinity();
    double iron_out = 0.0;
    for (const auto& [in, out] : extent) {
        iron_in = std::min(iron_in, in);
        iron_out = std::max(iron_out, out);
    }
    if (!(iron_out > iron_in)) return 0;
    const double bore_sq = iron_in * (1.0 + 2e-6);  // the bore, a rounding outwards
    ConcurrentGroups groups(nn);
    common::for_blocks(blocks, 1, [&](size_t b0, size_t b1) {
        for (size_t t = b0 * kBlock; t < block_end(b1 - 1); ++t) {
            if (is_iron(mesh.regions[t]) || mesh.regions[t] == Region::Magnet) continue;
            const auto& tri = mesh.triangles[t];
            const Point& a = mesh.nodes[tri[0]];
            const Point& b = mesh.nodes[tri[1]];
            const Point& c = mesh.nodes[tri[2]];
            const double r2 = radius_sq({(a[0] + b[0] + c[0]) / 3.0, (a[1] + b[1] + c[1]) / 3.0});
            // The air gap's triangles end at the bore, so their centroids lie inside it.
            if (!(r2 > iron_in && r2 < iron_out)) continue;
            const bool winding = mesh.regions[t] == Region::SlotWinding;
            for (uint64_t v : tri)
                mark(v, static_cast<uint8_t>(kSlot | (winding ? kWinding : 0) |
                                             (radius_sq(mesh.nodes[v]) <= bore_sq ? kBore : 0)));
            groups.join(static_cast<uint32_t>(tri[0]), static_cast<uint32_t>(tri[1]));
            groups.join(static_cast<uint32_t>(tri[0]), static_cast<uint32_t>(tri[2]));
        }
    });
    for (const auto& pr : mesh.sector_edge_pairs)
        if (pr[0] < nn && pr[1] < nn && (flags(pr[0]) & kSlot) && (flags(pr[1]) & kSlot))
            groups.join(static_cast<uint32_t>(pr[0]), static_cast<uint32_t>(pr[1]));
    // A slot is a hole in the stator iron that holds a winding or opens onto
    // the bore: a group that touches no iron (a patch meshed apart from the
    // machine) is none, nor is a closed pocket of air in the iron (a hole in
    // the yoke).
    std::vector<std::atomic<uint8_t>> group(nn);
    common::for_blocks(nn, 1 << 14, [&](size_t lo, size_t hi) {
        for (size_t v = lo; v < hi; ++v)
            if (const uint8_t f = flags(v); f & kSlot) group[groups.find(static_cast<uint32_t>(v))].fetch_or(f);
    });
    std::atomic<size_t> slots{0};
    common::for_blocks(nn, 1 << 14, [&](size_t lo, size_t hi) {
        size_t here = 0;
        for (size_t v = lo; v < hi; ++v) {
            const uint8_t g = group[v].load(std::memory_order_relaxed);
            if ((flags(v) & kSlot) && groups.find(static_cast<uint32_t>(v)) == v && (g & kIron) &&
                (g & (kWinding | kBore)))
                ++here;
        }
        slots.fetch_add(here, std::memory_order_relaxed);
    });
    return slots.load();
}

}  // namespace strovane::mesh
