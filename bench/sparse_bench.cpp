// Throughput and scaling of the sparse kernels and linear solvers on P1
// Laplace stiffness matrices of structured and irregular triangle meshes.
//
//   sparse_bench            meshes of about 10k and 100k nodes
//   sparse_bench --large    adds the 1M-node meshes (minutes)
//
// Prints one table. Every ratio is measured within this run:
//   matvec/memcpy   bytes moved per second by the serial product
//                   (values, columns, row offsets, x and y) over those of a
//                   memcpy of a buffer of the same size (its size counted once)
//   par x           serial product time over parallel time on all cores
//   pcg/direct      PCG time to rel. residual 1e-8 over the first direct solve
//                   (AMD analysis + factorisation + solve)
//   refac/first     a solve with the analysis cached over the first solve
// The last rows give the fitted exponent p of time ~ nodes^p per column.
#include <benchmark/benchmark.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "assembly/triangle.hpp"
#include "sparse/coo.hpp"
#include "sparse/direct_cholesky.hpp"
#include "sparse/kernels.hpp"
#include "sparse/pcg.hpp"

using namespace strovane;
using Clock = std::chrono::steady_clock;

namespace {

struct Mesh {
    std::vector<std::array<double, 2>> nodes;
    std::vector<std::array<size_t, 3>> triangles;
    std::vector<size_t> boundary;
};

// k x k nodes on the unit square. Irregular: nodes jittered by up to 0.3 of
// the spacing, each cell cut along a random diagonal, and the node numbering
// randomly permuted (no banded ordering for the kernels to profit from).
Mesh square_mesh(size_t k, bool irregular) {
    std::mt19937_64 gen(12345);
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    const double h = 1.0 / static_cast<double>(k - 1);
    std::vector<size_t> number(k * k);
    std::iota(number.begin(), number.end(), size_t{0});
    if (irregular) std::shuffle(number.begin(), number.end(), gen);
    Mesh m;
    m.nodes.resize(k * k);
    for (size_t j = 0; j < k; ++j)
        for (size_t i = 0; i < k; ++i) {
            const bool edge = i == 0 || j == 0 || i + 1 == k || j + 1 == k;
            double x = static_cast<double>(i) * h, y = static_cast<double>(j) * h;
            if (irregular && !edge) {
                x += jitter(gen) * h;
                y += jitter(gen) * h;
            }
            m.nodes[number[j * k + i]] = {x, y};
            if (edge) m.boundary.push_back(number[j * k + i]);
        }
    for (size_t j = 0; j + 1 < k; ++j)
        for (size_t i = 0; i + 1 < k; ++i) {
            const size_t a = number[j * k + i], b = number[j * k + i + 1], c = number[(j + 1) * k + i + 1],
                         d = number[(j + 1) * k + i];
            if (irregular && (gen() & 1)) {
                m.triangles.push_back({a, b, d});
                m.triangles.push_back({b, c, d});
            } else {
                m.triangles.push_back({a, b, c});
                m.triangles.push_back({a, c, d});
            }
        }
    return m;
}

sparse::CsrMatrix stiffness(const Mesh& m, std::vector<double>& rhs) {
    sparse::CooMatrix coo(m.nodes.size());
    rhs.assign(m.nodes.size(), 0.0);
    for (const auto& t : m.triangles) {
        const auto g = assembly::triangle_gradients(m.nodes, t[0], t[1], t[2]);
        if (!(g.area > 0)) continue;
        for (size_t a = 0; a < 3; ++a) {
            for (size_t b = 0; b < 3; ++b) {
                coo.rows.push_back(t[a]);
                coo.cols.push_back(t[b]);
                coo.values.push_back((g.gradients[a][0] * g.gradients[b][0] + g.gradients[a][1] * g.gradients[b][1]) *
                                     g.area);
            }
            rhs[t[a]] += g.area / 3.0;
        }
    }
    sparse::CsrMatrix a = coo.to_csr();
    a.apply_dirichlet(rhs, m.boundary);
    return a;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Best time per call of f over repeats filling at least `budget` seconds.
template <class F>
double best_time(F&& f, double budget = 0.3) {
    double best = 1e300, total = 0;
    int reps = 0;
    while (total < budget || reps < 3) {
        const auto t0 = Clock::now();
        f();
        const double t = seconds_since(t0);
        best = std::min(best, t);
        total += t;
        ++reps;
    }
    return best;
}

struct Row {
    std::string mesh;
    size_t nodes = 0, nnz = 0;
    double matvec_ratio = 0, par_speedup = 0;
    double t_matvec = 0, t_matvec_par = 0;
    uint64_t ic_it = 0, jac_it = 0;
    double t_ic = 0, t_jac = 0, t_direct = 0, t_refactor = 0;
};

Row measure(const std::string& name, size_t k, bool irregular) {
    Row row;
    row.mesh = name;
    const Mesh mesh = square_mesh(k, irregular);
    std::vector<double> b;
    const sparse::CsrMatrix a = stiffness(mesh, b);
    const size_t n = a.nrows, nnz = a.values.size();
    row.nodes = n;
    row.nnz = nnz;

    // Mat-vec traffic: values and columns once, row offsets, x and y once each.
    const size_t bytes = nnz * (sizeof(double) + sizeof(size_t)) + (n + 1) * sizeof(size_t) + 2 * n * sizeof(double);
    std::vector<char> src(bytes, 1), dst(bytes, 0);
    const double t_memcpy = best_time([&] {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    });
    std::vector<double> x(n, 1.0), y(n);
    row.t_matvec = best_time([&] {
        a.mul_vec_serial(x, y);
        benchmark::DoNotOptimize(y.data());
    });
    row.t_matvec_par = best_time([&] {
        sparse::kernels::mul_vec(a, x, y, true);
        benchmark::DoNotOptimize(y.data());
    });
    row.matvec_ratio = t_memcpy / row.t_matvec;
    row.par_speedup = row.t_matvec / row.t_matvec_par;

    for (auto kind : {sparse::PreconditionerKind::IncompleteCholesky, sparse::PreconditionerKind::Jacobi}) {
        sparse::PcgStats stats;
        stats.solve_calls = 1;
        const auto t0 = Clock::now();
        auto sol = sparse::pcg_solve_with_options(a, b, 100000, std::nullopt, 1e-8, {8, false, kind}, &stats);
        const double t = seconds_since(t0);
        benchmark::DoNotOptimize(sol);
        if (kind == sparse::PreconditionerKind::Jacobi) {
            row.jac_it = stats.iterations;
            row.t_jac = t;
        } else {
            row.ic_it = stats.iterations;
            row.t_ic = t;
        }
    }

    sparse::DirectCholeskyCache cache;
    auto t0 = Clock::now();
    auto first = cache.solve_checked(a, b);
    row.t_direct = seconds_since(t0);
    if (first.kind != sparse::DirectSolveKind::Solved)
        std::fprintf(stderr, "direct solve failed on %s\n", name.c_str());
    t0 = Clock::now();
    auto again = cache.solve_checked(a, b);
    row.t_refactor = seconds_since(t0);
    benchmark::DoNotOptimize(again);
    return row;
}

// Least-squares slope of log t over log n.
double exponent(const std::vector<Row>& rows, const std::string& mesh, double Row::*field) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int m = 0;
    for (const auto& r : rows) {
        if (r.mesh != mesh) continue;
        const double lx = std::log(static_cast<double>(r.nodes)), ly = std::log(r.*field);
        sx += lx;
        sy += ly;
        sxx += lx * lx;
        sxy += lx * ly;
        ++m;
    }
    if (m < 2) return NAN;
    return (m * sxy - sx * sy) / (m * sxx - sx * sx);
}

}  // namespace

int main(int argc, char** argv) {
    bool large = false;
    for (int i = 1; i < argc; ++i) large = large || std::strcmp(argv[i], "--large") == 0;
    std::vector<size_t> sides = {100, 317};
    if (large) sides.push_back(1000);

    std::vector<Row> rows;
    for (bool irregular : {false, true})
        for (size_t k : sides) rows.push_back(measure(irregular ? "irregular" : "structured", k, irregular));

    const size_t threads = sparse::kernels::current_thread_count();
    std::printf("sparse_bench: %u cores, %zu threads in the default arena; times in ms\n",
                std::thread::hardware_concurrency(), threads);
    std::printf("%-10s %8s %8s | %9s %6s | %6s %9s %6s %9s | %9s %10s %10s | %9s %7s\n", "mesh", "nodes", "nnz",
                "mv/memcpy", "par x", "IC0 it", "IC0 ms", "Jac it", "Jac ms", "direct ms", "IC0/direct", "Jac/direct",
                "refac ms", "refac/1st");
    for (const auto& r : rows) {
        std::printf("%-10s %8zu %8zu | %9.2f %6.2f | %6llu %9.1f %6llu %9.1f | %9.1f %10.2f %10.2f | %9.1f %7.2f\n",
                    r.mesh.c_str(), r.nodes, r.nnz, r.matvec_ratio, r.par_speedup,
                    static_cast<unsigned long long>(r.ic_it), 1e3 * r.t_ic, static_cast<unsigned long long>(r.jac_it),
                    1e3 * r.t_jac, 1e3 * r.t_direct, r.t_ic / r.t_direct, r.t_jac / r.t_direct, 1e3 * r.t_refactor,
                    r.t_refactor / r.t_direct);
    }
    for (const char* mesh : {"structured", "irregular"}) {
        std::printf(
            "%-10s %8s %8s | %9s %6s | %6s %9.2f %6s %9.2f | %9.2f %10s %10s | %9.2f %7s   (exponent p, t ~ n^p; "
            "mat-vec serial %.2f)\n",
            mesh, "n^p", "", "", "", "", exponent(rows, mesh, &Row::t_ic), "", exponent(rows, mesh, &Row::t_jac),
            exponent(rows, mesh, &Row::t_direct), "", "", exponent(rows, mesh, &Row::t_refactor), "",
            exponent(rows, mesh, &Row::t_matvec));
    }
    return 0;
}
