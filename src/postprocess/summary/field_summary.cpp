#include "postprocess/summary/field_summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <string>

#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_group.h>

#include "common/numeric.hpp"
#include "common/parallel.hpp"
#include "common/stdio.hpp"
#include "mesh/geometry.hpp"
#include "postprocess/diagnostics.hpp"
#include "postprocess/prefaulted.hpp"
#include "postprocess/summary/flux_linkage.hpp"
#include "postprocess/summary/selection.hpp"
#include "postprocess/torque/area_mst.hpp"
#include "postprocess/torque/arkkio.hpp"
#include "postprocess/torque/contour.hpp"
#include "postprocess/torque/robust.hpp"

namespace strovane::postprocess::summary {

namespace {

using mesh::Region;
using Centroids = std::vector<std::array<double, 2>>;
using Point = std::array<double, 2>;

using numeric::kDegToRad;
using numeric::kTwoPi;

bool is_region(const mesh::TriMesh& m, size_t i, Region r) { return i < m.regions.size() && m.regions[i] == r; }

}  // namespace

double peak_b_robust(const std::vector<std::pair<double, double>>& samples) {
    if (samples.empty()) return 0.0;
    std::vector<double> areas;
    areas.reserve(samples.size());
    for (const auto& s : samples) areas.push_back(s.second);
    // The median area (NaN ordered last): the element a full sort would put
    // in the middle.
    const auto mid = areas.begin() + static_cast<std::ptrdiff_t>(areas.size() / 2);
    std::nth_element(areas.begin(), mid, areas.end(),
                     [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
    const double ref = *mid;
    // The kept samples by B from the highest (NaN last), equal B in sample
    // order: with the position as the last key the order is total, so a
    // parallel sort gives the stable order.
    struct Kept {
        double b;
        double area;
        size_t at;
    };
    std::vector<Kept> kept;
    kept.reserve(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i].second >= 0.25 * ref) kept.push_back({samples[i].first, samples[i].second, i});
    if (kept.empty()) return 0.0;
    const auto higher = [](double a, double b) { return a > b || (!std::isnan(a) && std::isnan(b)); };
    const auto before = [&](const Kept& x, const Kept& y) {
        if (higher(x.b, y.b)) return true;
        if (higher(y.b, x.b)) return false;
        return x.at < y.at;
    };
    common::sort_total(kept.begin(), kept.end(), before);
    double total = 0.0;
    for (const auto& s : kept) total += s.area;
    double acc = 0.0;
    for (const auto& s : kept) {
        acc += s.area;
        if (acc >= 0.01 * total) return s.b;
    }
    return kept.back().b;
}

namespace {

// The vertices of triangle i when it is of the region and its nodes have
// positions and nodal B.
std::optional<std::array<std::array<double, 2>, 3>> region_triangle(const mesh::TriMesh& m,
                                                                    const std::vector<NodalB>& nodal_b, Region region,
                                                                    size_t i) {
    if (!is_region(m, i, region)) return std::nullopt;
    const auto& t = m.triangles[i];
    if (t[0] >= m.nodes.size() || t[1] >= m.nodes.size() || t[2] >= m.nodes.size()) return std::nullopt;
    if (t[0] >= nodal_b.size() || t[1] >= nodal_b.size() || t[2] >= nodal_b.size()) return std::nullopt;
    return std::array<std::array<double, 2>, 3>{m.nodes[t[0]], m.nodes[t[1]], m.nodes[t[2]]};
}

// The nodal B of triangle i at barycentric weights w.
NodalB interpolated(const mesh::TriMesh& m, const std::vector<NodalB>& nodal_b, size_t i, const Barycentric& w) {
    const auto& t = m.triangles[i];
    const NodalB& b1 = nodal_b[t[0]];
    const NodalB& b2 = nodal_b[t[1]];
    const NodalB& b3 = nodal_b[t[2]];
    return NodalB{w.l0 * b1[0] + w.l1 * b2[0] + w.l2 * b3[0], w.l0 * b1[1] + w.l1 * b2[1] + w.l2 * b3[1]};
}

}  // namespace

std::optional<NodalB> interpolate_nodal_b_in_regions(const mesh::TriMesh& m, const std::vector<NodalB>& nodal_b,
                                                     Region region, double x, double y) {
    for (size_t i = 0; i < m.triangles.size(); ++i) {
        const auto v = region_triangle(m, nodal_b, region, i);
        if (!v) continue;
        if (const auto w = locate_in_triangle(*v, x, y)) return interpolated(m, nodal_b, i, *w);
    }
    return std::nullopt;
}

std::vector<std::optional<NodalB>> interpolate_nodal_b_at_points(const mesh::TriMesh& m,
                                                                 const std::vector<NodalB>& nodal_b, Region region,
                                                                 std::span<const Point> points) {
    std::vector<std::optional<NodalB>> out(points.size());
    // The points by x: a triangle can hold only those within its x range
    // (the same widened range locate_in_triangle tests first). A NaN point
    // lies in no triangle.
    std::vector<size_t> by_x;
    by_x.reserve(points.size());
    for (size_t k = 0; k < points.size(); ++k)
        if (!std::isnan(points[k][0])) by_x.push_back(k);
    std::sort(by_x.begin(), by_x.end(), [&](size_t a, size_t b) {
        return points[a][0] < points[b][0] || (points[a][0] == points[b][0] && a < b);
    });
    size_t open = by_x.size();
    // Triangles in mesh order, so the first that holds a point is the one
    // the point-by-point scan stops at.
    for (size_t i = 0; i < m.triangles.size() && open > 0; ++i) {
        const auto tri = region_triangle(m, nodal_b, region, i);
        if (!tri) continue;
        const auto& v = *tri;
        const double min_x = std::min({v[0][0], v[1][0], v[2][0]}) - 1e-9;
        const double max_x = std::max({v[0][0], v[1][0], v[2][0]}) + 1e-9;
        auto it = std::lower_bound(by_x.begin(), by_x.end(), min_x,
                                   [&](size_t k, double bound) { return points[k][0] < bound; });
        for (; it != by_x.end() && points[*it][0] <= max_x; ++it) {
            const size_t k = *it;
            if (out[k]) continue;
            const auto w = locate_in_triangle(v, points[k][0], points[k][1]);
            if (!w) continue;
            out[k] = interpolated(m, nodal_b, i, *w);
            --open;
        }
    }
    return out;
}

StandardContours compute_standard_contours(const torque::SolvedAngleField& field, uint32_t pole_count,
                                           double stack_length_mm) {
    StandardContours c;
    const AirgapGeometry& g = field.airgap();
    const auto nodal_b = [&] {
        return torque::nodal_b_contour_torque_at_mid_radius(field, pole_count, stack_length_mm);
    };
    const auto az = [&] { return torque::az_contour_torque_at_mid_radius(g, field.az(), pole_count, stack_length_mm); };
    if (!torque::contours_may_run_side_by_side()) {
        c.nodal_b = nodal_b();
        c.az = az();
        return c;
    }
    // Two computations on read-only inputs once the geometry's parts built at
    // first use exist (those that need only the locator built side by side):
    // side by side, each one's lines held and printed nodal-B first, as one
    // after the other prints them.
    const AirgapLocator& locator = g.locator();
    tbb::parallel_invoke([&] { common::run_whole([&] { (void)g.mid_radius(); }); },
                         [&] { common::run_whole([&] { (void)g.full_coverage_radii(); }); },
                         [&] { common::run_whole([&] { locator.prepare_circle_candidates(); }); });
    std::string nodal_b_lines, az_lines;
    tbb::parallel_invoke([&] { nodal_b_lines = torque::with_lines_held([&] { c.nodal_b = nodal_b(); }); },
                         [&] { az_lines = torque::with_lines_held([&] { c.az = az(); }); });
    torque::print_held_lines(nodal_b_lines);
    torque::print_held_lines(az_lines);
    c.lines.nodal_b = std::move(nodal_b_lines);
    c.lines.az = std::move(az_lines);
    return c;
}

bool robust_contour_primary_enabled() {
    return dual_switch_on("VOLNIX_STROVANE_ROBUST_CONTOUR_PRIMARY", "STROVANE_ROBUST_CONTOUR_PRIMARY");
}

bool robust_contour_diagnostic_enabled() {
    return dual_switch_on("VOLNIX_STROVANE_ROBUST_CONTOUR", "STROVANE_ROBUST_CONTOUR");
}

namespace {

// (|B|, area) of the element field in the regions the peaks are reported for.
struct RegionSamples {
    std::vector<std::pair<double, double>> gap, tooth, yoke;
};

// In triangle order: fixed blocks of triangles counted per region first,
// then each filled at its own offsets on the pool, every list allocated
// once at its size (growing them one sample at a time took a fresh block
// at each step, faulted in on one thread).
RegionSamples collect_region_samples(const mesh::TriMesh& m, const std::vector<ElementField>& ef) {
    const size_t nt = std::min({m.triangles.size(), m.regions.size(), ef.size()});
    const auto list_of = [](Region region) -> int {
        switch (region) {
            case Region::Airgap: return 0;
            case Region::StatorTooth: return 1;
            case Region::StatorYoke: return 2;
            default: return -1;
        }
    };
    constexpr size_t kBlock = 16384;
    const size_t nb = (nt + kBlock - 1) / kBlock;
    const auto block_end = [&](size_t b) { return std::min(nt, (b + 1) * kBlock); };
    // at[b][k]: where block b's samples of list k start.
    std::vector<std::array<size_t, 3>> at(nb + 1, std::array<size_t, 3>{});
    common::for_blocks(nb, 1, [&](size_t b0, size_t b1) {
        for (size_t b = b0; b < b1; ++b)
            for (size_t i = b * kBlock; i < block_end(b); ++i)
                if (const int k = list_of(m.regions[i]); k >= 0) ++at[b + 1][static_cast<size_t>(k)];
    });
    for (size_t b = 0; b < nb; ++b)
        for (size_t k = 0; k < 3; ++k) at[b + 1][k] += at[b][k];
    RegionSamples r;
    std::array<std::vector<std::pair<double, double>>*, 3> lists{&r.gap, &r.tooth, &r.yoke};
    for (size_t k = 0; k < 3; ++k) resize_prefaulted(*lists[k], at[nb][k]);
    common::for_blocks(nb, 1, [&](size_t b0, size_t b1) {
        for (size_t b = b0; b < b1; ++b) {
            std::array<size_t, 3> next = at[b];
            for (size_t i = b * kBlock; i < block_end(b); ++i) {
                const int k = list_of(m.regions[i]);
                if (k < 0) continue;
                const auto list = static_cast<size_t>(k);
                (*lists[list])[next[list]++] = {ef[i][2], mesh::triangle_area_checked(m, i)};
            }
        }
    });
    return r;
}

// The torques of the angle: area Maxwell stress (a diagnostic, not a torque),
// Arkkio, then the standard mid-gap contours, the robust ensemble, the
// weighted stress and the selection of torque_nm, or the fast Arkkio-only
// outcome that skips the contours.
void add_area_maxwell_stress(FieldSummary& s, const torque::SolvedAngleField& field, const Centroids& centroids,
                             uint32_t pole_count, double stack_length_mm) {
    s.torque_debug = torque::compute_area_maxwell_stress(field.mesh(), field.element_fields(), centroids, pole_count,
                                                         stack_length_mm);
    s.torque_area_mst_nm = s.torque_debug.scaled_torque_nm;
}

void add_arkkio(FieldSummary& s, const torque::SolvedAngleField& field, const Centroids& centroids, uint32_t pole_count,
                double stack_length_mm) {
    s.torque_arkkio_debug = torque::compute_arkkio_torque(field, centroids, pole_count, stack_length_mm);
    s.torque_arkkio_nm = s.torque_arkkio_debug.status == "error" ? 0.0 : s.torque_arkkio_debug.scaled_torque_nm;
}

// The contour torques after Arkkio's: the robust ensemble, the weighted
// stress and the selection of torque_nm.
void add_contour_torques(FieldSummary& s, const torque::SolvedAngleField& field, const StandardContours& contours,
                         uint32_t pole_count, double stack_length_mm) {
    const mesh::TriMesh& m = field.mesh();
    const bool robust_primary = robust_contour_primary_enabled();
    s.torque_contour_robust_primary_enabled = robust_primary;
    const bool robust_run = robust_primary || robust_contour_diagnostic_enabled();
    if (robust_run && mesh::spans_full_circle(m.info.total_span_deg)) {
        s.torque_contour_robust_debug = torque::compute_robust_contour_ensemble(field, pole_count, stack_length_mm);
        s.torque_contour_robust_nm = s.torque_contour_robust_debug->selected_torque_nm;
    }
    torque::select_contour_torque(s, field, stack_length_mm, pole_count, contours.nodal_b, contours.az, contours.lines);
}

void add_torques(FieldSummary& s, const torque::SolvedAngleField& field, const Centroids& centroids,
                 uint32_t pole_count, double stack_length_mm) {
    add_area_maxwell_stress(s, field, centroids, pole_count, stack_length_mm);
    add_arkkio(s, field, centroids, pole_count, stack_length_mm);
    if (torque::fast_arkkio_only_enabled()) {
        torque::apply_fast_arkkio_only(s);
        return;
    }
    add_contour_torques(s, field, compute_standard_contours(field, pole_count, stack_length_mm), pole_count,
                        stack_length_mm);
}

// The same but the area Maxwell stress, with Arkkio's band and the standard
// contours side by side, their lines held and printed Arkkio first, as
// add_torques prints them.
void add_torques_side_by_side(FieldSummary& s, const torque::SolvedAngleField& field, const Centroids& centroids,
                              uint32_t pole_count, double stack_length_mm) {
    const bool fast = torque::fast_arkkio_only_enabled();
    std::string arkkio_lines, contour_lines;
    std::optional<StandardContours> contours;
    tbb::parallel_invoke(
        [&] {
            arkkio_lines =
                torque::with_lines_held([&] { add_arkkio(s, field, centroids, pole_count, stack_length_mm); });
        },
        [&] {
            if (fast) return;
            contour_lines = torque::with_lines_held(
                [&] { contours = compute_standard_contours(field, pole_count, stack_length_mm); });
        });
    torque::print_held_lines(arkkio_lines);
    if (fast) {
        torque::apply_fast_arkkio_only(s);
        return;
    }
    torque::print_held_lines(contour_lines);
    add_contour_torques(s, field, *contours, pole_count, stack_length_mm);
}

// Largest nodal |B| at the points point_at(0 .. count-1) inside triangles of
// one region, ending early at the first point not given (the end of the
// modelled span). A point outside the region, or a NaN |B|, does not count.
template <class PointAt>
double peak_nodal_b_at(const mesh::TriMesh& m, const std::vector<NodalB>& nodal, Region region, uint64_t count,
                       PointAt point_at) {
    std::vector<Point> points;
    for (uint64_t k = 0; k < count; ++k) {
        const auto p = point_at(k);
        if (!p) break;
        points.push_back(*p);
    }
    double peak = 0.0;
    for (const auto& b : interpolate_nodal_b_at_points(m, nodal, region, points))
        if (b) peak = numeric::max_skipping_nan_value(peak, std::sqrt((*b)[0] * (*b)[0] + (*b)[1] * (*b)[1]));
    return peak;
}

// Point flux densities of tooth and yoke from the nodal field: at mid-tooth
// height on the centre line of each modelled tooth, and at mid-yoke depth on
// about 36 points per full circle (at least 4).
void add_point_flux_densities(FieldSummary& s, const mesh::TriMesh& m, const std::vector<NodalB>& nodal,
                              uint32_t slot_count) {
    const double r_si = 0.001 * m.info.stator_inner_radius_mm;
    const double r_so = 0.001 * m.info.stator_slot_outer_radius_mm;
    const double r_o = 0.001 * m.info.stator_outer_radius_mm;
    if (!(slot_count > 0 && 0.0 < r_si && r_si < r_so && r_so < r_o)) return;
    const double span = m.info.total_span_deg * kDegToRad;
    const double rt = 0.5 * (r_si + r_so);
    const double peak_tooth =
        peak_nodal_b_at(m, nodal, Region::StatorTooth, slot_count, [&](uint64_t k) -> std::optional<Point> {
            const double th = (static_cast<double>(k) + 0.5) * kTwoPi / static_cast<double>(slot_count);
            if (!(th < span - 1e-9)) return std::nullopt;
            return Point{rt * std::cos(th), rt * std::sin(th)};
        });
    const double ry = 0.5 * (r_so + r_o);
    const double want = std::round(m.info.total_span_deg / 360.0 * 36.0);
    const uint64_t n = std::isnan(want) ? 4 : static_cast<uint64_t>(std::clamp(want, 4.0, 1e6));
    const double peak_yoke = peak_nodal_b_at(m, nodal, Region::StatorYoke, n, [&](uint64_t j) -> std::optional<Point> {
        const double th = static_cast<double>(j) * span / static_cast<double>(n);
        return Point{ry * std::cos(th), ry * std::sin(th)};
    });
    s.peak_b_tooth_point_t = peak_tooth;
    s.peak_b_yoke_point_t = peak_yoke;
}

// Robust region peaks and the area-weighted mean air-gap |B|.
void add_region_peaks(FieldSummary& s, const RegionSamples& r) {
    s.peak_b_airgap_t = peak_b_robust(r.gap);
    s.peak_b_tooth_t = peak_b_robust(r.tooth);
    s.peak_b_yoke_t = peak_b_robust(r.yoke);
    double ba = 0.0, a = 0.0;
    for (const auto& [b, area] : r.gap) {
        ba += b * area;
        a += area;
    }
    s.mean_b_airgap_t = (!r.gap.empty() && a > 0.0) ? ba / a : 0.0;
}

}  // namespace

FieldSummary summarize_fields(const mesh::TriMesh& m, const std::vector<ElementField>& ef,
                              const std::vector<double>& az, const Centroids& centroids, double stack_length_mm,
                              const sources::WindingLayout& winding) {
    FieldSummary s;
    s.num_elements_solved = ef.size();
    if (field_spectrum_diagnostics_enabled()) write_field_diagnostics(m, ef, az, centroids);
    // Built once here and shared by every torque method and check of the angle.
    const AirgapGeometry airgap(m);
    const torque::SolvedAngleField field(airgap, ef, az);
    const auto flux_linkage = [&] {
        FluxLinkageResult fl = compute_flux_linkage(m, az, centroids, stack_length_mm, winding);
        s.flux_linkage_a_wb = fl.phase_wb[0];
        s.flux_linkage_b_wb = fl.phase_wb[1];
        s.flux_linkage_c_wb = fl.phase_wb[2];
        s.slot_flux_linkage_contributions = std::move(fl.contributions);
    };
    if (!torque::contours_may_run_side_by_side()) {
        const RegionSamples samples = collect_region_samples(m, ef);
        add_torques(s, field, centroids, winding.pole_count, stack_length_mm);
        flux_linkage();
        add_point_flux_densities(s, m, field.nodal_b(), winding.slot_count);
        add_region_peaks(s, samples);
        return s;
    }
    // The parts that print no line and feed no torque method go beside the
    // torques, each writing its own members of s (the point flux densities
    // from the field's nodal B, built once by whichever of them and the
    // Arkkio diagnostics asks first); the flux linkages' lines are held and
    // printed after the torques', as they come in order.
    std::string flux_lines;
    tbb::task_group beside;
    beside.run([&] { common::run_whole([&] { add_region_peaks(s, collect_region_samples(m, ef)); }); });
    beside.run([&] {
        common::run_whole([&] { add_area_maxwell_stress(s, field, centroids, winding.pole_count, stack_length_mm); });
    });
    beside.run([&] { flux_lines = torque::with_lines_held(flux_linkage); });
    beside.run(
        [&] { common::run_whole([&] { add_point_flux_densities(s, m, field.nodal_b(), winding.slot_count); }); });
    add_torques_side_by_side(s, field, centroids, winding.pole_count, stack_length_mm);
    beside.wait();
    torque::print_held_lines(flux_lines);
    return s;
}

}  // namespace strovane::postprocess::summary
