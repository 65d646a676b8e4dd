#pragma once
// The solve mesh artifact handed over by the upstream mesher: the mesh in
// millimetres, optional per-triangle data, an optional rotor angle and an
// optional imported physics contract.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/error.hpp"
#include "json/value.hpp"
#include "mesh/types.hpp"

namespace strovane::json {
class Reader;
}

namespace strovane::solve {

// Report name of a region kind: "rotor_core" ... "magnet_pocket_air".
std::string_view region_string(mesh::Region r);

}  // namespace strovane::solve

namespace strovane::solve::types {

inline constexpr std::string_view kImportedPhysicsContractVersion = "strovane_imported_physics/v0";

struct ImportedPhysicsMotion {
    std::optional<double> rotor_angle_mech_deg;
    std::optional<std::string> rotor_state;  // "fixed_mesh_retagged" or "baked_in_mesh"
};

struct ImportedBoundaryPolicy {
    std::optional<std::string> outer_boundary;
    std::optional<std::string> sector_edges;
};

struct ImportedPhysicsRegion {
    std::string id;
    std::string kind;  // free text; compared with the mesh::Region debug names
    std::string material;
    std::optional<std::string> motion_group;
    std::optional<std::string> source_group;
    std::optional<double> current_density_a_per_m2;
    std::optional<double> magnetization_angle_deg;
    std::optional<json::Value> winding;  // never holds a JSON null
};

struct ImportedPhysicsContract {
    std::string version;
    std::optional<std::string> topology_hint;
    std::optional<json::Value> units;  // never holds a JSON null
    std::optional<ImportedPhysicsMotion> motion;
    std::optional<ImportedBoundaryPolicy> boundary_policy;
    std::vector<ImportedPhysicsRegion> regions;
    std::optional<json::Value> provenance;  // never holds a JSON null
};

struct SolveMeshArtifact {
    std::optional<ImportedPhysicsContract> physics_contract;
    mesh::TriMesh mesh;
    std::optional<double> rotor_angle_mech_deg;
    std::optional<std::vector<std::string>> element_region_ids;
    // One value a triangle, NaN where the document has null: every reader
    // takes the finite entries only (8 bytes a triangle, not an optional's 16).
    std::optional<std::vector<double>> element_magnetization;  // degrees
    std::optional<std::vector<double>> element_current_density_a_per_m2;

    // Reads one artifact value from a larger document (a batch job, or the whole artifact document).
    static Result<SolveMeshArtifact, json::Error> deserialize(json::Reader& r);
};

// Reads a whole artifact document; only white space may follow the value.
Result<SolveMeshArtifact, json::Error> read_solve_mesh_artifact_document(std::string_view text);

}  // namespace strovane::solve::types
