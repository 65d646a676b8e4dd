#pragma once
// Boundary conditions of the thermal mode: fixed temperatures, heat flux,
// convection and radiation on straight edges between mesh nodes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "json/reader.hpp"
#include "sparse/csr.hpp"

namespace strovane::thermal::bc {

// Straight segment between two mesh nodes; need not be a mesh edge.
using Edge = std::array<uint64_t, 2>;

struct Dirichlet {
    std::vector<uint64_t> node_indices;
    double temperature_k = 0.0;
};
// Heat flux density through the edges, positive for heat leaving the body.
struct NeumannFlux {
    std::vector<Edge> edges;
    double flux_w_per_m2 = 0.0;
};
struct Convection {
    std::vector<Edge> edges;
    double h_w_per_m2_k = 0.0;
    double ambient_k = 0.0;
};
// Grey-body exchange with surroundings at ambient_k; emissivity is used clamped to [0, 1].
struct Radiation {
    std::vector<Edge> edges;
    double emissivity = 0.0;
    double ambient_k = 0.0;
};

using ThermalBoundaryCondition = std::variant<Dirichlet, NeumannFlux, Convection, Radiation>;

struct ThermalBoundarySet {
    std::vector<ThermalBoundaryCondition> conditions;
};

// Stefan-Boltzmann constant, W/(m^2 K^4).
inline constexpr double kStefanBoltzmann = 5.670374419e-8;

// Emissivity as used: clamped to [0, 1].
inline double clamped_emissivity(double e) { return e < 0.0 ? 0.0 : (e > 1.0 ? 1.0 : e); }

// The edges of a condition (none for Dirichlet).
const std::vector<Edge>* edges_of(const ThermalBoundaryCondition& c);

// Adds value to the stored entry (row, col): "CSR entry ({},{}) out of range"
// or "CSR pattern missing entry ({},{}); rebuild pattern with boundary extras".
Status add_csr_entry(sparse::CsrMatrix& m, size_t row, size_t col, double value);
// The shared search; `hint` names the pattern extras that would hold the entry.
Status add_csr_entry_with_hint(sparse::CsrMatrix& m, size_t row, size_t col, double value, std::string_view hint);

// Readers: a condition is an object tagged by "type" (anywhere among its
// keys) or an array [type, fields...]; unknown keys are skipped.
json::JStatus read_into(json::Reader& r, ThermalBoundaryCondition& c);
json::JStatus read_into(json::Reader& r, ThermalBoundarySet& b);

}  // namespace strovane::thermal::bc
