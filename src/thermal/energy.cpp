#include "thermal/energy.hpp"

#include <cmath>
#include <limits>

#include "assembly/triangle.hpp"
#include "common/stdio.hpp"
#include "thermal/assembly.hpp"
#include "thermal/solve.hpp"

namespace strovane::thermal::energy {

namespace {

// Heat leaving through one edge, W (T_bar the mean of its end temperatures).
// A node held at a fixed temperature absorbs its share of the edge terms in
// its reaction, which the fixed-node outflow already counts; an edge touching
// such a node therefore contributes only the lumped shares of its free ends,
// each the discrete term the solve put at that node.
double edge_outflow(const bc::ThermalBoundaryCondition& c, const bc::Edge& e, double len, double t,
                    const std::vector<double>& temp, const std::vector<char>& fixed) {
    const size_t a = e[0], b = e[1];
    const double ta = temp[a], tb = temp[b];
    const double tbar = (ta + tb) / 2.0;
    const bool fa = !fixed.empty() && fixed[a];
    const bool fb = !fixed.empty() && fixed[b];
    if (!fa && !fb) {
        if (auto* n = std::get_if<bc::NeumannFlux>(&c)) return n->flux_w_per_m2 * len * t;
        if (auto* v = std::get_if<bc::Convection>(&c)) return v->h_w_per_m2_k * (tbar - v->ambient_k) * len * t;
        if (auto* r = std::get_if<bc::Radiation>(&c)) {
            const double eps = bc::clamped_emissivity(r->emissivity);
            const double amb = r->ambient_k;
            return eps * bc::kStefanBoltzmann * (tbar * tbar * tbar * tbar - amb * amb * amb * amb) * len * t;
        }
        return 0.0;
    }
    // Share lumped at one end node with temperature tn.
    auto share = [&](double tn) -> double {
        if (auto* n = std::get_if<bc::NeumannFlux>(&c)) return n->flux_w_per_m2 * len * t / 2.0;
        if (auto* v = std::get_if<bc::Convection>(&c)) return v->h_w_per_m2_k * (tn - v->ambient_k) * len * t / 2.0;
        if (auto* r = std::get_if<bc::Radiation>(&c)) {
            // Tangent of eps sigma (T^4 - T_amb^4) at the edge mean, as the solve lumps it.
            const double eps = bc::clamped_emissivity(r->emissivity);
            const double amb = r->ambient_k;
            const double t3 = tbar * tbar * tbar;
            return eps * bc::kStefanBoltzmann * (4.0 * t3 * tn - 3.0 * t3 * tbar - amb * amb * amb * amb) * len * t /
                   2.0;
        }
        return 0.0;
    };
    double out = 0.0;
    if (!fa) out += share(ta);
    if (!fb) out += share(tb);
    return out;
}

// Sum over fixed nodes (ascending) of f_j - (K T)_j: the heat the held
// temperatures draw out of the body; `gross` gets the sum of the magnitudes.
double fixed_node_outflow(const solve::ThermalSolveRequest& request,
                          const std::vector<types::ThermalMaterialProps>& materials, const std::vector<double>& q,
                          double t, const std::vector<double>& temp, const std::vector<char>& fixed,
                          const contacts::ThermalContactSet& contacts, double& gross) {
    const mesh::TriMesh& mesh = request.mesh;
    const size_t n = mesh.nodes.size();
    const auto extras = contacts.pattern_extras();
    auto pattern = sparse::ElementCsrAssemblyPattern::from_triangles(n, mesh.triangles, extras);
    if (!pattern.ok()) {
        stdio::stderr_line("thermal energy pattern build failed: " + pattern.error());
        gross = std::numeric_limits<double>::quiet_NaN();
        return gross;
    }
    sparse::CsrMatrix k = assembly::assemble_thermal_stiffness_with_pattern(*pattern, mesh, materials);
    for (double& v : k.values) v *= t;
    if (auto st = contacts.apply(k, t); !st.ok()) {
        stdio::stderr_line("thermal energy contact assemble failed: " + st.error());
        gross = std::numeric_limits<double>::quiet_NaN();
        return gross;
    }
    std::vector<double> f = assembly::assemble_thermal_source(mesh, q);
    for (double& v : f) v *= t;
    std::vector<double> kt(n, 0.0);
    k.mul_vec_serial(temp, kt);
    double out = 0.0;
    for (size_t j = 0; j < n; ++j) {
        if (!fixed[j]) continue;
        out += f[j] - kt[j];
        gross += std::fabs(f[j] - kt[j]);
    }
    return out;
}

}  // namespace

bool balance_closes(double residual_w, double relative_residual, double tolerance, double stack_length_m) {
    const double floor_w = 0.001 * (stack_length_m > 1.0 ? stack_length_m : 1.0);
    return relative_residual <= tolerance || std::fabs(residual_w) <= floor_w;
}

ThermalEnergyBalance ThermalEnergyBalance::evaluate_with_contacts(
    const solve::ThermalSolveRequest& request, const std::vector<types::ThermalMaterialProps>& materials,
    const std::vector<double>& q_w_per_m3, double stack_length_m, double tolerance,
    const std::vector<double>& temperature_k, const std::vector<bc::ThermalBoundaryCondition>& conditions,
    const contacts::ThermalContactSet& contacts) {
    const mesh::TriMesh& mesh = request.mesh;
    const double t = stack_length_m;
    const size_t n = mesh.nodes.size();

    // Gross heat: the magnitudes of every source and boundary term summed, the
    // scale against which a net residual is small. (The larger of the two net
    // totals is no scale: both are 0 for a body that heat only crosses.)
    double gross = 0.0;
    double volumetric = 0.0;
    for (size_t e = 0; e < mesh.triangles.size(); ++e) {
        const auto& tri = mesh.triangles[e];
        const auto g = strovane::assembly::triangle_gradients(mesh.nodes, tri[0], tri[1], tri[2]);
        const double area = g.area > 0.0 ? g.area : 0.0;
        const double q = e < q_w_per_m3.size() ? q_w_per_m3[e] : 0.0;
        volumetric += q * area * t;
        gross += std::fabs(q * area * t);
    }

    std::vector<char> fixed;
    for (const auto& c : conditions) {
        if (const auto* d = std::get_if<bc::Dirichlet>(&c)) {
            if (fixed.empty()) fixed.assign(n, 0);
            for (uint64_t i : d->node_indices)
                if (i < n) fixed[i] = 1;
        }
    }
    bool any_fixed = false;
    for (char f : fixed) any_fixed = any_fixed || f;
    if (!any_fixed) fixed.clear();

    double edge_out = 0.0;
    for (const auto& c : conditions) {
        const auto* edges = bc::edges_of(c);
        if (!edges) continue;
        for (const auto& e : *edges) {
            if (e[0] >= n || e[1] >= n || temperature_k.size() < n) continue;
            const double w = edge_outflow(c, e, assembly::edge_length(mesh, e), t, temperature_k, fixed);
            edge_out += w;
            gross += std::fabs(w);
        }
    }

    double fixed_out = 0.0;
    if (any_fixed)
        fixed_out = fixed_node_outflow(request, materials, q_w_per_m3, t, temperature_k, fixed, contacts, gross);

    ThermalEnergyBalance b;
    b.volumetric_source_w = volumetric;
    b.boundary_outflow_w = edge_out + fixed_out;
    b.residual_w = b.volumetric_source_w - b.boundary_outflow_w;
    const double divisor = gross > 1e-12 ? gross : 1e-12;  // NaN: 1e-12
    b.relative_residual = std::fabs(b.residual_w) / divisor;
    b.tolerance = tolerance;
    b.closed = balance_closes(b.residual_w, b.relative_residual, tolerance, t);
    return b;
}

void to_json(json::Sink& s, const ThermalEnergyBalance& b) {
    s.begin_object();
    json::member(s, "volumetric_source_w", b.volumetric_source_w);
    json::member(s, "boundary_outflow_w", b.boundary_outflow_w);
    json::member(s, "residual_w", b.residual_w);
    json::member(s, "relative_residual", b.relative_residual);
    json::member(s, "closed", b.closed);
    json::member(s, "tolerance", b.tolerance);
    s.end_object();
}

}  // namespace strovane::thermal::energy
