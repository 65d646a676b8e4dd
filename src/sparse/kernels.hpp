#pragma once
// Data-parallel vector kernels of the conjugate-gradient solver on the
// current oneTBB arena. A range of length L is cut into its first half
// (floor(L/2)) and the rest while that half is non-empty and the split budget
// lasts; the budget starts at the arena's thread count and is halved at each
// cut. The cut tree depends only on L and the thread count, and partial sums
// are added pairwise along it, so results never depend on scheduling.
#include <cstddef>
#include <span>

#include "sparse/csr.hpp"

namespace strovane::sparse::kernels {

// Thread count of the arena the caller runs in.
size_t current_thread_count();

// y = A x, rows split over the arena; bitwise equal to mul_vec_serial.
void mul_vec(const CsrMatrix& a, std::span<const double> x, std::span<double> y, bool parallel);

// Serial sums run in index order from -0.0; parallel ones sum each piece so
// and add the halves' partial sums pairwise.
double dot(std::span<const double> a, std::span<const double> b, bool parallel);
// Sum of (a_i - b_i)^2.
double squared_distance(std::span<const double> a, std::span<const double> b, bool parallel);

// x += alpha p and r -= alpha q in one pass.
void update_x_r(double alpha, std::span<const double> p, std::span<const double> q, std::span<double> x,
                std::span<double> r, bool parallel);
// p = beta p + z.
void update_p(double beta, std::span<const double> z, std::span<double> p, bool parallel);
// z = d .* r.
void scale(std::span<const double> d, std::span<const double> r, std::span<double> z, bool parallel);

}  // namespace strovane::sparse::kernels
