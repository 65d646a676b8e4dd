/*
 * Runs the sparse kernels and the PCG solver once serially and then inside TBB arenas of fixed
 * thread counts, and compares the results. The matrix-vector product and the element-wise updates
 * must give the serial bits exactly. The parallel reductions and the parallel solver need only
 * come close to the serial result, but must repeat their own bits at a given thread count. Inputs
 * come from fixed seeds and span many magnitudes, so that a different order of summation is likely
 * to change the last bits.
 */
#include "sparse/kernels.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <cstring>
#include <random>
#include <vector>

#include "poisson_fixture.hpp"
#include "sparse/pcg.hpp"

namespace strovane::sparse {
namespace {

using V = std::vector<double>;

// Compares bytes, not values: 0.0 and -0.0 count as different, and a NaN equals a NaN with the
// same bits, neither of which holds for ==.
bool same_bits(const V& a, const V& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

V random_vector(size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    V v(n);
    // The remainder 0 to 39 becomes an exponent from -20 to 19, so 39 scales by 2^19. The cast
    // comes before the subtraction because the generator's unsigned result would wrap below zero.
    for (auto& x : v) x = d(gen) * std::exp2(static_cast<int>(gen() % 40) - 20);
    return v;
}

// The same P1 structure with values of mixed magnitudes, so that a changed
// summation order would show in the bits.
CsrMatrix scrambled_matrix(size_t nx, size_t ny) {
    CsrMatrix a = fixture::laplace_matrix(fixture::grid_mesh(nx, ny, 1.0, 1.0));
    const V noise = random_vector(a.values.size(), 7);
    // Each stored entry gets its own noise, so the values are no longer symmetric; the structure
    // stays as it was.
    for (size_t e = 0; e < a.values.size(); ++e) a.values[e] += noise[e];
    return a;
}

TEST(ParallelKernels, MatVecBitwiseEqualToSerialOnEveryArenaSize) {
    for (auto [nx, ny] : {std::pair<size_t, size_t>{2, 2}, {3, 5}, {41, 37}, {200, 150}}) {
        const CsrMatrix a = scrambled_matrix(nx, ny);
        const V x = random_vector(a.ncols, 3);
        V serial(a.nrows);
        a.mul_vec_serial(x, serial);
        for (int threads : {1, 2, 3, 4, 7, 8}) {
            tbb::task_arena arena(threads);
            // Prefilled with -1.0 so that a row the kernel skips does not pass for a computed
            // zero.
            V par(a.nrows, -1.0);
            arena.execute([&] { kernels::mul_vec(a, x, par, true); });
            EXPECT_TRUE(same_bits(serial, par)) << nx << "x" << ny << " threads " << threads;
        }
    }
}

TEST(ParallelKernels, ReductionsDependOnlyOnLengthAndThreadCount) {
    for (size_t n : std::initializer_list<size_t>{0, 1, 2, 5, 1000, 100003}) {
        const V a = random_vector(n, 11), b = random_vector(n, 12);
        // Serial: plain left-to-right from -0.0.
        double ref = -0.0;
        for (size_t i = 0; i < n; ++i) ref += a[i] * b[i];
        // For n = 0 the loop adds nothing and ref stays -0.0, so dot must return -0.0 too; memcmp
        // tells it from +0.0.
        EXPECT_EQ(std::memcmp(&ref, std::array<double, 1>{kernels::dot(a, b, false)}.data(), sizeof ref), 0) << n;
        for (int threads : {1, 3, 8}) {
            tbb::task_arena arena(threads);
            double first = 0, d2 = 0;
            arena.execute([&] {
                first = kernels::dot(a, b, true);
                d2 = kernels::squared_distance(a, b, true);
            });
            // The bound is about 1e-12 absolute for a small ref and relative for a large one: at
            // ref = 1000 it is about 1e-9.
            EXPECT_NEAR(first, ref, 1e-12 * (1 + std::fabs(ref))) << n;
            // Scheduling can differ from run to run, so one matching repeat would prove little.
            // Results are compared within one arena size, not between sizes.
            for (int rep = 0; rep < 20; ++rep) {
                double again = 0, d2_again = 0;
                arena.execute([&] {
                    again = kernels::dot(a, b, true);
                    d2_again = kernels::squared_distance(a, b, true);
                });
                ASSERT_EQ(std::memcmp(&first, &again, sizeof first), 0) << n << " threads " << threads;
                ASSERT_EQ(std::memcmp(&d2, &d2_again, sizeof d2), 0) << n << " threads " << threads;
            }
        }
    }
}

TEST(ParallelKernels, ElementWiseUpdatesMatchSerial) {
    const size_t n = 10007;
    const V p = random_vector(n, 1), q = random_vector(n, 2), z = random_vector(n, 3), d = random_vector(n, 4);
    V xs = random_vector(n, 5), rs = random_vector(n, 6), ps = p, zs(n);
    // These copies must be taken before the serial calls below, which update xs, rs and ps in
    // place.
    V xp = xs, rp = rs, pp = p, zp(n);
    kernels::update_x_r(0.37, p, q, xs, rs, false);
    kernels::update_p(-1.3, z, ps, false);
    kernels::scale(d, z, zs, false);
    tbb::task_arena arena(5);
    arena.execute([&] {
        kernels::update_x_r(0.37, p, q, xp, rp, true);
        kernels::update_p(-1.3, z, pp, true);
        kernels::scale(d, z, zp, true);
    });
    EXPECT_TRUE(same_bits(xs, xp));
    EXPECT_TRUE(same_bits(rs, rp));
    EXPECT_TRUE(same_bits(ps, pp));
    EXPECT_TRUE(same_bits(zs, zp));
}

TEST(ParallelKernels, ParallelPcgIsReproducibleAndCloseToSerial) {
    // Named references, not a structured binding: the lambdas below use
    // them, which clang before 16 does not allow of a binding.
    const fixture::Poisson problem = fixture::poisson(60, 40, 1.0, 1.0);
    const CsrMatrix& a = problem.a;
    const std::vector<double>& b = problem.b;
    for (auto kind : {PreconditionerKind::IncompleteCholesky, PreconditionerKind::Jacobi}) {
        testing::internal::CaptureStderr();
        auto serial = pcg_solve_with_options(a, b, 5000, std::nullopt, 1e-10, {8, false, kind}, nullptr);
        // Stops the test here on failure, since the loop below dereferences serial.
        ASSERT_TRUE(serial.ok());
        for (int threads : {2, 6}) {
            tbb::task_arena arena(threads);
            V first, again;
            arena.execute([&] {
                first = *pcg_solve_with_options(a, b, 5000, std::nullopt, 1e-10, {8, true, kind}, nullptr);
                again = *pcg_solve_with_options(a, b, 5000, std::nullopt, 1e-10, {8, true, kind}, nullptr);
            });
            EXPECT_TRUE(same_bits(first, again)) << threads;
            for (size_t i = 0; i < first.size(); ++i) EXPECT_NEAR(first[i], (*serial)[i], 1e-12) << i;
        }
        // Ends the capture before the next kind starts one; GoogleTest allows only one stderr
        // capture at a time.
        testing::internal::GetCapturedStderr();
    }
}

}  // namespace
}  // namespace strovane::sparse
