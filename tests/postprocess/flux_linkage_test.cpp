// Phase and slot flux linkage on a slotted annulus with an assigned A_z.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "annulus_fixture.hpp"
#include "postprocess/summary/flux_linkage.hpp"
#include "support/env_guard.hpp"

namespace strovane::postprocess::summary {
namespace {

using mesh::Region;
using strovane::testing::EnvGuard;

constexpr uint32_t kSlots = 12;
constexpr uint32_t kPoles = 4;

// Air gap | slot-winding ring | yoke over `span_deg`, 8 angular divisions per slot.
mesh::TriMesh slotted(double span_deg, uint32_t npp) {
    strovane::testing::AnnulusSpec spec;
    spec.ring_radii_m = {0.020, 0.021, 0.024, 0.027, 0.030};
    spec.layer_regions = {Region::Airgap, Region::SlotWinding, Region::SlotWinding, Region::StatorYoke};
    spec.span_deg = span_deg;
    spec.divisions = static_cast<uint64_t>(std::lround(span_deg / 360.0 * 96.0));
    spec.n_pole_pitches = npp;
    // Slot boundaries (15 degrees past each centre) fall on division lines,
    // so no centroid is a tie between two slots.
    return strovane::testing::make_annulus(spec);
}

// A two-pole-pair magnet-like field plus an offset.
std::vector<double> field(const mesh::TriMesh& m, double offset) {
    return strovane::testing::nodal_values(m, [&](double x, double y) {
        const double r = std::hypot(x, y), th = std::atan2(y, x);
        return 0.01 * r * std::cos(2.0 * th - 0.4) + offset;
    });
}

struct Winding {
    const char* type = "concentrated";
    uint32_t turns = 10;
    uint32_t layers = 1;
    uint32_t paths = 1;
    std::optional<uint32_t> span;
};

FluxLinkageResult run(const mesh::TriMesh& m, const std::vector<double>& az, const Winding& w, double stack_mm = 40.0) {
    EnvGuard g;
    g.unset("VOLNIX_STROVANE_FIELD_DIAGNOSTICS");
    g.unset("STROVANE_FIELD_DIAGNOSTICS");
    const sources::WindingLayout layout{.type = w.type,
                                        .slot_count = kSlots,
                                        .pole_count = kPoles,
                                        .turns_per_coil = w.turns,
                                        .layers = w.layers,
                                        .coil_span = w.span,
                                        .parallel_paths = w.paths};
    return compute_flux_linkage(m, az, strovane::testing::centroids(m), stack_mm, layout);
}

void expect_phase_sums(const FluxLinkageResult& r) {
    std::array<double, 3> sums{};
    for (const auto& e : r.contributions) sums[e.phase == "A" ? 0 : e.phase == "B" ? 1 : 2] += e.contribution_wb;
    for (size_t p = 0; p < 3; ++p) EXPECT_EQ(sums[p], r.phase_wb[p]) << p;
}

TEST(FluxLinkage, ConcentratedSingleLayerInvariants) {
    const mesh::TriMesh m = slotted(360.0, 4);
    const auto az = field(m, 0.0);
    const Winding w;
    const auto r = run(m, az, w);
    ASSERT_EQ(r.contributions.size(), kSlots);
    expect_phase_sums(r);
    EXPECT_GT(std::fabs(r.phase_wb[0]), 1e-6);
    for (size_t k = 0; k < kSlots; ++k) {
        const auto& e = r.contributions[k];
        EXPECT_EQ(e.slot_index_modeled, k);
        EXPECT_EQ(e.slot_index_global, k);
        EXPECT_EQ(e.center_angle_mech_deg, static_cast<double>(k) * 30.0);
        EXPECT_EQ(e.az_reference_wb_per_m, r.az_reference_wb_per_m);
        EXPECT_EQ(e.az_effective_wb_per_m, e.az_avg_wb_per_m - e.az_reference_wb_per_m);
        EXPECT_EQ(e.turns_per_coil, 10u);
        EXPECT_NEAR(e.slot_area_m2, 8.0 * 0.5 * std::sin(std::numbers::pi / 48.0) * (0.027 * 0.027 - 0.021 * 0.021),
                    1e-15);
        // Half a coil side per slot (single-layer concentrated), one path, whole machine.
        EXPECT_NEAR(e.contribution_wb, (e.direction == "in" ? 1.0 : -1.0) * 0.5 * 10.0 * 0.04 * e.az_effective_wb_per_m,
                    1e-15);
    }
    // Belts A+, C-, B+, A-, ... of the electrical angle 60 k degrees.
    EXPECT_EQ(r.contributions[0].phase, "A");
    EXPECT_EQ(r.contributions[0].direction, "in");
    EXPECT_EQ(r.contributions[1].phase, "C");
    EXPECT_EQ(r.contributions[1].direction, "out");
    EXPECT_EQ(r.contributions[3].phase, "A");
    EXPECT_EQ(r.contributions[3].direction, "out");

    // A uniform A_z offset cancels through the reference.
    const auto shifted = run(m, field(m, 0.05), w);
    EXPECT_NEAR(shifted.az_reference_wb_per_m, r.az_reference_wb_per_m + 0.05, 1e-12);
    for (size_t p = 0; p < 3; ++p) EXPECT_NEAR(shifted.phase_wb[p], r.phase_wb[p], 1e-12);

    // Linear in stack length and turns, inverse in parallel paths.
    Winding w2 = w;
    w2.turns = 20;
    Winding w3 = w;
    w3.paths = 2;
    const auto longer = run(m, az, w, 80.0);
    const auto more_turns = run(m, az, w2);
    const auto two_paths = run(m, az, w3);
    for (size_t p = 0; p < 3; ++p) {
        EXPECT_NEAR(longer.phase_wb[p], 2.0 * r.phase_wb[p], 1e-15);
        EXPECT_NEAR(more_turns.phase_wb[p], 2.0 * r.phase_wb[p], 1e-15);
        EXPECT_NEAR(two_paths.phase_wb[p], 0.5 * r.phase_wb[p], 1e-15);
    }
}

TEST(FluxLinkage, DistributedWithCoilSpanHasTwoLayersPerSlot) {
    const mesh::TriMesh m = slotted(360.0, 4);
    const auto az = field(m, 0.02);
    Winding full;
    full.type = "distributed";
    full.layers = 2;
    const auto one = run(m, az, full);  // no coil span: one entry per slot
    ASSERT_EQ(one.contributions.size(), kSlots);
    EXPECT_EQ(one.az_reference_wb_per_m, 0.0);
    Winding spanned = full;
    spanned.span = 2;
    const auto two = run(m, az, spanned);
    ASSERT_EQ(two.contributions.size(), 2 * kSlots);
    expect_phase_sums(two);
    for (size_t k = 0; k < kSlots; ++k) {
        const auto& a = two.contributions[2 * k];
        const auto& b = two.contributions[2 * k + 1];
        EXPECT_EQ(a.slot_index_modeled, k);
        EXPECT_EQ(b.slot_index_modeled, k);
        EXPECT_EQ(a.az_reference_wb_per_m, 0.0);
        const double whole = 10.0 * 0.04 * a.az_effective_wb_per_m;
        EXPECT_NEAR(std::fabs(a.contribution_wb), 0.5 * std::fabs(whole), 1e-15);
        EXPECT_NEAR(std::fabs(b.contribution_wb), 0.5 * std::fabs(whole), 1e-15);
    }
}

TEST(FluxLinkage, SectorModelScalesToTheWholeMachine) {
    // One pole pitch: 3 modelled slots, whole-machine scale 4 / 1. The slot
    // cut by the sector's far edge (centre 90 degrees) is modelled slot 3 mod 3 = 0.
    const mesh::TriMesh sector = slotted(90.0, 1);
    Winding w;
    w.type = "distributed";
    const auto r = run(sector, field(sector, 0.0), w);
    ASSERT_EQ(r.contributions.size(), 3u);
    expect_phase_sums(r);
    for (size_t k = 0; k < 3; ++k) {
        const auto& e = r.contributions[k];
        EXPECT_EQ(e.slot_index_modeled, k);
        EXPECT_EQ(e.slot_index_global, k);
        const double sign = e.direction == "in" ? 1.0 : -1.0;
        EXPECT_NEAR(e.contribution_wb, 4.0 * sign * 10.0 * 0.04 * e.az_effective_wb_per_m, 1e-15);
    }
    // Slot 0 holds the 0-15 degree half and the 75-90 degree half (slot 3).
    EXPECT_NEAR(r.contributions[0].slot_area_m2, r.contributions[1].slot_area_m2, 1e-15);
}

TEST(FluxLinkage, NoSlotWindingsGiveZeros) {
    mesh::TriMesh m = slotted(360.0, 4);
    for (auto& r : m.regions)
        if (r == Region::SlotWinding) r = Region::StatorTooth;
    const auto r = run(m, field(m, 0.1), Winding{});
    EXPECT_TRUE(r.contributions.empty());
    EXPECT_EQ(r.phase_wb, (std::array<double, 3>{0.0, 0.0, 0.0}));
}

}  // namespace
}  // namespace strovane::postprocess::summary
