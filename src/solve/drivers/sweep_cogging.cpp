/*
 * Computes the torque of the motor without current at evenly spaced rotor angles over one cogging
 * period and stores it in the sweep waveforms. run_cogging_stage turns the period and the step
 * into a position count, solves one seed, solves the positions in parallel from that seed and
 * gathers one array per torque method. The environment readers choose the step, the rotation
 * policy and the method whose waveform gives the peak-to-peak value. The waveforms are written
 * only after the last solve has succeeded, so a failure leaves them as they were.
 */
#include "solve/drivers/sweep_cogging.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#include "common/env.hpp"
#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "common/stdio.hpp"
#include "common/text.hpp"
#include "solve/drivers/metrics.hpp"
#include "solve/drivers/pool.hpp"
#include "solve/drivers/sweep_stage.hpp"
#include "solve/problem/env.hpp"
#include "sources/excitation.hpp"

namespace strovane::solve::sweep {

namespace {

using postprocess::summary::FieldSummary;
using namespace stage;
using numeric::kPi;

// Trims and lower-cases the value, so " Fixed_Mesh " matches "fixed_mesh". An unset variable gives
// an empty text, which matches none of the spellings the callers accept and so leads to their
// defaults.
std::string policy_text(const char* name) {
    const auto v = env::get(name);
    if (!v) return {};
    return text::ascii_lower(text::trim_unicode(*v));
}

// Returns a copy, so the selected waveform is stored beside the per-method array it came from. It
// reads the arrays already placed in w and must run after they are filled.
std::optional<std::vector<double>> cogging_selected(CoggingMethod m, const types::SweepWaveforms& w) {
    switch (m) {
        case CoggingMethod::Contour: return w.cogging_torque_contour_waveform_nm;
        case CoggingMethod::Mst: return w.cogging_torque_area_mst_waveform_nm;
        case CoggingMethod::WeightedStress:
            // Weighted stress exists only when every position delivered it; otherwise the Arkkio
            // waveform stands in, so a selection still yields a waveform.
            return w.cogging_torque_weighted_stress_waveform_nm ? w.cogging_torque_weighted_stress_waveform_nm
                                                                : w.cogging_torque_arkkio_waveform_nm;
        case CoggingMethod::WeightedStressCentered:
            return w.cogging_torque_weighted_stress_centered_waveform_nm
                       ? w.cogging_torque_weighted_stress_centered_waveform_nm
                       : w.cogging_torque_arkkio_waveform_nm;
        case CoggingMethod::Arkkio: break;
    }
    return w.cogging_torque_arkkio_waveform_nm;
}

}  // namespace

// The value divides the period in cogging_position_count, so it has to stay above zero. It is a
// nominal step in electrical degrees: the spacing used is recomputed from the count.
double cogging_step_deg() { return positive_env_untrimmed_or("STROVANE_COGGING_STEP_DEG", 1.0); }

CoggingPolicy cogging_rotation_policy() {
    const std::string v = policy_text("STROVANE_COGGING_ROTATION_POLICY");
    if (v == "fixed" || v == "fixed_mesh" || v == "force_fixed" || v == "force_fixed_mesh") return CoggingPolicy::Fixed;
    if (v == "remesh" || v == "remesh_per_step" || v == "force_remesh" || v == "force_remesh_per_step")
        return CoggingPolicy::Remesh;
    // Unset and unrecognised values both end here and leave the choice to the configuration and
    // the stator size in run_cogging_stage.
    return CoggingPolicy::Auto;
}

CoggingMethod cogging_torque_method() {
    const std::string v = policy_text("STROVANE_COGGING_TORQUE_METHOD");
    if (v == "contour" || v == "primary" || v == "primary_contour") return CoggingMethod::Contour;
    if (v == "mst" || v == "area_mst" || v == "area_mst_torque") return CoggingMethod::Mst;
    if (v == "wst" || v == "weighted_stress") return CoggingMethod::WeightedStress;
    if (v == "wst_centered" || v == "centered_wst" || v == "weighted_stress_centered")
        return CoggingMethod::WeightedStressCentered;
    return CoggingMethod::Arkkio;
}

const char* cogging_method_name(CoggingMethod m) {
    switch (m) {
        case CoggingMethod::Contour: return "contour";
        case CoggingMethod::Mst: return "mst";
        case CoggingMethod::WeightedStress: return "weighted_stress";
        case CoggingMethod::WeightedStressCentered: return "weighted_stress_centered";
        case CoggingMethod::Arkkio: break;
    }
    return "arkkio";
}

uint64_t cogging_position_count(double period, double step) {
    const double c = std::ceil(period / step);
    uint64_t n = 0;
    // The literal becomes 2^64 as a double, and converting a value that large to uint64_t is
    // undefined, so it is saturated first. A NaN or non-positive quotient fails both tests and
    // leaves n at 0.
    if (c >= 18446744073709551615.0) n = std::numeric_limits<uint64_t>::max();
    else if (c > 0.0) n = static_cast<uint64_t>(c);
    // Adding one to the saturated maximum would wrap to 0 and slip past the caller's upper limit.
    return n == std::numeric_limits<uint64_t>::max() ? n : n + 1;
}

// The zero-current sweep over one cogging period, its waveforms by every
// torque method and the selected one with its peak-to-peak value.
Status run_cogging_stage(const motor::MotorConfig& config, const context::SolveContext& ctx, uint32_t pole_pairs,
                         types::SweepWaveforms& w, SharedAngleResources& resources) {
    const double period = metrics::cogging_period_elec_deg(config.stator.slot_count, config.rotor.pole_count);
    const double step = cogging_step_deg();
    const uint64_t m = cogging_position_count(period, step);
    // Each position is one full field solve; a step so small that the count
    // cannot be held is refused instead of exhausting memory.
    constexpr uint64_t kMaxCoggingPositions = 1000000;
    // This check comes before the index vector is allocated and before the first solve. The
    // saturated count is caught here too.
    if (m > kMaxCoggingPositions)
        return fail("cogging sweep would need " + u(m) + " positions (more than " + u(kMaxCoggingPositions) +
                    "); raise STROVANE_COGGING_STEP_DEG");

    const bool remesh_requested = config.solve_params && config.solve_params->rotor_rotation_model ==
                                                             std::optional<std::string>("remesh_per_step");
    CoggingPolicy policy = cogging_rotation_policy();
    // Auto picks Remesh when the configuration asks for it or the stator outer diameter is at most
    // 75 mm: 75.0 gives Remesh, 75.1 gives Fixed. The outcome decides only whether the message
    // below is printed; the positions are solved on the same ctx either way.
    if (policy == CoggingPolicy::Auto)
        policy = (remesh_requested || config.stator.OD_mm <= 75.0) ? CoggingPolicy::Remesh : CoggingPolicy::Fixed;
    if (policy == CoggingPolicy::Remesh)
        stdio::stderr_line(
            "strovane: imported mesh is fixed; ignoring the cogging remesh_per_step request (re-tagging magnets on a "
            "fixed mesh is valid only on internally meshed structured and spade grids; drive cogging sweeps on "
            "imported meshes one angle at a time from the caller)");
    const CoggingMethod method = cogging_torque_method();
    stdio::stderr_line("strovane: cogging sweep enabled over " + number_format::fmt_fixed(period, 1) +
                       " elec deg with " + u(m) + " positions at nominal " + number_format::fmt_fixed(step, 3) +
                       "° step (rotor_rotation_model=fixed_mesh, torque_method=" + cogging_method_name(method) + ")");

    // Shared by the progress contexts and the parallel tasks, so it is atomic. It counts finished
    // positions, not started ones, and the seed solve does not advance it.
    auto counter = std::make_shared<std::atomic<uint64_t>>(0);
    std::optional<SeedState> seed;
    // A single position gains nothing from a separate seed solve. With two or more, the seed is
    // solved before the parallel section and only read inside it, so no position waits for a
    // neighbour's result.
    if (m >= 2) {
        const auto t = Clock::now();
        const auto p = progress_context("strovane_cogging", "warm_start_seed", 0, m, 0.0, counter);
        STROVANE_TRY(AngleSolution s, solve_at_angle(ctx, config, false, {}, sources::Excitation{}, &p, &resources));
        stdio::stderr_line("strovane: cogging warm-start seed ready (" + u(s.az.size()) + " A_z DOFs, " +
                           u(elapsed_ms(t)) + " ms)");
        seed = SeedState{std::move(s.az), std::move(s.warm_start)};
    }
    std::vector<uint64_t> indices(m);
    std::iota(indices.begin(), indices.end(), uint64_t{0});
    // m positions span m - 1 intervals, so the last one lands a full period after the first: 30
    // degrees with 44 positions gives 30 / 43 = 0.698, never wider than the nominal step. A single
    // position would divide by zero and gets 0 instead.
    const double spacing = m >= 2 ? period / static_cast<double>(m - 1) : 0.0;
    STROVANE_TRY(
        std::vector<CoggingPositionOutcome> outcomes,
        parallel_try_map(std::move(indices), [&](uint64_t j) -> Result<CoggingPositionOutcome> {
            const double theta = m >= 2 ? spacing * static_cast<double>(j) : 0.0;
            // Electrical degrees become mechanical radians: 30 electrical degrees with 3 pole
            // pairs are 10 mechanical degrees, about 0.1745 rad.
            const double rotor = theta * kPi / 180.0 / static_cast<double>(pole_pairs);
            const auto p = progress_context("strovane_cogging", "cogging", j + 1, m, theta, counter);
            STROVANE_TRY(AngleSolution s, solve_at_angle(ctx, config, false, angle_seed(seed),
                                                         {.rotor_angle_rad = rotor}, &p, &resources));
            // Runs before the torques are read and before the counter moves, so a position that
            // fails the check is neither logged nor counted as done.
            STROVANE_TRY_VOID(check_torque_computed(s.field_summary, rotor));
            // fetch_add returns the old value, so one is added to get this task's own finishing
            // rank. Lines can appear out of angle order, which is why each also prints its angle.
            const uint64_t done = counter->fetch_add(1) + 1;
            const FieldSummary& f = s.field_summary;
            stdio::stderr_line("  cogging [" + u(done) + "/" + u(m) + "] elec=" + number_format::fmt_fixed(theta, 2) +
                               "° arkkio=" + number_format::fmt_fixed(f.torque_arkkio_nm, 6) +
                               "Nm contour=" + number_format::fmt_fixed(f.torque_nm, 6) + "Nm");
            return CoggingPositionOutcome{f.torque_weighted_stress_nm,
                                          theta,
                                          f.torque_nm,
                                          f.torque_area_mst_nm,
                                          f.torque_arkkio_nm,
                                          f.torque_contour_inner_nm,
                                          f.torque_contour_outer_nm};
        }));

    // The arrays are filled in one pass, so an index means the same rotor position in each of
    // them. wst is the exception: it skips missing values and lines up only while wst_complete
    // holds.
    std::vector<double> positions, contour, mst, arkkio, inner, outer, wst;
    bool wst_complete = true;
    for (const auto& o : outcomes) {
        positions.push_back(o.elec_deg);
        contour.push_back(o.torque_nm);
        mst.push_back(o.torque_area_mst_nm);
        arkkio.push_back(o.torque_arkkio_nm);
        inner.push_back(o.torque_contour_inner_nm);
        outer.push_back(o.torque_contour_outer_nm);
        if (o.torque_weighted_stress_nm) wst.push_back(*o.torque_weighted_stress_nm);
        else wst_complete = false;
    }
    w.cogging_rotor_positions_elec_deg = std::move(positions);
    w.cogging_torque_contour_waveform_nm = std::move(contour);
    w.cogging_torque_area_mst_waveform_nm = std::move(mst);
    w.cogging_torque_arkkio_waveform_nm = std::move(arkkio);
    w.cogging_torque_contour_inner_waveform_nm = std::move(inner);
    w.cogging_torque_contour_outer_waveform_nm = std::move(outer);
    // One missing value drops both weighted-stress waveforms, since a shortened array would no
    // longer match the positions.
    if (wst_complete) {
        // The centred copy is taken first because the next line moves wst away.
        w.cogging_torque_weighted_stress_centered_waveform_nm = metrics::remove_closed_period_mean(wst);
        w.cogging_torque_weighted_stress_waveform_nm = std::move(wst);
    }
    // The Arkkio waveform was set above and is the fallback of the selection, so the optional
    // dereferenced on the next line holds a value.
    w.cogging_torque_waveform_nm = cogging_selected(method, w);
    w.cogging_torque_nm = metrics::peak_to_peak(*w.cogging_torque_waveform_nm);
    w.cogging_torque_method = std::string(cogging_method_name(method));
    return {};
}

}  // namespace strovane::solve::sweep
