#include "solve/problem/context.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "common/parallel.hpp"
#include "common/prefetch.hpp"
#include "common/stdio.hpp"
#include "mesh/geometry.hpp"
#include "solve/problem/mesh_metadata.hpp"
#include "solve/problem/model.hpp"
#include "sources/excitation.hpp"

namespace strovane::solve::context {
namespace {

using numeric::kTwoPi;
// Air shells around a stator reach a few stator radii; ten is far beyond any.
constexpr double kMaxMeshRadiusOverStator = 10.0;

struct MeasuredSlots {
    std::vector<double> areas_mm2;
    uint64_t populated = 0;
};

// Winding cross-section per modelled slot, summed over the SlotWinding
// triangles whose centroid angle is nearest that slot's centre.
MeasuredSlots measure_mesh_slot_areas(const mesh::TriMesh& mesh, const std::vector<std::array<double, 2>>& centroids,
                                      uint64_t n, uint32_t slot_count) {
    MeasuredSlots out;
    out.areas_mm2.assign(n, 0.0);
    if (n == 0) return out;
    const double pitch = kTwoPi / static_cast<double>(slot_count);
    const size_t count = std::min(mesh.regions.size(), mesh.triangles.size());
    for (size_t t = 0; t < count; ++t) {
        if (mesh.regions[t] != mesh::Region::SlotWinding) continue;
        double theta = std::atan2(centroids[t][1], centroids[t][0]);
        if (theta < 0.0) theta += kTwoPi;
        const uint64_t idx = sources::modeled_slot_of_angle(theta, pitch, n);
        const auto& tri = mesh.triangles[t];
        const auto& p0 = mesh.nodes[tri[0]];
        const auto& p1 = mesh.nodes[tri[1]];
        const auto& p2 = mesh.nodes[tri[2]];
        const double area = 0.5 * std::fabs((p1[0] - p0[0]) * (p2[1] - p0[1]) - (p1[1] - p0[1]) * (p2[0] - p0[0]));
        out.areas_mm2[static_cast<size_t>(idx)] += area;
    }
    for (double& a : out.areas_mm2) {
        a *= 1e6;
        if (a > 1e-9) ++out.populated;
    }
    return out;
}

// How far a radius of the configuration may lie from the mesh's: far below
// any element of the air gap, far above the rounding of a mesh exporter.
constexpr double kRadiusMatchToleranceMm = 0.01;

std::string mm(double v) { return number_format::fmt_fixed(v, 3) + " mm"; }

// Radii of the mesh's nodes (mm) by region: where its magnets start and end,
// where its rotor core ends and its stator starts. NaN where no triangle has
// the region.
struct NodeRadii {
    double magnet_inner = NAN, magnet_outer = NAN, rotor_core_outer = NAN, stator_inner = NAN;
};

NodeRadii measure_node_radii(const mesh::TriMesh& mesh) {
    // Which regions' triangles each node serves, one byte a node, then each
    // node's radius once: the triangle loop touches a byte a corner, not a
    // radius, and a node's radius (hypot, the cost) is taken once, not per
    // triangle it serves. The minima and maxima do not depend on the order.
    enum : uint8_t { kMagnet = 1, kRotorCore = 2, kStator = 4 };
    // Both loops on the pool: the bits are or-ed in, and the extremes of
    // fixed blocks of nodes are combined after.
    std::vector<std::atomic<uint8_t>> serves(mesh.nodes.size());
    const size_t count = std::min(mesh.regions.size(), mesh.triangles.size());
    common::for_blocks(count, 16384, [&](size_t lo, size_t hi) {
        for (size_t t = lo; t < hi; ++t) {
            uint8_t bit = 0;
            switch (mesh.regions[t]) {
                case mesh::Region::Magnet: bit = kMagnet; break;
                case mesh::Region::RotorCore: bit = kRotorCore; break;
                case mesh::Region::StatorTooth:
                case mesh::Region::StatorYoke:
                case mesh::Region::SlotWinding: bit = kStator; break;
                default: continue;
            }
            for (uint64_t n : mesh.triangles[t])
                if (n < serves.size()) serves[n].fetch_or(bit, std::memory_order_relaxed);
        }
    });
    constexpr size_t kBlock = 16384;
    std::vector<NodeRadii> part((mesh.nodes.size() + kBlock - 1) / kBlock);
    common::for_blocks(part.size(), 1, [&](size_t b0, size_t b1) {
        for (size_t b = b0; b < b1; ++b) {
            NodeRadii& out = part[b];
            for (size_t n = b * kBlock; n < std::min(mesh.nodes.size(), (b + 1) * kBlock); ++n) {
                const uint8_t bits = serves[n].load(std::memory_order_relaxed);
                if (bits == 0) continue;
                const double r = 1000.0 * std::hypot(mesh.nodes[n][0], mesh.nodes[n][1]);
                if (bits & kMagnet) {
                    out.magnet_inner = std::fmin(out.magnet_inner, r);
                    out.magnet_outer = std::fmax(out.magnet_outer, r);
                }
                if (bits & kRotorCore) out.rotor_core_outer = std::fmax(out.rotor_core_outer, r);
                if (bits & kStator) out.stator_inner = std::fmin(out.stator_inner, r);
            }
        }
    });
    NodeRadii out;
    for (const NodeRadii& p : part) {
        out.magnet_inner = std::fmin(out.magnet_inner, p.magnet_inner);
        out.magnet_outer = std::fmax(out.magnet_outer, p.magnet_outer);
        out.rotor_core_outer = std::fmax(out.rotor_core_outer, p.rotor_core_outer);
        out.stator_inner = std::fmin(out.stator_inner, p.stator_inner);
    }
    return out;
}

// The magnet ring is retagged at every angle from the configuration's radii,
// and the torque bands lie between the mesh's magnet surface and bore: a
// rotor of other radii than the mesh's (or one that cannot exist) would take
// air-gap or magnet triangles as the wrong material and leave no gap to
// measure torque in. The mesh's radii are its metadata's, which must be its
// nodes' (a mesh of nodes in metres and radii in mm has no air gap where the
// bands are sought), and the rotor surface is where the nodes put it.
Status check_rotor_fits_mesh(const motor::MotorConfig& config, const model::MachineModel& machine,
                             const mesh::TriMesh& mesh) {
    const mesh::MeshInfo& info = mesh.info;
    const auto& rotor = config.rotor;
    if (rotor.ID_mm && !(*rotor.ID_mm < rotor.OD_mm))
        return fail("rotor.ID_mm " + mm(*rotor.ID_mm) + " must be below rotor.OD_mm " + mm(rotor.OD_mm));
    const model::MachineModel::Spm* spm = machine.spm();
    if (!spm) return {};
    const double magnet_outer = 0.5 * spm->rotor_od_mm + spm->magnet_thickness_mm;
    const double bore = 0.5 * spm->stator_id_mm;
    const std::string magnets =
        "the magnets reach radius " + mm(magnet_outer) + " (rotor.OD_mm/2 + rotor.magnet_thickness_mm)";
    if (!(magnet_outer < bore))
        return fail(magnets + ", not below the stator bore at " + mm(bore) + " (stator.ID_mm/2)");
    const std::string within = "; they must agree within " + mm(kRadiusMatchToleranceMm);
    if (!(std::fabs(magnet_outer - info.magnet_outer_radius_mm) <= kRadiusMatchToleranceMm))
        return fail(magnets + " but the mesh's magnet_outer_radius_mm is " + mm(info.magnet_outer_radius_mm) + within);
    if (!(std::fabs(bore - info.stator_inner_radius_mm) <= kRadiusMatchToleranceMm))
        return fail("the stator bore is at " + mm(bore) +
                    " (stator.ID_mm/2) but the mesh's stator_inner_radius_mm is " + mm(info.stator_inner_radius_mm) +
                    within);
    const NodeRadii nodes = measure_node_radii(mesh);
    const std::string units = within + " (node coordinates are read in mm, as the radii are)";
    if (!std::isnan(nodes.magnet_outer) &&
        !(std::fabs(nodes.magnet_outer - info.magnet_outer_radius_mm) <= kRadiusMatchToleranceMm))
        return fail("the mesh's magnet nodes reach radius " + mm(nodes.magnet_outer) +
                    " but its magnet_outer_radius_mm is " + mm(info.magnet_outer_radius_mm) + units);
    if (!std::isnan(nodes.stator_inner) &&
        !(std::fabs(nodes.stator_inner - info.stator_inner_radius_mm) <= kRadiusMatchToleranceMm))
        return fail("the mesh's stator nodes start at radius " + mm(nodes.stator_inner) +
                    " but its stator_inner_radius_mm is " + mm(info.stator_inner_radius_mm) + units);
    const double surface = 0.5 * spm->rotor_od_mm;
    const bool on_magnets = !std::isnan(nodes.magnet_inner);
    const double mesh_surface = on_magnets ? nodes.magnet_inner : nodes.rotor_core_outer;
    if (!std::isnan(mesh_surface) && !(std::fabs(surface - mesh_surface) <= kRadiusMatchToleranceMm))
        return fail("the rotor surface is at radius " + mm(surface) + " (rotor.OD_mm/2) but the mesh's " +
                    (on_magnets ? "magnet nodes start at radius " : "rotor core nodes reach radius ") +
                    mm(mesh_surface) + within);
    return {};
}

// The outer A_z = 0 ring is sought at the mesh's stator outer radius, and the
// analytical slot areas and the radius limit come from the configuration's.
Status check_stator_fits_mesh(const motor::MotorConfig& config, const mesh::MeshInfo& info) {
    const double outer = 0.5 * config.stator.OD_mm;
    if (!(std::fabs(outer - info.stator_outer_radius_mm) <= kRadiusMatchToleranceMm))
        return fail("the stator outer radius is " + mm(outer) +
                    " (stator.OD_mm/2) but the mesh's stator_outer_radius_mm is " + mm(info.stator_outer_radius_mm) +
                    "; they must agree within " + mm(kRadiusMatchToleranceMm));
    return {};
}

}  // namespace

bool artifact_has_imported_current_densities(const types::SolveMeshArtifact& a) {
    if (a.element_current_density_a_per_m2)
        for (const double v : *a.element_current_density_a_per_m2)
            if (std::isfinite(v)) return true;
    if (a.physics_contract)
        for (const auto& r : a.physics_contract->regions)
            if (r.kind == "SlotWinding" && r.current_density_a_per_m2 && std::isfinite(*r.current_density_a_per_m2))
                return true;
    return false;
}

namespace {

// The modelled sector cannot exceed the whole machine; this also bounds the
// modelled slot count, and with it the slot-area list, by the slot count.
Status check_pole_pitches(uint32_t npp, const motor::MotorConfig& config) {
    if (npp <= config.rotor.pole_count) return {};
    return fail("mesh info n_pole_pitches must be at most the rotor pole count " +
                std::to_string(config.rotor.pole_count) + ", got " + std::to_string(npp));
}

// Every radius and band later derived from the nodes (contour and Arkkio
// radii, full-coverage radii, Dirichlet ring) assumes a mesh of this machine.
// A node far outside the stator (a stray point, millimetres taken for
// micrometres) would push them towards infinity and every torque to 0.
double mesh_radius_limit_mm(const motor::MotorConfig& config) {
    return kMaxMeshRadiusOverStator * 0.5 * config.stator.OD_mm;
}

std::string beyond_radius_limit(const motor::MotorConfig& config, const std::string& what, double r) {
    return "invalid solve mesh: " + what + " lies at radius " + number_format::fmt_debug(r) + " mm, more than " +
           number_format::fmt_display(kMaxMeshRadiusOverStator) + " times the stator outer radius " +
           number_format::fmt_display(0.5 * config.stator.OD_mm) + " mm of the configuration";
}

// The nodes (mm) within the radius limit, then scaled to metres.
Status check_and_scale_nodes(mesh::TriMesh& mesh, const motor::MotorConfig& config) {
    const double r_limit_mm = mesh_radius_limit_mm(config);
    for (size_t i = 0; i < mesh.nodes.size(); ++i) {
        const auto& p = mesh.nodes[i];
        const double r = std::hypot(p[0], p[1]);
        if (!(r <= r_limit_mm)) return fail(beyond_radius_limit(config, "node " + std::to_string(i), r));
    }
    for (auto& p : mesh.nodes) {
        p[0] *= 0.001;
        p[1] *= 0.001;
    }
    return {};
}

// The air-gap band of the mesh's metadata, within the radius limit.
Result<mesh::AirgapBand> checked_airgap_band(const mesh::MeshInfo& info, const motor::MotorConfig& config) {
    auto band = mesh_metadata::airgap_band(info);
    if (!band.ok()) return fail(band.error().display());
    if (!(band->outer_radius_mm <= mesh_radius_limit_mm(config)))
        return fail(beyond_radius_limit(config, "the air-gap band's outer edge", band->outer_radius_mm));
    return *band;
}

// Each triangle's nodes asked for some triangles ahead: the loop does little
// else than gather them.
std::vector<std::array<double, 2>> element_centroids(const mesh::TriMesh& mesh) {
    std::vector<std::array<double, 2>> out(mesh.triangles.size());
    common::for_blocks(out.size(), 8192, [&](size_t lo, size_t hi) {
        for (size_t t = lo; t < hi; ++t) {
            common::prefetch_triangle_nodes(mesh.triangles, t, mesh.nodes);
            out[t] = mesh::triangle_centroid(mesh, t);
        }
    });
    return out;
}

// Slot areas that normalise the winding current densities: a "gmsh" mesh's
// own when every modelled slot has winding triangles (or when imported
// densities bypass them), else the machine's analytical ones. A "gmsh" mesh
// gets one line on stderr saying which.
Result<std::vector<double>> normalising_slot_areas(const SolveContext& ctx, const types::SolveMeshArtifact& artifact,
                                                   const motor::MotorConfig& config,
                                                   const model::MachineModel& machine) {
    if (ctx.mesh.info.mesh_source == mesh::MeshSource::Gmsh) {
        const uint64_t n =
            sources::modeled_slot_count(ctx.n_pole_pitches, config.stator.slot_count, config.rotor.pole_count);
        MeasuredSlots measured = measure_mesh_slot_areas(ctx.mesh, ctx.element_centroids, n, config.stator.slot_count);
        const std::string populated = std::to_string(measured.populated) + "/" + std::to_string(n) + " populated";
        if (n > 0 && measured.populated == n) {
            stdio::stderr_line("strovane: imported mesh current normalization uses mesh slot areas (" +
                               std::to_string(n) + " slots)");
            return std::move(measured.areas_mm2);
        }
        if (artifact_has_imported_current_densities(artifact)) {
            stdio::stderr_line("strovane: imported mesh slot areas incomplete (" + populated +
                               "); imported current densities bypass analytical slot areas");
            return std::move(measured.areas_mm2);
        }
        stdio::stderr_line("strovane: imported mesh slot areas incomplete (" + populated +
                           "); using analytical slot areas");
    }
    auto areas = machine.slot_areas();
    if (!areas.ok()) return fail(areas.error().display());
    return std::move(*areas);
}

types::ConfigSummary config_summary(const motor::MotorConfig& config, const types::OperatingPointSummary& op) {
    const auto& sp = config.solve_params;
    return types::ConfigSummary{
        .topology = config.topology,
        .slots = config.stator.slot_count,
        .poles = config.rotor.pole_count,
        .stator_od_mm = config.stator.OD_mm,
        .rotor_od_mm = config.rotor.OD_mm,
        .magnet_thickness_mm = config.rotor.magnet_thickness_mm,
        .stack_length_mm = config.stator.stack_length_mm,
        .current_amplitude_a = op.resolved_current_amplitude_a,
        .current_angle_deg = op.resolved_current_angle_deg,
        .rotor_rotation_model = (sp && sp->rotor_rotation_model) ? *sp->rotor_rotation_model : "fixed_mesh",
    };
}

}  // namespace

Result<SolveContext> setup_context(const motor::MotorConfig& config,
                                   std::optional<types::SolveMeshArtifact> artifact_in) {
    STROVANE_TRY_VOID(check_six_step_topology(config));
    const model::MachineModel machine = model::MachineModel::from_config(config);
    if (!artifact_in) return fail(native_mesh_generation_removed_error());
    types::SolveMeshArtifact artifact = std::move(*artifact_in);

    if (auto v = mesh_metadata::validate_mesh_metadata(artifact); !v.ok()) return fail(v.error().display());
    const uint32_t npp = artifact.mesh.info.n_pole_pitches;
    STROVANE_TRY_VOID(check_pole_pitches(npp, config));
    STROVANE_TRY_VOID(check_and_scale_nodes(artifact.mesh, config));
    SolveContext ctx;
    // The context holds the one copy of the mesh; the artifact keeps its
    // per-triangle lists and contract.
    ctx.mesh = std::move(artifact.mesh);
    artifact.mesh = mesh::TriMesh{};
    ctx.n_pole_pitches = npp;

    STROVANE_TRY(ctx.airgap_band, checked_airgap_band(ctx.mesh.info, config));
    STROVANE_TRY_VOID(check_rotor_fits_mesh(config, machine, ctx.mesh));
    STROVANE_TRY_VOID(check_stator_fits_mesh(config, ctx.mesh.info));
    STROVANE_TRY_VOID(mesh_metadata::check_mesh_describes_machine(config, ctx.mesh));
    ctx.element_centroids = element_centroids(ctx.mesh);

    STROVANE_TRY(ResolvedOperatingPoint resolved, resolve_operating_point(config));
    for (const auto& line : operating_point_lines(resolved.summary)) stdio::stderr_line(line);
    STROVANE_TRY(ctx.slot_areas_mm2, normalising_slot_areas(ctx, artifact, config, machine));

    ctx.config_summary = config_summary(config, resolved.summary);
    ctx.phase_current_peak_a = resolved.phase_current_peak_a;
    ctx.source_current_angle_deg = resolved.summary.resolved_current_angle_deg;
    ctx.rated_speed_rpm = resolved.rated_speed_rpm;
    ctx.operating_point = std::move(resolved.summary);
    // The element region ids name contract regions: without a contract
    // nothing reads them once the lengths are checked (32 bytes a triangle).
    if (!artifact.physics_contract) artifact.element_region_ids.reset();
    ctx.artifact = std::move(artifact);
    return ctx;
}

}  // namespace strovane::solve::context
