#pragma once
// Records of a motor run that the solve context fills and the reports carry:
// the configuration summary, the resolved operating point and the per-angle
// solve profile.
#include <cstdint>
#include <optional>
#include <string>

#include "sparse/pcg.hpp"

namespace strovane::solve::types {

// Machine facts and resolved excitation of the run ("config_summary").
struct ConfigSummary {
    std::string topology;  // as written in the configuration
    uint32_t slots = 0;
    uint32_t poles = 0;
    double stator_od_mm = 0.0;
    double rotor_od_mm = 0.0;
    double magnet_thickness_mm = 0.0;
    double stack_length_mm = 0.0;
    double current_amplitude_a = 0.0;  // resolved, before any RMS conversion
    double current_angle_deg = 0.0;    // resolved
    std::string rotor_rotation_model;  // "fixed_mesh" when not configured
};

// The resolved excitation of the run ("operating_point"). Members 1 and 6
// are written null when absent; the five six-step members are left out.
struct OperatingPointSummary {
    std::optional<double> requested_current_amplitude_a;
    double resolved_current_amplitude_a = 0.0;
    std::string current_amplitude_convention;
    double resolved_phase_current_peak_a = 0.0;
    std::string current_amplitude_rule;
    std::optional<double> requested_current_angle_deg;
    double resolved_current_angle_deg = 0.0;
    std::string current_angle_reference;
    std::string resolution_rule;
    std::string sweep_current_rule;
    std::optional<std::string> excitation_mode;
    std::optional<double> commutation_advance_deg;
    std::optional<std::string> phase_connection;
    std::optional<std::string> excitation_convention_version;
    std::optional<double> resolved_conducting_phase_plateau_a;
};

// Per-angle counters and whole-millisecond timings, collected only when the
// profile switch is on. Every member starts at zero for an angle solve.
struct SolveProfile {
    bool direct_csr_enabled = false;
    uint64_t linear_solve_calls = 0;
    uint64_t newton_correction_calls = 0;
    uint64_t csr_pattern_build_ms = 0;
    uint64_t direct_csr_refill_ms = 0;
    uint64_t linear_stiffness_assembly_ms = 0;
    uint64_t linear_source_assembly_ms = 0;
    uint64_t constraint_apply_ms = 0;
    uint64_t csr_conversion_ms = 0;
    uint64_t dirichlet_apply_ms = 0;
    uint64_t residual_eval_ms = 0;
    uint64_t tangent_assembly_ms = 0;
    uint64_t field_compute_ms = 0;
    uint64_t material_update_ms = 0;
    uint64_t line_search_total_ms = 0;
    uint64_t line_search_candidate_count = 0;
    uint64_t line_search_attempt_count = 0;
    uint64_t line_search_field_compute_ms = 0;
    uint64_t line_search_material_update_ms = 0;
    uint64_t line_search_residual_eval_ms = 0;
    uint64_t postprocess_summary_ms = 0;
    uint64_t slot_excitation_summary_ms = 0;
    uint64_t energy_summary_ms = 0;
    uint64_t direct_cholesky_solves = 0;
    uint64_t direct_cholesky_solve_ms = 0;
    uint64_t direct_symbolic_builds = 0;
    uint64_t direct_numeric_factorizations = 0;
    uint64_t direct_cache_hits = 0;
    uint64_t direct_pattern_mismatches = 0;
    uint64_t direct_pcg_fallbacks = 0;
    sparse::PcgStats pcg;
};

}  // namespace strovane::solve::types
