#pragma once
// Magnetic properties of every triangle of a motor mesh: steels as linear
// materials with the initial permeability of their B-H curve, magnets from a
// remanence table with the pole-axis magnetisation rule, air (and conductors)
// as vacuum. Environment switches are read at every call.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assembly/motor_system.hpp"
#include "common/numeric.hpp"
#include "common/result.hpp"
#include "mesh/types.hpp"

namespace strovane::materials {

inline constexpr double kMagnetMuR = 1.05;
// Remanence of a magnet grade outside the table.
inline constexpr double kDefaultMagnetBrT = 1.315;

struct MaterialProps {
    double mu_r = 1.0;                 // relative permeability, at least 1
    double nu = 1.0 / numeric::kMu0;   // reluctivity 1/(mu0 mu_r), m/H
    double br_t = 0.0;                 // remanence, T (0 except magnets)
    double magnetization_angle = 0.0;  // direction of the remanence, rad, polar-angle convention

    // mu_r 1, nu 1/mu0.
    static MaterialProps air();
    // Linear starting material of a steel grade: mu_r 1 for a custom grade;
    // else VOLNIX_STROVANE_LINEAR_STEEL_MU_REL when set to a finite number
    // >= 1; else the initial slope B/(mu0 H) of the grade's curve within the
    // VOLNIX_STROVANE_STEEL_MU_REL_MIN/MAX bounds; else 600 with a
    // once-per-grade warning.
    static MaterialProps steel(std::string_view grade);
    // mu_r 1.05, remanence of the grade times VOLNIX_MAGNET_BR_SCALE, the given
    // angle (rad); a grade outside the table takes the N42 remanence with a
    // once-per-grade warning.
    static MaterialProps magnet(std::string_view grade, double angle);
};

// The reluctivity of every triangle, in order, for the stiffness assembly.
std::vector<double> reluctivities(std::span<const MaterialProps> props);

// The source-term coefficients of every triangle, in order; view() lends them
// to the source assembly while this record lives.
struct SourceCoefficientArrays {
    std::vector<double> nu;
    std::vector<double> br_t;
    std::vector<double> magnetization_angle;
    assembly::SourceCoefficients view() const { return {nu, br_t, magnetization_angle}; }
};
SourceCoefficientArrays source_coefficients(std::span<const MaterialProps> props);

// Remanence of a named grade of the table, or nullopt.
std::optional<double> magnet_table_br_t(std::string_view grade);

// Once per grade and process: "strovane: warning: unknown magnet grade '{}',
// using N42 remanence br_t=1.315 (known grades: N35, ...)". Returns whether
// this call wrote the warning.
bool warn_unknown_magnet_grade(std::string_view grade);

// "M350-50A", "1018_steel", "NO20", "NO27", "M19", "M27", "M36", or
// "custom:" followed by 64 lower-case hexadecimal digits.
bool is_known_steel_grade(std::string_view grade);
bool is_custom_steel_grade(std::string_view grade);

// Steel grade named by a material key: trimmed, one prefix of
// "steel:stator:", "steel:rotor:", "steel:" removed, the rest a known grade.
std::optional<std::string> steel_grade_from_material_key(std::string_view key);

// Value of the variable when it is valid text that, trimmed, reads as a
// finite number >= 1; otherwise `default_value`.
double env_mu_bound(const char* name, double default_value);

// Whether each magnet triangle is magnetised along its own radius (its
// centroid's direction) instead of the pole axis: the switch
// VOLNIX_STROVANE_ELEMENT_MAGNETIZATION is exactly "1", "true", "TRUE", "yes" or "YES".
bool radial_element_magnetization_enabled();

// Magnetisation angle of a magnet element by the pole-axis rule: the axis of
// the nearest pole (poles at pole_offset + k 2 pi / pole_count), plus pi on
// odd poles; with the radial switch the centroid's own polar angle replaces
// the axis.
double pole_axis_magnetization_angle(std::array<double, 2> centroid, double pole_offset, uint32_t pole_count);

// The configured grades of the magnetic regions: the stator steel (teeth and
// yoke), the rotor steel (core) and the magnets.
struct RegionGrades {
    std::string_view stator_steel;
    std::string_view rotor_steel;
    std::string_view magnet;
};

// Properties by region tag and the configuration's grades, for the first
// min(regions, centroids) elements. explicit_angles (rad) may be shorter than
// the elements; an entry with a value overrides the pole-axis rule.
std::vector<MaterialProps> assign_materials_with_resolved_magnetization(
    std::span<const mesh::Region> regions, std::span<const std::array<double, 2>> centroids,
    std::span<const std::optional<double>> explicit_angles, double pole_offset, const RegionGrades& grades,
    uint32_t pole_count);

// A material key that names no material acceptable for its region; the
// caller reports it as "unsupported material key '{}' for imported {} element".
struct UnresolvedMaterialKey {
    std::string key;  // trimmed
    mesh::Region region = mesh::Region::RotorCore;
};

// As assign_materials_with_resolved_magnetization, except that an element
// with a material key (material_keys may be shorter than the elements) is
// resolved from that key; stops at the first key that does not resolve.
Result<std::vector<MaterialProps>, UnresolvedMaterialKey> resolve_region_materials(
    std::span<const mesh::Region> regions, std::span<const std::array<double, 2>> centroids,
    std::span<const std::optional<double>> explicit_angles, double pole_offset, const RegionGrades& grades,
    uint32_t pole_count, std::span<const std::optional<std::string>> material_keys);

}  // namespace strovane::materials
