/*
 * Drives `MotorConfig::validate()` with small changes to one known-good configuration and checks
 * either that it passes or that it returns an exact error text. Each case builds a fresh base
 * configuration, applies its mutation and then validates, so a result comes from that mutation
 * alone. The tests cover accepted boundary values, the message of single checks, which message
 * wins when two fields are bad, and the slot, pole and layer combinations accepted for
 * single-layer windings. The messages are compared in full, so rewording or reformatting one in
 * the validator means changing the tables here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "motor/config.hpp"

using namespace strovane;
using motor::MotorConfig;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN makes every ordered comparison false, so a check written as "reject if x <= 0" would let it
// through. The NaN cases below pin down that it is refused.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// This has to pass validation as it stands, or an error seen in the mutation tests could not be
// credited to their own change.
MotorConfig base_config() {
    MotorConfig c;
    c.schema_version = "1.0";
    c.topology = "spm";
    // Filled by position: the values follow the declaration order of the members, so reordering
    // the struct would silently move them. The same holds for the winding and the materials below.
    c.stator = {60.0, 34.0, 12, 20.0, 2.0, 4.5, 4.0};
    c.rotor.OD_mm = 29.0;
    c.rotor.magnet_thickness_mm = 1.5;
    c.rotor.magnet_width_mm = 20.0;
    c.rotor.pole_count = 4;
    c.winding = {"concentrated", 20, 2, 1, std::nullopt};
    c.materials = {"M350-50A", "M350-50A", "N42", "copper", {}};
    return c;
}

MotorConfig with_params(std::function<void(motor::SolveParams&)> f) {
    MotorConfig c = base_config();
    // The optional must hold a value before `f` gets a reference into it; dereferencing an empty
    // one is undefined.
    c.solve_params.emplace();
    f(*c.solve_params);
    return c;
}

}  // namespace

TEST(MotorValidate, BaseAndPassingEdges) {
    EXPECT_TRUE(base_config().validate().ok());
    // Values on the accepted side of a limit. Negative zero compares equal to zero, so it passes
    // the non-negative check on the slot opening, while the magnet embrace accepts both ends of 0
    // to 1. The smallest denormal shows that the positive check has no minimum size above zero.
    const std::function<void(MotorConfig&)> passing[] = {
        [](MotorConfig& c) { c.stator.slot_opening_mm = 0.0; },
        [](MotorConfig& c) { c.stator.slot_opening_mm = -0.0; },
        [](MotorConfig& c) { c.rotor.magnet_embrace = 1.0; },
        [](MotorConfig& c) { c.rotor.magnet_embrace = 0.0; },
        [](MotorConfig& c) { c.rotor.ID_mm = 0.0; },
        [](MotorConfig& c) {
            // The outer diameter is half the inner one, yet each is positive on its own and that
            // is all that counts.
            c.stator.OD_mm = 30.0;
            c.stator.ID_mm = 60.0;
        },  // no cross checks
        [](MotorConfig& c) { c.stator.OD_mm = std::numeric_limits<double>::denorm_min(); },
        [](MotorConfig& c) {
            c.topology = "anything";
            c.winding.type = "?";
            c.materials.magnet_grade = "";
        },
        [](MotorConfig& c) { c.solve_params.emplace(); },
        [](MotorConfig& c) {
            c.solve_params.emplace();
            c.solve_params->current_amplitude_a = 10.0;
            // The infinity goes unnoticed because the other key is set. With that key absent, the
            // same infinity is refused in the message table below.
            c.solve_params->current_amplitude_A = kInf;  // the a-key wins
            // The lowest accepted count; 0 is refused.
            c.solve_params->max_nonlinear_iterations = 1;
            c.solve_params->rated_speed_rpm = 0;
        },
        [](MotorConfig& c) {
            // Absent solve_params: nothing of it is checked.
            c.solve_params.reset();
        },
    };
    for (size_t i = 0; i < std::size(passing); ++i) {
        MotorConfig c = base_config();
        passing[i](c);
        auto st = c.validate();
        // The lambdas have no names, so the index identifies the failing case. The streamed text
        // is evaluated only on failure, so the error is not read from a passing result.
        EXPECT_TRUE(st.ok()) << "case " << i << ": " << st.error();
    }
}

// One mutation per check of the table, in check order, with its message.
TEST(MotorValidate, EachCheckMessage) {
    struct Case {
        std::function<void(MotorConfig&)> mutate;
        const char* message;
    };
    auto params = [](std::function<void(motor::SolveParams&)> f) {
        // `f` is captured by value because the returned lambda outlives this call and runs later,
        // from the table.
        return [f](MotorConfig& c) {
            c.solve_params.emplace();
            f(*c.solve_params);
        };
    };
    // The expected texts also fix the number format: -1000000.0 prints without an exponent,
    // 1.0000001 keeps all its digits, and the non-finite values read NaN, inf and -inf. The slot
    // count of 4000000000 fits an unsigned 32-bit integer but not a signed one, so a signed
    // conversion on the way to the message would show up.
    const Case cases[] = {
        {[](MotorConfig& c) { c.stator.OD_mm = 0.0; }, "stator.OD_mm must be a finite positive number, got 0"},
        {[](MotorConfig& c) { c.stator.ID_mm = -1.0; }, "stator.ID_mm must be a finite positive number, got -1"},
        {[](MotorConfig& c) { c.stator.stack_length_mm = kNaN; },
         "stator.stack_length_mm must be a finite positive number, got NaN"},
        {[](MotorConfig& c) { c.stator.tooth_width_mm = kInf; },
         "stator.tooth_width_mm must be a finite positive number, got inf"},
        {[](MotorConfig& c) { c.stator.yoke_thickness_mm = -kInf; },
         "stator.yoke_thickness_mm must be a finite positive number, got -inf"},
        {[](MotorConfig& c) { c.rotor.OD_mm = -0.5; }, "rotor.OD_mm must be a finite positive number, got -0.5"},
        {[](MotorConfig& c) { c.rotor.magnet_thickness_mm = 0.0; },
         "rotor.magnet_thickness_mm must be a finite positive number, got 0"},
        {[](MotorConfig& c) { c.rotor.magnet_width_mm = -1000000.0; },
         "rotor.magnet_width_mm must be a finite positive number, got -1000000"},
        {[](MotorConfig& c) { c.stator.slot_opening_mm = -0.5; },
         "stator.slot_opening_mm must be a finite non-negative number, got -0.5"},
        {[](MotorConfig& c) { c.rotor.ID_mm = -2.0; }, "rotor.ID_mm must be a finite non-negative number, got -2"},
        {[](MotorConfig& c) { c.rotor.bridge_thickness_mm = kNaN; },
         "rotor.bridge_thickness_mm must be a finite non-negative number, got NaN"},
        {[](MotorConfig& c) { c.rotor.magnet_embrace = 1.0000001; },
         "rotor.magnet_embrace must be between 0 and 1, got 1.0000001"},
        {[](MotorConfig& c) { c.rotor.magnet_embrace = kNaN; },
         "rotor.magnet_embrace must be between 0 and 1, got NaN"},
        {[](MotorConfig& c) { c.stator.slot_count = 0; }, "stator.slot_count must be at least 1"},
        {[](MotorConfig& c) { c.stator.slot_count = 4000000000u; },
         "stator.slot_count must be at most 100000, got 4000000000"},
        {[](MotorConfig& c) { c.rotor.pole_count = 1; }, "rotor.pole_count must be at least 2, got 1"},
        {[](MotorConfig& c) { c.winding.turns_per_coil = 0; }, "winding.turns_per_coil must be at least 1"},
        {[](MotorConfig& c) { c.winding.layers = 0; }, "winding.layers must be at least 1"},
        {[](MotorConfig& c) { c.winding.parallel_paths = 0; }, "winding.parallel_paths must be at least 1"},
        {[](MotorConfig& c) { c.winding.coil_span = 0; }, "winding.coil_span must be at least 1"},
        // Tooth coils on an odd slot count close only with a coil on every tooth.
        {[](MotorConfig& c) { c.stator.slot_count = 9, c.rotor.pole_count = 10, c.winding.layers = 1; },
         "winding.layers 1: a concentrated winding of 9 slots and 10 poles has no single-layer form (its tooth "
         "coils close only with a coil on every tooth); set winding.layers to 2"},
        {[](MotorConfig& c) { c.stator.slot_count = 15, c.rotor.pole_count = 10, c.winding.layers = 1; },
         "winding.layers 1: a concentrated winding of 15 slots and 10 poles has no single-layer form (its tooth "
         "coils close only with a coil on every tooth); set winding.layers to 2"},
        {params([](motor::SolveParams& p) { p.current_amplitude_a = kNaN; }),
         "solve_params.current_amplitude_a must be finite, got NaN"},
        {params([](motor::SolveParams& p) { p.current_amplitude_A = kInf; }),
         "solve_params.current_amplitude_a must be finite, got inf"},
        {params([](motor::SolveParams& p) { p.current_angle_deg = -kInf; }),
         "solve_params.current_angle_deg must be finite, got -inf"},
        {params([](motor::SolveParams& p) { p.commutation_advance_deg = kNaN; }),
         "solve_params.commutation_advance_deg must be finite, got NaN"},
        {params([](motor::SolveParams& p) { p.max_nonlinear_iterations = 0; }),
         "solve_params.max_nonlinear_iterations must be at least 1"},
    };
    for (const auto& k : cases) {
        MotorConfig c = base_config();
        k.mutate(c);
        auto st = c.validate();
        // Stops the whole test on an unexpected pass, before the error is read; a wrong text on
        // the next line lets the remaining cases run.
        ASSERT_FALSE(st.ok()) << k.message;
        EXPECT_EQ(st.error(), k.message);
    }
}

// The first failing check in table order wins, whatever the record order.
TEST(MotorValidate, FirstFailureWins) {
    struct Case {
        std::function<void(MotorConfig&)> mutate;
        const char* message;
    };
    // Each of the first four cases breaks two fields and expects only the earlier check's message.
    // The last has a single fault: negative zero is not positive, and its sign survives in the
    // text as -0.
    const Case cases[] = {
        {[](MotorConfig& c) {
             c.stator.ID_mm = -1.0;
             c.rotor.pole_count = 1;
         },
         "stator.ID_mm must be a finite positive number, got -1"},
        {[](MotorConfig& c) {
             c.stator.tooth_width_mm = 0.0;
             c.stator.slot_opening_mm = -0.5;
         },
         "stator.tooth_width_mm must be a finite positive number, got 0"},
        {[](MotorConfig& c) {
             // The rotor's width is reported before the stator's slot opening, because the
             // positive checks run across both records before the non-negative ones.
             c.rotor.magnet_width_mm = 0.0;
             c.stator.slot_opening_mm = -1.0;
         },
         "rotor.magnet_width_mm must be a finite positive number, got 0"},
        {[](MotorConfig& c) {
             // The winding counts are checked ahead of the solver parameters.
             c.winding.coil_span = 0;
             c.solve_params.emplace();
             c.solve_params->max_nonlinear_iterations = 0;
         },
         "winding.coil_span must be at least 1"},
        {[](MotorConfig& c) { c.stator.OD_mm = -0.0; }, "stator.OD_mm must be a finite positive number, got -0"},
    };
    for (const auto& k : cases) {
        MotorConfig c = base_config();
        k.mutate(c);
        auto st = c.validate();
        ASSERT_FALSE(st.ok()) << k.message;
        EXPECT_EQ(st.error(), k.message);
    }
    // An iteration count above the minimum passes, so the refusal of 0 is not a refusal of the
    // field.
    EXPECT_TRUE(with_params([](motor::SolveParams& p) { p.max_nonlinear_iterations = 7; }).validate().ok());
}

// Single-layer windings are refused only where none exists: where the slot
// belts close (10 poles 12 slots, 8 poles 12 slots, 16 poles 18 slots,
// integer-slot machines) they are kept; two layers always have a winding, and
// other types are not looked at.
TEST(MotorValidate, SingleLayerConcentratedWindingsWhereTheyExist) {
    struct Case {
        const char* type;
        uint32_t slots, poles, layers;
    };
    // A tooth coil fills two slots when there is one layer, so 12 slots take 6 coils and 18 take
    // 9, whereas 9 slots would need 4.5. The 9 and 21 slot concentrated cases therefore use two
    // layers. The last two rows repeat 9 slots, 10 poles and one layer, which is refused for
    // "concentrated", and pass because of their type alone.
    const Case cases[] = {
        {"concentrated", 12, 10, 1}, {"concentrated", 12, 4, 1}, {"concentrated", 12, 8, 1},
        {"concentrated", 18, 16, 1}, {"concentrated", 9, 10, 2}, {"concentrated", 21, 20, 2},
        {"distributed", 9, 10, 1},   {"tooth", 9, 10, 1},
    };
    for (const auto& k : cases) {
        MotorConfig c = base_config();
        c.winding.type = k.type;
        c.stator.slot_count = k.slots;
        c.rotor.pole_count = k.poles;
        c.winding.layers = k.layers;
        auto st = c.validate();
        EXPECT_TRUE(st.ok()) << k.type << " " << k.poles << "p" << k.slots << "s layers " << k.layers << ": "
                             << (st.ok() ? "" : st.error());
    }
}
