#include "teaching/solve.hpp"

#include <algorithm>
#include <cmath>

#include "assembly/motor_system.hpp"
#include "common/env.hpp"
#include "common/text.hpp"
#include "materials/bh_curve.hpp"
#include "sparse/pcg.hpp"

namespace strovane::teaching {

namespace {

constexpr size_t kMaxPcgIterations = 8000;
constexpr double kPcgTolerance = 1e-10;
constexpr uint32_t kMaxPasses = 60;
constexpr double kRelaxation = 0.18;
constexpr double kConvergence = 0.025;

// The iron stays at its starting permeability while this holds a number >= 1.
bool linear_steel_override() {
    auto v = env::get("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL");
    if (!v) return false;
    auto x = env::parse_f64(text::trim_ascii(*v));
    return x && std::isfinite(*x) && *x >= 1.0;
}

bool is_iron(const std::string& name) { return name.rfind("iron_", 0) == 0; }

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
    sparse::CsrMatrix k = assembly::assemble_stiffness(mesh, materials::reluctivities(materials)).to_csr();
    std::vector<double> rhs =
        assembly::assemble_source(mesh, materials::source_coefficients(materials).view(), current_densities);
    rhs.resize(mesh.nodes.size(), 0.0);
    k.apply_dirichlet(rhs, std::span<const size_t>(mesh.boundary_nodes.data(), mesh.boundary_nodes.size()));
    STROVANE_TRY(std::vector<double> az, sparse::pcg_solve(k, rhs, kMaxPcgIterations, kPcgTolerance));
    LinearTeachingField out;
    out.element_fields = postprocess::compute_element_fields(mesh, az);
    out.az = std::move(az);
    return out;
}

Result<IronTeachingField> solve_nonlinear_iron_field(const mesh::TriMesh& mesh,
                                                     std::vector<materials::MaterialProps> materials,
                                                     const std::vector<double>& current_densities,
                                                     const std::vector<std::string>& region_names) {
    constexpr double mu0 = materials::kMu0;
    for (uint32_t pass = 1; pass <= kMaxPasses; ++pass) {
        STROVANE_TRY(LinearTeachingField field, solve_linear_teaching_field(mesh, materials, current_densities));
        if (mesh.triangles.empty()) return IronTeachingField{std::move(field.az), std::move(field.element_fields),
                                                             std::move(materials), pass};
        std::vector<materials::MaterialProps> next = materials;
        double worst = 0.0;
        const size_t n = std::min({mesh.triangles.size(), region_names.size(), materials.size(),
                                   field.element_fields.size()});
        for (size_t i = 0; i < n; ++i) {
            if (!is_iron(region_names[i])) continue;
            if (linear_steel_override()) continue;
            // Prints the database warning itself when the build failed.
            const materials::BHCurve* curve = materials::get_bh_curve("M350-50A");
            if (!curve || curve->points.size() < 2) continue;
            const double b = std::max(field.element_fields[i][2], 1e-4);
            const double h = teaching_curve_h(curve->points, b);
            const double lo = materials::env_mu_bound("VOLNIX_STROVANE_STEEL_MU_REL_MIN", 1.0);
            double hi = materials::env_mu_bound("VOLNIX_STROVANE_STEEL_MU_REL_MAX", 10000.0);
            if (std::isnan(hi) || hi < lo) hi = lo;
            const double g = std::max(materials[i].mu_r, 1.0);
            const double target = b / (std::max(h, 1e-9) * mu0);
            const double t = std::min(hi, std::max(lo, target));
            const double s = std::min(1.55 * g, std::max(0.65 * g, t));
            const double mu_new = std::max(g + kRelaxation * (s - g), 1.0);
            next[i].mu_r = mu_new;
            next[i].nu = 1.0 / (mu_new * mu0);
            worst = std::max(worst, std::fabs(t - g) / g);
        }
        if (worst <= kConvergence)
            return IronTeachingField{std::move(field.az), std::move(field.element_fields), std::move(materials), pass};
        materials = std::move(next);
    }
    STROVANE_TRY(LinearTeachingField field, solve_linear_teaching_field(mesh, materials, current_densities));
    return IronTeachingField{std::move(field.az), std::move(field.element_fields), std::move(materials), kMaxPasses};
}

}  // namespace strovane::teaching
