#pragma once
// The sextant shortcut of a full-cycle sweep of a balanced three-phase
// machine: a 60 electrical degree advance repeats the fields with the phases
// relabelled (a, b, c) -> (-b, -c, -a), so one sixth of the positions and
// one verification position give the whole cycle.
#include <array>
#include <cstdint>

#include "motor/config.hpp"

namespace strovane::solve::sweep {

struct SextantFacts {
    bool full_cycle = false;
    bool positions_divisible_by_6 = false;
    bool balanced_winding = false;
    bool remesh = false;
    bool six_step = false;
    bool eligible() const { return full_cycle && positions_divisible_by_6 && balanced_winding && !remesh && !six_step; }
};
SextantFacts sextant_facts(const motor::MotorConfig& config, uint64_t positions, double span_elec_deg);
// (a, b, c) -> (−b, −c, −a), applied `times` times.
std::array<double, 3> relabel_phases(std::array<double, 3> psi, uint64_t times);
double sextant_flux_tolerance();
double sextant_torque_tolerance();

}  // namespace strovane::solve::sweep
