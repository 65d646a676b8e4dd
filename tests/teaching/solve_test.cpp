// Teaching field solves against analytic fields, the B-H curve and the
// superposition identities of fixtures that share geometry and materials.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>

#include "materials/bh_curve.hpp"
#include "support/env_guard.hpp"
#include "teaching/mesher.hpp"
#include "teaching/run.hpp"
#include "teaching/solve.hpp"

namespace strovane::teaching {
namespace {

using strovane::testing::EnvGuard;

// Builds small magnetic fixtures, solves them and compares the fields with closed-form physics or
// with each other. The report tests pass JSON text through the document reader and the full run,
// then check metrics and nodal potentials. The iron tests call the mesher and nonlinear solver
// directly, because they need per-triangle data and a chosen pass limit. Closed-form checks scale
// the nominal current by the meshed conductor area, so polygon error in a round wire is not
// mistaken for solver error. Environment overrides and stderr captures belong to the whole
// process, so they are kept to narrow scopes.
constexpr double kMu0 = 1.2566370614359173e-6;

// Parses and runs one request, putting the JSON text into any failure message. A failed run
// records a non-fatal failure and yields a default report, in which optional metrics may be
// absent.
TeachingReport solved(const std::string& text) {
    auto q = read_teaching_request_document(text);
    EXPECT_TRUE(q.ok()) << text;
    auto r = run(*q);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : TeachingReport{};
}

// Meshed area of the triangles with this name, mm^2.
double named_area_mm2(const TeachingReport& r, const std::string& name) {
    double a = 0.0;
    for (size_t t = 0; t < r.triangles.size(); ++t) {
        // The name must match exactly here, unlike the iron checks further down, which test for a
        // prefix.
        if (r.regions[t] != name) continue;
        const auto& p = r.nodes_mm[r.triangles[t][0]];
        const auto& q = r.nodes_mm[r.triangles[t][1]];
        const auto& s = r.nodes_mm[r.triangles[t][2]];
        // Half the cross product of two edges gives the area. The absolute value makes the result
        // independent of the winding of the triangle.
        a += 0.5 * std::fabs((q[0] - p[0]) * (s[1] - p[1]) - (q[1] - p[1]) * (s[0] - p[0]));
    }
    return a;
}

TEST(TeachingSolve, StraightConductorFollowsAmpere) {
    using std::numbers::pi;
    for (const char* density : {"coarse", "normal", "fine"}) {
        SCOPED_TRACE(density);
        const TeachingReport r =
            solved(std::string(R"({"fixture":"current_wire","wire_current_a":20,"mesh_density":")") + density + "\"}");
        // The meshed wire carries I times its area over the nominal disc.
        const double i_eff = 20.0 * named_area_mm2(r, "wire") / (pi * 25.0);
        // Ampere's law, B = mu0 I / (2 pi r), at 15 mm, the middle of the sampled ring. The full
        // 20 A would give about 2.67e-4 T, and i_eff moves that by the meshed area ratio.
        const double expected = kMu0 * i_eff / (2.0 * pi * 0.015);
        // This stops the test before the optional metrics are dereferenced below.
        ASSERT_TRUE(r.metrics.has_value());
        // The 14-16 mm ring holds few cells on the coarse grid.
        const double tol = std::string(density) == "coarse" ? 0.03 : 0.005;
        EXPECT_NEAR(*r.metrics->probe_tangential_b_t, expected, tol * expected);
        EXPECT_GT(*r.metrics->probe_tangential_b_t, 0.0);  // counter-clockwise for I > 0
        // Exact comparison is right here: nodes 0 and 1 must hold the zero potential itself, not a
        // solved value close to it.
        for (uint64_t b : {uint64_t{0}, uint64_t{1}}) EXPECT_EQ(r.az_nodal[b], 0.0);
    }
    // Linear and scale-equivariant: twice the current, exactly twice the potential.
    const TeachingReport ten = solved(R"({"fixture":"current_wire","wire_current_a":10})");
    // Doubling is exact in binary floating point, so the potentials can be compared bit for bit.
    // An absolute stopping threshold in the solver could end the two runs at different iterates
    // and break this equality.
    const TeachingReport twenty = solved(R"({"fixture":"current_wire","wire_current_a":20})");
    ASSERT_EQ(ten.az_nodal.size(), twenty.az_nodal.size());
    for (size_t n = 0; n < ten.az_nodal.size(); ++n) ASSERT_EQ(twenty.az_nodal[n], 2.0 * ten.az_nodal[n]) << n;
    // With the current left out of the request there is no source, so the potential must be
    // exactly zero rather than small.
    const TeachingReport zero = solved(R"({"fixture":"current_wire"})");
    for (double a : zero.az_nodal) ASSERT_EQ(a, 0.0);
    EXPECT_EQ(zero.metrics->peak_b_t, 0.0);
}

TEST(TeachingSolve, IronRingFollowsTheCurveAndTheLinearOverride) {
    using std::numbers::pi;
    {
        // The override replaces the steel curve by a constant permeability, which turns the
        // problem linear. The inner scope matters because later blocks in this test expect the
        // nonlinear iteration.
        EnvGuard linear("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL", "1000");
        const TeachingReport r = solved(R"({"fixture":"iron_saturation","wire_current_a":10})");
        const double i_eff = 10.0 * named_area_mm2(r, "wire") / (pi * 25.0);
        // Constant permeability multiplies the Ampere field in the ring. At 17 mm, 10 A and mu_r
        // 1000 this is about 0.118 T before the area correction.
        const double expected = kMu0 * 1000.0 * i_eff / (2.0 * pi * 0.017);
        // A constant permeability leaves nothing to iterate on, so one pass is the exact
        // expectation.
        EXPECT_EQ(*r.metrics->nonlinear_iterations, 1u);
        EXPECT_NEAR(*r.metrics->iron_effective_mu_rel, 1000.0, 1e-9);
        EXPECT_NEAR(*r.metrics->probe_tangential_b_t, expected, 0.01 * expected);
    }
    {
        // Not a number of at least 1: the iteration runs as usual.
        EnvGuard ignored("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL", "0.5");
        const TeachingReport r = solved(R"({"fixture":"iron_saturation","wire_current_a":10})");
        EXPECT_GT(*r.metrics->nonlinear_iterations, 1u);
    }
    for (double current : {1.0, 10.0}) {
        SCOPED_TRACE(current);
        const TeachingReport r =
            solved(R"({"fixture":"iron_saturation","wire_current_a":)" + std::to_string(current) + "}");
        const double i_eff = current * named_area_mm2(r, "wire") / (pi * 25.0);
        std::vector<std::array<double, 2>> pts;
        // teaching_curve_h takes its points as B first and H second, so the report's named fields
        // are repacked in that order.
        for (const BhPoint& p : *r.bh_curve) pts.push_back({p.b_t, p.h_a_per_m});
        // B on the curve at the Ampere field H = I / (2 pi r).
        const double h = i_eff / (2.0 * pi * 0.017);
        // Bisection inverts H(B) to find B at the known H, about 94 A/m for 10 A. It relies on H
        // rising with B and on the answer lying below 2.5 T. One hundred halvings shrink the
        // bracket to the resolution of a double.
        double lo = 0.0, hi = 2.5;
        for (int k = 0; k < 100; ++k) {
            const double mid = 0.5 * (lo + hi);
            (teaching_curve_h(pts, mid) < h ? lo : hi) = mid;
        }
        const uint32_t passes = *r.metrics->nonlinear_iterations;
        EXPECT_LT(passes, 60u);
        // The 5 % band is wider than the 1 % of the linear case, since this field also depends on
        // the curve and on where the iteration stops.
        EXPECT_NEAR(*r.metrics->probe_tangential_b_t, lo, 0.05 * lo);
    }
    {
        EnvGuard cap("VOLNIX_STROVANE_STEEL_MU_REL_MAX", "500");
        const TeachingReport r = solved(R"({"fixture":"iron_saturation","wire_current_a":10,"mesh_density":"coarse"})");
        // The small allowance covers rounding in the averaged permeability; the cap itself is 500.
        EXPECT_LE(*r.metrics->iron_effective_mu_rel, 500.0 + 1e-9);
    }
}

TEST(TeachingSolve, CurveInterpolationAndExtrapolation) {
    // Points are B in tesla and H in A/m. The two segments have slopes of 100 and 1000, so using
    // the wrong segment gives a clearly different answer.
    const std::vector<std::array<double, 2>> pts{{0.0, 0.0}, {1.0, 100.0}, {2.0, 1100.0}};
    // A negative B lies below the first point and gives zero, not a mirrored negative H.
    EXPECT_EQ(teaching_curve_h(pts, -1.0), 0.0);
    EXPECT_DOUBLE_EQ(teaching_curve_h(pts, 0.5), 50.0);
    // Halfway along the second segment: 100 + 0.5 * 1000 = 600.
    EXPECT_DOUBLE_EQ(teaching_curve_h(pts, 1.5), 600.0);
    // Beyond the last point the final slope continues: 1100 + (3 - 2) * 1000 = 2100. Clamping to
    // the last point would give 1100.
    EXPECT_DOUBLE_EQ(teaching_curve_h(pts, 3.0), 2100.0);
}

TEST(TeachingSolve, RotatingFieldPointsAlongTheElectricalAngle) {
    double first_magnitude = 0.0;
    for (double angle : {0.0, 30.0, 90.0, 200.0}) {
        SCOPED_TRACE(angle);
        const TeachingReport r = solved(R"({"fixture":"rotating_field","wire_current_a":10,"magnet_angle_deg":)" +
                                        std::to_string(angle) + "}");
        const TeachingMetrics& m = *r.metrics;
        double diff = std::fabs(*m.center_field_angle_deg - angle);
        // Angles wrap at 360, so the shorter way round counts. A result of 359.6 for a request of
        // 0 differs by 359.6 at first, then by 0.4.
        diff = std::fmin(diff, 360.0 - diff);
        EXPECT_LT(diff, 1.0);
        // Zero means that no reference has been taken yet. The first angle supplies it, and the
        // later angles must then match its magnitude.
        if (first_magnitude == 0.0) first_magnitude = *m.center_b_t;
        EXPECT_NEAR(*m.center_b_t, first_magnitude, 0.015 * first_magnitude);
        // The relative check above would pass if every angle were wrong by the same factor; this
        // fixed value pins the absolute level.
        EXPECT_NEAR(*m.center_b_t, 1.403e-4, 0.015 * 1.403e-4);
    }
}

TEST(TeachingSolve, ForceOnTheConductorBetweenPoles) {
    using std::numbers::pi;
    const TeachingReport r = solved(R"({"fixture":"current_force","wire_current_a":10,"steel_center_x_mm":0})");
    const TeachingMetrics& m = *r.metrics;
    // The nominal wire is a disc of 4 mm radius, hence pi * 16 mm^2. The solved force comes from
    // the meshed area while the B I L figure uses the nominal current, so their quotient is this
    // area ratio.
    const double ratio = named_area_mm2(r, "wire") / (pi * 16.0);
    EXPECT_NEAR(*m.wire_force_y_n / *m.wire_force_bil_n, ratio, 1e-9);
    // Current out of the plane in a field along +x is pushed towards +y, so the sign checks the
    // orientation of the cross product.
    EXPECT_GT(*m.wire_force_y_n, 0.0);
    EXPECT_DOUBLE_EQ(*m.wire_force_magnitude_n, std::hypot(*m.wire_force_x_n, *m.wire_force_y_n));
    EXPECT_NEAR(*m.wire_mean_bx_t, 0.1807, 0.002);
    const TeachingReport doubled = solved(R"({"fixture":"current_force","wire_current_a":20,"steel_center_x_mm":0})");
    // The wire's own field averages to zero over its section, so doubling the current leaves the
    // mean external field unchanged.
    EXPECT_NEAR(*doubled.metrics->wire_mean_bx_t, *m.wire_mean_bx_t, 1e-8);
    // With the mean field fixed, the force is proportional to the current.
    EXPECT_NEAR(*doubled.metrics->wire_force_y_n, 2.0 * *m.wire_force_y_n, 1e-8);

    // Sources off: the wire's own field exerts no net force on it.
    const TeachingReport off = solved(R"({"fixture":"current_force_wire","wire_current_a":10,"steel_center_x_mm":0})");
    // The expected value is zero, so there is no scale for a relative tolerance and the bounds are
    // absolute.
    EXPECT_LT(std::fabs(*off.metrics->wire_force_y_n), 1e-12);
    EXPECT_LT(std::fabs(*off.metrics->wire_force_x_n), 1e-12);
    EXPECT_LT(std::fabs(*off.metrics->wire_mean_bx_t), 1e-12);
}

// Checks that the potentials of the parts add up to those of the whole, node by node. The reports
// must come from the same mesh with the same node numbering, because only the index links them.
// The function returns void because the fatal assertions leave it by a plain return.
void expect_sum(const std::vector<const TeachingReport*>& parts, const TeachingReport& whole) {
    double scale = 0.0;
    for (double a : whole.az_nodal) scale = std::fmax(scale, std::fabs(a));
    // An all-zero field would make the comparison meaningless, and its tolerance would collapse to
    // zero.
    ASSERT_GT(scale, 0.0);
    for (size_t n = 0; n < whole.az_nodal.size(); ++n) {
        double sum = 0.0;
        for (const TeachingReport* p : parts) sum += p->az_nodal[n];
        // The tolerance follows the largest potential of the whole field. A tolerance relative to
        // each node would be far too strict where the potential is near zero.
        ASSERT_NEAR(sum, whole.az_nodal[n], 1e-8 * scale) << "node " << n;
    }
}

TEST(TeachingSolve, VariantsSuperpose) {
    // These are bare members without braces, to be spliced after the fixture name. Angles, current
    // and density are shared so that the variants differ only in which sources are active.
    const std::string common =
        R"("wire_current_a":10,"magnet_angle_deg":30,"steel_angle_deg":40,"mesh_density":"coarse")";
    // Any extra text must bring its own leading comma, as gap does below.
    auto with = [&](const std::string& fixture, const std::string& extra = "") {
        return solved("{\"fixture\":\"" + fixture + "\"," + common + extra + "}");
    };
    {
        const TeachingReport all = with("three_phase_motor"), rotor = with("three_phase_motor_rotor"),
                             stator = with("three_phase_motor_stator"), a = with("three_phase_motor_phase_a"),
                             b = with("three_phase_motor_phase_b"), c = with("three_phase_motor_phase_c");
        // The motor is split twice: first into rotor and stator, then the stator into its three
        // phases, so an error can be traced to one level.
        expect_sum({&rotor, &stator}, all);
        expect_sum({&a, &b, &c}, stator);
    }
    {
        const TeachingReport all = with("rotating_field"), a = with("rotating_field_phase_a"),
                             b = with("rotating_field_phase_b");
        expect_sum({&a, &b}, all);
    }
    {
        const TeachingReport all = with("rotating_field_motor"), rotor = with("rotating_field_motor_rotor"),
                             stator = with("rotating_field_motor_stator");
        expect_sum({&rotor, &stator}, all);
        EXPECT_EQ(*all.metrics->center_b_t, 0.0);  // the rotor disc covers the centre disc
    }
    const std::string gap = R"(,"steel_center_x_mm":0)";
    {
        const TeachingReport all = with("rotor_chase_combined", gap), rotor = with("rotor_chase_rotor", gap),
                             stator = with("rotor_chase_stator", gap);
        expect_sum({&rotor, &stator}, all);
    }
    {
        const TeachingReport all = with("rotor_chase_coil_combined", gap), rotor = with("rotor_chase_coil_rotor", gap),
                             stator = with("rotor_chase_coil_stator", gap);
        expect_sum({&rotor, &stator}, all);
    }
}

TEST(TeachingSolve, StatorFieldDirections) {
    const TeachingReport chase = solved(R"({"fixture":"rotor_chase_stator","steel_center_x_mm":0})");
    // The expected direction is 0 degrees, which may be reported just below 360. The smaller
    // distance to either end is used, so 358 counts as 2 degrees off.
    double d = std::fabs(*chase.metrics->center_field_angle_deg - 360.0);
    EXPECT_LT(std::fmin(d, *chase.metrics->center_field_angle_deg), 5.0);
    const TeachingReport pos =
        solved(R"({"fixture":"rotor_chase_coil_stator","steel_center_x_mm":0,"wire_current_a":5})");
    const TeachingReport neg =
        solved(R"({"fixture":"rotor_chase_coil_stator","steel_center_x_mm":0,"wire_current_a":-5})");
    // Reversing the coil current must keep the magnitude and turn the field by half a turn. For
    // example, 200 degrees for the negative current becomes 380 and wraps to 20.
    EXPECT_NEAR(*neg.metrics->center_b_t, *pos.metrics->center_b_t, 1e-9);
    EXPECT_NEAR(std::fmod(*neg.metrics->center_field_angle_deg + 180.0, 360.0), *pos.metrics->center_field_angle_deg,
                1e-6);
}

// ---- iron iteration in saturation ----

struct IronRun {
    // Mesh and field stay together because triangle index t addresses the region names, current
    // densities, element fields and solved materials alike.
    TeachingMesh tm;
    IronTeachingField field;
};

// Goes straight from fixture parameters to mesh and nonlinear solve, without the JSON reader or
// the report. This gives access to the per-triangle results and lets a test lower max_passes.
IronRun iron_run(const std::string& fixture, double current, const std::string& density = "normal",
                 uint32_t max_passes = kIronMaxPasses) {
    TeachingRequest q;
    q.fixture = fixture;
    q.wire_current_a = current;
    q.mesh_density = density;
    auto tm = build_follow_flux_mesh(fixture_params(q, q.fixture, q.steel_shape), q.mesh_density, q.imported_mesh);
    EXPECT_TRUE(tm.ok());
    auto f =
        solve_nonlinear_iron_field(tm->mesh, tm->materials, tm->current_density_a_per_m2, tm->region_names, max_passes);
    EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error());
    // The mesh is moved out after the solver has finished reading it. A failed solve has already
    // been recorded and leaves an empty field beside the mesh.
    return {std::move(*tm), f.ok() ? std::move(*f) : IronTeachingField{}};
}

// Same formula as named_area_mm2, but these mesh nodes are in metres, so the result multiplies
// A/m^2 directly.
double area_m2(const mesh::TriMesh& m, size_t t) {
    const auto& a = m.nodes[m.triangles[t][0]];
    const auto& b = m.nodes[m.triangles[t][1]];
    const auto& c = m.nodes[m.triangles[t][2]];
    return 0.5 * std::fabs((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]));
}

std::vector<std::array<double, 2>> m350_points() {
    const materials::BHCurve* c = materials::get_bh_curve("M350-50A");
    // A missing curve gives an empty list, which the convergence test rejects by its size check
    // before interpolating.
    return c ? c->points : std::vector<std::array<double, 2>>{};
}

// Ampere's law on the rectangle [x0, x1] x [y0, y1] mm, counter-clockwise,
// with the iron's H read off the curve: returns (line integral of H, enclosed
// current), both in amperes.
std::pair<double, double> ampere(const IronRun& run, double x0, double y0, double x1, double y1) {
    const mesh::TriMesh& m = run.tm.mesh;
    const auto pts = m350_points();
    // Finds the triangle holding a point by linear search and returns that triangle's constant H.
    // Coordinates are in metres, while the rectangle is given in millimetres.
    auto h_at = [&](double x, double y) -> std::array<double, 2> {
        for (size_t t = 0; t < m.triangles.size(); ++t) {
            const auto& a = m.nodes[m.triangles[t][0]];
            const auto& b = m.nodes[m.triangles[t][1]];
            const auto& c = m.nodes[m.triangles[t][2]];
            // This is twice the signed area. Dividing by it makes the weights below correct for
            // either winding.
            const double det = (b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]);
            const double l1 = ((x - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (y - a[1])) / det;
            const double l2 = ((b[0] - a[0]) * (y - a[1]) - (x - a[0]) * (b[1] - a[1])) / det;
            // l1 and l2 are the barycentric weights of b and c, and the remainder belongs to a. A
            // point on a shared edge passes for both triangles, and the first one found is used.
            if (l1 < 0.0 || l2 < 0.0 || l1 + l2 > 1.0) continue;
            // H on the curve in the iron, B / mu0 mu_r elsewhere.
            const auto& f = run.field.element_fields[t];
            double nu = run.field.materials[t].nu;
            // Scaling both components of B by H/B keeps H parallel to B. At zero field the
            // quotient is undefined, so the solved reluctivity stays in use.
            if (run.tm.region_names[t].rfind("iron_", 0) == 0 && f[2] > 0.0) nu = teaching_curve_h(pts, f[2]) / f[2];
            return {f[0] * nu, f[1] * nu};
        }
        // A path that leaves the mesh is a test failure; the zero only lets the integration
        // finish.
        ADD_FAILURE() << "no triangle at " << x << ", " << y;
        return {0.0, 0.0};
    };
    // The first corner is repeated at the end so that the fourth side closes the loop.
    const std::array<std::array<double, 2>, 5> corners{{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}, {x0, y0}}};
    double circulation = 0.0;
    constexpr int kSteps = 200;
    for (size_t s = 0; s < 4; ++s) {
        const double dx = (corners[s + 1][0] - corners[s][0]) * 1e-3 / kSteps;
        const double dy = (corners[s + 1][1] - corners[s][1]) * 1e-3 / kSteps;
        for (int k = 0; k < kSteps; ++k) {
            // Midpoint rule: H is sampled at the centre of each step, which also keeps samples off
            // the corners. A 26 mm side is cut into steps of 0.13 mm.
            const double f = (k + 0.5) / kSteps;
            const auto h = h_at(1e-3 * (corners[s][0] + f * (corners[s + 1][0] - corners[s][0])),
                                1e-3 * (corners[s][1] + f * (corners[s + 1][1] - corners[s][1])));
            circulation += h[0] * dx + h[1] * dy;
        }
    }
    double enclosed = 0.0;
    for (size_t t = 0; t < m.triangles.size(); ++t) {
        double cx = 0.0, cy = 0.0;
        for (uint64_t v : m.triangles[t]) {
            cx += m.nodes[v][0] * 1000.0 / 3.0;
            cy += m.nodes[v][1] * 1000.0 / 3.0;
        }
        // A triangle counts in full or not at all, by its centroid. The rectangle should therefore
        // pass clear of conductor edges, or the enclosed current would depend on the mesh there.
        if (cx > x0 && cx < x1 && cy > y0 && cy < y1) enclosed += run.tm.current_density_a_per_m2[t] * area_m2(m, t);
    }
    return {circulation, enclosed};
}

// Driven into saturation, the iteration ends within the pass limit at a state
// on the curve: the iron's mean |B| / (mu0 mu_r) is the curve's mean H, and a
// linear solve with the returned permeabilities gives back the same field.
TEST(TeachingIron, SaturatedFixturesConvergeOntoTheCurve) {
    struct Case {
        const char* fixture;
        double current;
        const char* density;
    };
    const Case cases[] = {
        {"iron_saturation", 100.0, "coarse"},          {"iron_saturation", 400.0, "coarse"},
        {"iron_saturation", 1200.0, "coarse"},         {"iron_saturation_tooth", 20.0, "normal"},
        {"iron_saturation_spm_tooth", 10.0, "coarse"}, {"iron_saturation_spm_tooth", 20.0, "coarse"},
    };
    const auto pts = m350_points();
    ASSERT_GE(pts.size(), 2u);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + std::to_string(c.current) + " " + c.density);
        ::testing::internal::CaptureStderr();
        const IronRun run = iron_run(c.fixture, c.current, c.density);
        // Captured output is collected before the checks, so a warning about the pass limit fails
        // the case even if the field looks plausible.
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("warning"), std::string::npos) << err;
        EXPECT_LT(run.field.passes, kIronMaxPasses);
        const mesh::TriMesh& m = run.tm.mesh;
        double h_model = 0.0, h_curve = 0.0, peak = 0.0;
        for (size_t t = 0; t < m.triangles.size(); ++t) {
            if (run.tm.region_names[t].rfind("iron_", 0) != 0) continue;
            const double b = run.field.element_fields[t][2];
            // H is computed in two ways from the same B: through the returned permeability here
            // and from the curve on the next line. They agree only if the permeabilities belong to
            // the final field. Area weights keep small triangles from dominating.
            h_model += area_m2(m, t) * b / (kMu0 * run.field.materials[t].mu_r);
            h_curve += area_m2(m, t) * teaching_curve_h(pts, b);
            peak = std::fmax(peak, b);
        }
        EXPECT_GT(peak, 1.6);  // saturated somewhere
        EXPECT_NEAR(h_model / h_curve, 1.0, 0.01);
        // Solving once more with the permeabilities frozen tests the fixed point: if the iteration
        // had stopped early, this field would move away from the returned one.
        auto again = solve_linear_teaching_field(m, run.field.materials, run.tm.current_density_a_per_m2);
        ASSERT_TRUE(again.ok());
        double diff = 0.0, size = 0.0;
        for (size_t t = 0; t < m.triangles.size(); ++t) {
            if (run.tm.region_names[t].rfind("iron_", 0) != 0) continue;
            // The area-weighted change in |B| over the iron is divided by the area-weighted |B|,
            // giving a relative change that must stay below 1 %.
            diff += area_m2(m, t) * std::fabs(again->element_fields[t][2] - run.field.element_fields[t][2]);
            size += area_m2(m, t) * run.field.element_fields[t][2];
        }
        EXPECT_LT(diff / size, 0.01);
    }
}

// The tooth's magnetic circuit carries the coil's ampere-turns: the loop
// through tooth, yoke, return tooth and rotor around one coil side.
TEST(TeachingIron, ToothCircuitBalancesTheAmpereTurns) {
    for (double current : {1.0, 20.0}) {
        SCOPED_TRACE(current);
        const IronRun run = iron_run("iron_saturation_tooth", current);
        const auto [circulation, enclosed] = ampere(run, 1.0, -15.0, 27.0, 21.0);
        // The loop runs counter-clockwise, so the minus sign means current into the plane. At 20 A
        // the nominal value is -8000 A with a band of 160 A.
        EXPECT_NEAR(enclosed, -400.0 * current, 0.02 * 400.0 * current);  // the meshed coil box is not exactly 165 mm^2
        // Circulation is compared with the meshed current rather than the nominal one, so the
        // coil's area error does not enter this check.
        EXPECT_NEAR(circulation, enclosed, 0.015 * std::fabs(enclosed));
    }
}

// At the pass limit the last iterate is still the result, with one warning.
TEST(TeachingIron, PassLimitKeepsTheIterateAndWarns) {
    ::testing::internal::CaptureStderr();
    const IronRun run = iron_run("iron_saturation_tooth", 20.0, "coarse", 3);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(run.field.passes, 3u);
    // The size is checked first, because an empty potential would let the finiteness loop pass
    // without testing anything.
    ASSERT_EQ(run.field.az.size(), run.tm.mesh.nodes.size());
    for (double a : run.field.az) ASSERT_TRUE(std::isfinite(a));
    // The message is matched in two pieces around the measured permeability change, whose value is
    // not pinned.
    const std::string head =
        "strovane: warning: teaching iron iteration reached the 3-pass limit (largest "
        "permeability change ";
    ASSERT_NE(err.find(head), std::string::npos) << err;
    EXPECT_NE(err.find(", limit 2.500e-2)\n"), std::string::npos) << err;
}

// An imported current-wire request on the given mesh (millimetres).
std::string imported_wire(const std::string& nodes, const std::string& triangles, const std::string& boundary) {
    // The three arguments are spliced in as raw JSON, so each must already be a complete array.
    return R"({"fixture":"current_wire","wire_current_a":20,"imported_mesh":{"nodes_mm":)" + nodes +
           R"(,"triangles":)" + triangles + R"(,"boundary_nodes":)" + boundary + R"(,"source_detail":"test"}})";
}

// A strip of 2 mm cells along x whose first cell holds the wire, anchored at
// its far end only: PCG with the Jacobi preconditioner needs far more than
// its iteration limit along so long a chain.
std::string wire_strip(int cells) {
    std::string nodes, tris;
    for (int i = 0; i <= cells; ++i) {
        // Column i sits at x = 2i - 1 and adds two nodes, 2i at the bottom and 2i + 1 at the top.
        // The first cell thus spans -1 to 1 around the origin.
        const std::string x = std::to_string(2 * i - 1);
        nodes += (i ? ",[" : "[") + x + ",-1],[" + x + ",1]";
    }
    for (int i = 0; i < cells; ++i) {
        // The corners run counter-clockwise from bottom left. Cell 0 uses nodes 0, 2, 3 and 1,
        // split into triangles 0-2-3 and 0-3-1.
        const int a = 2 * i, b = 2 * i + 2, c = 2 * i + 3, d = 2 * i + 1;
        tris += (i ? ",[" : "[") + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + "],[" +
                std::to_string(a) + "," + std::to_string(c) + "," + std::to_string(d) + "]";
    }
    // The last column is the sole boundary. For 6000 cells these are nodes 12000 and 12001.
    return imported_wire("[" + nodes + "]", "[" + tris + "]",
                         "[" + std::to_string(2 * cells) + "," + std::to_string(2 * cells + 1) + "]");
}

// Solves that cannot be trusted: wire triangles meshed apart from the
// domain carry a current no field balances (PCG ended at its limit with
// A_z of 4.7e26 Wb/m, reported as solved), and are refused before solving;
// a PCG that stops at its limit on a solvable mesh keeps its iterate, with
// a warning line.
TEST(TeachingSolve, ImportedMeshesThatPcgCannotSolve) {
    const std::string square = R"([[-40,-40],[40,-40],[40,40],[-40,40],[0,30],[-1,-1],[1,-1],[1,1],[-1,1]])";
    // Four triangles fan around node 4 and cover the square. The wire uses nodes 5 to 8, so it
    // overlaps the air in space but shares no node with it, and no path leads to the boundary.
    const std::string air = "[0,1,4],[1,2,4],[2,3,4],[3,0,4]";
    struct Case {
        const char* name;
        std::string request;
        std::string error;    // empty: solved
        std::string warning;  // in standard error
    };
    const std::vector<Case> cases = {
        {"wire island", imported_wire(square, "[" + air + ",[5,6,7],[5,7,8]]", "[0,1,2,3]"),
         "teaching mesh node 5 is not connected through triangles of positive area to a boundary node, and its "
         "island carries a net current of ",
         ""},
        {"PCG at its limit", wire_strip(6000), "",
         "strovane: warning: teaching field PCG stopped at its 8000-iteration limit without converging; the "
         "reported field is its last iterate\n"},
    };
    // Set before the loop so that both requests run with this preconditioner; the strip depends on
    // its slow convergence to reach the limit.
    EnvGuard jacobi("STROVANE_PCG_PRECONDITIONER", "jacobi");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto q = read_teaching_request_document(c.request);
        ASSERT_TRUE(q.ok());
        ::testing::internal::CaptureStderr();
        auto r = run(*q);
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok());
            // The error must start with this text. The net current that follows is left unpinned,
            // and the next check covers the wording after it.
            EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
            EXPECT_NE(r.error().find(" A, for which no field exists"), std::string::npos) << r.error();
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        // Reaching the iteration limit does not turn the run into an error. The report still says
        // solved, and stderr carries both the solver's own line and the warning.
        EXPECT_TRUE(r->solved);
        EXPECT_NE(err.find("  pcg: max iterations reached"), std::string::npos) << err;
        EXPECT_NE(err.find(c.warning), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace strovane::teaching
