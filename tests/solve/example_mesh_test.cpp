// Retagging and the linear system on the example motor and its gmsh meshes.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>

#include "solve/nonlinear/angle.hpp"
#include "solve/problem/context.hpp"
#include "solve/problem/linear.hpp"
#include "solve/problem/problem.hpp"
#include "solve/problem/rotor_regions.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"

namespace strovane::solve {
namespace {

using strovane::testing::EnvGuard;

constexpr double kPi = 3.141592653589793;

using strovane::testing::example_artifact;
using strovane::testing::example_motor_config;

context::SolveContext example_context(const motor::MotorConfig& config, const char* name) {
    ::testing::internal::CaptureStderr();
    // Setup writes to standard error, so its output is captured to keep the test log readable.
    // Each capture must be ended before the next one starts.
    auto ctx = context::setup_context(config, example_artifact(name));
    ::testing::internal::GetCapturedStderr();
    // A fatal gtest assertion needs a function returning void, so this one is an EXPECT.
    EXPECT_TRUE(ctx.ok()) << ctx.error();
    return std::move(ctx).value();
}

TEST(PerAngleExampleMesh, MagnetRingRetaggingAgainstIndependentCount) {
    const auto config = example_motor_config();
    const auto ctx = example_context(config, "spm_4p12s_drone_mesh_full.json");
    const auto& tags = ctx.mesh.regions;
    const size_t mesh_magnets = static_cast<size_t>(std::count(tags.begin(), tags.end(), mesh::Region::Magnet));
    // Pins the mesh file itself: with another mesh, the comparisons below would run on different
    // elements.
    ASSERT_EQ(mesh_magnets, 1044u);  // counted in the document

    // Independent rule: distance in angle to the nearest pole axis within half the magnet arc.
    const double r_in = config.rotor.OD_mm / 2.0;
    const double t = config.rotor.magnet_thickness_mm;
    const double tau = 2.0 * kPi / config.rotor.pole_count;
    // The magnet width is an arc length at the middle of the ring. For a 12.3 mm rotor radius and
    // 1.2 mm magnets it is divided by 12.9 mm, then halved to measure from the pole axis.
    const double half_arc = config.rotor.magnet_width_mm / (r_in + t / 2.0) / 2.0;  // radians
    // Recomputes the magnet count from centroids alone, by another route than the function under
    // test, so that agreement means something.
    auto expected_magnets = [&](double rotor) {
        size_t n = 0;
        for (size_t e = 0; e < tags.size(); ++e) {
            const auto& c = ctx.element_centroids[e];
            const double r = std::hypot(c[0], c[1]) * 1e3;
            // Air gap elements count as ring candidates too, because the gaps between magnets
            // become magnet when the rotor turns. Centroids are in metres and the configuration in
            // millimetres, hence the factor on the radius.
            const bool ring =
                (tags[e] == mesh::Region::Magnet || tags[e] == mesh::Region::Airgap) && r >= r_in && r < r_in + t;
            if (!ring) continue;
            double best = 1e9;
            for (uint32_t k = 0; k < config.rotor.pole_count; ++k) {
                const double axis = rotor + k * tau;
                // The atan2 of sine and cosine wraps the difference to within half a turn, so a
                // centroid at 350 degrees and an axis at 10 are 20 degrees apart, not 340.
                const double d =
                    std::atan2(std::sin(std::atan2(c[1], c[0]) - axis), std::cos(std::atan2(c[1], c[0]) - axis));
                best = std::min(best, std::fabs(d));
            }
            // The comparison adds 0 or 1, and a centroid exactly on the magnet edge counts as
            // magnet.
            n += best <= half_arc;
        }
        return n;
    };

    auto at0 = rotated_rotor_regions(ctx, config, 0.0);
    ASSERT_TRUE(at0.ok()) << at0.error();
    EXPECT_EQ(*at0, tags);  // the mesh conforms to the magnet edges at its own angle
    // The angles include one above 90 degrees and a negative one, so that wrapping past a pole and
    // turning backwards are both exercised.
    for (double deg : {7.0, 22.5, 45.0, 100.0, -30.0}) {
        SCOPED_TRACE(deg);
        const double rotor = deg * kPi / 180.0;
        auto r = rotated_rotor_regions(ctx, config, rotor);
        ASSERT_TRUE(r.ok());
        const size_t got = static_cast<size_t>(std::count(r->begin(), r->end(), mesh::Region::Magnet));
        EXPECT_EQ(got, expected_magnets(rotor));
        // Without this, two counts of zero would pass as agreement.
        EXPECT_GT(got, 0u);
    }
}

TEST(PerAngleExampleMesh, BothLinearRoutesOnTheSectorMesh) {
    EnvGuard g;
    // Constant steel permeability makes the problem linear, so a single solve per route gives the
    // final field and the two can be compared directly.
    g.set("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL", "1000");
    const auto config = example_motor_config();
    const auto ctx = example_context(config, "spm_4p12s_drone_mesh_sector.json");
    ASSERT_EQ(ctx.n_pole_pitches, 2u);
    // A copy, since the problem takes over the mesh it is given while the context keeps its own.
    mesh::TriMesh mesh = ctx.mesh;
    ::testing::internal::CaptureStderr();
    auto p = problem::SolveProblem::from_prepared_mesh(
        ctx, config, std::move(mesh),
        {.rotor_angle_rad = 0.0, .current_angle_deg = -90.0, .amplitude_a = ctx.phase_current_peak_a});
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(p.ok()) << p.error().display();
    ASSERT_FALSE(p->is_nonlinear());

    // Found before the sector pairs, because the pairing takes this list as an input.
    const auto dirichlet = outer_dirichlet_boundary_nodes(p->mesh);
    ASSERT_FALSE(dirichlet.empty());
    field::BoundarySet b;
    b.dirichlet_az_zero_nodes = dirichlet;
    // The same two pole pitches as asserted for the context. They span a north and a south pole,
    // so the field repeats with the same sign across the sector's edges.
    b.paired_nodes = filtered_sector_edge_pairs(p->mesh, dirichlet, sector_coupling_kind(2));
    ASSERT_FALSE(b.paired_nodes.empty());
    field::MagnetostaticProblem fp;
    fp.nodes = p->mesh.nodes;
    // Copied index by index into the field problem's own triangle type.
    for (const auto& t : p->mesh.triangles) fp.triangles.push_back({t[0], t[1], t[2]});
    auto prepared = field::PreparedFieldSystem::create(fp, b);
    ASSERT_TRUE(prepared.ok()) << prepared.error();

    ::testing::internal::CaptureStderr();
    // Holds pointers to the problem's mesh and to the prepared system, so both must outlive the
    // solves.
    const MotorSystem prepared_system{
        .mesh = &p->mesh, .n_pole_pitches = 2, .current_density = p->current_density_a_per_m2, .prepared = &*prepared};
    MotorSystem plain_system = prepared_system;
    // The missing prepared system is the only difference between the two inputs, so any gap in the
    // results comes from the route or the tolerance.
    plain_system.prepared = nullptr;
    auto direct =
        solve_linear_system(prepared_system, p->materials, 1e-8, std::nullopt, LinearSolveSettings{}, nullptr);
    auto plain = solve_linear_system(plain_system, p->materials, 1e-10, std::nullopt, LinearSolveSettings{}, nullptr);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(direct.ok()) << direct.error();
    ASSERT_TRUE(plain.ok()) << plain.error();
    // The largest nodal value sets the tolerances below. It must be clearly above zero, or a
    // vanishing field would satisfy the boundary checks without testing them. A peak of 0.01 would
    // allow the routes to differ by 1e-8 per node.
    double scale = 0.0;
    for (double v : direct->az) scale = std::max(scale, std::fabs(v));
    ASSERT_GT(scale, 1e-5);
    for (size_t n = 0; n < direct->az.size(); ++n) ASSERT_NEAR(plain->az[n], direct->az[n], 1e-6 * scale) << n;
    for (const auto* az : {&direct->az, &plain->az}) {
        // Exact on purpose: fixed nodes must hold zero itself, not a small value left by the
        // solver.
        for (size_t n : dirichlet) ASSERT_EQ((*az)[n], 0.0);
        // Paired nodes carry equal values without a sign change. The margin is a hundred times
        // wider than the one between the routes.
        for (const auto& pr : b.paired_nodes) ASSERT_NEAR((*az)[pr.nodes[0]], (*az)[pr.nodes[1]], 1e-4 * scale);
    }
}

}  // namespace
}  // namespace strovane::solve

namespace strovane::solve {
namespace {

TEST(PerAngleExampleMesh, ContractMeshBuildsAtItsAngleAndAnother) {
    EnvGuard g;
    // With the override gone, the steel follows its magnetisation curve, which is why the problem
    // must report itself nonlinear below.
    g.unset("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL");
    const auto config = example_motor_config();
    const auto ctx = example_context(config, "spm_4p12s_drone_mesh_full_contract.json");
    ASSERT_TRUE(ctx.artifact.physics_contract.has_value());
    for (double deg : {0.0, 15.0}) {
        SCOPED_TRACE(deg);
        const double rotor = deg * kPi / 180.0;
        // A fresh copy for each angle, because the previous one was moved into its problem.
        mesh::TriMesh mesh = ctx.mesh;
        auto tags = rotated_rotor_regions(ctx, config, rotor);
        ASSERT_TRUE(tags.ok());
        // Must happen before the problem is built, so that materials are assigned from the tags at
        // this rotor angle, the same angle passed to the operating point.
        mesh.regions = *tags;
        ::testing::internal::CaptureStderr();
        auto p = problem::SolveProblem::from_prepared_mesh(
            ctx, config, std::move(mesh),
            {.rotor_angle_rad = rotor, .current_angle_deg = -90.0, .amplitude_a = ctx.phase_current_peak_a});
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(p.ok()) << p.error().display();
        EXPECT_TRUE(p->is_nonlinear());
        EXPECT_EQ(p->curve_keys, std::vector<std::string>{"M350-50A"});
        // Counted so that the remanence check cannot pass by finding no magnets. At 15 degrees it
        // also covers elements that were air gap in the mesh file and have become magnet.
        size_t magnets = 0;
        for (size_t e = 0; e < p->mesh.regions.size(); ++e)
            if (p->mesh.regions[e] == mesh::Region::Magnet) {
                ++magnets;
                ASSERT_EQ(p->materials[e].br_t, 1.315);
            }
        EXPECT_GT(magnets, 0u);
    }
}

}  // namespace
}  // namespace strovane::solve

namespace strovane::solve {
namespace {

// The magnet ring is retagged from the configuration's radii: a rotor that
// differs from the mesh's, or cannot exist, is refused before any solve, and
// so is a mesh whose radii are not its nodes'. A rotor of OD 25.4 mm with
// 0.8 mm magnets ends where the mesh's magnets end, yet its surface is 0.4 mm
// above theirs; it was solved, 10 % off the torque of its own mesh.
TEST(PerAngleExampleMesh, RotorRadiiMustFitTheMesh) {
    // One change to the configuration, and optionally to the mesh, with the complete message
    // expected. The mesh change comes last and defaults to doing nothing, so most rows can leave
    // it out.
    struct Case {
        const char* name;
        std::function<void(motor::MotorConfig&)> mutate;
        std::string error;  // empty: accepted
        std::function<void(types::SolveMeshArtifact&)> mutate_mesh = [](auto&) {};
    };
    // Start of the message for a wrong magnet radius. It is joined with one of the two endings
    // below, depending on whether the bore or the mesh is what the magnets fail to fit.
    const auto magnets = [](const char* r) {
        return std::string("the magnets reach radius ") + r + " mm (rotor.OD_mm/2 + rotor.magnet_thickness_mm)";
    };
    const std::string bore = ", not below the stator bore at 14.000 mm (stator.ID_mm/2)";
    const std::string mesh = " but the mesh's magnet_outer_radius_mm is 13.500 mm; they must agree within 0.010 mm";
    // As shipped, 12.3 mm of rotor radius plus 1.2 mm of magnet gives 13.5 mm, inside a 14 mm
    // bore. Touching the bore is refused, and the bore is reported ahead of the mesh mismatch: 2.0
    // mm magnets reach 14.3 mm and break both rules. Rows that change two dimensions keep the sum
    // at 13.5 mm, as 12.32 + 1.18 does, so only the check on the rotor surface can catch them.
    // Metadata rows change the configuration to match the false radius, which leaves the nodes as
    // the sole disagreement.
    const std::vector<Case> cases = {
        {"as shipped", [](auto&) {}, ""},
        {"magnets 5 um thicker, within tolerance", [](auto& c) { c.rotor.magnet_thickness_mm = 1.205; }, ""},
        {"magnets 15 um thicker", [](auto& c) { c.rotor.magnet_thickness_mm = 1.215; }, magnets("13.515") + mesh},
        {"magnets 1.5 mm", [](auto& c) { c.rotor.magnet_thickness_mm = 1.5; }, magnets("13.800") + mesh},
        {"magnets 1.7 mm touch the bore", [](auto& c) { c.rotor.magnet_thickness_mm = 1.7; }, magnets("14.000") + bore},
        {"magnets 2.0 mm cross the bore", [](auto& c) { c.rotor.magnet_thickness_mm = 2.0; }, magnets("14.300") + bore},
        {"rotor OD 27", [](auto& c) { c.rotor.OD_mm = 27.0; }, magnets("14.700") + bore},
        {"rotor OD 24", [](auto& c) { c.rotor.OD_mm = 24.0; }, magnets("13.200") + mesh},
        {"rotor ID equal to OD", [](auto& c) { c.rotor.ID_mm = 24.6; },
         "rotor.ID_mm 24.600 mm must be below rotor.OD_mm 24.600 mm"},
        {"rotor ID above OD", [](auto& c) { c.rotor.ID_mm = 30.0; },
         "rotor.ID_mm 30.000 mm must be below rotor.OD_mm 24.600 mm"},
        {"bore 50 um wider", [](auto& c) { c.stator.ID_mm = 28.1; },
         "the stator bore is at 14.050 mm (stator.ID_mm/2) but the mesh's stator_inner_radius_mm is 14.000 mm; they "
         "must agree within 0.010 mm"},
        {"rotor OD 25.4, magnets 0.8 mm", [](auto& c) { c.rotor.OD_mm = 25.4, c.rotor.magnet_thickness_mm = 0.8; },
         "the rotor surface is at radius 12.700 mm (rotor.OD_mm/2) but the mesh's magnet nodes start at radius "
         "12.300 mm; they must agree within 0.010 mm"},
        {"rotor OD 24.61, magnets 1.195 mm, within tolerance",
         [](auto& c) { c.rotor.OD_mm = 24.61, c.rotor.magnet_thickness_mm = 1.195; }, ""},
        {"rotor OD 24.64, magnets 1.18 mm", [](auto& c) { c.rotor.OD_mm = 24.64, c.rotor.magnet_thickness_mm = 1.18; },
         "the rotor surface is at radius 12.320 mm (rotor.OD_mm/2) but the mesh's magnet nodes start at radius "
         "12.300 mm; they must agree within 0.010 mm"},
        {"nodes in metres, radii in mm", [](auto&) {},
         "the mesh's magnet nodes reach radius 0.014 mm but its magnet_outer_radius_mm is 13.500 mm; they must agree "
         "within 0.010 mm (node coordinates are read in mm, as the radii are)",
         [](auto& a) {
             // Brings the 13.5 mm magnet radius to 0.0135, which the message prints to three
             // decimals as 0.014.
             for (auto& p : a.mesh.nodes) p = {0.001 * p[0], 0.001 * p[1]};
         }},
        {"magnet radius metadata not the nodes'", [](auto& c) { c.rotor.magnet_thickness_mm = 1.3; },
         "the mesh's magnet nodes reach radius 13.500 mm but its magnet_outer_radius_mm is 13.600 mm; they must agree "
         "within 0.010 mm (node coordinates are read in mm, as the radii are)",
         [](auto& a) { a.mesh.info.magnet_outer_radius_mm = 13.6; }},
        {"magnets tagged as rotor core", [](auto&) {},
         "the rotor surface is at radius 12.300 mm (rotor.OD_mm/2) but the mesh's rotor core nodes reach radius "
         "13.500 mm; they must agree within 0.010 mm",
         [](auto& a) {
             // With no magnet elements left, the fit has to be judged from the rotor core, whose
             // nodes now reach 13.5 mm instead of 12.3 mm.
             for (auto& r : a.mesh.regions)
                 if (r == mesh::Region::Magnet) r = mesh::Region::RotorCore;
         }},
        {"bore metadata not the nodes'", [](auto& c) { c.stator.ID_mm = 28.2; },
         "the mesh's stator nodes start at radius 14.000 mm but its stator_inner_radius_mm is 14.100 mm; they must "
         "agree within 0.010 mm (node coordinates are read in mm, as the radii are)",
         [](auto& a) { a.mesh.info.stator_inner_radius_mm = 14.1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Configuration and mesh are loaded anew for every row, so one row's change cannot leak
        // into the next.
        auto config = example_motor_config();
        c.mutate(config);
        auto artifact = example_artifact("spm_4p12s_drone_mesh_sector.json");
        c.mutate_mesh(artifact);
        ::testing::internal::CaptureStderr();
        auto ctx = context::setup_context(config, std::move(artifact));
        ::testing::internal::GetCapturedStderr();
        if (c.error.empty()) {
            EXPECT_TRUE(ctx.ok()) << ctx.error();
        } else {
            ASSERT_FALSE(ctx.ok());
            // Compared in full, so the radii and the wording are both fixed: a change to either
            // message or rounding must be made here too.
            EXPECT_EQ(ctx.error(), c.error);
        }
    }
    // Every shipped mesh fits the shipped configuration.
    for (const char* name : {"spm_4p12s_drone_mesh_full.json", "spm_4p12s_drone_mesh_sector.json",
                             "spm_4p12s_drone_mesh_full_contract.json"}) {
        ::testing::internal::CaptureStderr();
        auto ctx = context::setup_context(example_motor_config(), example_artifact(name));
        ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(ctx.ok()) << name << ": " << ctx.error();
    }
}

// The example motor at 100 A (well saturated) on its sector mesh, by the
// Picard path under solver switches: loose adaptive solves must still reach
// the converged field, a relaxation too small to test convergence is refused,
// and one that converges with a field residual above the tolerance says so.
TEST(PerAngleExampleMesh, PicardConvergesOnTheSolvedField) {
    // Environment switches for one solve and what it must produce: an error, a text on standard
    // error, or neither.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        std::string error;    // non-empty: the solve fails with it
        std::string written;  // text the solve writes on standard error (empty: none asked for)
    };
    const std::string refused =
        ": Picard tests the relaxed change, which a relaxation this small keeps within the "
        "tolerance from the first iteration";
    // The first row must stay first, because its torque is the reference for the others. The
    // refused relaxation of 0.05 equals the tolerance, and 0.06 is just above it. At 0.06 the
    // relaxed change passes once the raw change is below roughly 0.05 / 0.06 = 0.83, so the solve
    // can stop with a large residual and has to warn.
    const std::vector<Case> cases = {
        {"tight direct solves", {}, "", ""},
        {"adaptive, default loose tolerance",
         {{"STROVANE_LINEAR_SOLVER", "pcg"}, {"STROVANE_PCG_ADAPTIVE_TOL", "1"}},
         "",
         ""},
        {"adaptive, loose tolerance 0.9",
         {{"STROVANE_LINEAR_SOLVER", "pcg"}, {"STROVANE_PCG_ADAPTIVE_TOL", "1"}, {"STROVANE_PCG_LOOSE_TOL", "0.9"}},
         "",
         "  picard: the loose solve looked converged, but the tight solve's raw change is "},
        {"relaxation 0.06",
         {{"STROVANE_NONLINEAR_RELAX", "0.06"}},
         "",
         "warning: Picard converged on the relaxed change, but the field's nonlinear residual ||r(A)||/||b|| is "
         "2.202e-1, above the tolerance 5.000e-2 that Newton would accept: the field may be far from converged "
         "(tighten the tolerance or use Newton)\n"},
        {"relaxation at the tolerance",
         {{"STROVANE_NONLINEAR_RELAX", "0.05"}},
         "nonlinear relaxation 0.05 must be above the nonlinear tolerance 0.05" + refused,
         ""},
        {"relaxation 0.001",
         {{"STROVANE_NONLINEAR_RELAX", "0.001"}},
         "nonlinear relaxation 0.001 must be above the nonlinear tolerance 0.05" + refused,
         ""},
    };
    auto config = example_motor_config();
    // Set before the context is built, since the solves take their amplitude from the context.
    config.solve_params->current_amplitude_a = 100.0;
    // A small relaxation advances slowly, so the limit is raised to let the solve end by its own
    // convergence test.
    config.solve_params->max_nonlinear_iterations = 1000;
    const auto ctx = example_context(config, "spm_4p12s_drone_mesh_sector.json");
    std::optional<double> reference;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made inside the loop, and every switch is cleared before the row's own are set, so no
        // row inherits settings from an earlier one or from the shell. That includes the
        // tolerance, which the expected messages quote.
        EnvGuard g;
        for (const char* v : {"STROVANE_LINEAR_SOLVER", "STROVANE_PCG_ADAPTIVE_TOL", "STROVANE_PCG_LOOSE_TOL",
                              "STROVANE_NONLINEAR_RELAX", "STROVANE_NONLINEAR_TOL", "STROVANE_NONLINEAR_MAX_ITER"})
            g.unset(v);
        for (const auto& [k, v] : c.env) g.set(k, v);
        ::testing::internal::CaptureStderr();
        auto s = solve_at_angle(ctx, config, false, {},
                                {.rotor_angle_rad = 0.0,
                                 .current_angle_deg = ctx.source_current_angle_deg - 90.0,
                                 .amplitude_a = ctx.phase_current_peak_a},
                                nullptr);
        // Read before any assertion, so the capture has ended whichever way the row leaves the
        // loop.
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (!c.error.empty()) {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), c.error);
            // A refused solve has no field, so there is no torque to compare.
            continue;
        }
        ASSERT_TRUE(s.ok()) << s.error();
        // Searched as a fragment, because the solver may write other lines around it. A row whose
        // text is not a warning must also produce no warning at all.
        if (!c.written.empty()) { EXPECT_NE(err.find(c.written), std::string::npos) << err; }
        // The default relaxation leaves a residual of 2.5e-2, within the tolerance.
        if (c.written.rfind("warning: ", 0) != 0) { EXPECT_EQ(err.find("warning: "), std::string::npos) << err; }
        const double torque = s->field_summary.torque_nm;
        // The first solved row is compared with itself and passes. Later rows must come within 0.5
        // % of its torque.
        if (!reference) reference = torque;
        // Converged states differ within the Picard tolerance; the stale
        // field of a loose solve that never moved was 41 % high.
        EXPECT_NEAR(torque, *reference, 0.005 * std::fabs(*reference));
    }
}

}  // namespace
}  // namespace strovane::solve
