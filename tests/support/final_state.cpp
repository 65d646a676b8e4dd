/*
 * Freezes the given relative permeabilities into one material record per entry, retags a copy of
 * the context's mesh with the rotor at zero, and prepares the field system from that same copy, so
 * node numbers agree between the two.
 */
#include "support/final_state.hpp"

#include <stdexcept>

#include "common/numeric.hpp"
#include "solve/problem/linear.hpp"
#include "solve/problem/rotor_regions.hpp"

namespace strovane::testing {

FinalStateSystem final_state_system(const solve::context::SolveContext& ctx, const motor::MotorConfig& cfg,
                                    const std::vector<double>& final_mu_r) {
    std::vector<materials::MaterialProps> mats(final_mu_r.size());
    for (size_t i = 0; i < mats.size(); ++i) {
        mats[i].mu_r = final_mu_r[i];
        mats[i].nu = 1.0 / (numeric::kMu0 * mats[i].mu_r);
    }
    mesh::TriMesh m = ctx.mesh;
    auto tags = solve::rotated_rotor_regions(ctx, cfg, 0.0);
    if (!tags) throw std::runtime_error(tags.error());
    m.regions = std::move(*tags);
    field::MagnetostaticProblem fp;
    fp.nodes = m.nodes;
    // Only the geometry is filled in here; the frozen materials stay out of the prepared system
    // and travel beside it in the result.
    for (const auto& t : m.triangles) fp.triangles.push_back({t[0], t[1], t[2]});
    field::BoundarySet b;
    b.dirichlet_az_zero_nodes = solve::outer_dirichlet_boundary_nodes(m);
    auto prepared = field::PreparedFieldSystem::create(fp, b);
    if (!prepared) throw std::runtime_error(prepared.error());
    return FinalStateSystem{std::move(mats), std::move(m), std::move(*prepared)};
}

}  // namespace strovane::testing
