#include "teaching/solve.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "assembly/element_field.hpp"
#include "assembly/motor_system.hpp"
#include "assembly/triangle.hpp"
#include "common/env.hpp"
#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "common/stdio.hpp"
#include "common/text.hpp"
#include "materials/bh_curve.hpp"
#include "mesh/islands.hpp"
#include "sparse/pcg.hpp"

namespace strovane::teaching {

namespace {

constexpr size_t kMaxPcgIterations = 8000;
constexpr double kPcgTolerance = 1e-10;
constexpr double kConvergence = 0.025;

// The iron stays at its starting permeability while this holds a number >= 1.
bool linear_steel_override() {
    auto v = env::get("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL");
    if (!v) return false;
    auto x = env::parse_f64(text::trim_ascii(*v));
    return x && std::isfinite(*x) && *x >= 1.0;
}

bool is_iron(const std::string& name) { return name.rfind("iron_", 0) == 0; }

// A singular system (a node that only degenerate triangles touch, such as one
// of two coincident nodes) leaves PCG with NaN; that is no solution.
Status check_finite(const std::vector<double>& az) {
    for (size_t i = 0; i < az.size(); ++i)
        if (!std::isfinite(az[i]))
            return fail("teaching field solve produced a non-finite A_z value at node " + std::to_string(i));
    return {};
}

// A group of nodes that reaches no boundary node through triangles of
// positive area has its A_z fixed only up to a constant; with a net current
// on it (a wire meshed apart from the domain) no field satisfies the
// equations, and PCG ends at its limit with a meaningless iterate.
Status check_islands(const mesh::TriMesh& mesh, const std::vector<double>& current_densities) {
    mesh::NodeGroups groups(mesh.nodes.size());
    groups.add_triangles(mesh, current_densities);
    for (uint64_t b : mesh.boundary_nodes) groups.anchor(b);
    if (const auto island = groups.first_floating_source())
        return fail("teaching mesh node " + std::to_string(island->node) +
                    " is not connected through triangles of positive area to a boundary node, and its island "
                    "carries a net current of " +
                    number_format::fmt_e(island->net_source, 3) + " A, for which no field exists");
    return {};
}

}  // namespace

double teaching_curve_h(const std::vector<std::array<double, 2>>& pts, double b) {
    if (pts.empty()) return 0.0;
    if (pts.size() == 1 || b <= pts[0][0]) return pts[0][1];
    for (size_t j = 0; j + 1 < pts.size(); ++j) {
        if (b <= pts[j + 1][0]) {
            const double db = std::max(pts[j + 1][0] - pts[j][0], 1e-12);
            return pts[j][1] + (pts[j + 1][1] - pts[j][1]) * (b - pts[j][0]) / db;
        }
    }
    const auto& last = pts.back();
    const auto& prev = pts[pts.size() - 2];
    const double db = std::max(last[0] - prev[0], 1e-12);
    return last[1] + (last[1] - prev[1]) / db * (b - last[0]);
}

Result<LinearTeachingField> solve_linear_teaching_field(const mesh::TriMesh& mesh,
                                                        const std::vector<materials::MaterialProps>& materials,
                                                        const std::vector<double>& current_densities) {
    STROVANE_TRY_VOID(check_islands(mesh, current_densities));
    sparse::CsrMatrix k = assembly::assemble_stiffness(mesh, materials::reluctivities(materials)).to_csr();
    std::vector<double> rhs =
        assembly::assemble_source(mesh, materials::source_coefficients(materials).view(), current_densities);
    rhs.resize(mesh.nodes.size(), 0.0);
    k.apply_dirichlet(rhs, std::span<const size_t>(mesh.boundary_nodes.data(), mesh.boundary_nodes.size()));
    sparse::PcgStats stats;
    stats.solve_calls = 1;
    STROVANE_TRY(std::vector<double> az,
                 sparse::pcg_solve_with_options(k, rhs, kMaxPcgIterations, std::nullopt, kPcgTolerance,
                                                sparse::pcg_options_from_env(), &stats));
    STROVANE_TRY_VOID(check_finite(az));
    if (stats.max_iter_calls > 0)
        stdio::stderr_line("strovane: warning: teaching field PCG stopped at its " + std::to_string(kMaxPcgIterations) +
                           "-iteration limit without converging; the reported field is its last iterate");
    LinearTeachingField out;
    out.element_fields = assembly::compute_element_fields(mesh, az);
    out.az = std::move(az);
    return out;
}

namespace {

// Secant and differential reluctivity of an iron triangle at flux density |B|.
struct IronLaw {
    double mu_r;
    double nu;       // H / B, 1/(mu0 mu_r)
    double nu_diff;  // dH/dB; equal to nu where a bound or the flux floor holds mu_r fixed
};

// dH/dB of the segment teaching_curve_h interpolates at b (the last one beyond
// the last point); 0 at or below the first point.
double teaching_curve_slope(const std::vector<std::array<double, 2>>& pts, double b) {
    if (pts.size() < 2 || b <= pts[0][0]) return 0.0;
    size_t j = 0;
    while (j + 2 < pts.size() && b > pts[j + 1][0]) ++j;
    return (pts[j + 1][1] - pts[j][1]) / std::max(pts[j + 1][0] - pts[j][0], 1e-12);
}

IronLaw iron_law(const std::vector<std::array<double, 2>>& pts, double b_raw, double lo, double hi) {
    constexpr double mu0 = numeric::kMu0;
    const double b = std::max(b_raw, 1e-4);
    const double h = teaching_curve_h(pts, b);
    const double target = b / (std::max(h, 1e-9) * mu0);
    const double mu = std::max(std::min(hi, std::max(lo, target)), 1.0);
    IronLaw law{mu, 1.0 / (mu * mu0), 1.0 / (mu * mu0)};
    if (b_raw > 1e-4 && h > 1e-9 && target > lo && target < hi) {
        const double slope = teaching_curve_slope(pts, b);
        if (slope > 0.0 && std::isfinite(slope)) law.nu_diff = slope;
    }
    return law;
}

// Residual f - K(nu) a with the boundary rows zeroed, and its squared norm.
double residual(const mesh::TriMesh& mesh, const std::vector<materials::MaterialProps>& materials,
                const std::vector<double>& f, const std::vector<double>& az, std::vector<double>& r) {
    const sparse::CsrMatrix k = assembly::assemble_stiffness(mesh, materials::reluctivities(materials)).to_csr();
    std::vector<double> ka(mesh.nodes.size(), 0.0);
    k.mul_vec_serial(az, ka);
    r.assign(mesh.nodes.size(), 0.0);
    for (size_t i = 0; i < r.size(); ++i) r[i] = f[i] - ka[i];
    for (uint64_t b : mesh.boundary_nodes)
        if (b < r.size()) r[b] = 0.0;
    double s = 0.0;
    for (double v : r) s += v * v;
    return s;
}

// What the iron iteration holds fixed: the iron triangles, the curve and the
// permeability bounds of their law, and the source vector.
struct IronIteration {
    const mesh::TriMesh& mesh;
    const std::vector<std::array<double, 2>>& pts;
    double lo = 1.0, hi = 1.0;
    std::vector<size_t> iron;
    std::vector<double> f;

    // Sets the iron of `mats` to the secant law of the flux densities `ef`,
    // and `laws` to those laws.
    void apply_laws(const std::vector<assembly::ElementField>& ef, std::vector<materials::MaterialProps>& mats,
                    std::vector<IronLaw>& laws) const {
        for (size_t k = 0; k < iron.size(); ++k) {
            laws[k] = iron_law(pts, ef[iron[k]][2], lo, hi);
            mats[iron[k]].mu_r = laws[k].mu_r;
            mats[iron[k]].nu = laws[k].nu;
        }
    }

    // The tangent at `az`: the secant stiffness plus, for each iron triangle
    // whose law has a slope of its own, area (nu_diff - nu) u u^T in the
    // gradients along the unit gradient u of A_z; boundary rows eliminated
    // with `r` as right-hand side.
    sparse::CsrMatrix tangent(const std::vector<materials::MaterialProps>& materials, const std::vector<IronLaw>& laws,
                              const std::vector<double>& az, std::vector<double>& r) const {
        sparse::CooMatrix coo = assembly::assemble_stiffness(mesh, materials::reluctivities(materials));
        for (size_t k = 0; k < iron.size(); ++k) {
            const IronLaw& law = laws[k];
            if (law.nu_diff == law.nu) continue;
            const auto& tri = mesh.triangles[iron[k]];
            const auto g = assembly::triangle_gradients(mesh.nodes, tri[0], tri[1], tri[2]);
            if (!(g.area > 0.0)) continue;
            double gx = 0.0, gy = 0.0;
            for (size_t a = 0; a < 3; ++a) {
                gx += az[tri[a]] * g.gradients[a][0];
                gy += az[tri[a]] * g.gradients[a][1];
            }
            const double len = std::hypot(gx, gy);
            if (!(len > 0.0)) continue;
            double gu[3];
            for (size_t a = 0; a < 3; ++a) gu[a] = (g.gradients[a][0] * gx + g.gradients[a][1] * gy) / len;
            const double c = (law.nu_diff - law.nu) * g.area;
            for (size_t a = 0; a < 3; ++a)
                for (size_t b = 0; b < 3; ++b) {
                    coo.rows.push_back(tri[a]);
                    coo.cols.push_back(tri[b]);
                    coo.values.push_back(c * gu[a] * gu[b]);
                }
        }
        sparse::CsrMatrix j = coo.to_csr();
        j.apply_dirichlet(r, std::span<const size_t>(mesh.boundary_nodes.data(), mesh.boundary_nodes.size()));
        return j;
    }

    // The step A + lambda step, lambda halved from 1 until the residual falls
    // below r0 (at most four times); `fields` receive its flux densities.
    std::vector<double> damped_step(const std::vector<materials::MaterialProps>& materials,
                                    const std::vector<double>& az, const std::vector<double>& step, double r0,
                                    std::vector<assembly::ElementField>& fields) const {
        std::vector<materials::MaterialProps> trial = materials;
        std::vector<IronLaw> trial_laws(iron.size());
        std::vector<double> az_try, r_try;
        for (int halving = 0;; ++halving) {
            const double lambda = std::ldexp(1.0, -halving);
            az_try = az;
            for (size_t i = 0; i < az_try.size() && i < step.size(); ++i) az_try[i] += lambda * step[i];
            fields = assembly::compute_element_fields(mesh, az_try);
            apply_laws(fields, trial, trial_laws);
            if (halving == 4 || residual(mesh, trial, f, az_try, r_try) < r0) return az_try;
        }
    }
};

// The largest relative change of the iron's secant mu_r from `previous`.
double largest_change(const std::vector<IronLaw>& laws, const std::vector<double>& previous) {
    double worst = 0.0;
    for (size_t k = 0; k < laws.size(); ++k)
        worst = std::max(worst, std::fabs(laws[k].mu_r - previous[k]) / previous[k]);
    return worst;
}

}  // namespace

// Newton iteration on A_z with the secant reluctivity of the curve. The
// tangent of an iron triangle is nu I + (nu_diff - nu) u u^T (u the unit
// gradient of A_z): positive definite on a rising curve, and it follows the
// curve into saturation, where a relaxed secant update oscillates or needs
// more passes than the limit to bring mu_r down by two orders of magnitude.
// Pass 1 is the linear solve with the starting materials; every later pass
// solves one tangent correction, with a backtracking step on the residual.
// A pass's change is that of the secant mu_r between consecutive iterates.
Result<IronTeachingField> solve_nonlinear_iron_field(const mesh::TriMesh& mesh,
                                                     std::vector<materials::MaterialProps> materials,
                                                     const std::vector<double>& current_densities,
                                                     const std::vector<std::string>& region_names,
                                                     uint32_t max_passes) {
    STROVANE_TRY(LinearTeachingField field, solve_linear_teaching_field(mesh, materials, current_densities));
    const size_t n =
        std::min({mesh.triangles.size(), region_names.size(), materials.size(), field.element_fields.size()});
    std::vector<size_t> iron;
    for (size_t i = 0; i < n; ++i)
        if (is_iron(region_names[i])) iron.push_back(i);
    // The iron stays at its starting permeability with the linear override or
    // without the curve (an unavailable database warns once per iron triangle).
    const materials::BHCurve* curve = nullptr;
    if (!linear_steel_override())
        for (size_t k = 0; k < iron.size(); ++k) curve = materials::get_bh_curve("M350-50A");
    if (iron.empty() || !curve || curve->points.size() < 2)
        return IronTeachingField{std::move(field.az), std::move(field.element_fields), std::move(materials), 1};

    const double lo = materials::env_mu_bound("VOLNIX_STROVANE_STEEL_MU_REL_MIN", 1.0);
    double hi = materials::env_mu_bound("VOLNIX_STROVANE_STEEL_MU_REL_MAX", 10000.0);
    if (std::isnan(hi) || hi < lo) hi = lo;
    std::vector<double> f =
        assembly::assemble_source(mesh, materials::source_coefficients(materials).view(), current_densities);
    f.resize(mesh.nodes.size(), 0.0);
    const IronIteration it{mesh, curve->points, lo, hi, std::move(iron), std::move(f)};

    std::vector<double> az = std::move(field.az);
    std::vector<assembly::ElementField> fields = std::move(field.element_fields);
    std::vector<IronLaw> laws(it.iron.size());
    std::vector<double> r;
    for (uint32_t pass = 1;; ++pass) {
        std::vector<double> previous(it.iron.size());
        for (size_t k = 0; k < it.iron.size(); ++k) previous[k] = std::max(materials[it.iron[k]].mu_r, 1.0);
        it.apply_laws(fields, materials, laws);
        const double worst = largest_change(laws, previous);
        if (worst <= kConvergence || pass >= max_passes) {
            if (worst > kConvergence)
                stdio::stderr_line("strovane: warning: teaching iron iteration reached the " +
                                   std::to_string(max_passes) + "-pass limit (largest permeability change " +
                                   number_format::fmt_e(worst, 3) + ", limit " + number_format::fmt_e(kConvergence, 3) +
                                   ")");
            return IronTeachingField{std::move(az), std::move(fields), std::move(materials), pass};
        }

        const double r0 = residual(mesh, materials, it.f, az, r);
        const sparse::CsrMatrix j = it.tangent(materials, laws, az, r);
        STROVANE_TRY(std::vector<double> step, sparse::pcg_solve(j, r, kMaxPcgIterations, kPcgTolerance));
        std::vector<double> next = it.damped_step(materials, az, step, r0, fields);
        STROVANE_TRY_VOID(check_finite(next));
        az = std::move(next);
    }
}

}  // namespace strovane::teaching
