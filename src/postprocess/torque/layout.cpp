// One description per torque debug record; the pretty text and the sorted
// value form of the field summary both come from these. Absent optionals are
// written as null, except the two members whose key is left out when absent:
// boundary_wedge_taper_gate_reason and contribution_localization.
#include "json/sink.hpp"
#include "postprocess/torque/records.hpp"

namespace strovane::postprocess {

namespace torque {

using json::member;
using json::member_or_null;
using json::member_or_omit;

// Writes one sample as a flat object. The numbers go out exactly as stored, with no unit
// conversion, so whoever fills the record must already have put in the millimetres and degrees the
// keys promise. The calls set the order in which the sink receives the members, so moving a line
// changes the report.
void to_json(json::Sink& s, const ContourTorqueSample& v) {
    s.begin_object();
    member(s, "sample_index", v.sample_index);
    member(s, "triangle_index", v.triangle_index);
    member(s, "x_mm", v.x_mm);
    member(s, "y_mm", v.y_mm);
    member(s, "radius_mm", v.radius_mm);
    member(s, "theta_mech_deg", v.theta_mech_deg);
    member(s, "b_r_t", v.b_r_t);
    member(s, "b_t_t", v.b_t_t);
    member(s, "modeled_contribution_nm", v.modeled_contribution_nm);
    member(s, "scaled_contribution_nm", v.scaled_contribution_nm);
    s.end_object();
}

// Writes the comparison of the four quadrants of a contour. The three per-quadrant arrays run in
// parallel: index 2 in one of them belongs to the same quadrant as index 2 in the others.
void to_json(json::Sink& s, const ContourQuadrantCheck& v) {
    s.begin_object();
    member(s, "full_circle", v.full_circle);
    member(s, "sample_count_per_quadrant", v.sample_count_per_quadrant);
    // The entries are optional one by one. An absent angle is written as null and not dropped, so
    // the array keeps four places and the position still tells the quadrant.
    member(s, "first_sample_theta_mod90_deg_per_quadrant", v.first_sample_theta_mod90_deg_per_quadrant);
    member(s, "partial_torque_nm_per_quadrant", v.partial_torque_nm_per_quadrant);
    member(s, "max_abs_diff_count", v.max_abs_diff_count);
    member(s, "max_rel_diff_partial_torque", v.max_rel_diff_partial_torque);
    member(s, "max_abs_diff_first_sample_rad", v.max_abs_diff_first_sample_rad);
    s.end_object();
}

// Writes a whole contour result, with the samples nested as an array of objects built by the
// ContourTorqueSample overload above.
void to_json(json::Sink& s, const ContourTorqueDebug& v) {
    s.begin_object();
    member(s, "status", v.status);
    member_or_null(s, "error", v.error);
    member(s, "radius_mm", v.radius_mm);
    member(s, "sample_count", v.sample_count);
    member(s, "total_span_deg", v.total_span_deg);
    member(s, "unique_triangle_count", v.unique_triangle_count);
    // The modelled torque, the factor and the scaled torque are written as stored. Nothing here
    // multiplies or checks them, so the code that fills the record must keep the three consistent.
    member(s, "modeled_torque_nm", v.modeled_torque_nm);
    member(s, "scale_factor", v.scale_factor);
    member(s, "scaled_torque_nm", v.scaled_torque_nm);
    member(s, "samples", v.samples);
    // A result without the quadrant comparison still has this key, with null as its value, so
    // readers must test the value and not the presence of the key.
    member_or_null(s, "per_quadrant", v.per_quadrant);
    s.end_object();
}

// Writes one bin of a localization list. Bins are told apart by their label, and a bin that
// received no triangle is still written, with a count and sums of zero.
void to_json(json::Sink& s, const LocalizationBin& v) {
    s.begin_object();
    member(s, "label", v.label);
    member(s, "element_count", v.element_count);
    member(s, "torque_nm", v.torque_nm);
    member(s, "abs_torque_nm", v.abs_torque_nm);
    member(s, "positive_torque_nm", v.positive_torque_nm);
    // This sum keeps its minus sign. Adding it to the positive sum gives the net torque, and
    // subtracting it from the positive sum gives the absolute one, up to rounding.
    member(s, "negative_torque_nm", v.negative_torque_nm);
    member(s, "max_abs_contribution_nm", v.max_abs_contribution_nm);
    s.end_object();
}

// Writes one of the largest contributors. Lengths were converted from metres to millimetres when
// the accumulator built the entry, so they must not be scaled again here.
void to_json(json::Sink& s, const WeightedStressTopContributor& v) {
    s.begin_object();
    member(s, "triangle_index", v.triangle_index);
    member(s, "region", v.region);
    member(s, "interface_class", v.interface_class);
    member(s, "centroid_x_mm", v.centroid_x_mm);
    member(s, "centroid_y_mm", v.centroid_y_mm);
    member(s, "radius_mm", v.radius_mm);
    // The accumulator stores the angle folded into the modelled sector, so this value can differ
    // from the plain polar angle of the centroid coordinates written above.
    member(s, "theta_mech_deg", v.theta_mech_deg);
    member(s, "radial_fraction", v.radial_fraction);
    member(s, "contribution_nm", v.contribution_nm);
    member(s, "abs_contribution_nm", v.abs_contribution_nm);
    member(s, "b_r_t", v.b_r_t);
    member(s, "b_t_t", v.b_t_t);
    member(s, "weight_centroid", v.weight_centroid);
    member(s, "grad_w_mag_per_m", v.grad_w_mag_per_m);
    s.end_object();
}

// Takes the key as a parameter so that the radial, angular and interface lists share one array
// layout. It adds a member to an object that is already open and opens none of its own, so call it
// between begin_object and end_object.
void write_localization_bins(json::Sink& s, const char* key, const std::vector<LocalizationBin>& bins) {
    member(s, key, bins);
}

// Writes the breakdown of a weighted-stress torque. The totals and the bins refer to the modelled
// sector, before scaling to the machine.
void to_json(json::Sink& s, const WeightedStressLocalization& v) {
    s.begin_object();
    member(s, "field_source", v.field_source);
    member(s, "total_abs_torque_nm", v.total_abs_torque_nm);
    member(s, "positive_torque_nm", v.positive_torque_nm);
    member(s, "negative_torque_nm", v.negative_torque_nm);
    // The three lists split the same contributions in three ways. Adding up one list gives the net
    // torque; adding up the three together would count each triangle three times.
    write_localization_bins(s, "radial_bins", v.radial_bins);
    write_localization_bins(s, "angular_bins", v.angular_bins);
    write_localization_bins(s, "interface_bins", v.interface_bins);
    // The array order is the ranking, largest absolute contribution first, and the list is cut to
    // sixteen entries, so its sum is generally less than the totals above.
    member(s, "top_abs_contributors", v.top_abs_contributors);
    s.end_object();
}

// Writes the weighted-stress result with its mesh counts, field source and taper diagnostics. Two
// members may be missing from the object altogether, so a reader must look members up by key and
// not by position.
void to_json(json::Sink& s, const WeightedStressTorqueDebug& v) {
    s.begin_object();
    member(s, "status", v.status);
    member_or_null(s, "error", v.error);
    member(s, "domain_regions", v.domain_regions);
    member(s, "airgap_element_count", v.airgap_element_count);
    member(s, "airgap_node_count", v.airgap_node_count);
    member(s, "boundary_inner_node_count", v.boundary_inner_node_count);
    member(s, "boundary_outer_node_count", v.boundary_outer_node_count);
    member(s, "airgap_r_inner_mm", v.airgap_r_inner_mm);
    member(s, "airgap_r_outer_mm", v.airgap_r_outer_mm);
    member(s, "weight_min", v.weight_min);
    member(s, "weight_max", v.weight_max);
    member(s, "modeled_torque_nm", v.modeled_torque_nm);
    member(s, "airgap_contribution_nm", v.airgap_contribution_nm);
    member(s, "slot_winding_contribution_nm", v.slot_winding_contribution_nm);
    member(s, "scale_factor", v.scale_factor);
    member(s, "scaled_torque_nm", v.scaled_torque_nm);
    member(s, "field_source", v.field_source);
    member(s, "field_fallback_count", v.field_fallback_count);
    member(s, "boundary_wedge_sample_count", v.boundary_wedge_sample_count);
    member(s, "boundary_wedge_sample_fallback_count", v.boundary_wedge_sample_fallback_count);
    member(s, "boundary_wedge_taper_count", v.boundary_wedge_taper_count);
    member(s, "boundary_wedge_taper_factor", v.boundary_wedge_taper_factor);
    member(s, "boundary_wedge_taper_removed_nm", v.boundary_wedge_taper_removed_nm);
    member(s, "boundary_wedge_taper_applied", v.boundary_wedge_taper_applied);
    // When there is no reason text the key disappears, unlike error above, which stays as null.
    // Swapping the two helpers would change the set of keys that existing readers see.
    member_or_omit(s, "boundary_wedge_taper_gate_reason", v.boundary_wedge_taper_gate_reason);
    member(s, "boundary_wedge_taper_topology_count", v.boundary_wedge_taper_topology_count);
    member(s, "boundary_wedge_taper_field_gate_enabled", v.boundary_wedge_taper_field_gate_enabled);
    member(s, "boundary_wedge_taper_field_threshold", v.boundary_wedge_taper_field_threshold);
    // The localization is a nested object written by the overload above. Without it the object
    // ends at the field threshold.
    member_or_omit(s, "contribution_localization", v.contribution_localization);
    s.end_object();
}

}  // namespace torque

namespace summary {

using json::member;
using json::member_or_null;

// Writes one air-gap triangle of the area method. The position is that of the centroid, and the
// area is in square millimetres, whereas the Arkkio quadrant areas below are in square metres.
void to_json(json::Sink& s, const AreaTorqueElement& v) {
    s.begin_object();
    member(s, "triangle_index", v.triangle_index);
    member(s, "centroid_x_mm", v.centroid_x_mm);
    member(s, "centroid_y_mm", v.centroid_y_mm);
    member(s, "radius_mm", v.radius_mm);
    member(s, "theta_mech_deg", v.theta_mech_deg);
    member(s, "area_mm2", v.area_mm2);
    member(s, "b_r_t", v.b_r_t);
    member(s, "b_t_t", v.b_t_t);
    member(s, "modeled_contribution_nm", v.modeled_contribution_nm);
    member(s, "scaled_contribution_nm", v.scaled_contribution_nm);
    s.end_object();
}

// Unlike the other torque results, this record has no status or error member. A reader has the
// element count and the element array to judge it by.
void to_json(json::Sink& s, const AreaTorqueDebug& v) {
    s.begin_object();
    member(s, "airgap_element_count", v.airgap_element_count);
    member(s, "modeled_torque_nm", v.modeled_torque_nm);
    member(s, "scale_factor", v.scale_factor);
    member(s, "scaled_torque_nm", v.scaled_torque_nm);
    member(s, "airgap_elements", v.airgap_elements);
    s.end_object();
}

// Writes the quadrant comparison for a torque integrated over triangles, so it reports areas and
// partial integrands where the contour version reports samples and partial torques.
void to_json(json::Sink& s, const ArkkioQuadrantCheck& v) {
    s.begin_object();
    member(s, "full_circle", v.full_circle);
    member(s, "triangle_count_per_quadrant", v.triangle_count_per_quadrant);
    member(s, "area_m2_per_quadrant", v.area_m2_per_quadrant);
    // These are integrand parts and not torques, as the key without a unit shows; do not compare
    // them with the newton metre values of the contour check.
    member(s, "partial_integrand_per_quadrant", v.partial_integrand_per_quadrant);
    member(s, "max_abs_diff_count", v.max_abs_diff_count);
    member(s, "max_rel_diff_area", v.max_rel_diff_area);
    member(s, "max_rel_diff_partial_integrand", v.max_rel_diff_partial_integrand);
    s.end_object();
}

// Writes the Arkkio result. The error text and the quadrant block both remain as null when absent,
// so the set of keys is the same for success and failure.
void to_json(json::Sink& s, const ArkkioTorqueDebug& v) {
    s.begin_object();
    member(s, "status", v.status);
    member_or_null(s, "error", v.error);
    member(s, "airgap_element_count", v.airgap_element_count);
    member(s, "airgap_r_inner_mm", v.airgap_r_inner_mm);
    member(s, "airgap_r_outer_mm", v.airgap_r_outer_mm);
    member(s, "modeled_torque_nm", v.modeled_torque_nm);
    member(s, "scale_factor", v.scale_factor);
    member(s, "scaled_torque_nm", v.scaled_torque_nm);
    member_or_null(s, "per_quadrant", v.per_quadrant);
    s.end_object();
}

// Writes the statistics of one field source. If none of its cases succeeded, the torque values are
// plain zeros, so read status or ok_count before using them.
void to_json(json::Sink& s, const RobustSourceStats& v) {
    s.begin_object();
    member(s, "source", v.source);
    member(s, "status", v.status);
    member(s, "case_count", v.case_count);
    member(s, "ok_count", v.ok_count);
    member(s, "selected_torque_nm", v.selected_torque_nm);
    member(s, "mean_torque_nm", v.mean_torque_nm);
    member(s, "min_torque_nm", v.min_torque_nm);
    member(s, "max_torque_nm", v.max_torque_nm);
    member(s, "spread_abs_nm", v.spread_abs_nm);
    // This is null when the source has no successful case, which tells "no spread known" apart
    // from a true spread of 0.
    member_or_null(s, "spread_rel", v.spread_rel);
    s.end_object();
}

// Writes one combination of source, radius and offset. A failed case still appears, with its error
// text, a torque of 0 and a triangle count of 0.
void to_json(json::Sink& s, const RobustContourCase& v) {
    s.begin_object();
    member(s, "source", v.source);
    member(s, "radius_mm", v.radius_mm);
    member(s, "offset_fraction", v.offset_fraction);
    member(s, "sample_count", v.sample_count);
    member(s, "status", v.status);
    member_or_null(s, "error", v.error);
    member(s, "torque_nm", v.torque_nm);
    member(s, "unique_triangle_count", v.unique_triangle_count);
    s.end_object();
}

// Writes the ensemble result from the chosen torque down to the single cases. If no radius was
// found, radii_mm, source_stats and cases are empty arrays, while the offsets and the sample count
// are still filled in.
void to_json(json::Sink& s, const RobustContourDebug& v) {
    s.begin_object();
    member(s, "status", v.status);
    member_or_null(s, "error", v.error);
    member(s, "selected_source", v.selected_source);
    member(s, "selected_torque_nm", v.selected_torque_nm);
    member(s, "selected_reason", v.selected_reason);
    member(s, "sample_count", v.sample_count);
    member(s, "radius_count", v.radius_count);
    member(s, "offset_count", v.offset_count);
    member(s, "offsets", v.offsets);
    member(s, "radii_mm", v.radii_mm);
    member(s, "source_stats", v.source_stats);
    member(s, "cases", v.cases);
    s.end_object();
}

}  // namespace summary

}  // namespace strovane::postprocess
