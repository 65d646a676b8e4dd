// The smallest sector of a machine against its full model, for pole/slot
// counts whose sector is periodic (an even number of pole pitches) or
// anti-periodic (odd). The polar mesh of the sector is a piece of the full
// one, and the full mesh repeats itself every sector span, so both models
// solve the same discrete field: the sector's loaded torque, flux linkages
// and back EMF must equal the full model's, up to the penalty coupling of
// the sector edges. The slot cut by the sector edges is where a sector goes
// wrong: on an anti-periodic sector its far half is the image of slot 0
// with the opposite current and the opposite flux linkage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "polar_fixture.hpp"
#include "solve/drivers/sweep.hpp"
#include "support/env_guard.hpp"

namespace strovane::solve {
namespace {

struct SectorCase {
    const char* name;
    uint32_t poles;
    uint32_t slots;
    uint32_t sector_pole_pitches;  // the smallest sector spanning whole slots
    const char* winding;
    uint32_t layers;
    uint64_t cells_per_circle;  // divides the sector span and the slot pitch
};

std::string case_name(const ::testing::TestParamInfo<SectorCase>& info) { return info.param.name; }

motor::MotorConfig sector_case_config(const SectorCase& c) {
    return testing::polar_fixture_machine(c.poles, c.slots, c.winding, c.layers);
}

types::SolveMeshArtifact sector_case_artifact(const SectorCase& c, uint32_t n_pole_pitches) {
    testing::PolarMotorOptions o;
    o.n_pole_pitches = n_pole_pitches;
    o.gmsh = true;  // slot areas measured on the mesh: the cut slot's two halves make one slot
    o.cells_per_circle = c.cells_per_circle;
    o.pole_count = c.poles;
    o.slot_count = c.slots;
    return testing::polar_motor_artifact(o);
}

// Largest magnitude of a series (at least a tiny floor).
double scale_of(const std::vector<double>& v) {
    double s = 1e-30;
    for (double x : v) s = std::max(s, std::fabs(x));
    return s;
}

class SmallestSector : public ::testing::TestWithParam<SectorCase> {
protected:
    void SetUp() override {
        for (const char* n :
             {"STROVANE_NONLINEAR_MAX_ITER", "STROVANE_NONLINEAR_TOL", "STROVANE_NONLINEAR_SOLVER",
              "STROVANE_LINEAR_SOLVER", "VOLNIX_STROVANE_MAGNET_SUBELEMENT", "VOLNIX_STROVANE_LINEAR_STEEL_MU_REL",
              "STROVANE_SWEEP_SEXTANT", "VOLNIX_STROVANE_STREAM_FIELD_FRAMES", "STROVANE_ASSERT_SYMMETRY",
              "VOLNIX_STROVANE_ASSERT_SYMMETRY"})
            env.unset(n);
    }
    testing::EnvGuard env;
};

// A sweep of three positions over 50 electrical degrees from rotor angle 0
// (steps of 16.7, so two positions of no symmetry), loaded and at no load,
// saturable steel: the loaded Arkkio torque, the loaded flux linkages and
// the back EMF of sector and full model within 0.2 % of each series'
// largest value.
TEST_P(SmallestSector, GivesTheFullModelsTorqueFluxLinkageAndBackEmf) {
    const SectorCase& c = GetParam();
    const motor::MotorConfig config = sector_case_config(c);
    ::testing::internal::CaptureStderr();
    auto full = run_rotor_sweep_with_mesh_and_workers(config, 3, 50.0, 1, sector_case_artifact(c, c.poles));
    auto sector =
        run_rotor_sweep_with_mesh_and_workers(config, 3, 50.0, 1, sector_case_artifact(c, c.sector_pole_pitches));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(full.ok()) << full.error() << err;
    ASSERT_TRUE(sector.ok()) << sector.error() << err;
    const auto& f = full->sweep;
    const auto& s = sector->sweep;
    const auto same = [](const char* what, const std::vector<double>& a, const std::vector<double>& b) {
        ASSERT_EQ(a.size(), 3u) << what;
        ASSERT_EQ(b.size(), 3u) << what;
        const double tol = 2e-3 * scale_of(a);
        for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(b[i], a[i], tol) << what << " at position " << i;
    };
    // A loaded machine: a torque and linkages far from 0.
    ASSERT_GT(scale_of(f.torque_arkkio_nm), 1e-3);
    same("torque_arkkio_nm", f.torque_arkkio_nm, s.torque_arkkio_nm);
    same("loaded_flux_linkage_a_wb", f.loaded_flux_linkage_a_wb, s.loaded_flux_linkage_a_wb);
    same("loaded_flux_linkage_b_wb", f.loaded_flux_linkage_b_wb, s.loaded_flux_linkage_b_wb);
    same("loaded_flux_linkage_c_wb", f.loaded_flux_linkage_c_wb, s.loaded_flux_linkage_c_wb);
    same("no_load_back_emf_a_v", f.metrics.no_load_back_emf_v.a, s.metrics.no_load_back_emf_v.a);
    same("no_load_back_emf_b_v", f.metrics.no_load_back_emf_v.b, s.metrics.no_load_back_emf_v.b);
    same("no_load_back_emf_c_v", f.metrics.no_load_back_emf_v.c, s.metrics.no_load_back_emf_v.c);
    same("loaded_back_emf_a_v", f.metrics.loaded_back_emf_v.a, s.metrics.loaded_back_emf_v.a);
}

INSTANTIATE_TEST_SUITE_P(PoleSlotCounts, SmallestSector,
                         ::testing::Values(SectorCase{"p4s12_periodic", 4, 12, 2, "distributed", 1, 96},
                                           SectorCase{"p4s12_one_pole_pitch", 4, 12, 1, "distributed", 1, 96},
                                           SectorCase{"p8s12_periodic", 8, 12, 2, "concentrated", 2, 96},
                                           SectorCase{"p16s18_periodic", 16, 18, 8, "concentrated", 2, 144},
                                           SectorCase{"p10s12_anti_periodic", 10, 12, 5, "concentrated", 2, 96},
                                           SectorCase{"p10s12_single_layer_anti_periodic", 10, 12, 5, "concentrated", 1,
                                                      96},
                                           SectorCase{"p14s12_anti_periodic", 14, 12, 7, "concentrated", 2, 96},
                                           SectorCase{"p20s24_anti_periodic", 20, 24, 5, "concentrated", 2, 96}),
                         case_name);

}  // namespace
}  // namespace strovane::solve
