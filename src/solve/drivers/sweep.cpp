#include "solve/drivers/sweep.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <numeric>
#include <span>

#include "common/env.hpp"
#include "common/stdio.hpp"
#include "common/text.hpp"
#include "common/number_format.hpp"
#include "json/sink.hpp"
#include "solve/nonlinear/angle.hpp"
#include "solve/problem/env.hpp"
#include "solve/drivers/metrics.hpp"
#include "common/numeric.hpp"
#include "solve/drivers/pool.hpp"
#include "solve/nonlinear/progress.hpp"
#include "solve/drivers/report.hpp"
#include "solve/problem/rotor_regions.hpp"
#include "sources/excitation.hpp"

namespace strovane::solve {

namespace {

using Clock = std::chrono::steady_clock;
using postprocess::summary::FieldSummary;
using numeric::kPi;

uint64_t elapsed_ms(Clock::time_point since) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

std::string u(uint64_t v) { return std::to_string(v); }

// Compact JSON text with members in declaration order (the stream records
// keep the table order; the generic value writer sorts keys).
class CompactWriter final : public json::Sink {
public:
    void begin_object() override { open('{'); }
    void end_object() override { close('}'); }
    void begin_array() override { open('['); }
    void end_array() override { close(']'); }
    void key(std::string_view k) override {
        if (!first_.empty() && !first_.back()) out_ += ',';
        if (!first_.empty()) first_.back() = false;
        out_ += '"';
        escape(k);
        out_ += "\":";
        after_key_ = true;
    }
    void null_value() override { scalar("null"); }
    void bool_value(bool b) override { scalar(b ? "true" : "false"); }
    void u64_value(uint64_t v) override { scalar(std::to_string(v)); }
    void i64_value(int64_t v) override { scalar(std::to_string(v)); }
    void f64_value(double d) override { scalar(number_format::format_json_f64(d)); }
    void string_value(std::string_view s) override {
        separate();
        out_ += '"';
        escape(s);
        out_ += '"';
    }
    std::string take() { return std::move(out_); }

private:
    void separate() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (!first_.empty()) {
            if (!first_.back()) out_ += ',';
            first_.back() = false;
        }
    }
    void scalar(std::string_view text) {
        separate();
        out_ += text;
    }
    void open(char c) {
        separate();
        out_ += c;
        first_.push_back(true);
    }
    void close(char c) {
        out_ += c;
        if (!first_.empty()) first_.pop_back();
    }
    void escape(std::string_view s) {
        static const char* hex = "0123456789abcdef";
        for (const char ch : s) {
            const auto c = static_cast<unsigned char>(ch);
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '\n': out_ += "\\n"; break;
                case '\r': out_ += "\\r"; break;
                case '\t': out_ += "\\t"; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                default:
                    if (c < 0x20) {
                        out_ += "\\u00";
                        out_ += hex[c >> 4];
                        out_ += hex[c & 15];
                    } else {
                        out_ += static_cast<char>(c);
                    }
            }
        }
    }
    std::string out_;
    std::vector<bool> first_;
    bool after_key_ = false;
};

// Stream switch rule: exactly "1", "on", "yes" or "true" after ASCII
// lower-casing, nothing trimmed.
bool stream_value_on(const std::string& v) {
    const std::string l = text::ascii_lower(v);
    return l == "1" || l == "on" || l == "yes" || l == "true";
}

struct SeedState {
    std::vector<double> az;
    std::vector<double> warm_start;
};

struct PositionOutcome {
    FieldSummary loaded;
    FieldSummary no_load;
    double elec_deg = 0.0;
    uint64_t loaded_nonlinear_iterations = 0;
    uint64_t no_load_nonlinear_iterations = 0;
};

struct SweepShared {
    const motor::MotorConfig& config;
    const context::SolveContext& ctx;
    const std::optional<SeedState>& seed;
    uint32_t pole_pairs = 1;
    double step = 0.0;
    bool no_load_pass = true;
    uint64_t stride = 1;
    std::shared_ptr<std::atomic<uint64_t>> completed;
    SharedAngleResources* resources = nullptr;
};

AngleProgressContext progress_context(const char* parent, const char* kind, uint64_t index, uint64_t total,
                                      double elec_deg, const std::shared_ptr<std::atomic<uint64_t>>& counter) {
    AngleProgressContext p;
    p.parent_stage = parent;
    p.solve_kind = kind;
    p.completed_positions = counter;
    p.position_index = index;
    p.total_positions = total;
    p.elec_deg = elec_deg;
    return p;
}

std::optional<std::span<const double>> as_span(const std::optional<SeedState>& seed, bool az) {
    if (!seed) return std::nullopt;
    return az ? std::span<const double>(seed->az) : std::span<const double>(seed->warm_start);
}

// Live-frame work of one frame position.
Status write_live_frame(const SweepShared& sh, const AngleSolution& loaded, const AngleSolution* no_load,
                        double rotor_angle_rad, uint64_t done, uint64_t total, double elec) {
    const auto& ctx = sh.ctx;
    STROVANE_TRY(std::vector<mesh::Region> regions,
                 rotated_rotor_regions(ctx.mesh.regions, ctx.element_centroids, sh.config, rotor_angle_rad));
    stdio::stderr_line("DEBUG_AIRGAP: triangles.len()=" + u(ctx.mesh.triangles.size()) +
                       ", fields.len()=" + u(loaded.element_fields.size()) + ", regions.len()=" + u(regions.size()) +
                       ", airgap_band=" + mesh::debug_text(ctx.airgap_band));
    std::optional<AirgapBrBtProfile> profile;
    if (ctx.mesh.triangles.empty() || ctx.mesh.triangles.size() != loaded.element_fields.size()) {
        stdio::stderr_line("DEBUG_AIRGAP: Early exit because empty or len mismatch (fields=" +
                           u(loaded.element_fields.size()) + " vs triangles=" + u(ctx.mesh.triangles.size()) + ")");
    } else {
        profile = sweep::airgap_brbt_profile(ctx.mesh, regions, loaded.element_fields, ctx.airgap_band);
    }
    if (!stream_live_field_frames_enabled()) return {};
    CompactWriter w;
    w.begin_object();
    json::member(w, "position", done);
    json::member(w, "total", total);
    json::member(w, "angle_deg", elec);
    json::member(w, "field_plot", LiveFieldPlotData{loaded.az, ctx.n_pole_pitches, ctx.mesh.info.total_span_deg});
    json::member_or_null(w, "airgap_brbt", profile);
    if (no_load && stream_noload_live_field_enabled())
        json::member(w, "noload_field_plot",
                     LiveFieldPlotData{no_load->az, ctx.n_pole_pitches, ctx.mesh.info.total_span_deg});
    w.end_object();
    stdio::stderr_line("VOLNIX_FIELD_FRAME " + w.take());
    return {};
}

// The per-position body: loaded solve, optional no-load solve, progress line, live frame.
Result<PositionOutcome> solve_position(const SweepShared& sh, uint64_t i, uint64_t total) {
    const auto& ctx = sh.ctx;
    const double elec = static_cast<double>(i) * sh.step;
    const double rotor = elec * kPi / 180.0 / static_cast<double>(sh.pole_pairs);
    const double source_angle = elec - 90.0 + ctx.source_current_angle_deg;

    const auto loaded_progress = progress_context("strovane_sweep", "loaded", i + 1, total, elec, sh.completed);
    STROVANE_TRY(AngleSolution loaded,
                 solve_at_angle(ctx, sh.config, false, as_span(sh.seed, false), as_span(sh.seed, true), rotor,
                                source_angle, ctx.phase_current_peak_a, &loaded_progress, sh.resources));
    std::optional<AngleSolution> no_load;
    if (sh.no_load_pass) {
        const auto nl_progress = progress_context("strovane_sweep", "no_load", i + 1, total, elec, sh.completed);
        STROVANE_TRY(AngleSolution nl, solve_at_angle(ctx, sh.config, false, std::span<const double>(loaded.warm_start),
                                                      std::span<const double>(loaded.az), rotor, 0.0, 0.0,
                                                      &nl_progress, sh.resources));
        no_load = std::move(nl);
    }
    const uint64_t done = sh.completed->fetch_add(1) + 1;
    const FieldSummary& ls = loaded.field_summary;
    std::string line = "  [" + u(done) + "/" + u(total) + "] elec=" + number_format::fmt_fixed(elec, 1) +
                       "° contour=" + number_format::fmt_fixed(ls.torque_nm, 4) + "Nm arkkio=" +
                       number_format::fmt_fixed(ls.torque_arkkio_nm, 4) + "Nm";
    if (no_load) {
        const FieldSummary& ns = no_load->field_summary;
        line += " Ψa_noload=" + number_format::fmt_fixed(ns.flux_linkage_a_wb, 6) + "Wb Ψb_noload=" +
                number_format::fmt_fixed(ns.flux_linkage_b_wb, 6) + "Wb Ψc_noload=" + number_format::fmt_fixed(ns.flux_linkage_c_wb, 6) +
                "Wb (loaded=" + u(loaded.diagnostics.solve_time_ms) + "ms noload=" +
                u(no_load->diagnostics.solve_time_ms) + "ms)";
    } else {
        line += " (loaded=" + u(loaded.diagnostics.solve_time_ms) + "ms noload=skipped)";
    }
    stdio::stderr_line(line);

    if (sweep::is_frame_position(i, total, sh.stride))
        STROVANE_TRY_VOID(write_live_frame(sh, loaded, no_load ? &*no_load : nullptr, rotor, done, total, elec));

    PositionOutcome out;
    out.elec_deg = elec;
    out.loaded_nonlinear_iterations = loaded.diagnostics.nonlinear_iterations;
    out.loaded = std::move(loaded.field_summary);
    if (no_load) {
        out.no_load = std::move(no_load->field_summary);
        out.no_load_nonlinear_iterations = no_load->diagnostics.nonlinear_iterations;
    } else {
        out.no_load = out.loaded;
    }
    return out;
}

Result<std::vector<PositionOutcome>> solve_stage(const SweepShared& sh, uint64_t first, uint64_t end, uint64_t total) {
    std::vector<uint64_t> indices;
    indices.reserve(end > first ? end - first : 0);
    for (uint64_t i = first; i < end; ++i) indices.push_back(i);
    return parallel_try_map(std::move(indices), [&](uint64_t i) { return solve_position(sh, i, total); });
}

// Largest flux mismatch of position k against the relabelled position 0.
double sextant_flux_deviation(const FieldSummary& s0, const FieldSummary& sk) {
    double scale = 1e-12;
    for (double v : {s0.flux_linkage_a_wb, s0.flux_linkage_b_wb, s0.flux_linkage_c_wb, sk.flux_linkage_a_wb,
                     sk.flux_linkage_b_wb, sk.flux_linkage_c_wb})
        scale = numeric::max_ignoring_nan(scale, std::abs(v));
    double dev = 0.0;
    dev = numeric::max_ignoring_nan(dev, std::abs(-s0.flux_linkage_b_wb - sk.flux_linkage_a_wb));
    dev = numeric::max_ignoring_nan(dev, std::abs(-s0.flux_linkage_c_wb - sk.flux_linkage_b_wb));
    dev = numeric::max_ignoring_nan(dev, std::abs(-s0.flux_linkage_a_wb - sk.flux_linkage_c_wb));
    return dev / scale;
}

void set_flux(FieldSummary& s, const std::array<double, 3>& psi) {
    s.flux_linkage_a_wb = psi[0];
    s.flux_linkage_b_wb = psi[1];
    s.flux_linkage_c_wb = psi[2];
}

std::array<double, 3> flux_of(const FieldSummary& s) {
    return {s.flux_linkage_a_wb, s.flux_linkage_b_wb, s.flux_linkage_c_wb};
}

std::vector<PositionOutcome> sextant_reconstruct(const SweepShared& sh, std::vector<PositionOutcome> solved,
                                                 uint64_t n, uint64_t k) {
    const auto& ctx = sh.ctx;
    const auto& cfg = sh.config;
    std::vector<PositionOutcome> out;
    out.reserve(n);
    for (uint64_t l = 0; l < n; ++l) {
        if (l <= k) {
            out.push_back(solved[l]);
            continue;
        }
        const uint64_t s = l / k;
        const uint64_t b = l % k;
        PositionOutcome o = solved[b];
        o.elec_deg = static_cast<double>(l) * sh.step;
        const double rotor = o.elec_deg * kPi / 180.0 / static_cast<double>(sh.pole_pairs);
        const double source_angle =
            rotor * 180.0 / kPi * static_cast<double>(sh.pole_pairs) - 90.0 + ctx.source_current_angle_deg;
        const auto currents = sources::phase_currents_for_excitation(cfg, rotor, ctx.phase_current_peak_a, source_angle);
        const auto densities = sources::compute_current_densities_from_phase_currents(
            ctx.mesh, ctx.element_centroids, sources::winding_layout(cfg), currents, ctx.slot_areas_mm2);
        auto slots = sources::compute_slot_excitation_summary_from_phase_currents(
            ctx.mesh, ctx.element_centroids, cfg.winding.type, source_angle, cfg.stator.slot_count,
            cfg.rotor.pole_count, cfg.winding.turns_per_coil, currents, densities);
        o.loaded.slot_excitation_contributions = std::move(slots.contributions);
        o.loaded.source_current_angle_deg = slots.source_current_angle_deg;
        o.loaded.phase_current_a = slots.phase_current_a;
        set_flux(o.loaded, sweep::relabel_phases(flux_of(solved[b].loaded), s % 6));
        set_flux(o.no_load, sweep::relabel_phases(flux_of(solved[b].no_load), s % 6));
        out.push_back(std::move(o));
    }
    return out;
}

// Verification of the sextant shortcut, then reconstruction or the fallback stage.
Result<std::vector<PositionOutcome>> sextant_complete(const SweepShared& sh, std::vector<PositionOutcome> solved,
                                                      uint64_t n, uint64_t k) {
    double torque_scale = 1e-9;
    for (uint64_t i = 0; i <= k; ++i) torque_scale = numeric::max_ignoring_nan(torque_scale, std::abs(solved[i].loaded.torque_nm));
    const double torque_dev = std::abs(solved[k].loaded.torque_nm - solved[0].loaded.torque_nm) / torque_scale;
    const double loaded_dev = sextant_flux_deviation(solved[0].loaded, solved[k].loaded);
    const double no_load_dev = sh.no_load_pass ? sextant_flux_deviation(solved[0].no_load, solved[k].no_load) : 0.0;
    const double flux_tol = sweep::sextant_flux_tolerance();
    const double torque_tol = sweep::sextant_torque_tolerance();
    const std::string figures = "torque dev " + number_format::fmt_e(torque_dev, 2) + " (tol " + number_format::fmt_e(torque_tol, 1) +
                                "), loaded flux dev " + number_format::fmt_e(loaded_dev, 2) + ", no-load flux dev " +
                                number_format::fmt_e(no_load_dev, 2) + " (tol " + number_format::fmt_e(flux_tol, 1) + ")";
    if (torque_dev <= torque_tol && loaded_dev <= flux_tol && no_load_dev <= flux_tol) {
        stdio::stderr_line("strovane: sextant verification PASSED at 60 elec deg — " + figures);
        return sextant_reconstruct(sh, std::move(solved), n, k);
    }
    stdio::stderr_line("strovane: sextant verification FAILED at 60 elec deg — " + figures +
                       ". The simulated machine does not repeat under a 60 elec deg advance with the "
                       "(a,b,c)->(-b,-c,-a) relabel — check the winding phase sequence vs the applied current "
                       "sequence. Falling back to the full sweep.");
    STROVANE_TRY(std::vector<PositionOutcome> rest, solve_stage(sh, k + 1, n, n));
    for (auto& o : rest) solved.push_back(std::move(o));
    return solved;
}

std::optional<std::vector<double>> cogging_selected(sweep::CoggingMethod m, const types::SweepWaveforms& w) {
    using sweep::CoggingMethod;
    switch (m) {
        case CoggingMethod::Contour: return w.cogging_torque_contour_waveform_nm;
        case CoggingMethod::Mst: return w.cogging_torque_area_mst_waveform_nm;
        case CoggingMethod::WeightedStress:
            return w.cogging_torque_weighted_stress_waveform_nm ? w.cogging_torque_weighted_stress_waveform_nm
                                                                : w.cogging_torque_arkkio_waveform_nm;
        case CoggingMethod::WeightedStressCentered:
            return w.cogging_torque_weighted_stress_centered_waveform_nm
                       ? w.cogging_torque_weighted_stress_centered_waveform_nm
                       : w.cogging_torque_arkkio_waveform_nm;
        case CoggingMethod::Arkkio: break;
    }
    return w.cogging_torque_arkkio_waveform_nm;
}

// The zero-current sweep over one cogging period; fills members 48-58.
Status run_cogging_stage(const motor::MotorConfig& config, const context::SolveContext& ctx, uint32_t pole_pairs,
                         types::SweepWaveforms& w, SharedAngleResources& resources) {
    const double period = metrics::cogging_period_elec_deg(config.stator.slot_count, config.rotor.pole_count);
    const double step = sweep::cogging_step_deg();
    const uint64_t m = sweep::cogging_position_count(period, step);
    // Each position is one full field solve; a step so small that the count
    // cannot be held is refused instead of exhausting memory.
    constexpr uint64_t kMaxCoggingPositions = 1000000;
    if (m > kMaxCoggingPositions)
        return fail("cogging sweep would need " + u(m) + " positions (more than " + u(kMaxCoggingPositions) +
                    "); raise STROVANE_COGGING_STEP_DEG");

    const bool remesh_requested =
        config.solve_params && config.solve_params->rotor_rotation_model == std::optional<std::string>("remesh_per_step");
    sweep::CoggingPolicy policy = sweep::cogging_rotation_policy();
    if (policy == sweep::CoggingPolicy::Auto)
        policy = (remesh_requested || config.stator.OD_mm <= 75.0) ? sweep::CoggingPolicy::Remesh
                                                                    : sweep::CoggingPolicy::Fixed;
    if (policy == sweep::CoggingPolicy::Remesh)
        stdio::stderr_line(
            "strovane: imported mesh is fixed; ignoring the cogging remesh_per_step request (re-tagging magnets on a "
            "fixed mesh is valid only on internally meshed structured and spade grids; drive cogging sweeps on "
            "imported meshes one angle at a time from the caller)");
    const sweep::CoggingMethod method = sweep::cogging_torque_method();
    stdio::stderr_line("strovane: cogging sweep enabled over " + number_format::fmt_fixed(period, 1) + " elec deg with " +
                       u(m) + " positions at nominal " + number_format::fmt_fixed(step, 3) +
                       "° step (rotor_rotation_model=fixed_mesh, torque_method=" + sweep::cogging_method_name(method) +
                       ")");

    auto counter = std::make_shared<std::atomic<uint64_t>>(0);
    std::optional<SeedState> seed;
    if (m >= 2) {
        const auto t = Clock::now();
        const auto p = progress_context("strovane_cogging", "warm_start_seed", 0, m, 0.0, counter);
        STROVANE_TRY(AngleSolution s,
                     solve_at_angle(ctx, config, false, std::nullopt, std::nullopt, 0.0, 0.0, 0.0, &p, &resources));
        stdio::stderr_line("strovane: cogging warm-start seed ready (" + u(s.az.size()) + " A_z DOFs, " +
                           u(elapsed_ms(t)) + " ms)");
        seed = SeedState{std::move(s.az), std::move(s.warm_start)};
    }
    std::vector<uint64_t> indices(m);
    std::iota(indices.begin(), indices.end(), uint64_t{0});
    const double spacing = m >= 2 ? period / static_cast<double>(m - 1) : 0.0;
    STROVANE_TRY(
        std::vector<CoggingPositionOutcome> outcomes,
        parallel_try_map(std::move(indices), [&](uint64_t j) -> Result<CoggingPositionOutcome> {
            const double theta = m >= 2 ? spacing * static_cast<double>(j) : 0.0;
            const double rotor = theta * kPi / 180.0 / static_cast<double>(pole_pairs);
            const auto p = progress_context("strovane_cogging", "cogging", j + 1, m, theta, counter);
            STROVANE_TRY(AngleSolution s, solve_at_angle(ctx, config, false, as_span(seed, false),
                                                         as_span(seed, true), rotor, 0.0, 0.0, &p, &resources));
            const uint64_t done = counter->fetch_add(1) + 1;
            const FieldSummary& f = s.field_summary;
            stdio::stderr_line("  cogging [" + u(done) + "/" + u(m) + "] elec=" + number_format::fmt_fixed(theta, 2) +
                               "° arkkio=" + number_format::fmt_fixed(f.torque_arkkio_nm, 6) + "Nm contour=" +
                               number_format::fmt_fixed(f.torque_nm, 6) + "Nm");
            return CoggingPositionOutcome{f.torque_weighted_stress_nm, theta, f.torque_nm, f.torque_area_mst_nm,
                                          f.torque_arkkio_nm, f.torque_contour_inner_nm, f.torque_contour_outer_nm};
        }));

    std::vector<double> positions, contour, mst, arkkio, inner, outer, wst;
    bool wst_complete = true;
    for (const auto& o : outcomes) {
        positions.push_back(o.elec_deg);
        contour.push_back(o.torque_nm);
        mst.push_back(o.torque_area_mst_nm);
        arkkio.push_back(o.torque_arkkio_nm);
        inner.push_back(o.torque_contour_inner_nm);
        outer.push_back(o.torque_contour_outer_nm);
        if (o.torque_weighted_stress_nm) wst.push_back(*o.torque_weighted_stress_nm);
        else wst_complete = false;
    }
    w.cogging_rotor_positions_elec_deg = std::move(positions);
    w.cogging_torque_contour_waveform_nm = std::move(contour);
    w.cogging_torque_area_mst_waveform_nm = std::move(mst);
    w.cogging_torque_arkkio_waveform_nm = std::move(arkkio);
    w.cogging_torque_contour_inner_waveform_nm = std::move(inner);
    w.cogging_torque_contour_outer_waveform_nm = std::move(outer);
    if (wst_complete) {
        w.cogging_torque_weighted_stress_centered_waveform_nm = metrics::remove_closed_period_mean(wst);
        w.cogging_torque_weighted_stress_waveform_nm = std::move(wst);
    }
    w.cogging_torque_waveform_nm = cogging_selected(method, w);
    w.cogging_torque_nm = metrics::peak_to_peak(*w.cogging_torque_waveform_nm);
    w.cogging_torque_method = std::string(sweep::cogging_method_name(method));
    return {};
}

}  // namespace

bool stream_live_field_frames_enabled() {
    const auto v = env::get("VOLNIX_STROVANE_STREAM_FIELD_FRAMES");
    return !v || stream_value_on(*v);
}

bool stream_noload_live_field_enabled() {
    const auto v = env::get("VOLNIX_STROVANE_STREAM_NOLOAD_FIELD");
    return v && stream_value_on(*v);
}

void to_json(json::Sink& s, const LiveFieldPlotData& v) {
    s.begin_object();
    json::member(s, "az_nodal", v.az_nodal);
    json::member(s, "n_pole_pitches", v.n_pole_pitches);
    json::member(s, "total_span_deg", v.total_span_deg);
    s.end_object();
}

void to_json(json::Sink& s, const AirgapBrBtBin& v) {
    s.begin_object();
    json::member(s, "mech_angle_deg", v.mech_angle_deg);
    json::member(s, "br_t", v.br_t);
    json::member(s, "bt_t", v.bt_t);
    json::member(s, "br_bt_t2", v.br_bt_t2);
    json::member(s, "samples", v.samples);
    s.end_object();
}

void to_json(json::Sink& s, const AirgapBrBtProfile& v) {
    s.begin_object();
    json::member(s, "span_deg", v.span_deg);
    json::member(s, "bin_count", v.bin_count);
    json::member(s, "sample_count", v.sample_count);
    json::member(s, "bins", v.bins);
    s.end_object();
}

namespace sweep {

uint32_t pole_pairs_of(const motor::MotorConfig& config) { return std::max<uint32_t>(config.rotor.pole_count / 2, 1); }

bool no_load_pass_enabled(const motor::MotorConfig& config) {
    const auto& o = config.solve_options;
    return !(o && o->back_emf == std::optional<bool>(false) && o->thd_analysis != std::optional<bool>(true));
}

bool cogging_sweep_enabled(const motor::MotorConfig& config) {
    return config.solve_options && config.solve_options->cogging_torque == std::optional<bool>(true);
}

bool thd_analysis_requested(const motor::MotorConfig& config) {
    return config.solve_options && config.solve_options->thd_analysis == std::optional<bool>(true);
}

bool six_step_excitation(const motor::MotorConfig& config) {
    return config.solve_params && config.solve_params->excitation_mode == std::optional<std::string>("ideal_six_step_120");
}

SextantFacts sextant_facts(const motor::MotorConfig& config, uint64_t positions, double span) {
    SextantFacts f;
    f.full_cycle = std::abs(span - 360.0) <= 1e-9;
    f.positions_divisible_by_6 = positions >= 6 && positions % 6 == 0;
    const uint32_t q = config.stator.slot_count;
    const uint32_t pp = pole_pairs_of(config);
    f.balanced_winding = q != 0 && q % 3 == 0 && (q / std::gcd(q, pp)) % 3 == 0;
    f.remesh = false;
    f.six_step = six_step_excitation(config);
    return f;
}

std::array<double, 3> relabel_phases(std::array<double, 3> psi, uint64_t times) {
    for (uint64_t t = 0; t < times % 6; ++t) psi = {-psi[1], -psi[2], -psi[0]};
    return psi;
}

namespace {
double positive_exact_env(const char* name, double fallback) {
    const auto v = env::get(name);
    if (!v) return fallback;
    const auto d = env::parse_f64(*v);
    return d && std::isfinite(*d) && *d > 0.0 ? *d : fallback;
}
}  // namespace

double sextant_flux_tolerance() { return positive_exact_env("STROVANE_SWEEP_SEXTANT_TOL", 0.01); }
double sextant_torque_tolerance() { return positive_exact_env("STROVANE_SWEEP_SEXTANT_TORQUE_TOL", 0.08); }
double cogging_step_deg() { return positive_exact_env("STROVANE_COGGING_STEP_DEG", 1.0); }

uint64_t frame_stride(uint64_t n_solved) {
    if (const auto v = env::get("VOLNIX_STROVANE_FIELD_FRAME_STRIDE")) {
        std::string_view t = *v;
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        const bool digits = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits) {
            if (const auto n = env::parse_u64(t); n && *n > 0) return *n;
        }
    }
    return std::max<uint64_t>(1, (n_solved + 31) / 32);
}

bool is_frame_position(uint64_t index, uint64_t total, uint64_t stride) {
    return index == 0 || index + 1 == total || (stride > 0 && index % stride == 0);
}

std::optional<AirgapBrBtProfile> airgap_brbt_profile(const mesh::TriMesh& mesh,
                                                     const std::vector<mesh::Region>& regions,
                                                     const std::vector<std::array<double, 3>>& fields,
                                                     const mesh::AirgapBand& band) {
    const double span = numeric::min_ignoring_nan(numeric::max_ignoring_nan(mesh.info.total_span_deg, 1.0), 360.0);
    const double raw_bins = std::round(0.75 * span);
    const uint64_t bins = static_cast<uint64_t>(std::clamp(raw_bins, 48.0, 144.0));
    const double inner = band.inner_radius_mm * 0.001;
    const double outer = band.outer_radius_mm * 0.001;
    const bool banded = outer > inner;
    const double margin = banded ? std::max(0.12 * (outer - inner), 2e-5) : 0.0;
    std::vector<double> br(bins, 0.0), bt(bins, 0.0), brbt(bins, 0.0);
    std::vector<uint64_t> count(bins, 0);
    uint64_t samples = 0;
    for (size_t j = 0; j < mesh.triangles.size() && j < fields.size(); ++j) {
        const mesh::Region tag = j < regions.size() ? regions[j] : mesh.regions[j];
        if (tag != mesh::Region::Airgap) continue;
        const auto& t = mesh.triangles[j];
        const double x = (mesh.nodes[t[0]][0] + mesh.nodes[t[1]][0] + mesh.nodes[t[2]][0]) / 3.0;
        const double y = (mesh.nodes[t[0]][1] + mesh.nodes[t[1]][1] + mesh.nodes[t[2]][1]) / 3.0;
        const double r = std::sqrt(x * x + y * y);
        if (!(r > 1e-12)) continue;
        if (banded && (r < inner - margin || r > outer + margin)) continue;
        const double bx = fields[j][0];
        const double by = fields[j][1];
        const double b_r = (x * bx + y * by) / r;
        const double b_t = (x * by - y * bx) / r;
        if (!std::isfinite(b_r) || !std::isfinite(b_t)) continue;
        double theta = std::fmod(std::atan2(y, x) * 180.0 / kPi, 360.0);
        if (theta < 0.0) theta += 360.0;
        if (span < 359.5) theta = std::fmod(theta, span);
        const double pos = std::floor(theta / span * static_cast<double>(bins));
        uint64_t bin = pos > 0.0 ? static_cast<uint64_t>(pos) : 0;
        if (bin > bins - 1) bin = bins - 1;
        br[bin] += b_r;
        bt[bin] += b_t;
        brbt[bin] += b_r * b_t;
        ++count[bin];
        ++samples;
    }
    if (samples == 0) return std::nullopt;
    AirgapBrBtProfile p;
    p.span_deg = span;
    p.bin_count = bins;
    p.sample_count = samples;
    for (uint64_t b = 0; b < bins; ++b) {
        if (count[b] == 0) continue;
        const double n = static_cast<double>(count[b]);
        p.bins.push_back({(static_cast<double>(b) + 0.5) * span / static_cast<double>(bins), br[b] / n, bt[b] / n,
                          brbt[b] / n, count[b]});
    }
    return p;
}

std::string live_field_mesh_line(const context::SolveContext& ctx) {
    CompactWriter w;
    w.begin_object();
    json::member(w, "config_summary", ctx.config_summary);
    json::member(w, "mesh_info", ctx.mesh.info);
    w.key("nodes_mm");
    w.begin_array();
    for (const auto& n : ctx.mesh.nodes) {
        w.begin_array();
        w.f64_value(n[0] * 1000.0);
        w.f64_value(n[1] * 1000.0);
        w.end_array();
    }
    w.end_array();
    json::member(w, "triangles", ctx.mesh.triangles);
    w.key("regions");
    w.begin_array();
    for (auto r : ctx.mesh.regions) w.string_value(region_string(r));
    w.end_array();
    json::member(w, "n_pole_pitches", ctx.n_pole_pitches);
    json::member(w, "total_span_deg", ctx.mesh.info.total_span_deg);
    w.end_object();
    return "VOLNIX_FIELD_MESH " + w.take();
}

namespace {
std::string policy_text(const char* name) {
    const auto v = env::get(name);
    if (!v) return {};
    return text::ascii_lower(text::trim_unicode(*v));
}
}  // namespace

CoggingPolicy cogging_rotation_policy() {
    const std::string v = policy_text("STROVANE_COGGING_ROTATION_POLICY");
    if (v == "fixed" || v == "fixed_mesh" || v == "force_fixed" || v == "force_fixed_mesh") return CoggingPolicy::Fixed;
    if (v == "remesh" || v == "remesh_per_step" || v == "force_remesh" || v == "force_remesh_per_step")
        return CoggingPolicy::Remesh;
    return CoggingPolicy::Auto;
}

CoggingMethod cogging_torque_method() {
    const std::string v = policy_text("STROVANE_COGGING_TORQUE_METHOD");
    if (v == "contour" || v == "primary" || v == "primary_contour") return CoggingMethod::Contour;
    if (v == "mst" || v == "area_mst" || v == "area_mst_torque") return CoggingMethod::Mst;
    if (v == "wst" || v == "weighted_stress") return CoggingMethod::WeightedStress;
    if (v == "wst_centered" || v == "centered_wst" || v == "weighted_stress_centered")
        return CoggingMethod::WeightedStressCentered;
    return CoggingMethod::Arkkio;
}

const char* cogging_method_name(CoggingMethod m) {
    switch (m) {
        case CoggingMethod::Contour: return "contour";
        case CoggingMethod::Mst: return "mst";
        case CoggingMethod::WeightedStress: return "weighted_stress";
        case CoggingMethod::WeightedStressCentered: return "weighted_stress_centered";
        case CoggingMethod::Arkkio: break;
    }
    return "arkkio";
}

uint64_t cogging_position_count(double period, double step) {
    const double c = std::ceil(period / step);
    uint64_t n = 0;
    if (c >= 18446744073709551615.0) n = std::numeric_limits<uint64_t>::max();
    else if (c > 0.0) n = static_cast<uint64_t>(c);
    return n == std::numeric_limits<uint64_t>::max() ? n : n + 1;
}

}  // namespace sweep

Result<types::SweepReport> run_rotor_sweep_inner(const motor::MotorConfig& config, uint64_t n,
                                                 std::optional<double> sweep_span_elec_deg,
                                                 std::optional<types::SolveMeshArtifact> mesh) {
    const auto start = Clock::now();
    STROVANE_TRY(context::SolveContext ctx, context::setup_context(config, std::move(mesh)));

    const uint32_t pole_pairs = sweep::pole_pairs_of(config);
    const double span = sweep_span_elec_deg.value_or(360.0);
    const double step = span / static_cast<double>(n);
    const bool no_load_pass = sweep::no_load_pass_enabled(config);
    const bool cogging = sweep::cogging_sweep_enabled(config);

    if (config.solve_params && config.solve_params->rotor_rotation_model == std::optional<std::string>("remesh_per_step"))
        stdio::stderr_line("strovane: imported mesh input is fixed; ignoring rotor_rotation_model=remesh_per_step");
    stdio::stderr_line("strovane: rotor sweep with " + u(n) + " positions over " + number_format::fmt_display(span) +
                       " elec deg (" + u(ctx.n_pole_pitches) + " pole pitches), rotor_rotation_model=fixed_mesh");
    stdio::stderr_line("strovane: mesh " + u(ctx.mesh.info.num_nodes) + " nodes, " + u(ctx.mesh.info.num_triangles) +
                       " triangles");

    // Sextant decision.
    uint64_t n_solved = n;
    bool sextant = false;
    if (env_flag_enabled("STROVANE_SWEEP_SEXTANT", false)) {
        const auto f = sweep::sextant_facts(config, n, span);
        const auto tf = [](bool b) { return std::string(b ? "true" : "false"); };
        if (f.eligible()) {
            sextant = true;
            n_solved = n / 6 + 1;
            stdio::stderr_line("strovane: sextant symmetry active — solving " + u(n / 6) +
                               " positions over 60 elec deg plus one verification position, reconstructing " + u(n) +
                               " positions over 360 elec deg (stator core loss is skipped in this mode; "
                               "STROVANE_SWEEP_SEXTANT=0 to disable)");
        } else {
            stdio::stderr_line("strovane: sextant symmetry requested but not eligible (full_cycle=" + tf(f.full_cycle) +
                               " positions_divisible_by_6=" + tf(f.positions_divisible_by_6) +
                               " balanced_winding=" + tf(f.balanced_winding) + " remesh=" + tf(f.remesh) +
                               " six_step=" + tf(f.six_step) + "); running the full sweep");
        }
    }

    const uint64_t stride = sweep::frame_stride(n_solved);
    stdio::stderr_line(sweep::live_field_mesh_line(ctx));

    auto completed = std::make_shared<std::atomic<uint64_t>>(0);
    // One prepared system and one pool of scratch buffers for every solve of the sweep.
    SharedAngleResources resources;
    std::optional<SeedState> seed;
    if (n_solved >= 2) {
        const auto t = Clock::now();
        const auto p = progress_context("strovane_sweep", "warm_start_seed", 0, n_solved, 0.0, completed);
        STROVANE_TRY(AngleSolution s, solve_at_angle(ctx, config, false, std::nullopt, std::nullopt, 0.0,
                                                     ctx.source_current_angle_deg - 90.0, ctx.phase_current_peak_a, &p,
                                                     &resources));
        stdio::stderr_line("strovane: cross-position warm-start seed ready (" + u(s.az.size()) + " A_z DOFs, " +
                           u(elapsed_ms(t)) + " ms)");
        seed = SeedState{std::move(s.az), std::move(s.warm_start)};
    }

    const SweepShared shared{config, ctx, seed, pole_pairs, step, no_load_pass, stride, completed, &resources};
    const auto stage_start = Clock::now();
    STROVANE_TRY(std::vector<PositionOutcome> outcomes, solve_stage(shared, 0, n_solved, n_solved));
    if (sextant) {
        STROVANE_TRY(std::vector<PositionOutcome> all, sextant_complete(shared, std::move(outcomes), n, n / 6));
        outcomes = std::move(all);
    }
    stdio::stderr_line("strovane: parallel sweep completed " + u(n_solved) + " positions in " +
                       u(elapsed_ms(stage_start)) + " ms wall time (" + u(current_pool_threads()) + " threads)");

    // Series, in position order.
    types::SweepWaveforms w;
    metrics::WaveformInputs in;
    const size_t count = outcomes.size();
    std::vector<double> ia, ib, ic;
    for (auto* v : {&w.rotor_positions_elec_deg, &w.torque_nm, &w.torque_mst_nm, &w.torque_arkkio_nm,
                    &w.energy_potential_j, &w.energy_coenergy_j, &w.energy_field_j, &w.energy_current_source_work_j,
                    &w.energy_pm_source_work_j, &w.energy_pm_self_j, &w.energy_potential_with_pm_self_j,
                    &w.loaded_flux_linkage_a_wb, &w.loaded_flux_linkage_b_wb, &w.loaded_flux_linkage_c_wb,
                    &w.no_load_flux_linkage_a_wb, &w.no_load_flux_linkage_b_wb, &w.no_load_flux_linkage_c_wb, &ia,
                    &ib, &ic})
        v->reserve(count);
    for (const auto& o : outcomes) {
        const FieldSummary& l = o.loaded;
        const auto& e = l.energy_functional;
        w.rotor_positions_elec_deg.push_back(o.elec_deg);
        ia.push_back(l.phase_current_a[0]);
        ib.push_back(l.phase_current_a[1]);
        ic.push_back(l.phase_current_a[2]);
        w.torque_nm.push_back(l.torque_nm);
        w.torque_mst_nm.push_back(l.torque_area_mst_nm);
        w.torque_arkkio_nm.push_back(l.torque_arkkio_nm);
        w.energy_potential_j.push_back(e.potential_energy_j);
        w.energy_coenergy_j.push_back(e.coenergy_j);
        w.energy_field_j.push_back(e.field_energy_j);
        w.energy_field_by_region_j.push_back(e.field_energy_by_region_j);
        w.energy_field_magnet_detail_j.push_back(e.field_energy_magnet_detail_j);
        w.energy_current_source_work_j.push_back(e.current_source_work_j);
        w.energy_pm_source_work_j.push_back(e.pm_source_work_j);
        w.energy_pm_source_work_magnet_detail_j.push_back(e.pm_source_work_magnet_detail_j);
        w.energy_pm_self_j.push_back(e.pm_self_energy_j);
        w.energy_potential_with_pm_self_j.push_back(e.potential_energy_with_pm_self_j);
        w.energy_coenergy_by_region_j.push_back(e.coenergy_by_region_j);
        w.energy_coenergy_magnet_detail_j.push_back(e.coenergy_magnet_detail_j);
        w.loaded_flux_linkage_a_wb.push_back(l.flux_linkage_a_wb);
        w.loaded_flux_linkage_b_wb.push_back(l.flux_linkage_b_wb);
        w.loaded_flux_linkage_c_wb.push_back(l.flux_linkage_c_wb);
        w.no_load_flux_linkage_a_wb.push_back(o.no_load.flux_linkage_a_wb);
        w.no_load_flux_linkage_b_wb.push_back(o.no_load.flux_linkage_b_wb);
        w.no_load_flux_linkage_c_wb.push_back(o.no_load.flux_linkage_c_wb);
        w.slot_excitation_frames.push_back(
            {o.elec_deg, l.source_current_angle_deg, l.phase_current_a, l.slot_excitation_contributions});
        w.loaded_nonlinear_iterations.push_back(o.loaded_nonlinear_iterations);
        w.no_load_nonlinear_iterations.push_back(o.no_load_nonlinear_iterations);
        if (l.torque_weighted_stress_nm) {
            in.weighted_stress_candidates_nm.push_back(*l.torque_weighted_stress_nm);
            in.weighted_stress_seen = true;
        } else {
            in.weighted_stress_missing = true;
        }
    }
    w.flux_linkage_a_wb = w.no_load_flux_linkage_a_wb;
    w.flux_linkage_b_wb = w.no_load_flux_linkage_b_wb;
    w.flux_linkage_c_wb = w.no_load_flux_linkage_c_wb;

    // Metrics.
    in.position_count = n;
    in.span_elec_deg = span;
    in.step_elec_deg = step;
    in.pole_pairs = pole_pairs;
    in.rated_speed_rpm = static_cast<double>(ctx.rated_speed_rpm);
    in.phase_current_peak_a = ctx.phase_current_peak_a;
    in.slot_count = config.stator.slot_count;
    in.pole_count = config.rotor.pole_count;
    in.thd_analysis = sweep::thd_analysis_requested(config);
    in.rotor_positions_elec_deg = w.rotor_positions_elec_deg;
    in.torque_nm = w.torque_nm;
    in.torque_mst_nm = w.torque_mst_nm;
    in.torque_arkkio_nm = w.torque_arkkio_nm;
    in.energy_potential_j = w.energy_potential_j;
    in.energy_coenergy_j = w.energy_coenergy_j;
    in.loaded_flux_linkage_wb = {w.loaded_flux_linkage_a_wb, w.loaded_flux_linkage_b_wb, w.loaded_flux_linkage_c_wb};
    in.no_load_flux_linkage_wb = {w.no_load_flux_linkage_a_wb, w.no_load_flux_linkage_b_wb,
                                  w.no_load_flux_linkage_c_wb};
    metrics::WaveformMetrics m = metrics::compute_waveform_metrics(in);
    w.torque_contour_centered_nm = std::move(m.torque_contour_centered_nm);
    w.avg_torque_contour_centered_nm = m.avg_torque_contour_centered_nm;
    w.avg_torque_arkkio_nm = m.avg_torque_arkkio_nm;
    w.torque_energy_fd_nm = std::move(m.torque_energy_fd_nm);
    w.torque_coenergy_fd_nm = std::move(m.torque_coenergy_fd_nm);
    w.avg_torque_energy_fd_nm = m.avg_torque_energy_fd_nm;
    w.avg_torque_coenergy_fd_nm = m.avg_torque_coenergy_fd_nm;
    w.torque_weighted_stress_nm = std::move(m.torque_weighted_stress_nm);
    w.avg_torque_weighted_stress_nm = m.avg_torque_weighted_stress_nm;
    w.torque_weighted_stress_centered_nm = std::move(m.torque_weighted_stress_centered_nm);
    w.avg_torque_weighted_stress_centered_nm = m.avg_torque_weighted_stress_centered_nm;
    w.back_emf_a_v = m.back_emf_v.a;
    w.back_emf_b_v = m.back_emf_v.b;
    w.back_emf_c_v = m.back_emf_v.c;
    w.avg_torque_nm = m.avg_torque_nm;
    w.avg_torque_mst_nm = m.avg_torque_mst_nm;
    w.torque_crosscheck_delta_nm = m.torque_crosscheck_delta_nm;
    w.torque_crosscheck_delta_pct = m.torque_crosscheck_delta_pct;
    w.torque_ripple_pct = m.torque_ripple_pct;
    w.back_emf_peak_v = m.back_emf_peak_v;
    w.back_emf_fundamental_v = m.back_emf_fundamental_v;
    w.back_emf_peak_physical_v = m.back_emf_peak_physical_v;
    w.back_emf_fundamental_peak_physical_v = m.back_emf_fundamental_peak_physical_v;
    w.back_emf_fundamental_rms_v = m.back_emf_fundamental_rms_v;
    w.back_emf_thd_pct = m.back_emf_thd_pct;
    w.loaded_back_emf_a_v = std::move(m.loaded_back_emf_v.a);
    w.loaded_back_emf_b_v = std::move(m.loaded_back_emf_v.b);
    w.loaded_back_emf_c_v = std::move(m.loaded_back_emf_v.c);
    w.no_load_back_emf_a_v = std::move(m.no_load_back_emf_v.a);
    w.no_load_back_emf_b_v = std::move(m.no_load_back_emf_v.b);
    w.no_load_back_emf_c_v = std::move(m.no_load_back_emf_v.c);
    w.no_load_back_emf_a_physical_v = std::move(m.no_load_back_emf_physical_v.a);
    w.no_load_back_emf_b_physical_v = std::move(m.no_load_back_emf_physical_v.b);
    w.no_load_back_emf_c_physical_v = std::move(m.no_load_back_emf_physical_v.c);

    if (cogging) STROVANE_TRY_VOID(run_cogging_stage(config, ctx, pole_pairs, w, resources));

    stdio::stderr_line("strovane: core-loss prediction unavailable in this build");
    w.total_time_ms = elapsed_ms(start);
    w.rated_speed_rpm = ctx.rated_speed_rpm;
    if (n == 0)  // no averages exist to print
        stdio::stderr_line("strovane: sweep done in " + u(w.total_time_ms) + "ms — no positions");
    else
        stdio::stderr_line("strovane: sweep done in " + u(w.total_time_ms) + "ms — torque(PB)=" +
                           number_format::fmt_fixed(w.avg_torque_nm, 3) + "Nm, torque(MST)=" +
                           number_format::fmt_fixed(w.avg_torque_mst_nm, 3) + "Nm, torque(Arkkio)=" +
                           number_format::fmt_fixed(w.avg_torque_arkkio_nm, 3) + "Nm, peak_emf=" +
                           number_format::fmt_fixed(w.back_emf_peak_v, 2) + "V");
    if (sweep::six_step_excitation(config)) {
        w.phase_current_a_A = std::move(ia);
        w.phase_current_b_A = std::move(ib);
        w.phase_current_c_A = std::move(ic);
    }

    types::SweepReport report;
    report.config_summary = ctx.config_summary;
    report.operating_point = ctx.operating_point;
    report.mesh_info = ctx.mesh.info;
    report.sweep = std::move(w);
    return report;
}

Result<types::SweepReport> run_rotor_sweep_with_mesh_and_workers(const motor::MotorConfig& config, uint64_t positions,
                                                                 std::optional<double> sweep_span_elec_deg,
                                                                 std::optional<uint64_t> workers,
                                                                 std::optional<types::SolveMeshArtifact> mesh) {
    const auto line = [](const PoolInfo& p) {
        if (!p.dedicated)
            return "strovane: rotor sweep on the default thread pool (" + u(p.threads) + " threads, " +
                   u(p.host_cores) + " host cores)";
        return "strovane: rotor sweep on a dedicated pool of " + u(p.threads) + " threads (" + u(p.host_cores) +
               " host cores)";
    };
    std::optional<Result<types::SweepReport>> result;
    STROVANE_TRY_VOID(run_in_worker_pool(workers, line, [&] {
        result.emplace(run_rotor_sweep_inner(config, positions, sweep_span_elec_deg, std::move(mesh)));
    }));
    return std::move(*result);
}

}  // namespace strovane::solve
