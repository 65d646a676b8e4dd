#include "solve/drivers/sweep_alias.hpp"

#include <cmath>
#include <numeric>

#include "common/number_format.hpp"

namespace strovane::solve::sweep {

// The slotted stator repeats every slot pitch (360/S mechanical degrees) and
// the magnet rotor every pole pitch (360/2p); the air-gap permeance seen by
// the magnets, and with it the cogging torque and the slot harmonics of the
// loaded torque, repeats when both do: every 360/lcm(S, 2p) mechanical
// degrees, p times that in electrical degrees (6 poles, 36 slots: 10 mech,
// 30 elec; 4 poles, 12 slots: 60 elec; 10 poles, 12 slots: 30 elec). Samples
// a whole number of such periods apart all see the same slot alignment: the
// whole slot-harmonic content folds into the mean torque, and the ripple
// shows none of it.
std::optional<double> slot_harmonic_period_elec_deg(uint32_t slot_count, uint32_t pole_pairs) {
    if (slot_count == 0 || pole_pairs == 0) return std::nullopt;
    const uint64_t poles = 2 * uint64_t{pole_pairs};
    const uint64_t order = std::lcm(uint64_t{slot_count}, poles);
    return 360.0 * static_cast<double>(pole_pairs) / static_cast<double>(order);
}

std::optional<std::string> sweep_alias_warning(uint32_t slot_count, uint32_t pole_pairs, uint64_t positions,
                                               double span_elec_deg) {
    if (positions < 2 || !std::isfinite(span_elec_deg)) return std::nullopt;
    const auto period = slot_harmonic_period_elec_deg(slot_count, pole_pairs);
    if (!period) return std::nullopt;
    const double step = std::fabs(span_elec_deg) / static_cast<double>(positions);
    const double ratio = step / *period;
    const double whole = std::round(ratio);
    // The step is a quotient of decimal inputs: a multiple up to rounding.
    if (whole < 1.0 || std::fabs(ratio - whole) > 1e-9 * ratio) return std::nullopt;
    const uint64_t poles = 2 * uint64_t{pole_pairs};
    std::string line =
        "strovane: warning: the sweep step of " + number_format::fmt_display(step) + " elec deg (" +
        std::to_string(positions) + " positions over " + number_format::fmt_display(std::fabs(span_elec_deg)) +
        " elec deg) is a multiple of the slot-harmonic period of " + number_format::fmt_display(*period) +
        " elec deg (360 mech deg / lcm(" + std::to_string(slot_count) + " slots, " + std::to_string(poles) +
        " poles)): every position sees the slots alike, so the mean torque and the ripple alias";
    // Four positions a period resolve its fundamental without folding it.
    const double suggested = 4.0 * whole * static_cast<double>(positions);
    if (suggested <= 1e6)
        line += "; --sweep " + std::to_string(static_cast<uint64_t>(suggested)) + " gives 4 positions a period";
    return line;
}

}  // namespace strovane::solve::sweep
