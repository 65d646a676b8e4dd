#include "postprocess/torque/area_mst.hpp"

#include <algorithm>
#include <cmath>

#include "common/numeric.hpp"
#include "common/parallel.hpp"
#include "mesh/geometry.hpp"
#include "postprocess/prefaulted.hpp"
#include "postprocess/torque/polar.hpp"

namespace strovane::postprocess::torque {

using numeric::kMu0;
using numeric::kRadToDeg;

// A diagnostic of the air-gap field, kept with its own formula: the element sum of
// B_r B_t A L / mu0 carries neither the radius weight r nor the division by
// the band width of the Arkkio integral, so it is not a torque (it is about
// the torque times gap width over mean radius). Do not cross-check with it.
summary::AreaTorqueDebug compute_area_maxwell_stress(const mesh::TriMesh& m, const std::vector<ElementField>& ef,
                                                     const std::vector<std::array<double, 2>>& centroids,
                                                     uint32_t pole_count, double stack_length_mm) {
    const double length = 0.001 * stack_length_mm;
    const double scale = pole_scale(m, pole_count);
    summary::AreaTorqueDebug d;
    d.scale_factor = scale;
    const size_t nt = std::min({ef.size(), m.triangles.size(), m.regions.size(), centroids.size()});
    const auto counted = [&](size_t i) {
        if (m.regions[i] != mesh::Region::Airgap) return false;
        const double cx = centroids[i][0], cy = centroids[i][1];
        return !(std::sqrt(cx * cx + cy * cy) < 1e-9);
    };
    // Fixed blocks of triangles: each block's elements are counted, placed
    // at their offset in triangle order and filled side by side; the sum
    // then runs over them in that order, whatever the pool.
    constexpr size_t kBlock = 8192;
    const size_t nb = (nt + kBlock - 1) / kBlock;
    std::vector<size_t> at(nb + 1, 0);
    common::for_blocks(nb, 1, [&](size_t b0, size_t b1) {
        for (size_t b = b0; b < b1; ++b)
            for (size_t i = b * kBlock; i < std::min(nt, (b + 1) * kBlock); ++i) at[b + 1] += counted(i) ? 1U : 0U;
    });
    for (size_t b = 0; b < nb; ++b) at[b + 1] += at[b];
    resize_prefaulted(d.airgap_elements, at[nb]);
    common::for_blocks(nb, 1, [&](size_t b0, size_t b1) {
        for (size_t b = b0; b < b1; ++b) {
            size_t k = at[b];
            for (size_t i = b * kBlock; i < std::min(nt, (b + 1) * kBlock); ++i) {
                if (!counted(i)) continue;
                const double cx = centroids[i][0];
                const double cy = centroids[i][1];
                const double r = std::sqrt(cx * cx + cy * cy);
                const double area = mesh::triangle_area_checked(m, i);
                const auto [b_r, b_t] = polar_components(ef[i][0], ef[i][1], cx, cy, r);
                const double contribution = b_r * b_t * area * length / kMu0;
                summary::AreaTorqueElement& e = d.airgap_elements[k++];
                e.triangle_index = i;
                e.centroid_x_mm = cx * 1000.0;
                e.centroid_y_mm = cy * 1000.0;
                e.radius_mm = r * 1000.0;
                e.theta_mech_deg = std::atan2(cy, cx) * kRadToDeg;
                e.area_mm2 = area * 1e6;
                e.b_r_t = b_r;
                e.b_t_t = b_t;
                e.modeled_contribution_nm = contribution;
                e.scaled_contribution_nm = contribution * scale;
            }
        }
    });
    for (const summary::AreaTorqueElement& e : d.airgap_elements) d.modeled_torque_nm += e.modeled_contribution_nm;
    d.scaled_torque_nm = scale * d.modeled_torque_nm;
    d.airgap_element_count = d.airgap_elements.size();
    return d;
}

}  // namespace strovane::postprocess::torque
