// The whole single-angle motor run (read, set-up, solve, every torque method,
// report rendering and writing) on solve mesh artifacts of growing size, each
// in a child process of its own so that its peak memory is its own, and the
// linear-solve phase against bare CHOLMOD analyse-factorise-solve calls on
// the same matrix (AMD / METIS / CHOLMOD's nested dissection, simplicial LL'
// as the solver uses), with the fill and flop count of each ordering (these
// do not depend on the machine's load). CHOLMOD's supernodal factorisation is
// left out: with the reference BLAS of the system it is 30x slower here.
//
//   VOLNIX_STROVANE_LINEAR_STEEL_MU_REL=1000 process_bench CONFIG MESH... [--reps N]
//
// Meshes: tools/mesh/spm_gmsh.py CONFIG --size-factor F -o MESH (F = 0.64,
// 0.21, 0.092 give about 13k, 69k and 287k triangles). Prints one table of
// medians over N interleaved repetitions and the growth exponent p of each
// stage (time ~ triangles^p, from the smallest to the largest mesh).
#include <cholmod.h>
#include <oneapi/tbb/task_arena.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/memory.hpp"
#include "common/numeric.hpp"
#include "field/prepared.hpp"
#include "run_config/files.hpp"
#include "schema/envelope.hpp"
#include "solve/drivers/report.hpp"
#include "solve/nonlinear/angle.hpp"
#include "solve/problem/context.hpp"
#include "solve/problem/linear.hpp"
#include "solve/problem/rotor_regions.hpp"
#include "sparse/cholmod_api.hpp"
#include "sparse/parallel_rowfac.hpp"
#include "support/files.hpp"
#include "support/final_state.hpp"

namespace {

using namespace strovane;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The document as the program reads it (straight into one string).
std::string slurp(const std::string& path) {
    auto text = run_config::read_document(path);
    if (!text.ok()) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(2);
    }
    return std::move(text).value();
}

// Stage times of one run (ms), report size, peak memory, bare floors.
struct Sample {
    double triangles = 0, read = 0, setup = 0, pattern = 0, assembly = 0, solve = 0, summary = 0, other = 0, write = 0,
           total = 0, report_bytes = 0, peak_kb = 0;
    double floor_amd = 0, floor_metis = 0, floor_nesdis = 0, ours_first = 0, ours_refactor = 0;
    double lnz_amd = 0, lnz_metis = 0, lnz_nesdis = 0, fl_amd = 0, fl_metis = 0, fl_nesdis = 0;
    double fac_cholmod = 0, fac_ours1 = 0, fac_ours8 = 0;
};
constexpr int kFields = 26;

// Bare CHOLMOD on the lower triangle of `a`: analyse, factorise, solve.
double bare_cholmod(const sparse::CsrMatrix& a, const std::vector<double>& b, int ordering, double& lnz, double& fl) {
    cholmod_common c;
    sparse::cholmod_api::configure<sparse::cholmod_api::Api32>(c, ordering);
    const size_t n = a.nrows;
    cholmod_sparse* s = cholmod_allocate_sparse(n, n, a.col_idx.size(), 1, 1, -1, CHOLMOD_REAL, &c);
    auto* p = static_cast<int*>(s->p);
    auto* i = static_cast<int*>(s->i);
    for (size_t r = 0; r <= n; ++r) p[r] = static_cast<int>(a.row_ptr[r]);
    for (size_t e = 0; e < a.col_idx.size(); ++e) i[e] = static_cast<int>(a.col_idx[e]);
    std::copy(a.values.begin(), a.values.end(), static_cast<double*>(s->x));
    cholmod_dense* cb = cholmod_allocate_dense(n, 1, n, CHOLMOD_REAL, &c);
    std::copy(b.begin(), b.end(), static_cast<double*>(cb->x));
    const auto t = Clock::now();
    cholmod_factor* l = cholmod_analyze(s, &c);
    cholmod_factorize(s, l, &c);
    cholmod_dense* x = cholmod_solve(CHOLMOD_A, l, cb, &c);
    const double ms = ms_since(t);
    lnz = c.lnz;
    fl = c.fl;
    if (c.status != CHOLMOD_OK) std::fprintf(stderr, "bare CHOLMOD status %d (ordering %d)\n", c.status, ordering);
    cholmod_free_dense(&x, &c);
    cholmod_free_factor(&l, &c);
    cholmod_free_dense(&cb, &c);
    cholmod_free_sparse(&s, &c);
    cholmod_finish(&c);
    return ms;
}

// The numeric factorisation alone on the solver's AMD analysis: CHOLMOD's
// serial simplicial refactorisation against the parallel row factorisation
// in arenas of 1 and 8 threads (best of 5, interleaved; both refactorise a
// factor allocated before timing).
void numeric_only(const sparse::CsrMatrix& a, Sample& s) {
    cholmod_common c;
    sparse::cholmod_api::configure<sparse::cholmod_api::Api32>(c, CHOLMOD_AMD);
    const size_t n = a.nrows;
    std::vector<int> colp(a.row_ptr.begin(), a.row_ptr.end()), rowi(a.col_idx.begin(), a.col_idx.end());
    cholmod_sparse m = sparse::cholmod_api::lower_view<sparse::cholmod_api::Api32>(
        n, colp.data(), rowi.data(), const_cast<double*>(a.values.data()));
    cholmod_factor* ref = cholmod_analyze(&m, &c);
    cholmod_factor* ours = cholmod_copy_factor(ref, &c);
    c.grow2 = 0;
    cholmod_change_factor(CHOLMOD_REAL, 1, 0, 0, 1, ours, &c);
    auto plan = sparse::ParallelRowFactor<int>::build(n, colp.data(), rowi.data(), static_cast<int*>(ref->Perm),
                                                      static_cast<int*>(ref->ColCount));
    const sparse::RowFactorArrays<int> arr{static_cast<int*>(ours->p), static_cast<int*>(ours->i),
                                           static_cast<double*>(ours->x), static_cast<int*>(ours->nz)};
    cholmod_factorize(&m, ref, &c);
    tbb::task_arena one(1), eight(8);
    s.fac_cholmod = s.fac_ours1 = s.fac_ours8 = 1e300;
    for (int rep = 0; rep < 5 && plan; ++rep) {
        auto t = Clock::now();
        cholmod_factorize(&m, ref, &c);
        s.fac_cholmod = std::min(s.fac_cholmod, ms_since(t));
        t = Clock::now();
        one.execute([&] { (void)plan->factorize(a.values.data(), arr); });
        s.fac_ours1 = std::min(s.fac_ours1, ms_since(t));
        t = Clock::now();
        eight.execute([&] { (void)plan->factorize(a.values.data(), arr); });
        s.fac_ours8 = std::min(s.fac_ours8, ms_since(t));
    }
    // The bits must agree, or the figures mean nothing.
    const auto* lx = static_cast<const double*>(ref->x);
    const auto* ox = static_cast<const double*>(ours->x);
    if (!plan || std::memcmp(lx, ox, sizeof(double) * ref->nzmax) != 0)
        std::fprintf(stdout, "parallel row factorisation differs from CHOLMOD's\n");
    cholmod_free_factor(&ours, &c);
    cholmod_free_factor(&ref, &c);
    cholmod_finish(&c);
}

Sample run_one(const std::string& config_path, const std::string& mesh_path) {
    Sample s;
    common::prepare_process_heap();  // as the program's main does
    ::setenv("STROVANE_PROFILE", "1", 1);
    const auto t0 = Clock::now();
    auto cfg = motor::read_motor_config_document(slurp(config_path));
    auto art = solve::types::read_solve_mesh_artifact_document(slurp(mesh_path));
    if (!cfg.ok() || !art.ok()) {
        std::fprintf(stderr, "cannot read %s or %s\n", config_path.c_str(), mesh_path.c_str());
        std::exit(2);
    }
    s.read = ms_since(t0);
    s.triangles = static_cast<double>(art->mesh.triangles.size());
    auto t = Clock::now();
    auto ctx = solve::context::setup_context(*cfg, std::move(*art));
    if (!ctx) std::exit(3);
    s.setup = ms_since(t);
    const double source_angle = ctx->source_current_angle_deg - 90.0;  // rotor at 0 degrees
    t = Clock::now();
    auto sol = solve::solve_at_angle(
        *ctx, *cfg, false, {},
        {.rotor_angle_rad = 0.0, .current_angle_deg = source_angle, .amplitude_a = ctx->phase_current_peak_a}, nullptr);
    if (!sol) std::exit(4);
    const double angle_ms = ms_since(t);
    const auto& pr = *sol->diagnostics.profile;
    s.pattern = static_cast<double>(pr.csr_pattern_build_ms);
    s.assembly = static_cast<double>(sol->diagnostics.assembly_time_ms);
    s.solve = static_cast<double>(pr.direct_cholesky_solve_ms);
    s.summary = static_cast<double>(pr.postprocess_summary_ms);
    s.other = angle_ms - s.pattern - s.assembly - s.solve - s.summary;

    t = Clock::now();
    solve::SolveReport report;
    report.config_summary = ctx->config_summary;
    report.operating_point = ctx->operating_point;
    report.mesh_info = ctx->mesh.info;
    report.results = sol->field_summary;
    auto tags = solve::rotated_rotor_regions(*ctx, *cfg, 0.0);
    report.field_plot = solve::field_plot_data_for_context(solve::context::SolveContext(*ctx), *tags, sol->az);
    auto text = schema::render_enveloped(config_path, "", "solve_report", std::move(report));
    if (!text.ok()) std::exit(5);
    std::FILE* f = std::fopen("/tmp/process_bench_report.json", "wb");
    std::fwrite(text->data(), 1, text->size(), f);
    std::fclose(f);
    s.write = ms_since(t);
    s.report_bytes = static_cast<double>(text->size());
    s.total = ms_since(t0);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    s.peak_kb = static_cast<double>(ru.ru_maxrss);
    text = std::string();

    // The same stiffness matrix as the solve's, then the bare solves.
    const auto sys = testing::final_state_system(*ctx, *cfg, sol->warm_start);
    auto k = solve::SolveMatrixPattern::assemble_stiffness(sys.prepared.pattern, sys.mesh, sys.materials);
    std::vector<double> rhs(sys.mesh.nodes.size(), 1e-3);
    k->apply_dirichlet(rhs, sys.prepared.dirichlet_nodes);
    s.floor_amd = bare_cholmod(*k, rhs, CHOLMOD_AMD, s.lnz_amd, s.fl_amd);
    s.floor_metis = bare_cholmod(*k, rhs, CHOLMOD_METIS, s.lnz_metis, s.fl_metis);
    s.floor_nesdis = bare_cholmod(*k, rhs, CHOLMOD_NESDIS, s.lnz_nesdis, s.fl_nesdis);
    numeric_only(*k, s);
    sparse::DirectCholeskyCache cache;
    t = Clock::now();
    (void)cache.solve_checked(*k, rhs);
    s.ours_first = ms_since(t);
    t = Clock::now();
    (void)cache.solve_checked(*k, rhs);
    s.ours_refactor = ms_since(t);
    return s;
}

// One run in a child process; the sample comes back through a pipe.
Sample run_in_child(const std::string& config, const std::string& mesh) {
    int fd[2];
    if (pipe(fd) != 0) std::exit(1);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        const Sample s = run_one(config, mesh);
        (void)!write(fd[1], &s, sizeof s);
        _exit(0);
    }
    close(fd[1]);
    Sample s;
    const ssize_t got = read(fd[0], &s, sizeof s);
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != static_cast<ssize_t>(sizeof s) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "run on %s failed (status %d)\n", mesh.c_str(), status);
        std::exit(1);
    }
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> meshes;
    int reps = 3;
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--reps" && i + 1 < argc) reps = std::max(1, std::atoi(argv[++i]));
        else meshes.push_back(argv[i]);
    }
    if (argc < 3 || meshes.empty()) {
        std::fprintf(stderr, "usage: process_bench CONFIG MESH... [--reps N]\n");
        return 2;
    }
    std::freopen("/dev/null", "w", stderr);  // the runs' progress lines
    std::vector<std::vector<Sample>> all(meshes.size());
    for (int r = 0; r < reps; ++r)
        for (size_t m = 0; m < meshes.size(); ++m) all[m].push_back(run_in_child(argv[1], meshes[m]));

    std::vector<Sample> med(meshes.size());
    for (size_t m = 0; m < meshes.size(); ++m) {
        double* out = &med[m].triangles;
        for (int f = 0; f < kFields; ++f) {
            std::vector<double> v;
            for (const auto& s : all[m]) v.push_back((&s.triangles)[f]);
            out[f] = median(v);
        }
    }
    std::printf("%9s %8s | shares of the whole run (%%): %5s %5s %5s %5s %5s %5s %5s %5s | %7s %9s | %7s %7s %7s\n",
                "triangles", "total_ms", "read", "setup", "pattn", "assem", "solve", "summ", "other", "write",
                "MB/s wr", "peak B/tri", "sol/amd", "sol/mts", "sol/nd");
    for (const auto& s : med) {
        const double T = s.total / 100.0;
        std::printf(
            "%9.0f %8.0f | %34s %5.1f %5.1f %5.1f %5.1f %5.1f %5.1f %5.1f %5.1f | %7.0f %9.0f | %7.2f %7.2f %7.2f\n",
            s.triangles, s.total, "", s.read / T, s.setup / T, s.pattern / T, s.assembly / T, s.solve / T,
            s.summary / T, s.other / T, s.write / T, s.report_bytes / 1e6 / (s.write / 1000.0),
            s.peak_kb * 1024.0 / s.triangles, s.solve / s.floor_amd, s.solve / s.floor_metis, s.solve / s.floor_nesdis);
    }
    std::printf(
        "bare floors (ms) AMD / METIS / NESDIS; nnz(L) (M) and flops (G) of each; our cache: first solve, "
        "refactorisation (ms)\n");
    for (const auto& s : med)
        std::printf("%9.0f  %8.1f %8.1f %8.1f | %6.2f %6.2f %6.2f | %6.3f %6.3f %6.3f | %8.1f %8.1f\n", s.triangles,
                    s.floor_amd, s.floor_metis, s.floor_nesdis, s.lnz_amd / 1e6, s.lnz_metis / 1e6, s.lnz_nesdis / 1e6,
                    s.fl_amd / 1e9, s.fl_metis / 1e9, s.fl_nesdis / 1e9, s.ours_first, s.ours_refactor);
    std::printf(
        "numeric factorisation alone on the AMD analysis (ms, best of 5): CHOLMOD serial, parallel rows on "
        "1 and 8 threads; CHOLMOD / ours\n");
    for (const auto& s : med)
        std::printf("%9.0f  %8.1f %8.1f %8.1f | %6.2f %6.2f\n", s.triangles, s.fac_cholmod, s.fac_ours1, s.fac_ours8,
                    s.fac_cholmod / s.fac_ours1, s.fac_cholmod / s.fac_ours8);
    if (med.size() >= 2) {
        const Sample& a = med.front();
        const Sample& b = med.back();
        const double lt = std::log(b.triangles / a.triangles);
        auto p = [&](double x, double y) { return (x > 0 && y > 0) ? std::log(y / x) / lt : NAN; };
        std::printf(
            "growth exponent p (time ~ triangles^p): read %.2f setup %.2f pattern %.2f assembly %.2f solve %.2f "
            "summary %.2f other %.2f write %.2f total %.2f peak %.2f\n",
            p(a.read, b.read), p(a.setup, b.setup), p(a.pattern, b.pattern), p(a.assembly, b.assembly),
            p(a.solve, b.solve), p(a.summary, b.summary), p(a.other, b.other), p(a.write, b.write), p(a.total, b.total),
            p(a.peak_kb, b.peak_kb));
    }
    return 0;
}
