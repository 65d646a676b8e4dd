#pragma once
// Checks of a solve mesh artifact before a motor solve uses it, the errors
// those checks (and the per-angle problem build) report, and the air-gap band.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "mesh/types.hpp"
#include "motor/config.hpp"
#include "solve/problem/types.hpp"

namespace strovane::solve::mesh_metadata {

struct MeshMetadataError {
    struct InvalidCustomMaterial {
        std::string message;
    };
    struct InvalidSolveMesh {
        std::string message;
    };
    struct FieldLengthMismatch {
        std::string field;
        uint64_t triangles = 0;
        uint64_t entries = 0;
    };
    struct MissingMagnetization {
        std::string topology;
        uint64_t element = 0;
    };
    struct MissingCurrentDensity {
        std::string topology;
        uint64_t element = 0;
    };
    struct MissingElementRegionIds {
        uint64_t expected = 0;
    };
    struct UnknownRegionId {
        std::string region_id;
        uint64_t element = 0;
    };
    struct RegionKindMismatch {
        std::string region_id;
        std::string contract_kind;
        std::string mesh_kind;
        uint64_t element = 0;
    };
    struct UnsupportedContractVersion {
        std::string version;
    };
    struct UnsupportedUnits {
        std::string member;
        std::string found;
        std::string expected;
    };
    struct UnsupportedBoundaryPolicy {
        std::string member;
        std::string value;
    };
    struct UnsupportedMaterialKey {
        std::string key;
        mesh::Region region = mesh::Region::RotorCore;
    };
    struct MissingBakedRotorMotion {};
    struct StaleRotorAngle {
        double requested_deg = 0.0;
        double artifact_deg = 0.0;
    };
    struct InvalidAirgapBand {};

    using Variant = std::variant<InvalidCustomMaterial, InvalidSolveMesh, FieldLengthMismatch, MissingMagnetization,
                                 MissingCurrentDensity, MissingElementRegionIds, UnknownRegionId, RegionKindMismatch,
                                 UnsupportedContractVersion, UnsupportedUnits, UnsupportedBoundaryPolicy,
                                 UnsupportedMaterialKey, MissingBakedRotorMotion, StaleRotorAngle, InvalidAirgapBand>;
    Variant value;

    MeshMetadataError() = default;
    template <class V, class = std::enable_if_t<!std::is_same_v<std::decay_t<V>, MeshMetadataError>>>
    MeshMetadataError(V v) : value(std::move(v)) {}

    // The user-facing message.
    std::string display() const;
};

// Checks the mesh, the per-triangle lists and the contract; the first failure wins.
Result<void, MeshMetadataError> validate_mesh_metadata(const types::SolveMeshArtifact& artifact);
// The same, with `mesh` in place of the artifact's own (a solve context
// takes the mesh over and leaves the artifact its other lists).
Result<void, MeshMetadataError> validate_mesh_metadata(const types::SolveMeshArtifact& artifact,
                                                       const mesh::TriMesh& mesh);

// Explicit current density of triangle `element` in A/m^2, or no value.
std::optional<double> current_density_for_element(const types::SolveMeshArtifact& artifact, uint64_t element);

// Air-gap band from the header radii, else from the magnet outer and stator bore radii.
Result<mesh::AirgapBand, MeshMetadataError> airgap_band(const mesh::MeshInfo& info);

// The pole-pitch counts n (1 .. pole_count, ascending) whose sector spans a
// whole number of slot pitches, n * slot_count / pole_count: the sectors the
// machine admits. The last is pole_count, the whole machine.
std::vector<uint32_t> admissible_pole_pitches(uint32_t slot_count, uint32_t pole_count);

// Whether the mesh is one of the configured machine: the poles its sector
// holds (n_pole_pitches in total_span_deg, and pole_pitch_deg), a sector that
// spans whole slot pitches, a sector's two radial edges paired node by node,
// and the slots its regions form. The message
// names both numbers of the first mismatch. Nodes in metres (the solve
// context's working mesh), header radii in millimetres; n_pole_pitches is
// at least 1 and at most the pole count.
Status check_mesh_describes_machine(const motor::MotorConfig& config, const mesh::TriMesh& mesh);

}  // namespace strovane::solve::mesh_metadata
