#include "solve/nonlinear/newton_secant.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "assembly/motor_system.hpp"
#include "assembly/triangle.hpp"
#include "common/parallel.hpp"
#include "common/prefetch.hpp"
#include "common/stopwatch.hpp"

namespace strovane::solve::newton {
namespace {

using stopwatch::add_ms;
using stopwatch::Clock;

constexpr size_t kTriangleGrain = 8192;
// From this many saturable triangles on, the dnu/dB terms are added on the pool.
constexpr size_t kParallelSlopeTriangles = 16384;

// The area's place in a triangle's geometry row, after its gradients.
constexpr size_t kArea = 6;
// An entry's triangles lie all over the triangle arrays (their numbers follow
// no order of the nodes), so the passes ask for the triangles' data this many
// contributions ahead.
constexpr size_t kAhead = 24;

}  // namespace

SecantAssembly::SecantAssembly(const MotorSystem& system, std::span<const std::optional<size_t>> element_curve,
                               size_t curve_count)
    : mesh_(system.mesh), prepared_(system.prepared) {
    const mesh::TriMesh& mesh = *mesh_;
    const sparse::ElementCsrAssemblyPattern& pattern = prepared_->pattern;
    const size_t n = std::min(mesh.triangles.size(), pattern.element_slots.size());
    const size_t entries = pattern.col_idx.size();

    geometry_.assign(n, {});
    common::for_blocks(n, kTriangleGrain, [&](size_t lo, size_t hi) {
        for (size_t t = lo; t < hi; ++t) {
            const auto& tri = mesh.triangles[t];
            const auto g = assembly::triangle_gradients(mesh.nodes, tri[0], tri[1], tri[2]);
            if (!(g.area > 0.0)) continue;  // area 0: no contribution
            auto& e = geometry_[t];
            for (size_t i = 0; i < 3; ++i) {
                e[2 * i] = g.gradients[i][0];
                e[2 * i + 1] = g.gradients[i][1];
            }
            e[kArea] = g.area;
        }
    });

    is_saturable_.assign(n, false);
    for (size_t t = 0; t < n && t < element_curve.size(); ++t) {
        if (!element_curve[t] || *element_curve[t] >= curve_count) continue;
        is_saturable_[t] = true;
        saturable_.push_back(static_cast<uint32_t>(t));
    }

    // The entries a saturable triangle reaches, and the contributions of
    // every triangle to those in ascending order of triangle and position.
    std::vector<char> varies(entries, 0);
    for (const uint32_t t : saturable_) {
        if (!(geometry_[t][kArea] > 0.0)) continue;
        for (const uint32_t s : pattern.element_slots[t]) varies[s] = 1;
    }
    std::vector<uint32_t> count(entries, 0);
    for (size_t t = 0; t < n; ++t) {
        if (!(geometry_[t][kArea] > 0.0)) continue;
        for (const uint32_t s : pattern.element_slots[t])
            if (varies[s]) ++count[s];
    }
    // `count` becomes each entry's start within its block while the
    // contributions are placed.
    const size_t blocks = (entries + kBlock - 1) / kBlock;
    block_start_.assign(blocks + 1, 0);
    block_fixed_.assign(blocks + 1, 0);
    end_.resize(entries);
    for (size_t b = 0; b < blocks; ++b) {
        uint32_t run = 0;
        size_t fixed = 0;
        for (size_t s = b * kBlock; s < std::min(entries, (b + 1) * kBlock); ++s) {
            if (count[s] == 0) ++fixed;
            run += std::exchange(count[s], run);
            end_[s] = run;
        }
        block_start_[b + 1] = block_start_[b] + run;
        block_fixed_[b + 1] = block_fixed_[b] + fixed;
    }
    tri_.resize(block_start_.back());
    pos_.resize(block_start_.back());
    for (size_t t = 0; t < n; ++t) {
        if (!(geometry_[t][kArea] > 0.0)) continue;
        const auto& slots = pattern.element_slots[t];
        for (size_t q = 0; q < 9; ++q) {
            const uint32_t s = slots[q];
            if (!varies[s]) continue;
            const size_t at = block_start_[s / kBlock] + count[s]++;
            tri_[at] = static_cast<uint32_t>(t);
            pos_[at] = static_cast<uint8_t>(q);
        }
    }

    // The constraints of CsrMatrix::apply_dirichlet at the prepared
    // Dirichlet nodes, as lists of entries.
    const size_t nrows = pattern.nrows;
    std::vector<char> marked(nrows, 0);
    for (const size_t d : prepared_->dirichlet_nodes)
        if (d < nrows) marked[d] = 1;
    for (size_t r = 0; r < nrows; ++r) {
        if (marked[r]) dirichlet_rows_.push_back(r);
        for (size_t e = pattern.row_ptr[r]; e < pattern.row_ptr[r + 1]; ++e) {
            const size_t c = pattern.col_idx[e];
            if (marked[r]) (c == r ? dirichlet_one_ : dirichlet_zero_).push_back(e);
            else if (c < nrows && marked[c]) dirichlet_zero_.push_back(e);
        }
    }
}

Status SecantAssembly::begin_stage(const MotorSystem& system, std::span<const materials::MaterialProps> materials,
                                   types::SolveProfile* profile) {
    const mesh::TriMesh& mesh = *mesh_;
    stage_system_ = system;
    auto t = Clock::now();
    // A magnet's source is nu Br: a saturable magnet's follows its state.
    b_follows_state_ = false;
    for (const uint32_t e : saturable_)
        if (e < materials.size() && materials[e].br_t > 0.0) b_follows_state_ = true;
    b_ = assembly::assemble_source(mesh, materials::source_coefficients(materials).view(), system.current_density,
                                   system.magnet_weight);
    for (const size_t d : dirichlet_rows_) b_[d] = 0.0;
    add_ms(profile, &types::SolveProfile::linear_source_assembly_ms, t);

    // The fixed entries hold while the other triangles keep their reluctivities.
    bool same = fixed_nu_.size() == materials.size() && materials.size() == geometry_.size();
    for (size_t e = 0; same && e < materials.size(); ++e)
        same = is_saturable_[e] || std::bit_cast<uint64_t>(materials[e].nu) == std::bit_cast<uint64_t>(fixed_nu_[e]);
    if (same) return {};
    t = Clock::now();
    STROVANE_TRY(sparse::CsrMatrix k, SolveMatrixPattern::assemble_stiffness(prepared_->pattern, mesh, materials));
    fixed_values_.resize(block_fixed_.back());
    for (size_t b = 0; b + 1 < block_start_.size(); ++b) {
        size_t at = block_fixed_[b];
        uint32_t start = 0;
        for (size_t s = b * kBlock; s < std::min(k.values.size(), (b + 1) * kBlock); ++s) {
            if (end_[s] == start) fixed_values_[at++] = k.values[s];
            start = end_[s];
        }
    }
    fixed_nu_.resize(materials.size());
    for (size_t e = 0; e < materials.size(); ++e) fixed_nu_[e] = materials[e].nu;
    if (profile) {
        const uint64_t ms = stopwatch::whole_ms(t);
        profile->direct_csr_refill_ms += ms;
        profile->linear_stiffness_assembly_ms += ms;
    }
    return {};
}

void SecantAssembly::assemble(std::span<const materials::MaterialProps> materials, ConstrainedSystem& out,
                              types::SolveProfile* profile) const {
    const sparse::ElementCsrAssemblyPattern& pattern = prepared_->pattern;
    auto t = Clock::now();
    if (b_follows_state_) {
        out.b = assembly::assemble_source(*mesh_, materials::source_coefficients(materials).view(),
                                          stage_system_.current_density, stage_system_.magnet_weight);
    } else {
        out.b.assign(b_.begin(), b_.end());
    }
    add_ms(profile, &types::SolveProfile::linear_source_assembly_ms, t);

    t = Clock::now();
    sparse::CsrMatrix& k = out.k;
    if (k.nrows != pattern.nrows || k.ncols != pattern.ncols || k.row_ptr.size() != pattern.row_ptr.size() ||
        k.col_idx.size() != pattern.col_idx.size()) {
        k.row_ptr = pattern.row_ptr;
        k.col_idx = pattern.col_idx;
        k.nrows = pattern.nrows;
        k.ncols = pattern.ncols;
    }
    k.values.resize(pattern.col_idx.size());
    double* values = k.values.data();
    // Each entry from 0.0 plus its triangles' (nu dot) area in ascending
    // order, those within 1e-30 of 0 left out.
    const size_t entries = k.values.size();
    common::for_blocks(block_start_.size() - 1, 1, [&](size_t b0, size_t b1) {
        for (size_t b = b0; b < b1; ++b) {
            const uint32_t* tri = tri_.data() + block_start_[b];
            const uint8_t* pos = pos_.data() + block_start_[b];
            const double* fixed = fixed_values_.data() + block_fixed_[b];
            const uint32_t end = end_[std::min(entries, (b + 1) * kBlock) - 1];
            uint32_t p0 = 0;
            for (size_t s = b * kBlock; s < std::min(entries, (b + 1) * kBlock); ++s) {
                const uint32_t p1 = end_[s];
                if (p0 == p1) {
                    values[s] = *fixed++;
                    continue;
                }
                double v = 0.0;
                for (uint32_t p = p0; p < p1; ++p) {
                    if (p + kAhead < end) {
                        const uint32_t ahead = tri[p + kAhead];
                        common::prefetch_read(&geometry_[ahead][0]);
                        common::prefetch_read(&geometry_[ahead][kArea]);
                        common::prefetch_read(&materials[ahead].nu);
                    }
                    // grad N_i . grad N_j as the stiffness assembly's table has it.
                    const auto& g = geometry_[tri[p]];
                    const size_t i = pos[p] / 3, j = pos[p] % 3;
                    const double dot = g[2 * i] * g[2 * j] + g[2 * i + 1] * g[2 * j + 1];
                    const double kij = materials[tri[p]].nu * dot * g[kArea];
                    if (std::fabs(kij) > 1e-30) v += kij;
                }
                values[s] = v;
                p0 = p1;
            }
        }
    });
    if (profile) {
        const uint64_t ms = stopwatch::whole_ms(t);
        profile->direct_csr_refill_ms += ms;
        profile->linear_stiffness_assembly_ms += ms;
    }
    t = Clock::now();
    for (const auto& [slot, value] : prepared_->boundary_slots) values[slot] += value;
    add_ms(profile, &types::SolveProfile::constraint_apply_ms, t);
    t = Clock::now();
    constrain(k, out.b);
    add_ms(profile, &types::SolveProfile::dirichlet_apply_ms, t);
}

void SecantAssembly::add_slope_terms(std::span<const SlopeTerm> terms, sparse::CsrMatrix& k) {
    const auto& slots = prepared_->pattern.element_slots;
    std::vector<double>& values = k.values;
    // One task a range of rows, which own the entries [s0, s1): every task
    // runs over its saturable triangles (those with a row in the range) in
    // ascending order and adds the terms of its own rows, so each entry
    // takes them in triangle order, whatever the ranges. A term is 3
    // products, too little to pay for the gather of the secant pass.
    const auto add_rows = [&](std::span<const uint32_t> list, size_t s0, size_t s1) {
        for (size_t i = 0; i < list.size(); ++i) {
            // The entries a triangle kAhead further on adds to (its rows'
            // first and last of the three lie around the other).
            if (i + kAhead < list.size()) {
                const auto& ahead = slots[saturable_[list[i + kAhead]]];
                for (size_t a = 0; a < 3; ++a) {
                    if (ahead[a * 3] < s0 || ahead[a * 3] >= s1) continue;
                    common::prefetch_write(&values[ahead[a * 3]]);
                    common::prefetch_write(&values[ahead[a * 3 + 2]]);
                }
            }
            const uint32_t at = list[i];
            const SlopeTerm& t = terms[at];
            if (t.c == 0.0) continue;
            const auto& e = slots[saturable_[at]];
            for (size_t a = 0; a < 3; ++a) {
                if (e[a * 3] < s0 || e[a * 3] >= s1) continue;
                for (size_t c = 0; c < 3; ++c) {
                    const double v = t.c * t.gdot[a] * t.gdot[c];
                    if (std::isfinite(v) && std::fabs(v) > 1e-30) values[e[a * 3 + c]] += v;
                }
            }
        }
    };
    const size_t threads = common::threads_that_can_help();
    const std::vector<size_t>& row_ptr = prepared_->pattern.row_ptr;
    if (threads < 2 || saturable_.size() < kParallelSlopeTriangles) {
        std::vector<uint32_t> all(saturable_.size());
        for (size_t at = 0; at < all.size(); ++at) all[at] = static_cast<uint32_t>(at);
        return add_rows(all, 0, values.size());
    }
    std::vector<size_t> bounds{0};
    for (size_t r = 1; r < threads; ++r) {
        const auto at = std::lower_bound(row_ptr.begin(), row_ptr.end(), row_ptr.back() * r / threads);
        if (*at > bounds.back() && *at < row_ptr.back()) bounds.push_back(*at);
    }
    bounds.push_back(row_ptr.back());
    // Each range's triangles, listed once for the ranges of this pool.
    if (bounds != slope_bounds_) {
        slope_bounds_ = bounds;
        slope_lists_.assign(bounds.size() - 1, {});
        for (size_t at = 0; at < saturable_.size(); ++at) {
            const auto& e = slots[saturable_[at]];
            for (size_t a = 0; a < 3; ++a) {
                const size_t r =
                    static_cast<size_t>(std::upper_bound(bounds.begin(), bounds.end(), e[a * 3]) - bounds.begin()) - 1;
                if (r + 1 >= bounds.size()) continue;
                // Three rows in at most three ranges, each listed once.
                if (slope_lists_[r].empty() || slope_lists_[r].back() != at)
                    slope_lists_[r].push_back(static_cast<uint32_t>(at));
            }
        }
    }
    common::for_each_range(bounds, [&](size_t s0, size_t s1) {
        const size_t r = static_cast<size_t>(std::lower_bound(bounds.begin(), bounds.end(), s0) - bounds.begin());
        add_rows(slope_lists_[r], s0, s1);
    });
}

assembly::TriangleGradients SecantAssembly::gradients(size_t t) const {
    assembly::TriangleGradients g;
    const auto& e = geometry_[t];
    for (size_t i = 0; i < 3; ++i) g.gradients[i] = {e[2 * i], e[2 * i + 1]};
    g.area = e[kArea];
    return g;
}

void SecantAssembly::constrain(sparse::CsrMatrix& k, std::vector<double>& rhs) const {
    for (const size_t e : dirichlet_one_) k.values[e] = 1.0;
    for (const size_t e : dirichlet_zero_) k.values[e] = 0.0;
    for (const size_t d : dirichlet_rows_)
        if (d < rhs.size()) rhs[d] = 0.0;
}

}  // namespace strovane::solve::newton
