#include "postprocess/torque/az_circle_field.hpp"

#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <string>
#include <utility>

#include "common/number_format.hpp"
#include "common/numeric.hpp"

namespace strovane::postprocess::torque {

namespace {

using cplx = std::complex<double>;

// In-place radix-2 transform, X_m = sum_k x_k e^{-2 pi i m k / n}, n a power of two.
void fft_pow2(std::vector<cplx>& x) {
    const size_t n = x.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double a = -numeric::kTwoPi / static_cast<double>(len);
        for (size_t k = 0; k < len / 2; ++k) {
            const double t = a * static_cast<double>(k);
            const cplx w(std::cos(t), std::sin(t));
            for (size_t i = 0; i < n; i += len) {
                const cplx u = x[i + k], v = x[i + k + len / 2] * w;
                x[i + k] = u + v;
                x[i + k + len / 2] = u - v;
            }
        }
    }
}

// The forward transform of one length n: radix 2 where it applies, otherwise
// Bluestein's chirp, m k = (m^2 + k^2 - (m - k)^2) / 2, as a convolution of
// power-of-two length, whose chirp and transformed kernel are made once.
class Dft {
public:
    explicit Dft(size_t n) : n_(n) {
        if (n == 0 || (n & (n - 1)) == 0) return;
        len_ = 1;
        while (len_ < 2 * n - 1) len_ <<= 1;
        // w_k = e^{-i pi k^2 / n}, with k^2 reduced mod 2n so the angle stays small.
        w_.resize(n);
        for (size_t k = 0; k < n; ++k) {
            const auto k2 = static_cast<double>((static_cast<uint64_t>(k) * k) % (2 * static_cast<uint64_t>(n)));
            const double t = -std::numbers::pi * k2 / static_cast<double>(n);
            w_[k] = cplx(std::cos(t), std::sin(t));
        }
        kernel_.assign(len_, 0.0);
        kernel_[0] = std::conj(w_[0]);
        for (size_t k = 1; k < n; ++k) kernel_[k] = kernel_[len_ - k] = std::conj(w_[k]);
        fft_pow2(kernel_);
    }

    std::vector<cplx> operator()(std::vector<cplx> x) const {
        if (w_.empty()) {
            fft_pow2(x);
            return x;
        }
        std::vector<cplx> a(len_, 0.0);
        for (size_t k = 0; k < n_; ++k) a[k] = x[k] * w_[k];
        fft_pow2(a);
        for (size_t i = 0; i < len_; ++i) a[i] = std::conj(a[i] * kernel_[i]);
        fft_pow2(a);  // conj(FFT(conj(.))) / len is the inverse
        for (size_t m = 0; m < n_; ++m) x[m] = w_[m] * std::conj(a[m]) / static_cast<double>(len_);
        return x;
    }

private:
    size_t n_ = 0;
    size_t len_ = 0;
    std::vector<cplx> w_;
    std::vector<cplx> kernel_;
};

}  // namespace

std::string az_sample_failure(double theta, double r) {
    return "A_z-derived contour sample at theta=" + number_format::fmt_fixed(theta * numeric::kRadToDeg, 3) +
           "deg and r=" + number_format::fmt_fixed(1000.0 * r, 6) + "mm could not be reconstructed";
}

AzCircleField az_circle_field(const AirgapLocator& locator, const std::vector<double>& az, double r, double dr,
                              uint64_t n, double offset, double span) {
    AzCircleField out;
    const double step = span / static_cast<double>(n);
    std::vector<double> theta(n);
    for (uint64_t k = 0; k < n; ++k) theta[k] = (static_cast<double>(k) + offset) * step;
    // A_z on the band circles; a point in no air-gap triangle fails the
    // sample, and the first failing sample is reported.
    const double rho1 = r - dr, rho2 = r + dr;
    out.triangle.resize(n);
    std::vector<cplx> a1(n), a2(n);
    for (uint64_t k = 0; k < n && !out.failed_theta; ++k) {
        const double c = std::cos(theta[k]), s = std::sin(theta[k]);
        const auto hit = locator.locate(r * c, r * s);
        const auto v1 = sample_az_on_airgap(locator, az, rho1 * c, rho1 * s);
        const auto v2 = sample_az_on_airgap(locator, az, rho2 * c, rho2 * s);
        if (!hit || !v1 || !v2) {
            out.failed_theta = theta[k];
            break;
        }
        out.triangle[k] = hit->record->triangle_index;
        a1[k] = *v1;
        a2[k] = *v2;
    }
    if (out.failed_theta) return out;

    // Orders in sample-index space: sample k sees order m as e^{2 pi i m (k + offset) / n},
    // which is e^{i m' theta_k} with m' = m sign(span); only B_r's sign depends on it.
    const uint64_t mmax = (n - 1) / 2;  // the Nyquist term has no angular derivative
    const double index_step = numeric::kTwoPi / static_cast<double>(n);
    const Dft dft(n);
    auto fourier = [&](std::vector<cplx> a) {
        a = dft(std::move(a));
        std::vector<cplx> f(mmax + 1);
        for (uint64_t m = 0; m <= mmax; ++m) {
            const double ph = -static_cast<double>(m) * offset * index_step;
            f[m] = a[m] * cplx(std::cos(ph), std::sin(ph)) / static_cast<double>(n);
        }
        return f;
    };
    const std::vector<cplx> f1 = fourier(std::move(a1)), f2 = fourier(std::move(a2));

    // Per order, F(rho) = alpha q^m + beta q^-m with q = rho / r, fixed by
    // F_1 = F(rho_1), F_2 = F(rho_2). With p_1 = q_1^m, p_2 = q_2^-m (both at
    // most 1) and s = p_1 p_2,
    //   alpha = p_2 (s F_1 - F_2) / (s^2 - 1),  beta = p_1 (s F_2 - F_1) / (s^2 - 1),
    // which neither overflows nor loses the decaying order at large m.
    // Order 0: F = a_0 + b_0 ln q.
    std::vector<cplx> value(mmax + 1), slope(mmax + 1);
    const double l1 = std::log(rho1 / r), l2 = std::log(rho2 / r);
    const cplx b0 = (f2[0] - f1[0]) / (l2 - l1);
    value[0] = f1[0] - b0 * l1;
    slope[0] = b0 / r;
    for (uint64_t m = 1; m <= mmax; ++m) {
        const double md = static_cast<double>(m);
        const double p1 = std::pow(rho1 / r, md), p2 = std::pow(r / rho2, md), s = p1 * p2;
        const double den = s * s - 1.0;
        const cplx alpha = p2 * (s * f1[m] - f2[m]) / den;
        const cplx beta = p1 * (s * f2[m] - f1[m]) / den;
        value[m] = alpha + beta;
        slope[m] = md * (alpha - beta) / r;
    }

    // Back to the samples: y_k = sum_{|m| <= mmax} Y_m e^{2 pi i m (k + offset) / n}, real,
    // as the conjugate of a forward transform of the conjugate spectrum.
    auto synthesize = [&](auto coefficient) {
        std::vector<cplx> y(n, 0.0);
        for (uint64_t m = 0; m <= mmax; ++m) {
            const double ph = static_cast<double>(m) * offset * index_step;
            const cplx c = coefficient(m) * cplx(std::cos(ph), std::sin(ph));
            y[m] += std::conj(c);
            if (m > 0) y[n - m] += c;
        }
        y = dft(std::move(y));
        std::vector<double> v(n);
        for (uint64_t k = 0; k < n; ++k) v[k] = y[k].real();
        return v;
    };
    const double sense = span < 0.0 ? -1.0 : 1.0;
    out.b_t = synthesize([&](uint64_t m) { return -slope[m]; });
    out.b_r = synthesize([&](uint64_t m) { return cplx(0.0, sense * static_cast<double>(m) / r) * value[m]; });
    return out;
}

}  // namespace strovane::postprocess::torque
