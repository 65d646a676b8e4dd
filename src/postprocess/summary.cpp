#include "postprocess/summary.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "common/numeric.hpp"
#include "common/env.hpp"
#include "common/stdio.hpp"
#include "common/text.hpp"
#include "common/number_format.hpp"
#include "postprocess/diagnostics.hpp"
#include "postprocess/flux_linkage.hpp"
#include "postprocess/torque/contour.hpp"
#include "postprocess/torque/robust.hpp"
#include "postprocess/torque/selection.hpp"

namespace strovane::postprocess::summary {

namespace {

using mesh::Region;
using Centroids = std::vector<std::array<double, 2>>;

using numeric::kMu0;
using numeric::kDegToRad;
using numeric::kRadToDeg;
using numeric::kTwoPi;
using numeric::kHalfPi;

bool is_region(const mesh::TriMesh& m, size_t i, Region r) { return i < m.regions.size() && m.regions[i] == r; }

// Triangle area 1/2 |(p2 - p1) x (p3 - p1)| in m^2; 0 for bad node indices.
double triangle_area(const mesh::TriMesh& m, size_t i) {
    const auto& t = m.triangles[i];
    const size_t n = m.nodes.size();
    if (t[0] >= n || t[1] >= n || t[2] >= n) return 0.0;
    const auto& a = m.nodes[t[0]];
    const auto& b = m.nodes[t[1]];
    const auto& c = m.nodes[t[2]];
    return 0.5 * std::fabs((b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]));
}

// Sector-to-machine factor of the area, Arkkio and flux-linkage results.
double pole_scale(const mesh::TriMesh& m, uint32_t pole_count) {
    return static_cast<double>(pole_count) / static_cast<double>(m.info.n_pole_pitches);
}

std::string counts_debug(const std::array<uint64_t, 4>& c) {
    return "[" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " + std::to_string(c[2]) + ", " +
           std::to_string(c[3]) + "]";
}

// VOLNIX_STROVANE_ARKKIO_DIAG has its own rule: only empty, "0" and "false" are off.
bool arkkio_diag_enabled() {
    const auto v = env::get("VOLNIX_STROVANE_ARKKIO_DIAG");
    if (!v) return false;
    const std::string t = text::ascii_lower(text::trim_unicode(*v));
    return !(t.empty() || t == "0" || t == "false");
}

// Appends one whole line to the diagnostics file; failures are ignored.
void append_arkkio_diag_file(const std::string& line) {
    const auto v = env::get("VOLNIX_STROVANE_ARKKIO_DIAG_FILE");
    if (!v) return;
    const std::string path(text::trim_unicode(*v));
    if (path.empty()) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    // O_APPEND makes one write land whole at the end even with concurrent angles.
    [[maybe_unused]] const ssize_t w = ::write(fd, text.data(), text.size());
    ::close(fd);
}

// Radial and tangential components of (bx, by) on the unit vector of (cx, cy).
std::pair<double, double> polar_components(double bx, double by, double cx, double cy, double r) {
    return {bx * cx / r + by * cy / r, by * cx / r - bx * cy / r};
}

size_t quadrant_of(double theta) {
    double t = theta;
    if (t < 0.0) t += kTwoPi;
    const double q = std::floor(t / kHalfPi);
    if (std::isnan(q)) return 0;
    const double sat = std::clamp(q, 0.0, 9.2e18);
    return static_cast<size_t>(static_cast<uint64_t>(sat) % 4);
}

double nan_max(double acc, double v) { return std::isnan(v) ? acc : std::max(acc, v); }

}  // namespace

double peak_b_robust(const std::vector<std::pair<double, double>>& samples) {
    if (samples.empty()) return 0.0;
    std::vector<double> areas;
    areas.reserve(samples.size());
    for (const auto& s : samples) areas.push_back(s.second);
    std::sort(areas.begin(), areas.end(), [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
    const double ref = areas[areas.size() / 2];
    std::vector<std::pair<double, double>> kept;
    for (const auto& s : samples)
        if (s.second >= 0.25 * ref) kept.push_back(s);
    if (kept.empty()) return 0.0;
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        return a.first > b.first || (!std::isnan(a.first) && std::isnan(b.first));
    });
    double total = 0.0;
    for (const auto& s : kept) total += s.second;
    double acc = 0.0;
    for (const auto& s : kept) {
        acc += s.second;
        if (acc >= 0.01 * total) return s.first;
    }
    return kept.back().first;
}

std::optional<NodalB> interpolate_nodal_b_in_regions(const mesh::TriMesh& m, const std::vector<NodalB>& nodal_b,
                                                     Region region, double x, double y) {
    for (size_t i = 0; i < m.triangles.size(); ++i) {
        if (!is_region(m, i, region)) continue;
        const auto& t = m.triangles[i];
        if (t[0] >= m.nodes.size() || t[1] >= m.nodes.size() || t[2] >= m.nodes.size()) continue;
        if (t[0] >= nodal_b.size() || t[1] >= nodal_b.size() || t[2] >= nodal_b.size()) continue;
        const std::array<std::array<double, 2>, 3> v{m.nodes[t[0]], m.nodes[t[1]], m.nodes[t[2]]};
        const auto w = locate_in_triangle(v, x, y);
        if (!w) continue;
        const NodalB& b1 = nodal_b[t[0]];
        const NodalB& b2 = nodal_b[t[1]];
        const NodalB& b3 = nodal_b[t[2]];
        return NodalB{w->l0 * b1[0] + w->l1 * b2[0] + w->l2 * b3[0], w->l0 * b1[1] + w->l1 * b2[1] + w->l2 * b3[1]};
    }
    return std::nullopt;
}

// A legacy diagnostic kept with its historical formula: the element sum of
// B_r B_t A L / mu0 carries neither the radius weight r nor the division by
// the band width of the Arkkio integral, so it is not a torque (it is about
// the torque times gap width over mean radius). Do not cross-check with it.
AreaTorqueDebug compute_area_maxwell_stress(const mesh::TriMesh& m, const std::vector<ElementField>& ef,
                                            const Centroids& centroids, uint32_t pole_count, double stack_length_mm) {
    const double length = 0.001 * stack_length_mm;
    const double scale = pole_scale(m, pole_count);
    AreaTorqueDebug d;
    d.scale_factor = scale;
    const size_t nt = std::min(ef.size(), m.triangles.size());
    for (size_t i = 0; i < nt; ++i) {
        if (!is_region(m, i, Region::Airgap) || i >= centroids.size()) continue;
        const double cx = centroids[i][0];
        const double cy = centroids[i][1];
        const double r = std::sqrt(cx * cx + cy * cy);
        if (r < 1e-9) continue;
        const double area = triangle_area(m, i);
        const auto [b_r, b_t] = polar_components(ef[i][0], ef[i][1], cx, cy, r);
        const double contribution = b_r * b_t * area * length / kMu0;
        AreaTorqueElement e;
        e.triangle_index = i;
        e.centroid_x_mm = cx * 1000.0;
        e.centroid_y_mm = cy * 1000.0;
        e.radius_mm = r * 1000.0;
        e.theta_mech_deg = std::atan2(cy, cx) * kRadToDeg;
        e.area_mm2 = area * 1e6;
        e.b_r_t = b_r;
        e.b_t_t = b_t;
        e.modeled_contribution_nm = contribution;
        e.scaled_contribution_nm = contribution * scale;
        d.airgap_elements.push_back(e);
        d.modeled_torque_nm += contribution;
    }
    d.scaled_torque_nm = scale * d.modeled_torque_nm;
    d.airgap_element_count = d.airgap_elements.size();
    return d;
}

namespace {

// Edge key of two node indices, smaller first.
uint64_t edge_key(uint64_t a, uint64_t b, uint64_t n_nodes) {
    return std::min(a, b) * n_nodes + std::max(a, b);
}

// Whether the air-gap triangles `band` tile the annulus r1 <= r <= r2 of the
// modelled span: every edge that belongs to one of them only must be a chord
// of the circle r1 or of the circle r2, or lie on a radial edge of a sector
// model. An edge anywhere else is the rim of a hole or of a missing part of
// the band, so the integral would not be the annulus's. Returns the number
// of such open edges.
uint64_t arkkio_open_edges(const mesh::TriMesh& m, const std::vector<size_t>& band, double r1, double r2,
                           double tol, double span_rad, bool full_circle) {
    const uint64_t nn = m.nodes.size();
    std::vector<uint64_t> keys;
    keys.reserve(3 * band.size());
    for (size_t i : band) {
        const auto& t = m.triangles[i];
        keys.push_back(edge_key(t[0], t[1], nn));
        keys.push_back(edge_key(t[1], t[2], nn));
        keys.push_back(edge_key(t[2], t[0], nn));
    }
    std::sort(keys.begin(), keys.end());
    const double ce = std::cos(span_rad), se = std::sin(span_rad);
    auto radius = [&](uint64_t n) { return std::hypot(m.nodes[n][0], m.nodes[n][1]); };
    auto on_ray = [&](uint64_t n, double c, double s) {
        const double x = m.nodes[n][0], y = m.nodes[n][1];
        return std::fabs(-x * s + y * c) <= tol && x * c + y * s > 0.0;
    };
    uint64_t open = 0;
    for (size_t k = 0; k < keys.size();) {
        size_t e = k + 1;
        while (e < keys.size() && keys[e] == keys[k]) ++e;
        if (e - k == 1) {
            const uint64_t a = keys[k] / nn, b = keys[k] % nn;
            const double ra = radius(a), rb = radius(b);
            const bool chord = (std::fabs(ra - r1) <= tol && std::fabs(rb - r1) <= tol) ||
                               (std::fabs(ra - r2) <= tol && std::fabs(rb - r2) <= tol);
            const bool sector_edge =
                !full_circle && ((on_ray(a, 1.0, 0.0) && on_ray(b, 1.0, 0.0)) || (on_ray(a, ce, se) && on_ray(b, ce, se)));
            if (!chord && !sector_edge) ++open;
        }
        k = e;
    }
    return open;
}

}  // namespace

// Arkkio torque T = L / (mu0 (r2 - r1)) * integral of r B_r B_t dA over the
// air-gap triangles that tile the annulus r1 <= r <= r2: the mean over r1..r2
// of the Maxwell-stress torque on the circles of radius r, with the element
// flux density of each triangle. The band is made of whole element layers:
// the air-gap triangles whose three nodes lie between the rotor-side and the
// stator-side radius of the gap, so no layer is cut and none is half counted.
ArkkioTorqueDebug compute_arkkio_torque(const mesh::TriMesh& m, const std::vector<ElementField>& ef,
                                        const Centroids& centroids, uint32_t pole_count, double stack_length_mm) {
    const double length = 0.001 * stack_length_mm;
    const double scale = pole_scale(m, pole_count);
    const double span_deg = m.info.total_span_deg;
    const size_t nt = m.triangles.size();
    const size_t nn = m.nodes.size();
    auto centroid_radius = [&](size_t i) {
        return std::sqrt(centroids[i][0] * centroids[i][0] + centroids[i][1] * centroids[i][1]);
    };
    auto airgap = [&](size_t i) { return is_region(m, i, Region::Airgap) && i < centroids.size(); };
    auto node_radius = [&](uint64_t n) { return std::hypot(m.nodes[n][0], m.nodes[n][1]); };
    auto nodes_ok = [&](size_t i) {
        const auto& t = m.triangles[i];
        return t[0] < nn && t[1] < nn && t[2] < nn;
    };

    ArkkioTorqueDebug d;
    d.scale_factor = scale;

    // 1. Air-gap triangles, the range of their centroid radii and of their node radii.
    uint64_t count = 0;
    double rmin = std::numeric_limits<double>::infinity();
    double rmax = -std::numeric_limits<double>::infinity();
    double nmin = std::numeric_limits<double>::infinity();
    double nmax = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < nt; ++i) {
        if (!airgap(i)) continue;
        ++count;
        const double r = centroid_radius(i);
        if (std::isnan(r)) continue;
        rmin = std::min(rmin, r);
        rmax = std::max(rmax, r);
        if (!nodes_ok(i)) continue;
        for (uint64_t n : m.triangles[i]) {
            nmin = std::min(nmin, node_radius(n));
            nmax = std::max(nmax, node_radius(n));
        }
    }
    if (!std::isfinite(rmin) || !std::isfinite(rmax)) rmin = rmax = 0.0;  // no usable centroid
    if (count == 0 || !(rmax - rmin >= 1e-12)) {
        d.status = "error";
        d.error = "cannot compute Arkkio torque: " + std::to_string(count) +
                  " airgap elements, r_range=" + number_format::fmt_fixed((rmax - rmin) * 1000.0, 6) + "mm";
        d.airgap_element_count = count;
        d.airgap_r_inner_mm = rmin * 1000.0;
        d.airgap_r_outer_mm = rmax * 1000.0;
        return d;
    }

    // 2. The gap's rotor-side and stator-side radii: the header's band, else
    // the extent of the air-gap nodes.
    double lo = 0.0, hi = 0.0;
    const char* source = "auto";
    if (const auto band = airgap_band_radii(m.info)) {
        lo = band->inner;
        hi = band->outer;
        source = "physical";
    } else if (std::isfinite(nmin) && std::isfinite(nmax)) {
        lo = nmin;
        hi = nmax;
    }

    // 3. A band without width: every air-gap element, normalised by its own radial range.
    if (!(hi - lo >= 1e-12)) {
        double sum = 0.0;
        uint64_t used = 0;
        double umin = std::numeric_limits<double>::infinity();
        double umax = -std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < nt; ++i) {
            if (!airgap(i) || i >= ef.size()) continue;
            const double r = centroid_radius(i);
            if (!(r >= 1e-12)) continue;
            const auto [b_r, b_t] = polar_components(ef[i][0], ef[i][1], centroids[i][0], centroids[i][1], r);
            sum += r * b_r * b_t * triangle_area(m, i);
            ++used;
            umin = std::min(umin, r);
            umax = std::max(umax, r);
        }
        const double modeled = (umax - umin > 1e-12) ? length / kMu0 * sum / (umax - umin) : 0.0;
        d.status = "ok_unfiltered";
        d.airgap_element_count = used;
        d.airgap_r_inner_mm = (used ? umin : 0.0) * 1000.0;
        d.airgap_r_outer_mm = (used ? umax : 0.0) * 1000.0;
        d.modeled_torque_nm = modeled;
        d.scaled_torque_nm = scale * modeled;
        return d;
    }

    // 4. The band: air-gap triangles with every node within [lo, hi] (and the
    // centroid strictly inside), and the radial extent r1..r2 of their nodes.
    const double tol = std::max(1e-6 * (hi - lo), 1e-12);
    std::vector<size_t> band;
    double r1 = std::numeric_limits<double>::infinity();
    double r2 = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < nt; ++i) {
        if (!airgap(i) || i >= ef.size() || !nodes_ok(i)) continue;
        const double rc = centroid_radius(i);
        if (!(rc > lo && rc < hi)) continue;
        const auto& t = m.triangles[i];
        const double ra = node_radius(t[0]), rb = node_radius(t[1]), rd = node_radius(t[2]);
        const double tmin = std::min({ra, rb, rd}), tmax = std::max({ra, rb, rd});
        if (!(tmin >= lo - tol && tmax <= hi + tol)) continue;
        band.push_back(i);
        r1 = std::min(r1, tmin);
        r2 = std::max(r2, tmax);
    }

    // A band that holds no air-gap triangle integrates nothing: that is a
    // failure of the method (header radii that miss the meshed gap), not 0 N m.
    if (band.empty()) {
        d.status = "error";
        d.error = "cannot compute Arkkio torque: no airgap element centroid in " + std::string(source) +
                  " band r=[" + number_format::fmt_fixed(lo * 1000.0, 3) + "," + number_format::fmt_fixed(hi * 1000.0, 3) + "]mm";
        d.airgap_element_count = count;
        d.airgap_r_inner_mm = rmin * 1000.0;
        d.airgap_r_outer_mm = rmax * 1000.0;
        stdio::stderr_line("  arkkio[" + std::string(source) + "]: " + *d.error);
        return d;
    }
    const bool full_circle = std::fabs(std::fabs(span_deg) - 360.0) < 1e-6;
    const uint64_t open = arkkio_open_edges(m, band, r1, r2, tol, span_deg * kDegToRad, full_circle);
    if (open != 0 || !(r2 - r1 >= 1e-12)) {
        d.status = "error";
        d.error = "cannot compute Arkkio torque: the " + std::to_string(band.size()) + " airgap elements of the " +
                  std::string(source) + " band r=[" + number_format::fmt_fixed(r1 * 1000.0, 3) + "," +
                  number_format::fmt_fixed(r2 * 1000.0, 3) + "]mm do not tile its annulus (" + std::to_string(open) +
                  " open edges)";
        d.airgap_element_count = band.size();
        d.airgap_r_inner_mm = r1 * 1000.0;
        d.airgap_r_outer_mm = r2 * 1000.0;
        stdio::stderr_line("  arkkio[" + std::string(source) + "]: " + *d.error);
        return d;
    }

    // 5. The band integral.
    const bool diag = arkkio_diag_enabled();
    std::vector<NodalB> filtered_nodal, all_nodal;
    if (diag) {
        filtered_nodal = compute_filtered_nodal_b_field(m, ef, false);
        all_nodal = compute_nodal_b_field(m, ef);
    }
    double sum = 0.0, area_sum = 0.0, filtered_sum = 0.0, legacy_sum = 0.0;
    std::array<uint64_t, 4> q_count{};
    std::array<double, 4> q_area{};
    std::array<double, 4> q_integrand{};
    auto nodal_term = [&](const std::vector<NodalB>& nodal, const mesh::Triangle& t, double cx, double cy, double r) {
        const double bx = (nodal[t[0]][0] + nodal[t[1]][0] + nodal[t[2]][0]) / 3.0;
        const double by = (nodal[t[0]][1] + nodal[t[1]][1] + nodal[t[2]][1]) / 3.0;
        const auto [b_r, b_t] = polar_components(bx, by, cx, cy, r);
        return r * b_r * b_t;
    };
    for (size_t i : band) {
        const double r = centroid_radius(i);
        const double cx = centroids[i][0];
        const double cy = centroids[i][1];
        const double area = triangle_area(m, i);
        const auto [b_r, b_t] = polar_components(ef[i][0], ef[i][1], cx, cy, r);
        const double c = r * b_r * b_t * area;
        sum += c;
        area_sum += area;
        if (full_circle) {
            const size_t q = quadrant_of(std::atan2(cy, cx));
            q_count[q] += 1;
            q_area[q] += area;
            q_integrand[q] += c;
        }
        if (diag) {
            const auto& t = m.triangles[i];
            filtered_sum += nodal_term(filtered_nodal, t, cx, cy, r) * area;
            legacy_sum += nodal_term(all_nodal, t, cx, cy, r) * area;
        }
    }
    const uint64_t used = band.size();

    // 6. Torque of the modelled sector and of the machine.
    const double width = r2 - r1;
    const double modeled = length / kMu0 * sum / width;
    const double scaled = scale * modeled;

    if (diag) {
        const double span_abs = std::fabs(span_deg * std::numbers::pi / 180.0);
        const double band_area = span_abs * (r2 + r1) / 2.0 * width;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double ratio = band_area > 0.0 ? area_sum / band_area : nan;
        const double area_norm =
            area_sum > 0.0 ? scale * (length / kMu0) * sum * span_abs * (r2 + r1) / 2.0 / area_sum : nan;
        const double filtered = scale * (length / kMu0) * filtered_sum / width;
        const double legacy = scale * (length / kMu0) * legacy_sum / width;
        const std::string line = "arkkio_diag: area_sum=" + number_format::fmt_e(area_sum, 6) + "m2 band_area=" +
                                 number_format::fmt_e(band_area, 6) + "m2 area_ratio=" + number_format::fmt_fixed(ratio, 4) +
                                 " | scaled: filtered_nodal_b=" + number_format::fmt_fixed(filtered, 4) +
                                 " filtered_area_norm=" + number_format::fmt_fixed(area_norm, 4) +
                                 " element_b(default)=" + number_format::fmt_fixed(scaled, 4) +
                                 " legacy_unfiltered_nodal_b=" + number_format::fmt_fixed(legacy, 4);
        stdio::stderr_line("  " + line);
        append_arkkio_diag_file(line);
    }

    // 7. The band line, written for every angle.
    stdio::stderr_line("  arkkio[" + std::string(source) + "]: r_band=[" + number_format::fmt_fixed(r1 * 1000.0, 3) + "," +
                       number_format::fmt_fixed(r2 * 1000.0, 3) + "]mm dr=" + number_format::fmt_fixed(width * 1000.0, 3) +
                       "mm elems=" + std::to_string(used) + " modeled=" + number_format::fmt_fixed(modeled, 4) +
                       "Nm scale=" + number_format::fmt_fixed(scale, 4) + " scaled=" + number_format::fmt_fixed(scaled, 4) + "Nm");

    // 8. Per-quadrant symmetry check of a full-circle model.
    if (full_circle) {
        ArkkioQuadrantCheck q;
        q.full_circle = true;
        q.triangle_count_per_quadrant = q_count;
        q.area_m2_per_quadrant = q_area;
        q.partial_integrand_per_quadrant = q_integrand;
        q.max_abs_diff_count = torque::max_abs_diff4_usize(q_count);
        q.max_rel_diff_area = torque::max_rel_diff4(q_area);
        q.max_rel_diff_partial_integrand = torque::max_rel_diff4(q_integrand);
        stdio::stderr_line("    arkkio per-quadrant: counts=" + counts_debug(q_count) +
                           " max_abs_diff_count=" + std::to_string(q.max_abs_diff_count) +
                           " max_rel_diff_area=" + number_format::fmt_e(q.max_rel_diff_area, 3) +
                           " max_rel_diff_partial=" + number_format::fmt_e(q.max_rel_diff_partial_integrand, 3));
        if (torque::assert_symmetry_enabled()) {
            if (q.max_abs_diff_count != 0)
                torque::fail_symmetry_assertion("arkkio symmetry assert: triangle counts differ across quadrants: " +
                                                counts_debug(q_count));
            if (!(q.max_rel_diff_area <= 1e-9))
                torque::fail_symmetry_assertion("arkkio symmetry assert: per-quadrant area rel-diff " +
                                                number_format::fmt_e(q.max_rel_diff_area, 3) + " > 1e-9 (areas=" +
                                                number_format::fmt_debug_list(q_area.data(), 4) + ")");
            // The partials are compared as torques, so the absolute floor of
            // the spread measure is the same 1e-3 N m as for the contours.
            std::array<double, 4> partial_nm{};
            for (size_t k = 0; k < 4; ++k) partial_nm[k] = length / kMu0 * q_integrand[k] / width;
            const double rel = torque::symmetry_rel_spread4(partial_nm);
            if (!(rel <= 1e-6))
                torque::fail_symmetry_assertion("arkkio symmetry assert: per-quadrant partial-torque rel-diff " +
                                                number_format::fmt_e(rel, 3) + " > 1e-6 (partials=" +
                                                number_format::fmt_debug_list(q_integrand.data(), 4) + ")");
        }
        d.per_quadrant = q;
    }

    // 9. The record.
    d.status = "ok";
    d.airgap_element_count = used;
    d.airgap_r_inner_mm = r1 * 1000.0;
    d.airgap_r_outer_mm = r2 * 1000.0;
    d.modeled_torque_nm = modeled;
    d.scaled_torque_nm = scaled;
    return d;
}

StandardContours compute_standard_contours(const mesh::TriMesh& m, const std::vector<ElementField>& ef,
                                           const std::vector<double>& az, uint32_t pole_count,
                                           double stack_length_mm) {
    StandardContours c;
    c.nodal_b = torque::compute_torque_midgap_contour_debug(m, ef, pole_count, stack_length_mm);
    if (std::fabs(m.info.total_span_deg - 360.0) < 1e-6)
        c.az = torque::compute_torque_midgap_contour_debug_from_az(m, az, pole_count, stack_length_mm);
    return c;
}

bool robust_contour_primary_enabled() {
    return dual_switch_on("VOLNIX_STROVANE_ROBUST_CONTOUR_PRIMARY", "STROVANE_ROBUST_CONTOUR_PRIMARY");
}

bool robust_contour_diagnostic_enabled() {
    return dual_switch_on("VOLNIX_STROVANE_ROBUST_CONTOUR", "STROVANE_ROBUST_CONTOUR");
}

FieldSummary summarize_fields(const mesh::TriMesh& m, const std::vector<ElementField>& ef,
                              const std::vector<double>& az, double stack_length_mm, const Centroids& centroids,
                              uint32_t pole_count, uint32_t slot_count, uint32_t turns_per_coil, uint32_t layers,
                              uint32_t parallel_paths, std::string_view winding_type,
                              std::optional<uint32_t> coil_span) {
    FieldSummary s;

    // 1. Region samples (|B|, area).
    std::vector<std::pair<double, double>> gap, tooth, yoke;
    for (size_t i = 0; i < m.triangles.size(); ++i) {
        if (i >= m.regions.size() || i >= ef.size()) continue;
        const double area = triangle_area(m, i);
        const double b = ef[i][2];
        switch (m.regions[i]) {
            case Region::Airgap: gap.emplace_back(b, area); break;
            case Region::StatorTooth: tooth.emplace_back(b, area); break;
            case Region::StatorYoke: yoke.emplace_back(b, area); break;
            default: break;
        }
    }

    // 2. Field diagnostics on standard error.
    if (field_spectrum_diagnostics_enabled()) write_field_diagnostics(m, ef, az, centroids);

    // 3. Area Maxwell stress (legacy diagnostic) and 4. Arkkio torque.
    s.torque_debug = compute_area_maxwell_stress(m, ef, centroids, pole_count, stack_length_mm);
    s.torque_area_mst_nm = s.torque_debug.scaled_torque_nm;
    s.torque_arkkio_debug = compute_arkkio_torque(m, ef, centroids, pole_count, stack_length_mm);
    s.torque_arkkio_nm = s.torque_arkkio_debug.status == "error" ? 0.0 : s.torque_arkkio_debug.scaled_torque_nm;

    // 5. The standard mid-gap contours, the robust ensemble, the weighted-stress
    // torque and the selection of torque_nm, or the fast Arkkio-only outcome.
    if (torque::fast_arkkio_only_enabled()) {
        torque::apply_fast_arkkio_only(s);
    } else {
        const StandardContours contours = compute_standard_contours(m, ef, az, pole_count, stack_length_mm);
        const bool robust_primary = robust_contour_primary_enabled();
        s.torque_contour_robust_primary_enabled = robust_primary;
        const bool robust_run = robust_primary || robust_contour_diagnostic_enabled();
        if (robust_run && std::fabs(m.info.total_span_deg - 360.0) < 1e-6) {
            s.torque_contour_robust_debug =
                torque::compute_robust_contour_ensemble(m, ef, az, pole_count, stack_length_mm);
            s.torque_contour_robust_nm = s.torque_contour_robust_debug->selected_torque_nm;
        }
        torque::select_contour_torque(s, m, ef, az, stack_length_mm, pole_count, contours.nodal_b, contours.az);
    }

    // 6. Phase and slot flux linkages.
    FluxLinkageResult fl = compute_flux_linkage(m, az, centroids, stack_length_mm, pole_count, slot_count,
                                                turns_per_coil, winding_type, layers, parallel_paths, coil_span);
    s.flux_linkage_a_wb = fl.phase_wb[0];
    s.flux_linkage_b_wb = fl.phase_wb[1];
    s.flux_linkage_c_wb = fl.phase_wb[2];
    s.slot_flux_linkage_contributions = std::move(fl.contributions);

    // 7. Point flux densities of tooth and yoke from the nodal field.
    const double r_si = 0.001 * m.info.stator_inner_radius_mm;
    const double r_so = 0.001 * m.info.stator_slot_outer_radius_mm;
    const double r_o = 0.001 * m.info.stator_outer_radius_mm;
    if (slot_count > 0 && 0.0 < r_si && r_si < r_so && r_so < r_o) {
        const auto nodal = compute_nodal_b_field(m, ef);
        const double span = m.info.total_span_deg * kDegToRad;
        const double rt = 0.5 * (r_si + r_so);
        double peak_tooth = 0.0;
        for (uint32_t k = 0; k < slot_count; ++k) {
            const double th = (static_cast<double>(k) + 0.5) * kTwoPi / static_cast<double>(slot_count);
            if (!(th < span - 1e-9)) break;
            if (auto b = interpolate_nodal_b_in_regions(m, nodal, Region::StatorTooth, rt * std::cos(th), rt * std::sin(th)))
                peak_tooth = nan_max(peak_tooth, std::sqrt((*b)[0] * (*b)[0] + (*b)[1] * (*b)[1]));
        }
        const double ry = 0.5 * (r_so + r_o);
        const double want = std::round(m.info.total_span_deg / 360.0 * 36.0);
        const uint64_t n = std::isnan(want) ? 4 : static_cast<uint64_t>(std::clamp(want, 4.0, 1e6));
        double peak_yoke = 0.0;
        for (uint64_t j = 0; j < n; ++j) {
            const double th = static_cast<double>(j) * span / static_cast<double>(n);
            if (auto b = interpolate_nodal_b_in_regions(m, nodal, Region::StatorYoke, ry * std::cos(th), ry * std::sin(th)))
                peak_yoke = nan_max(peak_yoke, std::sqrt((*b)[0] * (*b)[0] + (*b)[1] * (*b)[1]));
        }
        s.peak_b_tooth_point_t = peak_tooth;
        s.peak_b_yoke_point_t = peak_yoke;
    }

    // 8. Robust peaks, the air-gap mean and the rest of the record.
    s.peak_b_airgap_t = peak_b_robust(gap);
    s.peak_b_tooth_t = peak_b_robust(tooth);
    s.peak_b_yoke_t = peak_b_robust(yoke);
    double ba = 0.0, a = 0.0;
    for (const auto& [b, area] : gap) {
        ba += b * area;
        a += area;
    }
    s.mean_b_airgap_t = (!gap.empty() && a > 0.0) ? ba / a : 0.0;
    s.num_elements_solved = ef.size();
    return s;
}

}  // namespace strovane::postprocess::summary
