#pragma once
// Records of a self-contained magnetostatic field problem: the document as
// read, and the problem every solver works on (nodes in metres).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/numeric.hpp"
#include "common/result.hpp"

namespace strovane::field {

// Vacuum permeability 4*pi*1e-7 H/m.

using NodePoint = std::array<double, 2>;
using TriangleNodes = std::array<size_t, 3>;

enum class LengthUnit { M, Mm, Cm };
// Metres per unit of the node coordinates.
double meters_per_unit(LengthUnit unit);

struct FieldUnits {
    LengthUnit length = LengthUnit::M;
};

struct FieldMeshDocument {
    std::vector<NodePoint> nodes;
    std::vector<TriangleNodes> triangles;
};

struct BhPoint {
    double b_t = 0.0;
    double h_a_per_m = 0.0;
};

struct BhCurve {
    std::vector<BhPoint> points;
    double mu_r_min = 1.0;
    double mu_r_max = 10000.0;

    // Secant relative permeability B/(mu0 H(B)) of the piecewise-linear curve
    // (points in strictly increasing B) at flux density magnitude b, clamped
    // to [mu_r_min, mu_r_max].
    double secant_mu_r(double b) const;
};

// A material: constant permeability or a saturable B-H curve.
struct MaterialModel {
    enum class Kind { Linear, Nonlinear };
    Kind kind = Kind::Linear;
    double mu_r = 1.0;  // Linear
    BhCurve bh_curve;   // Nonlinear

    static MaterialModel linear(double mu_r) { return MaterialModel{Kind::Linear, mu_r, {}}; }
    static MaterialModel nonlinear(BhCurve curve) { return MaterialModel{Kind::Nonlinear, 1.0, std::move(curve)}; }
    bool is_nonlinear() const { return kind == Kind::Nonlinear; }
};

struct ElementPhysics {
    size_t material_id = 0;
    double current_density_z_a_per_m2 = 0.0;
    std::array<double, 2> remanence_t{0.0, 0.0};
    double pm_source_scale = 1.0;
};

enum class PairedBoundaryKind { Periodic, AntiPeriodic };

struct PairedBoundary {
    std::array<size_t, 2> nodes{0, 0};
    PairedBoundaryKind kind = PairedBoundaryKind::Periodic;
};

struct BoundarySet {
    std::vector<size_t> dirichlet_az_zero_nodes;
    std::vector<PairedBoundary> paired_nodes;
    double periodic_penalty = 1e10;
};

enum class LinearSolverKind { Direct, Pcg };
enum class PreconditionerKind { IncompleteCholesky, Jacobi };
enum class NonlinearAlgorithm { Picard, Newton };

struct LinearSolveOptions {
    LinearSolverKind solver = LinearSolverKind::Direct;
    PreconditionerKind pcg_preconditioner = PreconditionerKind::IncompleteCholesky;
    bool pcg_parallel = false;
    uint64_t pcg_residual_check_interval = 8;
    double tolerance = 1e-8;
    uint64_t max_iterations = 5000;
};

// Stopping tests of a document that gives no tolerance. Picard tests the
// relaxed permeability change, which at 0.05 leaves the field a few 1e-3 off.
// Newton tests the nonlinear residual ||r(A)||/||b||, which says little of
// the field in steel (its rows carry the steel's small reluctivity): the
// field error runs from a few times to some hundreds of times the residual.
// So by default Newton stops only when the residual is within 1e-6 and its
// last step moved A_z by at most 1e-5 of max|A_z|; even at a linear rate of
// 0.65 per step (a curve with kinks under a finite-difference tangent) that
// leaves the field within about 2e-5 of the converged one. A tolerance given
// is a residual test alone, as given.
inline constexpr double kDefaultPicardTolerance = 0.05;
inline constexpr double kDefaultNewtonTolerance = 1e-6;
inline constexpr double kDefaultNewtonStep = 1e-5;

struct NonlinearSolveOptions {
    NonlinearAlgorithm algorithm = NonlinearAlgorithm::Picard;
    uint64_t max_iterations = 100;
    std::optional<double> tolerance;  // absent: each algorithm's default
    double relaxation = 0.1;
    double mu_r_step_cap = 1.5;
    double newton_initial_damping = 1.0;
    double newton_min_damping = 0.015625;
    double newton_line_search_shrink = 0.5;
    double newton_line_search_accept_ratio = 0.999;
    bool newton_fallback_to_picard = true;

    double picard_tolerance() const { return tolerance.value_or(kDefaultPicardTolerance); }
    double newton_tolerance() const { return tolerance.value_or(kDefaultNewtonTolerance); }
};

struct SolveOptions {
    LinearSolveOptions linear;
    NonlinearSolveOptions nonlinear;
};

struct FieldWarmStart {
    std::vector<double> az_nodal;
    std::vector<double> mu_r_by_element;
};

// Whether a problem's validation looks for groups of nodes nothing anchors
// that carry a net current, or its caller has already checked the same
// links, anchors and sources.
enum class IslandCheck { Run, DoneByCaller };

// Whether preparing a system checks the problem's mesh (nodes, triangle
// indices and areas), or its caller has just validated the problem.
enum class MeshCheck { Run, DoneByCaller };

// The problem every magnetostatic solve works on; nodes in metres.
struct MagnetostaticProblem {
    std::vector<NodePoint> nodes;
    std::vector<TriangleNodes> triangles;
    std::vector<MaterialModel> materials;
    std::vector<ElementPhysics> elements;
    BoundarySet boundaries;
    SolveOptions options;
    std::optional<FieldWarmStart> warm_start;

    // Warnings in the order found, or the first error.
    Result<std::vector<std::string>> validate(IslandCheck islands = IslandCheck::Run) const;
};

// The field-problem document as read, before any check or unit conversion.
struct FieldProblemDocument {
    std::string kind;
    std::string version;
    FieldUnits units;
    FieldMeshDocument mesh;
    std::vector<MaterialModel> materials;
    std::vector<ElementPhysics> elements;
    BoundarySet boundaries;
    SolveOptions options;
    std::optional<FieldWarmStart> warm_start;

    // Checks kind and version, scales the nodes to metres and validates
    // (warnings dropped; the solve reports them).
    Result<MagnetostaticProblem> into_problem() &&;
};

}  // namespace strovane::field
