/*
 * Chooses the layout of a concentrated winding by giving each slot a phase belt from its
 * electrical angle and checking that the coil sides pair up. concentrated_form relies on
 * angle_belts_close, which calls angle_belt_sector slot by slot. The layer warning stands apart
 * and reads only the Winding.
 */
#include "motor/winding.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace strovane::motor {

namespace {

// Phase of the six belts A+, C-, B+, A-, C+, B-.
constexpr uint32_t kBeltPhase[6] = {0, 2, 1, 0, 2, 1};

// With 10 poles and 12 slots, slot 1 sits at 150 degrees, which falls in sector 2, belt B+.
double electrical_deg(uint64_t s, uint32_t slot_count, uint32_t pole_count) {
    return static_cast<double>(s) * (static_cast<double>(pole_count) * 0.5 * 360.0 / static_cast<double>(slot_count));
}

}  // namespace

uint32_t angle_belt_sector(uint64_t s, uint32_t slot_count, uint32_t pole_count) {
    double theta_e = electrical_deg(s, slot_count, pole_count);
    theta_e = std::fmod(std::fmod(std::fmod(theta_e, 360.0), 360.0) + 360.0, 360.0);
    const double f = std::floor(theta_e / 60.0);
    return f > 0.0 ? static_cast<uint32_t>(f) % 6 : 0;  // a NaN angle gives sector 0
}

bool angle_belts_close(uint32_t slot_count, uint32_t pole_count) {
    const uint32_t n = std::max<uint32_t>(slot_count, 1);
    std::array<uint32_t, 3> sides{};
    // Sides are counted by phase, whatever their sign: 3 slots and 2 poles give sectors 0, 2, 4,
    // one side each, so nothing pairs.
    for (uint32_t s = 0; s < n; ++s) ++sides[kBeltPhase[angle_belt_sector(s, n, pole_count)]];
    return sides[0] % 2 == 0 && sides[1] % 2 == 0 && sides[2] % 2 == 0;
}

ConcentratedForm concentrated_form(uint32_t slot_count, uint32_t pole_count, uint32_t layers) {
    const uint32_t n = std::max<uint32_t>(slot_count, 1);
    const uint32_t p = std::max<uint32_t>(pole_count, 1);
    // Closing belts win whatever the layer count: 12 slots and 10 poles stay SlotBelts with two
    // layers.
    if (angle_belts_close(n, p)) return ConcentratedForm::SlotBelts;
    return layers >= 2 ? ConcentratedForm::DoubleLayerTeeth : ConcentratedForm::NoSingleLayer;
}

std::optional<std::string> winding_layers_warning(const Winding& winding) {
    if (winding.type != "distributed" || winding.layers < 2 || winding.coil_span) return std::nullopt;
    return "winding.layers " + std::to_string(winding.layers) +
           " without winding.coil_span: the distributed winding is built as one layer; give coil_span for two layers";
}

}  // namespace strovane::motor
