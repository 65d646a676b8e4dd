#include "sources/excitation.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace strovane::sources {
namespace {

constexpr double kPi = std::numbers::pi;
using mesh::Region;

motor::MotorConfig machine(uint32_t poles, const std::string& winding_type = "distributed", uint32_t layers = 1) {
    motor::MotorConfig c;
    c.topology = "spm";
    c.stator.slot_count = 12;
    c.rotor.pole_count = poles;
    c.winding = {winding_type, 10, layers, 1, std::nullopt};
    return c;
}

motor::MotorConfig six_step(uint32_t poles, std::optional<double> advance = std::nullopt,
                            std::optional<std::string> convention = std::nullopt) {
    motor::MotorConfig c = machine(poles);
    c.solve_params.emplace();
    c.solve_params->excitation_mode = "ideal_six_step_120";
    c.solve_params->commutation_advance_deg = advance;
    c.solve_params->excitation_rotation_convention = convention;
    return c;
}

double deg_to_rad(double d) { return d * kPi / 180.0; }

TEST(PhaseCurrents, SinusoidalFromTheCurrentAngleOnly) {
    motor::MotorConfig c = machine(4);
    for (double rotor : {0.0, 0.7}) {
        PhaseCurrents i = phase_currents_for_excitation(
            c, {.rotor_angle_rad = rotor, .current_angle_deg = 90.0, .amplitude_a = 10.0});
        EXPECT_NEAR(i[0], 10.0, 1e-12);
        EXPECT_NEAR(i[1], -5.0, 1e-12);
        EXPECT_NEAR(i[2], -5.0, 1e-12);
    }
    // An excitation_mode in another letter case is not six-step.
    c.solve_params.emplace();
    c.solve_params->excitation_mode = "Ideal_Six_Step_120";
    PhaseCurrents i =
        phase_currents_for_excitation(c, {.rotor_angle_rad = 0.0, .current_angle_deg = 0.0, .amplitude_a = 10.0});
    EXPECT_NEAR(i[0], 0.0, 1e-12);
    EXPECT_NEAR(i[1], -10.0 * std::sin(2 * kPi / 3), 1e-12);
}

TEST(PhaseCurrents, IdealSixStepSectors) {
    struct Case {
        motor::MotorConfig config;
        double rotor_mech_deg;
        PhaseCurrents expected;  // in units of the plateau current
    };
    const Case cases[] = {
        {six_step(4), 0.0, {-1, 0, 1}},                     // sector 0
        {six_step(4), 15.0, {-1, 0, 1}},                    // 30 electrical: still sector 0
        {six_step(4), 30.0, {0, -1, 1}},                    // 60 electrical: sector 1
        {six_step(4), 60.0, {1, -1, 0}},                    // sector 2
        {six_step(4), 100.0, {1, 0, -1}},                   // 200 electrical: sector 3
        {six_step(4), 130.0, {0, 1, -1}},                   // 260: sector 4
        {six_step(4), 170.0, {-1, 1, 0}},                   // 340: sector 5
        {six_step(4, 59.9999999999999), 0.0, {0, -1, 1}},   // snapped to 60
        {six_step(4, 359.9999999999999), 0.0, {-1, 0, 1}},  // snapped to 0
        {six_step(4, -30.0), 0.0, {-1, 1, 0}},              // 330: sector 5
        {six_step(4, std::nullopt, "clockwise_positive_ui"), 0.0, {1, -1, 0}},
        {six_step(4, std::nullopt, "clockwise_positive_ui"), 15.0, {1, 0, -1}},  // -30 = 330: reverse row 5
        {six_step(4, std::nullopt, "clockwise_positive_ui"), 45.0, {0, 1, -1}},  // -90 = 270: reverse row 4
        {six_step(4, std::nullopt, "Clockwise_Positive_UI"), 15.0, {-1, 0, 1}},  // not the reverse convention
        {six_step(1), 60.0, {0, -1, 1}},                                         // one pole counts as one pole pair
        {six_step(2), 60.0, {0, -1, 1}},
    };
    for (const auto& c : cases) {
        const Excitation e{
            .rotor_angle_rad = deg_to_rad(c.rotor_mech_deg), .current_angle_deg = 123.0, .amplitude_a = 20.0};
        PhaseCurrents i = phase_currents_for_excitation(c.config, e);
        for (size_t p = 0; p < 3; ++p) {
            EXPECT_EQ(i[p], 20.0 * c.expected[p]) << "rotor " << c.rotor_mech_deg << " phase " << p;
        }
    }
}

TEST(PhaseCurrents, SourceFactorHalvesSingleLayerConcentratedSixStep) {
    struct Case {
        bool six;
        const char* type;
        uint32_t layers;
        double factor;
    };
    const Case cases[] = {
        {true, "concentrated", 1, 0.5}, {true, "concentrated", 2, 1.0},  {true, "distributed", 1, 1.0},
        {true, "Concentrated", 1, 1.0}, {false, "concentrated", 1, 1.0},
    };
    for (const auto& c : cases) {
        motor::MotorConfig cfg = c.six ? six_step(4) : machine(4);
        cfg.winding.type = c.type;
        cfg.winding.layers = c.layers;
        const Excitation e{.rotor_angle_rad = 0.0, .current_angle_deg = 30.0, .amplitude_a = 8.0};
        PhaseCurrents plain = phase_currents_for_excitation(cfg, e);
        PhaseCurrents source = source_phase_currents_for_excitation(cfg, e);
        for (size_t p = 0; p < 3; ++p) EXPECT_EQ(source[p], plain[p] * c.factor) << c.type << " " << c.layers;
    }
}

std::string belt_text(const std::vector<WindingLayer>& layers) {
    std::string out;
    for (const auto& l : layers) {
        if (!out.empty()) out += " ";
        out += "ABC"[l.phase];
        out += l.positive ? "+" : "-";
        if (l.weight != 1.0) out += "/2";
    }
    return out;
}

TEST(WindingLayers, BeltsOfDistributedAndConcentratedWindings) {
    const char* seq[6] = {"A+", "C-", "B+", "A-", "C+", "B-"};
    const WindingLayout one_layer[] = {
        {.type = "distributed", .slot_count = 12, .pole_count = 4, .layers = 1},
        {.type = "concentrated", .slot_count = 12, .pole_count = 4, .layers = 1},
        {.type = "distributed", .slot_count = 12, .pole_count = 4, .layers = 1, .coil_span = 3},
    };
    for (uint64_t s = 0; s < 12; ++s) {
        for (const auto& w : one_layer) EXPECT_EQ(belt_text(slot_winding_layers(w, s)), seq[s % 6]) << w.type << s;
    }
    struct Case {
        const char* type;
        uint64_t slot;
        uint32_t slots, poles, layers;
        std::optional<uint32_t> span;
        const char* belts;
    };
    const Case cases[] = {
        // 24 slots, 4 poles, span 5: q = 2, pole pitch 6, shift 1.
        {"distributed", 0, 24, 4, 2, 5, "A+/2 A+/2"},
        {"distributed", 1, 24, 4, 2, 5, "A+/2 C-/2"},
        {"distributed", 23, 24, 4, 2, 5, "B-/2 A+/2"},  // the shifted slot wraps to slot 0
        {"distributed", 1, 24, 4, 2, 7, "A+/2 A+/2"},   // span beyond the pole pitch: no shift
        {"distributed", 1, 24, 4, 2, std::nullopt, "A+"},
        {"distributed", 1, 24, 4, 1, 5, "A+"},
        // q = 0 is lifted to 1 (pole pitch 3 slots).
        {"distributed", 0, 6, 4, 2, 1, "A+/2 C+/2"},  // shift 3 - 1 = 2
        // The electrical-angle rule in its floating-point order: 22 * (720 / 33)
        // is 479.99999999999994, just inside sector 1.
        {"concentrated", 22, 33, 4, 1, std::nullopt, "C-"},
        {"other", 7, 12, 10, 2, 3, "B-"},  // 7 * 150 = 1050 degrees = 330: sector 5, one layer
    };
    for (const auto& c : cases) {
        const WindingLayout w{
            .type = c.type, .slot_count = c.slots, .pole_count = c.poles, .layers = c.layers, .coil_span = c.span};
        EXPECT_EQ(belt_text(slot_winding_layers(w, c.slot)), c.belts)
            << c.type << " slot " << c.slot << " of " << c.slots << "/" << c.poles;
    }
}

// Every concentrated winding closes: over the machine's slots each phase has
// as much "in" as "out", every slot is full, and the three phases' slot-side
// phasors (electrical angle of the slot) are equally strong. The slot belts
// are kept where they close; where a phase keeps an unpaired side (an odd
// slot count per phase) the winding is made of tooth coils.
TEST(WindingLayers, ConcentratedWindingsCloseEveryPhase) {
    using motor::ConcentratedForm;
    struct Case {
        uint32_t slots, poles, layers;
        ConcentratedForm form;
        double winding_factor;  // |phasor sum| over the phase's summed side weights
    };
    const Case cases[] = {
        {12, 10, 1, ConcentratedForm::SlotBelts, 0.9659258},
        {12, 10, 2, ConcentratedForm::SlotBelts, 0.9659258},
        {12, 14, 1, ConcentratedForm::SlotBelts, 0.9659258},
        {24, 20, 2, ConcentratedForm::SlotBelts, 0.9659258},
        {12, 4, 1, ConcentratedForm::SlotBelts, 1.0},
        {36, 6, 1, ConcentratedForm::SlotBelts, 0.9659258},
        {9, 10, 2, ConcentratedForm::DoubleLayerTeeth, 0.9452136},
        {9, 8, 2, ConcentratedForm::DoubleLayerTeeth, 0.9452136},
        {15, 10, 2, ConcentratedForm::DoubleLayerTeeth, 0.8660254},
        {15, 14, 2, ConcentratedForm::DoubleLayerTeeth, 0.9514364},
        {21, 20, 2, ConcentratedForm::DoubleLayerTeeth, 0.9531480},
        {3, 2, 2, ConcentratedForm::DoubleLayerTeeth, 0.8660254},
    };
    for (const auto& k : cases) {
        const WindingLayout w{.type = "concentrated", .slot_count = k.slots, .pole_count = k.poles, .layers = k.layers};
        const std::string name =
            std::to_string(k.poles) + "p" + std::to_string(k.slots) + "s layers " + std::to_string(k.layers);
        EXPECT_EQ(concentrated_form_of(w), k.form) << name;
        EXPECT_EQ(two_layer_slots(w), k.form == ConcentratedForm::DoubleLayerTeeth) << name;
        std::array<double, 3> sides{}, weight{}, re{}, im{};
        for (uint64_t s = 0; s < k.slots; ++s) {
            const double angle = static_cast<double>(s) * k.poles * kPi / k.slots;
            double fill = 0.0;
            for (const WindingLayer& l : slot_winding_layers(w, s)) {
                const double sw = l.positive ? l.weight : -l.weight;
                sides[l.phase] += sw;
                weight[l.phase] += l.weight;
                re[l.phase] += sw * std::cos(angle);
                im[l.phase] += sw * std::sin(angle);
                fill += l.weight;
            }
            EXPECT_DOUBLE_EQ(fill, 1.0) << name << " slot " << s;
        }
        for (size_t ph = 0; ph < 3; ++ph) {
            EXPECT_EQ(sides[ph], 0.0) << name << " phase "
                                      << "ABC"[ph];
            EXPECT_DOUBLE_EQ(weight[ph], k.slots / 3.0) << name << " phase "
                                                        << "ABC"[ph];
            EXPECT_NEAR(std::hypot(re[ph], im[ph]) / weight[ph], k.winding_factor, 1e-7) << name << " phase "
                                                                                         << "ABC"[ph];
        }
    }
}

// The slot-by-slot patterns: 10 poles 9 slots as a double-layer tooth-coil
// winding (slots 0, 3 and 6 hold two phases); 10 poles 12 slots and 8 poles
// 12 slots (each phase's sides pair up) kept on the slot belts with either
// layer count.
TEST(WindingLayers, ToothCoilLayoutsSlotBySlot) {
    struct Case {
        uint32_t slots, poles, layers;
        std::vector<std::string> belts;
    };
    const Case cases[] = {
        {9,
         10,
         2,
         {"A+/2 B-/2", "A-/2 A-/2", "A+/2 A+/2", "C+/2 A-/2", "C-/2 C-/2", "C+/2 C+/2", "B+/2 C-/2", "B-/2 B-/2",
          "B+/2 B+/2"}},
        {12, 8, 1, {"A+", "B+", "C+", "A+", "B+", "C+", "A+", "B+", "C+", "A+", "B+", "C+"}},
        {12, 8, 2, {"A+", "B+", "C+", "A+", "B+", "C+", "A+", "B+", "C+", "A+", "B+", "C+"}},
        {12, 10, 1, {"A+", "B+", "B-", "C-", "C+", "A+", "A-", "B-", "B+", "C+", "C-", "A-"}},
        {12, 10, 2, {"A+", "B+", "B-", "C-", "C+", "A+", "A-", "B-", "B+", "C+", "C-", "A-"}},
    };
    for (const auto& k : cases) {
        const WindingLayout w{.type = "concentrated", .slot_count = k.slots, .pole_count = k.poles, .layers = k.layers};
        for (uint64_t s = 0; s < k.slots; ++s)
            EXPECT_EQ(belt_text(slot_winding_layers(w, s)), k.belts[s])
                << k.poles << "p" << k.slots << "s layers " << k.layers << " slot " << s;
    }
    // A stored pattern is used as given; another type keeps the slot belts.
    const WindingLayout stored{.type = "concentrated",
                               .slot_count = 9,
                               .pole_count = 10,
                               .layers = 2,
                               .concentrated_form = motor::ConcentratedForm::SlotBelts};
    EXPECT_EQ(belt_text(slot_winding_layers(stored, 1)), "A-");
    EXPECT_EQ(belt_text(slot_winding_layers({.type = "tooth", .slot_count = 9, .pole_count = 10, .layers = 2}, 0)),
              "A+");
}

TEST(ModeledSlots, IntegerCeilingMatchesABruteForceCount) {
    // Counting modelled slots one by one: the smallest M with M * p >= n * N.
    for (uint32_t poles = 1; poles <= 40; ++poles) {
        for (uint32_t slots = 1; slots <= 72; ++slots) {
            for (uint32_t pitches = 0; pitches <= poles; ++pitches) {
                uint64_t m = 0;
                while (m * poles < static_cast<uint64_t>(pitches) * slots) ++m;
                ASSERT_EQ(modeled_slot_count(pitches, slots, poles), m) << pitches << " x " << slots << "/" << poles;
            }
            // A full-machine model has exactly the stator's slots.
            ASSERT_EQ(modeled_slot_count(poles, slots, poles), slots);
        }
    }
    EXPECT_EQ(modeled_slot_count(28, 29, 28), 29u);
    EXPECT_EQ(modeled_slot_count(22, 25, 22), 25u);
    EXPECT_EQ(modeled_slot_count(2, 24, 8), 6u);
    EXPECT_EQ(modeled_slot_count(4294967295u, 4294967295u, 1), 18446744065119617025ull);
    EXPECT_EQ(modeled_slot_count(4, 12, 0), 0u);
    EXPECT_NEAR(mechanical_slot_pitch_rad(12, 4), kPi / 6, 1e-15);
}

// A small triangle of `mesh` whose centroid lies on the ray at angle_rad, radius ~r.
void add_triangle(mesh::TriMesh& m, std::vector<std::array<double, 2>>& centroids, double angle_rad, Region region,
                  double r = 0.02) {
    const double d = 0.01;
    const std::array<mesh::Point, 3> pts = {
        mesh::Point{r * std::cos(angle_rad - d), r * std::sin(angle_rad - d)},
        mesh::Point{r * std::cos(angle_rad + d), r * std::sin(angle_rad + d)},
        mesh::Point{1.1 * r * std::cos(angle_rad), 1.1 * r * std::sin(angle_rad)},
    };
    const uint64_t base = m.nodes.size();
    for (const auto& p : pts) m.nodes.push_back(p);
    m.triangles.push_back({base, base + 1, base + 2});
    m.regions.push_back(region);
    centroids.push_back({(pts[0][0] + pts[1][0] + pts[2][0]) / 3.0, (pts[0][1] + pts[1][1] + pts[2][1]) / 3.0});
}

double triangle_area(const mesh::TriMesh& m, size_t t) {
    const auto& a = m.nodes[m.triangles[t][0]];
    const auto& b = m.nodes[m.triangles[t][1]];
    const auto& c = m.nodes[m.triangles[t][2]];
    return std::fabs((b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1])) / 2.0;
}

TEST(CurrentDensities, SlotLookupAreaAndSign) {
    // 24 slots, 8 poles, 2 of 8 pole pitches: 6 modelled slots of 15 degrees.
    mesh::TriMesh m;
    m.info.n_pole_pitches = 2;
    std::vector<std::array<double, 2>> c;
    const double pitch = 2 * kPi / 24;
    add_triangle(m, c, 7 * pitch, Region::SlotWinding);         // nearest slot 7 -> modelled 1, global 1 (C-)
    add_triangle(m, c, 10 * pitch, Region::SlotWinding);        // modelled 4 (C+)
    add_triangle(m, c, -deg_to_rad(1.0), Region::SlotWinding);  // 359 deg: slot 24 -> modelled 0 (A+)
    add_triangle(m, c, 7 * pitch, Region::StatorTooth);
    const PhaseCurrents i = {1.0, 2.0, 3.0};
    const std::vector<double> areas_mm2 = {100.0, 200.0, 300.0};
    auto j = compute_current_densities_from_phase_currents(
        m, c, {.type = "distributed", .slot_count = 24, .pole_count = 8, .turns_per_coil = 10, .layers = 1}, i,
        areas_mm2);
    ASSERT_EQ(j.size(), 4u);
    EXPECT_DOUBLE_EQ(j[0], -3.0 * 10 / 200e-6);
    EXPECT_DOUBLE_EQ(j[1], 3.0 * 10 / 300e-6);  // area entry clamped to the last
    EXPECT_DOUBLE_EQ(j[2], 1.0 * 10 / 100e-6);
    EXPECT_EQ(j[3], 0.0);

    // Without slot areas every slot counts as 1 mm^2; a zero area carries no current.
    auto unit = compute_current_densities_from_phase_currents(
        m, c, {.type = "distributed", .slot_count = 24, .pole_count = 8, .turns_per_coil = 10, .layers = 1}, i, {});
    EXPECT_DOUBLE_EQ(unit[2], 1.0 * 10 / 1e-6);
    const std::vector<double> zero_area = {0.0, 200.0, 300.0};
    auto z = compute_current_densities_from_phase_currents(
        m, c, {.type = "distributed", .slot_count = 24, .pole_count = 8, .turns_per_coil = 10, .layers = 1}, i,
        zero_area);
    EXPECT_EQ(z[2], 0.0);
    EXPECT_NE(z[0], 0.0);

    // Phase currents all below 1e-12 A: no current anywhere.
    const PhaseCurrents tiny = {1e-13, -1e-13, 0.0};
    for (double v : compute_current_densities_from_phase_currents(
             m, c, {.type = "distributed", .slot_count = 24, .pole_count = 8, .turns_per_coil = 10, .layers = 1}, tiny,
             areas_mm2)) {
        EXPECT_EQ(v, 0.0);
    }
}

TEST(CurrentDensities, TwoLayerSlotsShareTheirTurns) {
    // 24 slots, 4 poles, two layers, span 5: slot 1 carries A+ and C- halves.
    mesh::TriMesh m;
    m.info.n_pole_pitches = 4;
    std::vector<std::array<double, 2>> c;
    add_triangle(m, c, 2 * kPi / 24, Region::SlotWinding);
    const PhaseCurrents i = {4.0, -1.0, -3.0};
    const std::vector<double> areas = {50.0};
    auto j = compute_current_densities_from_phase_currents(
        m, c,
        {.type = "distributed", .slot_count = 24, .pole_count = 4, .turns_per_coil = 12, .layers = 2, .coil_span = 5},
        i, areas);
    EXPECT_DOUBLE_EQ(j[0], (0.5 * 4.0 + 0.5 * 3.0) * 12 / 50e-6);
}

// Each of a parallel paths carries 1/a of the phase current: the slot
// ampere-turns, the densities and the slot (conductor) current divide by a,
// the phase current and the turns per coil stay. A double-layer tooth-coil
// slot (10 poles 9 slots, slot 0: A+ and the return of B) records the belt of
// its first layer and the ampere-turns of both.
TEST(CurrentDensities, ParallelPathsShareThePhaseCurrent) {
    mesh::TriMesh m;
    m.info.n_pole_pitches = 10;
    std::vector<std::array<double, 2>> c;
    for (int s = 0; s < 9; ++s) add_triangle(m, c, s * 2 * kPi / 9, Region::SlotWinding);
    const std::vector<double> areas_mm2 = {triangle_area(m, 0) * 1e6};
    const PhaseCurrents i = {6.0, -2.0, -4.0};
    for (uint32_t paths : {1u, 2u, 3u}) {
        const WindingLayout w{.type = "concentrated",
                              .slot_count = 9,
                              .pole_count = 10,
                              .turns_per_coil = 12,
                              .layers = 2,
                              .parallel_paths = paths};
        const auto j = compute_current_densities_from_phase_currents(m, c, w, i, areas_mm2);
        const auto summary = compute_slot_excitation_summary_from_phase_currents(m, c, w, 0.0, i, j);
        ASSERT_EQ(summary.contributions.size(), 9u);
        const SlotExcitationContribution& r0 = summary.contributions[0];
        EXPECT_EQ(r0.phase, "A");
        EXPECT_EQ(r0.direction, "in");
        EXPECT_EQ(r0.phase_current_a, 6.0);
        EXPECT_EQ(r0.turns_per_coil, 12u);
        const double a = paths;
        EXPECT_NEAR(r0.integrated_amp_turns_a, 0.5 * (6.0 + 2.0) * 12 / a, 1e-9) << paths;
        EXPECT_NEAR(r0.slot_current_a, 0.5 * (6.0 + 2.0) / a, 1e-12) << paths;
        // Slot 1 holds two returns of A.
        EXPECT_EQ(summary.contributions[1].direction, "out");
        EXPECT_NEAR(summary.contributions[1].integrated_amp_turns_a, -6.0 * 12 / a, 1e-9) << paths;
        // The machine's ampere-turns sum to zero.
        double total = 0.0;
        for (const auto& r : summary.contributions) total += r.integrated_amp_turns_a;
        EXPECT_NEAR(total, 0.0, 1e-9) << paths;
    }
}

TEST(SlotExcitationSummary, FullMachineRecordsHandChecked) {
    // 12 slots, 4 poles, full model; one winding triangle per slot plus one air triangle.
    mesh::TriMesh m;
    m.info.n_pole_pitches = 4;
    std::vector<std::array<double, 2>> c;
    for (int s = 0; s < 12; ++s) add_triangle(m, c, s * 2 * kPi / 12, Region::SlotWinding);
    add_triangle(m, c, 0.3, Region::Airgap);
    const double area_m2 = triangle_area(m, 0);
    // Slot areas equal to the meshed areas: each slot then carries turns x its belt current.
    const std::vector<double> areas_mm2 = {area_m2 * 1e6};
    const PhaseCurrents i = {10.0, -4.0, -6.0};
    const uint32_t turns = 20;
    auto j = compute_current_densities_from_phase_currents(
        m, c, {.type = "distributed", .slot_count = 12, .pole_count = 4, .turns_per_coil = turns, .layers = 1}, i,
        areas_mm2);
    auto summary = compute_slot_excitation_summary_from_phase_currents(
        m, c, {.type = "distributed", .slot_count = 12, .pole_count = 4, .turns_per_coil = turns}, -90.0, i, j);
    EXPECT_EQ(summary.source_current_angle_deg, -90.0);
    EXPECT_EQ(summary.phase_current_a, i);
    ASSERT_EQ(summary.contributions.size(), 12u);
    const char* phase[6] = {"A", "C", "B", "A", "C", "B"};
    const char* dir[6] = {"in", "out", "in", "out", "in", "out"};
    const double belt_current[6] = {10.0, 6.0, -4.0, -10.0, -6.0, 4.0};  // signed current of the belt
    for (size_t s = 0; s < 12; ++s) {
        const SlotExcitationContribution& r = summary.contributions[s];
        EXPECT_EQ(r.slot_index_modeled, s);
        EXPECT_EQ(r.slot_index_global, s);
        EXPECT_EQ(r.phase, phase[s % 6]);
        EXPECT_EQ(r.direction, dir[s % 6]);
        EXPECT_NEAR(r.center_angle_mech_deg, 30.0 * static_cast<double>(s), 1e-12);
        EXPECT_NEAR(r.slot_area_m2, area_m2, 1e-12 * area_m2);
        EXPECT_NEAR(r.slot_current_a, belt_current[s % 6], 1e-9);
        EXPECT_NEAR(r.integrated_amp_turns_a, belt_current[s % 6] * turns, 1e-8);
        EXPECT_DOUBLE_EQ(r.effective_current_density_a_per_m2, r.integrated_amp_turns_a / r.slot_area_m2);
        EXPECT_EQ(r.phase_current_a, i[std::string("ABC").find(phase[s % 6])]);
        EXPECT_EQ(r.turns_per_coil, turns);
    }
}

TEST(SlotExcitationSummary, FullMachineWithFractionalSlotRatioKeepsSlotZeroWhole) {
    // 29 slots, 28 poles, all 28 pole pitches: 29 modelled slots. A triangle
    // just below 360 degrees belongs to slot 0, not to a thirtieth slot.
    mesh::TriMesh m;
    m.info.n_pole_pitches = 28;
    std::vector<std::array<double, 2>> c;
    for (int s = 0; s < 29; ++s) add_triangle(m, c, s * 2 * kPi / 29, Region::SlotWinding, 0.05);
    add_triangle(m, c, 2 * kPi - 0.001, Region::SlotWinding, 0.05);
    const std::vector<double> j(m.triangles.size(), 1e6);
    auto summary = compute_slot_excitation_summary_from_phase_currents(
        m, c, {.type = "concentrated", .slot_count = 29, .pole_count = 28, .turns_per_coil = 5}, 0.0, {1.0, 2.0, 3.0},
        j);
    ASSERT_EQ(summary.contributions.size(), 29u);
    EXPECT_EQ(summary.contributions.back().slot_index_modeled, 28u);
    EXPECT_NEAR(summary.contributions[0].slot_area_m2, triangle_area(m, 0) + triangle_area(m, 29), 1e-15);
    EXPECT_NEAR(summary.contributions[1].slot_area_m2, triangle_area(m, 1), 1e-15);
}

TEST(SlotExcitationSummary, SectorSlotsAreImagesOfTheFullMachinesSlots) {
    // The triangles of a sector, solved as the sector and as part of the full
    // machine: every triangle carries the full machine's current density. The
    // half slot at the far edge is slot M of the machine, which on an
    // anti-periodic sector (odd pole pitches) carries minus slot 0's current.
    struct Case {
        uint32_t poles, slots, pitches;
        double far_sign;  // the far half's current against the near half's
    };
    for (const Case& k : {Case{10, 12, 5, -1.0}, Case{14, 12, 7, -1.0}, Case{20, 24, 5, -1.0}, Case{4, 12, 2, 1.0},
                          Case{16, 18, 8, 1.0}}) {
        SCOPED_TRACE(std::to_string(k.poles) + "p" + std::to_string(k.slots) + "s");
        const uint64_t modeled = modeled_slot_count(k.pitches, k.slots, k.poles);
        const double pitch = 2 * kPi / k.slots;
        mesh::TriMesh m;
        std::vector<std::array<double, 2>> c;
        add_triangle(m, c, 0.2 * pitch, Region::SlotWinding, 0.05);  // near half of slot 0
        for (uint64_t s = 1; s < modeled; ++s)
            add_triangle(m, c, static_cast<double>(s) * pitch, Region::SlotWinding, 0.05);
        add_triangle(m, c, (static_cast<double>(modeled) - 0.2) * pitch, Region::SlotWinding,
                     0.05);  // far half, slot M
        const WindingLayout w{
            .type = "concentrated", .slot_count = k.slots, .pole_count = k.poles, .turns_per_coil = 8};
        const PhaseCurrents i = {7.0, -2.0, -5.0};
        const std::vector<double> areas_mm2 = {40.0};
        m.info.n_pole_pitches = k.poles;
        const auto j_full = compute_current_densities_from_phase_currents(m, c, w, i, areas_mm2);
        const auto full = compute_slot_excitation_summary_from_phase_currents(m, c, w, 0.0, i, j_full);
        m.info.n_pole_pitches = k.pitches;
        const auto j_sector = compute_current_densities_from_phase_currents(m, c, w, i, areas_mm2);
        const auto sector = compute_slot_excitation_summary_from_phase_currents(m, c, w, 0.0, i, j_sector);
        ASSERT_NE(j_full.front(), 0.0);
        EXPECT_DOUBLE_EQ(j_full.back(), k.far_sign * j_full.front());
        for (size_t t = 0; t < j_full.size(); ++t) EXPECT_DOUBLE_EQ(j_sector[t], j_full[t]) << "triangle " << t;
        // Each modelled slot's record is the whole slot in its own frame: the
        // two halves of slot 0 add up (the far one taken back through its
        // image), so a half of the wrong sign would cancel the record.
        ASSERT_EQ(full.contributions.size(), modeled + 1);
        ASSERT_EQ(sector.contributions.size(), modeled);
        const auto& near = full.contributions.front();
        const auto& far = full.contributions.back();
        EXPECT_EQ(far.slot_index_modeled, modeled);
        EXPECT_NEAR(sector.contributions[0].slot_area_m2, near.slot_area_m2 + far.slot_area_m2, 1e-18);
        EXPECT_NEAR(sector.contributions[0].integrated_amp_turns_a,
                    near.integrated_amp_turns_a + k.far_sign * far.integrated_amp_turns_a, 1e-9);
        EXPECT_NEAR(sector.contributions[0].effective_current_density_a_per_m2, j_full.front(),
                    1e-12 * std::fabs(j_full.front()));
        for (uint64_t s = 1; s < modeled; ++s)
            EXPECT_EQ(sector.contributions[s].integrated_amp_turns_a, full.contributions[s].integrated_amp_turns_a);
    }
}

TEST(SlotExcitationSummary, OnlySlotsWithAreaAndShortDensityLists) {
    mesh::TriMesh m;
    m.info.n_pole_pitches = 4;
    std::vector<std::array<double, 2>> c;
    add_triangle(m, c, 0.0, Region::SlotWinding);
    add_triangle(m, c, 2 * kPi / 12, Region::SlotWinding);
    // A degenerate triangle in slot 2 leaves that slot out.
    m.nodes.push_back({0.02 * std::cos(kPi / 3), 0.02 * std::sin(kPi / 3)});
    m.triangles.push_back({m.nodes.size() - 1, m.nodes.size() - 1, m.nodes.size() - 1});
    m.regions.push_back(Region::SlotWinding);
    c.push_back(m.nodes.back());
    const std::vector<double> j = {2e6};  // shorter than the triangles: slot 1 sees 0
    const WindingLayout concentrated{.type = "concentrated", .slot_count = 12, .pole_count = 4, .turns_per_coil = 10};
    auto summary = compute_slot_excitation_summary_from_phase_currents(m, c, concentrated, 5.0, {1, 2, 3}, j);
    ASSERT_EQ(summary.contributions.size(), 2u);
    EXPECT_NEAR(summary.contributions[0].integrated_amp_turns_a, 2e6 * triangle_area(m, 0), 1e-9);
    EXPECT_EQ(summary.contributions[1].slot_index_modeled, 1u);
    EXPECT_EQ(summary.contributions[1].integrated_amp_turns_a, 0.0);
    EXPECT_EQ(summary.contributions[1].phase, "C");  // angle belt of slot 1
    EXPECT_EQ(summary.contributions[1].direction, "out");

    m.info.n_pole_pitches = 0;  // no modelled slot at all
    EXPECT_TRUE(compute_slot_excitation_summary_from_phase_currents(m, c, concentrated, 5.0, {1, 2, 3}, j)
                    .contributions.empty());
    for (double v : compute_current_densities_from_phase_currents(
             m, c, {.type = "concentrated", .slot_count = 12, .pole_count = 4, .turns_per_coil = 10, .layers = 1},
             {1, 2, 3}, {})) {
        EXPECT_EQ(v, 0.0);
    }
}

}  // namespace
}  // namespace strovane::sources
