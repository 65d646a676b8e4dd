#pragma once
// Contact conductances between paired nodes of two touching bodies: each
// pair stands for length_m of contact line carrying conductance per area.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "json/reader.hpp"
#include "sparse/csr.hpp"

namespace strovane::thermal::contacts {

struct ThermalContactPair {
    uint64_t node_a = 0;
    uint64_t node_b = 0;
    double length_m = 0.0;
};

struct ThermalContactInterface {
    std::string id;
    double conductance_w_per_m2_k = 0.0;
    std::vector<ThermalContactPair> pairs;
};

struct ThermalContactSet {
    std::vector<ThermalContactInterface> interfaces;

    // (a,a), (b,b), (a,b), (b,a) of every pair, interfaces and pairs in order.
    std::vector<std::pair<size_t, size_t>> pattern_extras() const;
    // Stamps d = length_m * conductance * t as +d on both diagonals and -d on
    // both couplings; the first failing entry ends the stamping.
    Status apply(sparse::CsrMatrix& m, double t) const;
};

// As bc::add_csr_entry, with the hint "rebuild pattern with contact extras".
Status add_csr_entry(sparse::CsrMatrix& m, size_t row, size_t col, double value);

json::JStatus read_into(json::Reader& r, ThermalContactPair& p);
json::JStatus read_into(json::Reader& r, ThermalContactInterface& i);
json::JStatus read_into(json::Reader& r, ThermalContactSet& s);

}  // namespace strovane::thermal::contacts
