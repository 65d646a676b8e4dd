// The imported-mesh batch through the binary: document errors, the empty
// batch, the pool line per worker setting, the enveloped batch report, and
// the failing job that decides the error.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "solve/drivers/pool.hpp"
#include "support/process.hpp"

namespace strovane {
namespace {

using testing::run_strovane;
using testing::RunResult;
using testing::TempDir;

const std::string kExamples = testing::examples_dir();

// The reports of a batch run without provenance and timings.
json::Value comparable_reports(const std::string& out) {
    auto doc = json::parse(out);
    EXPECT_TRUE(doc.ok()) << out.substr(0, 200);
    if (!doc.ok()) return {};
    json::Value reports = *doc->find("reports");
    for (json::Value& r : std::get<json::Array>(reports.data)) {
        auto& info = std::get<json::Object>((*r.as_object())["solve_info"].data);
        for (const char* k : {"assembly_time_ms", "solve_time_ms", "total_time_ms"}) info.erase(k);
    }
    return reports;
}

}  // namespace

TEST(BatchMode, DocumentErrorsAndEmptyBatch) {
    TempDir dir;
    dir.write("cfg.json", testing::read_file(kExamples + "spm_4p12s_drone.json"));
    struct Case {
        std::string batch;
        std::vector<std::string> extra;
        std::string err_prefix;  // standard error starts with this
        bool loading;            // the loading line was written
    };
    const Case cases[] = {
        {"{\"jobs\": []}",
         {},
         "strovane: loading cfg.json (spm)\nError: \"imported mesh batch must include at least one job\"\n",
         true},
        {"{\"jobs\": []}",
         {"--workers", "2"},
         "strovane: loading cfg.json (spm)\nError: \"imported mesh batch must include at least one job\"\n",
         true},
        // Reader errors come before the loading line, with their position.
        {"{\"keep_all_field_plots\": true}",
         {},
         "strovane: cannot parse the mesh batch 'batch.json' (--batch-input)\n"
         "Error: Error(\"missing field `jobs`\", line: 1, column: 30)\n",
         false},
        {"{\"jobs\": [], \"jobs\": []}",
         {},
         "strovane: cannot parse the mesh batch 'batch.json' (--batch-input)\n"
         "Error: Error(\"duplicate field `jobs`\", line: 1, column: 19)\n",
         false},
    };
    for (const auto& c : cases) {
        dir.write("batch.json", c.batch);
        std::vector<std::string> args{"cfg.json", "--batch-input", "batch.json"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = run_strovane({args, {}, dir.path()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err_prefix) << c.batch;
    }
    // A pool that cannot be built is a message, not a crash; no pool line.
    dir.write("batch.json", testing::read_file(kExamples + "spm_4p12s_drone_batch.json"));
    RunResult big = run_strovane({{"cfg.json", "--batch-input", "batch.json", "--workers", "100000"}, {}, dir.path()});
    EXPECT_EQ(big.status, 1);
    EXPECT_EQ(big.out, "");
    EXPECT_EQ(big.err,
              "strovane: loading cfg.json (spm)\nError: \"failed to build a worker pool of 100000 threads: "
              "at most 256 threads are supported\"\n");
}

TEST(BatchMode, ExampleBatchOnEveryPoolSetting) {
    const std::string cores = std::to_string(solve::host_core_count());
    struct Case {
        std::vector<std::string> extra;
        std::map<std::string, std::optional<std::string>> env;
        std::string pool_line;  // regular expression for the whole line
    };
    const Case cases[] = {
        {{"--workers", "3"},
         {},
         "strovane: imported mesh batch on a dedicated pool of 3 threads \\(" + cores + " host cores, 2 jobs\\)"},
        {{},
         {{"VOLNIX_STROVANE_WORKERS", "2"}},
         "strovane: imported mesh batch on a dedicated pool of 2 threads \\(" + cores + " host cores, 2 jobs\\)"},
        {{"--serial"},
         {},
         "strovane: imported mesh batch on a dedicated pool of 1 threads \\(" + cores + " host cores, 2 jobs\\)"},
        {{},
         {},
         "strovane: imported mesh batch on the default thread pool \\(" + cores + " threads, " + cores +
             " host cores, 2 jobs\\)"},
    };
    std::optional<json::Value> reference;
    for (const auto& c : cases) {
        std::vector<std::string> args{kExamples + "spm_4p12s_drone.json", "--batch-input",
                                      kExamples + "spm_4p12s_drone_batch.json"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = run_strovane({args, c.env, std::string()});
        ASSERT_EQ(r.status, 0) << r.err;
        // The pool line follows the loading line, before any job's solve lines.
        const std::regex head("^strovane: loading [^\n]*spm_4p12s_drone.json \\(spm\\)\n" + c.pool_line +
                              "\nstrovane: operating point");
        EXPECT_TRUE(std::regex_search(r.err, head)) << r.err.substr(0, 400);
        // Whole lines; the lookahead leaves the newline to the next line, which may be the other job's.
        const std::regex progress("\n\\[[12]/2\\] elec=(0\\.000|15\\.000)\u00b0 contour=-?[0-9]+\\.[0-9]{6}Nm(?=\n)");
        EXPECT_EQ(std::distance(std::sregex_iterator(r.err.begin(), r.err.end(), progress), std::sregex_iterator()), 2)
            << r.err;

        EXPECT_EQ(
            r.out.rfind(
                "{\n  \"talvex_schema_version\": \"1.0\",\n  \"talvex_schema_kind\": \"batch_solve_reports\",\n", 0),
            0u);
        auto doc = json::parse(r.out);
        ASSERT_TRUE(doc.ok());
        std::vector<std::string> keys;
        for (const auto& [k, v] : *doc->as_object()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"reports", "talvex_provenance", "talvex_schema_kind",
                                                  "talvex_schema_version"}));
        const json::Array& reports = std::get<json::Array>(doc->find("reports")->data);
        ASSERT_EQ(reports.size(), 2u);
        // The example keeps the first job's field plot only.
        EXPECT_NE(reports[0].find("field_plot"), nullptr);
        EXPECT_EQ(reports[1].find("field_plot"), nullptr);
        // Job objects sit at depth 2 in the pretty text, members sorted.
        EXPECT_NE(r.out.find("\n  \"reports\": [\n    {\n      \"config_summary\": {\n"), std::string::npos);

        json::Value same = comparable_reports(r.out);
        if (!reference) reference = same;
        else EXPECT_TRUE(same == *reference) << ::testing::PrintToString(c.extra);
    }
}

// Newton orders each job's system by nested dissection, whose generator is
// shared by the process: jobs analysed side by side must still get the
// orderings, and so the bits, that they get one at a time.
TEST(BatchMode, NewtonJobsSideBySideGiveTheSerialBits) {
    const std::vector<std::string> args{kExamples + "spm_4p12s_drone.json", "--batch-input",
                                        kExamples + "spm_4p12s_drone_batch.json"};
    const std::map<std::string, std::optional<std::string>> newton{{"STROVANE_NONLINEAR_SOLVER", "newton"}};
    auto run = [&](const std::vector<std::string>& pool) {
        std::vector<std::string> a = args;
        a.insert(a.end(), pool.begin(), pool.end());
        RunResult r = run_strovane({a, newton, std::string()});
        EXPECT_EQ(r.status, 0) << r.err;
        return comparable_reports(r.out);
    };
    const json::Value serial = run({"--serial"});
    for (int round = 0; round < 3; ++round) EXPECT_TRUE(run({"--workers", "4"}) == serial) << "round " << round;
}

TEST(BatchMode, TheLowestFailingJobDecidesTheErrorOnEveryPool) {
    // Three jobs on the half-machine example mesh: a rotor angle of 1e308
    // degrees (its source data is not finite; found late, at assembly), a
    // good job, and a mesh whose info defines no air-gap band (found at
    // once). Run side by side the band failure comes first in time; the
    // error must still be that of the lowest-index failing job.
    auto sector = json::parse(testing::read_file(kExamples + "spm_4p12s_drone_mesh_sector.json"));
    ASSERT_TRUE(sector.ok());
    json::Value no_band = *sector;
    {
        json::Object& info = *(*(*no_band.as_object())["mesh"].as_object())["info"].as_object();
        info.erase("airgap_inner_radius_mm");
        info.erase("airgap_outer_radius_mm");
        info["stator_inner_radius_mm"] = info["magnet_outer_radius_mm"];  // no gap above the magnets
    }
    const auto job = [](double angle, const json::Value& artifact) {
        return json::Value(json::Object{{"rotor_angle_deg", angle}, {"solve_mesh_artifact", artifact}});
    };
    const json::Value huge = job(1e308, *sector);
    const json::Value good = job(3.0, *sector);
    const json::Value band = job(0.0, no_band);
    const std::string kSource = "Error: \"element 3602 contains invalid source data\"\n";
    const std::string kBand = "Error: \"mesh info does not define a valid airgap band\"\n";
    struct Case {
        std::vector<json::Value> jobs;
        std::string error;  // the last line of standard error
    };
    const Case cases[] = {
        {{huge, good, band}, kSource},
        {{band, good, huge}, kBand},
        {{good, band, huge}, kBand},
    };
    TempDir dir;
    dir.write("cfg.json", testing::read_file(kExamples + "spm_4p12s_drone.json"));
    for (const auto& c : cases) {
        dir.write("batch.json", json::to_compact(json::Object{{"jobs", json::Array(c.jobs)}}));
        for (const char* workers : {"1", "2", "4"}) {
            RunResult r =
                run_strovane({{"cfg.json", "--batch-input", "batch.json", "--workers", workers}, {}, dir.path()});
            EXPECT_EQ(r.status, 1) << workers;
            EXPECT_EQ(r.out, "") << workers;
            ASSERT_GE(r.err.size(), c.error.size());
            EXPECT_EQ(r.err.substr(r.err.size() - c.error.size()), c.error)
                << "workers " << workers << "\n"
                << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
        }
    }
}

}  // namespace strovane
