// Runs of the binary under memory and thread limits, with the system's BLAS
// and, where the machine has it, with OpenBLAS: each ends within seconds,
// either as it would without the limit or with status 1 and one error line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "solve/drivers/pool.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace strovane {
namespace {

using testing::run_strovane;
using testing::RunResult;
using testing::RunSpec;

const std::string kExamples = testing::examples_dir();
const std::string kOutOfMemory = "Error: \"out of memory: the run needs more memory than this process can allocate\"";
constexpr uint64_t kMiB = uint64_t{1} << 20;

// Debian's OpenBLAS (libopenblas0-pthread) keeps its libblas.so.3 here; a
// child run with this first on the library path loads it whatever the
// system's libblas.so.3 alternative is.
const std::string kOpenBlasDir = "/usr/lib/x86_64-linux-gnu/openblas-pthread";

struct Blas {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
};

// The BLAS installs to run with; the second is missing where the machine
// has no OpenBLAS (reason in `skipped`).
std::vector<Blas> blas_installs(std::string& skipped) {
    std::vector<Blas> out{{"system BLAS", {{"LD_LIBRARY_PATH", std::nullopt}}}};
    if (std::filesystem::exists(kOpenBlasDir + "/libblas.so.3")) {
        out.push_back({"OpenBLAS", {{"LD_LIBRARY_PATH", kOpenBlasDir}}});
    } else {
        skipped = "OpenBLAS is not installed (no " + kOpenBlasDir + "/libblas.so.3): its runs are skipped";
    }
    return out;
}

// Which libblas.so.3 the binary loads with `blas`, from the dynamic loader's
// own list.
std::string loaded_blas(const Blas& blas) {
    RunSpec spec{{"--help"}, blas.env, ""};
    spec.env["LD_TRACE_LOADED_OBJECTS"] = "1";
    const RunResult r = run_strovane(spec);
    const size_t at = r.out.find("libblas.so.3 => ");
    if (at == std::string::npos) return "";
    const size_t from = at + 16;
    return r.out.substr(from, r.out.find(' ', from) - from);
}

// The end of a child's standard error, where its last word is: a sweep's
// progress stream runs to megabytes before it.
std::string tail_of(const std::string& err) {
    constexpr size_t kTail = 4000;
    return err.size() <= kTail ? err : "..." + err.substr(err.size() - kTail);
}

std::vector<std::string> error_lines(const std::string& err) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        if (end == std::string::npos) end = err.size();
        if (err.compare(start, 6, "Error:") == 0) out.push_back(err.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

struct Mode {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
};

const std::string kMotor = kExamples + "spm_4p12s_drone.json";
const std::string kSector = kExamples + "spm_4p12s_drone_mesh_sector.json";

const std::vector<Mode>& modes() {
    static const std::vector<Mode> m = {
        {"single angle", {kMotor, "--mesh-input", kSector}, {}},
        {"sweep", {kMotor, "--mesh-input", kSector, "--sweep", "6", "--workers", "3"}, {}},
        {"sweep of a million positions, one worker",
         {kMotor, "--mesh-input", kSector, "--sweep", "1000000", "--workers", "1"},
         {}},
        {"sweep of a million positions, three workers",
         {kMotor, "--mesh-input", kSector, "--sweep", "1000000", "--workers", "3"},
         {}},
        {"batch", {kMotor, "--batch-input", kExamples + "spm_4p12s_drone_batch.json"}, {}},
        {"field", {"--mode", "field", kExamples + "field_saturable_square.json"}, {}},
        {"teaching", {"--mode", "teaching", kExamples + "teaching_iron_saturation.json"}, {}},
        {"thermal",
         {"--mode", "thermal", kExamples + "thermal_two_slab_contact.json"},
         {{"VOLNIX_THERMAL_ENABLED", "1"}}},
    };
    return m;
}

struct LimitedRun {
    std::string label;
    RunSpec spec;
    RunResult result;
};

// Runs every spec, a few at a time (each is a whole process of its own).
void run_all(std::vector<LimitedRun>& runs) {
    const size_t lanes = 4;
    std::vector<std::thread> threads;
    for (size_t lane = 0; lane < lanes; ++lane) {
        threads.emplace_back([&, lane] {
            for (size_t i = lane; i < runs.size(); i += lanes) runs[i].result = run_strovane(runs[i].spec);
        });
    }
    for (auto& t : threads) t.join();
}

RunSpec limited(const Mode& mode, const Blas& blas, std::optional<uint64_t> address_space) {
    RunSpec spec{mode.args, mode.env, ""};
    for (const auto& [k, v] : blas.env) spec.env[k] = v;
    spec.address_space_limit = address_space;
    spec.deadline = std::chrono::seconds(30);
    return spec;
}

// The address-sanitizer runtime cannot start under such limits, so that
// build skips these tests.
#if defined(__SANITIZE_ADDRESS__)
#define STROVANE_SKIP_UNDER_ASAN() \
    GTEST_SKIP() << "the address-sanitizer runtime does not start under an address-space limit"
#else
#define STROVANE_SKIP_UNDER_ASAN() (void)0
#endif

TEST(Limits, ChildRunsLoadTheBlasTheyAreMeantTo) {
    std::string skipped;
    const auto installs = blas_installs(skipped);
    for (const auto& blas : installs) {
        const std::string lib = loaded_blas(blas);
        ASSERT_FALSE(lib.empty()) << blas.name;
        if (blas.name == "OpenBLAS") { EXPECT_EQ(lib, kOpenBlasDir + "/libblas.so.3"); }
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Every mode under an address-space limit of 256 MB to 2 GB either succeeds
// or says it ran out of memory: status 1 and exactly one error line, that
// one. Never a hang (a BLAS thread retrying its buffer at exit), an abort
// (a thread that could not be started) or a signal.
TEST(Limits, EveryModeUnderAMemoryLimitSucceedsOrRunsOutOfMemory) {
    STROVANE_SKIP_UNDER_ASAN();
    std::string skipped;
    std::vector<LimitedRun> runs;
    for (const auto& blas : blas_installs(skipped)) {
        for (const auto& mode : modes()) {
            for (const uint64_t mb : {uint64_t{256}, uint64_t{512}, uint64_t{1024}, uint64_t{2048}}) {
                runs.push_back({mode.name + " under " + std::to_string(mb) + " MB with " + blas.name,
                                limited(mode, blas, mb * kMiB),
                                {}});
            }
        }
    }
    run_all(runs);
    for (const auto& run : runs) {
        const RunResult& r = run.result;
        ASSERT_TRUE(r.exited) << run.label << ": signal " << r.status << "\n" << tail_of(r.err);
        if (r.status == 0) {
            EXPECT_TRUE(error_lines(r.err).empty()) << run.label << "\n" << tail_of(r.err);
            continue;
        }
        EXPECT_EQ(r.status, 1) << run.label << "\n" << tail_of(r.err);
        EXPECT_EQ(error_lines(r.err), std::vector<std::string>{kOutOfMemory}) << run.label << "\n" << tail_of(r.err);
        EXPECT_EQ(r.out, "") << run.label;
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A thread that cannot be started ends the run with status 1 and one error
// line, whichever thread tried to start it: the caller handing work to the
// pool, or a pool thread waking the next (where an exception would end the
// process through std::terminate). Many workers under a tight address space
// may also succeed or run out of memory.
TEST(Limits, AThreadThatCannotStartIsTheRunsError) {
    std::string skipped;
    const std::string pool_of_8 =
        "Error: \"failed to build a worker pool of 8 threads: pthread_create has failed: Resource temporarily "
        "unavailable\"";
    const std::string default_pool = "Error: \"failed to build a worker pool of " +
                                     std::to_string(solve::host_core_count()) +
                                     " threads: pthread_create has failed: Resource temporarily unavailable\"";
    struct Case {
        std::string label;
        std::vector<std::string> args;
        std::optional<uint64_t> address_space;
        std::optional<long> threads_allowed;  // pthread_create calls that succeed
        std::vector<std::string> want;        // the error lines; empty: any one error line
        bool must_fail = false;
        bool must_succeed = false;
    };
    const auto sweep = [&](const char* positions, const char* workers) {
        return std::vector<std::string>{kMotor, "--mesh-input", kSector, "--sweep", positions, "--workers", workers};
    };
    const std::vector<Case> cases = {
        {"256 workers under 4 GB", sweep("2", "256"), 4096 * kMiB, std::nullopt, {}},
        {"64 workers under 2 GB", sweep("2", "64"), 2048 * kMiB, std::nullopt, {}},
        {"8 workers, no thread starts", sweep("12", "8"), std::nullopt, 0, {pool_of_8}, true},
        {"8 workers, the third thread fails", sweep("12", "8"), std::nullopt, 2, {pool_of_8}, true},
        {"default pool, no thread starts", {kMotor, "--mesh-input", kSector}, std::nullopt, 0, {default_pool}},
        // One worker needs no thread of its own, nor does a BLAS kept to one.
        {"one worker, no thread starts", sweep("2", "1"), std::nullopt, 0, {}, false, true},
    };
    std::vector<LimitedRun> runs;
    std::vector<const Case*> of_run;
    for (const auto& blas : blas_installs(skipped)) {
        for (const auto& c : cases) {
#if defined(__SANITIZE_ADDRESS__)
            if (c.address_space) continue;  // the sanitizer runtime does not start under the limit
#endif
            RunSpec spec = limited(Mode{c.label, c.args, {}}, blas, c.address_space);
            if (c.threads_allowed) {
                spec.env["LD_PRELOAD"] = STROVANE_THREAD_LIMIT_SHIM;
                spec.env["STROVANE_TEST_THREADS_ALLOWED"] = std::to_string(*c.threads_allowed);
#if defined(__SANITIZE_ADDRESS__)
                // The preloaded library comes before the sanitizer's runtime.
                const char* options = std::getenv("ASAN_OPTIONS");
                spec.env["ASAN_OPTIONS"] = std::string(options != nullptr ? options : "") + ":verify_asan_link_order=0";
#endif
            }
            runs.push_back({c.label + " with " + blas.name, spec, {}});
            of_run.push_back(&c);
        }
    }
    run_all(runs);
    for (size_t i = 0; i < runs.size(); ++i) {
        const Case& c = *of_run[i];
        const RunResult& r = runs[i].result;
        ASSERT_TRUE(r.exited) << runs[i].label << ": signal " << r.status << "\n" << tail_of(r.err);
        if (c.must_succeed) { EXPECT_EQ(r.status, 0) << runs[i].label << "\n" << tail_of(r.err); }
        if (r.status == 0 && !c.must_fail) {
            EXPECT_TRUE(error_lines(r.err).empty()) << runs[i].label << "\n" << tail_of(r.err);
            continue;
        }
        EXPECT_EQ(r.status, 1) << runs[i].label << "\n" << tail_of(r.err);
        const auto lines = error_lines(r.err);
        if (c.want.empty()) {
            EXPECT_EQ(lines.size(), 1u) << runs[i].label << "\n" << tail_of(r.err);
        } else {
            EXPECT_EQ(lines, c.want) << runs[i].label << "\n" << tail_of(r.err);
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace strovane
