/*
 * Draws a motor cross-section as rings of quadrilateral cells, each cut into two triangles, and
 * tags every cell by its centre. Nodes are laid out ring by ring with a fixed number of columns,
 * and the triangles, boundary nodes and sector pairs all rely on that numbering. The artifact
 * wraps the mesh together with the rotor angle used to tag it.
 */
#include "polar_motor.hpp"

#include <cmath>
#include <vector>

namespace strovane::testing {
namespace {

constexpr double kPi = 3.141592653589793;

// Angle of a cell centre from the nearest multiple of `pitch` degrees.
double offset_from_axis(double centre_deg, double pitch) {
    // For a pitch of 90, a centre at 88.125 gives u = 0.979, which rounds to 1 and leaves an
    // offset of 1.875 degrees. Negative angles work too, as a turned rotor needs.
    const double u = centre_deg / pitch;
    return std::fabs(u - std::round(u)) * pitch;
}

}  // namespace

motor::MotorConfig polar_motor_config() {
    // These dimensions match the radii of the mesh: rotor 29 / 2 + 1.5 = 16 mm, bore 34 / 2 = 17
    // mm, outside 60 / 2 = 30 mm, and a 4 mm yoke starting at 26 mm. Change them together.
    motor::MotorConfig c;
    c.schema_version = "1.0";
    c.topology = "spm";
    c.stator.OD_mm = 60.0;
    c.stator.ID_mm = 34.0;
    c.stator.slot_count = 12;
    c.stator.stack_length_mm = 20.0;
    c.stator.slot_opening_mm = 2.0;
    c.stator.tooth_width_mm = 4.5;
    c.stator.yoke_thickness_mm = 4.0;
    c.rotor.OD_mm = 29.0;
    c.rotor.magnet_thickness_mm = 1.5;
    c.rotor.magnet_width_mm = 20.0;
    c.rotor.pole_count = 4;
    c.winding.type = "distributed";
    c.winding.turns_per_coil = 20;
    c.winding.layers = 1;
    c.winding.parallel_paths = 1;
    c.materials.stator_steel = "M350-50A";
    c.materials.rotor_steel = "M350-50A";
    c.materials.magnet_grade = "N42";
    c.materials.conductor = "copper";
    return c;
}

mesh::TriMesh polar_motor_mesh(const PolarMotorOptions& o) {
    const std::vector<double> bands = {5.0, 10.0, 14.5, 16.0, 16.5, 17.0, 21.5, 26.0, 28.0, 30.0};
    std::vector<double> radii;
    // Each band adds its inner radius and its subdivisions but not its outer one, which the next
    // band supplies, so no ring is doubled. The last radius is added after the loop.
    for (size_t b = 0; b + 1 < bands.size(); ++b)
        for (size_t k = 0; k < o.rings_per_band; ++k)
            radii.push_back(bands[b] +
                            (bands[b + 1] - bands[b]) * static_cast<double>(k) / static_cast<double>(o.rings_per_band));
    radii.push_back(bands.back());
    const double cell_deg = 360.0 / static_cast<double>(o.cells_per_circle);
    const double pole_pitch = 360.0 / static_cast<double>(o.pole_count);
    const double slot_pitch = 360.0 / static_cast<double>(o.slot_count);
    const double span = pole_pitch * o.n_pole_pitches;
    const bool full = o.n_pole_pitches >= o.pole_count;
    const uint64_t cells = static_cast<uint64_t>(std::llround(span / cell_deg));
    // A full circle reuses column 0 as its closing edge; a sector needs one more column for its
    // far edge. With 96 cells per circle, four poles give 96 columns, while one pole of four gives
    // 24 cells and 25 columns.
    const uint64_t cols = full ? cells : cells + 1;  // node columns per ring
    mesh::TriMesh m;
    for (double r : radii)
        for (uint64_t j = 0; j < cols; ++j) {
            const double a = static_cast<double>(j) * cell_deg * kPi / 180.0;
            m.nodes.push_back({r * std::cos(a), r * std::sin(a)});
        }
    auto node = [&](size_t ring, uint64_t j) { return ring * cols + (j % cols); };
    for (size_t ring = 0; ring + 1 < radii.size(); ++ring) {
        // The middle of a ring lies strictly inside its band, so rounding in the radii cannot move
        // a cell across a band edge.
        const double r_mid = 0.5 * (radii[ring] + radii[ring + 1]);
        for (uint64_t j = 0; j < cells; ++j) {
            // With the default 3.75-degree cells, centres at 1.875 and 5.625 degrees fall inside
            // the 7.5-degree slot window and 9.375 falls outside.
            const double centre = (static_cast<double>(j) + 0.5) * cell_deg;
            mesh::Region region;
            if (r_mid < 14.5) region = mesh::Region::RotorCore;
            else if (r_mid < 16.0) {
                // Only the magnet ring depends on the rotor angle; the stator bands are tagged
                // from the unturned centre.
                const double rotor_centre = centre - o.rotor_angle_deg;
                if (offset_from_axis(rotor_centre, pole_pitch) <= pole_pitch * (37.5 / 90.0))
                    region = mesh::Region::Magnet;
                else if (o.inset_core &&
                         offset_from_axis(rotor_centre - 0.5 * pole_pitch, pole_pitch) <= pole_pitch / 24.0)
                    region = mesh::Region::RotorCore;
                else region = mesh::Region::Airgap;
            } else if (r_mid < 17.0) region = mesh::Region::Airgap;
            else if (r_mid < 26.0)
                region = (o.slots && offset_from_axis(centre, slot_pitch) <= 0.25 * slot_pitch)
                             ? mesh::Region::SlotWinding
                             : mesh::Region::StatorTooth;
            else region = mesh::Region::StatorYoke;
            // Both triangles share the diagonal a-c and take the cell's region, pushed twice to
            // keep regions parallel to triangles.
            const uint64_t a = node(ring, j), b = node(ring, j + 1), c = node(ring + 1, j + 1), d = node(ring + 1, j);
            m.triangles.push_back({a, b, c});
            m.triangles.push_back({a, c, d});
            m.regions.push_back(region);
            m.regions.push_back(region);
        }
    }
    const size_t outer = radii.size() - 1;
    for (uint64_t j = 0; j < cols; ++j) m.boundary_nodes.push_back(node(outer, j));
    if (!full)
        for (size_t ring = 0; ring < radii.size(); ++ring)
            m.sector_edge_pairs.push_back({node(ring, 0), node(ring, cells)});
    auto& info = m.info;
    info.num_nodes = m.nodes.size();
    info.num_triangles = m.triangles.size();
    info.pole_pitch_deg = pole_pitch;
    info.n_pole_pitches = o.n_pole_pitches;
    info.total_span_deg = span;
    info.angular_divisions = cells;
    info.radial_rings = 2 * o.rings_per_band;  // rings across the air gap
    info.mesh_density = "normal";
    info.airgap_inner_radius_mm = 16.0;
    info.airgap_outer_radius_mm = 17.0;
    if (o.gmsh) info.mesh_source = mesh::MeshSource::Gmsh;
    info.magnet_outer_radius_mm = 16.0;
    // Magnet width over the arc of one pole at the mid-magnet radius (14.5 + 16) / 2 = 15.25 mm:
    // 20 / 23.95 = 0.835, close to the 2 x 5/12 = 0.833 that the tagging window spans.
    info.magnet_embrace = 20.0 / (15.25 * kPi / 2.0);
    info.stator_inner_radius_mm = 17.0;
    info.stator_slot_outer_radius_mm = 26.0;
    info.stator_outer_radius_mm = 30.0;
    return m;
}

solve::types::SolveMeshArtifact polar_motor_artifact(const PolarMotorOptions& o) {
    solve::types::SolveMeshArtifact a;
    a.mesh = polar_motor_mesh(o);
    a.rotor_angle_mech_deg = o.rotor_angle_deg;
    return a;
}

}  // namespace strovane::testing
