/*
 * Reads thermal boundary conditions from JSON and adds single values to an existing CSR matrix.
 * The set reader hands each list item to the condition reader, which finds the type text, turns it
 * into an index and lets that index choose a field description. The description then drives both
 * accepted layouts, by key for objects and by position for arrays. Matrix entries are looked up by
 * binary search and never inserted, so the pattern has to hold them beforehand.
 */
#include "thermal/bc.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace strovane::thermal::bc {

using json::JStatus;
using json::Reader;

// The pointer leads into the condition itself, so it is good only while c lives and keeps the same
// alternative.
const std::vector<Edge>* edges_of(const ThermalBoundaryCondition& c) {
    if (auto* n = std::get_if<NeumannFlux>(&c)) return &n->edges;
    if (auto* v = std::get_if<Convection>(&c)) return &v->edges;
    if (auto* r = std::get_if<Radiation>(&c)) return &r->edges;
    return nullptr;
}

// Shared by the boundary and contact versions: only the hint differs.
Status add_csr_entry_with_hint(sparse::CsrMatrix& m, size_t row, size_t col, double value, std::string_view hint) {
    const std::string at = "(" + std::to_string(row) + "," + std::to_string(col) + ")";
    // Columns are checked against nrows too, as the matrix is taken to be square.
    if (row >= m.nrows || col >= m.nrows) return fail("CSR entry " + at + " out of range");
    const auto first = m.col_idx.begin() + static_cast<std::ptrdiff_t>(m.row_ptr[row]);
    const auto last = m.col_idx.begin() + static_cast<std::ptrdiff_t>(m.row_ptr[row + 1]);
    // The search needs ascending column indices within each row. If row 2 spans positions 4 to 6
    // with columns 1, 2, 5, column 2 is found at position 5 and values[5] is changed.
    const auto it = std::lower_bound(first, last, col);
    // lower_bound stops at the first column not below col, so a hit still has to be compared. On
    // failure the matrix is left as it was.
    if (it == last || *it != col)
        return fail("CSR pattern missing entry " + at + "; rebuild pattern with " + std::string(hint));
    m.values[static_cast<size_t>(it - m.col_idx.begin())] += value;
    return {};
}

Status add_csr_entry(sparse::CsrMatrix& m, size_t row, size_t col, double value) {
    return add_csr_entry_with_hint(m, row, col, value, "boundary extras");
}

namespace {

template <class T>
using Desc = json::RecordDesc<T>;

JStatus read_edges(Reader& r, std::vector<Edge>& edges) { return json::read_into(r, edges); }

// Field order here is also the element order of the array form, so reordering the entries changes
// which arrays are accepted. The same holds for the three descriptions below.
const Desc<Dirichlet>& dirichlet_desc() {
    static const Desc<Dirichlet> d{
        "ThermalBoundaryCondition::Dirichlet",
        {
            json::required<Dirichlet>("node_indices",
                                      [](Reader& r, Dirichlet& x) { return json::read_into(r, x.node_indices); }),
            json::required<Dirichlet>("temperature_k",
                                      [](Reader& r, Dirichlet& x) { return json::read_into(r, x.temperature_k); }),
        },
        json::UnknownKeys::Ignore,
        0,
        "struct variant"};
    return d;
}
const Desc<NeumannFlux>& neumann_desc() {
    static const Desc<NeumannFlux> d{
        "ThermalBoundaryCondition::NeumannFlux",
        {
            json::required<NeumannFlux>("edges", [](Reader& r, NeumannFlux& x) { return read_edges(r, x.edges); }),
            json::required<NeumannFlux>("flux_w_per_m2",
                                        [](Reader& r, NeumannFlux& x) { return json::read_into(r, x.flux_w_per_m2); }),
        },
        json::UnknownKeys::Ignore,
        0,
        "struct variant"};
    return d;
}
const Desc<Convection>& convection_desc() {
    static const Desc<Convection> d{
        "ThermalBoundaryCondition::Convection",
        {
            json::required<Convection>("edges", [](Reader& r, Convection& x) { return read_edges(r, x.edges); }),
            json::required<Convection>("h_w_per_m2_k",
                                       [](Reader& r, Convection& x) { return json::read_into(r, x.h_w_per_m2_k); }),
            json::required<Convection>("ambient_k",
                                       [](Reader& r, Convection& x) { return json::read_into(r, x.ambient_k); }),
        },
        json::UnknownKeys::Ignore,
        0,
        "struct variant"};
    return d;
}
const Desc<Radiation>& radiation_desc() {
    static const Desc<Radiation> d{
        "ThermalBoundaryCondition::Radiation",
        {
            json::required<Radiation>("edges", [](Reader& r, Radiation& x) { return read_edges(r, x.edges); }),
            json::required<Radiation>("emissivity",
                                      [](Reader& r, Radiation& x) { return json::read_into(r, x.emissivity); }),
            json::required<Radiation>("ambient_k",
                                      [](Reader& r, Radiation& x) { return json::read_into(r, x.ambient_k); }),
        },
        json::UnknownKeys::Ignore,
        0,
        "struct variant"};
    return d;
}

// The position of a name is the tag that read_tagged switches on, so both must change together. A
// fifth name without its own case would be read as radiation.
const std::vector<std::string_view> kTypes{"dirichlet", "neumann_flux", "convection", "radiation"};

// Variant fields from the elements that follow the type text of the array
// form: too few is "invalid length i, expected struct variant ... with N
// elements", too many "invalid length n, expected N elements in sequence".
template <class T>
JStatus read_variant_elements(Reader& r, const Desc<T>& d, T& out) {
    // The count leaves out the type text, which the caller has already consumed: 2 for dirichlet,
    // 3 for convection.
    const size_t n = d.fields.size();
    for (size_t i = 0; i < n; ++i) {
        STROVANE_TRY(bool more, r.next_element());
        // An array holding "dirichlet" and a node list but no temperature stops at i = 1 and
        // reports invalid length 1.
        if (!more)
            return fail(r.error("invalid length " + std::to_string(i) + ", expected " +
                                json::struct_expecting(std::string(d.struct_word) + " " + std::string(d.name), n)));
        STROVANE_TRY_VOID(d.fields[i].read(r, out));
    }
    STROVANE_TRY(bool extra, r.next_element());
    if (extra) {
        // Surplus elements are skipped one by one just to report the full length. A convection
        // array with five values after its type counts 3, 4, 5 and fails with "invalid length 5,
        // expected 3 elements in sequence".
        size_t count = n;
        while (extra) {
            STROVANE_TRY_VOID(r.skip_value());
            ++count;
            STROVANE_TRY(extra, r.next_element());
        }
        return fail(r.error("invalid length " + std::to_string(count) + ", expected " + std::to_string(n) +
                            " elements in sequence"));
    }
    return r.end_array();
}

template <class T>
JStatus read_variant(Reader& r, bool array_form, ThermalBoundaryCondition& c, const Desc<T>& d) {
    // Fields go into a fresh value first, so a failed read leaves the caller's condition
    // unchanged.
    T v{};
    if (array_form) {
        STROVANE_TRY_VOID(read_variant_elements(r, d, v));
    } else {
        // The object is read again from its start; "type" is skipped as an unknown key.
        STROVANE_TRY_VOID(json::read_record_into(r, d, v));
    }
    c = std::move(v);
    return {};
}

JStatus read_tagged(Reader& r, bool array_form, size_t tag, ThermalBoundaryCondition& c) {
    switch (tag) {
        case 0: return read_variant(r, array_form, c, dirichlet_desc());
        case 1: return read_variant(r, array_form, c, neumann_desc());
        case 2: return read_variant(r, array_form, c, convection_desc());
        // Tag 3, the last name in kTypes, lands here.
        default: return read_variant(r, array_form, c, radiation_desc());
    }
}

}  // namespace

JStatus read_into(Reader& r, ThermalBoundaryCondition& c) {
    // This copy marks the start of the value, because the object form is read twice.
    const Reader start = r;
    STROVANE_TRY(auto container, r.begin_record("internally tagged enum ThermalBoundaryCondition"));
    if (container == Reader::Container::ArrayForm) {
        // In the array form the type must come first, since the meaning of the later elements
        // depends on it. An empty array gets the same error as an object without a type.
        STROVANE_TRY(bool has_tag, r.next_element());
        if (!has_tag) return fail(r.error("missing field `type`"));
        STROVANE_TRY(size_t tag, r.read_variant_string(kTypes, "variant identifier"));
        return read_tagged(r, true, tag, c);
    }
    // First pass: find the tag wherever it stands (other members only skipped).
    bool has_type = false;
    size_t tag = 0;
    std::string key;
    for (;;) {
        STROVANE_TRY(bool more, r.next_key_only(key));
        if (!more) break;
        if (key == "type") {
            // The repeat is rejected here because the second pass treats "type" as an unknown key
            // and would let it through.
            if (has_type) return fail(r.error("duplicate field `type`"));
            STROVANE_TRY_VOID(r.expect_colon());
            STROVANE_TRY(tag, r.read_variant_string(kTypes, "variant identifier"));
            has_type = true;
        } else {
            STROVANE_TRY_VOID(r.expect_colon());
            // The variant may still be unknown at this point, so the fields are not interpreted
            // until the second pass.
            STROVANE_TRY_VOID(r.skip_value());
        }
    }
    if (!has_type) return fail(r.error("missing field `type`"));
    // Back to the opening of the object; without this the record reader would start behind its
    // last key and find none of the fields.
    r = start;
    return read_tagged(r, false, tag, c);
}

JStatus read_into(Reader& r, ThermalBoundarySet& b) {
    static const Desc<ThermalBoundarySet> d{
        "ThermalBoundarySet",
        {
            json::required<ThermalBoundarySet>("conditions",
                                               [](Reader& rr, ThermalBoundarySet& x) {
                                                   // Conditions keep their document order, which
                                                   // boundary_edge_list in turn relies on for its own
                                                   // order.
                                                   return json::read_seq(rr, x.conditions,
                                                                         [](Reader& e, ThermalBoundaryCondition& c) {
                                                                             return read_into(e, c);
                                                                         });
                                               }),
        },
        json::UnknownKeys::Ignore,
        0};
    return json::read_record_into(r, d, b);
}

}  // namespace strovane::thermal::bc
