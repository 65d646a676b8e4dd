// Teaching report layout: member order, pretty form, number forms, nulls.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "teaching/run.hpp"

namespace strovane::teaching {
namespace {

// Takes a request through reading and solving to a report. `extra` is raw JSON put before the
// closing brace, so it must start with a comma or be empty. The three nodes of the only triangle
// are boundary nodes, which is why the golden text shows zero potential and field despite the 2 A
// current.
TeachingReport tiny_report(const std::string& extra) {
    auto q = read_teaching_request_document(
        R"({"fixture":"current_wire","wire_current_a":2,"imported_mesh":{"nodes_mm":[[-1,-1],[2,-1],[-1,2]],)"
        R"("triangles":[[0,1,2]],"boundary_nodes":[0,1,2],"source_detail":"by hand"})" +
        extra + "}");
    EXPECT_TRUE(q.ok());
    auto r = run(*q);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    // After a failed run an empty report goes on to the caller, so the failure is recorded without
    // reading a value that is not there.
    TeachingReport rep = r.ok() ? *r : TeachingReport{};
    rep.generation_time_ms = 0;  // the one clock reading
    return rep;
}

// The expected text byte for byte. Fields that the request leaves out appear with their defaults,
// such as the density \"normal\". Whole-valued doubles keep \".0\" while counts have none,
// negative zero keeps its sign, and metrics without a value are written as null, not dropped.
const char* const kGolden = R"GOLDEN({
  "schema_version": "talvex.teaching_field.v1",
  "fixture": "current_wire",
  "steel_return": false,
  "steel_shape": "bar",
  "steel_center_x_mm": 28.0,
  "steel_center_y_mm": 0.0,
  "magnet_center_x_mm": 0.0,
  "magnet_center_y_mm": 0.0,
  "magnet_angle_deg": 0.0,
  "magnet2_enabled": false,
  "magnet2_center_x_mm": 44.0,
  "magnet2_center_y_mm": 0.0,
  "magnet2_angle_deg": 0.0,
  "steel_angle_deg": 0.0,
  "wire_current_a": 2.0,
  "solved": true,
  "config_summary": {
    "topology": "Straight current conductor",
    "slots": 0,
    "poles": 0,
    "stator_od_mm": 100.0,
    "rotor_od_mm": 0.0,
    "magnet_thickness_mm": 0.0,
    "stack_length_mm": 1.0
  },
  "mesh_info": {
    "num_nodes": 3,
    "num_triangles": 1,
    "pole_pitch_deg": 360.0,
    "n_pole_pitches": 1,
    "total_span_deg": 360.0,
    "mesh_source_detail": "by hand",
    "mesh_source": "gmsh",
    "corner_refinement": false,
    "mesh_density": "normal"
  },
  "nodes_mm": [
    [
      -1.0,
      -1.0
    ],
    [
      2.0,
      -1.0
    ],
    [
      -1.0,
      2.0
    ]
  ],
  "triangles": [
    [
      0,
      1,
      2
    ]
  ],
  "regions": [
    "wire"
  ],
  "n_pole_pitches": 1,
  "total_span_deg": 360.0,
  "generation_time_ms": 0,
  "az_nodal": [
    0.0,
    0.0,
    0.0
  ],
  "element_b_mag_t": [
    0.0
  ],
  "element_bx_t": [
    0.0
  ],
  "element_by_t": [
    -0.0
  ],
  "metrics": {
    "working_gap_mean_b_t": 0.0,
    "outside_field_mean_b_t": 0.0,
    "return_path_mean_b_t": null,
    "peak_b_t": 0.0,
    "probe_tangential_b_t": 0.0,
    "probe_radius_mm": 15.0,
    "iron_mean_b_t": null,
    "iron_mean_h_a_per_m": null,
    "iron_effective_mu_rel": null,
    "iron_saturated_fraction": null,
    "iron_saturation_threshold_t": null,
    "nonlinear_iterations": null,
    "tooth_mean_b_t": null,
    "tooth_tip_mean_b_t": null,
    "tooth_saturated_fraction": null,
    "airgap_mean_b_t": null,
    "airgap_flux_per_depth_wb_per_m": null,
    "wire_mean_bx_t": null,
    "wire_mean_by_t": null,
    "wire_force_x_n": null,
    "wire_force_y_n": null,
    "wire_force_magnitude_n": null,
    "wire_force_bil_n": null,
    "teaching_depth_mm": null,
    "center_bx_t": null,
    "center_by_t": null,
    "center_b_t": null,
    "center_field_angle_deg": null
  },
  "bh_curve": null
})GOLDEN";

TEST(TeachingReport, GoldenLayoutOfASolvedReport) {
    auto text = write_teaching_report(tiny_report(""));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, kGolden);
}

// First checks what an unsolved report leaves empty, then refills the same report with values that
// are hard to write as JSON.
TEST(TeachingReport, UnsolvedReportNumberFormsAndNulls) {
    TeachingReport rep = tiny_report(R"(,"solve":false)");
    auto text = write_teaching_report(rep);
    ASSERT_TRUE(text.ok());
    // The line breaks and the indent are part of the search, so the member must stand on its own
    // line at the top level.
    EXPECT_NE(text->find("\n  \"solved\": false,\n"), std::string::npos);
    EXPECT_NE(text->find("\n  \"az_nodal\": [],\n  \"element_b_mag_t\": [],\n  \"element_bx_t\": [],\n"
                         "  \"element_by_t\": [],\n  \"metrics\": null,\n  \"bh_curve\": null\n}"),
              std::string::npos)
        << *text;
    // No newline follows the closing brace.
    EXPECT_EQ(text->back(), '}');

    // Well above 2^32, so a time cut to 32 bits would show.
    rep.generation_time_ms = 12345678901234ULL;
    // JSON has no NaN, so it becomes null. The others test a small exponent, a value that needs 17
    // digits to read back unchanged, and a large one written as 1e+16.
    rep.az_nodal = {std::numeric_limits<double>::quiet_NaN(), 1.5e-7, 18.000000000000004, 1e16};
    TeachingMetrics m;
    m.peak_b_t = std::numeric_limits<double>::infinity();
    m.nonlinear_iterations = 60;
    // This is the last metric, so the piece searched for below ends in a newline with no comma.
    m.center_field_angle_deg = 270.0;
    rep.metrics = m;
    rep.bh_curve = std::vector<BhPoint>{{0.0, 0.0}, {2.5, 919370.10374185}};
    text = write_teaching_report(rep);
    ASSERT_TRUE(text.ok());
    for (const char* piece :
         {"\"generation_time_ms\": 12345678901234,",
          "\"az_nodal\": [\n    null,\n    1.5e-7,\n"
          "    18.000000000000004,\n    1e+16\n  ],",
          "\"peak_b_t\": null,", "\"nonlinear_iterations\": 60,", "\"center_field_angle_deg\": 270.0\n",
          "\"bh_curve\": [\n    {\n      \"b_t\": 0.0,\n      \"h_a_per_m\": 0.0\n    },\n"
          "    {\n      \"b_t\": 2.5,\n      \"h_a_per_m\": 919370.10374185\n    }\n  ]\n}"})
        EXPECT_NE(text->find(piece), std::string::npos) << piece;
}

}  // namespace
}  // namespace strovane::teaching
