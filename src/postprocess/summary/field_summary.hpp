#pragma once
// Field summary of one solved rotor angle: flux densities by region, the
// area Maxwell-stress and Arkkio torques, the mid-gap contour torques and the
// robust contour ensemble.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh/types.hpp"
#include "postprocess/airgap.hpp"
#include "postprocess/env_flags.hpp"
#include "postprocess/nodal_b.hpp"
#include "postprocess/summary/records.hpp"
#include "postprocess/summary/selection.hpp"
#include "postprocess/torque/solved_angle.hpp"
#include "sources/excitation.hpp"

namespace strovane::postprocess::summary {

// Robust peak of (|B|, area) samples: the |B| below which 99 % of the area
// of the not-too-small elements lies (elements under a quarter of the median
// area are ignored, so slivers at corners cannot set the peak).
double peak_b_robust(const std::vector<std::pair<double, double>>& samples);

// Nodal flux density interpolated at a point inside the first triangle of
// the given region kind that contains it.
std::optional<NodalB> interpolate_nodal_b_in_regions(const mesh::TriMesh& mesh, const std::vector<NodalB>& nodal_b,
                                                     mesh::Region region, double x, double y);
// The same for each of several points, in one pass over the mesh: entry k is
// what interpolate_nodal_b_in_regions gives for points[k].
std::vector<std::optional<NodalB>> interpolate_nodal_b_at_points(const mesh::TriMesh& mesh,
                                                                 const std::vector<NodalB>& nodal_b,
                                                                 mesh::Region region,
                                                                 std::span<const std::array<double, 2>> points);

// The two standard mid-gap contours of one angle: the nodal-B contour and,
// on a full-circle model, the A_z contour. The torque selection reads them.
struct StandardContours {
    torque::ContourTorqueDebug nodal_b;
    std::optional<torque::ContourTorqueDebug> az;
    torque::StandardContourLines lines;
};
StandardContours compute_standard_contours(const torque::SolvedAngleField& field, uint32_t pole_count,
                                           double stack_length_mm);

// Robust-ensemble switches (either name turns them on).
bool robust_contour_primary_enabled();
bool robust_contour_diagnostic_enabled();

// Everything the report keeps of one solved angle; the winding gives the pole
// count for the torques, the slot count for the tooth points and the whole
// layout for the flux linkages.
FieldSummary summarize_fields(const mesh::TriMesh& mesh, const std::vector<ElementField>& element_fields,
                              const std::vector<double>& az,
                              const std::vector<std::array<double, 2>>& element_centroids, double stack_length_mm,
                              const sources::WindingLayout& winding);

}  // namespace strovane::postprocess::summary
