#include "postprocess/nodal_b.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include "common/numeric.hpp"
#include "common/parallel.hpp"
#include "mesh/geometry.hpp"

namespace strovane::postprocess {

namespace {

using assembly::nodes_in_range;
using assembly::twice_signed_area;
using mesh::Region;

// Area-weighted nodal average of the element field over the triangles i with include(i).
template <class Include>
std::vector<NodalB> nodal_average(const mesh::TriMesh& m, const std::vector<ElementField>& ef, Include include) {
    const size_t nn = m.nodes.size();
    const size_t nt = std::min(m.triangles.size(), ef.size());
    // Each triangle's weighted B and area are its own, found side by side
    // (0 area: left out); the sums at the nodes stay in triangle order.
    std::vector<std::array<double, 3>> w(nt);
    common::for_blocks(nt, 4096, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) {
            const auto& t = m.triangles[i];
            w[i] = {0.0, 0.0, 0.0};
            if (!nodes_in_range(m, t) || !include(i)) continue;
            const double area = 0.5 * std::fabs(twice_signed_area(m.nodes[t[0]], m.nodes[t[1]], m.nodes[t[2]]));
            if (area < 1e-15) continue;
            w[i] = {ef[i][0] * area, ef[i][1] * area, area};
        }
    });
    std::vector<double> sx(nn, 0.0), sy(nn, 0.0), sa(nn, 0.0);
    for (size_t i = 0; i < nt; ++i) {
        if (w[i][2] == 0.0) continue;
        for (uint64_t n : m.triangles[i]) {
            sx[n] += w[i][0];
            sy[n] += w[i][1];
            sa[n] += w[i][2];
        }
    }
    std::vector<NodalB> out(nn, NodalB{0.0, 0.0});
    for (size_t n = 0; n < nn; ++n) {
        if (sa[n] > 0.0) out[n] = {sx[n] / sa[n], sy[n] / sa[n]};
    }
    return out;
}

bool filtered_domain(Region r, bool include_slot_winding) {
    return r == Region::Airgap || (include_slot_winding && r == Region::SlotWinding);
}

}  // namespace

std::vector<NodalB> compute_nodal_b_field(const mesh::TriMesh& m, const std::vector<ElementField>& ef) {
    return nodal_average(m, ef, [](size_t) { return true; });
}

std::vector<NodalB> compute_filtered_nodal_b_field(const mesh::TriMesh& m, const std::vector<ElementField>& ef,
                                                   bool include_slot_winding) {
    return nodal_average(
        m, ef, [&](size_t i) { return i < m.regions.size() && filtered_domain(m.regions[i], include_slot_winding); });
}

std::vector<NodalB> compute_nodal_b_field_over(const mesh::TriMesh& m, const std::vector<ElementField>& ef,
                                               const std::vector<char>& use) {
    return nodal_average(m, ef, [&](size_t i) { return i < use.size() && use[i] != 0; });
}

namespace {

// One air-gap triangle of a node's patch as seen from that node. The patch of
// a sector-edge node continues across the periodic edge in its partner's
// triangles, turned by (c, s) onto this side, their B also negated when the
// sector is anti-periodic.
struct PatchTriangle {
    size_t triangle = 0;
    double c = 1.0;
    double s = 0.0;
    double sign = 1.0;
    double area = 0.0;
    mesh::Point centroid{0.0, 0.0};
};

double corner_angle(const mesh::Point& p, const mesh::Point& q, const mesh::Point& r) {
    const double ux = q[0] - p[0], uy = q[1] - p[1];
    const double vx = r[0] - p[0], vy = r[1] - p[1];
    return std::atan2(std::fabs(ux * vy - uy * vx), ux * vx + uy * vy);
}

// Solves the 3x3 system a x = b by Gaussian elimination with partial
// pivoting; false when a pivot falls below `tiny`.
bool solve3(std::array<std::array<double, 4>, 3> a, double tiny, std::array<double, 3>& x) {
    for (size_t col = 0; col < 3; ++col) {
        size_t piv = col;
        for (size_t r = col + 1; r < 3; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[piv][col])) piv = r;
        if (!(std::fabs(a[piv][col]) > tiny)) return false;
        std::swap(a[col], a[piv]);
        for (size_t r = col + 1; r < 3; ++r) {
            const double f = a[r][col] / a[col][col];
            for (size_t k = col; k < 4; ++k) a[r][k] -= f * a[col][k];
        }
    }
    for (size_t r = 3; r-- > 0;) {
        double v = a[r][3];
        for (size_t k = r + 1; k < 3; ++k) v -= a[r][k] * x[k];
        x[r] = v / a[r][r];
    }
    return true;
}

// The air-gap triangles around each node, node n's in
// own[start[n] .. start[n + 1]), with their areas and centroids and the sum
// of their corner angles at each node (2 pi where the gap closes around it).
struct AirgapPatches {
    std::vector<double> area;
    std::vector<mesh::Point> centroid;
    std::vector<size_t> start;
    std::vector<size_t> own;
    std::vector<double> corner;
};

AirgapPatches collect_airgap_patches(const mesh::TriMesh& m, const std::vector<ElementField>& ef) {
    const size_t nn = m.nodes.size();
    const size_t nt = std::min({m.triangles.size(), ef.size(), m.regions.size()});
    std::vector<char> used(nt, 0);
    AirgapPatches ap;
    ap.area.assign(nt, 0.0);
    ap.centroid.assign(nt, mesh::Point{0.0, 0.0});
    // Each triangle's area, centroid and corner angles are its own, so they
    // are found in parallel; the sums over a node's triangles below stay in
    // triangle order.
    std::vector<std::array<double, 3>> corners(nt);
    common::for_blocks(nt, 2048, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) {
            const auto& t = m.triangles[i];
            if (m.regions[i] != mesh::Region::Airgap || !assembly::nodes_in_range(m, t)) continue;
            const auto& a = m.nodes[t[0]];
            const auto& b = m.nodes[t[1]];
            const auto& c = m.nodes[t[2]];
            ap.area[i] = 0.5 * std::fabs(assembly::twice_signed_area(a, b, c));
            if (ap.area[i] < 1e-15) continue;
            used[i] = 1;
            ap.centroid[i] = mesh::triangle_centroid(a, b, c);
            for (size_t k = 0; k < 3; ++k)
                corners[i][k] = corner_angle(m.nodes[t[k]], m.nodes[t[(k + 1) % 3]], m.nodes[t[(k + 2) % 3]]);
        }
    });
    ap.start.assign(nn + 1, 0);
    for (size_t i = 0; i < nt; ++i)
        if (used[i])
            for (uint64_t n : m.triangles[i]) ++ap.start[n + 1];
    for (size_t n = 0; n < nn; ++n) ap.start[n + 1] += ap.start[n];
    ap.own.resize(ap.start.back());
    ap.corner.assign(nn, 0.0);
    std::vector<size_t> fill(ap.start.begin(), ap.start.end() - 1);
    for (size_t i = 0; i < nt; ++i) {
        if (!used[i]) continue;
        const auto& t = m.triangles[i];
        for (size_t k = 0; k < 3; ++k) {
            ap.own[fill[t[k]]++] = i;
            ap.corner[t[k]] += corners[i][k];
        }
    }
    return ap;
}

constexpr uint64_t kNoPartner = std::numeric_limits<uint64_t>::max();

// Sector-edge partners, coupled as the solve couples them; the first
// pairing of a node wins.
std::vector<uint64_t> sector_edge_partners(const mesh::TriMesh& m) {
    const size_t nn = m.nodes.size();
    std::vector<uint64_t> partner(nn, kNoPartner);
    for (const auto& pr : m.sector_edge_pairs) {
        const uint64_t a = pr[0], b = pr[1];
        if (a >= nn || b >= nn || a == b || partner[a] != kNoPartner || partner[b] != kNoPartner) continue;
        partner[a] = b;
        partner[b] = a;
    }
    return partner;
}

// B of a patch triangle in its node's frame.
NodalB patch_b(const std::vector<ElementField>& ef, const PatchTriangle& e) {
    const double bx = ef[e.triangle][0], by = ef[e.triangle][1];
    return {e.sign * (e.c * bx - e.s * by), e.sign * (e.s * bx + e.c * by)};
}

// Centroid of a patch triangle in its node's frame.
mesh::Point patch_centroid(const PatchTriangle& e) {
    const auto& g = e.centroid;
    return {e.c * g[0] - e.s * g[1], e.s * g[0] + e.c * g[1]};
}

// The least-squares plane through the patch's element B at the centroids,
// taken at the node p0; nothing when the centroids do not fix a plane.
std::optional<NodalB> plane_fit_b_at_node(const std::vector<ElementField>& ef, const std::vector<PatchTriangle>& patch,
                                          const mesh::Point& p0) {
    double h = 0.0;
    for (const auto& e : patch) {
        const auto g = patch_centroid(e);
        h = std::max(h, std::hypot(g[0] - p0[0], g[1] - p0[1]));
    }
    std::array<std::array<double, 4>, 3> ax{}, ay{};
    for (const auto& e : patch) {
        const auto g = patch_centroid(e);
        const std::array<double, 3> v{1.0, (g[0] - p0[0]) / h, (g[1] - p0[1]) / h};
        const NodalB b = patch_b(ef, e);
        for (size_t r = 0; r < 3; ++r) {
            for (size_t k = 0; k < 3; ++k) ax[r][k] += v[r] * v[k];
            ax[r][3] += v[r] * b[0];
            ay[r][3] += v[r] * b[1];
        }
    }
    for (size_t r = 0; r < 3; ++r)
        for (size_t k = 0; k < 3; ++k) ay[r][k] = ax[r][k];
    // Centroid offsets scaled to at most 1: a pivot this small means
    // the centroids (nearly) lie on a line, and the plane is not fixed.
    const double tiny = 1e-6 * static_cast<double>(patch.size());
    std::array<double, 3> cx{}, cy{};
    if (h > 0.0 && solve3(ax, tiny, cx) && solve3(ay, tiny, cy)) return NodalB{cx[0], cy[0]};
    return std::nullopt;
}

// The area-weighted mean of the patch's element B.
NodalB area_weighted_mean_b(const std::vector<ElementField>& ef, const std::vector<PatchTriangle>& patch) {
    double sx = 0.0, sy = 0.0, sa = 0.0;
    for (const auto& e : patch) {
        const NodalB b = patch_b(ef, e);
        sx += b[0] * e.area;
        sy += b[1] * e.area;
        sa += e.area;
    }
    return {sx / sa, sy / sa};
}

// The B of a node from its non-empty patch, whose corner angles at the node
// sum to `closure`. Where the air gap closes around the node, the
// least-squares plane through the patch's element B at the centroids, taken
// at the node: exact for a linear field, whereas the area-weighted mean gives
// the field at the patch's area centroid, which on a graded gap mesh lies
// towards the larger triangles (towards the bore or the magnets, where B_t
// rises steeply near the tooth tips). On the gap's edges (bore, magnet
// surface, slot-opening walls) the patch is one-sided and the plane would
// extrapolate a singular corner field: there the area-weighted mean.
NodalB patch_node_b(const std::vector<ElementField>& ef, const std::vector<PatchTriangle>& patch, double closure,
                    const mesh::Point& p0) {
    const bool closed = std::fabs(closure - numeric::kTwoPi) < 1e-6 && patch.size() >= 4;
    if (closed) {
        if (const auto b = plane_fit_b_at_node(ef, patch, p0)) return *b;
    }
    return area_weighted_mean_b(ef, patch);
}

// The rotation (cos, sin) that takes the partner q onto node n.
std::array<double, 2> partner_turn(const mesh::TriMesh& m, uint64_t n, uint64_t q) {
    const auto& p0 = m.nodes[n];
    const auto& p1 = m.nodes[q];
    const double phi = std::atan2(p1[0] * p0[1] - p1[1] * p0[0], p1[0] * p0[0] + p1[1] * p0[1]);
    return {std::cos(phi), std::sin(phi)};
}

}  // namespace

std::vector<NodalB> contour_nodal_b_field(const mesh::TriMesh& m, const std::vector<ElementField>& ef) {
    const size_t nn = m.nodes.size();
    const AirgapPatches ap = collect_airgap_patches(m, ef);
    const std::vector<uint64_t> partner = sector_edge_partners(m);
    // An odd count of pole pitches flips the field across the sector.
    const double pair_sign = m.info.n_pole_pitches % 2 == 1 ? -1.0 : 1.0;

    std::vector<NodalB> out(nn, NodalB{0.0, 0.0});
    // Each node's B comes from its own patch: the blocks only share the work.
    common::for_blocks(nn, 2048, [&](size_t lo, size_t hi) {
        std::vector<PatchTriangle> patch;
        for (size_t n = lo; n < hi; ++n) {
            patch.clear();
            for (size_t k = ap.start[n]; k < ap.start[n + 1]; ++k) {
                const size_t i = ap.own[k];
                patch.push_back({i, 1.0, 0.0, 1.0, ap.area[i], ap.centroid[i]});
            }
            double closure = ap.corner[n];
            const uint64_t q = partner[n];
            if (q != kNoPartner && ap.start[q + 1] > ap.start[q]) {
                const auto [c, s] = partner_turn(m, n, q);
                for (size_t k = ap.start[q]; k < ap.start[q + 1]; ++k) {
                    const size_t i = ap.own[k];
                    patch.push_back({i, c, s, pair_sign, ap.area[i], ap.centroid[i]});
                }
                closure += ap.corner[q];
            }
            if (patch.empty()) continue;
            out[n] = patch_node_b(ef, patch, closure, m.nodes[n]);
        }
    });
    return out;
}

namespace {

// The air-gap triangles of node n's patch with its rotation (c, s) and sign,
// appended to `patch` in triangle order; returns the sum of their corner
// angles at the node. The locator's cell of the node lists every record
// whose box holds the node, in record (triangle) order.
double append_node_patch(const mesh::TriMesh& m, const std::vector<ElementField>& ef, const AirgapLocator& locator,
                         uint64_t n, double c, double s, double sign, std::vector<size_t>& candidates,
                         std::vector<PatchTriangle>& patch) {
    const size_t nt = std::min({m.triangles.size(), ef.size(), m.regions.size()});
    const std::vector<AirgapTriangleRecord>& records = locator.records();
    locator.point_candidates(m.nodes[n][0], m.nodes[n][1], candidates);
    double corner = 0.0;
    for (const size_t r : candidates) {
        const size_t i = records[r].triangle_index;
        if (i >= nt || m.regions[i] != Region::Airgap) continue;
        const auto& t = m.triangles[i];
        size_t k = 0;
        while (k < 3 && t[k] != n) ++k;
        if (k == 3 || !nodes_in_range(m, t)) continue;
        const auto& a = m.nodes[t[0]];
        const auto& b = m.nodes[t[1]];
        const auto& d = m.nodes[t[2]];
        const double area = 0.5 * std::fabs(twice_signed_area(a, b, d));
        if (area < 1e-15) continue;
        corner += corner_angle(m.nodes[t[k]], m.nodes[t[(k + 1) % 3]], m.nodes[t[(k + 2) % 3]]);
        patch.push_back({i, c, s, sign, area, mesh::triangle_centroid(a, b, d)});
    }
    return corner;
}

}  // namespace

std::vector<NodalB> contour_nodal_b_at_nodes(const mesh::TriMesh& m, const std::vector<ElementField>& ef,
                                             const AirgapLocator& locator, std::span<const uint64_t> nodes) {
    const size_t nn = m.nodes.size();
    // Sector-edge partners of the nodes asked for, paired as
    // sector_edge_partners pairs them (the first pairing of a node wins).
    std::unordered_map<uint64_t, uint64_t> partner;
    for (const auto& pr : m.sector_edge_pairs) {
        const uint64_t a = pr[0], b = pr[1];
        if (a >= nn || b >= nn || a == b || partner.contains(a) || partner.contains(b)) continue;
        partner.emplace(a, b);
        partner.emplace(b, a);
    }
    const double pair_sign = m.info.n_pole_pitches % 2 == 1 ? -1.0 : 1.0;
    std::vector<NodalB> out(nodes.size(), NodalB{0.0, 0.0});
    common::for_blocks(nodes.size(), 64, [&](size_t lo, size_t hi) {
        std::vector<size_t> candidates;
        std::vector<PatchTriangle> patch, other;
        for (size_t j = lo; j < hi; ++j) {
            const uint64_t n = nodes[j];
            if (n >= nn) continue;
            patch.clear();
            double closure = append_node_patch(m, ef, locator, n, 1.0, 0.0, 1.0, candidates, patch);
            const auto q = partner.find(n);
            if (q != partner.end()) {
                other.clear();
                const double corner_q =
                    append_node_patch(m, ef, locator, q->second, 0.0, 0.0, pair_sign, candidates, other);
                if (!other.empty()) {
                    const auto [c, s] = partner_turn(m, n, q->second);
                    for (PatchTriangle& e : other) {
                        e.c = c;
                        e.s = s;
                        patch.push_back(e);
                    }
                    closure += corner_q;
                }
            }
            if (patch.empty()) continue;
            out[j] = patch_node_b(ef, patch, closure, m.nodes[n]);
        }
    });
    return out;
}

}  // namespace strovane::postprocess
