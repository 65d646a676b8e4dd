/*
 * Turns samples of B_r and B_t on an air-gap circle into a torque record with per-sample detail.
 * Each entry point scales the modelled sector up to the whole machine, returns an error record
 * when sample count, span, radius or air gap is unusable, and then feeds samples in angular order
 * to one accumulator, which ends in either a failure or a finished record. The nodal-B path
 * locates all samples before asking for field values, while the A_z path receives its components
 * ready made. Sample count and offset can be overridden from the environment, and the optional
 * symmetry assertion can end the process.
 */
#include "postprocess/torque/contour.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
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

// Quantities shared by both field sources. The span keeps the sign of the mesh's span, and npp is
// the number of pole pitches modelled.
struct ContourSetup {
    double span_deg = 0.0;
    double span = 0.0;
    double scale = 0.0;
    double length_m = 0.0;
    uint32_t npp = 0;
};

// Scales by pole_count / npp: 8 poles with 2 pitches modelled give 4, so the sector's torque
// counts four times. A mesh reporting zero pitches is treated as one, which avoids a division by
// zero.
ContourSetup setup(const mesh::TriMesh& m, uint32_t pole_count, double stack_length_mm) {
    ContourSetup c;
    c.span_deg = m.info.total_span_deg;
    c.span = c.span_deg * kDegToRad;
    c.npp = m.info.n_pole_pitches;
    c.scale = static_cast<double>(pole_count) / static_cast<double>(std::max<uint32_t>(c.npp, 1));
    c.length_m = 0.001 * stack_length_mm;
    return c;
}

// Used when a contour cannot start at all, so the record holds no samples and no torque is set.
// The span and scale are still filled in for diagnosis.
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
    // Held by reference, so the setup must outlive the accumulator.
    const ContourSetup& c;
    bool full_circle;
    double r;
    // Angular step in radians, carrying the sign of the span; the constructor divides by n, so
    // callers rule out n = 0 first.
    double dtheta;
    ContourTorqueDebug d;
    std::array<uint64_t, 4> counts{};
    std::array<double, 4> partials{};
    // Angle modulo 90° of the first sample seen in each quadrant, empty while a quadrant has none.
    std::array<std::optional<double>, 4> first{};

    ContourAccumulator(const ContourSetup& setup, bool full, double radius, uint64_t n)
        : c(setup), full_circle(full), r(radius), dtheta(setup.span / static_cast<double>(n)) {
        d.radius_mm = 1000.0 * radius;
        d.sample_count = n;
        d.total_span_deg = setup.span_deg;
        d.scale_factor = setup.scale;
        d.samples.reserve(n);
    }

    // Adds one rectangle of the stress integral, L r² B_r B_t dtheta / mu0. With L = 0.1 m, r =
    // 0.05 m, B_r = 0.8 T, B_t = 0.1 T and a 1° step this is about 0.278 N m. The running total
    // stays unscaled; the machine scale is applied to the sample's own copy here and to the total
    // at the end.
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
        d.modeled_torque_nm += contribution;
        if (full_circle) {
            // fmod keeps the sign of its argument, so a negative angle is shifted up: -10° becomes
            // 350° and falls in quadrant 3. A tiny negative angle can round to exactly 2 pi, which
            // the modulo 4 below puts back in quadrant 0.
            double wrapped = std::fmod(theta, kTwoPi);
            if (wrapped < 0.0) wrapped += kTwoPi;
            const double qf = std::floor(wrapped / kHalfPi);
            const size_t q = static_cast<size_t>(std::clamp(qf, 0.0, 1e18)) % 4;
            counts[q] += 1;
            partials[q] += contribution;
            // Depends on samples arriving in order: only the first one per quadrant is recorded,
            // so 95° as the first in quadrant 1 stores 5° in radians.
            if (!first[q]) {
                double f = std::fmod(theta, kHalfPi);
                if (f < 0.0) f += kHalfPi;
                first[q] = f;
            }
        }
    }

    // Keeps the samples and the partial torque gathered so far, but drops the quadrant check
    // because an incomplete circle cannot be compared. The record is moved out, so the accumulator
    // is spent afterwards and the triangle count has to be taken before the return.
    ContourTorqueDebug fail(std::string message) {
        d.status = "error";
        d.error = std::move(message);
        d.unique_triangle_count = distinct_triangles();
        d.scaled_torque_nm = d.modeled_torque_nm * c.scale;
        d.per_quadrant.reset();
        return std::move(d);
    }

    // Like fail, this moves the record out and may be called only once. Quadrants are compared
    // only on a full circle, since a sector does not cover all four.
    ContourTorqueDebug finish(std::string_view prefix) {
        d.status = "ok";
        d.unique_triangle_count = distinct_triangles();
        d.scaled_torque_nm = d.modeled_torque_nm * c.scale;
        if (full_circle) d.per_quadrant = quadrant_check(prefix);
        return std::move(d);
    }

    // The triangles the samples landed in, counted once each: sorted once at
    // the end rather than a hash set grown node by node (a heap block per
    // sample, contended when a sweep's workers summarise side by side).
    uint64_t distinct_triangles() const {
        std::vector<uint64_t> tris;
        tris.reserve(d.samples.size());
        for (const ContourTorqueSample& s : d.samples) tris.push_back(s.triangle_index);
        std::sort(tris.begin(), tris.end());
        return static_cast<uint64_t>(std::unique(tris.begin(), tris.end()) - tris.begin());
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
        // Largest difference between any two quadrants' first angles. It stays zero when fewer
        // than two quadrants received a sample.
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

        // The tests run in the order counts, first angles, partial torques, and the first that
        // fails ends the process. The counts sum to the number of samples, so a sample count not
        // divisible by four cannot pass.
        if (assert_symmetry_enabled()) {
            const std::string head = std::string(prefix) + " symmetry assert: ";
            if (q.max_abs_diff_count != 0)
                fail_symmetry_assertion(head + "per-quadrant sample counts differ: " + counts_debug(counts));
            // Written as a negated comparison so that a NaN spread fails too.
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
            // Tests a different measure from the max_rel_diff_partial logged above, which divides
            // by the plain mean and becomes huge when the partials cancel.
            const double rel = symmetry_rel_spread4(partials);
            if (!(rel <= 1e-6))
                fail_symmetry_assertion(head + "per-quadrant partial-torque rel-diff " + number_format::fmt_e(rel, 3) +
                                        " > 1e-6 (partials=" + number_format::fmt_debug_list(partials.data(), 4) + ")");
        }
        return q;
    }
};

// With k = 3, offset 0.5, a 90° span and n = 180 the angle is 1.75°. For an offset below 1 the far
// end of the span is not sampled, so a closed contour does not count its start twice.
double offset_theta(uint64_t k, double offset, double span, uint64_t n) {
    return (static_cast<double>(k) + offset) * span / static_cast<double>(n);
}

// The nodal B a nodal-B contour interpolates: `count` nodes have a value,
// given for an ascending list of them.
struct NodalBSource {
    // Upper bound on node indices; the contour checks it before calling `at`, which does no check
    // of its own in whole_field.
    size_t count = 0;
    // Returns one value per listed node, in the order of the list.
    std::function<std::vector<NodalB>(std::span<const uint64_t>)> at;
};

// The lambda refers to nodal_b instead of copying it, so the vector must outlive the returned
// source.
NodalBSource whole_field(const std::vector<NodalB>& nodal_b) {
    return {nodal_b.size(), [&nodal_b](std::span<const uint64_t> nodes) {
                std::vector<NodalB> out(nodes.size());
                for (size_t j = 0; j < nodes.size(); ++j) out[j] = nodal_b[nodes[j]];
                return out;
            }};
}

// Nodal-B samples on a circle of radius r; the records are non-empty and the span non-zero.
// The samples are located first, then B is taken at the nodes of the
// triangles they land in, up to the first sample that lands in none.
ContourTorqueDebug nodal_b_contour(const ContourSetup& c, const AirgapLocator& locator, const NodalBSource& nodal_b,
                                   double r, uint64_t n) {
    const double offset = contour_sample_offset_fraction();
    stdio::stderr_line("  contour MST: radius=" + number_format::fmt_fixed(1000.0 * r, 3) +
                       "mm span=" + number_format::fmt_fixed(c.span_deg, 2) + "° npp=" + std::to_string(c.npp) +
                       " scale_factor=" + number_format::fmt_fixed(c.scale, 4) + " samples=" + std::to_string(n));
    const bool full = mesh::spans_full_circle_either_sense(c.span_deg);
    ContourAccumulator acc(c, full, r, n);
    // A located sample waiting for its field values. The record pointer refers to the locator's
    // data, so the locator must stay alive until the values are interpolated.
    struct Landed {
        double th, x, y;
        const AirgapTriangleRecord* hit;
        Barycentric w;
    };
    std::vector<Landed> landed;
    landed.reserve(n);
    std::optional<double> missed;
    for (uint64_t k = 0; k < n; ++k) {
        const double th = offset_theta(k, offset, c.span, n);
        const double x = r * std::cos(th);
        const double y = r * std::sin(th);
        const auto found = locator.locate(x, y);
        const AirgapTriangleRecord* hit = found ? found->record : nullptr;
        // A triangle with a node outside the source's range counts as a miss, which keeps such an
        // index from ever reaching `at`. Sampling stops here, but earlier samples are still
        // evaluated.
        if (hit == nullptr || hit->nodes[0] >= nodal_b.count || hit->nodes[1] >= nodal_b.count ||
            hit->nodes[2] >= nodal_b.count) {
            missed = th;
            break;
        }
        landed.push_back({th, x, y, hit, found->weights});
    }
    std::vector<uint64_t> nodes;
    nodes.reserve(3 * landed.size());
    for (const Landed& s : landed) nodes.insert(nodes.end(), s.hit->nodes.begin(), s.hit->nodes.end());
    // Neighbouring samples share nodes, so sorting and removing duplicates gives the ascending
    // list the source expects and asks for each node once.
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    const std::vector<NodalB> values = nodal_b.at(nodes);
    // values[j] belongs to nodes[j], so the position found by binary search indexes both. The
    // search always succeeds because the list was built from these same triangles.
    const auto b_of = [&](uint64_t node) -> const NodalB& {
        return values[static_cast<size_t>(std::lower_bound(nodes.begin(), nodes.end(), node) - nodes.begin())];
    };
    for (size_t k = 0; k < landed.size(); ++k) {
        const auto& [th, x, y, hit, w] = landed[k];
        const NodalB& b0 = b_of(hit->nodes[0]);
        const NodalB& b1 = b_of(hit->nodes[1]);
        const NodalB& b2 = b_of(hit->nodes[2]);
        // Linear interpolation with the barycentric weights, done on the Cartesian components
        // before they are projected.
        const double bx = w.l0 * b0[0] + w.l1 * b1[0] + w.l2 * b2[0];
        const double by = w.l0 * b0[1] + w.l1 * b1[1] + w.l2 * b2[1];
        // Projects B on the radial and tangential directions at the sample. At the top of the
        // circle, where cs = 0 and sn = 1, this gives B_r = By and B_t = -Bx.
        const double rho = std::sqrt(x * x + y * y);
        const double cs = x / rho;
        const double sn = y / rho;
        acc.add(k, th, x, y, hit->triangle_index, bx * cs + by * sn, by * cs - bx * sn);
    }
    // Checked only after the landed samples were added, so the error record shows the contour up
    // to the miss.
    if (missed) {
        return acc.fail("contour sample at theta=" + number_format::fmt_fixed(*missed * kRadToDeg, 3) + "deg and r=" +
                        number_format::fmt_fixed(1000.0 * r, 6) + "mm did not land inside an airgap triangle");
    }
    return acc.finish("mst");
}

ContourTorqueDebug nodal_b_contour_torque(const AirgapGeometry& g, const NodalBSource& nodal_b, uint32_t pole_count,
                                          uint64_t n, double stack_length_mm, double r) {
    const ContourSetup c = setup(g.mesh(), pole_count, stack_length_mm);
    // Both conditions must be excluded before the accumulator is built: n is a divisor, and a span
    // of practically zero leaves nothing to integrate.
    if (n == 0 || std::fabs(c.span) < 1e-12)
        return error_record(c, "invalid contour sample count or modeled span", 1000.0 * r, n);
    if (g.records().empty()) return error_record(c, "mesh has no airgap triangles for contour torque", 1000.0 * r, 0);
    return nodal_b_contour(c, g.locator(), nodal_b, r, n);
}

ContourTorqueDebug nodal_b_contour_torque_at_mid_radius(const AirgapGeometry& g, const NodalBSource& nodal_b,
                                                        uint32_t pole_count, double stack_length_mm) {
    const auto r = g.mid_radius();
    if (!r)
        return error_record(setup(g.mesh(), pole_count, stack_length_mm), "could not determine airgap mid-radius", 0.0,
                            0);
    // The A_z contour's count: a fixed count on a finely meshed gap lands its
    // samples at the same place in every few elements and aliases their
    // element-scale ripple of B into the torque.
    const uint64_t n = az_contour_sample_count(g.mesh().info.total_span_deg, *r, choose_az_contour_radial_step(g, *r));
    return nodal_b_contour_torque(g, nodal_b, pole_count, n, stack_length_mm, *r);
}

}  // namespace

uint64_t max_abs_diff4_usize(const std::array<uint64_t, 4>& v) {
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return *hi - *lo;
}

// For {1, 1, 1, 1.2} the result is 0.2 / 1.05, about 0.19. For {1, -1, 1, -1} the mean is zero and
// the floor takes over, giving 2e30.
double max_rel_diff4(const std::array<double, 4>& v) {
    double lo = v[0], hi = v[0];
    for (double x : v) {
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    const double mean = (v[0] + v[1] + v[2] + v[3]) / 4.0;
    return (hi - lo) / std::max(std::fabs(mean), 1e-30);
}

// Partials {1, -1, 1, -1} give 2 here, because the magnitudes average to 1. For {0, 0, 0, 5e-10}
// the floor applies and the result is 5e-7, within the assertion's limit. A NaN partial yields
// NaN, which the caller's negated comparison treats as a failure.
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

// Brings a given count into the range 16 to kMaxContourSamples, so 4 becomes 16. An empty result
// tells the callers to use their own default.
std::optional<uint64_t> sample_count_from_environment() {
    const auto v = summary::dual_positive_count("VOLNIX_STROVANE_CONTOUR_SAMPLES", "STROVANE_CONTOUR_SAMPLES");
    if (!v) return std::nullopt;
    return std::max<uint64_t>(16, std::min(*v, kMaxContourSamples));
}

}  // namespace

uint64_t contour_sample_count(double total_span_deg) {
    if (const auto v = sample_count_from_environment()) return *v;
    // Two samples per degree with a minimum of 180: a 360° span gives 720, a 45° span gives 180.
    // The negated comparison sends a NaN span to the minimum, and the cap is applied before the
    // cast so that a huge span cannot overflow it.
    const double twice = std::round(2.0 * std::fabs(total_span_deg));
    if (!(twice > 180.0)) return 180;
    return static_cast<uint64_t>(std::min(twice, static_cast<double>(kMaxContourSamples)));
}

uint64_t az_contour_sample_count(double total_span_deg, double r, double dr) {
    if (const auto v = sample_count_from_environment()) return *v;
    const uint64_t base = contour_sample_count(total_span_deg);
    // Without a positive radius and step the order limit cannot be formed, so the default count
    // stands.
    if (!(r > 0.0 && dr > 0.0)) return base;
    // Orders up to nu_c = 6 r / dr, as an order index of the span.
    const double index = std::ceil(6.0 * r / dr * std::fabs(total_span_deg) / 360.0);
    // For a 45° span with r = 50 mm and dr = 0.25 mm the index is 1200 / 8 = 150, so 302 samples
    // are needed and replace the default of 180.
    const double need = 2.0 * index + 2.0;
    if (!(need > static_cast<double>(base))) return base;
    return static_cast<uint64_t>(std::min(need, static_cast<double>(kMaxContourSamples)));
}

double contour_sample_offset_fraction() {
    const auto v = summary::dual_finite_f64("VOLNIX_STROVANE_CONTOUR_SAMPLE_OFFSET", "STROVANE_CONTOUR_SAMPLE_OFFSET");
    if (!v) return 0.0;
    // Only the fractional part matters, and negative values wrap upwards: 2.25 gives 0.25 and
    // -0.25 gives 0.75.
    double f = std::fmod(*v, 1.0);
    if (f < 0.0) f += 1.0;
    return f;
}

ContourTorqueDebug nodal_b_contour_torque_at_mid_radius(const AirgapGeometry& g, const std::vector<NodalB>& nodal_b,
                                                        uint32_t pole_count, double stack_length_mm) {
    return nodal_b_contour_torque_at_mid_radius(g, whole_field(nodal_b), pole_count, stack_length_mm);
}

ContourTorqueDebug nodal_b_contour_torque_at_mid_radius(const SolvedAngleField& field, uint32_t pole_count,
                                                        double stack_length_mm) {
    // Evaluates nodal values only when the contour asks for them. The field is captured by
    // reference, which suffices because the source is used only within this call.
    const NodalBSource at_nodes{field.mesh().nodes.size(), [&field](std::span<const uint64_t> nodes) {
                                    return contour_nodal_b_at_nodes(field.mesh(), field.element_fields(),
                                                                    field.airgap().locator(), nodes);
                                }};
    return nodal_b_contour_torque_at_mid_radius(field.airgap(), at_nodes, pole_count, stack_length_mm);
}

ContourTorqueDebug nodal_b_contour_torque(const AirgapGeometry& g, const std::vector<NodalB>& nodal_b,
                                          uint32_t pole_count, uint64_t n, double stack_length_mm, double r) {
    return nodal_b_contour_torque(g, whole_field(nodal_b), pole_count, n, stack_length_mm, r);
}

ContourTorqueDebug az_contour_torque(const AirgapGeometry& g, const std::vector<double>& nodal_az, uint32_t pole_count,
                                     uint64_t n, double stack_length_mm, double r) {
    const ContourSetup c = setup(g.mesh(), pole_count, stack_length_mm);
    if (n == 0 || std::fabs(c.span) < 1e-12)
        return error_record(c, "invalid contour sample count or modeled span", 1000.0 * r, n);
    const AirgapLocator& locator = g.locator();
    if (locator.records().empty())
        return error_record(c, "mesh has no airgap triangles for contour torque", 1000.0 * r, 0);
    // The band half-width is chosen for this radius, so a caller that derives n from a step should
    // get it from the same function and radius, as the mid-radius variant does.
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
    // Nothing has been added yet, so unlike a nodal-B miss this error record contains no samples
    // and zero torque.
    if (f.failed_theta) return acc.fail(az_sample_failure(*f.failed_theta, r));
    for (uint64_t k = 0; k < n; ++k) {
        // Must use the same angle formula as az_circle_field, because its arrays are matched to
        // positions by k alone.
        const double th = offset_theta(k, offset, c.span, n);
        acc.add(k, th, r * std::cos(th), r * std::sin(th), f.triangle[k], f.b_r[k], f.b_t[k]);
    }
    return acc.finish("mst(A_z)");
}

ContourTorqueDebug az_contour_torque_at_mid_radius(const AirgapGeometry& g, const std::vector<double>& nodal_az,
                                                   uint32_t pole_count, double stack_length_mm) {
    const mesh::TriMesh& m = g.mesh();
    const auto r = g.mid_radius();
    if (!r) return error_record(setup(m, pole_count, stack_length_mm), "could not determine airgap mid-radius", 0.0, 0);
    const uint64_t n = az_contour_sample_count(m.info.total_span_deg, *r, choose_az_contour_radial_step(g, *r));
    return az_contour_torque(g, nodal_az, pole_count, n, stack_length_mm, *r);
}

std::vector<double> diagnostic_contour_candidate_radii(const mesh::TriMesh& m) {
    return diagnostic_contour_candidate_radii(AirgapGeometry(m));
}

// Prefers the radii reported by full_coverage_radii and falls back to fractions of the air gap's
// radial extent when there are fewer than two.
std::vector<double> diagnostic_contour_candidate_radii(const AirgapGeometry& g) {
    const mesh::TriMesh& m = g.mesh();
    const auto& f = g.full_coverage_radii();
    const size_t cnt = f.size();
    std::vector<double> out;
    bool produced = false;
    if (cnt >= 2) {
        // Takes the first, quarter, middle, three-quarter and last entries: indices 0, 2, 4, 6 and
        // 7 of eight. Short lists repeat entries, as with two radii (0, 0, 1, 1, 1), and the
        // duplicates are removed at the end.
        out = {f[0], f[std::min(cnt - 1, cnt / 4)], f[std::min(cnt - 1, cnt / 2)], f[std::min(cnt - 1, 3 * cnt / 4)],
               f[cnt - 1]};
        produced = true;
    } else {
        out = f;
        double rmin = std::numeric_limits<double>::infinity();
        double rmax = -std::numeric_limits<double>::infinity();
        // Finds the smallest and largest node radius of the air-gap triangles, skipping triangles
        // without a region entry and node indices outside the mesh.
        for (size_t i = 0; i < m.triangles.size() && i < m.regions.size(); ++i) {
            if (m.regions[i] != mesh::Region::Airgap) continue;
            for (uint64_t nidx : m.triangles[i]) {
                if (nidx >= m.nodes.size()) continue;
                const double r = std::sqrt(m.nodes[nidx][0] * m.nodes[nidx][0] + m.nodes[nidx][1] * m.nodes[nidx][1]);
                rmin = std::min(rmin, r);
                rmax = std::max(rmax, r);
            }
        }
        // With no air-gap node rmin is still infinite, and no candidates are added. For a gap from
        // 50 to 51 mm they are 50.2, 50.35, 50.5, 50.65 and 50.8 mm, which stay off the gap's
        // edges.
        if (std::isfinite(rmin) && rmin < rmax) {
            for (double frac : {0.2, 0.35, 0.5, 0.65, 0.8}) out.push_back(rmin + frac * (rmax - rmin));
            produced = true;
        }
    }
    if (!produced) return out;
    std::sort(out.begin(), out.end());
    std::vector<double> kept;
    // Compares with the last kept radius only, which is enough because the list is sorted; radii
    // within 1e-9 m of it are dropped.
    for (double r : out)
        if (kept.empty() || !(std::fabs(r - kept.back()) <= 1e-9)) kept.push_back(r);
    return kept;
}

}  // namespace strovane::postprocess::torque
