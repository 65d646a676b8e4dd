#include "postprocess/summary/flux_linkage.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/numeric.hpp"
#include "common/stdio.hpp"
#include "postprocess/diagnostics.hpp"
#include "sources/excitation.hpp"

namespace strovane::postprocess::summary {

namespace {

using numeric::kTwoPi;
constexpr const char* kPhaseNames[3] = {"A", "B", "C"};

struct SlotAccum {
    double az_area = 0.0;  // sum of element A_z x area
    double area = 0.0;
    bool seen = false;
    size_t phase = 0;
    int sign = 1;
};

// Per-turn, per-path factors that turn a slot's mean A_z into webers.
struct LinkageFactors {
    double length_m = 0.0;
    double machine_scale = 0.0;  // modelled pole pitches -> whole machine
    double turn_factor = 0.0;    // coil-side share over parallel paths
    double turns = 0.0;
    bool concentrated = false;
};

LinkageFactors linkage_factors(const mesh::TriMesh& m, double stack_length_mm, const sources::WindingLayout& w) {
    LinkageFactors f;
    f.length_m = 0.001 * stack_length_mm;
    // n_pole_pitches is at least 1 for every validated mesh.
    f.machine_scale =
        static_cast<double>(w.pole_count) / static_cast<double>(std::max<uint32_t>(m.info.n_pole_pitches, 1));
    f.concentrated = w.type == "concentrated";
    // A single-layer concentrated coil puts one side in each slot, so each
    // slot holds half a coil's turns.
    const double coil_side = (f.concentrated && w.layers == 1) ? 0.5 : 1.0;
    f.turn_factor = coil_side / static_cast<double>(std::max<uint32_t>(w.parallel_paths, 1));
    f.turns = static_cast<double>(w.turns_per_coil);
    return f;
}

// Area-weighted A_z sums of the slot-winding triangles of every modelled
// slot (nearest slot centre to the centroid), in the modelled slot's frame:
// the half slot at the far edge of an anti-periodic sector holds minus the
// A_z of the half it completes. With the first-layer belt of each slot that
// has a triangle.
std::vector<SlotAccum> accumulate_slot_az(const mesh::TriMesh& m, const std::vector<double>& az,
                                          const std::vector<std::array<double, 2>>& centroids,
                                          const sources::WindingLayout& w, uint64_t modeled) {
    const double pitch = kTwoPi / static_cast<double>(w.slot_count);
    std::vector<SlotAccum> slots(modeled);
    const bool anti_periodic = sources::anti_periodic_sector(m.info.n_pole_pitches, w.pole_count);
    const size_t count = std::min({m.regions.size(), m.triangles.size(), centroids.size()});
    for (size_t i = 0; i < count; ++i) {
        if (m.regions[i] != mesh::Region::SlotWinding) continue;
        const auto& t = m.triangles[i];
        const auto& p1 = m.nodes[t[0]];
        const auto& p2 = m.nodes[t[1]];
        const auto& p3 = m.nodes[t[2]];
        const double area = 0.5 * std::fabs((p2[0] - p1[0]) * (p3[1] - p1[1]) - (p3[0] - p1[0]) * (p2[1] - p1[1]));
        const double a_elem = (az[t[0]] + az[t[1]] + az[t[2]]) / 3.0;
        double th = std::atan2(centroids[i][1], centroids[i][0]);
        if (th < 0.0) th += kTwoPi;
        const sources::SlotImage image = sources::modeled_slot_image_of_angle(th, pitch, modeled, anti_periodic);
        const uint64_t k = image.modeled;
        SlotAccum& s = slots[k];
        s.az_area += image.sign * a_elem * area;
        s.area += area;
        if (!s.seen) {
            s.seen = true;
            const auto belt = sources::slot_winding_layers(w, k % w.slot_count);
            s.phase = belt.front().phase;
            s.sign = belt.front().positive ? 1 : -1;
        }
    }
    return slots;
}

// The A_z common to all slots cancels from the phase linkages of a
// single-layer concentrated winding; it is taken out of each slot first (the
// area-weighted mean over all slots of the machine). 0 for every other
// winding, with fewer than two slots of area, and on an anti-periodic sector,
// whose machine holds each slot's A_z once with either sign.
double common_az_reference(const std::vector<SlotAccum>& slots, const sources::WindingLayout& w, bool concentrated,
                           uint32_t n_pole_pitches) {
    if (!(w.layers == 1 && concentrated && w.slot_count >= 2)) return 0.0;
    if (sources::anti_periodic_sector(n_pole_pitches, w.pole_count)) return 0.0;
    double sum = 0.0, area = 0.0;
    uint64_t with_area = 0;
    for (const auto& s : slots) {
        sum += s.az_area;
        area += s.area;
        if (s.area >= 1e-15) ++with_area;
    }
    return (area > 1e-15 && with_area >= 2) ? sum / area : 0.0;
}

// One entry per slot, or per coil side with a short-pitched distributed
// winding or a double-layer tooth-coil winding (each layer has its own belt
// and half the slot), unscaled.
void append_slot_contributions(FluxLinkageResult& out, const std::vector<SlotAccum>& slots,
                               const sources::WindingLayout& w, const LinkageFactors& f, double a_ref, bool diag) {
    const bool per_layer = (w.type == "distributed" && w.coil_span.has_value()) || sources::two_layer_slots(w);
    for (uint64_t k = 0; k < slots.size(); ++k) {
        const SlotAccum& s = slots[k];
        if (s.area < 1e-15) continue;
        const double a_avg = s.az_area / s.area;
        const double a_eff = a_avg - a_ref;
        const uint64_t g = k % w.slot_count;
        const double center = static_cast<double>(k) * 360.0 / static_cast<double>(w.slot_count);
        auto entry = [&](size_t phase, int sign, double c) {
            SlotFluxLinkageContribution e;
            e.slot_index_modeled = k;
            e.slot_index_global = g;
            e.phase = kPhaseNames[phase];
            e.direction = sign > 0 ? "in" : "out";
            e.center_angle_mech_deg = center;
            e.az_reference_wb_per_m = a_ref;
            e.az_avg_wb_per_m = a_avg;
            e.az_effective_wb_per_m = a_eff;
            e.slot_area_m2 = s.area;
            e.turns_per_coil = w.turns_per_coil;
            e.contribution_wb = c;
            out.contributions.push_back(std::move(e));
        };
        if (per_layer) {
            for (const auto& l : sources::slot_winding_layers(w, g)) {
                const int sign = l.positive ? 1 : -1;
                const double c = l.weight * static_cast<double>(sign) * f.turn_factor * f.turns * f.length_m * a_eff;
                if (diag)
                    stdio::stderr_line(
                        slot_layer_breakdown_line(k, center, kPhaseNames[l.phase], sign, l.weight, a_avg, a_eff, c));
                entry(l.phase, sign, c);
            }
        } else {
            const double c = a_eff * static_cast<double>(s.sign) * f.turn_factor * f.turns * f.length_m;
            if (diag) stdio::stderr_line(slot_breakdown_line(k, center, kPhaseNames[s.phase], s.sign, a_avg, a_eff, c));
            entry(s.phase, s.sign, c);
        }
    }
}

// Scale every entry to the whole machine, then sum the scaled entries in
// entry order, so that each phase linkage is exactly the sum of its entries.
void scale_and_sum_phases(FluxLinkageResult& out, double machine_scale) {
    for (auto& e : out.contributions) {
        e.contribution_wb *= machine_scale;
        const size_t phase = e.phase == "A" ? 0 : (e.phase == "B" ? 1 : 2);
        out.phase_wb[phase] += e.contribution_wb;
    }
}

}  // namespace

FluxLinkageResult compute_flux_linkage(const mesh::TriMesh& m, const std::vector<double>& az,
                                       const std::vector<std::array<double, 2>>& centroids, double stack_length_mm,
                                       const sources::WindingLayout& winding) {
    FluxLinkageResult out;
    sources::WindingLayout w = winding;
    w.concentrated_form = sources::concentrated_form_of(winding);
    const LinkageFactors f = linkage_factors(m, stack_length_mm, w);
    const uint64_t modeled = sources::modeled_slot_count(m.info.n_pole_pitches, winding.slot_count, winding.pole_count);

    if (f.concentrated && field_spectrum_diagnostics_enabled())
        write_winding_diagnostic(w.slot_count, w.pole_count, w.turns_per_coil, f.turn_factor);
    // Without a modelled slot no slot-winding triangle has a slot to belong to.
    if (modeled == 0 || w.slot_count == 0) return out;

    const std::vector<SlotAccum> slots = accumulate_slot_az(m, az, centroids, w, modeled);
    const double a_ref = common_az_reference(slots, w, f.concentrated, m.info.n_pole_pitches);
    out.az_reference_wb_per_m = a_ref;

    const bool diag = field_spectrum_diagnostics_enabled();
    if (diag) write_flux_linkage_diagnostics_head(m, az, centroids, w.slot_count, modeled, a_ref);
    append_slot_contributions(out, slots, w, f, a_ref, diag);
    scale_and_sum_phases(out, f.machine_scale);
    return out;
}

}  // namespace strovane::postprocess::summary
