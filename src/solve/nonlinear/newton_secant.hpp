#pragma once
// The constrained secant systems and Newton tangents of one Newton path on
// the prepared route, entry by entry. Within a path only the saturable
// triangles' reluctivities change, so the entries no saturable triangle
// reaches keep their values (about 43% of them on a motor), and the sources
// stay those of the stage. Every other entry is summed over its own triangles
// in ascending order, so that each has the bits of the triangle-order
// assembly of assemble_constrained_system, whatever the split into tasks.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "assembly/triangle.hpp"
#include "common/result.hpp"
#include "field/types.hpp"
#include "materials/props.hpp"
#include "solve/problem/linear.hpp"
#include "solve/problem/run_records.hpp"
#include "sparse/csr.hpp"

namespace strovane::solve::newton {

// One saturable triangle's share of the dnu/dB term of the tangent:
// c = area (dnu/dB) / B (0 where the triangle adds nothing) and
// grad N_a . grad A of its three nodes.
struct SlopeTerm {
    double c = 0.0;
    double gdot[3] = {0.0, 0.0, 0.0};
};

class SecantAssembly {
public:
    // The tables of the prepared structure of `system` (which must be set)
    // for the triangles whose curve index is below `curve_count`: the
    // saturable ones, those whose reluctivity the secant update sets.
    SecantAssembly(const MotorSystem& system, std::span<const std::optional<size_t>> element_curve, size_t curve_count);

    // Takes the stage of `system` (its current density) from `materials`,
    // its first secant state: the constrained sources, and the values of the
    // entries no saturable triangle reaches when those triangles' materials
    // changed since the last stage. Until the next stage only the saturable
    // triangles' materials may differ from these.
    Status begin_stage(const MotorSystem& system, std::span<const materials::MaterialProps> materials,
                       types::SolveProfile* profile);

    // The constrained secant system of `materials` into `out`, reusing its
    // storage (empty, or a system this assembly wrote): the bits of
    // assemble_constrained_system.
    void assemble(std::span<const materials::MaterialProps> materials, ConstrainedSystem& out,
                  types::SolveProfile* profile) const;

    // triangle_gradients of triangle t, from the table.
    assembly::TriangleGradients gradients(size_t t) const;

    // The saturable triangles, ascending: terms[k] below belongs to saturable()[k].
    std::span<const uint32_t> saturable() const { return saturable_; }

    // Adds the dnu/dB terms to a secant matrix `k` of this structure: each
    // entry takes its triangles' terms in ascending order, those not finite
    // or within 1e-30 of 0 left out.
    void add_slope_terms(std::span<const SlopeTerm> terms, sparse::CsrMatrix& k);

    // The Dirichlet rows of CsrMatrix::apply_dirichlet at the prepared
    // nodes, on `k` and `rhs`, entry by entry.
    void constrain(sparse::CsrMatrix& k, std::vector<double>& rhs) const;

private:
    const mesh::TriMesh* mesh_ = nullptr;
    const field::PreparedFieldSystem* prepared_ = nullptr;
    std::vector<uint32_t> saturable_;
    std::vector<bool> is_saturable_;
    // Per triangle the gradients of triangle_gradients (N_0, N_1, N_2,
    // x before y) and the area, all 0 for a degenerate triangle.
    std::vector<std::array<double, 7>> geometry_;
    // The contributions of each entry's triangles (triangle, position of the
    // entry among its nine) in ascending order, none for an entry no
    // saturable triangle reaches (a fixed one), in blocks of kBlock entries
    // (a task each; every entry is summed on its own, so the split leaves
    // the bits as they are): entry s of block b = s / kBlock has those from
    // block_start_[b] plus end_[s - 1] (0 for a block's first) to
    // block_start_[b] plus end_[s]. A block's count fits 32 bits while its
    // entries average fewer than 2^18 triangles.
    static constexpr size_t kBlock = 16384;
    std::vector<size_t> block_start_;
    std::vector<uint32_t> end_;
    std::vector<uint32_t> tri_;
    std::vector<uint8_t> pos_;
    // The stiffness values of the fixed entries in order (block b's from
    // block_fixed_[b] on), taken from the stage's materials, and the
    // reluctivities they were taken from.
    std::vector<size_t> block_fixed_;
    std::vector<double> fixed_values_;
    std::vector<double> fixed_nu_;
    // The constraints: the Dirichlet rows and the entries they set to 1
    // (diagonal) or 0 (the rest of their rows and their columns).
    std::vector<size_t> dirichlet_rows_;
    std::vector<size_t> dirichlet_one_;
    std::vector<size_t> dirichlet_zero_;
    // The entry bounds of the row ranges of the last parallel dnu/dB pass,
    // and each range's saturable triangles (by index in saturable_).
    std::vector<size_t> slope_bounds_;
    std::vector<std::vector<uint32_t>> slope_lists_;
    // The stage's constrained sources, and whether a magnetised saturable
    // triangle makes them depend on the secant state.
    std::vector<double> b_;
    bool b_follows_state_ = false;
    MotorSystem stage_system_;
};

}  // namespace strovane::solve::newton
