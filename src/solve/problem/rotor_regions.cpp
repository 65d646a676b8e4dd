#include "solve/problem/rotor_regions.hpp"

#include <algorithm>
#include <cmath>

#include "common/numeric.hpp"
#include "common/parallel.hpp"
#include "solve/problem/model.hpp"

namespace strovane::solve {
namespace {

using numeric::kTwoPi;

using numeric::rem_euclid;

}  // namespace

Result<std::vector<mesh::Region>> rotated_rotor_regions(const std::vector<mesh::Region>& tags,
                                                        const std::vector<std::array<double, 2>>& centroids,
                                                        const motor::MotorConfig& config, double rotor_angle_rad) {
    const model::MachineModel machine = model::MachineModel::from_config(config);
    const model::MachineModel::Spm* spm = machine.spm();
    if (!spm) {
        return fail(
            model::UnsupportedTopologyError{machine.topology(), std::string(model::kFeatureFixedMeshIpmRotation)}
                .display());
    }
    const double rotor_radius_mm = spm->rotor_od_mm / 2.0;
    const double thickness_mm = spm->magnet_thickness_mm;
    const double tau = kTwoPi / static_cast<double>(spm->pole_count);
    const double mid_radius_mm = rotor_radius_mm + thickness_mm / 2.0;

    // Magnet arc as a share of the pole pitch, from the magnet width at mid-thickness.
    double embrace;
    if (mid_radius_mm > 1e-12 && tau > 1e-12) {
        embrace = std::clamp(spm->magnet_width_mm / (mid_radius_mm * tau), 0.0, 1.0);
    } else {
        embrace = spm->magnet_embrace.value_or(0.85);
    }
    const double half_window = embrace / 2.0;

    const double r_inner = rotor_radius_mm * 1e-3;
    const double r_outer = (rotor_radius_mm + thickness_mm) * 1e-3;
    const size_t n = std::min(tags.size(), centroids.size());
    std::vector<mesh::Region> out(tags.begin(), tags.begin() + static_cast<std::ptrdiff_t>(n));
    // Each element's tag is its own.
    common::for_blocks(n, 8192, [&](size_t lo, size_t hi) {
        for (size_t t = lo; t < hi; ++t) {
            if (out[t] != mesh::Region::Magnet && out[t] != mesh::Region::Airgap) continue;
            const double x = centroids[t][0];
            const double y = centroids[t][1];
            const double r = std::hypot(x, y);
            if (!(r >= r_inner && r < r_outer)) continue;
            const double theta = rem_euclid(std::atan2(y, x), kTwoPi);
            const double u = rem_euclid(theta - rotor_angle_rad, kTwoPi) / tau;
            out[t] = std::fabs(u - std::round(u)) <= half_window ? mesh::Region::Magnet : mesh::Region::Airgap;
        }
    });
    return out;
}

}  // namespace strovane::solve
