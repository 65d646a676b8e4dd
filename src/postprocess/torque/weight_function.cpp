/*
 * Builds and solves the finite element problem for the weight w, in steps that hand their results
 * on. The band limits select the domain triangles, whose nodes get a compact local numbering;
 * radii, stiffness, boundary marks and fixed values are then indexed by it. The marks come from
 * triangles outside the domain, so the domain must be collected first. The fixed values need both
 * marks and radii, and the solve needs the stiffness and the fixed values. The gradients stay in
 * domain triangle order for the later torque sum.
 */
#include "postprocess/torque/weight_function.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "mesh/geometry.hpp"
#include "postprocess/airgap.hpp"
#include "sparse/coo.hpp"
#include "sparse/pcg.hpp"

namespace strovane::postprocess::torque {

namespace {

using mesh::Region;

// True when the three vertex indices of triangle i lie inside the node array; i itself must
// already be in range.
bool nodes_valid(const mesh::TriMesh& m, size_t i) {
    const auto& t = m.triangles[i];
    return t[0] < m.nodes.size() && t[1] < m.nodes.size() && t[2] < m.nodes.size();
}

// Radius of the mean of the three vertices.
double centroid_radius(const mesh::TriMesh& m, size_t i) {
    const auto [cx, cy] = mesh::triangle_centroid(m, i);
    return std::sqrt(cx * cx + cy * cy);
}

}  // namespace

namespace env_flags {

// Tests indices first, then region, then centroid radius, so malformed triangles are rejected
// before their coordinates are read. Slot triangles are held between the outer gap radius and
// r_slot_out, gap triangles between the two gap radii.
bool weighted_stress_triangle_in_domain(const mesh::TriMesh& mesh, size_t i, bool include_slot_winding,
                                        const std::optional<WeightedStressBand>& band) {
    if (i >= mesh.triangles.size() || i >= mesh.regions.size() || !nodes_valid(mesh, i)) return false;
    const Region r = mesh.regions[i];
    const bool airgap = r == Region::Airgap;
    const bool slot = r == Region::SlotWinding && include_slot_winding;
    if (!airgap && !slot) return false;
    if (!band) return true;
    const double rc = centroid_radius(mesh, i);
    if (airgap) return band->r_band_in - band->tol_band <= rc && rc <= band->r_band_out + band->tol_band;
    return band->r_band_out - band->tol_band <= rc && rc <= band->r_slot_out + band->tol_band;
}

}  // namespace env_flags

std::optional<WeightedStressBand> integration_band(const mesh::MeshInfo& info, bool airgap_only) {
    const auto b = airgap_band_radii(info);
    if (!b) return std::nullopt;
    WeightedStressBand wb;
    wb.r_band_in = b->inner;
    wb.r_band_out = b->outer;
    wb.r_slot_out = b->outer;
    // The header gives millimetres, the band is in metres. A slot radius of 0, or one inside the
    // gap, leaves r_slot_out at the outer gap radius.
    const double slot_out = info.stator_slot_outer_radius_mm * 0.001;
    if (!airgap_only && slot_out > wb.r_slot_out) wb.r_slot_out = slot_out;
    // A 1 mm gap gives 1e-6 * 0.001 = 1e-9 m; the floor of 1e-12 m keeps the tolerance positive
    // when both radii coincide.
    wb.tol_band = std::max(1e-6 * std::fabs(wb.r_band_out - wb.r_band_in), 1e-12);
    return wb;
}

WeightDomain collect_weight_domain(const mesh::TriMesh& m, bool airgap_only,
                                   const std::optional<WeightedStressBand>& band) {
    const size_t n_tri = m.triangles.size();
    WeightDomain dom;
    dom.in_domain.assign(n_tri, 0);
    dom.local.assign(m.nodes.size(), kNoLocalNode);
    for (size_t i = 0; i < n_tri; ++i) {
        if (!env_flags::weighted_stress_triangle_in_domain(m, i, !airgap_only, band)) continue;
        dom.triangles.push_back(i);
        dom.in_domain[i] = 1;
        for (uint64_t v : m.triangles[i]) {
            // The sentinel marks a node not yet numbered, so a node shared by several triangles
            // gets one local index. The predicate above has already checked v against the node
            // count.
            if (dom.local[v] == kNoLocalNode) {
                dom.local[v] = dom.global.size();
                dom.global.push_back(v);
            }
        }
    }
    return dom;
}

DomainRadii domain_node_radii(const mesh::TriMesh& m, const WeightDomain& dom) {
    const size_t n = dom.global.size();
    DomainRadii out;
    out.node_r.resize(n);
    double r_min = std::numeric_limits<double>::infinity();
    // An empty domain would leave r_min at +inf, r_max at -inf and span at -inf, so callers must
    // check span before dividing by it.
    double r_max = -r_min;
    for (size_t a = 0; a < n; ++a) {
        const auto& p = m.nodes[dom.global[a]];
        out.node_r[a] = std::sqrt(p[0] * p[0] + p[1] * p[1]);
        r_min = std::min(r_min, out.node_r[a]);
        r_max = std::max(r_max, out.node_r[a]);
    }
    out.r_min = r_min;
    out.r_max = r_max;
    out.span = r_max - r_min;
    return out;
}

WeightLaplaceSystem assemble_weight_laplace(const mesh::TriMesh& m, const WeightDomain& dom) {
    sparse::CooMatrix coo(dom.global.size());
    WeightLaplaceSystem sys;
    sys.gradients.resize(dom.triangles.size());
    for (size_t d = 0; d < dom.triangles.size(); ++d) {
        const auto& t = m.triangles[dom.triangles[d]];
        // Stored before the area test, so gradients[d] keeps matching dom.triangles[d] even for a
        // degenerate triangle. The negated comparison below also skips a NaN area.
        sys.gradients[d] = assembly::triangle_gradients(m.nodes, t[0], t[1], t[2]);
        const auto& g = sys.gradients[d];
        if (!(g.area > 1e-18)) continue;
        for (size_t a = 0; a < 3; ++a) {
            for (size_t b = 0; b < 3; ++b) {
                const double v =
                    g.area * (g.gradients[a][0] * g.gradients[b][0] + g.gradients[a][1] * g.gradients[b][1]);
                // Drops couplings that vanish: a right triangle with unit legs has area 0.5 and
                // gradients (-1,-1), (1,0), (0,1), giving diagonals 1, 0.5, 0.5 and exactly 0
                // between the two leg ends. Triangles sharing an edge push the same row and column
                // again, so the conversion to CSR has to sum duplicates.
                if (!(std::fabs(v) > 1e-30)) continue;
                coo.rows.push_back(dom.local[t[a]]);
                coo.cols.push_back(dom.local[t[b]]);
                coo.values.push_back(v);
            }
        }
    }
    sys.stiffness = coo.to_csr();
    return sys;
}

std::vector<NodeFlags> weight_boundary_marks(const mesh::TriMesh& m, const WeightDomain& dom, bool airgap_only,
                                             const std::optional<WeightedStressBand>& band) {
    std::vector<NodeFlags> flags(dom.global.size());
    const size_t n_tri = m.triangles.size();
    for (size_t i = 0; i < n_tri && i < m.regions.size(); ++i) {
        // Domain triangles say nothing about the boundary; a side is learnt from the neighbours
        // beyond it.
        if (dom.in_domain[i] || !nodes_valid(m, i)) continue;
        bool inner = false, outer = false, tooth = false, yoke = false, slot = false;
        switch (m.regions[i]) {
            case Region::RotorCore:
            case Region::Magnet: inner = true; break;
            case Region::StatorTooth: outer = tooth = true; break;
            case Region::StatorYoke: outer = yoke = true; break;
            case Region::SlotWinding:
                if (airgap_only) outer = slot = true;
                break;
            case Region::Airgap:
                if (band) {
                    const double rc = centroid_radius(m, i);
                    if (rc < band->r_band_in - band->tol_band) inner = true;
                    else if (rc > band->r_band_out + band->tol_band) outer = true;
                }
                break;
            default: break;
        }
        if (!(inner || outer)) continue;
        for (uint64_t v : m.triangles[i]) {
            // The neighbour may touch the domain with one or two nodes; its other nodes have no
            // local index. Flags are OR-ed, so a node between a tooth and a slot keeps both marks.
            if (dom.local[v] == kNoLocalNode) continue;
            NodeFlags& f = flags[dom.local[v]];
            f.inner |= inner;
            f.outer |= outer;
            f.tooth |= tooth;
            f.yoke |= yoke;
            f.slot |= slot;
        }
    }
    return flags;
}

WeightBoundaryValues weight_boundary_values(const std::vector<NodeFlags>& flags, const DomainRadii& radii) {
    const size_t n = flags.size();
    // Relative to the domain's radial extent: a span of 0.8 mm gives 8e-10 m.
    const double tol_r = std::max(1e-6 * radii.span, 1e-12);
    WeightBoundaryValues out;
    out.fixed.resize(n);
    for (size_t a = 0; a < n; ++a) {
        // The rotor side is tested first, so a node marked both inner and outer gets 1 and is
        // counted once. Nodes matching neither test stay free.
        if (flags[a].inner || std::fabs(radii.node_r[a] - radii.r_min) <= tol_r) {
            out.fixed[a] = 1.0;
            ++out.inner_count;
        } else if (flags[a].outer || std::fabs(radii.node_r[a] - radii.r_max) <= tol_r) {
            out.fixed[a] = 0.0;
            ++out.outer_count;
        }
    }
    return out;
}

// Takes the matrix by mutable reference to impose the boundary values, so callers must not rely on
// the raw Laplace stiffness afterwards.
Result<std::vector<double>> solve_weight_function(sparse::CsrMatrix& stiffness, const WeightBoundaryValues& values) {
    const size_t n = values.fixed.size();
    if (stiffness.nrows != n || stiffness.ncols != n) return fail("weighted stress Dirichlet dimensions do not match");
    // Laplace's equation has no source term; the fixed values are what drives the solution.
    std::vector<double> rhs(n, 0.0);
    if (const auto row = stiffness.apply_dirichlet_values(rhs, values.fixed))
        return fail("weighted stress Dirichlet row " + std::to_string(*row) + " has no diagonal entry");
    // The iteration limit grows with the system: 100 nodes allow 500 iterations, 1000 nodes allow
    // 4000.
    auto solved = sparse::pcg_solve(stiffness, rhs, std::max<size_t>(500, 4 * n), 1e-11);
    if (!solved.ok()) return fail("weighted stress weighting solve failed: " + solved.error());
    return std::move(solved.value());
}

}  // namespace strovane::postprocess::torque
