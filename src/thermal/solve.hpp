#pragma once
// Thermal mode: the input document, the solve request and the steady-state
// solve driver (one linear solve, or a fixed-point loop when conductivity
// depends on temperature or radiation is present).
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "json/reader.hpp"
#include "mesh/types.hpp"
#include "sparse/pattern.hpp"
#include "thermal/bc.hpp"
#include "thermal/contacts.hpp"
#include "thermal/types.hpp"

namespace strovane::thermal::solve {

// Default of "length_units": "m".
std::string default_length_units();

struct ThermalSolveRequest {
    mesh::TriMesh mesh;
    std::vector<types::ThermalMaterialProps> materials;
    std::vector<double> q_w_per_m3;
    bc::ThermalBoundarySet boundaries;
    contacts::ThermalContactSet contacts;
    double stack_length_m = 1.0;
    double energy_balance_tolerance = 0.05;
    bool require_energy_balance = true;
    uint64_t max_nonlinear_iterations = 40;
    double nonlinear_tolerance = 1e-6;
    // Conjugate-gradient iterations of one linear solve.
    uint64_t max_pcg_iterations = 20000;
};

struct ThermalCliInput {
    mesh::TriMesh mesh;
    std::vector<types::ThermalMaterialProps> materials;
    std::vector<double> q_w_per_m3;
    bc::ThermalBoundarySet boundaries;
    std::optional<contacts::ThermalContactSet> contacts;
    double stack_length_m = 1.0;
    double energy_balance_tolerance = 0.05;
    bool require_energy_balance = true;
    std::string length_units = default_length_units();
    std::optional<std::string> talvex_convention_tag;

    // Refuses any length unit but "m"; fixes the nonlinear limits (40, 1e-6)
    // and the conjugate-gradient limit (20000).
    Result<ThermalSolveRequest> into_request() &&;
};

json::JStatus read_into(json::Reader& r, ThermalCliInput& input);
json::JResult<ThermalCliInput> read_thermal_input_document(std::string_view text);

// One assembly and conjugate-gradient solve; `previous_temperature_k` (one
// per node) is the radiation linearisation point, none for a linear problem.
Result<std::vector<double>> solve_linear_thermal(const ThermalSolveRequest& request,
                                                 const std::vector<types::ThermalMaterialProps>& materials,
                                                 const sparse::ElementCsrAssemblyPattern& pattern,
                                                 const std::vector<double>* previous_temperature_k);

// Validation, solve, energy balance and its gate, report.
Result<types::ThermalSolveReport> run_steady_state_thermal(const ThermalSolveRequest& request);

}  // namespace strovane::thermal::solve
