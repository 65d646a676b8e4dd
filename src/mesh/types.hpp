#pragma once
// Triangle mesh of a motor (millimetres, from a solve mesh artifact) or of the
// thermal input (metres), its header and the region kind of each triangle.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/error.hpp"

namespace strovane::json {
class Reader;
}

namespace strovane::mesh {

// Which mesher made the mesh.
enum class MeshSource : uint8_t { Unknown = 0, Native = 1, Gmsh = 2 };

// Region kind of a triangle; the value is the one-byte tag.
enum class Region : uint8_t {
    RotorCore = 0,
    Magnet = 1,
    Airgap = 2,
    StatorTooth = 3,
    StatorYoke = 4,
    SlotWinding = 5,
    FluxBarrier = 6,
    MagnetPocketAir = 7,
};
inline constexpr size_t kRegionCount = 8;

// Variant name ("RotorCore" ... "MagnetPocketAir"): the debug text and the document spelling.
std::string_view region_debug_name(Region r);
// Document spelling of a mesh source: "unknown", "native", "gmsh".
std::string_view mesh_source_spelling(MeshSource s);
// All spellings, indexed by the enumeration value.
const std::vector<std::string_view>& region_spellings();
const std::vector<std::string_view>& mesh_source_spellings();

using Point = std::array<double, 2>;
using Triangle = std::array<uint64_t, 3>;
using NodePair = std::array<uint64_t, 2>;

struct MeshInfo {
    uint64_t num_nodes = 0;
    uint64_t num_triangles = 0;
    double pole_pitch_deg = 0.0;
    uint32_t n_pole_pitches = 0;
    double total_span_deg = 0.0;
    uint64_t angular_divisions = 0;
    uint64_t radial_rings = 0;
    std::string mesh_density;
    std::vector<std::string> radial_layers;
    std::optional<double> airgap_inner_radius_mm;
    std::optional<double> airgap_outer_radius_mm;
    std::optional<MeshSource> mesh_source;
    double magnet_outer_radius_mm = 0.0;
    double magnet_embrace = 1.0;
    double stator_inner_radius_mm = 0.0;
    double stator_slot_outer_radius_mm = 0.0;
    double stator_outer_radius_mm = 0.0;
};

struct TriMesh {
    std::vector<Point> nodes;
    std::vector<Triangle> triangles;
    std::vector<Region> regions;  // one per triangle
    std::vector<uint64_t> boundary_nodes;
    std::vector<NodePair> sector_edge_pairs;
    MeshInfo info;
};

enum class AirgapBandSource { FromMesh, FromMagnetOuterFallback };

// Air-gap band of a mesh: 0 < inner_radius_mm < outer_radius_mm, both finite.
struct AirgapBand {
    double inner_radius_mm = 0.0;
    double outer_radius_mm = 0.0;
    AirgapBandSource source = AirgapBandSource::FromMesh;
};
// "AirgapBand { inner_radius_mm: 20.0, outer_radius_mm: 21.25, source: FromMesh }"
std::string debug_text(const AirgapBand& band);
std::string_view airgap_band_source_name(AirgapBandSource s);

// Readers (object or array form; JSON types checked, values not).
Result<void, json::Error> read_into(json::Reader& r, TriMesh& out);
Result<void, json::Error> read_into(json::Reader& r, MeshInfo& out);
Result<void, json::Error> read_into(json::Reader& r, Region& out);
Result<void, json::Error> read_into(json::Reader& r, MeshSource& out);
Result<TriMesh, json::Error> read_tri_mesh(json::Reader& r);

}  // namespace strovane::mesh
