// The selection on a 10-pole 12-slot machine whose gap holds one element
// ring on either side of mid-gap, 0.5-degree cells: 12 elements per cogging
// period. Its cogging torque is a small remainder of the gap field that the
// A_z contour's smooth field does not carry: the contour and the whole-gap
// Arkkio torque part, and the Arkkio torque is reported with a warning. The
// loaded torque on the same mesh: the two agree and the contour stays.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/number_format.hpp"
#include "solve/drivers/single.hpp"
#include "support/env_guard.hpp"
#include "support/polar_motor.hpp"

namespace strovane {
namespace {

// The polar mesh's quads are all cut along the same diagonal; `alternate`
// cuts every other one along the other, so the gap does not lean one way.
void cut_quads(mesh::TriMesh& m, uint64_t cells, bool alternate) {
    if (!alternate) return;
    for (size_t q = 0; 2 * q + 1 < m.triangles.size(); ++q) {
        if ((q / cells + q % cells) % 2 == 0) continue;
        const auto t0 = m.triangles[2 * q];      // a b c
        const auto t1 = m.triangles[2 * q + 1];  // a c d
        m.triangles[2 * q] = {t0[0], t0[1], t1[2]};
        m.triangles[2 * q + 1] = {t0[1], t0[2], t1[2]};
    }
}

struct TenPoleRun {
    postprocess::summary::FieldSummary s;
    std::string err;
};

TenPoleRun solve_ten_pole(double amplitude_a, bool alternate) {
    motor::MotorConfig config = testing::polar_motor_config();
    config.rotor.pole_count = 10;
    config.rotor.magnet_width_mm = 8.0;  // the mesh's magnet embrace
    config.winding.type = "concentrated";
    config.winding.layers = 2;
    motor::SolveParams sp;
    sp.current_amplitude_a = amplitude_a;
    config.solve_params = sp;
    testing::PolarMotorOptions o;
    o.n_pole_pitches = 10;
    o.pole_count = 10;
    o.cells_per_circle = 720;
    auto artifact = testing::polar_motor_artifact(o);
    cut_quads(artifact.mesh, o.cells_per_circle, alternate);
    ::testing::internal::CaptureStderr();
    auto r = solve::run_magnetostatic_solve_at_angle_with_mesh(config, artifact, 1.5 * 3.141592653589793 / 180.0);
    TenPoleRun out{{}, ::testing::internal::GetCapturedStderr()};
    EXPECT_TRUE(r) << r.error();
    if (r) out.s = r->results;
    return out;
}

TEST(CoarseGapSelection, TenPoleTwelveSlotMachine) {
    testing::EnvGuard env;
    env.set("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL", "1000");
    for (const char* n : {"STROVANE_CONTOUR_TORQUE_GUARD", "STROVANE_WEIGHTED_STRESS_PRIMARY",
                          "STROVANE_ROBUST_CONTOUR_PRIMARY", "STROVANE_FAST_ARKKIO_ONLY", "STROVANE_CONTOUR_SAMPLES"})
        env.unset(n);
    const char* kWarning = "strovane: warning: the A_z contour torque differs from the whole-gap Arkkio torque by ";
    struct Case {
        const char* name;
        double amplitude_a;
        bool alternate;
        const char* label;
        const char* reason_part;  // nullptr: the plain contour reason
    };
    const Case cases[] = {
        {"cogging", 0.0, true, "arkkio", "; A_z contour differs from the whole-gap Arkkio torque by "},
        {"loaded, the same mesh", 30.0, true, "az", nullptr},
        // Element B of a gap that leans one way carries a bias of that sign:
        // here the Arkkio torque is ten times the cogging torque.
        {"cogging, every quad cut one way", 0.0, false, "az", "but the air-gap triangles lean one way (handedness "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TenPoleRun r = solve_ten_pole(c.amplitude_a, c.alternate);
        const auto& s = r.s;
        ASSERT_TRUE(s.torque_contour_az_nm.has_value());
        const double az = *s.torque_contour_az_nm, ark = s.torque_arkkio_nm;
        EXPECT_EQ(s.torque_contour_selection, c.label);
        EXPECT_EQ(s.torque_nm, c.label == std::string("arkkio") ? ark : az);
        EXPECT_EQ(s.torque_contour_nm, s.torque_nm);
        EXPECT_EQ(s.torque_contour_debug.scaled_torque_nm, az);  // the standard contour's record
        EXPECT_EQ(s.torque_contour_selection_reason.rfind("A_z contour guard disabled; diagnostic split only (", 0),
                  0u);
        if (c.reason_part) {
            EXPECT_GT(std::fabs(az - ark), 0.02 * std::fabs(ark));
            EXPECT_NE(s.torque_contour_selection_reason.find(c.reason_part), std::string::npos)
                << s.torque_contour_selection_reason;
        } else {
            EXPECT_LT(std::fabs(az - ark), 0.02 * std::fabs(ark));
            EXPECT_EQ(s.torque_contour_selection_reason.find("Arkkio"), std::string::npos)
                << s.torque_contour_selection_reason;
        }
        const size_t w = r.err.find(kWarning);
        if (c.label == std::string("arkkio")) {
            ASSERT_NE(w, std::string::npos) << r.err;
            const std::string line = r.err.substr(w, r.err.find('\n', w) - w);
            EXPECT_NE(
                line.find("az=" + number_format::fmt_e(az, 6) + " Nm, arkkio=" + number_format::fmt_e(ark, 6) + " Nm"),
                std::string::npos)
                << line;
            EXPECT_EQ(r.err.find(kWarning, w + 1), std::string::npos);  // one line
        } else {
            EXPECT_EQ(w, std::string::npos) << r.err;
        }
    }
}

}  // namespace
}  // namespace strovane
