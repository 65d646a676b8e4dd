/*
 * Integrates a solved angle's A_z over the mesh into field energy, current source work, magnet
 * source work and magnet self energy, and combines them into potential energy and co-energy. A
 * first pass over the magnet triangles finds their radial and angular extent, which the sidewall
 * weighting and the magnet detail rely on. A second pass computes per-triangle terms in parallel
 * blocks and adds them serially. The sidewall weighting changes a triangle's terms before they are
 * added, so totals, region sums and magnet detail agree. Sums stay per metre of depth of the
 * modelled sector until the end, where one factor turns them into joules of the whole machine.
 */
#include "solve/nonlinear/energy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "assembly/triangle.hpp"
#include "common/env.hpp"
#include "common/numeric.hpp"
#include "common/parallel.hpp"
#include "common/text.hpp"
#include "mesh/geometry.hpp"
#include "solve/problem/env.hpp"
#include "solve/problem/types.hpp"

namespace strovane::solve {
namespace {

using postprocess::summary::EnergyByRegionSummary;
using postprocess::summary::EnergyFunctionalSummary;
using postprocess::summary::MagnetFieldEnergyDetailSummary;
using postprocess::summary::PmSidewallElement;
using postprocess::summary::PmSidewallQuadratureDiagnostic;

using numeric::kRadToDeg;

using numeric::rem_euclid;

// Returns a reference so that the caller adds in place. Flux barriers and magnet pockets have no
// field of their own and count as airgap.
double& region_slot(EnergyByRegionSummary& s, mesh::Region r) {
    switch (r) {
        case mesh::Region::RotorCore: return s.rotor_core_j;
        case mesh::Region::Magnet: return s.magnet_j;
        case mesh::Region::Airgap:
        case mesh::Region::FluxBarrier:
        case mesh::Region::MagnetPocketAir: return s.airgap_j;
        case mesh::Region::StatorTooth: return s.stator_tooth_j;
        case mesh::Region::StatorYoke: return s.stator_yoke_j;
        case mesh::Region::SlotWinding: return s.slot_winding_j;
    }
    // Reached only by a value outside the listed regions; it goes to the airgap too, so a tagged
    // triangle is not lost from the region sums.
    return s.airgap_j;
}

// A field added to the struct has to be added here as well, or it would stay in joules per metre
// beside fields in joules.
void scale(EnergyByRegionSummary& s, double f) {
    s.rotor_core_j *= f;
    s.magnet_j *= f;
    s.airgap_j *= f;
    s.stator_tooth_j *= f;
    s.stator_yoke_j *= f;
    s.slot_winding_j *= f;
}

void scale(MagnetFieldEnergyDetailSummary& s, double f) {
    s.radial_inner_j *= f;
    s.radial_middle_j *= f;
    s.radial_outer_j *= f;
    s.angular_edge_j *= f;
    s.angular_interior_j *= f;
}

enum class RadialZone { Inner, Middle, Outer };

// Each value is added twice, once to a radial field and once to an angular one. The three radial
// fields and the two angular fields are two splits of the same total, so the five must not be
// summed together.
void add_zone(MagnetFieldEnergyDetailSummary& s, RadialZone rz, bool edge, double v) {
    switch (rz) {
        case RadialZone::Inner: s.radial_inner_j += v; break;
        case RadialZone::Middle: s.radial_middle_j += v; break;
        case RadialZone::Outer: s.radial_outer_j += v; break;
    }
    if (edge) s.angular_edge_j += v;
    else s.angular_interior_j += v;
}

// Where the magnets sit: the radial extent of the magnet triangles' centroids,
// their largest angular offset from their own pole axis, the nominal magnet
// radius and the half pole arc the magnets cover.
struct MagnetGeometry {
    double tau = 0.0;  // pole pitch, rad
    double half_tau = 0.0;
    // The infinities are the neutral start for min and max; they survive when there is no magnet
    // triangle.
    double r_min = std::numeric_limits<double>::infinity();
    double r_max = -std::numeric_limits<double>::infinity();
    double delta_max = -std::numeric_limits<double>::infinity();
    // While this is false the sidewall weighting and the magnet detail are skipped, and the
    // extents must not be used.
    bool valid = false;
    double r_magnet = 0.0;  // m
    double alpha = 0.0;     // rad

    // Angle between a centroid's direction and the pole axis `theta_mag`, folded into [0, tau/2].
    double pole_offset(const std::array<double, 2>& c, double theta_mag) const {
        // Adding half a pitch before the remainder and taking it off afterwards centres the result
        // on the axis. With 8 poles (tau 45 deg), a direction 50 deg from the axis gives 72.5,
        // remainder 27.5, offset 5 deg. For an even pole count 180 deg is a whole number of
        // pitches, so inward and outward magnetization give the same offset.
        return std::fabs(rem_euclid(std::atan2(c[1], c[0]) - theta_mag + half_tau, tau) - half_tau);
    }
};

MagnetGeometry magnet_geometry(const mesh::TriMesh& mesh, std::span<const materials::MaterialProps> materials,
                               size_t n_tri, uint32_t pole_count) {
    MagnetGeometry g;
    // A pole count of 0 is taken as 1, giving a pitch of a full turn instead of a division by
    // zero.
    g.tau = numeric::kTwoPi / static_cast<double>(std::max<uint32_t>(pole_count, 1));
    g.half_tau = g.tau / 2.0;
    // Extremes of fixed blocks side by side, then of the blocks: the same
    // values in any order (no NaN taken, no signed zero among them).
    struct Extent {
        size_t magnets = 0;
        double r_min = std::numeric_limits<double>::infinity();
        double r_max = -std::numeric_limits<double>::infinity();
        double delta_max = -std::numeric_limits<double>::infinity();
    };
    constexpr size_t kBlock = size_t{1} << 15;
    // Rounded up so that the last, partial block is included: 70000 triangles give 3 blocks of up
    // to 32768, and no triangles give none.
    std::vector<Extent> blocks((n_tri + kBlock - 1) / kBlock);
    common::for_blocks(blocks.size(), 1, [&](size_t lo, size_t hi) {
        // A worker writes only the extents of its own blocks, so no lock is needed.
        for (size_t b = lo; b < hi; ++b) {
            Extent& e = blocks[b];
            for (size_t t = b * kBlock, end = std::min(n_tri, t + kBlock); t < end; ++t) {
                // A magnet is recognised by its non-zero remanence, not by its region tag.
                if (materials[t].br_t == 0.0) continue;
                ++e.magnets;
                const auto c = mesh::triangle_centroid(mesh, t);
                const double r = std::hypot(c[0], c[1]);
                e.r_min = numeric::min_ignoring_nan(e.r_min, r);
                e.r_max = numeric::max_ignoring_nan(e.r_max, r);
                e.delta_max =
                    numeric::max_ignoring_nan(e.delta_max, g.pole_offset(c, materials[t].magnetization_angle));
            }
        }
    });
    size_t magnet_count = 0;
    for (const Extent& e : blocks) {
        magnet_count += e.magnets;
        g.r_min = numeric::min_ignoring_nan(g.r_min, e.r_min);
        g.r_max = numeric::max_ignoring_nan(g.r_max, e.r_max);
        g.delta_max = numeric::max_ignoring_nan(g.delta_max, e.delta_max);
    }
    g.valid = magnet_count > 0 && std::isfinite(g.r_min) && g.r_max > 0.0;
    g.r_magnet = mesh.info.magnet_outer_radius_mm * 0.001;
    // Half the arc covered by one magnet: a pitch of 45 deg with an embrace of 0.8 gives 18 deg.
    // The clamp keeps the magnet side within the pole.
    g.alpha = g.tau * std::clamp(mesh.info.magnet_embrace, 0.0, 1.0) / 2.0;
    return g;
}

// One triangle's field energy w, current source work jw, magnet source work
// pw and magnet self energy sw, per unit depth of the modelled sector.
struct TriangleEnergies {
    double w = 0.0, jw = 0.0, pw = 0.0, sw = 0.0;
};

// A magnet triangle's centroid, its radius and its offset from the pole axis.
struct MagnetPlace {
    std::array<double, 2> c{};
    double r = 0.0, delta = 0.0;
};

// Magnet triangles along the magnet sides within the sidewall window get
// their field energy and magnet source work re-weighted (optionally to a
// co-energy scale); each one is recorded in the diagnostic.
void reweight_sidewall(const PmSidewallSettings& side, const MagnetGeometry& g, const MagnetPlace& at,
                       const mesh::TriMesh& mesh, size_t t, double area, double machine, TriangleEnergies& e,
                       PmSidewallQuadratureDiagnostic& diag) {
    // Negative below the nominal magnet radius, positive above it.
    const double d_r = at.r - g.r_magnet;
    // Arc length at the nominal radius between the centroid's offset and the magnet side. With a
    // radius of 50 mm, a side at 18 deg and a centroid at 17.5 deg this is about 0.44 mm, inside
    // the default window of 0.6 mm.
    const double d_s = std::fabs(g.alpha - at.delta) * g.r_magnet;
    // Written as a negated conjunction so that a NaN distance is rejected too. The 1e-9 m leaves
    // room for rounding at the nominal radius.
    if (!(d_s <= side.side_window_mm * 1e-3 && d_r <= 1e-9 && d_r >= -(side.radial_depth_mm * 1e-3))) return;
    const double jw = e.jw;
    double w = e.w, pw = e.pw;
    // The unscaled values are kept because the diagnostic reports base, scaled and difference.
    const double base_w = w, base_p = pw, base_c = jw + pw - w;
    w = side.field_scale * w;
    pw = side.pm_source_scale * pw;
    // Solves for the magnet source work that makes the co-energy jw + pw - w exactly the scale
    // times its value so far, leaving w and jw alone. With jw = 0, w = 2, pw = 5 and a scale of
    // 1.1, pw becomes 5.3 and the co-energy goes from 3 to 3.3.
    if (std::fabs(side.coenergy_scale - 1.0) > 1e-12) { pw = (pw + jw - w) * side.coenergy_scale - jw + w; }
    const double scaled_c = jw + pw - w;
    diag.selected_count += 1;
    // Areas remain those of the modelled sector, whereas the energies below are multiplied up to
    // the whole machine.
    diag.selected_area_mm2 += area * 1e6;
    diag.base_field_energy_j += base_w * machine;
    diag.scaled_field_energy_j += w * machine;
    diag.field_energy_delta_j += (w - base_w) * machine;
    diag.base_pm_source_work_j += base_p * machine;
    diag.scaled_pm_source_work_j += pw * machine;
    diag.pm_source_work_delta_j += (pw - base_p) * machine;
    diag.base_coenergy_j += base_c * machine;
    diag.scaled_coenergy_j += scaled_c * machine;
    diag.coenergy_delta_j += (scaled_c - base_c) * machine;
    PmSidewallElement el;
    el.tri_idx = t;
    el.region = std::string(t < mesh.regions.size() ? region_string(mesh.regions[t]) : "unknown");
    el.centroid_x_mm = at.c[0] * 1000.0;
    el.centroid_y_mm = at.c[1] * 1000.0;
    el.centroid_r_mm = at.r * 1000.0;
    el.centroid_theta_deg = std::atan2(at.c[1], at.c[0]) * kRadToDeg;
    el.area_mm2 = area * 1e6;
    el.radial_delta_mm = d_r * 1000.0;
    el.side_distance_mm = d_s * 1000.0;
    el.pole_offset_deg = at.delta * kRadToDeg;
    el.nominal_side_pole_offset_deg = g.alpha * kRadToDeg;
    el.base_field_energy_j = base_w * machine;
    el.scaled_field_energy_j = w * machine;
    el.base_pm_source_work_j = base_p * machine;
    el.scaled_pm_source_work_j = pw * machine;
    el.base_coenergy_j = base_c * machine;
    el.scaled_coenergy_j = scaled_c * machine;
    el.coenergy_delta_j = (scaled_c - base_c) * machine;
    diag.selected_elements.push_back(std::move(el));
    // Handed back per unit depth, since the caller applies the machine factor to its sums later.
    e.w = w;
    e.pw = pw;
}

// Magnet energies split by radial third and by angular edge (the outer
// quarter of the largest pole offset) or interior.
void add_magnet_detail(EnergyFunctionalSummary& out, const MagnetGeometry& g, const MagnetPlace& at,
                       const TriangleEnergies& e, double ce) {
    // Stays Middle when the magnet centroids all lie at practically one radius, where the division
    // below would have no meaning.
    RadialZone rz = RadialZone::Middle;
    if (g.r_max - g.r_min > 1e-12) {
        // Position within the centroids' radial extent: with extremes of 40 and 46 mm, a centroid
        // at 43 mm gives 0.5 and falls in the middle third.
        const double q = std::max((at.r - g.r_min) / (g.r_max - g.r_min), 0.0);
        rz = q < 1.0 / 3.0 ? RadialZone::Inner : (q < 2.0 / 3.0 ? RadialZone::Middle : RadialZone::Outer);
    }
    // With a largest offset of 16 deg, centroids from 12 deg outwards are edge. If they all sit on
    // their pole axes, everything counts as interior.
    const bool edge = g.delta_max > 1e-12 && at.delta >= 0.75 * g.delta_max;
    add_zone(out.field_energy_magnet_detail_j, rz, edge, e.w);
    add_zone(out.pm_source_work_magnet_detail_j, rz, edge, e.pw);
    add_zone(out.coenergy_magnet_detail_j, rz, edge, ce);
}

// Triangles whose terms are found side by side before they are summed.
constexpr size_t kEnergyBlock = size_t{1} << 16;

// What the sums take from triangle t: its energies, area and magnet place;
// not counted where its area is not positive.
struct TriangleTerms {
    TriangleEnergies e;
    MagnetPlace at;
    double area = 0.0;
    bool counted = false, magnet = false;
};

// Only reads its inputs and returns its result by value, so it can run for many triangles at once.
// The index must be below the size of `materials`; short A_z or current density arrays read as
// zero.
TriangleTerms triangle_terms(const mesh::TriMesh& mesh, std::span<const materials::MaterialProps> materials,
                             std::span<const double> current_density, std::span<const double> az,
                             const MagnetGeometry& geo, double k_pm, size_t t) {
    TriangleTerms out;
    const auto& tri = mesh.triangles[t];
    const auto g = assembly::triangle_gradients(mesh.nodes, tri[0], tri[1], tri[2]);
    // The negated test also drops a NaN area; such a triangle keeps `counted` false and enters no
    // sum.
    if (!(g.area > 0.0)) return out;
    const double a0 = tri[0] < az.size() ? az[tri[0]] : 0.0;
    const double a1 = tri[1] < az.size() ? az[tri[1]] : 0.0;
    const double a2 = tri[2] < az.size() ? az[tri[2]] : 0.0;
    // A_z is linear over the triangle, so its gradient, and with it the flux density, is constant
    // there.
    const double dax = a0 * g.gradients[0][0] + a1 * g.gradients[1][0] + a2 * g.gradients[2][0];
    const double day = a0 * g.gradients[0][1] + a1 * g.gradients[1][1] + a2 * g.gradients[2][1];
    // B is the curl of A_z: Bx = dA/dy and By = -dA/dx.
    const double bx = day;
    const double by = -dax;
    const auto& mat = materials[t];
    const double area = g.area;
    out.counted = true;
    out.area = area;

    TriangleEnergies& e = out.e;
    // The squared gradient of A_z equals the squared flux density, so this is half nu B squared
    // times the area, at the one reluctivity held in the material record.
    e.w = 0.5 * mat.nu * (dax * dax + day * day) * area;
    const double jd = t < current_density.size() ? current_density[t] : 0.0;
    // The integral of a linear A_z is the mean of its corner values times the area. A density of
    // 5e6 A/m2, a mean of 0.02 Wb/m and an area of 1e-6 m2 give 0.1 J/m.
    e.jw = jd != 0.0 ? jd * (a0 + a1 + a2) / 3.0 * area : 0.0;
    out.magnet = mat.br_t != 0.0;
    if (out.magnet) {
        const double th = mat.magnetization_angle;
        // Remanence dotted with the flux density, so a magnet whose field opposes its
        // magnetization contributes negative work.
        e.pw = k_pm * mat.nu * mat.br_t * (std::cos(th) * bx + std::sin(th) * by) * area;
        e.sw = 0.5 * mat.nu * mat.br_t * mat.br_t * area;
    }
    // The place stays zero otherwise; both of its users check the geometry's validity first.
    if (out.magnet && geo.valid) {
        out.at.c = mesh::triangle_centroid(mesh, t);
        out.at.r = std::hypot(out.at.c[0], out.at.c[1]);
        out.at.delta = geo.pole_offset(out.at.c, mat.magnetization_angle);
    }
    return out;
}

}  // namespace

// Unset, unparsable, negative or non-finite values fall back to 1. Zero is accepted and removes
// the magnet source work from the sums.
double pm_source_work_scale() {
    const auto raw = env::get("VOLNIX_STROVANE_PM_SOURCE_WORK_SCALE");
    if (!raw) return 1.0;
    const auto v = env::parse_f64(text::trim_unicode(*raw));
    if (v && std::isfinite(*v) && *v >= 0.0) return *v;
    return 1.0;
}

// The order of the reads matters, because defaults chain: the co-energy scale decides the default
// magnet source scale, which is the default field scale, and the corner window is the default
// radial depth.
PmSidewallSettings pm_sidewall_settings() {
    PmSidewallSettings s;
    s.enabled = env_flag_enabled("VOLNIX_STROVANE_PM_SIDEWALL_QUADRATURE_DIAGNOSTIC", false) ||
                env_flag_enabled("STROVANE_PM_SIDEWALL_QUADRATURE_DIAGNOSTIC", false);
    const auto pair = [](const char* a, const char* b) { return first_positive_env_trimmed({a, b}); };
    s.coenergy_scale =
        pair("VOLNIX_STROVANE_PM_SIDEWALL_QUADRATURE_COENERGY_SCALE", "STROVANE_PM_SIDEWALL_QUADRATURE_COENERGY_SCALE")
            .value_or(1.0);
    // A co-energy scale other than 1 turns the default source scaling off, so by default only one
    // of the two corrections acts.
    const double default_pm = std::fabs(s.coenergy_scale - 1.0) <= 1e-12 ? 1.4667 : 1.0;
    s.pm_source_scale = pair("VOLNIX_STROVANE_PM_SIDEWALL_QUADRATURE_PM_SOURCE_SCALE",
                             "STROVANE_PM_SIDEWALL_QUADRATURE_PM_SOURCE_SCALE")
                            .value_or(default_pm);
    s.field_scale =
        pair("VOLNIX_STROVANE_PM_SIDEWALL_QUADRATURE_FIELD_SCALE", "STROVANE_PM_SIDEWALL_QUADRATURE_FIELD_SCALE")
            .value_or(s.pm_source_scale);
    s.side_window_mm =
        pair("VOLNIX_STROVANE_PM_SIDEWALL_QUADRATURE_SIDE_WINDOW_MM", "STROVANE_PM_SIDEWALL_QUADRATURE_SIDE_WINDOW_MM")
            .value_or(0.6);
    const double corner = pair("VOLNIX_STROVANE_PM_SIDEWALL_QUADRATURE_CORNER_WINDOW_MM",
                               "STROVANE_PM_SIDEWALL_QUADRATURE_CORNER_WINDOW_MM")
                              .value_or(0.45);
    s.radial_depth_mm = pair("VOLNIX_STROVANE_PM_SIDEWALL_QUADRATURE_RADIAL_DEPTH_MM",
                             "STROVANE_PM_SIDEWALL_QUADRATURE_RADIAL_DEPTH_MM")
                            .value_or(corner);
    return s;
}

EnergyFunctionalSummary compute_energy_functional_summary(double stack_length_mm, const mesh::TriMesh& mesh,
                                                          std::span<const materials::MaterialProps> materials,
                                                          std::span<const double> current_density,
                                                          std::span<const double> az, uint32_t pole_count) {
    const double k_pm = pm_source_work_scale();
    const PmSidewallSettings side = pm_sidewall_settings();

    const double p = static_cast<double>(pole_count);
    const double m = static_cast<double>(std::max<uint32_t>(mesh.info.n_pole_pitches, 1));
    // Stack length in metres times the number of modelled sectors in the machine: 50 mm, 8 poles
    // and a sector of one pole pitch give 0.05 * 8 = 0.4.
    const double machine = stack_length_mm * 0.001 * (p / m);

    // Triangles without a material record are left out of everything below.
    const size_t n_tri = std::min(mesh.triangles.size(), materials.size());
    const MagnetGeometry geo = magnet_geometry(mesh, materials, n_tri, pole_count);

    EnergyFunctionalSummary out;
    double w_sum = 0.0, j_sum = 0.0, pm_sum = 0.0, self_sum = 0.0;
    PmSidewallQuadratureDiagnostic diag;
    // Filled in even when the weighting is off; it reaches the result only if the setting is
    // enabled.
    diag.enabled = true;
    diag.pm_source_scale = side.pm_source_scale;
    diag.field_scale = side.field_scale;
    diag.coenergy_scale = side.coenergy_scale;
    diag.side_window_mm = side.side_window_mm;
    diag.radial_depth_mm = side.radial_depth_mm;

    // Each triangle's energies and magnet place are its own, found side by
    // side a block at a time; the sums over them (and the sidewall's record)
    // stay in triangle order.
    std::vector<TriangleTerms> terms(std::min(n_tri, kEnergyBlock));
    // Working block by block bounds the buffer to kEnergyBlock entries however large the mesh is.
    for (size_t first = 0; first < n_tri; first += kEnergyBlock) {
        const size_t count = std::min(kEnergyBlock, n_tri - first);
        // Overwrites each of the first `count` entries, so nothing of the previous block is read
        // again.
        common::for_blocks(count, 2048, [&](size_t lo, size_t hi) {
            for (size_t k = lo; k < hi; ++k)
                terms[k] = triangle_terms(mesh, materials, current_density, az, geo, k_pm, first + k);
        });
        // Floating-point sums depend on their order, so adding serially gives the same result for
        // any thread count. The diagnostic's list is also appended to here, which needs a single
        // thread.
        for (size_t k = 0; k < count; ++k) {
            const size_t t = first + k;
            TriangleTerms& tt = terms[k];
            if (!tt.counted) continue;
            TriangleEnergies& e = tt.e;
            const MagnetPlace& at = tt.at;
            // Must come before the co-energy is formed, which would otherwise use the unweighted
            // terms.
            if (side.enabled && geo.valid && tt.magnet && at.r > 1e-12)
                reweight_sidewall(side, geo, at, mesh, t, tt.area, machine, e, diag);

            const double ce = e.jw + e.pw - e.w;
            w_sum += e.w;
            j_sum += e.jw;
            pm_sum += e.pw;
            self_sum += e.sw;
            // A triangle without a region tag still counts in the totals, so the region sums can
            // then differ from them.
            if (t < mesh.regions.size()) {
                region_slot(out.field_energy_by_region_j, mesh.regions[t]) += e.w;
                region_slot(out.coenergy_by_region_j, mesh.regions[t]) += ce;
            }
            if (tt.magnet && geo.valid) add_magnet_detail(out, geo, at, e, ce);
        }
    }

    out.field_energy_j = w_sum * machine;
    out.current_source_work_j = j_sum * machine;
    out.pm_source_work_j = pm_sum * machine;
    out.pm_self_energy_j = self_sum * machine;
    // The co-energy below is this value with its sign reversed.
    out.potential_energy_j = out.field_energy_j - out.pm_source_work_j - out.current_source_work_j;
    // With a magnet source scale of 1 and no sidewall weighting, field energy minus magnet work
    // plus self energy is half nu times the square of B minus the remanence, so this adds a term
    // that does not depend on A_z.
    out.potential_energy_with_pm_self_j = out.potential_energy_j + out.pm_self_energy_j;
    out.coenergy_j = out.current_source_work_j + out.pm_source_work_j - out.field_energy_j;
    // Each breakdown is scaled exactly once. The sidewall diagnostic is not among them because its
    // energies took the machine factor as they were recorded.
    scale(out.field_energy_by_region_j, machine);
    scale(out.coenergy_by_region_j, machine);
    scale(out.field_energy_magnet_detail_j, machine);
    scale(out.pm_source_work_magnet_detail_j, machine);
    scale(out.coenergy_magnet_detail_j, machine);
    out.scale_factor = p / m;
    if (side.enabled) out.pm_sidewall_quadrature_diagnostic = std::move(diag);
    return out;
}

}  // namespace strovane::solve
