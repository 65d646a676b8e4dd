// Every torque method against the virtual-work torque of the same discrete
// model: the example motor's 180-degree sector, drawn by Gmsh with the rotor
// at 5 degrees (tools/mesh/spm_gmsh.py --rotor-angle-deg 5, committed), linear
// steel. The co-energy is taken at 5 -+ 0.5 degrees on the same mesh with the
// rotor's nodes turned rigidly and the gap's nodes sheared linearly across
// the gap, at constant phase currents.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "../common/env_guard.hpp"
#include "motor/config.hpp"
#include "solve/drivers/single.hpp"
#include "solve/problem/types.hpp"

namespace strovane::postprocess {
namespace {

constexpr double kPi = 3.141592653589793;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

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

TEST(PostprocessVirtualWork, EveryTorqueMethodMatchesTheCoenergyDerivative) {
    testing::EnvGuard env;
    for (const char* n : {"STROVANE_CONTOUR_SAMPLES", "VOLNIX_STROVANE_CONTOUR_SAMPLES", "STROVANE_ASSERT_SYMMETRY",
                          "VOLNIX_STROVANE_ASSERT_SYMMETRY", "VOLNIX_STROVANE_FAST_ARKKIO_ONLY",
                          "STROVANE_FAST_ARKKIO_ONLY", "VOLNIX_STROVANE_WEIGHTED_STRESS_PRIMARY",
                          "STROVANE_WEIGHTED_STRESS_PRIMARY", "VOLNIX_STROVANE_WEIGHTED_STRESS_ELEMENT_B",
                          "STROVANE_WEIGHTED_STRESS_ELEMENT_B", "VOLNIX_STROVANE_WEIGHTED_STRESS_AIRGAP_ONLY",
                          "STROVANE_WEIGHTED_STRESS_AIRGAP_ONLY", "VOLNIX_STROVANE_WEIGHTED_STRESS_AZ_FIELD",
                          "STROVANE_WEIGHTED_STRESS_AZ_FIELD"})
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
    const solve::types::SolveMeshArtifact mesh = std::move(art).value();
    ASSERT_EQ(mesh.rotor_angle_mech_deg.value_or(0.0), 5.0);
    const double r_magnet = base.rotor.OD_mm / 2.0 + base.rotor.magnet_thickness_mm;
    const double r_bore = base.stator.ID_mm / 2.0;
    const double pp = base.rotor.pole_count / 2.0;
    const double gamma = base.solve_params->current_angle_deg.value_or(0.0);

    const double theta = 5.0, delta = 0.5;
    // The current angle is measured from the rotor's q-axis: it moves against
    // the rotor so that the phase currents stay the same.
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
    ASSERT_EQ(report.field_plot.regions.size(), mesh.mesh.regions.size());
    for (size_t i = 0; i < mesh.mesh.regions.size(); ++i)
        ASSERT_EQ(report.field_plot.regions[i] == mesh::Region::Magnet, mesh.mesh.regions[i] == mesh::Region::Magnet)
            << i;
    const auto& at = report.results;
    const auto minus = solve(theta - delta).results;
    const auto plus = solve(theta + delta).results;
    ASSERT_TRUE(at.phase_current_a == minus.phase_current_a && at.phase_current_a == plus.phase_current_a);
    const double t_vw = (plus.energy_functional.coenergy_j - minus.energy_functional.coenergy_j) /
                        (2.0 * delta * kPi / 180.0);
    ASSERT_GT(t_vw, 0.3);

    ASSERT_EQ(at.torque_arkkio_debug.status, "ok");
    EXPECT_NEAR(at.torque_arkkio_nm, t_vw, 0.005 * t_vw);
    ASSERT_TRUE(at.torque_weighted_stress_nm.has_value());
    EXPECT_EQ(at.torque_weighted_stress_debug->field_source, "nodal_b_centroid");
    EXPECT_NEAR(*at.torque_weighted_stress_nm, t_vw, 0.015 * t_vw);
    // On this coarse mesh the mid-gap circle runs along a ring of nodes.
    EXPECT_NEAR(at.torque_contour_nodal_b_nm, t_vw, 0.05 * t_vw);
    // The area Maxwell stress is no torque: an order of magnitude below.
    EXPECT_LT(std::fabs(at.torque_area_mst_nm), 0.1 * t_vw);
}

}  // namespace
}  // namespace strovane::postprocess
