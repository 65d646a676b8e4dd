/*
 * Pins down how a mesh artifact is accepted or refused before a solve, by comparing whole message
 * texts. The two table-driven validation tests start from a strip that passes, let a case damage
 * it, and compare the text from error_of, which is "ok" when nothing is wrong. A result carries
 * one error, so a case with several faults also fixes the order of the checks. The remaining tests
 * cover the current density found for an element, the choice of airgap radii, and the wording of
 * errors built directly. The density test changes one artifact step by step, so its statements
 * depend on their order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "solve/problem/mesh_metadata.hpp"

using namespace strovane;
using mesh::Region;
using solve::mesh_metadata::MeshMetadataError;
using solve::types::ImportedPhysicsContract;
using solve::types::ImportedPhysicsRegion;
using solve::types::SolveMeshArtifact;

namespace {

// A strip of n_tri triangles over n_tri + 2 nodes, all tagged `tag`.
SolveMeshArtifact strip(size_t n_tri, Region tag = Region::Airgap) {
    SolveMeshArtifact a;
    // Integer division pairs the nodes into columns: nodes 0 to 3 lie at (0,0), (0,1), (1,0) and
    // (1,1). No coordinate is infinite or NaN, so a case has to put a bad one in itself.
    for (size_t i = 0; i < n_tri + 2; ++i) a.mesh.nodes.push_back({double(i / 2), double(i % 2)});
    // Neighbouring triangles share two nodes. The last triangle, n_tri - 1, ends at node n_tri +
    // 1, the last of the n_tri + 2 nodes, so all indices are in range and none repeats within a
    // triangle.
    for (uint64_t t = 0; t < n_tri; ++t) a.mesh.triangles.push_back({t, t + 1, t + 2});
    a.mesh.regions.assign(n_tri, tag);
    // Nodes 0 and 1 exist for any triangle count, and remain when a case cuts the mesh down to two
    // nodes.
    a.mesh.boundary_nodes = {0, 1};
    // Validation refuses a count of zero, so the strip has to set one for the unchanged case to
    // pass.
    a.mesh.info.n_pole_pitches = 4;
    a.mesh.info.magnet_outer_radius_mm = 16.0;
    a.mesh.info.stator_inner_radius_mm = 17.0;
    return a;
}

// The smallest contract that passes: the accepted version with no units, boundary policy or
// regions added. With no regions listed, the artifact needs no element_region_ids either.
ImportedPhysicsContract contract() {
    ImportedPhysicsContract c;
    c.version = "strovane_imported_physics/v0";
    return c;
}

// The kind is free text, not a mesh::Region, so a case can give one that names no region, such as
// "slotwinding". Leaving j out gives a region without a current density.
ImportedPhysicsRegion region(std::string id, std::string kind, std::optional<double> j = std::nullopt) {
    ImportedPhysicsRegion r;
    r.id = std::move(id);
    r.kind = std::move(kind);
    r.material = "air";
    r.current_density_a_per_m2 = j;
    return r;
}

// Folds success and failure into one string, so a table row needs a single expected text for both
// outcomes.
std::string error_of(const SolveMeshArtifact& a) {
    auto r = solve::mesh_metadata::validate_mesh_metadata(a);
    return r.ok() ? std::string("ok") : r.error().display();
}

// Lets a case write units as a braced list. The values are json::Value, so a member can also be of
// the wrong type, such as a number for a length unit.
json::Value object(std::initializer_list<std::pair<const std::string, json::Value>> members) {
    return json::Value(json::Object(members));
}

}  // namespace

TEST(MeshMetadata, MeshChecksInOrder) {
    using Mutation = std::function<void(SolveMeshArtifact&)>;
    struct Case {
        size_t triangles;
        Mutation mutate;
        const char* message;
    };
    // Captured by value in the lambdas that use it.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {1, [](SolveMeshArtifact&) {}, "ok"},
        {1,
         [](SolveMeshArtifact& a) {
             // The triangles go as well, so the mesh breaks both minimum counts, and the expected
             // text shows that the node count is tested first.
             a.mesh.nodes.resize(2);
             a.mesh.triangles.clear();
             a.mesh.regions.clear();
         },
         "invalid solve mesh: mesh must contain at least three nodes"},
        {1,
         [](SolveMeshArtifact& a) {
             // The three nodes stay, so the node count passes and the triangle count is what
             // fails.
             a.mesh.triangles.clear();
             a.mesh.regions.clear();
         },
         "invalid solve mesh: mesh must contain at least one triangle"},
        // Node checks come before every triangle check.
        {2,
         [nan](SolveMeshArtifact& a) {
             a.mesh.nodes[3][1] = nan;
             // Repeats node 0, which would be the reported fault if triangles were looked at
             // before nodes.
             a.mesh.triangles[0] = {0, 0, 1};
         },
         "invalid solve mesh: node 3 has a non-finite coordinate"},
        {2, [](SolveMeshArtifact& a) { a.mesh.nodes[0][0] = -std::numeric_limits<double>::infinity(); },
         "invalid solve mesh: node 0 has a non-finite coordinate"},
        // Triangle 0 out of range reported before triangle 1's repeat.
        {2,
         [](SolveMeshArtifact& a) {
             // Two triangles have nodes 0 to 3, so 4 is the smallest index out of range: the bound
             // itself is refused.
             a.mesh.triangles[0] = {0, 1, 4};
             a.mesh.triangles[1] = {1, 1, 2};
         },
         "invalid solve mesh: triangle 0 references node 4, but the mesh has 4 nodes"},
        // Range test of a triangle before its repeat test.
        {98,
         [](SolveMeshArtifact& a) {
             // One triangle with both faults: 98 triangles have 100 nodes, so 9999 is out of
             // range, and node 4 appears twice.
             a.mesh.triangles[3] = {4, 9999, 4};
         },
         "invalid solve mesh: triangle 3 references node 9999, but the mesh has 100 nodes"},
        {2,
         [](SolveMeshArtifact& a) {
             // The repeat is between the first and third corners, which a test of neighbouring
             // corners alone would miss.
             a.mesh.triangles[1] = {2, 3, 2};
         },
         "invalid solve mesh: triangle 1 repeats a node index"},
        // Lists checked in blocks on the pool: the lowest fault of several
        // blocks is the one reported.
        {300000,
         [nan](SolveMeshArtifact& a) {
             // The higher node is bad in its first coordinate and the lower one in its second, so
             // the node index decides, not the coordinate. Triangle 5 has a far lower index than
             // either node, yet still waits for the node checks.
             a.mesh.nodes[250001][0] = nan;
             a.mesh.nodes[200003][1] = nan;
             a.mesh.triangles[5] = {5, 5, 6};
         },
         "invalid solve mesh: node 200003 has a non-finite coordinate"},
        {300000,
         [](SolveMeshArtifact& a) {
             // The faults differ in kind: testing all ranges before all repeats would report
             // triangle 280000. The lower triangle wins, so both tests belong to the same pass
             // over the triangles.
             a.mesh.triangles[280000] = {0, 1, 400000};
             a.mesh.triangles[150001] = {7, 8, 7};
         },
         "invalid solve mesh: triangle 150001 repeats a node index"},
        {2,
         [](SolveMeshArtifact& a) {
             // Node 3 is the last valid one and passes; the entry number in the message counts
             // from zero.
             a.mesh.boundary_nodes = {0, 3, 17};
         },
         "invalid solve mesh: boundary_nodes entry 2 references node 17, but the mesh has 4 nodes"},
        {2,
         [](SolveMeshArtifact& a) {
             // The bad index is the second of its pair, so both ends are checked. The message
             // gives the position of the pair in the list.
             a.mesh.sector_edge_pairs = {{0, 1}, {2, 4}};
         },
         "invalid solve mesh: sector_edge_pairs entry 1 references node 4, but the mesh has 4 nodes"},
        {2, [](SolveMeshArtifact& a) { a.mesh.info.n_pole_pitches = 0; },
         "invalid solve mesh: mesh info n_pole_pitches must be at least 1, got 0"},
        {200, [](SolveMeshArtifact& a) { a.mesh.regions.pop_back(); },
         "mesh metadata field 'regions' has 199 entries but mesh has 200 triangles"},
        {2,
         [](SolveMeshArtifact& a) {
             // A list that is too long is refused just as a short one is: the lengths must be
             // equal.
             a.element_region_ids = std::vector<std::string>{"a", "b", "c"};
         },
         "mesh metadata field 'element_region_ids' has 3 entries but mesh has 2 triangles"},
        {2, [](SolveMeshArtifact& a) { a.element_magnetization = std::vector<double>{}; },
         "mesh metadata field 'element_magnetization' has 0 entries but mesh has 2 triangles"},
        {2, [](SolveMeshArtifact& a) { a.element_current_density_a_per_m2 = std::vector<double>{1.0}; },
         "mesh metadata field 'element_current_density_a_per_m2' has 1 entries but mesh has 2 triangles"},
        // Without a contract the ids are not looked at.
        {2,
         [](SolveMeshArtifact& a) {
             a.element_region_ids = std::vector<std::string>{"x", "y"};
         },
         "ok"},
        // Header fields other than n_pole_pitches are not compared with the lists.
        {2,
         [](SolveMeshArtifact& a) {
             a.mesh.info.num_nodes = 7;
             // An empty boundary list passes: its entries are checked, but none is required.
             a.mesh.boundary_nodes.clear();
         },
         "ok"},
    };
    for (const auto& k : cases) {
        // A new strip for each case keeps one case's damage out of the next.
        SolveMeshArtifact a = strip(k.triangles);
        k.mutate(a);
        EXPECT_EQ(error_of(a), k.message);
    }
}

// Cases may change the contract, the artifact or both, starting from 120 Airgap triangles and a
// contract that passes unchanged.
TEST(MeshMetadata, ContractGates) {
    using Mutation = std::function<void(ImportedPhysicsContract&, SolveMeshArtifact&)>;
    struct Case {
        Mutation mutate;
        const char* message;
    };
    const Case cases[] = {
        {[](ImportedPhysicsContract&, SolveMeshArtifact&) {}, "ok"},
        {[](ImportedPhysicsContract& c, SolveMeshArtifact&) { c.version = "strovane_imported_physics/v1"; },
         "unsupported imported physics contract version 'strovane_imported_physics/v1'; expected "
         "strovane_imported_physics/v0"},
        {[](ImportedPhysicsContract& c, SolveMeshArtifact&) { c.version = "strovane_imported_physics/v0 "; },
         "unsupported imported physics contract version 'strovane_imported_physics/v0 '; expected "
         "strovane_imported_physics/v0"},
        {[](ImportedPhysicsContract& c, SolveMeshArtifact&) {
             // Both units are wrong, and length is reported before angle.
             c.units = object({{"length", "m"}, {"angle", "rad"}});
         },
         "unsupported imported physics contract units.length='m'; expected 'mm'"},
        {[](ImportedPhysicsContract& c, SolveMeshArtifact&) {
             // A length that is not a string is passed over instead of refused, so the wrong angle
             // is what gets reported.
             c.units = object({{"length", 1}, {"angle", "rad"}});
         },
         "unsupported imported physics contract units.angle='rad'; expected 'deg'"},
        {[](ImportedPhysicsContract& c, SolveMeshArtifact&) {
             // Both are wrong again: current_density is reported before magnetization_angle.
             c.units = object({{"current_density", "A/m2"}, {"magnetization_angle", "rad"}});
         },
         "unsupported imported physics contract units.current_density='A/m2'; expected 'A_per_m2'"},
        {[](ImportedPhysicsContract& c, SolveMeshArtifact&) {
             // Units that are left out are accepted, so this one is reached with the other three
             // missing.
             c.units = object({{"magnetization_angle", "rad"}});
         },
         "unsupported imported physics contract units.magnetization_angle='rad'; expected 'deg'"},
        {[](ImportedPhysicsContract& c, SolveMeshArtifact&) {
             // These are the four accepted spellings. A further key such as time is ignored, and
             // so are units that are not an object, as the next two cases show.
             c.units = object({{"length", "mm"},
                               {"angle", "deg"},
                               {"current_density", "A_per_m2"},
                               {"magnetization_angle", "deg"},
                               {"time", "s"}});
         },
         "ok"},
        {[](ImportedPhysicsContract& c, SolveMeshArtifact&) { c.units = json::Value("m"); }, "ok"},
        {[](ImportedPhysicsContract& c, SolveMeshArtifact&) { c.units = json::Value(json::Array{"m"}); }, "ok"},
        {[](ImportedPhysicsContract& c, SolveMeshArtifact&) {
             // The outer boundary stays as a new policy has it, which passes, so the sector edges
             // are reached.
             c.boundary_policy.emplace();
             c.boundary_policy->sector_edges = "periodic";
         },
         "unsupported imported physics contract boundary_policy.sector_edges='periodic'"},
        {[](ImportedPhysicsContract& c, SolveMeshArtifact&) {
             // With both entries refused, the outer boundary is reported first.
             c.boundary_policy.emplace();
             c.boundary_policy->outer_boundary = "neumann";
             c.boundary_policy->sector_edges = "periodic";
         },
         "unsupported imported physics contract boundary_policy.outer_boundary='neumann'"},
        {[](ImportedPhysicsContract& c, SolveMeshArtifact&) {
             c.boundary_policy.emplace();
             c.boundary_policy->outer_boundary = "dirichlet_az_zero";
             c.boundary_policy->sector_edges = "none";
         },
         "ok"},
        {[](ImportedPhysicsContract& c, SolveMeshArtifact&) { c.regions.push_back(region("a", "Airgap")); },
         "mesh metadata missing element_region_ids for imported physics contract; expected 120 entries"},
        {[](ImportedPhysicsContract&, SolveMeshArtifact& a) {
             // The contract lists no regions, but ids that are present are still looked up, so the
             // first element already fails.
             a.element_region_ids = std::vector<std::string>(120, "x");
         },
         "mesh metadata references unknown region id 'x' for element 0"},
        {[](ImportedPhysicsContract& c, SolveMeshArtifact& a) {
             c.regions = {region("air", "Airgap"), region("s1", "StatorYoke"), region("w", "slotwinding")};
             a.element_region_ids = std::vector<std::string>(120, "air");
             // Element 5 is StatorTooth in the mesh while its region s1 says StatorYoke. The odd
             // kind of region w does not get in the way, because no element refers to it.
             a.mesh.regions[5] = Region::StatorTooth;
             (*a.element_region_ids)[5] = "s1";
         },
         "mesh metadata region kind mismatch for element 5 region 's1': contract=StatorYoke, mesh=StatorTooth"},
        // A region no triangle refers to may have any kind.
        {[](ImportedPhysicsContract& c, SolveMeshArtifact& a) {
             c.regions = {region("air", "Airgap"), region("w", "slotwinding")};
             a.element_region_ids = std::vector<std::string>(120, "air");
         },
         "ok"},
        {[](ImportedPhysicsContract& c, SolveMeshArtifact& a) {
             c.regions = {region("air", "Airgap")};
             // Only the last element will get an unknown id, so the lookup has to run to the end
             // of the list.
             a.element_region_ids = std::vector<std::string>(120, "air");
             (*a.element_region_ids)[119] = "nope";
         },
         "mesh metadata references unknown region id 'nope' for element 119"},
    };
    for (const auto& k : cases) {
        SolveMeshArtifact a = strip(120);
        ImportedPhysicsContract c = contract();
        k.mutate(c, a);
        // The contract goes in after the mutation, so a case must change c: anything it wrote to
        // a.physics_contract would be overwritten here.
        a.physics_contract = c;
        EXPECT_EQ(error_of(a), k.message);
    }
}

// When an id is listed twice, validation compares the kind of the last entry, while the density
// lookup uses the first.
TEST(MeshMetadata, DuplicateRegionIdsLastForKindFirstForDensity) {
    SolveMeshArtifact a = strip(3, Region::SlotWinding);
    ImportedPhysicsContract c = contract();
    // The two w1 entries differ in kind and density, so the results tell which one was used: the
    // first is Airgap with 1e6, the last SlotWinding with 2e6.
    c.regions = {region("w1", "Airgap", 1e6), region("w1", "SlotWinding", 2e6), region("w2", "SlotWinding", 4e6),
                 region("w3", "SlotWinding", std::numeric_limits<double>::infinity())};
    a.physics_contract = c;
    a.element_region_ids = std::vector<std::string>{"w1", "w2", "w3"};
    // Element 0 is SlotWinding in the mesh, so this passes only if the last w1 is compared; the
    // first would be a kind mismatch. The infinite density of w3 is no validation error either.
    EXPECT_EQ(error_of(a), "ok");
    using solve::mesh_metadata::current_density_for_element;
    // Using the last w1 would give 2e6 here.
    EXPECT_EQ(current_density_for_element(a, 0), std::nullopt);  // first w1 is Airgap
    EXPECT_EQ(current_density_for_element(a, 1), 4e6);
    EXPECT_EQ(current_density_for_element(a, 2), std::nullopt);  // non-finite
    EXPECT_EQ(current_density_for_element(a, 3), std::nullopt);  // beyond every list

    // An explicit finite entry wins whatever the region kind; NaN (a null of
    // the document) or infinity falls through.
    a.mesh.regions[0] = Region::Magnet;
    // One entry for each way through the lookup: a finite value, then NaN and infinity, which hand
    // over to the region of the element.
    a.element_current_density_a_per_m2 =
        std::vector<double>{3e6, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
    EXPECT_EQ(current_density_for_element(a, 0), 3e6);
    EXPECT_EQ(current_density_for_element(a, 1), 4e6);
    // Both sources are infinite for this element, the explicit entry and region w3, so there is no
    // density to give.
    EXPECT_EQ(current_density_for_element(a, 2), std::nullopt);

    // Without the contract, the NaN entry of element 1 has no region to fall back on, and the 4e6
    // found above is gone.
    a.physics_contract.reset();
    EXPECT_EQ(current_density_for_element(a, 1), std::nullopt);
}

// The mesh's own radii are used only as a pair, finite, with the inner above zero and the outer
// larger. Otherwise the magnet outer and stator inner radii stand in, under the same conditions,
// or the result is an error. The pairs are not mixed: with no inner radius and an outer of 21, the
// band is 16 to 17, not 16 to 21.
TEST(MeshMetadata, AirgapBand) {
    using solve::mesh_metadata::airgap_band;
    struct Case {
        std::optional<double> inner, outer;
        double magnet, bore;
        const char* expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {20.0, 21.25, 16.0, 17.0, "AirgapBand { inner_radius_mm: 20.0, outer_radius_mm: 21.25, source: FromMesh }"},
        {20.0, 20.0, 16.0, 17.0,
         "AirgapBand { inner_radius_mm: 16.0, outer_radius_mm: 17.0, source: FromMagnetOuterFallback }"},
        {std::nullopt, 21.0, 16.0, 17.0,
         "AirgapBand { inner_radius_mm: 16.0, outer_radius_mm: 17.0, source: FromMagnetOuterFallback }"},
        {0.0, 21.0, 16.0, 17.5,
         "AirgapBand { inner_radius_mm: 16.0, outer_radius_mm: 17.5, source: FromMagnetOuterFallback }"},
        {20.0, inf, 16.0, 17.0,
         "AirgapBand { inner_radius_mm: 16.0, outer_radius_mm: 17.0, source: FromMagnetOuterFallback }"},
        {20.0, 20.0, 0.0, 17.0, "mesh info does not define a valid airgap band"},
        {std::nullopt, std::nullopt, 17.0, 17.0, "mesh info does not define a valid airgap band"},
        {std::nullopt, std::nullopt, 16.0, inf, "mesh info does not define a valid airgap band"},
        {0.0, 0.0, 0.0, 0.0, "mesh info does not define a valid airgap band"},
    };
    for (const auto& k : cases) {
        mesh::MeshInfo info;
        info.airgap_inner_radius_mm = k.inner;
        info.airgap_outer_radius_mm = k.outer;
        info.magnet_outer_radius_mm = k.magnet;
        info.stator_inner_radius_mm = k.bore;
        auto band = airgap_band(info);
        // The debug text holds both radii and the source, so one comparison also shows which pair
        // was chosen.
        EXPECT_EQ(band.ok() ? mesh::debug_text(*band) : band.error().display(), k.expected);
    }
}

// The errors are built by hand, so this fixes the wording and the order of their fields without
// needing an artifact that causes them.
TEST(MeshMetadata, DisplayTextsOfSolveRaisedVariants) {
    using E = MeshMetadataError;
    EXPECT_EQ(E(E::InvalidCustomMaterial{"steel x"}).display(), "invalid custom material: steel x");
    EXPECT_EQ(E(E::MissingMagnetization{"spm", 12}).display(),
              "mesh metadata missing magnetization for spm magnet element 12");
    // Only the leading word comes from the error; SlotWinding is part of the fixed text.
    EXPECT_EQ(E(E::MissingCurrentDensity{"ipm", 3}).display(),
              "mesh metadata missing current density for ipm SlotWinding element 3");
    EXPECT_EQ(E(E::UnsupportedMaterialKey{"air", Region::Magnet}).display(),
              "unsupported material key 'air' for imported Magnet element");
    EXPECT_EQ(E(E::MissingBakedRotorMotion{}).display(), "imported physics contract missing baked rotor motion state");
    // The requested angle comes first in the error but last in the text, so swapping the two
    // values would show. Angles are printed with six decimals.
    EXPECT_EQ(E(E::StaleRotorAngle{45.0, 30.0}).display(),
              "imported physics contract rotor angle is stale: artifact=30.000000deg, requested=45.000000deg");
    // The expected count, 10, comes before the actual one, 9, while the text names the actual
    // count first.
    EXPECT_EQ(E(E::FieldLengthMismatch{"centroids", 10, 9}).display(),
              "mesh metadata field 'centroids' has 9 entries but mesh has 10 triangles");
}
