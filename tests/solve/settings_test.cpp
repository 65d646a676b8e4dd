/*
 * Checks how environment variables and the optional solve parameters of a motor configuration
 * become the solver's settings. The first tests pin the parsing rules for flags and positive
 * numbers; the later ones pin the nonlinear and linear settings built from such values, with their
 * defaults, ranges and precedence. Cases share one process environment, so the settings tests go
 * in a fixed order: clear the known variables through a guard, set the few under test, then
 * resolve. Much of the work is done by tables whose rows hold the variables to set and the result
 * they must give.
 */
#include "solve/problem/settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "solve/problem/env.hpp"
#include "support/env_guard.hpp"

namespace strovane::solve {
namespace {

using strovane::testing::EnvGuard;

// Every variable the settings read, cleared so that the process environment
// of the test run cannot leak into the expectations.
const char* const kSettingVariables[] = {
    "STROVANE_NONLINEAR_MAX_ITER",
    "STROVANE_NONLINEAR_TOL",
    "STROVANE_NONLINEAR_RELAX",
    "STROVANE_NONLINEAR_ADAPTIVE_PICARD",
    "STROVANE_NONLINEAR_MIN_RELAX",
    "STROVANE_NONLINEAR_MAX_RELAX",
    "STROVANE_NONLINEAR_MU_STEP_CAP",
    "STROVANE_NONLINEAR_BACKTRACKING",
    "STROVANE_NONLINEAR_BACKTRACK_GROWTH",
    "STROVANE_NONLINEAR_BACKTRACK_SHRINK",
    "STROVANE_NONLINEAR_SOLVER",
    "STROVANE_NEWTON_DAMPING",
    "STROVANE_NEWTON_MIN_DAMPING",
    "STROVANE_NEWTON_LINE_SEARCH_SHRINK",
    "STROVANE_NEWTON_LINE_SEARCH_ACCEPT_RATIO",
    "STROVANE_NEWTON_TOL",
    "STROVANE_LINEAR_SOLVER",
    "STROVANE_PCG_PRECONDITIONER",
    "STROVANE_PCG_PARALLEL",
    "VOLNIX_STROVANE_PCG_PARALLEL",
    "STROVANE_PCG_RESIDUAL_CHECK_INTERVAL",
    "STROVANE_PCG_ADAPTIVE_TOL",
    "STROVANE_PCG_LOOSE_TOL",
    "STROVANE_NONLINEAR_DIAGNOSTICS_PATH",
    "STROVANE_PROFILE",
    "VOLNIX_STROVANE_PROFILE",
    "STROVANE_DIRECT_CSR",
    "VOLNIX_STROVANE_DIRECT_CSR",
    "VOLNIX_STROVANE_MAGNET_SUBELEMENT",
};

// The guard comes in by reference because the unsetting must belong to the caller's guard, which
// lives as long as the test body. A new variable read by the settings has to join the list above,
// or the default checks will depend on the shell that starts the tests.
void clear_all(EnvGuard& g) {
    for (const char* n : kSettingVariables) g.unset(n);
}

// Passing nullopt gives a configuration with no solve parameters at all, which is a different
// input from parameters that are present with single fields filled in. The tables below use both
// forms.
motor::MotorConfig config_with(std::optional<motor::SolveParams> sp) {
    motor::MotorConfig c;
    c.solve_params = std::move(sp);
    return c;
}

// The value is trimmed and compared without regard to case: empty, 0, no, off and false mean off,
// and other readable text means on. The default counts in just two situations, an unset variable
// and bytes that are not valid UTF-8. So " No " gives false even where the default is true.
TEST(SolveEnvFlag, RuleTable) {
    struct Case {
        // nullopt means unset and yields the default, while an empty string is a set value and
        // yields false. The optional keeps these two apart.
        std::optional<std::string> value;
        bool default_value;
        bool expected;
    };
    // Values that mean off are paired with a true default and values that mean on with a false
    // one, so a rule that merely returned the default would fail those rows. The unset and invalid
    // rows appear with both defaults to show that the default itself comes through.
    const std::vector<Case> cases = {
        {std::nullopt, false, false},
        {std::nullopt, true, true},
        {"", true, false},
        {"  ", true, false},
        {"0", true, false},
        {" No ", true, false},
        {"OFF", true, false},
        {"False", true, false},
        {"1", false, true},
        {"yes", false, true},
        {" on\t", false, true},
        {"anything", false, true},
        {"\xE2\x80\x83off\xE2\x80\x83", true, false},  // Unicode em spaces trimmed
        {"\xFF", true, true},                          // not valid UTF-8: default
        {"\xFF", false, false},
    };
    for (const auto& c : cases) {
        // The guard lives for one row, and both branches below put the variable in a definite
        // state, so no row relies on what the row before it left behind.
        EnvGuard g;
        if (c.value) g.set("STROVANE_TEST_FLAG_X", *c.value);
        else g.unset("STROVANE_TEST_FLAG_X");
        EXPECT_EQ(env_flag_enabled("STROVANE_TEST_FLAG_X", c.default_value), c.expected)
            << "value=" << c.value.value_or("<unset>") << " default=" << c.default_value;
    }
}

// The names are tried in the order of the pair, and a value that is not a positive finite number
// is passed over instead of ending the search. Here "-1" is skipped and " 2.5 " is trimmed and
// returned as 2.5.
TEST(SolveEnvFlag, FirstPositiveEnvTrimmedOrderAndTrim) {
    const std::pair<const char*, const char*> names{"VOLNIX_STROVANE_TEST_PPE", "STROVANE_TEST_PPE"};
    {
        EnvGuard g;
        g.set(names.first, "-1");
        g.set(names.second, " 2.5 ");
        EXPECT_EQ(first_positive_env_trimmed(names), std::optional<double>(2.5));
    }
    {
        EnvGuard g;
        g.unset(names.first);
        g.unset(names.second);
        EXPECT_EQ(first_positive_env_trimmed(names), std::nullopt);
    }
    {
        EnvGuard g;
        // With two usable values the order decides: 3 is returned although 4 is valid as well.
        g.set(names.first, "3");
        g.set(names.second, "4");
        EXPECT_EQ(first_positive_env_trimmed(names), std::optional<double>(3.0));
    }
    {
        EnvGuard g;
        // Infinity parses as a number but is refused, and zero is not positive, so neither name
        // supplies a value and the result is empty.
        g.set(names.first, "inf");
        g.set(names.second, "0");
        EXPECT_EQ(first_positive_env_trimmed(names), std::nullopt);
    }
    {
        EnvGuard g;
        // This is the smallest positive double. A parser that treats underflow as an error, or a
        // check that asks for a normal number, would wrongly drop it.
        g.set(names.first, "4.9e-324");  // subnormal counts
        g.unset(names.second);
        EXPECT_EQ(first_positive_env_trimmed(names), std::optional<double>(4.9e-324));
    }
}

// The single-variable rule reads the value exactly as set: the spaces that
// the trimmed rule accepts make it fall back.
TEST(SolveEnvFlag, PositiveEnvUntrimmedOrFallsBackOnAnythingElse) {
    struct Case {
        std::optional<const char*> value;
        double expected;
    };
    // The fallback 7.0 differs from both accepted values, so a fallback cannot be mistaken for a
    // parsed number. A single space on either side is enough to refuse "2.5", unlike in the
    // two-name rule tested above.
    const Case cases[] = {
        {std::nullopt, 7.0}, {"2.5", 2.5}, {" 2.5", 7.0}, {"2.5 ", 7.0}, {"0", 7.0},
        {"-1", 7.0},         {"inf", 7.0}, {"nan", 7.0},  {"", 7.0},     {"4.9e-324", 4.9e-324},
    };
    for (const auto& c : cases) {
        EnvGuard g;
        if (c.value) g.set("STROVANE_TEST_PEU", *c.value);
        else g.unset("STROVANE_TEST_PEU");
        EXPECT_EQ(positive_env_untrimmed_or("STROVANE_TEST_PEU", 7.0), c.expected) << c.value.value_or("<unset>");
    }
}

// A linear solve needs one pass, hence max_iter=1, while the other fields still show their
// nonlinear defaults. The tolerance is printed with five decimals and the other real numbers with
// two, and the range is the lower and upper relaxation bound.
const std::string kDefaultLinearLine =
    "  nonlinear_cfg: solver=picard tol=0.05000 max_iter=1 relax=0.10 adaptive=false range=[0.05,0.20] "
    "mu_step_cap=1.50 backtracking=false";

TEST(NonlinearSettings, DefaultsAndCfgLine) {
    EnvGuard g;
    clear_all(g);
    // The same empty configuration is resolved twice and only the nonlinear flag differs. In the
    // printed line that changes max_iter from 1 to 100 and nothing else.
    auto lin = resolve_nonlinear_settings(config_with(std::nullopt), false);
    EXPECT_EQ(nonlinear_cfg_line(lin), kDefaultLinearLine);
    auto nl = resolve_nonlinear_settings(config_with(std::nullopt), true);
    EXPECT_EQ(nl.max_iterations, 100u);
    EXPECT_EQ(nl.tolerance, 0.05);
    EXPECT_EQ(nl.relaxation, 0.1);
    EXPECT_EQ(nl.min_relaxation, 0.05);
    EXPECT_EQ(nl.max_relaxation, 0.2);
    EXPECT_EQ(nl.mu_r_step_cap, 1.5);
    EXPECT_EQ(nl.backtrack_growth, 1.05);
    EXPECT_EQ(nl.backtrack_shrink, 0.5);
    EXPECT_EQ(nl.newton_initial_damping, 1.0);
    // This is 2 to the power -10, exact in binary, so comparing with EXPECT_EQ is sound. With the
    // default shrink of 0.5, ten halvings lead from the initial damping 1.0 down to this floor.
    EXPECT_EQ(nl.newton_min_damping, 0.0009765625);
    EXPECT_EQ(nl.newton_line_search_shrink, 0.5);
    EXPECT_EQ(nl.newton_line_search_accept_ratio, 0.999);
    EXPECT_EQ(nl.newton_tolerance, 1e-6);
    // The flag tells a Newton tolerance taken from its own variable apart from one that was
    // defaulted or derived, which the number alone cannot show.
    EXPECT_FALSE(nl.newton_tolerance_given);
    EXPECT_FALSE(nl.use_newton);
    EXPECT_FALSE(nl.adaptive_relaxation);
    EXPECT_FALSE(nl.backtracking);
    EXPECT_EQ(nonlinear_cfg_line(nl),
              "  nonlinear_cfg: solver=picard tol=0.05000 max_iter=100 relax=0.10 adaptive=false "
              "range=[0.05,0.20] mu_step_cap=1.50 backtracking=false");
}

// One environment (and configuration) variation against the resolved settings.
struct EnvCase {
    const char* label;
    // These are set after the known variables have been cleared, so a row states its whole
    // environment and an empty list means that none of them is set.
    std::vector<std::pair<const char*, const char*>> env;
    std::optional<motor::SolveParams> params;
    bool nonlinear;
    // A function instead of a full expected struct lets each row check just the fields its
    // variables influence, so a changed default elsewhere does not disturb unrelated rows.
    std::function<void(const NonlinearSettings&)> check;
};

// Precedence is not the same for every setting: the environment beats the configuration for the
// iteration count, but the configuration beats the environment for the choice of solver. Rows with
// both sources present pin each direction.
TEST(NonlinearSettings, EnvironmentTable) {
    // The qualities "standard" and "quick" both loosen the default tolerance from 0.05 to 0.075.
    // The match is exact in case, so "Standard" leaves it at 0.05.
    motor::SolveParams standard;
    standard.solve_quality = "standard";
    motor::SolveParams quick;
    quick.solve_quality = "quick";
    motor::SolveParams capital;
    capital.solve_quality = "Standard";
    // Zero is treated differently by source: in the configuration it counts as 1 iteration, while
    // in the environment variable it is ignored and the default of 100 stays.
    motor::SolveParams iter0;
    iter0.max_nonlinear_iterations = 0;
    motor::SolveParams iter30;
    iter30.max_nonlinear_iterations = 30;
    // Unlike the quality, the solver name is trimmed and matched without regard to case, and
    // "damped_newton" selects Newton just as "newton" does in the variable.
    motor::SolveParams newton_cfg;
    newton_cfg.nonlinear_solver = " Damped_Newton ";
    motor::SolveParams picard_cfg;
    picard_cfg.nonlinear_solver = "picard";

    // A numeric variable outside its range is generally dropped in favour of the value that would
    // hold without it, not moved to the nearest bound. A relaxation of 1.5, for example, gives the
    // default 0.1 and not 1. The plain numbers are also read untrimmed, so " 0.01" is ignored as a
    // tolerance.
    const std::vector<EnvCase> cases = {
        {"tol with blank ignored",
         {{"STROVANE_NONLINEAR_TOL", " 0.01"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) { EXPECT_EQ(s.tolerance, 0.05); }},
        {"tol with blank ignored, standard",
         {{"STROVANE_NONLINEAR_TOL", " 0.01"}},
         standard,
         true,
         [](const NonlinearSettings& s) { EXPECT_EQ(s.tolerance, 0.075); }},
        {"quick quality", {}, quick, true, [](const NonlinearSettings& s) { EXPECT_EQ(s.tolerance, 0.075); }},
        {"quality is case-sensitive",
         {},
         capital,
         true,
         [](const NonlinearSettings& s) { EXPECT_EQ(s.tolerance, 0.05); }},
        {"tol valid",
         {{"STROVANE_NONLINEAR_TOL", "0.01"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) {
             EXPECT_EQ(s.tolerance, 0.01);
             // Newton keeps its own much tighter default here, because 1e-6 already lies below the
             // general tolerance of 0.01.
             EXPECT_EQ(s.newton_tolerance, 1e-6);
         }},
        {"tol below Newton's default",
         {{"STROVANE_NONLINEAR_TOL", "1e-7"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) {
             // A general tolerance of 1e-7 is tighter than Newton's default of 1e-6, so Newton's
             // is derived as 0.8 times it, 8e-8, and stays the stricter of the two. It still does
             // not count as given, since no Newton variable was set.
             EXPECT_EQ(s.newton_tolerance, 0.8 * 1e-7);
             EXPECT_FALSE(s.newton_tolerance_given);
         }},
        {"tol 1 out of range",
         {{"STROVANE_NONLINEAR_TOL", "1"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) { EXPECT_EQ(s.tolerance, 0.05); }},
        {"max iter 0 keeps default",
         {{"STROVANE_NONLINEAR_MAX_ITER", "0"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) { EXPECT_EQ(s.max_iterations, 100u); }},
        {"max iter +7",
         {{"STROVANE_NONLINEAR_MAX_ITER", "+7"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) { EXPECT_EQ(s.max_iterations, 7u); }},
        {"max iter env beats config",
         {{"STROVANE_NONLINEAR_MAX_ITER", "12"}},
         iter30,
         true,
         [](const NonlinearSettings& s) { EXPECT_EQ(s.max_iterations, 12u); }},
        {"config max iter", {}, iter30, true, [](const NonlinearSettings& s) { EXPECT_EQ(s.max_iterations, 30u); }},
        {"config max iter 0 counts as 1",
         {},
         iter0,
         true,
         [](const NonlinearSettings& s) { EXPECT_EQ(s.max_iterations, 1u); }},
        {"linear ignores max iter",
         {{"STROVANE_NONLINEAR_MAX_ITER", "7"}},
         iter30,
         false,
         [](const NonlinearSettings& s) { EXPECT_EQ(s.max_iterations, 1u); }},
        {"relax 0.3",
         {{"STROVANE_NONLINEAR_RELAX", "0.3"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) {
             // The bounds must enclose the relaxation. A value of 0.3 exceeds the default upper
             // bound of 0.2, so that bound rises to 0.3 while the lower one stays.
             EXPECT_EQ(s.relaxation, 0.3);
             EXPECT_EQ(s.min_relaxation, 0.05);
             EXPECT_EQ(s.max_relaxation, 0.3);
         }},
        {"relax 1.5 out of range",
         {{"STROVANE_NONLINEAR_RELAX", "1.5"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) { EXPECT_EQ(s.relaxation, 0.1); }},
        {"relax 0.02",
         {{"STROVANE_NONLINEAR_RELAX", "0.02"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) {
             // The mirror case: 0.02 lies under the default lower bound of 0.05, which drops to
             // 0.02, and the upper bound keeps its default.
             EXPECT_EQ(s.min_relaxation, 0.02);
             EXPECT_EQ(s.max_relaxation, 0.2);
         }},
        {"min relax above relax",
         {{"STROVANE_NONLINEAR_MIN_RELAX", "0.2"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) { EXPECT_EQ(s.min_relaxation, 0.05); }},
        {"min relax valid",
         {{"STROVANE_NONLINEAR_MIN_RELAX", "0.08"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) { EXPECT_EQ(s.min_relaxation, 0.08); }},
        {"max relax below relax",
         {{"STROVANE_NONLINEAR_MAX_RELAX", "0.05"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) { EXPECT_EQ(s.max_relaxation, 0.2); }},
        {"max relax 1",
         {{"STROVANE_NONLINEAR_MAX_RELAX", "1"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) { EXPECT_EQ(s.max_relaxation, 1.0); }},
        {"mu step cap 2",
         {{"STROVANE_NONLINEAR_MU_STEP_CAP", "2"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) { EXPECT_EQ(s.mu_r_step_cap, 2.0); }},
        {"mu step cap inf",
         {{"STROVANE_NONLINEAR_MU_STEP_CAP", "inf"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) { EXPECT_EQ(s.mu_r_step_cap, 1.5); }},
        {"mu step cap 0.5",
         {{"STROVANE_NONLINEAR_MU_STEP_CAP", "0.5"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) { EXPECT_EQ(s.mu_r_step_cap, 1.5); }},
        {"adaptive and backtracking",
         {{"STROVANE_NONLINEAR_ADAPTIVE_PICARD", "1"}, {"STROVANE_NONLINEAR_BACKTRACKING", "yes"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) {
             EXPECT_TRUE(s.adaptive_relaxation);
             EXPECT_TRUE(s.backtracking);
         }},
        {"adaptive and backtracking not read when linear",
         {{"STROVANE_NONLINEAR_ADAPTIVE_PICARD", "1"}, {"STROVANE_NONLINEAR_BACKTRACKING", "yes"}},
         std::nullopt,
         false,
         [](const NonlinearSettings& s) {
             // Both variables are switched on, yet a linear solve leaves the flags off, because
             // there is no iteration for them to steer.
             EXPECT_FALSE(s.adaptive_relaxation);
             EXPECT_FALSE(s.backtracking);
         }},
        {"backtrack growth and shrink",
         {{"STROVANE_NONLINEAR_BACKTRACK_GROWTH", "1.2"}, {"STROVANE_NONLINEAR_BACKTRACK_SHRINK", "0.25"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) {
             EXPECT_EQ(s.backtrack_growth, 1.2);
             EXPECT_EQ(s.backtrack_shrink, 0.25);
         }},
        {"backtrack ranges",
         {{"STROVANE_NONLINEAR_BACKTRACK_GROWTH", "0.9"}, {"STROVANE_NONLINEAR_BACKTRACK_SHRINK", "1"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) {
             // A growth factor of 0.9 would shrink the step and a shrink factor of 1 would never
             // reduce it, so both are refused, each falling back to its own default.
             EXPECT_EQ(s.backtrack_growth, 1.05);
             EXPECT_EQ(s.backtrack_shrink, 0.5);
         }},
        {"config solver wins over variable",
         {{"STROVANE_NONLINEAR_SOLVER", "picard"}},
         newton_cfg,
         true,
         [](const NonlinearSettings& s) { EXPECT_TRUE(s.use_newton); }},
        {"config picard wins over variable",
         {{"STROVANE_NONLINEAR_SOLVER", "newton"}},
         picard_cfg,
         true,
         [](const NonlinearSettings& s) { EXPECT_FALSE(s.use_newton); }},
        {"variable decides without config key",
         {{"STROVANE_NONLINEAR_SOLVER", " NEWTON "}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) { EXPECT_TRUE(s.use_newton); }},
        {"damping 4 gives 1",
         {{"STROVANE_NEWTON_DAMPING", "4"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) { EXPECT_EQ(s.newton_initial_damping, 1.0); }},
        {"damping 0.25",
         {{"STROVANE_NEWTON_DAMPING", "0.25"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) {
             EXPECT_EQ(s.newton_initial_damping, 0.25);
             // Lowering the initial damping leaves the floor alone. From 0.25 it is still eight
             // halvings away.
             EXPECT_EQ(s.newton_min_damping, 0.0009765625);
         }},
        {"min damping above damping",
         {{"STROVANE_NEWTON_DAMPING", "0.25"}, {"STROVANE_NEWTON_MIN_DAMPING", "0.5"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) { EXPECT_EQ(s.newton_min_damping, 0.0009765625); }},
        {"min damping valid",
         {{"STROVANE_NEWTON_MIN_DAMPING", "0.01"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) { EXPECT_EQ(s.newton_min_damping, 0.01); }},
        {"line search settings",
         {{"STROVANE_NEWTON_LINE_SEARCH_SHRINK", "0.7"}, {"STROVANE_NEWTON_LINE_SEARCH_ACCEPT_RATIO", "1"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) {
             EXPECT_EQ(s.newton_line_search_shrink, 0.7);
             // The accept ratio may be exactly 1, whereas the next row shows that a shrink factor
             // of 1 is refused, since the line search would then repeat the same step.
             EXPECT_EQ(s.newton_line_search_accept_ratio, 1.0);
         }},
        {"line search ranges",
         {{"STROVANE_NEWTON_LINE_SEARCH_SHRINK", "1"}, {"STROVANE_NEWTON_LINE_SEARCH_ACCEPT_RATIO", "0"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) {
             EXPECT_EQ(s.newton_line_search_shrink, 0.5);
             EXPECT_EQ(s.newton_line_search_accept_ratio, 0.999);
         }},
        {"newton tol above tol ignored",
         {{"STROVANE_NEWTON_TOL", "0.06"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) {
             // 0.06 is looser than the general tolerance of 0.05, so the variable is ignored, and
             // the setting is not marked as given either.
             EXPECT_EQ(s.newton_tolerance, 1e-6);
             EXPECT_FALSE(s.newton_tolerance_given);
         }},
        {"newton tol valid",
         {{"STROVANE_NEWTON_TOL", "0.05"}},
         std::nullopt,
         true,
         [](const NonlinearSettings& s) {
             // The bound is inclusive: a Newton tolerance equal to the general one is accepted and
             // marked as given.
             EXPECT_EQ(s.newton_tolerance, 0.05);
             EXPECT_TRUE(s.newton_tolerance_given);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EnvGuard g;
        // Clearing has to come before the row's own variables are set; the other way round it
        // would wipe them and every row would see defaults.
        clear_all(g);
        for (const auto& [k, v] : c.env) g.set(k, v);
        c.check(resolve_nonlinear_settings(config_with(c.params), c.nonlinear));
    }
}

TEST(NonlinearSettings, CfgLineShowsResolvedValues) {
    EnvGuard g;
    clear_all(g);
    // Relaxation 0.3 also shows in the range, whose upper end becomes 0.30, so the line reports
    // resolved values and not the raw variables. Likewise "+7" is printed as 7.
    g.set("STROVANE_NONLINEAR_RELAX", "0.3");
    g.set("STROVANE_NONLINEAR_TOL", "0.01");
    g.set("STROVANE_NONLINEAR_MAX_ITER", "+7");
    g.set("STROVANE_NONLINEAR_ADAPTIVE_PICARD", "on");
    g.set("STROVANE_NONLINEAR_MU_STEP_CAP", "2");
    g.set("STROVANE_NONLINEAR_SOLVER", "newton");
    auto s = resolve_nonlinear_settings(config_with(std::nullopt), true);
    EXPECT_EQ(nonlinear_cfg_line(s),
              "  nonlinear_cfg: solver=newton tol=0.01000 max_iter=7 relax=0.30 adaptive=true range=[0.05,0.30] "
              "mu_step_cap=2.00 backtracking=false");

    // The driver's one step writes the same line on standard error.
    ::testing::internal::CaptureStderr();
    // The variables set above are still in force, so this resolves to the same nonlinear settings.
    // The exact comparison below also demands that the call write nothing else to standard error.
    auto all = resolve_angle_solve_settings(config_with(std::nullopt), true);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, nonlinear_cfg_line(all.nonlinear) + "\n");
}

TEST(LinearSolveSettings, EnvironmentTable) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        LinearSolveSettings expected;
    };
    // Three neighbouring bools are easy to swap in the rows below; their order is parallel,
    // Jacobi, direct.
    auto make = [](uint64_t interval, bool parallel, bool jacobi, bool direct) {
        LinearSolveSettings s;
        s.pcg_residual_check_interval = interval;
        s.pcg_parallel = parallel;
        s.pcg_jacobi = jacobi;
        s.use_direct = direct;
        return s;
    };
    // The two names of the parallel switch are joined by "or": a 0 in one does not cancel an "on"
    // in the other. Solver and preconditioner names are trimmed and matched without regard to
    // case, but the check interval is not trimmed, so "+3" gives 3 while " 3" and "0" keep 8.
    // Choosing Jacobi does not by itself leave the direct solver.
    const std::vector<Case> cases = {
        {{}, make(8, false, false, true)},
        {{{"STROVANE_LINEAR_SOLVER", " PCG "}}, make(8, false, false, false)},
        {{{"STROVANE_LINEAR_SOLVER", "direct"}}, make(8, false, false, true)},
        {{{"STROVANE_PCG_PRECONDITIONER", " Jacobi"}}, make(8, false, true, true)},
        {{{"STROVANE_PCG_PRECONDITIONER", "ic0"}}, make(8, false, false, true)},
        {{{"STROVANE_PCG_PARALLEL", "1"}}, make(8, true, false, true)},
        {{{"VOLNIX_STROVANE_PCG_PARALLEL", "yes"}}, make(8, true, false, true)},
        {{{"STROVANE_PCG_PARALLEL", "0"}, {"VOLNIX_STROVANE_PCG_PARALLEL", "on"}}, make(8, true, false, true)},
        {{{"STROVANE_PCG_RESIDUAL_CHECK_INTERVAL", "+3"}}, make(3, false, false, true)},
        {{{"STROVANE_PCG_RESIDUAL_CHECK_INTERVAL", "0"}}, make(8, false, false, true)},
        {{{"STROVANE_PCG_RESIDUAL_CHECK_INTERVAL", " 3"}}, make(8, false, false, true)},
    };
    for (const auto& c : cases) {
        EnvGuard g;
        clear_all(g);
        // The rows carry no name, so the trace text is built from the variables they set; for the
        // first row, which sets none, it stays empty.
        std::string label;
        for (const auto& [k, v] : c.env) {
            g.set(k, v);
            label += std::string(k) + "='" + v + "' ";
        }
        SCOPED_TRACE(label);
        auto s = resolve_linear_solve_settings();
        EXPECT_EQ(s.pcg_residual_check_interval, c.expected.pcg_residual_check_interval);
        EXPECT_EQ(s.pcg_parallel, c.expected.pcg_parallel);
        EXPECT_EQ(s.pcg_jacobi, c.expected.pcg_jacobi);
        EXPECT_EQ(s.use_direct, c.expected.use_direct);
    }
}

// One guard serves the whole test and the variables pile up from step to step, so each default
// must be checked before its variable is first set. Moving the blocks' lines around changes what
// they prove.
TEST(LinearSolveSettings, ToleranceRuleAndDriverSwitches) {
    EnvGuard g;
    clear_all(g);
    EXPECT_FALSE(pcg_adaptive_tolerance_enabled());
    EXPECT_EQ(pcg_loose_tolerance(), 1e-5);
    g.set("STROVANE_PCG_ADAPTIVE_TOL", "1");
    g.set("STROVANE_PCG_LOOSE_TOL", "1e-4");
    EXPECT_TRUE(pcg_adaptive_tolerance_enabled());
    EXPECT_EQ(pcg_loose_tolerance(), 1e-4);
    // 1 is out of range, and the result returns to the default 1e-5 rather than to the 1e-4 read a
    // moment before, so no earlier value is remembered.
    g.set("STROVANE_PCG_LOOSE_TOL", "1");
    EXPECT_EQ(pcg_loose_tolerance(), 1e-5);

    // The loose tolerance is used only when both flags are true; with either one false the result
    // is the tight 1e-8. The adaptive variable is still set to 1 here, so the third line also
    // shows that the argument decides and not the environment.
    EXPECT_EQ(picard_linear_tolerance(true, 1e-4, true), 1e-4);
    EXPECT_EQ(picard_linear_tolerance(true, 1e-4, false), 1e-8);
    EXPECT_EQ(picard_linear_tolerance(false, 1e-4, true), 1e-8);
    EXPECT_EQ(motor_pcg_iteration_limit(0), 2000u);
    // The limit does not grow in proportion to the argument: 0 and 1 share 2000, and 2 moves to
    // 5000.
    EXPECT_EQ(motor_pcg_iteration_limit(1), 2000u);
    EXPECT_EQ(motor_pcg_iteration_limit(2), 5000u);

    EXPECT_EQ(nonlinear_diagnostics_path(), std::nullopt);
    // A path of nothing but blanks counts as no path, so it cannot be taken for a file name. A
    // real path is trimmed before it is returned.
    g.set("STROVANE_NONLINEAR_DIAGNOSTICS_PATH", "   ");
    EXPECT_EQ(nonlinear_diagnostics_path(), std::nullopt);
    g.set("STROVANE_NONLINEAR_DIAGNOSTICS_PATH", " out/nl.json ");
    EXPECT_EQ(nonlinear_diagnostics_path(), std::optional<std::string>("out/nl.json"));

    EXPECT_FALSE(solve_profile_enabled());
    g.set("VOLNIX_STROVANE_PROFILE", "on");
    EXPECT_TRUE(solve_profile_enabled());

    EXPECT_TRUE(prepared_system_enabled());
    // This switch is on by default, and setting it to an empty string turns it off, in line with
    // the flag rule that a set but empty value is false.
    g.set("STROVANE_DIRECT_CSR", "");
    EXPECT_FALSE(prepared_system_enabled());
    // The first name goes back to on so that the false result below can come only from the second.
    // Either name can therefore switch this off, the reverse of the parallel switch, where either
    // name can switch it on.
    g.set("STROVANE_DIRECT_CSR", "1");
    g.set("VOLNIX_STROVANE_DIRECT_CSR", "0");
    EXPECT_FALSE(prepared_system_enabled());

    EXPECT_FALSE(magnet_subelement_enabled());
    g.set("VOLNIX_STROVANE_MAGNET_SUBELEMENT", "1");
    EXPECT_TRUE(magnet_subelement_enabled());
}

}  // namespace
}  // namespace strovane::solve
