// The Newton path of one angle: damped Newton stages at rising fractions of
// the current, each starting from the last one's field and materials.
#include <algorithm>
#include <cmath>
#include <string_view>

#include "common/env.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "solve/nonlinear/angle_path.hpp"
#include "solve/nonlinear/newton.hpp"

namespace strovane::solve {

namespace angle_detail {

using numeric::kRadToDeg;

// Histories, records and timings are appended to or summed into st over all stages, while
// materials, az and fields are replaced by each stage. A failing stage returns at once, so st then
// keeps the history of the stages before it.
Status run_newton(const PathInputs& in, std::optional<std::vector<double>> start, PathState& st) {
    const auto& p = *in.problem;
    bool any_current = false;
    for (double j : p.current_density_a_per_m2) any_current = any_current || j != 0.0;
    const std::vector<double> stages = newton_current_stages(any_current);
    std::optional<newton::NewtonFactor> factor;
    if (in.system.prepared && in.settings->linear.use_direct)
        factor.emplace(newton::NewtonFactor{in.system.prepared->newton_cache.hold()});
    // The stages' secant systems share one table of the prepared structure.
    std::optional<newton::SecantAssembly> secant;
    if (in.system.prepared) secant.emplace(in.system, p.element_curve, p.curves.size());
    for (size_t k = 0; k < stages.size(); ++k) {
        const double s = stages[k];
        std::vector<double> stage_j = p.current_density_a_per_m2;
        // At full current the densities stay exactly as given. Otherwise each is multiplied by the
        // fraction: 4e6 at s = 0.25 becomes 1e6.
        if (!(std::fabs(s - 1.0) < 1e-12)) {
            for (double& j : stage_j) j *= s;
        }
        newton::NewtonStageInput ni;
        ni.rotor_angle_rad = in.rotor_angle_deg / kRadToDeg;
        ni.current_scale = s;
        ni.system = in.system;
        ni.system.current_density = stage_j;
        ni.element_curve = p.element_curve;
        ni.curves = p.curves;
        ni.curve_keys = p.curve_keys;
        // The materials are lent to the stage by move and come back from its result below. After a
        // failed stage they are not put back.
        ni.materials = std::move(st.materials);
        // This is a view into start, which therefore may be replaced only after the stage has
        // returned.
        if (start) ni.start = std::span<const double>(*start);
        ni.nonlinear = &in.settings->nonlinear;
        ni.stop = newton::stage_stop(in.settings->nonlinear, k, stages.size());
        ni.linear = &in.settings->linear;
        ni.stage_index = k;
        ni.stage_count = stages.size();
        ni.prior_residuals = st.history.size();
        ni.collect_diagnostics = in.collect_diagnostics;
        ni.profile = in.profile;
        ni.progress = in.progress;
        // Both pointers refer to objects that outlive the loop, so what they hold carries over
        // from stage to stage. They are null when their condition above did not hold.
        ni.factor = factor ? &*factor : nullptr;
        ni.secant = secant ? &*secant : nullptr;
        auto res = newton::run_newton_stage(std::move(ni));
        if (!res) return fail(std::move(res).error());
        st.history.insert(st.history.end(), res->residual_history.begin(), res->residual_history.end());
        for (auto& r : res->diagnostics) st.records.push_back(std::move(r));
        st.assembly_ms += res->assembly_ms;
        st.solve_ms += res->solve_ms;
        st.materials = std::move(res->materials);
        st.az = std::move(res->az);
        st.fields = std::move(res->element_fields);
        if (st.az) start = *st.az;
    }
    // Only the last stage's result counts here, since every stage overwrites st.az and st.fields.
    if (!st.az) return fail("newton continuation did not produce an A_z solution");
    if (!st.fields) return fail("newton continuation did not produce element fields");
    return {};
}

}  // namespace angle_detail

// A list in the environment wins over everything else, even without current. Pieces that don't
// parse or lie outside (0, 1] are dropped, so "0.5, 1.5, 0.2" gives 0.2, 0.5, 1.0, and a list with
// no usable piece gives just 1.0.
std::vector<double> newton_current_stages(bool any_current) {
    if (const auto raw = env::get("STROVANE_NEWTON_CURRENT_STAGES")) {
        std::vector<double> v;
        std::string_view rest = *raw;
        for (;;) {
            const size_t comma = rest.find(',');
            const auto piece = text::trim_unicode(rest.substr(0, comma));
            if (const auto x = env::parse_f64(piece); x && std::isfinite(*x) && *x > 0.0 && *x <= 1.0) {
                v.push_back(*x);
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        // Sorting makes the load rise and puts near-equal values side by side, which the
        // comparison with the last kept value relies on.
        std::sort(v.begin(), v.end());
        std::vector<double> kept;
        for (double x : v) {
            if (kept.empty() || !(std::fabs(x - kept.back()) < 1e-12)) kept.push_back(x);
        }
        bool has_one = false;
        for (double x : kept) has_one = has_one || std::fabs(x - 1.0) <= 1e-12;
        // No kept value exceeds 1, so appending full current keeps the order ascending.
        if (!has_one) kept.push_back(1.0);
        return kept;
    }
    bool continuation = true;
    if (const auto raw = env::get("STROVANE_NEWTON_CURRENT_CONTINUATION")) {
        const std::string v = text::ascii_lower(text::trim_unicode(*raw));
        if (v == "0" || v == "no" || v == "off" || v == "false") continuation = false;
    }
    // Without current, scaling would give the same zero densities at each stage, so one is enough.
    if (continuation && any_current) return {0.25, 0.5, 0.75, 1.0};
    return {1.0};
}

}  // namespace strovane::solve
