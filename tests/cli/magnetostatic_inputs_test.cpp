// Magnetostatic mode through the binary, up to the runner: configuration
// reading and validation, preconditioner export, artifact reading, the
// loading line, and the single-angle solve report of a valid artifact.
#include <gtest/gtest.h>

#include <string>

#include "support/process.hpp"
#include "support/text.hpp"

namespace strovane {
namespace {

using testing::replace_first;
using testing::run_strovane;
using testing::RunResult;
using testing::RunSpec;
using testing::TempDir;

const std::string kExamples = testing::examples_dir();

const std::string kConfig = R"({"schema_version": "1.0", "topology": "SPM",
  "stator": {"OD_mm": 60, "ID_mm": 34, "slot_count": 12, "stack_length_mm": 20, "slot_opening_mm": 2,
             "tooth_width_mm": 4.5, "yoke_thickness_mm": 4},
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
    const std::string no_mesh =
        "strovane: mesh a surface-magnet configuration with tools/mesh/spm_gmsh.py CONFIG -o MESH.json (see "
        "tools/mesh/README.md) and pass --mesh-input MESH.json; tools/mesh/spm_gmsh_batch.py writes a --batch-input "
        "document of meshes at several rotor angles\n"
        "Error: \"native mesh generation has been removed from strovane; generate a solve mesh artifact "
        "with the backend Gmsh mesh preview and pass it with --mesh-input or --batch-input\"\n";
    struct Case {
        std::string config;
        std::vector<std::string> extra;
        std::string err;  // whole standard error
    };
    const Case cases[] = {
        // Without an artifact the run ends with the single-angle solve's message
        // after the loading line, with the line naming the project's mesher before it.
        {kConfig, {}, export_line + loading + no_mesh},
        // Members no record declares are said, by their dotted names, after the
        // reading and before the validation; the run goes on without them.
        {replace_first(
             replace_first(replace_first(kConfig, "\"ID_mm\": 34", "\"ID_mm\": 34, \"note\": \"x\""),
                           "\"solve_params\": {", "\"solve_params\": {\"current_amplitude_convetion\": \"rms\", "),
             "\"topology\"", "\"comment\": {\"by\": \"me\"}, \"topology\""),
         {},
         "strovane: warning: unknown member 'comment' of the motor configuration skipped\n"
         "strovane: warning: unknown member 'stator.note' of the motor configuration skipped\n"
         "strovane: warning: unknown member 'solve_params.current_amplitude_convetion' of the motor configuration "
         "skipped (did you mean 'current_amplitude_convention'?)\n" +
             export_line + loading + no_mesh},
        {replace_first(kConfig, "\"OD_mm\": 60", "\"OD_mm\": 0, \"OD_MM\": 60"),
         {},
         "strovane: warning: unknown member 'stator.OD_MM' of the motor configuration skipped (did you mean "
         "'OD_mm'?)\nError: \"stator.OD_mm must be a finite positive number, got 0\"\n"},
        // Validation comes before the export: no preconditioner line.
        {replace_first(kConfig, "\"OD_mm\": 60", "\"OD_mm\": 0"),
         {},
         "Error: \"stator.OD_mm must be a finite positive number, got 0\"\n"},
        {replace_first(kConfig, "\"layers\": 1", "\"layers\": 0"),
         {},
         "Error: \"winding.layers must be at least 1\"\n"},
        // Reader errors carry their position and come before everything else.
        {replace_first(kConfig, ", \"yoke_thickness_mm\": 4", ""),
         {},
         "strovane: cannot parse the motor configuration 'cfg.json'\n"
         "Error: Error(\"missing field `yoke_thickness_mm`\", line: 3, column: 35)\n"},
        {kConfig + " {}",
         {},
         "strovane: cannot parse the motor configuration 'cfg.json'\n"
         "Error: Error(\"trailing characters\", line: 7, column: 65)\n"},
        // Artifact and batch errors come after the export and before the loading
        // line, named by their role and option.
        {kConfig,
         {"--mesh-input", "missing.json"},
         export_line + "strovane: cannot read the solve mesh artifact 'missing.json' (--mesh-input)\n" +
             "Error: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }\n"},
        {kConfig,
         {"--batch-input", "cfg.json"},
         export_line + "strovane: cannot parse the mesh batch 'cfg.json' (--batch-input)\n" +
             "Error: Error(\"missing field `jobs`\", line: 7, column: 63)\n"},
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

    // A valid artifact reaches the single-angle solve; its one triangle gives
    // no torque band, so the run ends with the torque methods' reasons.
    dir.write("cfg.json", kConfig);
    RunResult solved = run(dir, {"cfg.json", "--mesh-input", "mesh.json"});
    EXPECT_EQ(solved.status, 1) << solved.err;
    EXPECT_EQ(solved.out, "");
    EXPECT_EQ(solved.err.rfind(export_line + loading, 0), 0u) << solved.err;
    EXPECT_NE(solved.err.find("strovane: mesh 3 nodes, 1 triangles, 4 pole pitches, rotor_angle=0.000deg mech\n"),
              std::string::npos);
    EXPECT_NE(solved.err.find("\nError: \"no torque method succeeded at rotor_angle_deg=0.000: "), std::string::npos)
        << solved.err;
    EXPECT_EQ(solved.err.find("is not one the solver knows"), std::string::npos) << solved.err;
    // A topology the solver does not know fails in the solve; the line before
    // the error names the topologies it knows.
    dir.write("cfg.json", replace_first(kConfig, "\"SPM\"", "\"SPN\""));
    RunResult spn = run(dir, {"cfg.json", "--mesh-input", "mesh.json"});
    EXPECT_EQ(spn.status, 1);
    EXPECT_NE(spn.err.find("\nstrovane: topology 'SPN' is not one the solver knows: 'spm' (surface magnets) or 'ipm' "
                           "(interior magnets, on a Gmsh mesh drawn at the rotor angle), in any letter case\n"
                           "Error: \"strovane topology 'SPN' does not support "),
              std::string::npos)
        << spn.err;
    dir.write("cfg.json", kConfig);
    // On the example motor and mesh the report is written on standard output.
    RunResult example =
        run(dir, {kExamples + "spm_4p12s_drone.json", "--mesh-input", kExamples + "spm_4p12s_drone_mesh_sector.json"});
    EXPECT_EQ(example.status, 0) << example.err;
    EXPECT_NE(example.out.find("\"talvex_schema_kind\": \"solve_report\",\n"), std::string::npos);

    dir.write("bad_mesh.json", replace_first(kArtifact, "\"regions\": [\"Airgap\"]",
                                             "\"regions\": [\"Airgap\"], \"regions\": [\"Airgap\"]"));
    RunResult dup = run(dir, {"cfg.json", "--mesh-input", "bad_mesh.json"});
    EXPECT_EQ(dup.err, export_line + "strovane: cannot parse the solve mesh artifact 'bad_mesh.json' (--mesh-input)\n" +
                           "Error: Error(\"duplicate field `regions`\", line: 2, column: 34)\n");
    // Metadata and band errors come after the loading line.
    dir.write("bad_mesh.json", replace_first(kArtifact, "[[0, 1, 2]]", "[[0, 1, 3]]"));
    EXPECT_EQ(run(dir, {"cfg.json", "--mesh-input", "bad_mesh.json"}).err,
              export_line + loading +
                  "Error: \"invalid solve mesh: triangle 0 references node 3, but the mesh has 3 nodes\"\n");
    dir.write("bad_mesh.json", replace_first(kArtifact, "\"n_pole_pitches\": 4", "\"n_pole_pitches\": 0"));
    EXPECT_EQ(
        run(dir, {"cfg.json", "--mesh-input", "bad_mesh.json"}).err,
        export_line + loading + "Error: \"invalid solve mesh: mesh info n_pole_pitches must be at least 1, got 0\"\n");
    dir.write("bad_mesh.json",
              replace_first(kArtifact, "\"mesh\": {", R"("physics_contract": {"version": "v1"}, "mesh": {)"));
    EXPECT_EQ(
        run(dir, {"cfg.json", "--mesh-input", "bad_mesh.json"}).err,
        export_line + loading +
            "Error: \"unsupported imported physics contract version 'v1'; expected strovane_imported_physics/v0\"\n");
    dir.write("bad_mesh.json",
              replace_first(kArtifact, "\"stator_inner_radius_mm\": 17", "\"stator_inner_radius_mm\": 16"));
    EXPECT_EQ(run(dir, {"cfg.json", "--mesh-input", "bad_mesh.json"}).err,
              export_line + loading + "Error: \"mesh info does not define a valid airgap band\"\n");
    dir.write("bad_mesh.json", replace_first(kArtifact, "\"Airgap\"", "\"airgap\""));
    RunResult variant = run(dir, {"cfg.json", "--mesh-input", "bad_mesh.json"});
    EXPECT_NE(variant.err.find("Error: Error(\"unknown variant `airgap`"), std::string::npos) << variant.err;
    EXPECT_EQ(variant.err.find("strovane: loading"), std::string::npos);
}

// A node far outside the configured stator, or an air-gap band reaching out
// there, would give infinite derived radii and zero torques; the mesh is
// refused instead. Up to ten stator radii (here 300 mm) are accepted.
TEST(MagnetostaticInputs, MeshFarOutsideTheStatorIsRefused) {
    TempDir dir;
    dir.write("cfg.json", kConfig);
    const std::string loading = "strovane: pcg_preconditioner=jacobi\nstrovane: loading cfg.json (SPM)\n";
    const auto beyond = [](const std::string& what, const std::string& r) {
        return "Error: \"invalid solve mesh: " + what + " lies at radius " + r +
               " mm, more than 10 times the stator outer radius 30 mm of the configuration\"\n";
    };
    struct Case {
        std::string from, to;
        std::string err;  // empty: the mesh is accepted and the solve runs
    };
    const Case cases[] = {
        {"[0, 30]]", "[1e300, 30]]", beyond("node 2", "1e300")},
        {"[30, 0]", "[301, 0]", beyond("node 1", "301.0")},
        {"[30, 0]", "[-1.7e308, -1.7e308]", beyond("node 1", "inf")},
        {"\"stator_outer_radius_mm\": 30",
         "\"stator_outer_radius_mm\": 30, \"airgap_inner_radius_mm\": 16.5, "
         "\"airgap_outer_radius_mm\": 1e300",
         beyond("the air-gap band's outer edge", "1e300")},
        {"[30, 0]", "[300, 0]", ""},
    };
    for (const auto& c : cases) {
        dir.write("mesh.json", replace_first(kArtifact, c.from, c.to));
        RunResult r = run(dir, {"cfg.json", "--mesh-input", "mesh.json"});
        if (c.err.empty()) {
            // Its one triangle gives no torque band: the solve's own error.
            EXPECT_NE(r.err.find("mesh 3 nodes, 1 triangles"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("Error: \"no torque method succeeded"), std::string::npos) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 1) << c.to;
        EXPECT_EQ(r.err, loading + c.err) << c.to;
    }
}

// Sweep requests that could never run are refused before anything is read
// or solved; an allocation that fails part way is an error, not an abort.
TEST(MagnetostaticInputs, SweepRequestsThatCannotRunAreRefused) {
    TempDir dir;
    dir.write("cfg.json", kConfig);
    dir.write("mesh.json", kArtifact);
    const auto count_error = [](const std::string& n) {
        return "Error: \"rotor sweep would need " + n + " positions (more than 1000000); lower the --sweep count\"\n";
    };
    const auto span_error = [](const std::string& v) {
        return "Error: \"invalid --sweep-span-deg: span '" + v + "' is below 1e-9 electrical degrees in magnitude\"\n";
    };
    struct Case {
        std::vector<std::string> extra;
        std::string err;  // whole standard error
    };
    const Case cases[] = {
        {{"--sweep", "1000001"}, count_error("1000001")},
        {{"--sweep", "4294967295"}, count_error("4294967295")},
        {{"--sweep", "18446744073709551615", "--workers", "2"}, count_error("18446744073709551615")},
        {{"--sweep", "0", "--sweep-span-deg", "0"}, span_error("0")},
        {{"--sweep", "--sweep-span-deg", "-0"}, span_error("-0")},
        {{"--sweep", "--sweep-span-deg", "1e-300"}, span_error("1e-300")},
        {{"--sweep-span-deg", "-9.9e-10", "--sweep"}, span_error("-9.9e-10")},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"cfg.json", "--mesh-input", "mesh.json"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = run(dir, args);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1) << ::testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(args);
    }

    // The smallest span is accepted (its first position, at -0 with the span
    // negative, then fails on the one triangle's missing torque band); an
    // empty sweep runs and says it has no positions.
    RunResult tiny = run(dir, {"cfg.json", "--mesh-input", "mesh.json", "--sweep", "2", "--sweep-span-deg", "-1e-9"});
    EXPECT_NE(tiny.err.find("Error: \"no torque method succeeded at rotor_angle_deg=-0.000"), std::string::npos)
        << tiny.err;
    RunResult empty = run(dir, {"cfg.json", "--mesh-input", "mesh.json", "--sweep", "0"});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_NE(empty.out.find("\"talvex_schema_kind\": \"sweep_report\""), std::string::npos);
    EXPECT_NE(empty.err.find("ms — no positions\n"), std::string::npos) << empty.err;
    EXPECT_EQ(empty.err.find("NaN"), std::string::npos) << empty.err;

#if !defined(__SANITIZE_ADDRESS__)
    // One million positions pass the count check, but their records (about
    // half a kilobyte each) do not fit in a 256 MB address space: the failed
    // allocation (in the caller or in a pool task) is the run's error. The
    // address-sanitizer runtime cannot start under such a limit, so that
    // build skips this part.
    for (const char* workers : {"1", "3"}) {
        RunSpec spec{
            {"cfg.json", "--mesh-input", "mesh.json", "--sweep", "1000000", "--workers", workers}, {}, dir.path()};
        spec.address_space_limit = uint64_t{256} << 20;
        RunResult r = run_strovane(spec);
        EXPECT_TRUE(r.exited) << "signal " << r.status;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::string line = "Error: \"out of memory: the run needs more memory than this process can allocate\"\n";
        ASSERT_GE(r.err.size(), line.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << r.err;
    }
#endif
}

TEST(MagnetostaticInputs, DefaultExampleAndCommittedMeshes) {
    // With no arguments the default configuration is read from the working directory.
    RunResult def = run_strovane({{}, {}, std::string(STROVANE_SOURCE_DIR)});
    EXPECT_EQ(def.status, 1);
    EXPECT_EQ(
        def.err.rfind("strovane: loading schemas/v1/examples/spm_4p12s_drone.json (spm)\n"
                      "strovane: mesh a surface-magnet configuration with tools/mesh/spm_gmsh.py CONFIG -o MESH.json",
                      0),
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

// A magnet grade outside the table is solved with the N42 remanence, as
// before, and now said once; the torques are those of N42.
TEST(MagnetostaticInputs, UnknownMagnetGradeIsSaidAndSolvedAsN42) {
    TempDir dir;
    const std::string example = testing::read_file(kExamples + "spm_4p12s_drone.json");
    const auto torque_line = [](const std::string& err) {
        const size_t at = err.find("strovane: peak B airgap=");
        return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
    };
    dir.write("n42.json", example);
    RunResult n42 = run(dir, {"n42.json", "--mesh-input", kExamples + "spm_4p12s_drone_mesh_sector.json"});
    ASSERT_EQ(n42.status, 0) << n42.err;
    for (const char* grade : {"N38SH", "n42"}) {
        dir.write("other.json", replace_first(example, "\"magnet_grade\": \"N42\"",
                                              std::string("\"magnet_grade\": \"") + grade + "\""));
        RunResult r = run(dir, {"other.json", "--mesh-input", kExamples + "spm_4p12s_drone_mesh_sector.json"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(testing::count_of(r.err, std::string("strovane: warning: unknown magnet grade '") + grade +
                                               "', using N42 remanence br_t=1.315 (known grades: N35, N38, N42, N45, "
                                               "N48, N52, N48SH, Ferrite, Ferrite_Y30, Prius_2004_NdFeB)\n"),
                  1u)
            << r.err;
        EXPECT_FALSE(torque_line(r.err).empty());
        EXPECT_EQ(torque_line(r.err), torque_line(n42.err));
    }
    EXPECT_EQ(n42.err.find("unknown magnet grade"), std::string::npos);
}

}  // namespace strovane
