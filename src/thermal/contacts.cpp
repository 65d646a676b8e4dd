/*
 * Couples paired nodes of touching bodies through a conductance, and reads those pairs from JSON.
 * Each pair acts like a thermal resistor between its two nodes and touches four matrix entries.
 * pattern_extras names these entries and apply later adds to them, so the matrix pattern must be
 * built with the extras before apply runs. The readers nest as set, interface and pair.
 */
#include "thermal/contacts.hpp"

#include "thermal/bc.hpp"

namespace strovane::thermal::contacts {

using json::JStatus;
using json::Reader;

Status add_csr_entry(sparse::CsrMatrix& m, size_t row, size_t col, double value) {
    return bc::add_csr_entry_with_hint(m, row, col, value, "contact extras");
}

// Repeated pairs give repeated entries, and node indices are passed on unchecked. Any change to
// the entries stamped in apply has to be mirrored here.
std::vector<std::pair<size_t, size_t>> ThermalContactSet::pattern_extras() const {
    std::vector<std::pair<size_t, size_t>> out;
    for (const auto& itf : interfaces) {
        for (const auto& p : itf.pairs) {
            const size_t a = p.node_a, b = p.node_b;
            out.emplace_back(a, a);
            out.emplace_back(b, b);
            out.emplace_back(a, b);
            out.emplace_back(b, a);
        }
    }
    return out;
}

// The four values sum to zero along each row, so equal temperatures at both nodes exchange no
// heat. With length 0.02, conductance 500 and t = 0.1, d is 1: both diagonals gain 1 and both
// couplings lose 1. Pairs that share a node add up on its diagonal.
Status ThermalContactSet::apply(sparse::CsrMatrix& m, double t) const {
    for (const auto& itf : interfaces) {
        for (const auto& p : itf.pairs) {
            // Conductance of this pair's share of the contact line, W/K.
            const double d = p.length_m * itf.conductance_w_per_m2_k * t;
            const size_t a = p.node_a, b = p.node_b;
            // An error partway leaves earlier additions in the matrix, so after a failure its
            // values are incomplete and must be assembled anew.
            STROVANE_TRY_VOID(add_csr_entry(m, a, a, d));
            STROVANE_TRY_VOID(add_csr_entry(m, b, b, d));
            STROVANE_TRY_VOID(add_csr_entry(m, a, b, -d));
            STROVANE_TRY_VOID(add_csr_entry(m, b, a, -d));
        }
    }
    return {};
}

// Node numbers are not compared with any mesh here; one beyond the matrix size shows up as an out
// of range error in apply.
JStatus read_into(Reader& r, ThermalContactPair& p) {
    static const json::RecordDesc<ThermalContactPair> d{
        "ThermalContactPair",
        {
            json::required<ThermalContactPair>("node_a", json::into(&ThermalContactPair::node_a)),
            json::required<ThermalContactPair>("node_b", json::into(&ThermalContactPair::node_b)),
            json::required<ThermalContactPair>("length_m", json::into(&ThermalContactPair::length_m)),
        },
        json::UnknownKeys::Ignore,
        0};
    return json::read_record_into(r, d, p);
}

JStatus read_into(Reader& r, ThermalContactInterface& i) {
    static const json::RecordDesc<ThermalContactInterface> d{
        "ThermalContactInterface",
        {
            json::required<ThermalContactInterface>("id", json::into(&ThermalContactInterface::id)),
            json::required<ThermalContactInterface>("conductance_w_per_m2_k",
                                                    json::into(&ThermalContactInterface::conductance_w_per_m2_k)),
            json::required<ThermalContactInterface>("pairs",
                                                    [](Reader& rr, ThermalContactInterface& x) {
                                                        // The lambda sends each element to the pair reader
                                                        // above, so the first bad pair fails the whole
                                                        // interface.
                                                        return json::read_seq(rr, x.pairs,
                                                                              [](Reader& e, ThermalContactPair& p) {
                                                                                  return read_into(e, p);
                                                                              });
                                                    }),
        },
        json::UnknownKeys::Ignore,
        0};
    return json::read_record_into(r, d, i);
}

// The "interfaces" key is required, though a set without entries is harmless: pattern_extras
// returns an empty list and apply changes nothing.
JStatus read_into(Reader& r, ThermalContactSet& s) {
    static const json::RecordDesc<ThermalContactSet> d{
        "ThermalContactSet",
        {
            json::required<ThermalContactSet>("interfaces",
                                              [](Reader& rr, ThermalContactSet& x) {
                                                  return json::read_seq(rr, x.interfaces,
                                                                        [](Reader& e, ThermalContactInterface& i) {
                                                                            return read_into(e, i);
                                                                        });
                                              }),
        },
        json::UnknownKeys::Ignore,
        0};
    return json::read_record_into(r, d, s);
}

}  // namespace strovane::thermal::contacts
