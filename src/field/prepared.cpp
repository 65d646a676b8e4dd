/*
 * Builds and fills the sparse system of a two-dimensional magnetostatic problem and keeps the
 * element materials in step with the field. create fixes the matrix structure and the penalty
 * slots once; assemble then writes stiffness and sources for given material states, and complete
 * adds penalties and Dirichlet conditions. After a solve, compute_element_fields turns the
 * potentials into flux densities, from which update_nonlinear_states_with_policy derives the
 * states for the next assembly. Triangle t and element t are the same thing throughout, so the
 * arrays must run in parallel.
 */
#include "field/prepared.hpp"

#include <algorithm>
#include <cmath>

#include "assembly/triangle.hpp"
#include "common/numeric.hpp"
#include "field/validate.hpp"

namespace strovane::field {

namespace {

// Clamp that keeps a NaN value NaN.
double clamp_keep_nan(double v, double lo, double hi) {
    if (std::isnan(v)) return v;
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

}  // namespace

ElementMaterialState material_state(double mu_r) { return ElementMaterialState{mu_r, 1.0 / (mu_r * numeric::kMu0)}; }

double BhCurve::secant_mu_r(double b) const {
    // The sign of b does not matter, and the floor of 1e-4 keeps the quotient below from becoming
    // 0/0 at zero field.
    const double bq = std::fmax(std::fabs(b), 1e-4);
    const size_t n = points.size();
    double h = 0.0;
    if (n >= 2) {
        // The first segment whose upper end reaches bq, found by bisection:
        // B rises strictly along every curve that gets here (each reader
        // validates it), and a table holds a few hundred points.
        const auto upper = std::lower_bound(points.begin() + 1, points.end(), bq,
                                            [](const BhPoint& p, double v) { return p.b_t < v; });
        // The search began at the second point, so upper - 1 always exists. With points (1 T, 100)
        // and (1.5 T, 400), bq = 1.2 gives h = 100 + 300 * 0.2 / 0.5 = 220 A/m.
        if (upper != points.end()) {
            const BhPoint& p0 = *(upper - 1);
            const BhPoint& p1 = *upper;
            h = p0.h_a_per_m + (p1.h_a_per_m - p0.h_a_per_m) * (bq - p0.b_t) / std::fmax(p1.b_t - p0.b_t, 1e-12);
        } else {
            // Above the last point: the last segment's slope continues (no flat saturation).
            const BhPoint& prev = points[n - 2];
            const BhPoint& last = points[n - 1];
            // For the same last segment and bq = 2, the slope of 600 A/m per tesla gives h = 400 +
            // 600 * 0.5 = 700 A/m.
            h = last.h_a_per_m +
                (last.h_a_per_m - prev.h_a_per_m) / std::fmax(last.b_t - prev.b_t, 1e-12) * (bq - last.b_t);
        }
    }
    // With fewer than two points h is still 0, so the floor yields a huge value that the clamp
    // then cuts to mu_r_max.
    const double mu_r = bq / (std::fmax(h, 1e-9) * numeric::kMu0);
    return clamp_keep_nan(mu_r, mu_r_min, mu_r_max);
}

Result<PreparedFieldSystem> PreparedFieldSystem::create(const MagnetostaticProblem& problem,
                                                        const BoundarySet& boundaries, MeshCheck mesh_check) {
    if (mesh_check == MeshCheck::Run) STROVANE_TRY_VOID(validate_mesh(problem));
    // Runs even when the mesh check is left to the caller.
    STROVANE_TRY_VOID(validate_boundaries(problem.nodes.size(), boundaries));

    // Each pair adds p (A_a -/+ A_b)^2 to the quadratic form: +p on both
    // diagonals, -p (periodic) or +p (anti-periodic) off the diagonal.
    struct Triplet {
        size_t row, col;
        double value;
    };
    const double p = boundaries.periodic_penalty;
    std::vector<Triplet> triplets;
    triplets.reserve(4 * boundaries.paired_nodes.size());
    for (const PairedBoundary& pair : boundaries.paired_nodes) {
        const auto [a, b] = pair.nodes;
        const double d = pair.kind == PairedBoundaryKind::Periodic ? -p : p;
        triplets.push_back({a, a, p});
        triplets.push_back({a, b, d});
        triplets.push_back({b, a, d});
        triplets.push_back({b, b, p});
    }
    std::vector<std::pair<size_t, size_t>> extra;
    extra.reserve(triplets.size());
    // The pair positions are given to the pattern as extra entries, because paired nodes need not
    // share a triangle and their off-diagonal slots would otherwise not exist.
    for (const Triplet& t : triplets) extra.emplace_back(t.row, t.col);

    PreparedFieldSystem sys;
    STROVANE_TRY(sys.pattern,
                 sparse::ElementCsrAssemblyPattern::from_triangles(problem.nodes.size(), problem.triangles, extra));
    sys.boundary_slots.reserve(triplets.size());
    for (const Triplet& t : triplets) {
        auto slot = sys.pattern.slot_of(t.row, t.col);
        if (!slot)
            return fail("failed to prepare boundary matrix slot (" + std::to_string(t.row) + ", " +
                        std::to_string(t.col) + ")");
        sys.boundary_slots.emplace_back(*slot, t.value);
    }
    sys.dirichlet_nodes = boundaries.dirichlet_az_zero_nodes;
    sys.pattern_ready = 1;
    return sys;
}

AssembledSystem PreparedFieldSystem::assemble(const MagnetostaticProblem& problem,
                                              std::span<const ElementMaterialState> states) const {
    AssembledSystem out{pattern.zero_matrix(), std::vector<double>(problem.nodes.size(), 0.0)};
    std::vector<double>& values = out.matrix.values;
    std::vector<double>& rhs = out.rhs;
    for (size_t t = 0; t < problem.triangles.size(); ++t) {
        const TriangleNodes& tri = problem.triangles[t];
        const auto g = assembly::triangle_gradients(problem.nodes, tri[0], tri[1], tri[2]);
        // Written as a negation so that a NaN area is skipped as well as a zero one; such a
        // triangle adds nothing.
        if (!(g.area > 0.0)) continue;
        const double nu = states[t].reluctivity;
        const auto& slots = pattern.element_slots[t];
        for (size_t a = 0; a < 3; ++a) {
            for (size_t b = 0; b < 3; ++b) {
                const double dot = g.gradients[a][0] * g.gradients[b][0] + g.gradients[a][1] * g.gradients[b][1];
                const double k = nu * dot * g.area;
                // The nine slots of a triangle are stored row by row, so a * 3 + b is the place
                // for row tri[a] and column tri[b].
                if (std::fabs(k) > 1e-30) values[slots[a * 3 + b]] += k;
            }
        }
        const ElementPhysics& el = problem.elements[t];
        const double s = el.pm_source_scale;
        const double mx = el.remanence_t[0];
        const double my = el.remanence_t[1];
        if (s > 0.0 && !(mx == 0.0 && my == 0.0)) {
            for (size_t a = 0; a < 3; ++a)
                rhs[tri[a]] += (g.gradients[a][1] * mx - my * g.gradients[a][0]) * nu * s * g.area;
        }
        const double j = el.current_density_z_a_per_m2;
        if (j != 0.0) {
            // A uniform current density loads the three corners equally: an area of 3e-6 m2 at 1e6
            // A/m2 carries 3 A, 1 A per node.
            const double share = g.area * j / 3.0;
            for (size_t a = 0; a < 3; ++a) rhs[tri[a]] += share;
        }
    }
    return out;
}

Status PreparedFieldSystem::assert_pattern_identity(const sparse::CsrMatrix& matrix) const {
    // The slots are bare positions in the value array, so they mean something only while row_ptr
    // and col_idx are identical. The ready flag also refuses a system that create never filled.
    if (pattern_ready != 1 || matrix.nrows != pattern.nrows || matrix.ncols != pattern.ncols ||
        matrix.row_ptr != pattern.row_ptr || matrix.col_idx != pattern.col_idx)
        return fail("prepared field system CSR structure changed during refill");
    return {};
}

Status PreparedFieldSystem::complete(sparse::CsrMatrix& matrix, std::vector<double>& rhs) const {
    STROVANE_TRY_VOID(assert_pattern_identity(matrix));
    // Penalties go in before the elimination; added afterwards, they would put values back into
    // rows and columns already cleared for Dirichlet nodes.
    for (const auto& [pos, value] : boundary_slots) matrix.values[pos] += value;
    matrix.apply_dirichlet(rhs, dirichlet_nodes);
    return {};
}

std::vector<FieldElementField> compute_element_fields(const MagnetostaticProblem& problem, std::span<const double> az) {
    // Entries start at zero, and a skipped triangle keeps that zero field, so the indices still
    // match the elements.
    std::vector<FieldElementField> out(problem.triangles.size());
    for (size_t t = 0; t < problem.triangles.size(); ++t) {
        const TriangleNodes& tri = problem.triangles[t];
        const auto g = assembly::triangle_gradients(problem.nodes, tri[0], tri[1], tri[2]);
        if (!(g.area > 0.0)) continue;
        double gx = 0.0, gy = 0.0;
        for (size_t a = 0; a < 3; ++a) {
            gx += az[tri[a]] * g.gradients[a][0];
            gy += az[tri[a]] * g.gradients[a][1];
        }
        const double bx = gy;
        const double by = -gx;
        out[t] = FieldElementField{bx, by, std::sqrt(bx * bx + by * by)};
    }
    return out;
}

std::optional<FieldWorstUpdate> update_nonlinear_states_with_policy(const MagnetostaticProblem& problem,
                                                                    std::vector<ElementMaterialState>& states,
                                                                    std::span<const FieldElementField> fields,
                                                                    double relaxation, double step_cap) {
    const size_t n = fields.size() < problem.elements.size() ? fields.size() : problem.elements.size();
    const double cap = std::fmax(step_cap, 1.0);
    std::optional<FieldWorstUpdate> worst;
    for (size_t e = 0; e < n && e < states.size(); ++e) {
        const MaterialModel& material = problem.materials[problem.elements[e].material_id];
        if (!material.is_nonlinear()) continue;
        const double previous = std::fmax(states[e].mu_r, 1.0);
        const double target = material.bh_curve.secant_mu_r(fields[e].b_mag);
        const double relaxed = previous + relaxation * (target - previous);
        // With previous 1000, target 4000, relaxation 0.5 and cap 2, relaxed is 2500 but applied
        // stops at 2000. The relative change is still taken from the target, here 3, and the
        // relaxed change is 1.5.
        const double applied = clamp_keep_nan(relaxed, previous / cap, previous * cap);
        states[e] = material_state(std::fmax(applied, 1.0));
        const double relative_change = std::fabs((target - previous) / previous);
        // The strict comparison keeps the first element when several share the largest change.
        if (!worst || relative_change > worst->relative_change) {
            worst = FieldWorstUpdate{e, previous, target, applied, relative_change, relative_change * relaxation};
        }
    }
    return worst;
}

}  // namespace strovane::field
