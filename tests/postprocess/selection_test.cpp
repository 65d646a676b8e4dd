// Torque selection: the decision table over method statuses and switches,
// the residual gate, the fast Arkkio-only outcome and the selection on a
// full annulus with its multi-radius check.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include <oneapi/tbb/task_arena.h>

#include "annulus_fixture.hpp"
#include "common/nesting.hpp"
#include "postprocess/summary/field_summary.hpp"
#include "postprocess/summary/selection.hpp"
#include "postprocess/torque/arkkio.hpp"
#include "postprocess/torque/contour.hpp"
#include "support/env_guard.hpp"

namespace strovane::postprocess::torque {
namespace {

using mesh::Region;
using strovane::testing::EnvGuard;

// Tests how one reported torque is chosen from several methods, starting with hand-made records
// and ending with a meshed annulus. The table tests fill a SelectionInputs with pointers to local
// records, so those records must outlive the select_torque call. The residual gate and the fast
// mode are tested on plain structs that they modify in place. The annulus tests compute real
// fields, put the Arkkio torque in the summary, and only then call select_contour_torque, because
// the A_z contour is compared with it. They clear the environment switches first, since the
// selection depends on them.
ContourTorqueDebug contour(const char* status, double torque, const char* error = nullptr) {
    ContourTorqueDebug d;
    d.status = status;
    if (error) d.error = error;
    d.scaled_torque_nm = torque;
    return d;
}

// One table row: the method records and switches that go in, then the expected label, torque and
// reason. An empty optional means the method was not computed, which the selection words
// differently from a method that ran and has an error status.
struct Row {
    const char* name;
    // The loop dereferences this without a check, so a row must fill it.
    std::optional<ContourTorqueDebug> nb;  // always given
    std::optional<ContourTorqueDebug> az;
    // The error text may be null, as in the rows with status "ok".
    std::optional<std::pair<const char*, const char*>> ws;      // status, error
    std::optional<std::pair<const char*, const char*>> robust;  // status, source
    const char* arkkio_status;
    bool guard, robust_primary, ws_primary;
    const char* label;
    double torque;
    const char* reason;  // exact, or a regular expression when it starts with '^'
    bool standard_uses_az;
    // The default lies far from the contour torques. A row that expects "az" therefore sets it to
    // the A_z torque, or the comparison with Arkkio would take the selection away.
    double arkkio_nm = 5.0;  // the whole-gap Arkkio torque
};

// The rows spell out the order of precedence. A working weighted-stress primary wins over a
// working robust primary, and either wins over the standard contours. If the chosen standard
// contour failed, the whole-gap Arkkio torque is next, then the weighted stress, and last the
// partial nodal-B sum.
TEST(TorqueSelection, DecisionTable) {
    const auto ok = [](double t) { return contour("ok", t); };
    // The split is the difference over the larger magnitude: 0.0009 / 1.0009 = 0.09 %, printed as
    // 0.1%. In the text below, 0.2 / 0.3 gives 66.7%.
    const char* kWithin = "A_z/nodal-B contour split 0.1% within guard (az=1.000000e0 Nm, nodal_b=1.000900e0 Nm)";
    const char* kExceeds = "A_z/nodal-B contour split 66.7% exceeds guard (az=1.000000e-1 Nm, nodal_b=3.000000e-1 Nm)";
    // Values follow the member order of Row: name, nodal-B, A_z, weighted stress, robust, Arkkio
    // status, the three switches, then the expected label, torque, reason and A_z flag, with the
    // Arkkio torque last. The weighted stress gives 7, the robust ensemble 3 and Arkkio 5 by
    // default, so the expected torque also tells which method supplied it.
    const std::vector<Row> rows = {
        {"defaults",
         ok(1.0009),
         ok(1.0),
         {},
         {},
         "ok",
         false,
         false,
         false,
         "az",
         1.0,
         "A_z contour guard disabled; diagnostic split only (A_z/nodal-B contour split 0.1% within guard "
         "(az=1.000000e0 Nm, nodal_b=1.000900e0 Nm))",
         true,
         1.0},
        {"guard within", ok(1.0009), ok(1.0), {}, {}, "ok", true, false, false, "az", 1.0, kWithin, true, 1.0},
        {"guard exceeds", ok(0.3), ok(0.1), {}, {}, "ok", true, false, false, "nodal_b", 0.3, kExceeds, false},
        {"no guard, large split",
         ok(0.3),
         ok(0.1),
         {},
         {},
         "ok",
         false,
         false,
         false,
         "az",
         0.1,
         "A_z contour guard disabled; diagnostic split only (A_z/nodal-B contour split 66.7% exceeds guard "
         "(az=1.000000e-1 Nm, nodal_b=3.000000e-1 Nm))",
         true,
         0.1},
        {"sector",
         ok(2.0),
         {},
         {},
         {},
         "ok",
         false,
         false,
         false,
         "nodal_b",
         2.0,
         "A_z contour unavailable for this model span",
         false},
        {"A_z failed",
         ok(2.0),
         contour("error", 0.0, "boom"),
         {},
         {},
         "ok",
         false,
         false,
         false,
         "nodal_b",
         2.0,
         "A_z contour status=error (boom)",
         false},
        {"nodal-B failed, guard on",
         contour("error", 0.5, "hole"),
         ok(1.5),
         {},
         {},
         "ok",
         true,
         false,
         false,
         "az",
         1.5,
         "nodal-B contour status=error (hole)",
         true,
         1.5},
        {"weighted stress primary",
         ok(1.0),
         ok(1.0),
         std::pair{"ok", nullptr},
         {},
         "ok",
         false,
         false,
         true,
         "weighted_stress",
         7.0,
         "weighted stress primary enabled; using volume Maxwell-stress torque (7.000000e0 Nm)",
         true},
        {"weighted stress primary failed",
         ok(1.0),
         {},
         std::pair{"error", "ws broke"},
         {},
         "ok",
         false,
         false,
         true,
         "nodal_b",
         1.0,
         "ws broke; using standard contour (A_z contour unavailable for this model span)",
         false},
        {"weighted stress primary absent",
         ok(1.0),
         {},
         {},
         {},
         "ok",
         false,
         false,
         true,
         "nodal_b",
         1.0,
         "weighted stress primary requested but not computed; using standard contour (A_z contour unavailable for "
         "this model span)",
         false},
        {"robust primary",
         ok(1.0),
         ok(1.0),
         {},
         std::pair{"ok", "nodal_b"},
         "ok",
         false,
         true,
         false,
         "robust_nodal_b",
         3.0,
         "robust reason",
         true},
        {"robust primary absent",
         ok(1.0),
         {},
         {},
         {},
         "ok",
         false,
         true,
         false,
         "nodal_b",
         1.0,
         "robust primary requested but not computed; using standard contour (A_z contour unavailable for this model "
         "span)",
         false},
        {"robust primary unstable",
         ok(1.0),
         ok(1.0),
         {},
         std::pair{"unstable", "az"},
         "ok",
         true,
         true,
         false,
         "az",
         1.0,
         "robust primary requested but status=unstable (robust reason); using standard contour (A_z/nodal-B contour "
         "split 0.0% within guard (az=1.000000e0 Nm, nodal_b=1.000000e0 Nm))",
         true,
         1.0},
        {"both primaries, robust ready", ok(1.0), ok(1.0), std::pair{"error", "ws broke"}, std::pair{"ok", "az"}, "ok",
         false, true, true, "robust_az", 3.0, "ws broke; using robust contour ensemble (robust reason)", true},
        {"both primaries, weighted stress ready", ok(1.0), ok(1.0), std::pair{"ok", nullptr}, std::pair{"ok", "az"},
         "ok", false, true, true, "weighted_stress", 7.0, "^weighted stress primary enabled.*\\(7\\.000000e0 Nm\\)$",
         true},
        // A failed contour never reports its partial sum while another method works.
        {"failed contour falls back to Arkkio",
         contour("error", 0.25, "did not land"),
         {},
         {},
         {},
         "ok",
         false,
         false,
         false,
         "arkkio",
         5.0,
         "A_z contour unavailable for this model span; nodal-B contour status=error (did not land); using Arkkio "
         "torque (5.000000e0 Nm)",
         false},
        {"unfiltered Arkkio is a computed torque",
         contour("error", 0.25, "x"),
         {},
         {},
         {},
         "ok_unfiltered",
         false,
         false,
         false,
         "arkkio",
         5.0,
         "^.*using Arkkio torque \\(5\\.000000e0 Nm\\)$",
         false},
        {"then to the weighted stress",
         contour("error", 0.25, "did not land"),
         contour("error", 0.0, "no az"),
         std::pair{"ok", nullptr},
         {},
         "error",
         false,
         false,
         false,
         "weighted_stress",
         7.0,
         "A_z contour status=error (no az); nodal-B contour status=error (did not land); using weighted-stress "
         "torque (7.000000e0 Nm)",
         false},
        {"nothing works",
         contour("error", 0.25, "did not land"),
         {},
         std::pair{"error", "ws"},
         {},
         "error",
         false,
         false,
         false,
         "nodal_b",
         0.25,
         "A_z contour unavailable for this model span; nodal-B contour status=error (did not land); no torque "
         "method succeeded, keeping the partial contour sum (2.500000e-1 Nm)",
         false},
        {"weighted stress primary failed, contour failed",
         contour("error", 0.25, "hole"),
         {},
         std::pair{"error", "ws broke"},
         {},
         "ok",
         false,
         false,
         true,
         "arkkio",
         5.0,
         "ws broke; using standard contour (A_z contour unavailable for this model span); nodal-B contour "
         "status=error (hole); using Arkkio torque (5.000000e0 Nm)",
         false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // These records are fresh for each row, and the input struct points to them only when the
        // row says the method was computed.
        WeightedStressTorqueDebug ws;
        summary::RobustContourDebug robust;
        summary::ArkkioTorqueDebug arkkio;
        arkkio.status = r.arkkio_status;
        SelectionInputs in;
        in.nodal_b = &*r.nb;
        // A null pointer stands for a model span without an A_z contour, which gives the
        // "unavailable for this model span" text.
        in.az = r.az ? &*r.az : nullptr;
        if (r.ws) {
            ws.status = r.ws->first;
            // A null C string cannot initialise a std::string, so the error is copied only when
            // there is one.
            if (r.ws->second) ws.error = r.ws->second;
            // The torque is set even for a failed status, so a selection that ignored the status
            // would return 7 and fail the row. The robust torque of 3 does the same for
            // "unstable".
            ws.scaled_torque_nm = 7.0;
            in.weighted_stress = &ws;
        }
        if (r.robust) {
            robust.status = r.robust->first;
            robust.selected_source = r.robust->second;
            robust.selected_torque_nm = 3.0;
            robust.selected_reason = "robust reason";
            in.robust = &robust;
        }
        in.arkkio = &arkkio;
        in.arkkio_torque_nm = r.arkkio_nm;
        in.guard = r.guard;
        in.robust_primary = r.robust_primary;
        in.weighted_stress_primary = r.ws_primary;
        const TorqueSelection s = select_torque(in);
        EXPECT_EQ(s.label, r.label);
        EXPECT_EQ(s.torque_nm, r.torque);
        // regex_match already demands a match of the whole reason, so the leading '^' serves here
        // as the marker that tells a pattern from plain text.
        if (r.reason[0] == '^') EXPECT_TRUE(std::regex_match(s.reason, std::regex(r.reason))) << s.reason;
        else EXPECT_EQ(s.reason, r.reason);
        // This flag describes the standard contour choice, not the winner: it is true in the row
        // where the weighted stress is primary and the A_z contour was merely available.
        EXPECT_EQ(s.standard_uses_az, r.standard_uses_az);
        // The split exists only when both contours succeeded, whichever method was selected in the
        // end.
        const bool both_ok = r.az && r.az->status == "ok" && r.nb->status == "ok";
        EXPECT_EQ(s.split.has_value(), both_ok);
        // A warning belongs to the case where Arkkio displaces a working A_z contour, which no row
        // here reaches; falling back after a failed contour does not raise one.
        EXPECT_FALSE(s.warning.has_value());
    }
}

// The A_z contour gives way to the whole-gap Arkkio torque where the two
// differ by more than 2 % of |Arkkio|, unless the A_z contour was not the
// selection, the Arkkio band failed, the difference is the contours'
// rounding or the gap leans one way.
TEST(TorqueSelection, AzContourOffTheWholeGapArkkioGivesWay) {
    // One comparison of a working A_z contour with Arkkio. The lean is the handedness of the
    // air-gap triangles, and reason_tail is what the selection adds to the standard reason.
    struct Case {
        const char* name;
        double az, arkkio;
        const char* arkkio_status;
        double lean;
        bool guard, ws_primary;
        const char* label;
        const char* reason_tail;  // what follows the standard reason, "" for nothing
    };
    // |0.0911 - 0.1| / 0.1 = 8.9 %, measured against the Arkkio torque and not against the larger
    // of the two as in the contour split.
    const char* kTail =
        "; A_z contour differs from the whole-gap Arkkio torque by 8.9% of it, more than 2% (az=9.110000e-2 Nm, "
        "arkkio=1.000000e-1 Nm); using Arkkio torque (1.000000e-1 Nm)";
    // The cases sit on both sides of the 2 % limit: -0.981 against -1 is 1.9 % and keeps the
    // contour, -1.021 is 2.1 % and gives way. An "ok_unfiltered" Arkkio torque is accepted as a
    // last resort in the table above, but it may not overrule a working contour here. The tiny
    // torques 3e-17 and -2e-17 differ by 250 %, yet stay below the rounding level.
    const Case cases[] = {
        {"8.9 % off", 0.0911, 0.1, "ok", 0.0, false, false, "arkkio", kTail},
        {"8.9 % off, guard on", 0.0911, 0.1, "ok", 0.0, true, false, "arkkio", kTail},
        {"1.9 % off", -0.981, -1.0, "ok", 0.0, false, false, "az", ""},
        {"2.1 % off, negative torques", -1.021, -1.0, "ok", 0.0, false, false, "arkkio",
         "; A_z contour differs from the whole-gap Arkkio torque by 2.1% of it, more than 2% (az=-1.021000e0 Nm, "
         "arkkio=-1.000000e0 Nm); using Arkkio torque (-1.000000e0 Nm)"},
        {"Arkkio failed", 0.0911, 0.1, "error", 0.0, false, false, "az", ""},
        {"Arkkio over every element, not the gap's layers", 0.0911, 0.1, "ok_unfiltered", 0.0, false, false, "az", ""},
        {"weighted stress primary", 0.0911, 0.1, "ok", 0.0, false, true, "weighted_stress", ""},
        {"rounding of a zero torque", 3e-17, -2e-17, "ok", 0.0, false, false, "az", ""},
        {"a gap that leans one way", 0.0911, 0.1, "ok", -0.8, false, false, "az",
         "; A_z contour differs from the whole-gap Arkkio torque by 8.9% of it (az=9.110000e-2 Nm, "
         "arkkio=1.000000e-1 Nm), but the air-gap triangles lean one way (handedness -0.80), which biases the "
         "Arkkio torque: keeping the A_z contour"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The nodal-B contour gets the same torque as A_z, so the split is zero and the guard
        // keeps A_z. That leaves the Arkkio comparison as the only thing that can change the
        // result.
        ContourTorqueDebug nb = contour("ok", c.az);
        ContourTorqueDebug az = contour("ok", c.az);
        // Terms of both signs whose magnitudes sum to 1 N m: a difference
        // below 1e-9 N m is their rounding.
        for (double t : {0.5, -0.5}) {
            ContourTorqueSample smp;
            smp.scaled_contribution_nm = t;
            az.samples.push_back(smp);
        }
        WeightedStressTorqueDebug ws;
        ws.status = "ok";
        ws.scaled_torque_nm = 7.0;
        summary::ArkkioTorqueDebug ark;
        ark.status = c.arkkio_status;
        SelectionInputs in;
        in.nodal_b = &nb;
        in.az = &az;
        in.arkkio = &ark;
        in.arkkio_torque_nm = c.arkkio;
        // The handedness is supplied as a callable. It captures the case by reference, so it must
        // not be called after this iteration.
        in.gap_handedness = [&c] { return c.lean; };
        in.guard = c.guard;
        in.weighted_stress_primary = c.ws_primary;
        if (c.ws_primary) in.weighted_stress = &ws;
        const TorqueSelection s = select_torque(in);
        EXPECT_EQ(s.label, c.label);
        // The expected start of the reason is rebuilt with the standard evaluation itself; with
        // the guard off, that text is wrapped as a diagnostic remark.
        const std::string standard = c.guard ? evaluate_standard_contours(nb, &az).text
                                             : "A_z contour guard disabled; diagnostic split only (" +
                                                   evaluate_standard_contours(nb, &az).text + ")";
        // A primary weighted stress writes its own reason and torque, so the checks on the
        // standard text do not apply to it.
        if (s.label == std::string("weighted_stress")) continue;
        EXPECT_EQ(s.reason, standard + c.reason_tail);
        EXPECT_EQ(s.torque_nm, s.label == std::string("arkkio") ? c.arkkio : c.az);
        // The flag stays true even where Arkkio took over, because the standard choice was still
        // the A_z contour.
        EXPECT_TRUE(s.standard_uses_az);
        // Only the displacement of the contour warns. The leaning gap keeps A_z and is mentioned
        // in the reason alone.
        EXPECT_EQ(s.warning.has_value(), s.label == std::string("arkkio"));
    }
}

TEST(TorqueSelection, GuardSplitEdges) {
    // A difference below 1e-3 N m is within the guard whatever the split.
    const auto zero = contour("ok", 0.0);
    // The denominator of the split has a floor of 1e-3 N m, so 0.0009 against 0 gives 0.9 instead
    // of 1. That split is large, but the absolute difference lets A_z through.
    const auto tiny = evaluate_standard_contours(contour("ok", 0.0009), &zero);
    EXPECT_EQ(tiny.label, "az");
    ASSERT_TRUE(tiny.split.has_value());
    EXPECT_NEAR(*tiny.split, 0.9, 1e-12);
    const auto az = contour("ok", 0.1);
    // Here the difference of 0.2 N m is well above the absolute limit, and 0.2 / 0.3 = 2/3 is too
    // large a split, so nodal-B is used.
    const auto far = evaluate_standard_contours(contour("ok", 0.3), &az);
    EXPECT_EQ(far.label, "nodal_b");
    EXPECT_FALSE(far.use_az);
    EXPECT_NEAR(*far.split, 2.0 / 3.0, 1e-15);
}

// The gate compares the tapered torque and the raw torque with a contour target and keeps the
// closer one. The raw value is rebuilt from the record as scale * (modelled + removed), so no
// second computation is needed.
TEST(TorqueSelection, ResidualGate) {
    WeightedStressTorqueDebug ws;
    ws.scale_factor = 2.0;
    ws.modeled_torque_nm = 4.0;  // tapered
    ws.scaled_torque_nm = 8.0;
    ws.boundary_wedge_taper_removed_nm = 1.0;  // raw = 2 * 5 = 10
    ws.boundary_wedge_taper_applied = true;

    WeightedStressTorqueDebug keep = ws;
    // Tapered 8 is 0.5 away from 8.5 and raw 10 is 1.5 away, so the taper stays.
    apply_weighted_stress_residual_gate(keep, 8.5);
    EXPECT_EQ(keep.scaled_torque_nm, 8.0);
    EXPECT_TRUE(keep.boundary_wedge_taper_applied);
    EXPECT_EQ(*keep.boundary_wedge_taper_gate_reason,
              "residual gate kept tapered WST: tapered_residual=5.000000e-1 Nm < raw_residual=1.500000e0 Nm "
              "against contour target 8.500000e0 Nm");

    WeightedStressTorqueDebug revert = ws;
    // With a target of 9 both values are 1 away, and the tie goes to the raw one.
    apply_weighted_stress_residual_gate(revert, 9.0);  // equal residuals revert
    EXPECT_EQ(revert.scaled_torque_nm, 10.0);
    EXPECT_EQ(revert.modeled_torque_nm, 5.0);
    // The removed part stays in the record after the revert, although it has been added back to
    // the modelled torque: 4 + 1 = 5.
    EXPECT_EQ(revert.boundary_wedge_taper_removed_nm, 1.0);
    EXPECT_FALSE(revert.boundary_wedge_taper_applied);
    EXPECT_EQ(*revert.boundary_wedge_taper_gate_reason,
              "residual gate kept raw WST: raw_residual=1.000000e0 Nm <= tapered_residual=1.000000e0 Nm against "
              "contour target 9.000000e0 Nm");

    // Three inputs for which the gate must do nothing: no taper applied, a removed part at
    // rounding level, and a target that is not a number. The unary plus turns the lambdas into
    // function pointers, which gives the list a single element type.
    for (auto change : {+[](WeightedStressTorqueDebug&d, double&t) {
                            d.boundary_wedge_taper_applied = false;
                            (void)t;
                        },
                        +[](WeightedStressTorqueDebug&d, double&t) {
                            d.boundary_wedge_taper_removed_nm = 1e-17;
                            (void)t;
                        },
                        +[](WeightedStressTorqueDebug&d, double&t) {
                            (void)d;
                            t = std::nan("");
                        }}) {
        WeightedStressTorqueDebug d = ws;
        // Against a target of 100 the raw torque 10 is closer than the tapered 8, so a gate that
        // failed to step aside would revert and be noticed. The third change replaces this target
        // with NaN.
        double target = 100.0;
        change(d, target);
        const WeightedStressTorqueDebug before = d;
        apply_weighted_stress_residual_gate(d, target);
        EXPECT_EQ(d.scaled_torque_nm, before.scaled_torque_nm);
        EXPECT_EQ(d.boundary_wedge_taper_applied, before.boundary_wedge_taper_applied);
        // Stepping aside leaves no gate reason, so a filled reason means that the two residuals
        // were really compared.
        EXPECT_FALSE(d.boundary_wedge_taper_gate_reason.has_value());
    }
}

// The summary is first filled with contour, robust and weighted-stress results and with all three
// switches on, so the checks show that fast mode clears stale values instead of merely leaving
// defaults alone.
TEST(TorqueSelection, FastArkkioOnlyOutcome) {
    summary::FieldSummary s;
    s.torque_arkkio_nm = 4.5;
    s.torque_contour_az_nm = 1.0;
    s.torque_weighted_stress_nm = 2.0;
    s.torque_weighted_stress_debug.emplace();
    s.torque_contour_robust_nm = 3.0;
    s.torque_contour_robust_debug.emplace();
    s.torque_contour_guard_enabled = true;
    s.torque_contour_robust_primary_enabled = true;
    s.torque_weighted_stress_primary_enabled = true;
    s.torque_contour_nodal_b_nm = 9.0;
    apply_fast_arkkio_only(s);
    const std::string f = "skipped contour diagnostics because fast Arkkio-only mode is enabled";
    EXPECT_EQ(s.torque_nm, 4.5);
    // The contour torques, including the inner and outer ones, all take the Arkkio value, so a
    // reader of any of them sees the torque in use. The nodal-B torque is not optional and drops
    // to 0 instead of being emptied.
    EXPECT_EQ(s.torque_contour_nm, 4.5);
    EXPECT_EQ(s.torque_contour_inner_nm, 4.5);
    EXPECT_EQ(s.torque_contour_outer_nm, 4.5);
    EXPECT_EQ(s.torque_contour_nodal_b_nm, 0.0);
    EXPECT_EQ(s.torque_contour_selection, "arkkio");
    EXPECT_EQ(s.torque_contour_selection_reason, f);
    EXPECT_EQ(s.torque_contour_multi_radius_diagnostics, f);
    EXPECT_FALSE(s.torque_contour_guard_enabled || s.torque_contour_robust_primary_enabled ||
                 s.torque_weighted_stress_primary_enabled);
    EXPECT_FALSE(s.torque_contour_az_nm || s.torque_contour_az_nodal_b_split_rel || s.torque_contour_robust_nm ||
                 s.torque_contour_robust_debug || s.torque_weighted_stress_nm || s.torque_weighted_stress_debug);
    // The contour record is a placeholder: status "skipped", no samples, and a scale of 1, so the
    // modelled and the scaled torque are both 4.5.
    const auto& d = s.torque_contour_debug;
    EXPECT_EQ(d.status, "skipped");
    EXPECT_EQ(*d.error, f);
    EXPECT_EQ(d.radius_mm, 0.0);
    EXPECT_EQ(d.sample_count, 0u);
    EXPECT_EQ(d.total_span_deg, 0.0);
    EXPECT_EQ(d.modeled_torque_nm, 4.5);
    EXPECT_EQ(d.scale_factor, 1.0);
    EXPECT_EQ(d.scaled_torque_nm, 4.5);
    EXPECT_TRUE(d.samples.empty());
    EXPECT_FALSE(d.per_quadrant.has_value());

    // An Arkkio failure in fast mode is said in the reason, not hidden.
    summary::FieldSummary e;
    // Starts from a fresh summary, so the failure text comes from the Arkkio record alone.
    e.torque_arkkio_debug.status = "error";
    e.torque_arkkio_debug.error = "no airgap element centroid in band";
    apply_fast_arkkio_only(e);
    EXPECT_EQ(e.torque_contour_selection_reason,
              f + "; Arkkio torque status=error (no airgap element centroid in band); no torque method succeeded");
    // The multi-radius text carries just the skip message; the Arkkio failure is told in the
    // selection reason and in torque_failure.
    EXPECT_EQ(e.torque_contour_multi_radius_diagnostics, f);
    // ... and it leaves no torque: the angle fails with the reason.
    EXPECT_FALSE(s.torque_failure.has_value());
    EXPECT_EQ(e.torque_failure, "Arkkio torque status=error (no airgap element centroid in band)");
}

// When no method gives a torque the selection says why each one did not;
// while any method works there is no failure.
TEST(TorqueSelection, NoMethodSucceededNamesEachMethod) {
    // One combination of method outcomes and the expected failure text; nullopt means that at
    // least one method worked.
    struct Case {
        const char* name;
        ContourTorqueDebug nb;
        std::optional<ContourTorqueDebug> az;
        std::optional<std::pair<const char*, const char*>> ws;  // status, error
        const char* arkkio_status;
        std::optional<std::string> failure;
    };
    // The failed contour still carries a partial sum of 0.25, which must not count as a torque.
    const auto hole = contour("error", 0.25, "did not land");
    const std::string arkkio = "Arkkio torque status=error (does not tile)";
    const std::vector<Case> cases = {
        {"nodal-B works", contour("ok", 0.3), {}, {}, "error", std::nullopt},
        {"A_z works", hole, contour("ok", 0.3), {}, "error", std::nullopt},
        {"Arkkio works", hole, {}, {}, "ok", std::nullopt},
        {"unfiltered Arkkio works", hole, {}, {}, "ok_unfiltered", std::nullopt},
        {"weighted stress works", hole, {}, std::pair{"ok", nullptr}, "error", std::nullopt},
        {"sector, nothing works",
         hole,
         {},
         {},
         "error",
         "A_z contour unavailable for this model span; nodal-B contour status=error (did not land); " + arkkio},
        {"full model, nothing works",
         hole,
         contour("error", 0.0, "no az"),
         {},
         "error",
         "A_z contour status=error (no az); nodal-B contour status=error (did not land); " + arkkio},
        {"weighted stress failed too",
         hole,
         {},
         std::pair{"error", "ws broke"},
         "error",
         "A_z contour unavailable for this model span; nodal-B contour status=error (did not land); " + arkkio +
             "; weighted-stress torque status=error (ws broke)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WeightedStressTorqueDebug ws;
        summary::ArkkioTorqueDebug ark;
        ark.status = c.arkkio_status;
        // The error is set whatever the status is, so rows where Arkkio works also show that its
        // text is not reported.
        ark.error = "does not tile";
        SelectionInputs in;
        in.nodal_b = &c.nb;
        in.az = c.az ? &*c.az : nullptr;
        if (c.ws) {
            ws.status = c.ws->first;
            if (c.ws->second) ws.error = c.ws->second;
            in.weighted_stress = &ws;
        }
        in.arkkio = &ark;
        // The parts come in the order A_z, nodal-B, Arkkio, weighted stress, joined by semicolons.
        // The weighted stress is named only if it was computed, whereas a missing A_z contour is
        // still explained.
        EXPECT_EQ(select_torque(in).failure, c.failure);
    }
}

// Full annulus with the harmonic field: the selection end to end.
struct Annulus {
    // The element fields are derived from this mesh and these nodal values, so the three members
    // belong together and must be rebuilt as a set.
    mesh::TriMesh mesh;
    std::vector<double> az;
    std::vector<ElementField> ef;
};
Annulus annulus() {
    strovane::testing::AnnulusSpec spec;
    // Five air-gap layers of 0.3 mm fill the gap from 20 to 21.5 mm, which puts the mid-gap radius
    // at 20.75 mm.
    spec.ring_radii_m = {0.019, 0.020, 0.0203, 0.0206, 0.0209, 0.0212, 0.0215, 0.022};
    spec.layer_regions = {Region::RotorCore, Region::Airgap, Region::Airgap,     Region::Airgap,
                          Region::Airgap,    Region::Airgap, Region::StatorTooth};
    spec.divisions = 240;
    spec.n_pole_pitches = 4;
    Annulus a;
    a.mesh = strovane::testing::make_annulus(spec);
    // Millimetres, matching the air-gap rings given above in metres; the contour radii depend on
    // the gap these two limits describe.
    a.mesh.info.airgap_inner_radius_mm = 20.0;
    a.mesh.info.airgap_outer_radius_mm = 21.5;
    strovane::testing::HarmonicField f;
    f.a = 25.0;
    f.b = 4e-6;
    a.az = strovane::testing::nodal_values(a.mesh, f);
    a.ef = compute_element_fields(a.mesh, a.az);
    return a;
}

// Clears the listed switches under both prefixes, because a setting inherited from the shell would
// change which methods run or which one wins. A new switch that affects the selection has to be
// added to this list.
void clear_selection_switches(EnvGuard& g) {
    for (const char* s :
         {"FAST_ARKKIO_ONLY", "CONTOUR_TORQUE_GUARD", "ROBUST_CONTOUR_PRIMARY", "ROBUST_CONTOUR",
          "WEIGHTED_STRESS_PRIMARY", "WEIGHTED_STRESS_TORQUE", "WEIGHTED_STRESS_BOUNDARY_WEDGE_TAPER_RESIDUAL_GATE",
          "WEIGHTED_STRESS_AIRGAP_ONLY", "WEIGHTED_STRESS_AZ_FIELD", "WEIGHTED_STRESS_BOUNDARY_WEDGE_TAPER",
          "CONTOUR_SAMPLES", "CONTOUR_SAMPLE_OFFSET", "ASSERT_SYMMETRY"}) {
        g.unset(std::string("VOLNIX_STROVANE_") + s);
        g.unset(std::string("STROVANE_") + s);
    }
}

// The whole-gap Arkkio torque the selection compares the A_z contour with.
void set_arkkio(summary::FieldSummary& s, const SolvedAngleField& field) {
    // Pole pitches come before the stack length here and in the contour calls, but
    // select_contour_torque takes them the other way round.
    s.torque_arkkio_debug = compute_arkkio_torque(field, strovane::testing::centroids(field.mesh()), 4, 50.0);
    s.torque_arkkio_nm = s.torque_arkkio_debug.scaled_torque_nm;
}

// Runs the selection by hand: both standard contours, then the Arkkio torque, then the choice.
// Because the switches are read from the environment, the same annulus gives different outcomes as
// the caller changes them. Standard error is captured to keep the printed contour lines out of the
// test output.
summary::FieldSummary select_on(const Annulus& a) {
    summary::FieldSummary s;
    ::testing::internal::CaptureStderr();
    const auto nb =
        nodal_b_contour_torque_at_mid_radius(AirgapGeometry(a.mesh), contour_nodal_b_field(a.mesh, a.ef), 4, 50.0);
    const auto az = az_contour_torque_at_mid_radius(AirgapGeometry(a.mesh), a.az, 4, 50.0);
    const AirgapGeometry airgap(a.mesh);
    const SolvedAngleField field(airgap, a.ef, a.az);
    // Must come before the selection; with the torque left at its default, the A_z contour would
    // be compared with the wrong value.
    set_arkkio(s, field);
    select_contour_torque(s, field, 50.0, 4, nb, az);
    ::testing::internal::GetCapturedStderr();
    return s;
}

// Runs the same annulus three times: with default switches, with the weighted stress as primary,
// and with it as a diagnostic only.
TEST(TorqueSelection, SelectionOnAFullAnnulus) {
    const Annulus a = annulus();
    EnvGuard g;
    clear_selection_switches(g);

    const auto s = select_on(a);
    EXPECT_EQ(s.torque_contour_selection, "az");
    ASSERT_TRUE(s.torque_contour_az_nm.has_value());
    EXPECT_EQ(s.torque_nm, *s.torque_contour_az_nm);
    EXPECT_EQ(s.torque_contour_nm, s.torque_nm);
    EXPECT_NEAR(s.torque_nm, -100.0, 3.0);
    EXPECT_EQ(s.torque_contour_debug.scaled_torque_nm, s.torque_nm);
    // CONTOUR_SAMPLES was cleared above, so this is the default sample count.
    EXPECT_EQ(s.torque_contour_debug.sample_count, 720u);
    EXPECT_FALSE(s.torque_contour_guard_enabled);
    EXPECT_FALSE(s.torque_weighted_stress_debug.has_value());
    EXPECT_FALSE(s.torque_weighted_stress_nm.has_value());
    ASSERT_TRUE(s.torque_contour_az_nodal_b_split_rel.has_value());
    const double nb = s.torque_contour_nodal_b_nm;
    // Recomputes the split from the two reported torques, with the same 1e-3 N m floor in the
    // denominator as in the guard.
    EXPECT_DOUBLE_EQ(*s.torque_contour_az_nodal_b_split_rel,
                     std::fabs(s.torque_nm - nb) / std::max({std::fabs(s.torque_nm), std::fabs(nb), 1e-3}));
    // rfind with position 0 tests only the start of the string, so a result of 0 means that the
    // reason begins with this text. The figures after it are left open.
    EXPECT_EQ(s.torque_contour_selection_reason.rfind(
                  "A_z contour guard disabled; diagnostic split only (A_z/nodal-B contour split ", 0),
              0u);
    // The pattern fixes the layout and the number of decimals but not the values, and requires
    // that all five radii worked.
    const std::regex multi(
        "mid_gap=-?[0-9]+\\.[0-9]{3}Nm @ [0-9]+\\.[0-9]{3}mm, inner=-?[0-9]+\\.[0-9]{3}Nm @ [0-9]+\\.[0-9]{3}mm, "
        "outer=-?[0-9]+\\.[0-9]{3}Nm @ [0-9]+\\.[0-9]{3}mm, spread=[0-9]+\\.[0-9]% \\(ok_radii=5/5\\)");
    EXPECT_TRUE(std::regex_match(s.torque_contour_multi_radius_diagnostics, multi))
        << s.torque_contour_multi_radius_diagnostics;
    // The inner and outer radii get a wider tolerance, 5 against 3 N m at mid-gap.
    EXPECT_NEAR(s.torque_contour_inner_nm, -100.0, 5.0);
    EXPECT_NEAR(s.torque_contour_outer_nm, -100.0, 5.0);

    g.set("STROVANE_WEIGHTED_STRESS_PRIMARY", "1");
    const auto w = select_on(a);
    EXPECT_EQ(w.torque_contour_selection, "weighted_stress");
    ASSERT_TRUE(w.torque_weighted_stress_debug.has_value());
    EXPECT_EQ(w.torque_nm, *w.torque_weighted_stress_nm);
    EXPECT_EQ(w.torque_nm, w.torque_weighted_stress_debug->scaled_torque_nm);
    EXPECT_TRUE(w.torque_weighted_stress_primary_enabled);
    EXPECT_EQ(w.torque_contour_debug.scaled_torque_nm, *w.torque_contour_az_nm);  // still the A_z record
    // The volume integral and the contour are independent methods on the same field, so they agree
    // within a tolerance and not exactly.
    EXPECT_NEAR(w.torque_nm, s.torque_nm, 3.0);

    // Diagnostic switch: computed, not selected.
    g.unset("STROVANE_WEIGHTED_STRESS_PRIMARY");
    // The two switches use different prefixes, which shows that both are honoured.
    g.set("VOLNIX_STROVANE_WEIGHTED_STRESS_TORQUE", "true");
    g.set("STROVANE_CONTOUR_TORQUE_GUARD", "1");
    const auto d = select_on(a);
    EXPECT_EQ(d.torque_contour_selection, "az");
    EXPECT_TRUE(d.torque_weighted_stress_debug.has_value());
    EXPECT_FALSE(d.torque_weighted_stress_primary_enabled);
    EXPECT_TRUE(d.torque_contour_guard_enabled);
    // With the guard on, the split text stands alone, without the "guard disabled" wrapping seen
    // in the first run.
    EXPECT_EQ(d.torque_contour_selection_reason.rfind("A_z/nodal-B contour split ", 0), 0u);
}

// The two standard contours run side by side on a pool, and the
// multi-radius check takes the standard one of its kind instead of computing
// it again: the lines printed, their order and every figure must be those of
// one computation after the other (the base contour's lines come twice).
TEST(TorqueSelection, StandardContoursSideBySidePrintAndGiveWhatOneAfterTheOtherDoes) {
    const Annulus a = annulus();
    EnvGuard g;
    clear_selection_switches(g);
    struct Outcome {
        std::string lines;
        summary::FieldSummary s;
    };
    // Does the whole job once and returns the printed lines together with the summary, so the two
    // runs differ only in how the work is scheduled.
    const auto run = [&a] {
        Outcome o;
        const AirgapGeometry airgap(a.mesh);
        const SolvedAngleField field(airgap, a.ef, a.az);
        ::testing::internal::CaptureStderr();
        const summary::StandardContours c = summary::compute_standard_contours(field, 4, 50.0);
        set_arkkio(o.s, field);
        // The lines collected while the contours ran are handed on, so the selection can use them
        // along with the finished torques.
        select_contour_torque(o.s, field, 50.0, 4, c.nodal_b, c.az, c.lines);
        o.lines = ::testing::internal::GetCapturedStderr();
        return o;
    };
    Outcome one_after_the_other;
    {
        // The braces limit how long this object lives, so nested parallelism is off for the first
        // run only.
        const common::NestedParallelismOff off;
        one_after_the_other = run();
    }
    Outcome side_by_side;
    // An arena with four slots lets the two contours run at the same time.
    tbb::task_arena(4).execute([&] { side_by_side = run(); });
    // The radius is the middle of the gap, (20.0 + 21.5) / 2 = 20.75 mm.
    const std::string base = "  contour MST (A_z-derived): radius=20.750mm";
    const size_t first = one_after_the_other.lines.find(base);
    ASSERT_NE(first, std::string::npos) << one_after_the_other.lines;
    // Looks for a second copy of the base line after the first. The multi-radius check must still
    // report the contour it takes over, or the output would depend on the reuse.
    EXPECT_NE(one_after_the_other.lines.find(base, first + 1), std::string::npos) << one_after_the_other.lines;
    EXPECT_EQ(side_by_side.lines, one_after_the_other.lines);
    const auto& x = side_by_side.s;
    const auto& y = one_after_the_other.s;
    EXPECT_EQ(x.torque_contour_selection, "az");
    // The torques are compared without a tolerance: scheduling must not change a single bit.
    EXPECT_EQ(x.torque_nm, y.torque_nm);
    EXPECT_EQ(x.torque_contour_nodal_b_nm, y.torque_contour_nodal_b_nm);
    EXPECT_EQ(x.torque_contour_az_nm, y.torque_contour_az_nm);
    EXPECT_EQ(x.torque_contour_multi_radius_diagnostics, y.torque_contour_multi_radius_diagnostics);
    EXPECT_EQ(x.torque_contour_inner_nm, y.torque_contour_inner_nm);
    EXPECT_EQ(x.torque_contour_outer_nm, y.torque_contour_outer_nm);
}

TEST(TorqueSelection, MultiRadiusCheckWithoutWorkingRadii) {
    Annulus a = annulus();
    // A sector-like nodal check on a mesh whose air gap has a hole at every
    // candidate: tag one angular column of the gap as tooth.
    for (size_t i = 0; i < a.mesh.triangles.size(); ++i) {
        // A full ring has 240 nodes, so the remainder picks the triangles whose first node lies in
        // one angular column. Retagging them in every gap layer cuts the gap at all radii, while
        // the fields stay as computed.
        const auto& t = a.mesh.triangles[i];
        if (a.mesh.regions[i] == Region::Airgap && t[0] % 240 == 5) a.mesh.regions[i] = Region::StatorTooth;
    }
    EnvGuard g;
    clear_selection_switches(g);
    ::testing::internal::CaptureStderr();
    const AirgapGeometry airgap(a.mesh);
    const auto mr = multi_radius_check(SolvedAngleField(airgap, a.ef, a.az), 4, 50.0, false);
    ::testing::internal::GetCapturedStderr();
    // With no usable radius both torques are 0, and the text must explain why, since 0 alone could
    // pass for a result.
    EXPECT_EQ(mr.inner_nm, 0.0);
    EXPECT_EQ(mr.outer_nm, 0.0);
    EXPECT_EQ(mr.text.rfind("no_working_airgap_radii_for_multi_radius_validation (candidates=", 0), 0u) << mr.text;
    EXPECT_NE(mr.text.find("did not land inside an airgap triangle"), std::string::npos);
    // The separator joins the messages of different radii, so finding it shows that more than one
    // failure is reported.
    EXPECT_NE(mr.text.find(" | "), std::string::npos);
}

TEST(TorqueSelection, SummaryOfAFullAnnulusAndFastMode) {
    const Annulus a = annulus();
    const auto c = strovane::testing::centroids(a.mesh);
    const sources::WindingLayout winding{
        .type = "concentrated", .slot_count = 12, .pole_count = 4, .turns_per_coil = 10, .layers = 1};
    EnvGuard g;
    clear_selection_switches(g);
    // Returns the summary and passes the captured lines out through the pointer, overwriting those
    // of the previous call.
    auto summarize = [&](std::string* err) {
        ::testing::internal::CaptureStderr();
        auto s = summary::summarize_fields(a.mesh, a.ef, a.az, c, 50.0, winding);
        *err = ::testing::internal::GetCapturedStderr();
        return s;
    };
    std::string err;
    const auto s = summarize(&err);
    EXPECT_EQ(s.torque_contour_selection, "az");
    EXPECT_EQ(s.torque_contour_nm, s.torque_nm);
    EXPECT_EQ(s.torque_contour_debug.status, "ok");
    EXPECT_NEAR(s.torque_nm, -100.0, 3.0);
    EXPECT_NE(err.find("  contour MST (A_z-derived): "), std::string::npos);

    // The other switches are on as well, to show that fast mode overrides them.
    g.set("STROVANE_FAST_ARKKIO_ONLY", "1");
    g.set("STROVANE_CONTOUR_TORQUE_GUARD", "1");
    g.set("STROVANE_WEIGHTED_STRESS_PRIMARY", "1");
    g.set("STROVANE_ROBUST_CONTOUR_PRIMARY", "1");
    const auto f = summarize(&err);
    EXPECT_EQ(f.torque_contour_selection, "arkkio");
    EXPECT_EQ(f.torque_nm, f.torque_arkkio_nm);
    // The Arkkio torque is identical in both modes, so fast mode changes which torque is reported
    // and not how it is computed.
    EXPECT_EQ(f.torque_arkkio_nm, s.torque_arkkio_nm);
    EXPECT_EQ(f.torque_contour_debug.status, "skipped");
    EXPECT_FALSE(f.torque_contour_guard_enabled || f.torque_contour_robust_primary_enabled ||
                 f.torque_weighted_stress_primary_enabled);
    EXPECT_FALSE(f.torque_contour_robust_debug || f.torque_weighted_stress_debug || f.torque_contour_az_nm);
    // No lines from the contour or weighted-stress methods may appear, so the work is skipped and
    // not just dropped from the summary.
    EXPECT_EQ(err.find("contour MST"), std::string::npos);
    EXPECT_EQ(err.find("weighted-stress"), std::string::npos);
    // The flux linkage does not depend on the torque method and must survive fast mode unchanged.
    EXPECT_EQ(f.flux_linkage_a_wb, s.flux_linkage_a_wb);
}

}  // namespace
}  // namespace strovane::postprocess::torque
