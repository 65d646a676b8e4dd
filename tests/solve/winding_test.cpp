// Windings on the solver's path. The winding's slot currents and its flux linkages belong to one machine:
// over a loaded sweep whose currents turn with the rotor, the mean air-gap
// torque times the speed equals the mean electrical power sum_k e_k i_k
// (e_k = d psi_k / dt), for every path count, on a distributed winding and on
// a double-layer tooth-coil winding (10 poles 9 slots). Frozen linear iron.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "polar_fixture.hpp"
#include "solve/drivers/sweep.hpp"
#include "support/env_guard.hpp"

namespace strovane::solve {
namespace {

struct Machine {
    const char* name;
    uint32_t poles, slots;
    const char* winding;
    uint32_t layers;
    uint64_t cells_per_circle;
};

motor::MotorConfig machine_config(const Machine& k, uint32_t paths) {
    motor::MotorConfig config = testing::polar_fixture_machine(k.poles, k.slots, k.winding, k.layers);
    config.winding.parallel_paths = paths;
    return config;
}

types::SolveMeshArtifact machine_artifact(const Machine& k) {
    testing::PolarMotorOptions o;
    o.n_pole_pitches = k.poles;
    o.gmsh = true;  // slot areas measured on the mesh
    o.cells_per_circle = k.cells_per_circle;
    o.pole_count = k.poles;
    o.slot_count = k.slots;
    return testing::polar_motor_artifact(o);
}

struct PowerBalance {
    double mean_torque_nm = 0.0;
    double mean_power_over_speed_nm = 0.0;        // mean of sum_k i_k d psi_k / d theta_mech
    std::vector<double> slot_amp_turns;           // first position's slot records
    std::array<std::complex<double>, 3> psi_1{};  // fundamental of each phase's linkage
};

// Periodic central differences of the linkages over the sweep's equal
// mechanical steps; the positions cover one electrical period.
PowerBalance power_balance(const types::SweepReport& r, uint32_t poles) {
    const auto& w = r.sweep;
    const size_t n = w.torque_nm.size();
    const double step_elec = 2.0 * testing::kFixturePi / static_cast<double>(n);
    const double step_mech = step_elec / (poles / 2.0);
    const std::vector<double>* psi[3] = {&w.loaded_flux_linkage_a_wb, &w.loaded_flux_linkage_b_wb,
                                         &w.loaded_flux_linkage_c_wb};
    PowerBalance b;
    for (size_t i = 0; i < n; ++i) {
        b.mean_torque_nm += w.torque_nm[i] / static_cast<double>(n);
        double p = 0.0;
        for (size_t k = 0; k < 3; ++k) {
            const double d = ((*psi[k])[(i + 1) % n] - (*psi[k])[(i + n - 1) % n]) / (2.0 * step_mech);
            p += w.slot_excitation_frames[i].phase_current_a[k] * d;
            b.psi_1[k] += (*psi[k])[i] * std::polar(2.0 / static_cast<double>(n), -step_elec * static_cast<double>(i));
        }
        b.mean_power_over_speed_nm += p / static_cast<double>(n);
    }
    for (const auto& c : w.slot_excitation_frames[0].contributions)
        b.slot_amp_turns.push_back(c.integrated_amp_turns_a);
    return b;
}

TEST(WindingPower, TorqueTimesSpeedIsTheElectricalPowerForEveryPathCount) {
    testing::EnvGuard env;
    for (const char* v :
         {"STROVANE_NONLINEAR_MAX_ITER", "STROVANE_NONLINEAR_TOL", "STROVANE_NONLINEAR_SOLVER",
          "STROVANE_LINEAR_SOLVER", "VOLNIX_STROVANE_MAGNET_SUBELEMENT", "STROVANE_SWEEP_SEXTANT",
          "VOLNIX_STROVANE_STREAM_FIELD_FRAMES", "STROVANE_ASSERT_SYMMETRY", "VOLNIX_STROVANE_ASSERT_SYMMETRY"})
        env.unset(v);
    env.set("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL", "1000");
    const Machine machines[] = {
        {"4p12s distributed", 4, 12, "distributed", 1, 96},
        {"10p9s tooth coils", 10, 9, "concentrated", 2, 360},
    };
    // Positions: no multiple of the cogging harmonics per electrical period
    // (6 and 18), so that the cogging torque averages out of the sampled mean.
    const uint64_t positions = 48;
    for (const Machine& k : machines) {
        std::vector<PowerBalance> by_paths;
        for (uint32_t paths : {1u, 2u}) {
            ::testing::internal::CaptureStderr();
            auto r = run_rotor_sweep_with_mesh_and_workers(machine_config(k, paths), positions, std::nullopt, 2,
                                                           machine_artifact(k));
            const std::string err = ::testing::internal::GetCapturedStderr();
            ASSERT_TRUE(r.ok()) << k.name << ": " << r.error() << err;
            by_paths.push_back(power_balance(*r, k.poles));
            const PowerBalance& b = by_paths.back();
            ASSERT_GT(std::fabs(b.mean_torque_nm), 0.1) << k.name;
            EXPECT_NEAR(b.mean_power_over_speed_nm, b.mean_torque_nm, 0.01 * std::fabs(b.mean_torque_nm))
                << k.name << ", " << paths << " paths";
            // A balanced three-phase set: equal fundamentals summing to zero.
            const double a1 = std::abs(b.psi_1[0]);
            EXPECT_NEAR(std::abs(b.psi_1[1]), a1, 0.01 * a1) << k.name << ", " << paths << " paths";
            EXPECT_NEAR(std::abs(b.psi_1[2]), a1, 0.01 * a1) << k.name << ", " << paths << " paths";
            EXPECT_LT(std::abs(b.psi_1[0] + b.psi_1[1] + b.psi_1[2]), 0.01 * a1) << k.name << ", " << paths;
        }
        // Two paths: each carries half the phase current, so the slots hold
        // half the ampere-turns.
        ASSERT_EQ(by_paths[0].slot_amp_turns.size(), by_paths[1].slot_amp_turns.size());
        for (size_t s = 0; s < by_paths[0].slot_amp_turns.size(); ++s)
            EXPECT_NEAR(by_paths[1].slot_amp_turns[s], 0.5 * by_paths[0].slot_amp_turns[s],
                        1e-9 * std::fabs(by_paths[0].slot_amp_turns[s]) + 1e-12)
                << k.name << " slot " << s;
    }
}

}  // namespace
}  // namespace strovane::solve
