#include "postprocess/torque/az_circle_field.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <string>
#include <utility>

#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "common/parallel.hpp"

namespace strovane::postprocess::torque {

namespace {

using cplx = std::complex<double>;

cplx unit(double angle) { return {std::cos(angle), std::sin(angle)}; }

// One piece of a circle inside one air-gap triangle: angles phi_m -+ delta / 2,
// where A_z = a + b x + c y = a + p e^{i theta} + q e^{-i theta} with
// p = rho (b - i c) / 2, q = rho (b + i c) / 2.
struct Arc {
    double mid = 0.0;
    double delta = 0.0;
    double a = 0.0;
    cplx p;
    cplx q;
};

// Crossings of the circle |x| = rho with the triangle's edges, as angles
// unwrapped around `around`.
void edge_crossings(const std::array<std::array<double, 2>, 3>& v, double rho, double around,
                    std::vector<double>& out) {
    out.clear();
    for (size_t e = 0; e < 3; ++e) {
        const auto& p0 = v[e];
        const auto& p1 = v[(e + 1) % 3];
        const double dx = p1[0] - p0[0], dy = p1[1] - p0[1];
        const double qa = dx * dx + dy * dy;
        const double qb = 2.0 * (p0[0] * dx + p0[1] * dy);
        const double qc = p0[0] * p0[0] + p0[1] * p0[1] - rho * rho;
        const double disc = qb * qb - 4.0 * qa * qc;
        if (!(qa > 0.0) || disc < 0.0) continue;
        const double root = -0.5 * (qb + std::copysign(std::sqrt(disc), qb));
        std::array<double, 2> ts{root / qa, root != 0.0 ? qc / root : root / qa};
        for (double t : ts) {
            if (!(t >= -1e-12 && t <= 1.0 + 1e-12)) continue;
            t = std::clamp(t, 0.0, 1.0);
            const double phi = std::atan2(p0[1] + t * dy, p0[0] + t * dx);
            out.push_back(around + std::remainder(phi - around, numeric::kTwoPi));
        }
    }
    std::sort(out.begin(), out.end());
}

// The pieces of the circle of radius rho inside one record's triangle, angles
// placed by the triangle's centroid in [lo, lo + 2 pi), appended to `out`. A
// triangle with a node without A_z gives none (the coverage check fails).
void record_arcs(const AirgapTriangleRecord& rec, const std::vector<double>& az, double rho, double lo,
                 std::vector<double>& cross, std::vector<Arc>& out) {
    const auto& v = rec.vertices;
    const auto& n = rec.nodes;
    // A triangle whose vertices all lie inside the disc lies inside it.
    if (std::max({std::hypot(v[0][0], v[0][1]), std::hypot(v[1][0], v[1][1]), std::hypot(v[2][0], v[2][1])}) < rho)
        return;
    const double det = (v[1][0] - v[0][0]) * (v[2][1] - v[0][1]) - (v[2][0] - v[0][0]) * (v[1][1] - v[0][1]);
    if (!(std::fabs(det) >= 1e-18) || n[0] >= az.size() || n[1] >= az.size() || n[2] >= az.size()) return;
    const double gx = (v[0][0] + v[1][0] + v[2][0]) / 3.0, gy = (v[0][1] + v[1][1] + v[2][1]) / 3.0;
    double around = std::atan2(gy, gx);
    around = lo + std::fmod(std::fmod(around - lo, numeric::kTwoPi) + numeric::kTwoPi, numeric::kTwoPi);
    edge_crossings(v, rho, around, cross);
    if (cross.size() < 2) return;
    // A = A_0 + b (x - x_0) + c (y - y_0).
    const double a0 = az[n[0]], da1 = az[n[1]] - a0, da2 = az[n[2]] - a0;
    const double ex1 = v[1][0] - v[0][0], ey1 = v[1][1] - v[0][1];
    const double ex2 = v[2][0] - v[0][0], ey2 = v[2][1] - v[0][1];
    const double b = (da1 * ey2 - da2 * ey1) / det;
    const double c = (ex1 * da2 - ex2 * da1) / det;
    const double a = a0 - b * v[0][0] - c * v[0][1];
    for (size_t k = 0; k + 1 < cross.size(); ++k) {
        const double d = cross[k + 1] - cross[k];
        if (!(d > 0.0)) continue;
        const double m = 0.5 * (cross[k] + cross[k + 1]);
        // A piece just outside, hugging an edge it crosses twice,
        // must not count: the slack is far below the locator's.
        if (!locate_in_triangle(v, rho * std::cos(m), rho * std::sin(m), 1e-12)) continue;
        out.push_back({m, d, a, 0.5 * rho * cplx(b, -c), 0.5 * rho * cplx(b, c)});
    }
}

// The pieces of the circle of radius rho inside the records' triangles, in
// record order. Only the records that may meet the circle are visited: a
// triangle with no point near the radius has no edge crossing it, so the
// others give no piece.
std::vector<Arc> circle_arcs(const AirgapLocator& locator, const std::vector<double>& az, double rho, double lo) {
    const std::vector<AirgapTriangleRecord>& records = locator.records();
    std::vector<size_t> near;
    locator.circle_candidates(rho, near);
    // Fixed blocks of candidates, joined in their (record) order: the list
    // does not depend on the pool.
    constexpr size_t kBlock = 1024;
    const size_t nb = (near.size() + kBlock - 1) / kBlock;
    std::vector<std::vector<Arc>> parts(nb);
    common::for_blocks(nb, 1, [&](size_t b0, size_t b1) {
        std::vector<double> cross;
        for (size_t blk = b0; blk < b1; ++blk) {
            const size_t hi = std::min(near.size(), (blk + 1) * kBlock);
            for (size_t i = blk * kBlock; i < hi; ++i) record_arcs(records[near[i]], az, rho, lo, cross, parts[blk]);
        }
    });
    std::vector<Arc> arcs;
    for (auto& p : parts) arcs.insert(arcs.end(), p.begin(), p.end());
    return arcs;
}

// sin(x) / x, given sin(x).
double sinc(double x, double sin_x) {
    if (std::fabs(x) < 1e-2) {
        const double x2 = x * x;
        return 1.0 - x2 / 6.0 * (1.0 - x2 / 20.0);
    }
    return sin_x / x;
}

// Orders are taken in fixed chunks, each starting its recurrences afresh, so
// that no result depends on how the pool splits the work.
constexpr size_t kOrderChunk = 64;

// F_j = (1 / L) * integral over the span of A(theta) e^{-i nu_j theta},
// nu_j = (j + shift) dnu, j = 0 .. count - 1, summed exactly over the arcs.
// On an arc A'' + A = a, so with g = e^{-i nu theta} integrating by parts twice
// gives, between the arc's ends s and e,
//   (1 - nu^2) integral of A g = [g (i a / nu - A' - i nu A)]_s^e,
// two phasors per arc and order. Orders with nu^2 < 2, where 1 - nu^2 is
// small, take instead E(kappa) = integral of e^{-i kappa theta}
// = delta e^{-i kappa phi_m} sinc(kappa delta / 2): a E(nu) + p E(nu - 1) + q E(nu + 1).
std::vector<cplx> arc_fourier(const std::vector<Arc>& arcs, size_t count, double shift, double dnu, double length) {
    std::vector<cplx> f(count, 0.0);
    auto nu_of = [&](size_t j) { return (static_cast<double>(j) + shift) * dnu; };
    size_t low = 0;  // orders below: the direct form
    while (low < count && nu_of(low) * nu_of(low) < 2.0) ++low;
    for (size_t j = 0; j < low; ++j) {
        const double nu = nu_of(j);
        for (const Arc& arc : arcs) {
            const double x0 = 0.5 * nu * arc.delta, xm = x0 - 0.5 * arc.delta, xp = x0 + 0.5 * arc.delta;
            const cplx e0 = unit(-nu * arc.mid) * sinc(x0, std::sin(x0));
            const cplx em = unit(-(nu - 1.0) * arc.mid) * sinc(xm, std::sin(xm));
            const cplx ep = unit(-(nu + 1.0) * arc.mid) * sinc(xp, std::sin(xp));
            f[j] += arc.delta * (arc.a * e0 + arc.p * em + arc.q * ep);
        }
        f[j] /= length;
    }
    std::vector<double> nus(count), inv(count);
    for (size_t j = 0; j < count; ++j) {
        nus[j] = nu_of(j);
        inv[j] = nus[j] != 0.0 ? 1.0 / nus[j] : 0.0;
    }
    // What each arc's ends give every chunk alike, found once per arc.
    struct Ends {
        double ts, te;
        cplx as, ae, das, dae, dgs, dge;
    };
    std::vector<Ends> ends(count > low ? arcs.size() : 0);
    common::for_blocks(ends.size(), 1024, [&](size_t a0, size_t a1) {
        for (size_t i = a0; i < a1; ++i) {
            const Arc& arc = arcs[i];
            const double ts = arc.mid - 0.5 * arc.delta, te = arc.mid + 0.5 * arc.delta;
            const cplx es = unit(ts), ee = unit(te);
            ends[i] = {ts,
                       te,
                       arc.a + arc.p * es + arc.q * std::conj(es),
                       arc.a + arc.p * ee + arc.q * std::conj(ee),
                       cplx(0.0, 1.0) * (arc.p * es - arc.q * std::conj(es)),
                       cplx(0.0, 1.0) * (arc.p * ee - arc.q * std::conj(ee)),
                       unit(-dnu * ts),
                       unit(-dnu * te)};
        }
    });
    const size_t chunks = (count + kOrderChunk - 1) / kOrderChunk;
    common::for_blocks(chunks, 1, [&](size_t c0, size_t c1) {
        for (size_t ch = c0; ch < c1; ++ch) {
            const size_t j0 = std::max(low, ch * kOrderChunk), j1 = std::min(count, ch * kOrderChunk + kOrderChunk);
            if (j0 >= j1) continue;
            const double nu0 = nu_of(j0);
            std::array<double, kOrderChunk> sum_r{}, sum_i{};
            for (size_t i = 0; i < arcs.size(); ++i) {
                const Arc& arc = arcs[i];
                const auto& [ts, te, as, ae, das, dae, dgs, dge] = ends[i];
                const cplx gs0 = unit(-nu0 * ts), ge0 = unit(-nu0 * te);
                // Plain arithmetic in the loop: no complex-product NaN checks.
                double gsr = gs0.real(), gsi = gs0.imag(), ger = ge0.real(), gei = ge0.imag();
                for (size_t j = j0; j < j1; ++j) {
                    const double nu = nus[j], an = arc.a * inv[j];
                    // b = -A' + i (a / nu - nu A) at either end.
                    const double bsr = -das.real() + nu * as.imag(), bsi = -das.imag() + an - nu * as.real();
                    const double ber = -dae.real() + nu * ae.imag(), bei = -dae.imag() + an - nu * ae.real();
                    sum_r[j - j0] += ger * ber - gei * bei - (gsr * bsr - gsi * bsi);
                    sum_i[j - j0] += ger * bei + gei * ber - (gsr * bsi + gsi * bsr);
                    const double tsr = gsr * dgs.real() - gsi * dgs.imag();
                    gsi = gsr * dgs.imag() + gsi * dgs.real();
                    gsr = tsr;
                    const double ter = ger * dge.real() - gei * dge.imag();
                    gei = ger * dge.imag() + gei * dge.real();
                    ger = ter;
                }
            }
            for (size_t j = j0; j < j1; ++j)
                f[j] = cplx(sum_r[j - j0], sum_i[j - j0]) / ((1.0 - nus[j] * nus[j]) * length);
        }
    });
    return f;
}

// The first angle of [lo, lo + length) no arc covers, if the arcs fall short of it.
std::optional<double> first_uncovered(std::vector<Arc> arcs, double lo, double length) {
    double total = 0.0;
    for (const Arc& a : arcs) total += a.delta;
    if (std::fabs(total - length) <= 1e-9 * length) return std::nullopt;
    std::sort(arcs.begin(), arcs.end(),
              [](const Arc& a, const Arc& b) { return a.mid - 0.5 * a.delta < b.mid - 0.5 * b.delta; });
    double reach = lo;
    for (const Arc& a : arcs) {
        if (a.mid - 0.5 * a.delta > reach + 1e-9) return reach;
        reach = std::max(reach, a.mid + 0.5 * a.delta);
    }
    return reach;
}

}  // namespace

std::string az_sample_failure(double theta, double r) {
    return "A_z-derived contour sample at theta=" + number_format::fmt_fixed(theta * numeric::kRadToDeg, 3) +
           "deg and r=" + number_format::fmt_fixed(1000.0 * r, 6) + "mm could not be reconstructed";
}

uint64_t az_circle_highest_order_index(uint64_t n, bool anti_periodic) {
    if (n < 2) return 0;
    return anti_periodic ? (n - 2) / 2 : (n - 1) / 2;
}

AzCircleField az_circle_field(const AirgapLocator& locator, const std::vector<double>& az, double r, double dr,
                              uint64_t n, double offset, double span, bool anti_periodic) {
    AzCircleField out;
    const double step = span / static_cast<double>(n);
    const double rho1 = r - dr, rho2 = r + dr;
    // Every sample point of the three circles must lie in an air-gap
    // triangle; the first that does not fails the field.
    out.triangle.resize(n);
    for (uint64_t k = 0; k < n; ++k) {
        const double th = (static_cast<double>(k) + offset) * step;
        const double c = std::cos(th), s = std::sin(th);
        const auto hit = locator.locate(r * c, r * s);
        if (!hit || !sample_az_on_airgap(locator, az, rho1 * c, rho1 * s) ||
            !sample_az_on_airgap(locator, az, rho2 * c, rho2 * s)) {
            out.failed_theta = th;
            return out;
        }
        out.triangle[k] = hit->record->triangle_index;
    }

    // A_z's Fourier coefficients on the band circles, integrated exactly
    // through the triangles each crosses: A_z is linear on each, so these
    // are the coefficients of the discrete field itself, free of the
    // aliasing a sampling of its element-scale kinks would fold into the
    // slot orders. The span's orders: multiples of 2 pi / L, or on an
    // anti-periodic sector (A(theta + L) = -A(theta)) odd multiples of pi / L.
    const double length = std::fabs(span);
    const double lo = std::min(0.0, span);
    const double dnu = numeric::kTwoPi / length;
    const double shift = anti_periodic ? 0.5 : 0.0;
    const size_t count = az_circle_highest_order_index(n, anti_periodic) + 1;
    const std::vector<Arc> arcs1 = circle_arcs(locator, az, rho1, lo);
    const std::vector<Arc> arcs2 = circle_arcs(locator, az, rho2, lo);
    for (const auto* arcs : {&arcs1, &arcs2}) {
        if (const auto gap = first_uncovered(*arcs, lo, length)) {
            out.failed_theta = *gap;
            return out;
        }
    }
    const std::vector<cplx> f1 = arc_fourier(arcs1, count, shift, dnu, length);
    const std::vector<cplx> f2 = arc_fourier(arcs2, count, shift, dnu, length);

    // Per order, F(rho) = alpha q^nu + beta q^-nu with q = rho / r, fixed by
    // F_1 = F(rho_1), F_2 = F(rho_2). With p_1 = q_1^nu, p_2 = q_2^-nu (both
    // at most 1) and s = p_1 p_2,
    //   alpha = p_2 (s F_1 - F_2) / (s^2 - 1),  beta = p_1 (s F_2 - F_1) / (s^2 - 1),
    // which neither overflows nor loses the decaying order at large nu.
    // Order 0: F = a_0 + b_0 ln q.
    std::vector<cplx> value(count), slope(count);
    std::vector<double> nu(count);
    size_t j = 0;
    if (!anti_periodic) {
        const double l1 = std::log(rho1 / r), l2 = std::log(rho2 / r);
        const cplx b0 = (f2[0] - f1[0]) / (l2 - l1);
        value[0] = f1[0] - b0 * l1;
        slope[0] = b0 / r;
        j = 1;
    }
    for (; j < count; ++j) {
        nu[j] = (static_cast<double>(j) + shift) * dnu;
        const double p1 = std::pow(rho1 / r, nu[j]), p2 = std::pow(r / rho2, nu[j]), s = p1 * p2;
        const double den = s * s - 1.0;
        const cplx alpha = p2 * (s * f1[j] - f2[j]) / den;
        const cplx beta = p1 * (s * f2[j] - f1[j]) / den;
        value[j] = alpha + beta;
        slope[j] = nu[j] * (alpha - beta) / r;
    }

    // B at the samples: y(theta) = sum_j w_j Re(Y_j e^{i nu_j theta}), w_j = 2
    // except the mean. Sample k sees order j as e^{2 pi i (j + shift) (k + offset) sgn(span) / n};
    // the orders kept stop below n / 2, so the sum of B_r B_t over the samples
    // is the exact integral of the product of the two series at any offset.
    std::vector<cplx> br(count), bt(count);
    for (size_t m = 0; m < count; ++m) {
        const double w = (m == 0 && !anti_periodic) ? 1.0 : 2.0;
        br[m] = w * cplx(0.0, nu[m] / r) * value[m];
        bt[m] = -w * slope[m];
    }
    out.b_r.assign(n, 0.0);
    out.b_t.assign(n, 0.0);
    const double sense = span < 0.0 ? -1.0 : 1.0;
    const double nd = static_cast<double>(n);
    constexpr size_t kSampleChunk = 256;
    const size_t chunks = (n + kSampleChunk - 1) / kSampleChunk;
    common::for_blocks(chunks, 1, [&](size_t c0, size_t c1) {
        for (size_t ch = c0; ch < c1; ++ch) {
            const size_t k0 = ch * kSampleChunk, k1 = std::min<size_t>(n, k0 + kSampleChunk);
            for (size_t m = 0; m < count; ++m) {
                const double order = static_cast<double>(m) + shift;
                // Phase of the chunk's first sample, reduced mod n before scaling.
                const double turns = std::fmod(order * (static_cast<double>(k0) + offset), nd) / nd;
                cplx e = unit(sense * numeric::kTwoPi * turns);
                const cplx de = unit(sense * numeric::kTwoPi * order / nd);
                for (size_t k = k0; k < k1; ++k) {
                    out.b_r[k] += (br[m] * e).real();
                    out.b_t[k] += (bt[m] * e).real();
                    e *= de;
                }
            }
        }
    });
    return out;
}

}  // namespace strovane::postprocess::torque
