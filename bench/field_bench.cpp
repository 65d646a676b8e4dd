// Field mode on generated square meshes: the time of each stage as a share of
// the whole run (read, validate, assemble, linear solve, write) and the peak
// resident memory per triangle.
//
//   ./field_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <string>

#include "common/number_format.hpp"
#include "field/document.hpp"
#include "field/solve.hpp"
#include "schema/envelope.hpp"
#include "schema/field_solution_report.hpp"

namespace {

using namespace strovane;
using Clock = std::chrono::steady_clock;

// n x n cells of a 0.1 m square, two triangles per cell, A_z = 0 on the
// outline, uniform J; air, or a saturable B-H curve solved by damped Newton.
std::string generate_document(size_t n, bool saturable) {
    std::string s;
    s.reserve(n * n * 120);
    s += R"({"kind":"magnetostatic_problem","version":"1.0","units":{"length":"mm"},"mesh":{"nodes":[)";
    const double h = 100.0 / static_cast<double>(n);
    for (size_t r = 0; r <= n; ++r)
        for (size_t c = 0; c <= n; ++c) {
            if (r || c) s += ',';
            s += '[';
            s += number_format::format_json_f64(h * static_cast<double>(c));
            s += ',';
            s += number_format::format_json_f64(h * static_cast<double>(r));
            s += ']';
        }
    s += R"(],"triangles":[)";
    const size_t w = n + 1;
    for (size_t r = 0; r < n; ++r)
        for (size_t c = 0; c < n; ++c) {
            const size_t a = r * w + c;
            if (r || c) s += ',';
            s += "[" + std::to_string(a) + "," + std::to_string(a + 1) + "," + std::to_string(a + w + 1) + "],[" +
                 std::to_string(a) + "," + std::to_string(a + w + 1) + "," + std::to_string(a + w) + "]";
        }
    s += "]},\"materials\":[";
    s += saturable ? R"({"kind":"nonlinear","bh_curve":{"points":[[0,0],[1.0,200],[1.5,1000],[2.0,20000]]}})"
                   : R"({"kind":"linear","mu_r":1})";
    s += "],\"elements\":[";
    // Air carries 1e6 A/m^2; the iron 2e5 A/m^2, which drives it well into
    // the knee of its curve (about 1.5 T at the outline).
    const char* j = saturable ? "[0,2e5]" : "[0,1e6]";
    for (size_t t = 0; t < 2 * n * n; ++t) {
        if (t) s += ',';
        s += j;
    }
    s += "],\"boundaries\":{\"dirichlet_az_zero_nodes\":[";
    bool first = true;
    for (size_t r = 0; r <= n; ++r)
        for (size_t c = 0; c <= n; ++c)
            if (r == 0 || c == 0 || r == n || c == n) {
                if (!first) s += ',';
                first = false;
                s += std::to_string(r * w + c);
            }
    s += "]}";
    if (saturable) s += R"(,"options":{"nonlinear":{"algorithm":"newton","tolerance":1e-4}})";
    s += "}";
    return s;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Resets the peak resident set size of the process (Linux: clear_refs 5).
void reset_peak_rss() {
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// Peak resident set size since the last reset (VmHWM), else the process peak.
double peak_rss_bytes() {
    if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long kb = 0;
            if (std::sscanf(line, "VmHWM: %lu kB", &kb) == 1) {
                std::fclose(f);
                return static_cast<double>(kb) * 1024.0;
            }
        }
        std::fclose(f);
    }
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) * 1024.0;
}

void BM_FieldMode(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const bool saturable = state.range(1) != 0;
    const std::string text = generate_document(n, saturable);
    char path[] = "/tmp/strovane_field_bench_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        state.SkipWithError("cannot write the generated document");
        return;
    }
    close(fd);
    reset_peak_rss();

    double read_s = 0, validate_s = 0, assemble_s = 0, solve_s = 0, other_solve_s = 0, write_s = 0, total_s = 0;
    uint64_t iterations = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto doc = field::read_field_problem_document(text);
        const auto t1 = Clock::now();
        if (!doc.ok()) {
            state.SkipWithError(doc.error().display().c_str());
            break;
        }
        auto problem = std::move(*doc).into_problem();
        const auto t2 = Clock::now();
        if (!problem.ok()) {
            state.SkipWithError(problem.error().c_str());
            break;
        }
        auto solution = field::solve_with_sinks(*problem);
        const auto t3 = Clock::now();
        if (!solution.ok()) {
            state.SkipWithError(solution.error().c_str());
            break;
        }
        const field::FieldSolveTimings tm = solution->timings;
        iterations = solution->convergence.nonlinear_iterations;
        schema::FieldSolutionReport report;
        report.solution = std::move(*solution);
        auto rendered = schema::render_enveloped(path, "", "field_solution_report", std::move(report));
        if (!rendered.ok()) {
            state.SkipWithError("render failed");
            break;
        }
        std::FILE* out = std::fopen("/dev/null", "wb");
        std::fwrite(rendered->data(), 1, rendered->size(), out);
        std::fclose(out);
        const auto t4 = Clock::now();

        read_s += seconds(t0, t1);
        validate_s += seconds(t1, t2);
        assemble_s += static_cast<double>(tm.assembly_ms) / 1000.0;
        solve_s += static_cast<double>(tm.linear_solve_ms) / 1000.0;
        other_solve_s += seconds(t2, t3) - static_cast<double>(tm.assembly_ms + tm.linear_solve_ms) / 1000.0;
        write_s += seconds(t3, t4);
        total_s += seconds(t0, t4);
    }
    unlink(path);
    const size_t triangles = 2 * n * n;
    state.counters["triangles"] = static_cast<double>(triangles);
    state.counters["read%"] = 100.0 * read_s / total_s;
    state.counters["validate%"] = 100.0 * validate_s / total_s;
    state.counters["assemble%"] = 100.0 * assemble_s / total_s;
    state.counters["solve%"] = 100.0 * solve_s / total_s;
    state.counters["other_solve%"] = 100.0 * other_solve_s / total_s;  // preparation, recovery, updates
    state.counters["write%"] = 100.0 * write_s / total_s;
    state.counters["nl_iter"] = static_cast<double>(iterations);
    // Peak of this run, the generated document text included.
    state.counters["peak_B_per_tri"] = peak_rss_bytes() / static_cast<double>(triangles);
}

// About 20k, 200k and 1M triangles; linear air, then saturable iron with Newton.
BENCHMARK(BM_FieldMode)
    ->Args({100, 0})
    ->Args({316, 0})
    ->Args({707, 0})
    ->Args({100, 1})
    ->Args({316, 1})
    ->Args({707, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
