#pragma once
// The coil pattern of a "concentrated" (tooth-coil) winding from the slot and
// pole counts alone. Belts A+, C-, B+, A-, C+, B- cover the six 60-degree
// electrical sectors; a slot or a tooth at index s sits at the electrical
// angle s * (p / 2) * 360 / N degrees.
#include <cstdint>
#include <optional>
#include <string>

#include "motor/config.hpp"

namespace strovane::motor {

// Belt sector 0..5 of index s by its electrical angle, brought into [0, 360)
// as ((theta mod 360) mod 360 + 360) mod 360 in floating point.
uint32_t angle_belt_sector(uint64_t s, uint32_t slot_count, uint32_t pole_count);

// True when giving every slot the belt of its own angle leaves every phase an
// even number of coil sides, so that they pair into coils (10 poles 12 slots,
// 8 poles 12 slots and every integer-slot machine); false where a phase keeps
// an unpaired side (an odd slot count per phase: 10 poles 9 slots gives
// A+ A- A+ per phase).
bool angle_belts_close(uint32_t slot_count, uint32_t pole_count);

enum class ConcentratedForm {
    SlotBelts,         // each slot one side, the belt of its own angle
    DoubleLayerTeeth,  // a coil on every tooth; each slot half of each neighbouring tooth's coil
    NoSingleLayer,     // one layer asked for where no single-layer winding exists
};

// The pattern a "concentrated" winding of these counts is built with: the
// slot belts where they close; otherwise tooth coils on every tooth with two
// or more layers. With one layer there is then none: the slot count per
// phase is odd, so the slot count is too, and coils on every other tooth
// cannot go round (NoSingleLayer). Counts of 0 are taken as 1.
ConcentratedForm concentrated_form(uint32_t slot_count, uint32_t pole_count, uint32_t layers);

// The warning for a winding that is built otherwise than its members read:
// a "distributed" winding of two or more layers without a coil span is built
// as one layer. Empty for every other winding.
std::optional<std::string> winding_layers_warning(const Winding& winding);

}  // namespace strovane::motor
