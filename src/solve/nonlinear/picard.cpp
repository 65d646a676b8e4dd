#include "solve/nonlinear/picard.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "common/nesting.hpp"
#include "common/numeric.hpp"
#include "json/sink.hpp"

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

namespace {

struct UpdateInputs {
    std::span<materials::MaterialProps> materials;
    std::span<const ElementField> element_fields;
    std::span<const mesh::Region> regions;
    double relaxation;
    double mu_r_step_cap;
    std::span<const std::optional<size_t>> element_curve;
    std::span<const field::BhCurve> curves;
    std::span<const std::string> curve_keys;
};

// The update of triangles [lo, hi), with the maxima over them. Within the
// range the worst triangle is the first that reaches the range's largest raw
// change (a change replaces the record only when strictly larger).
MaterialUpdateSummary update_range(const UpdateInputs& in, size_t lo, size_t hi) {
    constexpr double mu0 = numeric::kMu0;
    MaterialUpdateSummary out;
    const double cap = numeric::max_ignoring_nan(in.mu_r_step_cap, 1.0);
    for (size_t i = lo; i < hi; ++i) {
        if (!in.element_curve[i] || *in.element_curve[i] >= in.curves.size()) continue;
        const size_t ci = *in.element_curve[i];
        auto& m = in.materials[i];
        const double mu_prev = numeric::max_ignoring_nan(m.mu_r, 1.0);
        const double b = in.element_fields[i][2];
        const double mu_target = in.curves[ci].secant_mu_r(b);
        const double lo_mu = mu_prev / cap;
        const double hi_mu = mu_prev * cap;
        const double mu_relaxed = mu_prev + in.relaxation * (mu_target - mu_prev);
        // The window clamp keeps a NaN, which the final floor then turns into 1.
        const double mu_new = mu_relaxed < lo_mu ? lo_mu : (mu_relaxed > hi_mu ? hi_mu : mu_relaxed);
        const bool capped = std::fabs(mu_new - mu_relaxed) > std::max(std::fabs(mu_relaxed), 1.0) * 1e-12;
        const double raw = std::fabs(mu_target - mu_prev) / mu_prev;
        const double applied = std::fabs(mu_new - mu_prev) / mu_prev;
        const double prev_nu = m.nu;
        if (raw > out.max_raw_change) {
            NonlinearWorstUpdate w;
            w.element_index = i;
            w.region = in.regions[i];
            w.steel_grade = ci < in.curve_keys.size() ? in.curve_keys[ci] : std::string("nonlinear_material");
            w.b_x_t = in.element_fields[i][0];
            w.b_y_t = in.element_fields[i][1];
            w.b_mag_t = b;
            w.previous_mu_rel = mu_prev;
            w.target_mu_rel = mu_target;
            w.relaxed_mu_rel = mu_new;
            w.previous_nu = prev_nu;
            w.target_nu = 1.0 / (mu0 * numeric::max_ignoring_nan(mu_target, 1.0));
            w.relaxed_nu = 1.0 / (mu0 * mu_new);
            w.raw_residual = raw;
            w.relaxation = in.relaxation;
            w.mu_rel_step_cap = in.mu_r_step_cap;
            w.capped = capped;
            out.worst = std::move(w);
        }
        // A NaN never lowers or replaces a maximum.
        if (raw > out.max_raw_change) out.max_raw_change = raw;
        if (applied > out.max_applied_change) out.max_applied_change = applied;
        m.mu_r = numeric::max_ignoring_nan(mu_new, 1.0);
        m.nu = 1.0 / (mu0 * m.mu_r);
    }
    return out;
}

constexpr size_t kUpdateChunk = 2048;

}  // namespace

// Triangles are updated independently, in fixed chunks that may run in
// parallel. The chunk results are merged in chunk order with the same strict
// comparison as within a chunk, so the maxima and the worst triangle (the
// first to reach the overall largest raw change) are those of one pass in
// triangle order, whatever the thread count.
MaterialUpdateSummary update_nonlinear_materials(std::span<materials::MaterialProps> materials,
                                                 std::span<const ElementField> element_fields,
                                                 std::span<const mesh::Region> regions, double relaxation,
                                                 double mu_r_step_cap,
                                                 std::span<const std::optional<size_t>> element_curve,
                                                 std::span<const field::BhCurve> curves,
                                                 std::span<const std::string> curve_keys) {
    const size_t n = std::min({materials.size(), element_fields.size(), regions.size(), element_curve.size()});
    const UpdateInputs in{materials,     element_fields, regions, relaxation,
                          mu_r_step_cap, element_curve,  curves,  curve_keys};
    const size_t chunks = (n + kUpdateChunk - 1) / kUpdateChunk;
    if (chunks <= 1) return update_range(in, 0, n);
    std::vector<MaterialUpdateSummary> parts(chunks);
    const auto chunk = [&](size_t c) {
        parts[c] = update_range(in, c * kUpdateChunk, std::min(n, (c + 1) * kUpdateChunk));
    };
    if (common::nested_parallelism_allowed()) {
        // Isolated: a thread waiting for these chunks takes no unrelated work
        // (another rotor position) in the meantime.
        tbb::this_task_arena::isolate([&] { tbb::parallel_for(size_t{0}, chunks, chunk); });
    } else {
        for (size_t c = 0; c < chunks; ++c) chunk(c);
    }
    MaterialUpdateSummary out;
    for (auto& p : parts) {
        if (p.max_raw_change > out.max_raw_change) {
            out.max_raw_change = p.max_raw_change;
            out.worst = std::move(p.worst);
        }
        if (p.max_applied_change > out.max_applied_change) out.max_applied_change = p.max_applied_change;
    }
    return out;
}

}  // namespace strovane::solve::picard
