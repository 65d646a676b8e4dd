/*
 * Sorts the torque of single triangles into three sets of bins and ranks the largest contributors.
 * The constructor creates the labelled bins up front, so add can index them directly and empty
 * bins still show up in the result. add puts a triangle into one bin per set and stores a full
 * record of it; finish sorts and trims those records and moves the result out. Call finish once,
 * after the last add, because the accumulator has no bins left afterwards.
 */
#include "postprocess/torque/localization.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/numeric.hpp"

namespace strovane::postprocess::torque::localization {

namespace {

using numeric::kRadToDeg;

// The position is the bin index, one fifth of the gap per label, so reordering the labels would
// mislabel the sums.
constexpr const char* kRadialLabels[5] = {"radial_0_20_rotor_side", "radial_20_40_inner_midgap", "radial_40_60_midgap",
                                          "radial_60_80_outer_midgap", "radial_80_100_stator_side"};
// The first nine names are compared with the incoming interface class. The last one catches
// whatever matches none of them.
constexpr const char* kInterfaceLabels[10] = {"rotor_boundary",     "slot_mouth_boundary",
                                              "tooth_tip_boundary", "slot_mouth_tooth_tip_boundary",
                                              "yoke_boundary",      "slot_domain",
                                              "inner_airgap_bulk",  "mid_airgap_bulk",
                                              "outer_airgap_bulk",  "other"};

LocalizationBin make_bin(std::string label) {
    LocalizationBin b;
    b.label = std::move(label);
    return b;
}

// Adding 3 and then -1 to an empty bin gives count 2, net 2, absolute 4, positive 3, negative -1
// and maximum 3.
void add_to_bin(LocalizationBin& b, double c) {
    const double a = std::fabs(c);
    b.element_count += 1;
    b.torque_nm += c;
    b.abs_torque_nm += a;
    if (c >= 0.0) b.positive_torque_nm += c;
    else b.negative_torque_nm += c;
    // NaN-aware: a NaN |c| never replaces the running maximum.
    if (a > b.max_abs_contribution_nm) b.max_abs_contribution_nm = a;
}

// The negated test sends NaN and negative values to 0 before the cast, which would be undefined
// for them. With last = 4, a value of 7 gives 4.
size_t clamp_index(double v, size_t last) {
    if (!(v > 0.0)) return 0;
    if (v >= static_cast<double>(last)) return last;
    return static_cast<size_t>(v);
}

}  // namespace

WeightedStressContributionAccumulator::WeightedStressContributionAccumulator(std::string field_source) {
    out_.field_source = std::move(field_source);
    for (const char* l : kRadialLabels) out_.radial_bins.push_back(make_bin(l));
    for (int i = 0; i < 24; ++i) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "angular_%02d", i);
        out_.angular_bins.push_back(make_bin(buf));
    }
    for (const char* l : kInterfaceLabels) out_.interface_bins.push_back(make_bin(l));
}

void WeightedStressContributionAccumulator::add(const TriangleContribution& t) {
    const double c = t.contribution_nm;
    out_.total_abs_torque_nm += std::fabs(c);
    if (c >= 0.0) out_.positive_torque_nm += c;
    else out_.negative_torque_nm += c;

    // The cap keeps a fraction of 1.0 in the last band: 5 * 0.999999 floors to 4. A fraction of
    // 0.47 gives 2.35, hence band 2.
    const size_t radial = clamp_index(std::floor(5.0 * std::min(t.radial_fraction, 0.999999)), 4);

    double span = std::fabs(t.span_rad);
    if (!(span > 1e-12)) span = 1e-12;
    // fmod keeps the sign of the angle, so negative angles are shifted up by one span. With a span
    // of 90 degrees, -30 becomes 60 and falls into sector 24 * 60 / 90 = 16.
    double phi = std::fmod(std::atan2(t.centroid_y, t.centroid_x), span);
    if (phi < 0.0) phi += span;
    // The second fmod matters when a tiny negative angle plus the span rounds to the span itself;
    // it folds that back to 0.
    const size_t angular = clamp_index(std::floor(24.0 * std::fmod(phi, span) / span), 23);

    size_t iface = 9;
    for (size_t i = 0; i < 9; ++i) {
        if (t.interface_class == kInterfaceLabels[i]) {
            iface = i;
            break;
        }
    }

    add_to_bin(out_.radial_bins[radial], c);
    add_to_bin(out_.angular_bins[angular], c);
    add_to_bin(out_.interface_bins[iface], c);

    WeightedStressTopContributor e;
    e.triangle_index = t.triangle_index;
    e.region = std::string(mesh::region_debug_name(t.region));
    // Copies the text, since the input holds just a view of it.
    e.interface_class = std::string(t.interface_class);
    e.centroid_x_mm = 1000.0 * t.centroid_x;
    e.centroid_y_mm = 1000.0 * t.centroid_y;
    e.radius_mm = 1000.0 * t.centroid_r;
    e.theta_mech_deg = phi * kRadToDeg;
    e.radial_fraction = t.radial_fraction;
    e.contribution_nm = c;
    e.abs_contribution_nm = std::fabs(c);
    // centroid_r must not be zero, as both direction cosines divide by it.
    const double cs = t.centroid_x / t.centroid_r;
    const double sn = t.centroid_y / t.centroid_r;
    e.b_r_t = t.bx * cs + t.by * sn;
    e.b_t_t = t.by * cs - t.bx * sn;
    e.weight_centroid = (t.w_nodes[0] + t.w_nodes[1] + t.w_nodes[2]) / 3.0;
    e.grad_w_mag_per_m = std::sqrt(t.grad_w[0] * t.grad_w[0] + t.grad_w[1] * t.grad_w[1]);
    contributors_.push_back(std::move(e));
}

WeightedStressLocalization WeightedStressContributionAccumulator::finish() {
    // Largest |c| first; equal values keep triangle order. A NaN compares as
    // not greater, so it never breaks the strict weak ordering.
    std::stable_sort(contributors_.begin(), contributors_.end(),
                     [](const WeightedStressTopContributor& a, const WeightedStressTopContributor& b) {
                         // NaN ranks below a real zero, so magnitudes 2, NaN, 0 come out as 2, 0,
                         // NaN.
                         const double x = std::isnan(a.abs_contribution_nm) ? -1.0 : a.abs_contribution_nm;
                         const double y = std::isnan(b.abs_contribution_nm) ? -1.0 : b.abs_contribution_nm;
                         return x > y;
                     });
    if (contributors_.size() > kTopContributorCount) contributors_.resize(kTopContributorCount);
    out_.top_abs_contributors = std::move(contributors_);
    contributors_.clear();
    return std::move(out_);
}

}  // namespace strovane::postprocess::torque::localization
