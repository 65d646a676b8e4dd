/*
 * Produces the text lines through which a running sweep shows its fields on standard error. The
 * mesh line carries the nodes and triangles, so that each later frame needs only nodal values on
 * that same mesh. A frame is made in two steps: loaded_frame reduces the element fields to an
 * air-gap profile and holds any error, then write_live_frame reports that error or prints the
 * result. The stride and position rule determine which positions count as frame positions.
 */
#include "solve/drivers/sweep_stream.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/env.hpp"
#include "common/numeric.hpp"
#include "common/stdio.hpp"
#include "common/text.hpp"
#include "json/compact.hpp"
#include "mesh/geometry.hpp"
#include "solve/drivers/report.hpp"
#include "solve/drivers/sweep_stage.hpp"
#include "solve/problem/rotor_regions.hpp"

namespace strovane::solve {

namespace {

using numeric::kPi;

// Stream switch rule: exactly "1", "on", "yes" or "true" after ASCII
// lower-casing, nothing trimmed.
bool stream_value_on(const std::string& v) {
    const std::string l = text::ascii_lower(v);
    return l == "1" || l == "on" || l == "yes" || l == "true";
}

}  // namespace

// Frames are on when the variable is unset, and any set value outside the accepted words turns
// them off, including "0" and " on" with its leading blank.
bool stream_live_field_frames_enabled() {
    const auto v = env::get("VOLNIX_STROVANE_STREAM_FIELD_FRAMES");
    return !v || stream_value_on(*v);
}

// The default is the reverse of the loaded stream's: unset means off.
bool stream_noload_live_field_enabled() {
    const auto v = env::get("VOLNIX_STROVANE_STREAM_NOLOAD_FIELD");
    return v && stream_value_on(*v);
}

void to_json(json::Sink& s, const LiveFieldPlotData& v) {
    s.begin_object();
    json::member(s, "az_nodal", v.az_nodal);
    json::member(s, "n_pole_pitches", v.n_pole_pitches);
    json::member(s, "total_span_deg", v.total_span_deg);
    s.end_object();
}

void to_json(json::Sink& s, const AirgapBrBtBin& v) {
    s.begin_object();
    json::member(s, "mech_angle_deg", v.mech_angle_deg);
    json::member(s, "br_t", v.br_t);
    json::member(s, "bt_t", v.bt_t);
    json::member(s, "br_bt_t2", v.br_bt_t2);
    json::member(s, "samples", v.samples);
    s.end_object();
}

// bin_count is the size of the angular grid, while bins holds just the bins that received samples,
// so the array can be shorter and a reader must place entries by their angle.
void to_json(json::Sink& s, const AirgapBrBtProfile& v) {
    s.begin_object();
    json::member(s, "span_deg", v.span_deg);
    json::member(s, "bin_count", v.bin_count);
    json::member(s, "sample_count", v.sample_count);
    json::member(s, "bins", v.bins);
    s.end_object();
}

namespace sweep {

// The default is n_solved / 32 rounded up, which limits a sweep to about 32 frames: 361 positions
// give 392 / 32 = 12, and 20 positions give 1. An override that is not a plain positive integer
// falls back to this default.
uint64_t frame_stride(uint64_t n_solved) {
    if (const auto v = env::get("VOLNIX_STROVANE_FIELD_FRAME_STRIDE")) {
        std::string_view t = *v;
        // One leading plus sign is accepted; "++5" or "5 " then fails the digit test.
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        const bool digits = !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits) {
            if (const auto n = env::parse_u64(t); n && *n > 0) return *n;
        }
    }
    return std::max<uint64_t>(1, (n_solved + 31) / 32);
}

bool is_frame_position(uint64_t index, uint64_t total, uint64_t stride) {
    // The first and last positions are frames whatever the stride: total 10 with stride 4 gives 0,
    // 4, 8 and 9. Writing index + 1 avoids an underflow at total 0, and the stride test prevents a
    // modulo by zero.
    return index == 0 || index + 1 == total || (stride > 0 && index % stride == 0);
}

// Sorts air-gap triangles into angular bins by their centroids and averages the flux density in
// each bin. Each triangle has equal weight, whatever its area. fields[j] must belong to triangle
// j.
std::optional<AirgapBrBtProfile> airgap_brbt_profile(const mesh::TriMesh& mesh,
                                                     const std::vector<mesh::Region>& regions,
                                                     const std::vector<std::array<double, 3>>& fields,
                                                     const mesh::AirgapBand& band) {
    const double span = numeric::min_ignoring_nan(numeric::max_ignoring_nan(mesh.info.total_span_deg, 1.0), 360.0);
    const double raw_bins = std::round(0.75 * span);
    // A span of 360 asks for 270 bins and gets 144, 90 gets 68, and 45 asks for 34 and gets 48.
    const uint64_t bins = static_cast<uint64_t>(std::clamp(raw_bins, 48.0, 144.0));
    const double inner = band.inner_radius_mm * 0.001;
    const double outer = band.outer_radius_mm * 0.001;
    const bool banded = outer > inner;
    // The band is converted from millimetres to metres to match the nodes. The margin is 12 % of
    // the gap but at least 20 micrometres: a 0.5 mm gap allows 0.06 mm, a 0.1 mm gap 0.02 mm.
    // Without a usable band no radial filter applies.
    const double margin = banded ? std::max(0.12 * (outer - inner), 2e-5) : 0.0;
    std::vector<double> br(bins, 0.0), bt(bins, 0.0), brbt(bins, 0.0);
    std::vector<uint64_t> count(bins, 0);
    uint64_t samples = 0;
    for (size_t j = 0; j < mesh.triangles.size() && j < fields.size(); ++j) {
        // The caller's tags take precedence because they reflect the current rotor angle; the
        // mesh's own tags serve for indices beyond them.
        const mesh::Region tag = j < regions.size() ? regions[j] : mesh.regions[j];
        if (tag != mesh::Region::Airgap) continue;
        const auto [x, y] = mesh::triangle_centroid(mesh, j);
        const double r = std::sqrt(x * x + y * y);
        // The negated test also rejects a NaN radius, and it protects the divisions by r below.
        if (!(r > 1e-12)) continue;
        if (banded && (r < inner - margin || r > outer + margin)) continue;
        const double bx = fields[j][0];
        const double by = fields[j][1];
        // Projects B on the radial unit vector (x, y) / r and on the tangential one (-y, x) / r,
        // which points counterclockwise.
        const double b_r = (x * bx + y * by) / r;
        const double b_t = (x * by - y * bx) / r;
        if (!std::isfinite(b_r) || !std::isfinite(b_t)) continue;
        double theta = std::fmod(std::atan2(y, x) * 180.0 / kPi, 360.0);
        if (theta < 0.0) theta += 360.0;
        // On a partial model angles fold into one span, so 200 degrees with a span of 90 lands at
        // 20.
        if (span < 359.5) theta = std::fmod(theta, span);
        const double pos = std::floor(theta / span * static_cast<double>(bins));
        uint64_t bin = pos > 0.0 ? static_cast<uint64_t>(pos) : 0;
        // Rounding can put an angle exactly at the end of the span, which would index one past the
        // last bin.
        if (bin > bins - 1) bin = bins - 1;
        br[bin] += b_r;
        bt[bin] += b_t;
        // The product is summed per triangle because the mean of Br * Bt generally differs from
        // the product of the two means.
        brbt[bin] += b_r * b_t;
        ++count[bin];
        ++samples;
    }
    if (samples == 0) return std::nullopt;
    AirgapBrBtProfile p;
    p.span_deg = span;
    p.bin_count = bins;
    p.sample_count = samples;
    for (uint64_t b = 0; b < bins; ++b) {
        // Empty bins are left out, which also avoids dividing by a zero count.
        if (count[b] == 0) continue;
        const double n = static_cast<double>(count[b]);
        // The angle is the bin centre: with 144 bins over 360 degrees, bin 0 sits at 1.25.
        p.bins.push_back({(static_cast<double>(b) + 0.5) * span / static_cast<double>(bins), br[b] / n, bt[b] / n,
                          brbt[b] / n, count[b]});
    }
    return p;
}

std::string live_field_mesh_line(const context::SolveContext& ctx) {
    json::CompactWriter w;
    w.begin_object();
    json::member(w, "config_summary", ctx.config_summary);
    json::member(w, "mesh_info", ctx.mesh.info);
    const auto& nodes = ctx.mesh.nodes;
    w.key("nodes_mm");
    json::emit_array(w, nodes.size(), [&nodes](auto& c, size_t i) {
        c.begin_array();
        // Nodes are stored in metres and sent in millimetres.
        c.f64_value(nodes[i][0] * 1000.0);
        c.f64_value(nodes[i][1] * 1000.0);
        c.end_array();
    });
    json::member(w, "triangles", ctx.mesh.triangles);
    // These are the mesh's stored tags, without the rotor retagging that loaded_frame applies at
    // its angle.
    const auto& regions = ctx.mesh.regions;
    w.key("regions");
    json::emit_array(w, regions.size(), [&regions](auto& c, size_t i) { c.string_value(region_string(regions[i])); });
    json::member(w, "n_pole_pitches", ctx.n_pole_pitches);
    json::member(w, "total_span_deg", ctx.mesh.info.total_span_deg);
    w.end_object();
    return "VOLNIX_FIELD_MESH " + w.take();
}

namespace stage {

LoadedFrame loaded_frame(const SweepShared& sh, const AngleSolution& loaded, double rotor_angle_rad) {
    const auto& ctx = sh.ctx;
    LoadedFrame f;
    // The loaded solve has retagged the rotor at this angle already, so the
    // tags are found again without fail.
    auto tagged = rotated_rotor_regions(ctx, sh.config, rotor_angle_rad);
    // The error is stored, not returned, so that it surfaces when write_live_frame handles this
    // position.
    if (!tagged) {
        f.error = std::move(tagged).error();
        return f;
    }
    const std::vector<mesh::Region>& regions = *tagged;
    f.lines.push_back("DEBUG_AIRGAP: triangles.len()=" + u(ctx.mesh.triangles.size()) +
                      ", fields.len()=" + u(loaded.element_fields.size()) + ", regions.len()=" + u(regions.size()) +
                      ", airgap_band=" + mesh::debug_text(ctx.airgap_band));
    // Fields are matched to triangles by index, so unequal lengths rule out a profile. The frame
    // is still usable, with its profile left unset.
    if (ctx.mesh.triangles.empty() || ctx.mesh.triangles.size() != loaded.element_fields.size()) {
        f.lines.push_back("DEBUG_AIRGAP: Early exit because empty or len mismatch (fields=" +
                          u(loaded.element_fields.size()) + " vs triangles=" + u(ctx.mesh.triangles.size()) + ")");
    } else {
        f.profile = sweep::airgap_brbt_profile(ctx.mesh, regions, loaded.element_fields, ctx.airgap_band);
    }
    return f;
}

Status write_live_frame(const SweepShared& sh, const LoadedFrame& frame, const std::vector<double>& loaded_az,
                        const AngleSolution* no_load, uint64_t done, uint64_t total, double elec) {
    const auto& ctx = sh.ctx;
    // A stored error ends the call before anything is printed for the position.
    if (frame.error) return fail(*frame.error);
    for (const auto& line : frame.lines) stdio::stderr_line(line);
    // The switch comes after the diagnostic lines, so these appear even with frames turned off.
    if (!stream_live_field_frames_enabled()) return {};
    json::CompactWriter w;
    w.begin_object();
    json::member(w, "position", done);
    json::member(w, "total", total);
    json::member(w, "angle_deg", elec);
    json::member(w, "field_plot", LiveFieldPlotData{loaded_az, ctx.n_pole_pitches, ctx.mesh.info.total_span_deg});
    json::member_or_null(w, "airgap_brbt", frame.profile);
    // The no-load plot needs both a solution, since the pointer may be null, and its own switch.
    if (no_load && stream_noload_live_field_enabled())
        json::member(w, "noload_field_plot",
                     LiveFieldPlotData{no_load->az, ctx.n_pole_pitches, ctx.mesh.info.total_span_deg});
    w.end_object();
    stdio::stderr_line("VOLNIX_FIELD_FRAME " + w.take());
    return {};
}

}  // namespace stage
}  // namespace sweep
}  // namespace strovane::solve
