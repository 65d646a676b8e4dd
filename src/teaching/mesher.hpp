#pragma once
// Structured teaching mesher: a grid of right triangles (or an imported
// mesh) whose triangles are classified by their centroids against the
// fixture's shapes.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "materials/props.hpp"
#include "mesh/types.hpp"
#include "teaching/request.hpp"

namespace strovane::teaching {

struct TeachingMesh {
    mesh::TriMesh mesh;  // metres
    std::vector<materials::MaterialProps> materials;
    std::vector<double> current_density_a_per_m2;
    std::vector<std::string> region_names;
};

// The request's values the classification reads (fixture and shape normalised).
struct FixtureParams {
    std::string fixture;
    bool steel_return = false;
    double steel_center_x_mm = 0.0;
    double steel_center_y_mm = 0.0;
    double magnet_center_x_mm = 0.0;
    double magnet_center_y_mm = 0.0;
    double magnet_angle_deg = 0.0;
    double magnet2_center_x_mm = 0.0;
    double magnet2_center_y_mm = 0.0;
    double magnet2_angle_deg = 0.0;
    std::string steel_shape;
    bool magnet2_enabled = false;
    double steel_angle_deg = 0.0;
    double wire_current_a = 0.0;
    std::vector<int8_t> capstone_magnet_orientations;
    double capstone_winding_spacing_mm = 18.0;
};

enum class ElementClass { Air, Coil, Magnet, UnmagnetisedMagnet, ElectricalSteel, SteelObject };

struct Classified {
    ElementClass cls = ElementClass::Air;
    std::string_view name = "air";
    double current_density = 0.0;   // A/m^2, coils only
    double magnet_angle_rad = 0.0;  // magnetised magnets only
};

// Class of the triangle whose centroid is (cx, cy) mm, by the fixture's
// ordered rules and the shared tail.
Classified classify_teaching_element(const FixtureParams& p, double cx, double cy);

// Element size h in mm from the density text, or the unknown-density message.
Result<double> teaching_element_size_mm(std::string_view density);

// The fixture values of a request, with the fixture name and steel shape as
// given (normalised by the caller).
FixtureParams fixture_params(const TeachingRequest& q, std::string_view fixture, std::string_view steel_shape);

// The grid (or the imported mesh) of a fixture, its triangles classified.
Result<TeachingMesh> build_follow_flux_mesh(const FixtureParams& p, std::string_view mesh_density,
                                            const std::optional<TeachingMeshInput>& imported_mesh);

std::vector<mesh::Point> nodes_mm_to_m(const std::vector<std::array<double, 2>>& nodes_mm);
std::vector<std::array<double, 2>> nodes_m_to_mm(const std::vector<mesh::Point>& nodes_m);

}  // namespace strovane::teaching
