#pragma once
// One linear system K A = b of a motor angle: reluctivity stiffness, current
// and magnet sources, A_z = 0 on the stator outer boundary and fixed or
// coupled sector edges; solved by the cached direct Cholesky factorisation
// or by preconditioned conjugate gradients.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "field/prepared.hpp"
#include "field/types.hpp"
#include "materials/props.hpp"
#include "mesh/types.hpp"
#include "solve/problem/run_records.hpp"
#include "solve/problem/settings.hpp"
#include "sparse/coo.hpp"
#include "sparse/csr.hpp"
#include "sparse/pattern.hpp"

namespace strovane::solve {

// Penalty of the plain route's sector-edge couplings.
inline constexpr double kSectorPenalty = 1e10;

struct LinearSolveResult {
    std::vector<double> az;  // Wb/m, one per node
    uint64_t assembly_ms = 0;
    uint64_t solve_ms = 0;
};

// What every system of one angle shares: the mesh with the angle's regions,
// the pole pitches of the model (its sector-edge constraints), the sources per
// triangle and, on the prepared route, the prepared structure. Only the
// materials change from one solve of the angle to the next.
struct MotorSystem {
    const mesh::TriMesh* mesh = nullptr;
    uint32_t n_pole_pitches = 0;
    std::span<const double> current_density = {};                         // A/m^2 per triangle
    std::optional<std::span<const double>> magnet_weight = std::nullopt;  // magnet fraction per triangle
    const field::PreparedFieldSystem* prepared = nullptr;                 // the prepared route when set
    // The same system when it is solved once only (one linear solve on a
    // system of its own): the direct route lets the pattern go once the
    // matrix is assembled and checked, before the factorisation, and the
    // factor with the matrix once A_z is solved, before the caller computes
    // its fields.
    field::PreparedFieldSystem* solved_once = nullptr;
    // The only solve of an angle on a shared system whose angles are solved
    // one at a time, each post-processed before the next one is assembled (a
    // sweep on one worker): the direct route lets the matrix's indices go
    // while it factorises, and the factor with the matrix once A_z is solved,
    // as for a system solved once; the pattern and the analysis stay for the
    // next angle.
    bool solved_alone = false;
};

// K and b of one system with the model constraints applied.
struct ConstrainedSystem {
    sparse::CsrMatrix k;
    std::vector<double> b;
};

// Scratch of the prepared route kept by one worker across the systems it
// solves: the system of the prepared structure, whose matrix values are
// rewritten in place by every assembly instead of copying the structure anew.
struct LinearWorkspace {
    ConstrainedSystem system;
    // Per triangle of the one mesh the workspace serves: the nine gradient
    // products grad N_i . grad N_j and the area (0 for a degenerate
    // triangle), so that an assembly only scales them by the reluctivity.
    std::vector<std::array<double, 10>> geometry;
    bool assembled_from_mesh = false;  // one assembly went without the table
};

struct SolveMatrixPattern {
    // Stiffness values nu (grad N_i . grad N_j) area written into a matrix of
    // the pattern's structure; fails when the material list does not hold one
    // entry per triangle.
    static Result<sparse::CsrMatrix> assemble_stiffness(const sparse::ElementCsrAssemblyPattern& pattern,
                                                        const mesh::TriMesh& mesh,
                                                        std::span<const materials::MaterialProps> materials);
    // The same values written into `k`, which takes the pattern's structure
    // first unless it already has it; the same bits as assemble_stiffness.
    // The workspace's geometry table is built on first use and reused.
    static Status assemble_stiffness_into(const sparse::ElementCsrAssemblyPattern& pattern, const mesh::TriMesh& mesh,
                                          std::span<const materials::MaterialProps> materials, sparse::CsrMatrix& k,
                                          LinearWorkspace& ws);
};

// Boundary nodes on the stator outer radius (all boundary nodes when none lies there).
std::vector<size_t> outer_dirichlet_boundary_nodes(const mesh::TriMesh& mesh);

// Adds the sector-edge penalty couplings to `matrix` (periodic for an even
// number of pole pitches, anti-periodic for an odd one, a single pole pitch
// included) and returns the Dirichlet nodes.
std::vector<size_t> apply_model_constraints(sparse::CooMatrix& matrix, const mesh::TriMesh& mesh,
                                            uint32_t n_pole_pitches);

// Coupling kind of the sector edges of a model of n_pole_pitches pole pitches.
field::PairedBoundaryKind sector_coupling_kind(uint32_t n_pole_pitches);

// The sector-edge pairs of which neither node is a Dirichlet node, in order,
// each with the given coupling kind.
std::vector<field::PairedBoundary> filtered_sector_edge_pairs(const mesh::TriMesh& mesh,
                                                              std::span<const size_t> dirichlet_nodes,
                                                              field::PairedBoundaryKind kind);

// Assembles the stiffness and sources of `materials` into `out` and applies
// the constraints. The prepared route refills the prepared pattern and adds
// its boundary slots and Dirichlet rows; the plain route assembles a
// coordinate matrix with the model constraints. Every solve of the motor
// field, linear or Newton, assembles its system here. Stage timings go into
// `profile` when given. With a workspace the prepared route refills out.k in
// place from the workspace's geometry table.
Status assemble_constrained_system(const MotorSystem& system, std::span<const materials::MaterialProps> materials,
                                   ConstrainedSystem& out, types::SolveProfile* profile,
                                   LinearWorkspace* workspace = nullptr);

// Assembles and solves one system. The prepared route may use the prepared
// system's direct cache; either route falls back to conjugate gradients.
// Stage timings and counters go into `profile` when given. With a workspace
// the prepared route assembles into the workspace's system.
Result<LinearSolveResult> solve_linear_system(const MotorSystem& system,
                                              std::span<const materials::MaterialProps> materials, double tolerance,
                                              std::optional<std::span<const double>> guess,
                                              const LinearSolveSettings& settings, types::SolveProfile* profile,
                                              LinearWorkspace* workspace = nullptr);

}  // namespace strovane::solve
