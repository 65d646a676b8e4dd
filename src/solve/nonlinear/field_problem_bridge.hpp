#pragma once
// The bridge from one motor angle to the generic magnetostatic field problem:
// its A_z constraints, the field problem that validates the angle's inputs
// and defines the prepared system, and that prepared system, shared by the
// angles of one mesh.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "field/prepared.hpp"
#include "field/types.hpp"
#include "materials/props.hpp"
#include "mesh/types.hpp"
#include "solve/nonlinear/angle.hpp"
#include "solve/problem/problem.hpp"
#include "solve/problem/run_records.hpp"
#include "solve/problem/settings.hpp"
#include "sparse/geometric_dissection.hpp"

namespace strovane::solve::angle_detail {

// A_z constraints: the outer boundary is flux-tight; the sector edges are
// coupled periodically (an even number of pole pitches) or anti-periodically
// (odd, a single pole pitch too: pinning its edges to A_z = 0 would hold only
// where they are flux lines, at no load with the poles centred on them).
void angle_constraints(const mesh::TriMesh& mesh, uint32_t npp, std::vector<size_t>& dirichlet,
                       std::vector<field::PairedBoundary>& couplings);

// The angle's generic field problem: its mesh, one material per B-H curve and
// per distinct linear permeability, the sources, the constraints, the solver
// options of the settings and the warm start of `mats` and `start`.
field::MagnetostaticProblem generic_problem(const problem::SolveProblem& p, uint32_t n_pole_pitches,
                                            const std::vector<materials::MaterialProps>& mats,
                                            const std::optional<std::vector<double>>& fractions,
                                            const std::vector<size_t>& dirichlet,
                                            const std::vector<field::PairedBoundary>& couplings,
                                            const AngleSolveSettings& s,
                                            const std::optional<std::vector<double>>& start);

// Prepared system: the shared one, built by the first angle that needs it
// (every angle's pattern and constraints come from the same mesh), or this
// angle's own, kept in `own_prepared`. `fp` must have been validated: its
// mesh is not checked again here.
// `ahead`: the geometric order started by start_geometric_order, if any,
// handed to the system's direct solver.
Status acquire_prepared_system(const field::MagnetostaticProblem& fp, bool newton, SharedAngleResources* shared,
                               types::SolveProfile* prof, std::optional<field::PreparedFieldSystem>& own_prepared,
                               const field::PreparedFieldSystem*& prepared,
                               std::unique_ptr<sparse::GeometricOrderAhead> ahead = nullptr);

// Where acquire_prepared_system will make the direct solver order the
// system of p's generic problem (with these couplings) by the geometric
// dissection, and the pool can take that work beside the rest of the set-up
// (the generic problem's copies among it): the order, started now on the
// nodes and triangles of p's mesh (which must outlive the result). Else none.
std::unique_ptr<sparse::GeometricOrderAhead> start_geometric_order(const problem::SolveProblem& p,
                                                                   const std::vector<field::PairedBoundary>& couplings,
                                                                   const SharedAngleResources* shared,
                                                                   const AngleSolveSettings& settings);

// Factorisation counters of both analyses of the prepared system: the linear
// one and Newton's.
void record_direct_cache_counters(types::SolveProfile& prof, const field::PreparedFieldSystem& prepared);

}  // namespace strovane::solve::angle_detail
