#pragma once
// Waveform metrics of a rotor sweep: derivatives of the per-position series
// (energy torques, back EMF), averages, ripple, harmonic content, and the
// centring of zero-current torque series over whole cogging periods.
#include <cstdint>
#include <optional>
#include <vector>

namespace strovane::solve::metrics {

// Derivative of a sampled waveform with spacing `step`: central differences,
// wrapping round when `periodic`, one-sided at the ends otherwise.
std::vector<double> finite_difference_waveform(const std::vector<double>& values, bool periodic, double step);

// Amplitude of harmonic h of the n samples: (2/n)·|Σ v_k·exp(−i·2π·h·k/n)|.
double harmonic_amplitude(const std::vector<double>& values, uint64_t harmonic);

// Cogging period in electrical degrees of a slot-pole combination.
double cogging_period_elec_deg(uint32_t slot_count, uint32_t pole_count);

// The series minus its mean, only for a zero-current sweep whose span holds a
// whole number of cogging periods; absent otherwise.
std::optional<std::vector<double>> centered_no_load_cogging_waveform(const std::vector<double>& values,
                                                                     uint32_t slot_count, uint32_t pole_count,
                                                                     double current_amplitude_a, double span_elec_deg);

// Mean removal over a closed period: the mean excludes the last entry (it
// repeats the first); absent for fewer than two entries.
std::optional<std::vector<double>> remove_closed_period_mean(const std::vector<double>& values);

// Largest minus smallest entry with NaN entries skipped (−∞ for an empty list).
double peak_to_peak(const std::vector<double>& values);

struct PhaseSeries {
    std::vector<double> a;
    std::vector<double> b;
    std::vector<double> c;
};

struct WaveformInputs {
    uint64_t position_count = 0;  // N
    double span_elec_deg = 360.0;
    double step_elec_deg = 0.0;
    uint32_t pole_pairs = 1;
    double rated_speed_rpm = 0.0;
    double phase_current_peak_a = 0.0;
    uint32_t slot_count = 0;
    uint32_t pole_count = 0;
    bool thd_analysis = false;
    std::vector<double> rotor_positions_elec_deg;
    std::vector<double> torque_nm;
    std::vector<double> torque_mst_nm;
    std::vector<double> torque_arkkio_nm;
    std::vector<double> energy_potential_j;
    std::vector<double> energy_coenergy_j;
    PhaseSeries loaded_flux_linkage_wb;
    PhaseSeries no_load_flux_linkage_wb;
    // Loaded weighted-stress torque per position (a lacking position adds no
    // entry) and whether some position lacks it / has it.
    std::vector<double> weighted_stress_candidates_nm;
    bool weighted_stress_missing = false;
    bool weighted_stress_seen = false;
};

// The sweep report holds this record as it is (SweepWaveforms::metrics).
struct WaveformMetrics {
    std::optional<std::vector<double>> torque_contour_centered_nm;
    std::optional<double> avg_torque_contour_centered_nm;
    double avg_torque_arkkio_nm = 0.0;
    std::vector<double> torque_energy_fd_nm;
    std::vector<double> torque_coenergy_fd_nm;
    double avg_torque_energy_fd_nm = 0.0;
    double avg_torque_coenergy_fd_nm = 0.0;
    std::optional<std::vector<double>> torque_weighted_stress_nm;
    std::optional<double> avg_torque_weighted_stress_nm;
    std::optional<std::vector<double>> torque_weighted_stress_centered_nm;
    std::optional<double> avg_torque_weighted_stress_centered_nm;
    PhaseSeries back_emf_v;
    double avg_torque_nm = 0.0;
    double avg_torque_mst_nm = 0.0;
    double torque_crosscheck_delta_nm = 0.0;
    std::optional<double> torque_crosscheck_delta_pct;
    double torque_ripple_pct = 0.0;
    double back_emf_peak_v = 0.0;
    std::optional<double> back_emf_fundamental_v;
    double back_emf_peak_physical_v = 0.0;
    std::optional<double> back_emf_fundamental_peak_physical_v;
    std::optional<double> back_emf_fundamental_rms_v;
    std::optional<double> back_emf_thd_pct;
    PhaseSeries loaded_back_emf_v;
    PhaseSeries no_load_back_emf_v;
    PhaseSeries no_load_back_emf_physical_v;
};

// Every figure a sweep derives from its per-position series.
WaveformMetrics compute_waveform_metrics(const WaveformInputs& in);

// Span used for centring: the covered range of a partial sweep.
double effective_span_elec_deg(double span_elec_deg, const std::vector<double>& rotor_positions_elec_deg);

}  // namespace strovane::solve::metrics
