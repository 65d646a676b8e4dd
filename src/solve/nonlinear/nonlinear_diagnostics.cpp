/*
 * Describes the worst material update of a nonlinear iteration, with the shape of the triangle it
 * occurred in, and saves such records as a JSON file. nonlinear_iteration_diagnostic picks the
 * triangle out of the mesh and has triangle_geometry measure it. The caller gathers the results in
 * an artifact, which the writer turns into text through the to_json overloads and puts in place by
 * renaming a finished temporary file. The only state kept between calls is the counter behind the
 * temporary names.
 */
#include "solve/nonlinear/nonlinear_diagnostics.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "common/numeric.hpp"
#include "json/sink.hpp"
#include "mesh/geometry.hpp"

namespace strovane::solve::nonlinear {

// The aspect ratio may arrive here as infinity, which triangle_geometry sets for a triangle of
// zero area.
void to_json(json::Sink& s, const TriangleGeometryDiagnostic& v) {
    s.begin_object();
    json::member(s, "triangle_nodes", v.triangle_nodes);
    json::member(s, "triangle_xy_mm", v.triangle_xy_mm);
    json::member(s, "centroid_mm", v.centroid_mm);
    json::member(s, "area_mm2", v.area_mm2);
    json::member(s, "signed_area_mm2", v.signed_area_mm2);
    json::member(s, "edge_lengths_mm", v.edge_lengths_mm);
    json::member(s, "min_edge_mm", v.min_edge_mm);
    json::member(s, "max_edge_mm", v.max_edge_mm);
    json::member(s, "min_angle_deg", v.min_angle_deg);
    json::member(s, "max_angle_deg", v.max_angle_deg);
    json::member(s, "aspect_ratio_longest_edge_to_shortest_altitude", v.aspect_ratio_longest_edge_to_shortest_altitude);
    s.end_object();
}

void to_json(json::Sink& s, const NonlinearIterationDiagnostic& v) {
    s.begin_object();
    json::member(s, "iteration", v.iteration);
    json::member(s, "rotor_angle_deg", v.rotor_angle_deg);
    json::member(s, "convergence_residual", v.convergence_residual);
    json::member(s, "convergence_threshold", v.convergence_threshold);
    json::member(s, "raw_max_residual", v.raw_max_residual);
    json::member(s, "applied_max_residual", v.applied_max_residual);
    json::member(s, "accepted_relaxation", v.accepted_relaxation);
    json::member(s, "backtracking_attempts", v.backtracking_attempts);
    json::member(s, "current_density_a_per_m2", v.current_density_a_per_m2);
    json::member(s, "worst_update", v.worst_update);
    json::member(s, "geometry", v.geometry);
    s.end_object();
}

void to_json(json::Sink& s, const NonlinearDiagnosticsArtifact& v) {
    s.begin_object();
    json::member(s, "status", v.status);
    json::member(s, "reason", v.reason);
    json::member(s, "rotor_angle_deg", v.rotor_angle_deg);
    json::member(s, "nonlinear_enabled", v.nonlinear_enabled);
    json::member(s, "max_iterations", v.max_iterations);
    json::member(s, "convergence_threshold", v.convergence_threshold);
    json::member(s, "residual_history", v.residual_history);
    json::member(s, "iterations", v.iterations);
    s.end_object();
}

namespace {

using numeric::kRadToDeg;

// Interior angle between two edges of lengths b and c meeting at a vertex,
// with a the opposite edge; 0 when either adjacent edge has zero length.
double vertex_angle_deg(double a, double b, double c) {
    if (b == 0.0 || c == 0.0) return 0.0;
    // This is the law of cosines: sides 3 and 4 opposite 5 give (9 + 16 - 25) / 24 = 0, so 90
    // degrees. Rounding can push the quotient of a nearly flat triangle just past 1 or -1, where
    // acos would return NaN, hence the clamp.
    const double cosv = std::clamp((b * b + c * c - a * a) / (2.0 * b * c), -1.0, 1.0);
    return std::acos(cosv) * kRadToDeg;
}

}  // namespace

// Works in the unit of the points throughout and scales only on storing, lengths by 1000 and areas
// by 1e6. Degenerate triangles are accepted and yield zero angles or an infinite aspect ratio
// instead of an error.
TriangleGeometryDiagnostic triangle_geometry(const std::array<uint64_t, 3>& nodes,
                                             const std::array<mesh::Point, 3>& p) {
    TriangleGeometryDiagnostic g;
    g.triangle_nodes = nodes;
    for (size_t i = 0; i < 3; ++i) g.triangle_xy_mm[i] = {p[i][0] * 1000.0, p[i][1] * 1000.0};
    const mesh::Point centroid = mesh::triangle_centroid(p[0], p[1], p[2]);
    g.centroid_mm = {centroid[0] * 1000.0, centroid[1] * 1000.0};
    const auto len = [](const mesh::Point& a, const mesh::Point& b) { return std::hypot(b[0] - a[0], b[1] - a[1]); };
    const double e01 = len(p[0], p[1]);
    const double e12 = len(p[1], p[2]);
    const double e20 = len(p[2], p[0]);
    // Half the cross product of the edges from p[0], positive when the nodes run counterclockwise.
    // Points (0, 0), (0.003, 0) and (0, 0.004) give 6e-6, stored as 6 mm2; swapping the last two
    // turns the sign.
    const double signed_area =
        ((p[2][1] - p[0][1]) * (p[1][0] - p[0][0]) - (p[1][1] - p[0][1]) * (p[2][0] - p[0][0])) / 2.0;
    const double area = std::fabs(signed_area);
    g.signed_area_mm2 = signed_area * 1e6;
    g.area_mm2 = area * 1e6;
    g.edge_lengths_mm = {e01 * 1000.0, e12 * 1000.0, e20 * 1000.0};
    const double min_edge = numeric::min_ignoring_nan(numeric::min_ignoring_nan(e01, e12), e20);
    const double max_edge = numeric::max_ignoring_nan(numeric::max_ignoring_nan(e01, e12), e20);
    g.min_edge_mm = min_edge * 1000.0;
    g.max_edge_mm = max_edge * 1000.0;
    // The first argument is the edge opposite the vertex: node 0 lies between e01 and e20, so e12
    // faces it.
    const double a0 = vertex_angle_deg(e12, e01, e20);
    const double a1 = vertex_angle_deg(e20, e01, e12);
    const double a2 = vertex_angle_deg(e01, e12, e20);
    g.min_angle_deg = numeric::min_ignoring_nan(numeric::min_ignoring_nan(a0, a1), a2);
    g.max_angle_deg = numeric::max_ignoring_nan(numeric::max_ignoring_nan(a0, a1), a2);
    // The shortest altitude stands on the longest edge, and twice the area over that edge gives
    // it. For sides 3, 4, 5 that is 12 / 5 = 2.4, and the ratio is 5 / 2.4, about 2.08. If all
    // three points coincide, the zero guard avoids 0 / 0 and the ratio becomes infinity.
    const double shortest_altitude = max_edge == 0.0 ? 0.0 : 2.0 * area / max_edge;
    g.aspect_ratio_longest_edge_to_shortest_altitude =
        shortest_altitude == 0.0 ? std::numeric_limits<double>::infinity() : max_edge / shortest_altitude;
    return g;
}

// Returns nothing when the update names no worst element, or when that element or one of its nodes
// lies outside the mesh. The remaining arguments are recorded unchanged.
std::optional<NonlinearIterationDiagnostic> nonlinear_iteration_diagnostic(
    const mesh::TriMesh& mesh, std::span<const double> current_density, const MaterialUpdateSummary& update,
    uint64_t iteration, double rotor_angle_deg, double convergence_residual, double convergence_threshold,
    double accepted_relaxation, uint64_t backtracking_attempts) {
    if (!update.worst) return std::nullopt;
    const auto& worst = *update.worst;
    if (worst.element_index >= mesh.triangles.size()) return std::nullopt;
    const auto& tri = mesh.triangles[worst.element_index];
    // The node numbers must be checked before mesh.nodes is indexed with them below.
    for (auto n : tri) {
        if (n >= mesh.nodes.size()) return std::nullopt;
    }
    NonlinearIterationDiagnostic d;
    d.iteration = iteration;
    d.rotor_angle_deg = rotor_angle_deg;
    d.convergence_residual = convergence_residual;
    d.convergence_threshold = convergence_threshold;
    d.raw_max_residual = update.max_raw_change;
    d.applied_max_residual = update.max_applied_change;
    d.accepted_relaxation = accepted_relaxation;
    d.backtracking_attempts = backtracking_attempts;
    // A density list too short to reach this element counts as zero current there.
    d.current_density_a_per_m2 =
        worst.element_index < current_density.size() ? current_density[worst.element_index] : 0.0;
    d.worst_update = worst;
    d.geometry = triangle_geometry(tri, {mesh.nodes[tri[0]], mesh.nodes[tri[1]], mesh.nodes[tri[2]]});
    return d;
}

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// write may take fewer bytes than offered, so the loop goes on from the count done so far. A call
// interrupted by a signal before writing anything is repeated from the same position.
Status write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        done += static_cast<size_t>(w);
    }
    return {};
}

}  // namespace

// Readers of path see either the previous file or the complete new one, because the text is
// written under another name and then renamed over the target. Each failure comes back as a Status
// with its reason, and once the temporary file has been created, a failure also removes it.
Status write_nonlinear_diagnostics_artifact(const std::string& path, const NonlinearDiagnosticsArtifact& artifact) {
    namespace fs = std::filesystem;
    const fs::path target(path);
    const fs::path parent = target.parent_path();
    // A bare file name has an empty parent, and there is no directory to create then.
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return fail("failed to create nonlinear diagnostics dir: " + ec.message());
    }
    const std::string bytes = json::to_pretty_text(artifact);

    // A unique sibling name per process and call: concurrent angle solves of
    // one process and several processes never share a temporary file.
    static std::atomic<uint64_t> sequence{0};
    // Staying in the target's directory keeps the rename within one file system. For "out.json",
    // process 4242 would first use "out.json.tmp.4242.0", then the same name ending in 1.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." +
                            std::to_string(sequence.fetch_add(1, std::memory_order_relaxed));
    const auto write_error = [&](const std::string& why) {
        return fail("failed to write nonlinear diagnostics " + path + ": " + why);
    };
    // O_EXCL makes the open fail if the name already exists, so a leftover file is not
    // overwritten.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return write_error(errno_text(errno));
    auto written = write_all(fd, bytes);
    // The descriptor is closed even after a failed write. An error from close counts only if the
    // write succeeded, so the first cause is the one reported.
    if (::close(fd) != 0 && written) written = fail(errno_text(errno));
    if (!written) {
        ::unlink(tmp.c_str());
        return write_error(written.error());
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // The unlink below may change errno, so the reason for the failed rename is saved first.
        const int e = errno;
        ::unlink(tmp.c_str());
        return write_error(errno_text(e));
    }
    return {};
}

}  // namespace strovane::solve::nonlinear
