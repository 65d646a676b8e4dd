/*
 * Computes, for one rotor angle, how much of each magnet-ring triangle is covered by the magnet
 * window of its nearest pole. The window's half-width comes from the machine model; each ring
 * triangle is then clipped by the window's two edge lines, and the clipped area over the full area
 * is its fraction. Only after that are overlapped air-gap triangles retagged in the caller's mesh,
 * so the early exits leave the mesh untouched. Coordinates are in metres, the configuration's
 * lengths in millimetres.
 */
#include "solve/problem/subelement.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "assembly/triangle.hpp"
#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "common/stdio.hpp"
#include "magnet_fraction/clip.hpp"
#include "solve/problem/model.hpp"

namespace strovane::solve {
namespace {

using numeric::kTwoPi;

using numeric::rem_euclid;

double shoelace_area(const std::vector<magnet_fraction::Vertex>& poly) {
    // Clipping can leave a point or a segment, which has no area. Taking the absolute value at the
    // end makes the result independent of the winding direction.
    if (poly.size() < 3) return 0.0;
    double s = 0.0;
    for (size_t i = 0; i < poly.size(); ++i) {
        const auto& a = poly[i];
        const auto& b = poly[(i + 1) % poly.size()];
        s += a[0] * b[1] - b[0] * a[1];
    }
    return 0.5 * std::fabs(s);
}

}  // namespace

std::optional<std::vector<double>> magnet_subelement_fractions(mesh::TriMesh& mesh,
                                                               std::span<const std::array<double, 2>> centroids,
                                                               const motor::MotorConfig& config,
                                                               double rotor_angle_rad) {
    const size_t n_tri = mesh.triangles.size();
    std::vector<double> fractions(n_tri, 0.0);
    const auto& rotor = config.rotor;
    const double r_in = rotor.OD_mm * 0.5e-3;
    const double r_out = (rotor.OD_mm / 2.0 + rotor.magnet_thickness_mm) * 1e-3;
    // A pole count of zero is read as one so that the pole pitch stays finite.
    const uint32_t poles = rotor.pole_count == 0 ? 1 : rotor.pole_count;
    const double tau = kTwoPi / static_cast<double>(poles);

    const auto model = model::MachineModel::from_config(config);
    const auto* spm = model.spm();
    if (spm == nullptr) {
        model::UnsupportedTopologyError err{model.topology(), std::string(model::kFeatureSpmMagnetEmbraceFallback)};
        stdio::stderr_line("strovane: skipping SPM magnet-fill fractions: " + err.display());
        return std::nullopt;
    }

    // Embrace from the magnet arc width at mid-magnet radius.
    const double r_mid_mm = spm->rotor_od_mm / 2.0 + spm->magnet_thickness_mm / 2.0;
    const double model_poles = static_cast<double>(spm->pole_count == 0 ? 1 : spm->pole_count);
    const double model_pitch = kTwoPi / model_poles;
    double embrace;
    if (r_mid_mm > 1e-12 && model_pitch > 1e-12) {
        // Window share of a pole pitch: magnet width over the pitch's arc length at mid-magnet
        // radius. With a 50 mm rotor, 4 mm magnets, 8 poles and a 17 mm width, the radius is 27
        // mm, the arc 21.2 mm and the share about 0.80, giving a half window near 18 degrees.
        embrace = std::clamp(spm->magnet_width_mm / (r_mid_mm * model_pitch), 0.0, 1.0);
    } else {
        embrace = spm->magnet_embrace.value_or(0.85);
    }
    const double half_window = std::clamp(embrace, 0.0, 1.0) * 0.5 * tau;
    // The negated test also catches NaN, which `half_window <= 0.0` would let through.
    if (!(half_window > 0.0)) return std::nullopt;

    for (size_t t = 0; t < n_tri && t < centroids.size(); ++t) {
        const double x = centroids[t][0];
        const double y = centroids[t][1];
        const double r = std::sqrt(x * x + y * y);
        // The ring is judged by centroid, inner radius included and outer excluded; a triangle
        // outside it keeps fraction 0.
        if (!(r >= r_in && r < r_out)) continue;
        if (t >= mesh.regions.size()) continue;
        const auto tag = mesh.regions[t];
        if (tag != mesh::Region::Magnet && tag != mesh::Region::Airgap) continue;
        const auto& tri = mesh.triangles[t];
        if (tri[0] >= mesh.nodes.size() || tri[1] >= mesh.nodes.size() || tri[2] >= mesh.nodes.size()) continue;
        const auto& p0 = mesh.nodes[tri[0]];
        const auto& p1 = mesh.nodes[tri[1]];
        const auto& p2 = mesh.nodes[tri[2]];
        const double area = 0.5 * std::fabs((p1[0] - p0[0]) * (p2[1] - p0[1]) - (p2[0] - p0[0]) * (p1[1] - p0[1]));
        if (!(area > 0.0)) continue;

        const double theta = std::atan2(y, x);
        const double u = rem_euclid(theta - rotor_angle_rad, kTwoPi);
        // Index of the nearest magnet centre in the rotor's frame. It can equal the pole count:
        // with 8 poles, u = 350 degrees gives 7.78, rounded to 8, and the wrap below brings that
        // back to pole 0.
        const double k = std::round(u / tau);
        const double centre = rem_euclid(k * tau + rotor_angle_rad, kTwoPi);

        const std::vector<magnet_fraction::Vertex> poly{p0, p1, p2};
        const double a_lo = centre - half_window;
        // For a line through the axis at angle a, -sin(a)x + cos(a)y is positive on its
        // counter-clockwise side. The two edges bound the window from opposite sides, hence the
        // opposite flags in the two clips.
        auto clipped = magnet_fraction::clip_half_plane(poly, true, -std::sin(a_lo), std::cos(a_lo));
        if (clipped.empty()) continue;
        const double a_hi = centre + half_window;
        clipped = magnet_fraction::clip_half_plane(clipped, false, -std::sin(a_hi), std::cos(a_hi));
        if (clipped.empty()) continue;
        // Rounding in the two areas can push the ratio slightly past one.
        fractions[t] = std::clamp(shoelace_area(clipped) / area, 0.0, 1.0);
    }

    size_t upgraded = 0;
    for (size_t t = 0; t < n_tri && t < mesh.regions.size(); ++t) {
        // Even a sliver of overlap makes an air triangle Magnet; its small fraction carries the
        // partial share. A Magnet triangle with fraction 0 keeps its tag.
        if (fractions[t] > 0.0 && mesh.regions[t] == mesh::Region::Airgap) {
            mesh.regions[t] = mesh::Region::Magnet;
            ++upgraded;
        }
    }

    double weighted_area = 0.0;
    for (size_t t = 0; t < n_tri; ++t) {
        if (!(fractions[t] > 0.0)) continue;
        const auto& tri = mesh.triangles[t];
        const auto g = assembly::triangle_gradients(mesh.nodes, tri[0], tri[1], tri[2]);
        weighted_area += fractions[t] * g.area;
    }
    // Square metres to square millimetres, for the log line only.
    weighted_area *= 1e6;

    stdio::stderr_line(
        "  magnet_subelement: rotor_angle_deg=" + number_format::fmt_fixed(rotor_angle_rad * numeric::kRadToDeg, 4) +
        " weighted_area_mm2=" + number_format::fmt_fixed(weighted_area, 6) +
        " upgraded_airgap=" + std::to_string(upgraded));
    return fractions;
}

}  // namespace strovane::solve
