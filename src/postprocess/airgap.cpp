#include "postprocess/airgap.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "assembly/element_field.hpp"
#include "mesh/geometry.hpp"

namespace strovane::postprocess {

namespace {

using mesh::Region;
using Vec2 = std::array<double, 2>;
using assembly::nodes_in_range;
using assembly::twice_signed_area;

bool is_region(const mesh::TriMesh& m, size_t i, Region r) { return i < m.regions.size() && m.regions[i] == r; }

double radius_of(const Vec2& p) { return std::sqrt(p[0] * p[0] + p[1] * p[1]); }

double centroid_radius(const mesh::TriMesh& m, const mesh::Triangle& t) {
    const auto [cx, cy] = mesh::triangle_centroid(m.nodes[t[0]], m.nodes[t[1]], m.nodes[t[2]]);
    return std::sqrt(cx * cx + cy * cy);
}

}  // namespace

std::optional<BandRadii> airgap_band_radii(const mesh::MeshInfo& info) {
    if (info.airgap_inner_radius_mm && info.airgap_outer_radius_mm) {
        const double ri = *info.airgap_inner_radius_mm;
        const double ro = *info.airgap_outer_radius_mm;
        if (std::isfinite(ri) && std::isfinite(ro) && ri > 0.0 && ro > 0.0 && ri < ro)
            return BandRadii{ri * 0.001, ro * 0.001};
    }
    const double m = info.magnet_outer_radius_mm;
    const double s = info.stator_inner_radius_mm;
    if (std::isfinite(m) && m > 0.0 && std::isfinite(s) && m < s) return BandRadii{m * 0.001, s * 0.001};
    return std::nullopt;
}

namespace {
std::optional<double> airgap_mid_radius_of(const AirgapGeometry& g);
}  // namespace

const AirgapLocator& AirgapGeometry::locator() const {
    if (!locator_) locator_ = std::make_unique<const AirgapLocator>(collect_airgap_triangle_records(mesh_));
    return *locator_;
}

const std::vector<double>& AirgapGeometry::full_coverage_radii() const {
    if (!full_coverage_) full_coverage_ = shared_full_coverage_radii(locator(), mesh_.info.total_span_deg);
    return full_coverage_->radii();
}

double AirgapGeometry::outer_chord_radius(double outer) const {
    const std::lock_guard<std::mutex> hold(outer_chord_lock_);
    // Bitwise: the result is a function of exactly this value.
    if (outer_chord_ && std::memcmp(&outer_chord_->first, &outer, sizeof outer) == 0) return outer_chord_->second;
    double inset = outer;
    for (const auto& rec : records()) {
        const auto& v = rec.vertices;
        const size_t e[3][2] = {{0, 1}, {1, 2}, {2, 0}};
        for (const auto& ed : e) {
            const Vec2& p = v[ed[0]];
            const Vec2& q = v[ed[1]];
            if (std::fabs(radius_of(p) - outer) <= 1e-8 * outer && std::fabs(radius_of(q) - outer) <= 1e-8 * outer) {
                inset = std::min(inset, radius_of({0.5 * (p[0] + q[0]), 0.5 * (p[1] + q[1])}));
            }
        }
    }
    outer_chord_ = std::pair{outer, inset};
    return inset;
}

std::optional<double> AirgapGeometry::mid_radius() const {
    if (!mid_radius_) mid_radius_ = airgap_mid_radius_of(*this);
    return *mid_radius_;
}

std::optional<double> airgap_mid_radius(const mesh::TriMesh& m) { return AirgapGeometry(m).mid_radius(); }

namespace {

std::optional<double> airgap_mid_radius_of(const AirgapGeometry& g) {
    const mesh::TriMesh& m = g.mesh();
    if (auto band = airgap_band_radii(m.info)) return 0.5 * (band->inner + band->outer);

    // Interface edges: an edge shared by an air-gap triangle and another one
    // lies on the rotor side when the air-gap centroid is further out.
    struct KeyHash {
        size_t operator()(const std::pair<uint64_t, uint64_t>& k) const {
            return std::hash<uint64_t>()(k.first * 0x9E3779B97F4A7C15ULL ^ k.second);
        }
    };
    std::unordered_map<std::pair<uint64_t, uint64_t>, size_t, KeyHash> first_owner;
    double inner_max = 0.0;
    double outer_min = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < m.triangles.size(); ++i) {
        const auto& t = m.triangles[i];
        if (!nodes_in_range(m, t)) continue;
        const uint64_t e[3][2] = {{t[0], t[1]}, {t[1], t[2]}, {t[2], t[0]}};
        for (const auto& ed : e) {
            const auto key = std::make_pair(std::min(ed[0], ed[1]), std::max(ed[0], ed[1]));
            auto it = first_owner.find(key);
            if (it == first_owner.end()) {
                first_owner.emplace(key, i);
                continue;
            }
            const size_t other = it->second;
            first_owner.erase(it);
            const bool air_i = is_region(m, i, Region::Airgap);
            const bool air_o = is_region(m, other, Region::Airgap);
            if (air_i == air_o) continue;
            const size_t ta = air_i ? i : other;
            const size_t to = air_i ? other : i;
            const double c_air = centroid_radius(m, m.triangles[ta]);
            const double c_other = centroid_radius(m, m.triangles[to]);
            const Vec2& p = m.nodes[ed[0]];
            const Vec2& q = m.nodes[ed[1]];
            const double h = radius_of({0.5 * (p[0] + q[0]), 0.5 * (p[1] + q[1])});
            if (c_air > c_other) inner_max = std::max(inner_max, h);
            else outer_min = std::min(outer_min, h);
        }
    }
    if (std::isfinite(outer_min) && outer_min > inner_max) return 0.5 * (inner_max + outer_min);

    const auto& full = g.full_coverage_radii();
    if (!full.empty()) return 0.5 * (full.front() + full.back());

    double rmin = std::numeric_limits<double>::infinity();
    double rmax = -std::numeric_limits<double>::infinity();
    for (const auto& rec : g.records()) {
        for (const Vec2& v : rec.vertices) {
            const double r = radius_of(v);
            rmin = std::min(rmin, r);
            rmax = std::max(rmax, r);
        }
    }
    if (std::isfinite(rmin) && rmin < rmax) return 0.5 * (rmin + rmax);
    return std::nullopt;
}

}  // namespace

double choose_az_contour_radial_step(const mesh::TriMesh& m, double r) {
    return choose_az_contour_radial_step(AirgapGeometry(m), r);
}

double choose_az_contour_radial_step(const AirgapGeometry& g, double r) {
    const auto band = airgap_band_radii(g.mesh().info);
    double inner = band ? band->inner : 0.0;
    double outer = band ? band->outer : 0.0;
    if (!band || !(r > inner && r < outer)) {
        const auto& full = g.full_coverage_radii();
        if (!full.empty()) {
            inner = full.front();
            outer = full.back();
        }
    }
    // Chords of the outer air-gap boundary cut inside the circle of radius outer.
    const double outer_eff = g.outer_chord_radius(outer);
    const double h = std::min(r - inner, outer_eff - r);
    return h > 1e-9 ? 0.999999 * h : 1e-4;
}

}  // namespace strovane::postprocess
