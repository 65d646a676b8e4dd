// The numeric factorisation alone, on the motor's stiffness matrix: the
// parallel row factorisation's first factorisation (the tree walk) and its
// refactorisation (the recorded patterns), wall and CPU time of the process,
// in an arena of the given size, on CHOLMOD's AMD or METIS analysis; the
// factor is checked bit for bit against CHOLMOD's serial one.
//
//   VOLNIX_STROVANE_LINEAR_STEEL_MU_REL=1000 rowfac_bench dump CONFIG MESH OUT
//       writes the solve's stiffness matrix (Dirichlet rows applied) to OUT;
//   rowfac_bench run MATRIX [--metis] [--threads T] [--reps N] [--split F] [--stats]
//       times it; --split F: the least work (multiply-adds) of a run's update
//       below it that is split across the threads (0: never split; the
//       rows above the subtree tasks are then solved as before).
#include <cholmod.h>
#include <oneapi/tbb/task_arena.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "solve/nonlinear/angle.hpp"
#include "solve/problem/context.hpp"
#include "solve/problem/linear.hpp"
#include "sparse/cholmod_api.hpp"
#include "sparse/parallel_rowfac.hpp"
#include "support/files.hpp"
#include "support/final_state.hpp"

namespace {

using namespace strovane;
using Clock = std::chrono::steady_clock;
namespace rf = strovane::sparse;

int dump(const std::string& config_path, const std::string& mesh_path, const std::string& out) {
    auto cfg = motor::read_motor_config_document(testing::read_file(config_path));
    auto art = solve::types::read_solve_mesh_artifact_document(testing::read_file(mesh_path));
    if (!cfg.ok() || !art.ok()) return 2;
    auto ctx = solve::context::setup_context(*cfg, std::move(*art));
    if (!ctx) return 3;
    const double source_angle = ctx->source_current_angle_deg - 90.0;
    auto sol = solve::solve_at_angle(
        *ctx, *cfg, false, {},
        {.rotor_angle_rad = 0.0, .current_angle_deg = source_angle, .amplitude_a = ctx->phase_current_peak_a}, nullptr);
    if (!sol) return 4;
    const auto sys = testing::final_state_system(*ctx, *cfg, sol->warm_start);
    auto k = solve::SolveMatrixPattern::assemble_stiffness(sys.prepared.pattern, sys.mesh, sys.materials);
    std::vector<double> rhs(sys.mesh.nodes.size(), 0.0);
    k->apply_dirichlet(rhs, sys.prepared.dirichlet_nodes);
    std::FILE* f = std::fopen(out.c_str(), "wb");
    const uint64_t n = k->nrows, nnz = k->col_idx.size();
    std::fwrite(&n, sizeof n, 1, f);
    std::fwrite(&nnz, sizeof nnz, 1, f);
    std::vector<int> rp(k->row_ptr.begin(), k->row_ptr.end()), ci(k->col_idx.begin(), k->col_idx.end());
    std::fwrite(rp.data(), sizeof(int), rp.size(), f);
    std::fwrite(ci.data(), sizeof(int), ci.size(), f);
    std::fwrite(k->values.data(), sizeof(double), nnz, f);
    std::fclose(f);
    std::printf("%llu rows, %llu entries\n", static_cast<unsigned long long>(n), static_cast<unsigned long long>(nnz));
    return 0;
}

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// Where the work of the rows above the subtree tasks lies (the tasks cut as
// the factorisation cuts them for `threads`): per row, the multiply-adds of
// its runs' own entries and single columns (serial) and of its runs'
// updates below them, those large enough to be split apart.
void stats(const cholmod_factor* f, int threads, double split) {
    const size_t n = f->n;
    const auto* p = static_cast<const int*>(f->p);
    const auto* nz = static_cast<const int*>(f->nz);
    const auto* li = static_cast<const int*>(f->i);
    const auto at = [](int v) { return static_cast<size_t>(v); };
    constexpr size_t kRoot = SIZE_MAX;
    std::vector<size_t> parent(n, kRoot);
    std::vector<double> sub(n, 0.0);
    std::vector<int> kids(n, 0);
    double total = 0;
    for (size_t j = 0; j < n; ++j) {
        if (nz[j] > 1) parent[j] = at(li[at(p[j]) + 1]);
        sub[j] += static_cast<double>(nz[j]) * nz[j];
        if (parent[j] != kRoot) {
            sub[parent[j]] += sub[j];
            ++kids[parent[j]];
        } else {
            total += sub[j];
        }
    }
    const double grain = total / (16.0 * threads);
    std::vector<char> inside(n, 0), join(n, 0);
    for (size_t j = n; j-- > 0;) {
        const size_t q = parent[j];
        const bool in_task = q != kRoot && inside[q];
        const bool root = !in_task && (sub[j] <= grain || kids[j] == 0);
        inside[j] = in_task || root;
        join[j] = !inside[j];
    }
    // Row k's pattern with, per column, the entries it held before row k.
    std::vector<std::vector<std::pair<size_t, int>>> rows(n);
    for (size_t j = 0; j < n; ++j)
        for (int q = 1; q < nz[j]; ++q) {
            const size_t r = at(li[at(p[j] + q)]);
            if (join[r]) rows[r].push_back({j, q});
        }
    double serial = 0, splittable = 0, small = 0, joins = 0, forks = 0, longest = 0;
    std::vector<double> per_row;
    for (size_t k = 0; k < n; ++k) {
        if (!join[k]) continue;
        ++joins;
        auto& r = rows[k];
        std::sort(r.begin(), r.end());
        double row_work = 0;
        for (size_t t = 0; t < r.size();) {
            size_t m = 1;
            while (t + m < r.size() && r[t + m].first == r[t].first + m &&
                   parent[r[t + m - 1].first] == r[t + m].first && r[t + m - 1].second == r[t + m].second + 1)
                ++m;
            const double below = r[t + m - 1].second - 1;  // rows of the last column before k, below it
            const double md = static_cast<double>(m);
            const double own = md * (md - 1) / 2.0;
            if (m == 1) {
                serial += below;
            } else {
                serial += own;
                const double w = md * below;
                if (split > 0 && w >= 2 * split && below >= 16) {
                    splittable += w;
                    ++forks;
                } else {
                    small += w;
                }
            }
            row_work += own + md * below;
            t += m;
        }
        per_row.push_back(row_work);
        longest = std::max(longest, static_cast<double>(r.size()));
    }
    std::sort(per_row.begin(), per_row.end());
    const double all = serial + splittable + small;
    const auto quantile = [&](size_t num, size_t den) {
        return per_row.empty() ? 0.0 : per_row[std::min(per_row.size() - 1, per_row.size() * num / den)];
    };
    std::printf(
        "join rows %.0f (of %zu), their multiply-adds %.3g: serial %.1f %%, small run updates %.1f %%, split %.1f %% "
        "in "
        "%.0f pieces of work (%.0f per split); longest pattern %.0f; row work median %.3g, 90 %% %.3g, max %.3g\n",
        joins, n, all, 100 * serial / all, 100 * small / all, 100 * splittable / all, forks,
        forks > 0 ? splittable / forks : 0.0, longest, quantile(1, 2), quantile(9, 10), quantile(1, 1));
}

int run(const std::string& path, bool metis, int threads, int reps, double split, bool want_stats) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 2;
    uint64_t n = 0, nnz = 0;
    if (std::fread(&n, sizeof n, 1, f) != 1 || std::fread(&nnz, sizeof nnz, 1, f) != 1) return 2;
    std::vector<int> colp(n + 1), rowi(nnz);
    std::vector<double> x(nnz);
    if (std::fread(colp.data(), sizeof(int), n + 1, f) != n + 1 ||
        std::fread(rowi.data(), sizeof(int), nnz, f) != nnz || std::fread(x.data(), sizeof(double), nnz, f) != nnz)
        return 2;
    std::fclose(f);
    cholmod_common c;
    sparse::cholmod_api::configure<sparse::cholmod_api::Api32>(c, metis ? CHOLMOD_METIS : CHOLMOD_AMD);
    cholmod_sparse m =
        sparse::cholmod_api::lower_view<sparse::cholmod_api::Api32>(n, colp.data(), rowi.data(), x.data());
    cholmod_factor* ref = cholmod_analyze(&m, &c);
    cholmod_factor* ours = cholmod_copy_factor(ref, &c);
    c.grow2 = 0;
    cholmod_change_factor(CHOLMOD_REAL, 1, 0, 0, 1, ours, &c);
    cholmod_factorize(&m, ref, &c);
    const rf::RowFactorArrays<int> arr{static_cast<int*>(ours->p), static_cast<int*>(ours->i),
                                       static_cast<double*>(ours->x), static_cast<int*>(ours->nz)};
    std::printf("%s, %llu rows, nnz(L) %.2f M, %.2f Gflop, %d threads, split %g\n", metis ? "METIS" : "AMD",
                static_cast<unsigned long long>(n), c.lnz / 1e6, c.fl / 1e9, threads, split);
    if (want_stats) stats(ref, threads, split < 0 ? 32768.0 : split);
    tbb::task_arena arena(threads);
    for (int rep = 0; rep < reps; ++rep) {
        // A fresh plan each time: its first factorisation walks the tree, as
        // a single solve does; the second records the patterns, the third
        // replays them.
        auto plan = rf::ParallelRowFactor<int>::build(n, colp.data(), rowi.data(), static_cast<int*>(ref->Perm),
                                                      static_cast<int*>(ref->ColCount),
                                                      split < 0 ? rf::ParallelRowFactor<int>::kSplitWork : split);
        double wall[3], cpu[3];
        for (int pass = 0; pass < 3; ++pass) {
            std::fill(arr.x, arr.x + ours->nzmax, 0.0);
            const double c0 = cpu_seconds();
            const auto t = Clock::now();
            int r = 0;
            arena.execute([&] { r = plan->factorize(x.data(), arr); });
            wall[pass] = std::chrono::duration<double>(Clock::now() - t).count();
            cpu[pass] = cpu_seconds() - c0;
            if (r != static_cast<int>(n) || std::memcmp(ref->x, ours->x, sizeof(double) * ref->nzmax) != 0 ||
                std::memcmp(ref->i, ours->i, sizeof(int) * ref->nzmax) != 0)
                std::printf("DIFFERS from CHOLMOD's factor (result %d)\n", r);
        }
        std::printf("first  wall %.3f s cpu %.3f s | refactor wall %.3f s cpu %.3f s\n", wall[0], cpu[0], wall[2],
                    cpu[2]);
        std::fflush(stdout);
    }
    cholmod_free_factor(&ours, &c);
    cholmod_free_factor(&ref, &c);
    cholmod_finish(&c);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "dump") == 0) return dump(argv[2], argv[3], argv[4]);
    if (argc >= 3 && std::strcmp(argv[1], "run") == 0) {
        bool metis = false, want_stats = false;
        int threads = 8, reps = 3;
        double split = -1.0;
        for (int i = 3; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--metis") metis = true;
            else if (a == "--stats") want_stats = true;
            else if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
            else if (a == "--reps" && i + 1 < argc) reps = std::atoi(argv[++i]);
            else if (a == "--split" && i + 1 < argc) split = std::atof(argv[++i]);
        }
        return run(argv[2], metis, threads, reps, split, want_stats);
    }
    std::fprintf(
        stderr,
        "usage: rowfac_bench dump CONFIG MESH OUT | run MATRIX [--metis] [--threads T] [--reps N] [--split F]\n");
    return 2;
}
