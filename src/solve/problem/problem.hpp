#pragma once
// The per-angle problem: the mesh with this angle's region tags, one material
// record per triangle, the winding current densities and the B-H curves of
// the saturable steels with the triangles that use them.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "field/types.hpp"
#include "materials/props.hpp"
#include "mesh/types.hpp"
#include "motor/config.hpp"
#include "solve/problem/context.hpp"
#include "solve/problem/mesh_metadata.hpp"
#include "sources/excitation.hpp"

namespace strovane::solve::problem {

struct SolveProblem {
    mesh::TriMesh mesh;                               // nodes in metres, tags of this angle
    std::vector<materials::MaterialProps> materials;  // as built; the iterations work on copies
    std::vector<double> current_density_a_per_m2;
    // Index into `curves` for each saturable-steel triangle; the nonlinear
    // set. Empty when there is no curve.
    std::vector<std::optional<size_t>> element_curve;
    std::vector<field::BhCurve> curves;
    std::vector<std::string> curve_keys;  // steel key of each curve

    // Checks the custom steels and the imported contract against the
    // excitation's rotor angle, resolves magnetisation, materials, curves and
    // current densities. Writes one "  source: ..." line when the source is
    // chosen from the current or the import.
    static Result<SolveProblem, mesh_metadata::MeshMetadataError> from_prepared_mesh(
        const context::SolveContext& context, const motor::MotorConfig& config, mesh::TriMesh mesh,
        const sources::Excitation& excitation);

    bool is_nonlinear() const;
};

// Whether two mechanical angles in degrees agree within 1e-6 degrees modulo 360.
bool rotor_angles_match(double artifact_deg, double requested_deg);

}  // namespace strovane::solve::problem
