#pragma once
// The sweep report: the single-angle report's configuration, operating-point
// and mesh sections, followed by the `sweep` object with every per-position
// series, the waveform metrics, the cogging waveforms and the slot-excitation
// frames.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mesh/types.hpp"
#include "postprocess/summary/records.hpp"
#include "solve/drivers/metrics.hpp"
#include "solve/problem/run_records.hpp"
#include "sources/excitation.hpp"

namespace strovane::json {
class Sink;
}

namespace strovane::solve::types {

struct SlotExcitationFrame {
    double angle_deg = 0.0;
    double source_current_angle_deg = 0.0;
    std::array<double, 3> phase_current_a{};
    std::vector<sources::SlotExcitationContribution> contributions;
};

using Series = std::vector<double>;
using OptSeries = std::optional<std::vector<double>>;

struct SweepWaveforms {
    Series rotor_positions_elec_deg;
    OptSeries phase_current_a_A;  // omitted when absent
    OptSeries phase_current_b_A;  // omitted when absent
    OptSeries phase_current_c_A;  // omitted when absent
    Series torque_nm;
    // The figures derived from the series; to_json writes each one at its own
    // place among them, so the report layout does not follow this record.
    metrics::WaveformMetrics metrics;
    Series torque_mst_nm;
    Series torque_arkkio_nm;
    Series energy_potential_j;
    Series energy_coenergy_j;
    Series energy_field_j;
    std::vector<postprocess::summary::EnergyByRegionSummary> energy_field_by_region_j;
    std::vector<postprocess::summary::MagnetFieldEnergyDetailSummary> energy_field_magnet_detail_j;
    Series energy_current_source_work_j;
    Series energy_pm_source_work_j;
    std::vector<postprocess::summary::MagnetFieldEnergyDetailSummary> energy_pm_source_work_magnet_detail_j;
    Series energy_pm_self_j;
    Series energy_potential_with_pm_self_j;
    std::vector<postprocess::summary::EnergyByRegionSummary> energy_coenergy_by_region_j;
    std::vector<postprocess::summary::MagnetFieldEnergyDetailSummary> energy_coenergy_magnet_detail_j;
    Series flux_linkage_a_wb;
    Series flux_linkage_b_wb;
    Series flux_linkage_c_wb;
    std::optional<double> cogging_torque_nm;
    std::optional<std::string> cogging_torque_method;
    OptSeries cogging_rotor_positions_elec_deg;
    OptSeries cogging_torque_waveform_nm;
    OptSeries cogging_torque_contour_waveform_nm;
    OptSeries cogging_torque_area_mst_waveform_nm;
    OptSeries cogging_torque_arkkio_waveform_nm;
    OptSeries cogging_torque_weighted_stress_waveform_nm;
    OptSeries cogging_torque_weighted_stress_centered_waveform_nm;
    OptSeries cogging_torque_contour_inner_waveform_nm;
    OptSeries cogging_torque_contour_outer_waveform_nm;
    uint64_t total_time_ms = 0;
    uint32_t rated_speed_rpm = 0;
    Series loaded_flux_linkage_a_wb;
    Series loaded_flux_linkage_b_wb;
    Series loaded_flux_linkage_c_wb;
    Series no_load_flux_linkage_a_wb;
    Series no_load_flux_linkage_b_wb;
    Series no_load_flux_linkage_c_wb;
    std::vector<SlotExcitationFrame> slot_excitation_frames;
    std::vector<uint64_t> loaded_nonlinear_iterations;
    std::vector<uint64_t> no_load_nonlinear_iterations;
    double core_loss_w = 0.0;
    double hysteresis_loss_w = 0.0;
    double eddy_current_loss_w = 0.0;
    double stator_core_mass_kg = 0.0;
    OptSeries core_loss_density_w_per_m3;  // omitted when absent
};

struct SweepReport {
    ConfigSummary config_summary;
    OperatingPointSummary operating_point;
    mesh::MeshInfo mesh_info;
    SweepWaveforms sweep;
};

void to_json(json::Sink& s, const SlotExcitationFrame& v);
void to_json(json::Sink& s, const SweepWaveforms& v);
// The report's members into an open object (the envelope writes around them).
void to_json_members(json::Sink& s, const SweepReport& r);
void to_json(json::Sink& s, const SweepReport& r);

}  // namespace strovane::solve::types
