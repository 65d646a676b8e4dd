// Field diagnostics on standard error: the blocks appear under either switch
// name, stay silent otherwise, and change no result.
#include <gtest/gtest.h>

#include <cmath>

#include "annulus_fixture.hpp"
#include "common/number_format.hpp"
#include "json/sink.hpp"
#include "postprocess/airgap.hpp"
#include "postprocess/diagnostics.hpp"
#include "postprocess/nodal_b.hpp"
#include "postprocess/summary/field_summary.hpp"
#include "postprocess/summary/flux_linkage.hpp"
#include "support/env_guard.hpp"

namespace strovane::postprocess::summary {
namespace {

using mesh::Region;
using strovane::testing::EnvGuard;

// A gap around 64.5 mm (so the A_z harmonic block has nodes) and a slot ring.
mesh::TriMesh machine() {
    // The full-circle default span closes each ring on its own first node, so the seven rings hold
    // 96 nodes each and the 64.5 mm ring supplies the 96 nodes named in the expected Fourier
    // heading.
    strovane::testing::AnnulusSpec spec;
    spec.ring_radii_m = {0.062, 0.0635, 0.0645, 0.0655, 0.067, 0.072, 0.076};
    // One region per interval between rings: rotor from 62 to 63.5 mm, three gap layers from 63.5
    // to 67 mm, winding up to 72 mm, then yoke. The 64.5 mm ring therefore has gap elements on
    // both sides.
    spec.layer_regions = {Region::RotorCore, Region::Airgap,      Region::Airgap,
                          Region::Airgap,    Region::SlotWinding, Region::StatorYoke};
    // A step of 3.75 degrees, which gives 8 divisions per slot for 12 slots and 24 per pole pitch
    // for 4 poles.
    spec.divisions = 96;
    spec.n_pole_pitches = 4;
    return strovane::testing::make_annulus(spec);
}

// The captured standard error of one run together with its flux linkage, so a test can check the
// text and compare the figures with those of another run.
struct DiagRun {
    std::string err;
    FluxLinkageResult fl;
};

// Computes the element fields before the capture starts, so err holds only what the field blocks
// and the flux linkage print. A coil span also selects two winding layers; std::nullopt gives one
// layer and no span.
DiagRun run(const mesh::TriMesh& m, const std::vector<double>& az, const char* winding, std::optional<uint32_t> span) {
    const auto ef = compute_element_fields(m, az);
    const auto c = strovane::testing::centroids(m);
    ::testing::internal::CaptureStderr();
    // The caller tests the switch for the field blocks, while compute_flux_linkage below is called
    // either way. A run with the switch off must therefore find it silent by itself.
    if (field_spectrum_diagnostics_enabled()) write_field_diagnostics(m, ef, az, c);
    DiagRun r;
    const sources::WindingLayout layout{.type = winding,
                                        .slot_count = 12,
                                        .pole_count = 4,
                                        .turns_per_coil = 10,
                                        .layers = span ? 2u : 1u,
                                        .coil_span = span};
    r.fl = compute_flux_linkage(m, az, c, 40.0, layout);
    // Ends the capture begun above; Google Test allows one standard error capture at a time, so
    // each run has to close its own before the next one starts.
    r.err = ::testing::internal::GetCapturedStderr();
    return r;
}

// Exact comparison without tolerance, since diagnostics must not alter even the last bit. The
// sizes are compared first so that the loop can index both lists; a NaN on either side counts as a
// difference.
bool same(const FluxLinkageResult& a, const FluxLinkageResult& b) {
    if (a.phase_wb != b.phase_wb || a.contributions.size() != b.contributions.size()) return false;
    for (size_t i = 0; i < a.contributions.size(); ++i)
        if (a.contributions[i].contribution_wb != b.contributions[i].contribution_wb) return false;
    return a.az_reference_wb_per_m == b.az_reference_wb_per_m;
}

// Takes a silent baseline first, then repeats the same run under each switch name and compares the
// flux linkage with that baseline.
TEST(FieldDiagnostics, SwitchWritesBlocksAndChangesNothing) {
    const mesh::TriMesh m = machine();
    // Two periods around the circle match the 4 poles. The constant 1e-3 shifts the potential
    // without adding to B, which depends only on its derivatives.
    const auto az = strovane::testing::nodal_values(
        m, [](double x, double y) { return 0.02 * std::hypot(x, y) * std::cos(2.0 * std::atan2(y, x) - 0.3) + 1e-3; });
    EnvGuard g;
    g.unset("VOLNIX_STROVANE_FIELD_DIAGNOSTICS");
    // Both names have to be cleared, because either one set in the surrounding environment would
    // break the silent baseline.
    g.unset("STROVANE_FIELD_DIAGNOSTICS");
    const DiagRun off = run(m, az, "concentrated", std::nullopt);
    EXPECT_TRUE(off.err.empty()) << off.err;

    for (const char* name : {"STROVANE_FIELD_DIAGNOSTICS", "VOLNIX_STROVANE_FIELD_DIAGNOSTICS"}) {
        SCOPED_TRACE(name);
        EnvGuard on;
        // Upper case and surrounding blanks are deliberate: the switch has to accept them as on.
        on.set(name, " YES ");
        const DiagRun r = run(m, az, "concentrated", std::nullopt);
        EXPECT_TRUE(same(r.fl, off.fl));
        // Each fragment is searched for separately, so their order is not checked. The angle
        // follows from the mesh: atan2 puts the node at 183.75 degrees at -176.25, the lowest
        // angle on the ring.
        for (const char* line : {"  A_z RADIAL PROFILE (max |A_z| by radius):\n",
                                 "    r=62.0mm: max|A_z|=",
                                 "    r=64.5mm: max|A_z|=",
                                 "  A_z FOURIER at airgap (r≈64.5mm, 96 nodes):\n",
                                 "    First 13 nodes:\n",
                                 "      θ=-176.",
                                 "    p= 1: amp=",
                                 "    p=12: amp=",
                                 " Wb/m → B_p=",
                                 "  Max |A_z| by region: rotor=",
                                 "  B-field at specific airgap elements (under magnets, r=",
                                 "    θ=10.0° (actual ",
                                 "  B_r FOURIER at airgap elements:\n",
                                 "    p= 2: B_r_amp=",
                                 "T (192 elements)\n",
                                 "  WINDING diagnostic: slot-side phasor |sum| A/B/C = ",
                                 "  A_z symmetry check (quarter-machine should repeat):\n",
                                 "    node[",
                                 "  TOOTH A_z pattern (first 13 teeth):\n",
                                 "  SLOT flux linkage breakdown: az_reference=",
                                 "    slot[0] @0.0°mech: phase=A dir=+1 az_avg=",
                                 "    slot[1] @30.0°mech: phase=C dir=-1 az_avg="})
            EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
        // Only the 64.5 mm ring falls in the harmonic bins; 63.5 mm is not profiled.
        EXPECT_EQ(r.err.find("    r=63.0mm"), std::string::npos);
        // The breakdown carries the unscaled contributions (scale 1 here).
        EXPECT_NE(r.err.find("contrib=" + number_format::fmt_e(r.fl.contributions[0].contribution_wb, 6)),
                  std::string::npos);
    }

    // Distributed with a coil span: per-layer lines, no winding phasor check.
    EnvGuard on;
    on.set("STROVANE_FIELD_DIAGNOSTICS", "1");
    // Two layers share the slot's turns, hence the expected turn_fraction of 0.500 per line.
    const DiagRun d = run(m, az, "distributed", 2);
    EXPECT_EQ(d.err.find("  WINDING diagnostic"), std::string::npos);
    EXPECT_NE(d.err.find("    slot[0] @0.0deg mech: phase=A dir=+1 turn_fraction=0.500 az_avg="), std::string::npos)
        << d.err;
    // Both names are now set but to values that mean off, so being present in the environment must
    // not be enough to enable the output.
    on.set("STROVANE_FIELD_DIAGNOSTICS", "off");
    on.set("VOLNIX_STROVANE_FIELD_DIAGNOSTICS", "no");
    EXPECT_TRUE(run(m, az, "distributed", 2).err.empty());
}

TEST(FieldDiagnostics, NoHarmonicBlockAwayFrom64mm) {
    strovane::testing::AnnulusSpec spec;
    // The gap runs from 20 to 21 mm, far from the 64.5 mm ring of the other mesh, so the profile
    // is still written but the harmonic block has no nodes.
    spec.ring_radii_m = {0.019, 0.020, 0.0203, 0.0206, 0.021, 0.022};
    spec.layer_regions = {Region::RotorCore, Region::Airgap, Region::Airgap, Region::Airgap, Region::StatorTooth};
    spec.divisions = 48;
    const mesh::TriMesh m = strovane::testing::make_annulus(spec);
    // Linear in x, so linear interpolation reproduces it exactly and every triangle has the same B
    // = (dA/dy, -dA/dx) = (0, -0.01).
    const auto az = strovane::testing::nodal_values(m, [](double x, double) { return 0.01 * x; });
    EnvGuard g;
    g.set("STROVANE_FIELD_DIAGNOSTICS", "1");
    const auto ef = compute_element_fields(m, az);
    ::testing::internal::CaptureStderr();
    write_field_diagnostics(m, ef, az, strovane::testing::centroids(m));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("A_z FOURIER"), std::string::npos);
    // The largest value lies on the x axis: 0.01 * 0.020 = 2e-4.
    EXPECT_NE(err.find("    r=20.0mm: max|A_z|=2.000000e-4\n"), std::string::npos) << err;
    // Uniform B = (0, -0.01) T at the sample elements.
    EXPECT_NE(err.find("B_mag=0.0100T Bx="), std::string::npos) << err;
    EXPECT_NE(err.find(" By=-0.0100\n"), std::string::npos) << err;
}

TEST(FieldDiagnostics, SummaryIsTheSameWithAndWithoutDiagnostics) {
    mesh::TriMesh m = machine();
    // make_annulus does not fill in the gap radii, so they are set here, in millimetres although
    // the nodes are in metres.
    m.info.airgap_inner_radius_mm = 62.0;
    m.info.airgap_outer_radius_mm = 67.0;
    const auto az = strovane::testing::nodal_values(
        m, [](double x, double y) { return 0.02 * std::hypot(x, y) * std::cos(2.0 * std::atan2(y, x) - 0.3) + 1e-3; });
    const auto ef = compute_element_fields(m, az);
    const auto c = strovane::testing::centroids(m);
    const sources::WindingLayout winding{
        .type = "concentrated", .slot_count = 12, .pole_count = 4, .turns_per_coil = 10, .layers = 1};
    // Serialises the whole summary, so one string comparison covers every figure that reaches the
    // JSON, and returns the captured text beside it.
    auto summary_text = [&] {
        ::testing::internal::CaptureStderr();
        const FieldSummary s = summarize_fields(m, ef, az, c, 40.0, winding);
        const std::string err = ::testing::internal::GetCapturedStderr();
        return std::pair{json::to_pretty_text(s), err};
    };
    EnvGuard g;
    // Clears the torque switches too, under both prefixes, so that the environment cannot change
    // which torque lines are printed.
    for (const char* p : {"VOLNIX_STROVANE_", "STROVANE_"}) {
        g.unset(std::string(p) + "FIELD_DIAGNOSTICS");
        g.unset(std::string(p) + "FAST_ARKKIO_ONLY");
        g.unset(std::string(p) + "WEIGHTED_STRESS_TORQUE");
        g.unset(std::string(p) + "WEIGHTED_STRESS_PRIMARY");
    }
    const auto [plain, plain_err] = summary_text();
    g.set("VOLNIX_STROVANE_FIELD_DIAGNOSTICS", "1");
    const auto [diag, diag_err] = summary_text();
    EXPECT_EQ(plain, diag);
    EXPECT_EQ(plain_err.find("A_z RADIAL PROFILE"), std::string::npos);
    EXPECT_NE(diag_err.find("  SLOT flux linkage breakdown: az_reference="), std::string::npos);
    // The field block comes before any torque line, the slot breakdown after them.
    EXPECT_LT(diag_err.find("A_z RADIAL PROFILE"), diag_err.find("  arkkio["));
    // A missing text makes find return npos, the largest value. A missing contour line thus fails
    // here, and the check above already rules out a missing slot breakdown.
    EXPECT_GT(diag_err.find("  SLOT flux linkage breakdown"), diag_err.find("  contour MST"));
    // Shows that the two equal texts really hold a summary and are not merely both empty.
    EXPECT_NE(plain.find("\"flux_linkage_a_wb\""), std::string::npos);
}

}  // namespace
}  // namespace strovane::postprocess::summary
