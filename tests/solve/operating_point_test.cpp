/*
 * Checks how a motor's solve parameters become one operating point: phase current peak, current
 * angle and rated speed, or an error message. Each test builds a configuration with config(),
 * passes it to resolve_operating_point and compares the returned summary; two of them also feed
 * that summary to operating_point_lines for the log text. Strings are compared whole, so a changed
 * word in a rule or message fails here. Six-step excitation has its own cases, with the check on
 * motor topology tested apart from resolution. No state is shared between tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "solve/problem/context.hpp"

namespace strovane::solve::context {
namespace {

// An empty sp stands for a configuration with no solve parameters at all, which is not the same
// input as a SolveParams whose members are unset. The topology defaults to one that the six-step
// check accepts.
motor::MotorConfig config(std::optional<motor::SolveParams> sp, std::string topology = "spm") {
    motor::MotorConfig c;
    c.topology = std::move(topology);
    c.solve_params = std::move(sp);
    return c;
}

TEST(OperatingPoint, NoSolveParamsDefaultsAndLines) {
    auto r = resolve_operating_point(config(std::nullopt));
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& op = r->summary;
    // The requested value stays empty while the resolved one takes the fallback, so a reader of
    // the summary can tell a default of 50 A from a request for 50 A.
    EXPECT_EQ(op.requested_current_amplitude_a, std::nullopt);
    EXPECT_EQ(op.resolved_current_amplitude_a, 50.0);
    EXPECT_EQ(op.current_amplitude_convention, "peak");
    EXPECT_EQ(op.resolved_phase_current_peak_a, 50.0);
    EXPECT_EQ(op.requested_current_angle_deg, std::nullopt);
    EXPECT_EQ(op.resolved_current_angle_deg, 0.0);
    EXPECT_EQ(op.sweep_current_rule, "for rotor sweeps, source current angle is theta_e = pp*mech - 90 + gamma");
    // Each operand is tested for presence, not value: an advance of 0.0 that was filled in would
    // still count as true. The check therefore holds only when all five six-step members are
    // empty.
    EXPECT_FALSE(op.excitation_mode || op.commutation_advance_deg || op.phase_connection ||
                 op.excitation_convention_version || op.resolved_conducting_phase_plateau_a);
    EXPECT_EQ(r->rated_speed_rpm, 3000u);
    EXPECT_EQ(r->phase_current_peak_a, 50.0);
    // The order is fixed: angle, amplitude, amplitude rule, angle reference, angle rule. Angles
    // print with one decimal, currents with three, and an absent request prints as None.
    const std::vector<std::string> expected = {
        "strovane: operating point current_angle_deg=0.0 (requested=None)",
        "strovane: current_amplitude_A=50.000 peak -> phase_peak=50.000A",
        "strovane: current_amplitude_A missing; defaulting to 50 A peak phase current for backward compatibility",
        "strovane: current angle reference='gamma from q-axis; positive gamma is flux-weakening advance; theta_e = "
        "pp*mech - 90 + gamma'",
        "strovane: current_angle_deg missing; defaulting to gamma=0 degrees from q-axis",
    };
    EXPECT_EQ(operating_point_lines(op), expected);
}

TEST(OperatingPoint, RmsInCapitalsAndExplicitAngle) {
    motor::SolveParams sp;
    sp.current_amplitude_a = 10.0;
    sp.current_amplitude_A = 99.0;  // the first key wins
    // The convention is accepted in any of these spellings and stored in lower case, so the
    // summary and the lines below say rms.
    sp.current_amplitude_convention = "RMS";
    sp.current_angle_deg = -15.0;
    sp.rated_speed_rpm = 6000;
    auto r = resolve_operating_point(config(sp));
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& op = r->summary;
    EXPECT_EQ(op.requested_current_amplitude_a, std::optional<double>(10.0));
    EXPECT_EQ(op.current_amplitude_convention, "rms");
    // 10 A RMS times sqrt(2) gives 14.142135623730951 A peak. The comparison is exact, so a
    // rounded constant for the root would fail here even though the printed line shows just
    // 14.142.
    EXPECT_EQ(op.resolved_phase_current_peak_a, 14.142135623730951);
    EXPECT_EQ(r->rated_speed_rpm, 6000u);
    auto lines = operating_point_lines(op);
    // A value that was given prints inside Some(...), where the defaults test above has None.
    EXPECT_EQ(lines[0], "strovane: operating point current_angle_deg=-15.0 (requested=Some(-15.0))");
    EXPECT_EQ(lines[1], "strovane: current_amplitude_A=10.000 rms -> phase_peak=14.142A");
    EXPECT_EQ(lines[2],
              "strovane: current_amplitude_A is interpreted as RMS phase current and converted to peak with sqrt(2) "
              "before waveform synthesis");
    EXPECT_EQ(lines[4], "strovane: explicit current_angle_deg from solve_params; gamma is measured from the q-axis");
}

TEST(OperatingPoint, AmplitudeRuleTable) {
    struct Case {
        // The rule text depends on whether the convention was given as well as on the amplitude.
        // With both absent it ends in "for backward compatibility"; with "Peak" given and no
        // amplitude the same 50 A default is reported without those words.
        std::optional<std::string> convention;
        std::optional<double> amplitude;
        bool six_step;
        std::string rule;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 20.0, false,
         "current_amplitude_A provided without current_amplitude_convention; defaulting to peak phase current for "
         "backward compatibility"},
        {std::nullopt, std::nullopt, false,
         "current_amplitude_A missing; defaulting to 50 A peak phase current for backward compatibility"},
        {"peak", 20.0, false, "current_amplitude_A is interpreted as peak phase current and used directly"},
        {"Peak", std::nullopt, false, "current_amplitude_A missing; defaulting to 50 A peak phase current"},
        {"rms", std::nullopt, false,
         "current_amplitude_A missing; defaulting to 50 A RMS phase current and converting to peak with sqrt(2)"},
        {"plateau", 20.0, true,
         "current_amplitude_A is the conducting-phase plateau current for ideal 120-degree six-step excitation"},
        {"PLATEAU", std::nullopt, true,
         "current_amplitude_A missing; defaulting to 50 A conducting-phase plateau current for ideal 120-degree "
         "six-step excitation"},
    };
    for (const auto& c : cases) {
        motor::SolveParams sp;
        sp.current_amplitude_convention = c.convention;
        // Here the amplitude goes in through the capital-A key alone. The rows with 20.0 get the
        // "provided" or "interpreted" wording, which shows that this key is read when the other
        // one is unset.
        sp.current_amplitude_A = c.amplitude;
        // The plateau rows need this mode, since resolution refuses a plateau convention without
        // it.
        if (c.six_step) sp.excitation_mode = "ideal_six_step_120";
        auto r = resolve_operating_point(config(sp));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->summary.current_amplitude_rule, c.rule) << c.convention.value_or("<absent>");
    }
}

TEST(OperatingPoint, SixStepMembers) {
    motor::SolveParams sp;
    sp.excitation_mode = "ideal_six_step_120";
    sp.current_amplitude_convention = "plateau";
    sp.current_amplitude_a = 20.0;
    sp.current_angle_deg = 30.0;
    auto r = resolve_operating_point(config(sp));
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& op = r->summary;
    EXPECT_EQ(op.excitation_mode, std::optional<std::string>("ideal_six_step_120"));
    // Advance and connection were left unset, so six-step mode fills in 0.0 degrees and wye. In
    // the sinusoidal defaults test the same members stay empty.
    EXPECT_EQ(op.commutation_advance_deg, std::optional<double>(0.0));
    EXPECT_EQ(op.phase_connection, std::optional<std::string>("wye"));
    EXPECT_EQ(op.excitation_convention_version, std::optional<std::string>("talvex.bldc_six_step/v1"));
    EXPECT_EQ(op.resolved_conducting_phase_plateau_a, std::optional<double>(20.0));
    // A plateau current counts as the peak without any factor: 20 A in, 20 A out, unlike the RMS
    // case.
    EXPECT_EQ(op.resolved_phase_current_peak_a, 20.0);
    // The angle is still carried through as given, although the reference text says that six-step
    // excitation does not use it.
    EXPECT_EQ(op.resolved_current_angle_deg, 30.0);
    EXPECT_EQ(op.current_angle_reference,
              "six-step sectors use public clockwise-positive rotor electrical angle plus commutation_advance_deg; "
              "current_angle_deg is ignored");
    EXPECT_EQ(op.resolution_rule,
              "ideal six-step excitation resolves the exact two-on/one-off phase-current triple from rotor position");
    EXPECT_EQ(op.sweep_current_rule,
              "for rotor sweeps, each sample resolves the lower-inclusive 60-degree commutation sector from rotor "
              "electrical angle plus advance");
    // Only the advance changes from the first call, so the second result shows an explicit 7.5
    // replacing the 0.0 default.
    sp.commutation_advance_deg = 7.5;
    auto r2 = resolve_operating_point(config(sp));
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ(r2->summary.commutation_advance_deg, std::optional<double>(7.5));
}

TEST(OperatingPoint, ErrorTable) {
    struct Case {
        std::function<void(motor::SolveParams&)> edit;
        std::string message;
    };
    // Mode and connection are matched with case, so "Sinusoidal" is refused and quoted as written.
    // The convention is lower-cased before it is checked and quoted, turning "Amps" into 'amps',
    // but it is not trimmed: " peak" keeps its space and fails. A six-step request with no
    // convention is reported as 'peak' because the default is filled in before the two are
    // compared.
    const std::vector<Case> cases = {
        {[](motor::SolveParams& sp) { sp.excitation_mode = "Sinusoidal"; },
         "unsupported solve_params.excitation_mode 'Sinusoidal'; expected 'sinusoidal' or 'ideal_six_step_120'"},
        {[](motor::SolveParams& sp) { sp.phase_connection = "delta"; },
         "unsupported solve_params.phase_connection 'delta'; BLDC MVP supports wye only"},
        {[](motor::SolveParams& sp) { sp.excitation_mode = "ideal_six_step_120"; },
         "ideal_six_step_120 requires current_amplitude_convention='plateau'; received 'peak'"},
        {[](motor::SolveParams& sp) {
             sp.excitation_mode = "ideal_six_step_120";
             sp.current_amplitude_convention = "RMS";
         },
         "ideal_six_step_120 requires current_amplitude_convention='plateau'; received 'rms'"},
        {[](motor::SolveParams& sp) { sp.current_amplitude_convention = "plateau"; },
         "current_amplitude_convention='plateau' requires excitation_mode='ideal_six_step_120'"},
        {[](motor::SolveParams& sp) { sp.current_amplitude_convention = "Amps"; },
         "unsupported solve_params.current_amplitude_convention 'amps'; expected 'peak', 'rms', or 'plateau'"},
        {[](motor::SolveParams& sp) { sp.current_amplitude_convention = " peak"; },
         "unsupported solve_params.current_amplitude_convention ' peak'; expected 'peak', 'rms', or 'plateau'"},
        // The mode is checked before the connection, the connection before the convention.
        {[](motor::SolveParams& sp) {
             // Both members are wrong here, and just the mode is reported.
             sp.excitation_mode = "trapezoid";
             sp.phase_connection = "delta";
         },
         "unsupported solve_params.excitation_mode 'trapezoid'; expected 'sinusoidal' or 'ideal_six_step_120'"},
        {[](motor::SolveParams& sp) {
             // Both are wrong again; the connection error comes out ahead of the convention error.
             sp.phase_connection = "Wye";
             sp.current_amplitude_convention = "amps";
         },
         "unsupported solve_params.phase_connection 'Wye'; BLDC MVP supports wye only"},
    };
    for (const auto& c : cases) {
        motor::SolveParams sp;
        // Each row starts from fresh parameters, so an edit cannot leak into the next row.
        c.edit(sp);
        auto r = resolve_operating_point(config(sp));
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error(), c.message);
    }
}

TEST(OperatingPoint, SixStepTopologyGate) {
    motor::SolveParams sp;
    sp.excitation_mode = "ideal_six_step_120";
    // The topology has to match as a whole: a trailing space, a longer word that begins with spm
    // and an empty string are all turned away.
    for (const char* topo : {"ipm", "spm ", "spmx", ""}) {
        auto s = check_six_step_topology(config(sp, topo));
        ASSERT_FALSE(s.ok()) << topo;
        EXPECT_EQ(s.error(), "ideal_six_step_120 is supported only for inner-rotor SPM in the BLDC MVP");
    }
    // Letter case does not matter for the topology.
    EXPECT_TRUE(check_six_step_topology(config(sp, "SpM")).ok());
    // With no solve parameters there is no six-step request, so even ipm passes.
    EXPECT_TRUE(check_six_step_topology(config(std::nullopt, "ipm")).ok());
    motor::SolveParams other;
    // The mode is compared with case, so this capitalised spelling does not count as six-step here
    // and ipm passes. Refusing unknown modes is the job of resolve_operating_point.
    other.excitation_mode = "Ideal_six_step_120";
    EXPECT_TRUE(check_six_step_topology(config(other, "ipm")).ok());
}

}  // namespace
}  // namespace strovane::solve::context
