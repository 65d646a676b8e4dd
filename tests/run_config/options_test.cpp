/*
 * Pins the command-line parser's results, error texts, warnings and help topics, and the exact
 * text of the help pages. Most parser tests go through parse(), which puts a chosen environment in
 * place, runs CliOptions::from_args_and_env and restores the environment before the result is
 * checked. Cases sit in tables of arguments and expected outcome, so a new behaviour usually means
 * a new row. The number parsers, truthy_env_value and worker_setting are also called directly. The
 * environment belongs to the whole process, so these tests must not run side by side in threads of
 * one process.
 */
#include "run_config/options.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "run_config/help.hpp"
#include "support/files.hpp"

namespace strovane::run_config {
namespace {

// ScopedEnv both clears and restores from this list. A variable that the parser reads but that is
// missing here would leak from the calling shell into the tests.
const char* const kParserVars[] = {"VOLNIX_STROVANE_WORKERS", "VOLNIX_STROVANE_FIELD_DIAGNOSTICS",
                                   "STROVANE_FIELD_DIAGNOSTICS", "STROVANE_ASSERT_SYMMETRY"};

// Sets the parser's four variables for one test and restores them afterwards.
class ScopedEnv {
public:
    // All four variables are saved and unset before the first value is set, so a case sees just
    // the values it names, whatever the shell exports.
    explicit ScopedEnv(const std::map<std::string, std::string>& values) {
        for (const char* name : kParserVars) {
            const char* old = std::getenv(name);
            // The text is copied because the pointer from getenv may no longer be valid once the
            // variable is unset. The nullopt keeps "was not set" apart from "was set to an empty
            // string".
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            ::unsetenv(name);
        }
        // A name outside kParserVars would be set here too, but the destructor would not undo it,
        // so values should use the four listed names.
        for (const auto& [k, v] : values) ::setenv(k.c_str(), v.c_str(), 1);
    }
    // A variable that was absent before is unset again rather than set to an empty string, which
    // would leave it present for later code.
    ~ScopedEnv() {
        for (const auto& [k, v] : saved_) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
    }

private:
    // Keyed by variable name; nullopt marks one that was not set when the object was built.
    std::map<std::string, std::optional<std::string>> saved_;
};

// The environment holds just for the call: scoped is destroyed after the result is built and
// before the caller looks at it. With no env argument the parser finds all four variables unset.
Result<CliOptions> parse(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    ScopedEnv scoped(env);
    return CliOptions::from_args_and_env(args);
}

// The optional fields are checked for absence, not for zero, since "not given" and a given number
// are different states. The help topic is Overview even though no help was asked for.
TEST(CliOptionsTest, NoArgumentsGiveTheDefaults) {
    auto o = parse({});
    ASSERT_TRUE(o.ok()) << o.error();
    EXPECT_EQ(o->mode, RunMode::Magnetostatic);
    EXPECT_EQ(o->fixture, "schemas/v1/examples/spm_4p12s_drone.json");
    // The count has its default while the sweep is off, which is why a bare --sweep further down
    // also ends with 18 positions.
    EXPECT_EQ(o->sweep_positions, 18u);
    EXPECT_EQ(o->rotor_angle_deg, 0.0);
    EXPECT_FALSE(o->help);
    EXPECT_FALSE(o->sweep);
    EXPECT_FALSE(o->serial);
    EXPECT_FALSE(o->field_diagnostics);
    EXPECT_FALSE(o->assert_symmetry);
    EXPECT_FALSE(o->workers.has_value());
    EXPECT_FALSE(o->sweep_span_deg.has_value());
    EXPECT_FALSE(o->output.has_value());
    EXPECT_FALSE(o->mesh_input.has_value());
    EXPECT_FALSE(o->batch_input.has_value());
    EXPECT_EQ(o->help_topic, HelpTopic::Overview);
}

// One failing command line and the complete text it must produce; the text is compared in full, so
// a changed comma fails.
struct ErrorCase {
    std::vector<std::string> args;
    std::string message;
};

// Integers are read from left to right and the first problem decides the reason. In "12a999..."
// the letter comes before the value gets too large, so the digit is blamed; in "999...a" the
// overflow comes first. 18446744073709551616 is one more than the largest 64-bit unsigned value.
// Blanks are not trimmed, so " 4" is an invalid digit.
TEST(CliOptionsTest, EveryErrorTextAndReason) {
    // A mode or help topic is quoted after trimming and lowering, so "  EMAG " is reported as
    // 'emag'. Lowering touches ASCII letters alone: the two-byte accented letter stays while "MAG"
    // after it becomes "mag". For angles there are two stages: "nan" and "1e400" are valid
    // literals that then fail the finite check, while "0x10" and "nan(1)" are not literals at all,
    // although strtod would take them.
    const std::vector<ErrorCase> cases = {
        {{"help", "sweep", "batch"}, "help accepts at most one topic (modes|single|sweep|batch|teaching|thermal)"},
        {{"help", "heat_flow"},
         "unknown help topic 'heat_flow' (expected modes|single|sweep|batch|field|teaching|thermal)"},
        {{"help", "  EMAG "}, "unknown help topic 'emag' (expected modes|single|sweep|batch|field|teaching|thermal)"},
        {{"--mode"}, "--mode requires magnetostatic|field|teaching|thermal"},
        {{"x.json", "--mode"}, "--mode requires magnetostatic|field|teaching|thermal"},
        {{"--mode", "bogus"}, "unknown --mode 'bogus' (expected magnetostatic|field|teaching|thermal)"},
        {{"--mode", "--sweep"}, "unknown --mode '--sweep' (expected magnetostatic|field|teaching|thermal)"},
        {{"--mode", "HELP"}, "unknown --mode 'help' (expected magnetostatic|field|teaching|thermal)"},
        {{"--mode", "   "}, "unknown --mode '' (expected magnetostatic|field|teaching|thermal)"},
        {{"--mode", "\xC3\x89MAG"}, "unknown --mode '\xC3\x89mag' (expected magnetostatic|field|teaching|thermal)"},
        {{"--workers", "-2"}, "invalid --workers value '-2': invalid digit found in string"},
        {{"--workers", ""}, "invalid --workers value '': cannot parse integer from empty string"},
        {{"--workers", " 4"}, "invalid --workers value ' 4': invalid digit found in string"},
        {{"--workers", "+"}, "invalid --workers value '+': invalid digit found in string"},
        {{"--workers", "-"}, "invalid --workers value '-': invalid digit found in string"},
        {{"--workers", "99999999999999999999"},
         "invalid --workers value '99999999999999999999': number too large to fit in target type"},
        {{"--workers", "18446744073709551616"},
         "invalid --workers value '18446744073709551616': number too large to fit in target type"},
        {{"--workers", "12a99999999999999999999"},
         "invalid --workers value '12a99999999999999999999': invalid digit found in string"},
        {{"--workers", "99999999999999999999a"},
         "invalid --workers value '99999999999999999999a': number too large to fit in target type"},
        {{"--rotor-angle-deg", "abc"}, "invalid --rotor-angle-deg: invalid float literal"},
        {{"--rotor-angle-deg", ""}, "invalid --rotor-angle-deg: cannot parse float from empty string"},
        {{"--rotor-angle-deg", " 1"}, "invalid --rotor-angle-deg: invalid float literal"},
        {{"--rotor-angle-deg", "1e"}, "invalid --rotor-angle-deg: invalid float literal"},
        {{"--rotor-angle-deg", "0x10"}, "invalid --rotor-angle-deg: invalid float literal"},
        {{"--rotor-angle-deg", "nan(1)"}, "invalid --rotor-angle-deg: invalid float literal"},
        {{"--rotor-angle-deg", "nan"}, "invalid --rotor-angle-deg: value must be finite"},
        {{"--rotor-angle-deg", "-Infinity"}, "invalid --rotor-angle-deg: value must be finite"},
        {{"--rotor-angle-deg", "1e400"}, "invalid --rotor-angle-deg: value must be finite"},
        {{"--sweep-span-deg", "."}, "invalid --sweep-span-deg: invalid float literal"},
        {{"--sweep-span-deg", ""}, "invalid --sweep-span-deg: cannot parse float from empty string"},
        {{"--sweep-span-deg", "inf"}, "invalid --sweep-span-deg: value must be finite"},
        {{"--sweep-span-deg", "NaN"}, "invalid --sweep-span-deg: value must be finite"},
        {{"--mesh-only"},
         "--mesh-only was removed from this command-line program; use the backend's Gmsh mesh preview path instead"},
        // A parse error wins over help, and the first error ends parsing.
        {{"-h", "--workers", "x"}, "invalid --workers value 'x': invalid digit found in string"},
        {{"--workers", "x", "--mode", "bogus"}, "invalid --workers value 'x': invalid digit found in string"},
    };
    for (const auto& c : cases) {
        auto o = parse(c.args);
        // A case that parses ends the whole test here, so the error text is read only from a
        // failed result.
        ASSERT_FALSE(o.ok()) << c.message;
        EXPECT_EQ(o.error(), c.message);
    }
}

// An unknown option is skipped and said on one line: whether it takes a value
// cannot be known, so an argument after it stays one of its own (here the
// document). The "=" form of a known option is told how the value is given.
TEST(CliOptionsTest, UnknownOptionsAreSkippedAndSaid) {
    // Ends each expected warning. It is compared word for word, so an option added to the parser's
    // list must be added here at the same place.
    const std::string known =
        " (options: -h --help -o --mode --sweep --sweep-span-deg --serial --workers --rotor-angle-deg --mesh-input "
        "--batch-input --field-diagnostics --assert-symmetry; see: strovane help)";
    // Stops right after the opening quote; each row adds the argument, the closing quote and the
    // rest. The row for -x thus expects "unknown option '-x' skipped" followed by the option list.
    const std::string head = "strovane: warning: unknown option '";
    // The warnings are compared as a whole list, so their number and their order count as well as
    // their text.
    struct Case {
        std::vector<std::string> args;
        std::string fixture;
        std::vector<std::string> warnings;
    };
    const std::string def(kDefaultFixture);
    // In the first row motor.json is taken as the document, --mesh is skipped, and mesh.json then
    // replaces motor.json because the last positional wins. A lone "-" counts as an unknown
    // option, not as a document, so the default fixture stays.
    const std::vector<Case> cases = {
        {{"motor.json", "--mesh", "mesh.json"}, "mesh.json", {head + "--mesh' skipped" + known}},
        {{"-x", "a.json"}, "a.json", {head + "-x' skipped" + known}},
        {{"-"}, def, {head + "-' skipped" + known}},
        // a negative count after --sweep is not taken, and is no option either
        {{"--sweep", "-3"}, def, {head + "-3' skipped" + known}},
        {{"--mode=field", "a.json"},
         "a.json",
         {head + "--mode=field' skipped; an option's value is the next argument: --mode field" + known}},
        {{"--workers=4", "--colour=red"},
         def,
         {head + "--workers=4' skipped; an option's value is the next argument: --workers 4" + known,
          head + "--colour=red' skipped" + known}},
        {{"a.json"}, "a.json", {}},
    };
    for (const auto& c : cases) {
        auto o = parse(c.args);
        ASSERT_TRUE(o.ok()) << o.error();
        EXPECT_EQ(o->fixture, c.fixture) << ::testing::PrintToString(c.args);
        EXPECT_EQ(o->warnings, c.warnings) << ::testing::PrintToString(c.args);
        // Shows that --mode=field is really skipped: the mode must still be the default and not
        // Field, even though the warning spells out the right form.
        EXPECT_EQ(o->mode, RunMode::Magnetostatic) << ::testing::PrintToString(c.args);
    }
    // Help is still printed past an unknown option.
    auto h = parse({"--bogus", "-h"});
    ASSERT_TRUE(h.ok()) << h.error();
    EXPECT_TRUE(h->help);
    // A value that looks like an option is still the value of the option before it.
    auto o = parse({"--mesh-input", "-m.json", "-o", "-r.json"});
    ASSERT_TRUE(o.ok()) << o.error();
    EXPECT_EQ(o->mesh_input, "-m.json");
    EXPECT_EQ(o->output, "-r.json");
    EXPECT_TRUE(o->warnings.empty());
}

// The message is checked by its start, its end and two phrases in between, so the remaining
// wording may change without breaking the test.
TEST(CliOptionsTest, RemovedMesherNamesTheFollowingArgument) {
    // In the second row --mesher is the last argument, so there is nothing to quote and the
    // message must end with <missing>.
    for (auto [args, got] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--mesher", "gmsh"}, "(got gmsh)"}, {{"a.json", "--mesher"}, "(got <missing>)"}}) {
        auto o = parse(args);
        ASSERT_FALSE(o.ok());
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        EXPECT_EQ(o.error().rfind("--mesher ", 0), 0u) << o.error();
        EXPECT_NE(o.error().find("removed"), std::string::npos);
        EXPECT_NE(o.error().find("Gmsh solve mesh artifact"), std::string::npos);
        // Without this check a message shorter than the expected ending would make the unsigned
        // subtraction below wrap round to a huge offset, and substr would throw.
        ASSERT_GE(o.error().size(), got.size());
        EXPECT_EQ(o.error().substr(o.error().size() - got.size()), got);
    }
}

TEST(CliOptionsTest, ValueCapture) {
    // -o takes whatever follows, and a trailing -o is skipped.
    auto o = parse({"-o", "--sweep"});
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o->output, "--sweep");
    EXPECT_FALSE(o->sweep);
    o = parse({"a.json", "-o"});
    ASSERT_TRUE(o.ok());
    EXPECT_FALSE(o->output.has_value());
    EXPECT_EQ(o->fixture, "a.json");
    o = parse({"-o", "first", "-o", "second"});
    EXPECT_EQ(o->output, "second");

    // --sweep takes only an unsigned count.
    struct SweepCase {
        std::vector<std::string> args;
        uint64_t positions;
        std::string fixture;
    };
    const std::string def(kDefaultFixture);
    // A count must parse in full to be taken. "+7" and "007" both give 7 and "0" is kept as zero,
    // but the twenty nines do not fit in 64 bits: the count stays at 18 and the argument becomes
    // the document, just as f.json does.
    for (const auto& c : std::vector<SweepCase>{
             {{"--sweep", "36", "f.json"}, 36, "f.json"},
             {{"--sweep", "f.json"}, 18, "f.json"},
             {{"--sweep", "+7"}, 7, def},
             {{"--sweep", "0"}, 0, def},
             {{"--sweep", "007"}, 7, def},
             {{"--sweep", "99999999999999999999"}, 18, "99999999999999999999"},
             {{"--sweep"}, 18, def},
         }) {
        auto r = parse(c.args);
        ASSERT_TRUE(r.ok()) << r.error();
        // The flag is on for each row, whether or not a count followed it.
        EXPECT_TRUE(r->sweep);
        // The index is 1 for rows with an argument after --sweep. For the bare --sweep row it is 1
        // % 1 = 0, which keeps the access inside the vector.
        EXPECT_EQ(r->sweep_positions, c.positions) << c.args[1 % c.args.size()];
        EXPECT_EQ(r->fixture, c.fixture);
    }

    // Value-taking options keep the value verbatim, even one that starts with "-".
    o = parse({"--mesh-input", "-m", "--batch-input", " b ", "--rotor-angle-deg", "-15", "--sweep-span-deg", "1E+2"});
    ASSERT_TRUE(o.ok()) << o.error();
    EXPECT_EQ(o->mesh_input, "-m");
    EXPECT_EQ(o->batch_input, " b ");
    EXPECT_EQ(o->rotor_angle_deg, -15.0);
    EXPECT_EQ(o->sweep_span_deg, 100.0);

    // The last positional wins.
    o = parse({"a.json", "b.json"});
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(o->fixture, "b.json");
    o = parse({"a.json", ""});
    // An empty argument is a positional like any other and replaces a.json; it does not fall back
    // to the default fixture.
    EXPECT_EQ(o->fixture, "");
    o = parse({"fixture.json", "help"});
    ASSERT_TRUE(o.ok());
    EXPECT_FALSE(o->help);
    // The word help is a subcommand only as the first argument. Later it is an ordinary
    // positional, here the document's name.
    EXPECT_EQ(o->fixture, "help");

    // Flags never revert; the last value wins for the rest.
    o = parse({"--serial", "--field-diagnostics", "--assert-symmetry", "--serial", "--workers", "3", "--workers", "5",
               "--workers", "0", "--mode", "field", "--mode", "tutorial"});
    ASSERT_TRUE(o.ok()) << o.error();
    EXPECT_TRUE(o->serial && o->field_diagnostics && o->assert_symmetry);
    // The values given are 3, 5 and 0. A zero does not replace an earlier count, so 5 remains.
    EXPECT_EQ(o->workers, 5u);
    EXPECT_EQ(o->mode, RunMode::Teaching);
    // --serial was given as well, which alone would yield 1; an explicit count takes precedence.
    EXPECT_EQ(worker_setting(*o), 5u);
}

TEST(CliOptionsTest, ModeAliasesAfterUnicodeTrimAndAsciiLowering) {
    // The last row has a no-break space before the word and an ideographic space after it, both in
    // UTF-8, so a trim that knows ASCII blanks only would fail. The literal is split after \xA0
    // because the f of "field" is a hex digit and would be read as part of the escape.
    const std::vector<std::pair<std::string, RunMode>> cases = {
        {"magnetostatic", RunMode::Magnetostatic},
        {"EMAG", RunMode::Magnetostatic},
        {"magnetic", RunMode::Magnetostatic},
        {"field", RunMode::Field},
        {"Generic", RunMode::Field},
        {"teaching", RunMode::Teaching},
        {"tutorial", RunMode::Teaching},
        {"thermal", RunMode::Thermal},
        {"heat", RunMode::Thermal},
        {" Heat_Flow ", RunMode::Thermal},
        {"\xC2\xA0"
         "field\xE3\x80\x80",
         RunMode::Field},
    };
    for (const auto& [value, mode] : cases) {
        auto o = parse({"--mode", value});
        ASSERT_TRUE(o.ok()) << o.error();
        EXPECT_EQ(o->mode, mode) << value;
        EXPECT_FALSE(o->help);
    }
}

// The topic follows the options on either side of -h, and the last option that sets one wins:
// --mode field, then --mesh-input, ends at Single, while --sweep, then --mode heat, ends at
// Thermal. An option whose value is missing at the end of the line still sets its topic, as -h
// --batch-input shows.
TEST(CliOptionsTest, HelpTopicSelection) {
    struct Case {
        std::vector<std::string> args;
        HelpTopic topic;
    };
    // After --mode the words help, --help and -h select the Modes page instead of failing as
    // unknown modes. That match is case-sensitive, since the error table expects "HELP" to be
    // rejected. After the help subcommand a blank topic, -h or --help gives the overview.
    const std::vector<Case> cases = {
        {{"-h"}, HelpTopic::Overview},
        {{"--help"}, HelpTopic::Overview},
        {{"--mode", "teaching", "--help"}, HelpTopic::Teaching},
        {{"--help", "--mode", "teaching"}, HelpTopic::Teaching},
        {{"--sweep", "12", "-h"}, HelpTopic::Sweep},
        {{"--batch-input", "x", "-h"}, HelpTopic::Batch},
        {{"-h", "--batch-input"}, HelpTopic::Batch},
        {{"-h", "--rotor-angle-deg"}, HelpTopic::Single},
        {{"-h", "--mesh-input"}, HelpTopic::Single},
        {{"--mode", "help"}, HelpTopic::Modes},
        {{"--mode", "--help"}, HelpTopic::Modes},
        {{"--mode", "-h"}, HelpTopic::Modes},
        {{"--mode", "field", "--mesh-input", "x", "-h"}, HelpTopic::Single},
        {{"--mode", " Heat_Flow ", "-h"}, HelpTopic::Thermal},
        {{"--mode", "emag", "-h"}, HelpTopic::Single},
        {{"--mode", "generic", "-h"}, HelpTopic::Field},
        {{"-h", "--sweep", "--mode", "heat"}, HelpTopic::Thermal},
        {{"help"}, HelpTopic::Overview},
        {{"help", "overview"}, HelpTopic::Overview},
        {{"help", "-h"}, HelpTopic::Overview},
        {{"help", "--help"}, HelpTopic::Overview},
        {{"help", "   "}, HelpTopic::Overview},
        {{"help", ""}, HelpTopic::Overview},
        {{"help", "Solve"}, HelpTopic::Single},
        {{"help", "magnetostatic"}, HelpTopic::Single},
        {{"help", "single"}, HelpTopic::Single},
        {{"help", "MODE"}, HelpTopic::Modes},
        {{"help", "modes"}, HelpTopic::Modes},
        {{"help", "sweep"}, HelpTopic::Sweep},
        {{"help", "batch"}, HelpTopic::Batch},
        {{"help", "generic"}, HelpTopic::Field},
        {{"help", " field\t"}, HelpTopic::Field},
        {{"help", "tutorial"}, HelpTopic::Teaching},
        {{"help", "teaching"}, HelpTopic::Teaching},
        {{"help", "heat"}, HelpTopic::Thermal},
        {{"help", "thermal"}, HelpTopic::Thermal},
    };
    for (const auto& c : cases) {
        auto o = parse(c.args);
        ASSERT_TRUE(o.ok()) << o.error();
        EXPECT_TRUE(o->help);
        EXPECT_EQ(o->help_topic, c.topic) << ::testing::PrintToString(c.args);
    }
    // The help subcommand leaves every other field at its default, --mode untouched.
    auto o = parse({"help", "field"});
    EXPECT_EQ(o->mode, RunMode::Magnetostatic);
    // Topic side effects happen without a help request too.
    o = parse({"--sweep"});
    EXPECT_FALSE(o->help);
    EXPECT_EQ(o->help_topic, HelpTopic::Sweep);
}

// A worker count from the environment is trimmed first, so " 4 " works here while --workers " 4"
// is an error. A value of zero or one that does not parse is dropped without failing the parse. A
// positive --workers replaces the environment's count, but --workers 0 leaves it in force.
TEST(CliOptionsTest, EnvironmentDefaults) {
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        std::optional<uint64_t> workers;
        bool field_diagnostics;
        bool assert_symmetry;
    };
    // An "off" in the first diagnostics variable does not block a "yes" in the second. The byte
    // 0xFF is not valid UTF-8 and counts as not set, although an unlisted word such as "disabled"
    // turns the symmetry check on. The em space literal is split because the 6 after it would
    // otherwise join the hex escape.
    const std::vector<Case> cases = {
        {{{"VOLNIX_STROVANE_WORKERS", " 4 "}}, {}, 4, false, false},
        {{{"VOLNIX_STROVANE_WORKERS", "+08"}}, {}, 8, false, false},
        {{{"VOLNIX_STROVANE_WORKERS",
           "\xE2\x80\x83"
           "6\n"}},
         {},
         6,
         false,
         false},
        {{{"VOLNIX_STROVANE_WORKERS", "0"}}, {}, std::nullopt, false, false},
        {{{"VOLNIX_STROVANE_WORKERS", "four"}}, {}, std::nullopt, false, false},
        {{{"VOLNIX_STROVANE_WORKERS", "-1"}}, {}, std::nullopt, false, false},
        {{{"VOLNIX_STROVANE_WORKERS", "\xFF"}}, {}, std::nullopt, false, false},
        {{{"VOLNIX_STROVANE_WORKERS", "4"}}, {"--workers", "0"}, 4, false, false},
        {{{"VOLNIX_STROVANE_WORKERS", "4"}}, {"--workers", "2"}, 2, false, false},
        {{{"VOLNIX_STROVANE_FIELD_DIAGNOSTICS", "off"}, {"STROVANE_FIELD_DIAGNOSTICS", "yes"}},
         {},
         std::nullopt,
         true,
         false},
        {{{"VOLNIX_STROVANE_FIELD_DIAGNOSTICS", "1"}}, {}, std::nullopt, true, false},
        {{{"VOLNIX_STROVANE_FIELD_DIAGNOSTICS", ""}, {"STROVANE_FIELD_DIAGNOSTICS", "0"}},
         {},
         std::nullopt,
         false,
         false},
        {{{"STROVANE_ASSERT_SYMMETRY", " FALSE "}}, {}, std::nullopt, false, false},
        {{{"STROVANE_ASSERT_SYMMETRY", ""}}, {}, std::nullopt, false, false},
        {{{"STROVANE_ASSERT_SYMMETRY", "disabled"}}, {}, std::nullopt, false, true},
        {{{"STROVANE_ASSERT_SYMMETRY", "\xFF"}}, {}, std::nullopt, false, false},
        // The defaults are read even when help is requested.
        {{{"STROVANE_ASSERT_SYMMETRY", "1"}, {"VOLNIX_STROVANE_WORKERS", "3"}}, {"help"}, 3, false, true},
    };
    for (const auto& c : cases) {
        auto o = parse(c.args, c.env);
        ASSERT_TRUE(o.ok()) << o.error();
        // Both sides are optionals, so an ignored value must leave the field empty; a stored zero
        // would fail.
        EXPECT_EQ(o->workers, c.workers) << ::testing::PrintToString(c.env);
        EXPECT_EQ(o->field_diagnostics, c.field_diagnostics) << ::testing::PrintToString(c.env);
        EXPECT_EQ(o->assert_symmetry, c.assert_symmetry) << ::testing::PrintToString(c.env);
    }
}

// The fields are set one after another on the same object. The serial flag is still on when
// workers becomes 4, so the last check proves that a count beats the flag and not just that it is
// returned.
TEST(CliOptionsTest, WorkerSetting) {
    CliOptions o;
    EXPECT_FALSE(worker_setting(o).has_value());
    o.serial = true;
    EXPECT_EQ(worker_setting(o), 1u);
    o.workers = 4;
    EXPECT_EQ(worker_setting(o), 4u);
}

TEST(CliOptionsTest, TruthyEnvValue) {
    // The off words are the empty string, 0, no, off and false, matched after trimming and ASCII
    // lowering. One row wraps "no" in a no-break space and a Unicode line separator.
    for (const char* off : {"", "0", "no", "off", "false", " FALSE ", "Off", "\xC2\xA0no\xE2\x80\xA8", "\t0\n"}) {
        EXPECT_FALSE(truthy_env_value(std::string(off))) << off;
    }
    // Whatever is not an off word counts as on, even "n", "0.0" and "disabled". "0 0" is on
    // because only the ends are trimmed, not the blank in the middle.
    for (const char* on : {"1", "yes", "on", "2", "0.0", "disabled", "true", "n", "0 0"}) {
        EXPECT_TRUE(truthy_env_value(std::string(on))) << on;
    }
    // An absent variable is off, the same as an empty one.
    EXPECT_FALSE(truthy_env_value(std::nullopt));
}

// One leading plus and leading zeros are allowed, and the whole 64-bit range is usable up to its
// maximum. The function does not trim, so a caller that wants to accept " 4 " has to strip the
// blanks first.
TEST(CliOptionsTest, UnsignedCountGrammar) {
    EXPECT_EQ(*parse_unsigned_count("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(*parse_unsigned_count("+0"), 0u);
    EXPECT_EQ(*parse_unsigned_count("000012"), 12u);
    EXPECT_EQ(parse_unsigned_count("++1").error(), "invalid digit found in string");
    EXPECT_EQ(parse_unsigned_count("1 ").error(), "invalid digit found in string");
    EXPECT_EQ(parse_unsigned_count("1_000").error(), "invalid digit found in string");
}

// Digits on one side of the point are enough. "1e-400" is too small and becomes zero, while
// "1e-320" must survive as a subnormal number. NaN and the infinities are accepted at this level;
// the options reject them afterwards with their own message.
TEST(CliOptionsTest, DecimalFloatGrammar) {
    const std::vector<std::pair<std::string, double>> accepted = {
        {"5.", 5.0},        {".5", 0.5},  {"1E+5", 1e5},      {"+7", 7.0},  {"-0", -0.0},      {"1e-400", 0.0},
        {"2.5e-3", 2.5e-3}, {"0.1", 0.1}, {"1e-320", 1e-320}, {"90", 90.0}, {"-1.5E-0", -1.5},
    };
    for (const auto& [text, value] : accepted) {
        auto v = parse_decimal_float(text);
        ASSERT_TRUE(v.ok()) << text;
        EXPECT_EQ(*v, value) << text;
    }
    // -0.0 compares equal to 0.0, so the table above cannot notice a lost sign; signbit can.
    EXPECT_TRUE(std::signbit(*parse_decimal_float("-0")));
    // NaN is not equal even to itself, so it cannot be a row in the table.
    EXPECT_TRUE(std::isnan(*parse_decimal_float("NaN")));
    EXPECT_EQ(*parse_decimal_float("-inf"), -HUGE_VAL);
    EXPECT_EQ(*parse_decimal_float("INFINITY"), HUGE_VAL);
    // Overflow gives infinity rather than an error here, which is why --rotor-angle-deg 1e400 is
    // reported as not finite and not as a bad literal.
    EXPECT_EQ(*parse_decimal_float("1e400"), HUGE_VAL);
    for (const char* bad : {".", "+", "-", "e5", "1e+", "1.2.3", "1..", "infinit", "nanx", "1,5", "1e5 ", "0x1p3"}) {
        auto v = parse_decimal_float(bad);
        ASSERT_FALSE(v.ok()) << bad;
        EXPECT_EQ(v.error(), "invalid float literal") << bad;
    }
}

using strovane::testing::read_file;

// Each page is compared with a text file named after its topic in the test data, so a change to a
// help text needs the same change in that file.
TEST(HelpTextTest, EveryTopicIsByteExact) {
    const std::vector<std::pair<HelpTopic, std::string>> topics = {
        {HelpTopic::Overview, "overview"}, {HelpTopic::Modes, "modes"},     {HelpTopic::Single, "single"},
        {HelpTopic::Sweep, "sweep"},       {HelpTopic::Batch, "batch"},     {HelpTopic::Field, "field"},
        {HelpTopic::Teaching, "teaching"}, {HelpTopic::Thermal, "thermal"},
    };
    for (const auto& [topic, name] : topics) {
        std::string expected = read_file(std::string(STROVANE_TEST_DATA) + "/help/" + name + ".txt");
        // Stops before the comparison, since an empty expected page would match an empty help text
        // and prove nothing.
        ASSERT_FALSE(expected.empty()) << name;
        EXPECT_EQ(std::string(help_text(topic)), expected) << name;
    }
}

TEST(HelpTextTest, TwoColumnLinesStartTheirDescriptionAtColumn29) {
    for (auto topic : {HelpTopic::Overview, HelpTopic::Modes, HelpTopic::Single, HelpTopic::Sweep, HelpTopic::Batch,
                       HelpTopic::Field, HelpTopic::Teaching, HelpTopic::Thermal}) {
        std::string text(help_text(topic));
        ASSERT_EQ(text.back(), '\n');
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            // A description column exists when a run of two or more blanks follows the first column.
            if (line.rfind("  ", 0) != 0 || line.size() < 30) continue;
            // The search starts at 2 to step over the indentation. For "  --serial" the gap begins
            // at index 10, so 19 blanks must follow to bring the description to index 29. A line
            // indented by four or more blanks has its gap at 2, so its first word must itself
            // stand at 29.
            size_t gap = line.find("  ", 2);
            if (gap == std::string::npos) continue;
            size_t start = line.find_first_not_of(' ', gap);
            EXPECT_EQ(start, 29u) << line;
        }
    }
}

}  // namespace
}  // namespace strovane::run_config
