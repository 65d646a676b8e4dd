/*
 * Writes field-solution checks to standard error as text and changes none of its inputs. The field
 * block sorts nodal A_z into radius bins once, then reads those bins for both the radial profile
 * and the A_z harmonics. A mid-gap band chosen from the triangle centroids likewise feeds both the
 * sampled B values and the B_r harmonics. The winding check needs no mesh and works from slot,
 * pole and turn numbers alone. The flux-linkage head ends with a breakdown header, and the two
 * line builders only return strings, so their caller must write those after the head.
 */
#include "postprocess/diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <numbers>
#include <utility>

#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "common/stdio.hpp"
#include "mesh/geometry.hpp"
#include "postprocess/env_flags.hpp"

namespace strovane::postprocess::summary {

namespace {

using mesh::Region;

using numeric::kDegToRad;
using numeric::kRadToDeg;
using numeric::kTwoPi;
// Orders count periods per mechanical turn, because they multiply the plain polar angle. The A_z
// and B_r tables share this list, so their rows can be compared order by order.
constexpr int kHarmonics[7] = {1, 2, 3, 4, 5, 8, 12};

// {:2} of a small integer.
std::string width2(int v) {
    // Pads on the left only. A value of 7 becomes " 7", while 12 or anything longer passes through
    // uncut.
    std::string s = std::to_string(v);
    return s.size() < 2 ? std::string(2 - s.size(), ' ') + s : s;
}

// Zero counts as positive and prints as "+0".
std::string signed_int(int v) { return v >= 0 ? "+" + std::to_string(v) : std::to_string(v); }

// Nearest 32-bit integer, halves away from zero, saturating; NaN gives 0.
int32_t round_i32(double v) {
    // NaN must be caught first: it fails both range tests below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(v)) return 0;
    const double r = std::round(v);
    // The limits are tested on the rounded double before the cast, since converting an
    // out-of-range double to an integer is undefined.
    if (r >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (r <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

// The mean of the three corner values equals the linear interpolant at the centroid, and also its
// average over the triangle. The node indices are not checked here, so az must cover every node of
// triangle i.
double element_az(const mesh::TriMesh& m, const std::vector<double>& az, size_t i) {
    const auto& t = m.triangles[i];
    return (az[t[0]] + az[t[1]] + az[t[2]]) / 3.0;
}

using mesh::triangle_area;

}  // namespace

bool field_spectrum_diagnostics_enabled() {
    return dual_switch_on("VOLNIX_STROVANE_FIELD_DIAGNOSTICS", "STROVANE_FIELD_DIAGNOSTICS");
}

namespace {

// Nodes binned by radius in half-millimetres: (polar angle, A_z) per bin.
using RadiusBins = std::map<int32_t, std::vector<std::pair<double, double>>>;

// The map keeps its keys ascending, so the profile prints from the inside outwards. Nodes beyond
// the end of the shorter of the node list and az are left out.
RadiusBins bin_nodes_by_radius(const mesh::TriMesh& m, const std::vector<double>& az) {
    RadiusBins bins;
    for (size_t n = 0; n < m.nodes.size() && n < az.size(); ++n) {
        const auto& p = m.nodes[n];
        // Coordinates are in metres, so the factor 2000 gives half-millimetres: a node at 0.0645 m
        // gets key 129, and that bin reaches from about 64.25 to 64.75 mm.
        const int32_t key = round_i32(2000.0 * std::sqrt(p[0] * p[0] + p[1] * p[1]));
        bins[key].emplace_back(std::atan2(p[1], p[0]), az[n]);
    }
    return bins;
}

// Largest |A_z| of every 2 mm bin, and of every bin near 65 mm.
void write_az_radial_profile(const RadiusBins& bins) {
    stdio::stderr_line("  A_z RADIAL PROFILE (max |A_z| by radius):");
    for (const auto& [key, entries] : bins) {
        double mx = 0.0;
        for (const auto& e : entries) mx = numeric::max_skipping_nan_value(mx, std::fabs(e.second));
        const double r_mm = static_cast<double>(key) * 0.5;
        // A key step of 4 is 2 mm. The strict limits add the half-millimetre bins from 63.5 to
        // 66.5 mm, while 63.0 and 67.0 mm (keys 126 and 134) pass neither test. Bins whose peak is
        // 1e-8 or less are dropped.
        if (mx > 1e-8 && (key % 4 == 0 || (r_mm > 63.0 && r_mm < 67.0)))
            stdio::stderr_line("    r=" + number_format::fmt_fixed(r_mm, 1) +
                               "mm: max|A_z|=" + number_format::fmt_e(mx, 6));
    }
}

// A_z harmonics on the 64.0 / 64.5 / 65.0 mm bins, and B_p = p A_p / r there.
void write_az_airgap_harmonics(const RadiusBins& bins) {
    std::vector<std::pair<double, double>> ring;
    for (int32_t k : {128, 129, 130}) {
        // Bins without nodes are absent from the map, so the ring may come from one, two or all
        // three radii.
        auto it = bins.find(k);
        if (it != bins.end()) ring.insert(ring.end(), it->second.begin(), it->second.end());
    }
    if (ring.empty()) return;
    // Angles run from -180 to 180 degrees, so the listing starts near -180. Nodes at the same
    // angle keep their bin order, inner radius first. The harmonic sums need no sorting.
    std::stable_sort(ring.begin(), ring.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const double n = static_cast<double>(ring.size());
    stdio::stderr_line("  A_z FOURIER at airgap (r≈" + number_format::fmt_fixed(64.5, 1) + "mm, " +
                       std::to_string(ring.size()) + " nodes):");
    stdio::stderr_line("    First 13 nodes:");
    for (size_t i = 0; i < ring.size() && i < 13; ++i)
        stdio::stderr_line("      θ=" + number_format::fmt_fixed(ring[i].first * kRadToDeg, 1) +
                           "° az=" + number_format::fmt_e(ring[i].second, 6));
    for (int p : kHarmonics) {
        double re = 0.0, im = 0.0;
        for (const auto& [th, a] : ring) {
            re += a * std::cos(p * th);
            im += a * std::sin(p * th);
        }
        // For evenly spread angles a wave A cos(p th) sums to A n / 2, so the factor 2 / n gives A
        // back. With 8 nodes, p = 1 and A = 0.01, re is 0.04 and amp is 0.01. Each node has equal
        // weight, so uneven spacing mixes some of one order into another.
        const double amp = 2.0 * std::sqrt(re * re + im * im) / n;
        // The middle bin's radius in metres serves all three bins. An amplitude of 0.01 Wb/m at p
        // = 4 gives 0.04 / 0.0645, about 0.62 T.
        const double bp = amp * p / 0.0645;
        stdio::stderr_line("    p=" + width2(p) + ": amp=" + number_format::fmt_e(amp, 6) +
                           " Wb/m → B_p=" + number_format::fmt_fixed(bp, 4) + "T");
    }
}

// Largest nodal |A_z| by region group (the air-like regions together).
void write_az_region_maxima(const mesh::TriMesh& m, const std::vector<double>& az) {
    // Starting from zero means a region with no usable triangle prints as 0.
    double rotor = 0.0, magnet = 0.0, gap = 0.0, tooth = 0.0, yoke = 0.0, slot = 0.0;
    for (size_t i = 0; i < m.triangles.size() && i < m.regions.size(); ++i) {
        const auto& t = m.triangles[i];
        // One node outside az drops the whole triangle, which keeps the lookups below in range.
        if (t[0] >= az.size() || t[1] >= az.size() || t[2] >= az.size()) continue;
        double mx = 0.0;
        // A node on a border belongs to triangles on both sides, so its value can set the maximum
        // of both regions.
        for (uint64_t v : t) mx = numeric::max_skipping_nan_value(mx, std::fabs(az[v]));
        switch (m.regions[i]) {
            case Region::RotorCore: rotor = numeric::max_skipping_nan_value(rotor, mx); break;
            case Region::Magnet: magnet = numeric::max_skipping_nan_value(magnet, mx); break;
            // These three share the "airgap" figure, so that maximum can come from a barrier or a
            // magnet pocket instead of the gap itself. Regions without a case here are not
            // reported.
            case Region::Airgap:
            case Region::FluxBarrier:
            case Region::MagnetPocketAir: gap = numeric::max_skipping_nan_value(gap, mx); break;
            case Region::StatorTooth: tooth = numeric::max_skipping_nan_value(tooth, mx); break;
            case Region::StatorYoke: yoke = numeric::max_skipping_nan_value(yoke, mx); break;
            case Region::SlotWinding: slot = numeric::max_skipping_nan_value(slot, mx); break;
        }
    }
    stdio::stderr_line("  Max |A_z| by region: rotor=" + number_format::fmt_e(rotor, 4) +
                       " magnet=" + number_format::fmt_e(magnet, 4) + " airgap=" + number_format::fmt_e(gap, 4) +
                       " tooth=" + number_format::fmt_e(tooth, 4) + " yoke=" + number_format::fmt_e(yoke, 4) +
                       " slot=" + number_format::fmt_e(slot, 4));
}

// The air-gap elements whose centroid lies in the middle 60 % of the gap's
// centroid radii r = lo..hi (mm).
struct MidGapElements {
    double lo = 0.0;
    double hi = 0.0;
    // Ascending indices, valid for both the regions and the centroids. They are not checked
    // against the element fields, so the users of the band do that themselves.
    std::vector<size_t> triangles;
};

// The first pass finds the radius range and the second selects from it, because the band is known
// only once all air-gap centroids have been seen. With no air-gap triangle the list stays empty.
MidGapElements mid_gap_elements(const mesh::TriMesh& m, const std::vector<std::array<double, 2>>& centroids) {
    const size_t count = std::min(m.regions.size(), centroids.size());
    double rmin = std::numeric_limits<double>::infinity();
    double rmax = 0.0;
    for (size_t i = 0; i < count; ++i) {
        if (m.regions[i] != Region::Airgap) continue;
        const double r = 1000.0 * std::hypot(centroids[i][0], centroids[i][1]);
        rmin = std::min(rmin, r);
        rmax = std::max(rmax, r);
    }
    const double mid = 0.5 * (rmax + rmin);
    // Three tenths of the range on either side makes the 60 % band: centroid radii from 64 to 66
    // mm give mid 65, half 0.6 and a band of 64.4 to 65.6 mm.
    const double half = 0.3 * (rmax - rmin);
    MidGapElements band;
    band.lo = mid - half;
    band.hi = mid + half;
    for (size_t i = 0; i < count; ++i) {
        if (m.regions[i] != Region::Airgap) continue;
        const double r = 1000.0 * std::hypot(centroids[i][0], centroids[i][1]);
        // Both ends are inclusive, so a gap whose centroids all lie at one radius, where lo equals
        // hi, still keeps its elements.
        if (r >= band.lo && r <= band.hi) band.triangles.push_back(i);
    }
    return band;
}

// Element B of the mid-gap element nearest (within 0.1 rad) to each of a few
// fixed angles under the magnets.
void write_b_at_fixed_angles(const std::vector<ElementField>& ef, const std::vector<std::array<double, 2>>& centroids,
                             const MidGapElements& band) {
    stdio::stderr_line("  B-field at specific airgap elements (under magnets, r=" +
                       number_format::fmt_fixed(band.lo, 1) + "-" + number_format::fmt_fixed(band.hi, 1) + "mm):");
    for (double phi_deg : {10.0, 22.5, 35.0, 55.0, 67.5, 80.0}) {
        const double phi = phi_deg * kDegToRad;
        size_t best = 0;
        double best_d = std::numeric_limits<double>::infinity();
        bool found = false;
        for (size_t i : band.triangles) {
            // The difference is not wrapped. That works because the targets lie between 10 and 80
            // degrees, far from the jump of atan2 at 180 degrees.
            const double d = std::fabs(std::atan2(centroids[i][1], centroids[i][0]) - phi);
            // The strict comparison keeps the lowest triangle index when two are equally near.
            if (d < best_d) {
                best_d = d;
                best = i;
                found = true;
            }
        }
        // The limit of 0.1 rad is about 5.7 degrees. For the 22.5 degree target an element at 24
        // degrees is printed, but one at 30 degrees is not, and the line is left out.
        if (!found || !(best_d < 0.1) || best >= ef.size()) continue;
        const auto& c = centroids[best];
        stdio::stderr_line("    θ=" + number_format::fmt_fixed(phi_deg, 1) + "° (actual " +
                           number_format::fmt_fixed(std::atan2(c[1], c[0]) * kRadToDeg, 1) +
                           "°, r=" + number_format::fmt_fixed(1000.0 * std::hypot(c[0], c[1]), 1) +
                           "mm): B_mag=" + number_format::fmt_fixed(ef[best][2], 4) +
                           "T Bx=" + number_format::fmt_fixed(ef[best][0], 4) +
                           " By=" + number_format::fmt_fixed(ef[best][1], 4));
    }
}

// B_r harmonics over the mid-gap elements.
void write_br_harmonics(const std::vector<ElementField>& ef, const std::vector<std::array<double, 2>>& centroids,
                        const MidGapElements& band) {
    stdio::stderr_line("  B_r FOURIER at airgap elements:");
    std::vector<std::pair<double, double>> br;
    for (size_t i : band.triangles) {
        if (i >= ef.size()) continue;
        const auto& c = centroids[i];
        const double r = std::hypot(c[0], c[1]);
        // Projects the Cartesian field onto the outward radial direction: at centroid (0, 0.065) a
        // field of (0.2, 0.8) gives B_r = 0.8.
        br.emplace_back(std::atan2(c[1], c[0]), (c[0] * ef[i][0] + c[1] * ef[i][1]) / r);
    }
    for (int p : kHarmonics) {
        double re = 0.0, im = 0.0;
        for (const auto& [th, b] : br) {
            re += b * std::cos(p * th);
            im += b * std::sin(p * th);
        }
        // Same scaling as for A_z, with one equal weight per element whatever its area. The
        // divisor counts only elements that had a field entry.
        const double amp = 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(br.size());
        stdio::stderr_line("    p=" + width2(p) + ": B_r_amp=" + number_format::fmt_fixed(amp, 4) + "T (" +
                           std::to_string(br.size()) + " elements)");
    }
}

}  // namespace

// The vectors are matched by position: centroids[i] and ef[i] must belong to triangle i, and az[n]
// to node n. Coordinates are in metres. The call order is the order of the printed block.
void write_field_diagnostics(const mesh::TriMesh& m, const std::vector<ElementField>& ef, const std::vector<double>& az,
                             const std::vector<std::array<double, 2>>& centroids) {
    const RadiusBins bins = bin_nodes_by_radius(m, az);
    write_az_radial_profile(bins);
    write_az_airgap_harmonics(bins);
    write_az_region_maxima(m, az);
    const MidGapElements band = mid_gap_elements(m, centroids);
    write_b_at_fixed_angles(ef, centroids, band);
    write_br_harmonics(ef, centroids, band);
}

void write_winding_diagnostic(uint32_t slot_count, uint32_t pole_count, uint32_t turns_per_coil, double turn_factor) {
    // Belts A+, C-, B+, A-, C+, B- over the six 60-degree electrical sectors.
    constexpr size_t kPhase[6] = {0, 2, 1, 0, 2, 1};
    constexpr double kSign[6] = {1.0, -1.0, 1.0, -1.0, 1.0, -1.0};
    std::array<double, 3> re{}, im{};
    const double s_count = static_cast<double>(slot_count);
    // Electrical angle from one slot to the next in radians, pole pairs times the mechanical
    // pitch. With 12 slots and 10 poles it is 150 degrees.
    const double alpha = static_cast<double>(pole_count) * std::numbers::pi / s_count;
    for (uint32_t s = 0; s < slot_count; ++s) {
        const double sd = static_cast<double>(s);
        // The same slot angle in degrees, folded into 0 to 360 to choose a belt. Dividing by 2.0
        // keeps the half pair of an odd pole count. With 12 slots and 10 poles, slot 1 is at 150
        // degrees, sector 2, belt B+, and slot 2 is at 300 degrees, sector 5, belt B-.
        const double e =
            std::fmod(std::fmod(sd * (static_cast<double>(pole_count) / 2.0) * 360.0 / s_count, 360.0) + 360.0, 360.0);
        const double f = std::floor(e / 60.0);
        const size_t sector = (f > 0.0 ? static_cast<size_t>(f) : 0) % 6;
        // The sign turns the phasors of return sides round so that they add to the go sides. With
        // 12 slots and 10 poles, phase A holds slots 0, 5, 6 and 11 at 0, 30, 180 and 210 degrees;
        // the last two are flipped, and the sum has magnitude 4 cos 15, about 3.864.
        re[kPhase[sector]] += kSign[sector] * std::cos(sd * alpha);
        im[kPhase[sector]] += kSign[sector] * std::sin(sd * alpha);
    }
    // A balanced winding gives three equal magnitudes. Each is scaled by turns and turn factor for
    // the last figures: 3.864 with 10 turns and a factor of 0.5 gives about 19.32 effective turns.
    std::array<double, 3> mag{};
    for (size_t p = 0; p < 3; ++p) mag[p] = std::sqrt(re[p] * re[p] + im[p] * im[p]);
    const double n = static_cast<double>(turns_per_coil);
    stdio::stderr_line("  WINDING diagnostic: slot-side phasor |sum| A/B/C = " + number_format::fmt_fixed(mag[0], 4) +
                       "/" + number_format::fmt_fixed(mag[1], 4) + "/" + number_format::fmt_fixed(mag[2], 4) +
                       ", slot-side turn factor = " + number_format::fmt_fixed(turn_factor, 3) +
                       ", effective turns/phase A/B/C = " + number_format::fmt_fixed(mag[0] * n * turn_factor, 2) +
                       "/" + number_format::fmt_fixed(mag[1] * n * turn_factor, 2) + "/" +
                       number_format::fmt_fixed(mag[2] * n * turn_factor, 2));
}

void write_flux_linkage_diagnostics_head(const mesh::TriMesh& m, const std::vector<double>& az,
                                         const std::vector<std::array<double, 2>>& centroids, uint32_t slot_count,
                                         uint64_t modeled_slots, double az_reference) {
    // Nodes a quarter of a ring apart (ring-by-ring structured numbering).
    stdio::stderr_line("  A_z symmetry check (quarter-machine should repeat):");
    // A full circle closes on its first node, so a ring has as many nodes as divisions. A partial
    // span needs one more node for its far edge.
    const uint64_t ring =
        m.info.angular_divisions + (mesh::spans_full_circle(m.info.total_span_deg) ? uint64_t{0} : uint64_t{1});
    if (ring > 11) {
        // Starts on the ring halfway through the radial count. With 10 radial rings of 360 nodes,
        // base is 1800 and q is 90, so nodes 1800, 1890, 1980 and 2070 are compared.
        const uint64_t base = (m.info.radial_rings / 2) * ring;
        const uint64_t q = ring / 4;
        for (uint64_t j = 0; j < 4; ++j) {
            const uint64_t node = base + j * q;
            if (node >= az.size() || node >= m.nodes.size()) continue;
            const auto& p = m.nodes[node];
            stdio::stderr_line("    node[" + std::to_string(node) + "] @" +
                               number_format::fmt_fixed(std::atan2(p[1], p[0]) * kRadToDeg, 1) +
                               "°: az=" + number_format::fmt_e(az[node], 6));
        }
    }

    // Area-weighted mean A_z of the teeth.
    const double pitch = kTwoPi / static_cast<double>(slot_count);
    std::map<uint64_t, std::pair<double, double>> teeth;  // index -> (sum A_z A, sum A)
    const size_t count = std::min({m.regions.size(), m.triangles.size(), centroids.size()});
    for (size_t i = 0; i < count; ++i) {
        if (m.regions[i] != Region::StatorTooth) continue;
        double th = std::atan2(centroids[i][1], centroids[i][0]);
        // Moves the angle into 0 to 2 pi, so that tooth numbers count up from the positive x axis.
        if (th < 0.0) th += kTwoPi;
        // Adding one half rounds to the nearest multiple of the pitch, so tooth k is centred on k
        // pitches. With 12 slots the pitch is 30 degrees: 44 degrees falls to tooth 1 and 46
        // degrees to tooth 2. At 350 degrees the index is 12, so the part of the tooth below the x
        // axis is kept apart from tooth 0.
        const double f = std::floor(th / pitch + 0.5);
        // The value is capped at modeled_slots while still a double, so the conversion stays in
        // range.
        const uint64_t k =
            f > 0.0 ? static_cast<uint64_t>(std::min(f, static_cast<double>(modeled_slots))) : uint64_t{0};
        // Weighting by area keeps a cluster of small triangles from dominating the tooth's mean.
        const double a = triangle_area(m, i);
        auto& acc = teeth[std::min<uint64_t>(k, modeled_slots)];
        acc.first += element_az(m, az, i) * a;
        acc.second += a;
    }
    stdio::stderr_line("  TOOTH A_z pattern (first 13 teeth):");
    // Indices run from 0 to modeled_slots inclusive, hence the plus one. Later teeth are summed
    // too but not printed.
    const uint64_t shown = std::min<uint64_t>(13, modeled_slots + 1);
    for (uint64_t t = 0; t < shown; ++t) {
        auto it = teeth.find(t);
        // Skips teeth that received no triangles, and those with almost no area, before the
        // division by the area sum.
        if (it == teeth.end() || !(it->second.second > 1e-15)) continue;
        stdio::stderr_line("    tooth[" + std::to_string(t) + "] @" +
                           number_format::fmt_fixed(static_cast<double>(t) * pitch * kRadToDeg, 1) +
                           "°mech: az_avg=" + number_format::fmt_e(it->second.first / it->second.second, 6));
    }

    // Breakdown header; the slot lines follow as the contributions form.
    stdio::stderr_line("  SLOT flux linkage breakdown: az_reference=" + number_format::fmt_e(az_reference, 6) +
                       " Wb/m");
}

// Formats the values as given and computes nothing from them. The string has no line end.
std::string slot_breakdown_line(uint64_t slot, double center_deg, std::string_view phase, int sign, double az_avg,
                                double az_eff, double contribution) {
    return "    slot[" + std::to_string(slot) + "] @" + number_format::fmt_fixed(center_deg, 1) +
           "°mech: phase=" + std::string(phase) + " dir=" + signed_int(sign) +
           " az_avg=" + number_format::fmt_e(az_avg, 6) + " az_eff=" + number_format::fmt_e(az_eff, 6) +
           " contrib=" + number_format::fmt_e(contribution, 6);
}

// Adds the turn fraction to the fields of the plain slot line, and spells the angle unit "deg
// mech" where the other writes a degree sign, so a text search for one form misses the other.
std::string slot_layer_breakdown_line(uint64_t slot, double center_deg, std::string_view phase, int sign,
                                      double turn_fraction, double az_avg, double az_eff, double contribution) {
    return "    slot[" + std::to_string(slot) + "] @" + number_format::fmt_fixed(center_deg, 1) +
           "deg mech: phase=" + std::string(phase) + " dir=" + signed_int(sign) +
           " turn_fraction=" + number_format::fmt_fixed(turn_fraction, 3) +
           " az_avg=" + number_format::fmt_e(az_avg, 6) + " az_eff=" + number_format::fmt_e(az_eff, 6) +
           " contrib=" + number_format::fmt_e(contribution, 6);
}

}  // namespace strovane::postprocess::summary
