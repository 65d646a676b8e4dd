#pragma once
// The motor configuration document: machine geometry, winding, material keys,
// optional solve parameters and sweep flags. Lengths are millimetres. Field
// names are the document keys. Reading checks shapes only; values are checked
// by MotorConfig::validate.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/error.hpp"
#include "json/members.hpp"

namespace strovane::motor {

struct Stator {
    double OD_mm = 0.0;
    double ID_mm = 0.0;
    uint32_t slot_count = 0;
    double stack_length_mm = 0.0;
    double slot_opening_mm = 0.0;
    double tooth_width_mm = 0.0;
    double yoke_thickness_mm = 0.0;
};

struct Rotor {
    double OD_mm = 0.0;  // under the magnets
    std::optional<double> ID_mm;
    double magnet_thickness_mm = 0.0;
    double magnet_width_mm = 0.0;
    uint32_t pole_count = 0;  // poles, not pole pairs
    std::optional<double> bridge_thickness_mm;
    std::optional<double> magnet_embrace;  // share of the pole pitch, 0..1
};

struct Winding {
    std::string type;  // "distributed", "concentrated" or any other text
    uint32_t turns_per_coil = 0;
    uint32_t layers = 0;
    uint32_t parallel_paths = 0;
    std::optional<uint32_t> coil_span;
};

struct CustomSteel {
    std::string id;
    // [B in T, H in A/m] points.
    std::vector<std::array<double, 2>> bh_curve;
};

struct Materials {
    std::string stator_steel;
    std::string rotor_steel;
    std::string magnet_grade;
    std::string conductor;
    // Keyed by the steel's key; a repeated key in the document keeps the later entry.
    std::map<std::string, CustomSteel> custom_steels;
};

struct SolveParams {
    std::optional<std::string> solve_quality;
    std::optional<std::string> mesh_density;
    std::optional<double> current_amplitude_a;
    std::optional<double> current_amplitude_A;  // fallback key, used only without current_amplitude_a
    std::optional<std::string> current_amplitude_convention;
    std::optional<double> current_angle_deg;
    std::optional<std::string> excitation_mode;
    std::optional<double> commutation_advance_deg;
    std::optional<std::string> phase_connection;
    std::optional<std::string> excitation_rotation_convention;
    std::optional<uint32_t> rated_speed_rpm;
    std::optional<uint64_t> max_nonlinear_iterations;
    std::optional<std::string> nonlinear_solver;
    std::optional<std::string> linear_solver_preconditioner;
    std::optional<std::string> rotor_rotation_model;
    std::optional<bool> slot_sidewall_refinement;
    std::optional<bool> corner_refinement;

    // The amplitude the rest of the system uses: current_amplitude_a, else current_amplitude_A.
    std::optional<double> current_amplitude() const {
        return current_amplitude_a ? current_amplitude_a : current_amplitude_A;
    }
};

// Analysis flags of the rotor sweep (not the field problem's field::SolveOptions).
struct SolveOptions {
    std::optional<bool> torque_sweep;
    std::optional<bool> back_emf;
    std::optional<bool> flux_density;
    std::optional<bool> cogging_torque;
    std::optional<bool> thd_analysis;
};

struct MotorConfig {
    std::string schema_version;
    std::string topology;
    Stator stator;
    Rotor rotor;
    Winding winding;
    Materials materials;
    std::optional<SolveParams> solve_params;
    std::optional<SolveOptions> solve_options;

    // The one value check: finite usable geometry, sensible counts, a
    // winding that exists for them, finite solve parameters. Stops at the first failing check.
    Status validate() const;
};

// Reads the whole document text (object or array forms at every level).
// Writes one warning line on standard error for a winding built otherwise
// than its members read (motor::winding_layers_warning).
Result<MotorConfig, json::Error> read_motor_config_document(std::string_view text);

// The members of a document that no record of the configuration declares
// (the reader skips them), by dotted path, e.g.
// "solve_params.current_amplitude_convetion", each with the declared key it
// most likely misspells. For a text the reader has accepted.
std::vector<json::UnknownMember> unknown_config_members(std::string_view text);

}  // namespace strovane::motor
