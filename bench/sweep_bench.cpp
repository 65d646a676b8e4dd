// Scaling of the rotor sweep with the worker count: the shipped 4-pole,
// 12-slot example on its full mesh (saturable steel, loaded and no-load pass
// per position), 36 positions, run in this process with 1 and with N workers
// (default 8) in interleaved rounds. Per run: wall time and the process CPU
// time (getrusage user + system) the sweep took. Reported, as medians over
// the rounds: CPU time of N workers over one worker's, the wall-clock
// speed-up and the parallel efficiency (speed-up / N). Every run's report is
// rendered and compared with the first one's (timings zeroed): a run whose
// report differs fails the benchmark. The sweep's own standard-error lines
// give the 8-worker run's seed time and the wall time of its parallel
// position stage (medians, in seconds), which show where the wall time goes.
//
// One worker's time depends on the core it lands on: on a shared virtual
// machine some cores run this memory-bound sweep up to 1.3x slower than
// others, while N workers always run on fast and slow cores alike. So each
// round also runs the one-worker sweep pinned to one processor of this
// process's set, the next one each round, and the ratios are given a second
// time against the mean over the processors (`*_cores`): the program's own
// scaling, with which core one unpinned run happened to get taken out.
//
//   ./sweep_bench [--benchmark_counters_tabular=true]
// Environment: SWEEP_BENCH_ROUNDS (default: the number of processors, so
// that each gets one pinned run), SWEEP_BENCH_WORKERS (8),
// SWEEP_BENCH_POSITIONS (36), SWEEP_BENCH_CONFIG and SWEEP_BENCH_MESH (the
// shipped example and its full mesh). The sweep's progress lines go to a
// temporary file while it runs, read back for the two stage times.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/memory.hpp"
#include "motor/config.hpp"
#include "schema/envelope.hpp"
#include "solve/drivers/sweep.hpp"
#include "solve/problem/types.hpp"

namespace {

using namespace strovane;
using Clock = std::chrono::steady_clock;

uint64_t env_u64(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    return end && *end == '\0' && n > 0 ? n : fallback;
}

std::string env_path(const char* name, const char* relative) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
    return std::string(STROVANE_SOURCE_DIR) + "/" + relative;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto sec = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
    };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

// The processors this process may run on.
std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (size_t c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(static_cast<int>(c));
    return cpus;
}

// The calling thread on one processor for the lifetime of the guard. A
// one-worker sweep runs on the calling thread; the mask is put back before
// any pool of several threads starts workers, which would inherit it.
class PinnedTo {
public:
    explicit PinnedTo(int cpu) {
        CPU_ZERO(&saved_);
        ok_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(static_cast<size_t>(cpu), &one);
        ok_ = ok_ && sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~PinnedTo() {
        if (ok_) sched_setaffinity(0, sizeof saved_, &saved_);
    }
    bool ok() const { return ok_; }
    PinnedTo(const PinnedTo&) = delete;
    PinnedTo& operator=(const PinnedTo&) = delete;

private:
    cpu_set_t saved_;
    bool ok_ = false;
};

double mean(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

// The mean over processors of each processor's mean.
double mean_over_cpus(const std::map<int, std::vector<double>>& by_cpu) {
    std::vector<double> means;
    for (const auto& [cpu, v] : by_cpu) means.push_back(mean(v));
    return mean(means);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Standard error into a temporary file for the lifetime of the guard.
class CapturedStderr {
public:
    CapturedStderr() : file_(std::tmpfile()), saved_(dup(2)) {
        std::fflush(stderr);
        if (file_) dup2(fileno(file_), 2);
    }
    ~CapturedStderr() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
        }
        if (file_) std::fclose(file_);
    }
    // Everything written so far.
    std::string text() const {
        std::string out;
        if (!file_) return out;
        std::fflush(stderr);
        std::rewind(file_);
        char buf[1 << 16];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        std::fseek(file_, 0, SEEK_END);
        return out;
    }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

private:
    std::FILE* file_;
    int saved_;
};

// The number (ms) that follows `marker` in `text`, in seconds; -1 when absent.
double ms_after(const std::string& text, const std::string& marker) {
    const size_t at = text.find(marker);
    if (at == std::string::npos) return -1.0;
    return std::strtod(text.c_str() + at + marker.size(), nullptr) / 1000.0;
}

struct Inputs {
    motor::MotorConfig config;
    solve::types::SolveMeshArtifact mesh;
};

struct RunFigures {
    double wall_s = 0.0;
    double cpu_s = 0.0;
    double seed_s = -1.0;   // the warm-start seed, from its own line
    double stage_s = -1.0;  // the parallel position stage, from its own line
    std::string report;     // rendered with fixed provenance, timings zeroed
};

bool run_sweep(const Inputs& in, uint64_t positions, uint64_t workers, RunFigures& out, std::string& error) {
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::string lines;
    Result<solve::types::SweepReport> r = [&] {
        CapturedStderr captured;
        auto result =
            solve::run_rotor_sweep_with_mesh_and_workers(in.config, positions, std::nullopt, workers, in.mesh);
        lines = captured.text();
        return result;
    }();
    out.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
    out.cpu_s = cpu_seconds() - cpu0;
    // "seed ready (3973 A_z DOFs, 140 ms)", "completed 36 positions in 1100 ms wall time"
    const size_t seed_at = lines.find("warm-start seed ready (");
    if (seed_at != std::string::npos) out.seed_s = ms_after(lines.substr(seed_at), " DOFs, ");
    out.stage_s = ms_after(lines, "positions in ");
    if (!r.ok()) {
        error = "sweep failed: " + r.error();
        return false;
    }
    r->sweep.total_time_ms = 0;
    auto text = schema::render_with_provenance(schema::TalvexProvenance{}, "sweep_report", std::move(*r));
    if (!text.ok()) {
        error = "report rendering failed";
        return false;
    }
    out.report = std::move(*text);
    return true;
}

void BM_SweepScaling(benchmark::State& state) {
    common::prepare_process_heap();  // as the program's main does
    const std::vector<int> cpus = allowed_cpus();
    const uint64_t rounds = env_u64("SWEEP_BENCH_ROUNDS", std::max<uint64_t>(cpus.size(), 1));
    const uint64_t workers = env_u64("SWEEP_BENCH_WORKERS", 8);
    const uint64_t positions = env_u64("SWEEP_BENCH_POSITIONS", 36);
    auto config = motor::read_motor_config_document(
        slurp(env_path("SWEEP_BENCH_CONFIG", "schemas/v1/examples/spm_4p12s_drone.json")));
    auto mesh = solve::types::read_solve_mesh_artifact_document(
        slurp(env_path("SWEEP_BENCH_MESH", "schemas/v1/examples/spm_4p12s_drone_mesh_full.json")));
    if (!config.ok() || !mesh.ok()) {
        state.SkipWithError("cannot read the example configuration or mesh");
        return;
    }
    const Inputs in{std::move(*config), std::move(*mesh)};

    for (auto _ : state) {
        std::vector<double> wall1, wallN, cpu1, cpuN, seedN, stageN;
        std::map<int, std::vector<double>> wall1_by_cpu, cpu1_by_cpu;
        std::string first_report;
        for (uint64_t round = 0; round < rounds; ++round) {
            // Alternate which count goes first so a drift in the machine's
            // load hits both; the pinned one-worker run comes last (-1: unpinned).
            const uint64_t order[2] = {round % 2 ? workers : 1, round % 2 ? 1 : workers};
            std::vector<std::pair<uint64_t, int>> runs = {{order[0], -1}, {order[1], -1}};
            if (!cpus.empty()) runs.emplace_back(1, cpus[round % cpus.size()]);
            for (const auto& [w, cpu] : runs) {
                RunFigures f;
                std::string error;
                std::optional<PinnedTo> pin;
                if (cpu >= 0 && !pin.emplace(cpu).ok()) continue;
                const bool ran = run_sweep(in, positions, w, f, error);
                pin.reset();
                if (!ran) {
                    state.SkipWithError(error.c_str());
                    return;
                }
                if (first_report.empty()) first_report = f.report;
                if (f.report != first_report) {
                    state.SkipWithError("reports differ between runs");
                    return;
                }
                if (cpu >= 0) {
                    wall1_by_cpu[cpu].push_back(f.wall_s);
                    cpu1_by_cpu[cpu].push_back(f.cpu_s);
                } else {
                    (w == 1 ? wall1 : wallN).push_back(f.wall_s);
                    (w == 1 ? cpu1 : cpuN).push_back(f.cpu_s);
                }
                if (w != 1) {
                    seedN.push_back(f.seed_s);
                    stageN.push_back(f.stage_s);
                }
                const std::string where = cpu >= 0 ? ", on processor " + std::to_string(cpu) : "";
                std::printf("  round %llu, %llu worker(s)%s: wall %.3f s, cpu %.3f s (seed %.3f s, positions %.3f s)\n",
                            static_cast<unsigned long long>(round + 1), static_cast<unsigned long long>(w),
                            where.c_str(), f.wall_s, f.cpu_s, f.seed_s, f.stage_s);
                std::fflush(stdout);
            }
        }
        const double w1 = median(wall1), wn = median(wallN), c1 = median(cpu1), cn = median(cpuN);
        state.counters["wall_1w_s"] = w1;
        state.counters["wall_Nw_s"] = wn;
        state.counters["cpu_1w_s"] = c1;
        state.counters["cpu_Nw_s"] = cn;
        state.counters["seed_Nw_s"] = median(seedN);
        state.counters["stage_Nw_s"] = median(stageN);
        state.counters["cpu_ratio"] = cn / c1;
        state.counters["speedup"] = w1 / wn;
        state.counters["efficiency"] = w1 / wn / static_cast<double>(workers);
        if (!cpu1_by_cpu.empty()) {
            const double w1c = mean_over_cpus(wall1_by_cpu), c1c = mean_over_cpus(cpu1_by_cpu);
            state.counters["cpus_pinned"] = static_cast<double>(cpu1_by_cpu.size());
            state.counters["wall_1w_cores_s"] = w1c;
            state.counters["cpu_1w_cores_s"] = c1c;
            state.counters["cpu_ratio_cores"] = cn / c1c;
            state.counters["efficiency_cores"] = w1c / wn / static_cast<double>(workers);
        }
        state.counters["workers"] = static_cast<double>(workers);
        state.counters["positions"] = static_cast<double>(positions);
    }
}

BENCHMARK(BM_SweepScaling)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
