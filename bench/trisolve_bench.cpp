// The two triangular solves alone, on a stiffness matrix written by
// `rowfac_bench dump`: CHOLMOD's serial cholmod_solve2 against the parallel
// solves in an arena of the given size (wall time, median of the repeats),
// and the time to build the parallel plan on the arena; every solution is checked bit for
// bit against CHOLMOD's.
//
//   trisolve_bench MATRIX [--metis] [--threads T] [--reps N]
#include <cholmod.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sparse/cholmod_api.hpp"
#include "sparse/parallel_trisolve.hpp"

namespace {

using namespace strovane;
using Clock = std::chrono::steady_clock;
using Api = sparse::cholmod_api::Api32;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Takes its own copy, so sorting leaves the caller's samples in run order. An even count gives the
// upper middle value (of 4 samples, the third smallest), and v must hold at least one.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Returns 0 when every parallel solution matched and 1 when one differed, 2 for a file that can't
// be opened or ends early, 3 for a failed factorization, 4 when no plan was built.
int run(const std::string& path, bool metis, int threads, int reps) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 2;
    // The dump is raw native binary: n and nnz as 64-bit counts, n + 1 column pointers and nnz row
    // indices as ints, then nnz doubles. With n = 3 and nnz = 5 that is 16 + 16 + 20 + 40 = 92
    // bytes.
    uint64_t n = 0, nnz = 0;
    if (std::fread(&n, sizeof n, 1, f) != 1 || std::fread(&nnz, sizeof nnz, 1, f) != 1) return 2;
    std::vector<int> colp(n + 1), rowi(nnz);
    std::vector<double> values(nnz);
    if (std::fread(colp.data(), sizeof(int), n + 1, f) != n + 1 ||
        std::fread(rowi.data(), sizeof(int), nnz, f) != nnz || std::fread(values.data(), sizeof(double), nnz, f) != nnz)
        return 2;
    std::fclose(f);
    cholmod_common c;
    sparse::cholmod_api::configure<Api>(c, metis ? CHOLMOD_METIS : CHOLMOD_AMD);
    cholmod_sparse m = sparse::cholmod_api::lower_view<Api>(n, colp.data(), rowi.data(), values.data());
    cholmod_factor* l = Api::analyze(&m, &c);
    // CHOLMOD can report success on a matrix that is not positive definite; minor then holds the
    // column where it stopped, and equals n only for a complete factor.
    if (!l || !Api::factorize(&m, l, &c) || l->minor != n) return 3;
    std::vector<double> b(n);
    for (size_t r = 0; r < n; ++r) b[r] = std::sin(0.37 * static_cast<double>(r));
    cholmod_dense cb{};
    cb.nrow = cb.nzmax = cb.d = n;
    cb.ncol = 1;
    cb.x = b.data();
    cb.xtype = CHOLMOD_REAL;
    cb.dtype = CHOLMOD_DOUBLE;
    // Null at first, so the first solve2 allocates the result and workspaces and later repeats
    // reuse them; the median keeps that first cost out.
    cholmod_dense *x = nullptr, *y = nullptr, *e = nullptr;
    cholmod_sparse* xset = nullptr;
    // Taken after factorize, which fills in the numeric arrays, and pointing into l, so l must
    // outlive the last plan->solve.
    const sparse::FactorView<int> view{static_cast<const int*>(l->p), static_cast<const int*>(l->i),
                                       static_cast<const double*>(l->x), static_cast<const int*>(l->nz),
                                       static_cast<const int*>(l->Perm)};
    // The plan is laid on the arena's threads, as in the solver (warm ones:
    // the repeats after the first).
    tbb::task_arena arena(threads);
    std::unique_ptr<sparse::ParallelTriangularSolve<int>> plan;
    std::vector<double> plans;
    // At least three builds, so the median can drop a slow first one: 21 repeats give 7 builds, 5
    // give 3. The last plan built serves the solves below.
    for (int rep = 0; rep < std::max(3, reps / 3); ++rep) {
        const auto t_plan = Clock::now();
        arena.execute([&] { plan = sparse::ParallelTriangularSolve<int>::build(n, view); });
        plans.push_back(seconds_since(t_plan));
        if (!plan) return 4;
    }
    const double plan_s = median(plans);
    std::vector<double> ours(n), work(plan->work_size()), serial, parallel;
    bool same = true;
    // Both solvers run in each round, so a drift in machine load reaches both, and the comparison
    // stays outside both timings.
    for (int rep = 0; rep < reps; ++rep) {
        auto t = Clock::now();
        Api::solve2(l, &cb, &x, &xset, &y, &e, &c);
        serial.push_back(seconds_since(t));
        t = Clock::now();
        arena.execute([&] { plan->solve(view, b.data(), ours.data(), work.data()); });
        parallel.push_back(seconds_since(t));
        // Compares bytes, not values: 0.0 against -0.0 counts as a difference, and one mismatch
        // keeps same false for good.
        same = same && std::memcmp(ours.data(), x->x, n * sizeof(double)) == 0;
    }
    std::printf(
        "%s, %llu rows, nnz(L) %.2f M: plan %.2f ms (work array %.2f M entries); cholmod_solve2 %.2f ms, "
        "parallel (%d threads) %.2f ms%s\n",
        metis ? "METIS" : "AMD", static_cast<unsigned long long>(n), c.lnz / 1e6, 1e3 * plan_s,
        static_cast<double>(plan->work_size()) / 1e6, 1e3 * median(serial), threads, 1e3 * median(parallel),
        same ? "" : "; DIFFERS from CHOLMOD");
    Api::free_dense(&x, &c);
    Api::free_dense(&y, &c);
    Api::free_dense(&e, &c);
    Api::free_factor(&l, &c);
    // Comes last, since the frees above still need c.
    Api::finish(&c);
    return same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2) {
        bool metis = false;
        int threads = 8, reps = 21;
        for (int i = 2; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--metis") metis = true;
            else if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
            else if (a == "--reps" && i + 1 < argc) reps = std::atoi(argv[++i]);
        }
        // A count of 0, or text that atoi reads as 0, becomes 1, so that median has a sample.
        return run(argv[1], metis, threads, std::max(1, reps));
    }
    std::fprintf(stderr, "usage: trisolve_bench MATRIX [--metis] [--threads T] [--reps N]\n");
    return 2;
}
