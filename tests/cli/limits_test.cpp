// Runs of the binary under memory and thread limits, with the system's BLAS
// and, where the machine has it, with OpenBLAS: each ends within seconds,
// either as it would without the limit or with status 1 and one error line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "solve/drivers/pool.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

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
    // Largest limit the mode runs under; a million-position sweep keeps about
    // half a kilobyte a position, which fits in 512 MB and more, where it
    // would then solve its million positions instead of running out.
    uint64_t max_limit_mb = 2048;
};

const std::string kMotor = kExamples + "spm_4p12s_drone.json";
const std::string kSector = kExamples + "spm_4p12s_drone_mesh_sector.json";

const std::vector<Mode>& modes() {
    static const std::vector<Mode> m = {
        {"single angle", {kMotor, "--mesh-input", kSector}, {}},
        {"sweep", {kMotor, "--mesh-input", kSector, "--sweep", "6", "--workers", "3"}, {}},
        {"sweep of a million positions, one worker",
         {kMotor, "--mesh-input", kSector, "--sweep", "1000000", "--workers", "1"},
         {},
         256},
        {"sweep of a million positions, three workers",
         {kMotor, "--mesh-input", kSector, "--sweep", "1000000", "--workers", "3"},
         {},
         256},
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
                if (mb > mode.max_limit_mb) continue;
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

// The thread-limit library preloaded into `spec`, the sanitizer runtime told
// that it comes first.
void preload_thread_shim(RunSpec& spec) {
    spec.env["LD_PRELOAD"] = STROVANE_THREAD_LIMIT_SHIM;
#if defined(__SANITIZE_ADDRESS__)
    const char* options = std::getenv("ASAN_OPTIONS");
    spec.env["ASAN_OPTIONS"] = std::string(options != nullptr ? options : "") + ":verify_asan_link_order=0";
#endif
}

const std::string kThreadFailedText = "pthread_create has failed: Resource temporarily unavailable\"";

// A thread start that fails at random (3 in 10 calls, as on a machine near
// its thread limit) ends the batch, the sweep and the single angle with
// status 1 and one error line, or not at all: never an abort from
// destructors that run under pool threads still starting. Before the run
// ended itself after its error line, the batch aborted so in 2 of 200 such
// runs with OpenBLAS here (none of 250 with the reference BLAS; 2 of 16 on
// the machine the fault was found on), too rarely for any affordable count
// to catch: the next test shows the cause, deterministically.
TEST(Limits, ThreadsThatFailToStartAtRandomEndTheRunWithOneErrorLine) {
    std::string skipped;
    const std::string batch_input = kExamples + "spm_4p12s_drone_batch.json";
    struct Case {
        std::string label;
        std::vector<std::string> args;
        int runs;
    };
    const std::vector<Case> cases = {
        {"batch of 8 workers", {kMotor, "--batch-input", batch_input, "--workers", "8"}, 16},
        {"sweep of 8 workers", {kMotor, "--mesh-input", kSector, "--sweep", "6", "--workers", "8"}, 4},
        {"single angle", {kMotor, "--mesh-input", kSector}, 4},
    };
    std::vector<LimitedRun> runs;
    for (const auto& blas : blas_installs(skipped)) {
        for (const auto& c : cases) {
            for (int k = 0; k < c.runs; ++k) {
                RunSpec spec = limited(Mode{c.label, c.args, {}}, blas, std::nullopt);
                preload_thread_shim(spec);
                spec.env["STROVANE_TEST_THREAD_FAILURE_PERCENT"] = "30";
                runs.push_back({c.label + " with " + blas.name + ", run " + std::to_string(k + 1), spec, {}});
            }
        }
    }
    run_all(runs);
    size_t failed_runs = 0;
    for (const auto& run : runs) {
        const RunResult& r = run.result;
        ASSERT_TRUE(r.exited) << run.label << ": signal " << r.status << "\n" << tail_of(r.err);
        const auto lines = error_lines(r.err);
        if (r.status == 0) {
            EXPECT_TRUE(lines.empty()) << run.label << "\n" << tail_of(r.err);
            continue;
        }
        ++failed_runs;
        EXPECT_EQ(r.status, 1) << run.label << "\n" << tail_of(r.err);
        ASSERT_EQ(lines.size(), 1u) << run.label << "\n" << tail_of(r.err);
        EXPECT_EQ(lines[0].rfind("Error: \"failed to build a worker pool of ", 0), 0u) << run.label << "\n" << lines[0];
        EXPECT_TRUE(lines[0].ends_with(kThreadFailedText)) << run.label << "\n" << lines[0];
        EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << run.label << "\n" << tail_of(r.err);
    }
    // The library did make threads fail: most runs end with the error.
    EXPECT_GT(failed_runs, runs.size() / 2);
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// Once its error line is out, a run ends at once: no destructor of the
// program or its libraries runs (at exit oneTBB's would run under pool
// threads still starting, and abort). The preloaded library says when its
// destructor runs, as it does after a successful run.
TEST(Limits, ARunEndsAtItsErrorLineWithoutExitDestructors) {
    const std::string said = "thread-limit shim: exit destructors ran\n";
    const std::string batch_input = kExamples + "spm_4p12s_drone_batch.json";
    struct Case {
        std::string label;
        std::vector<std::string> args;
        std::optional<long> threads_allowed;
        int status;
    };
    const std::vector<Case> cases = {
        {"batch, the third thread fails", {kMotor, "--batch-input", batch_input, "--workers", "8"}, 2, 1},
        {"sweep, the third thread fails", {kMotor, "--mesh-input", kSector, "--sweep", "6", "--workers", "8"}, 2, 1},
        {"single angle, no thread starts", {kMotor, "--mesh-input", kSector}, 0, 1},
        {"a missing input", {kExamples + "missing.json"}, std::nullopt, 1},
        {"help", {"--help"}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        RunSpec spec{c.args, {{"STROVANE_TEST_SAY_EXIT_DESTRUCTORS", "1"}}, ""};
        preload_thread_shim(spec);
        if (c.threads_allowed) spec.env["STROVANE_TEST_THREADS_ALLOWED"] = std::to_string(*c.threads_allowed);
        const RunResult r = run_strovane(spec);
        ASSERT_TRUE(r.exited) << c.label << ": signal " << r.status << "\n" << tail_of(r.err);
        EXPECT_EQ(r.status, c.status) << c.label << "\n" << tail_of(r.err);
        EXPECT_EQ(error_lines(r.err).size(), c.status == 0 ? 0u : 1u) << c.label << "\n" << tail_of(r.err);
        EXPECT_EQ(r.err.ends_with(said), c.status == 0) << c.label << "\n" << tail_of(r.err);
    }
}

// A pool that the process's limits cannot hold is refused before it is
// built, with the line its first failed thread would have given, and before
// the pool's line: 199 worker stacks of 4 MiB do not fit in 512 MiB of
// address space, 8 threads do not fit a thread limit of 4 (a root user is
// not bound by one, so that run drops to the unprivileged user `nobody`).
TEST(Limits, APoolThatCannotFitTheProcessLimitsIsRefusedBeforeItIsBuilt) {
    STROVANE_SKIP_UNDER_ASAN();
    const std::string pool_line = "strovane: rotor sweep on a dedicated pool of";
    RunSpec spec{{kMotor, "--mesh-input", kSector, "--sweep", "2", "--workers", "200"}, {}, ""};
    spec.address_space_limit = 512 * kMiB;
    const RunResult r = run_strovane(spec);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(error_lines(r.err), std::vector<std::string>{kOutOfMemory}) << r.err;
    EXPECT_EQ(r.err.find(pool_line), std::string::npos) << r.err;

    if (::geteuid() != 0) GTEST_SKIP() << "the thread-limit run needs root, to run as a user of no other process";
    RunSpec few{{kMotor, "--mesh-input", kSector, "--sweep", "2", "--workers", "8"}, {}, ""};
    few.thread_limit = 4;
    few.unprivileged = true;
    const RunResult limited_threads = run_strovane(few);
    ASSERT_TRUE(limited_threads.exited) << limited_threads.err;
    EXPECT_EQ(limited_threads.status, 1) << limited_threads.err;
    EXPECT_EQ(error_lines(limited_threads.err),
              std::vector<std::string>{"Error: \"failed to build a worker pool of 8 threads: " + kThreadFailedText})
        << limited_threads.err;
    EXPECT_EQ(limited_threads.err.find(pool_line), std::string::npos) << limited_threads.err;
}

// A child started with `env` over this process's environment, its standard
// output and error in one pipe, ended by SIGALRM should it hang.
struct Child {
    pid_t pid = -1;
    int output = -1;  // reading end
};

Child start_child(const std::vector<std::string>& argv_s,
                  const std::map<std::string, std::optional<std::string>>& env) {
    std::vector<char*> argv;
    for (const auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const auto& [k, v] : env) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
        ::dup2(pipe_fds[1], 1);
        ::dup2(pipe_fds[1], 2);
        ::alarm(300);  // kept across execve
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    return {pid, pipe_fds[0]};
}

// Reads the child's output to its end and waits for it: exit status (or 128
// plus the signal) and output.
std::pair<int, std::string> finish_child(const Child& c) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(c.output, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(c.output);
    int status = 0;
    while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {}
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out};
}

size_t threads_of(pid_t pid) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        (void)e;
        ++n;
    }
    return n;
}

// Starts `argv`, which opens the FIFO `fifo` for reading; once it has (past
// every library constructor, where OpenBLAS starts its pool), counts its
// threads, then lets it read an empty document and end.
size_t threads_while_reading(const std::vector<std::string>& argv, const std::string& fifo,
                             const std::map<std::string, std::optional<std::string>>& env) {
    const Child c = start_child(argv, env);
    EXPECT_GT(c.pid, 0);
    if (c.pid <= 0) return 0;
    int writer = -1;
    for (int tries = 0; writer < 0 && tries < 60000; ++tries) {
        writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO until a reader has it open
        if (writer < 0) ::usleep(5000);
    }
    EXPECT_GE(writer, 0) << argv[0] << " never opened " << fifo;
    const size_t threads = writer >= 0 ? threads_of(c.pid) : 0;
    if (writer >= 0) ::close(writer);
    (void)finish_child(c);
    return threads;
}

// OpenBLAS starts one thread per core in its library constructor unless
// getenv("OPENBLAS_NUM_THREADS") says otherwise; the program's own getenv
// says one, whatever the caller set. A program without that definition,
// under the same OpenBLAS and the same variable, starts the pool.
TEST(Limits, OpenBlasStartsNoThreadsInTheProgram) {
    const std::string openblas = kOpenBlasDir + "/libblas.so.3";
    if (!std::filesystem::exists(openblas)) GTEST_SKIP() << "OpenBLAS is not installed (no " << openblas << ")";
    if (solve::host_core_count() < 2) GTEST_SKIP() << "one core: OpenBLAS starts no pool";
    testing::TempDir dir;
    const std::string fifo = dir.sub("input.json");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::map<std::string, std::optional<std::string>> eight = {{"OPENBLAS_NUM_THREADS", "8"},
                                                                     {"OMP_NUM_THREADS", std::nullopt}};
    auto with_openblas = eight;
    with_openblas["LD_PRELOAD"] = openblas;
    EXPECT_GT(threads_while_reading({"/bin/cat", fifo}, fifo, with_openblas), 1u)
        << "OpenBLAS started no threads in a program without the definition";
    auto program = eight;
    program["LD_LIBRARY_PATH"] = kOpenBlasDir;
    ASSERT_EQ(loaded_blas(Blas{"OpenBLAS", {{"LD_LIBRARY_PATH", kOpenBlasDir}}}), openblas);
    EXPECT_EQ(threads_while_reading({STROVANE_BINARY, fifo}, fifo, program), 1u);
}

// The terminate handler and the run's error handler know a failed thread
// start by the text of oneTBB's exception. Against the oneTBB this is linked
// with, a thread that cannot be created still says it that way: the test
// runs itself again with no thread allowed to start.
TEST(Limits, TheLinkedOneTbbSaysAFailedThreadStartAsTheHandlersExpect) {
    if (std::getenv("STROVANE_TEST_ONETBB_CHILD") != nullptr) {
        tbb::task_arena arena(4);
        std::string what;
        bool recognised = false;
        try {
            arena.execute([] {
                std::atomic<long> sum{0};
                tbb::parallel_for(0, 100000, [&](int i) { sum += i; });
            });
        } catch (const std::exception& e) {
            what = e.what();
            recognised = solve::thread_start_failure(e).has_value();
        }
        std::printf("what: %s\nrecognised: %d\n", what.c_str(), recognised ? 1 : 0);
        std::fflush(stdout);
        return;
    }
    std::map<std::string, std::optional<std::string>> env = {
        {"STROVANE_TEST_ONETBB_CHILD", "1"},
        {"STROVANE_TEST_THREADS_ALLOWED", "0"},
        {"LD_PRELOAD", STROVANE_THREAD_LIMIT_SHIM},
    };
#if defined(__SANITIZE_ADDRESS__)
    const char* options = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(options != nullptr ? options : "") + ":verify_asan_link_order=0";
#endif
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto [status, out] = finish_child(
        start_child({self, "--gtest_filter=Limits.TheLinkedOneTbbSaysAFailedThreadStartAsTheHandlersExpect"}, env));
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("what: pthread_create has failed: Resource temporarily unavailable\nrecognised: 1\n"),
              std::string::npos)
        << out;
}

}  // namespace
}  // namespace strovane
