// Picard permeability update and the nonlinear diagnostics file.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/numeric.hpp"
#include "json/reader.hpp"
#include "json/sink.hpp"
#include "json/value.hpp"
#include "solve/nonlinear/nonlinear_diagnostics.hpp"
#include "solve/nonlinear/picard.hpp"
#include "support/files.hpp"

namespace strovane {
namespace {

// A straight B-H line with secant permeability mu_r at every flux density.
field::BhCurve linear_curve(double mu_r) {
    field::BhCurve c;
    // At 2 T the field strength is 2 / (µ0 * mu_r), so B / (µ0 * H) is mu_r there and, on a
    // straight line through the origin, everywhere else.
    c.points = {{0.0, 0.0}, {2.0, 2.0 / (numeric::kMu0 * mu_r)}};
    return c;
}

materials::MaterialProps steel(double mu_r) {
    materials::MaterialProps m;
    m.mu_r = mu_r;
    // Reluctivity and permeability have to agree from the start, since the update is checked to
    // keep them so.
    m.nu = 1.0 / (numeric::kMu0 * mu_r);
    return m;
}

TEST(PicardUpdate, RelaxationStepCapAndWorstTriangle) {
    const std::vector<field::BhCurve> curves{linear_curve(100.0)};
    const std::vector<std::string> keys{"M350-50A"};
    // The third number is the magnitude of the first two: 0.3 and 0.4 give 0.5.
    const std::vector<solve::picard::ElementField> fields{{0.3, 0.4, 0.5}, {0.0, 1.0, 1.0}, {1.0, 0.0, 1.0}};
    const std::vector<mesh::Region> regions{mesh::Region::StatorTooth, mesh::Region::Airgap, mesh::Region::StatorYoke};
    // Triangle 1 has no curve: left alone whatever its field.
    const std::vector<std::optional<size_t>> curve_of{0, std::nullopt, 0};
    struct Case {
        double alpha, cap, expect_mu;
        bool capped;
    };
    // The curve asks triangle 0 to go from 1000 to 100. With alpha 0.1 it moves a tenth of the
    // way, to 1000 - 90 = 910, a factor of 1.10 and within the cap. With alpha 1.0 the factor
    // would be 10, so the cap of 1.5 stops it at 1000 / 1.5 = 666.7.
    for (const Case c : {Case{0.1, 1.5, 910.0, false}, Case{1.0, 1.5, 1000.0 / 1.5, true}}) {
        // The update writes into this list, so each case needs new materials.
        std::vector<materials::MaterialProps> mats{steel(1000.0), steel(1.0), steel(500.0)};
        const auto s =
            solve::picard::update_nonlinear_materials(mats, fields, regions, c.alpha, c.cap, curve_of, curves, keys);
        EXPECT_NEAR(mats[0].mu_r, c.expect_mu, 1e-9);
        EXPECT_DOUBLE_EQ(mats[0].nu, 1.0 / (numeric::kMu0 * mats[0].mu_r));
        EXPECT_EQ(mats[1].mu_r, 1.0);
        EXPECT_NEAR(s.max_raw_change, 0.9, 1e-12);  // |100 - 1000| / 1000 beats |100 - 500| / 500
        ASSERT_TRUE(s.worst.has_value());
        EXPECT_EQ(s.worst->element_index, 0u);
        EXPECT_EQ(s.worst->region, mesh::Region::StatorTooth);
        EXPECT_EQ(s.worst->steel_grade, "M350-50A");
        EXPECT_EQ(s.worst->capped, c.capped);
        // The target is recorded before relaxation and cap, and is therefore the same in both
        // cases.
        EXPECT_NEAR(s.worst->target_mu_rel, 100.0, 1e-9);
        EXPECT_NEAR(s.worst->target_nu, 1.0 / (numeric::kMu0 * 100.0), 1e-3);
        // The applied change is measured after both limits: 0.09 in the first case and 1/3 in the
        // second, while the raw change stays 0.9.
        EXPECT_NEAR(s.max_applied_change, std::fabs(c.expect_mu - 1000.0) / 1000.0, 1e-12);
    }
}

TEST(PicardUpdate, NothingToChange) {
    const std::vector<field::BhCurve> curves{linear_curve(100.0)};
    const std::vector<solve::picard::ElementField> fields{{0.0, 1.0, 1.0}, {0.0, 1.0, 1.0}};
    const std::vector<mesh::Region> regions{mesh::Region::RotorCore, mesh::Region::RotorCore};
    // Both at the target already; the second's curve index is out of range; no keys.
    std::vector<materials::MaterialProps> mats{steel(100.0), steel(300.0)};
    const std::vector<std::optional<size_t>> curve_of{0, 7};
    // An index of 7 with a single curve counts as no curve, so that triangle keeps its 300. The
    // empty key list must do no harm either.
    const auto s = solve::picard::update_nonlinear_materials(mats, fields, regions, 0.5, 1.5, curve_of, curves, {});
    EXPECT_EQ(s.max_raw_change, 0.0);
    EXPECT_EQ(s.max_applied_change, 0.0);
    // With no change there is no worst triangle, so a reader of the summary has to test for it
    // first.
    EXPECT_FALSE(s.worst.has_value());
    EXPECT_EQ(mats[1].mu_r, 300.0);
}

// Coordinates are in metres. The node order is kept, so the caller chooses the orientation.
mesh::TriMesh one_triangle(mesh::Point a, mesh::Point b, mesh::Point c) {
    mesh::TriMesh m;
    m.nodes = {a, b, c};
    m.triangles = {{0, 1, 2}};
    m.regions = {mesh::Region::StatorTooth};
    return m;
}

// The index is not checked against any mesh, which lets a test name a triangle that does not
// exist.
solve::MaterialUpdateSummary worst_at(uint64_t index) {
    solve::MaterialUpdateSummary s;
    s.max_raw_change = 0.4;
    s.max_applied_change = 0.04;
    solve::NonlinearWorstUpdate w;
    w.element_index = index;
    w.region = mesh::Region::StatorTooth;
    w.steel_grade = "nonlinear_material";
    s.worst = w;
    return s;
}

TEST(NonlinearDiagnostics, IterationRecordGeometry) {
    // Right triangle with legs 3 mm and 4 mm, counter-clockwise.
    const auto m = one_triangle({0.0, 0.0}, {0.003, 0.0}, {0.0, 0.004});
    const std::vector<double> j{5e6};
    const auto d = solve::nonlinear::nonlinear_iteration_diagnostic(m, j, worst_at(0), 3, 10.0, 0.04, 0.05, 0.1, 0);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->iteration, 3u);
    EXPECT_EQ(d->current_density_a_per_m2, 5e6);
    EXPECT_EQ(d->raw_max_residual, 0.4);
    EXPECT_EQ(d->applied_max_residual, 0.04);
    const auto& g = d->geometry;
    // The input is in metres and the record in millimetres: 0.003 * 0.004 / 2 is 6e-6 m², or 6
    // mm².
    EXPECT_NEAR(g.signed_area_mm2, 6.0, 1e-9);
    EXPECT_NEAR(g.area_mm2, 6.0, 1e-9);
    // Edge 1 joins the second and third nodes, here the hypotenuse, sqrt(9 + 16) = 5.
    EXPECT_NEAR(g.edge_lengths_mm[1], 5.0, 1e-9);
    EXPECT_NEAR(g.min_edge_mm, 3.0, 1e-9);
    EXPECT_NEAR(g.max_angle_deg, 90.0, 1e-9);
    // The smallest angle lies opposite the 3 mm leg, about 36.87 degrees.
    EXPECT_NEAR(g.min_angle_deg, std::atan2(3.0, 4.0) * 57.29577951308232, 1e-9);
    // Longest edge 5 over the altitude 2*6/5.
    EXPECT_NEAR(g.aspect_ratio_longest_edge_to_shortest_altitude, 5.0 / 2.4, 1e-9);
    EXPECT_NEAR(g.centroid_mm[0], 1.0, 1e-12);

    // Clockwise order flips the signed area only; no current density entry gives 0.
    const auto cw = one_triangle({0.0, 0.0}, {0.0, 0.004}, {0.003, 0.0});
    const auto dc = solve::nonlinear::nonlinear_iteration_diagnostic(cw, {}, worst_at(0), 1, 0.0, 0.0, 0.05, 1.0, 2);
    ASSERT_TRUE(dc.has_value());
    EXPECT_NEAR(dc->geometry.signed_area_mm2, -6.0, 1e-9);
    EXPECT_EQ(dc->current_density_a_per_m2, 0.0);
}

TEST(NonlinearDiagnostics, DegenerateAndMissingTriangles) {
    // Two nodes coincide, so one edge has length zero. The area and smallest angle must come out
    // as plain zeros, not NaN, and the aspect ratio as infinity.
    const auto deg = one_triangle({0.0, 0.0}, {0.0, 0.0}, {0.002, 0.0});
    const auto d = solve::nonlinear::nonlinear_iteration_diagnostic(deg, {}, worst_at(0), 1, 0.0, 0.0, 0.05, 1.0, 0);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->geometry.area_mm2, 0.0);
    EXPECT_EQ(d->geometry.min_angle_deg, 0.0);
    EXPECT_TRUE(std::isinf(d->geometry.aspect_ratio_longest_edge_to_shortest_altitude));
    const std::string text = json::to_pretty_text(*d);
    // JSON has no number for infinity, so the ratio is written as null and the file stays
    // readable.
    EXPECT_NE(text.find("\"aspect_ratio_longest_edge_to_shortest_altitude\": null"), std::string::npos);

    // There is no record when the index is past the last triangle, when the summary names no worst
    // triangle, or when a triangle refers to a node that is not there, as 9 does among three
    // nodes.
    EXPECT_FALSE(solve::nonlinear::nonlinear_iteration_diagnostic(deg, {}, worst_at(1), 1, 0, 0, 0, 0, 0));
    solve::MaterialUpdateSummary none;
    EXPECT_FALSE(solve::nonlinear::nonlinear_iteration_diagnostic(deg, {}, none, 1, 0, 0, 0, 0, 0));
    auto bad = deg;
    bad.triangles[0][2] = 9;
    EXPECT_FALSE(solve::nonlinear::nonlinear_iteration_diagnostic(bad, {}, worst_at(0), 1, 0, 0, 0, 0, 0));
}

std::filesystem::path scratch_dir(const std::string& name) {
    // The process id keeps test runs at the same time apart. The folder is removed but not
    // created, so a caller that needs it to exist must make it.
    auto dir = std::filesystem::temp_directory_path() / ("strovane_nldiag_" + name + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    return dir;
}

TEST(NonlinearDiagnostics, FileWrittenWholeIntoNewFolders) {
    const auto dir = scratch_dir("nested");
    const auto path = dir / "results" / "diag" / "nl.json";
    solve::nonlinear::NonlinearDiagnosticsArtifact a;
    a.status = solve::nonlinear::kStatusPass;
    a.reason = solve::nonlinear::kReasonConverged;
    a.rotor_angle_deg = 10.0;
    a.max_iterations = 1;
    a.convergence_threshold = 0.05;
    // None of the three folders exists yet, so the writer has to create the whole chain.
    ASSERT_TRUE(solve::nonlinear::write_nonlinear_diagnostics_artifact(path.string(), a));
    const std::string text = testing::read_file(path.string());
    // The text is compared byte by byte, which fixes the order of the keys, the decimal in 10.0
    // and the absence of a newline at the end.
    EXPECT_EQ(text,
              "{\n  \"status\": \"PASS\",\n  \"reason\": \"nonlinear solve converged\",\n"
              "  \"rotor_angle_deg\": 10.0,\n  \"nonlinear_enabled\": false,\n  \"max_iterations\": 1,\n"
              "  \"convergence_threshold\": 0.05,\n  \"residual_history\": [],\n  \"iterations\": []\n}");

    // Concurrent writers: the file is always one whole document and no
    // temporary file is left behind.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread changes its own copy and only reads the shared artifact, which outlives
            // the threads because they are joined below.
            auto b = a;
            b.status = solve::nonlinear::kStatusFail;
            b.reason = solve::nonlinear::kReasonFailed;
            // Lengths of 200, 250, 300 and 350 give the documents different sizes, so a mixture of
            // two writers would be likely to fail the parse.
            b.residual_history.assign(static_cast<size_t>(200 + 50 * t), 0.5);
            for (int k = 0; k < 20; ++k) {
                EXPECT_TRUE(solve::nonlinear::write_nonlinear_diagnostics_artifact(path.string(), b));
            }
        });
    }
    // Reading and counting wait for the last writer; before that, a temporary file could still be
    // there legitimately.
    for (auto& th : threads) th.join();
    const auto parsed = json::parse(testing::read_file(path.string()));
    ASSERT_TRUE(parsed) << parsed.error().message;
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
        (void)e;
        ++entries;
    }
    // The one entry is nl.json itself.
    EXPECT_EQ(entries, 1u);
    std::filesystem::remove_all(dir);
}

TEST(NonlinearDiagnostics, ParentIsARegularFile) {
    const auto dir = scratch_dir("blocked");
    std::filesystem::create_directories(dir);
    { std::ofstream(dir / "plain") << "x"; }
    // A regular file stands where the parent folder should be, so creating the folder fails
    // whatever rights the user has.
    solve::nonlinear::NonlinearDiagnosticsArtifact a;
    a.status = "PASS";
    const auto st = solve::nonlinear::write_nonlinear_diagnostics_artifact((dir / "plain" / "nl.json").string(), a);
    ASSERT_FALSE(st);
    // rfind with position 0 tests for a prefix. What follows the prefix is left open, and the
    // whole text is printed on failure.
    EXPECT_EQ(st.error().rfind("failed to create nonlinear diagnostics dir: ", 0), 0u) << st.error();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace strovane
