/*
 * Moves the relative permeability of each triangle that has a material curve towards the secant
 * value at its flux density, and can write the record of the largest move as JSON. One pass in
 * triangle order computes every update from that triangle's own entries; only the summary carries
 * over between triangles. Materials are overwritten in place, so a caller that may reject the
 * update must pass a copy.
 */
#include "solve/picard.hpp"

#include <algorithm>
#include <cmath>

#include "json/sink.hpp"
#include "solve/nan_math.hpp"

namespace strovane::solve {

void to_json(json::Sink& s, const NonlinearWorstUpdate& v) {
    s.begin_object();
    json::member(s, "element_index", v.element_index);
    json::member(s, "region", mesh::region_debug_name(v.region));
    json::member(s, "steel_grade", v.steel_grade);
    json::member(s, "b_x_t", v.b_x_t);
    json::member(s, "b_y_t", v.b_y_t);
    json::member(s, "b_mag_t", v.b_mag_t);
    json::member(s, "previous_mu_rel", v.previous_mu_rel);
    json::member(s, "target_mu_rel", v.target_mu_rel);
    json::member(s, "relaxed_mu_rel", v.relaxed_mu_rel);
    json::member(s, "previous_nu", v.previous_nu);
    json::member(s, "target_nu", v.target_nu);
    json::member(s, "relaxed_nu", v.relaxed_nu);
    json::member(s, "raw_residual", v.raw_residual);
    json::member(s, "relaxation", v.relaxation);
    json::member(s, "mu_rel_step_cap", v.mu_rel_step_cap);
    json::member(s, "capped", v.capped);
    s.end_object();
}

}  // namespace strovane::solve

namespace strovane::solve::picard {

MaterialUpdateSummary update_nonlinear_materials(std::span<materials::MaterialProps> materials,
                                                 std::span<const ElementField> element_fields,
                                                 std::span<const mesh::Region> regions, double relaxation,
                                                 double mu_r_step_cap,
                                                 std::span<const std::optional<size_t>> element_curve,
                                                 std::span<const field::BhCurve> curves,
                                                 std::span<const std::string> curve_keys) {
    constexpr double mu0 = materials::kMu0;
    MaterialUpdateSummary out;
    // The shortest list bounds the index; curve_keys is left out because it is indexed by curve,
    // not by triangle.
    const size_t n = std::min({materials.size(), element_fields.size(), regions.size(), element_curve.size()});
    // A cap below 1 would turn the window inside out; at 1 the window shrinks to mu_prev and the
    // permeability stays put.
    const double cap = nan_max(mu_r_step_cap, 1.0);
    for (size_t i = 0; i < n; ++i) {
        // Skipped triangles keep their mu_r and nu and add nothing to the maxima.
        if (!element_curve[i] || *element_curve[i] >= curves.size()) continue;
        const size_t ci = *element_curve[i];
        auto& m = materials[i];
        // The floor of 1 also keeps the divisions by mu_prev below away from zero.
        const double mu_prev = nan_max(m.mu_r, 1.0);
        const double b = element_fields[i][2];
        const double mu_target = curves[ci].secant_mu_r(b);
        const double lo = mu_prev / cap;
        const double hi = mu_prev * cap;
        // Example: mu_prev 1000, target 4000, relaxation 0.5 and cap 2 give 2500, which the window
        // 500 to 2000 cuts to 2000; raw is then 3, applied 1 and capped true.
        const double mu_relaxed = mu_prev + relaxation * (mu_target - mu_prev);
        // The window clamp keeps a NaN, which the final floor then turns into 1.
        const double mu_new = mu_relaxed < lo ? lo : (mu_relaxed > hi ? hi : mu_relaxed);
        const bool capped = std::fabs(mu_new - mu_relaxed) > std::max(std::fabs(mu_relaxed), 1.0) * 1e-12;
        const double raw = std::fabs(mu_target - mu_prev) / mu_prev;
        const double applied = std::fabs(mu_new - mu_prev) / mu_prev;
        const double prev_nu = m.nu;
        // Must come before the maximum is raised, or no record would be taken. The strict test
        // keeps the first of equal changes, and a zero change names no worst triangle.
        if (raw > out.max_raw_change) {
            NonlinearWorstUpdate w;
            w.element_index = i;
            w.region = regions[i];
            w.steel_grade = ci < curve_keys.size() ? curve_keys[ci] : std::string("nonlinear_material");
            w.b_x_t = element_fields[i][0];
            w.b_y_t = element_fields[i][1];
            w.b_mag_t = b;
            w.previous_mu_rel = mu_prev;
            w.target_mu_rel = mu_target;
            w.relaxed_mu_rel = mu_new;
            w.previous_nu = prev_nu;
            // Only the reluctivity uses the floored target; target_mu_rel keeps the curve's value
            // even below 1.
            w.target_nu = 1.0 / (mu0 * nan_max(mu_target, 1.0));
            w.relaxed_nu = 1.0 / (mu0 * mu_new);
            w.raw_residual = raw;
            w.relaxation = relaxation;
            w.mu_rel_step_cap = mu_r_step_cap;
            w.capped = capped;
            out.worst = std::move(w);
        }
        // A NaN never lowers or replaces a maximum.
        if (raw > out.max_raw_change) out.max_raw_change = raw;
        // This maximum may belong to another triangle than the worst one, since the cap can hold
        // that one back.
        if (applied > out.max_applied_change) out.max_applied_change = applied;
        // The record keeps the value before this floor: a mu_new of 0.75 is reported as such but
        // stored as 1.
        m.mu_r = nan_max(mu_new, 1.0);
        m.nu = 1.0 / (mu0 * m.mu_r);
    }
    return out;
}

}  // namespace strovane::solve::picard
