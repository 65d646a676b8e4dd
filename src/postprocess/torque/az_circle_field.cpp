#include "postprocess/torque/az_circle_field.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <utility>

#include <oneapi/tbb/parallel_invoke.h>

#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "common/parallel.hpp"
#include "postprocess/torque/fft.hpp"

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
        cross.reserve(8);
        for (size_t blk = b0; blk < b1; ++blk) {
            const size_t hi = std::min(near.size(), (blk + 1) * kBlock);
            // A triangle near the circle gives it a piece or two.
            parts[blk].reserve(hi - blk * kBlock);
            for (size_t i = blk * kBlock; i < hi; ++i) record_arcs(records[near[i]], az, rho, lo, cross, parts[blk]);
        }
    });
    if (parts.size() == 1) return std::move(parts[0]);
    size_t total = 0;
    for (const auto& p : parts) total += p.size();
    std::vector<Arc> arcs;
    arcs.reserve(total);
    for (auto& p : parts) arcs.insert(arcs.end(), p.begin(), p.end());
    return arcs;
}

// sin(x) / x by its series, for |x| <= 1/2 (the first term left out,
// x^16 / 17!, is below 1e-24).
double sinc_series(double x) {
    // (-1)^k / (2k + 1)!, k = 7 .. 0.
    constexpr std::array<double, 8> c = {-1.0 / 1307674368000.0, 1.0 / 6227020800.0, -1.0 / 39916800.0, 1.0 / 362880.0,
                                         -1.0 / 5040.0,          1.0 / 120.0,        -1.0 / 6.0,        1.0};
    const double y = x * x;
    double s = c[0];
    for (size_t k = 1; k < c.size(); ++k) s = s * y + c[k];
    return s;
}

// Orders are taken in fixed chunks, each starting its recurrences afresh, so
// that no result depends on how the pool splits the work.
constexpr size_t kOrderChunk = 64;

// Neumaier's compensated sum: the error of a sum of many terms is that of
// one addition, not of their count.
struct CompensatedSum {
    double sum = 0.0;
    double carry = 0.0;
    void add(double v) {
        const double t = sum + v;
        carry += std::fabs(sum) >= std::fabs(v) ? (sum - t) + v : (v - t) + sum;
        sum = t;
    }
    double value() const { return sum + carry; }
};

// Orders of one chunk of the direct form: short chunks, as the stepped
// phasor's error grows with the steps.
constexpr size_t kDirectChunk = 8;
constexpr size_t kBlockArcs = 128;

// One block of arcs, laid out by field; t[j][i] is arc i's term of order j.
struct ArcBlock {
    double delta[kBlockArcs], half[kBlockArcs], a[kBlockArcs], pr[kBlockArcs], pi[kBlockArcs], qr[kBlockArcs],
        qi[kBlockArcs];
    double br[kBlockArcs], bi[kBlockArcs], sr[kBlockArcs], si[kBlockArcs], er[kBlockArcs], ei[kBlockArcs];
    double s0[kBlockArcs], sm[kBlockArcs], sp[kBlockArcs];
    double tr[kDirectChunk][kBlockArcs], ti[kDirectChunk][kBlockArcs];
};

// The terms of the orders hnu (half of each nu) for the block's n arcs,
// stepping each arc's phasor e from order to order. Built twice, the wider
// vectors taken where the processor has them: the same IEEE operations on
// each element either way (no fused multiply-add), so the same terms.
__attribute__((target_clones("avx2", "default"))) void arc_block_terms(ArcBlock& w, size_t n, size_t m,
                                                                       const std::array<double, kDirectChunk>& hnu) {
    for (size_t j = 0; j < m; ++j) {
        const double h = hnu[j];
        for (size_t i = 0; i < n; ++i) {
            const double x0 = h * w.delta[i];
            w.s0[i] = sinc_series(x0);
            w.sm[i] = sinc_series(x0 - w.half[i]);
            w.sp[i] = sinc_series(x0 + w.half[i]);
        }
        for (size_t i = 0; i < n; ++i) {
            const double x0 = h * w.delta[i], xm = x0 - w.half[i], xp = x0 + w.half[i];
            if (std::fabs(x0) > 0.5) w.s0[i] = std::sin(x0) / x0;
            if (std::fabs(xm) > 0.5) w.sm[i] = std::sin(xm) / xm;
            if (std::fabs(xp) > 0.5) w.sp[i] = std::sin(xp) / xp;
        }
        for (size_t i = 0; i < n; ++i) {
            const double er = w.er[i], ei = w.ei[i], br = w.br[i], bi = w.bi[i];
            // em = e conj(back), ep = e back.
            const double emr = er * br - ei * -bi, emi = er * -bi + ei * br;
            const double epr = er * br - ei * bi, epi = er * bi + ei * br;
            // a sinc(x0) e + p sinc(xm) em + q sinc(xp) ep, times delta.
            const double as = w.a[i] * w.s0[i];
            const double pr = w.pr[i] * w.sm[i], pi = w.pi[i] * w.sm[i];
            const double qr = w.qr[i] * w.sp[i], qi = w.qi[i] * w.sp[i];
            const double ur = er * as + (pr * emr - pi * emi) + (qr * epr - qi * epi);
            const double ui = ei * as + (pr * emi + pi * emr) + (qr * epi + qi * epr);
            w.tr[j][i] = ur * w.delta[i];
            w.ti[j][i] = ui * w.delta[i];
            const double sr = w.sr[i], si = w.si[i];
            w.er[i] = er * sr - ei * si;
            w.ei[i] = er * si + ei * sr;
        }
    }
}

// F_j = (1 / L) * integral over the span of A(theta) e^{-i nu_j theta} for the
// orders j0 .. j1 - 1, summed over the arcs in the direct form: with
// E(kappa) = integral of e^{-i kappa theta} = delta e^{-i kappa phi_m} sinc(kappa delta / 2),
// each arc gives a E(nu) + p E(nu - 1) + q E(nu + 1). Its terms are of the
// size of their share of the integral, so compensated, the sum keeps F to
// a few roundings whatever the number of arcs.
//
// The terms of a block of arcs are found order by order across the arcs
// (plain arithmetic on arrays, the way the complex products expand, which
// the compiler can vectorise), then summed arc by arc in arc order: the
// same operations in the same order as one arc after another.
void direct_orders(const std::vector<Arc>& arcs, size_t j0, size_t j1, double shift, double dnu, double length,
                   std::vector<cplx>& f) {
    // Per arc: its mid-angle phasor e^{-i phi_m} and the step e^{-i dnu phi_m}
    // from one order to the next.
    std::vector<std::array<cplx, 2>> turn(arcs.size());
    for (size_t i = 0; i < arcs.size(); ++i) turn[i] = {unit(-arcs[i].mid), unit(-dnu * arcs[i].mid)};
    constexpr size_t kChunk = kDirectChunk;
    constexpr size_t kArcs = kBlockArcs;
    const size_t chunks = (j1 - j0 + kChunk - 1) / kChunk;
    common::for_blocks(chunks, 1, [&](size_t c0, size_t c1) {
        auto blk = std::make_unique<ArcBlock>();
        ArcBlock& w = *blk;
        for (size_t ch = c0; ch < c1; ++ch) {
            const size_t k0 = j0 + ch * kChunk, k1 = std::min(j1, k0 + kChunk);
            const size_t m = k1 - k0;
            const double nu0 = (static_cast<double>(k0) + shift) * dnu;
            std::array<double, kDirectChunk> hnu{};
            for (size_t j = 0; j < m; ++j) hnu[j] = 0.5 * ((static_cast<double>(k0 + j) + shift) * dnu);
            std::array<CompensatedSum, kChunk> re{}, im{};
            for (size_t a0 = 0; a0 < arcs.size(); a0 += kArcs) {
                const size_t n = std::min(kArcs, arcs.size() - a0);
                for (size_t i = 0; i < n; ++i) {
                    const Arc& arc = arcs[a0 + i];
                    const auto& [back, step] = turn[a0 + i];
                    const cplx e = unit(-nu0 * arc.mid);  // e^{-i nu phi_m}, stepped below
                    w.delta[i] = arc.delta;
                    w.half[i] = 0.5 * arc.delta;
                    w.a[i] = arc.a;
                    w.pr[i] = arc.p.real();
                    w.pi[i] = arc.p.imag();
                    w.qr[i] = arc.q.real();
                    w.qi[i] = arc.q.imag();
                    w.br[i] = back.real();
                    w.bi[i] = back.imag();
                    w.sr[i] = step.real();
                    w.si[i] = step.imag();
                    w.er[i] = e.real();
                    w.ei[i] = e.imag();
                }
                arc_block_terms(w, n, m, hnu);
                for (size_t i = 0; i < n; ++i)
                    for (size_t j = 0; j < m; ++j) {
                        re[j].add(w.tr[j][i]);
                        im[j].add(w.ti[j][i]);
                    }
            }
            for (size_t j = k0; j < k1; ++j) f[j] = cplx(re[j - k0].value(), im[j - k0].value()) / length;
        }
    });
}

constexpr size_t kEndsArcs = 32;

// One block of arcs for the by-parts form, laid out by field: A, -A' and the
// step of g at either end, the phasors g, and t[j][i], arc i's term of order j.
struct EndsBlock {
    double a[kEndsArcs], asr[kEndsArcs], asi[kEndsArcs], aer[kEndsArcs], aei[kEndsArcs];
    double ndasr[kEndsArcs], ndasi[kEndsArcs], ndaer[kEndsArcs], ndaei[kEndsArcs];
    double dgsr[kEndsArcs], dgsi[kEndsArcs], dger[kEndsArcs], dgei[kEndsArcs];
    double gsr[kEndsArcs], gsi[kEndsArcs], ger[kEndsArcs], gei[kEndsArcs];
    double tr[kOrderChunk][kEndsArcs], ti[kOrderChunk][kEndsArcs];
};

// The by-parts terms of m orders (nu, 1 / nu) for the block's n arcs,
// stepping g at both ends from order to order; built as arc_block_terms is.
__attribute__((target_clones("avx2", "default"))) void ends_block_terms(EndsBlock& w, size_t n, size_t m,
                                                                        const double* nus, const double* inv) {
    for (size_t j = 0; j < m; ++j) {
        const double nu = nus[j], rnu = inv[j];
        for (size_t i = 0; i < n; ++i) {
            const double an = w.a[i] * rnu;
            // b = -A' + i (a / nu - nu A) at either end.
            const double bsr = w.ndasr[i] + nu * w.asi[i], bsi = w.ndasi[i] + an - nu * w.asr[i];
            const double ber = w.ndaer[i] + nu * w.aei[i], bei = w.ndaei[i] + an - nu * w.aer[i];
            const double gsr = w.gsr[i], gsi = w.gsi[i], ger = w.ger[i], gei = w.gei[i];
            w.tr[j][i] = ger * ber - gei * bei - (gsr * bsr - gsi * bsi);
            w.ti[j][i] = ger * bei + gei * ber - (gsr * bsi + gsi * bsr);
            w.gsr[i] = gsr * w.dgsr[i] - gsi * w.dgsi[i];
            w.gsi[i] = gsr * w.dgsi[i] + gsi * w.dgsr[i];
            w.ger[i] = ger * w.dger[i] - gei * w.dgei[i];
            w.gei[i] = ger * w.dgei[i] + gei * w.dger[i];
        }
    }
}

// The same for the orders j0 .. count - 1 by parts: on an arc A'' + A = a,
// so with g = e^{-i nu theta} integrating by parts twice gives, between the
// arc's ends s and e,
//   (1 - nu^2) integral of A g = [g (i a / nu - A' - i nu A)]_s^e,
// two phasors per arc and order, stepped from order to order by a product.
// Its terms are nu times larger than their share and cancel between
// neighbouring arcs: kept for the orders whose error the annulus solution
// does not amplify (below).
void by_parts_orders(const std::vector<Arc>& arcs, size_t j0, size_t count, double shift, double dnu, double length,
                     std::vector<cplx>& f) {
    if (j0 >= count) return;
    auto nu_of = [&](size_t j) { return (static_cast<double>(j) + shift) * dnu; };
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
    std::vector<Ends> ends(arcs.size());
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
        auto blk = std::make_unique<EndsBlock>();
        EndsBlock& w = *blk;
        for (size_t ch = c0; ch < c1; ++ch) {
            const size_t k0 = std::max(j0, ch * kOrderChunk), k1 = std::min(count, ch * kOrderChunk + kOrderChunk);
            if (k0 >= k1) continue;
            const size_t m = k1 - k0;
            const double nu0 = nu_of(k0);
            std::array<double, kOrderChunk> sum_r{}, sum_i{};
            for (size_t a0 = 0; a0 < arcs.size(); a0 += kEndsArcs) {
                const size_t n = std::min(kEndsArcs, arcs.size() - a0);
                for (size_t i = 0; i < n; ++i) {
                    const auto& [ts, te, as, ae, das, dae, dgs, dge] = ends[a0 + i];
                    const cplx gs0 = unit(-nu0 * ts), ge0 = unit(-nu0 * te);
                    w.a[i] = arcs[a0 + i].a;
                    w.asr[i] = as.real();
                    w.asi[i] = as.imag();
                    w.aer[i] = ae.real();
                    w.aei[i] = ae.imag();
                    w.ndasr[i] = -das.real();
                    w.ndasi[i] = -das.imag();
                    w.ndaer[i] = -dae.real();
                    w.ndaei[i] = -dae.imag();
                    w.dgsr[i] = dgs.real();
                    w.dgsi[i] = dgs.imag();
                    w.dger[i] = dge.real();
                    w.dgei[i] = dge.imag();
                    w.gsr[i] = gs0.real();
                    w.gsi[i] = gs0.imag();
                    w.ger[i] = ge0.real();
                    w.gei[i] = ge0.imag();
                }
                ends_block_terms(w, n, m, nus.data() + k0, inv.data() + k0);
                for (size_t i = 0; i < n; ++i)
                    for (size_t j = 0; j < m; ++j) {
                        sum_r[j] += w.tr[j][i];
                        sum_i[j] += w.ti[j][i];
                    }
            }
            for (size_t j = k0; j < k1; ++j)
                f[j] = cplx(sum_r[j - k0], sum_i[j - k0]) / ((1.0 - nus[j] * nus[j]) * length);
        }
    });
}

// F_j of every order j = 0 .. count - 1 of the span, exactly over the arcs:
// the direct form below the order nu_direct (and where nu^2 < 2, whose
// 1 - nu^2 is small), by parts above.
std::vector<cplx> arc_fourier(const std::vector<Arc>& arcs, size_t count, double shift, double dnu, double length,
                              double nu_direct) {
    std::vector<cplx> f(count, 0.0);
    size_t low = 0;
    while (low < count) {
        const double nu = (static_cast<double>(low) + shift) * dnu;
        if (!(nu * nu < 2.0 || nu < nu_direct)) break;
        ++low;
    }
    direct_orders(arcs, 0, low, shift, dnu, length, f);
    by_parts_orders(arcs, low, count, shift, dnu, length, f);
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

// The first sample of the n on the circle of radius r, or of the two band
// circles r -+ dr beside it, that lies in no air-gap triangle; otherwise
// the triangle of every sample on the circle, in `triangle`.
std::optional<double> locate_samples(const AirgapLocator& locator, const std::vector<double>& az, double r, double dr,
                                     uint64_t n, double offset, double step, std::vector<uint64_t>& triangle) {
    const double rho1 = r - dr, rho2 = r + dr;
    triangle.resize(n);
    for (uint64_t k = 0; k < n; ++k) {
        const double th = (static_cast<double>(k) + offset) * step;
        const double c = std::cos(th), s = std::sin(th);
        const auto hit = locator.locate(r * c, r * s);
        if (!hit || !sample_az_on_airgap(locator, az, rho1 * c, rho1 * s) ||
            !sample_az_on_airgap(locator, az, rho2 * c, rho2 * s))
            return th;
        triangle[k] = hit->record->triangle_index;
    }
    return std::nullopt;
}

// The orders of the span: nu_j = (j + shift) dnu, j = 0 .. count - 1.
struct SpanOrders {
    size_t count = 0;
    double shift = 0.0;
    double dnu = 0.0;
    double lo = 0.0;  // the span is [lo, lo + length)
    double length = 0.0;
    // Orders below it take the direct form of arc_fourier: those whose B_t
    // the annulus solution takes from the difference of the two circles'
    // coefficients, about r / (nu dr) times finer than either.
    double nu_direct = 0.0;
    double nu(size_t j) const { return (static_cast<double>(j) + shift) * dnu; }
};

// A_z's Fourier coefficients on the circle of radius rho, integrated through
// the triangles it crosses; nullopt with the first angle no triangle covers.
struct CircleCoefficients {
    std::vector<cplx> f;
    std::optional<double> gap;
};
CircleCoefficients circle_coefficients(const AirgapLocator& locator, const std::vector<double>& az, double rho,
                                       const SpanOrders& o) {
    const std::vector<Arc> arcs = circle_arcs(locator, az, rho, o.lo);
    if (const auto gap = first_uncovered(arcs, o.lo, o.length)) return {{}, gap};
    return {arc_fourier(arcs, o.count, o.shift, o.dnu, o.length, o.nu_direct), std::nullopt};
}

// The series of B_r and B_t on the circle r: y(theta) = sum_j Re(Y_j e^{i nu_j theta}).
struct CircleSeries {
    std::vector<cplx> b_r;
    std::vector<cplx> b_t;
};

// Per order, F(rho) = alpha q^nu + beta q^-nu with q = rho / r, fixed by
// F_1 = F(rho_1), F_2 = F(rho_2). With p_1 = q_1^nu, p_2 = q_2^-nu (both
// at most 1) and s = p_1 p_2,
//   alpha = p_2 (s F_1 - F_2) / (s^2 - 1),  beta = p_1 (s F_2 - F_1) / (s^2 - 1),
// which neither overflows nor loses the decaying order at large nu.
// Order 0: F = a_0 + b_0 ln q. Then B_r = (1/r) dA/dtheta and B_t = -dA/drho
// at rho = r, each order's weight 2 but the mean's (a real field).
CircleSeries annulus_field(const std::vector<cplx>& f1, const std::vector<cplx>& f2, double r, double rho1, double rho2,
                           const SpanOrders& o) {
    CircleSeries out{std::vector<cplx>(o.count), std::vector<cplx>(o.count)};
    size_t j = 0;
    if (o.shift == 0.0 && o.count > 0) {
        const double l1 = std::log(rho1 / r), l2 = std::log(rho2 / r);
        const cplx b0 = (f2[0] - f1[0]) / (l2 - l1);
        out.b_t[0] = -b0 / r;  // B_r of the mean is 0
        j = 1;
    }
    for (; j < o.count; ++j) {
        const double nu = o.nu(j);
        const double p1 = std::pow(rho1 / r, nu), p2 = std::pow(r / rho2, nu), s = p1 * p2;
        const double den = s * s - 1.0;
        const cplx alpha = p2 * (s * f1[j] - f2[j]) / den;
        const cplx beta = p1 * (s * f2[j] - f1[j]) / den;
        out.b_r[j] = 2.0 * cplx(0.0, nu / r) * (alpha + beta);
        out.b_t[j] = -2.0 * nu * (alpha - beta) / r;
    }
    return out;
}

// y_k = sum_j Re(Y_j e^{i sense 2 pi (j + shift) (k + offset) / n}) at the n
// samples: with c_j = Y_j e^{i sense 2 pi j offset / n}, y_k is the real part
// of e^{i sense 2 pi shift (k + offset) / n} times the transform of c at k.
// The orders kept stop below n / 2, so the sum of B_r B_t over the samples is
// the exact integral of the product of the two series at any offset.
std::vector<double> series_at_samples(const std::vector<cplx>& y, uint64_t n, double shift, double offset,
                                      double sense) {
    const double nd = static_cast<double>(n);
    const auto phase = [&](double turns) { return unit(sense * numeric::kTwoPi * std::fmod(turns, nd) / nd); };
    std::vector<cplx> c(n, 0.0);
    for (size_t j = 0; j < y.size(); ++j) c[j] = y[j] * phase(static_cast<double>(j) * offset);
    const std::vector<cplx> x = discrete_fourier_transform(c, sense < 0.0 ? -1 : 1);
    std::vector<double> out(n);
    for (uint64_t k = 0; k < n; ++k) {
        const cplx v = shift == 0.0 ? x[k] : x[k] * phase(shift * (static_cast<double>(k) + offset));
        out[k] = v.real();
    }
    return out;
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
    // A_z's Fourier coefficients on the band circles, integrated exactly
    // through the triangles each crosses: A_z is linear on each, so these
    // are the coefficients of the discrete field itself, free of the
    // aliasing a sampling of its element-scale kinks would fold into the
    // slot orders. The span's orders: multiples of 2 pi / L, or on an
    // anti-periodic sector (A(theta + L) = -A(theta)) odd multiples of pi / L.
    SpanOrders orders;
    orders.length = std::fabs(span);
    orders.lo = std::min(0.0, span);
    orders.dnu = numeric::kTwoPi / orders.length;
    orders.shift = anti_periodic ? 0.5 : 0.0;
    orders.count = az_circle_highest_order_index(n, anti_periodic) + 1;
    // An order nu reaches r from either band circle at most e^{-nu dr / (r + dr)}
    // of its coefficient there (|F| <= max |A_z|): beyond nu = 60 (r + dr) / dr
    // below e^{-60}, under the rounding of the orders before it. Their
    // coefficients are not computed, however many samples are asked for.
    const double index_limit = std::ceil(60.0 * (r + dr) / dr / orders.dnu - orders.shift);
    if (index_limit < static_cast<double>(orders.count)) orders.count = static_cast<size_t>(std::max(1.0, index_limit));
    orders.nu_direct = r / dr;
    const double rho1 = r - dr, rho2 = r + dr;
    // The samples' triangles and the two circles' coefficients are
    // independent: side by side where the pool may nest, and the first
    // failure in that order reported.
    std::optional<double> miss;
    CircleCoefficients c1, c2;
    const auto locate = [&] {
        miss = locate_samples(locator, az, r, dr, n, offset, span / static_cast<double>(n), out.triangle);
    };
    const auto inner = [&] { c1 = circle_coefficients(locator, az, rho1, orders); };
    const auto outer = [&] { c2 = circle_coefficients(locator, az, rho2, orders); };
    if (common::nested_parallelism_allowed()) {
        tbb::parallel_invoke([&] { common::run_whole(locate); }, [&] { common::run_whole(inner); },
                             [&] { common::run_whole(outer); });
    } else {
        locate();
        if (!miss) inner();
        if (!miss && !c1.gap) outer();
    }
    for (const auto& failed : {miss, c1.gap, c2.gap}) {
        if (failed) {
            out.failed_theta = failed;
            return out;
        }
    }
    const CircleSeries b = annulus_field(c1.f, c2.f, r, rho1, rho2, orders);
    const double sense = span < 0.0 ? -1.0 : 1.0;
    out.b_r = series_at_samples(b.b_r, n, orders.shift, offset, sense);
    out.b_t = series_at_samples(b.b_t, n, orders.shift, offset, sense);
    return out;
}

}  // namespace strovane::postprocess::torque
