#pragma once
// The discrete Fourier transform of any length, in O(n log n):
//   X_k = sum_j x_j e^{sign 2 pi i j k / n},  sign = +1 or -1, no scaling.
// Mixed radix over the factors of n; a length with a large prime factor goes
// through Bluestein's chirp convolution of a power-of-two length. One thread,
// a fixed order of operations: the result does not depend on the pool.
#include <complex>
#include <vector>

namespace strovane::postprocess::torque {

std::vector<std::complex<double>> discrete_fourier_transform(const std::vector<std::complex<double>>& x, int sign);

}  // namespace strovane::postprocess::torque
