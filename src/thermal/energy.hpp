#pragma once
// Steady-state energy balance of a solved thermal problem: heat generated in
// the body against heat leaving through its edges and fixed-temperature nodes.
#include <vector>

#include "json/sink.hpp"
#include "thermal/bc.hpp"
#include "thermal/contacts.hpp"

namespace strovane::thermal::types {
struct ThermalMaterialProps;
}
namespace strovane::thermal::solve {
struct ThermalSolveRequest;
}

namespace strovane::thermal::energy {

struct ThermalEnergyBalance {
    double volumetric_source_w = 0.0;
    double boundary_outflow_w = 0.0;
    double residual_w = 0.0;
    double relative_residual =
        0.0;  // |residual_w| over the gross heat: the magnitudes of every source and boundary term summed
    bool closed = false;
    double tolerance = 0.0;

    // Never fails: a failed contact stamping writes one standard-error line
    // and makes the fixed-node outflow NaN (so the balance does not close).
    static ThermalEnergyBalance evaluate_with_contacts(const solve::ThermalSolveRequest& request,
                                                       const std::vector<types::ThermalMaterialProps>& materials,
                                                       const std::vector<double>& q_w_per_m3, double stack_length_m,
                                                       double tolerance, const std::vector<double>& temperature_k,
                                                       const std::vector<bc::ThermalBoundaryCondition>& conditions,
                                                       const contacts::ThermalContactSet& contacts);
};

// Closure rule: relative residual within tolerance, or |residual| at most
// 1 mW per metre of stack (never less than 1 mW).
bool balance_closes(double residual_w, double relative_residual, double tolerance, double stack_length_m);

void to_json(json::Sink& s, const ThermalEnergyBalance& b);

}  // namespace strovane::thermal::energy
