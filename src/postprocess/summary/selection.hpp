#pragma once
// Which torque the field summary reports, and why: the guard between the
// two standard mid-gap contours, the weighted-stress torque with its residual
// gate, the primary switches, the multi-radius contour check, and the fast
// Arkkio-only outcome.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/types.hpp"
#include "postprocess/airgap.hpp"
#include "postprocess/summary/records.hpp"
#include "postprocess/torque/records.hpp"
#include "postprocess/torque/solved_angle.hpp"

namespace strovane::postprocess::torque {

inline constexpr const char* kFastArkkioOnlyText =
    "skipped contour diagnostics because fast Arkkio-only mode is enabled";

// Switches of the selection, both prefixes, read at every call.
bool fast_arkkio_only_enabled();
bool contour_torque_guard_enabled();
bool weighted_stress_primary_enabled();
bool weighted_stress_diagnostic_enabled();
bool weighted_stress_residual_gate_enabled();

// Comparison of the nodal-B and A_z mid-gap contours.
struct ContourEvaluation {
    std::string label;            // "az" or "nodal_b"
    std::string text;             // the reason text of the comparison
    bool use_az = false;          // the guard's choice
    std::optional<double> split;  // present when both contours are "ok"
};
// az is null when the A_z contour did not run.
ContourEvaluation evaluate_standard_contours(const ContourTorqueDebug& nodal_b, const ContourTorqueDebug* az);

// Keeps the tapered or the raw weighted-stress value, whichever is nearer the
// contour target, and records why. Changes nothing unless the taper was
// applied, removed a non-negligible amount and the target is finite.
void apply_weighted_stress_residual_gate(WeightedStressTorqueDebug& ws, double target_nm);

struct SelectionInputs {
    const ContourTorqueDebug* nodal_b = nullptr;
    const ContourTorqueDebug* az = nullptr;  // null when the A_z contour did not run
    const WeightedStressTorqueDebug* weighted_stress = nullptr;
    const summary::RobustContourDebug* robust = nullptr;
    const summary::ArkkioTorqueDebug* arkkio = nullptr;
    double arkkio_torque_nm = 0.0;
    // airgap_handedness of the mesh, asked for only where the Arkkio torque
    // would replace the A_z contour; none: 0.
    std::function<double()> gap_handedness;
    bool guard = false;
    bool robust_primary = false;
    bool weighted_stress_primary = false;
};

struct TorqueSelection {
    std::string label;
    double torque_nm = 0.0;
    std::string reason;
    bool standard_uses_az = false;  // the standard contour record is the A_z one
    std::optional<double> split;
    // Set when no method gave a torque: each method's reason, "; "-separated.
    std::optional<std::string> failure;
    // One line for standard error when the selection left the A_z contour
    // for the whole-gap Arkkio torque.
    std::optional<std::string> warning;
};
// The largest difference between the A_z contour and the whole-gap Arkkio
// torque, as a fraction of |Arkkio|, at which the A_z contour stays selected.
inline constexpr double kArkkioAgreement = 0.02;
// The largest |airgap_handedness| at which the Arkkio torque may replace the
// A_z contour.
inline constexpr double kMaxGapHandedness = 0.5;

// Which way the air-gap triangles lean, in [-1, 1]: over their edges, the
// sum of dr r dtheta / |edge|^2 over the sum of its magnitudes. A gap of
// quads all cut along the same diagonal gives +-1, alternating or
// unstructured triangles about 0. Element B_r B_t of a gap that leans one
// way carries a bias of that sign (the Arkkio torque of a machine at a
// symmetric position is then not 0); the contours, which take the field
// on a circle, do not.
double airgap_handedness(const mesh::TriMesh& mesh);
TorqueSelection select_torque(const SelectionInputs& in);

struct MultiRadiusCheck {
    std::string text;
    double inner_nm = 0.0;
    double outer_nm = 0.0;
};
// Whether contours may run side by side with their lines held: not under
// the symmetry assertion, whose failure ends the process from inside a
// contour (held lines would be lost), nor where nested work is off.
bool contours_may_run_side_by_side();
// Runs `contour` on this thread, isolated, with the progress lines it
// prints held; returns them for the caller to print in its own order.
std::string with_lines_held(const std::function<void()>& contour);
// Prints lines so held ('\n'-terminated) as stderr_line prints them: into a
// collector open on this thread, so that work holding its own lines keeps
// these in place, or else to the stream.
void print_held_lines(std::string_view lines);

// The progress lines each standard mid-gap contour printed, when they were
// held while it ran (side by side with the other); nullopt when it printed
// as it went.
struct StandardContourLines {
    std::optional<std::string> nodal_b;
    std::optional<std::string> az;
};

// A mid-gap contour already computed, with the lines it printed.
struct KnownContour {
    const ContourTorqueDebug* result = nullptr;
    const std::string* lines = nullptr;
};

// The contour at every diagnostic candidate radius: A_z contours when
// az_mode (full circle with the A_z contour in use), nodal-B ones otherwise,
// beside the mid-gap contour of that kind. A `known` mid-gap contour is the
// same computation on the same field: its lines are printed again and its
// result taken instead of computing it a second time.
MultiRadiusCheck multi_radius_check(const SolvedAngleField& field, uint32_t pole_count, double stack_length_mm,
                                    bool az_mode, const KnownContour& known = {});

// The fixed outcome of fast Arkkio-only mode (torque_arkkio_nm already set).
void apply_fast_arkkio_only(summary::FieldSummary& s);

// Everything of the selection after the standard contours and the robust
// ensemble: weighted-stress torque, residual gate, selection, multi-radius
// check. Reads torque_arkkio_* and the robust members already in s.
void select_contour_torque(summary::FieldSummary& s, const SolvedAngleField& field, double stack_length_mm,
                           uint32_t pole_count, const ContourTorqueDebug& nodal_b,
                           const std::optional<ContourTorqueDebug>& az_contour, const StandardContourLines& lines = {});

}  // namespace strovane::postprocess::torque
