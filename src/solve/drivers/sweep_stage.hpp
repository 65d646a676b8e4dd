#pragma once
// What the stages of one rotor sweep share: the seed, the per-position
// outcome, the sweep-wide inputs of a position solve and the stage that
// solves a range of positions. Internal to the sweep's files.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/stopwatch.hpp"
#include "motor/config.hpp"
#include "postprocess/summary/records.hpp"
#include "solve/drivers/sweep_stream.hpp"
#include "solve/nonlinear/angle.hpp"
#include "solve/nonlinear/progress.hpp"
#include "solve/problem/context.hpp"
#include "sources/excitation.hpp"

namespace strovane::solve::sweep::stage {

using stopwatch::Clock;

inline uint64_t elapsed_ms(Clock::time_point since) { return stopwatch::whole_ms(since); }

inline std::string u(uint64_t v) { return std::to_string(v); }

// The warm start every position begins from: A_z and the steel permeabilities
// of the seed solve.
struct SeedState {
    std::vector<double> az;
    std::vector<double> warm_start;
};

// The energies of one loaded solve that the sweep's series carry.
struct PositionEnergies {
    double field_energy_j = 0.0;
    postprocess::summary::EnergyByRegionSummary field_energy_by_region_j;
    postprocess::summary::MagnetFieldEnergyDetailSummary field_energy_magnet_detail_j;
    double current_source_work_j = 0.0;
    double pm_source_work_j = 0.0;
    postprocess::summary::MagnetFieldEnergyDetailSummary pm_source_work_magnet_detail_j;
    double pm_self_energy_j = 0.0;
    double potential_energy_j = 0.0;
    double potential_energy_with_pm_self_j = 0.0;
    double coenergy_j = 0.0;
    postprocess::summary::EnergyByRegionSummary coenergy_by_region_j;
    postprocess::summary::MagnetFieldEnergyDetailSummary coenergy_magnet_detail_j;
};

// What a finished position keeps of its loaded solve: the figures the sweep
// report and its metrics read, and nothing per element or per contour sample,
// so that a sweep holds a few hundred bytes a position (and one slot record a
// slot) instead of a whole field summary.
struct LoadedPositionRecord {
    double torque_nm = 0.0;
    double torque_area_mst_nm = 0.0;
    double torque_arkkio_nm = 0.0;
    std::optional<double> torque_weighted_stress_nm;
    PositionEnergies energy;
    double source_current_angle_deg = 0.0;
    std::array<double, 3> phase_current_a{};
    std::vector<sources::SlotExcitationContribution> slot_excitation_contributions;
    std::array<double, 3> flux_linkage_wb{};  // phases a, b, c
};

// What a finished position keeps of its no-load solve.
struct NoLoadPositionRecord {
    std::array<double, 3> flux_linkage_wb{};  // phases a, b, c
};

LoadedPositionRecord keep_loaded(const postprocess::summary::FieldSummary& s);
NoLoadPositionRecord keep_no_load(const postprocess::summary::FieldSummary& s);

struct PositionOutcome {
    LoadedPositionRecord loaded;
    NoLoadPositionRecord no_load;
    double elec_deg = 0.0;
    uint64_t loaded_nonlinear_iterations = 0;
    uint64_t no_load_nonlinear_iterations = 0;
};

struct SweepShared {
    const motor::MotorConfig& config;
    const context::SolveContext& ctx;
    const std::optional<SeedState>& seed;
    uint32_t pole_pairs = 1;
    double step = 0.0;
    bool no_load_pass = true;
    uint64_t stride = 1;
    std::shared_ptr<std::atomic<uint64_t>> completed;
    SharedAngleResources* resources = nullptr;
};

AngleProgressContext progress_context(const char* parent, const char* kind, uint64_t index, uint64_t total,
                                      double elec_deg, const std::shared_ptr<std::atomic<uint64_t>>& counter);

// The seed's permeabilities and A_z for an angle solve; none without a seed.
AngleSeed angle_seed(const std::optional<SeedState>& seed);

// Positions [first, end) of `total`, solved in parallel, in position order.
Result<std::vector<PositionOutcome>> solve_stage(const SweepShared& sh, uint64_t first, uint64_t end, uint64_t total);

// What the live frame of a frame position takes from its loaded solve, found
// as soon as that solve is done so that its element fields need not wait for
// the position's second step: the air-gap profile and the lines written
// before the frame, or the error the frame fails with.
struct LoadedFrame {
    std::vector<std::string> lines;
    std::optional<AirgapBrBtProfile> profile;
    std::optional<std::string> error;
};
LoadedFrame loaded_frame(const SweepShared& sh, const AngleSolution& loaded, double rotor_angle_rad);

// The live frame of one frame position (standard error): the loaded solve's
// lines, then the frame with its A_z, the profile and the no-load A_z.
Status write_live_frame(const SweepShared& sh, const LoadedFrame& frame, const std::vector<double>& loaded_az,
                        const AngleSolution* no_load, uint64_t done, uint64_t total, double elec);

// Verification of the sextant shortcut over the k + 1 solved positions, then
// the reconstruction of all n positions or the fallback stage.
Result<std::vector<PositionOutcome>> sextant_complete(const SweepShared& sh, std::vector<PositionOutcome> solved,
                                                      uint64_t n, uint64_t k);

}  // namespace strovane::solve::sweep::stage
