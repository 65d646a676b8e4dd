// The geometric nested dissection alone, on a solve mesh's node graph (every
// triangle's three edges, as the stiffness pattern holds them): the smallest
// wall time and its process CPU over --reps orderings, at the pool's thread
// count or --threads T, and a hash of the order, which must not move when the
// ordering's code changes (the order decides every bit of the factor).
//
//   dissection_bench MESH [--reps N] [--threads T]
#include <oneapi/tbb/global_control.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "solve/problem/types.hpp"
#include "sparse/geometric_dissection.hpp"
#include "support/files.hpp"

namespace {

using namespace strovane;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: dissection_bench MESH [--reps N] [--threads T]\n");
        return 2;
    }
    int reps = 5;
    int threads = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
    }
    std::unique_ptr<tbb::global_control> limit;
    if (threads > 0)
        limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                      static_cast<size_t>(threads));
    auto art = solve::types::read_solve_mesh_artifact_document(testing::read_file(argv[1]));
    if (!art.ok()) {
        std::fprintf(stderr, "mesh: %s\n", art.error().message.c_str());
        return 2;
    }
    const mesh::TriMesh& m = art->mesh;
    const size_t n = m.nodes.size();
    // The upper pattern of the node graph, diagonal included.
    std::vector<std::vector<size_t>> upper(n);
    for (size_t r = 0; r < n; ++r) upper[r].push_back(r);
    for (const auto& t : m.triangles)
        for (int a = 0; a < 3; ++a) {
            const size_t u = t[static_cast<size_t>(a)], w = t[static_cast<size_t>((a + 1) % 3)];
            upper[std::min(u, w)].push_back(std::max(u, w));
        }
    std::vector<size_t> row_ptr{0}, col_idx;
    for (auto& row : upper) {
        std::sort(row.begin(), row.end());
        row.erase(std::unique(row.begin(), row.end()), row.end());
        col_idx.insert(col_idx.end(), row.begin(), row.end());
        row_ptr.push_back(col_idx.size());
    }
    double best_wall = 1e300, best_cpu = 1e300;
    uint64_t hash = 0;
    for (int rep = 0; rep < reps; ++rep) {
        const double c0 = cpu_seconds();
        const auto t0 = Clock::now();
        const std::vector<int32_t> order = sparse::geometric_nested_dissection(n, row_ptr, col_idx, m.nodes);
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = cpu_seconds() - c0;
        best_wall = std::min(best_wall, wall);
        best_cpu = std::min(best_cpu, cpu);
        uint64_t h = 1469598103934665603ull;
        for (const int32_t v : order) h = (h ^ static_cast<uint32_t>(v)) * 1099511628211ull;
        if (rep > 0 && h != hash) std::printf("order differs between repetitions\n");
        hash = h;
    }
    std::printf("nodes %zu  wall %.1f ms  cpu %.1f ms  order hash %016llx\n", n, 1e3 * best_wall, 1e3 * best_cpu,
                static_cast<unsigned long long>(hash));
    return 0;
}
