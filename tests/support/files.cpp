/*
 * Loads test inputs from disk and turns example documents into typed values. The typed loaders
 * read text through read_example, and read_file reports no error of its own, so they check the
 * reader's result and throw with the document's name and message.
 */
#include "support/files.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace strovane::testing {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string& examples_dir() {
    static const std::string dir = std::string(STROVANE_SOURCE_DIR) + "/schemas/v1/examples/";
    return dir;
}

std::string read_example(std::string_view name) { return read_file(examples_dir() + std::string(name)); }

motor::MotorConfig example_motor_config() {
    auto c = motor::read_motor_config_document(read_example("spm_4p12s_drone.json"));
    if (!c.ok()) throw std::runtime_error("spm_4p12s_drone.json: " + c.error().message);
    return std::move(c).value();
}

solve::types::SolveMeshArtifact example_artifact(std::string_view name) {
    auto art = solve::types::read_solve_mesh_artifact_document(read_example(name));
    if (!art.ok()) throw std::runtime_error(std::string(name) + ": " + art.error().message);
    return std::move(art).value();
}

mesh::TriMesh example_mesh_in_metres(std::string_view name) {
    mesh::TriMesh m = example_artifact(name).mesh;
    // Only node coordinates are scaled: 30 mm becomes 0.03, while lengths held in the mesh's info
    // stay in millimetres.
    for (auto& p : m.nodes) p = {p[0] * 0.001, p[1] * 0.001};
    return m;
}

}  // namespace strovane::testing
