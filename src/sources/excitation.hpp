#pragma once
// Winding excitation of a motor: the three phase currents at a rotor angle
// (sinusoidal or ideal 120-degree six-step), the phase belts of every slot,
// the current density of every slot-winding triangle and one excitation
// record per modelled slot. All functions are pure.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/types.hpp"
#include "motor/config.hpp"
#include "motor/winding.hpp"

namespace strovane::sources {

// [i_a, i_b, i_c] in amperes; phase index 0 = A, 1 = B, 2 = C.
using PhaseCurrents = std::array<double, 3>;

// The rotor position and the stator currents of one solve. Built by member
// name ({.rotor_angle_rad = ..., .current_angle_deg = ..., .amplitude_a = ...})
// and passed whole, so that amperes and degrees cannot trade places.
struct Excitation {
    double rotor_angle_rad = 0.0;    // mechanical
    double current_angle_deg = 0.0;  // electrical angle of the phase currents
    double amplitude_a = 0.0;        // peak phase current
};

// One coil side in a slot: its phase, its direction and its share of the slot.
struct WindingLayer {
    size_t phase = 0;      // 0 = A, 1 = B, 2 = C
    bool positive = true;  // "in" for a positive belt
    double weight = 1.0;   // 1.0 for one layer, 0.5 each for two
};

struct SlotExcitationContribution {
    uint64_t slot_index_modeled = 0;
    uint64_t slot_index_global = 0;
    std::string phase;      // "A", "B" or "C"
    std::string direction;  // "in" or "out"
    double center_angle_mech_deg = 0.0;
    double slot_area_m2 = 0.0;
    double effective_current_density_a_per_m2 = 0.0;
    double integrated_amp_turns_a = 0.0;
    double slot_current_a = 0.0;
    double phase_current_a = 0.0;
    uint32_t turns_per_coil = 0;
};

struct SlotExcitationSummary {
    std::vector<SlotExcitationContribution> contributions;  // ascending slot_index_modeled
    double source_current_angle_deg = 0.0;
    PhaseCurrents phase_current_a{};
};

// Number of slots a mesh of n_pole_pitches pole pitches models:
// ceil(n_pole_pitches * slot_count / pole_count), in exact integer arithmetic
// so that a full-machine model always gets exactly slot_count slots (a
// floating-point quotient such as 14 * (29 / 14) would round up to 30). Every
// user of the modelled slot count (current densities, slot excitation, the
// solve context's slot areas) calls this one function. 0 when pole_count is 0.
uint64_t modeled_slot_count(uint32_t n_pole_pitches, uint32_t slot_count, uint32_t pole_count);

// Mechanical slot pitch 2 pi / p / (N / p) in radians (that is 2 pi / N).
double mechanical_slot_pitch_rad(uint32_t slot_count, uint32_t pole_count);

// Modelled slot of a polar angle theta in [0, 2 pi): the nearest slot centre
// floor(theta / pitch + 0.5) reduced modulo modeled_slots. modeled_slots > 0.
uint64_t modeled_slot_of_angle(double theta, double slot_pitch_rad, uint64_t modeled_slots);

// A slot (or the half of one) of a sector model as the image of a modelled
// slot: the slot k = floor(theta / pitch + 0.5) is the modelled slot
// k mod modeled_slots shifted by floor(k / modeled_slots) sector spans, and
// each shift of an odd number of pole pitches reverses the field and the
// winding (the anti-periodic coupling of the sector edges). So the half slot
// at the far edge of an anti-periodic sector carries minus the current of
// modelled slot 0 and links its flux with the opposite sign.
struct SlotImage {
    uint64_t modeled = 0;  // modelled slot
    double sign = 1.0;     // +1, or -1 for an image across an odd number of pole pitches
};

// True for a sector of an odd number of pole pitches (below the pole
// count), a single pole pitch included: its edges are coupled
// anti-periodically.
bool anti_periodic_sector(uint32_t n_pole_pitches, uint32_t pole_count);

// The image of the nearest slot centre to polar angle theta in [0, 2 pi)
// among modeled_slots slots (> 0). The sign is -1 only for an odd number of
// sector spans on an anti-periodic sector, else +1 (full models, periodic
// sectors).
SlotImage modeled_slot_image_of_angle(double theta, double slot_pitch_rad, uint64_t modeled_slots, bool anti_periodic);

// True when the configuration asks for ideal six-step excitation
// (solve_params.excitation_mode exactly "ideal_six_step_120").
bool uses_six_step(const motor::MotorConfig& config);

// Phase currents of an excitation. Sinusoidal currents ignore the rotor
// angle; six-step currents ignore the current angle and carry the amplitude
// as the plateau of the two conducting phases.
PhaseCurrents phase_currents_for_excitation(const motor::MotorConfig& config, const Excitation& excitation);

// The same currents times the source factor: 0.5 for six-step with a
// single-layer "concentrated" winding (each coil side conducts half the
// plateau), else 1.
PhaseCurrents source_phase_currents_for_excitation(const motor::MotorConfig& config, const Excitation& excitation);

// The winding as the current-density synthesis and the flux-linkage sums
// read it, by name, so that slot and pole counts cannot trade places.
// Each of the parallel paths carries 1 / parallel_paths of the phase current
// and links 1 / parallel_paths of the phase's turns: the slot currents and the
// phase linkages are both divided by it, so that torque and linkages describe
// one machine for every path count.
struct WindingLayout {
    std::string_view type;  // "distributed", "concentrated", ...
    uint32_t slot_count = 0;
    uint32_t pole_count = 0;
    uint32_t turns_per_coil = 0;
    uint32_t layers = 1;
    std::optional<uint32_t> coil_span{};
    uint32_t parallel_paths = 1;
    // The pattern of a "concentrated" winding, worked out once from the
    // counts; worked out on each use when empty.
    std::optional<motor::ConcentratedForm> concentrated_form{};
};

// The winding of a motor configuration (the type text stays owned by it).
WindingLayout winding_layout(const motor::MotorConfig& config);

// The pattern a winding is built with: motor::concentrated_form of its counts
// for "concentrated" (the stored one when given), SlotBelts for every other type.
motor::ConcentratedForm concentrated_form_of(const WindingLayout& winding);

// Winding layers of global slot slot_index, belts A+, C-, B+, A-, C+, B- over
// consecutive 60-degree electrical sectors. "distributed": the integer belt
// rule, with a second layer shifted by the short-pitching (pole pitch less
// coil span) when coil_span is given and layers >= 2. "concentrated": the
// electrical-angle belt rule, one layer, where it closes every phase; else
// tooth coils (tooth j between slots j and j + 1, its coil in at slot j and
// out at slot j + 1, phase and sign from the angle belt of j): on every tooth
// two layers of weight 0.5 (the coil of tooth s, then the return of the coil
// of tooth s - 1). Any other type: the
// electrical-angle belt rule, one layer.
// The turns and parallel paths of the winding are not read.
std::vector<WindingLayer> slot_winding_layers(const WindingLayout& winding, uint64_t slot_index);

// True when every slot holds two coil sides of half the slot each (a
// short-pitched distributed winding, a double-layer tooth-coil winding).
bool two_layer_slots(const WindingLayout& winding);

// Current density (A/m^2) of every triangle: each SlotWinding triangle gets
// its modelled slot's signed ampere-turns (layer weight x phase current x
// turns per coil / parallel paths) times the sign of its slot image over the slot area
// slot_areas_mm2[min(m, len - 1)] (1 mm^2 when the list is empty); every
// other triangle, and every triangle when all three currents are below
// 1e-12 A, gets 0.
std::vector<double> compute_current_densities_from_phase_currents(const mesh::TriMesh& mesh,
                                                                  std::span<const std::array<double, 2>> centroids,
                                                                  const WindingLayout& winding,
                                                                  const PhaseCurrents& phase_currents,
                                                                  std::span<const double> slot_areas_mm2);

// One record per modelled slot that has SlotWinding triangles of positive
// total area: summed area, ampere-turns sum(s J A) taken in the modelled
// slot's own frame (s the sign of each triangle's slot image, so that the
// two halves of a slot cut by the sector edges add up to the whole slot,
// and a half carrying the wrong sign shows as missing ampere-turns), their
// ratio, the slot current, and the belt of the slot's first layer.
// current_densities may be
// shorter than the triangles (missing values count as 0).
SlotExcitationSummary compute_slot_excitation_summary_from_phase_currents(
    const mesh::TriMesh& mesh, std::span<const std::array<double, 2>> centroids, const WindingLayout& winding,
    double source_current_angle_deg, const PhaseCurrents& phase_currents, std::span<const double> current_densities);

}  // namespace strovane::sources
