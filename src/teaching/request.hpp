#pragma once
// The teaching request: one JSON document naming a built-in fixture and the
// few knobs it exposes. Every key is optional; texts are kept as written and
// normalised where they are used (the run and the mesher).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/members.hpp"
#include "json/reader.hpp"

namespace strovane::teaching {

// An imported triangle mesh given in millimetres.
struct TeachingMeshInput {
    std::vector<std::array<double, 2>> nodes_mm;
    std::vector<std::array<uint64_t, 3>> triangles;
    std::vector<uint64_t> boundary_nodes;
    std::string source_detail;
    bool corner_refinement = false;
};

std::string default_steel_shape();
std::string default_mesh_density();
std::vector<int8_t> default_capstone_magnet_orientations();

struct TeachingRequest {
    std::string fixture = "follow_flux";
    bool steel_return = false;
    std::string steel_shape = default_steel_shape();
    double steel_center_x_mm = 28.0;
    double steel_center_y_mm = 0.0;
    double magnet_center_x_mm = 0.0;
    double magnet_center_y_mm = 0.0;
    double magnet_angle_deg = 0.0;
    bool magnet2_enabled = false;
    double magnet2_center_x_mm = 44.0;
    double magnet2_center_y_mm = 0.0;
    double magnet2_angle_deg = 0.0;
    double steel_angle_deg = 0.0;
    double wire_current_a = 0.0;
    std::vector<int8_t> capstone_magnet_orientations = default_capstone_magnet_orientations();
    double capstone_winding_spacing_mm = 18.0;
    std::string mesh_density = default_mesh_density();
    std::optional<TeachingMeshInput> imported_mesh;
    bool solve = true;
};

// Reads the whole text (an object or an array in declaration order) or
// returns the reader's error with line and column.
json::JResult<TeachingRequest> read_teaching_request_document(std::string_view text);

// The members of a request that neither the request nor its imported mesh
// declares (the reader skips them), by dotted path, each with the declared
// key it most likely misspells. For a text the reader has accepted.
std::vector<json::UnknownMember> unknown_request_members(std::string_view text);

}  // namespace strovane::teaching
