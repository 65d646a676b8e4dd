/*
 * Derives the summary figures of a rotor sweep from its per-position lists: torques from energy
 * differences, back-EMF from flux differences, then means, ripple, harmonics and centred cogging
 * curves. The small helpers are free of state, and compute_waveform_metrics calls them in
 * dependency order, since later figures read fields of the result filled earlier. Full-turn sweeps
 * use wrap-around differences and gain harmonic figures; partial sweeps do not. Degenerate input
 * mostly yields an empty list, zeros or an unset optional instead of an error.
 */
#include "solve/drivers/metrics.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#include "common/numeric.hpp"

namespace strovane::solve::metrics {

namespace {

double sum_of(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return s;
}

// Sum divided by the count: NaN for an empty list.
double plain_mean(const std::vector<double>& v) { return sum_of(v) / static_cast<double>(v.size()); }

// Sum divided by the larger of the count and 1: 0 for an empty list.
double guarded_mean(const std::vector<double>& v) { return sum_of(v) / static_cast<double>(v.empty() ? 1 : v.size()); }

// Starts from 0 and skips NaN samples, so empty phase lists give a peak of 0.
double largest_magnitude(const PhaseSeries& p) {
    double peak = 0.0;
    for (const auto* list : {&p.a, &p.b, &p.c})
        for (double e : *list) peak = numeric::max_ignoring_nan(peak, std::abs(e));
    return peak;
}

// Flux linkage per electrical radian, times the angular speed; empty when
// the step or the series is degenerate.
std::vector<double> emf_from_flux(const std::vector<double>& flux, bool periodic, double h_e, double omega) {
    // Written as a negated comparison so that a NaN step is caught too. An empty list tells the
    // caller that there is no waveform, unlike the zeros that finite_difference_waveform gives for
    // a tiny step.
    if (!(std::abs(h_e) > 1e-18) || flux.empty()) return {};
    std::vector<double> d = finite_difference_waveform(flux, periodic, h_e);
    for (double& x : d) x *= omega;
    return d;
}

PhaseSeries emf_triple(const PhaseSeries& flux, bool periodic, double h_e, double omega) {
    return {emf_from_flux(flux.a, periodic, h_e, omega), emf_from_flux(flux.b, periodic, h_e, omega),
            emf_from_flux(flux.c, periodic, h_e, omega)};
}

}  // namespace

// Returns one slope per sample, with h the spacing between neighbours in the unit to differentiate
// by. A periodic list must not repeat its first sample at the end, because the wrap-around already
// joins the last sample to the first.
std::vector<double> finite_difference_waveform(const std::vector<double>& v, bool periodic, double h) {
    const size_t n = v.size();
    if (n == 0) return {};
    if (!std::isfinite(h) || std::abs(h) <= 1e-12) return std::vector<double>(n, 0.0);
    if (n == 1) return {0.0};
    // Two points have one slope, used for both even when periodic: the wrapped formula would
    // subtract a sample from itself and give 0.
    if (n == 2) {
        const double d = (v[1] - v[0]) / h;
        return {d, d};
    }
    std::vector<double> out(n);
    if (periodic) {
        // Adding n before taking 1 away keeps the unsigned index from going below zero. With 18
        // samples, position 0 uses samples 1 and 17.
        for (size_t i = 0; i < n; ++i) out[i] = (v[(i + 1) % n] - v[(i + n - 1) % n]) / (2.0 * h);
        return out;
    }
    // The ends lack a neighbour on one side, so they take the one-sided difference over a single
    // step.
    out[0] = (v[1] - v[0]) / h;
    for (size_t i = 1; i + 1 < n; ++i) out[i] = (v[i + 1] - v[i - 1]) / (2.0 * h);
    out[n - 1] = (v[n - 1] - v[n - 2]) / h;
    return out;
}

// Evaluates one term of the discrete Fourier transform directly, treating the n samples as exactly
// one period. The factor 2 / n turns the sum into a peak amplitude: a unit cosine at harmonic 1,
// sampled 18 times, sums to 9 and gives 1.
double harmonic_amplitude(const std::vector<double>& v, uint64_t harmonic) {
    const size_t n = v.size();
    if (n == 0) return 0.0;
    double re = 0.0;
    double im = 0.0;
    for (size_t k = 0; k < n; ++k) {
        const double angle =
            numeric::kTwoPi * static_cast<double>(harmonic) * static_cast<double>(k) / static_cast<double>(n);
        re += v[k] * std::cos(angle);
        im -= v[k] * std::sin(angle);
    }
    return 2.0 / static_cast<double>(n) * std::sqrt(re * re + im * im);
}

// Cogging repeats lcm(slots, poles) times per mechanical turn. With 12 slots and 10 poles the gcd
// is 2, so the period is 360 / (10 * 6) = 6 mechanical degrees, or 30 electrical degrees after
// multiplying by 5 pole pairs. Zero slots or poles give an infinite or NaN result, which the
// caller rejects.
double cogging_period_elec_deg(uint32_t slot_count, uint32_t pole_count) {
    const uint32_t g = pole_count == 0 ? slot_count : std::gcd(slot_count, pole_count);
    const double poles = static_cast<double>(pole_count);
    const double slots_per_g = static_cast<double>(slot_count) / static_cast<double>(g);
    return 360.0 / (poles * slots_per_g) * (poles * 0.5);
}

std::optional<std::vector<double>> centered_no_load_cogging_waveform(const std::vector<double>& values,
                                                                     uint32_t slot_count, uint32_t pole_count,
                                                                     double current_amplitude_a, double span_elec_deg) {
    if (values.empty() || std::abs(current_amplitude_a) > 1e-12) return std::nullopt;
    const double period = cogging_period_elec_deg(slot_count, pole_count);
    if (!std::isfinite(span_elec_deg) || !std::isfinite(period) || period == 0.0) return std::nullopt;
    const double periods = span_elec_deg / period;
    // The mean is a fair zero line only over whole cogging periods. With 12 slots and 4 poles the
    // period is 60 degrees: a span of 360 holds 6 and passes, while 90 holds 1.5 and is refused.
    // The negated test also refuses NaN.
    if (!(std::abs(periods - std::round(periods)) <= 1e-9)) return std::nullopt;
    const double mean = plain_mean(values);
    std::vector<double> out(values.size());
    for (size_t i = 0; i < values.size(); ++i) out[i] = values[i] - mean;
    return out;
}

// For a list whose last sample repeats the first. That sample is left out of the mean but still
// shifted: {1, 3, 1} has mean 2 and becomes {-1, 1, -1}, where counting it twice would give a mean
// of 5/3.
std::optional<std::vector<double>> remove_closed_period_mean(const std::vector<double>& values) {
    const size_t n = values.size();
    if (n < 2) return std::nullopt;
    double s = 0.0;
    for (size_t i = 0; i + 1 < n; ++i) s += values[i];
    const double mean = s / static_cast<double>(n - 1);
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = values[i] - mean;
    return out;
}

// An empty or all-NaN list leaves both bounds at their start values, and the result is minus
// infinity.
double peak_to_peak(const std::vector<double>& values) {
    double hi = -std::numeric_limits<double>::infinity();
    double lo = std::numeric_limits<double>::infinity();
    for (double x : values) {
        if (std::isnan(x)) continue;
        hi = numeric::max_ignoring_nan(hi, x);
        lo = numeric::min_ignoring_nan(lo, x);
    }
    return hi - lo;
}

// Below a full turn the distance between the first and last position replaces the nominal span:
// positions 0, 20 and 40 with a span of 60 give 40. A distance that is zero, negative or not
// finite falls back to the nominal span.
double effective_span_elec_deg(double span, const std::vector<double>& positions) {
    if (span >= 359.999999999 || positions.size() < 2) return span;
    const double covered = positions.back() - positions.front();
    return std::isfinite(covered) && covered > 0.0 ? covered : span;
}

WaveformMetrics compute_waveform_metrics(const WaveformInputs& in) {
    WaveformMetrics m;
    const double pi = std::numbers::pi;
    const double pole_pairs = static_cast<double>(in.pole_pairs);
    const double omega_m = in.rated_speed_rpm * 2.0 * pi / 60.0;
    const double omega_e = pole_pairs * omega_m;
    const double h_e = in.step_elec_deg * pi / 180.0;
    // Energy is differentiated by the mechanical angle, flux by the electrical one, hence two
    // steps. A step of 20 electrical degrees with 2 pole pairs is 10 mechanical degrees. With 0
    // pole pairs h_m is not finite, and the energy torques come out as zeros.
    const double h_m = h_e / pole_pairs;
    // Only a full electrical turn may wrap from the last position to the first; on a partial sweep
    // those two are not neighbours.
    const bool periodic = std::abs(in.span_elec_deg - 360.0) <= 1e-9 && in.position_count >= 3;

    // Torque = −dW/dθ at constant flux, +dW′/dθ at constant current.
    m.torque_energy_fd_nm = finite_difference_waveform(in.energy_potential_j, periodic, h_m);
    for (double& t : m.torque_energy_fd_nm) t = -t;
    m.torque_coenergy_fd_nm = finite_difference_waveform(in.energy_coenergy_j, periodic, h_m);
    m.avg_torque_energy_fd_nm = guarded_mean(m.torque_energy_fd_nm);
    m.avg_torque_coenergy_fd_nm = guarded_mean(m.torque_coenergy_fd_nm);

    m.loaded_back_emf_v = emf_triple(in.loaded_flux_linkage_wb, periodic, h_e, omega_m);
    m.no_load_back_emf_v = emf_triple(in.no_load_flux_linkage_wb, periodic, h_e, omega_m);
    // Uses the same flux differences as the line above but scales them by omega_e, which gives the
    // derivative by time. The two sets differ by the factor pole_pairs and must not be mixed.
    m.no_load_back_emf_physical_v = emf_triple(in.no_load_flux_linkage_wb, periodic, h_e, omega_e);
    m.back_emf_v = m.no_load_back_emf_v;

    m.avg_torque_nm = plain_mean(in.torque_nm);
    // Ripple is relative to the mean, so it keeps its default when the mean is close to zero. An
    // empty torque list has a NaN mean, which fails this test as well. Torques of 9, 10 and 11
    // give a ripple of 20 percent.
    if (std::abs(m.avg_torque_nm) > 1e-12) {
        double hi = -std::numeric_limits<double>::infinity();
        double lo = std::numeric_limits<double>::infinity();
        for (double t : in.torque_nm) {
            if (std::isnan(t)) continue;
            hi = numeric::max_ignoring_nan(hi, t);
            lo = numeric::min_ignoring_nan(lo, t);
        }
        m.torque_ripple_pct = (hi - lo) / std::abs(m.avg_torque_nm) * 100.0;
    }
    m.avg_torque_mst_nm = plain_mean(in.torque_mst_nm);
    m.avg_torque_arkkio_nm = guarded_mean(in.torque_arkkio_nm);
    // The cross-check compares two torques: the Arkkio band integral against
    // the selected torque (the area Maxwell stress is no torque).
    m.torque_crosscheck_delta_nm = m.avg_torque_arkkio_nm - m.avg_torque_nm;
    // Divides by the signed mean, so a positive percentage means that the Arkkio torque is larger
    // in the same direction: -10.5 against -10 gives +5.
    if (std::abs(m.avg_torque_nm) > 1e-12)
        m.torque_crosscheck_delta_pct = m.torque_crosscheck_delta_nm / m.avg_torque_nm * 100.0;

    m.back_emf_peak_v = largest_magnitude(m.no_load_back_emf_v);
    m.back_emf_peak_physical_v = largest_magnitude(m.no_load_back_emf_physical_v);
    // harmonic_amplitude takes the list as one whole period, so these figures keep their defaults
    // on a partial sweep.
    if (periodic) {
        const auto& emf_a = m.no_load_back_emf_v.a;
        const auto& phys_a = m.no_load_back_emf_physical_v.a;
        m.back_emf_fundamental_v = emf_a.size() >= 2 ? harmonic_amplitude(emf_a, 1) : 0.0;
        const double fundamental_physical = phys_a.size() >= 2 ? harmonic_amplitude(phys_a, 1) : 0.0;
        m.back_emf_fundamental_peak_physical_v = fundamental_physical;
        // Divides the peak of a sine by the square root of 2 to get its RMS value.
        m.back_emf_fundamental_rms_v = fundamental_physical / 1.4142135623730951;
        if (in.thd_analysis) {
            const size_t n = phys_a.size();
            double thd = 0.0;
            if (n >= 4) {
                const double a1 = harmonic_amplitude(phys_a, 1);
                if (a1 > 1e-12) {
                    // Harmonics above half the sample count would only be aliases of lower ones:
                    // 18 samples stop the sum at harmonic 9, and from 50 samples on the limit is
                    // 25.
                    const uint64_t top = std::min<uint64_t>(25, n / 2);
                    double sq = 0.0;
                    for (uint64_t h = 2; h <= top; ++h) {
                        const double ah = harmonic_amplitude(phys_a, h);
                        sq += ah * ah;
                    }
                    thd = 100.0 * std::sqrt(sq) / a1;
                }
            }
            // Stored as 0, not left unset, when there are fewer than 4 samples or hardly any
            // fundamental.
            m.back_emf_thd_pct = thd;
        }
    }

    const double span_eff = effective_span_elec_deg(in.span_elec_deg, in.rotor_positions_elec_deg);
    // Used only as a complete set: one gap or a count that differs from the positions leaves all
    // the weighted-stress figures at their defaults.
    if (!in.weighted_stress_missing && in.weighted_stress_seen &&
        in.weighted_stress_candidates_nm.size() == in.position_count) {
        m.torque_weighted_stress_nm = in.weighted_stress_candidates_nm;
        m.avg_torque_weighted_stress_nm = plain_mean(in.weighted_stress_candidates_nm);
        m.torque_weighted_stress_centered_nm = centered_no_load_cogging_waveform(
            in.weighted_stress_candidates_nm, in.slot_count, in.pole_count, in.phase_current_peak_a, span_eff);
        if (m.torque_weighted_stress_centered_nm)
            m.avg_torque_weighted_stress_centered_nm = plain_mean(*m.torque_weighted_stress_centered_nm);
    }
    // Comes back unset for a loaded run or a span that is no whole number of cogging periods, and
    // the mean below is then skipped.
    m.torque_contour_centered_nm = centered_no_load_cogging_waveform(in.torque_nm, in.slot_count, in.pole_count,
                                                                     in.phase_current_peak_a, span_eff);
    if (m.torque_contour_centered_nm) m.avg_torque_contour_centered_nm = guarded_mean(*m.torque_contour_centered_nm);
    return m;
}

}  // namespace strovane::solve::metrics
