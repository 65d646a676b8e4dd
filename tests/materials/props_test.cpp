/*
 * Tests how a grade, a region tag or a material key becomes the numbers in MaterialProps: relative
 * permeability mu_r, its reluctivity nu = 1/(mu0*mu_r), remanence br_t and magnetization angle.
 * The early tests build single materials and the later ones assign them to lists of elements, with
 * keys overriding tags. Environment variables steer much of this, so tests that depend on them
 * start with CleanEnv and then set just what they need. Warnings given once per grade are
 * remembered across tests, hence the grade names reserved for single tests.
 */
#include "materials/props.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "common/numeric.hpp"
#include "common/text.hpp"
#include "materials/bh_curve.hpp"
#include "support/env_guard.hpp"

namespace strovane::materials {
namespace {

using mesh::Region;
using strovane::testing::EnvGuard;

constexpr double kPi = std::numbers::pi;
// Must list each variable the tests here depend on. One left out would let a value from the
// caller's shell change the expected numbers.
const char* const kSwitches[] = {"VOLNIX_STROVANE_LINEAR_STEEL_MU_REL", "VOLNIX_STROVANE_STEEL_MU_REL_MIN",
                                 "VOLNIX_STROVANE_STEEL_MU_REL_MAX", "VOLNIX_MAGNET_BR_SCALE",
                                 "VOLNIX_STROVANE_ELEMENT_MAGNETIZATION"};

// Every switch of this module unset for the test's duration.
struct CleanEnv {
    EnvGuard guard;
    CleanEnv() {
        for (const char* name : kSwitches) guard.unset(name);
    }
};

// Takes degrees, while the module's angles are in radians. The radius only has to be non-zero, so
// that the point has a direction.
std::array<double, 2> at_deg(double deg, double r = 0.02) {
    return {r * std::cos(deg * kPi / 180.0), r * std::sin(deg * kPi / 180.0)};
}

// Initial slope of the built-in curve: its first point after the origin.
double builtin_initial_mu_r() {
    auto curve = BHCurve::from_csv("M350-50A", builtin_m350_50a_csv());
    // mu_r = B/(mu0*H), here 0.000001/(mu0*0.000657655), about 1210.018. Point 0 cannot be used,
    // as it would divide by zero.
    return curve->points[1][0] / (curve->points[1][1] * numeric::kMu0);
}

TEST(MaterialProps, AirAndMagnetConstants) {
    CleanEnv env;
    MaterialProps air = MaterialProps::air();
    EXPECT_EQ(air.mu_r, 1.0);
    // This is 1/mu0. The magnet's value below is the same number divided by 1.05.
    EXPECT_EQ(air.nu, 795774.7154594767);
    EXPECT_EQ(air.br_t, 0.0);
    EXPECT_EQ(air.magnetization_angle, 0.0);
    MaterialProps m = MaterialProps::magnet("N42", 0.25);
    EXPECT_EQ(m.mu_r, 1.05);
    EXPECT_EQ(m.nu, 757880.6813899778);
    EXPECT_EQ(m.br_t, 1.315);
    EXPECT_EQ(m.magnetization_angle, 0.25);
}

TEST(MaterialProps, MagnetRemanenceTableAndScale) {
    CleanEnv env;
    // The last three grades are not in the table and fall back to the N42 value: N40 is unlisted,
    // "n42" has the wrong case and the last is empty.
    const std::pair<const char*, double> grades[] = {
        {"N35", 1.23},  {"N38", 1.26},   {"N42", 1.315},   {"N45", 1.35},        {"N48", 1.4},
        {"N52", 1.45},  {"N48SH", 1.39}, {"Ferrite", 0.4}, {"Ferrite_Y30", 0.4}, {"Prius_2004_NdFeB", 1.24},
        {"N40", 1.315}, {"n42", 1.315},  {"", 1.315},
    };
    for (auto [grade, br] : grades) EXPECT_EQ(MaterialProps::magnet(grade, 0.0).br_t, br) << grade;

    // Blanks are trimmed and 0 is a valid scale. Negative, infinite, overflowing and unreadable
    // values count as 1, so a bad setting leaves the remanence unchanged.
    const std::pair<const char*, double> scales[] = {
        {"0", 0.0}, {"0.5", 0.5}, {" 2 ", 2.0}, {"-1", 1.0}, {"inf", 1.0}, {"1e400", 1.0}, {"abc", 1.0}, {"", 1.0},
    };
    for (auto [text, scale] : scales) {
        // The variable is changed between calls, so magnet() has to read it each time and not keep
        // the first value.
        env.guard.set("VOLNIX_MAGNET_BR_SCALE", text);
        EXPECT_EQ(MaterialProps::magnet("N45", 0.0).br_t, 1.35 * scale) << "scale '" << text << "'";
    }
}

// A grade outside the table is solved with the N42 remanence, and said once
// per grade; the table's grades are case-sensitive.
TEST(MaterialProps, UnknownMagnetGradeIsSaidOncePerGrade) {
    CleanEnv env;
    const std::string known =
        " (known grades: N35, N38, N42, N45, N48, N52, N48SH, Ferrite, Ferrite_Y30, Prius_2004_NdFeB)\n";
    ::testing::internal::CaptureStderr();
    // The second call uses another angle, which shows that the angle plays no part in whether a
    // grade was already reported. The TEST- prefix keeps these grades apart from "n42" and "N40",
    // which other tests pass in and so use up their warning.
    const double first = MaterialProps::magnet("TEST-N38SH", 0.5).br_t;
    const double again = MaterialProps::magnet("TEST-N38SH", 1.0).br_t;
    const double lower = MaterialProps::magnet("TEST-n42", 0.0).br_t;
    const double table = MaterialProps::magnet("N48SH", 0.0).br_t;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, 1.315);
    EXPECT_EQ(again, 1.315);
    EXPECT_EQ(lower, 1.315);
    EXPECT_EQ(table, 1.39);
    EXPECT_EQ(err, "strovane: warning: unknown magnet grade 'TEST-N38SH', using N42 remanence br_t=1.315" + known +
                       "strovane: warning: unknown magnet grade 'TEST-n42', using N42 remanence br_t=1.315" + known);
    // False means nothing was printed, because magnet() above already reported this grade through
    // the same record.
    EXPECT_FALSE(warn_unknown_magnet_grade("TEST-N38SH"));
}

TEST(MaterialProps, SteelFromBuiltinCurveWithinBounds) {
    CleanEnv env;
    const double mu0_slope = builtin_initial_mu_r();
    EXPECT_NEAR(mu0_slope, 1210.018, 1e-3);
    MaterialProps s = MaterialProps::steel("M350-50A");
    // Exact equality holds only while steel() computes the slope with the same operations as the
    // helper; reordering them could change the last bit.
    EXPECT_EQ(s.mu_r, mu0_slope);
    EXPECT_EQ(s.nu, 1.0 / (numeric::kMu0 * mu0_slope));
    EXPECT_EQ(s.br_t, 0.0);

    struct Case {
        const char* min;
        const char* max;
        double mu_r;
    };
    // The unbounded slope is about 1210, so a maximum of 500 and a minimum of 2000 both take
    // effect. With minimum 800 and maximum 500 the upper bound is raised to 800, and the slope is
    // cut to that.
    const Case cases[] = {
        {nullptr, "500", 500.0},      // the maximum caps the slope
        {"2000", nullptr, 2000.0},    // the minimum lifts it
        {"800", "500", 800.0},        // a maximum below the minimum counts as the minimum
        {nullptr, " 700 ", 700.0},    // trimmed
        {nullptr, "0.5", mu0_slope},  // below 1: default 10000
        {nullptr, "inf", mu0_slope},  // not finite: default
        {"nan", "abc", mu0_slope},
    };
    for (const auto& c : cases) {
        // Both variables are set or removed for each row, so that a bound from the previous row
        // does not leak into this one.
        if (c.min) env.guard.set("VOLNIX_STROVANE_STEEL_MU_REL_MIN", c.min);
        else env.guard.unset("VOLNIX_STROVANE_STEEL_MU_REL_MIN");
        if (c.max) env.guard.set("VOLNIX_STROVANE_STEEL_MU_REL_MAX", c.max);
        else env.guard.unset("VOLNIX_STROVANE_STEEL_MU_REL_MAX");
        EXPECT_EQ(MaterialProps::steel("M350-50A").mu_r, c.mu_r)
            << (c.min ? c.min : "-") << " / " << (c.max ? c.max : "-");
    }
}

TEST(MaterialProps, LinearSteelOverrideMustBeFiniteAndAtLeastOne) {
    CleanEnv env;
    const double curve_mu_r = builtin_initial_mu_r();
    // The limit itself, 1, is accepted. Rejected values fall back to the curve's slope and not to
    // a fixed number, so a mistyped override behaves as if it were unset.
    const std::pair<const char*, double> cases[] = {
        {"800", 800.0},        {" 800 ", 800.0},    {"1", 1.0},       {"0.5", curve_mu_r},  {"inf", curve_mu_r},
        {"1e400", curve_mu_r}, {"nan", curve_mu_r}, {"", curve_mu_r}, {"x800", curve_mu_r},
    };
    for (auto [text, mu_r] : cases) {
        env.guard.set("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL", text);
        MaterialProps s = MaterialProps::steel("M350-50A");
        EXPECT_EQ(s.mu_r, mu_r) << "'" << text << "'";
        EXPECT_TRUE(std::isfinite(s.nu) && s.nu > 0.0);
    }
    // The override never touches the database: no warning for an unknown grade.
    env.guard.set("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL", "800");
    ::testing::internal::CaptureStderr();
    // Silence proves something only because this grade is used nowhere else here; a grade already
    // reported would be silent anyway.
    EXPECT_EQ(MaterialProps::steel("TEST-GRADE-linear").mu_r, 800.0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(MaterialProps, CustomAndUnknownSteels) {
    CleanEnv env;
    const std::string custom = "custom:" + std::string(64, 'a');
    // Set on purpose: a custom grade must give mu_r = 1 even when the linear override asks for
    // 800.
    env.guard.set("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL", "800");
    MaterialProps c = MaterialProps::steel(custom);
    EXPECT_EQ(c.mu_r, 1.0);
    EXPECT_EQ(c.nu, MaterialProps::air().nu);
    // While the override is set, steel() does not look up the grade, so it has to go before the
    // unknown grade can trigger its warning.
    env.guard.unset("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL");

    ::testing::internal::CaptureStderr();
    MaterialProps a = MaterialProps::steel("TEST-GRADE-unknown");
    MaterialProps b = MaterialProps::steel("TEST-GRADE-unknown");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.mu_r, 600.0);
    // The second call prints nothing but must still return the fallback material.
    EXPECT_EQ(b.nu, 1.0 / (numeric::kMu0 * 600.0));
    EXPECT_EQ(err,
              "strovane: warning: no bundled B-H curve for steel grade 'TEST-GRADE-unknown', using conservative "
              "linear mu_r=600\n");
}

TEST(MaterialKeys, SteelGradeFromMaterialKey) {
    const std::string hex(64, '0');
    // The key is trimmed, one prefix is removed and the rest must match a known grade exactly.
    // "steel:stator: M19" leaves " M19" with its blank, and "steel:steel:M19" leaves "steel:M19",
    // so neither resolves. An unknown grade such as M400-50A gives no value here instead of a
    // fallback.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"  steel:stator:M19  ", "M19"},
        {"steel:M350-50A", "M350-50A"},
        {"steel:rotor:m19", std::nullopt},
        {"NO27", "NO27"},
        {"steel:rotor:1018_steel", "1018_steel"},
        {"steel:stator: M19", std::nullopt},  // the rest is not trimmed again
        {"steel:steel:M19", std::nullopt},    // one prefix only
        {"steel:custom:" + hex, "custom:" + hex},
        {"custom:" + std::string(63, '0') + "A", std::nullopt},
        {"custom:" + std::string(63, '0'), std::nullopt},
        {"M400-50A", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [key, grade] : cases) EXPECT_EQ(steel_grade_from_material_key(key), grade) << key;
    EXPECT_TRUE(is_custom_steel_grade("custom:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
    // Same length as the key above, but the capital letters disqualify it: a custom grade is
    // "custom:" followed by 64 lower-case hex digits.
    EXPECT_FALSE(is_custom_steel_grade("custom:0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"));
}

TEST(MaterialSwitches, MuBoundAndLegacyMagnetization) {
    CleanEnv env;
    // The default of 7 differs from each accepted value in the list, so a fallback cannot be
    // mistaken for a parsed number. "5x" shows that trailing characters reject the whole text.
    const std::pair<const char*, double> bounds[] = {
        {"5", 5.0}, {"\t5\n", 5.0}, {"1", 1.0}, {"0.99", 7.0}, {"inf", 7.0}, {"-3", 7.0}, {"5x", 7.0},
    };
    for (auto [text, v] : bounds) {
        env.guard.set("VOLNIX_STROVANE_STEEL_MU_REL_MIN", text);
        EXPECT_EQ(env_mu_bound("VOLNIX_STROVANE_STEEL_MU_REL_MIN", 7.0), v) << text;
    }
    env.guard.unset("VOLNIX_STROVANE_STEEL_MU_REL_MIN");
    EXPECT_EQ(env_mu_bound("VOLNIX_STROVANE_STEEL_MU_REL_MIN", 7.0), 7.0);

    EXPECT_FALSE(radial_element_magnetization_enabled());
    // These spellings are matched exactly. Unlike the numeric switches the text is not trimmed, so
    // " 1" is off, and so is the mixed-case "True".
    for (const char* on : {"1", "true", "TRUE", "yes", "YES"}) {
        env.guard.set("VOLNIX_STROVANE_ELEMENT_MAGNETIZATION", on);
        EXPECT_TRUE(radial_element_magnetization_enabled()) << on;
    }
    for (const char* off : {" 1", "True", "on", "Yes", "0", ""}) {
        env.guard.set("VOLNIX_STROVANE_ELEMENT_MAGNETIZATION", off);
        EXPECT_FALSE(radial_element_magnetization_enabled()) << off;
    }
}

TEST(Magnetization, PoleAxisRule) {
    CleanEnv env;
    struct Case {
        double centroid_deg;
        double offset_rad;
        uint32_t poles;
        double angle_rad;
    };
    // The pole is the centroid angle minus the offset, divided by the pitch 2*pi/poles and
    // rounded, then wrapped to the pole count. At 130 degrees with offset 45 and four poles, 85/90
    // rounds to pole 1, whose axis is 135 degrees; being odd, it gains another 180.
    const Case cases[] = {
        {80.0, 0.0, 4, kPi / 2 + kPi},        // pole 1 (axis 90 deg), odd: inwards
        {10.0, 0.0, 4, 0.0},                  // pole 0
        {350.0, 0.0, 4, 0.0},                 // rounds to pole 4 = pole 0
        {181.0, 0.0, 4, kPi},                 // pole 2, even
        {-100.0, 0.0, 4, 3 * kPi / 2 + kPi},  // 260 deg: pole 3
        {50.0, kPi / 4, 4, kPi / 4},          // pole 0 sits at the offset
        {130.0, kPi / 4, 4, 3 * kPi / 4 + kPi},
        {100.0, 0.0, 2, kPi + kPi},  // two poles: 100 deg is nearest pole 1 at 180
    };
    for (const auto& c : cases) {
        // The angle is compared as returned, without reducing it to one turn: pole 3 gives 2.5*pi,
        // not pi/2. Wrapping the result would fail here although the direction stayed the same.
        EXPECT_NEAR(pole_axis_magnetization_angle(at_deg(c.centroid_deg), c.offset_rad, c.poles), c.angle_rad, 1e-12)
            << c.centroid_deg << " deg, offset " << c.offset_rad << ", " << c.poles << " poles";
    }
    // Legacy switch: the centroid direction replaces the axis, odd poles still reversed.
    env.guard.set("VOLNIX_STROVANE_ELEMENT_MAGNETIZATION", "1");
    EXPECT_NEAR(pole_axis_magnetization_angle(at_deg(80.0), 0.0, 4), 80.0 * kPi / 180.0 + kPi, 1e-12);
    EXPECT_NEAR(pole_axis_magnetization_angle(at_deg(10.0), 0.0, 4), 10.0 * kPi / 180.0, 1e-12);
}

TEST(MaterialAssignment, ByRegionTagWithExplicitAngles) {
    CleanEnv env;
    // Fixes ordinary steel at 1000, a value that neither air (1) nor the built-in curve (about
    // 1210) gives, so the checks can tell which branch was taken.
    env.guard.set("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL", "1000");
    const std::vector<Region> regions = {Region::RotorCore,   Region::Magnet,          Region::Airgap,
                                         Region::StatorTooth, Region::StatorYoke,      Region::SlotWinding,
                                         Region::FluxBarrier, Region::MagnetPocketAir, Region::Magnet};
    // At 80 degrees with four poles the nearest axis is 90 degrees on the odd pole 1, so the rule
    // gives 270 degrees, the 1.5*pi expected below.
    std::vector<std::array<double, 2>> centroids(regions.size(), at_deg(80.0));
    const std::vector<std::optional<double>> explicit_angles = {std::nullopt, 0.5};  // shorter than the elements
    const std::string custom = "custom:" + std::string(64, 'f');
    const RegionGrades grades{.stator_steel = custom, .rotor_steel = "M350-50A", .magnet = "Ferrite"};
    auto props = assign_materials_with_resolved_magnetization(regions, centroids, explicit_angles, 0.0, grades, 4);
    ASSERT_EQ(props.size(), regions.size());
    EXPECT_EQ(props[0].mu_r, 1000.0);  // rotor steel
    EXPECT_EQ(props[1].br_t, 0.4);
    EXPECT_EQ(props[1].magnetization_angle, 0.5);                 // explicit angle
    // Element 8 lies beyond the end of explicit_angles, which counts as having no explicit angle.
    EXPECT_NEAR(props[8].magnetization_angle, 1.5 * kPi, 1e-12);  // pole-axis rule
    for (size_t e : std::initializer_list<size_t>{2, 5, 6, 7}) EXPECT_EQ(props[e].mu_r, 1.0) << e;
    EXPECT_EQ(props[3].mu_r, 1.0);  // custom stator steel: vacuum as starting material
    EXPECT_EQ(props[4].mu_r, 1.0);

    // With fewer centroids than regions the result ends at the shorter list.
    centroids.resize(3);
    EXPECT_EQ(assign_materials_with_resolved_magnetization(regions, centroids, {}, 0.0, grades, 4).size(), 3u);
}

// M19 in stator and rotor, the given magnet grade.
RegionGrades m19_with(std::string_view magnet) {
    return {.stator_steel = "M19", .rotor_steel = "M19", .magnet = magnet};
}

TEST(MaterialAssignment, ContractKeysPerRegion) {
    CleanEnv env;
    env.guard.set("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL", "1000");
    struct Case {
        Region region;
        const char* key;
        const char* kind;  // "air", "steel", "magnet:<br>", or nullptr for unresolved
        // Compared only for rows of kind "magnet"; the other rows leave it at 0.
        double br_t;
    };
    // A key must suit its region. "conductor:copper" is air in a slot winding, but "conductor:x"
    // is refused in a magnet pocket, and "air" is refused for the rotor core. Magnet keys must
    // name a grade from the table, so "magnet:N40" fails, although magnet("N40") would fall back
    // to N42.
    const Case cases[] = {
        {Region::SlotWinding, "conductor:copper", "air", 0},
        {Region::SlotWinding, "air", "air", 0},
        {Region::SlotWinding, "air:foo", nullptr, 0},
        {Region::Airgap, "air:gap", "air", 0},
        {Region::FluxBarrier, " air ", "air", 0},
        {Region::MagnetPocketAir, "conductor:x", nullptr, 0},
        {Region::Airgap, "airgap", nullptr, 0},
        {Region::Magnet, "magnet:N42", "magnet", 1.315},
        {Region::Magnet, "Ferrite", "magnet", 0.4},
        {Region::Magnet, "magnet:N40", nullptr, 0},
        {Region::Magnet, "magnet:magnet:N42", nullptr, 0},
        {Region::RotorCore, "steel:rotor:M350-50A", "steel", 0},
        {Region::StatorTooth, "steel:stator:M19", "steel", 0},
        {Region::StatorYoke, "unobtainium", nullptr, 0},
        {Region::RotorCore, "air", nullptr, 0},
    };
    for (const auto& c : cases) {
        const std::vector<Region> regions = {c.region};
        const std::vector<std::array<double, 2>> centroids = {at_deg(10.0)};
        const std::vector<std::optional<std::string>> keys = {std::string(c.key)};
        // The configured magnet is N52 (1.45), different from the grades in the keys, so a key
        // that was ignored would show up in br_t.
        auto r = resolve_region_materials(regions, centroids, {}, 0.0, m19_with("N52"), 4, keys);
        if (!c.kind) {
            ASSERT_FALSE(r.ok()) << c.key;
            // The error carries the trimmed key, not the text as it was passed in.
            EXPECT_EQ(r.error().key, std::string(text::trim_unicode(c.key)));
            EXPECT_EQ(r.error().region, c.region);
            // A failed result holds no materials, so the checks on r.value() below must be
            // skipped.
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.key;
        const MaterialProps& p = r.value()[0];
        if (std::string(c.kind) == "air") {
            EXPECT_EQ(p.mu_r, 1.0) << c.key;
        } else if (std::string(c.kind) == "steel") {
            EXPECT_EQ(p.mu_r, 1000.0) << c.key;
        }
        if (std::string(c.kind) == "magnet") {
            EXPECT_EQ(p.br_t, c.br_t) << c.key;
            // The centroid at 10 degrees belongs to pole 0, whose axis is at 0 and is not
            // reversed.
            EXPECT_EQ(p.magnetization_angle, 0.0) << c.key;
        }
    }
}

TEST(MaterialAssignment, ElementsWithoutKeysFollowTheirTagAndTheFirstBadKeyStops) {
    CleanEnv env;
    env.guard.set("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL", "1000");
    env.guard.set("VOLNIX_MAGNET_BR_SCALE", "0.5");
    const std::vector<Region> regions = {Region::Magnet, Region::Magnet, Region::SlotWinding, Region::StatorYoke};
    const std::vector<std::array<double, 2>> centroids(4, at_deg(80.0));
    // The magnet without a key takes the configured grade, even one outside the table.
    std::vector<std::optional<std::string>> keys = {std::nullopt, std::string("magnet:N35")};
    auto ok = resolve_region_materials(regions, centroids, {}, 0.0, m19_with("N40"), 4, keys);
    ASSERT_TRUE(ok.ok());
    ASSERT_EQ(ok->size(), 4u);
    // N40 is accepted here because it comes from the configuration and not from a key. It takes
    // the N42 remanence, and the scale of 0.5 applies to both magnets.
    EXPECT_EQ((*ok)[0].br_t, 1.315 * 0.5);
    EXPECT_EQ((*ok)[1].br_t, 1.23 * 0.5);
    EXPECT_NEAR((*ok)[1].magnetization_angle, 1.5 * kPi, 1e-12);
    EXPECT_EQ((*ok)[3].mu_r, 1000.0);

    // Elements 2 and 3 both have bad keys. The error must name element 2, so the elements are
    // checked in order and the first failure ends the work.
    keys = {std::nullopt, std::nullopt, std::string(" air:coil "), std::string("bogus")};
    auto bad = resolve_region_materials(regions, centroids, {}, 0.0, m19_with("N42"), 4, keys);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().key, "air:coil");
    EXPECT_EQ(bad.error().region, Region::SlotWinding);
}

}  // namespace
}  // namespace strovane::materials
