/*
 * Checks that a solve mesh and its metadata agree with each other and with the configured machine,
 * and reads an element's current density and the airgap band from them. validate_mesh_metadata
 * goes from coordinates and indices through list lengths to the physics contract and returns the
 * first failure as a MeshMetadataError, which display turns into text.
 * check_mesh_describes_machine compares poles, sector, edge pairs and slots with the motor
 * configuration and returns its message as plain text. It indexes nodes by the mesh's own lists
 * without bounds checks and takes remainders by n_pole_pitches, so the mesh must pass
 * validate_mesh_metadata first.
 */
#include "solve/problem/mesh_metadata.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "common/parallel.hpp"
#include "mesh/geometry.hpp"
#include "mesh/sector.hpp"
#include "solve/problem/linear.hpp"

namespace strovane::solve::mesh_metadata {

namespace {

// Joins several lambdas into one visitor. The using declaration brings their call operators into
// one overload set; without it a call would be ambiguous between the bases.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets Overloaded{...} deduce its bases from the lambdas given to it, whose types cannot be
// written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Shortens the message building below; narrower unsigned counts widen to 64 bits on the way in.
std::string u(uint64_t v) { return std::to_string(v); }

MeshMetadataError invalid_mesh(std::string message) { return MeshMetadataError::InvalidSolveMesh{std::move(message)}; }

// The lowest i < count with bad(i), found over fixed blocks on the pool.
template <class Bad>
std::optional<uint64_t> first_where(uint64_t count, Bad&& bad) {
    // Rounding up gives a partial last block its own index: a count of 100000 makes 2 blocks, the
    // second ending at 100000 instead of 131072. A count of 0 makes none, so bad is not called.
    constexpr uint64_t kBlock = 1 << 16;
    // Holds the lowest hit so far; count itself stands for no hit, since tested indices stay below
    // it.
    std::atomic<uint64_t> first{count};
    common::for_blocks((count + kBlock - 1) / kBlock, 1, [&](size_t b0, size_t b1) {
        for (uint64_t b = b0; b < b1; ++b) {
            // A block that starts at or past the lowest hit cannot improve on it, and the later
            // blocks of this range start higher still, so the whole range is left. Blocks below
            // the hit still run, which makes the answer the lowest index whatever order the
            // threads take.
            if (b * kBlock >= first.load(std::memory_order_relaxed)) return;
            for (uint64_t i = b * kBlock, end = std::min(count, (b + 1) * kBlock); i < end; ++i) {
                if (!bad(i)) continue;
                uint64_t cur = first.load(std::memory_order_relaxed);
                // Lowers the shared minimum only while i is still below it. A failed exchange
                // reloads cur, so a lower index stored meanwhile by another thread is kept.
                while (i < cur && !first.compare_exchange_weak(cur, i, std::memory_order_relaxed)) {}
                // Indices rise within a block, so its first hit is its lowest.
                break;
            }
        }
    });
    const uint64_t at = first.load();
    if (at == count) return std::nullopt;
    return at;
}

// A per-triangle list must match the triangle count exactly; a longer list is refused as well as a
// shorter one.
Result<void, MeshMetadataError> check_length(std::string_view field, size_t entries, size_t triangles) {
    if (entries == triangles) return {};
    return fail(MeshMetadataError(MeshMetadataError::FieldLengthMismatch{std::string(field), triangles, entries}));
}

// A string member of the units object that differs from the convention.
std::optional<MeshMetadataError> check_units(const json::Value& units) {
    // Units are optional: a value that is not an object, or an empty object, passes.
    const json::Object* obj = units.as_object();
    if (!obj || obj->empty()) return std::nullopt;
    static const std::pair<std::string_view, std::string_view> expected[] = {
        {"length", "mm"}, {"angle", "deg"}, {"current_density", "A_per_m2"}, {"magnetization_angle", "deg"}};
    for (const auto& [member, want] : expected) {
        auto it = obj->find(std::string(member));
        if (it == obj->end()) continue;
        const auto* s = std::get_if<std::string>(&it->second.data);
        // Only a string can contradict the convention; a missing member or one of another type is
        // passed over. Members outside the table are not looked at.
        if (!s) continue;
        if (*s != want) return MeshMetadataError::UnsupportedUnits{std::string(member), *s, std::string(want)};
    }
    return std::nullopt;
}

}  // namespace

std::string MeshMetadataError::display() const {
    using E = MeshMetadataError;
    // The visitor must accept every alternative of the variant, so an error kind added without a
    // lambda here stops the build.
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

// Checks the artifact against its own mesh. The overload below takes the mesh separately, and the
// per-element lists are then measured against that mesh's triangles.
Result<void, MeshMetadataError> validate_mesh_metadata(const types::SolveMeshArtifact& artifact) {
    return validate_mesh_metadata(artifact, artifact.mesh);
}

Result<void, MeshMetadataError> validate_mesh_metadata(const types::SolveMeshArtifact& artifact,
                                                       const mesh::TriMesh& m) {
    const uint64_t n = m.nodes.size();
    const uint64_t t = m.triangles.size();

    // The order matters from here on: indices are checked before anything looks nodes up by them,
    // and list lengths before the contract loop reads regions and region ids by triangle.
    if (n < 3) return fail(invalid_mesh("mesh must contain at least three nodes"));
    if (t == 0) return fail(invalid_mesh("mesh must contain at least one triangle"));
    if (const auto i =
            first_where(n, [&](uint64_t v) { return !std::isfinite(m.nodes[v][0]) || !std::isfinite(m.nodes[v][1]); }))
        return fail(invalid_mesh("node " + u(*i) + " has a non-finite coordinate"));
    // Finds the lowest triangle with an index past the node list or a repeated corner. Both faults
    // share one parallel scan; which of the two it was is worked out afterwards for that triangle
    // alone.
    if (const auto e = first_where(t, [&](uint64_t k) {
            const auto& tri = m.triangles[k];
            return tri[0] >= n || tri[1] >= n || tri[2] >= n || tri[0] == tri[1] || tri[1] == tri[2] ||
                   tri[0] == tri[2];
        })) {
        const auto& tri = m.triangles[*e];
        // An index out of range is reported ahead of a repeat: with 10 nodes, triangle (12, 12, 3)
        // is reported for node 12, not for repeating it. If no index is out of range, a repeat is
        // the only cause left.
        for (uint64_t node : tri)
            if (node >= n)
                return fail(invalid_mesh("triangle " + u(*e) + " references node " + u(node) + ", but the mesh has " +
                                         u(n) + " nodes"));
        return fail(invalid_mesh("triangle " + u(*e) + " repeats a node index"));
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

    // Without a contract there are no units, policies or region kinds to compare, so the mesh is
    // accepted here.
    if (!artifact.physics_contract) return {};
    const types::ImportedPhysicsContract& c = *artifact.physics_contract;
    if (c.version != types::kImportedPhysicsContractVersion)
        return fail(MeshMetadataError(MeshMetadataError::UnsupportedContractVersion{c.version}));
    if (c.units)
        if (auto e = check_units(*c.units)) return fail(std::move(*e));
    if (c.boundary_policy) {
        const auto& b = *c.boundary_policy;
        // An absent policy member passes; a present one must name the one value accepted here,
        // dirichlet_az_zero for the outer boundary and none for the sector edges.
        if (b.outer_boundary && *b.outer_boundary != "dirichlet_az_zero")
            return fail(
                MeshMetadataError(MeshMetadataError::UnsupportedBoundaryPolicy{"outer_boundary", *b.outer_boundary}));
        if (b.sector_edges && *b.sector_edges != "none")
            return fail(
                MeshMetadataError(MeshMetadataError::UnsupportedBoundaryPolicy{"sector_edges", *b.sector_edges}));
    }
    // A contract without regions needs no ids. Once it lists regions, each triangle has to name
    // one, so the list may not be missing.
    if (!artifact.element_region_ids) {
        if (c.regions.empty()) return {};
        return fail(MeshMetadataError(MeshMetadataError::MissingElementRegionIds{t}));
    }
    // With repeated ids the last region of an id is the one checked.
    std::unordered_map<std::string_view, const types::ImportedPhysicsRegion*> by_id;
    // The keys are views into the contract's own id strings, which outlive this map because the
    // artifact is held by reference for the whole call.
    for (const auto& region : c.regions) by_id[region.id] = &region;
    const auto& ids = *artifact.element_region_ids;
    for (uint64_t e = 0; e < t; ++e) {
        auto it = by_id.find(ids[e]);
        if (it == by_id.end()) return fail(MeshMetadataError(MeshMetadataError::UnknownRegionId{ids[e], e}));
        const std::string_view mesh_kind = mesh::region_debug_name(m.regions[e]);
        // The contract's kind is compared as text with the name of the mesh's region, so the
        // spelling must match exactly.
        if (it->second->kind != mesh_kind)
            return fail(MeshMetadataError(
                MeshMetadataError::RegionKindMismatch{ids[e], it->second->kind, std::string(mesh_kind), e}));
    }
    return {};
}

// Looks up one element's density in A/m^2, the per-element list first and the contract's region
// second. An element outside the lists gives no value instead of an error, so the caller decides
// whether a density was required.
std::optional<double> current_density_for_element(const types::SolveMeshArtifact& artifact, uint64_t element) {
    if (const auto& list = artifact.element_current_density_a_per_m2; list && element < list->size()) {
        const double v = (*list)[element];
        // A non-finite entry counts as no entry: a NaN in the list falls through to the density of
        // the element's region.
        if (std::isfinite(v)) return v;
    }
    if (!artifact.physics_contract || !artifact.element_region_ids) return std::nullopt;
    const auto& ids = *artifact.element_region_ids;
    const auto& regions = artifact.physics_contract->regions;
    if (element >= ids.size() || regions.empty()) return std::nullopt;
    // The first region of an id gives the density.
    for (const auto& region : regions) {
        // The search ends at the first region with this id, even when that region is not a
        // SlotWinding or has no finite density; a later region of the same id is not tried.
        if (region.id != ids[element]) continue;
        if (region.kind == "SlotWinding" && region.current_density_a_per_m2 &&
            std::isfinite(*region.current_density_a_per_m2))
            return *region.current_density_a_per_m2;
        return std::nullopt;
    }
    return std::nullopt;
}

// Takes the band from the mesh's own airgap radii when both are present, finite, positive and in
// order, and otherwise from the magnet outer radius to the stator bore. The source field tells the
// caller which of the two was used. The radii come as a pair: one usable airgap radius is not
// combined with a fallback one.
Result<mesh::AirgapBand, MeshMetadataError> airgap_band(const mesh::MeshInfo& info) {
    if (info.airgap_inner_radius_mm && info.airgap_outer_radius_mm) {
        const double inner = *info.airgap_inner_radius_mm;
        const double outer = *info.airgap_outer_radius_mm;
        if (std::isfinite(inner) && std::isfinite(outer) && inner > 0.0 && outer > 0.0 && outer > inner)
            return mesh::AirgapBand{inner, outer, mesh::AirgapBandSource::FromMesh};
    }
    const double magnet = info.magnet_outer_radius_mm;
    const double bore = info.stator_inner_radius_mm;
    // Comparing with a NaN radius is false, and the finite tests also turn away infinities, so an
    // unusable radius ends in the error below.
    if (std::isfinite(magnet) && magnet > 0.0 && std::isfinite(bore) && bore > magnet)
        return mesh::AirgapBand{magnet, bore, mesh::AirgapBandSource::FromMagnetOuterFallback};
    return fail(MeshMetadataError(MeshMetadataError::InvalidAirgapBand{}));
}

// Lists in rising order the sector sizes whose span is a whole number of slot pitches. For 12
// slots and 10 poles, n * 12 is divisible by 10 at n = 5 and n = 10. The full pole count qualifies
// for any slot count, so it is the last entry; a pole count of 0 gives an empty list without
// reaching the remainder.
std::vector<uint32_t> admissible_pole_pitches(uint32_t slot_count, uint32_t pole_count) {
    std::vector<uint32_t> out;
    // The test n != 0 ends the loop when n wraps past the largest 32-bit value, which would
    // otherwise go on with a remainder of 0 forever. The product is taken in 64 bits so that it
    // cannot overflow.
    for (uint32_t n = 1; n <= pole_count && n != 0; ++n)
        if (static_cast<uint64_t>(n) * slot_count % pole_count == 0) out.push_back(n);
    return out;
}

namespace {

// A pole count read from angles matches within this share of itself; the
// angles of a mesher's header are exact to far below it.
constexpr double kCountTolerance = 1e-6;
// Two nodes this share of the stator outer radius apart lie at one place:
// far above the rounding of an exporter, far below any element.
constexpr double kEdgeTolerance = 1e-5;
// Edge nodes a message lists before it gives the count of the rest.
constexpr size_t kListedNodes = 5;

// Three decimals; node_place uses it for radii in mm as well as for angles.
std::string deg(double v) { return number_format::fmt_fixed(v, 3); }

// A count read from angles: an integer where it is one, else at most three
// decimals; "no" where the angles hold none.
std::string count_text(double v) {
    // Catches the infinite or NaN count that a zero or non-finite angle produces, as well as
    // negative ones, so the message reads "no poles" instead of printing such a number.
    if (!(std::isfinite(v) && v > 0.0)) return "no";
    if (std::fabs(v - std::round(v)) <= kCountTolerance * v) return number_format::fmt_display(std::round(v));
    std::string out = number_format::fmt_fixed(v, 3);
    while (out.back() == '0') out.pop_back();
    return out;
}

// The tolerance scales with the configured count: for 8 poles the held count may be off by 8e-6.
// An infinite or NaN count compares false and so does not match.
bool count_matches(double held, uint32_t configured) {
    return std::fabs(held - static_cast<double>(configured)) <= kCountTolerance * static_cast<double>(configured);
}

// Torque and flux linkage are scaled by pole_count / n_pole_pitches and the
// post-processing integrates over total_span_deg: both hold only when the
// mesh's sector holds the configured poles.
Status check_poles(const motor::MotorConfig& config, const mesh::MeshInfo& info) {
    const uint32_t p = config.rotor.pole_count;
    const std::string head = "rotor.pole_count is " + u(p) + " but the mesh holds ";
    // A span may run in either sense, so its magnitude is used: 2 pole pitches in 90 or -90
    // degrees both give 360 * 2 / 90 = 8 poles.
    const double span = std::fabs(info.total_span_deg);
    const double by_span = 360.0 * static_cast<double>(info.n_pole_pitches) / span;
    if (!count_matches(by_span, p))
        return fail(head + count_text(by_span) + " poles (n_pole_pitches " + u(info.n_pole_pitches) +
                    " in total_span_deg " + deg(info.total_span_deg) + "); they must agree");
    // The pitch is checked on its own because the span can be right while the pitch is not. It
    // keeps its sign, so a negative pitch gives a negative count and is refused.
    const double by_pitch = 360.0 / info.pole_pitch_deg;
    if (!count_matches(by_pitch, p))
        return fail(head + count_text(by_pitch) + " poles (pole_pitch_deg " + deg(info.pole_pitch_deg) +
                    "); they must agree");
    return {};
}

// The sector's two edges are coupled node by node, (anti-)periodically: the
// stator must repeat across them, so the sector spans whole slot pitches.
Status check_sector_exists(const motor::MotorConfig& config, uint32_t npp) {
    const uint32_t s = config.stator.slot_count;
    const uint32_t p = config.rotor.pole_count;
    // With 48 slots and 8 poles one pole pitch holds 6 slot pitches and passes. With 12 slots and
    // 10 poles it holds 1.2 and is refused. The product needs 64 bits because both factors are
    // 32-bit values.
    if (static_cast<uint64_t>(npp) * s % p == 0) return {};
    const double pitches = static_cast<double>(npp) * static_cast<double>(s) / static_cast<double>(p);
    std::string msg = "the mesh's sector of n_pole_pitches " + u(npp) + " cannot exist for stator.slot_count " + u(s) +
                      " and rotor.pole_count " + u(p) + ": it spans " + count_text(pitches) +
                      " slot pitches (n_pole_pitches * slot_count / pole_count = " + u(npp) + " * " + u(s) + " / " +
                      u(p) + "), and a sector must span a whole number of them; ";
    const std::vector<uint32_t> admissible = admissible_pole_pitches(s, p);
    // The whole machine is in the list for any slot count, so a single entry means that no smaller
    // sector exists, as with 9 slots and 8 poles.
    if (admissible.size() <= 1)
        return fail(msg + "this machine has no sector, only the whole machine (n_pole_pitches " + u(p) + ")");
    msg += "n_pole_pitches may be ";
    for (size_t i = 0; i < admissible.size(); ++i) {
        const uint32_t n = admissible[i];
        // Puts " or " before the last entry and commas before the others. For 12 slots and 10
        // poles the text reads "5 (anti-periodic) or 10 (the whole machine)".
        if (i > 0) msg += i + 1 == admissible.size() ? " or " : ", ";
        msg += u(n);
        if (n == p) msg += " (the whole machine)";
        else
            msg +=
                sector_coupling_kind(n) == field::PairedBoundaryKind::AntiPeriodic ? " (anti-periodic)" : " (periodic)";
    }
    return fail(msg);
}

std::string node_list(const std::vector<uint64_t>& nodes) {
    std::string out = "nodes ";
    for (size_t i = 0; i < nodes.size() && i < kListedNodes; ++i) out += (i ? ", " : "") + u(nodes[i]);
    // Eight nodes print as the first five followed by "and 3 more".
    if (nodes.size() > kListedNodes) out += " and " + u(nodes.size() - kListedNodes) + " more";
    return out;
}

std::string node_place(const mesh::TriMesh& m, uint64_t v) {
    const auto& p = m.nodes[v];
    // Node coordinates are in metres, hence the factor 1000 for the radius. The remainder moves
    // atan2's negative angles into the range from 0 to 360 degrees.
    return "node " + u(v) + " (radius " + deg(1000.0 * std::hypot(p[0], p[1])) + " mm, angle " +
           deg(numeric::rem_euclid(std::atan2(p[1], p[0]), numeric::kTwoPi) * numeric::kRadToDeg) + " deg)";
}

// A sector's field is coupled across its edges through the pairs alone: an
// edge node left out has a free (Neumann) edge there, which solves without a
// word and gives the field of another machine. The edges are the boundary
// between the inner arc (shaft or centre) and the outer one; they need not be
// straight (a rotor turned in the mesh has its own).
Status check_sector_edge_pairs(const mesh::TriMesh& m) {
    const mesh::MeshInfo& info = m.info;
    // A full circle has no radial edges to couple, whichever sense it is laid out in.
    if (mesh::spans_full_circle_either_sense(info.total_span_deg)) return {};
    // A length in metres, like the node coordinates: a stator outer radius of 100 mm gives 1e-6 m.
    const double tol = kEdgeTolerance * 0.001 * info.stator_outer_radius_mm;
    const double span = std::fabs(info.total_span_deg) * numeric::kDegToRad;
    // The sector's own boundary is the loop through its outermost node:
    // inner arc, one edge, outer arc, the other edge. A hole in the mesh
    // has a loop of its own and is no edge.
    const std::vector<mesh::NodePair> edges = mesh::boundary_edges(m);
    // A union-find forest over all nodes: each entry points towards the representative of its
    // loop, and a node on no boundary edge stays its own. Joining the two ends of each boundary
    // edge leaves one representative per connected piece of boundary.
    std::vector<uint64_t> loop(m.nodes.size());
    for (size_t v = 0; v < loop.size(); ++v) loop[v] = v;
    // Halves the path while it climbs, so repeated lookups along a long boundary stay short. This
    // changes the links but not the representative.
    auto root = [&](uint64_t v) {
        while (loop[v] != v) v = loop[v] = loop[loop[v]];
        return v;
    };
    std::vector<uint8_t> boundary(m.nodes.size(), 0);
    std::vector<double> radius(m.nodes.size(), 0.0);
    uint64_t outermost = 0;
    for (const auto& e : edges) {
        loop[root(std::max(e[0], e[1]))] = root(std::min(e[0], e[1]));
        for (uint64_t v : e) {
            // A boundary node turns up in more than one edge; its radius is computed the first
            // time only. Radii of interior nodes stay 0 and are not used as positions.
            if (boundary[v]) continue;
            boundary[v] = 1;
            radius[v] = std::hypot(m.nodes[v][0], m.nodes[v][1]);
            if (radius[v] > radius[outermost]) outermost = v;
        }
    }
    double r_in = std::numeric_limits<double>::infinity(), r_out = 0.0;
    for (size_t v = 0; v < m.nodes.size(); ++v) {
        if (!boundary[v]) continue;
        // Clears the mark of boundary nodes that are not on the outermost node's loop. The two
        // limits come from that loop alone, so a hole cannot shift the inner or outer arc, and
        // from here on a marked node lies on the sector's own boundary.
        if (root(v) != root(outermost)) boundary[v] = 0;
        else r_in = std::min(r_in, radius[v]), r_out = std::max(r_out, radius[v]);
    }
    const std::string sector = "the mesh is a sector of " + u(info.n_pole_pitches) + " pole pitches (total_span_deg " +
                               deg(info.total_span_deg) + ")";
    std::vector<uint8_t> paired(m.nodes.size(), 0);
    for (size_t i = 0; i < m.sector_edge_pairs.size(); ++i) {
        const uint64_t a = m.sector_edge_pairs[i][0], b = m.sector_edge_pairs[i][1];
        bool ok = boundary[a] && boundary[b] && std::fabs(radius[a] - radius[b]) <= tol;
        // At the centre the angle means nothing, so nodes within the tolerance of it are compared
        // by radius only.
        if (ok && radius[a] > tol) {
            // b lies the span from a, one way round or the other.
            const double d = numeric::rem_euclid(
                std::atan2(m.nodes[b][1], m.nodes[b][0]) - std::atan2(m.nodes[a][1], m.nodes[a][0]), numeric::kTwoPi);
            // The pair may be stored in either order. For a 45 degree sector the angle from a to b
            // is 45 degrees, or 315 when a lies on the far edge, and both are accepted.
            // Multiplying by the radius turns the angular error into an arc length, which can be
            // held against the same tolerance as the radii.
            ok = std::min(std::fabs(d - span), std::fabs(d - (numeric::kTwoPi - span))) * radius[a] <= tol;
        }
        if (!ok)
            return fail("invalid solve mesh: sector_edge_pairs entry " + u(i) + " pairs " + node_place(m, a) +
                        " with " + node_place(m, b) + "; " + sector +
                        ", and a pair must join two nodes of its boundary at one radius, total_span_deg apart");
        paired[a] = paired[b] = 1;
    }
    std::vector<uint8_t> fixed(m.nodes.size(), 0);
    // These nodes have A_z fixed at zero, so leaving them unpaired does not leave them free.
    for (size_t v : outer_dirichlet_boundary_nodes(m)) fixed[v] = 1;
    size_t edge_nodes = 0;
    std::vector<uint64_t> unpaired;
    for (size_t v = 0; v < m.nodes.size(); ++v) {
        // The arcs need no partner, nor the outer A_z = 0 nodes.
        if (!boundary[v] || fixed[v] || !(radius[v] > r_in + tol && radius[v] < r_out - tol)) continue;
        ++edge_nodes;
        if (!paired[v]) unpaired.push_back(v);
    }
    if (unpaired.empty()) return {};
    const std::string rule = "; each must be paired with the node at the same radius on the other edge";
    // An empty pair list gets its own message, because then the coupling as a whole is absent
    // rather than a few nodes of it.
    if (m.sector_edge_pairs.empty())
        return fail("invalid solve mesh: " + sector + " but has no sector_edge_pairs: the " + u(edge_nodes) +
                    " nodes on its radial edges are unpaired (" + node_list(unpaired) + ")" + rule);
    return fail("invalid solve mesh: " + sector + " but its sector_edge_pairs leave " + u(unpaired.size()) +
                " of the " + u(edge_nodes) + " nodes on its radial edges unpaired (" + node_list(unpaired) + ")" +
                rule);
}

// The winding is laid out slot by slot from the slot count: a stator of
// another count would take each slot's current in the wrong place.
Status check_slots(const motor::MotorConfig& config, const mesh::TriMesh& m) {
    const size_t held = mesh::stator_slot_count(m);
    if (held == 0) return {};  // no slots to count (an unslotted stator)
    const uint32_t s = config.stator.slot_count;
    const uint32_t p = config.rotor.pole_count;
    const uint32_t npp = m.info.n_pole_pitches;
    // The division is exact because check_sector_exists has already passed: 48 slots and 8 poles
    // put 2 * 48 / 8 = 12 slots in a sector of two pole pitches.
    const uint64_t expected = static_cast<uint64_t>(npp) * s / p;
    if (held == expected) return {};
    if (npp == p)
        return fail("stator.slot_count is " + u(s) + " but the mesh's stator holds " + u(held) +
                    " slots; they must agree");
    std::string whole;
    // Scales the count found up to the full circle only when that comes out whole: 9 slots in 2 of
    // 8 pole pitches are reported as 36 in the whole machine.
    if (static_cast<uint64_t>(held) * p % npp == 0) whole = " (" + u(held * p / npp) + " in the whole machine)";
    return fail("stator.slot_count is " + u(s) + ", which puts " + u(expected) + " slots in the mesh's " + u(npp) +
                " of " + u(p) + " pole pitches, but its stator holds " + u(held) + whole + "; they must agree");
}

}  // namespace

// The first failure is returned, so the order decides what the user reads. Poles come first
// because a wrong pole count would also upset the sector and slot arithmetic. The sector check
// must precede the slot check, whose expected count is a whole number only for a sector that can
// exist. The edge check relies on the span that the pole check has compared with the
// configuration.
Status check_mesh_describes_machine(const motor::MotorConfig& config, const mesh::TriMesh& mesh) {
    STROVANE_TRY_VOID(check_poles(config, mesh.info));
    STROVANE_TRY_VOID(check_sector_exists(config, mesh.info.n_pole_pitches));
    STROVANE_TRY_VOID(check_sector_edge_pairs(mesh));
    return check_slots(config, mesh);
}

}  // namespace strovane::solve::mesh_metadata
