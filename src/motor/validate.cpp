/*
 * Checks a configuration that has been read and returns either an empty Status or one message
 * naming the document key. Lengths come first, then counts, then the winding against the slot and
 * pole counts, then the optional solve parameters; the first failure returns. That order matters:
 * concentrated_form walks over the slots, so it runs only once the slot count has passed its
 * limit. Small helpers test a number or build the message, and validate joins the two.
 */
#include <cmath>

#include "common/number_format.hpp"
#include "motor/config.hpp"
#include "motor/winding.hpp"

namespace strovane::motor {

namespace {
// The limit itself passes: 100000 slots are accepted, 100001 refused. It also bounds the slot loop
// behind concentrated_form.
constexpr uint32_t kMaxSlotCount = 100000;

// Infinity passes the comparison, so isfinite has to refuse it; NaN fails both.
bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }
bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }

Status positive_failure(std::string_view field, double v) {
    return fail(std::string(field) + " must be a finite positive number, got " + number_format::fmt_display(v));
}
Status non_negative_failure(std::string_view field, double v) {
    return fail(std::string(field) + " must be a finite non-negative number, got " + number_format::fmt_display(v));
}
Status finite_failure(std::string_view field, double v) {
    return fail(std::string(field) + " must be finite, got " + number_format::fmt_display(v));
}
// For unsigned counts: the only value below 1 is 0, so the message need not give it.
Status at_least_one_failure(std::string_view field) { return fail(std::string(field) + " must be at least 1"); }

}  // namespace

Status MotorConfig::validate() const {
    // Row order decides which key is reported: with stator.OD_mm 0 and rotor.OD_mm -1, only
    // stator.OD_mm is named.
    const std::pair<std::string_view, double> positive[] = {
        {"stator.OD_mm", stator.OD_mm},
        {"stator.ID_mm", stator.ID_mm},
        {"stator.stack_length_mm", stator.stack_length_mm},
        {"stator.tooth_width_mm", stator.tooth_width_mm},
        {"stator.yoke_thickness_mm", stator.yoke_thickness_mm},
        {"rotor.OD_mm", rotor.OD_mm},
        {"rotor.magnet_thickness_mm", rotor.magnet_thickness_mm},
        {"rotor.magnet_width_mm", rotor.magnet_width_mm},
    };
    for (const auto& [field, v] : positive)
        if (!finite_positive(v)) return positive_failure(field, v);

    // An opening of 0 passes here, unlike the lengths in the table.
    if (!finite_non_negative(stator.slot_opening_mm))
        return non_negative_failure("stator.slot_opening_mm", stator.slot_opening_mm);
    // An absent optional passes; its presence must be tested before the dereference.
    if (rotor.ID_mm && !finite_non_negative(*rotor.ID_mm)) return non_negative_failure("rotor.ID_mm", *rotor.ID_mm);
    if (rotor.bridge_thickness_mm && !finite_non_negative(*rotor.bridge_thickness_mm))
        return non_negative_failure("rotor.bridge_thickness_mm", *rotor.bridge_thickness_mm);
    // Both ends are allowed: 0 and 1 pass, 1.01 and NaN fail.
    if (rotor.magnet_embrace) {
        const double e = *rotor.magnet_embrace;
        if (!(std::isfinite(e) && e >= 0.0 && e <= 1.0))
            return fail("rotor.magnet_embrace must be between 0 and 1, got " + number_format::fmt_display(e));
    }

    if (stator.slot_count < 1) return fail("stator.slot_count must be at least 1");
    // Per-slot lists (slot areas, excitation records) are sized by the slot
    // count; an absurd count must be refused here, not fail an allocation later.
    if (stator.slot_count > kMaxSlotCount)
        return fail("stator.slot_count must be at most " + std::to_string(kMaxSlotCount) + ", got " +
                    std::to_string(stator.slot_count));
    if (rotor.pole_count < 2)
        return fail("rotor.pole_count must be at least 2, got " + std::to_string(rotor.pole_count));
    if (winding.turns_per_coil < 1) return at_least_one_failure("winding.turns_per_coil");
    if (winding.layers < 1) return at_least_one_failure("winding.layers");
    if (winding.parallel_paths < 1) return at_least_one_failure("winding.parallel_paths");
    // An absent span is valid and differs from 0, which is refused.
    if (winding.coil_span && *winding.coil_span < 1) return at_least_one_failure("winding.coil_span");
    // A tooth-coil winding whose coils close only over every tooth has no
    // single-layer form (an odd slot count, or unbalanced alternate teeth).
    if (winding.type == "concentrated" && winding.layers == 1 &&
        concentrated_form(stator.slot_count, rotor.pole_count, 1) == ConcentratedForm::NoSingleLayer)
        return fail("winding.layers 1: a concentrated winding of " + std::to_string(stator.slot_count) + " slots and " +
                    std::to_string(rotor.pole_count) +
                    " poles has no single-layer form (its tooth coils close only with a coil on every tooth); "
                    "set winding.layers to 2");

    // Without solve parameters there is nothing left to check; a default Status means success.
    if (!solve_params) return {};
    const SolveParams& p = *solve_params;
    // The amplitude in use is named by its primary key whichever key supplied it.
    if (auto a = p.current_amplitude(); a && !std::isfinite(*a))
        return finite_failure("solve_params.current_amplitude_a", *a);
    // Angles need only be finite: negative ones and those past 360 degrees pass.
    if (p.current_angle_deg && !std::isfinite(*p.current_angle_deg))
        return finite_failure("solve_params.current_angle_deg", *p.current_angle_deg);
    if (p.commutation_advance_deg && !std::isfinite(*p.commutation_advance_deg))
        return finite_failure("solve_params.commutation_advance_deg", *p.commutation_advance_deg);
    if (p.max_nonlinear_iterations && *p.max_nonlinear_iterations < 1)
        return fail("solve_params.max_nonlinear_iterations must be at least 1");
    return {};
}

}  // namespace strovane::motor
