#pragma once
// What the stages of one rotor sweep share: the seed, the per-position
// outcome, the sweep-wide inputs of a position solve and the stage that
// solves a range of positions. Internal to the sweep's files.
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
#include "solve/nonlinear/angle.hpp"
#include "solve/nonlinear/progress.hpp"
#include "solve/problem/context.hpp"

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

struct PositionOutcome {
    postprocess::summary::FieldSummary loaded;
    postprocess::summary::FieldSummary no_load;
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

// The live frame of one frame position (standard error).
Status write_live_frame(const SweepShared& sh, const AngleSolution& loaded, const AngleSolution* no_load,
                        double rotor_angle_rad, uint64_t done, uint64_t total, double elec);

// Verification of the sextant shortcut over the k + 1 solved positions, then
// the reconstruction of all n positions or the fallback stage.
Result<std::vector<PositionOutcome>> sextant_complete(const SweepShared& sh, std::vector<PositionOutcome> solved,
                                                      uint64_t n, uint64_t k);

}  // namespace strovane::solve::sweep::stage
