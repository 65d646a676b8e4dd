/*
 * Judges whether one sixth of a rotor sweep can stand for the full cycle, and completes the sweep
 * either way. Eligibility comes from the winding and the sweep grid alone, while the proof comes
 * from solved positions: position k is compared with position 0. If torque and relabelled flux
 * agree within the tolerances, the remaining positions are built from the solved ones, otherwise
 * they are solved too. The outcomes 0 to k must arrive in position order, and k must be at least 1
 * because reconstruction divides by it.
 */
#include "solve/drivers/sweep_sextant.hpp"

#include <cmath>
#include <numbers>
#include <numeric>

#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "common/stdio.hpp"
#include "solve/drivers/sweep.hpp"
#include "solve/drivers/sweep_stage.hpp"
#include "solve/problem/env.hpp"
#include "sources/excitation.hpp"

namespace strovane::solve::sweep {

SextantFacts sextant_facts(const motor::MotorConfig& config, uint64_t positions, double span) {
    SextantFacts f;
    f.full_cycle = std::abs(span - 360.0) <= 1e-9;
    // The lower bound keeps out 0, which also divides by 6 without remainder.
    f.positions_divisible_by_6 = positions >= 6 && positions % 6 == 0;
    const uint32_t q = config.stator.slot_count;
    const uint32_t pp = pole_pairs_of(config);
    // With 12 slots and 5 pole pairs the gcd is 1 and 12 divides by 3, so the winding counts as
    // balanced; with 3 pole pairs the gcd is 3 and the remaining 4 does not. The zero test comes
    // first so that gcd(0, 0) never becomes a divisor.
    f.balanced_winding = q != 0 && q % 3 == 0 && (q / std::gcd(q, pp)) % 3 == 0;
    f.remesh = false;
    f.six_step = six_step_excitation(config);
    return f;
}

std::array<double, 3> relabel_phases(std::array<double, 3> psi, uint64_t times) {
    // Three applications negate all phases and six restore them, hence the modulo. Two
    // applications take (1, 2, 3) to (-2, -3, -1) and then to (3, 1, 2).
    for (uint64_t t = 0; t < times % 6; ++t) psi = {-psi[1], -psi[2], -psi[0]};
    return psi;
}

// Both tolerances are relative, because the deviations they limit are divided by the largest
// magnitude seen.
double sextant_flux_tolerance() { return positive_env_untrimmed_or("STROVANE_SWEEP_SEXTANT_TOL", 0.01); }
double sextant_torque_tolerance() { return positive_env_untrimmed_or("STROVANE_SWEEP_SEXTANT_TORQUE_TOL", 0.08); }

namespace stage {
namespace {

using numeric::kPi;
// Largest flux mismatch of position k against the relabelled position 0.
double sextant_flux_deviation(const std::array<double, 3>& psi0, const std::array<double, 3>& psik) {
    // The floor keeps the division defined when all six linkages are zero, which then gives a
    // deviation of 0.
    double scale = 1e-12;
    for (double v : {psi0[0], psi0[1], psi0[2], psik[0], psik[1], psik[2]})
        scale = numeric::max_ignoring_nan(scale, std::abs(v));
    double dev = 0.0;
    // For psi0 = (1, -0.5, -0.5) a perfect repeat is (0.5, 0.5, -1). A first component of 0.48
    // instead gives 0.02 / 1 = 0.02, above the default flux tolerance.
    dev = numeric::max_ignoring_nan(dev, std::abs(-psi0[1] - psik[0]));
    dev = numeric::max_ignoring_nan(dev, std::abs(-psi0[2] - psik[1]));
    dev = numeric::max_ignoring_nan(dev, std::abs(-psi0[0] - psik[2]));
    return dev / scale;
}

std::vector<PositionOutcome> sextant_reconstruct(const SweepShared& sh, std::vector<PositionOutcome> solved, uint64_t n,
                                                 uint64_t k) {
    const auto& ctx = sh.ctx;
    const auto& cfg = sh.config;
    std::vector<PositionOutcome> out;
    out.reserve(n);
    for (uint64_t l = 0; l < n; ++l) {
        // Position k keeps its own solution although position 0 could stand in for it.
        if (l <= k) {
            out.push_back(solved[l]);
            continue;
        }
        // With k = 6, position 20 gives s = 3 and b = 2: it takes position 2 with three
        // relabellings, so its fluxes are those of position 2 negated.
        const uint64_t s = l / k;
        const uint64_t b = l % k;
        // Torque, energies and iteration counts stay as copied from position b; the angle, the
        // excitation and the fluxes are replaced below.
        PositionOutcome o = solved[b];
        o.elec_deg = static_cast<double>(l) * sh.step;
        const double rotor = o.elec_deg * kPi / 180.0 / static_cast<double>(sh.pole_pairs);
        // The rotor angle is mechanical, so multiplying by the pole pairs restores the electrical
        // angle. At 200 degrees electrical and a current angle of 0 the source angle is 110.
        const double source_angle =
            rotor * 180.0 / kPi * static_cast<double>(sh.pole_pairs) - 90.0 + ctx.source_current_angle_deg;
        const auto currents = sources::phase_currents_for_excitation(
            cfg,
            {.rotor_angle_rad = rotor, .current_angle_deg = source_angle, .amplitude_a = ctx.phase_current_peak_a});
        const sources::WindingLayout winding = sources::winding_layout(cfg);
        const auto densities = sources::compute_current_densities_from_phase_currents(
            ctx.mesh, ctx.element_centroids, winding, currents, ctx.slot_areas_mm2);
        auto slots = sources::compute_slot_excitation_summary_from_phase_currents(
            ctx.mesh, ctx.element_centroids, winding, source_angle, currents, densities);
        o.loaded.slot_excitation_contributions = std::move(slots.contributions);
        o.loaded.source_current_angle_deg = slots.source_current_angle_deg;
        o.loaded.phase_current_a = slots.phase_current_a;
        o.loaded.flux_linkage_wb = sweep::relabel_phases(solved[b].loaded.flux_linkage_wb, s % 6);
        o.no_load.flux_linkage_wb = sweep::relabel_phases(solved[b].no_load.flux_linkage_wb, s % 6);
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace

// Verification of the sextant shortcut, then reconstruction or the fallback stage.
Result<std::vector<PositionOutcome>> sextant_complete(const SweepShared& sh, std::vector<PositionOutcome> solved,
                                                      uint64_t n, uint64_t k) {
    // Scaling by the peak torque over all solved positions keeps the ratio meaningful when
    // position 0 lies near a zero crossing.
    double torque_scale = 1e-9;
    for (uint64_t i = 0; i <= k; ++i)
        torque_scale = numeric::max_ignoring_nan(torque_scale, std::abs(solved[i].loaded.torque_nm));
    const double torque_dev = std::abs(solved[k].loaded.torque_nm - solved[0].loaded.torque_nm) / torque_scale;
    const double loaded_dev =
        sextant_flux_deviation(solved[0].loaded.flux_linkage_wb, solved[k].loaded.flux_linkage_wb);
    // Without a no-load pass there is nothing to compare, and 0 lets the loaded checks decide.
    const double no_load_dev =
        sh.no_load_pass ? sextant_flux_deviation(solved[0].no_load.flux_linkage_wb, solved[k].no_load.flux_linkage_wb)
                        : 0.0;
    const double flux_tol = sweep::sextant_flux_tolerance();
    const double torque_tol = sweep::sextant_torque_tolerance();
    const std::string figures =
        "torque dev " + number_format::fmt_e(torque_dev, 2) + " (tol " + number_format::fmt_e(torque_tol, 1) +
        "), loaded flux dev " + number_format::fmt_e(loaded_dev, 2) + ", no-load flux dev " +
        number_format::fmt_e(no_load_dev, 2) + " (tol " + number_format::fmt_e(flux_tol, 1) + ")";
    // A NaN torque deviation compares false and so leads to the full solve.
    if (torque_dev <= torque_tol && loaded_dev <= flux_tol && no_load_dev <= flux_tol) {
        stdio::stderr_line("strovane: sextant verification PASSED at 60 elec deg — " + figures);
        return sextant_reconstruct(sh, std::move(solved), n, k);
    }
    stdio::stderr_line("strovane: sextant verification FAILED at 60 elec deg — " + figures +
                       ". The simulated machine does not repeat under a 60 elec deg advance with the "
                       "(a,b,c)->(-b,-c,-a) relabel — check the winding phase sequence vs the applied current "
                       "sequence. Falling back to the full sweep.");
    // Positions 0 to k are kept, so with n = 36 and k = 6 only 29 more are solved, and appending
    // them preserves position order.
    STROVANE_TRY(std::vector<PositionOutcome> rest, solve_stage(sh, k + 1, n, n));
    for (auto& o : rest) solved.push_back(std::move(o));
    return solved;
}

}  // namespace stage
}  // namespace strovane::solve::sweep
