/*
 * Computes the air-gap torque many times on slightly different circles and picks the field source
 * whose answers agree best. For up to three radii and four angular offsets it integrates the
 * Maxwell stress twice, from the vector potential and from the nodal flux density.
 * robust_source_stats then reduces the cases of a source to a median and a spread, and the
 * ensemble takes the steadier source's median. A case that fails is recorded and the run goes on;
 * an error is returned just when no radius or no successful case exists.
 */
#include "postprocess/torque/robust.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <unordered_set>

#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "mesh/geometry.hpp"
#include "postprocess/env_flags.hpp"
#include "postprocess/torque/az_circle_field.hpp"
#include "postprocess/torque/contour.hpp"

namespace strovane::postprocess::torque {

namespace {

using summary::RobustContourCase;
using summary::RobustContourDebug;
using summary::RobustSourceStats;

using numeric::kDegToRad;
using numeric::kMu0;
using numeric::kRadToDeg;
constexpr double kOffsets[4] = {0.125, 0.375, 0.625, 0.875};

// Ascending order with NaN last: a strict weak order even for bad values.
bool less_nan_last(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// Inputs shared by the cases of one run. The first four members are references, so the field they
// come from must outlive this struct. It is filled by position, so a change of member order must
// be repeated at the place that builds it.
struct EnsembleInputs {
    const mesh::TriMesh& mesh;
    const std::vector<double>& az;
    const std::vector<NodalB>& nodal_b;
    // The air-gap records both sources locate their samples in.
    const AirgapLocator& locator;
    double span_deg;
    double span;
    double length_m;
    double scale;
    uint64_t n;
};

// Fills in what identifies a case, before it is known whether it succeeds. The radius arrives in
// metres and is stored in millimetres.
RobustContourCase base_case(const char* source, double r, double o, uint64_t n) {
    RobustContourCase c;
    c.source = source;
    c.radius_mm = r * 1000.0;
    c.offset_fraction = o;
    c.sample_count = n;
    return c;
}

// Turns a case into a failure with zeroed results. The statistics recognise it by its status, so
// the 0 does not enter the median.
RobustContourCase failed(RobustContourCase c, std::string message) {
    c.status = "error";
    c.error = std::move(message);
    c.torque_nm = 0.0;
    c.unique_triangle_count = 0;
    return c;
}

RobustContourCase succeeded(RobustContourCase c, double torque, size_t unique) {
    c.status = "ok";
    c.torque_nm = torque;
    c.unique_triangle_count = unique;
    return c;
}

// Integrates the torque on one circle with the field derived from the vector potential. The checks
// come first because the step below divides the span, and the field needs air-gap triangles to
// sample.
RobustContourCase az_case(const EnsembleInputs& in, double r, double o, double radial_step) {
    RobustContourCase c = base_case("az", r, o, in.n);
    if (!mesh::spans_full_circle_either_sense(in.span_deg))
        return failed(c, "A_z-derived contour torque currently requires a full 360° model");
    if (std::fabs(in.span) < 1e-12) return failed(c, "invalid contour sample count or modeled span");
    if (in.locator.records().empty()) return failed(c, "mesh has no airgap triangles for contour torque");
    const double dtheta = std::fabs(in.span) / static_cast<double>(in.n);
    const AzCircleField f = az_circle_field(in.locator, in.az, r, radial_step, in.n, o, in.span, false);
    // One sample that cannot be evaluated fails the whole case; leaving it out would silently
    // shorten the integral.
    if (f.failed_theta) return failed(c, az_sample_failure(*f.failed_theta, r));
    // A set, because neighbouring samples often share a triangle and the count is of distinct
    // ones.
    const std::unordered_set<uint64_t> tris(f.triangle.begin(), f.triangle.end());
    double sum = 0.0;
    // Sums length * r^2 * B_r * B_t * dtheta / mu0, in SI units. One r comes from the arc length r
    // * dtheta and the other from the lever arm.
    for (uint64_t k = 0; k < in.n; ++k) sum += f.b_r[k] * f.b_t[k] * in.length_m * r * r * dtheta / kMu0;
    return succeeded(c, in.scale * sum, tris.size());
}

// The same integral, with the flux density interpolated from the nodes. Unlike az_case it also
// accepts a model of part of the circle.
RobustContourCase nodal_b_case(const EnsembleInputs& in, double r, double o) {
    RobustContourCase c = base_case("nodal_b", r, o, in.n);
    if (in.locator.records().empty()) return failed(c, "mesh has no airgap triangles for contour torque");
    if (std::fabs(in.span) < 1e-12) return failed(c, "invalid contour sample count or modeled span");
    const double dtheta = std::fabs(in.span) / static_cast<double>(in.n);
    std::unordered_set<uint64_t> tris;
    double sum = 0.0;
    for (uint64_t k = 0; k < in.n; ++k) {
        // The signed span sets the walking direction, while dtheta above is its magnitude, so a
        // negative span does not flip the sign of the torque.
        const double th = (static_cast<double>(k) + o) * in.span / static_cast<double>(in.n);
        const double x = r * std::cos(th);
        const double y = r * std::sin(th);
        const auto found = in.locator.locate(x, y);
        const AirgapTriangleRecord* hit = found ? found->record : nullptr;
        const Barycentric w = found ? found->weights : Barycentric{};
        const size_t nn = in.nodal_b.size();
        // The null test must come first, since the others read through hit. The index tests guard
        // the three nodal lookups that follow.
        if (hit == nullptr || hit->nodes[0] >= nn || hit->nodes[1] >= nn || hit->nodes[2] >= nn)
            return failed(c, "contour sample at theta=" + number_format::fmt_fixed(th * kRadToDeg, 3) + "deg and r=" +
                                 number_format::fmt_fixed(r * 1000.0, 6) + "mm did not land inside an airgap triangle");
        const NodalB& b0 = in.nodal_b[hit->nodes[0]];
        const NodalB& b1 = in.nodal_b[hit->nodes[1]];
        const NodalB& b2 = in.nodal_b[hit->nodes[2]];
        // The barycentric weights give the linear blend of the three corner values at the sample
        // point.
        const double bx = w.l0 * b0[0] + w.l1 * b1[0] + w.l2 * b2[0];
        const double by = w.l0 * b0[1] + w.l1 * b1[1] + w.l2 * b2[1];
        const double rho = std::sqrt(x * x + y * y);
        const double b_r = (x * bx + y * by) / rho;
        const double b_t = (x * by - y * bx) / rho;
        tris.insert(hit->triangle_index);
        sum += b_r * b_t * in.length_m * r * r * dtheta / kMu0;
    }
    return succeeded(c, in.scale * sum, tris.size());
}

// Picks the circles for the ensemble, preferably radii that the mesh covers fully. With 8 such
// radii the indices are 2, 4 and 6; with 3 they are 0, 1 and 2. One or two are used as they are,
// and with none the mid radius is the fallback. The result can be empty.
std::vector<double> ensemble_radii(const AirgapGeometry& airgap) {
    const auto& full = airgap.full_coverage_radii();
    const size_t n = full.size();
    std::vector<double> radii;
    if (n > 2) {
        radii = {full[std::min(n / 4, n - 1)], full[std::min(n / 2, n - 1)], full[std::min(3 * n / 4, n - 1)]};
    } else if (n > 0) {
        radii = full;
    } else if (auto mid = airgap.mid_radius()) {
        radii = {*mid};
    }
    // Sorting puts near-equal radii side by side, which the comparison with the last kept one
    // below relies on.
    std::sort(radii.begin(), radii.end(), less_nan_last);
    std::vector<double> kept;
    // Radii closer than 1e-9 m count as one, so the same circle is not weighted twice in the
    // statistics.
    for (double r : radii)
        if (kept.empty() || !(std::fabs(r - kept.back()) < 1e-9)) kept.push_back(r);
    return kept;
}

}  // namespace

// Reduces the cases of one source to its statistics. Failed cases raise case_count alone, and
// without a successful one the function returns early, before the median would read an empty list.
RobustSourceStats robust_source_stats(const std::string& source, const std::vector<RobustContourCase>& cases) {
    RobustSourceStats st;
    st.source = source;
    std::vector<double> ok;
    for (const auto& c : cases) {
        if (c.source != source) continue;
        ++st.case_count;
        if (c.status == "ok") ok.push_back(c.torque_nm);
    }
    st.ok_count = ok.size();
    if (ok.empty()) {
        st.status = "error";
        return st;
    }
    std::vector<double> sorted = ok;
    std::sort(sorted.begin(), sorted.end(), less_nan_last);
    const size_t m = sorted.size();
    // For torques 1, 2, 3 and 10 the median is 2.5, while the mean is 4.
    const double median = (m % 2 == 1) ? sorted[m / 2] : 0.5 * (sorted[m / 2 - 1] + sorted[m / 2]);
    double sum = 0.0;
    for (double t : ok) sum += t;
    double lo = 0.0, hi = 0.0;
    bool any = false;
    // NaN values are skipped, so the minimum and maximum come from real numbers, or stay 0 if
    // there are none.
    for (double t : ok) {
        if (std::isnan(t)) continue;
        if (!any) {
            lo = hi = t;
            any = true;
        } else {
            lo = std::min(lo, t);
            hi = std::max(hi, t);
        }
    }
    st.selected_torque_nm = median;
    st.mean_torque_nm = sum / static_cast<double>(m);
    st.min_torque_nm = lo;
    st.max_torque_nm = hi;
    st.spread_abs_nm = hi - lo;
    // The floor of 0.001 Nm keeps the ratio finite when the median is near zero.
    st.spread_rel = st.spread_abs_nm / std::max(std::fabs(median), 1e-3);
    // Passing one of the two tests is enough. A spread of 0.0015 Nm around 0.004 Nm is 37.5
    // percent but passes the absolute limit; 0.4 Nm around 2 Nm passes at 20 percent; 0.6 Nm
    // around 2 Nm is unstable.
    st.status = (st.spread_abs_nm <= 0.002 || *st.spread_rel <= 0.25) ? "ok" : "unstable";
    return st;
}

// Chooses the samples per circle. An environment setting wins and is held between 16 and the
// maximum, so it may go below the default minimum of 180.
uint64_t robust_contour_sample_count(double span_rad) {
    if (auto v =
            summary::dual_positive_count("VOLNIX_STROVANE_ROBUST_CONTOUR_SAMPLES", "STROVANE_ROBUST_CONTOUR_SAMPLES"))
        return std::max<uint64_t>(std::min(*v, kMaxContourSamples), 16);
    // The default is 720 samples per full turn: 120 degrees gives 240, while 45 degrees gives 90
    // and is raised to 180. The negated test also sends NaN to 180.
    const double d = std::round(std::fabs(span_rad) / numeric::kTwoPi * 720.0);
    if (!(d > 180.0)) return 180;
    return static_cast<uint64_t>(std::min(d, static_cast<double>(kMaxContourSamples)));
}

RobustContourDebug compute_robust_contour_ensemble(const mesh::TriMesh& mesh,
                                                   const std::vector<ElementField>& element_fields,
                                                   const std::vector<double>& az, uint32_t pole_count,
                                                   double stack_length_mm) {
    // A named local, because the field built from it in the next line is used throughout the call.
    const AirgapGeometry airgap(mesh);
    return compute_robust_contour_ensemble(SolvedAngleField(airgap, element_fields, az), pole_count, stack_length_mm);
}

// Runs the ensemble on a field that already exists, so its air-gap data can be reused between
// calls.
RobustContourDebug compute_robust_contour_ensemble(const SolvedAngleField& field, uint32_t pole_count,
                                                   double stack_length_mm) {
    const mesh::TriMesh& mesh = field.mesh();
    const double span_deg = mesh.info.total_span_deg;
    const double span = span_deg * kDegToRad;
    const uint64_t n = robust_contour_sample_count(span);

    RobustContourDebug d;
    d.offsets.assign(std::begin(kOffsets), std::end(kOffsets));
    d.offset_count = 4;
    d.sample_count = n;

    const auto radii = ensemble_radii(field.airgap());
    // The offsets and sample count are set before this exit, so the returned record still shows
    // the intended sampling.
    if (radii.empty()) {
        d.status = "error";
        d.error = "could not determine robust contour radii";
        d.selected_source = "none";
        d.selected_reason = "no airgap radii available";
        return d;
    }

    // The factor scales the sector to the machine: 8 poles with 2 modelled pole pitches give 4. A
    // pitch count of 0 is treated as 1 to avoid dividing by zero.
    const EnsembleInputs in{
        mesh,
        field.az(),
        field.contour_nodal_b(),
        field.airgap().locator(),
        span_deg,
        span,
        0.001 * stack_length_mm,
        static_cast<double>(pole_count) / static_cast<double>(std::max<uint32_t>(mesh.info.n_pole_pitches, 1)),
        n};
    // Three radii give 3 * 4 * 2 = 24 cases, 12 per source. The radial step depends on the radius
    // alone, so it is chosen once for the four offsets.
    for (double r : radii) {
        const double step = choose_az_contour_radial_step(field.airgap(), r);
        for (double o : kOffsets) {
            d.cases.push_back(az_case(in, r, o, step));
            d.cases.push_back(nodal_b_case(in, r, o));
        }
    }
    d.radius_count = radii.size();
    for (double r : radii) d.radii_mm.push_back(r * 1000.0);
    d.source_stats = {robust_source_stats("az", d.cases), robust_source_stats("nodal_b", d.cases)};

    // These pointers refer into d.source_stats, so that vector must not grow or be reassigned from
    // here on.
    std::vector<const RobustSourceStats*> candidates;
    for (const auto& st : d.source_stats)
        if (st.ok_count > 0) candidates.push_back(&st);
    if (candidates.empty()) {
        d.status = "error";
        d.error = "all robust contour cases failed";
        d.selected_source = "none";
        d.selected_reason = "all robust contour cases failed";
        d.selected_torque_nm = 0.0;
        return d;
    }
    // Stable sources come before unstable ones, then the smaller absolute spread wins. On a tie
    // the stable sort keeps the order above, so "az" is taken.
    std::stable_sort(candidates.begin(), candidates.end(), [](const RobustSourceStats* a, const RobustSourceStats* b) {
        const bool ua = a->status != "ok";
        const bool ub = b->status != "ok";
        if (ua != ub) return !ua;
        return less_nan_last(a->spread_abs_nm, b->spread_abs_nm);
    });
    const RobustSourceStats& best = *candidates.front();
    // The status is passed on as it is, so an unstable winner still delivers its torque.
    d.status = best.status;
    d.selected_source = best.source;
    d.selected_torque_nm = best.selected_torque_nm;
    d.selected_reason = best.source +
                        (best.status == "ok" ? " ensemble stable: median=" : " ensemble is least unstable: median=") +
                        number_format::fmt_e(best.selected_torque_nm, 6) +
                        " Nm spread=" + number_format::fmt_e(best.spread_abs_nm, 6) + " Nm";
    return d;
}

}  // namespace strovane::postprocess::torque
