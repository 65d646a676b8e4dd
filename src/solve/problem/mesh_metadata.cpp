#include "solve/problem/mesh_metadata.hpp"

#include <cmath>
#include <string_view>
#include <unordered_map>

#include "common/number_format.hpp"

namespace strovane::solve::mesh_metadata {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string u(uint64_t v) { return std::to_string(v); }

MeshMetadataError invalid_mesh(std::string message) { return MeshMetadataError::InvalidSolveMesh{std::move(message)}; }

Result<void, MeshMetadataError> check_length(std::string_view field, size_t entries, size_t triangles) {
    if (entries == triangles) return {};
    return fail(MeshMetadataError(MeshMetadataError::FieldLengthMismatch{std::string(field), triangles, entries}));
}

// A string member of the units object that differs from the convention.
std::optional<MeshMetadataError> check_units(const json::Value& units) {
    const json::Object* obj = units.as_object();
    if (!obj || obj->empty()) return std::nullopt;
    static const std::pair<std::string_view, std::string_view> expected[] = {
        {"length", "mm"}, {"angle", "deg"}, {"current_density", "A_per_m2"}, {"magnetization_angle", "deg"}};
    for (const auto& [member, want] : expected) {
        auto it = obj->find(std::string(member));
        if (it == obj->end()) continue;
        const auto* s = std::get_if<std::string>(&it->second.data);
        if (!s) continue;
        if (*s != want) return MeshMetadataError::UnsupportedUnits{std::string(member), *s, std::string(want)};
    }
    return std::nullopt;
}

}  // namespace

std::string MeshMetadataError::display() const {
    using E = MeshMetadataError;
    return std::visit(
        Overloaded{
            [](const E::InvalidCustomMaterial& e) { return "invalid custom material: " + e.message; },
            [](const E::InvalidSolveMesh& e) { return "invalid solve mesh: " + e.message; },
            [](const E::FieldLengthMismatch& e) {
                return "mesh metadata field '" + e.field + "' has " + u(e.entries) + " entries but mesh has " +
                       u(e.triangles) + " triangles";
            },
            [](const E::MissingMagnetization& e) {
                return "mesh metadata missing magnetization for " + e.topology + " magnet element " + u(e.element);
            },
            [](const E::MissingCurrentDensity& e) {
                return "mesh metadata missing current density for " + e.topology + " SlotWinding element " +
                       u(e.element);
            },
            [](const E::MissingElementRegionIds& e) {
                return "mesh metadata missing element_region_ids for imported physics contract; expected " +
                       u(e.expected) + " entries";
            },
            [](const E::UnknownRegionId& e) {
                return "mesh metadata references unknown region id '" + e.region_id + "' for element " + u(e.element);
            },
            [](const E::RegionKindMismatch& e) {
                return "mesh metadata region kind mismatch for element " + u(e.element) + " region '" + e.region_id +
                       "': contract=" + e.contract_kind + ", mesh=" + e.mesh_kind;
            },
            [](const E::UnsupportedContractVersion& e) {
                return "unsupported imported physics contract version '" + e.version + "'; expected " +
                       std::string(types::kImportedPhysicsContractVersion);
            },
            [](const E::UnsupportedUnits& e) {
                return "unsupported imported physics contract units." + e.member + "='" + e.found + "'; expected '" +
                       e.expected + "'";
            },
            [](const E::UnsupportedBoundaryPolicy& e) {
                return "unsupported imported physics contract boundary_policy." + e.member + "='" + e.value + "'";
            },
            [](const E::UnsupportedMaterialKey& e) {
                return "unsupported material key '" + e.key + "' for imported " +
                       std::string(mesh::region_debug_name(e.region)) + " element";
            },
            [](const E::MissingBakedRotorMotion&) {
                return std::string("imported physics contract missing baked rotor motion state");
            },
            [](const E::StaleRotorAngle& e) {
                return "imported physics contract rotor angle is stale: artifact=" +
                       number_format::fmt_fixed(e.artifact_deg, 6) +
                       "deg, requested=" + number_format::fmt_fixed(e.requested_deg, 6) + "deg";
            },
            [](const E::InvalidAirgapBand&) { return std::string("mesh info does not define a valid airgap band"); },
        },
        value);
}

Result<void, MeshMetadataError> validate_mesh_metadata(const types::SolveMeshArtifact& artifact) {
    return validate_mesh_metadata(artifact, artifact.mesh);
}

Result<void, MeshMetadataError> validate_mesh_metadata(const types::SolveMeshArtifact& artifact,
                                                       const mesh::TriMesh& m) {
    const uint64_t n = m.nodes.size();
    const uint64_t t = m.triangles.size();

    if (n < 3) return fail(invalid_mesh("mesh must contain at least three nodes"));
    if (t == 0) return fail(invalid_mesh("mesh must contain at least one triangle"));
    for (uint64_t i = 0; i < n; ++i)
        if (!std::isfinite(m.nodes[i][0]) || !std::isfinite(m.nodes[i][1]))
            return fail(invalid_mesh("node " + u(i) + " has a non-finite coordinate"));
    for (uint64_t e = 0; e < t; ++e) {
        const auto& tri = m.triangles[e];
        for (uint64_t node : tri)
            if (node >= n)
                return fail(invalid_mesh("triangle " + u(e) + " references node " + u(node) + ", but the mesh has " +
                                         u(n) + " nodes"));
        if (tri[0] == tri[1] || tri[1] == tri[2] || tri[0] == tri[2])
            return fail(invalid_mesh("triangle " + u(e) + " repeats a node index"));
    }
    // Node lists that later stages index directly: refuse an index outside the
    // node list here, with its field and position, rather than reading past it.
    for (uint64_t i = 0; i < m.boundary_nodes.size(); ++i)
        if (m.boundary_nodes[i] >= n)
            return fail(invalid_mesh("boundary_nodes entry " + u(i) + " references node " + u(m.boundary_nodes[i]) +
                                     ", but the mesh has " + u(n) + " nodes"));
    for (uint64_t i = 0; i < m.sector_edge_pairs.size(); ++i)
        for (uint64_t node : m.sector_edge_pairs[i])
            if (node >= n)
                return fail(invalid_mesh("sector_edge_pairs entry " + u(i) + " references node " + u(node) +
                                         ", but the mesh has " + u(n) + " nodes"));
    // Torque and flux linkage scale by pole_count / n_pole_pitches.
    if (m.info.n_pole_pitches == 0) return fail(invalid_mesh("mesh info n_pole_pitches must be at least 1, got 0"));

    STROVANE_TRY_VOID(check_length("regions", m.regions.size(), t));
    if (artifact.element_region_ids)
        STROVANE_TRY_VOID(check_length("element_region_ids", artifact.element_region_ids->size(), t));
    if (artifact.element_magnetization)
        STROVANE_TRY_VOID(check_length("element_magnetization", artifact.element_magnetization->size(), t));
    if (artifact.element_current_density_a_per_m2)
        STROVANE_TRY_VOID(
            check_length("element_current_density_a_per_m2", artifact.element_current_density_a_per_m2->size(), t));

    if (!artifact.physics_contract) return {};
    const types::ImportedPhysicsContract& c = *artifact.physics_contract;
    if (c.version != types::kImportedPhysicsContractVersion)
        return fail(MeshMetadataError(MeshMetadataError::UnsupportedContractVersion{c.version}));
    if (c.units)
        if (auto e = check_units(*c.units)) return fail(std::move(*e));
    if (c.boundary_policy) {
        const auto& b = *c.boundary_policy;
        if (b.outer_boundary && *b.outer_boundary != "dirichlet_az_zero")
            return fail(
                MeshMetadataError(MeshMetadataError::UnsupportedBoundaryPolicy{"outer_boundary", *b.outer_boundary}));
        if (b.sector_edges && *b.sector_edges != "none")
            return fail(
                MeshMetadataError(MeshMetadataError::UnsupportedBoundaryPolicy{"sector_edges", *b.sector_edges}));
    }
    if (!artifact.element_region_ids) {
        if (c.regions.empty()) return {};
        return fail(MeshMetadataError(MeshMetadataError::MissingElementRegionIds{t}));
    }
    // With repeated ids the last region of an id is the one checked.
    std::unordered_map<std::string_view, const types::ImportedPhysicsRegion*> by_id;
    for (const auto& region : c.regions) by_id[region.id] = &region;
    const auto& ids = *artifact.element_region_ids;
    for (uint64_t e = 0; e < t; ++e) {
        auto it = by_id.find(ids[e]);
        if (it == by_id.end()) return fail(MeshMetadataError(MeshMetadataError::UnknownRegionId{ids[e], e}));
        const std::string_view mesh_kind = mesh::region_debug_name(m.regions[e]);
        if (it->second->kind != mesh_kind)
            return fail(MeshMetadataError(
                MeshMetadataError::RegionKindMismatch{ids[e], it->second->kind, std::string(mesh_kind), e}));
    }
    return {};
}

std::optional<double> current_density_for_element(const types::SolveMeshArtifact& artifact, uint64_t element) {
    if (const auto& list = artifact.element_current_density_a_per_m2; list && element < list->size()) {
        const double v = (*list)[element];
        if (std::isfinite(v)) return v;
    }
    if (!artifact.physics_contract || !artifact.element_region_ids) return std::nullopt;
    const auto& ids = *artifact.element_region_ids;
    const auto& regions = artifact.physics_contract->regions;
    if (element >= ids.size() || regions.empty()) return std::nullopt;
    // The first region of an id gives the density.
    for (const auto& region : regions) {
        if (region.id != ids[element]) continue;
        if (region.kind == "SlotWinding" && region.current_density_a_per_m2 &&
            std::isfinite(*region.current_density_a_per_m2))
            return *region.current_density_a_per_m2;
        return std::nullopt;
    }
    return std::nullopt;
}

Result<mesh::AirgapBand, MeshMetadataError> airgap_band(const mesh::MeshInfo& info) {
    if (info.airgap_inner_radius_mm && info.airgap_outer_radius_mm) {
        const double inner = *info.airgap_inner_radius_mm;
        const double outer = *info.airgap_outer_radius_mm;
        if (std::isfinite(inner) && std::isfinite(outer) && inner > 0.0 && outer > 0.0 && outer > inner)
            return mesh::AirgapBand{inner, outer, mesh::AirgapBandSource::FromMesh};
    }
    const double magnet = info.magnet_outer_radius_mm;
    const double bore = info.stator_inner_radius_mm;
    if (std::isfinite(magnet) && magnet > 0.0 && std::isfinite(bore) && bore > magnet)
        return mesh::AirgapBand{magnet, bore, mesh::AirgapBandSource::FromMagnetOuterFallback};
    return fail(MeshMetadataError(MeshMetadataError::InvalidAirgapBand{}));
}

}  // namespace strovane::solve::mesh_metadata
