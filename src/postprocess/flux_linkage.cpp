/*
 * Turns the nodal vector potential A_z into flux linkage for three phases. Slot-winding triangles
 * are first summed into one area-weighted accumulator per modelled slot. Each slot's mean, less a
 * common reference in one winding case, then becomes one or more signed contributions. These stay
 * unscaled until the last loop, which extends them from the modelled poles to the whole machine
 * and adds them up per phase.
 */
#include "postprocess/flux_linkage.hpp"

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

// Running sums of one modelled slot. The phase and sign mean something only once seen is set, and
// they describe the slot's first layer alone.
struct SlotAccum {
    double az_area = 0.0;  // sum of element A_z x area
    double area = 0.0;
    bool seen = false;
    size_t phase = 0;
    int sign = 1;
};

}  // namespace

// The potentials in az are indexed by node number and the centroids by triangle number, so az
// needs an entry for every node a winding triangle names.
FluxLinkageResult compute_flux_linkage(const mesh::TriMesh& m, const std::vector<double>& az,
                                       const std::vector<std::array<double, 2>>& centroids, double stack_length_mm,
                                       uint32_t pole_count, uint32_t slot_count, uint32_t turns_per_coil,
                                       std::string_view winding_type, uint32_t layers, uint32_t parallel_paths,
                                       std::optional<uint32_t> coil_span) {
    FluxLinkageResult out;
    const double length = 0.001 * stack_length_mm;
    // n_pole_pitches is at least 1 for every validated mesh.
    const double scale = static_cast<double>(pole_count) / static_cast<double>(std::max<uint32_t>(m.info.n_pole_pitches, 1));
    const bool concentrated = winding_type == "concentrated";
    const double coil_side = (concentrated && layers == 1) ? 0.5 : 1.0;
    // Zero parallel paths count as one. A single-layer concentrated winding with two paths gets
    // 0.5 / 2 = 0.25.
    const double turn_factor = coil_side / static_cast<double>(std::max<uint32_t>(parallel_paths, 1));
    const double turns = static_cast<double>(turns_per_coil);
    const uint64_t modeled = sources::modeled_slot_count(m.info.n_pole_pitches, slot_count, pole_count);

    if (concentrated && field_spectrum_diagnostics_enabled())
        write_winding_diagnostic(slot_count, pole_count, turns_per_coil, turn_factor);
    // Without a modelled slot no slot-winding triangle has a slot to belong to.
    if (modeled == 0 || slot_count == 0) return out;

    const double pitch = kTwoPi / static_cast<double>(slot_count);
    std::vector<SlotAccum> slots(modeled);
    const size_t count = std::min({m.regions.size(), m.triangles.size(), centroids.size()});
    for (size_t i = 0; i < count; ++i) {
        if (m.regions[i] != mesh::Region::SlotWinding) continue;
        const auto& t = m.triangles[i];
        const auto& p1 = m.nodes[t[0]];
        const auto& p2 = m.nodes[t[1]];
        const auto& p3 = m.nodes[t[2]];
        // The absolute value makes the area independent of the order in which the triangle lists
        // its nodes.
        const double area = 0.5 * std::fabs((p2[0] - p1[0]) * (p3[1] - p1[1]) - (p3[0] - p1[0]) * (p2[1] - p1[1]));
        // For A_z linear over the triangle, the mean of the corner values is the exact mean, so
        // multiplying by the area gives the integral.
        const double a_elem = (az[t[0]] + az[t[1]] + az[t[2]]) / 3.0;
        double th = std::atan2(centroids[i][1], centroids[i][0]);
        // Moves atan2's negative half into the range from 0 to 2 pi: -90 degrees becomes 270.
        if (th < 0.0) th += kTwoPi;
        const uint64_t k = sources::modeled_slot_of_angle(th, pitch, modeled);
        SlotAccum& s = slots[k];
        s.az_area += a_elem * area;
        s.area += area;
        // The winding layout is looked up once per slot, at its first triangle, as it does not
        // depend on the triangle.
        if (!s.seen) {
            s.seen = true;
            const auto belt =
                sources::slot_winding_layers(winding_type, k % slot_count, slot_count, pole_count, layers, coil_span);
            s.phase = belt.front().phase;
            s.sign = belt.front().positive ? 1 : -1;
        }
    }

    // The common A_z of all slots cancels in a single-layer concentrated winding.
    double a_ref = 0.0;
    if (layers == 1 && concentrated && slot_count >= 2) {
        double sum = 0.0, area = 0.0;
        uint64_t with_area = 0;
        for (const auto& s : slots) {
            sum += s.az_area;
            area += s.area;
            if (s.area >= 1e-15) ++with_area;
        }
        // With a single filled slot the reference would equal that slot's own mean and cancel its
        // linkage entirely. Two slots of equal area with means 0.03 and 0.01 give 0.02, leaving
        // +0.01 and -0.01.
        if (area > 1e-15 && with_area >= 2) a_ref = sum / area;
    }
    out.az_reference_wb_per_m = a_ref;

    const bool diag = field_spectrum_diagnostics_enabled();
    if (diag) write_flux_linkage_diagnostics_head(m, az, centroids, slot_count, modeled, a_ref);

    // Only a distributed winding with an explicit coil span gets an entry per layer; otherwise the
    // slot gives one entry with its first layer's phase and sign.
    const bool per_layer = winding_type == "distributed" && coil_span.has_value();
    for (uint64_t k = 0; k < modeled; ++k) {
        const SlotAccum& s = slots[k];
        // A slot that gathered no area has no mean to divide out, and it leaves no entry.
        if (s.area < 1e-15) continue;
        const double a_avg = s.az_area / s.area;
        const double a_eff = a_avg - a_ref;
        const uint64_t g = k % slot_count;
        const double center = static_cast<double>(k) * 360.0 / static_cast<double>(slot_count);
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
            e.turns_per_coil = turns_per_coil;
            e.contribution_wb = c;
            out.contributions.push_back(std::move(e));
        };
        if (per_layer) {
            for (const auto& l :
                 sources::slot_winding_layers(winding_type, g, slot_count, pole_count, layers, coil_span)) {
                const int sign = l.positive ? 1 : -1;
                // A layer of weight 0.5 and negative sign, with factor 1, 20 turns, 0.05 m and
                // 0.01 Wb/m, gives -0.005 Wb.
                const double c = l.weight * static_cast<double>(sign) * turn_factor * turns * length * a_eff;
                // The diagnostic line shows the contribution before the pole scaling below.
                if (diag)
                    stdio::stderr_line(slot_layer_breakdown_line(k, center, kPhaseNames[l.phase], sign, l.weight,
                                                                 a_avg, a_eff, c));
                entry(l.phase, sign, c);
            }
        } else {
            const double c = a_eff * static_cast<double>(s.sign) * turn_factor * turns * length;
            if (diag) stdio::stderr_line(slot_breakdown_line(k, center, kPhaseNames[s.phase], s.sign, a_avg, a_eff, c));
            entry(s.phase, s.sign, c);
        }
    }

    // Scale every entry, then sum the scaled entries in entry order, so that
    // each phase linkage is exactly the sum of its entries.
    for (auto& e : out.contributions) {
        // With 8 poles and 2 modelled pole pitches the factor is 4.
        e.contribution_wb *= scale;
        const size_t phase = e.phase == "A" ? 0 : (e.phase == "B" ? 1 : 2);
        out.phase_wb[phase] += e.contribution_wb;
    }
    return out;
}

}  // namespace strovane::postprocess::summary
