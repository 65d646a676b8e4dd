#include "postprocess/torque/contour.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <optional>
#include <unordered_set>
#include <utility>

#include "assembly/element_field.hpp"
#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "common/parallel.hpp"
#include "common/stdio.hpp"
#include "mesh/geometry.hpp"
#include "postprocess/env_flags.hpp"
#include "postprocess/torque/az_circle_field.hpp"

namespace strovane::postprocess::torque {

namespace {

using numeric::kDegToRad;
using numeric::kHalfPi;
using numeric::kMu0;
using numeric::kRadToDeg;
using numeric::kTwoPi;

struct ContourSetup {
    double span_deg = 0.0;
    double span = 0.0;
    double scale = 0.0;
    double length_m = 0.0;
    uint32_t npp = 0;
};

ContourSetup setup(const mesh::TriMesh& m, uint32_t pole_count, double stack_length_mm) {
    ContourSetup c;
    c.span_deg = m.info.total_span_deg;
    c.span = c.span_deg * kDegToRad;
    c.npp = m.info.n_pole_pitches;
    c.scale = static_cast<double>(pole_count) / static_cast<double>(std::max<uint32_t>(c.npp, 1));
    c.length_m = 0.001 * stack_length_mm;
    return c;
}

ContourTorqueDebug error_record(const ContourSetup& c, std::string message, double radius_mm, uint64_t n) {
    ContourTorqueDebug d;
    d.status = "error";
    d.error = std::move(message);
    d.radius_mm = radius_mm;
    d.sample_count = n;
    d.total_span_deg = c.span_deg;
    d.scale_factor = c.scale;
    return d;
}

std::string counts_debug(const std::array<uint64_t, 4>& c) {
    return "[" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " + std::to_string(c[2]) + ", " +
           std::to_string(c[3]) + "]";
}

// Samples and per-quadrant bookkeeping of one contour.
struct ContourAccumulator {
    const ContourSetup& c;
    bool full_circle;
    double r;
    double dtheta;
    ContourTorqueDebug d;
    std::unordered_set<uint64_t> triangles;
    std::array<uint64_t, 4> counts{};
    std::array<double, 4> partials{};
    std::array<std::optional<double>, 4> first{};

    ContourAccumulator(const ContourSetup& setup, bool full, double radius, uint64_t n)
        : c(setup), full_circle(full), r(radius), dtheta(setup.span / static_cast<double>(n)) {
        d.radius_mm = 1000.0 * radius;
        d.sample_count = n;
        d.total_span_deg = setup.span_deg;
        d.scale_factor = setup.scale;
        d.samples.reserve(n);
    }

    void add(uint64_t k, double theta, double x, double y, uint64_t tri, double b_r, double b_t) {
        const double contribution = c.length_m * r * r * b_r * b_t * dtheta / kMu0;
        ContourTorqueSample s;
        s.sample_index = k;
        s.triangle_index = tri;
        s.x_mm = 1000.0 * x;
        s.y_mm = 1000.0 * y;
        s.radius_mm = 1000.0 * r;
        s.theta_mech_deg = theta * kRadToDeg;
        s.b_r_t = b_r;
        s.b_t_t = b_t;
        s.modeled_contribution_nm = contribution;
        s.scaled_contribution_nm = contribution * c.scale;
        d.samples.push_back(s);
        triangles.insert(tri);
        d.modeled_torque_nm += contribution;
        if (full_circle) {
            double wrapped = std::fmod(theta, kTwoPi);
            if (wrapped < 0.0) wrapped += kTwoPi;
            const double qf = std::floor(wrapped / kHalfPi);
            const size_t q = static_cast<size_t>(std::clamp(qf, 0.0, 1e18)) % 4;
            counts[q] += 1;
            partials[q] += contribution;
            if (!first[q]) {
                double f = std::fmod(theta, kHalfPi);
                if (f < 0.0) f += kHalfPi;
                first[q] = f;
            }
        }
    }

    ContourTorqueDebug fail(std::string message) {
        d.status = "error";
        d.error = std::move(message);
        d.unique_triangle_count = triangles.size();
        d.scaled_torque_nm = d.modeled_torque_nm * c.scale;
        d.per_quadrant.reset();
        return std::move(d);
    }

    ContourTorqueDebug finish(std::string_view prefix) {
        d.status = "ok";
        d.unique_triangle_count = triangles.size();
        d.scaled_torque_nm = d.modeled_torque_nm * c.scale;
        if (full_circle) d.per_quadrant = quadrant_check(prefix);
        return std::move(d);
    }

    ContourQuadrantCheck quadrant_check(std::string_view prefix) const {
        ContourQuadrantCheck q;
        q.full_circle = true;
        q.sample_count_per_quadrant = counts;
        q.partial_torque_nm_per_quadrant = partials;
        q.max_abs_diff_count = max_abs_diff4_usize(counts);
        q.max_rel_diff_partial_torque = max_rel_diff4(partials);
        std::vector<double> present;
        for (const auto& f : first)
            if (f) present.push_back(*f);
        double spread = 0.0;
        for (size_t i = 0; i < present.size(); ++i)
            for (size_t j = i + 1; j < present.size(); ++j)
                spread = std::max(spread, std::fabs(present[i] - present[j]));
        q.max_abs_diff_first_sample_rad = spread;
        for (size_t i = 0; i < 4; ++i)
            if (first[i]) q.first_sample_theta_mod90_deg_per_quadrant[i] = *first[i] * kRadToDeg;

        stdio::stderr_line("    " + std::string(prefix) + " per-quadrant: counts=" + counts_debug(counts) +
                           " max_abs_diff_count=" + std::to_string(q.max_abs_diff_count) +
                           " max_rel_diff_partial=" + number_format::fmt_e(q.max_rel_diff_partial_torque, 3) +
                           " max_abs_diff_first_sample_rad=" + number_format::fmt_e(spread, 3));

        if (assert_symmetry_enabled()) {
            const std::string head = std::string(prefix) + " symmetry assert: ";
            if (q.max_abs_diff_count != 0)
                fail_symmetry_assertion(head + "per-quadrant sample counts differ: " + counts_debug(counts));
            if (!(spread <= 1e-12)) {
                std::string deg = "[";
                for (size_t i = 0; i < 4; ++i) {
                    if (i) deg += ", ";
                    const auto& v = q.first_sample_theta_mod90_deg_per_quadrant[i];
                    deg += v ? "Some(" + number_format::fmt_debug(*v) + ")" : std::string("None");
                }
                deg += "]";
                fail_symmetry_assertion(head + "per-quadrant first-sample angles mod 90° differ by " +
                                        number_format::fmt_e(spread, 3) + " rad (deg=" + deg + ")");
            }
            const double rel = symmetry_rel_spread4(partials);
            if (!(rel <= 1e-6))
                fail_symmetry_assertion(head + "per-quadrant partial-torque rel-diff " + number_format::fmt_e(rel, 3) +
                                        " > 1e-6 (partials=" + number_format::fmt_debug_list(partials.data(), 4) + ")");
        }
        return q;
    }
};

double offset_theta(uint64_t k, double offset, double span, uint64_t n) {
    return (static_cast<double>(k) + offset) * span / static_cast<double>(n);
}

// Nodal-B samples on a circle of radius r; the records are non-empty and the span non-zero.
ContourTorqueDebug nodal_b_contour(const ContourSetup& c, const AirgapLocator& locator,
                                   const std::vector<NodalB>& nodal_b, double r, uint64_t n) {
    const double offset = contour_sample_offset_fraction();
    stdio::stderr_line("  contour MST: radius=" + number_format::fmt_fixed(1000.0 * r, 3) +
                       "mm span=" + number_format::fmt_fixed(c.span_deg, 2) + "° npp=" + std::to_string(c.npp) +
                       " scale_factor=" + number_format::fmt_fixed(c.scale, 4) + " samples=" + std::to_string(n));
    const bool full = mesh::spans_full_circle_either_sense(c.span_deg);
    ContourAccumulator acc(c, full, r, n);
    for (uint64_t k = 0; k < n; ++k) {
        const double th = offset_theta(k, offset, c.span, n);
        const double x = r * std::cos(th);
        const double y = r * std::sin(th);
        const auto found = locator.locate(x, y);
        const AirgapTriangleRecord* hit = found ? found->record : nullptr;
        const Barycentric w = found ? found->weights : Barycentric{};
        if (hit == nullptr || hit->nodes[0] >= nodal_b.size() || hit->nodes[1] >= nodal_b.size() ||
            hit->nodes[2] >= nodal_b.size()) {
            return acc.fail("contour sample at theta=" + number_format::fmt_fixed(th * kRadToDeg, 3) + "deg and r=" +
                            number_format::fmt_fixed(1000.0 * r, 6) + "mm did not land inside an airgap triangle");
        }
        const NodalB& b0 = nodal_b[hit->nodes[0]];
        const NodalB& b1 = nodal_b[hit->nodes[1]];
        const NodalB& b2 = nodal_b[hit->nodes[2]];
        const double bx = w.l0 * b0[0] + w.l1 * b1[0] + w.l2 * b2[0];
        const double by = w.l0 * b0[1] + w.l1 * b1[1] + w.l2 * b2[1];
        const double rho = std::sqrt(x * x + y * y);
        const double cs = x / rho;
        const double sn = y / rho;
        acc.add(k, th, x, y, hit->triangle_index, bx * cs + by * sn, by * cs - bx * sn);
    }
    return acc.finish("mst");
}

}  // namespace

uint64_t max_abs_diff4_usize(const std::array<uint64_t, 4>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return *hi - *lo;
}

double max_rel_diff4(const std::array<double, 4>& v) {
    double lo = v[0], hi = v[0];
    for (double x : v) {
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    const double mean = (v[0] + v[1] + v[2] + v[3]) / 4.0;
    return (hi - lo) / std::max(std::fabs(mean), 1e-30);
}

double symmetry_rel_spread4(const std::array<double, 4>& p) {
    double lo = p[0], hi = p[0];
    for (double x : p) {
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    const double mean_abs = (std::fabs(p[0]) + std::fabs(p[1]) + std::fabs(p[2]) + std::fabs(p[3])) / 4.0;
    const bool any_nan = std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2]) || std::isnan(p[3]);
    if (any_nan) return std::numeric_limits<double>::quiet_NaN();
    return (hi - lo) / std::max(mean_abs, 1e-3);
}

void fail_symmetry_assertion(std::string_view message) {
    stdio::stderr_line("Error: " + std::string(message));
    std::_Exit(1);
}

bool assert_symmetry_enabled() {
    return summary::dual_switch_on("STROVANE_ASSERT_SYMMETRY", "VOLNIX_STROVANE_ASSERT_SYMMETRY");
}

namespace {

std::optional<uint64_t> sample_count_from_environment() {
    const auto v = summary::dual_positive_count("VOLNIX_STROVANE_CONTOUR_SAMPLES", "STROVANE_CONTOUR_SAMPLES");
    if (!v) return std::nullopt;
    return std::max<uint64_t>(16, std::min(*v, kMaxContourSamples));
}

}  // namespace

uint64_t contour_sample_count(double total_span_deg) {
    if (const auto v = sample_count_from_environment()) return *v;
    const double twice = std::round(2.0 * std::fabs(total_span_deg));
    if (!(twice > 180.0)) return 180;
    return static_cast<uint64_t>(std::min(twice, static_cast<double>(kMaxContourSamples)));
}

uint64_t az_contour_sample_count(double total_span_deg, double r, double dr) {
    if (const auto v = sample_count_from_environment()) return *v;
    const uint64_t base = contour_sample_count(total_span_deg);
    if (!(r > 0.0 && dr > 0.0)) return base;
    // Orders up to nu_c = 6 r / dr, as an order index of the span.
    const double index = std::ceil(6.0 * r / dr * std::fabs(total_span_deg) / 360.0);
    const double need = 2.0 * index + 2.0;
    if (!(need > static_cast<double>(base))) return base;
    return static_cast<uint64_t>(std::min(need, static_cast<double>(kMaxContourSamples)));
}

double contour_sample_offset_fraction() {
    const auto v = summary::dual_finite_f64("VOLNIX_STROVANE_CONTOUR_SAMPLE_OFFSET", "STROVANE_CONTOUR_SAMPLE_OFFSET");
    if (!v) return 0.0;
    double f = std::fmod(*v, 1.0);
    if (f < 0.0) f += 1.0;
    return f;
}

namespace {

// One air-gap triangle of a node's patch as seen from that node. The patch of
// a sector-edge node continues across the periodic edge in its partner's
// triangles, turned by (c, s) onto this side, their B also negated when the
// sector is anti-periodic.
struct PatchTriangle {
    size_t triangle = 0;
    double c = 1.0;
    double s = 0.0;
    double sign = 1.0;
};

double corner_angle(const mesh::Point& p, const mesh::Point& q, const mesh::Point& r) {
    const double ux = q[0] - p[0], uy = q[1] - p[1];
    const double vx = r[0] - p[0], vy = r[1] - p[1];
    return std::atan2(std::fabs(ux * vy - uy * vx), ux * vx + uy * vy);
}

// Solves the 3x3 system a x = b by Gaussian elimination with partial
// pivoting; false when a pivot falls below `tiny`.
bool solve3(std::array<std::array<double, 4>, 3> a, double tiny, std::array<double, 3>& x) {
    for (size_t col = 0; col < 3; ++col) {
        size_t piv = col;
        for (size_t r = col + 1; r < 3; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[piv][col])) piv = r;
        if (!(std::fabs(a[piv][col]) > tiny)) return false;
        std::swap(a[col], a[piv]);
        for (size_t r = col + 1; r < 3; ++r) {
            const double f = a[r][col] / a[col][col];
            for (size_t k = col; k < 4; ++k) a[r][k] -= f * a[col][k];
        }
    }
    for (size_t r = 3; r-- > 0;) {
        double v = a[r][3];
        for (size_t k = r + 1; k < 3; ++k) v -= a[r][k] * x[k];
        x[r] = v / a[r][r];
    }
    return true;
}

// The air-gap triangles around each node, node n's in
// own[start[n] .. start[n + 1]), with their areas and centroids and the sum
// of their corner angles at each node (2 pi where the gap closes around it).
struct AirgapPatches {
    std::vector<double> area;
    std::vector<mesh::Point> centroid;
    std::vector<size_t> start;
    std::vector<size_t> own;
    std::vector<double> corner;
};

AirgapPatches collect_airgap_patches(const mesh::TriMesh& m, const std::vector<ElementField>& ef) {
    const size_t nn = m.nodes.size();
    const size_t nt = std::min({m.triangles.size(), ef.size(), m.regions.size()});
    std::vector<char> used(nt, 0);
    AirgapPatches ap;
    ap.area.assign(nt, 0.0);
    ap.centroid.assign(nt, mesh::Point{0.0, 0.0});
    // Each triangle's area, centroid and corner angles are its own, so they
    // are found in parallel; the sums over a node's triangles below stay in
    // triangle order.
    std::vector<std::array<double, 3>> corners(nt);
    common::for_blocks(nt, 2048, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) {
            const auto& t = m.triangles[i];
            if (m.regions[i] != mesh::Region::Airgap || !assembly::nodes_in_range(m, t)) continue;
            const auto& a = m.nodes[t[0]];
            const auto& b = m.nodes[t[1]];
            const auto& c = m.nodes[t[2]];
            ap.area[i] = 0.5 * std::fabs(assembly::twice_signed_area(a, b, c));
            if (ap.area[i] < 1e-15) continue;
            used[i] = 1;
            ap.centroid[i] = mesh::triangle_centroid(a, b, c);
            for (size_t k = 0; k < 3; ++k)
                corners[i][k] = corner_angle(m.nodes[t[k]], m.nodes[t[(k + 1) % 3]], m.nodes[t[(k + 2) % 3]]);
        }
    });
    ap.start.assign(nn + 1, 0);
    for (size_t i = 0; i < nt; ++i)
        if (used[i])
            for (uint64_t n : m.triangles[i]) ++ap.start[n + 1];
    for (size_t n = 0; n < nn; ++n) ap.start[n + 1] += ap.start[n];
    ap.own.resize(ap.start.back());
    ap.corner.assign(nn, 0.0);
    std::vector<size_t> fill(ap.start.begin(), ap.start.end() - 1);
    for (size_t i = 0; i < nt; ++i) {
        if (!used[i]) continue;
        const auto& t = m.triangles[i];
        for (size_t k = 0; k < 3; ++k) {
            ap.own[fill[t[k]]++] = i;
            ap.corner[t[k]] += corners[i][k];
        }
    }
    return ap;
}

constexpr uint64_t kNoPartner = std::numeric_limits<uint64_t>::max();

// Sector-edge partners, coupled as the solve couples them; the first
// pairing of a node wins.
std::vector<uint64_t> sector_edge_partners(const mesh::TriMesh& m) {
    const size_t nn = m.nodes.size();
    std::vector<uint64_t> partner(nn, kNoPartner);
    for (const auto& pr : m.sector_edge_pairs) {
        const uint64_t a = pr[0], b = pr[1];
        if (a >= nn || b >= nn || a == b || partner[a] != kNoPartner || partner[b] != kNoPartner) continue;
        partner[a] = b;
        partner[b] = a;
    }
    return partner;
}

// B of a patch triangle in its node's frame.
NodalB patch_b(const std::vector<ElementField>& ef, const PatchTriangle& e) {
    const double bx = ef[e.triangle][0], by = ef[e.triangle][1];
    return {e.sign * (e.c * bx - e.s * by), e.sign * (e.s * bx + e.c * by)};
}

// Centroid of a patch triangle in its node's frame.
mesh::Point patch_centroid(const AirgapPatches& ap, const PatchTriangle& e) {
    const auto& g = ap.centroid[e.triangle];
    return {e.c * g[0] - e.s * g[1], e.s * g[0] + e.c * g[1]};
}

// The least-squares plane through the patch's element B at the centroids,
// taken at the node p0; nothing when the centroids do not fix a plane.
std::optional<NodalB> plane_fit_b_at_node(const AirgapPatches& ap, const std::vector<ElementField>& ef,
                                          const std::vector<PatchTriangle>& patch, const mesh::Point& p0) {
    double h = 0.0;
    for (const auto& e : patch) {
        const auto g = patch_centroid(ap, e);
        h = std::max(h, std::hypot(g[0] - p0[0], g[1] - p0[1]));
    }
    std::array<std::array<double, 4>, 3> ax{}, ay{};
    for (const auto& e : patch) {
        const auto g = patch_centroid(ap, e);
        const std::array<double, 3> v{1.0, (g[0] - p0[0]) / h, (g[1] - p0[1]) / h};
        const NodalB b = patch_b(ef, e);
        for (size_t r = 0; r < 3; ++r) {
            for (size_t k = 0; k < 3; ++k) ax[r][k] += v[r] * v[k];
            ax[r][3] += v[r] * b[0];
            ay[r][3] += v[r] * b[1];
        }
    }
    for (size_t r = 0; r < 3; ++r)
        for (size_t k = 0; k < 3; ++k) ay[r][k] = ax[r][k];
    // Centroid offsets scaled to at most 1: a pivot this small means
    // the centroids (nearly) lie on a line, and the plane is not fixed.
    const double tiny = 1e-6 * static_cast<double>(patch.size());
    std::array<double, 3> cx{}, cy{};
    if (h > 0.0 && solve3(ax, tiny, cx) && solve3(ay, tiny, cy)) return NodalB{cx[0], cy[0]};
    return std::nullopt;
}

// The area-weighted mean of the patch's element B.
NodalB area_weighted_mean_b(const AirgapPatches& ap, const std::vector<ElementField>& ef,
                            const std::vector<PatchTriangle>& patch) {
    double sx = 0.0, sy = 0.0, sa = 0.0;
    for (const auto& e : patch) {
        const NodalB b = patch_b(ef, e);
        sx += b[0] * ap.area[e.triangle];
        sy += b[1] * ap.area[e.triangle];
        sa += ap.area[e.triangle];
    }
    return {sx / sa, sy / sa};
}

}  // namespace

std::vector<NodalB> contour_nodal_b_field(const mesh::TriMesh& m, const std::vector<ElementField>& ef) {
    const size_t nn = m.nodes.size();
    const AirgapPatches ap = collect_airgap_patches(m, ef);
    const std::vector<uint64_t> partner = sector_edge_partners(m);
    // An odd count of pole pitches flips the field across the sector.
    const double pair_sign = m.info.n_pole_pitches % 2 == 1 ? -1.0 : 1.0;

    std::vector<NodalB> out(nn, NodalB{0.0, 0.0});
    // Each node's B comes from its own patch: the blocks only share the work.
    common::for_blocks(nn, 2048, [&](size_t lo, size_t hi) {
        std::vector<PatchTriangle> patch;
        for (size_t n = lo; n < hi; ++n) {
            patch.clear();
            for (size_t k = ap.start[n]; k < ap.start[n + 1]; ++k) patch.push_back({ap.own[k], 1.0, 0.0, 1.0});
            double closure = ap.corner[n];
            const uint64_t q = partner[n];
            if (q != kNoPartner && ap.start[q + 1] > ap.start[q]) {
                // The rotation that takes the partner onto this node.
                const auto& p0 = m.nodes[n];
                const auto& p1 = m.nodes[q];
                const double phi = std::atan2(p1[0] * p0[1] - p1[1] * p0[0], p1[0] * p0[0] + p1[1] * p0[1]);
                for (size_t k = ap.start[q]; k < ap.start[q + 1]; ++k)
                    patch.push_back({ap.own[k], std::cos(phi), std::sin(phi), pair_sign});
                closure += ap.corner[q];
            }
            if (patch.empty()) continue;

            // Where the air gap closes around the node, the least-squares plane
            // through the patch's element B at the centroids, taken at the node:
            // exact for a linear field, whereas the area-weighted mean gives the
            // field at the patch's area centroid, which on a graded gap mesh lies
            // towards the larger triangles (towards the bore or the magnets,
            // where B_t rises steeply near the tooth tips). On the gap's edges
            // (bore, magnet surface, slot-opening walls) the patch is one-sided
            // and the plane would extrapolate a singular corner field: there the
            // area-weighted mean.
            const bool closed = std::fabs(closure - kTwoPi) < 1e-6 && patch.size() >= 4;
            if (closed) {
                if (const auto b = plane_fit_b_at_node(ap, ef, patch, m.nodes[n])) {
                    out[n] = *b;
                    continue;
                }
            }
            out[n] = area_weighted_mean_b(ap, ef, patch);
        }
    });
    return out;
}

ContourTorqueDebug compute_torque_midgap_contour_debug(const mesh::TriMesh& m,
                                                       const std::vector<ElementField>& element_field,
                                                       uint32_t pole_count, double stack_length_mm) {
    const AirgapGeometry airgap(m);
    const std::vector<double> no_az;
    return compute_torque_midgap_contour_debug(SolvedAngleField(airgap, element_field, no_az), pole_count,
                                               stack_length_mm);
}

ContourTorqueDebug compute_torque_midgap_contour_debug(const SolvedAngleField& field, uint32_t pole_count,
                                                       double stack_length_mm) {
    const AirgapGeometry& g = field.airgap();
    const ContourSetup c = setup(g.mesh(), pole_count, stack_length_mm);
    const uint64_t n = contour_sample_count(c.span_deg);
    const auto r = g.mid_radius();
    if (!r) return error_record(c, "could not determine airgap mid-radius", 0.0, 0);
    if (std::fabs(c.span) < 1e-12)
        return error_record(c, "invalid contour sample count or modeled span", 1000.0 * *r, n);
    if (g.records().empty()) return error_record(c, "mesh has no airgap triangles for contour torque", 1000.0 * *r, 0);
    return nodal_b_contour(c, g.locator(), field.contour_nodal_b(), *r, n);
}

ContourTorqueDebug compute_torque_contour_debug_with_radius_from_nodal_b(const mesh::TriMesh& m,
                                                                         const std::vector<NodalB>& nodal_b,
                                                                         uint32_t pole_count, uint64_t n,
                                                                         double stack_length_mm, double r) {
    return compute_torque_contour_debug_with_radius_from_nodal_b(AirgapGeometry(m), nodal_b, pole_count, n,
                                                                 stack_length_mm, r);
}

ContourTorqueDebug compute_torque_contour_debug_with_radius_from_nodal_b(const AirgapGeometry& g,
                                                                         const std::vector<NodalB>& nodal_b,
                                                                         uint32_t pole_count, uint64_t n,
                                                                         double stack_length_mm, double r) {
    const ContourSetup c = setup(g.mesh(), pole_count, stack_length_mm);
    if (n == 0 || std::fabs(c.span) < 1e-12)
        return error_record(c, "invalid contour sample count or modeled span", 1000.0 * r, n);
    if (g.records().empty()) return error_record(c, "mesh has no airgap triangles for contour torque", 1000.0 * r, 0);
    return nodal_b_contour(c, g.locator(), nodal_b, r, n);
}

ContourTorqueDebug compute_torque_midgap_contour_debug_with_radius_from_az(const mesh::TriMesh& m,
                                                                           const std::vector<double>& nodal_az,
                                                                           uint32_t pole_count, uint64_t n,
                                                                           double stack_length_mm, double r) {
    return compute_torque_midgap_contour_debug_with_radius_from_az(AirgapGeometry(m), nodal_az, pole_count, n,
                                                                   stack_length_mm, r);
}

ContourTorqueDebug compute_torque_midgap_contour_debug_with_radius_from_az(const AirgapGeometry& g,
                                                                           const std::vector<double>& nodal_az,
                                                                           uint32_t pole_count, uint64_t n,
                                                                           double stack_length_mm, double r) {
    const ContourSetup c = setup(g.mesh(), pole_count, stack_length_mm);
    if (n == 0 || std::fabs(c.span) < 1e-12)
        return error_record(c, "invalid contour sample count or modeled span", 1000.0 * r, n);
    const AirgapLocator& locator = g.locator();
    if (locator.records().empty())
        return error_record(c, "mesh has no airgap triangles for contour torque", 1000.0 * r, 0);
    const double dr = choose_az_contour_radial_step(g, r);
    const double offset = contour_sample_offset_fraction();
    stdio::stderr_line("  contour MST (A_z-derived): radius=" + number_format::fmt_fixed(1000.0 * r, 3) +
                       "mm span=" + number_format::fmt_fixed(c.span_deg, 2) + "° npp=" + std::to_string(c.npp) +
                       " scale_factor=" + number_format::fmt_fixed(c.scale, 4) + " samples=" + std::to_string(n) +
                       " dr=" + number_format::fmt_fixed(1000.0 * dr, 3) + "mm");
    const bool full = mesh::spans_full_circle_either_sense(c.span_deg);
    // A sector of an odd count of pole pitches is anti-periodic.
    const bool anti_periodic = !full && c.npp % 2 == 1;
    ContourAccumulator acc(c, full, r, n);
    const AzCircleField f = az_circle_field(locator, nodal_az, r, dr, n, offset, c.span, anti_periodic);
    if (f.failed_theta) return acc.fail(az_sample_failure(*f.failed_theta, r));
    for (uint64_t k = 0; k < n; ++k) {
        const double th = offset_theta(k, offset, c.span, n);
        acc.add(k, th, r * std::cos(th), r * std::sin(th), f.triangle[k], f.b_r[k], f.b_t[k]);
    }
    return acc.finish("mst(A_z)");
}

ContourTorqueDebug compute_torque_midgap_contour_debug_from_az(const mesh::TriMesh& m,
                                                               const std::vector<double>& nodal_az, uint32_t pole_count,
                                                               double stack_length_mm) {
    return compute_torque_midgap_contour_debug_from_az(AirgapGeometry(m), nodal_az, pole_count, stack_length_mm);
}

ContourTorqueDebug compute_torque_midgap_contour_debug_from_az(const AirgapGeometry& g,
                                                               const std::vector<double>& nodal_az, uint32_t pole_count,
                                                               double stack_length_mm) {
    const mesh::TriMesh& m = g.mesh();
    const auto r = g.mid_radius();
    if (!r) return error_record(setup(m, pole_count, stack_length_mm), "could not determine airgap mid-radius", 0.0, 0);
    const uint64_t n = az_contour_sample_count(m.info.total_span_deg, *r, choose_az_contour_radial_step(g, *r));
    return compute_torque_midgap_contour_debug_with_radius_from_az(g, nodal_az, pole_count, n, stack_length_mm, *r);
}

std::vector<double> diagnostic_contour_candidate_radii(const mesh::TriMesh& m) {
    return diagnostic_contour_candidate_radii(AirgapGeometry(m));
}

std::vector<double> diagnostic_contour_candidate_radii(const AirgapGeometry& g) {
    const mesh::TriMesh& m = g.mesh();
    const auto& f = g.full_coverage_radii();
    const size_t cnt = f.size();
    std::vector<double> out;
    bool produced = false;
    if (cnt >= 2) {
        out = {f[0], f[std::min(cnt - 1, cnt / 4)], f[std::min(cnt - 1, cnt / 2)], f[std::min(cnt - 1, 3 * cnt / 4)],
               f[cnt - 1]};
        produced = true;
    } else {
        out = f;
        double rmin = std::numeric_limits<double>::infinity();
        double rmax = -std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < m.triangles.size() && i < m.regions.size(); ++i) {
            if (m.regions[i] != mesh::Region::Airgap) continue;
            for (uint64_t nidx : m.triangles[i]) {
                if (nidx >= m.nodes.size()) continue;
                const double r = std::sqrt(m.nodes[nidx][0] * m.nodes[nidx][0] + m.nodes[nidx][1] * m.nodes[nidx][1]);
                rmin = std::min(rmin, r);
                rmax = std::max(rmax, r);
            }
        }
        if (std::isfinite(rmin) && rmin < rmax) {
            for (double frac : {0.2, 0.35, 0.5, 0.65, 0.8}) out.push_back(rmin + frac * (rmax - rmin));
            produced = true;
        }
    }
    if (!produced) return out;
    std::sort(out.begin(), out.end());
    std::vector<double> kept;
    for (double r : out)
        if (kept.empty() || !(std::fabs(r - kept.back()) <= 1e-9)) kept.push_back(r);
    return kept;
}

}  // namespace strovane::postprocess::torque
