/*
 * Turns the command line and a few environment variables into one CliOptions value. Environment
 * defaults are filled in first and the arguments then overwrite them from left to right, so a
 * later argument wins over an earlier one and over the environment. The first bad value ends
 * parsing with an error text, while an unknown option only adds a warning. Number parsing is done
 * by two strict functions that take the whole text or refuse it. Options that clash with the
 * chosen mode are stored here without complaint.
 */
#include "run_config/options.hpp"

#include <cmath>
#include <cstdlib>

#include "common/env.hpp"
#include "common/text.hpp"

namespace strovane::run_config {
namespace {

// These reasons are joined to a prefix that names the option, so they carry no context of their
// own: --workers 1x gives "invalid --workers value '1x': invalid digit found in string".
constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kEmptyFloat = "cannot parse float from empty string";
constexpr std::string_view kInvalidFloat = "invalid float literal";
// Non-finite angles would later solve a problem whose magnets have vanished
// and report nulls as a success; they are refused at the command line.
constexpr std::string_view kNotFinite = "value must be finite";
// The limit applies to the absolute value and is itself accepted. The error text in
// from_args_and_env spells out 1e-9 and must be changed together with it.
constexpr double kMinSweepSpanDeg = 1e-9;

// Used for mode and topic words, so " Teaching " is read as "teaching". Option names do not pass
// through here and must match exactly, letter case included.
std::string normalise_word(std::string_view word) { return text::ascii_lower(text::trim_unicode(word)); }

// Expects a word already normalised. An empty result makes the caller refuse the argument rather
// than fall back to the default mode.
std::optional<RunMode> mode_of(std::string_view word) {
    if (word == "magnetostatic" || word == "emag" || word == "magnetic") return RunMode::Magnetostatic;
    if (word == "field" || word == "generic") return RunMode::Field;
    if (word == "teaching" || word == "tutorial") return RunMode::Teaching;
    if (word == "thermal" || word == "heat" || word == "heat_flow") return RunMode::Thermal;
    return std::nullopt;
}

// Lets --mode teaching --help print the teaching text. The sweep and batch texts are not reachable
// from a mode; their own options select them.
HelpTopic topic_of_mode(RunMode mode) {
    switch (mode) {
        case RunMode::Magnetostatic: return HelpTopic::Single;
        case RunMode::Field: return HelpTopic::Field;
        case RunMode::Teaching: return HelpTopic::Teaching;
        case RunMode::Thermal: return HelpTopic::Thermal;
    }
    return HelpTopic::Overview;
}

// Topic words are a separate list from the mode words, so extending one does not extend the other.
// The empty word and the two help flags are accepted so that "strovane help --help" prints the
// overview instead of an error.
std::optional<HelpTopic> topic_of_word(std::string_view word) {
    if (word.empty() || word == "overview" || word == "-h" || word == "--help") return HelpTopic::Overview;
    if (word == "modes" || word == "mode") return HelpTopic::Modes;
    if (word == "single" || word == "solve" || word == "magnetostatic") return HelpTopic::Single;
    if (word == "sweep") return HelpTopic::Sweep;
    if (word == "batch") return HelpTopic::Batch;
    if (word == "field" || word == "generic") return HelpTopic::Field;
    if (word == "teaching" || word == "tutorial") return HelpTopic::Teaching;
    if (word == "thermal" || word == "heat") return HelpTopic::Thermal;
    return std::nullopt;
}

// Compares against ASCII only. Unlike std::isdigit it is well defined for a negative char, which
// bytes of UTF-8 text can be.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Used only for the warning about unknown options; parsing itself compares names in
// from_args_and_env. An option added there must be added here too, or the warning will not list
// it. --mesher and --mesh-only are absent because they end parsing with an error.
constexpr std::string_view kKnownOptions[] = {
    "-h",
    "--help",
    "-o",
    "--mode",
    "--sweep",
    "--sweep-span-deg",
    "--serial",
    "--workers",
    "--rotor-angle-deg",
    "--mesh-input",
    "--batch-input",
    "--field-diagnostics",
    "--assert-symmetry",
};

// "warning: unknown option '{}' skipped", with the way a value is given when
// the argument joins a known option and a value with "=", and the known options.
std::string unknown_option_message(const std::string& argument) {
    std::string m = "strovane: warning: unknown option '" + argument + "' skipped";
    const size_t eq = argument.find('=');
    if (eq != std::string::npos) {
        // Only the first "=" splits the argument, so the value may contain more of them. For
        // --workers=4 the hint ends in "--workers 4"; the option is still skipped, not applied.
        const std::string_view name = std::string_view(argument).substr(0, eq);
        for (std::string_view known : kKnownOptions) {
            if (known == name) {
                m += "; an option's value is the next argument: " + std::string(name) + " " + argument.substr(eq + 1);
                break;
            }
        }
    }
    m += " (options:";
    for (std::string_view known : kKnownOptions) m += " " + std::string(known);
    return m + "; see: strovane help)";
}

// Environment defaults; each variable is read exactly once.
CliOptions defaults_from_env() {
    CliOptions o;
    // A value that is not a count, or is zero, is ignored without a message, whereas a malformed
    // --workers value is an error. Blanks around the variable's value are trimmed; --workers gets
    // no such trimming.
    if (auto w = env::get("VOLNIX_STROVANE_WORKERS")) {
        auto n = parse_unsigned_count(text::trim_unicode(*w));
        if (n.ok() && *n > 0) o.workers = *n;
    }
    bool diag_volnix = truthy_env_value(env::get("VOLNIX_STROVANE_FIELD_DIAGNOSTICS"));
    bool diag_plain = truthy_env_value(env::get("STROVANE_FIELD_DIAGNOSTICS"));
    // Either name is enough to switch diagnostics on. The command-line flags for these two
    // settings only set them to true, so an argument cannot switch off what the environment
    // switched on.
    o.field_diagnostics = diag_volnix || diag_plain;
    o.assert_symmetry = truthy_env_value(env::get("STROVANE_ASSERT_SYMMETRY"));
    return o;
}

// Called with args[0] equal to "help", so one argument means no topic and two mean a topic. The
// environment defaults in o are kept, and no other options are parsed.
Result<CliOptions> parse_help_subcommand(const std::vector<std::string>& args, CliOptions o) {
    o.help = true;
    if (args.size() > 2) return fail("help accepts at most one topic (modes|single|sweep|batch|teaching|thermal)");
    if (args.size() == 2) {
        std::string word = normalise_word(args[1]);
        auto topic = topic_of_word(word);
        if (!topic) {
            return fail("unknown help topic '" + word + "' (expected modes|single|sweep|batch|field|teaching|thermal)");
        }
        o.help_topic = *topic;
    } else {
        o.help_topic = HelpTopic::Overview;
    }
    return o;
}

// Both failures name the option. The finiteness test is needed because parse_decimal_float
// succeeds for "inf" and "nan" and gives infinity for an overflowing text such as 1e999.
Result<double> finite_angle(std::string_view option, std::string_view value) {
    auto v = parse_decimal_float(value);
    if (!v.ok()) return fail("invalid " + std::string(option) + ": " + v.error());
    if (!std::isfinite(*v)) return fail("invalid " + std::string(option) + ": " + std::string(kNotFinite));
    return *v;
}

}  // namespace

bool truthy_env_value(const std::optional<std::string>& value) {
    if (!value) return false;
    return env::truthy_text(*value, env::Trim::Unicode);
}

// A worker count wins over --serial whatever their order, and the count may come from
// VOLNIX_STROVANE_WORKERS: with that set to 8, --serial still yields 8. An empty result leaves the
// choice to the runner.
std::optional<uint64_t> worker_setting(const CliOptions& options) {
    if (options.workers) return options.workers;
    if (options.serial) return uint64_t{1};
    return std::nullopt;
}

// Accepts an optional plus sign and decimal digits, with no blanks and no minus sign. "+8" gives
// 8, while "+" and "-1" both fail as an invalid digit.
Result<uint64_t> parse_unsigned_count(std::string_view s) {
    if (s.empty()) return fail(std::string(kEmptyInteger));
    if (s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return fail(std::string(kInvalidDigit));
    // Left to right: the first problem met (a non-digit, or a digit that would
    // overflow 64 bits) names the reason.
    uint64_t value = 0;
    for (char c : s) {
        if (!is_digit(c)) return fail(std::string(kInvalidDigit));
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, because unsigned arithmetic would wrap without notice. With
        // value 1844674407370955161, a next digit of 5 passes and gives the largest 64-bit number,
        // while 6 lowers the bound by one and is refused.
        if (value > (UINT64_MAX - d) / 10) return fail(std::string(kTooLarge));
        value = value * 10 + d;
    }
    return value;
}

// Checks the grammar by hand since strtod alone would skip leading blanks, accept hexadecimal and
// stop quietly at trailing text. "5.", ".5" and "-1e3" pass; ".", "1e", "0x10" and " 1" fail.
Result<double> parse_decimal_float(std::string_view s) {
    if (s.empty()) return fail(std::string(kEmptyFloat));
    std::string_view body = s;
    bool negative = false;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    std::string word = text::ascii_lower(body);
    // The words for infinity and NaN count as successful parses in any letter case; callers that
    // need a finite number must test for it.
    if (word == "inf" || word == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
    if (word == "nan") return std::nan("");
    size_t i = 0, n = body.size(), digits = 0;
    while (i < n && is_digit(body[i])) {
        ++i;
        ++digits;
    }
    if (i < n && body[i] == '.') {
        ++i;
        while (i < n && is_digit(body[i])) {
            ++i;
            ++digits;
        }
    }
    // Digits on both sides of the point are counted together, so either side may be empty but not
    // both.
    if (digits == 0) return fail(std::string(kInvalidFloat));
    if (i < n && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < n && (body[i] == '+' || body[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < n && is_digit(body[i])) {
            ++i;
            ++exp_digits;
        }
        if (exp_digits == 0) return fail(std::string(kInvalidFloat));
    }
    if (i != n) return fail(std::string(kInvalidFloat));
    // The grammar is checked; strtod (C locale) gives the correctly rounded
    // nearest double, infinity on overflow and the nearest subnormal or zero
    // on underflow.
    std::string copy(s);
    // The copy supplies the terminating null that strtod needs and a string_view does not promise.
    // The point is read as the decimal separator only while the numeric locale is one that uses
    // it.
    return std::strtod(copy.c_str(), nullptr);
}

Result<CliOptions> CliOptions::from_args_and_env(const std::vector<std::string>& args) {
    CliOptions o = defaults_from_env();
    // Recognised only as the first argument and in this exact spelling. Further along, a bare
    // "help" would be taken as the document path.
    if (!args.empty() && args[0] == "help") return parse_help_subcommand(args, std::move(o));

    const size_t n = args.size();
    for (size_t i = 0; i < n; ++i) {
        const std::string& a = args[i];
        // Says only that another argument exists, not what it looks like, so --rotor-angle-deg -15
        // can take its negative number. For most options a missing last value leaves the setting
        // as it was; --mode is refused instead.
        const bool has_value = i + 1 < n;
        if (a == "-h" || a == "--help") {
            o.help = true;
        } else if (a == "-o") {
            if (has_value) o.output = args[++i];
        } else if (a == "--mode") {
            if (!has_value) return fail("--mode requires magnetostatic|field|teaching|thermal");
            const std::string& v = args[++i];
            // Tested before the mode lookup, which knows none of these words. Parsing goes on
            // afterwards, so a bad argument later in the line still gives an error instead of the
            // help text.
            if (v == "--help" || v == "help" || v == "-h") {
                o.help = true;
                o.help_topic = HelpTopic::Modes;
            } else {
                std::string word = normalise_word(v);
                auto mode = mode_of(word);
                if (!mode) {
                    return fail("unknown --mode '" + word + "' (expected magnetostatic|field|teaching|thermal)");
                }
                o.mode = *mode;
                o.help_topic = topic_of_mode(*mode);
            }
        } else if (a == "--sweep") {
            o.sweep = true;
            o.help_topic = HelpTopic::Sweep;
            if (has_value) {
                // The count is optional, so the next argument is consumed only if it parses.
                // "--sweep 36" takes the 36, while "--sweep motor.json" keeps the current count
                // and leaves motor.json to be read as the document.
                auto count = parse_unsigned_count(args[i + 1]);
                if (count.ok()) {
                    o.sweep_positions = *count;
                    ++i;
                }
            }
        } else if (a == "--sweep-span-deg") {
            if (has_value) {
                const std::string& v = args[++i];
                STROVANE_TRY(double span, finite_angle("--sweep-span-deg", v));
                // A zero span would solve every position at one angle and
                // divide by the zero step in the waveform metrics.
                if (!(std::fabs(span) >= kMinSweepSpanDeg)) {
                    return fail("invalid --sweep-span-deg: span '" + v +
                                "' is below 1e-9 electrical degrees in magnitude");
                }
                // A negative span such as -360 is kept with its sign, since only its magnitude was
                // tested.
                o.sweep_span_deg = span;
            }
        } else if (a == "--serial") {
            o.serial = true;
        } else if (a == "--workers") {
            if (has_value) {
                const std::string& v = args[++i];
                auto count = parse_unsigned_count(v);
                if (!count.ok()) return fail("invalid --workers value '" + v + "': " + count.error());
                // A zero leaves the earlier setting in place, including one from the environment;
                // it does not clear it.
                if (*count > 0) o.workers = *count;
            }
        } else if (a == "--rotor-angle-deg") {
            o.help_topic = HelpTopic::Single;
            if (has_value) {
                STROVANE_TRY(double angle, finite_angle("--rotor-angle-deg", args[++i]));
                o.rotor_angle_deg = angle;
            }
        } else if (a == "--mesh-input") {
            o.help_topic = HelpTopic::Single;
            if (has_value) o.mesh_input = args[++i];
        } else if (a == "--batch-input") {
            o.help_topic = HelpTopic::Batch;
            if (has_value) o.batch_input = args[++i];
        } else if (a == "--field-diagnostics") {
            o.field_diagnostics = true;
        } else if (a == "--assert-symmetry") {
            o.assert_symmetry = true;
        } else if (a == "--mesher") {
            std::string got = has_value ? args[i + 1] : std::string("<missing>");
            return fail(
                "--mesher was removed from this command-line program; generate a Gmsh solve mesh "
                "artifact upstream and pass it with --mesh-input (got " +
                got + ")");
        } else if (a == "--mesh-only") {
            return fail(
                "--mesh-only was removed from this command-line program; use the backend's Gmsh "
                "mesh preview path instead");
        } else if (!a.empty() && a.front() == '-') {
            // An option this program does not know is skipped, and said: whether
            // it takes a value is unknown, so a value after it stays an
            // argument of its own (and may become the document path).
            o.warnings.push_back(unknown_option_message(a));
        } else {
            // The last plain argument wins. An empty argument also lands here, because the branch
            // above must test for emptiness before it looks at the first character.
            o.fixture = a;
        }
    }
    return o;
}

}  // namespace strovane::run_config
