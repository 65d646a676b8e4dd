// The discrete Fourier transform against its definition, at lengths of
// every path: a power of two, mixed radices 2, 3, 5 and 7, and lengths with
// a large prime factor (the chirp convolution), both signs.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include "postprocess/torque/fft.hpp"

namespace strovane::postprocess::torque {
namespace {

using cplx = std::complex<double>;

std::vector<cplx> by_definition(const std::vector<cplx>& x, int sign) {
    const uint64_t n = x.size();
    std::vector<std::complex<long double>> root(n);
    for (uint64_t e = 0; e < n; ++e) {
        const long double a = sign * 2.0L * std::numbers::pi_v<long double> * static_cast<long double>(e) / n;
        root[e] = {std::cos(a), std::sin(a)};
    }
    std::vector<cplx> out(n);
    for (uint64_t k = 0; k < n; ++k) {
        std::complex<long double> s = 0.0L;
        for (uint64_t j = 0; j < n; ++j) s += std::complex<long double>(x[j]) * root[(j * k) % n];
        out[k] = {static_cast<double>(s.real()), static_cast<double>(s.imag())};
    }
    return out;
}

TEST(DiscreteFourierTransform, AgreesWithTheDefinitionAtEveryKindOfLength) {
    // 2416 = 16 x 151 and 1009 (prime) take the chirp convolution.
    for (uint64_t n : {1u, 2u, 3u, 12u, 49u, 720u, 1009u, 1024u, 2416u, 4000u}) {
        std::vector<cplx> x(n);
        for (uint64_t j = 0; j < n; ++j)
            x[j] = {std::sin(0.7 * static_cast<double>(j) + 0.3), std::cos(1.9 * static_cast<double>(j * j % 97))};
        double size = 0.0;
        for (const cplx& v : x) size += std::abs(v);
        for (int sign : {1, -1}) {
            const std::vector<cplx> got = discrete_fourier_transform(x, sign);
            const std::vector<cplx> want = by_definition(x, sign);
            ASSERT_EQ(got.size(), n);
            double worst = 0.0;
            for (uint64_t k = 0; k < n; ++k) worst = std::max(worst, std::abs(got[k] - want[k]));
            EXPECT_LT(worst, 1e-14 * size) << "n=" << n << " sign=" << sign;
        }
    }
}

}  // namespace
}  // namespace strovane::postprocess::torque
