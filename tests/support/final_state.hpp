#pragma once
// The linear system of a solved angle's final material state, rebuilt for
// benchmarks that time bare solves of the very matrix the solve factorised:
// the materials frozen at the final relative permeabilities, the mesh with
// its rotor regions at 0 degrees and the prepared field system (outer
// boundary at A_z = 0).
#include <vector>

#include "field/prepared.hpp"
#include "materials/props.hpp"
#include "mesh/types.hpp"
#include "motor/config.hpp"
#include "solve/problem/context.hpp"

namespace strovane::testing {

struct FinalStateSystem {
    std::vector<materials::MaterialProps> materials;
    mesh::TriMesh mesh;
    field::PreparedFieldSystem prepared;
};

// Throws when the rotor regions or the field system cannot be built.
FinalStateSystem final_state_system(const solve::context::SolveContext& ctx, const motor::MotorConfig& cfg,
                                    const std::vector<double>& final_mu_r);

}  // namespace strovane::testing
