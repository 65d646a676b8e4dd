#pragma once
// Structured polar meshes of an annulus for the post-processing tests:
// rings of nodes r_0 < ... < r_n over a span, every quad cut into two
// triangles, a region per ring layer, optional header radii.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <vector>

#include "mesh/types.hpp"

namespace strovane::testing {

struct AnnulusSpec {
    std::vector<double> ring_radii_m;         // ascending node-ring radii
    std::vector<mesh::Region> layer_regions;  // one per layer (ring_radii.size() - 1)
    uint64_t divisions = 72;                  // angular divisions over the span
    double span_deg = 360.0;
    uint32_t n_pole_pitches = 4;
    // Moves every node of an interior ring by up to this fraction of the
    // layer width radially and of the division angularly (a fixed
    // pseudo-random pattern), so the layers are irregular; the first and the
    // last ring stay on their circles, sector-edge nodes on their rays.
    double interior_jitter = 0.0;
};

// Fixed pseudo-random value in [-1, 1] for a ring, a node and a component.
inline double jitter_value(uint64_t ring, uint64_t j, uint64_t c) {
    uint64_t h = (ring * 0x9E3779B97F4A7C15ULL) ^ (j * 0xC2B2AE3D27D4EB4FULL) ^ (c * 0x165667B19E3779F9ULL);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 32;
    return static_cast<double>(h % 2000001ULL) / 1000000.0 - 1.0;
}

inline mesh::TriMesh make_annulus(const AnnulusSpec& spec) {
    mesh::TriMesh m;
    const bool full = std::fabs(spec.span_deg - 360.0) < 1e-9;
    const uint64_t per_ring = full ? spec.divisions : spec.divisions + 1;
    const double span = spec.span_deg * std::numbers::pi / 180.0;
    const size_t n_rings = spec.ring_radii_m.size();
    for (size_t k = 0; k < n_rings; ++k) {
        const double r0 = spec.ring_radii_m[k];
        const bool interior = k > 0 && k + 1 < n_rings && spec.interior_jitter > 0.0;
        const double layer = interior ? std::min(r0 - spec.ring_radii_m[k - 1], spec.ring_radii_m[k + 1] - r0) : 0.0;
        for (uint64_t j = 0; j < per_ring; ++j) {
            double th = span * static_cast<double>(j) / static_cast<double>(spec.divisions);
            double r = r0;
            if (interior) {
                const bool edge = !full && (j == 0 || j == spec.divisions);
                r += spec.interior_jitter * layer * jitter_value(k, edge ? 0 : j, 0);
                if (!edge)
                    th += spec.interior_jitter * span / static_cast<double>(spec.divisions) * jitter_value(k, j, 1);
            }
            m.nodes.push_back({r * std::cos(th), r * std::sin(th)});
        }
    }
    auto node = [&](uint64_t ring, uint64_t j) { return ring * per_ring + (full ? j % spec.divisions : j); };
    for (uint64_t l = 0; l + 1 < spec.ring_radii_m.size(); ++l) {
        for (uint64_t j = 0; j < spec.divisions; ++j) {
            const uint64_t a = node(l, j), b = node(l, j + 1), c = node(l + 1, j + 1), d = node(l + 1, j);
            m.triangles.push_back({a, b, c});
            m.triangles.push_back({a, c, d});
            m.regions.push_back(spec.layer_regions[l]);
            m.regions.push_back(spec.layer_regions[l]);
        }
    }
    m.info.num_nodes = m.nodes.size();
    m.info.num_triangles = m.triangles.size();
    m.info.total_span_deg = spec.span_deg;
    m.info.n_pole_pitches = spec.n_pole_pitches;
    m.info.angular_divisions = spec.divisions;
    m.info.radial_rings = spec.ring_radii_m.size();
    return m;
}

// Uniformly spaced ring radii.
inline std::vector<double> rings(double r0, double r1, size_t layers) {
    std::vector<double> out;
    for (size_t i = 0; i <= layers; ++i)
        out.push_back(r0 + (r1 - r0) * static_cast<double>(i) / static_cast<double>(layers));
    return out;
}

inline std::vector<double> nodal_values(const mesh::TriMesh& m, const std::function<double(double, double)>& f) {
    std::vector<double> out;
    for (const auto& p : m.nodes) out.push_back(f(p[0], p[1]));
    return out;
}

inline std::vector<std::array<double, 2>> centroids(const mesh::TriMesh& m) {
    std::vector<std::array<double, 2>> out;
    for (const auto& t : m.triangles) {
        out.push_back({(m.nodes[t[0]][0] + m.nodes[t[1]][0] + m.nodes[t[2]][0]) / 3.0,
                       (m.nodes[t[0]][1] + m.nodes[t[1]][1] + m.nodes[t[2]][1]) / 3.0});
    }
    return out;
}

// A_z = a r^p cos(p theta) + b r^-p sin(p theta): a source-free field whose
// Maxwell-stress torque on every circle is T = -2 pi L a b p^2 / mu0.
struct HarmonicField {
    double a = 1.0;
    double b = 4e-7;
    int p = 2;
    double operator()(double x, double y) const {
        const double r = std::sqrt(x * x + y * y);
        const double th = std::atan2(y, x);
        return a * std::pow(r, p) * std::cos(p * th) + b * std::pow(r, -p) * std::sin(p * th);
    }
    double torque_nm(double length_m) const {
        return -2.0 * std::numbers::pi * length_m * a * b * p * p / 1.2566370614359173e-6;
    }
};

}  // namespace strovane::testing
