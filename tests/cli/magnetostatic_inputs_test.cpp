// Magnetostatic mode through the binary, up to the runner: configuration
// reading and validation, preconditioner export, artifact reading, the
// loading line, and the single-angle solve report of a valid artifact.
#include <gtest/gtest.h>

#include <string>

#include "process.hpp"

namespace strovane {
namespace {

using testing::run_strovane;
using testing::RunResult;
using testing::TempDir;

const std::string kExamples = testing::examples_dir();

const std::string kConfig = R"({"schema_version": "1.0", "topology": "SPM",
  "stator": {"OD_mm": 60, "ID_mm": 34, "slot_count": 12, "stack_length_mm": 20, "slot_opening_mm": 2,
             "tooth_width_mm": 4.5, "yoke_thickness_mm": 4, "note": "ignored"},
  "rotor": {"OD_mm": 29, "magnet_thickness_mm": 1.5, "magnet_width_mm": 20, "pole_count": 4},
  "winding": {"type": "distributed", "turns_per_coil": 20, "layers": 1, "parallel_paths": 1},
  "materials": ["M350-50A", "M350-50A", "N42", "copper"],
  "solve_params": {"linear_solver_preconditioner": " Jacobi "}})";

const std::string kArtifact = R"({"mesh": {"nodes": [[16.5, 0], [30, 0], [0, 30]], "triangles": [[0, 1, 2]],
  "regions": ["Airgap"], "boundary_nodes": [1, 2], "sector_edge_pairs": [],
  "info": {"num_nodes": 3, "num_triangles": 1, "pole_pitch_deg": 90, "n_pole_pitches": 4, "total_span_deg": 360,
           "angular_divisions": 4, "radial_rings": 1, "mesh_density": "normal", "radial_layers": [],
           "magnet_outer_radius_mm": 16, "stator_inner_radius_mm": 17, "stator_slot_outer_radius_mm": 26,
           "stator_outer_radius_mm": 30}}})";

std::string replace(std::string s, const std::string& what, const std::string& with) {
    auto i = s.find(what);
    if (i != std::string::npos) s.replace(i, what.size(), with);
    return s;
}

RunResult run(const TempDir& dir, std::vector<std::string> args) {
    return run_strovane({std::move(args), {}, dir.path()});
}

}  // namespace

TEST(MagnetostaticInputs, ReadValidateExportLoad) {
    TempDir dir;
    dir.write("cfg.json", kConfig);
    dir.write("mesh.json", kArtifact);
    const std::string export_line = "strovane: pcg_preconditioner=jacobi\n";
    const std::string loading = "strovane: loading cfg.json (SPM)\n";
    struct Case {
        std::string config;
        std::vector<std::string> extra;
        std::string err;  // whole standard error
    };
    const Case cases[] = {
        // Without an artifact the run ends with the single-angle solve's message after the loading line.
        {kConfig, {},
         export_line + loading +
             "Error: \"native mesh generation has been removed from strovane; generate a solve mesh artifact "
             "with the backend Gmsh mesh preview and pass it with --mesh-input or --batch-input\"\n"},
        // Validation comes before the export: no preconditioner line.
        {replace(kConfig, "\"OD_mm\": 60", "\"OD_mm\": 0"), {},
         "Error: \"stator.OD_mm must be a finite positive number, got 0\"\n"},
        {replace(kConfig, "\"layers\": 1", "\"layers\": 0"), {}, "Error: \"winding.layers must be at least 1\"\n"},
        // Reader errors carry their position and come before everything else.
        {replace(kConfig, ", \"yoke_thickness_mm\": 4", ""), {},
         "Error: Error(\"missing field `yoke_thickness_mm`\", line: 3, column: 54)\n"},
        {kConfig + " {}", {}, "Error: Error(\"trailing characters\", line: 7, column: 65)\n"},
        // Artifact errors come after the export and before the loading line.
        {kConfig, {"--mesh-input", "missing.json"},
         export_line + "Error: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }\n"},
    };
    for (const auto& k : cases) {
        dir.write("cfg.json", k.config);
        std::vector<std::string> args{"cfg.json"};
        args.insert(args.end(), k.extra.begin(), k.extra.end());
        RunResult r = run(dir, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, k.err) << ::testing::PrintToString(args);
    }

    // A valid artifact: the single-angle solve writes its report on standard output.
    dir.write("cfg.json", kConfig);
    RunResult solved = run(dir, {"cfg.json", "--mesh-input", "mesh.json"});
    EXPECT_EQ(solved.status, 0) << solved.err;
    EXPECT_NE(solved.out.find("\"talvex_schema_kind\": \"solve_report\",\n"), std::string::npos);
    EXPECT_EQ(solved.err.rfind(export_line + loading, 0), 0u) << solved.err;
    EXPECT_NE(solved.err.find("strovane: mesh 3 nodes, 1 triangles, 4 pole pitches, rotor_angle=0.000deg mech\n"),
              std::string::npos);

    dir.write("bad_mesh.json", replace(kArtifact, "\"regions\": [\"Airgap\"]",
                                       "\"regions\": [\"Airgap\"], \"regions\": [\"Airgap\"]"));
    RunResult dup = run(dir, {"cfg.json", "--mesh-input", "bad_mesh.json"});
    EXPECT_EQ(dup.err, export_line + "Error: Error(\"duplicate field `regions`\", line: 2, column: 34)\n");
    // Metadata and band errors come after the loading line.
    dir.write("bad_mesh.json", replace(kArtifact, "[[0, 1, 2]]", "[[0, 1, 3]]"));
    EXPECT_EQ(run(dir, {"cfg.json", "--mesh-input", "bad_mesh.json"}).err,
              export_line + loading +
                  "Error: \"invalid solve mesh: triangle 0 references node 3, but the mesh has 3 nodes\"\n");
    dir.write("bad_mesh.json", replace(kArtifact, "\"n_pole_pitches\": 4", "\"n_pole_pitches\": 0"));
    EXPECT_EQ(run(dir, {"cfg.json", "--mesh-input", "bad_mesh.json"}).err,
              export_line + loading + "Error: \"invalid solve mesh: mesh info n_pole_pitches must be at least 1, got 0\"\n");
    dir.write("bad_mesh.json", replace(kArtifact, "\"mesh\": {", R"("physics_contract": {"version": "v1"}, "mesh": {)"));
    EXPECT_EQ(run(dir, {"cfg.json", "--mesh-input", "bad_mesh.json"}).err,
              export_line + loading +
                  "Error: \"unsupported imported physics contract version 'v1'; expected strovane_imported_physics/v0\"\n");
    dir.write("bad_mesh.json", replace(kArtifact, "\"stator_inner_radius_mm\": 17", "\"stator_inner_radius_mm\": 16"));
    EXPECT_EQ(run(dir, {"cfg.json", "--mesh-input", "bad_mesh.json"}).err,
              export_line + loading + "Error: \"mesh info does not define a valid airgap band\"\n");
    dir.write("bad_mesh.json", replace(kArtifact, "\"Airgap\"", "\"airgap\""));
    RunResult variant = run(dir, {"cfg.json", "--mesh-input", "bad_mesh.json"});
    EXPECT_NE(variant.err.find("Error: Error(\"unknown variant `airgap`"), std::string::npos) << variant.err;
    EXPECT_EQ(variant.err.find("strovane: loading"), std::string::npos);
}

TEST(MagnetostaticInputs, DefaultExampleAndCommittedMeshes) {
    // With no arguments the default configuration is read from the working directory.
    RunResult def = run_strovane({{}, {}, std::string(STROVANE_SOURCE_DIR)});
    EXPECT_EQ(def.status, 1);
    EXPECT_EQ(def.err.rfind("strovane: loading schemas/v1/examples/spm_4p12s_drone.json (spm)\nError: \"native mesh", 0),
              0u)
        << def.err;
    // Every committed mesh solves (the saturable Picard path needs about 40
    // iterations on them) and ends with the peak-B and torque line.
    for (const char* mesh : {"spm_4p12s_drone_mesh_full.json", "spm_4p12s_drone_mesh_sector.json",
                             "spm_4p12s_drone_mesh_full_contract.json"}) {
        RunResult r = run_strovane({{kExamples + "spm_4p12s_drone.json", "--mesh-input", kExamples + mesh},
                                    {{"STROVANE_NONLINEAR_MAX_ITER", "100"}},
                                    std::string()});
        EXPECT_EQ(r.status, 0) << mesh << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("strovane: loading " + kExamples + "spm_4p12s_drone.json (spm)\n", 0), 0u);
        EXPECT_NE(r.err.find("\nstrovane: peak B airgap="), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("\"solver_method\": \"sparse_pcg_jacobi+picard\""), std::string::npos);
    }
}
}  // namespace strovane
