#pragma once
// Thermal materials and the thermal solve report.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/sink.hpp"
#include "thermal/energy.hpp"

namespace strovane::thermal::types {

// k(T) = k0_w_per_m_k + dk_dt_w_per_m_k2 * (T - t0_k).
struct ThermalConductivityModel {
    double k0_w_per_m_k = 0.0;
    double dk_dt_w_per_m_k2 = 0.0;
    double t0_k = 0.0;
};

// Isotropic k, or orthotropic k_xx / k_yy (both), or k(T); W/(m K).
struct ThermalMaterialProps {
    double k_w_per_m_k = 0.0;
    std::optional<double> k_xx_w_per_m_k;
    std::optional<double> k_yy_w_per_m_k;
    std::optional<ThermalConductivityModel> k_of_t;
};

json::JStatus read_into(json::Reader& r, ThermalConductivityModel& m);
json::JStatus read_into(json::Reader& r, ThermalMaterialProps& m);

inline constexpr const char* kThermalConventionTag = "s48_thermal_steady_state_v1";

struct ThermalSolveReport {
    std::string talvex_convention_tag = kThermalConventionTag;
    std::vector<double> nodal_temperature_k;
    double max_temperature_k = 0.0;
    double min_temperature_k = 0.0;
    double mean_temperature_k = 0.0;
    energy::ThermalEnergyBalance energy_balance;
    uint64_t nonlinear_iterations = 0;
    std::string linear_solver = "pcg";
    double stack_length_m = 0.0;

    // Extremes skip NaN (-inf / +inf when nothing is left); the mean is the
    // plain average (0 for no nodes).
    static ThermalSolveReport from_solution(std::vector<double> temperature_k, energy::ThermalEnergyBalance balance,
                                            uint64_t nonlinear_iterations, double stack_length_m);
};

// Members in order, without the enclosing braces (the envelope writes its own first).
void to_json_members(json::Sink& s, const ThermalSolveReport& r);
void to_json(json::Sink& s, const ThermalSolveReport& r);

}  // namespace strovane::thermal::types
