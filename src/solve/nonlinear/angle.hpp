#pragma once
// One rotor angle of a motor: from the solve context to the nodal A_z, the
// field summary with energies and excitation, and a permeability warm start
// for the next angle.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "materials/props.hpp"
#include "motor/config.hpp"
#include "postprocess/airgap.hpp"
#include "postprocess/nodal_b.hpp"
#include "postprocess/summary/records.hpp"
#include "solve/nonlinear/progress.hpp"
#include "solve/problem/context.hpp"
#include "solve/problem/run_records.hpp"
#include "sources/excitation.hpp"

namespace strovane::solve {

struct AngleSolveDiagnostics {
    std::string solver_method;
    std::vector<double> nonlinear_residual_history;
    std::optional<types::SolveProfile> profile;
    uint64_t assembly_time_ms = 0;
    uint64_t solve_time_ms = 0;
    uint64_t nonlinear_iterations = 1;
    bool nonlinear_enabled = false;
};

struct AngleSolution {
    postprocess::summary::FieldSummary field_summary;
    std::vector<assembly::ElementField> element_fields;
    std::vector<double> az;
    AngleSolveDiagnostics diagnostics;
    std::vector<double> warm_start;  // relative permeability per triangle
};

inline constexpr const char* kSolverLinear = "sparse_pcg_jacobi";
inline constexpr const char* kSolverPicard = "sparse_pcg_jacobi+picard";
inline constexpr const char* kSolverNewton = "sparse_pcg_jacobi+damped_newton";

// What the angles solved on one mesh with one configuration share (a rotor
// sweep with its seed): the prepared field system, built by the first angle
// and reused by every later one (its pattern, penalty slots and Dirichlet
// list depend on the mesh alone, and its direct cache keeps the one symbolic
// analysis). What one angle's solve works in (its matrix, the numeric factor,
// the iteration's buffers) is its own and goes when its last solve is done,
// before its post-processing. Safe to use from several threads at once; it
// must outlive every solve that uses it.
class SharedAngleResources {
public:
    // `one_solve_at_a_time`: the angles are solved one after another, each
    // post-processed before the next one is assembled (a sweep on one
    // worker), never from two threads at once; a linear angle's solve then
    // lets its matrix and factor go as a lone solve does, and the direct
    // cache keeps only its analysis between angles
    // (DirectCholeskyCache::solve_alone).
    explicit SharedAngleResources(bool one_solve_at_a_time = false);
    ~SharedAngleResources();
    SharedAngleResources(const SharedAngleResources&) = delete;
    SharedAngleResources& operator=(const SharedAngleResources&) = delete;

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// What a previous solve hands an angle: relative permeability per triangle
// and A_z per node, each used only when its length matches the mesh.
struct AngleSeed {
    std::optional<std::span<const double>> warm_start = std::nullopt;
    std::optional<std::span<const double>> initial_guess = std::nullopt;
};

// Solves one angle.
Result<AngleSolution> solve_at_angle(const context::SolveContext& context, const motor::MotorConfig& config,
                                     bool keep_mesh_regions, const AngleSeed& seed,
                                     const sources::Excitation& excitation, const AngleProgressContext* progress,
                                     SharedAngleResources* shared = nullptr);

// An angle solved as by solve_at_angle but not yet post-processed: the
// solution holds A_z, element fields, the permeabilities reached and the
// diagnostics, its field summary still empty; `summarize(solution)` fills it
// (and prints its lines) exactly as solve_at_angle would. It reads the
// context and the configuration, which must outlive it, and may run on
// another thread, later.
struct UnsummarizedAngle {
    AngleSolution solution;
    std::function<void(AngleSolution&)> summarize;
};
Result<UnsummarizedAngle> solve_at_angle_unsummarized(const context::SolveContext& context,
                                                      const motor::MotorConfig& config, bool keep_mesh_regions,
                                                      const AngleSeed& seed, const sources::Excitation& excitation,
                                                      const AngleProgressContext* progress,
                                                      SharedAngleResources* shared = nullptr);

// The field summary of a solved angle (energies and excitation still unset).
void summarize_angle_solution(postprocess::summary::FieldSummary& out, const mesh::TriMesh& mesh,
                              const std::vector<assembly::ElementField>& element_fields, const std::vector<double>& az,
                              const std::vector<std::array<double, 2>>& element_centroids,
                              const motor::MotorConfig& config);

// An angle whose torque no method gave has failed: the error names the angle
// and each method's reason.
Status check_torque_computed(const postprocess::summary::FieldSummary& summary, double rotor_angle_rad);

}  // namespace strovane::solve

namespace strovane::solve::nonlinear {

// Relative permeability of every material record, in triangle order.
std::vector<double> build_nonlinear_warm_start(std::span<const materials::MaterialProps> materials);

}  // namespace strovane::solve::nonlinear
