/*
 * Turns a motor configuration and an operating point into three phase currents, spreads these over
 * the slot-winding triangles of a mesh as current density, and integrates that density back into
 * one record per modelled slot. Both mesh passes find a triangle's slot from its centroid angle
 * with the same slot count, pitch and sector-sign functions, so they agree on slot and sign. The
 * belt rules supply the phase, direction and weight of the coil sides in a slot. No state is kept
 * between calls; the caller carries currents and densities from one step to the next.
 */
#include "sources/excitation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <numeric>

#include "common/numeric.hpp"
#include "motor/winding.hpp"

namespace strovane::sources {
namespace {

using numeric::kRadToDeg;
using numeric::kTwoPi;

// Belt sequence over the six 60-degree electrical sectors: A+, C-, B+, A-, C+, B-.
constexpr WindingLayer kBelts[6] = {
    {0, true, 1.0}, {2, false, 1.0}, {1, true, 1.0}, {0, false, 1.0}, {2, true, 1.0}, {1, false, 1.0},
};

// Row k holds for electrical angles from 60k up to 60(k + 1) degrees. Every row sums to zero, and
// from one row to the next a single polarity changes phase: rows 0 and 1 keep C positive while the
// return moves from A to B.
constexpr double kSixStepForward[6][3] = {
    {-1.0, 0.0, 1.0}, {0.0, -1.0, 1.0}, {1.0, -1.0, 0.0}, {1.0, 0.0, -1.0}, {0.0, 1.0, -1.0}, {-1.0, 1.0, 0.0},
};
// Row s equals forward row (8 - s) % 6, the same pattern walked backwards. A changed entry in one
// table needs its mirrored entry changed too.
constexpr double kSixStepReverse[6][3] = {
    {1.0, -1.0, 0.0}, {0.0, -1.0, 1.0}, {-1.0, 0.0, 1.0}, {-1.0, 1.0, 0.0}, {0.0, 1.0, -1.0}, {1.0, 0.0, -1.0},
};

// Float to unsigned the saturating way: NaN and negatives give 0.
uint64_t saturating_u64(double v) {
    // The negated comparison also catches NaN, for which v > 0.0 is false.
    if (!(v > 0.0)) return 0;
    // The literal rounds to 2^64 as a double, so the test must be >=: casting 2^64 itself to
    // uint64_t is undefined.
    if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

// Float to signed the saturating way: NaN gives 0.
int64_t saturating_i64(double v) {
    if (std::isnan(v)) return 0;
    // This literal rounds to 2^63, one past the largest int64_t, hence >= here as well.
    if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

WindingLayer with_weight(WindingLayer l, double w) {
    l.weight = w;
    return l;
}

// Integer belt rule: sector (s * 3 * p) / N, with p and N at least 1.
WindingLayer integer_belt(uint64_t s, uint32_t slot_count, uint32_t pole_count) {
    const uint64_t p = std::max<uint64_t>(pole_count, 1);
    const uint64_t n = std::max<uint64_t>(slot_count, 1);
    // Multiplying before the integer division keeps the sector edges exact. With 36 slots and 4
    // poles the sector is 12s / 36, so slots 0 to 2 are A+ and slots 3 to 5 are C-.
    return kBelts[(s * 3 * p / n) % 6];
}

// Electrical-angle belt rule: sector of theta_e = s * (p * 0.5 * 360 / N) degrees.
WindingLayer angle_belt(uint64_t s, uint32_t slot_count, uint32_t pole_count) {
    return kBelts[motor::angle_belt_sector(s, slot_count, pole_count)];
}

WindingLayer reversed(WindingLayer l) {
    l.positive = !l.positive;
    return l;
}

// Layers of slot s of a winding of tooth coils. Tooth j lies between slots j
// and j + 1; its coil takes the belt of its electrical angle (the star of
// coils), goes in at slot j and comes back out at slot j + 1.
std::vector<WindingLayer> tooth_coil_layers(uint64_t s, uint32_t slot_count, uint32_t pole_count) {
    const uint64_t n = std::max<uint32_t>(slot_count, 1);
    // Adding n before subtracting 1 keeps the unsigned value from wrapping at slot 0: with 12
    // slots, slot 0 holds the return side of tooth 11.
    const uint64_t before = (s + n - 1) % n;  // the tooth ahead of slot s
    return {with_weight(angle_belt(s, slot_count, pole_count), 0.5),
            with_weight(reversed(angle_belt(before, slot_count, pole_count)), 0.5)};
}

// Polar angle of a point in [0, 2 pi).
double polar_angle(const std::array<double, 2>& c) {
    double theta = std::atan2(c[1], c[0]);
    return theta < 0.0 ? theta + kTwoPi : theta;
}

}  // namespace

uint64_t modeled_slot_count(uint32_t n_pole_pitches, uint32_t slot_count, uint32_t pole_count) {
    if (pole_count == 0) return 0;
    const uint64_t num = static_cast<uint64_t>(n_pole_pitches) * slot_count;  // < 2^64
    // Rounds up, so a slot cut by the sector edge counts as a whole one: 1 pole pitch of 9 slots
    // on 8 poles gives 9 / 8 = 1, remainder 1, hence 2 slots.
    return num / pole_count + (num % pole_count != 0 ? 1 : 0);
}

double mechanical_slot_pitch_rad(uint32_t slot_count, uint32_t pole_count) {
    const double p = static_cast<double>(pole_count);
    return kTwoPi / p / (static_cast<double>(slot_count) / p);
}

uint64_t modeled_slot_of_angle(double theta, double slot_pitch_rad, uint64_t modeled_slots) {
    // Slot 0 is centred on angle 0 and reaches half a pitch to both sides. With 3 modelled slots,
    // an angle of 2.6 pitches gives k = 3, which wraps to slot 0.
    const int64_t k = saturating_i64(std::floor(theta / slot_pitch_rad + 0.5));
    if (k >= 0) return static_cast<uint64_t>(k) % modeled_slots;
    // Euclidean remainder of a negative index.
    const uint64_t r = static_cast<uint64_t>(-(k + 1)) % modeled_slots;
    // Working from -(k + 1) avoids negating the smallest int64_t, which would overflow. For k = -4
    // and 3 slots, r = 3 % 3 = 0 and the result is slot 2.
    return modeled_slots - 1 - r;
}

bool anti_periodic_sector(uint32_t n_pole_pitches, uint32_t pole_count) {
    // The second test keeps a full model out even if its pole count is odd, since a closed circle
    // has no sector edges to couple.
    return n_pole_pitches % 2 == 1 && n_pole_pitches < pole_count;
}

SlotImage modeled_slot_image_of_angle(double theta, double slot_pitch_rad, uint64_t modeled_slots, bool anti_periodic) {
    // Must stay the same rounding as in modeled_slot_of_angle, or slot and sign could refer to
    // different k. On a one-pole sector of 3 slots, k = 3 gives one shift, so the image is slot 0
    // with sign -1; k = 2 gives no shift and sign +1.
    const int64_t k = saturating_i64(std::floor(theta / slot_pitch_rad + 0.5));
    // Sector spans from the modelled slot to slot k, |floor(k / modeled_slots)|
    // (only its parity counts).
    const uint64_t shifts =
        k >= 0 ? static_cast<uint64_t>(k) / modeled_slots : static_cast<uint64_t>(-(k + 1)) / modeled_slots + 1;
    const bool reversed = anti_periodic && shifts % 2 != 0;
    return SlotImage{modeled_slot_of_angle(theta, slot_pitch_rad, modeled_slots), reversed ? -1.0 : 1.0};
}

bool uses_six_step(const motor::MotorConfig& config) {
    // An absent solve_params or excitation_mode means sinusoidal currents. A true result also
    // guarantees that solve_params is set, which phase_currents_for_excitation relies on when it
    // dereferences it.
    return config.solve_params && config.solve_params->excitation_mode &&
           *config.solve_params->excitation_mode == "ideal_six_step_120";
}

PhaseCurrents phase_currents_for_excitation(const motor::MotorConfig& config, const Excitation& excitation) {
    const double i = excitation.amplitude_a;
    if (!uses_six_step(config)) {
        // The two constants are 120 and 240 degrees in radians. At 90 degrees the currents are i,
        // -i/2 and -i/2; the three sum to zero up to rounding.
        const double theta = excitation.current_angle_deg * std::numbers::pi / 180.0;
        return {i * std::sin(theta), i * std::sin(theta - 2.0943951023931953),
                i * std::sin(theta - 4.1887902047863905)};
    }
    // The integer halving is held to at least 1, so a pole count of 0 or 1 still gives a turning
    // electrical angle.
    const double pole_pairs = static_cast<double>(std::max<uint32_t>(config.rotor.pole_count / 2, 1));
    const double electrical_deg = excitation.rotor_angle_rad * kRadToDeg * pole_pairs;
    const auto& sp = *config.solve_params;
    const double advance = sp.commutation_advance_deg.value_or(0.0);
    const bool clockwise =
        sp.excitation_rotation_convention && *sp.excitation_rotation_convention == "clockwise_positive_ui";
    // The convention reverses the rotor angle but not the advance. At 90 electrical degrees
    // without advance, the forward case lands in sector 1, while the clockwise case gives -90,
    // wrapped to 270, sector 4.
    const double x = clockwise ? advance - electrical_deg : advance + electrical_deg;
    // fmod keeps the sign of x, so negative results are lifted by a full turn.
    double g = std::fmod(x, 360.0);
    if (g < 0.0) g += 360.0;
    // Angles within 1e-12 degrees of a sector edge belong to the sector that starts there.
    const double h = std::round(g / 60.0);
    // Without the snap, rounding noise just below an edge would select the previous row and switch
    // the wrong phases. A value just under 360 snaps to 360, and fmod then takes it to sector 0.
    if (std::fabs(g - 60.0 * h) <= 1e-12) {
        g = std::fmod(60.0 * h, 360.0);
        if (g < 0.0) g += 360.0;
    }
    // The clamp keeps the table index within 0 to 5; a NaN angle becomes sector 0.
    const uint64_t sector = std::min<uint64_t>(saturating_u64(std::floor(g / 60.0)), 5);
    const double(&row)[3] = clockwise ? kSixStepReverse[sector] : kSixStepForward[sector];
    return {i * row[0], i * row[1], i * row[2]};
}

PhaseCurrents source_phase_currents_for_excitation(const motor::MotorConfig& config, const Excitation& excitation) {
    PhaseCurrents c = phase_currents_for_excitation(config, excitation);
    if (uses_six_step(config) && config.winding.type == "concentrated" && config.winding.layers == 1) {
        // Scales the finished currents, so a 10 A plateau becomes 5 A and the idle phase stays at
        // zero.
        for (double& v : c) v *= 0.5;
    }
    return c;
}

motor::ConcentratedForm concentrated_form_of(const WindingLayout& winding) {
    // The type is tested first, so a form stored on a winding of another type has no effect.
    if (winding.type != "concentrated") return motor::ConcentratedForm::SlotBelts;
    if (winding.concentrated_form) return *winding.concentrated_form;
    return motor::concentrated_form(winding.slot_count, winding.pole_count, winding.layers);
}

std::vector<WindingLayer> slot_winding_layers(const WindingLayout& winding, uint64_t slot_index) {
    const std::string_view winding_type = winding.type;
    const uint32_t slot_count = winding.slot_count;
    const uint32_t pole_count = winding.pole_count;
    const uint32_t layers = winding.layers;
    const std::optional<uint32_t> coil_span = winding.coil_span;
    if (winding_type != "distributed") {
        // For types other than "concentrated" this yields SlotBelts, so they fall through to the
        // single angle belt.
        const motor::ConcentratedForm form = concentrated_form_of(winding);
        if (form == motor::ConcentratedForm::DoubleLayerTeeth)
            return tooth_coil_layers(slot_index, slot_count, pole_count);
        return {angle_belt(slot_index, slot_count, pole_count)};
    }
    if (!coil_span || layers < 2) return {integer_belt(slot_index, slot_count, pole_count)};
    const uint64_t p = std::max<uint64_t>(pole_count, 1);
    const uint64_t n = std::max<uint64_t>(slot_count, 1);
    // Integer division, held to at least 1 so that the pole pitch never becomes zero.
    const uint64_t q = std::max<uint64_t>(slot_count / (3 * p), 1);  // slots per pole and phase
    const uint64_t pole_pitch = 3 * q;
    // A full-pitch or longer coil gives no shift, and the comparison keeps the unsigned
    // subtraction from wrapping. With 36 slots, 4 poles and a span of 8, the pole pitch is 9 and
    // the shift 1: slot 2 carries A+ from its own belt and C- from slot 3.
    const uint64_t shift = *coil_span >= pole_pitch ? 0 : pole_pitch - *coil_span;
    return {with_weight(integer_belt(slot_index, slot_count, pole_count), 0.5),
            with_weight(integer_belt((slot_index + shift) % n, slot_count, pole_count), 0.5)};
}

bool two_layer_slots(const WindingLayout& winding) {
    // These conditions must match the branches of slot_winding_layers that return two layers. A
    // full-pitch coil counts too: its two layers share one belt but are still separate entries.
    if (winding.type == "distributed") return winding.coil_span.has_value() && winding.layers >= 2;
    return concentrated_form_of(winding) == motor::ConcentratedForm::DoubleLayerTeeth;
}

WindingLayout winding_layout(const motor::MotorConfig& config) {
    // The values are positional and must follow the field order of WindingLayout; several
    // neighbours are plain uint32_t, so a swap would still compile.
    WindingLayout w{config.winding.type,           config.stator.slot_count, config.rotor.pole_count,
                    config.winding.turns_per_coil, config.winding.layers,    config.winding.coil_span,
                    config.winding.parallel_paths};
    // Done last because the form is worked out from the type and counts set above.
    w.concentrated_form = concentrated_form_of(w);
    return w;
}

std::vector<double> compute_current_densities_from_phase_currents(const mesh::TriMesh& mesh,
                                                                  std::span<const std::array<double, 2>> centroids,
                                                                  const WindingLayout& winding,
                                                                  const PhaseCurrents& phase_currents,
                                                                  std::span<const double> slot_areas_mm2) {
    const uint32_t slot_count = winding.slot_count;
    const uint32_t pole_count = winding.pole_count;
    std::vector<double> density(mesh.triangles.size(), 0.0);
    if (std::fabs(phase_currents[0]) < 1e-12 && std::fabs(phase_currents[1]) < 1e-12 &&
        std::fabs(phase_currents[2]) < 1e-12) {
        return density;
    }
    const uint64_t modeled = modeled_slot_count(mesh.info.n_pole_pitches, slot_count, pole_count);
    // Past this point slot and pole counts are both nonzero, since either being zero makes the
    // modelled count zero; the pitch below is therefore finite.
    if (modeled == 0) return density;  // no modelled slot to carry the current
    const double alpha = mechanical_slot_pitch_rad(slot_count, pole_count);
    const uint64_t n = std::max<uint64_t>(slot_count, 1);
    const bool anti_periodic = anti_periodic_sector(mesh.info.n_pole_pitches, pole_count);
    WindingLayout w = winding;
    // Resolving the form here saves working it out again for every slot.
    w.concentrated_form = concentrated_form_of(winding);
    // Each of the parallel paths carries its share of the phase current.
    const double conductor_turns =
        static_cast<double>(w.turns_per_coil) / static_cast<double>(std::max<uint32_t>(w.parallel_paths, 1));
    // Signed ampere-turns of each modelled slot, worked out when the slot is first met.
    std::vector<double> slot_amp_turns(modeled, std::numeric_limits<double>::quiet_NaN());
    // Triangles beyond the shortest of these lists keep a density of 0.
    const size_t count = std::min({mesh.regions.size(), centroids.size(), density.size()});
    for (size_t e = 0; e < count; ++e) {
        if (mesh.regions[e] != mesh::Region::SlotWinding) continue;
        const SlotImage image = modeled_slot_image_of_angle(polar_angle(centroids[e]), alpha, modeled, anti_periodic);
        const uint64_t m = image.modeled;
        // NaN marks a slot not yet worked out; zero could not, because opposing layers may cancel
        // to a true zero.
        if (std::isnan(slot_amp_turns[m])) {
            double sum = 0.0;
            for (const WindingLayer& l : slot_winding_layers(w, m % n)) {
                const double v = l.weight * phase_currents[l.phase];
                sum += l.positive ? v : -v;
            }
            // The whole slot area carries turns_per_coil turns for each layer share.
            slot_amp_turns[m] = sum * conductor_turns;
        }
        // Converts mm^2 to m^2. A list shorter than the modelled slots repeats its last area for
        // the rest.
        const double area_m2 =
            slot_areas_mm2.empty() ? 1e-6 : slot_areas_mm2[std::min<uint64_t>(m, slot_areas_mm2.size() - 1)] * 1e-6;
        if (!(area_m2 > 1e-12)) continue;
        // The sign is applied per triangle, not stored with the slot, because both halves of a cut
        // slot share one entry. For example, 10 A in a single A+ layer with 50 turns and 2 paths
        // gives 250 ampere-turns, or 2.5e6 A/m^2 over 100 mm^2.
        density[e] = image.sign * slot_amp_turns[m] / area_m2;
    }
    return density;
}

SlotExcitationSummary compute_slot_excitation_summary_from_phase_currents(
    const mesh::TriMesh& mesh, std::span<const std::array<double, 2>> centroids, const WindingLayout& winding,
    double source_current_angle_deg, const PhaseCurrents& phase_currents, std::span<const double> current_densities) {
    const uint32_t slot_count = winding.slot_count;
    const uint32_t pole_count = winding.pole_count;
    const uint32_t turns_per_coil = winding.turns_per_coil;
    SlotExcitationSummary summary;
    summary.source_current_angle_deg = source_current_angle_deg;
    summary.phase_current_a = phase_currents;
    const uint64_t modeled = modeled_slot_count(mesh.info.n_pole_pitches, slot_count, pole_count);
    if (modeled == 0) return summary;
    const double alpha = mechanical_slot_pitch_rad(slot_count, pole_count);
    const uint64_t n = std::max<uint64_t>(slot_count, 1);
    const bool anti_periodic = anti_periodic_sector(mesh.info.n_pole_pitches, pole_count);
    WindingLayout w = winding;
    w.concentrated_form = concentrated_form_of(winding);

    struct SlotAccum {
        double area = 0.0;
        double amp_turns = 0.0;
        WindingLayer belt;
    };
    // Keyed by modelled slot (ascending); only slots that have triangles.
    std::map<uint64_t, SlotAccum> slots;
    const size_t count = std::min({mesh.regions.size(), centroids.size(), mesh.triangles.size()});
    for (size_t e = 0; e < count; ++e) {
        if (mesh.regions[e] != mesh::Region::SlotWinding) continue;
        const auto& tri = mesh.triangles[e];
        // Skips triangles that refer to nodes outside the mesh, before their coordinates are read.
        if (tri[0] >= mesh.nodes.size() || tri[1] >= mesh.nodes.size() || tri[2] >= mesh.nodes.size()) continue;
        const SlotImage image = modeled_slot_image_of_angle(polar_angle(centroids[e]), alpha, modeled, anti_periodic);
        const uint64_t m = image.modeled;
        const uint64_t s = m % n;
        const auto& p1 = mesh.nodes[tri[0]];
        const auto& p2 = mesh.nodes[tri[1]];
        const auto& p3 = mesh.nodes[tri[2]];
        // Half the absolute cross product, so the winding order of the nodes does not matter. No
        // unit factor is applied, so node coordinates are taken as metres.
        const double area = std::fabs((p2[0] - p1[0]) * (p3[1] - p1[1]) - (p3[0] - p1[0]) * (p2[1] - p1[1])) / 2.0;
        const double j = e < current_densities.size() ? current_densities[e] : 0.0;
        auto [it, first] = slots.try_emplace(m);
        // Only the first layer is kept, for the labels; in a two-layer slot the ampere-turns still
        // cover both layers.
        if (first) it->second.belt = slot_winding_layers(w, s).front();
        it->second.area += area;
        // Multiplying by the image sign again cancels the one in the density, so the far half of
        // slot 0 adds to the near half instead of cancelling it.
        it->second.amp_turns += image.sign * j * area;
    }
    static constexpr const char* kPhaseNames[3] = {"A", "B", "C"};
    for (const auto& [m, acc] : slots) {
        // Drops slots made of degenerate triangles, which would otherwise divide by zero below.
        if (!(acc.area > 1e-18)) continue;
        SlotExcitationContribution c;
        c.slot_index_modeled = m;
        c.slot_index_global = m % n;
        c.phase = kPhaseNames[acc.belt.phase];
        c.direction = acc.belt.positive ? "in" : "out";
        c.center_angle_mech_deg = static_cast<double>(m) * alpha * kRadToDeg;
        c.slot_area_m2 = acc.area;
        c.effective_current_density_a_per_m2 = acc.amp_turns / acc.area;
        c.integrated_amp_turns_a = acc.amp_turns;
        // This is the current per turn after any split into parallel paths: 250 ampere-turns over
        // 50 turns give 5 A, while phase_current_a still shows the full 10 A handed in.
        c.slot_current_a = acc.amp_turns / static_cast<double>(turns_per_coil);
        c.phase_current_a = phase_currents[acc.belt.phase];
        c.turns_per_coil = turns_per_coil;
        summary.contributions.push_back(std::move(c));
    }
    return summary;
}

}  // namespace strovane::sources
