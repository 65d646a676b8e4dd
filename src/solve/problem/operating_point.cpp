// Operating-point resolution of the solve context: pure functions of the
// configuration's solve parameters.
#include <cmath>

#include "common/number_format.hpp"
#include "solve/problem/context.hpp"

namespace strovane::solve::context {
namespace {

constexpr double kSqrt2 = 1.4142135623730951;
// Compared by content, since the other operand is a std::string; letter case counts. Two plain
// char pointers would compare addresses instead.
constexpr const char* kSixStep = "ideal_six_step_120";

// The same three-byte rule that picks the Spm record in MachineModel::from_config. Change both
// together, or the six-step check and the machine model will disagree about a topology.
bool is_spm(const std::string& topology) {
    if (topology.size() != 3) return false;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(topology[0]) == 's' && lower(topology[1]) == 'p' && lower(topology[2]) == 'm';
}

// Lowers ASCII capitals only; no trimming.
std::string lower_az(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Picks the sentence from two facts: whether a convention was configured and whether an amplitude
// was. The key is tested for presence only; the comparisons use the lowered text, so "RMS" gets
// the rms sentence.
std::string amplitude_rule(const std::optional<std::string>& convention_key, const std::string& convention,
                           bool amplitude_given) {
    // Must come first: the caller passes "peak" for a missing convention too, and the last return
    // would then hide that it was a default.
    if (!convention_key) {
        return amplitude_given ? "current_amplitude_A provided without current_amplitude_convention; defaulting to "
                                 "peak phase current for backward compatibility"
                               : "current_amplitude_A missing; defaulting to 50 A peak phase current for backward "
                                 "compatibility";
    }
    if (convention == "rms") {
        return amplitude_given ? "current_amplitude_A is interpreted as RMS phase current and converted to peak with "
                                 "sqrt(2) before waveform synthesis"
                               : "current_amplitude_A missing; defaulting to 50 A RMS phase current and converting to "
                                 "peak with sqrt(2)";
    }
    if (convention == "plateau") {
        return amplitude_given ? "current_amplitude_A is the conducting-phase plateau current for ideal 120-degree "
                                 "six-step excitation"
                               : "current_amplitude_A missing; defaulting to 50 A conducting-phase plateau current for "
                                 "ideal 120-degree six-step excitation";
    }
    // Stands for "peak" alone, because resolve_operating_point refuses unknown conventions before
    // it calls this.
    return amplitude_given ? "current_amplitude_A is interpreted as peak phase current and used directly"
                           : "current_amplitude_A missing; defaulting to 50 A peak phase current";
}

}  // namespace

std::string native_mesh_generation_removed_error() {
    return "native mesh generation has been removed from strovane; generate a solve mesh artifact with the backend "
           "Gmsh mesh preview and pass it with --mesh-input or --batch-input";
}

// Succeeds when the solve parameters or the mode are absent, and for any other mode, even an
// unknown one. Unknown modes are refused by resolve_operating_point, which in turn does not look
// at the topology, so a caller needs both checks.
Status check_six_step_topology(const motor::MotorConfig& config) {
    const auto& sp = config.solve_params;
    if (sp && sp->excitation_mode && *sp->excitation_mode == kSixStep && !is_spm(config.topology)) {
        return fail("ideal_six_step_120 is supported only for inner-rotor SPM in the BLDC MVP");
    }
    return {};
}

// Checks the mode, then the connection, then the convention, and returns the first failure; the
// partly filled result is dropped. With no solve parameters at all it yields 50 A peak,
// sinusoidal, angle 0 and 3000 rpm.
Result<ResolvedOperatingPoint> resolve_operating_point(const motor::MotorConfig& config) {
    static const motor::SolveParams kNoParams{};
    const motor::SolveParams& sp = config.solve_params ? *config.solve_params : kNoParams;
    ResolvedOperatingPoint out;
    auto& op = out.summary;

    // The request is kept beside the resolved value so that a configured 50 A can be told from the
    // default. Only a missing amplitude is replaced; a configured 0 stays 0.
    op.requested_current_amplitude_a = sp.current_amplitude();
    const double amplitude = op.requested_current_amplitude_a.value_or(50.0);
    op.resolved_current_amplitude_a = amplitude;

    const std::string mode = sp.excitation_mode.value_or("sinusoidal");
    if (mode != "sinusoidal" && mode != kSixStep) {
        return fail("unsupported solve_params.excitation_mode '" + mode +
                    "'; expected 'sinusoidal' or 'ideal_six_step_120'");
    }
    const bool six_step = mode == kSixStep;

    // Checked in sinusoidal mode as well, although only the six-step branch records the connection
    // in the summary.
    const std::string connection = sp.phase_connection.value_or("wye");
    if (connection != "wye") {
        return fail("unsupported solve_params.phase_connection '" + connection + "'; BLDC MVP supports wye only");
    }

    // Case is folded for the convention only; mode and connection must match exactly. A missing
    // convention becomes "peak", so six-step excitation without one fails below and reports 'peak'
    // as received.
    const std::string convention =
        sp.current_amplitude_convention ? lower_az(*sp.current_amplitude_convention) : "peak";
    // Only the rms branch changes this. Six-step and plateau require each other: either one
    // without the other is an error.
    double peak = amplitude;
    if (six_step) {
        if (convention != "plateau") {
            return fail("ideal_six_step_120 requires current_amplitude_convention='plateau'; received '" + convention +
                        "'");
        }
    } else if (convention == "rms") {
        // 10 A RMS becomes about 14.142 A peak; the defaulted 50 A becomes about 70.711 A.
        peak = amplitude * kSqrt2;
    } else if (convention == "plateau") {
        return fail("current_amplitude_convention='plateau' requires excitation_mode='ideal_six_step_120'");
    } else if (convention != "peak") {
        return fail("unsupported solve_params.current_amplitude_convention '" + convention +
                    "'; expected 'peak', 'rms', or 'plateau'");
    }
    // Stores the lowered spelling, and only after every check has passed.
    op.current_amplitude_convention = convention;
    op.resolved_phase_current_peak_a = peak;
    out.phase_current_peak_a = peak;
    op.current_amplitude_rule =
        amplitude_rule(sp.current_amplitude_convention, convention, op.requested_current_amplitude_a.has_value());

    // Stays empty when not configured, which operating_point_lines prints as None. The resolved
    // angle is filled in six-step mode too, though the reference text there says it is ignored.
    op.requested_current_angle_deg = sp.current_angle_deg;
    op.resolved_current_angle_deg = sp.current_angle_deg.value_or(0.0);
    if (six_step) {
        op.current_angle_reference =
            "six-step sectors use public clockwise-positive rotor electrical angle plus commutation_advance_deg; "
            "current_angle_deg is ignored";
        op.resolution_rule =
            "ideal six-step excitation resolves the exact two-on/one-off phase-current triple from rotor position";
        op.sweep_current_rule =
            "for rotor sweeps, each sample resolves the lower-inclusive 60-degree commutation sector from rotor "
            "electrical angle plus advance";
        // This field and the four after it are set in six-step mode only; a sinusoidal summary
        // keeps their defaults.
        op.excitation_mode = std::string(kSixStep);
        op.commutation_advance_deg = sp.commutation_advance_deg.value_or(0.0);
        op.phase_connection = std::string("wye");
        op.excitation_convention_version = std::string("talvex.bldc_six_step/v1");
        // Equal to the resolved peak, since six-step mode leaves the amplitude unscaled.
        op.resolved_conducting_phase_plateau_a = amplitude;
    } else {
        // Descriptive text; no angle is computed here. By the formula, pp = 4, mech = 30 and gamma
        // = 10 give theta_e = 120 - 90 + 10 = 40 degrees.
        op.current_angle_reference =
            "gamma from q-axis; positive gamma is flux-weakening advance; theta_e = pp*mech - 90 + gamma";
        op.resolution_rule = sp.current_angle_deg
                                 ? "explicit current_angle_deg from solve_params; gamma is measured from the q-axis"
                                 : "current_angle_deg missing; defaulting to gamma=0 degrees from q-axis";
        op.sweep_current_rule = "for rotor sweeps, source current angle is theta_e = pp*mech - 90 + gamma";
    }

    out.rated_speed_rpm = sp.rated_speed_rpm.value_or(3000);
    return out;
}

// Formats a summary that resolve_operating_point has filled and recomputes nothing. Showing the
// requested angle beside the resolved one separates an explicit 0 from a default: the first prints
// as Some(...), the second as None.
std::vector<std::string> operating_point_lines(const types::OperatingPointSummary& op) {
    std::string requested = op.requested_current_angle_deg
                                ? "Some(" + number_format::fmt_debug(*op.requested_current_angle_deg) + ")"
                                : std::string("None");
    return {
        "strovane: operating point current_angle_deg=" + number_format::fmt_fixed(op.resolved_current_angle_deg, 1) +
            " (requested=" + requested + ")",
        "strovane: current_amplitude_A=" + number_format::fmt_fixed(op.resolved_current_amplitude_a, 3) + " " +
            op.current_amplitude_convention +
            " -> phase_peak=" + number_format::fmt_fixed(op.resolved_phase_current_peak_a, 3) + "A",
        "strovane: " + op.current_amplitude_rule,
        "strovane: current angle reference='" + op.current_angle_reference + "'",
        "strovane: " + op.resolution_rule,
    };
}

}  // namespace strovane::solve::context
