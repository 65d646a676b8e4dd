/*
 * Reduces the torque results of one solved field to a single reported value, with a label and a
 * reason text, and writes them into the field summary. In the normal path select_contour_torque
 * reads the switches, computes the weighted-stress torque if asked, and hands pointers to every
 * result to select_torque, which decides without touching the summary. The decision is then copied
 * back, and multi_radius_check repeats the chosen kind of contour at other radii as a diagnostic.
 * The Arkkio and robust members of the summary must be filled before that path starts. Fast mode
 * bypasses all of it and spreads the Arkkio torque over the same members.
 */
#include "postprocess/summary/selection.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <oneapi/tbb/task_arena.h>

#include "common/nesting.hpp"
#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "common/parallel.hpp"
#include "common/stdio.hpp"
#include "mesh/geometry.hpp"
#include "postprocess/env_flags.hpp"
#include "postprocess/torque/contour.hpp"
#include "postprocess/torque/weighted_stress.hpp"

namespace strovane::postprocess::torque {

namespace {

// An absolute limit in Nm here, not a relative one: the residual gate uses it to tell a taper that
// removed something from one that removed nothing.
constexpr double kEpsilon = 2.220446049250313e-16;

std::string detail(const std::optional<std::string>& error) { return error ? *error : std::string("no detail"); }

std::string contour_name(const std::string& label) { return label == "az" ? "A_z contour" : "nodal-B contour"; }

std::string status_text(const std::string& method, const std::string& status, const std::optional<std::string>& error) {
    return method + " status=" + status + " (" + detail(error) + ")";
}

// Why each method that ran gave no torque (the selection found none that did).
std::string failed_methods(const SelectionInputs& in) {
    // The nodal-B record is dereferenced without a test, so it must be present. A missing A_z or
    // Arkkio result is named as missing, while a missing weighted-stress result is simply left out
    // of the text.
    std::string out = in.az ? status_text(contour_name("az"), in.az->status, in.az->error)
                            : std::string("A_z contour unavailable for this model span");
    out += "; " + status_text(contour_name("nodal_b"), in.nodal_b->status, in.nodal_b->error);
    out += "; " + (in.arkkio ? status_text("Arkkio torque", in.arkkio->status, in.arkkio->error)
                             : std::string("Arkkio torque not computed"));
    if (in.weighted_stress)
        out += "; " + status_text("weighted-stress torque", in.weighted_stress->status, in.weighted_stress->error);
    return out;
}

bool arkkio_succeeded(const summary::ArkkioTorqueDebug* a) {
    // "ok_unfiltered" is a computed torque too (a band without width).
    return a && (a->status == "ok" || a->status == "ok_unfiltered");
}

// The rounding of a contour: its torque is a sum of terms of both signs,
// whose magnitudes bound what the last bits of the sum can carry.
double contour_rounding_floor(const ContourTorqueDebug& c) {
    // Contributions of +500 and -499 Nm sum to 1 Nm, but their magnitudes sum to 999, so the floor
    // is about 1e-6 Nm. Strong cancellation thus raises the floor although the torque itself is
    // small.
    double sum = 0.0;
    for (const ContourTorqueSample& s : c.samples) sum += std::fabs(s.scaled_contribution_nm);
    return 1e-9 * sum;
}

// The A_z contour resolves the smooth field of the gap's annulus solution;
// the whole-gap Arkkio torque, the mean of every element ring's co-energy
// derivative, is the discrete model's own torque. On a coarse gap the P1
// field carries torque outside that smooth part and the two part; the
// Arkkio torque is then the better estimate. Leaves `out` as it is unless
// the selected A_z contour is more than kArkkioAgreement of |Arkkio| off it.
void prefer_arkkio_on_a_coarse_gap(const SelectionInputs& in, const ContourTorqueDebug& az, TorqueSelection& out) {
    // Stricter than arkkio_succeeded: an "ok_unfiltered" torque may stand in for a failed contour,
    // but it does not displace an A_z contour that worked.
    if (!in.arkkio || in.arkkio->status != "ok") return;
    const double a = az.scaled_torque_nm;
    const double k = in.arkkio_torque_nm;
    const double d = std::fabs(a - k);
    // With Arkkio at 10 Nm the first limit is 0.2 Nm: a contour of 10.1 stays, one of 10.5 goes on
    // to the mesh test with 5.0%. As Arkkio nears zero that limit vanishes, and the rounding floor
    // keeps noise from counting as disagreement. The negated comparisons also return when the
    // difference is NaN.
    if (!(d > kArkkioAgreement * std::fabs(k)) || !(d > contour_rounding_floor(az))) return;
    const std::string pct = number_format::fmt_fixed(d / std::fabs(k) * 100.0, 1) + "%";
    const std::string both = "az=" + number_format::fmt_e(a, 6) + " Nm, arkkio=" + number_format::fmt_e(k, 6) + " Nm";
    // Asked for only after the two torques have been found to disagree, because the answer takes a
    // walk over the whole mesh.
    const double lean = in.gap_handedness ? in.gap_handedness() : 0.0;
    // The limit itself still passes, so a lean of exactly 0.5 lets the Arkkio torque through. A
    // NaN lean fails the comparison and keeps the contour.
    if (!(std::fabs(lean) <= kMaxGapHandedness)) {
        out.reason += "; A_z contour differs from the whole-gap Arkkio torque by " + pct + " of it (" + both +
                      "), but the air-gap triangles lean one way (handedness " + number_format::fmt_fixed(lean, 2) +
                      "), which biases the Arkkio torque: keeping the A_z contour";
        return;
    }
    // Only the label, torque, reason and warning change. standard_uses_az stays true, so the
    // summary still carries the A_z contour record and the multi-radius check still runs A_z
    // contours.
    out.label = "arkkio";
    out.torque_nm = k;
    out.reason += "; A_z contour differs from the whole-gap Arkkio torque by " + pct + " of it, more than " +
                  number_format::fmt_fixed(kArkkioAgreement * 100.0, 0) + "% (" + both + "); using Arkkio torque (" +
                  number_format::fmt_e(k, 6) + " Nm)";
    out.warning = "strovane: warning: the A_z contour torque differs from the whole-gap Arkkio torque by " + pct +
                  " (" + both +
                  "): the air-gap mesh is too coarse for the contour to see the model's torque; reporting the Arkkio "
                  "torque";
}

}  // namespace

// Walking an edge backwards flips the sign of both dr and dt, so their product, and with it the
// result, does not depend on triangle orientation. Radial and circumferential edges add nothing. A
// triangle with dr = dt = 1 on its slanted edge adds 0.5 to both sums, giving 1; a mirrored
// neighbour adds -0.5 to the lean and 0.5 to the total, giving 0.
double airgap_handedness(const mesh::TriMesh& m) {
    double lean = 0.0, total = 0.0;
    const size_t nn = m.nodes.size();
    // Bounded by both arrays, so a triangle without a region entry is ignored; triangles that
    // refer to a node out of range are skipped below.
    for (size_t i = 0; i < m.triangles.size() && i < m.regions.size(); ++i) {
        if (m.regions[i] != mesh::Region::Airgap) continue;
        const auto& t = m.triangles[i];
        if (t[0] >= nn || t[1] >= nn || t[2] >= nn) continue;
        for (size_t e = 0; e < 3; ++e) {
            const auto& p = m.nodes[t[e]];
            const auto& q = m.nodes[t[(e + 1) % 3]];
            const double rp = std::hypot(p[0], p[1]), rq = std::hypot(q[0], q[1]);
            const double dr = rq - rp;
            // The angle difference is wrapped into half a turn either way, because atan2 jumps at
            // 180 degrees: from 179 to -179 degrees the raw difference is -358, the wrapped one
            // +2. The mean radius turns it into an arc length comparable with dr.
            const double dt =
                0.5 * (rp + rq) * std::remainder(std::atan2(q[1], q[0]) - std::atan2(p[1], p[0]), numeric::kTwoPi);
            const double len2 = dr * dr + dt * dt;
            // An edge between coincident nodes has no direction and would give 0/0; one NaN would
            // spoil both sums.
            if (!(len2 > 0.0)) continue;
            const double s = dr * dt / len2;
            lean += s;
            total += std::fabs(s);
        }
    }
    // A mesh with no air-gap triangles, or with no slanted edges among them, counts as not
    // leaning.
    return total > 0.0 ? lean / total : 0.0;
}

bool fast_arkkio_only_enabled() {
    return summary::dual_switch_on("VOLNIX_STROVANE_FAST_ARKKIO_ONLY", "STROVANE_FAST_ARKKIO_ONLY");
}
bool contour_torque_guard_enabled() {
    return summary::dual_switch_on("VOLNIX_STROVANE_CONTOUR_TORQUE_GUARD", "STROVANE_CONTOUR_TORQUE_GUARD");
}
bool weighted_stress_primary_enabled() {
    return summary::dual_switch_on("VOLNIX_STROVANE_WEIGHTED_STRESS_PRIMARY", "STROVANE_WEIGHTED_STRESS_PRIMARY");
}
bool weighted_stress_diagnostic_enabled() {
    return summary::dual_switch_on("VOLNIX_STROVANE_WEIGHTED_STRESS_TORQUE", "STROVANE_WEIGHTED_STRESS_TORQUE");
}
bool weighted_stress_residual_gate_enabled() {
    return summary::dual_switch_on("VOLNIX_STROVANE_WEIGHTED_STRESS_BOUNDARY_WEDGE_TAPER_RESIDUAL_GATE",
                                   "STROVANE_WEIGHTED_STRESS_BOUNDARY_WEDGE_TAPER_RESIDUAL_GATE");
}

// The A_z record is tested first, so when both contours have failed the label is "nodal_b" and
// select_torque meets the failure in the nodal-B record. The split is set only once both are known
// to be "ok".
ContourEvaluation evaluate_standard_contours(const ContourTorqueDebug& nb, const ContourTorqueDebug* az) {
    ContourEvaluation e;
    if (!az) {
        e.label = "nodal_b";
        e.text = "A_z contour unavailable for this model span";
        return e;
    }
    if (az->status != "ok") {
        e.label = "nodal_b";
        e.text = "A_z contour status=" + az->status + " (" + detail(az->error) + ")";
        return e;
    }
    if (nb.status != "ok") {
        e.label = "az";
        e.use_az = true;
        e.text = "nodal-B contour status=" + nb.status + " (" + detail(nb.error) + ")";
        return e;
    }
    const double a = az->scaled_torque_nm;
    const double b = nb.scaled_torque_nm;
    const double d = std::fabs(a - b);
    // Relative to the larger magnitude: 10 and 6 Nm give 0.4 and keep A_z, 10 and 4 give 0.6 and
    // choose nodal-B. Values of opposite sign always exceed 1 unless both are tiny. The 1e-3 floor
    // prevents division by zero.
    const double split = d / std::max(std::max(std::fabs(a), std::fabs(b)), 1e-3);
    e.split = split;
    // The absolute limit covers torques near zero: 0.0004 and -0.0004 Nm split by 0.8 but differ
    // by only 0.0008, so they agree. A NaN torque fails both tests and selects nodal-B.
    const bool within = d <= 1e-3 || split <= 0.5;
    e.label = within ? "az" : "nodal_b";
    e.use_az = within;
    e.text = "A_z/nodal-B contour split " + number_format::fmt_fixed(split * 100.0, 1) +
             (within ? "% within guard (az=" : "% exceeds guard (az=") + number_format::fmt_e(a, 6) +
             " Nm, nodal_b=" + number_format::fmt_e(b, 6) + " Nm)";
    return e;
}

void apply_weighted_stress_residual_gate(WeightedStressTorqueDebug& ws, double target) {
    if (!ws.boundary_wedge_taper_applied || !(std::fabs(ws.boundary_wedge_taper_removed_nm) > kEpsilon) ||
        !std::isfinite(target))
        return;
    // Rebuilds the untapered torque by adding the removed part back before scaling. With scale 4,
    // modeled 2.0 and removed 0.5, raw is 10; against a target of 9.5 it misses by 0.5, while a
    // tapered 8 misses by 1.5, so raw is kept.
    const double raw = ws.scale_factor * (ws.modeled_torque_nm + ws.boundary_wedge_taper_removed_nm);
    const double r_raw = std::fabs(raw - target);
    const double r_tap = std::fabs(ws.scaled_torque_nm - target);
    // Strictly smaller, so a tie goes to the raw value, as the "<=" in the other reason text says.
    if (r_tap < r_raw) {
        ws.boundary_wedge_taper_gate_reason =
            "residual gate kept tapered WST: tapered_residual=" + number_format::fmt_e(r_tap, 6) +
            " Nm < raw_residual=" + number_format::fmt_e(r_raw, 6) + " Nm against contour target " +
            number_format::fmt_e(target, 6) + " Nm";
        return;
    }
    // The modeled torque, scaled torque and flag change together so that the record describes one
    // value. Clearing the flag also makes a second call do nothing, where it would otherwise add
    // the removed part again.
    ws.modeled_torque_nm = ws.modeled_torque_nm + ws.boundary_wedge_taper_removed_nm;
    ws.scaled_torque_nm = raw;
    ws.boundary_wedge_taper_applied = false;
    ws.boundary_wedge_taper_gate_reason = "residual gate kept raw WST: raw_residual=" + number_format::fmt_e(r_raw, 6) +
                                          " Nm <= tapered_residual=" + number_format::fmt_e(r_tap, 6) +
                                          " Nm against contour target " + number_format::fmt_e(target, 6) + " Nm";
}

// in.nodal_b must not be null; the other pointers may be. The rules run in order of precedence,
// and the first two return early, past both the Arkkio comparison and the fallback for a failed
// contour. The split and standard_uses_az are set before them, so they describe the standard
// contour even when another method is reported.
TorqueSelection select_torque(const SelectionInputs& in) {
    const ContourEvaluation ev = evaluate_standard_contours(*in.nodal_b, in.az);
    const bool az_ok = in.az && in.az->status == "ok";

    TorqueSelection out;
    out.split = ev.split;
    // With the guard off, an A_z contour that is "ok" is used however large the split is. Either
    // way true implies that in.az is not null, which the dereference on the next line relies on.
    out.standard_uses_az = in.guard ? ev.use_az : az_ok;
    const ContourTorqueDebug& standard = out.standard_uses_az ? *in.az : *in.nodal_b;
    const std::string standard_label = in.guard ? ev.label : (az_ok ? "az" : "nodal_b");

    const bool ws_ready = in.weighted_stress && in.weighted_stress->status == "ok";
    const bool robust_ready = in.robust && in.robust->status == "ok";

    // Rule 1: weighted-stress primary.
    if (in.weighted_stress_primary && ws_ready) {
        out.label = "weighted_stress";
        out.torque_nm = in.weighted_stress->scaled_torque_nm;
        out.reason = "weighted stress primary enabled; using volume Maxwell-stress torque (" +
                     number_format::fmt_e(out.torque_nm, 6) + " Nm)";
        return out;
    }

    // Read only in branches where weighted stress was requested and rule 1 did not return, so it
    // explains why the requested method was passed over.
    const std::string ws_missing = (!in.weighted_stress || !in.weighted_stress->error)
                                       ? std::string("weighted stress primary requested but not computed")
                                       : *in.weighted_stress->error;

    // Rule 2: robust primary.
    if (in.robust_primary && robust_ready) {
        out.label = "robust_" + in.robust->selected_source;
        out.torque_nm = in.robust->selected_torque_nm;
        out.reason = in.weighted_stress_primary
                         ? ws_missing + "; using robust contour ensemble (" + in.robust->selected_reason + ")"
                         : in.robust->selected_reason;
        return out;
    }

    // Rule 3: the standard contour.
    out.label = standard_label;
    out.torque_nm = standard.scaled_torque_nm;
    // When both primaries were requested and neither was ready, the reason speaks of weighted
    // stress alone, the higher-ranked one.
    if (in.weighted_stress_primary) {
        out.reason = ws_missing + "; using standard contour (" + ev.text + ")";
    } else if (in.robust_primary) {
        const std::string r = in.robust ? "robust primary requested but status=" + in.robust->status + " (" +
                                              in.robust->selected_reason + ")"
                                        : std::string("robust primary requested but not computed");
        out.reason = r + "; using standard contour (" + ev.text + ")";
    } else if (in.guard) {
        out.reason = ev.text;
    } else if (az_ok) {
        out.reason = "A_z contour guard disabled; diagnostic split only (" + ev.text + ")";
    } else {
        out.reason = ev.text;
    }

    // The label is "az" only for an A_z contour that is "ok", so this step and the failure
    // handling below never both act on one call.
    if (out.label == "az") prefer_arkkio_on_a_coarse_gap(in, standard, out);

    // A failed contour keeps only a partial sum: report a method that worked.
    if (standard.status != "ok") {
        const std::string failed =
            "; " + contour_name(standard_label) + " status=" + standard.status + " (" + detail(standard.error) + ")";
        // Reached only when nodal-B has failed and A_z has failed or did not run, since a working
        // A_z contour would have been the standard one.
        if (arkkio_succeeded(in.arkkio)) {
            out.label = "arkkio";
            out.torque_nm = in.arkkio_torque_nm;
            out.reason += failed + "; using Arkkio torque (" + number_format::fmt_e(out.torque_nm, 6) + " Nm)";
        } else if (ws_ready) {
            // Ready here means the torque was computed as a diagnostic: with the primary switch
            // on, rule 1 would already have returned it.
            out.label = "weighted_stress";
            out.torque_nm = in.weighted_stress->scaled_torque_nm;
            out.reason += failed + "; using weighted-stress torque (" + number_format::fmt_e(out.torque_nm, 6) + " Nm)";
        } else {
            out.reason += failed + "; no torque method succeeded, keeping the partial contour sum (" +
                          number_format::fmt_e(out.torque_nm, 6) + " Nm)";
            // The label and number still look like an ordinary contour result, so this member is
            // what tells a reader that the torque is not usable.
            out.failure = failed_methods(in);
        }
    }
    return out;
}

bool contours_may_run_side_by_side() { return !assert_symmetry_enabled() && common::nested_parallelism_allowed(); }

std::string with_lines_held(const std::function<void()>& contour) {
    std::string lines;
    // Isolated: while the contour waits on its own parallel parts, the
    // thread takes no other task, whose lines would land among its own.
    tbb::this_task_arena::isolate([&] {
        stdio::LineCollector held;
        common::run_whole(contour);
        lines = held.take();
    });
    return lines;
}

void print_held_lines(std::string_view lines) {
    // "a\nb\n" prints a and b, with no empty line for the final newline. An empty line between two
    // newlines is printed, and a last piece without a newline is too.
    while (!lines.empty()) {
        const size_t end = lines.find('\n');
        stdio::stderr_line(lines.substr(0, end));
        if (end == std::string_view::npos) break;
        lines.remove_prefix(end + 1);
    }
}

namespace {

// The contour of every radius, side by side: each is its own computation on
// read-only inputs (the locator is built by now, the chord radius is behind
// its own lock), and each one's progress lines are held and then printed in
// radius order, as one after another would print them.
template <class Contour>
std::vector<ContourTorqueDebug> contours_at(const AirgapGeometry& g, const std::vector<double>& radii,
                                            const Contour& contour) {
    std::vector<ContourTorqueDebug> out(radii.size());
    if (radii.size() < 2 || !contours_may_run_side_by_side()) {
        for (size_t i = 0; i < radii.size(); ++i) out[i] = contour(radii[i]);
        return out;
    }
    (void)g.locator();
    // Each index writes only its own slots in out and lines, both sized beforehand, so the blocks
    // need no lock and the results stay in radius order.
    std::vector<std::string> lines(radii.size());
    common::for_blocks(radii.size(), 1, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) lines[i] = with_lines_held([&] { out[i] = contour(radii[i]); });
    });
    for (const std::string& l : lines) print_held_lines(l);
    return out;
}

}  // namespace

MultiRadiusCheck multi_radius_check(const SolvedAngleField& field, uint32_t pole_count, double stack_length_mm,
                                    bool az_mode, const KnownContour& known) {
    const AirgapGeometry& g = field.airgap();
    const std::vector<double> candidates = diagnostic_contour_candidate_radii(g);
    ContourTorqueDebug base;
    // Both pointers are required: a result without its lines would make this contour's progress
    // output disappear.
    const bool reuse = known.result && known.lines;
    if (reuse) {
        print_held_lines(*known.lines);
        base = *known.result;
    }
    std::vector<ContourTorqueDebug> results;
    if (az_mode) {
        if (!reuse) base = az_contour_torque_at_mid_radius(g, field.az(), pole_count, stack_length_mm);
        // At least 90 samples, also when the mid-gap contour failed with a count of zero; a base
        // count of 360 is kept as it is.
        const uint64_t n = std::max<uint64_t>(90, base.sample_count);
        results = contours_at(g, candidates, [&](double r) {
            return az_contour_torque(g, field.az(), pole_count, n, stack_length_mm, r);
        });
    } else {
        const std::vector<NodalB>& nodal_b = field.contour_nodal_b();
        if (!reuse) base = nodal_b_contour_torque_at_mid_radius(g, nodal_b, pole_count, stack_length_mm);
        // The mid-gap contour's count (it follows the gap), unless it had none.
        const uint64_t n =
            base.sample_count > 0 ? base.sample_count : contour_sample_count(g.mesh().info.total_span_deg);
        results = contours_at(g, candidates, [&](double r) {
            return nodal_b_contour_torque(g, nodal_b, pole_count, n, stack_length_mm, r);
        });
    }
    // Holds pointers into results, which must not grow or be reassigned from here on.
    std::vector<const ContourTorqueDebug*> ok;
    std::vector<std::string> errors;
    for (const auto& r : results) {
        if (r.status == "ok") ok.push_back(&r);
        else errors.push_back("@" + number_format::fmt_fixed(r.radius_mm, 3) + "mm: " + detail(r.error));
    }
    MultiRadiusCheck out;
    if (ok.empty()) {
        std::string joined;
        for (size_t i = 0; i < errors.size(); ++i) {
            if (i) joined += " | ";
            joined += errors[i];
        }
        out.text =
            "no_working_airgap_radii_for_multi_radius_validation (candidates=" + std::to_string(candidates.size()) +
            ", errors=" + joined + ")";
        return out;
    }
    // The first and last entries become the inner and outer torque, so the order of the candidates
    // does not matter. With a single working radius both are the same contour and the spread is 0.
    std::stable_sort(ok.begin(), ok.end(), [](const ContourTorqueDebug* a, const ContourTorqueDebug* b) {
        return a->radius_mm < b->radius_mm;
    });
    const double mid = base.scaled_torque_nm;
    out.inner_nm = ok.front()->scaled_torque_nm;
    out.outer_nm = ok.back()->scaled_torque_nm;
    // A mid-gap torque of 10 Nm with 9.8 inside and 10.3 outside gives 5.0%. Near zero torque the
    // ratio means nothing, and 0 is reported.
    const double spread = std::fabs(mid) > 1e-9 ? std::fabs(out.outer_nm - out.inner_nm) / std::fabs(mid) * 100.0 : 0.0;
    out.text = "mid_gap=" + number_format::fmt_fixed(mid, 3) + "Nm @ " + number_format::fmt_fixed(base.radius_mm, 3) +
               "mm, inner=" + number_format::fmt_fixed(out.inner_nm, 3) + "Nm @ " +
               number_format::fmt_fixed(ok.front()->radius_mm, 3) +
               "mm, outer=" + number_format::fmt_fixed(out.outer_nm, 3) + "Nm @ " +
               number_format::fmt_fixed(ok.back()->radius_mm, 3) + "mm, spread=" + number_format::fmt_fixed(spread, 1) +
               "% (ok_radii=" + std::to_string(ok.size()) + "/" + std::to_string(candidates.size()) + ")";
    return out;
}

void apply_fast_arkkio_only(summary::FieldSummary& s) {
    const double t = s.torque_arkkio_nm;
    s.torque_nm = t;
    s.torque_contour_nm = t;
    s.torque_contour_inner_nm = t;
    s.torque_contour_outer_nm = t;
    s.torque_contour_nodal_b_nm = 0.0;
    s.torque_contour_selection = "arkkio";
    s.torque_contour_selection_reason = kFastArkkioOnlyText;
    // Fast mode has no other method to fall back on: an Arkkio failure keeps
    // its value but the reason must not present it as a computed torque.
    if (s.torque_arkkio_debug.status == "error") {
        s.torque_failure = status_text("Arkkio torque", "error", s.torque_arkkio_debug.error);
        s.torque_contour_selection_reason += "; " + *s.torque_failure + "; no torque method succeeded";
    }
    s.torque_contour_multi_radius_diagnostics = kFastArkkioOnlyText;
    s.torque_contour_guard_enabled = false;
    s.torque_contour_robust_primary_enabled = false;
    s.torque_weighted_stress_primary_enabled = false;
    // Values of methods that did not run are cleared, so a reused summary cannot show results from
    // an earlier computation.
    s.torque_contour_az_nm.reset();
    s.torque_contour_az_nodal_b_split_rel.reset();
    s.torque_contour_robust_nm.reset();
    s.torque_contour_robust_debug.reset();
    s.torque_weighted_stress_nm.reset();
    s.torque_weighted_stress_debug.reset();
    // A placeholder record: its status says that no contour ran, and a scale of 1 keeps the
    // modeled and scaled torque equal to the Arkkio value.
    ContourTorqueDebug d;
    d.status = "skipped";
    d.error = kFastArkkioOnlyText;
    d.radius_mm = 0.0;
    d.sample_count = 0;
    d.total_span_deg = 0.0;
    d.unique_triangle_count = 0;
    d.modeled_torque_nm = t;
    d.scale_factor = 1.0;
    d.scaled_torque_nm = t;
    s.torque_contour_debug = std::move(d);
}

void select_contour_torque(summary::FieldSummary& s, const SolvedAngleField& field, double stack_length_mm,
                           uint32_t pole_count, const ContourTorqueDebug& nodal_b,
                           const std::optional<ContourTorqueDebug>& az_contour, const StandardContourLines& lines) {
    // Each switch is read once and held, so the selection and the flags recorded in the summary
    // agree even if the environment changes meanwhile.
    const bool guard = contour_torque_guard_enabled();
    const bool ws_primary = weighted_stress_primary_enabled();
    const bool robust_primary = s.torque_contour_robust_primary_enabled;

    s.torque_contour_nodal_b_nm = nodal_b.scaled_torque_nm;
    // A failed A_z contour leaves this empty, whereas the nodal-B value above is stored whatever
    // its status. The residual gate below takes its target from these two members, so they must be
    // set first.
    if (az_contour && az_contour->status == "ok") s.torque_contour_az_nm = az_contour->scaled_torque_nm;
    else s.torque_contour_az_nm.reset();

    // The diagnostic switch is read only when the primary switch is off.
    if (ws_primary || weighted_stress_diagnostic_enabled()) {
        WeightedStressTorqueDebug ws = compute_weighted_stress_torque(field, stack_length_mm, pole_count);
        if (weighted_stress_residual_gate_enabled()) {
            const double target = s.torque_contour_az_nm ? *s.torque_contour_az_nm : s.torque_contour_nodal_b_nm;
            apply_weighted_stress_residual_gate(ws, target);
        }
        s.torque_weighted_stress_nm = ws.scaled_torque_nm;
        s.torque_weighted_stress_debug = std::move(ws);
    } else {
        s.torque_weighted_stress_nm.reset();
        s.torque_weighted_stress_debug.reset();
    }

    // The pointers refer to the arguments and to members of s, so those debug records must stay in
    // place until select_torque has returned its own copy of the outcome.
    SelectionInputs in;
    in.nodal_b = &nodal_b;
    in.az = az_contour ? &*az_contour : nullptr;
    in.weighted_stress = s.torque_weighted_stress_debug ? &*s.torque_weighted_stress_debug : nullptr;
    in.robust = s.torque_contour_robust_debug ? &*s.torque_contour_robust_debug : nullptr;
    in.arkkio = &s.torque_arkkio_debug;
    in.arkkio_torque_nm = s.torque_arkkio_nm;
    in.gap_handedness = [&field] { return airgap_handedness(field.mesh()); };
    in.guard = guard;
    in.robust_primary = robust_primary;
    in.weighted_stress_primary = ws_primary;
    TorqueSelection sel = select_torque(in);

    s.torque_nm = sel.torque_nm;
    s.torque_contour_nm = sel.torque_nm;
    s.torque_contour_selection = std::move(sel.label);
    s.torque_contour_selection_reason = std::move(sel.reason);
    s.torque_contour_guard_enabled = guard;
    s.torque_weighted_stress_primary_enabled = ws_primary;
    s.torque_contour_az_nodal_b_split_rel = sel.split;
    // The record of the standard contour, even when the reported torque came from Arkkio, weighted
    // stress or the robust ensemble.
    s.torque_contour_debug = sel.standard_uses_az ? *az_contour : nodal_b;
    s.torque_failure = std::move(sel.failure);
    if (sel.warning) stdio::stderr_line(*sel.warning);

    // The multi-radius check's base is the standard contour of the kind in
    // use, already computed: taken with its lines when they were held.
    KnownContour known;
    // Without held lines, known stays empty and the mid-gap contour is computed again inside the
    // check.
    if (sel.standard_uses_az && az_contour && lines.az) known = {&*az_contour, &*lines.az};
    else if (!sel.standard_uses_az && lines.nodal_b) known = {&nodal_b, &*lines.nodal_b};
    const MultiRadiusCheck mr = multi_radius_check(field, pole_count, stack_length_mm, sel.standard_uses_az, known);
    s.torque_contour_multi_radius_diagnostics = mr.text;
    s.torque_contour_inner_nm = mr.inner_nm;
    s.torque_contour_outer_nm = mr.outer_nm;
}

}  // namespace strovane::postprocess::torque
