#include "postprocess/torque/fft.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace strovane::postprocess::torque {

namespace {

using cplx = std::complex<double>;

// Radices up to this prime are transformed directly (p^2 work per group);
// a length with a larger prime factor takes the chirp convolution.
constexpr uint64_t kLargestDirectRadix = 7;

std::vector<uint64_t> prime_factors(uint64_t n) {
    std::vector<uint64_t> f;
    f.reserve(64);  // no 64-bit number has more prime factors
    for (uint64_t p = 2; p * p <= n; ++p)
        while (n % p == 0) {
            f.push_back(p);
            n /= p;
        }
    if (n > 1) f.push_back(n);
    return f;
}

// e^{sign 2 pi i e / n} for e = 0 .. n - 1, each from its own angle.
std::vector<cplx> unit_roots(uint64_t n, int sign) {
    std::vector<cplx> w(n);
    const double step = 2.0 * std::numbers::pi / static_cast<double>(n);
    for (uint64_t e = 0; e < n; ++e) {
        const double a = step * static_cast<double>(e);
        w[e] = {std::cos(a), sign * std::sin(a)};
    }
    return w;
}

// Decimation in time over the radices f[level..]: out[0..n) is the
// transform of in[0], in[stride], .., in[(n - 1) stride]. w holds the roots
// of the whole length, n of them a divisor of it.
void mixed_radix(const cplx* in, size_t stride, cplx* out, uint64_t n, const std::vector<uint64_t>& f, size_t level,
                 const std::vector<cplx>& w, std::vector<cplx>& scratch) {
    if (n == 1) {
        out[0] = in[0];
        return;
    }
    const uint64_t p = f[level];
    const uint64_t m = n / p;
    for (uint64_t r = 0; r < p; ++r) mixed_radix(in + r * stride, stride * p, out + r * m, m, f, level + 1, w, scratch);
    const uint64_t unit = w.size() / n;  // the n-th root of unity is w[unit]
    cplx* t = scratch.data() + level * kLargestDirectRadix;
    const uint64_t radix_unit = m * unit;  // the p-th root of unity is w[radix_unit]
    if (p == 2) {
        for (uint64_t k = 0; k < m; ++k) {
            const cplx a = out[k], b = out[m + k] * w[k * unit];
            out[k] = a + b;
            out[m + k] = a - b;
        }
        return;
    }
    for (uint64_t k = 0; k < m; ++k) {
        // r k < n: the twiddle's index stays below the table's length.
        for (uint64_t r = 0; r < p; ++r) t[r] = out[r * m + k] * w[r * k * unit];
        for (uint64_t q = 0; q < p; ++q) {
            cplx s = t[0];
            for (uint64_t r = 1; r < p; ++r) s += t[r] * w[((r * q) % p) * radix_unit];
            out[q * m + k] = s;
        }
    }
}

std::vector<cplx> mixed_radix_transform(const std::vector<cplx>& x, const std::vector<uint64_t>& f, int sign) {
    const uint64_t n = x.size();
    const std::vector<cplx> w = unit_roots(n, sign);
    std::vector<cplx> out(n);
    std::vector<cplx> scratch(kLargestDirectRadix * (f.size() + 1));
    mixed_radix(x.data(), 1, out.data(), n, f, 0, w, scratch);
    return out;
}

// Bluestein: jk = (j^2 + k^2 - (k - j)^2) / 2 turns the transform into a
// convolution with the chirp c_m = e^{sign pi i m^2 / n}, done at a power of
// two at least 2n - 1 long.
std::vector<cplx> chirp_transform(const std::vector<cplx>& x, int sign) {
    const uint64_t n = x.size();
    uint64_t len = 1;
    while (len < 2 * n - 1) len *= 2;
    std::vector<cplx> chirp(n);
    for (uint64_t m = 0; m < n; ++m) {
        // m^2 mod 2n exactly, so the angle keeps its digits at large m.
        const uint64_t e = (m * m) % (2 * n);
        const double a = std::numbers::pi * static_cast<double>(e) / static_cast<double>(n);
        chirp[m] = {std::cos(a), sign * std::sin(a)};
    }
    std::vector<cplx> a(len, 0.0), b(len, 0.0);
    for (uint64_t j = 0; j < n; ++j) a[j] = x[j] * chirp[j];
    b[0] = std::conj(chirp[0]);
    for (uint64_t m = 1; m < n; ++m) b[m] = b[len - m] = std::conj(chirp[m]);
    const std::vector<uint64_t> f = prime_factors(len);
    std::vector<cplx> fa = mixed_radix_transform(a, f, -1);
    const std::vector<cplx> fb = mixed_radix_transform(b, f, -1);
    for (uint64_t i = 0; i < len; ++i) fa[i] *= fb[i];
    const std::vector<cplx> conv = mixed_radix_transform(fa, f, 1);
    std::vector<cplx> out(n);
    const double inv = 1.0 / static_cast<double>(len);
    for (uint64_t k = 0; k < n; ++k) out[k] = chirp[k] * conv[k] * inv;
    return out;
}

}  // namespace

std::vector<cplx> discrete_fourier_transform(const std::vector<cplx>& x, int sign) {
    if (x.size() <= 1) return x;
    const std::vector<uint64_t> f = prime_factors(x.size());
    if (f.back() > kLargestDirectRadix) return chirp_transform(x, sign);  // ascending: the largest
    return mixed_radix_transform(x, f, sign);
}

}  // namespace strovane::postprocess::torque
