/*
 * Checks the waveform metrics of a rotor sweep against values that can be worked out by hand. The
 * small helpers, such as differences, harmonics, cogging period and centring, are called directly
 * with short lists. The full computation gets its input from sinusoidal_sweep, whose flux linkages
 * are pure cosines, so the EMF, distortion and energy torques have closed forms that include the
 * error of the finite difference. A test then changes a few fields of that input and computes
 * again, to see which results change, turn into NaN or are absent.
 */
#include "solve/drivers/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace strovane::solve::metrics {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A size mismatch ends this helper before the loop could index past the shorter list, but the
// calling test goes on. A tolerance of 0.0 demands exact equality.
void expect_near_list(const std::vector<double>& got, const std::vector<double>& want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "entry " << i;
}

TEST(MetricsFiniteDifference, Table) {
    struct Case {
        std::vector<double> v;
        bool periodic;
        double h;
        std::vector<double> want;
    };
    // Inner entries are central differences: for {0, 1, 4, 9} and h = 1, (4 - 0) / 2 = 2 and (9 -
    // 1) / 2 = 4. Open ends are one-sided, 1 - 0 = 1 and 9 - 4 = 5; periodic ends wrap round, (1 -
    // 9) / 2 = -4 and (0 - 4) / 2 = -2. Two periodic samples would cancel that way, so {3, 7}
    // gives the plain slope (7 - 3) / 2 for both. A single sample and a tiny, NaN or infinite step
    // give zeros, with the length kept.
    const std::vector<Case> cases = {
        {{0, 1, 4, 9}, false, 1.0, {1, 2, 4, 5}},
        {{0, 1, 4, 9}, true, 1.0, {-4, 2, 4, -2}},
        {{0, 1, 4, 9}, false, 0.5, {2, 4, 8, 10}},
        {{3, 7}, true, 2.0, {2, 2}},
        {{5}, false, 1.0, {0}},
        {{}, false, 1.0, {}},
        {{1, 2, 3}, false, 1e-13, {0, 0, 0}},
        {{1, 2, 3}, false, kNaN, {0, 0, 0}},
        {{1, 2, 3}, true, std::numeric_limits<double>::infinity(), {0, 0, 0}},
    };
    for (const auto& c : cases) expect_near_list(finite_difference_waveform(c.v, c.periodic, c.h), c.want, 0.0);
}

// Twelve samples cover exactly one cycle, so the orders do not leak into each other: order 2 must
// read zero although orders 1 and 3 are present, and sine and cosine parts count alike.
TEST(MetricsHarmonics, AmplitudeOfSampledCosineAndPeriod) {
    std::vector<double> v(12);
    for (size_t k = 0; k < v.size(); ++k) {
        const double x = static_cast<double>(k);
        v[k] = 3.0 * std::cos(2.0 * kPi * x / 12.0) + 0.5 * std::sin(2.0 * kPi * 3 * x / 12.0);
    }
    EXPECT_NEAR(harmonic_amplitude(v, 1), 3.0, 1e-12);
    EXPECT_NEAR(harmonic_amplitude(v, 3), 0.5, 1e-12);
    EXPECT_NEAR(harmonic_amplitude(v, 2), 0.0, 1e-12);

    // The period is 360 degrees over the least common multiple of slots and poles, times the pole
    // pairs. For 12 and 4 that is 360 / 12 * 2 = 60, for 9 and 6 it is 360 / 18 * 3 = 60, and for
    // 12 and 10 it is 360 / 60 * 5 = 30.
    EXPECT_DOUBLE_EQ(cogging_period_elec_deg(12, 4), 60.0);
    EXPECT_DOUBLE_EQ(cogging_period_elec_deg(9, 6), 60.0);
    EXPECT_DOUBLE_EQ(cogging_period_elec_deg(12, 10), 30.0);
}

TEST(MetricsCentering, ZeroCurrentWholePeriodsOnly) {
    const std::vector<double> v = {1.0, 2.0, 6.0};
    // 12 slots / 4 poles: period 60 elec deg.
    auto centred = centered_no_load_cogging_waveform(v, 12, 4, 0.0, 360.0);
    // The mean of 1, 2 and 6 is 3. The refusals below each break one condition: current flowing, a
    // span of 90 degrees (one and a half periods of 60), a NaN span, and no samples.
    ASSERT_TRUE(centred);
    expect_near_list(*centred, {-2.0, -1.0, 3.0}, 1e-15);
    EXPECT_FALSE(centered_no_load_cogging_waveform(v, 12, 4, 0.5, 360.0));
    EXPECT_FALSE(centered_no_load_cogging_waveform(v, 12, 4, 0.0, 90.0));
    EXPECT_FALSE(centered_no_load_cogging_waveform(v, 12, 4, 0.0, kNaN));
    EXPECT_FALSE(centered_no_load_cogging_waveform({}, 12, 4, 0.0, 360.0));

    // The last sample closes the period by repeating the first, so it is left out of the mean: (1
    // + 3) / 2 = 2, not 5 / 3. It is still shifted and returned, and a lone sample holds no
    // period.
    auto closed = remove_closed_period_mean({1.0, 3.0, 1.0});
    ASSERT_TRUE(closed);
    expect_near_list(*closed, {-1.0, 1.0, -1.0}, 0.0);
    EXPECT_FALSE(remove_closed_period_mean({4.0}));

    // The NaN is skipped, leaving 5 - (-2) = 7. An empty list gives minus infinity, not 0, so a
    // caller has to expect a value that is not finite.
    EXPECT_DOUBLE_EQ(peak_to_peak({1.0, kNaN, -2.0, 5.0}), 7.0);
    EXPECT_EQ(peak_to_peak({}), -std::numeric_limits<double>::infinity());

    // A partial sweep counts the range its positions cover, here 60 of the nominal 180. A full 360
    // stays as it is, and so does the nominal span when the positions cover no range, being single
    // or equal.
    EXPECT_DOUBLE_EQ(effective_span_elec_deg(180.0, {0.0, 30.0, 60.0}), 60.0);
    EXPECT_DOUBLE_EQ(effective_span_elec_deg(360.0, {0.0, 30.0}), 360.0);
    EXPECT_DOUBLE_EQ(effective_span_elec_deg(180.0, {0.0}), 180.0);
    EXPECT_DOUBLE_EQ(effective_span_elec_deg(180.0, {10.0, 10.0}), 180.0);
}

// Positions start at 0 and stop one step short of the span, so a full cycle has no repeated
// sample: 18 positions over 360 degrees run from 0 to 340. With psi and third at 0 the flux
// vanishes and only torques and energies remain.
WaveformInputs sinusoidal_sweep(size_t n, double span, double psi, double third) {
    WaveformInputs in;
    in.position_count = n;
    in.span_elec_deg = span;
    in.step_elec_deg = span / static_cast<double>(n);
    in.pole_pairs = 2;
    in.rated_speed_rpm = 3000.0;
    // A current other than zero rules out the centred cogging series; tests that want it set this
    // to 0.
    in.phase_current_peak_a = 10.0;
    in.slot_count = 12;
    in.pole_count = 4;
    for (size_t i = 0; i < n; ++i) {
        const double deg = static_cast<double>(i) * in.step_elec_deg;
        const double th = deg * kPi / 180.0;
        in.rotor_positions_elec_deg.push_back(deg);
        // A shift of 120 degrees turns the third harmonic by a whole cycle, so that part is the
        // same in all three phases.
        auto flux = [&](double shift) { return psi * std::cos(th - shift) + third * std::cos(3.0 * (th - shift)); };
        in.no_load_flux_linkage_wb.a.push_back(flux(0.0));
        in.no_load_flux_linkage_wb.b.push_back(flux(2.0 * kPi / 3.0));
        in.no_load_flux_linkage_wb.c.push_back(flux(-2.0 * kPi / 3.0));
        in.torque_nm.push_back(2.0);
        in.torque_mst_nm.push_back(2.1);
        in.torque_arkkio_nm.push_back(1.9);
        in.energy_potential_j.push_back(std::cos(th));
        in.energy_coenergy_j.push_back(std::sin(th));
    }
    // Loaded and no-load flux are equal, so the two EMF sets must agree exactly.
    in.loaded_flux_linkage_wb = in.no_load_flux_linkage_wb;
    return in;
}

TEST(MetricsBackEmf, FullCycleSinusoidFundamentalAndDistortion) {
    const size_t n = 18;
    const double psi = 0.05;
    WaveformInputs in = sinusoidal_sweep(n, 360.0, psi, 0.0);
    in.thd_analysis = true;
    const WaveformMetrics m = compute_waveform_metrics(in);

    const double omega_m = 3000.0 * 2.0 * kPi / 60.0;
    // With two pole pairs, 3000 rpm is about 314.16 rad/s mechanical and 628.32 rad/s electrical.
    const double omega_e = 2.0 * omega_m;
    const double h_e = 20.0 * kPi / 180.0;
    // The central difference of cos θ with step h is -sin θ * sin(h) / h. For 20 degrees the
    // factor is about 0.980, far more than the tolerances allow, so the expected values must carry
    // it.
    const double shrink = std::sin(h_e) / h_e;
    ASSERT_EQ(m.no_load_back_emf_physical_v.a.size(), n);
    for (size_t i = 0; i < n; ++i) {
        const double th = static_cast<double>(i) * h_e;
        EXPECT_NEAR(m.no_load_back_emf_physical_v.a[i], -omega_e * psi * std::sin(th) * shrink, 1e-9);
        // The physical EMF is pole_pairs times the reported per-pole-pair EMF.
        EXPECT_DOUBLE_EQ(m.no_load_back_emf_physical_v.b[i], 2.0 * m.no_load_back_emf_v.b[i]);
    }
    ASSERT_TRUE(m.back_emf_fundamental_peak_physical_v);
    EXPECT_NEAR(*m.back_emf_fundamental_peak_physical_v, omega_e * psi * shrink, 1e-9);
    EXPECT_NEAR(*m.back_emf_fundamental_rms_v, omega_e * psi * shrink / std::sqrt(2.0), 1e-9);
    // This fundamental is per pole pair, hence the mechanical speed where the physical values
    // above use the electrical one.
    EXPECT_NEAR(*m.back_emf_fundamental_v, omega_m * psi * shrink, 1e-9);
    ASSERT_TRUE(m.back_emf_thd_pct);
    EXPECT_NEAR(*m.back_emf_thd_pct, 0.0, 1e-9);
    // Samples fall at multiples of 20 degrees: the largest |sin| is sin 80°.
    EXPECT_NEAR(m.back_emf_peak_physical_v, omega_e * psi * shrink * std::sin(80.0 * kPi / 180.0), 1e-9);
    EXPECT_NEAR(m.back_emf_peak_v, m.back_emf_peak_physical_v / 2.0, 1e-12);
    EXPECT_EQ(m.back_emf_v.a, m.no_load_back_emf_v.a);
    EXPECT_EQ(m.loaded_back_emf_v.c, m.no_load_back_emf_v.c);

    // Energy torques: −dW/dθ_m of cos θ_e and +dW′/dθ_m of sin θ_e.
    const double h_m = h_e / 2.0;
    ASSERT_EQ(m.torque_energy_fd_nm.size(), n);
    // At position 0 the periodic neighbours lie at -20 and +20 degrees. The cosine is equal there,
    // giving 0, while the sine gives 2 sin(h_e) / (2 h_m), about 1.96. The step is mechanical,
    // half the electrical one for two pole pairs.
    EXPECT_NEAR(m.torque_energy_fd_nm[0], 0.0, 1e-12);
    EXPECT_NEAR(m.torque_coenergy_fd_nm[0], std::sin(h_e) / h_m, 1e-12);
    EXPECT_NEAR(m.avg_torque_energy_fd_nm, 0.0, 1e-12);

    // Loaded current is not zero: no centred series.
    EXPECT_FALSE(m.torque_contour_centered_nm);
    EXPECT_FALSE(m.avg_torque_contour_centered_nm);
}

TEST(MetricsBackEmf, ThirdHarmonicDistortionAndAbsentSwitch) {
    WaveformInputs in = sinusoidal_sweep(36, 360.0, 0.05, 0.005);
    in.thd_analysis = true;
    const WaveformMetrics m = compute_waveform_metrics(in);
    // dψ/dt of the third harmonic is three times larger relative to the
    // fundamental, each shortened by its own central-difference factor.
    const double h = 10.0 * kPi / 180.0;
    const double a1 = 0.05 * std::sin(h) / h;
    const double a3 = 3.0 * 0.005 * std::sin(3.0 * h) / (3.0 * h);
    ASSERT_TRUE(m.back_emf_thd_pct);
    // The speed cancels in the ratio. With these numbers a1 is about 0.0497 and a3 about 0.0143, a
    // distortion of about 28.8 %.
    EXPECT_NEAR(*m.back_emf_thd_pct, 100.0 * a3 / a1, 1e-9);

    in.thd_analysis = false;
    const WaveformMetrics off = compute_waveform_metrics(in);
    EXPECT_FALSE(off.back_emf_thd_pct);
    EXPECT_TRUE(off.back_emf_fundamental_v);
}

TEST(MetricsBackEmf, PartialSpanAndTwoPositions) {
    WaveformInputs half = sinusoidal_sweep(6, 180.0, 0.05, 0.0);
    const WaveformMetrics m = compute_waveform_metrics(half);
    // Half a cycle cannot be resolved into harmonics, so the values are absent rather than zero.
    EXPECT_FALSE(m.back_emf_fundamental_v);
    EXPECT_FALSE(m.back_emf_fundamental_peak_physical_v);
    EXPECT_FALSE(m.back_emf_fundamental_rms_v);
    EXPECT_FALSE(m.back_emf_thd_pct);
    const double h_e = 30.0 * kPi / 180.0;
    const auto& flux = half.no_load_flux_linkage_wb.a;
    const double omega_m = 3000.0 * 2.0 * kPi / 60.0;
    // An open sweep has one-sided differences at both ends, over a single step of 30 degrees.
    EXPECT_NEAR(m.no_load_back_emf_v.a.front(), (flux[1] - flux[0]) / h_e * omega_m, 1e-12);
    EXPECT_NEAR(m.no_load_back_emf_v.a.back(), (flux[5] - flux[4]) / h_e * omega_m, 1e-12);

    WaveformInputs two = sinusoidal_sweep(2, 360.0, 0.05, 0.0);
    two.thd_analysis = true;
    const WaveformMetrics t = compute_waveform_metrics(two);
    ASSERT_EQ(t.no_load_back_emf_v.a.size(), 2u);
    // Both samples share one difference, as in the {3, 7} row of the table, so there is no
    // fundamental even though the span is a full cycle.
    EXPECT_EQ(t.no_load_back_emf_v.a[0], t.no_load_back_emf_v.a[1]);
    EXPECT_FALSE(t.back_emf_fundamental_v);
    EXPECT_FALSE(t.back_emf_thd_pct);

    WaveformInputs still = sinusoidal_sweep(4, 360.0, 0.05, 0.0);
    still.step_elec_deg = 0.0;
    // A zero step gives no EMF series at all, whereas finite_difference_waveform itself answers a
    // tiny step with zeros.
    EXPECT_TRUE(compute_waveform_metrics(still).no_load_back_emf_v.a.empty());
}

TEST(MetricsTorque, AveragesRippleAndCrosscheck) {
    WaveformInputs in = sinusoidal_sweep(4, 360.0, 0.0, 0.0);
    WaveformMetrics m = compute_waveform_metrics(in);
    EXPECT_DOUBLE_EQ(m.avg_torque_nm, 2.0);
    EXPECT_DOUBLE_EQ(m.torque_ripple_pct, 0.0);
    EXPECT_DOUBLE_EQ(m.avg_torque_arkkio_nm, 1.9);
    // Arkkio against the selected torque.
    EXPECT_NEAR(m.torque_crosscheck_delta_nm, -0.1, 1e-12);
    ASSERT_TRUE(m.torque_crosscheck_delta_pct);
    EXPECT_NEAR(*m.torque_crosscheck_delta_pct, -5.0, 1e-9);

    // One NaN makes the whole average NaN, unlike peak_to_peak, which skips it, and the relative
    // delta is then absent.
    in.torque_nm = {1.0, kNaN, 3.0};
    m = compute_waveform_metrics(in);
    EXPECT_TRUE(std::isnan(m.avg_torque_nm));
    EXPECT_FALSE(m.torque_crosscheck_delta_pct);
    // The average divides by the length of the torque list, not by the position count of 4. Ripple
    // is (3 - 1) / 2, or 100 %.
    in.torque_nm = {1.0, 3.0};
    m = compute_waveform_metrics(in);
    EXPECT_DOUBLE_EQ(m.avg_torque_nm, 2.0);
    EXPECT_DOUBLE_EQ(m.torque_ripple_pct, 100.0);
    // A mean of zero cannot be divided by: ripple falls back to 0 and the relative delta is
    // absent.
    in.torque_nm = {-1.0, 1.0};
    m = compute_waveform_metrics(in);
    EXPECT_DOUBLE_EQ(m.torque_ripple_pct, 0.0);
    EXPECT_FALSE(m.torque_crosscheck_delta_pct);

    WaveformInputs empty;
    empty.thd_analysis = true;
    m = compute_waveform_metrics(empty);
    // Without samples the contour and mst averages are NaN, but the arkkio and energy ones are 0.
    EXPECT_TRUE(std::isnan(m.avg_torque_nm));
    EXPECT_TRUE(std::isnan(m.avg_torque_mst_nm));
    EXPECT_DOUBLE_EQ(m.avg_torque_arkkio_nm, 0.0);
    EXPECT_DOUBLE_EQ(m.avg_torque_energy_fd_nm, 0.0);
    EXPECT_DOUBLE_EQ(m.torque_ripple_pct, 0.0);
    EXPECT_DOUBLE_EQ(m.back_emf_peak_v, 0.0);
    EXPECT_FALSE(m.torque_weighted_stress_nm);
}

TEST(MetricsTorque, WeightedStressAndCentredSeriesOfZeroCurrentSweep) {
    WaveformInputs in = sinusoidal_sweep(3, 360.0, 0.0, 0.0);
    in.phase_current_peak_a = 0.0;
    in.torque_nm = {1.0, 2.0, 6.0};
    in.weighted_stress_candidates_nm = {0.5, 1.5, 1.0};
    in.weighted_stress_seen = true;
    // The candidates 0.5, 1.5 and 1.0 have the mean 1.0, which centring takes off; the 360 degrees
    // hold six cogging periods.
    WaveformMetrics m = compute_waveform_metrics(in);
    ASSERT_TRUE(m.torque_weighted_stress_nm);
    EXPECT_DOUBLE_EQ(*m.avg_torque_weighted_stress_nm, 1.0);
    ASSERT_TRUE(m.torque_weighted_stress_centered_nm);
    expect_near_list(*m.torque_weighted_stress_centered_nm, {-0.5, 0.5, 0.0}, 1e-15);
    ASSERT_TRUE(m.torque_contour_centered_nm);
    expect_near_list(*m.torque_contour_centered_nm, {-2.0, -1.0, 3.0}, 1e-15);
    EXPECT_NEAR(*m.avg_torque_contour_centered_nm, 0.0, 1e-15);

    // The missing flag wins over the seen flag and takes the series, its average and its centred
    // form away together.
    in.weighted_stress_missing = true;
    m = compute_waveform_metrics(in);
    EXPECT_FALSE(m.torque_weighted_stress_nm);
    EXPECT_FALSE(m.avg_torque_weighted_stress_nm);
    EXPECT_FALSE(m.torque_weighted_stress_centered_nm);

    in.weighted_stress_missing = false;
    // Two candidates for three positions: an incomplete series is dropped, not averaged.
    in.weighted_stress_candidates_nm.pop_back();
    EXPECT_FALSE(compute_waveform_metrics(in).torque_weighted_stress_nm);

    // A partial sweep centres over its covered range: 0..60 holds one period.
    WaveformInputs part = sinusoidal_sweep(3, 90.0, 0.0, 0.0);
    part.phase_current_peak_a = 0.0;
    part.rotor_positions_elec_deg = {0.0, 30.0, 60.0};
    // The nominal 90 degrees would be one and a half periods and refused, so success here shows
    // that the positions decide.
    EXPECT_TRUE(compute_waveform_metrics(part).torque_contour_centered_nm);
    part.rotor_positions_elec_deg = {0.0, 30.0, 45.0};
    EXPECT_FALSE(compute_waveform_metrics(part).torque_contour_centered_nm);
}

}  // namespace
}  // namespace strovane::solve::metrics
