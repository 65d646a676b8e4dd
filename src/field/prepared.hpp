#pragma once
// The parts of a magnetostatic system that stay fixed across the assemblies of
// one solve (assembly pattern with the penalty positions of the paired nodes,
// penalty values, Dirichlet list, direct-solver cache), and the per-element
// kernels every field iteration uses.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/numeric.hpp"
#include "common/result.hpp"
#include "field/types.hpp"
#include "sparse/csr.hpp"
#include "sparse/direct_cholesky.hpp"
#include "sparse/pattern.hpp"

namespace strovane::field {

// Working material of one element in an iteration.
struct ElementMaterialState {
    double mu_r = 1.0;
    double reluctivity = 1.0 / numeric::kMu0;  // 1/(mu0 mu_r), m/H
};

ElementMaterialState material_state(double mu_r);

struct FieldElementField {
    double bx = 0.0;
    double by = 0.0;
    double b_mag = 0.0;
};

// Summary of one material update: the element with the largest relative change.
struct FieldWorstUpdate {
    size_t element_index = 0;
    double previous_mu_r = 0.0;
    double target_mu_r = 0.0;
    double applied_mu_r = 0.0;  // after relaxation and step cap, before the floor at 1
    double relative_change = 0.0;
    double relaxed_change = 0.0;
};

struct AssembledSystem {
    sparse::CsrMatrix matrix;
    std::vector<double> rhs;
};

struct PreparedFieldSystem {
    sparse::ElementCsrAssemblyPattern pattern;
    std::vector<std::pair<size_t, double>> boundary_slots;  // (value position, penalty value)
    std::vector<size_t> dirichlet_nodes;
    sparse::DirectCholeskyCache direct_cache;
    // The motor Newton path's own analysis (nested dissection; the geometric
    // one for a large system, see DirectCholeskyCache).
    sparse::DirectCholeskyCache newton_cache{sparse::FillOrdering::NestedDissection};
    uint32_t pattern_ready = 0;

    static Result<PreparedFieldSystem> create(const MagnetostaticProblem& problem, const BoundarySet& boundaries,
                                              MeshCheck mesh_check = MeshCheck::Run);

    // Stiffness nu (ga.gb) area and the magnet and current sources, written
    // into the prepared structure; penalties and Dirichlet not yet applied.
    AssembledSystem assemble(const MagnetostaticProblem& problem, std::span<const ElementMaterialState> states) const;

    Status assert_pattern_identity(const sparse::CsrMatrix& matrix) const;

    // The completion every matrix of this structure gets before a solve:
    // structure check, penalty values, zero-valued Dirichlet elimination.
    Status complete(sparse::CsrMatrix& matrix, std::vector<double>& rhs) const;
};

// Element flux density B = curl(A_z e_z): bx = dA/dy, by = -dA/dx.
std::vector<FieldElementField> compute_element_fields(const MagnetostaticProblem& problem, std::span<const double> az);

// Relaxed, step-capped update toward the secant permeability of every element
// with a nonlinear material; nullopt when no element is nonlinear.
std::optional<FieldWorstUpdate> update_nonlinear_states_with_policy(const MagnetostaticProblem& problem,
                                                                    std::vector<ElementMaterialState>& states,
                                                                    std::span<const FieldElementField> fields,
                                                                    double relaxation, double step_cap);

}  // namespace strovane::field
