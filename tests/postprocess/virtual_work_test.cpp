// Every torque method against the virtual-work torque of the same discrete
// model: the example motor's 180-degree sector, drawn by Gmsh with the rotor
// at 5 degrees (tools/mesh/spm_gmsh.py --rotor-angle-deg 5, size factor 1,
// three element layers across the gap, committed), and the full model made of
// two copies of it, linear steel. The co-energy is taken at 5 -+ 0.5 degrees
// on the same mesh with the rotor's nodes turned rigidly and the gap's nodes
// sheared linearly across the gap, at constant phase currents.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "motor/config.hpp"
#include "solve/drivers/single.hpp"
#include "solve/problem/types.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"

namespace strovane::postprocess {
namespace {

using strovane::testing::read_file;

constexpr double kPi = 3.141592653589793;

// The artifact with the rotor (r <= r_magnet) turned by `delta` radians and
// the gap's nodes by delta (r_bore - r) / (r_bore - r_magnet); coordinates in mm.
solve::types::SolveMeshArtifact turned(solve::types::SolveMeshArtifact a, double delta, double r_magnet,
                                       double r_bore) {
    for (auto& p : a.mesh.nodes) {
        const double r = std::hypot(p[0], p[1]);
        if (r >= r_bore) continue;
        const double f = r <= r_magnet ? 1.0 : (r_bore - r) / (r_bore - r_magnet);
        const double c = std::cos(delta * f), s = std::sin(delta * f);
        p = {c * p[0] - s * p[1], s * p[0] + c * p[1]};
    }
    return a;
}

// The full model of a two-pole-pitch sector: the sector and its copy turned
// by 180 degrees (exact in floating point), the copy's edge nodes merged with
// their sector-edge partners.
solve::types::SolveMeshArtifact doubled(const solve::types::SolveMeshArtifact& a) {
    solve::types::SolveMeshArtifact out = a;
    mesh::TriMesh& m = out.mesh;
    const size_t n = a.mesh.nodes.size();
    std::map<uint64_t, uint64_t> merged;  // copy of node -> the node it lands on
    for (const auto& pr : a.mesh.sector_edge_pairs) {
        merged[pr[0]] = pr[1];
        merged[pr[1]] = pr[0];
    }
    std::vector<uint64_t> copy(n);
    for (size_t i = 0; i < n; ++i) {
        if (auto it = merged.find(i); it != merged.end()) {
            copy[i] = it->second;
            continue;
        }
        copy[i] = m.nodes.size();
        m.nodes.push_back({-a.mesh.nodes[i][0], -a.mesh.nodes[i][1]});
    }
    for (const auto& t : a.mesh.triangles) m.triangles.push_back({copy[t[0]], copy[t[1]], copy[t[2]]});
    m.regions.insert(m.regions.end(), a.mesh.regions.begin(), a.mesh.regions.end());
    for (uint64_t b : a.mesh.boundary_nodes) m.boundary_nodes.push_back(copy[b]);
    m.sector_edge_pairs.clear();
    m.info.n_pole_pitches = 2 * a.mesh.info.n_pole_pitches;
    m.info.total_span_deg = 2.0 * a.mesh.info.total_span_deg;
    m.info.angular_divisions = 2 * a.mesh.info.angular_divisions;
    m.info.num_nodes = m.nodes.size();
    m.info.num_triangles = m.triangles.size();
    return out;
}

// Edges used by one triangle only, outside the rotor bore and the stator's
// outer circle: the seams of a doubled mesh that did not close.
size_t open_seam_edges(const mesh::TriMesh& m, double r_in_mm, double r_out_mm) {
    std::map<std::pair<uint64_t, uint64_t>, int> uses;
    for (const auto& t : m.triangles)
        for (size_t k = 0; k < 3; ++k) ++uses[std::minmax(t[k], t[(k + 1) % 3])];
    size_t open = 0;
    for (const auto& [e, count] : uses) {
        if (count != 1) continue;
        const double ra = std::hypot(m.nodes[e.first][0], m.nodes[e.first][1]);
        const double rb = std::hypot(m.nodes[e.second][0], m.nodes[e.second][1]);
        const bool rim = (std::fabs(ra - r_in_mm) < 1e-6 && std::fabs(rb - r_in_mm) < 1e-6) ||
                         (std::fabs(ra - r_out_mm) < 1e-6 && std::fabs(rb - r_out_mm) < 1e-6);
        if (!rim) ++open;
    }
    return open;
}

struct ModelTorques {
    double t_vw = 0.0;
    double arkkio = 0.0;
    double contour_nodal_b = 0.0;
    std::optional<double> contour_az;
    double weighted_stress = 0.0;
};

TEST(PostprocessVirtualWork, EveryTorqueMethodMatchesTheCoenergyDerivativeOnTheSectorAndTheFullModel) {
    testing::EnvGuard env;
    for (const char* n :
         {"STROVANE_CONTOUR_SAMPLES", "VOLNIX_STROVANE_CONTOUR_SAMPLES", "STROVANE_ASSERT_SYMMETRY",
          "VOLNIX_STROVANE_ASSERT_SYMMETRY", "VOLNIX_STROVANE_FAST_ARKKIO_ONLY", "STROVANE_FAST_ARKKIO_ONLY",
          "VOLNIX_STROVANE_WEIGHTED_STRESS_PRIMARY", "STROVANE_WEIGHTED_STRESS_PRIMARY",
          "VOLNIX_STROVANE_WEIGHTED_STRESS_ELEMENT_B", "STROVANE_WEIGHTED_STRESS_ELEMENT_B",
          "VOLNIX_STROVANE_WEIGHTED_STRESS_AIRGAP_ONLY", "STROVANE_WEIGHTED_STRESS_AIRGAP_ONLY",
          "VOLNIX_STROVANE_WEIGHTED_STRESS_AZ_FIELD", "STROVANE_WEIGHTED_STRESS_AZ_FIELD",
          "STROVANE_CONTOUR_SAMPLE_OFFSET", "VOLNIX_STROVANE_CONTOUR_SAMPLE_OFFSET"})
        env.unset(n);
    env.set("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL", "1000");
    env.set("VOLNIX_STROVANE_WEIGHTED_STRESS_TORQUE", "1");

    auto cfg = motor::read_motor_config_document(
        read_file(std::string(STROVANE_SOURCE_DIR) + "/schemas/v1/examples/spm_4p12s_drone.json"));
    ASSERT_TRUE(cfg.ok());
    auto art = solve::types::read_solve_mesh_artifact_document(
        read_file(std::string(STROVANE_TEST_DATA) + "/torque/spm_4p12s_sector_rotor_5deg.json"));
    ASSERT_TRUE(art.ok());
    const motor::MotorConfig base = std::move(cfg).value();
    const solve::types::SolveMeshArtifact sector = std::move(art).value();
    ASSERT_EQ(sector.rotor_angle_mech_deg.value_or(0.0), 5.0);
    ASSERT_EQ(sector.mesh.info.n_pole_pitches, 2u);
    const solve::types::SolveMeshArtifact full = doubled(sector);
    ASSERT_EQ(open_seam_edges(full.mesh, base.rotor.ID_mm.value_or(0.0) / 2.0, base.stator.OD_mm / 2.0), 0u);
    const double r_magnet = base.rotor.OD_mm / 2.0 + base.rotor.magnet_thickness_mm;
    const double r_bore = base.stator.ID_mm / 2.0;
    const double pp = base.rotor.pole_count / 2.0;
    const double gamma = base.solve_params->current_angle_deg.value_or(0.0);
    const double theta = 5.0, delta = 0.5;

    auto run = [&](const solve::types::SolveMeshArtifact& mesh) {
        // The current angle is measured from the rotor's q-axis: it moves
        // against the rotor so that the phase currents stay the same.
        auto solve = [&](double angle_deg) {
            motor::MotorConfig c = base;
            c.solve_params->current_angle_deg = gamma + pp * (theta - angle_deg);
            auto a = turned(mesh, (angle_deg - theta) * kPi / 180.0, r_magnet, r_bore);
            a.rotor_angle_mech_deg = angle_deg;
            ::testing::internal::CaptureStderr();
            auto r = solve::run_magnetostatic_solve_at_angle_with_mesh(c, std::move(a), angle_deg * kPi / 180.0);
            ::testing::internal::GetCapturedStderr();
            EXPECT_TRUE(r.ok()) << r.error();
            return std::move(r).value();
        };
        const auto report = solve(theta);
        // Solved at the angle it was drawn at, the retagged magnet ring is the mesh's.
        EXPECT_EQ(report.field_plot.regions.size(), mesh.mesh.regions.size());
        for (size_t i = 0; i < mesh.mesh.regions.size() && i < report.field_plot.regions.size(); ++i)
            EXPECT_EQ(report.field_plot.regions[i] == mesh::Region::Magnet,
                      mesh.mesh.regions[i] == mesh::Region::Magnet)
                << i;
        const auto& at = report.results;
        const auto minus = solve(theta - delta).results;
        const auto plus = solve(theta + delta).results;
        EXPECT_TRUE(at.phase_current_a == minus.phase_current_a && at.phase_current_a == plus.phase_current_a);
        ModelTorques t;
        t.t_vw = (plus.energy_functional.coenergy_j - minus.energy_functional.coenergy_j) / (2.0 * delta * kPi / 180.0);
        EXPECT_EQ(at.torque_arkkio_debug.status, "ok");
        t.arkkio = at.torque_arkkio_nm;
        t.contour_nodal_b = at.torque_contour_nodal_b_nm;
        t.contour_az = at.torque_contour_az_nm;
        EXPECT_TRUE(at.torque_weighted_stress_nm.has_value());
        if (at.torque_weighted_stress_debug) {
            EXPECT_EQ(at.torque_weighted_stress_debug->field_source, "nodal_b_centroid");
        }
        t.weighted_stress = at.torque_weighted_stress_nm.value_or(0.0);
        // The area Maxwell stress is no torque: an order of magnitude below.
        EXPECT_LT(std::fabs(at.torque_area_mst_nm), 0.1 * t.t_vw);
        return t;
    };
    const ModelTorques s = run(sector);
    const ModelTorques f = run(full);
    ASSERT_GT(s.t_vw, 0.3);
    // One discrete model, two ways of cutting it.
    EXPECT_NEAR(f.t_vw, s.t_vw, 1e-3 * s.t_vw);
    ASSERT_TRUE(f.contour_az.has_value());
    ASSERT_TRUE(s.contour_az.has_value());

    struct Method {
        const char* name;
        double sector, full, tol;  // tolerance against the virtual work, relative
    };
    // The nodal-B contour samples nodal B at mid-gap, 1.5 layers from the tooth
    // tips: an area-weighted nodal mean puts it 3-4 % low on this mesh.
    for (const Method& m : {Method{"arkkio", s.arkkio, f.arkkio, 0.005},
                            Method{"contour_nodal_b", s.contour_nodal_b, f.contour_nodal_b, 0.015},
                            Method{"weighted_stress", s.weighted_stress, f.weighted_stress, 0.015}}) {
        EXPECT_NEAR(m.sector, s.t_vw, m.tol * s.t_vw) << m.name << " sector";
        EXPECT_NEAR(m.full, f.t_vw, m.tol * f.t_vw) << m.name << " full";
        EXPECT_NEAR(m.full, m.sector, 0.01 * std::fabs(m.sector)) << m.name << " full vs sector";
    }
    EXPECT_NEAR(*f.contour_az, f.t_vw, 0.015 * f.t_vw);
    EXPECT_NEAR(*s.contour_az, s.t_vw, 0.015 * s.t_vw);
    // The sector's orders are the full circle's that its coupling allows:
    // on the same triangles the same A_z contour.
    EXPECT_NEAR(*f.contour_az, *s.contour_az, 1e-5 * *s.contour_az);
    // The nodal B of a sector-edge node takes in its partner's triangles, so
    // on the same triangles the sector's contour is the full model's, as far
    // as the penalty coupling of the sector edges lets the two fields agree
    // (a one-sided fit at the edge nodes is 1e-3 off).
    EXPECT_NEAR(f.contour_nodal_b, s.contour_nodal_b, 1e-5 * s.contour_nodal_b);
    EXPECT_NEAR(f.arkkio, s.arkkio, 1e-5 * s.arkkio);
}

}  // namespace
}  // namespace strovane::postprocess
