#pragma once
// The warning of a rotor sweep whose position step samples the slot
// harmonics of the torque at one phase only.
#include <cstdint>
#include <optional>
#include <string>

namespace strovane::solve::sweep {

// The slot-harmonic period in electrical degrees: p * 360 / lcm(S, 2p) for
// S slots and p pole pairs; none for a machine without slots or poles.
std::optional<double> slot_harmonic_period_elec_deg(uint32_t slot_count, uint32_t pole_pairs);

// The warning line when `positions` (at least two) over `span_elec_deg`
// step by a whole multiple of the slot-harmonic period, else none.
std::optional<std::string> sweep_alias_warning(uint32_t slot_count, uint32_t pole_pairs, uint64_t positions,
                                               double span_elec_deg);

}  // namespace strovane::solve::sweep
