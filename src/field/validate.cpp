/*
 * Decides whether a magnetostatic problem can go to a solver, and turns a document as read into
 * such a problem. MagnetostaticProblem::validate runs the checks in a fixed order and returns the
 * first error; the order matters because later checks index with what earlier ones have proved.
 * The mesh comes first, then materials, elements and boundaries, then the island check, which
 * needs all of their indices in range, and last the solver options and warm start.
 * FieldProblemDocument::into_problem scales the nodes before it validates, so lengths and areas
 * are judged in metres. The checks only read the problem, and messages name the offending index
 * where there is one.
 */
#include "field/validate.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <utility>

#include "assembly/triangle.hpp"
#include "common/number_format.hpp"
#include "common/parallel.hpp"
#include "common/prefetch.hpp"
#include "mesh/islands.hpp"

namespace strovane::field {

namespace {

std::string num(size_t v) { return std::to_string(v); }

// Largest minus smallest of each coordinate; NaN-free because the nodes
// were checked finite first.
std::pair<double, double> spans(const std::vector<NodePoint>& nodes) {
    // Starting from the first node means the list must not be empty; validate_mesh has refused
    // fewer than three nodes before either call.
    double min_x = nodes[0][0], max_x = nodes[0][0];
    double min_y = nodes[0][1], max_y = nodes[0][1];
    for (const auto& p : nodes) {
        if (p[0] < min_x) min_x = p[0];
        if (p[0] > max_x) max_x = p[0];
        if (p[1] < min_y) min_y = p[1];
        if (p[1] > max_y) max_y = p[1];
    }
    return {max_x - min_x, max_y - min_y};
}

// Only the fields of the material's own kind are checked: a linear material's curve and a
// nonlinear one's mu_r go unread. The index m serves the messages alone.
Status validate_material(size_t m, const MaterialModel& material) {
    if (!material.is_nonlinear()) {
        if (!(std::isfinite(material.mu_r) && material.mu_r >= 1.0))
            return fail("linear material " + num(m) + " requires finite mu_r >= 1");
        return {};
    }
    const BhCurve& curve = material.bh_curve;
    const auto& pts = curve.points;
    if (pts.size() < 2) return fail("nonlinear material " + num(m) + " B-H curve needs at least two points");
    // Exact comparison is meant here, and a NaN fails it too, so the first point needs no separate
    // finiteness test and the loop below can start at 1.
    if (!(pts[0].b_t == 0.0 && pts[0].h_a_per_m == 0.0))
        return fail("nonlinear material " + num(m) + " B-H curve must start at B=0, H=0");
    if (!(std::isfinite(curve.mu_r_min) && std::isfinite(curve.mu_r_max) && curve.mu_r_min >= 1.0 &&
          curve.mu_r_min <= curve.mu_r_max))
        return fail("nonlinear material " + num(m) + " has invalid permeability bounds");
    for (size_t j = 1; j < pts.size(); ++j) {
        const BhPoint& p = pts[j];
        if (!(std::isfinite(p.b_t) && std::isfinite(p.h_a_per_m) && p.b_t >= 0.0 && p.h_a_per_m >= 0.0))
            return fail("nonlinear material " + num(m) + " B-H point " + num(j) + " is invalid");
        // Equal B values would give a segment no width to interpolate H over, while a flat H is
        // allowed. Points (0, 0), (1, 100), (1.5, 100) pass; (0, 0), (1, 100), (1, 200) fail at j
        // = 2.
        if (!(p.b_t > pts[j - 1].b_t && p.h_a_per_m >= pts[j - 1].h_a_per_m))
            return fail("nonlinear material " + num(m) +
                        " B-H curve must have strictly increasing B and non-decreasing H");
    }
    return {};
}

bool in_open_unit(double v) { return std::isfinite(v) && v > 0.0 && v < 1.0; }
// Accepts exactly 1, a full step or an unrelaxed update, which in_open_unit refuses.
bool in_half_open_unit(double v) { return std::isfinite(v) && v > 0.0 && v <= 1.0; }

// The PCG check interval must be at least 1 even when the direct solver is chosen, so switching
// solver later cannot bring in an unchecked value.
bool linear_options_valid(const LinearSolveOptions& o) {
    return in_open_unit(o.tolerance) && o.max_iterations >= 1 && o.pcg_residual_check_interval >= 1;
}

bool nonlinear_options_valid(const NonlinearSolveOptions& o) {
    // The Newton and Picard settings are checked together whichever algorithm is set, since a
    // failed Newton run may fall back to Picard. An absent tolerance passes. The shrink must be
    // below 1, as a factor of 1 would leave the damping where it was; the defaults go from 1.0 to
    // the minimum 0.015625 in six halvings.
    return o.max_iterations >= 1 && (!o.tolerance || in_open_unit(*o.tolerance)) && in_half_open_unit(o.relaxation) &&
           std::isfinite(o.mu_r_step_cap) && o.mu_r_step_cap >= 1.0 && in_half_open_unit(o.newton_initial_damping) &&
           std::isfinite(o.newton_min_damping) && o.newton_min_damping > 0.0 &&
           o.newton_min_damping <= o.newton_initial_damping && in_open_unit(o.newton_line_search_shrink) &&
           in_half_open_unit(o.newton_line_search_accept_ratio);
}

// Bounds that every solve can meet: a residual history of at most a million
// entries (8 MB) per solve, and a relative tolerance that rounding in double
// precision (unit round-off 1.1e-16, times the condition of the system) lets
// a residual reach. A request beyond them could only run until it is killed.
constexpr uint64_t kMaxIterations = 1000000;
constexpr double kMinRelativeTolerance = 1e-15;

// Expects options that have passed the validity tests above: a NaN tolerance would slip through
// the less-than comparison here.
Status check_reachable(const char* solver, uint64_t max_iterations, double tolerance) {
    if (max_iterations > kMaxIterations)
        return fail(std::string(solver) + " solver max_iterations must be at most " + num(kMaxIterations) + ", got " +
                    num(max_iterations));
    if (tolerance < kMinRelativeTolerance)
        return fail(std::string(solver) + " solver tolerance must be at least 1e-15 (a relative residual that " +
                    "double precision can reach), got " + number_format::fmt_debug(tolerance));
    return {};
}

// A Picard solve of these options is refused where Picard would be chosen;
// a Newton run reaches a Picard fallback only when it fails (see
// picard_can_test_convergence). Element material ids are checked.
Status check_picard_relaxation(const MagnetostaticProblem& problem) {
    const NonlinearSolveOptions& nl = problem.options.nonlinear;
    if (nl.algorithm != NonlinearAlgorithm::Picard) return {};
    // Only materials that an element refers to count, so an unused B-H curve in the list does not
    // subject a linear problem to the relaxation rule.
    bool nonlinear = false;
    for (const ElementPhysics& el : problem.elements)
        nonlinear = nonlinear || problem.materials[el.material_id].is_nonlinear();
    if (!nonlinear) return {};
    return picard_can_test_convergence(nl);
}

}  // namespace

// Picard tests the relaxed change, the relaxation times the unrelaxed one: a
// relaxation at or below the tolerance passes that test on the first update,
// however far the field is from converged.
Status picard_can_test_convergence(const NonlinearSolveOptions& nl) {
    const double tolerance = nl.picard_tolerance();
    // Equality is refused as well. The default relaxation 0.1 passes against the default tolerance
    // 0.05, while a relaxation of 0.05 fails unless a smaller tolerance is given.
    if (nl.relaxation > tolerance) return {};
    return fail("nonlinear relaxation " + number_format::fmt_debug(nl.relaxation) +
                " must be above the nonlinear tolerance " + number_format::fmt_debug(tolerance) +
                ": Picard tests the relaxed change, which a relaxation this small keeps within the tolerance from "
                "the first iteration");
}

Status validate_mesh(const MagnetostaticProblem& problem) {
    const auto& nodes = problem.nodes;
    if (nodes.size() < 3) return fail("mesh must contain at least three nodes");
    if (problem.triangles.empty()) return fail("mesh must contain at least one triangle");
    // Must come before spans, whose comparisons would silently skip a NaN coordinate.
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (!(std::isfinite(nodes[i][0]) && std::isfinite(nodes[i][1])))
            return fail("mesh node " + num(i) + " contains a non-finite coordinate");
    }
    auto [sx, sy] = spans(nodes);
    // This catches nodes that all share one x or one y. Nodes along a slanted line have span on
    // both axes and are left to the area test of each triangle.
    if (!(sx > 0.0 && sy > 0.0)) return fail("mesh must have finite nonzero span on both axes");
    const size_t n = nodes.size();
    // The fault of triangle t, if it has one.
    const auto fault = [&](size_t t) -> const char* {
        const auto& tri = problem.triangles[t];
        // The range test comes first because the area test reads the nodes by these indices.
        if (tri[0] >= n || tri[1] >= n || tri[2] >= n) return " contains an out-of-range node index";
        if (tri[0] == tri[1] || tri[1] == tri[2] || tri[0] == tri[2]) return " repeats a node index";
        if (!assembly::triangle_has_area(nodes, tri[0], tri[1], tri[2])) return " is degenerate";
        return nullptr;
    };
    // Blocks side by side; the lowest faulty triangle is the one reported,
    // as a scan in order would. A block stops at its first fault, or once a
    // lower one is known.
    const size_t none = std::numeric_limits<size_t>::max();
    // The largest size_t stands for no fault: it exceeds any triangle index, so the bound in the
    // loop below lets every block run until a fault is recorded.
    std::atomic<size_t> first{none};
    common::for_blocks(problem.triangles.size(), 8192, [&](size_t lo, size_t hi) {
        // Relaxed order is enough, as the index is the only thing the blocks exchange. A stale
        // value costs some extra checks but cannot hide a fault, since a block gives up only on
        // triangles above one already known to be faulty.
        for (size_t t = lo; t < hi && t < first.load(std::memory_order_relaxed); ++t) {
            common::prefetch_triangle_nodes(problem.triangles, t, nodes);
            if (!fault(t)) continue;
            size_t seen = first.load(std::memory_order_relaxed);
            // A failed exchange reloads seen, so the loop ends once t is stored or a lower index
            // is found there. With faults at 120 and 9000 in different blocks, 120 replaces 9000
            // if it comes second, and 9000 is dropped if it does, so the message does not depend
            // on timing.
            while (t < seen && !first.compare_exchange_weak(seen, t, std::memory_order_relaxed)) {}
            return;
        }
    });
    // The blocks keep only the index, so the fault is worked out again here for its text.
    if (const size_t t = first.load(); t != none) return fail("triangle " + num(t) + fault(t));
    return {};
}

Status validate_boundaries(size_t node_count, const BoundarySet& boundaries) {
    // Required even where anti-periodic pairs alone would pin the potential.
    if (boundaries.dirichlet_az_zero_nodes.empty())
        return fail("at least one A_z=0 Dirichlet node is required to anchor the system");
    if (!(std::isfinite(boundaries.periodic_penalty) && boundaries.periodic_penalty > 0.0))
        return fail("periodic_penalty must be finite and positive");
    // One set serves both loops, which is how a node is held to a single condition. With Dirichlet
    // node 3, a pair (3, 7) is refused; so are pairs (1, 2) and (2, 5) together, because node 2
    // would belong to both.
    std::unordered_set<size_t> used;
    used.reserve(boundaries.dirichlet_az_zero_nodes.size() + 2 * boundaries.paired_nodes.size());
    for (size_t v : boundaries.dirichlet_az_zero_nodes) {
        if (v >= node_count) return fail("Dirichlet node " + num(v) + " is out of range");
        if (!used.insert(v).second) return fail("Dirichlet node " + num(v) + " is duplicated");
    }
    for (size_t k = 0; k < boundaries.paired_nodes.size(); ++k) {
        const auto [a, b] = boundaries.paired_nodes[k].nodes;
        if (a >= node_count || b >= node_count)
            return fail("paired boundary " + num(k) + " contains an out-of-range node");
        // Tested before the inserts, where the second one would fail and report the pair as an
        // overlap instead.
        if (a == b) return fail("paired boundary " + num(k) + " pairs a node with itself");
        if (!used.insert(a).second || !used.insert(b).second)
            return fail("paired boundary " + num(k) + " overlaps another boundary assignment");
    }
    return {};
}

// A group of nodes that no A_z = 0 node (nor a loop of anti-periodic pairs)
// pins has its A_z fixed only up to a constant; with a net current on it the
// equations have no solution, yet a factorisation whose last pivot rounds to
// a small positive number returns one, of 1e12 Wb/m and more.
Status validate_islands(const MagnetostaticProblem& problem) {
    mesh::NodeGroups groups(problem.nodes.size());
    for (size_t t = 0; t < problem.triangles.size(); ++t) {
        const auto& tri = problem.triangles[t];
        groups.join(tri[0], tri[1]);
        groups.join(tri[0], tri[2]);
        const double area = assembly::triangle_gradients(problem.nodes, tri[0], tri[1], tri[2]).area;
        // Current density times area gives amperes, added once per triangle because its three
        // nodes are already in one group. An element with 1e6 A/m2 over 2e-6 m2 adds 2 A; an equal
        // area in the same island with the opposite density brings the net back to zero, which is
        // allowed.
        groups.add_source(tri[0], problem.elements[t].current_density_z_a_per_m2 * area);
    }
    for (size_t v : problem.boundaries.dirichlet_az_zero_nodes) groups.anchor(v);
    for (const PairedBoundary& p : problem.boundaries.paired_nodes) {
        // A periodic pair shifts together, whereas an anti-periodic one must shift by c on one
        // side and -c on the other. If triangles also link the two sides, c = -c leaves only zero,
        // and the group is pinned without a Dirichlet node.
        if (p.kind == PairedBoundaryKind::Periodic) groups.join(p.nodes[0], p.nodes[1]);
        else groups.join_opposite(p.nodes[0], p.nodes[1]);
    }
    if (const auto island = groups.first_floating_source())
        return fail("field mesh node " + num(island->node) +
                    " is not connected through triangles or paired boundaries to an A_z=0 Dirichlet node, and its "
                    "island carries a net current of " +
                    number_format::fmt_e(island->net_source, 3) + " A, for which no field exists");
    return {};
}

Status validate_warm_start(const MagnetostaticProblem& problem) {
    if (!problem.warm_start) return {};
    const FieldWarmStart& w = *problem.warm_start;
    // Each of the two vectors may be left empty on its own; one that is given must match its count
    // in full.
    if (!w.az_nodal.empty()) {
        if (w.az_nodal.size() != problem.nodes.size())
            return fail("warm_start.az_nodal length " + num(w.az_nodal.size()) + " does not match node count " +
                        num(problem.nodes.size()));
        for (double v : w.az_nodal)
            if (!std::isfinite(v)) return fail("warm_start.az_nodal must contain only finite values");
    }
    if (!w.mu_r_by_element.empty()) {
        if (w.mu_r_by_element.size() != problem.elements.size())
            return fail("warm_start.mu_r_by_element length " + num(w.mu_r_by_element.size()) +
                        " does not match element count " + num(problem.elements.size()));
        // The same lower bound as for a linear material's mu_r; the values are not compared with
        // the element's own material.
        for (double v : w.mu_r_by_element)
            if (!(std::isfinite(v) && v >= 1.0))
                return fail("warm_start.mu_r_by_element must contain only finite values >= 1");
    }
    return {};
}

Result<std::vector<std::string>> MagnetostaticProblem::validate(IslandCheck islands) const {
    STROVANE_TRY_VOID(validate_mesh(*this));
    if (materials.empty()) return fail("at least one material is required");
    for (size_t m = 0; m < materials.size(); ++m) STROVANE_TRY_VOID(validate_material(m, materials[m]));
    // The island check reads elements by triangle index, so the counts must agree before it runs.
    if (elements.size() != triangles.size())
        return fail("elements length " + num(elements.size()) + " does not match triangle count " +
                    num(triangles.size()));
    for (size_t e = 0; e < elements.size(); ++e) {
        const ElementPhysics& el = elements[e];
        if (el.material_id >= materials.size())
            return fail("element " + num(e) + " references material_id " + num(el.material_id) + " but only " +
                        num(materials.size()) + " materials exist");
        // A scale of zero is allowed and a negative one is not; current density and remanence may
        // have either sign.
        if (!(std::isfinite(el.current_density_z_a_per_m2) && std::isfinite(el.remanence_t[0]) &&
              std::isfinite(el.remanence_t[1]) && std::isfinite(el.pm_source_scale) && el.pm_source_scale >= 0.0))
            return fail("element " + num(e) + " contains invalid source data");
    }
    STROVANE_TRY_VOID(validate_boundaries(nodes.size(), boundaries));
    if (islands == IslandCheck::Run) STROVANE_TRY_VOID(validate_islands(*this));
    if (!linear_options_valid(options.linear)) return fail("linear solver options are invalid");
    if (!nonlinear_options_valid(options.nonlinear)) return fail("nonlinear solver options are invalid");
    // Has to follow the element loop above, since it looks up materials by each element's
    // material_id.
    STROVANE_TRY_VOID(check_picard_relaxation(*this));
    STROVANE_TRY_VOID(check_reachable("linear", options.linear.max_iterations, options.linear.tolerance));
    // Which default stands in for an absent tolerance makes no difference here: Picard's and
    // Newton's both lie far above the 1e-15 floor.
    STROVANE_TRY_VOID(check_reachable("nonlinear", options.nonlinear.max_iterations,
                                      options.nonlinear.tolerance.value_or(kDefaultPicardTolerance)));
    STROVANE_TRY_VOID(validate_warm_start(*this));

    std::vector<std::string> warnings;
    auto [sx, sy] = spans(nodes);
    const double span = sx > sy ? sx : sy;
    // A suspect size is a warning, not an error. A 50 mm wide model read as metres spans 50 m and
    // is reported; read as millimetres it spans 0.05 m and is not.
    if (span < 1e-4 || span > 10.0)
        warnings.push_back("mesh bounding-box span is " + number_format::fmt_e(span, 6) +
                           " m; expected 1e-4 to 10 m; verify units.length");
    return warnings;
}

double meters_per_unit(LengthUnit unit) {
    switch (unit) {
        case LengthUnit::M: return 1.0;
        case LengthUnit::Mm: return 0.001;
        case LengthUnit::Cm: return 0.01;
    }
    // Reached only by a value outside the three enumerators, which is then taken as metres.
    return 1.0;
}

// Consumes the document: a wrong kind or version is refused before anything is moved out, but
// after a validation error its vectors have already been given up.
Result<MagnetostaticProblem> FieldProblemDocument::into_problem() && {
    if (kind != "magnetostatic_problem")
        return fail("field document kind must be 'magnetostatic_problem', got '" + kind + "'");
    if (version != "1.0") return fail("unsupported magnetostatic_problem version '" + version + "'; expected 1.0");
    const double scale = meters_per_unit(units.length);
    MagnetostaticProblem problem;
    problem.nodes = std::move(mesh.nodes);
    // Scaling comes before validation because the span limits are in metres and the island
    // currents use areas in square metres; a coordinate of 25 in millimetres becomes 0.025. Only
    // the nodes are scaled: current densities and warm-start values pass through as read.
    for (auto& p : problem.nodes) {
        p[0] *= scale;
        p[1] *= scale;
    }
    problem.triangles = std::move(mesh.triangles);
    problem.materials = std::move(materials);
    problem.elements = std::move(elements);
    problem.boundaries = std::move(boundaries);
    problem.options = options;
    problem.warm_start = std::move(warm_start);
    STROVANE_TRY_VOID(problem.validate());
    return problem;
}

}  // namespace strovane::field
