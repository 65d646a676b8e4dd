// The imported-mesh batch: document reader, empty batch, keep-plot rule,
// job order, worker-count independence and job failures, on the example motor.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/number_format.hpp"
#include "solve/drivers/batch.hpp"
#include "solve/drivers/single.hpp"
#include "solve/drivers/sweep.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace strovane::solve {
namespace {

using strovane::testing::example_motor_config;
using strovane::testing::read_file;
using strovane::testing::replace_first;

// File names are appended to this string directly, so it has to end in a path separator.
const std::string kExamples = strovane::testing::examples_dir();

// The function-local static reads the file on the first call and hands out the same string
// afterwards. Callers get a const reference, so a test that needs a changed artifact builds its
// own copy.
const std::string& sector_artifact() {
    static const std::string text = read_file(kExamples + "spm_4p12s_drone_mesh_sector.json");
    return text;
}

// The example sector artifact with its own mesh_density label.
std::string labelled_artifact(const std::string& label) {
    // The search text has to match the artifact's spacing and its original "normal" label
    // character for character. The new label goes in unescaped, so it must not hold quotes or
    // backslashes. label_of reads it back from a report to tell which job produced it.
    return replace_first(sector_artifact(), "\"mesh_density\": \"normal\"", "\"mesh_density\": \"" + label + "\"");
}

// The artifact is spliced in as raw JSON, not as a quoted string. This lets a test pass a whole
// mesh document or a deliberately malformed one such as {"mesh": 5}.
std::string job(double angle_deg, const std::string& artifact) {
    return "{\"rotor_angle_deg\": " + number_format::format_json_f64(angle_deg) +
           ", \"solve_mesh_artifact\": " + artifact + "}";
}

// flags is the bare text of zero or more members without a trailing comma; the separator is added
// here when there is something to separate. With empty flags and two jobs A and B the result is
// {"jobs": [A, B]}.
std::string batch_text(const std::string& flags, const std::vector<std::string>& jobs) {
    std::string s = "{" + flags + (flags.empty() ? "" : ", ") + "\"jobs\": [";
    for (size_t i = 0; i < jobs.size(); ++i) s += (i ? ", " : "") + jobs[i];
    return s + "]}";
}

// EXPECT is used because the ASSERT macros return void and cannot stand in a function that returns
// a value. Pass this helper texts that are meant to parse; the tests of malformed documents call
// the reader directly and look at its error.
types::ImportedMeshBatchInput read_batch(const std::string& text) {
    auto b = types::read_imported_mesh_batch_document(text);
    EXPECT_TRUE(b.ok()) << b.error().display();
    return std::move(b).value();
}

// Keeps the outcome and the stderr text of one run together, so a test can check what was printed
// on failure as well as on success.
struct BatchRun {
    // The member starts as a failure, so a BatchRun that was not filled in cannot pass for a
    // successful report.
    Result<types::ImportedMeshBatchReport> report = fail(std::string("not run"));
    std::string err;
};

// The document is parsed before the capture starts, so err holds what the driver printed and
// nothing from the reader. An unset worker count is passed on as it is.
BatchRun run_batch(const std::string& text, std::optional<uint64_t> workers) {
    const motor::MotorConfig config = example_motor_config();
    auto batch = read_batch(text);
    BatchRun r;
    ::testing::internal::CaptureStderr();
    // The batch is moved into the driver and must not be read afterwards. The capture has to be
    // closed after this call, and before another one starts, because googletest allows one stderr
    // capture at a time.
    r.report = run_imported_mesh_batch_with_workers(config, std::move(batch), workers);
    r.err = ::testing::internal::GetCapturedStderr();
    return r;
}

// A report value without the members that measure time.
json::Value without_timings(json::Value v) {
    // v is this function's own copy, so the erasures below leave the caller's report intact. The
    // pointer reaches into that copy to edit it in place; a value that is not an object gives null
    // and comes back unchanged.
    json::Object* info = v.as_object() ? &std::get<json::Object>((*v.as_object())["solve_info"].data) : nullptr;
    if (info) {
        for (const char* k : {"assembly_time_ms", "solve_time_ms", "total_time_ms"}) info->erase(k);
        auto p = info->find("profile");
        if (p != info->end() && p->second.as_object()) {
            auto& prof = *p->second.as_object();
            // The loop header does not advance the iterator, because erase invalidates the erased
            // entry and returns the next one. The body picks either that result or std::next.
            for (auto it = prof.begin(); it != prof.end();) {
                const std::string& k = it->first;
                // The answer is stored before the erase, since k refers to the key inside the
                // entry that may be removed. The length test keeps a key that is nothing but the
                // suffix, such as "_ms".
                const bool timing = k.size() > 3 && (k.ends_with("_ms") || k.ends_with("_us"));
                it = timing ? prof.erase(it) : std::next(it);
            }
        }
    }
    return v;
}

// A report without mesh_info or mesh_density gives an empty string, which then fails the
// comparison with the expected label. A label that is not a string makes std::get throw.
std::string label_of(const json::Value& report) {
    const json::Value* info = report.find("mesh_info");
    const json::Value* d = info ? info->find("mesh_density") : nullptr;
    return d ? std::get<std::string>(d->data) : "";
}

}  // namespace

// Nothing is solved here, so the mesh need not be a usable machine; it has to satisfy the reader
// alone.
TEST(BatchDocument, ReaderForms) {
    // One triangle with three nodes keeps the documents short. The label "tiny" shows later that
    // the artifact inside each job was really read.
    const std::string tiny = R"({"mesh": {"nodes": [[16.5, 0], [30, 0], [0, 30]], "triangles": [[0, 1, 2]],
      "regions": ["Airgap"], "boundary_nodes": [1, 2], "sector_edge_pairs": [],
      "info": {"num_nodes": 3, "num_triangles": 1, "pole_pitch_deg": 90, "n_pole_pitches": 4,
               "total_span_deg": 360, "angular_divisions": 4, "radial_rings": 1, "mesh_density": "tiny",
               "radial_layers": [], "magnet_outer_radius_mm": 16, "stator_inner_radius_mm": 17,
               "stator_slot_outer_radius_mm": 26, "stator_outer_radius_mm": 30}}})";
    // Valid forms: object, unknown keys anywhere, array forms of the document and of a job.
    struct Valid {
        std::string text;
        bool keep_first, keep_all;
        // Gives the expected number of jobs as well as their angles in document order.
        std::vector<double> angles;
    };
    // In the array form position replaces the key: first the keep-first flag, then the keep-all
    // flag, then the jobs, and within a job the angle before the artifact. The second case also
    // ends in a space and a newline, which are allowed after the document. An empty job list is
    // valid for the reader; the run rejects it, as the next test shows.
    const Valid valid[] = {
        {"{\"jobs\": [" + job(30, tiny) + "]}", false, false, {30}},
        {"{\"note\": {\"x\": [1, null]}, \"keep_all_field_plots\": true, \"jobs\": [{\"extra\": 1, "
         "\"rotor_angle_deg\": 10, \"solve_mesh_artifact\": " +
             tiny + "}, " + job(2.5, tiny) + "]} \n",
         false,
         true,
         {10, 2.5}},
        {"[true, false, [[7.5, " + tiny + "]]]", true, false, {7.5}},
        {"{\"jobs\": []}", false, false, {}},
    };
    for (const auto& v : valid) {
        auto b = types::read_imported_mesh_batch_document(v.text);
        ASSERT_TRUE(b.ok()) << b.error().display();
        EXPECT_EQ(b->keep_first_field_plot, v.keep_first);
        EXPECT_EQ(b->keep_all_field_plots, v.keep_all);
        // The sizes must agree before the loop, which indexes both lists with one counter.
        ASSERT_EQ(b->jobs.size(), v.angles.size());
        for (size_t i = 0; i < v.angles.size(); ++i) {
            // Exact comparison is sound because 30, 10, 2.5 and 7.5 have exact binary forms and
            // survive the trip through text.
            EXPECT_EQ(b->jobs[i].rotor_angle_deg, v.angles[i]);
            EXPECT_EQ(b->jobs[i].solve_mesh_artifact.mesh.info.mesh_density, "tiny");
        }
    }
    // Errors: the reader's message (positions checked by the reader's own tests).
    struct Bad {
        std::string text;
        std::string message;
    };
    // Some texts are wrong in two ways, which fixes the precedence. The job that gives
    // rotor_angle_deg twice also lacks its artifact, yet the duplicate is reported, so a repeated
    // key is noticed before the check for absent fields.
    const Bad bad[] = {
        {"{\"keep_first_field_plot\": true}", "missing field `jobs`"},
        {"{\"jobs\": [], \"jobs\": []}", "duplicate field `jobs`"},
        {"{\"jobs\": [{\"rotor_angle_deg\": 1}]}", "missing field `solve_mesh_artifact`"},
        {"{\"jobs\": [{\"rotor_angle_deg\": 1, \"rotor_angle_deg\": 2}]}", "duplicate field `rotor_angle_deg`"},
        {"{\"keep_all_field_plots\": 1, \"jobs\": []}", "invalid type: integer `1`, expected a boolean"},
        {"{\"jobs\": {}}", "invalid type: map, expected a sequence"},
        {"{\"jobs\": []} x", "trailing characters"},
        {"[true, false]", "invalid length 2, expected struct ImportedMeshBatchInput with 3 elements"},
        {"{\"jobs\": [[1.0]]}", "invalid length 1, expected struct ImportedMeshBatchJob with 2 elements"},
        // Artifact errors come through unchanged.
        {"{\"jobs\": [" + job(0, "{\"mesh\": 5}") + "]}", "invalid type: integer `5`, expected struct TriMesh"},
    };
    for (const auto& b : bad) {
        auto r = types::read_imported_mesh_batch_document(b.text);
        // This has to stop the test on an accepted document, because the next line reads the
        // error.
        ASSERT_FALSE(r.ok()) << b.text;
        EXPECT_EQ(r.error().message, b.message) << b.text;
    }
}

TEST(ImportedMeshBatch, EmptyBatchFailsBeforeAnyPool) {
    // Both an unset and an explicit worker count are tried, so the check cannot depend on how the
    // pool size is chosen.
    for (std::optional<uint64_t> workers : {std::optional<uint64_t>{}, std::optional<uint64_t>{2}}) {
        BatchRun r = run_batch("{\"jobs\": []}", workers);
        ASSERT_FALSE(r.report.ok());
        EXPECT_EQ(r.report.error(), "imported mesh batch must include at least one job");
        // Empty stderr proves the order: a batch that gets as far as the pool prints a line about
        // it, which the next test looks for.
        EXPECT_EQ(r.err, "");
    }
}

TEST(ImportedMeshBatch, JobOrderKeepRuleAndWorkerIndependence) {
    // 30 degrees, then 10: the reports come back in document order whatever finishes first.
    const std::vector<std::string> jobs{job(30, labelled_artifact("job-a")), job(10, labelled_artifact("job-b"))};
    struct Case {
        std::string flags;
        std::optional<uint64_t> workers;
        // Indexed by job in document order, not by completion.
        std::vector<bool> has_plot;
    };
    // The last case sets keep-first to false and keep-all to true and expects both plots, so
    // keep-all does not depend on the other flag.
    const Case cases[] = {
        {"", std::nullopt, {false, false}},
        {"\"keep_first_field_plot\": true", 1, {true, false}},
        {"\"keep_first_field_plot\": true", 4, {true, false}},
        {"\"keep_first_field_plot\": false, \"keep_all_field_plots\": true", 2, {true, true}},
    };
    // Filled by the first case in the table, whose worker count is unset; the runs with 1, 4 and 2
    // workers are then compared with it.
    std::vector<json::Value> reference;  // the one-worker reports, timings removed, plots removed
    for (const auto& c : cases) {
        BatchRun r = run_batch(batch_text(c.flags, jobs), c.workers);
        ASSERT_TRUE(r.report.ok()) << r.report.error();
        const auto& reports = r.report->reports;
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(label_of(reports[0]), "job-a");
        EXPECT_EQ(label_of(reports[1]), "job-b");
        std::vector<json::Value> comparable;
        for (size_t i = 0; i < 2; ++i) {
            const json::Object& members = *reports[i].as_object();
            EXPECT_EQ(members.count("field_plot") == 1, c.has_plot[i]) << c.flags << " job " << i;
            std::vector<std::string> keys;
            for (const auto& [k, v] : members) keys.push_back(k);
            // The key lists are compared in order, so the names stand in the order in which the
            // object iterates, which is alphabetical. That is why field_plot goes in at index 1,
            // between config_summary and mesh_info.
            std::vector<std::string> expected{"config_summary", "mesh_info", "operating_point", "results",
                                              "solve_info"};
            if (c.has_plot[i]) expected.insert(expected.begin() + 1, "field_plot");
            EXPECT_EQ(keys, expected);
            // Timings differ from run to run and the plot depends on the flags of the case, so
            // both go before the comparison. What remains must be equal whatever the case.
            json::Value v = without_timings(reports[i]);
            v.as_object()->erase("field_plot");
            comparable.push_back(std::move(v));
        }
        // Every worker count gives the same reports, bit for bit.
        if (reference.empty()) reference = comparable;
        else EXPECT_TRUE(comparable == reference) << c.flags;

        // Progress lines: one per job, numbered by completion, elec = mech x pole pairs (2).
        for (const char* head : {"[1/2] elec=", "[2/2] elec="}) EXPECT_NE(r.err.find(head), std::string::npos);
        for (size_t i = 0; i < 2; ++i) {
            const json::Value* torque = reports[i].find("results")->find("torque_nm");
            // The text starts at the closing bracket because either job may finish first and carry
            // the number 1 or 2. The angles are 30 x 2 = 60.000 and 10 x 2 = 20.000. The torque
            // comes from the report itself, which ties the printed line to that job.
            const std::string tail = "] elec=" + std::string(i == 0 ? "60.000" : "20.000") +
                                     "\u00b0 contour=" + number_format::fmt_fixed(std::get<double>(torque->data), 6) +
                                     "Nm\n";
            EXPECT_NE(r.err.find(tail), std::string::npos) << tail << "\n" << r.err;
        }
        // The pool line names the job count before the first solve line.
        const auto pool = r.err.find("strovane: imported mesh batch");
        ASSERT_NE(pool, std::string::npos);
        // The search starts at the pool line, so a job count printed earlier would not satisfy it.
        EXPECT_NE(r.err.find("2 jobs)", pool), std::string::npos);
        EXPECT_LT(pool, r.err.find("strovane: operating point"));
    }
}

TEST(ImportedMeshBatch, FirstJobKeepsItsPlotWhenItFinishesLast) {
    // Job 0 on the full mesh takes about three times as long as job 1 on the sector.
    const std::string full = read_file(kExamples + "spm_4p12s_drone_mesh_full.json");
    BatchRun r =
        run_batch(batch_text("\"keep_first_field_plot\": true", {job(0, full), job(10, sector_artifact())}), 2);
    ASSERT_TRUE(r.report.ok()) << r.report.error();
    const auto& reports = r.report->reports;
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0].find("field_plot"), nullptr);
    EXPECT_EQ(reports[1].find("field_plot"), nullptr);
    // The triangle counts differ between the two meshes, so they show that report 0 belongs to the
    // full machine and report 1 to the sector.
    EXPECT_EQ(std::get<uint64_t>(reports[0].find("mesh_info")->find("num_triangles")->data), 7824u);
    EXPECT_EQ(std::get<uint64_t>(reports[1].find("mesh_info")->find("num_triangles")->data), 3942u);
}

TEST(ImportedMeshBatch, FailingJobEndsTheBatchWithItsMessage) {
    // No air-gap radii, and the bore inside the magnet: no air-gap band can be derived.
    std::string broken = replace_first(sector_artifact(), "\"airgap_inner_radius_mm\": 13.5, ", "");
    // Each replacement works on the result of the one before it, so the three edits add up in one
    // document.
    broken = replace_first(broken, "\"airgap_outer_radius_mm\": 14.0, ", "");
    broken = replace_first(broken, "\"stator_inner_radius_mm\": 14.0", "\"stator_inner_radius_mm\": 13.0");
    const std::string good = sector_artifact();
    // One worker: the first job fails and the second never starts.
    {
        // The broken job must come first here: with a single worker, that is what makes the
        // absence of any trace of job 1 meaningful.
        BatchRun r = run_batch(batch_text("", {job(0, broken), job(5, good)}), 1);
        ASSERT_FALSE(r.report.ok());
        EXPECT_EQ(r.report.error(), "mesh info does not define a valid airgap band");
        // This fragment matches both [1/2] and [2/2], so neither job may have announced a result.
        EXPECT_EQ(r.err.find("/2] elec="), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("rotor_angle=5.000deg"), std::string::npos) << r.err;
    }
    // Several workers: the failure still wins over the finished job.
    {
        // The order is reversed, with the broken job second. The batch still returns an error
        // instead of a partial list of reports.
        BatchRun r = run_batch(batch_text("\"keep_all_field_plots\": true", {job(0, good), job(5, broken)}), 2);
        ASSERT_FALSE(r.report.ok());
        EXPECT_EQ(r.report.error(), "mesh info does not define a valid airgap band");
    }
}

// Every job's mesh is checked against the configuration: the example sector
// with its edge pairs dropped fails its job (and the batch) before it solves.
TEST(ImportedMeshBatch, JobWhoseMeshIsNotTheMachineFailsTheBatch) {
    const std::string& good = sector_artifact();
    const std::string key = "\"sector_edge_pairs\": [";
    // Stepping back by one puts open on the bracket itself, since the key text ends with it.
    const size_t open = good.find(key) + key.size() - 1;
    size_t close = open, depth = 0;
    // Brackets are counted to find the end of the nested list. For [[1, 2], [3, 4]] the depth runs
    // 1, 2, 1, 2, 1, 0, and close ends one past the last bracket. The do-while form is needed
    // because depth is 0 before the opening bracket is counted.
    do {
        depth += good[close] == '[';
        depth -= good[close] == ']';
        ++close;
    } while (depth > 0);
    const std::string unpaired = good.substr(0, open) + "[]" + good.substr(close);
    for (uint64_t workers : {1u, 2u}) {
        SCOPED_TRACE(workers);
        BatchRun r = run_batch(batch_text("", {job(0, good), job(5, unpaired)}), workers);
        ASSERT_FALSE(r.report.ok());
        // The message names five nodes and counts 39 more, which makes the 44 it reports.
        EXPECT_EQ(r.report.error(),
                  "invalid solve mesh: the mesh is a sector of 2 pole pitches (total_span_deg 180.000) but has no "
                  "sector_edge_pairs: the 44 nodes on its radial edges are unpaired (nodes 56, 57, 58, 59, 60 and 39 "
                  "more); each must be paired with the node at the same radius on the other edge");
    }
}

// The sector artifact without the air-gap triangle nearest mid-gap at 45
// degrees: a hole that the contour crosses and that the Arkkio band cannot
// tile, so that no torque method gives a torque.
types::SolveMeshArtifact holed_sector_artifact() {
    auto a = types::read_solve_mesh_artifact_document(sector_artifact());
    EXPECT_TRUE(a.ok());
    auto& m = a->mesh;
    size_t hole = 0;
    // Starting from infinity lets the first air-gap triangle take the lead, whatever its score.
    double best = std::numeric_limits<double>::infinity();
    for (size_t t = 0; t < m.triangles.size(); ++t) {
        if (m.regions[t] != mesh::Region::Airgap) continue;
        double x = 0.0, y = 0.0;
        for (auto n : m.triangles[t]) {
            // Adding a third of each corner gives the centroid, by which the triangle is judged.
            x += m.nodes[n][0] / 3.0;
            y += m.nodes[n][1] / 3.0;
        }
        // 13.75 mm is the middle of the 13.5 to 14.0 mm band. One degree away from 45 counts as
        // much as 0.1 mm of radius: a centroid at 13.80 mm and 46 degrees scores 0.05 + 0.1 =
        // 0.15.
        const double score =
            std::fabs(std::hypot(x, y) - 13.75) + 0.1 * std::fabs(std::atan2(y, x) * 180.0 / M_PI - 45.0);
        if (score < best) {
            best = score;
            hole = t;
        }
    }
    // Triangles and regions are parallel lists, so the same index must leave both, or later
    // elements would take their neighbour's region. The nodes stay, which keeps the indices in the
    // other triangles valid.
    m.triangles.erase(m.triangles.begin() + static_cast<std::ptrdiff_t>(hole));
    m.regions.erase(m.regions.begin() + static_cast<std::ptrdiff_t>(hole));
    return std::move(a).value();
}

// deg is the angle as the driver prints it, with three decimals. The closing colon and space make
// the prefix end exactly after the angle.
std::string no_torque_at(const char* deg) {
    return std::string("no torque method succeeded at rotor_angle_deg=") + deg + ": ";
}

TEST(ImportedMeshBatch, NoTorqueMethodFailsTheAngleTheJobAndThePosition) {
    const motor::MotorConfig config = example_motor_config();
    ::testing::internal::CaptureStderr();
    // The single solve is where the full message is checked, with the reason given by each torque
    // method. The three open edges it counts are those of the removed triangle.
    auto single = run_magnetostatic_solve_at_angle_with_mesh(config, holed_sector_artifact(), 0.0);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(single.ok());
    EXPECT_EQ(single.error(),
              no_torque_at("0.000") +
                  "A_z contour status=error (A_z-derived contour sample at theta=45.000deg and r=13.750000mm could "
                  "not be reconstructed); nodal-B contour status=error (contour sample at "
                  "theta=45.000deg and r=13.750000mm did not land inside an airgap triangle); Arkkio torque "
                  "status=error (cannot compute Arkkio torque: the 1234 airgap elements of the physical band "
                  "r=[13.500,14.000]mm do not tile its annulus (3 open edges))");

    // A batch fails with its lowest failing job, whatever the pool.
    for (uint64_t workers : {1u, 3u}) {
        SCOPED_TRACE(workers);
        auto batch = read_batch(
            batch_text("", {job(0, sector_artifact()), job(5, sector_artifact()), job(10, sector_artifact())}));
        // The holed mesh exists as a struct and not as text, so the batch is parsed with good
        // sectors and two of them are replaced in memory. Jobs 1 and 2 both fail; with three
        // workers either may fail first, but job 1 at 5 degrees must be the one reported.
        batch.jobs[1].solve_mesh_artifact = holed_sector_artifact();
        batch.jobs[2].solve_mesh_artifact = holed_sector_artifact();
        ::testing::internal::CaptureStderr();
        auto r = run_imported_mesh_batch_with_workers(config, std::move(batch), workers);
        ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r.ok());
        // rfind with position 0 tests whether the message starts with the prefix. The rest is left
        // open here.
        EXPECT_EQ(r.error().rfind(no_torque_at("5.000"), 0), 0u) << r.error();
    }

    // A sweep fails with its lowest failing position (rotor at 0), whatever the pool.
    for (uint64_t workers : {1u, 3u}) {
        SCOPED_TRACE(workers);
        ::testing::internal::CaptureStderr();
        // One holed mesh is given for the whole sweep of three positions, so the failure at
        // position 0 has to win over later ones however the workers are scheduled.
        auto r = run_rotor_sweep_with_mesh_and_workers(config, 3, std::nullopt, workers, holed_sector_artifact());
        ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind(no_torque_at("0.000"), 0), 0u) << r.error();
    }
}

}  // namespace strovane::solve
