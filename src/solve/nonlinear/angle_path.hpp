#pragma once
// What the iteration paths of one angle share: the inputs fixed for the
// angle, the working state of the path that produces the result, a worker's
// scratch buffers and the pool that lends them. The Picard run, the Newton
// path and the bridge to the generic field problem implement it; the angle
// solve chooses the path.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "assembly/element_field.hpp"
#include "common/result.hpp"
#include "field/prepared.hpp"
#include "materials/props.hpp"
#include "solve/nonlinear/angle.hpp"
#include "solve/nonlinear/nonlinear_diagnostics.hpp"
#include "solve/nonlinear/progress.hpp"
#include "solve/problem/linear.hpp"
#include "solve/problem/problem.hpp"
#include "solve/problem/run_records.hpp"
#include "solve/problem/settings.hpp"

namespace strovane::solve {

namespace angle_detail {

// Working state of the iteration path that produced (or is producing) the result.
struct PathState {
    std::vector<materials::MaterialProps> materials;
    std::vector<double> history;
    std::vector<nonlinear::NonlinearIterationDiagnostic> records;
    uint64_t assembly_ms = 0;
    uint64_t solve_ms = 0;
    std::optional<std::vector<double>> az;
    std::optional<std::vector<assembly::ElementField>> fields;
};

// Scratch buffers of one angle, reused across its iterations.
struct AngleWorkspace {
    LinearWorkspace linear;
    std::vector<materials::MaterialProps> candidate;  // a Picard update before it is accepted
};

// The inputs every solve of one angle's path shares.
struct PathInputs {
    const problem::SolveProblem* problem = nullptr;
    MotorSystem system;  // the problem's mesh and sources, the model's constraints
    AngleWorkspace* workspace = nullptr;
    const AngleSolveSettings* settings = nullptr;
    types::SolveProfile* profile = nullptr;
    const AngleProgressContext* progress = nullptr;
    bool collect_diagnostics = false;
    double rotor_angle_deg = 0.0;
};

// Picard iteration (one linear solve for a linear problem) from `start`,
// the A_z guess, on the materials in `st`.
Status run_picard(const PathInputs& in, std::optional<std::vector<double>> start, PathState& st);

// Damped Newton over the current stages from the materials in `st`.
Status run_newton(const PathInputs& in, std::optional<std::vector<double>> start, PathState& st);

}  // namespace angle_detail

struct SharedAngleResources::Impl {
    std::mutex mutex;
    bool prepared_tried = false;
    bool one_solve_at_a_time = false;
    std::optional<field::PreparedFieldSystem> prepared;
    std::string prepared_error;
};

// Current stages of the Newton path: fractions of the full current, last 1.
std::vector<double> newton_current_stages(bool any_current);

}  // namespace strovane::solve
