/*
 * Solves a motor at one rotor angle on a supplied mesh and packs the outcome into a report. The
 * mesh artifact becomes a context, the context and an excitation give a solution, and both are
 * then emptied into the report. A failing step returns its error at once, with no partial report.
 * The order at the end matters, because the field plot takes the mesh lists out of the context.
 */
#include "solve/drivers/single.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "common/memory.hpp"
#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "common/stdio.hpp"
#include "common/stopwatch.hpp"
#include "common/text.hpp"
#include "solve/nonlinear/angle.hpp"
#include "solve/problem/context.hpp"
#include "solve/problem/rotor_regions.hpp"
#include "sources/excitation.hpp"

namespace strovane::solve {

namespace {
using numeric::kRadToDeg;
}

// An empty mesh_source compares unequal to Gmsh, so a mesh of unstated origin gives false.
bool keeps_mesh_regions(const motor::MotorConfig& config, const mesh::MeshInfo& info) {
    return text::ascii_lower(config.topology) == "ipm" && info.mesh_source == mesh::MeshSource::Gmsh;
}

Result<SolveReport> run_magnetostatic_solve_at_angle_with_mesh(const motor::MotorConfig& config,
                                                               std::optional<types::SolveMeshArtifact> artifact,
                                                               double rotor_angle_rad) {
    const auto start = stopwatch::Clock::now();
    // Without an artifact there is nothing to solve on, whatever the rotor
    // rotation model asks for.
    if (!artifact) return fail(context::native_mesh_generation_removed_error());
    // Has to be worked out before the next statement, which moves the artifact away. The one flag
    // steers both the solve and the choice of reported tags.
    const bool keep = keeps_mesh_regions(config, artifact->mesh.info);
    STROVANE_TRY(auto ctx, context::setup_context(config, std::move(artifact)));

    const double rotor_deg = rotor_angle_rad * kRadToDeg;
    stdio::stderr_line("strovane: mesh " + std::to_string(ctx.mesh.info.num_nodes) + " nodes, " +
                       std::to_string(ctx.mesh.info.num_triangles) + " triangles, " +
                       std::to_string(ctx.n_pole_pitches) +
                       " pole pitches, rotor_angle=" + number_format::fmt_fixed(rotor_deg, 3) + "deg mech");
    // Integer division with a floor of 1: 8 poles give 4 pairs, and a count of 0 or 1 still gives
    // 1.
    const double pole_pairs = static_cast<double>(std::max<uint32_t>(config.rotor.pole_count / 2, 1));
    // Mechanical degrees times pole pairs are electrical degrees, so the current turns with the
    // rotor. With 4 pairs, a rotor at 15 degrees and a source angle of 30, this is 30 + 60 - 90 =
    // 0. The sweep's loaded solves use the same sum.
    const double source_angle = ctx.source_current_angle_deg + rotor_deg * pole_pairs - 90.0;

    const sources::Excitation excitation{
        .rotor_angle_rad = rotor_angle_rad, .current_angle_deg = source_angle, .amplitude_a = ctx.phase_current_peak_a};
    // The angle's set-up copies the mesh into the working mesh, the problem,
    // its materials and the field problem, some 350 bytes a triangle, one
    // list after another on this thread. Warmed pages that no list takes stay
    // resident to the peak (400 bytes a triangle gave 63 MiB more at 1.73M
    // triangles than 350, which gave as little as no warm-up).
    common::warm_heap(350 * ctx.mesh.triangles.size());
    STROVANE_TRY(auto solution, solve_at_angle(ctx, config, keep, {}, excitation, nullptr));
    STROVANE_TRY_VOID(check_torque_computed(solution.field_summary, rotor_angle_rad));

    // The infinite start values let the first number replace both bounds. NaN entries are passed
    // over: -0.02, NaN, 0.03 gives a maximum of 0.03 and a minimum of -0.02.
    double max_az = -std::numeric_limits<double>::infinity();
    double min_az = std::numeric_limits<double>::infinity();
    for (double a : solution.az) {
        if (std::isnan(a)) continue;
        max_az = std::max(max_az, a);
        min_az = std::min(min_az, a);
    }
    // A reference, not a copy: it is good only until the summary is moved into the report below.
    const auto& fs = solution.field_summary;
    stdio::stderr_line("strovane: peak B airgap=" + number_format::fmt_fixed(fs.peak_b_airgap_t, 4) +
                       "T, torque(contour)=" + number_format::fmt_fixed(fs.torque_nm, 4) +
                       "Nm, torque(Arkkio)=" + number_format::fmt_fixed(fs.torque_arkkio_nm, 4) +
                       "Nm, torque(area_mst)=" + number_format::fmt_fixed(fs.torque_area_mst_nm, 4) + "Nm");

    // Either the mesh's own tags or those worked out for this rotor angle. Both need the context
    // whole, so this comes before the field plot.
    std::vector<mesh::Region> tags;
    if (keep) {
        tags = ctx.mesh.regions;
    } else {
        STROVANE_TRY(auto rotated, rotated_rotor_regions(ctx, config, rotor_angle_rad));
        tags = std::move(rotated);
    }

    SolveReport report;
    report.config_summary = ctx.config_summary;
    report.operating_point = ctx.operating_point;
    report.mesh_info = ctx.mesh.info;
    // One per mesh node, read while the context still owns its node list.
    report.solve_info.num_dofs = ctx.mesh.nodes.size();
    report.solve_info.assembly_time_ms = solution.diagnostics.assembly_time_ms;
    report.solve_info.solve_time_ms = solution.diagnostics.solve_time_ms;
    report.solve_info.solver_method = solution.diagnostics.solver_method;
    report.solve_info.max_az = max_az;
    report.solve_info.min_az = min_az;
    report.solve_info.nonlinear_enabled = solution.diagnostics.nonlinear_enabled;
    report.solve_info.nonlinear_iterations = solution.diagnostics.nonlinear_iterations;
    report.solve_info.nonlinear_residual_history = solution.diagnostics.nonlinear_residual_history;
    report.solve_info.profile = std::move(solution.diagnostics.profile);
    report.results = std::move(solution.field_summary);
    // The last use of the context, the tags and the potentials, all given up here. The total time
    // is taken after it and so includes building the plot.
    report.field_plot = field_plot_data_for_context(std::move(ctx), std::move(tags), std::move(solution.az));
    report.solve_info.total_time_ms = stopwatch::whole_ms(start);
    return report;
}

}  // namespace strovane::solve
