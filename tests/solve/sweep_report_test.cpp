/*
 * Checks the JSON text of a sweep report without running a sweep: reports and frames are built by
 * hand, rendered to pretty text and compared. Two kinds of check work together. Lists of the keys
 * found at one indentation pin which members appear and in what order, and searches for short
 * stretches of text pin how numbers, nulls and empty arrays are written. One table of expected
 * keys serves the layout cases, and the cases with absent members derive their list from it. The
 * last test goes from a single excitation frame up to the whole report inside its provenance
 * envelope.
 */
#include "solve/drivers/sweep_report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "json/sink.hpp"
#include "schema/envelope.hpp"

namespace strovane::solve::types {
namespace {

// Keys of the members at the given indentation of a pretty text.
std::vector<std::string> keys_at_indent(const std::string& text, size_t indent) {
    std::vector<std::string> keys;
    // The pattern is anchored at the line start and wants a quote right after exactly `indent`
    // spaces, so a more deeply nested member does not match: its next character is another space.
    // The closing `": "` leaves out plain strings inside arrays. With indent 2, `  "sweep": {`
    // gives `sweep` and `    "sweep": {` gives nothing.
    const std::regex key_line("^" + std::string(indent, ' ') + "\"([^\"]+)\": ");
    std::istringstream in(text);
    std::string line;
    std::smatch m;
    // The match holds iterators into `line`, so the captured key is copied into `keys` before the
    // next getline overwrites that string.
    while (std::getline(in, line))
        if (std::regex_search(line, m, key_line)) keys.push_back(m[1]);
    return keys;
}

// The full member order of a rendered sweep with its optional keys present. The comparisons are on
// whole vectors, so adding, dropping or moving a member in the writer must be repeated here at the
// same place, along with the size check in the first layout test.
const std::vector<std::string> kSweepKeys = {"rotor_positions_elec_deg",
                                             "phase_current_a_A",
                                             "phase_current_b_A",
                                             "phase_current_c_A",
                                             "torque_nm",
                                             "torque_contour_centered_nm",
                                             "avg_torque_contour_centered_nm",
                                             "torque_mst_nm",
                                             "torque_arkkio_nm",
                                             "avg_torque_arkkio_nm",
                                             "energy_potential_j",
                                             "energy_coenergy_j",
                                             "energy_field_j",
                                             "energy_field_by_region_j",
                                             "energy_field_magnet_detail_j",
                                             "energy_current_source_work_j",
                                             "energy_pm_source_work_j",
                                             "energy_pm_source_work_magnet_detail_j",
                                             "energy_pm_self_j",
                                             "energy_potential_with_pm_self_j",
                                             "energy_coenergy_by_region_j",
                                             "energy_coenergy_magnet_detail_j",
                                             "torque_energy_fd_nm",
                                             "torque_coenergy_fd_nm",
                                             "avg_torque_energy_fd_nm",
                                             "avg_torque_coenergy_fd_nm",
                                             "torque_weighted_stress_nm",
                                             "avg_torque_weighted_stress_nm",
                                             "torque_weighted_stress_centered_nm",
                                             "avg_torque_weighted_stress_centered_nm",
                                             "flux_linkage_a_wb",
                                             "flux_linkage_b_wb",
                                             "flux_linkage_c_wb",
                                             "back_emf_a_v",
                                             "back_emf_b_v",
                                             "back_emf_c_v",
                                             "avg_torque_nm",
                                             "avg_torque_mst_nm",
                                             "torque_crosscheck_delta_nm",
                                             "torque_crosscheck_delta_pct",
                                             "torque_ripple_pct",
                                             "back_emf_peak_v",
                                             "back_emf_fundamental_v",
                                             "back_emf_peak_physical_v",
                                             "back_emf_fundamental_peak_physical_v",
                                             "back_emf_fundamental_rms_v",
                                             "back_emf_thd_pct",
                                             "cogging_torque_nm",
                                             "cogging_torque_method",
                                             "cogging_rotor_positions_elec_deg",
                                             "cogging_torque_waveform_nm",
                                             "cogging_torque_contour_waveform_nm",
                                             "cogging_torque_area_mst_waveform_nm",
                                             "cogging_torque_arkkio_waveform_nm",
                                             "cogging_torque_weighted_stress_waveform_nm",
                                             "cogging_torque_weighted_stress_centered_waveform_nm",
                                             "cogging_torque_contour_inner_waveform_nm",
                                             "cogging_torque_contour_outer_waveform_nm",
                                             "total_time_ms",
                                             "rated_speed_rpm",
                                             "loaded_flux_linkage_a_wb",
                                             "loaded_flux_linkage_b_wb",
                                             "loaded_flux_linkage_c_wb",
                                             "loaded_back_emf_a_v",
                                             "loaded_back_emf_b_v",
                                             "loaded_back_emf_c_v",
                                             "no_load_flux_linkage_a_wb",
                                             "no_load_flux_linkage_b_wb",
                                             "no_load_flux_linkage_c_wb",
                                             "no_load_back_emf_a_v",
                                             "no_load_back_emf_b_v",
                                             "no_load_back_emf_c_v",
                                             "no_load_back_emf_a_physical_v",
                                             "no_load_back_emf_b_physical_v",
                                             "no_load_back_emf_c_physical_v",
                                             "slot_excitation_frames",
                                             "loaded_nonlinear_iterations",
                                             "no_load_nonlinear_iterations",
                                             "core_loss_w",
                                             "hysteresis_loss_w",
                                             "eddy_current_loss_w",
                                             "stator_core_mass_kg",
                                             "core_loss_density_w_per_m3"};

// Takes the key list by value, so the shared table stays intact, and erasing keeps the order of
// what remains. A name in `drop` that is not in `keys` is ignored silently, so a misspelt one
// shows up only when the caller's comparison fails.
std::vector<std::string> without(std::vector<std::string> keys, const std::vector<std::string>& drop) {
    std::erase_if(keys, [&](const std::string& k) { return std::find(drop.begin(), drop.end(), k) != drop.end(); });
    return keys;
}

TEST(SweepReportLayout, MemberOrderWithOptionalKeys) {
    // Checks the table itself first, so an entry lost or doubled by an edit here is told apart
    // from a change in the writer.
    ASSERT_EQ(kSweepKeys.size(), 83u);
    SweepWaveforms all;
    all.phase_current_a_A = Series{1.0};
    all.phase_current_b_A = Series{2.0};
    all.phase_current_c_A = Series{3.0};
    // The series is engaged but empty. Its key is still expected, because the presence of the
    // optional decides whether the key is written, not the number of entries.
    all.core_loss_density_w_per_m3 = Series{};
    EXPECT_EQ(keys_at_indent(json::to_pretty_text(all), 2), kSweepKeys);

    // Absent phase currents and core-loss density leave no key, each on its own.
    SweepWaveforms bare;
    // Removing the four optional names from the 83 leaves 79 keys in their old order. Everything
    // else in a default-constructed sweep still has to be written.
    EXPECT_EQ(keys_at_indent(json::to_pretty_text(bare), 2),
              without(kSweepKeys,
                      {"phase_current_a_A", "phase_current_b_A", "phase_current_c_A", "core_loss_density_w_per_m3"}));
    // With phase a alone set, and set to an empty series, only b, c and the core-loss density may
    // disappear. A writer that treated the three currents as one group would fail here.
    SweepWaveforms only_a;
    only_a.phase_current_a_A = Series{};
    EXPECT_EQ(keys_at_indent(json::to_pretty_text(only_a), 2),
              without(kSweepKeys, {"phase_current_b_A", "phase_current_c_A", "core_loss_density_w_per_m3"}));
}

TEST(SweepReportLayout, NullsEmptiesAndNonFiniteNumbers) {
    SweepWaveforms w;
    w.rotor_positions_elec_deg = {0.0, 180.0};
    // The NaN sits after a finite value, so the search below shows that it turns into null in its
    // own place and that the array keeps both entries.
    w.torque_nm = {1.5, std::numeric_limits<double>::quiet_NaN()};
    w.metrics.avg_torque_nm = std::numeric_limits<double>::quiet_NaN();
    w.total_time_ms = 12;
    w.rated_speed_rpm = 3000;
    w.loaded_nonlinear_iterations = {4, 5};
    const std::string text = json::to_pretty_text(w);
    EXPECT_NE(text.find("\"torque_nm\": [\n    1.5,\n    null\n  ],"), std::string::npos) << text;
    // These optionals are unset, yet their keys stay and carry null. That differs from the phase
    // currents and the core-loss density, which lose the key when absent, so the two kinds of
    // optional must not be swapped.
    EXPECT_NE(text.find("\"torque_contour_centered_nm\": null,"), std::string::npos);
    EXPECT_NE(text.find("\"cogging_torque_method\": null,"), std::string::npos);
    EXPECT_NE(text.find("\"cogging_torque_contour_outer_waveform_nm\": null,"), std::string::npos);
    EXPECT_NE(text.find("\"avg_torque_nm\": null,"), std::string::npos);
    // A plain vector without entries is written as an empty array on one line, not as null, so a
    // reader can tell it from an absent optional.
    EXPECT_NE(text.find("\"torque_mst_nm\": [],"), std::string::npos);
    // The integers print without a decimal point, and because the search spans two lines it also
    // pins that these members are neighbours.
    EXPECT_NE(text.find("\"total_time_ms\": 12,\n  \"rated_speed_rpm\": 3000,"), std::string::npos);
    EXPECT_NE(text.find("\"loaded_nonlinear_iterations\": [\n    4,\n    5\n  ],"), std::string::npos);
    // A double of zero keeps its `.0`. The closing brace straight after it shows that the mass is
    // the last member, with no comma left behind, when the core-loss density is absent.
    EXPECT_NE(text.find("\"stator_core_mass_kg\": 0.0\n}"), std::string::npos);
}

TEST(SweepReportLayout, SlotExcitationFrameAndEnvelope) {
    SlotExcitationFrame f;
    f.angle_deg = 20.0;
    f.source_current_angle_deg = -70.0;
    f.phase_current_a = {1.0, -0.5, -0.5};
    sources::SlotExcitationContribution c;
    c.phase = "A";
    c.direction = "in";
    c.turns_per_coil = 10;
    f.contributions = {c};
    const std::string frame = json::to_pretty_text(f);
    // The key list looks at two spaces only, so the keys inside the one contribution, which sit
    // deeper, do not appear in it.
    EXPECT_EQ(keys_at_indent(frame, 2),
              (std::vector<std::string>{"angle_deg", "source_current_angle_deg", "phase_current_a", "contributions"}));
    EXPECT_NE(frame.find("\"phase_current_a\": [\n    1.0,\n    -0.5,\n    -0.5\n  ],"), std::string::npos) << frame;
    EXPECT_NE(frame.find("\"turns_per_coil\": 10"), std::string::npos);

    SweepReport r;
    // The frame checked on its own above goes into the report, so the envelope is rendered over a
    // sweep with nested content.
    r.sweep.slot_excitation_frames = {f};
    schema::TalvexProvenance prov;
    auto env = schema::render_with_provenance(prov, "sweep_report", r);
    ASSERT_TRUE(env.ok());
    const std::vector<std::string> top = keys_at_indent(*env, 2);
    // The report's own members follow the three talvex keys at the same level instead of being
    // wrapped in an object of their own. A wrapper would push them to a deeper indentation and out
    // of this list.
    EXPECT_EQ(top, (std::vector<std::string>{"talvex_schema_version", "talvex_schema_kind", "talvex_provenance",
                                             "config_summary", "operating_point", "mesh_info", "sweep"}));
    EXPECT_NE(env->find("\"talvex_schema_kind\": \"sweep_report\","), std::string::npos);
}

}  // namespace
}  // namespace strovane::solve::types
