// Thermal input document: forms, defaults, reader errors and into_request.
#include <gtest/gtest.h>

#include "support/thermal_documents.hpp"
#include "thermal/solve.hpp"

namespace strovane::thermal {
namespace {

using namespace testing;

// Feeds JSON text to the thermal document reader and checks both what it accepts and the exact
// wording of what it refuses. Accepted text first becomes an input object that still shows which
// optional parts were absent; into_request then consumes that object, fills in defaults and checks
// the length unit. Syntax and shape errors therefore come from the reader, while a wrong unit
// appears only at the second step. The helper here records a reader failure without stopping the
// test and returns an empty input.
solve::ThermalCliInput read_ok(const std::string& text) {
    auto r = solve::read_thermal_input_document(text);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? std::move(*r) : solve::ThermalCliInput{};
}

TEST(ThermalDocument, MinimalDocumentTakesDefaults) {
    auto req = read_ok(slab_robin());
    // Absence is still visible at this stage. After conversion the same document has a contact set
    // with no interfaces, so later code need not handle a missing one.
    EXPECT_FALSE(req.contacts.has_value());
    // The conversion consumes the input, so anything to be checked on it must be read before this
    // line.
    auto r = std::move(req).into_request();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->mesh.nodes.size(), 4u);
    EXPECT_EQ(r->materials.size(), 2u);
    EXPECT_EQ(r->stack_length_m, 1.0);
    EXPECT_EQ(r->energy_balance_tolerance, 0.05);
    EXPECT_TRUE(r->require_energy_balance);
    EXPECT_TRUE(r->contacts.interfaces.empty());
    // These values come from defaults, since the document names none of them. Changing a default
    // alters the result of existing documents, which is why they are pinned exactly.
    EXPECT_EQ(r->max_nonlinear_iterations, 40u);
    EXPECT_EQ(r->nonlinear_tolerance, 1e-6);
    ASSERT_EQ(r->boundaries.conditions.size(), 2u);
    // get_if yields null when the condition is of another kind, and the assertion below stops the
    // test before the pointer is used. The order of conditions in the document is kept.
    const auto* d = std::get_if<bc::Dirichlet>(&r->boundaries.conditions[0]);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->node_indices, (std::vector<uint64_t>{0, 3}));
    EXPECT_EQ(d->temperature_k, 400.0);
    const auto* c = std::get_if<bc::Convection>(&r->boundaries.conditions[1]);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->edges, (std::vector<bc::Edge>{{1, 2}}));
    EXPECT_EQ(c->h_w_per_m2_k, 20.0);
    EXPECT_EQ(c->ambient_k, 300.0);
}

TEST(ThermalDocument, AlternativeFormsReadAsTheirObjectForms) {
    // Array-form materials and conditions, the tag after the fields, a key of
    // another variant skipped, null contacts, unknown keys at every level.
    const std::string text = document(slab_mesh(), R"([[2.0], [2.0, 3.0, 4.0, null]])", "[0, 1e3]",
                                      R"(["dirichlet", [0, 1], 350.0],
           {"edges": [[0, 1]], "type": "convection", "h_w_per_m2_k": 10, "ambient_k": 300, "flux_w_per_m2": 5},
           ["neumann_flux", [[2, 3], [3, 0]], -7.5],
           {"type": "radiation", "edges": [], "emissivity": 0.5, "ambient_k": 290, "note": {"x": [1]}})",
                                      R"(, "contacts": null, "stack_length_m": 0.25, "future_key": [1, {"a": 2}],
           "talvex_convention_tag": "anything", "require_energy_balance": false)");
    auto in = read_ok(text);
    // The tag is free text to the reader and is checked on the input, before conversion consumes
    // it.
    EXPECT_EQ(in.talvex_convention_tag, std::optional<std::string>("anything"));
    auto r = std::move(in).into_request();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->materials[0].k_w_per_m_k, 2.0);
    // The one-element array gives k alone, and the missing trailing fields read as absent rather
    // than zero. An absent axis value and a zero conductivity must stay distinct.
    EXPECT_FALSE(r->materials[0].k_xx_w_per_m_k.has_value());
    // Array form goes by position: k, k_xx, k_yy, k_of_t. For [2.0, 3.0, 4.0, null] the axis
    // values are 3 and 4, and the null leaves the last one absent.
    EXPECT_EQ(r->materials[1].k_xx_w_per_m_k, std::optional<double>(3.0));
    EXPECT_EQ(r->materials[1].k_yy_w_per_m_k, std::optional<double>(4.0));
    EXPECT_FALSE(r->materials[1].k_of_t.has_value());
    // An integer and an exponent form are both accepted where a floating-point number is expected.
    EXPECT_EQ(r->q_w_per_m3, (std::vector<double>{0.0, 1000.0}));
    EXPECT_EQ(r->stack_length_m, 0.25);
    EXPECT_FALSE(r->require_energy_balance);
    EXPECT_TRUE(r->contacts.interfaces.empty());
    const auto& cs = r->boundaries.conditions;
    ASSERT_EQ(cs.size(), 4u);
    const auto& d = std::get<bc::Dirichlet>(cs[0]);
    EXPECT_EQ(d.node_indices, (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(d.temperature_k, 350.0);
    // This object carries its type after the edges and also holds a flux key. The reader must
    // therefore keep fields until the type is known, and then ignore a key that this kind does not
    // use.
    const auto& c = std::get<bc::Convection>(cs[1]);
    EXPECT_EQ(c.h_w_per_m2_k, 10.0);
    EXPECT_EQ(c.ambient_k, 300.0);
    const auto& n = std::get<bc::NeumannFlux>(cs[2]);
    EXPECT_EQ(n.edges, (std::vector<bc::Edge>{{2, 3}, {3, 0}}));
    EXPECT_EQ(n.flux_w_per_m2, -7.5);
    const auto& rad = std::get<bc::Radiation>(cs[3]);
    // An empty edge list is valid and stays a condition of its own; it is not dropped from the
    // list.
    EXPECT_TRUE(rad.edges.empty());
    EXPECT_EQ(rad.emissivity, 0.5);
    EXPECT_EQ(rad.ambient_k, 290.0);
}

TEST(ThermalDocument, ContactsAndConductivityModelsAreRead) {
    const std::string text = document(
        slab_mesh(), R"([{"k_w_per_m_k": 2.0, "k_of_t": {"t0_k": 300, "k0_w_per_m_k": 2.5, "dk_dt_w_per_m_k2": -0.01}},
                        {"k_w_per_m_k": 1.0, "k_of_t": [1.5, 0.02, 350.0]}])",
        "[0.0, 0.0]", kFixedLeft,
        R"(, "contacts": {"interfaces": [{"id": "c1", "conductance_w_per_m2_k": 10.0,
              "pairs": [{"node_a": 1, "node_b": 2, "length_m": 0.025}, [2, 3, 0.5]]},
              ["c2", 5.0, []]]})");
    auto r = std::move(read_ok(text)).into_request();
    ASSERT_TRUE(r.ok()) << r.error();
    // The object form names its fields, so t0_k may come first in the text and still land in the
    // right place.
    const auto& m0 = *r->materials[0].k_of_t;
    EXPECT_EQ(m0.k0_w_per_m_k, 2.5);
    EXPECT_EQ(m0.dk_dt_w_per_m_k2, -0.01);
    EXPECT_EQ(m0.t0_k, 300.0);
    // The array form depends on order: [1.5, 0.02, 350.0] is conductivity, slope, then reference
    // temperature. This differs from the order written in the object above, so a mix-up would
    // show.
    const auto& m1 = *r->materials[1].k_of_t;
    EXPECT_EQ(m1.k0_w_per_m_k, 1.5);
    EXPECT_EQ(m1.dk_dt_w_per_m_k2, 0.02);
    EXPECT_EQ(m1.t0_k, 350.0);
    const auto& itf = r->contacts.interfaces;
    ASSERT_EQ(itf.size(), 2u);
    EXPECT_EQ(itf[0].id, "c1");
    EXPECT_EQ(itf[0].conductance_w_per_m2_k, 10.0);
    ASSERT_EQ(itf[0].pairs.size(), 2u);
    // The second pair was written as the array [2, 3, 0.5], next to a first pair in object form.
    // Both forms may be mixed within one list.
    EXPECT_EQ(itf[0].pairs[1].node_a, 2u);
    EXPECT_EQ(itf[0].pairs[1].node_b, 3u);
    EXPECT_EQ(itf[0].pairs[1].length_m, 0.5);
    EXPECT_EQ(itf[1].id, "c2");
    // An interface without pairs is accepted and keeps its place after the first one.
    EXPECT_TRUE(itf[1].pairs.empty());
}

TEST(ThermalDocument, ReaderErrorsNameTheirCause) {
    const std::string mesh = slab_mesh();
    // Builds a document that is valid except for the piece passed in, so the reported error can be
    // traced to that piece.
    auto doc_with = [&](const std::string& conditions, const std::string& extra = "",
                        const std::string& materials = kSlabMaterials) {
        return document(mesh, materials, "[0.0, 0.0]", conditions, extra);
    };
    struct Case {
        std::string text;
        std::string message;
    };
    // Lengths in the messages follow the form being read. In a tagged array the tag is not
    // counted: ["dirichlet", [0]] has length 1, and the radiation entry with five elements has
    // length 4. A plain array such as [[1, 2]] for a contact pair counts what it holds. Integer
    // fields refuse 1.0 as well as -1, with different messages. The second mesh key is a duplicate
    // because the builder has already written one.
    const std::vector<Case> cases = {
        {doc_with(R"({"type": "dirichlet", "node_indices": [0]})"), "missing field `temperature_k`"},
        {doc_with(R"({"type": "convection", "edges": [[1, 2]], "h_w_per_m2_k": 20.0})"), "missing field `ambient_k`"},
        {doc_with(R"({"node_indices": [0], "temperature_k": 300.0})"), "missing field `type`"},
        {doc_with("[]"), "missing field `type`"},
        {doc_with(R"({"type": "conduction", "edges": []})"),
         "unknown variant `conduction`, expected one of `dirichlet`, `neumann_flux`, `convection`, `radiation`"},
        {doc_with(R"({"type": 3, "edges": []})"), "invalid type: integer `3`, expected variant identifier"},
        {doc_with("7"), "invalid type: integer `7`, expected internally tagged enum ThermalBoundaryCondition"},
        {doc_with(R"({"type": "dirichlet", "type": "dirichlet", "node_indices": [], "temperature_k": 1.0})"),
         "duplicate field `type`"},
        {doc_with(R"(["dirichlet", [0]])"),
         "invalid length 1, expected struct variant ThermalBoundaryCondition::Dirichlet with 2 elements"},
        {doc_with(R"(["radiation", [[0, 1]], 0.5, 300.0, 1])"), "invalid length 4, expected 3 elements in sequence"},
        {doc_with(R"({"type": "dirichlet", "node_indices": [-1], "temperature_k": 300.0})"),
         "invalid value: integer `-1`, expected u64"},
        {doc_with(R"({"type": "dirichlet", "node_indices": [1.0], "temperature_k": 300.0})"),
         "invalid type: floating point `1.0`, expected u64"},
        {doc_with(kFixedLeft, "", "[[], [2.0]]"),
         "invalid length 0, expected struct ThermalMaterialProps with 4 elements"},
        {doc_with(kFixedLeft, "", R"([{"k_w_per_m_k": 2.0, "k_of_t": [1.0, 2.0]}, [2.0]])"),
         "invalid length 2, expected struct ThermalConductivityModel with 3 elements"},
        {doc_with(kFixedLeft, R"(, "stack_length_m": null)"), "invalid type: null, expected f64"},
        {doc_with(kFixedLeft, R"(, "talvex_convention_tag": 5)"), "invalid type: integer `5`, expected a string"},
        {doc_with(kFixedLeft, R"(, "contacts": {"interfaces": [{"id": "c", "pairs": []}]})"),
         "missing field `conductance_w_per_m2_k`"},
        {doc_with(kFixedLeft, R"(, "contacts": {"interfaces": [["c", 1.0, [[1, 2]]]]})"),
         "invalid length 2, expected struct ThermalContactPair with 3 elements"},
        {doc_with(kFixedLeft, R"(, "contacts": [])"),
         "invalid length 0, expected struct ThermalContactSet with 1 element"},
        {doc_with(kFixedLeft, R"(, "mesh": {})"), "duplicate field `mesh`"},
        {R"({"materials": [], "q_w_per_m3": [], "boundaries": {"conditions": []}})", "missing field `mesh`"},
        {"[" + mesh + ", []]", "invalid length 2, expected struct ThermalCliInput with 10 elements"},
        {R"({"mesh": )" + mesh + R"(, "materials": [], "q_w_per_m3": [], "boundaries": {}})",
         "missing field `conditions`"},
        {slab_robin() + " {}", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto r = solve::read_thermal_input_document(c.text);
        ASSERT_FALSE(r.ok()) << c.message;
        // The message is searched for within the displayed text, so anything the display adds
        // around it does not matter.
        EXPECT_NE(r.error().display().find(c.message), std::string::npos)
            << "got: " << r.error().display() << "\nwant: " << c.message;
    }
}

TEST(ThermalDocument, ArrayFormOfTheDocumentLeavesOffTrailingDefaults) {
    // The array form fills fields by position: mesh, materials, heat sources, boundaries,
    // contacts, stack length. The null stands for absent contacts and is needed to reach the sixth
    // place. The remaining four of ten elements are left off and take their defaults.
    const std::string text =
        "[" + slab_mesh() + ", " + kSlabMaterials + R"(, [0.0, 0.0], {"conditions": [)" + kFixedLeft + "]}, null, 2.0]";
    auto r = std::move(read_ok(text)).into_request();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->stack_length_m, 2.0);
    EXPECT_EQ(r->energy_balance_tolerance, 0.05);
    EXPECT_TRUE(r->require_energy_balance);
}

TEST(ThermalDocument, OnlyTheMetreIsAcceptedAsLengthUnit) {
    EXPECT_EQ(solve::default_length_units(), "m");
    // The comparison is exact: neither a capital letter nor a leading space is forgiven. The last
    // unit contains a quotation mark to test how the error message prints it.
    for (const std::string unit : {"m", "M", " m", "mm", "a\"b"}) {
        // A quotation mark must be escaped to remain part of the JSON string, otherwise the text
        // would end early and fail in the reader instead of at the unit check.
        auto r = std::move(read_ok(slab_robin(R"(, "length_units": ")" +
                                              (unit == "a\"b" ? std::string("a\\\"b") : unit) + "\"")))
                     .into_request();
        if (unit == "m") {
            EXPECT_TRUE(r.ok());
            continue;
        }
        ASSERT_FALSE(r.ok()) << unit;
        // The message shows the unit as a quoted string with inner quotation marks escaped again,
        // so a"b appears as "a\"b". This keeps stray spaces visible too.
        std::string quoted = unit == "a\"b" ? "\"a\\\"b\"" : "\"" + unit + "\"";
        EXPECT_EQ(r.error(), "thermal input length_units=" + quoted +
                                 " must be \"m\" (convert EM mm meshes before invoking --mode thermal)");
    }
}

}  // namespace
}  // namespace strovane::thermal
