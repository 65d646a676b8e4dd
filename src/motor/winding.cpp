#include "motor/winding.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace strovane::motor {

namespace {

// Phase and sign of the six belts A+, C-, B+, A-, C+, B-.
constexpr uint32_t kBeltPhase[6] = {0, 2, 1, 0, 2, 1};
constexpr int kBeltSign[6] = {1, -1, 1, -1, 1, -1};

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
    std::array<int64_t, 3> sides{};
    for (uint32_t s = 0; s < n; ++s) {
        const uint32_t k = angle_belt_sector(s, n, pole_count);
        sides[kBeltPhase[k]] += kBeltSign[k];
    }
    return sides[0] == 0 && sides[1] == 0 && sides[2] == 0;
}

bool single_layer_tooth_coils_exist(uint32_t slot_count, uint32_t pole_count) {
    if (slot_count == 0 || slot_count % 6 != 0) return false;
    std::array<uint32_t, 3> coils{};
    std::array<double, 3> re{}, im{};
    for (uint32_t j = 0; j < slot_count; j += 2) {
        const uint32_t k = angle_belt_sector(j, slot_count, pole_count);
        const double a = electrical_deg(j, slot_count, pole_count) * std::numbers::pi / 180.0;
        ++coils[kBeltPhase[k]];
        re[kBeltPhase[k]] += kBeltSign[k] * std::cos(a);
        im[kBeltPhase[k]] += kBeltSign[k] * std::sin(a);
    }
    const uint32_t per_phase = slot_count / 6;
    if (coils[0] != per_phase || coils[1] != per_phase || coils[2] != per_phase) return false;
    std::array<double, 3> mag{};
    for (size_t p = 0; p < 3; ++p) mag[p] = std::hypot(re[p], im[p]);
    const double top = std::max({mag[0], mag[1], mag[2]});
    // A phase whose coils cancel, or phases of unequal strength, are no winding.
    if (!(top > 1e-9 * per_phase)) return false;
    return std::fabs(mag[0] - top) <= 1e-9 * top && std::fabs(mag[1] - top) <= 1e-9 * top &&
           std::fabs(mag[2] - top) <= 1e-9 * top;
}

ConcentratedForm concentrated_form(uint32_t slot_count, uint32_t pole_count, uint32_t layers) {
    const uint32_t n = std::max<uint32_t>(slot_count, 1);
    const uint32_t p = std::max<uint32_t>(pole_count, 1);
    if (angle_belts_close(n, p)) return ConcentratedForm::SlotBelts;
    if (layers >= 2) return ConcentratedForm::DoubleLayerTeeth;
    return single_layer_tooth_coils_exist(n, p) ? ConcentratedForm::SingleLayerTeeth : ConcentratedForm::NoSingleLayer;
}

std::optional<std::string> winding_layers_warning(const Winding& winding) {
    if (winding.type != "distributed" || winding.layers < 2 || winding.coil_span) return std::nullopt;
    return "winding.layers " + std::to_string(winding.layers) +
           " without winding.coil_span: the distributed winding is built as one layer; give coil_span for two layers";
}

}  // namespace strovane::motor
