/*
 * Checks the machine model built from a motor configuration. The topology text decides between a
 * surface-magnet model, which carries the stator details needed to infer slot areas, and a generic
 * one, which keeps the common dimensions but answers the same request with an error. Each test
 * starts from one base configuration and changes the fields it is about.
 */
#include "solve/problem/model.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace strovane::solve::model {
namespace {

constexpr double kTwoPi = 6.283185307179586;

motor::MotorConfig stator_100_60(const std::string& topology = "spm") {
    motor::MotorConfig c;
    c.topology = topology;
    c.stator = {100.0, 60.0, 12, 40.0, 2.0, 5.0, 10.0};  // OD, ID, slots, stack, opening, tooth, yoke
    c.rotor.OD_mm = 55.0;
    c.rotor.magnet_thickness_mm = 2.0;
    c.rotor.magnet_width_mm = 20.0;
    c.rotor.pole_count = 4;
    c.rotor.magnet_embrace = 0.8;
    c.winding = {"concentrated", 20, 2, 1, 3};
    return c;
}

// Only letter case is ignored: blanks are not trimmed, and the last rejected text is four bytes
// long because its middle character takes two. The topology is handed back as it was written, not
// in lower case.
TEST(MachineModel, SpmOnlyForThreeBytesSpmInAnyCase) {
    for (const char* t : {"spm", "SPM", "sPm", "SpM"}) {
        MachineModel m = MachineModel::from_config(stator_100_60(t));
        ASSERT_TRUE(m.is_spm()) << t;
        EXPECT_EQ(m.topology(), t);
    }
    for (const char* t : {"spm ", " spm", "IPM", "ipm", "", "sp", "spmx", "s\xc3\xb0m"}) {
        MachineModel m = MachineModel::from_config(stator_100_60(t));
        EXPECT_FALSE(m.is_spm()) << t;
        EXPECT_EQ(m.topology(), t);
    }
}

TEST(MachineModel, CopiesTheConfigurationFields) {
    const motor::MotorConfig c = stator_100_60("Spm");
    MachineModel m = MachineModel::from_config(c);
    const MachineModel::Spm* s = m.spm();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->magnet_embrace, 0.8);
    EXPECT_EQ(s->magnet_width_mm, 20.0);
    EXPECT_EQ(s->stator_id_mm, 60.0);
    EXPECT_EQ(s->slot_opening_mm, 2.0);
    EXPECT_EQ(s->tooth_width_mm, 5.0);
    EXPECT_EQ(s->yoke_thickness_mm, 10.0);

    // The common fields must read the same from both kinds of model, so one loop checks the two.
    MachineModel g = MachineModel::from_config(stator_100_60("ipm"));
    for (const MachineModel* x : {&m, &g}) {
        EXPECT_EQ(x->slot_count(), 12u);
        EXPECT_EQ(x->pole_count(), 4u);
        EXPECT_EQ(x->stator_od_mm(), 100.0);
        EXPECT_EQ(x->rotor_od_mm(), 55.0);
        EXPECT_EQ(x->magnet_thickness_mm(), 2.0);
        EXPECT_EQ(x->stack_length_mm(), 40.0);
        EXPECT_EQ(x->winding_type(), "concentrated");
        EXPECT_EQ(x->turns_per_coil(), 20u);
        EXPECT_EQ(x->layers(), 2u);
        EXPECT_EQ(x->parallel_paths(), 1u);
    }
}

TEST(MachineModel, AnalyticalSlotAreas) {
    auto areas = MachineModel::from_config(stator_100_60()).slot_areas();
    ASSERT_TRUE(areas.ok());
    ASSERT_EQ(areas->size(), 32u);
    // The slot bottom lies at radius 100 / 2 - 10 = 40. The width there is 2π * 40 / 12 - 5 =
    // 15.944, so the area is (2 + 15.944) / 2 * 10 = 89.72. The comparison is exact, so even a
    // reordering of the arithmetic can fail it.
    for (double a : *areas) EXPECT_EQ(a, 89.71975511965978);

    struct Case {
        uint32_t slots;
        double opening, yoke;
        size_t entries;
        double area;
    };
    const double r_i = 30.0;
    // The entry counts fit twice the slot count, rounded up to a multiple of 8, plus 8: 13 slots
    // give 26, then 32, then 40. With 100 slots both limits act: the opening of 2 is cut to 0.998
    // * 1.885 = 1.881, and the outer width of 2.513 - 5 is negative, so 0.5 replaces it.
    const Case cases[] = {
        // Opening 0 widens to 0.5 mm.
        {12, 0.0, 10.0, 32, (0.5 + (kTwoPi * 40.0 / 12.0 - 5.0)) / 2.0 * 10.0},
        // An opening wider than the bore pitch is cut to 99.8 % of it.
        {12, 50.0, 10.0, 32, (0.998 * kTwoPi * r_i / 12.0 + (kTwoPi * 40.0 / 12.0 - 5.0)) / 2.0 * 10.0},
        // A yoke thicker than the stator ring puts the slot bottom at the bore.
        {12, 2.0, 25.0, 32, (2.0 + (kTwoPi * r_i / 12.0 - 5.0)) / 2.0 * 25.0},
        // The outer width is held at 0.5 mm.
        {100, 2.0, 10.0, 208, (std::fmin(0.998 * kTwoPi * r_i / 100.0, 2.0) + 0.5) / 2.0 * 10.0},
        {36, 2.0, 10.0, 80, (2.0 + (kTwoPi * 40.0 / 36.0 - 5.0)) / 2.0 * 10.0},
        {13, 2.0, 10.0, 40, (2.0 + (kTwoPi * 40.0 / 13.0 - 5.0)) / 2.0 * 10.0},
    };
    for (const auto& c : cases) {
        motor::MotorConfig cfg = stator_100_60();
        cfg.stator.slot_count = c.slots;
        cfg.stator.slot_opening_mm = c.opening;
        cfg.stator.yoke_thickness_mm = c.yoke;
        auto r = MachineModel::from_config(cfg).slot_areas();
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r->size(), c.entries) << c.slots;
        EXPECT_NEAR(r->front(), c.area, 1e-12) << c.slots << " slots, opening " << c.opening << ", yoke " << c.yoke;
        // The entries beyond the slot count hold the same area as the first.
        EXPECT_EQ(r->front(), r->back());
    }
}

TEST(MachineModel, GenericModelRefusesSlotAreaInference) {
    auto r = MachineModel::from_config(stator_100_60("IPM")).slot_areas();
    ASSERT_FALSE(r.ok());
    // The error keeps the topology as configured, upper case included, and display() puts it into
    // the message unchanged.
    EXPECT_EQ(r.error().topology, "IPM");
    EXPECT_EQ(r.error().feature, "IPM slot-area inference");
    EXPECT_EQ(r.error().display(),
              "strovane topology 'IPM' does not support IPM slot-area inference in this solver configuration");
    // The message needs only the two texts, so an error can be built without a model.
    EXPECT_EQ((UnsupportedTopologyError{"generic", std::string(kFeatureFixedMeshIpmRotation)}.display()),
              "strovane topology 'generic' does not support fixed-mesh IPM rotor-region rotation in this solver "
              "configuration");
}

}  // namespace
}  // namespace strovane::solve::model
