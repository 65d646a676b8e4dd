#include "postprocess/torque/arkkio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>

#include "common/env.hpp"
#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "common/parallel.hpp"
#include "common/stdio.hpp"
#include "common/text.hpp"
#include "mesh/geometry.hpp"
#include "postprocess/torque/contour.hpp"
#include "postprocess/torque/polar.hpp"

namespace strovane::postprocess::torque {

namespace {

using mesh::Region;
using summary::ArkkioQuadrantCheck;
using summary::ArkkioTorqueDebug;
using Centroids = std::vector<std::array<double, 2>>;

using numeric::kDegToRad;
using numeric::kHalfPi;
using numeric::kMu0;
using numeric::kTwoPi;

constexpr double kInf = std::numeric_limits<double>::infinity();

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

size_t quadrant_of(double theta) {
    double t = theta;
    if (t < 0.0) t += kTwoPi;
    const double q = std::floor(t / kHalfPi);
    if (std::isnan(q)) return 0;
    const double sat = std::clamp(q, 0.0, 9.2e18);
    return static_cast<size_t>(static_cast<uint64_t>(sat) % 4);
}

// Edge key of two node indices, smaller first.
uint64_t edge_key(uint64_t a, uint64_t b, uint64_t n_nodes) { return std::min(a, b) * n_nodes + std::max(a, b); }

// What every stage reads: the mesh, its element field and centroids, and the
// length and sector-to-machine factors of the torque.
struct ArkkioInputs {
    const SolvedAngleField& field;
    const mesh::TriMesh& m;
    const std::vector<ElementField>& ef;
    const Centroids& centroids;
    double length = 0.0;  // m
    double scale = 1.0;

    double centroid_radius(size_t i) const {
        return std::sqrt(centroids[i][0] * centroids[i][0] + centroids[i][1] * centroids[i][1]);
    }
    bool airgap(size_t i) const {
        return i < m.regions.size() && m.regions[i] == Region::Airgap && i < centroids.size();
    }
    // |r| of every node, found once: the survey, the band and its edges ask
    // for each node several times.
    std::vector<double> node_r;
    double node_radius(uint64_t n) const { return node_r[n]; }
    bool nodes_ok(size_t i) const {
        const auto& t = m.triangles[i];
        const size_t nn = m.nodes.size();
        return t[0] < nn && t[1] < nn && t[2] < nn;
    }
};

// The air-gap triangles: their count, the range of their centroid radii
// (0..0 when none is usable) and of their node radii.
struct AirgapExtent {
    uint64_t count = 0;
    double rmin = kInf;
    double rmax = -kInf;
    double nmin = kInf;
    double nmax = -kInf;
};

AirgapExtent survey_airgap(const ArkkioInputs& in) {
    AirgapExtent x;
    for (size_t i = 0; i < in.m.triangles.size(); ++i) {
        if (!in.airgap(i)) continue;
        ++x.count;
        const double r = in.centroid_radius(i);
        if (std::isnan(r)) continue;
        x.rmin = std::min(x.rmin, r);
        x.rmax = std::max(x.rmax, r);
        if (!in.nodes_ok(i)) continue;
        for (uint64_t n : in.m.triangles[i]) {
            x.nmin = std::min(x.nmin, in.node_radius(n));
            x.nmax = std::max(x.nmax, in.node_radius(n));
        }
    }
    if (!std::isfinite(x.rmin) || !std::isfinite(x.rmax)) x.rmin = x.rmax = 0.0;  // no usable centroid
    return x;
}

// The gap's rotor-side and stator-side radii: the header's band, else the
// extent of the air-gap nodes.
struct GapRadii {
    double lo = 0.0;
    double hi = 0.0;
    const char* source = "auto";
};

GapRadii gap_radii(const mesh::MeshInfo& info, const AirgapExtent& x) {
    GapRadii g;
    if (const auto band = airgap_band_radii(info)) {
        g.lo = band->inner;
        g.hi = band->outer;
        g.source = "physical";
    } else if (std::isfinite(x.nmin) && std::isfinite(x.nmax)) {
        g.lo = x.nmin;
        g.hi = x.nmax;
    }
    return g;
}

// A gap without width: every air-gap element, normalised by its own radial
// range of centroids.
ArkkioTorqueDebug arkkio_over_every_airgap_element(const ArkkioInputs& in, ArkkioTorqueDebug d) {
    double sum = 0.0;
    uint64_t used = 0;
    double umin = kInf;
    double umax = -kInf;
    for (size_t i = 0; i < in.m.triangles.size(); ++i) {
        if (!in.airgap(i) || i >= in.ef.size()) continue;
        const double r = in.centroid_radius(i);
        if (!(r >= 1e-12)) continue;
        const auto [b_r, b_t] = polar_components(in.ef[i][0], in.ef[i][1], in.centroids[i][0], in.centroids[i][1], r);
        sum += r * b_r * b_t * mesh::triangle_area_checked(in.m, i);
        ++used;
        umin = std::min(umin, r);
        umax = std::max(umax, r);
    }
    const double modeled = (umax - umin > 1e-12) ? in.length / kMu0 * sum / (umax - umin) : 0.0;
    d.status = "ok_unfiltered";
    d.airgap_element_count = used;
    d.airgap_r_inner_mm = (used ? umin : 0.0) * 1000.0;
    d.airgap_r_outer_mm = (used ? umax : 0.0) * 1000.0;
    d.modeled_torque_nm = modeled;
    d.scaled_torque_nm = in.scale * modeled;
    return d;
}

// The band: air-gap triangles with every node within [lo, hi] (and the
// centroid strictly inside), and the radial extent r1..r2 of their nodes.
struct ArkkioBand {
    std::vector<size_t> triangles;
    double r1 = kInf;
    double r2 = -kInf;
    double tol = 0.0;
};

ArkkioBand select_band_layers(const ArkkioInputs& in, const GapRadii& g) {
    ArkkioBand band;
    band.tol = std::max(1e-6 * (g.hi - g.lo), 1e-12);
    const double tol = band.tol;
    for (size_t i = 0; i < in.m.triangles.size(); ++i) {
        if (!in.airgap(i) || i >= in.ef.size() || !in.nodes_ok(i)) continue;
        const double rc = in.centroid_radius(i);
        if (!(rc > g.lo && rc < g.hi)) continue;
        const auto& t = in.m.triangles[i];
        const double ra = in.node_radius(t[0]), rb = in.node_radius(t[1]), rd = in.node_radius(t[2]);
        const double tmin = std::min({ra, rb, rd}), tmax = std::max({ra, rb, rd});
        if (!(tmin >= g.lo - tol && tmax <= g.hi + tol)) continue;
        band.triangles.push_back(i);
        band.r1 = std::min(band.r1, tmin);
        band.r2 = std::max(band.r2, tmax);
    }
    return band;
}

// Whether the band's triangles tile the annulus r1 <= r <= r2 of the
// modelled span: every edge that belongs to one of them only must be a chord
// of the circle r1 or of the circle r2, or lie on a radial edge of a sector
// model. An edge anywhere else is the rim of a hole or of a missing part of
// the band, so the integral would not be the annulus's. Returns the number
// of such open edges.
uint64_t arkkio_open_edges(const mesh::TriMesh& m, const std::vector<double>& node_r, const ArkkioBand& band,
                           double span_rad, bool full_circle) {
    const double r1 = band.r1, r2 = band.r2, tol = band.tol;
    const uint64_t nn = m.nodes.size();
    const double ce = std::cos(span_rad), se = std::sin(span_rad);
    auto radius = [&](uint64_t n) { return node_r[n]; };
    auto on_ray = [&](uint64_t n, double c, double s) {
        const double x = m.nodes[n][0], y = m.nodes[n][1];
        return std::fabs(-x * s + y * c) <= tol && x * c + y * s > 0.0;
    };
    // Whether the edge a-b, of one band triangle only, is open.
    auto open_edge = [&](uint64_t a, uint64_t b) {
        const double ra = radius(a), rb = radius(b);
        const bool chord = (std::fabs(ra - r1) <= tol && std::fabs(rb - r1) <= tol) ||
                           (std::fabs(ra - r2) <= tol && std::fabs(rb - r2) <= tol);
        const bool sector_edge =
            !full_circle && ((on_ray(a, 1.0, 0.0) && on_ray(b, 1.0, 0.0)) || (on_ray(a, ce, se) && on_ray(b, ce, se)));
        return !chord && !sector_edge;
    };
    const size_t n_edges = 3 * band.triangles.size();
    uint64_t open = 0;
    if (nn < std::numeric_limits<uint32_t>::max() && n_edges < std::numeric_limits<uint32_t>::max()) {
        // The edges bucketed by their smaller node (a counting sort), each
        // bucket's larger nodes then sorted: an edge of one triangle only is
        // alone in its bucket with its larger node. The count is that of a
        // sort of all edge keys, without the sort.
        std::vector<uint32_t> start(nn + 1, 0);
        for (size_t i : band.triangles) {
            const auto& t = m.triangles[i];
            for (size_t k = 0; k < 3; ++k) ++start[std::min(t[k], t[(k + 1) % 3]) + 1];
        }
        for (size_t n = 0; n < nn; ++n) start[n + 1] += start[n];
        std::vector<uint32_t> other(n_edges);
        {
            std::vector<uint32_t> fill(start.begin(), start.end() - 1);
            for (size_t i : band.triangles) {
                const auto& t = m.triangles[i];
                for (size_t k = 0; k < 3; ++k) {
                    const uint64_t a = t[k], b = t[(k + 1) % 3];
                    other[fill[std::min(a, b)]++] = static_cast<uint32_t>(std::max(a, b));
                }
            }
        }
        // Each bucket is its own; the counts are integers, summed in any order.
        std::atomic<uint64_t> total{0};
        common::for_blocks(nn, 8192, [&](size_t lo, size_t hi) {
            uint64_t here = 0;
            for (size_t a = lo; a < hi; ++a) {
                const auto first = other.begin() + static_cast<std::ptrdiff_t>(start[a]);
                const auto last = other.begin() + static_cast<std::ptrdiff_t>(start[a + 1]);
                std::sort(first, last);
                for (auto it = first; it != last;) {
                    auto e = it + 1;
                    while (e != last && *e == *it) ++e;
                    if (e - it == 1 && open_edge(a, *it)) ++here;
                    it = e;
                }
            }
            total.fetch_add(here, std::memory_order_relaxed);
        });
        return total.load();
    }
    std::vector<uint64_t> keys;
    keys.reserve(n_edges);
    for (size_t i : band.triangles) {
        const auto& t = m.triangles[i];
        keys.push_back(edge_key(t[0], t[1], nn));
        keys.push_back(edge_key(t[1], t[2], nn));
        keys.push_back(edge_key(t[2], t[0], nn));
    }
    common::sort_total(keys.begin(), keys.end());
    for (size_t k = 0; k < keys.size();) {
        size_t e = k + 1;
        while (e < keys.size() && keys[e] == keys[k]) ++e;
        if (e - k == 1 && open_edge(keys[k] / nn, keys[k] % nn)) ++open;
        k = e;
    }
    return open;
}

// Why the band cannot carry the integral, or nothing when it can. A band
// that holds no air-gap triangle integrates nothing: that is a failure of
// the method (header radii that miss the meshed gap), not 0 N m.
std::optional<ArkkioTorqueDebug> band_error(const ArkkioInputs& in, const AirgapExtent& x, const GapRadii& g,
                                            const ArkkioBand& band, bool full_circle, ArkkioTorqueDebug d) {
    if (band.triangles.empty()) {
        d.status = "error";
        d.error = "cannot compute Arkkio torque: no airgap element centroid in " + std::string(g.source) + " band r=[" +
                  number_format::fmt_fixed(g.lo * 1000.0, 3) + "," + number_format::fmt_fixed(g.hi * 1000.0, 3) + "]mm";
        d.airgap_element_count = x.count;
        d.airgap_r_inner_mm = x.rmin * 1000.0;
        d.airgap_r_outer_mm = x.rmax * 1000.0;
        stdio::stderr_line("  arkkio[" + std::string(g.source) + "]: " + *d.error);
        return d;
    }
    const double r1 = band.r1, r2 = band.r2;
    const uint64_t open = arkkio_open_edges(in.m, in.node_r, band, in.m.info.total_span_deg * kDegToRad, full_circle);
    if (open != 0 || !(r2 - r1 >= 1e-12)) {
        d.status = "error";
        d.error = "cannot compute Arkkio torque: the " + std::to_string(band.triangles.size()) +
                  " airgap elements of the " + std::string(g.source) + " band r=[" +
                  number_format::fmt_fixed(r1 * 1000.0, 3) + "," + number_format::fmt_fixed(r2 * 1000.0, 3) +
                  "]mm do not tile its annulus (" + std::to_string(open) + " open edges)";
        d.airgap_element_count = band.triangles.size();
        d.airgap_r_inner_mm = r1 * 1000.0;
        d.airgap_r_outer_mm = r2 * 1000.0;
        stdio::stderr_line("  arkkio[" + std::string(g.source) + "]: " + *d.error);
        return d;
    }
    return std::nullopt;
}

// The band integral of r B_r B_t dA with element B, its area, the per-quadrant
// partials of a full-circle model and, for the diagnostics, the same integral
// with the filtered and with the unfiltered nodal B.
struct BandIntegral {
    double sum = 0.0;
    double area_sum = 0.0;
    double filtered_sum = 0.0;
    double unfiltered_sum = 0.0;
    std::array<uint64_t, 4> q_count{};
    std::array<double, 4> q_area{};
    std::array<double, 4> q_integrand{};
};

BandIntegral integrate_band(const ArkkioInputs& in, const ArkkioBand& band, bool full_circle, bool diag) {
    const auto& m = in.m;
    const auto& ef = in.ef;
    const std::vector<NodalB>* filtered_nodal = diag ? &in.field.airgap_nodal_b() : nullptr;
    const std::vector<NodalB>* all_nodal = diag ? &in.field.nodal_b() : nullptr;
    auto nodal_term = [&](const std::vector<NodalB>& nodal, const mesh::Triangle& t, double cx, double cy, double r) {
        const double bx = (nodal[t[0]][0] + nodal[t[1]][0] + nodal[t[2]][0]) / 3.0;
        const double by = (nodal[t[0]][1] + nodal[t[1]][1] + nodal[t[2]][1]) / 3.0;
        const auto [b_r, b_t] = polar_components(bx, by, cx, cy, r);
        return r * b_r * b_t;
    };
    // Each triangle's terms on the pool, summed below in band order.
    struct Terms {
        double c = 0.0, area = 0.0, filtered = 0.0, unfiltered = 0.0;
        size_t q = 0;
    };
    const std::vector<size_t>& tris = band.triangles;
    std::vector<Terms> terms(tris.size());
    common::for_blocks(tris.size(), 4096, [&](size_t lo, size_t hi) {
        for (size_t k = lo; k < hi; ++k) {
            const size_t i = tris[k];
            Terms& e = terms[k];
            const double r = in.centroid_radius(i);
            const double cx = in.centroids[i][0];
            const double cy = in.centroids[i][1];
            e.area = mesh::triangle_area_checked(m, i);
            const auto [b_r, b_t] = polar_components(ef[i][0], ef[i][1], cx, cy, r);
            e.c = r * b_r * b_t * e.area;
            if (full_circle) e.q = quadrant_of(std::atan2(cy, cx));
            if (diag) {
                const auto& t = m.triangles[i];
                e.filtered = nodal_term(*filtered_nodal, t, cx, cy, r) * e.area;
                e.unfiltered = nodal_term(*all_nodal, t, cx, cy, r) * e.area;
            }
        }
    });
    BandIntegral s;
    for (const Terms& e : terms) {
        s.sum += e.c;
        s.area_sum += e.area;
        if (full_circle) {
            s.q_count[e.q] += 1;
            s.q_area[e.q] += e.area;
            s.q_integrand[e.q] += e.c;
        }
        if (diag) {
            s.filtered_sum += e.filtered;
            s.unfiltered_sum += e.unfiltered;
        }
    }
    return s;
}

// The diagnostics line: how well the band's area matches the annulus's, and
// the torque with the other flux densities, to standard error and the file.
void log_arkkio_diagnostics(const ArkkioInputs& in, const ArkkioBand& band, const BandIntegral& s, double scaled) {
    const double r1 = band.r1, r2 = band.r2, width = r2 - r1;
    const double scale = in.scale, length = in.length;
    const double span_abs = std::fabs(in.m.info.total_span_deg * std::numbers::pi / 180.0);
    const double band_area = span_abs * (r2 + r1) / 2.0 * width;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double ratio = band_area > 0.0 ? s.area_sum / band_area : nan;
    const double area_norm =
        s.area_sum > 0.0 ? scale * (length / kMu0) * s.sum * span_abs * (r2 + r1) / 2.0 / s.area_sum : nan;
    const double filtered = scale * (length / kMu0) * s.filtered_sum / width;
    const double unfiltered = scale * (length / kMu0) * s.unfiltered_sum / width;
    const std::string line = "arkkio_diag: area_sum=" + number_format::fmt_e(s.area_sum, 6) +
                             "m2 band_area=" + number_format::fmt_e(band_area, 6) +
                             "m2 area_ratio=" + number_format::fmt_fixed(ratio, 4) +
                             " | scaled: filtered_nodal_b=" + number_format::fmt_fixed(filtered, 4) +
                             " filtered_area_norm=" + number_format::fmt_fixed(area_norm, 4) +
                             " element_b(default)=" + number_format::fmt_fixed(scaled, 4) +
                             " legacy_unfiltered_nodal_b=" + number_format::fmt_fixed(unfiltered, 4);
    stdio::stderr_line("  " + line);
    append_arkkio_diag_file(line);
}

// Per-quadrant symmetry check of a full-circle model: a symmetric machine
// at a symmetric position has the same triangles, area and partial torque in
// each quadrant. With the symmetry assertion on, a difference stops the run.
ArkkioQuadrantCheck quadrant_check(const BandIntegral& s, double length, double width) {
    ArkkioQuadrantCheck q;
    q.full_circle = true;
    q.triangle_count_per_quadrant = s.q_count;
    q.area_m2_per_quadrant = s.q_area;
    q.partial_integrand_per_quadrant = s.q_integrand;
    q.max_abs_diff_count = max_abs_diff4_usize(s.q_count);
    q.max_rel_diff_area = max_rel_diff4(s.q_area);
    q.max_rel_diff_partial_integrand = max_rel_diff4(s.q_integrand);
    stdio::stderr_line("    arkkio per-quadrant: counts=" + counts_debug(s.q_count) +
                       " max_abs_diff_count=" + std::to_string(q.max_abs_diff_count) +
                       " max_rel_diff_area=" + number_format::fmt_e(q.max_rel_diff_area, 3) +
                       " max_rel_diff_partial=" + number_format::fmt_e(q.max_rel_diff_partial_integrand, 3));
    if (!assert_symmetry_enabled()) return q;
    if (q.max_abs_diff_count != 0)
        fail_symmetry_assertion("arkkio symmetry assert: triangle counts differ across quadrants: " +
                                counts_debug(s.q_count));
    if (!(q.max_rel_diff_area <= 1e-9))
        fail_symmetry_assertion("arkkio symmetry assert: per-quadrant area rel-diff " +
                                number_format::fmt_e(q.max_rel_diff_area, 3) +
                                " > 1e-9 (areas=" + number_format::fmt_debug_list(s.q_area.data(), 4) + ")");
    // The partials are compared as torques, so the absolute floor of the
    // spread measure is the same 1e-3 N m as for the contours.
    std::array<double, 4> partial_nm{};
    for (size_t k = 0; k < 4; ++k) partial_nm[k] = length / kMu0 * s.q_integrand[k] / width;
    const double rel = symmetry_rel_spread4(partial_nm);
    if (!(rel <= 1e-6))
        fail_symmetry_assertion("arkkio symmetry assert: per-quadrant partial-torque rel-diff " +
                                number_format::fmt_e(rel, 3) +
                                " > 1e-6 (partials=" + number_format::fmt_debug_list(s.q_integrand.data(), 4) + ")");
    return q;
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
    const AirgapGeometry airgap(m);
    const std::vector<double> no_az;
    return compute_arkkio_torque(SolvedAngleField(airgap, ef, no_az), centroids, pole_count, stack_length_mm);
}

ArkkioTorqueDebug compute_arkkio_torque(const SolvedAngleField& field, const Centroids& centroids, uint32_t pole_count,
                                        double stack_length_mm) {
    const mesh::TriMesh& m = field.mesh();
    ArkkioInputs in{field, m, field.element_fields(), centroids, 0.001 * stack_length_mm, pole_scale(m, pole_count),
                    {}};
    in.node_r.resize(m.nodes.size());
    common::for_blocks(m.nodes.size(), 4096, [&](size_t lo, size_t hi) {
        for (size_t n = lo; n < hi; ++n) in.node_r[n] = std::hypot(m.nodes[n][0], m.nodes[n][1]);
    });
    ArkkioTorqueDebug d;
    d.scale_factor = in.scale;

    const AirgapExtent x = survey_airgap(in);
    if (x.count == 0 || !(x.rmax - x.rmin >= 1e-12)) {
        d.status = "error";
        d.error = "cannot compute Arkkio torque: " + std::to_string(x.count) +
                  " airgap elements, r_range=" + number_format::fmt_fixed((x.rmax - x.rmin) * 1000.0, 6) + "mm";
        d.airgap_element_count = x.count;
        d.airgap_r_inner_mm = x.rmin * 1000.0;
        d.airgap_r_outer_mm = x.rmax * 1000.0;
        return d;
    }

    const GapRadii g = gap_radii(m.info, x);
    if (!(g.hi - g.lo >= 1e-12)) return arkkio_over_every_airgap_element(in, d);

    const ArkkioBand band = select_band_layers(in, g);
    const bool full_circle = mesh::spans_full_circle_either_sense(m.info.total_span_deg);
    if (auto err = band_error(in, x, g, band, full_circle, d)) return *err;

    const bool diag = arkkio_diag_enabled();
    const BandIntegral s = integrate_band(in, band, full_circle, diag);
    const double r1 = band.r1, r2 = band.r2;
    const double width = r2 - r1;
    const double modeled = in.length / kMu0 * s.sum / width;
    const double scaled = in.scale * modeled;
    if (diag) log_arkkio_diagnostics(in, band, s, scaled);

    // The band line, written for every angle.
    stdio::stderr_line(
        "  arkkio[" + std::string(g.source) + "]: r_band=[" + number_format::fmt_fixed(r1 * 1000.0, 3) + "," +
        number_format::fmt_fixed(r2 * 1000.0, 3) + "]mm dr=" + number_format::fmt_fixed(width * 1000.0, 3) +
        "mm elems=" + std::to_string(band.triangles.size()) + " modeled=" + number_format::fmt_fixed(modeled, 4) +
        "Nm scale=" + number_format::fmt_fixed(in.scale, 4) + " scaled=" + number_format::fmt_fixed(scaled, 4) + "Nm");
    if (full_circle) d.per_quadrant = quadrant_check(s, in.length, width);

    d.status = "ok";
    d.airgap_element_count = band.triangles.size();
    d.airgap_r_inner_mm = r1 * 1000.0;
    d.airgap_r_outer_mm = r2 * 1000.0;
    d.modeled_torque_nm = modeled;
    d.scaled_torque_nm = scaled;
    return d;
}

}  // namespace strovane::postprocess::torque
