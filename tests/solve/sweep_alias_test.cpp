#include "solve/drivers/sweep_alias.hpp"

#include <gtest/gtest.h>

#include <string>

namespace strovane::solve::sweep {
namespace {

// The slot-harmonic period p * 360 / lcm(S, 2p) electrical degrees, and the
// warning exactly when the step is a whole multiple of it.
TEST(SweepAlias, StepsThatAreMultiplesOfTheSlotHarmonicPeriod) {
    struct Case {
        uint32_t slots, pole_pairs;
        uint64_t positions;
        double span;
        double period;  // 0: none
        bool warns;
    };
    const Case cases[] = {
        {36, 3, 12, 360.0, 30.0, true},   // 6 poles, 36 slots: step 30 = one period
        {36, 3, 36, 360.0, 30.0, false},  // step 10: three positions a period
        {36, 3, 6, 360.0, 30.0, true},    // step 60: two periods
        {36, 3, 8, 360.0, 30.0, false},   // step 45: one and a half periods
        {12, 2, 6, 360.0, 60.0, true},    // 4 poles, 12 slots
        {12, 2, 12, 360.0, 60.0, false}, {12, 2, 18, 360.0, 60.0, false},
        {12, 2, 3, 180.0, 60.0, true},                                                   // a half-cycle span, step 60
        {12, 2, 7, 420.0, 60.0, true},   {12, 2, 12, -360.0, 60.0, false},               // a reversed sweep steps alike
        {12, 2, 6, -360.0, 60.0, true},  {12, 5, 12, 360.0, 30.0, true},                 // 10 poles, 12 slots: lcm 60
        {9, 5, 18, 360.0, 20.0, true},                                                   // 10 poles, 9 slots: lcm 90
        {9, 5, 36, 360.0, 20.0, false},  {12, 2, 6, 360.0 * (1.0 + 1e-6), 60.0, false},  // near a multiple is not one
        {12, 2, 1, 60.0, 60.0, false},                                                   // one position: no step
        {12, 2, 0, 360.0, 60.0, false},  {0, 2, 6, 360.0, 0.0, false},                   // no slots, no period
    };
    for (const Case& c : cases) {
        const auto period = slot_harmonic_period_elec_deg(c.slots, c.pole_pairs);
        if (c.period == 0.0) EXPECT_FALSE(period);
        else EXPECT_DOUBLE_EQ(period.value_or(0.0), c.period) << c.slots << " slots, " << c.pole_pairs << " pairs";
        EXPECT_EQ(sweep_alias_warning(c.slots, c.pole_pairs, c.positions, c.span).has_value(), c.warns)
            << c.slots << " slots, " << c.pole_pairs << " pairs, " << c.positions << " over " << c.span;
    }
}

TEST(SweepAlias, TheLineNamesStepPeriodMachineAndACountThatResolvesIt) {
    EXPECT_EQ(sweep_alias_warning(36, 3, 12, 360.0).value_or(""),
              "strovane: warning: the sweep step of 30 elec deg (12 positions over 360 elec deg) is a multiple of the "
              "slot-harmonic period of 30 elec deg (360 mech deg / lcm(36 slots, 6 poles)): every position sees the "
              "slots alike, so the mean torque and the ripple alias; --sweep 48 gives 4 positions a period");
    // Two periods a step: four positions a period needs eight times the count.
    EXPECT_NE(sweep_alias_warning(36, 3, 6, 360.0).value_or("").find("; --sweep 48 gives 4 positions a period"),
              std::string::npos);
    // No count is suggested beyond what a sweep may hold.
    const std::string big = sweep_alias_warning(12, 2, 500000, 3e7).value_or("");
    EXPECT_NE(big.find("the ripple alias"), std::string::npos);
    EXPECT_EQ(big.find("--sweep"), std::string::npos);
}

}  // namespace
}  // namespace strovane::solve::sweep
