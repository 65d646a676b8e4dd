/*
 * Turns the motor configuration into one of two geometry records and answers later questions from
 * that record alone. The topology text picks the record in from_config; after that std::visit
 * reads the members both records share, so callers need not know which one is held. The slot-area
 * rule needs bore, tooth and yoke sizes that only the surface-magnet record has, and hands back an
 * error value for the other.
 */
#include "solve/problem/model.hpp"

#include <cmath>

#include "common/numeric.hpp"

namespace strovane::solve::model {
namespace {

using numeric::kTwoPi;

// The length test comes first, so the three index reads stay in range for an empty or short name.
// "Spm" matches; " spm" has four bytes and does not.
bool is_spm_topology(std::string_view t) {
    return t.size() == 3 && (t[0] == 's' || t[0] == 'S') && (t[1] == 'p' || t[1] == 'P') &&
           (t[2] == 'm' || t[2] == 'M');
}

}  // namespace

std::string UnsupportedTopologyError::display() const {
    return "strovane topology '" + topology + "' does not support " + feature + " in this solver configuration";
}

MachineModel MachineModel::from_config(const motor::MotorConfig& c) {
    if (is_spm_topology(c.topology)) {
        Spm m;
        m.topology = c.topology;
        m.magnet_embrace = c.rotor.magnet_embrace;
        m.rotor_od_mm = c.rotor.OD_mm;
        m.magnet_thickness_mm = c.rotor.magnet_thickness_mm;
        m.magnet_width_mm = c.rotor.magnet_width_mm;
        m.pole_count = c.rotor.pole_count;
        m.stator_od_mm = c.stator.OD_mm;
        m.stator_id_mm = c.stator.ID_mm;
        m.stack_length_mm = c.stator.stack_length_mm;
        m.slot_opening_mm = c.stator.slot_opening_mm;
        m.tooth_width_mm = c.stator.tooth_width_mm;
        m.yoke_thickness_mm = c.stator.yoke_thickness_mm;
        m.slot_count = c.stator.slot_count;
        m.winding_type = c.winding.type;
        m.turns_per_coil = c.winding.turns_per_coil;
        m.layers = c.winding.layers;
        m.parallel_paths = c.winding.parallel_paths;
        return MachineModel{m};
    }
    // Reached for every name that is not "spm". A member added to both records must be copied in
    // both branches, or one of them keeps the struct's default.
    Generic g;
    g.topology = c.topology;
    g.stator_od_mm = c.stator.OD_mm;
    g.stack_length_mm = c.stator.stack_length_mm;
    g.slot_count = c.stator.slot_count;
    g.rotor_od_mm = c.rotor.OD_mm;
    g.magnet_thickness_mm = c.rotor.magnet_thickness_mm;
    g.pole_count = c.rotor.pole_count;
    g.winding_type = c.winding.type;
    g.turns_per_coil = c.winding.turns_per_coil;
    g.layers = c.winding.layers;
    g.parallel_paths = c.winding.parallel_paths;
    return MachineModel{g};
}

// The lambda spells out its reference return type. Plain auto would deduce std::string by value,
// and the function would return a reference to a temporary. The reference lives no longer than the
// model.
const std::string& MachineModel::topology() const {
    return std::visit([](const auto& m) -> const std::string& { return m.topology; }, value);
}
// The lambda is compiled for each alternative, so a member dropped from either record stops the
// build here.
uint32_t MachineModel::slot_count() const {
    return std::visit([](const auto& m) { return m.slot_count; }, value);
}
uint32_t MachineModel::pole_count() const {
    return std::visit([](const auto& m) { return m.pole_count; }, value);
}
double MachineModel::stator_od_mm() const {
    return std::visit([](const auto& m) { return m.stator_od_mm; }, value);
}
double MachineModel::rotor_od_mm() const {
    return std::visit([](const auto& m) { return m.rotor_od_mm; }, value);
}
double MachineModel::magnet_thickness_mm() const {
    return std::visit([](const auto& m) { return m.magnet_thickness_mm; }, value);
}
double MachineModel::stack_length_mm() const {
    return std::visit([](const auto& m) { return m.stack_length_mm; }, value);
}
const std::string& MachineModel::winding_type() const {
    return std::visit([](const auto& m) -> const std::string& { return m.winding_type; }, value);
}
uint32_t MachineModel::turns_per_coil() const {
    return std::visit([](const auto& m) { return m.turns_per_coil; }, value);
}
uint32_t MachineModel::layers() const {
    return std::visit([](const auto& m) { return m.layers; }, value);
}
uint32_t MachineModel::parallel_paths() const {
    return std::visit([](const auto& m) { return m.parallel_paths; }, value);
}

// With bore 50, outer diameter 100, yoke 10, opening 2.5, tooth 6 and 12 slots: r_b = 25 + 15 =
// 40, w_in = 2.5, w_out = 20.94 - 6 = 14.94, and the area is about 87.2 mm^2.
Result<std::vector<double>, UnsupportedTopologyError> MachineModel::slot_areas() const {
    const Spm* m = spm();
    if (!m) return fail(UnsupportedTopologyError{topology(), std::string(kFeatureIpmSlotAreaInference)});
    const double r_i = m->stator_id_mm / 2.0;
    const double r_o = m->stator_od_mm / 2.0;
    // A yoke thicker than r_o - r_i gives zero depth below, so r_b falls back to r_i.
    const double h_y = m->yoke_thickness_mm;
    const double n = static_cast<double>(m->slot_count);
    // std::fmax/fmin take the other operand when one is NaN.
    const double r_b = r_i + std::fmax(r_o - r_i - h_y, 0.0);
    // Slot opening (at least 0.5 mm), at most 99.8 % of the bore pitch.
    const double w_in = std::fmin(0.998 * kTwoPi * r_i / n, std::fmax(m->slot_opening_mm, 0.5));
    // Pitch at the slot bottom less one tooth, at least 0.5 mm.
    const double w_out = std::fmax(kTwoPi * std::fmax(r_i, r_b) / n - m->tooth_width_mm, 0.5);
    // The trapezoid's height is the yoke thickness (not the radial slot depth).
    const double area = (w_in + w_out) / 2.0 * h_y;
    // The division is done in double so that ceil can round up: 9 slots give 3 * 8 + 8 = 32
    // entries, the same as 12 slots.
    const size_t entries = static_cast<size_t>(std::ceil(n / 4.0)) * 8 + 8;
    return std::vector<double>(entries, area);
}

}  // namespace strovane::solve::model
