// Thermal solve driver: analytic slabs, radiation fixed point, contacts,
// validation order and messages, energy balance and its gate, report layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include "common/number_format.hpp"
#include "json/sink.hpp"
#include "schema/envelope.hpp"
#include "support/env_guard.hpp"
#include "support/thermal_documents.hpp"
#include "thermal/solve.hpp"

namespace strovane::thermal {
namespace {

using namespace testing;

Result<types::ThermalSolveReport> run_text(const std::string& text) {
    auto in = solve::read_thermal_input_document(text);
    if (!in.ok()) return fail("reader: " + in.error().display());
    STROVANE_TRY(solve::ThermalSolveRequest req, std::move(*in).into_request());
    return solve::run_steady_state_thermal(req);
}

types::ThermalSolveReport run_ok(const std::string& text) {
    auto r = run_text(text);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? std::move(*r) : types::ThermalSolveReport{};
}

void expect_temperatures(const types::ThermalSolveReport& r, const std::vector<double>& want, double tol) {
    ASSERT_EQ(r.nodal_temperature_k.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(r.nodal_temperature_k[i], want[i], tol) << "node " << i;
}

// Six nodes, four triangles, point-symmetric: the P1 solution of a uniform
// source between two fixed faces is nodally exact here.
std::string source_slab(const std::string& extra = "") {
    return document(
        mesh_json("[[0,0],[0.05,0],[0.1,0],[0.1,0.05],[0.05,0.05],[0,0.05]]", "[[0,1,4],[0,4,5],[1,2,3],[1,3,4]]",
                  R"(["StatorYoke","StatorYoke","StatorYoke","StatorYoke"])"),
        R"([[2.0],[2.0],[2.0],[2.0]])", "[1e5, 1e5, 1e5, 1e5]",
        R"({"type":"dirichlet","node_indices":[0,5,2,3],"temperature_k":300.0})", extra);
}

TEST(ThermalSolve, OneDimensionalSlabWithFixedAndConvectionFaces) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<double> want;
        double stack;
    };
    const std::string ortho = R"([{"k_w_per_m_k": 2.0, "k_xx_w_per_m_k": 4.0, "k_yy_w_per_m_k": 1.0},
                                  {"k_w_per_m_k": 2.0, "k_xx_w_per_m_k": 4.0, "k_yy_w_per_m_k": 1.0}])";
    const double t_ortho = 300.0 + 100.0 / (0.1 / 4.0 + 1.0 / 20.0) / 20.0;
    const std::vector<Case> cases = {
        {"robin", slab_robin(), {400, 350, 350, 400}, 1.0},
        {"stack", slab_robin(R"(, "stack_length_m": 0.5)"), {400, 350, 350, 400}, 0.5},
        {"array forms",
         document(slab_mesh(), "[[2.0], [2.0]]", "[0, 0]", R"(["dirichlet", [0, 3], 400.0], )" + kConvectRight),
         {400, 350, 350, 400},
         1.0},
        {"orthotropic",
         document(slab_mesh(), ortho, "[0, 0]", kFixedLeft + ", " + kConvectRight),
         {400, t_ortho, t_ortho, 400},
         1.0},
        // 50 W enters through the left face (negative flux), the right face is held at 300 K.
        {"heat flux",
         document(slab_mesh(), kSlabMaterials, "[0, 0]",
                  R"({"type": "neumann_flux", "edges": [[3, 0]], "flux_w_per_m2": -1000.0},
                                  {"type": "dirichlet", "node_indices": [1, 2], "temperature_k": 300.0})"),
         {350, 300, 300, 350},
         1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_ok(c.text);
        expect_temperatures(r, c.want, 1e-6);
        EXPECT_EQ(r.nonlinear_iterations, 1u);
        EXPECT_EQ(r.stack_length_m, c.stack);
        EXPECT_TRUE(r.energy_balance.closed);
        EXPECT_EQ(r.energy_balance.volumetric_source_w, 0.0);
        EXPECT_LT(std::fabs(r.energy_balance.residual_w), 1e-6);
        EXPECT_EQ(r.energy_balance.tolerance, 0.05);
    }
}

TEST(ThermalSolve, UniformSourceReachesTheAnalyticPeak) {
    for (double stack : {1.0, 2.0}) {
        auto r = run_ok(source_slab(R"(, "stack_length_m": )" + number_format::format_json_f64(stack)));
        // Peak 300 + q L^2 / (8 k) = 362.5 K on the mid-plane.
        expect_temperatures(r, {300, 362.5, 300, 300, 362.5, 300}, 1e-6);
        EXPECT_NEAR(r.max_temperature_k, 362.5, 1e-6);
        EXPECT_EQ(r.min_temperature_k, 300.0);
        EXPECT_NEAR(r.mean_temperature_k, 320.8333333333333, 1e-6);
        // q L H t = 500 W per metre of stack, all leaving through the fixed faces.
        EXPECT_NEAR(r.energy_balance.volumetric_source_w, 500.0 * stack, 1e-9);
        EXPECT_NEAR(r.energy_balance.boundary_outflow_w, 500.0 * stack, 1e-6);
        EXPECT_LT(r.energy_balance.relative_residual, 1e-6);
        EXPECT_TRUE(r.energy_balance.closed);
        EXPECT_EQ(r.nonlinear_iterations, 1u);
    }
}

TEST(ThermalSolve, ContactConductanceDropsTheTemperature) {
    // Two slabs in series through a 10 W/(m^2 K) contact: 0.05 + 0.1 + 0.05
    // m^2 K/W, so 500 W/m^2 and a 50 K drop across the contact.
    const std::string mesh =
        mesh_json("[[0,0],[0.1,0],[0.1,0.05],[0,0.05],[0.1,0],[0.2,0],[0.2,0.05],[0.1,0.05]]",
                  "[[0,1,2],[0,2,3],[4,5,6],[4,6,7]]", R"(["StatorYoke","StatorYoke","StatorTooth","StatorTooth"])");
    const std::string text =
        document(mesh, "[[2.0],[2.0],[2.0],[2.0]]", "[0,0,0,0]",
                 kFixedLeft + R"(, {"type": "dirichlet", "node_indices": [5, 6], "temperature_k": 300.0})",
                 R"(, "contacts": {"interfaces": [{"id": "c1", "conductance_w_per_m2_k": 10.0, "pairs": [
              {"node_a": 1, "node_b": 4, "length_m": 0.025}, {"node_a": 2, "node_b": 7, "length_m": 0.025}]}]})");
    auto r = run_ok(text);
    expect_temperatures(r, {400, 375, 375, 400, 325, 300, 300, 325}, 1e-6);
    EXPECT_TRUE(r.energy_balance.closed);
    EXPECT_LT(std::fabs(r.energy_balance.residual_w), 1e-6);
}

TEST(ThermalSolve, RadiationFixedPointConvergesToTheSurfaceBalance) {
    const std::string text =
        document(slab_mesh(), kSlabMaterials, "[0, 0]", kFixedLeft + R"(, {"type": "radiation", "edges": [[1, 2]],
                                                          "emissivity": 0.9, "ambient_k": 300.0})");
    auto r = run_ok(text);
    // Root of 20 (400 - T) = 0.9 sigma (T^4 - 300^4).
    const double t_s = 371.8713099972961;
    expect_temperatures(r, {400, t_s, t_s, 400}, 1e-4);
    EXPECT_EQ(r.nonlinear_iterations, 4u);
    EXPECT_TRUE(r.energy_balance.closed);
    EXPECT_LT(std::fabs(r.energy_balance.residual_w), 1e-3);
}

TEST(ThermalSolve, TemperatureDependentConductivity) {
    // k(T) = 2 + 0.01 (T - 375) on a slab held at 400 K and 300 K: the mean
    // temperature of each triangle sets its conductivity; the heat flow
    // matches the series resistance of the two triangles' strips only
    // approximately, so check the fixed point itself: the converged
    // conductivities reproduce the converged temperatures.
    const std::string mat =
        R"({"k_w_per_m_k": 1.0, "k_of_t": {"k0_w_per_m_k": 2.0, "dk_dt_w_per_m_k2": 0.01, "t0_k": 375.0}})";
    const std::string text =
        document(slab_mesh(), "[" + mat + ", " + mat + "]", "[0, 0]",
                 kFixedLeft + R"(, {"type": "dirichlet", "node_indices": [1, 2], "temperature_k": 300.0})");
    auto r = run_ok(text);
    // Fixed temperatures on both faces leave no free node: the profile is the
    // boundary data, and the loop stops at its second pass (no change).
    expect_temperatures(r, {400, 300, 300, 400}, 1e-9);
    EXPECT_EQ(r.nonlinear_iterations, 2u);
    EXPECT_TRUE(r.energy_balance.closed);

    // A conductivity that turns negative at the first pass (300 K start) fails
    // with the triangle's index.
    const std::string bad =
        R"({"k_w_per_m_k": 1.0, "k_of_t": {"k0_w_per_m_k": 1.0, "dk_dt_w_per_m_k2": 0.1, "t0_k": 350.0}})";
    auto f = run_text(document(slab_mesh(), "[" + mat + ", " + bad + "]", "[0, 0]", kFixedLeft + ", " + kConvectRight));
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(), "thermal material[1]: k(T) must be strictly positive (got -4)");
}

TEST(ThermalSolve, NonConvergingFixedPointFailsAfterFortyPasses) {
    // k(T) = 0.01 + (T - 300) under a strong source: the temperature rise
    // C / k(T) and the conductivity feed back with a gain close to -1, so the
    // plain fixed point swings between hot and cold passes and settles far
    // too slowly.
    const std::string mat =
        R"({"k_w_per_m_k": 1.0, "k_of_t": {"k0_w_per_m_k": 0.01, "dk_dt_w_per_m_k2": 1.0, "t0_k": 300.0}})";
    std::string text = source_slab();
    text.replace(text.find("[[2.0],[2.0],[2.0],[2.0]]"), 25, "[" + mat + "," + mat + "," + mat + "," + mat + "]");
    auto f = run_text(text);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().rfind("thermal nonlinear iteration failed to converge in 40 iters (rel=", 0), 0u) << f.error();
}

TEST(ThermalSolve, ValidationMessagesInOrder) {
    const std::string mesh = slab_mesh();
    const std::string robin = kFixedLeft + ", " + kConvectRight;
    auto doc = [&](const std::string& materials, const std::string& conditions, const std::string& extra = "",
                   const std::string& q = "[0, 0]") { return document(mesh, materials, q, conditions, extra); };
    auto mats = [](const std::string& first) { return "[" + first + R"(, {"k_w_per_m_k": 2.0}])"; };
    const std::string kt = R"("k_of_t": {"k0_w_per_m_k": 2.0, "dk_dt_w_per_m_k2": 0.0, "t0_k": 300.0})";
    const std::string neumann = R"({"type": "neumann_flux", "edges": [[1, 2]], "flux_w_per_m2": 10.0})";
    const std::string anchor =
        "thermal boundaries: thermal boundaries lack a temperature anchor: pure Neumann (or zero-h / empty-edge "
        "convection/radiation) leaves absolute temperature underconstrained";
    auto contact = [&](const std::string& id, const std::string& g, const std::string& pairs) {
        return R"(, "contacts": {"interfaces": [{"id": ")" + id + R"(", "conductance_w_per_m2_k": )" + g +
               R"(, "pairs": )" + pairs + "}]}";
    };
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {doc(R"([{"k_w_per_m_k": 2.0}])", robin), "thermal materials length must match triangle count"},
        {doc(kSlabMaterials, robin, "", "[0]"), "thermal sources length must match triangle count"},
        // The stack length is checked before any material.
        {doc(R"([{"k_w_per_m_k": 0.0}, [2.0]])", robin, R"(, "stack_length_m": 0)"), "stack_length_m must be positive"},
        {doc(kSlabMaterials, robin, R"(, "stack_length_m": -1)"), "stack_length_m must be positive"},
        {doc(mats(R"({"k_w_per_m_k": 0})"), robin),
         "thermal material[0]: k_w_per_m_k must be strictly positive (got 0)"},
        {doc(R"([[2.0], {"k_w_per_m_k": -1.5}])", robin),
         "thermal material[1]: k_w_per_m_k must be strictly positive (got -1.5)"},
        {doc(mats(R"({"k_w_per_m_k": 2.0, "k_xx_w_per_m_k": 1.0})"), robin),
         "thermal material[0]: thermal material orthotropic conductivity requires both k_xx and k_yy"},
        {doc(mats(R"({"k_w_per_m_k": 2.0, "k_yy_w_per_m_k": 1.0})"), robin),
         "thermal material[0]: thermal material orthotropic conductivity requires both k_xx and k_yy"},
        {doc(mats(R"({"k_w_per_m_k": 2.0, "k_xx_w_per_m_k": 1.0, "k_yy_w_per_m_k": 1.0, )" + kt + "}"), robin),
         "thermal material[0]: thermal material cannot combine orthotropic k_xx/k_yy with k(T); "
         "temperature-dependent anisotropic conductivity is unsupported"},
        {doc(mats(R"({"k_w_per_m_k": 2.0, "k_xx_w_per_m_k": 1.0, )" + kt + "}"), robin),
         "thermal material[0]: thermal material cannot combine orthotropic k_xx/k_yy with k(T); "
         "temperature-dependent anisotropic conductivity is unsupported"},
        {doc(mats(R"({"k_w_per_m_k": 2.0, "k_xx_w_per_m_k": 1.0, "k_yy_w_per_m_k": 0.0000001})"), robin), ""},
        {doc(mats(R"({"k_w_per_m_k": 2.0, "k_xx_w_per_m_k": 1.0, "k_yy_w_per_m_k": -0.0000001})"), robin),
         "thermal material[0]: k_yy_w_per_m_k must be strictly positive (got -0.0000001)"},
        {doc(mats(R"({"k_w_per_m_k": 2.0, "k_of_t": [0.0, 1.0, 300.0]})"), robin),
         "thermal material[0]: k_of_t.k0_w_per_m_k must be strictly positive (got 0)"},
        {doc(kSlabMaterials, ""),
         "thermal boundaries: thermal boundaries empty: require at least one Dirichlet, positive-h convection, or "
         "radiation temperature anchor"},
        // Ranges of every condition are checked before the anchor is sought.
        {doc(kSlabMaterials, neumann + R"(, {"type": "dirichlet", "node_indices": [9], "temperature_k": 300})"),
         "thermal boundaries: Dirichlet node_indices contains out-of-range index 9 (mesh has 4 nodes)"},
        {doc(kSlabMaterials,
             kFixedLeft + R"(, {"type": "radiation", "edges": [[1, 4]], "emissivity": 1, "ambient_k": 3})"),
         "thermal boundaries: boundary edge [1, 4] has out-of-range endpoint (mesh has 4 nodes)"},
        {doc(kSlabMaterials, neumann), anchor},
        {doc(kSlabMaterials,
             neumann + R"(, {"type": "convection", "edges": [[1, 2]], "h_w_per_m2_k": 0, "ambient_k": 300})"),
         anchor},
        {doc(kSlabMaterials,
             neumann + R"(, {"type": "radiation", "edges": [[1, 2]], "emissivity": 0, "ambient_k": 300})"),
         anchor},
        {doc(kSlabMaterials, neumann + R"(, {"type": "dirichlet", "node_indices": [], "temperature_k": 300})"), anchor},
        {doc(kSlabMaterials, neumann + R"(, {"type": "convection", "edges": [], "h_w_per_m2_k": 5, "ambient_k": 300})"),
         anchor},
        // A zero-length edge exchanges no heat and anchors nothing.
        {doc(kSlabMaterials,
             neumann + R"(, {"type": "convection", "edges": [[2, 2]], "h_w_per_m2_k": 5, "ambient_k": 300})"),
         anchor},
        {doc(kSlabMaterials, robin, contact("  ", "10", "[]")),
         "thermal contacts: thermal contact interface id must be non-empty"},
        {doc(kSlabMaterials, robin, contact(" c1", "0", "[]")),
         "thermal contacts: thermal contact ' c1': conductance_w_per_m2_k must be finite and strictly positive (got "
         "0)"},
        {doc(kSlabMaterials, robin, contact("c1", "10", "[[1, 4, 0.1]]")),
         "thermal contacts: thermal contact 'c1': pair (1, 4) out of range (mesh has 4 nodes)"},
        {doc(kSlabMaterials, robin, contact("c1", "10", "[[3, 3, 0.1]]")),
         "thermal contacts: thermal contact 'c1': node_a and node_b must differ (got 3)"},
        {doc(kSlabMaterials, robin, contact("c1", "10", "[[1, 2, 0.5], [2, 3, 0]]")),
         "thermal contacts: thermal contact 'c1': length_m must be finite and positive (got 0)"},
        // Triangle vertices must exist, and every node must belong to a triangle.
        {document(mesh_json("[[0,0],[1,0],[0,1]]", "[[0, 1, 3]]", R"(["Airgap"])"), "[[1.0]]", "[0]",
                  R"({"type": "dirichlet", "node_indices": [0], "temperature_k": 300})"),
         "thermal mesh triangle 0 has out-of-range node index 3 (mesh has 3 nodes)"},
        {document(mesh_json("[[0,0],[1,0],[0,1],[5,5]]", "[[0, 1, 2]]", R"(["Airgap"])"), "[[1.0]]", "[0]",
                  R"({"type": "dirichlet", "node_indices": [0], "temperature_k": 300})"),
         "thermal mesh node 3 belongs to no triangle"},
    };
    for (const auto& c : cases) {
        auto r = run_text(c.text);
        if (c.message.empty()) {
            EXPECT_TRUE(r.ok()) << r.error();
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error(), c.message);
    }
}

TEST(ThermalSolve, EnergyBalanceGate) {
    // A face held at 400 K next to a convecting face: the reaction of the
    // fixed nodes already holds their share of the adjacent edge, which the
    // edge sum then leaves out, so the balance closes.
    const std::string both =
        R"({"type": "convection", "edges": [[1, 2], [0, 1]], "h_w_per_m2_k": 20.0, "ambient_k": 300.0})";
    auto r = run_ok(document(slab_mesh(), kSlabMaterials, "[0, 0]", kFixedLeft + ", " + both));
    expect_temperatures(r, {400, 331.25, 337.5, 400}, 1e-6);
    EXPECT_TRUE(r.energy_balance.closed);
    EXPECT_LT(std::fabs(r.energy_balance.residual_w), 1e-6);
    // Outflow: convection from the free ends plus the fixed nodes' reaction
    // (the source is zero, so the two cancel).
    EXPECT_LT(std::fabs(r.energy_balance.boundary_outflow_w), 1e-6);

    // A balance that cannot close: the radiation tangent is never taken below
    // 1 K, so a face held at -1000 K (temperatures are not range-checked)
    // is solved as nearly insulated while the balance counts
    // sigma (T^4 - 0) L t = 2835 W leaving it.
    auto cold = [&](const std::string& extra) {
        return document(slab_mesh(), kSlabMaterials, "[0, 0]",
                        R"({"type": "dirichlet", "node_indices": [0, 3], "temperature_k": -1000.0},
                           {"type": "radiation", "edges": [[1, 2]], "emissivity": 1.0, "ambient_k": 0.0})",
                        extra);
    };
    auto gated = run_text(cold(""));
    ASSERT_FALSE(gated.ok());
    EXPECT_EQ(gated.error().rfind("thermal energy-balance gate failed: residual_rel=1.000e0 (tol=5.000e-2); "
                                  "volumetric_w=0.000000e0 outflow_w=2.835",
                                  0),
              0u)
        << gated.error();
    // Without the gate the same run yields its report, marked not closed.
    auto open = run_ok(cold(R"(, "require_energy_balance": false)"));
    EXPECT_FALSE(open.energy_balance.closed);
    EXPECT_EQ(open.energy_balance.relative_residual, 1.0);
    EXPECT_NEAR(open.energy_balance.boundary_outflow_w, 2835.0, 1.0);
    // Pass 1 linearises at the 300 K start, pass 2 at 1 K, pass 3 repeats it.
    EXPECT_EQ(open.nonlinear_iterations, 3u);
}

// An iterate stopped at the conjugate-gradient limit fails the run when the
// balance is required, even where its balance closes: a smooth error
// conserves energy. A 2.5 m strip of 1 mm cells (k 2 W/(m K), q 1e5 W/m^3,
// both ends convecting to 300 K with h 20 W/(m^2 K)) under the Jacobi
// preconditioner, its limit lowered from 20000 to 1000 iterations: the
// balance closes, yet the peak is far below the exact 1D one,
// 300 + q L / (2 h) + q L^2 / (8 k).
TEST(ThermalSolve, IterateAtThePcgLimitFailsTheGateThoughItsBalanceCloses) {
    const strovane::testing::EnvGuard jacobi("STROVANE_PCG_PRECONDITIONER", "jacobi");
    constexpr int kCells = 2500;
    constexpr double kLength = 2.5, kQ = 1e5, kH = 20.0, kK = 2.0;
    const auto request = [&](bool gate) {
        const std::string text = strip(
            kCells, kLength / kCells, [](int) { return kK; }, kQ,
            [](const std::string& last) {
                return R"({"type": "convection", "edges": [[0, 1], [)" + last +
                       R"(]], "h_w_per_m2_k": 20.0, "ambient_k": 300.0})";
            },
            gate ? "" : R"(, "require_energy_balance": false)");
        auto in = solve::read_thermal_input_document(text);
        EXPECT_TRUE(in.ok());
        auto req = std::move(*in).into_request();
        EXPECT_TRUE(req.ok());
        EXPECT_EQ(req->max_pcg_iterations, 20000u);
        req->max_pcg_iterations = 1000;
        return std::move(*req);
    };
    ::testing::internal::CaptureStderr();
    const auto gated = solve::run_steady_state_thermal(request(true));
    const auto open = solve::run_steady_state_thermal(request(false));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(gated.ok());
    EXPECT_EQ(gated.error().rfind("thermal PCG gate failed: residual_rel=", 0), 0u) << gated.error();
    EXPECT_NE(gated.error().find(" (tol=1.000e-10); the solve stopped at its 1000-iteration limit"), std::string::npos)
        << gated.error();
    ASSERT_TRUE(open.ok()) << open.error();
    EXPECT_NE(err.find("strovane: warning: thermal PCG stopped at its 1000-iteration limit without converging"),
              std::string::npos)
        << err;
    EXPECT_TRUE(open->energy_balance.closed);
    EXPECT_LT(open->energy_balance.relative_residual, 1e-3);
    const double exact_peak = 300.0 + kQ * kLength / (2.0 * kH) + kQ * kLength * kLength / (8.0 * kK);
    EXPECT_LT(open->max_temperature_k, 300.0 + 0.9 * (exact_peak - 300.0)) << open->max_temperature_k;
}

// A converged solve closes to round-off against the gross heat crossing its
// boundary terms and sources, also when its net source and outflow are both
// zero (heat enters at one face and leaves at another).
TEST(ThermalSolve, BalanceIsRelativeToTheGrossHeat) {
    std::ifstream example(std::string(STROVANE_SOURCE_DIR) + "/schemas/v1/examples/thermal_two_slab_contact.json");
    const std::string two_slab((std::istreambuf_iterator<char>(example)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(two_slab.empty());
    const std::string copper = R"([{"k_w_per_m_k": 400.0}, {"k_w_per_m_k": 400.0}])";
    const std::string faces = kFixedLeft + R"(, {"type": "dirichlet", "node_indices": [1, 2], "temperature_k": 300.0})";
    struct Case {
        const char* name;
        std::string doc;
        double gross_w;  // heat crossing the body, W
    };
    const std::vector<Case> cases = {
        {"two slabs in contact", two_slab, 2.0 * 100.0 / (0.1 / 2.0 * 2.0 + 1.0 / 10.0) * 0.05},
        {"copper plate between fixed faces", document(slab_mesh(), copper, "[0, 0]", faces),
         2.0 * 400.0 * 100.0 / 0.1 * 0.05},
        {"fixed face and convection", slab_robin(), 2.0 * 1000.0 * 0.05},
        {"uniform source", source_slab(), 2.0 * 1e5 * 0.1 * 0.05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_ok(c.doc);
        const auto& b = r.energy_balance;
        EXPECT_TRUE(b.closed);
        EXPECT_LT(b.relative_residual, 1e-12) << "residual " << b.residual_w;
        // Round-off of the gross heat, not of the (possibly zero) net totals.
        if (b.residual_w != 0.0) {
            EXPECT_NEAR(std::fabs(b.residual_w) / b.relative_residual, c.gross_w, 1e-6 * c.gross_w);
        }
    }
}

// A 0.1 m x 0.05 m plate of 200 x 100 cells, k 4000 W/(m K), q 10 W/m^3
// (0.05 W in all), both side faces held at T0 and the top convecting to T0:
// a rise of 3 uK whatever T0. With the Dirichlet lift K T0 in the right-hand
// side, PCG's relative tolerance left a residual that grew with T0 and the
// gate failed at 3000 K; solved about T0, the same problem gives the same
// verdict and the same rise at every level.
std::string plate(double t0) {
    constexpr int nx = 200, ny = 100;
    auto id = [](int i, int j) { return std::to_string(j * (nx + 1) + i); };
    std::string nodes, tris, regions, mats, q, fixed, top;
    for (int j = 0; j <= ny; ++j)
        for (int i = 0; i <= nx; ++i)
            nodes += std::string(nodes.empty() ? "[" : ", [") + number_format::fmt_display(0.1 * i / nx) + ", " +
                     number_format::fmt_display(0.05 * j / ny) + "]";
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            const std::string sep = tris.empty() ? "" : ", ";
            tris += sep + "[" + id(i, j) + ", " + id(i + 1, j) + ", " + id(i + 1, j + 1) + "], [" + id(i, j) + ", " +
                    id(i + 1, j + 1) + ", " + id(i, j + 1) + "]";
            regions += sep + R"("StatorYoke", "StatorYoke")";
            mats += sep + R"({"k_w_per_m_k": 4000}, {"k_w_per_m_k": 4000})";
            q += sep + "10, 10";
        }
    for (int j = 0; j <= ny; ++j) fixed += (j ? ", " : "") + id(0, j) + ", " + id(nx, j);
    for (int i = 0; i < nx; ++i) top += std::string(i ? ", [" : "[") + id(i, ny) + ", " + id(i + 1, ny) + "]";
    const std::string level = number_format::fmt_display(t0);
    return document(mesh_json("[" + nodes + "]", "[" + tris + "]", "[" + regions + "]"), "[" + mats + "]",
                    "[" + q + "]",
                    R"({"type": "dirichlet", "node_indices": [)" + fixed + R"(], "temperature_k": )" + level +
                        R"(}, {"type": "convection", "edges": [)" + top + R"(], "h_w_per_m2_k": 20.0, "ambient_k": )" +
                        level + "}");
}

TEST(ThermalSolve, VerdictAndRiseDoNotDependOnTheTemperatureLevel) {
    std::vector<double> rise;  // at 1 K
    for (double t0 : {1.0, 300.0, 3000.0}) {
        SCOPED_TRACE(t0);
        const auto r = run_text(plate(t0));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(r->energy_balance.closed);
        EXPECT_LT(r->energy_balance.relative_residual, 1e-5);
        const auto& t = r->nodal_temperature_k;
        if (rise.empty()) {
            for (double v : t) rise.push_back(v - t0);
            EXPECT_NEAR(*std::max_element(rise.begin(), rise.end()), 3.1e-6, 0.2e-6);
            continue;
        }
        // The same rise to 1e-9, beyond the rounding of T0 + rise itself.
        const double ulp = std::nextafter(t0, 2.0 * t0) - t0;
        ASSERT_EQ(t.size(), rise.size());
        for (size_t i = 0; i < t.size(); ++i) ASSERT_NEAR(t[i] - t0, rise[i], 1e-9 * 3.1e-6 + ulp) << "node " << i;
    }
}

TEST(ThermalSolve, FailedContactStampingLeavesTheBalanceOpen) {
    // A contact to a node outside the mesh cannot be stamped: the balance
    // writes its line, its fixed-node outflow is NaN and it does not close.
    auto in = solve::read_thermal_input_document(slab_robin());
    ASSERT_TRUE(in.ok());
    auto req = std::move(*in).into_request();
    ASSERT_TRUE(req.ok());
    contacts::ThermalContactSet bad{{{"c", 10.0, {{1, 9, 0.1}}}}};
    const std::vector<double> temp{400, 350, 350, 400};
    ::testing::internal::CaptureStderr();
    auto b = energy::ThermalEnergyBalance::evaluate_with_contacts(*req, req->materials, req->q_w_per_m3, 1.0, 0.05,
                                                                  temp, req->boundaries.conditions, bad);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "thermal energy contact assemble failed: CSR entry (9,9) out of range\n");
    EXPECT_TRUE(std::isnan(b.boundary_outflow_w));
    EXPECT_TRUE(std::isnan(b.residual_w));
    EXPECT_FALSE(b.closed);
    // The same balance with the request's own (empty) contact set closes.
    auto ok = energy::ThermalEnergyBalance::evaluate_with_contacts(*req, req->materials, req->q_w_per_m3, 1.0, 0.05,
                                                                   temp, req->boundaries.conditions, req->contacts);
    EXPECT_TRUE(ok.closed);
    EXPECT_NEAR(ok.boundary_outflow_w, 0.0, 1e-9);
}

TEST(ThermalSolve, ClosureRule) {
    // Absolute floor 1 mW per metre of stack, never below 1 mW.
    EXPECT_TRUE(energy::balance_closes(0.0005, 1.0, 0.05, 0.2));
    EXPECT_FALSE(energy::balance_closes(0.0015, 1.0, 0.05, 0.2));
    EXPECT_TRUE(energy::balance_closes(0.0029, 1.0, 0.05, 3.0));
    EXPECT_FALSE(energy::balance_closes(0.0031, 1.0, 0.05, 3.0));
    EXPECT_TRUE(energy::balance_closes(-50.0, 0.05, 0.05, 1.0));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(energy::balance_closes(nan, nan, 0.05, 1.0));
}

TEST(ThermalReport, StatisticsAndLayout) {
    energy::ThermalEnergyBalance b{12.5, 12.25, 0.25, 0.02, true, 0.05};
    auto r = types::ThermalSolveReport::from_solution({300.0, 310.0, 320.0}, b, 3, 0.2);
    EXPECT_EQ(r.max_temperature_k, 320.0);
    EXPECT_EQ(r.min_temperature_k, 300.0);
    EXPECT_EQ(r.mean_temperature_k, 310.0);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto with_nan = types::ThermalSolveReport::from_solution({nan, 5.0}, b, 1, 1.0);
    EXPECT_EQ(with_nan.max_temperature_k, 5.0);
    EXPECT_EQ(with_nan.min_temperature_k, 5.0);
    EXPECT_TRUE(std::isnan(with_nan.mean_temperature_k));
    auto empty = types::ThermalSolveReport::from_solution({}, b, 1, 1.0);
    EXPECT_EQ(empty.max_temperature_k, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(empty.min_temperature_k, std::numeric_limits<double>::infinity());
    EXPECT_EQ(empty.mean_temperature_k, 0.0);

    const std::string golden = R"({
  "talvex_convention_tag": "s48_thermal_steady_state_v1",
  "nodal_temperature_k": [
    300.0,
    310.0,
    320.0
  ],
  "max_temperature_k": 320.0,
  "min_temperature_k": 300.0,
  "mean_temperature_k": 310.0,
  "energy_balance": {
    "volumetric_source_w": 12.5,
    "boundary_outflow_w": 12.25,
    "residual_w": 0.25,
    "relative_residual": 0.02,
    "closed": true,
    "tolerance": 0.05
  },
  "nonlinear_iterations": 3,
  "linear_solver": "pcg",
  "stack_length_m": 0.2
})";
    EXPECT_EQ(json::to_pretty_text(r), golden);

    // Non-finite temperatures, extremes and mean are written null.
    const std::string text = json::to_pretty_text(with_nan);
    EXPECT_NE(text.find("\"nodal_temperature_k\": [\n    null,\n    5.0\n  ],"), std::string::npos) << text;
    EXPECT_NE(text.find("\"mean_temperature_k\": null,"), std::string::npos);
    const std::string etext = json::to_pretty_text(empty);
    EXPECT_NE(etext.find("\"max_temperature_k\": null,\n  \"min_temperature_k\": null,"), std::string::npos) << etext;

    // In the envelope the members follow the three envelope members directly.
    schema::TalvexProvenance prov;
    auto env = schema::render_with_provenance(prov, "thermal_solve_report", r);
    ASSERT_TRUE(env.ok());
    EXPECT_NE(env->find("\"talvex_schema_kind\": \"thermal_solve_report\","), std::string::npos);
    const size_t tag = env->find("  \"talvex_convention_tag\"");
    ASSERT_NE(tag, std::string::npos);
    EXPECT_EQ(env->substr(tag), golden.substr(2));
}

TEST(ThermalReport, InputConventionTagNeverReachesTheReport) {
    auto r = run_ok(slab_robin(R"(, "talvex_convention_tag": "mine")"));
    EXPECT_EQ(r.talvex_convention_tag, "s48_thermal_steady_state_v1");
    EXPECT_EQ(r.linear_solver, "pcg");
}

}  // namespace
}  // namespace strovane::thermal
