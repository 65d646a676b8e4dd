/*
 * Turns a JSON thermal problem into a checked request, solves it for steady-state node
 * temperatures and returns a report with its energy balance. Parsed input becomes a
 * `ThermalSolveRequest`, which `run_steady_state_thermal` validates before it builds one sparsity
 * pattern and calls `solve_linear_thermal`, once for a linear problem or repeatedly when radiation
 * or k(T) makes it nonlinear. Each linear solve assembles the matrix and right-hand side, stamps
 * contacts and boundaries, eliminates fixed nodes and solves for the rise above a reference
 * temperature. The helpers share no mutable state: they pass the matrix and vectors by reference,
 * so the order of the stamps matters. Failures travel back as error results.
 */
#include "thermal/solve.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "common/number_format.hpp"
#include "common/stdio.hpp"
#include "common/text.hpp"
#include "mesh/islands.hpp"
#include "sparse/pcg.hpp"
#include "thermal/assembly.hpp"
#include "thermal/energy.hpp"

namespace strovane::thermal::solve {

using json::JStatus;
using json::Reader;

std::string default_length_units() { return "m"; }

// The record description is a function-local static, built on the first call and reused
// afterwards. Its lambdas capture nothing, so each write goes through the `I&` argument and no
// input leaks into a later read. Keys it doesn't know are skipped rather than rejected.
JStatus read_into(Reader& r, ThermalCliInput& input) {
    using I = ThermalCliInput;
    static const json::RecordDesc<I> d{
        "ThermalCliInput",
        {
            json::required<I>("mesh", [](Reader& rr, I& x) { return mesh::read_into(rr, x.mesh); }),
            json::required<I>("materials",
                              [](Reader& rr, I& x) {
                                  return json::read_seq(rr, x.materials, [](Reader& e, types::ThermalMaterialProps& m) {
                                      return types::read_into(e, m);
                                  });
                              }),
            json::required<I>("q_w_per_m3", json::into(&I::q_w_per_m3)),
            json::required<I>("boundaries", [](Reader& rr, I& x) { return bc::read_into(rr, x.boundaries); }),
            json::optional<I>("contacts",
                              [](Reader& rr, I& x) {
                                  // The optional must hold an object before the reader can fill
                                  // it. When the key is absent it stays empty, and `into_request`
                                  // then leaves the request with its default contact set.
                                  x.contacts.emplace();
                                  return contacts::read_into(rr, *x.contacts);
                              }),
            json::defaulted<I>("stack_length_m", json::into(&I::stack_length_m)),
            json::defaulted<I>("energy_balance_tolerance", json::into(&I::energy_balance_tolerance)),
            json::defaulted<I>("require_energy_balance", json::into(&I::require_energy_balance)),
            json::defaulted<I>("length_units", json::into(&I::length_units)),
            json::optional<I>("talvex_convention_tag",
                              [](Reader& rr, I& x) -> JStatus {
                                  // Reading into a local string first keeps the optional empty if
                                  // the read fails.
                                  std::string tag;
                                  STROVANE_TRY_VOID(json::read_into(rr, tag));
                                  x.talvex_convention_tag = std::move(tag);
                                  return JStatus{};
                              }),
        },
        json::UnknownKeys::Ignore,
        4};
    return json::read_record_into(r, d, input);
}

json::JResult<ThermalCliInput> read_thermal_input_document(std::string_view text) {
    return json::read_document<ThermalCliInput>(text, [](Reader& r) -> json::JResult<ThermalCliInput> {
        ThermalCliInput input;
        STROVANE_TRY_VOID(read_into(r, input));
        return input;
    });
}

// Callable on an rvalue only, because the mesh and the vectors are moved out and the input is
// spent afterwards. The unit check comes before the first move, so a rejected input still holds
// its data. No scaling takes place here: coordinates must already be in metres.
Result<ThermalSolveRequest> ThermalCliInput::into_request() && {
    if (length_units != "m")
        return fail("thermal input length_units=" + text::debug_quote(length_units) +
                    " must be \"m\" (convert EM mm meshes before invoking --mode thermal)");
    ThermalSolveRequest req;
    req.mesh = std::move(mesh);
    req.materials = std::move(materials);
    req.q_w_per_m3 = std::move(q_w_per_m3);
    req.boundaries = std::move(boundaries);
    if (contacts) req.contacts = std::move(*contacts);
    req.stack_length_m = stack_length_m;
    req.energy_balance_tolerance = energy_balance_tolerance;
    req.require_energy_balance = require_energy_balance;
    // These limits aren't read from the document: at most 40 outer passes over the nonlinear
    // terms, a relative temperature change below 1e-6 to stop them, and up to 20000 PCG iterations
    // inside each linear solve.
    req.max_nonlinear_iterations = 40;
    req.nonlinear_tolerance = 1e-6;
    req.max_pcg_iterations = 20000;
    return req;
}

namespace {

using number_format::fmt_display;

std::string num(uint64_t v) { return std::to_string(v); }

Status finite(std::string_view name, double v) {
    if (std::isfinite(v)) return {};
    return fail(std::string(name) + " must be finite (got " + fmt_display(v) + ")");
}
// Finiteness is tested first, since positive infinity would pass `v > 0.0` and NaN would otherwise
// be reported as not positive.
Status finite_positive(std::string_view name, double v) {
    STROVANE_TRY_VOID(finite(name, v));
    if (v > 0.0) return {};
    return fail(std::string(name) + " must be strictly positive (got " + fmt_display(v) + ")");
}

constexpr const char* kCannotCombine =
    "thermal material cannot combine orthotropic k_xx/k_yy with k(T); temperature-dependent anisotropic "
    "conductivity is unsupported";
constexpr const char* kRequiresBoth = "thermal material orthotropic conductivity requires both k_xx and k_yy";

// The combination rules run before the number checks, so k_xx given together with k(T) reports the
// conflict even if k_yy is missing too. After them, k_xx present implies k_yy present, which the
// dereferences below rely on. The plain `k_w_per_m_k` must be positive even when another model is
// given. The slope dk/dT may be zero or negative; whether the resulting k(T) stays positive can
// only be judged at a temperature, so the nonlinear loop checks that on each pass.
Status validate_material(const types::ThermalMaterialProps& m) {
    if (m.k_xx_w_per_m_k || m.k_yy_w_per_m_k) {
        if (m.k_of_t) return fail(kCannotCombine);
        if (!m.k_xx_w_per_m_k || !m.k_yy_w_per_m_k) return fail(kRequiresBoth);
    }
    STROVANE_TRY_VOID(finite_positive("k_w_per_m_k", m.k_w_per_m_k));
    if (m.k_xx_w_per_m_k) {
        STROVANE_TRY_VOID(finite_positive("k_xx_w_per_m_k", *m.k_xx_w_per_m_k));
        STROVANE_TRY_VOID(finite_positive("k_yy_w_per_m_k", *m.k_yy_w_per_m_k));
    }
    if (m.k_of_t) {
        STROVANE_TRY_VOID(finite_positive("k_of_t.k0_w_per_m_k", m.k_of_t->k0_w_per_m_k));
        STROVANE_TRY_VOID(finite("k_of_t.t0_k", m.k_of_t->t0_k));
        STROVANE_TRY_VOID(finite("k_of_t.dk_dt_w_per_m_k2", m.k_of_t->dk_dt_w_per_m_k2));
    }
    return {};
}

// Works in two passes over the conditions: the first checks each node index, the second looks for
// one temperature anchor and returns success at the first it finds. The order matters because
// measuring an edge in the second pass reads the coordinates of its end nodes.
Status validate_boundaries(const ThermalSolveRequest& req) {
    const auto& conditions = req.boundaries.conditions;
    const size_t n = req.mesh.nodes.size();
    if (conditions.empty())
        return fail(
            "thermal boundaries empty: require at least one Dirichlet, positive-h convection, or radiation "
            "temperature anchor");
    for (const auto& c : conditions) {
        if (const auto* d = std::get_if<bc::Dirichlet>(&c)) {
            for (uint64_t i : d->node_indices)
                if (i >= n)
                    return fail("Dirichlet node_indices contains out-of-range index " + num(i) + " (mesh has " +
                                num(n) + " nodes)");
        } else {
            // Conditions other than Dirichlet are taken to carry an edge list, so the pointer is
            // dereferenced without a test. A new condition kind without edges would need its own
            // branch here.
            for (const auto& e : *bc::edges_of(c))
                if (e[0] >= n || e[1] >= n)
                    return fail("boundary edge [" + num(e[0]) + ", " + num(e[1]) +
                                "] has out-of-range endpoint (mesh has " + num(n) + " nodes)");
        }
    }
    // An anchor fixes the absolute temperature level. A convection or radiation
    // edge anchors only when it has length: a zero-length edge exchanges no heat.
    auto has_real_edge = [&](const std::vector<bc::Edge>& edges) {
        for (const auto& e : edges)
            if (assembly::edge_length(req.mesh, e) > 0.0) return true;
        return false;
    };
    for (const auto& c : conditions) {
        if (const auto* d = std::get_if<bc::Dirichlet>(&c)) {
            if (!d->node_indices.empty() && std::isfinite(d->temperature_k)) return {};
        } else if (const auto* v = std::get_if<bc::Convection>(&c)) {
            if (std::isfinite(v->h_w_per_m2_k) && v->h_w_per_m2_k > 0.0 && std::isfinite(v->ambient_k) &&
                has_real_edge(v->edges))
                return {};
        } else if (const auto* r = std::get_if<bc::Radiation>(&c)) {
            if (std::isfinite(r->emissivity) && r->emissivity > 0.0 && std::isfinite(r->ambient_k) &&
                has_real_edge(r->edges))
                return {};
        }
    }
    return fail(
        "thermal boundaries lack a temperature anchor: pure Neumann (or zero-h / empty-edge convection/radiation) "
        "leaves absolute temperature underconstrained");
}

// An empty contact set passes. Conductance and length use the negated form `!(finite && > 0)`, so
// NaN, infinity, zero and negative values all fail. The index checks here must precede
// `validate_anchored_nodes`, which joins the pair nodes without checking them again.
Status validate_contacts(const ThermalSolveRequest& req) {
    const size_t n = req.mesh.nodes.size();
    for (const auto& itf : req.contacts.interfaces) {
        if (text::trim_unicode(itf.id).empty()) return fail("thermal contact interface id must be non-empty");
        const std::string who = "thermal contact '" + itf.id + "': ";
        const double g = itf.conductance_w_per_m2_k;
        if (!(std::isfinite(g) && g > 0.0))
            return fail(who + "conductance_w_per_m2_k must be finite and strictly positive (got " + fmt_display(g) +
                        ")");
        for (const auto& p : itf.pairs) {
            if (p.node_a >= n || p.node_b >= n)
                return fail(who + "pair (" + num(p.node_a) + ", " + num(p.node_b) + ") out of range (mesh has " +
                            num(n) + " nodes)");
            if (p.node_a == p.node_b) return fail(who + "node_a and node_b must differ (got " + num(p.node_a) + ")");
            if (!(std::isfinite(p.length_m) && p.length_m > 0.0))
                return fail(who + "length_m must be finite and positive (got " + fmt_display(p.length_m) + ")");
        }
    }
    return {};
}

// Every triangle vertex must exist, and every node must be a vertex of some
// triangle: a node outside all triangles has no conduction row, so its
// temperature would be undetermined.
Status validate_mesh_topology(const ThermalSolveRequest& req) {
    const size_t n = req.mesh.nodes.size();
    // One mark per node, set when a triangle names it. With four nodes and the single triangle {0,
    // 1, 2}, the mark of node 3 stays 0 and the request is refused.
    std::vector<char> used(n, 0);
    for (size_t e = 0; e < req.mesh.triangles.size(); ++e) {
        for (uint64_t v : req.mesh.triangles[e]) {
            if (v >= n)
                return fail("thermal mesh triangle " + num(e) + " has out-of-range node index " + num(v) +
                            " (mesh has " + num(n) + " nodes)");
            used[v] = 1;
        }
    }
    for (size_t i = 0; i < n; ++i)
        if (!used[i]) return fail("thermal mesh node " + num(i) + " belongs to no triangle");
    return {};
}

// Every node must reach a temperature anchor (a fixed node, or an end of a
// convection or radiation edge of positive length and coefficient) through
// triangles of positive area; a group of nodes that cannot leaves the
// conduction system singular. Checked after the anchor rule, so some anchor exists.
Status validate_anchored_nodes(const ThermalSolveRequest& req) {
    const mesh::TriMesh& mesh = req.mesh;
    const size_t n = mesh.nodes.size();
    mesh::NodeGroups groups(n);
    for (const auto& t : mesh.triangles) {
        const auto& a = mesh.nodes[t[0]];
        const auto& b = mesh.nodes[t[1]];
        const auto& c = mesh.nodes[t[2]];
        // Twice the signed area, so the sign depends on the vertex order and only the magnitude is
        // tested. Corners (0,0), (2,0), (0,1) give 2*1 - 0*0 = 2; the collinear (0,0), (1,1),
        // (2,2) give 1*2 - 2*1 = 0, and that triangle links none of its nodes. The negated
        // comparison also drops NaN.
        const double det = (b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]);
        if (!(std::fabs(det) > 0.0) || !std::isfinite(det)) continue;
        // Two joins are enough to put all three corners in one group.
        groups.join(t[0], t[1]);
        groups.join(t[0], t[2]);
    }
    // Contacts conduct between their pairs as well.
    for (const auto& itf : req.contacts.interfaces)
        for (const auto& p : itf.pairs) groups.join(p.node_a, p.node_b);
    for (const auto& c : req.boundaries.conditions) {
        if (const auto* d = std::get_if<bc::Dirichlet>(&c)) {
            if (!std::isfinite(d->temperature_k)) continue;
            for (uint64_t i : d->node_indices) groups.anchor(i);
            continue;
        }
        // Stays false for a prescribed flux, which sets no temperature level and so can't anchor a
        // group. The edge list is dereferenced only once this is true, that is, for convection or
        // radiation.
        bool exchanges = false;
        if (const auto* v = std::get_if<bc::Convection>(&c))
            exchanges = std::isfinite(v->h_w_per_m2_k) && v->h_w_per_m2_k > 0.0 && std::isfinite(v->ambient_k);
        else if (const auto* r = std::get_if<bc::Radiation>(&c))
            exchanges = std::isfinite(r->emissivity) && r->emissivity > 0.0 && std::isfinite(r->ambient_k);
        if (!exchanges) continue;
        for (const auto& e : *bc::edges_of(c)) {
            if (!(assembly::edge_length(mesh, e) > 0.0)) continue;
            groups.anchor(e[0]);
            groups.anchor(e[1]);
        }
    }
    if (const auto free = groups.first_free_node())
        return fail("thermal mesh node " + num(*free) +
                    " is not connected through triangles of positive area to a fixed temperature or a "
                    "convection/radiation boundary");
    return {};
}

// The order carries the later checks. Matching lengths let materials and sources be indexed by
// triangle, and the boundary, contact and topology checks establish the index ranges that
// `validate_anchored_nodes` uses without testing. Written as `!(x > 0.0)`, the stack length test
// also refuses NaN. Nested errors gain a prefix naming the part that failed.
Status validate(const ThermalSolveRequest& req) {
    const size_t nt = req.mesh.triangles.size();
    if (req.materials.size() != nt) return fail("thermal materials length must match triangle count");
    if (req.q_w_per_m3.size() != nt) return fail("thermal sources length must match triangle count");
    if (!(req.stack_length_m > 0.0)) return fail("stack_length_m must be positive");
    for (size_t i = 0; i < req.materials.size(); ++i)
        if (auto st = validate_material(req.materials[i]); !st.ok())
            return fail("thermal material[" + num(i) + "]: " + st.error());
    if (auto st = validate_boundaries(req); !st.ok()) return fail("thermal boundaries: " + st.error());
    if (auto st = validate_contacts(req); !st.ok()) return fail("thermal contacts: " + st.error());
    STROVANE_TRY_VOID(validate_mesh_topology(req));
    return validate_anchored_nodes(req);
}

}  // namespace

namespace {

// The level the linear systems are solved about: midway between the lowest
// and the highest fixed and ambient temperature of the conditions that set
// one. Solving for T - T_ref keeps the right-hand side to the heat flows
// alone (conduction carries no heat at a uniform temperature), so the
// solver's relative tolerance, and with it the verdict and the temperature
// rise, do not depend on the absolute temperature level; with all of them
// equal, T_ref is that temperature exactly.
double reference_temperature(const std::vector<bc::ThermalBoundaryCondition>& conditions) {
    // The bounds start inverted, so if no finite temperature is taken `lo <= hi` is false and the
    // level falls back to 0.
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    auto take = [&](double v) {
        if (!std::isfinite(v)) return;
        lo = std::fmin(lo, v);
        hi = std::fmax(hi, v);
    };
    for (const auto& c : conditions) {
        if (const auto* d = std::get_if<bc::Dirichlet>(&c)) {
            // A condition with no nodes or edges acts nowhere, so its temperature must not shift
            // the reference level.
            if (!d->node_indices.empty()) take(d->temperature_k);
        } else if (const auto* v = std::get_if<bc::Convection>(&c)) {
            if (!v->edges.empty()) take(v->ambient_k);
        } else if (const auto* r = std::get_if<bc::Radiation>(&c)) {
            if (!r->edges.empty()) take(r->ambient_k);
        }
    }
    if (!(lo <= hi)) return 0.0;
    // Each bound is halved before the addition so that the sum can't overflow. Bounds of 300 and
    // 400 K give 350 K, which leaves rises between -50 and +50 K at the nodes and ambients that
    // set them.
    return 0.5 * lo + 0.5 * hi;
}

// Euclidean norm of K x - b over the norm of b, recomputed from the matrix for the PCG failure
// message. A difference of (3, 4) against b = (0, 10) gives 5 / 10 = 0.5. The ratio has meaning
// only for a nonzero b.
double relative_residual(const sparse::CsrMatrix& k, const std::vector<double>& b, const std::vector<double>& x) {
    std::vector<double> kx(k.nrows, 0.0);
    k.mul_vec_serial(x, kx);
    double rr = 0.0, bb = 0.0;
    for (size_t i = 0; i < b.size(); ++i) {
        rr += (kx[i] - b[i]) * (kx[i] - b[i]);
        bb += b[i] * b[i];
    }
    return std::sqrt(rr) / std::sqrt(bb);
}

}  // namespace

namespace {

// b[i] += v for a node of the system (an edge end beyond it adds nothing).
void add_rhs(std::vector<double>& b, uint64_t i, double v) {
    if (i < b.size()) b[i] += v;
}

// Radiation eps sigma (T^4 - T_amb^4) linearised at the previous edge mean
// T*: 4 eps sigma T*^3 T - eps sigma (3 T*^4 + T_amb^4), lumped half per end
// (the right-hand side less the tangent's share of T_ref). Stamps per unit
// depth times the depth t.
Status stamp_linearised_radiation(const ThermalSolveRequest& request, const std::vector<double>& previous_k,
                                  double t_ref, sparse::CsrMatrix& k, std::vector<double>& b) {
    const mesh::TriMesh& mesh = request.mesh;
    const double t = request.stack_length_m;
    for (const auto& c : request.boundaries.conditions) {
        const auto* r = std::get_if<bc::Radiation>(&c);
        if (!r) continue;
        const double eps = bc::clamped_emissivity(r->emissivity);
        const double amb = r->ambient_k;
        for (const auto& e : r->edges) {
            const double len = assembly::edge_length(mesh, e);
            // The tangent is taken at the mean of the two end temperatures from the previous pass,
            // so this stamp changes from pass to pass and the outer loop must repeat until it
            // settles.
            double ts = (previous_k[e[0]] + previous_k[e[1]]) / 2.0;
            // Keeps the tangent at 1 K or above. A zero or negative mean would give a coefficient
            // that adds nothing to the diagonal or reduces it, and the negated test sends NaN to 1
            // as well.
            if (!(ts >= 1.0)) ts = 1.0;
            const double ts3 = ts * ts * ts;
            // Conductance for one end of the edge, in W/K. At T* = 300 K and emissivity 1 the
            // tangent is about 6.12 W/(m2 K), so an edge 0.1 m long at depth 1 m puts about 0.306
            // W/K on each end's diagonal.
            const double c_w_per_k = 4.0 * eps * bc::kStefanBoltzmann * ts3 * len * t / 2.0;
            STROVANE_TRY_VOID(bc::add_csr_entry(k, e[0], e[0], c_w_per_k));
            STROVANE_TRY_VOID(bc::add_csr_entry(k, e[1], e[1], c_w_per_k));
            // The unknown is the rise above `t_ref`, not T itself. The conductance times `t_ref`
            // is therefore a known amount and moves to the right-hand side.
            const double rhs = eps * bc::kStefanBoltzmann * (3.0 * ts3 * ts + amb * amb * amb * amb) * len * t / 2.0 -
                               c_w_per_k * t_ref;
            add_rhs(b, e[0], rhs);
            add_rhs(b, e[1], rhs);
        }
    }
    return {};
}

// Prescribed fluxes (right-hand side only) and convection h (T - T_amb)
// (conductance on the diagonal, h (T_amb - T_ref) on the right), lumped half
// per edge end.
Status stamp_flux_and_convection(const ThermalSolveRequest& request, double t_ref, sparse::CsrMatrix& k,
                                 std::vector<double>& b) {
    const mesh::TriMesh& mesh = request.mesh;
    const double t = request.stack_length_m;
    for (const auto& c : request.boundaries.conditions) {
        if (const auto* nf = std::get_if<bc::NeumannFlux>(&c)) {
            for (const auto& e : nf->edges) {
                // A positive flux leaves the body, hence the minus sign. An outward 100 W/m2 over
                // an edge of 0.02 m at depth 1 m removes 2 W, entered as -1 W at each end.
                const double q = -nf->flux_w_per_m2 * assembly::edge_length(mesh, e) * t / 2.0;
                add_rhs(b, e[0], q);
                add_rhs(b, e[1], q);
            }
        } else if (const auto* cv = std::get_if<bc::Convection>(&c)) {
            for (const auto& e : cv->edges) {
                const double len = assembly::edge_length(mesh, e);
                // Lumping puts the conductance on the diagonal alone, with no coupling between the
                // two ends. With h = 10, length 0.1 and depth 2, each end gets 1 W/K; an ambient
                // of 320 K over a `t_ref` of 300 K then adds 20 W to its right-hand side.
                const double g = cv->h_w_per_m2_k * len * t / 2.0;
                STROVANE_TRY_VOID(bc::add_csr_entry(k, e[0], e[0], g));
                STROVANE_TRY_VOID(bc::add_csr_entry(k, e[1], e[1], g));
                const double rhs = cv->h_w_per_m2_k * (cv->ambient_k - t_ref) * len * t / 2.0;
                add_rhs(b, e[0], rhs);
                add_rhs(b, e[1], rhs);
            }
        }
    }
    return {};
}

// Fixed temperatures by node, a later condition overriding an earlier one.
std::vector<std::optional<double>> fixed_temperatures(const std::vector<bc::ThermalBoundaryCondition>& conditions,
                                                      size_t n) {
    // An empty optional marks a free node, so a prescribed value of 0 is still told apart from
    // none.
    std::vector<std::optional<double>> fixed(n);
    for (const auto& c : conditions)
        if (const auto* d = std::get_if<bc::Dirichlet>(&c))
            for (uint64_t i : d->node_indices)
                if (i < n) fixed[i] = d->temperature_k;
    return fixed;
}

// Rows and columns of fixed nodes are both eliminated, at their rise above
// T_ref, so the system stays SPD.
Status eliminate_fixed(const std::vector<std::optional<double>>& fixed, double t_ref, sparse::CsrMatrix& k,
                       std::vector<double>& b) {
    const bool any_fixed = std::any_of(fixed.begin(), fixed.end(), [](const auto& f) { return f.has_value(); });
    // With no fixed node the system is already complete, and convection, radiation or both supply
    // the anchor through the diagonal.
    if (!any_fixed) return {};
    if (fixed.size() != k.nrows) return fail("Dirichlet value dimensions do not match matrix");
    // The matrix works in rises, so prescribed values must be shifted too: 350 K with a `t_ref` of
    // 320 K is imposed as 30. Passing the absolute value would put the node `t_ref` too high
    // relative to its neighbours.
    std::vector<std::optional<double>> shifted(fixed.size());
    for (size_t i = 0; i < fixed.size(); ++i)
        if (fixed[i]) shifted[i] = *fixed[i] - t_ref;
    // A returned row index signals failure, and an empty result means the elimination succeeded.
    if (const auto row = k.apply_dirichlet_values(b, shifted))
        return fail("Dirichlet row " + num(*row) + " has no diagonal entry");
    return {};
}

// The temperature rise from the completed system. An iterate at the
// iteration limit fails the run when the energy balance is required: a
// smooth error conserves energy, so the balance of such an iterate can close
// while its temperatures are far off. Without the gate the iterate is used,
// with a warning.
Result<std::vector<double>> solve_rise(const ThermalSolveRequest& request, const sparse::CsrMatrix& k,
                                       const std::vector<double>& b) {
    const size_t max_iterations = request.max_pcg_iterations;
    constexpr double kPcgTolerance = 1e-10;
    sparse::PcgStats stats;
    stats.solve_calls = 1;
    STROVANE_TRY(std::vector<double> rise,
                 sparse::pcg_solve_with_options(k, b, max_iterations, std::nullopt, kPcgTolerance,
                                                sparse::pcg_options_from_env(), &stats));
    // The solver reports a stop at the limit through this counter rather than as an error result,
    // so without this test an unconverged iterate would look like an ordinary solution.
    if (stats.max_iter_calls > 0) {
        if (request.require_energy_balance)
            return fail(
                "thermal PCG gate failed: residual_rel=" + number_format::fmt_e(relative_residual(k, b, rise), 3) +
                " (tol=" + number_format::fmt_e(kPcgTolerance, 3) + "); the solve stopped at its " +
                num(max_iterations) + "-iteration limit");
        stdio::stderr_line("strovane: warning: thermal PCG stopped at its " + num(max_iterations) +
                           "-iteration limit without converging; its iterate is used and the energy balance decides");
    }
    return rise;
}

}  // namespace

// Solves one linear system for absolute temperatures, with the conductivities in `materials` held
// constant. `previous_temperature_k` supplies the point at which radiation is linearised; null
// leaves radiation out, so a caller may pass null only when no radiation condition exists. The
// pattern must come from the same mesh, boundary edges and contacts as the request, because the
// stamps write into its entries.
Result<std::vector<double>> solve_linear_thermal(const ThermalSolveRequest& request,
                                                 const std::vector<types::ThermalMaterialProps>& materials,
                                                 const sparse::ElementCsrAssemblyPattern& pattern,
                                                 const std::vector<double>* previous_temperature_k) {
    const mesh::TriMesh& mesh = request.mesh;
    const double t = request.stack_length_m;
    const size_t n = mesh.nodes.size();

    sparse::CsrMatrix k = assembly::assemble_thermal_stiffness_with_pattern(pattern, mesh, materials);
    // Conduction and the volumetric source are assembled per unit depth and scaled here. This has
    // to precede the contact and boundary stamps, which receive the depth themselves and would
    // otherwise be multiplied by it twice.
    for (double& v : k.values) v *= t;
    std::vector<double> b = assembly::assemble_thermal_source(mesh, request.q_w_per_m3);
    for (double& v : b) v *= t;
    STROVANE_TRY_VOID(request.contacts.apply(k, t));

    const double t_ref = reference_temperature(request.boundaries.conditions);
    if (previous_temperature_k)
        STROVANE_TRY_VOID(stamp_linearised_radiation(request, *previous_temperature_k, t_ref, k, b));
    STROVANE_TRY_VOID(stamp_flux_and_convection(request, t_ref, k, b));
    const std::vector<std::optional<double>> fixed = fixed_temperatures(request.boundaries.conditions, n);
    // Elimination comes after all the stamps: it needs the finished matrix to carry the fixed
    // values over to the right-hand side, and a later stamp would disturb the rows already
    // replaced.
    STROVANE_TRY_VOID(eliminate_fixed(fixed, t_ref, k, b));
    STROVANE_TRY(const std::vector<double> rise, solve_rise(request, k, b));
    std::vector<double> temp(n);
    // Fixed nodes take their prescribed value directly, which avoids the rounding of subtracting
    // `t_ref` and adding it back.
    for (size_t i = 0; i < n; ++i) temp[i] = fixed[i] ? *fixed[i] : t_ref + rise[i];
    return temp;
}

// Validates the request, solves it and applies the energy gate. Without radiation or k(T), one
// solve is exact up to the linear solver's tolerance and counts as one iteration. Otherwise a
// fixed-point loop re-evaluates conductivities and radiation tangents at the latest temperatures
// until these stop changing.
Result<types::ThermalSolveReport> run_steady_state_thermal(const ThermalSolveRequest& request) {
    STROVANE_TRY_VOID(validate(request));

    std::vector<types::ThermalMaterialProps> working = request.materials;
    const auto& conditions = request.boundaries.conditions;
    bool nonlinear = false;
    for (const auto& c : conditions) nonlinear = nonlinear || std::holds_alternative<bc::Radiation>(c);
    for (const auto& m : working) nonlinear = nonlinear || m.k_of_t.has_value();

    const size_t n = request.mesh.nodes.size();
    // Boundary edges and contact pairs may link nodes that share no triangle, so their positions
    // are added to those the triangles give. The pattern depends on connectivity alone, so it's
    // built once and reused by each pass while the values change.
    const auto edges = assembly::boundary_edge_list(conditions);
    auto extras = assembly::boundary_pattern_extras(n, edges);
    const auto contact_extras = request.contacts.pattern_extras();
    extras.insert(extras.end(), contact_extras.begin(), contact_extras.end());
    STROVANE_TRY(const auto pattern,
                 sparse::ElementCsrAssemblyPattern::from_triangles(n, request.mesh.triangles, extras));

    // Starting guess of 300 K for the nonlinear loop, used for the first k(T) values and radiation
    // tangents. The linear branch overwrites it without reading it.
    std::vector<double> temp(n, 300.0);
    uint64_t iterations = 0;
    if (!nonlinear) {
        STROVANE_TRY(temp, solve_linear_thermal(request, working, pattern, nullptr));
        iterations = 1;
    } else {
        for (uint64_t p = 1;; ++p) {
            for (size_t i = 0; i < working.size(); ++i) {
                const auto& model = request.materials[i].k_of_t;
                if (!model) continue;
                const auto& tri = request.mesh.triangles[i];
                // Each triangle has one conductivity, evaluated at the mean of its three corner
                // temperatures.
                const double tm = (temp[tri[0]] + temp[tri[1]] + temp[tri[2]]) / 3.0;
                const std::string where = "thermal material[" + num(i) + "]: ";
                if (!std::isfinite(tm))
                    return fail(where + "k(T) evaluation temperature must be finite (got " + fmt_display(tm) + ")");
                // With k0 = 50, slope -0.05 and t0 = 300, a triangle at 400 K gets 50 - 0.05 * 100
                // = 45. At 1300 K the same model gives 0, and the run stops at the check below,
                // since a conductivity that isn't positive would spoil the positive definiteness
                // PCG needs.
                const double k = model->k0_w_per_m_k + model->dk_dt_w_per_m_k2 * (tm - model->t0_k);
                if (auto st = finite_positive("k(T)", k); !st.ok()) return fail(where + st.error());
                working[i].k_w_per_m_k = k;
            }
            STROVANE_TRY(std::vector<double> next, solve_linear_thermal(request, working, pattern, &temp));
            double change = 0.0, size = 0.0;
            for (size_t j = 0; j < n; ++j) {
                change += std::fabs(next[j] - temp[j]);
                size += std::fabs(next[j]);
            }
            // Sum of absolute changes over the sum of absolute temperatures. Going from {300, 300}
            // to {330, 300} gives 30 / 630, about 0.048, so another pass follows. The lower bound
            // on the divisor avoids division by zero.
            const double rel = change / (size > 1e-12 ? size : 1e-12);
            temp = std::move(next);
            if (rel < request.nonlinear_tolerance) {
                iterations = p;
                break;
            }
            // Tested after convergence, so the last permitted pass can still succeed. A NaN change
            // fails the comparison above and ends here too.
            if (p >= request.max_nonlinear_iterations)
                return fail("thermal nonlinear iteration failed to converge in " +
                            num(request.max_nonlinear_iterations) + " iters (rel=" + number_format::fmt_e(rel, 3) +
                            ")");
        }
    }

    // `working` is passed rather than the request's materials, so the balance uses the
    // conductivities of the last solve. With the original values, the fixed-node outflow would
    // come from a different matrix than the one that produced `temp`.
    const auto balance = energy::ThermalEnergyBalance::evaluate_with_contacts(
        request, working, request.q_w_per_m3, request.stack_length_m, request.energy_balance_tolerance, temp,
        conditions, request.contacts);
    // With the gate off, an open balance isn't an error and still reaches the caller inside the
    // report. A NaN outflow leaves `closed` false and so fails a gated run.
    if (request.require_energy_balance && !balance.closed)
        return fail(
            "thermal energy-balance gate failed: residual_rel=" + number_format::fmt_e(balance.relative_residual, 3) +
            " (tol=" + number_format::fmt_e(balance.tolerance, 3) +
            "); volumetric_w=" + number_format::fmt_e(balance.volumetric_source_w, 6) +
            " outflow_w=" + number_format::fmt_e(balance.boundary_outflow_w, 6));
    return types::ThermalSolveReport::from_solution(std::move(temp), balance, iterations, request.stack_length_m);
}

}  // namespace strovane::thermal::solve
