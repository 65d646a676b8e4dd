// Process-level tests of the strovane binary: exit status, what goes to
// standard output and what to standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/process.hpp"

namespace strovane::testing {
namespace {

std::string help_file(const std::string& topic) {
    return read_file(std::string(STROVANE_TEST_DATA) + "/help/" + topic + ".txt");
}

const std::string kNotFound = "Error: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }\n";
const std::string kIsDir = "Error: Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }\n";

TEST(CliProcessTest, HelpGoesToStandardOutputWithOneExtraNewline) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string topic;
    };
    const std::vector<Case> cases = {
        {{"-h"}, "overview"},
        {{"help"}, "overview"},
        {{"help", "   "}, "overview"},
        {{"--help", "/nonexistent/unreadable.json"}, "overview"},
        {{"--mode", "teaching", "--help"}, "teaching"},
        {{"--help", "--mode", "teaching"}, "teaching"},
        {{"--sweep", "12", "-h"}, "sweep"},
        {{"--batch-input", "x", "-h"}, "batch"},
        {{"--mode", "help"}, "modes"},
        {{"--mode", "field", "--mesh-input", "x", "-h"}, "single"},
        {{"help", "Solve"}, "single"},
        {{"help", "generic"}, "field"},
        {{"--mode", " Heat_Flow ", "-h"}, "thermal"},
    };
    for (const auto& c : cases) {
        RunResult r = run_strovane({c.args, {}, dir.path()});
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 0) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.out, help_file(c.topic) + "\n") << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.err, "") << ::testing::PrintToString(c.args);
    }
    // Help exports nothing: no switch line even with the switches on.
    RunResult r = run_strovane(
        {{"--assert-symmetry", "--field-diagnostics", "-h"}, {{"STROVANE_ASSERT_SYMMETRY", "yes"}}, dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");
}

TEST(CliProcessTest, ErrorsAreQuotedOnStandardErrorWithStatusOne) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--mode", "bogus"},
         {},
         "Error: \"unknown --mode 'bogus' (expected magnetostatic|field|teaching|thermal)\"\n"},
        {{"--mode", "a\"b\tc\\"},
         {},
         "Error: \"unknown --mode 'a\\\"b\\tc\\\\' (expected magnetostatic|field|teaching|thermal)\"\n"},
        {{"--mode"}, {}, "Error: \"--mode requires magnetostatic|field|teaching|thermal\"\n"},
        {{"help", "sweep", "batch"},
         {},
         "Error: \"help accepts at most one topic (modes|single|sweep|batch|teaching|thermal)\"\n"},
        {{"help", "heat_flow"},
         {},
         "Error: \"unknown help topic 'heat_flow' (expected modes|single|sweep|batch|field|teaching|thermal)\"\n"},
        {{"-h", "--workers", "x"}, {}, "Error: \"invalid --workers value 'x': invalid digit found in string\"\n"},
        {{"--rotor-angle-deg", "nan"}, {}, "Error: \"invalid --rotor-angle-deg: value must be finite\"\n"},
        {{"--sweep-span-deg", "-inf"}, {}, "Error: \"invalid --sweep-span-deg: value must be finite\"\n"},
        // Mode refusals come before any document is read.
        {{"nofile.json", "--mode", "field", "--mesh-input", "x"},
         {},
         "Error: \"field mode does not support sweep, batch, or motor mesh inputs\"\n"},
        {{"nofile.json", "--mode", "generic", "--sweep"},
         {},
         "Error: \"field mode does not support sweep, batch, or motor mesh inputs\"\n"},
        {{"nofile.json", "--mode", "teaching", "--batch-input", "x"},
         {},
         "Error: \"teaching mode does not support sweep, batch, or imported mesh inputs\"\n"},
        {{"nofile.json", "--mode", "tutorial", "--mesh-input", "x"},
         {},
         "Error: \"teaching mode does not support sweep, batch, or imported mesh inputs\"\n"},
        // The thermal gate comes before the thermal refusal.
        {{"nofile.json", "--mode", "thermal", "--sweep"},
         {},
         "Error: \"--mode thermal requires VOLNIX_THERMAL_ENABLED=1\"\n"},
        {{"nofile.json", "--mode", "heat"},
         {{"VOLNIX_THERMAL_ENABLED", " FALSE "}},
         "Error: \"--mode thermal requires VOLNIX_THERMAL_ENABLED=1\"\n"},
        {{"nofile.json", "--mode", "heat"},
         {{"VOLNIX_THERMAL_ENABLED", ""}},
         "Error: \"--mode thermal requires VOLNIX_THERMAL_ENABLED=1\"\n"},
        {{"nofile.json", "--mode", "heat"},
         {{"VOLNIX_THERMAL_ENABLED", "\xFF"}},
         "Error: \"--mode thermal requires VOLNIX_THERMAL_ENABLED=1\"\n"},
        {{"nofile.json", "--mode", "thermal", "--batch-input", "x"},
         {{"VOLNIX_THERMAL_ENABLED", "yes"}},
         "Error: \"thermal mode does not support --sweep or --batch-input yet\"\n"},
        {{"nofile.json", "--mode", "thermal", "--sweep"},
         {{"VOLNIX_THERMAL_ENABLED", "disabled"}},
         "Error: \"thermal mode does not support --sweep or --batch-input yet\"\n"},
        // An argument that is not UTF-8 stops the run before parsing.
        {{"-h", "\xFF.json"}, {}, "Error: \"command-line argument 2 is not valid UTF-8\"\n"},
        // An unknown option is skipped and said first; the argument after it
        // stays one of its own, and the line naming the document shows it.
        {{"motor.json", "--mesh", "mesh.json"},
         {},
         "strovane: warning: unknown option '--mesh' skipped (options: -h --help -o --mode --sweep --sweep-span-deg "
         "--serial --workers --rotor-angle-deg --mesh-input --batch-input --field-diagnostics --assert-symmetry; see: "
         "strovane help)\nstrovane: cannot read the motor configuration 'mesh.json'\n" +
             kNotFound},
    };
    for (const auto& c : cases) {
        RunResult r = run_strovane({c.args, c.env, dir.path()});
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    }
}

// The error of a document names no file; the line before it says which file
// it was and in which role.
TEST(CliProcessTest, DocumentReadErrorsAreNamedByTheLineBefore) {
    TempDir dir;
    dir.write("somedir/keep", "");
    dir.write("bad.json", std::string("{\"a\": \"\xFF\"}"));
    dir.write("notjson.json", "motor: 4p12s\n");
    struct Case {
        std::vector<std::string> args;
        std::string line;
        std::string err;
    };
    const std::string invalid_data =
        "Error: Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" }\n";
    const std::string expected_value = "Error: Error(\"expected value\", line: 1, column: 1)\n";
    const std::vector<Case> cases = {
        {{"somedir"}, "strovane: cannot read the motor configuration 'somedir'", kIsDir},
        {{"somedir/"}, "strovane: cannot read the motor configuration 'somedir/'", kIsDir},
        {{"missing.json"}, "strovane: cannot read the motor configuration 'missing.json'", kNotFound},
        {{""}, "strovane: cannot read the motor configuration ''", kNotFound},
        // the default document does not exist in this directory
        {{}, "strovane: cannot read the motor configuration 'schemas/v1/examples/spm_4p12s_drone.json'", kNotFound},
        {{"bad.json"}, "strovane: cannot read the motor configuration 'bad.json'", invalid_data},
        {{"notjson.json"}, "strovane: cannot parse the motor configuration 'notjson.json'", expected_value},
        {{"bad.json", "--mode", "field"}, "strovane: cannot read the field problem 'bad.json'", invalid_data},
        {{"notjson.json", "--mode", "field"},
         "strovane: cannot parse the field problem 'notjson.json'",
         expected_value},
        {{"somedir", "--mode", "teaching"}, "strovane: cannot read the teaching request 'somedir'", kIsDir},
        {{"missing/x.json", "--mode", "thermal", "--mesh-input", "/nonexistent"},
         "strovane: cannot read the thermal input 'missing/x.json'",
         kNotFound},
        {{"notjson.json", "--mode", "thermal"},
         "strovane: cannot parse the thermal input 'notjson.json'",
         expected_value},
        // Value capture observed through the document read:
        // -o takes "--sweep", so field mode is not refused.
        {{"nofile.json", "--mode", "field", "-o", "--sweep"},
         "strovane: cannot read the field problem 'nofile.json'",
         kNotFound},
        // A non-count after --sweep is not consumed and becomes the document.
        {{"--sweep", "somedir/"}, "strovane: cannot read the motor configuration 'somedir/'", kIsDir},
        // Only a first "help" is the subcommand; here it is the document.
        {{"somedir/", "help"}, "strovane: cannot read the motor configuration 'help'", kNotFound},
    };
    for (const auto& c : cases) {
        RunResult r = run_strovane({c.args, {{"VOLNIX_THERMAL_ENABLED", "1"}}, dir.path()});
        EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.line + "\n" + c.err) << ::testing::PrintToString(c.args);
    }
    if (::geteuid() != 0) {
        std::string locked = dir.write("locked.json", "{}");
        ::chmod(locked.c_str(), 0);
        RunResult r = run_strovane({{"locked.json"}, {}, dir.path()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "strovane: cannot read the motor configuration 'locked.json'\n"
                  "Error: Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }\n");
    }
}

TEST(CliProcessTest, SwitchExportLinesComeFirstInOrder) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        std::string lines;
    };
    const std::string assert_line = "strovane: assert_symmetry=on (integrator per-quadrant hard-assertions)\n";
    const std::string diag_line = "strovane: field_diagnostics=on (A_z/B_r airgap spectra)\n";
    const std::string field_read = "strovane: cannot read the field problem 'p.json'\n";
    const std::string motor_read = "strovane: cannot read the motor configuration 'p.json'\n";
    const std::vector<Case> cases = {
        {{"p.json", "--mode", "field", "--field-diagnostics"},
         {{"STROVANE_ASSERT_SYMMETRY", "yes"}},
         assert_line + diag_line + field_read},
        {{"p.json", "--mode", "field"},
         {{"VOLNIX_STROVANE_FIELD_DIAGNOSTICS", "off"}, {"STROVANE_FIELD_DIAGNOSTICS", "yes"}},
         diag_line + field_read},
        {{"p.json", "--assert-symmetry"}, {}, assert_line + motor_read},
        {{"p.json"}, {{"STROVANE_ASSERT_SYMMETRY", " FALSE "}}, motor_read},
        {{"p.json"}, {{"STROVANE_ASSERT_SYMMETRY", ""}}, motor_read},
        // Exports happen in every mode, before the thermal gate.
        {{"p.json", "--mode", "thermal", "--field-diagnostics"},
         {},
         diag_line + "Error: \"--mode thermal requires VOLNIX_THERMAL_ENABLED=1\"\n"},
    };
    for (const auto& c : cases) {
        RunResult r = run_strovane({c.args, c.env, dir.path()});
        EXPECT_EQ(r.status, 1);
        std::string expected = c.lines;
        if (expected.find("Error: ") == std::string::npos) expected += kNotFound;
        EXPECT_EQ(r.err, expected) << ::testing::PrintToString(c.args);
    }
}

// Until the readers and runners of a mode are built, the mode reads its
// document (so I/O errors are real) and then says plainly what is missing.
TEST(CliProcessTest, ModesWithoutRunnerEndWithNotBuiltMessage) {
    TempDir dir;
    dir.write("doc.json", "{}");
    dir.write("bogus.json", "{\"fixture\":\" Bogus \"}");
    dir.write("schemas/v1/examples/spm_4p12s_drone.json", "{}");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{},
         "strovane: cannot parse the motor configuration 'schemas/v1/examples/spm_4p12s_drone.json'\n"
         "Error: Error(\"missing field `schema_version`\", line: 1, column: 2)\n"},
        // field mode is built: the empty object is a reader error
        {{"doc.json", "--mode", "field"},
         "strovane: cannot parse the field problem 'doc.json'\n"
         "Error: Error(\"missing field `kind`\", line: 1, column: 2)\n"},
        // teaching mode is built: an unknown fixture is the run's error
        {{"bogus.json", "--mode", "teaching"},
         "strovane: teaching field solve (bogus.json)\nError: \"unknown teaching fixture ' Bogus ' (fixtures: "
         "current_wire, current_force, current_force_wire, linear_motor_capstone, rotating_field, "
         "rotating_field_phase_a, rotating_field_phase_b, rotating_field_motor, rotating_field_motor_rotor, "
         "rotating_field_motor_stator, three_phase_motor, three_phase_motor_rotor, three_phase_motor_stator, "
         "three_phase_motor_open_c, three_phase_motor_phase_a, three_phase_motor_phase_b, three_phase_motor_phase_c, "
         "rotor_chase_rotor, rotor_chase_stator, rotor_chase_combined, rotor_chase_coil_rotor, "
         "rotor_chase_coil_stator, "
         "rotor_chase_coil_combined, iron_saturation, iron_saturation_tooth, iron_saturation_spm_tooth, "
         "magnetic_circuit, follow_flux)\"\n"},
        // thermal mode is built: the empty object is a reader error, and the
        // --mesh-input is never opened
        {{"doc.json", "--mode", "thermal", "--mesh-input", "/nonexistent"},
         "strovane: cannot parse the thermal input 'doc.json'\n"
         "Error: Error(\"missing field `mesh`\", line: 1, column: 2)\n"},
    };
    for (const auto& c : cases) {
        RunResult r = run_strovane({c.args, {{"VOLNIX_THERMAL_ENABLED", "on"}}, dir.path()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    }
}

std::string without_clock_readings(const std::string& report) {
    std::string out;
    size_t pos = 0;
    while (pos < report.size()) {
        size_t end = report.find('\n', pos);
        size_t stop = end == std::string::npos ? report.size() : end + 1;
        std::string line = report.substr(pos, stop - pos);
        // Wall-clock and elapsed-time members differ from run to run.
        bool clock = line.find("\"generated_at_") != std::string::npos || line.find("_ms\": ") != std::string::npos ||
                     line.find("_us\": ") != std::string::npos;
        if (!clock) out += line;
        pos = stop;
    }
    return out;
}

// Report destinations, observed with the smallest shipped field example.
TEST(CliProcessTest, ReportGoesToStandardOutputOrToTheOutputFile) {
    TempDir dir;
    const std::string doc = std::string(STROVANE_SOURCE_DIR) + "/schemas/v1/examples/field_square.json";
    const std::string solve_line = "strovane: generic field solve (" + doc + ")\n";

    RunResult plain = run_strovane({{doc, "--mode", "field"}, {}, dir.path()});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, solve_line);
    ASSERT_GE(plain.out.size(), 3u);
    EXPECT_EQ(plain.out.rfind("{\n  \"talvex_schema_version\": \"1.0\",", 0), 0u);
    EXPECT_EQ(plain.out.substr(plain.out.size() - 3), "\n}\n");

    // A bare file name: no directory is made, the text has no trailing newline,
    // and the wrote line repeats the path as typed.
    RunResult file = run_strovane({{doc, "--mode", "field", "-o", "report.json"}, {}, dir.path()});
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(file.out, "");
    EXPECT_EQ(file.err, solve_line + "strovane: wrote report to report.json\n");
    std::string text = read_file(dir.sub("report.json"));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '}');
    // The same report as on standard output, apart from the clock readings.
    EXPECT_EQ(without_clock_readings(text) + "\n", without_clock_readings(plain.out));

    // An existing file is replaced, not appended to.
    dir.write("old.json", std::string(100000, 'x'));
    RunResult replace = run_strovane({{doc, "--mode", "field", "-o", "old.json"}, {}, dir.path()});
    ASSERT_EQ(replace.status, 0) << replace.err;
    EXPECT_EQ(without_clock_readings(read_file(dir.sub("old.json"))), without_clock_readings(text));

    // Output failures are I/O errors after the solve, with a line naming the
    // report path before them; no file, no wrote line.
    dir.write("plain", "keep");
    dir.write("adir/keep", "");
    struct Case {
        std::string output;
        std::string error;
    };
    const std::vector<Case> failures = {
        {"plain/report.json", "Error: Os { code: 17, kind: AlreadyExists, message: \"File exists\" }\n"},
        {"plain/sub/report.json", "Error: Os { code: 20, kind: NotADirectory, message: \"Not a directory\" }\n"},
        {"adir", kIsDir},
    };
    for (const auto& c : failures) {
        RunResult r = run_strovane({{doc, "--mode", "field", "-o", c.output}, {}, dir.path()});
        EXPECT_EQ(r.status, 1) << c.output;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, solve_line + "strovane: cannot write the report '" + c.output + "' (-o)\n" + c.error)
            << c.output;
    }
    EXPECT_EQ(read_file(dir.sub("plain")), "keep");

    // A report that cannot be printed is a failed write, not a success.
    RunSpec closed{{doc, "--mode", "field"}, {}, dir.path(), StdoutMode::Closed};
    RunResult r = run_strovane(closed);
    EXPECT_TRUE(r.exited);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("failed printing to stdout: "), std::string::npos) << r.err;
}

// A report file is replaced whole or not at all: a write that fails part way
// (a file-size limit below the report's size) or a writer killed part way
// (the same limit with its signal left to end the process) leaves the earlier
// report byte for byte, and a failed write leaves no temporary file.
TEST(CliProcessTest, InterruptedReportWriteKeepsTheEarlierReport) {
    const std::string doc = std::string(STROVANE_SOURCE_DIR) + "/schemas/v1/examples/field_square.json";
    const std::string earlier = "{\"earlier\": \"report\"}";
    struct Case {
        const char* name;
        bool ignore_sigxfsz;
        std::string output;  // as typed; made below the directory
    };
    // A regular file is a file wherever it is: one under /dev (a tmpfs at
    // /dev/shm) is replaced like any other.
    char shm[] = "/dev/shm/strovane-report-XXXXXX";
    const bool have_shm = ::mkdtemp(shm) != nullptr;
    std::vector<Case> cases = {
        {"failed write", true, "report.json"},
        {"failed write into a new directory", true, "out/sub/report.json"},
        {"killed writer", false, "report.json"},
    };
    if (have_shm) cases.push_back({"failed write under /dev", true, std::string(shm) + "/report.json"});
    for (const auto& c : cases) {
        TempDir dir;
        const std::string file = c.output.front() == '/' ? c.output : dir.write(c.output, earlier);
        if (c.output.front() == '/') { std::ofstream(file, std::ios::binary) << earlier; }
        ::chmod(file.c_str(), 0640);
        RunSpec spec{{doc, "--mode", "field", "-o", c.output}, {}, dir.path()};
        spec.file_size_limit = 1024;  // the report is about 2.9 kB
        spec.ignore_sigxfsz = c.ignore_sigxfsz;
        RunResult r = run_strovane(spec);
        EXPECT_EQ(read_file(file), earlier) << c.name;
        const std::string folder = std::filesystem::path(file).parent_path().string();
        if (c.ignore_sigxfsz) {
            EXPECT_TRUE(r.exited) << c.name;
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_EQ(r.err, "strovane: generic field solve (" + doc + ")\nstrovane: cannot write the report '" +
                                 c.output +
                                 "' (-o)\n"
                                 "Error: Os { code: 27, kind: FileTooLarge, message: \"File too large\" }\n")
                << c.name;
            EXPECT_EQ(directory_entries(folder), std::vector<std::string>{"report.json"}) << c.name;
        } else {
            EXPECT_FALSE(r.exited) << c.name;
            EXPECT_EQ(r.status, SIGXFSZ) << c.name;
            // Only the killed run's own hidden temporary file may be left.
            for (const auto& e : directory_entries(folder))
                EXPECT_TRUE(e == "report.json" || e.rfind(".report.json.", 0) == 0) << e;
        }
        struct stat st;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u) << c.name;
    }
    if (have_shm) std::filesystem::remove_all(shm);

    // A complete write replaces the file and keeps its permission bits; a
    // symbolic link stays a link and its target gets the report.
    TempDir dir;
    const std::string target = dir.write("target.json", earlier);
    ::chmod(target.c_str(), 0640);
    ASSERT_EQ(::symlink("target.json", dir.sub("link.json").c_str()), 0);
    RunResult r = run_strovane({{doc, "--mode", "field", "-o", "link.json"}, {}, dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(::lstat(dir.sub("link.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    const std::string text = read_file(target);
    EXPECT_EQ(text.rfind("{\n  \"talvex_schema_version\"", 0), 0u);
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(directory_entries(dir.path()), (std::vector<std::string>{"link.json", "target.json"}));
}

// Devices and streams named with -o are written where they are.
TEST(CliProcessTest, ReportToADeviceIsWrittenInPlace) {
    TempDir dir;
    const std::string doc = std::string(STROVANE_SOURCE_DIR) + "/schemas/v1/examples/field_square.json";
    const std::string solve_line = "strovane: generic field solve (" + doc + ")\n";
    RunResult out = run_strovane({{doc, "--mode", "field", "-o", "/dev/stdout"}, {}, dir.path()});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.err, solve_line + "strovane: wrote report to /dev/stdout\n");
    EXPECT_EQ(out.out.rfind("{\n  \"talvex_schema_version\"", 0), 0u);
    EXPECT_EQ(out.out.back(), '}');  // the file rule: no trailing newline

    RunResult null = run_strovane({{doc, "--mode", "field", "-o", "/dev/null"}, {}, dir.path()});
    EXPECT_EQ(null.status, 0) << null.err;
    EXPECT_EQ(null.err, solve_line + "strovane: wrote report to /dev/null\n");

    RunResult full = run_strovane({{doc, "--mode", "field", "-o", "/dev/full"}, {}, dir.path()});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, solve_line + "strovane: cannot write the report '/dev/full' (-o)\n" +
                            "Error: Os { code: 28, kind: StorageFull, message: \"No space left on device\" }\n");
    EXPECT_TRUE(directory_entries(dir.path()).empty());
}

TEST(CliProcessTest, FailedWriteToStandardOutputIsReportedNotSignalled) {
    for (StdoutMode mode : {StdoutMode::Closed, StdoutMode::DevFull, StdoutMode::BrokenPipe}) {
        RunSpec spec;
        spec.args = {"help"};
        spec.stdout_mode = mode;
        RunResult r = run_strovane(spec);
        EXPECT_TRUE(r.exited) << "killed by signal " << r.status;
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.err.rfind("failed printing to stdout: ", 0), 0u) << r.err;
        EXPECT_EQ(r.err.find("Error: "), std::string::npos);
    }
    RunSpec spec;
    spec.args = {"help"};
    spec.stdout_mode = StdoutMode::BrokenPipe;
    EXPECT_NE(run_strovane(spec).err.find("Broken pipe"), std::string::npos);
    spec.stdout_mode = StdoutMode::DevFull;
    EXPECT_NE(run_strovane(spec).err.find("No space left on device"), std::string::npos);
    spec.stdout_mode = StdoutMode::Closed;
    EXPECT_NE(run_strovane(spec).err.find("Bad file descriptor"), std::string::npos);
}

}  // namespace
}  // namespace strovane::testing
