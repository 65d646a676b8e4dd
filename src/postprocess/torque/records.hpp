/*
 * Plain value records that carry torque results from the calculations to the JSON writers. The
 * calculations fill them, with totals in the outer record and samples, bins or cases in nested
 * vectors, and the to_json overloads then read them without changing anything. Members start at
 * neutral values, so a calculation that stops early can return a partly filled record. In the
 * records with a status, read that first, because a torque of 0 may simply mean that nothing was
 * computed.
 */
#pragma once
// Debug records of the torque methods, carried by the field summary. Field
// order is the JSON member order of both report forms.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace strovane::json {
// A forward declaration is enough because the sink is used here just by reference; the header
// needs no JSON include.
class Sink;
}

namespace strovane::postprocess::torque {

// One point on the integration circle, with the triangle it fell in, the field there and its share
// of the torque.
struct ContourTorqueSample {
    uint64_t sample_index = 0;
    uint64_t triangle_index = 0;
    double x_mm = 0.0;
    double y_mm = 0.0;
    double radius_mm = 0.0;
    double theta_mech_deg = 0.0;
    double b_r_t = 0.0;
    double b_t_t = 0.0;
    double modeled_contribution_nm = 0.0;
    double scaled_contribution_nm = 0.0;
};

// Compares the four quadrants of a contour, for which a full-circle model would be expected to
// repeat itself.
struct ContourQuadrantCheck {
    bool full_circle = true;
    std::array<uint64_t, 4> sample_count_per_quadrant{};
    // Empty optional and 0.0 differ here: a first sample at exactly 0 degrees is a valid value.
    std::array<std::optional<double>, 4> first_sample_theta_mod90_deg_per_quadrant{};
    std::array<double, 4> partial_torque_nm_per_quadrant{};
    uint64_t max_abs_diff_count = 0;
    double max_rel_diff_partial_torque = 0.0;
    double max_abs_diff_first_sample_rad = 0.0;
};

// Result of one contour integral. The samples vector holds one entry per stored sample and can
// make this record large.
struct ContourTorqueDebug {
    std::string status;
    std::optional<std::string> error;
    double radius_mm = 0.0;
    uint64_t sample_count = 0;
    double total_span_deg = 0.0;
    uint64_t unique_triangle_count = 0;
    double modeled_torque_nm = 0.0;
    double scale_factor = 0.0;
    double scaled_torque_nm = 0.0;
    std::vector<ContourTorqueSample> samples;
    // Optional as a block, so a result without the comparison does not look like one with zero
    // differences.
    std::optional<ContourQuadrantCheck> per_quadrant;
};

// Running sums over the triangles of one band, sector or interface class. Zero contributions count
// as positive ones.
struct LocalizationBin {
    std::string label;
    uint64_t element_count = 0;
    double torque_nm = 0.0;
    double abs_torque_nm = 0.0;
    double positive_torque_nm = 0.0;
    double negative_torque_nm = 0.0;
    // Starts at 0 and is replaced just by a larger magnitude, so an empty bin reports 0.
    double max_abs_contribution_nm = 0.0;
};

// Snapshot of one triangle that owns its strings, so it stays valid after the mesh loop has moved
// on.
struct WeightedStressTopContributor {
    uint64_t triangle_index = 0;
    std::string region;
    std::string interface_class;
    double centroid_x_mm = 0.0;
    double centroid_y_mm = 0.0;
    double radius_mm = 0.0;
    double theta_mech_deg = 0.0;
    double radial_fraction = 0.0;
    double contribution_nm = 0.0;
    double abs_contribution_nm = 0.0;
    double b_r_t = 0.0;
    double b_t_t = 0.0;
    double weight_centroid = 0.0;
    double grad_w_mag_per_m = 0.0;
};

// The accumulator fills this with 5 radial, 24 angular and 10 interface bins, in a fixed order
// that readers can rely on.
struct WeightedStressLocalization {
    std::string field_source;
    double total_abs_torque_nm = 0.0;
    double positive_torque_nm = 0.0;
    double negative_torque_nm = 0.0;
    std::vector<LocalizationBin> radial_bins;
    std::vector<LocalizationBin> angular_bins;
    std::vector<LocalizationBin> interface_bins;
    std::vector<WeightedStressTopContributor> top_abs_contributors;
};

// Result of the weighted-stress method, with the counters that show how the field was obtained and
// how far the taper acted.
struct WeightedStressTorqueDebug {
    std::string status;
    std::optional<std::string> error;
    std::vector<std::string> domain_regions;
    uint64_t airgap_element_count = 0;
    uint64_t airgap_node_count = 0;
    uint64_t boundary_inner_node_count = 0;
    uint64_t boundary_outer_node_count = 0;
    double airgap_r_inner_mm = 0.0;
    double airgap_r_outer_mm = 0.0;
    double weight_min = 0.0;
    double weight_max = 0.0;
    double modeled_torque_nm = 0.0;
    double airgap_contribution_nm = 0.0;
    double slot_winding_contribution_nm = 0.0;
    double scale_factor = 0.0;
    double scaled_torque_nm = 0.0;
    std::string field_source;
    uint64_t field_fallback_count = 0;
    uint64_t boundary_wedge_sample_count = 0;
    uint64_t boundary_wedge_sample_fallback_count = 0;
    uint64_t boundary_wedge_taper_count = 0;
    // Starts at 1.0, not 0. Together with a removed torque of 0 and the false flag below, it
    // describes a result that no taper has touched.
    double boundary_wedge_taper_factor = 1.0;
    double boundary_wedge_taper_removed_nm = 0.0;
    bool boundary_wedge_taper_applied = false;
    std::optional<std::string> boundary_wedge_taper_gate_reason;  // omitted when absent
    uint64_t boundary_wedge_taper_topology_count = 0;
    bool boundary_wedge_taper_field_gate_enabled = false;
    double boundary_wedge_taper_field_threshold = 0.0;
    std::optional<WeightedStressLocalization> contribution_localization;  // omitted when absent
};

// These overloads sit in the namespace of the records so that argument-dependent lookup can find
// them from generic JSON code. A new record type needs its overload here too.
void to_json(json::Sink& s, const ContourTorqueSample& v);
void to_json(json::Sink& s, const ContourQuadrantCheck& v);
void to_json(json::Sink& s, const ContourTorqueDebug& v);
void to_json(json::Sink& s, const LocalizationBin& v);
void to_json(json::Sink& s, const WeightedStressTopContributor& v);
void to_json(json::Sink& s, const WeightedStressLocalization& v);
void to_json(json::Sink& s, const WeightedStressTorqueDebug& v);

// Writes key and the bins as an array of LocalizationBin objects.
void write_localization_bins(json::Sink& s, const char* key, const std::vector<LocalizationBin>& bins);

}  // namespace strovane::postprocess::torque

// The area Maxwell-stress, Arkkio and robust-contour records; the field
// summary and its callers name them in the summary namespace.
namespace strovane::postprocess::summary {

// One air-gap triangle of the area method, identified by its mesh index and located by its
// centroid.
struct AreaTorqueElement {
    uint64_t triangle_index = 0;
    double centroid_x_mm = 0.0;
    double centroid_y_mm = 0.0;
    double radius_mm = 0.0;
    double theta_mech_deg = 0.0;
    double area_mm2 = 0.0;
    double b_r_t = 0.0;
    double b_t_t = 0.0;
    double modeled_contribution_nm = 0.0;
    double scaled_contribution_nm = 0.0;
};

// Sum over the air-gap triangles plus the list of single elements behind it.
struct AreaTorqueDebug {
    uint64_t airgap_element_count = 0;
    double modeled_torque_nm = 0.0;
    double scale_factor = 0.0;
    double scaled_torque_nm = 0.0;
    std::vector<AreaTorqueElement> airgap_elements;
};

// The quadrant comparison for an integral over triangles. Counts differ by an absolute number,
// areas and integrands by a relative one.
struct ArkkioQuadrantCheck {
    bool full_circle = true;
    std::array<uint64_t, 4> triangle_count_per_quadrant{};
    std::array<double, 4> area_m2_per_quadrant{};
    std::array<double, 4> partial_integrand_per_quadrant{};
    uint64_t max_abs_diff_count = 0;
    double max_rel_diff_area = 0.0;
    double max_rel_diff_partial_integrand = 0.0;
};

// Arkkio result with the inner and outer gap radii in millimetres. The quadrant block may be
// absent even when the torque is present.
struct ArkkioTorqueDebug {
    std::string status;
    std::optional<std::string> error;
    uint64_t airgap_element_count = 0;
    double airgap_r_inner_mm = 0.0;
    double airgap_r_outer_mm = 0.0;
    double modeled_torque_nm = 0.0;
    double scale_factor = 0.0;
    double scaled_torque_nm = 0.0;
    std::optional<ArkkioQuadrantCheck> per_quadrant;
};

// Statistics of one field source over its radii and offsets. case_count includes failures; the
// torque values come from the ok_count successful cases.
struct RobustSourceStats {
    std::string source;
    std::string status;
    uint64_t case_count = 0;
    uint64_t ok_count = 0;
    // The median of the successful cases, which a single outlier shifts less than it shifts the
    // mean.
    double selected_torque_nm = 0.0;
    double mean_torque_nm = 0.0;
    double min_torque_nm = 0.0;
    double max_torque_nm = 0.0;
    double spread_abs_nm = 0.0;
    // Stays empty until a successful case gives a median to divide by.
    std::optional<double> spread_rel;
};

// One integral at one radius and one angular offset.
struct RobustContourCase {
    std::string source;
    double radius_mm = 0.0;
    // Shift of the samples as a fraction of the angular step, not an angle.
    double offset_fraction = 0.0;
    uint64_t sample_count = 0;
    std::string status;
    std::optional<std::string> error;
    double torque_nm = 0.0;
    uint64_t unique_triangle_count = 0;
};

// Outcome of the ensemble. status may be "unstable" with a usable torque and no error text;
// selected_source is "none" when nothing could be chosen.
struct RobustContourDebug {
    std::string status;
    std::optional<std::string> error;
    std::string selected_source;
    double selected_torque_nm = 0.0;
    std::string selected_reason;
    uint64_t sample_count = 0;
    uint64_t radius_count = 0;
    uint64_t offset_count = 0;
    std::vector<double> offsets;
    std::vector<double> radii_mm;
    std::vector<RobustSourceStats> source_stats;
    std::vector<RobustContourCase> cases;
};

void to_json(json::Sink& s, const AreaTorqueElement& v);
void to_json(json::Sink& s, const AreaTorqueDebug& v);
void to_json(json::Sink& s, const ArkkioQuadrantCheck& v);
void to_json(json::Sink& s, const ArkkioTorqueDebug& v);
void to_json(json::Sink& s, const RobustSourceStats& v);
void to_json(json::Sink& s, const RobustContourCase& v);
void to_json(json::Sink& s, const RobustContourDebug& v);

}  // namespace strovane::postprocess::summary
