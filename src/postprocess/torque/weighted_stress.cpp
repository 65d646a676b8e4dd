/*
 * Computes torque as a volume integral of the Maxwell stress against the gradient of the weight w.
 * The main entry point checks the input, builds and solves the weight problem, reads the switches
 * that select the flux density source, then lets StressIntegral add each domain triangle to one
 * result record. For each triangle the flow is centroid, boundary class, flux density, stress,
 * optional taper, then the sums. The record is filled in two stages, fixed facts before the
 * integral and sums during it, and is logged last. Failed checks return early with an error record
 * instead.
 */
#include "postprocess/torque/weighted_stress.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "common/stdio.hpp"
#include "mesh/geometry.hpp"
#include "postprocess/env_flags.hpp"
#include "postprocess/torque/localization.hpp"

namespace strovane::postprocess::torque {

namespace {

using mesh::Region;

using numeric::kDegToRad;
using numeric::kMu0;
using numeric::kPi;

// False for a triangle beyond the end of the region list, so a short list reads as no match.
bool region_is(const mesh::TriMesh& m, size_t i, Region r) { return i < m.regions.size() && m.regions[i] == r; }

// Builds both environment names of a switch from one suffix; dual_switch_on settles the result
// from the pair.
bool flag(const char* suffix) {
    const std::string v = std::string("VOLNIX_STROVANE_") + suffix;
    const std::string s = std::string("STROVANE_") + suffix;
    return summary::dual_switch_on(v.c_str(), s.c_str());
}

// Polar angle difference wrapped into (-pi, pi].
double wrapped_angle_diff(double a, double b) {
    // fmod leaves d strictly between -2 pi and 2 pi, so one shift is enough: a = 3.0 and b = -3.0
    // give 6.0, then 6.0 - 6.283 = -0.283.
    double d = std::fmod(a - b, 2.0 * kPi);
    if (d > kPi) d -= 2.0 * kPi;
    if (d <= -kPi) d += 2.0 * kPi;
    return d;
}

// Angular widths (as seen from the origin) of the air-gap triangles: the
// largest angle between two of a triangle's vertices.
std::vector<double> airgap_angular_widths(const std::vector<AirgapTriangleRecord>& records) {
    std::vector<double> widths;
    widths.reserve(records.size());
    for (const auto& rec : records) {
        std::array<double, 3> th{};
        bool ok = true;
        for (size_t v = 0; v < 3; ++v) {
            const double x = rec.vertices[v][0];
            const double y = rec.vertices[v][1];
            // A vertex at the origin has no polar angle, so its triangle is left out. The result
            // can therefore be shorter than the records and is not indexed like them.
            if (!(std::sqrt(x * x + y * y) > 1e-12)) ok = false;
            th[v] = std::atan2(y, x);
        }
        if (!ok) continue;
        double w = 0.0;
        for (size_t a = 0; a < 3; ++a)
            for (size_t b = a + 1; b < 3; ++b) w = std::max(w, std::fabs(wrapped_angle_diff(th[a], th[b])));
        if (std::isfinite(w) && w > 0.0) widths.push_back(w);
    }
    return widths;
}

// Angular step of the A_z central differences. The header's angular division
// count gives |S| / max(count, 1); a count of 0 or 1 (an unstructured mesh, or
// a header that does not describe this mesh) would give a step as wide as the
// whole span, so that on a full circle theta +- dtheta coincide and B_r
// vanishes. The header step is therefore used only while it is not wider than
// the coarsest air-gap triangle of the mesh itself; otherwise the step is the
// mesh's own local size, the median angular width of its air-gap triangles.
double az_angular_step(const mesh::MeshInfo& info, const std::vector<AirgapTriangleRecord>& records) {
    const double span = info.total_span_deg * kDegToRad;
    const double divisions = static_cast<double>(std::max<uint64_t>(info.angular_divisions, 1));
    double step = std::fabs(span / divisions);
    // Keeps the difference step above zero for a zero span; the negated test also replaces NaN.
    if (!(step > 1e-6)) step = 1e-6;
    std::vector<double> widths = airgap_angular_widths(records);
    // With no measurable triangle there is nothing to compare against, so the header step stands.
    if (widths.empty()) return step;
    std::sort(widths.begin(), widths.end());
    const double coarsest = widths.back();
    // The small slack accepts a regular mesh whose triangles are exactly one division wide. For
    // widths 0.01, 0.02, 0.03 rad on a full circle, 360 divisions give 0.0175 and are kept, while
    // 1 division gives 6.283 and is replaced by the median 0.02.
    if (step <= coarsest * (1.0 + 1e-6)) return step;
    double local = widths[widths.size() / 2];
    if (!(local > 1e-6)) local = 1e-6;
    return local;
}

// The first match wins, so the order is the priority: slot domain, slot mouth, tooth, yoke, rotor,
// and only then the radial position. The marks may sit on different corners: one slot node and one
// tooth node together make the combined slot mouth class. A rho of exactly 0.25 or 0.75 counts as
// mid gap. The returned views refer to string literals, so they stay valid after the call.
std::string_view interface_class(bool slot_winding, const std::array<const NodeFlags*, 3>& f, double rho) {
    if (slot_winding) return "slot_domain";
    auto any = [&](bool NodeFlags::*m) { return f[0]->*m || f[1]->*m || f[2]->*m; };
    if (any(&NodeFlags::slot)) return any(&NodeFlags::tooth) ? "slot_mouth_tooth_tip_boundary" : "slot_mouth_boundary";
    if (any(&NodeFlags::tooth)) return "tooth_tip_boundary";
    if (any(&NodeFlags::yoke)) return "yoke_boundary";
    if (any(&NodeFlags::inner)) return "rotor_boundary";
    if (rho < 0.25) return "inner_airgap_bulk";
    if (rho > 0.75) return "outer_airgap_bulk";
    return "mid_airgap_bulk";
}

// The stator classes eligible for wedge sampling and the taper; yoke and rotor boundaries are left
// out. These strings must stay identical to those returned by interface_class.
bool is_boundary_class(std::string_view c) {
    return c == "tooth_tip_boundary" || c == "slot_mouth_tooth_tip_boundary" || c == "slot_mouth_boundary";
}

}  // namespace

namespace env_flags {

// Besides shrinking the domain to the air gap, this switch is a precondition for the A_z field,
// which read_field_source_switches turns off without it.
bool weighted_stress_airgap_only() { return flag("WEIGHTED_STRESS_AIRGAP_ONLY"); }
bool weighted_stress_use_az_field() { return flag("WEIGHTED_STRESS_AZ_FIELD"); }
// WEIGHTED_STRESS_NODAL_B names the default and changes nothing.
bool weighted_stress_use_nodal_b() { return !flag("WEIGHTED_STRESS_ELEMENT_B"); }
// Consulted only when the nodal B is the chosen source; the A_z field and the element B ignore it.
bool weighted_stress_boundary_aware_b() { return flag("WEIGHTED_STRESS_BOUNDARY_AWARE_B"); }
bool weighted_stress_boundary_wedge_sampling() { return flag("WEIGHTED_STRESS_BOUNDARY_WEDGE_SAMPLING"); }
bool weighted_stress_boundary_wedge_taper() { return flag("WEIGHTED_STRESS_BOUNDARY_WEDGE_TAPER"); }
bool weighted_stress_boundary_wedge_taper_outer_bulk() {
    return flag("WEIGHTED_STRESS_BOUNDARY_WEDGE_TAPER_OUTER_BULK");
}
bool weighted_stress_boundary_wedge_field_gate_enabled() {
    return flag("WEIGHTED_STRESS_BOUNDARY_WEDGE_TAPER_FIELD_GATE");
}
bool weighted_stress_localization_enabled() { return flag("WEIGHTED_STRESS_LOCALIZATION"); }

double weighted_stress_env_f64(const char* suffix, double default_value, double min_value, double max_value) {
    const std::string v = std::string("VOLNIX_STROVANE_") + suffix;
    const std::string s = std::string("STROVANE_") + suffix;
    const auto got = summary::dual_finite_f64(v.c_str(), s.c_str());
    if (!got) return default_value;
    return std::clamp(*got, min_value, max_value);
}

}  // namespace env_flags

// Every error return of the main function comes before the field source is chosen, so the source
// name and domain list are fixed values here and the taper factor is the neutral 1. The counts are
// those known at the point of failure, 0 when the domain was not yet collected.
WeightedStressTorqueDebug weighted_stress_error(std::string message, uint64_t element_count, uint64_t node_count,
                                                double scale_factor) {
    WeightedStressTorqueDebug d;
    d.status = "error";
    d.error = std::move(message);
    d.domain_regions = {"Airgap"};
    d.airgap_element_count = element_count;
    d.airgap_node_count = node_count;
    d.scale_factor = scale_factor;
    d.field_source = "nodal_b_centroid";
    d.boundary_wedge_taper_factor = 1.0;
    return d;
}

namespace {

// How the flux density of a domain triangle is found. The A_z field, its
// wedge sampling and its taper exist only on the air-gap domain.
struct FieldSourceSwitches {
    bool use_az = false;
    bool wedge_sampling = false;
    bool taper = false;
    bool outer_bulk = false;
    bool gate = false;
    // Upper limit on the radial position rho at which a wedge triangle is sampled.
    double sample_fraction = 0.0;
    // Smallest rho at which a stator boundary triangle counts as a wedge.
    double wedge_threshold = 0.0;
    // Multiplier on a tapered contribution: 1 keeps it, 0 removes it.
    double taper_factor = 1.0;
    double gate_threshold = 0.0;
};

// The switches form a chain: sampling and taper need use_az, and outer_bulk and gate need the
// taper. Later code can thus test one flag without repeating its conditions, and a gate implies
// that the A_z source is active.
FieldSourceSwitches read_field_source_switches(bool airgap_only) {
    FieldSourceSwitches s;
    s.use_az = env_flags::weighted_stress_use_az_field() && airgap_only;
    s.wedge_sampling = s.use_az && env_flags::weighted_stress_boundary_wedge_sampling();
    s.taper = s.use_az && env_flags::weighted_stress_boundary_wedge_taper();
    s.outer_bulk = s.taper && env_flags::weighted_stress_boundary_wedge_taper_outer_bulk();
    s.gate = s.taper && env_flags::weighted_stress_boundary_wedge_field_gate_enabled();
    s.sample_fraction =
        env_flags::weighted_stress_env_f64("WEIGHTED_STRESS_BOUNDARY_WEDGE_SAMPLE_FRACTION", 0.75, 0.5, 0.95);
    s.wedge_threshold =
        env_flags::weighted_stress_env_f64("WEIGHTED_STRESS_BOUNDARY_WEDGE_FRACTION_THRESHOLD", 0.7, 0.0, 0.95);
    // Turning the taper on without giving a factor removes the affected contributions entirely,
    // since the default is 0; with the taper off the factor is 1.
    s.taper_factor =
        s.taper ? env_flags::weighted_stress_env_f64("WEIGHTED_STRESS_BOUNDARY_WEDGE_TAPER_FACTOR", 0.0, 0.0, 1.0)
                : 1.0;
    s.gate_threshold = s.gate ? env_flags::weighted_stress_env_f64(
                                    "WEIGHTED_STRESS_BOUNDARY_WEDGE_TAPER_FIELD_THRESHOLD", 0.5, 0.0, 1.0)
                              : 0.0;
    return s;
}

// The field the stress reads: an A_z lookup, a nodal B, or the element B.
struct FluxDensitySource {
    std::string name;
    // Set only for the A_z source and null otherwise, so it may be dereferenced only behind
    // use_az.
    std::unique_ptr<const AirgapTriangleLookup> lookup;
    std::vector<NodalB> nodal;  // the nodal B, or the field gate's |B| source
    // Needed because a filled nodal array does not imply nodal stress: with the field gate, nodal
    // is filled while B still comes from A_z.
    bool use_nodal = false;
};

// Chooses one source in fixed priority: A_z, then nodal B, then element B. The name it sets goes
// into the record and the localization output, and the nodal arrays are indexed by mesh node, not
// by local domain node.
FluxDensitySource prepare_flux_density_source(const AirgapGeometry& airgap, const std::vector<ElementField>& ef,
                                              const WeightDomain& dom, const FieldSourceSwitches& sw,
                                              bool airgap_only) {
    const mesh::TriMesh& m = airgap.mesh();
    FluxDensitySource src;
    if (sw.use_az) {
        src.lookup = std::make_unique<const AirgapTriangleLookup>(airgap.records());
        src.name = sw.wedge_sampling ? "az_airgap_boundary_wedge_interior" : "az_airgap_central_difference";
        // The gate compares nodal magnitudes within a triangle, which the A_z lookup does not
        // supply, so the domain average is built as well.
        if (sw.gate) src.nodal = compute_nodal_b_field_over(m, ef, dom.in_domain);
    } else if (env_flags::weighted_stress_use_nodal_b()) {
        src.use_nodal = true;
        if (env_flags::weighted_stress_boundary_aware_b()) {
            src.name = "boundary_aware_domain_nodal_b_centroid";
            src.nodal = compute_filtered_nodal_b_field(m, ef, !airgap_only);
        } else {
            // The average over the domain's own triangles: B_t jumps at the
            // bore and at the magnet surface, so an average over every
            // element around a node would carry the teeth's and the magnets'
            // B into the air-gap stress.
            src.name = "nodal_b_centroid";
            src.nodal = compute_nodal_b_field_over(m, ef, dom.in_domain);
        }
    } else {
        src.name = "element_b";
    }
    return src;
}

// The record of a solved weight, before the stress integral adds to it.
WeightedStressTorqueDebug weighted_stress_record(bool airgap_only, const WeightDomain& dom,
                                                 const WeightBoundaryValues& values, const DomainRadii& radii,
                                                 const std::vector<double>& w, double scale,
                                                 const FluxDensitySource& src, const FieldSourceSwitches& sw) {
    // With nodes fixed on both sides the range should reach 0 and 1 up to solver tolerance. Obtuse
    // triangles can push P1 values slightly beyond, which makes the logged range a useful mesh
    // check.
    double w_min = std::numeric_limits<double>::infinity();
    double w_max = -w_min;
    for (double v : w) {
        w_min = std::min(w_min, v);
        w_max = std::max(w_max, v);
    }
    WeightedStressTorqueDebug d;
    d.status = "ok";
    d.domain_regions =
        airgap_only ? std::vector<std::string>{"Airgap"} : std::vector<std::string>{"Airgap", "SlotWinding"};
    d.airgap_element_count = dom.triangles.size();
    d.airgap_node_count = dom.global.size();
    d.boundary_inner_node_count = values.inner_count;
    d.boundary_outer_node_count = values.outer_count;
    // These are the extreme node radii of the domain in millimetres, which need not equal the
    // header's band limits.
    d.airgap_r_inner_mm = 1000.0 * radii.r_min;
    d.airgap_r_outer_mm = 1000.0 * radii.r_max;
    d.weight_min = w_min;
    d.weight_max = w_max;
    d.scale_factor = scale;
    d.field_source = src.name;
    d.boundary_wedge_taper_factor = sw.taper_factor;
    d.boundary_wedge_taper_field_gate_enabled = sw.gate;
    d.boundary_wedge_taper_field_threshold = sw.gate_threshold;
    return d;
}

// Centroid of a domain triangle in polar form, with its radial position
// rho = (r - r_min) / (r_max - r_min) across the domain.
struct TriangleCentroid {
    double cx = 0.0;
    double cy = 0.0;
    double rc = 0.0;
    double th = 0.0;
    double rho = 0.0;
};

// The solved weight problem the stress integral reads.
struct SolvedWeight {
    // Holds references only, so the objects behind them must outlive every StressIntegral built
    // from it.
    const WeightDomain& domain;
    const WeightLaplaceSystem& system;
    const std::vector<NodeFlags>& boundary_marks;
    const std::vector<double>& w;
    const DomainRadii& radii;
    const std::optional<WeightedStressBand>& band;
};

// The field the stress is formed from and how it is sampled.
struct StressField {
    const std::vector<ElementField>& ef;
    const std::vector<double>& az;
    const FieldSourceSwitches& switches;
    const FluxDensitySource& source;
};

// The volume integral T = -L * sum over the domain of c x (T_maxwell grad w) A,
// triangle by triangle, into the record.
class StressIntegral {
public:
    // Derives the lengths and steps shared by all triangles once. The band width is the gap alone
    // when a band is known, even if the domain includes slots, and the node span otherwise. The
    // angular step scans the air-gap records, so it is computed just for the A_z source.
    StressIntegral(const AirgapGeometry& airgap, const SolvedWeight& weight, const StressField& field, double length)
        : m_(airgap.mesh()), wt_(weight), fd_(field), length_(length) {
        band_width_ = wt_.band ? std::fabs(wt_.band->r_band_out - wt_.band->r_band_in) : wt_.radii.span;
        if (!(band_width_ > 1e-12)) band_width_ = 1e-12;
        dtheta_ = fd_.switches.use_az ? az_angular_step(m_.info, airgap.records()) : 0.0;
        span_ = m_.info.total_span_deg * kDegToRad;
    }

    // Adds onto the record's existing sums, so d must arrive with its torque and counters at zero.
    void integrate(WeightedStressTorqueDebug& d) const {
        std::optional<localization::WeightedStressContributionAccumulator> acc;
        if (env_flags::weighted_stress_localization_enabled()) acc.emplace(fd_.source.name);
        for (size_t di = 0; di < wt_.domain.triangles.size(); ++di) add_triangle(di, d, acc);
        // Scaling and the applied flag depend on the finished sums, so they follow the loop. The
        // taper counts as applied only if at least one triangle was actually scaled.
        d.scaled_torque_nm = d.modeled_torque_nm * d.scale_factor;
        d.boundary_wedge_taper_applied = fd_.switches.taper && d.boundary_wedge_taper_count > 0;
        if (acc) d.contribution_localization = acc->finish();
    }

private:
    // Yields nothing for a centroid at the origin, where the angle is undefined; the caller then
    // skips the triangle.
    std::optional<TriangleCentroid> centroid(const mesh::Triangle& t) const {
        const mesh::Point g = mesh::triangle_centroid(m_.nodes[t[0]], m_.nodes[t[1]], m_.nodes[t[2]]);
        TriangleCentroid c;
        c.cx = g[0];
        c.cy = g[1];
        c.rc = std::sqrt(c.cx * c.cx + c.cy * c.cy);
        if (!(c.rc > 1e-12)) return std::nullopt;
        c.th = std::atan2(c.cy, c.cx);
        // The span is a divisor, and the entry point has already rejected one of 1e-12 m or less.
        // Chords run inside their arcs, so a flat triangle's centroid can lie below r_min, hence
        // the clamp. With radii from 50 to 51 mm, a centroid at 50.25 mm gives 0.25.
        c.rho = std::clamp((c.rc - wt_.radii.r_min) / wt_.radii.span, 0.0, 1.0);
        return c;
    }

    // B from central differences of A_z at (rs, th); the radial step keeps
    // the stencil inside the band.
    std::optional<ContourFieldSample> sample_az_field(double rs, double th) const {
        // Distance to the nearer band limit, negative outside the band. Without a band, half the
        // width stands in for it.
        const double dist =
            wt_.band ? std::min(rs - wt_.band->r_band_in, wt_.band->r_band_out - rs) : 0.5 * band_width_;
        // For a 1 mm band, mid-gap has dist 0.5 mm and gives 0.225 mm; 0.1 mm from a limit it
        // gives 0.045 mm. On or past the limit, the floor of 1e-4 of the width, here 0.0001 mm,
        // keeps the step positive.
        const double dr = std::max(1e-4 * band_width_, std::min(0.25 * band_width_, 0.45 * dist));
        return fd_.source.lookup->sample_b_from_az(fd_.az, rs * std::cos(th), rs * std::sin(th), dtheta_, dr);
    }

    // Flux density (bx, by) of the triangle. A wedge triangle next to the
    // stator is sampled further in, where A_z is smooth; a sample that
    // misses the lookup falls back to the centroid, then to the element B.
    std::array<double, 2> flux_density(size_t i, const mesh::Triangle& t, const TriangleCentroid& c, bool wedge,
                                       WeightedStressTorqueDebug& d) const {
        // The element value is the starting point and survives when no other source supplies a
        // sample.
        double bx = fd_.ef[i][0];
        double by = fd_.ef[i][1];
        if (fd_.switches.use_az) {
            std::optional<ContourFieldSample> s;
            if (wedge) {
                d.boundary_wedge_sample_count += 1;
                // Limits the depth without moving triangles that are already further in: with
                // r_min 50 mm, span 1 mm and fraction 0.75, rho 0.9 is sampled at 50.75 mm, while
                // rho 0.72 stays at 50.72 mm. The angle is unchanged.
                const double rs = wt_.radii.r_min + std::min(c.rho, fd_.switches.sample_fraction) * wt_.radii.span;
                s = sample_az_field(rs, c.th);
                if (!s) {
                    // Counts only the failed inner sample. If the centroid retry fails too,
                    // field_fallback_count also rises, so one triangle can appear in both
                    // counters.
                    d.boundary_wedge_sample_fallback_count += 1;
                    s = sample_az_field(c.rc, c.th);
                }
            } else {
                s = sample_az_field(c.rc, c.th);
            }
            if (!s) {
                d.field_fallback_count += 1;
            } else {
                // Rotates the radial and tangential parts into x and y at the centroid angle,
                // which is also the sampling angle: at 90 degrees, b_r = 1 and b_t = 0 become (0,
                // 1).
                bx = s->b_r * std::cos(c.th) - s->b_t * std::sin(c.th);
                by = s->b_r * std::sin(c.th) + s->b_t * std::cos(c.th);
            }
        } else if (fd_.source.use_nodal) {
            const auto& nodal = fd_.source.nodal;
            // The mean of the three corners is the linear interpolation of the nodal field at the
            // centroid.
            bx = (nodal[t[0]][0] + nodal[t[1]][0] + nodal[t[2]][0]) / 3.0;
            by = (nodal[t[0]][1] + nodal[t[1]][1] + nodal[t[2]][1]) / 3.0;
        }
        return {bx, by};
    }

    // Whether the field gate lets the taper act: the nodal |B|^2 must vary
    // over the triangle by at least the threshold fraction of its largest
    // value. A NaN ratio is not tapered.
    bool field_gate_passes(const mesh::Triangle& t) const {
        // Requires the nodal array, which the A_z source fills only when the gate is on.
        const auto& nodal = fd_.source.nodal;
        double hi = -std::numeric_limits<double>::infinity();
        double lo = std::numeric_limits<double>::infinity();
        for (uint64_t v : t) {
            const double q = nodal[v][0] * nodal[v][0] + nodal[v][1] * nodal[v][1];
            hi = std::max(hi, q);
            lo = std::min(lo, q);
        }
        // Squares are compared, so magnitudes 0.5, 0.8 and 1.0 give (1 - 0.25) / 1 = 0.75 and pass
        // a threshold of 0.5. A field near zero gives 0, avoiding the division, and passes only a
        // threshold of 0.
        const double ratio = hi <= 1e-20 ? 0.0 : (hi - lo) / hi;
        return ratio >= fd_.switches.gate_threshold;
    }

    // The contribution after the boundary-wedge taper, which scales down
    // the triangles at the tooth tips and slot mouths whose A_z stress is
    // least trustworthy.
    double tapered(double c, std::string_view cls, const mesh::Triangle& t, WeightedStressTorqueDebug& d) const {
        if (!fd_.switches.taper) return c;
        const bool candidate = is_boundary_class(cls) || (fd_.switches.outer_bulk && cls == "outer_airgap_bulk");
        if (!candidate) return c;
        // Counts candidates before the gate decides, so the tapered count divided by this one is
        // the pass ratio in the log.
        d.boundary_wedge_taper_topology_count += 1;
        const bool apply = fd_.switches.gate ? field_gate_passes(t) : true;
        if (apply) {
            // Must be taken before c is scaled. With factor 0.25 and c = 0.08 Nm, 0.06 is recorded
            // as removed and 0.02 is kept.
            d.boundary_wedge_taper_removed_nm += (1.0 - fd_.switches.taper_factor) * c;
            c *= fd_.switches.taper_factor;
            d.boundary_wedge_taper_count += 1;
        }
        return c;
    }

    // Evaluates one domain triangle, di being its position in the domain and i its mesh index.
    // Gradients are looked up by di, regions and fields by i, and w and the marks by local node;
    // mixing these numberings would read values of another triangle or node.
    void add_triangle(size_t di, WeightedStressTorqueDebug& d,
                      std::optional<localization::WeightedStressContributionAccumulator>& acc) const {
        const size_t i = wt_.domain.triangles[di];
        const auto& t = m_.triangles[i];
        const auto& g = wt_.system.gradients[di];
        // The same area limit as in the stiffness assembly, so a triangle that did not shape w
        // adds no torque either.
        if (!(g.area > 1e-18)) return;
        const auto cen = centroid(t);
        if (!cen) return;
        const TriangleCentroid& c = *cen;

        // The domain was collected from these very triangles, so each corner has a local index and
        // none is the sentinel.
        const std::array<size_t, 3> ln{wt_.domain.local[t[0]], wt_.domain.local[t[1]], wt_.domain.local[t[2]]};
        const bool slot_winding = region_is(m_, i, Region::SlotWinding);
        const std::string_view cls = interface_class(
            slot_winding, {&wt_.boundary_marks[ln[0]], &wt_.boundary_marks[ln[1]], &wt_.boundary_marks[ln[2]]}, c.rho);
        const bool wedge =
            fd_.switches.wedge_sampling && c.rho >= fd_.switches.wedge_threshold && is_boundary_class(cls);
        const auto [bx, by] = flux_density(i, t, c, wedge, d);

        // Maxwell stress T = (B B^T - |B|^2 I / 2) / mu0 applied to grad w.
        const double b2 = bx * bx + by * by;
        // The tensor is symmetric, so txy serves both off-diagonal places. A field along x alone
        // gives txx = b2 / (2 mu0), tyy = -txx and txy = 0, that is pull without shear.
        const double txx = (bx * bx - 0.5 * b2) / kMu0;
        const double txy = bx * by / kMu0;
        const double tyy = (by * by - 0.5 * b2) / kMu0;
        // w is linear on the triangle, so its gradient is one constant vector there, the corner
        // values weighted by the shape gradients.
        double gwx = 0.0, gwy = 0.0;
        for (size_t a = 0; a < 3; ++a) {
            gwx += wt_.w[ln[a]] * g.gradients[a][0];
            gwy += wt_.w[ln[a]] * g.gradients[a][1];
        }
        const double fx = txx * gwx + txy * gwy;
        const double fy = txy * gwx + tyy * gwy;
        // The minus sign turns grad w, which points towards the rotor where w = 1, into an outward
        // direction. At centroid (r, 0) with grad w = (-1/g, 0), fy is -bx by / (mu0 g), and the
        // result is +L A r bx by / (mu0 g): positive when the radial and tangential B share a
        // sign.
        const double contribution = tapered(-length_ * g.area * (c.cx * fy - c.cy * fx), cls, t, d);

        // The sums take the value after the taper, so the slot and air-gap parts add up to the
        // modeled torque apart from rounding.
        d.modeled_torque_nm += contribution;
        if (slot_winding) d.slot_winding_contribution_nm += contribution;
        else d.airgap_contribution_nm += contribution;

        if (acc) {
            localization::TriangleContribution tc;
            // The accumulator also gets the tapered value, whereas bx and by below are the flux
            // density as used, unaffected by the taper.
            tc.contribution_nm = contribution;
            tc.interface_class = cls;
            tc.radial_fraction = c.rho;
            tc.centroid_x = c.cx;
            tc.centroid_y = c.cy;
            tc.centroid_r = c.rc;
            tc.bx = bx;
            tc.by = by;
            tc.grad_w = {gwx, gwy};
            tc.w_nodes = {wt_.w[ln[0]], wt_.w[ln[1]], wt_.w[ln[2]]};
            tc.triangle_index = i;
            // The domain admits just these two regions, so whatever is not a slot winding is air
            // gap.
            tc.region = slot_winding ? Region::SlotWinding : Region::Airgap;
            tc.span_rad = span_;
            acc->add(tc);
        }
    }

    const mesh::TriMesh& m_;
    // The struct is copied but its members are references, so the copy does not extend the life of
    // the solved data. The same holds for fd_.
    const SolvedWeight wt_;
    const StressField fd_;
    double length_ = 0.0;
    double band_width_ = 0.0;
    double dtheta_ = 0.0;
    double span_ = 0.0;
};

// The summary line of every call and, with the field gate, its pass line.
void log_weighted_stress(const WeightedStressTorqueDebug& d, const FieldSourceSwitches& sw) {
    stdio::stderr_line(
        "  weighted-stress: r_band=[" + number_format::fmt_fixed(d.airgap_r_inner_mm, 3) + "," +
        number_format::fmt_fixed(d.airgap_r_outer_mm, 3) + "]mm nodes=" + std::to_string(d.airgap_node_count) +
        " elems=" + std::to_string(d.airgap_element_count) + " modeled=" +
        number_format::fmt_fixed(d.modeled_torque_nm, 4) + "Nm scale=" + number_format::fmt_fixed(d.scale_factor, 4) +
        " scaled=" + number_format::fmt_fixed(d.scaled_torque_nm, 4) + "Nm w=[" +
        number_format::fmt_fixed(d.weight_min, 3) + "," + number_format::fmt_fixed(d.weight_max, 3) + "]");
    if (!sw.gate) return;
    // With no candidates the ratio is reported as 0 instead of dividing by zero; 30 tapered out of
    // 40 candidates gives 0.750.
    const double pass = d.boundary_wedge_taper_topology_count == 0
                            ? 0.0
                            : static_cast<double>(d.boundary_wedge_taper_count) /
                                  static_cast<double>(d.boundary_wedge_taper_topology_count);
    stdio::stderr_line("  weighted-stress field_gate: threshold=" + number_format::fmt_fixed(sw.gate_threshold, 3) +
                       " topology_count=" + std::to_string(d.boundary_wedge_taper_topology_count) +
                       " taper_applied_count=" + std::to_string(d.boundary_wedge_taper_count) +
                       " pass_ratio=" + number_format::fmt_fixed(pass, 3) +
                       " taper_removed=" + number_format::fmt_fixed(d.boundary_wedge_taper_removed_nm, 4) + "Nm");
}

}  // namespace

// Convenience form for a caller without prepared geometry. The local geometry must stay alive
// while the temporary SolvedAngleField refers to it, which holds because the record is complete
// before this function returns.
WeightedStressTorqueDebug compute_weighted_stress_torque(const mesh::TriMesh& m, const std::vector<ElementField>& ef,
                                                         const std::vector<double>& az, double stack_length_mm,
                                                         uint32_t pole_count) {
    const AirgapGeometry airgap(m);
    return compute_weighted_stress_torque(SolvedAngleField(airgap, ef, az), stack_length_mm, pole_count);
}

WeightedStressTorqueDebug compute_weighted_stress_torque(const SolvedAngleField& field, double stack_length_mm,
                                                         uint32_t pole_count) {
    const mesh::TriMesh& m = field.mesh();
    const std::vector<ElementField>& ef = field.element_fields();
    // Scales the modeled sector up to the whole machine: 8 poles with 2 modeled pole pitches give
    // 4. A pitch count of 0 is treated as 1.
    const double scale =
        static_cast<double>(pole_count) / static_cast<double>(std::max<uint32_t>(m.info.n_pole_pitches, 1));
    const double length = 0.001 * stack_length_mm;
    // Fields are read by mesh triangle index later, so a length mismatch has to stop the
    // calculation here.
    if (ef.size() != m.triangles.size())
        return weighted_stress_error("field count " + std::to_string(ef.size()) + " does not match triangle count " +
                                         std::to_string(m.triangles.size()),
                                     0, 0, scale);

    const bool airgap_only = env_flags::weighted_stress_airgap_only();
    // May be empty when the header gives no band; the domain then follows the region labels alone.
    const std::optional<WeightedStressBand> band = integration_band(m.info, airgap_only);
    const WeightDomain dom = collect_weight_domain(m, airgap_only, band);
    const uint64_t n_elem = dom.triangles.size();
    const size_t n = dom.global.size();
    if (dom.triangles.empty() || n < 2)
        return weighted_stress_error("cannot compute weighted stress torque: " + std::to_string(n_elem) +
                                         " airgap elements, " + std::to_string(n) + " airgap nodes",
                                     n_elem, n, scale);

    const DomainRadii radii = domain_node_radii(m, dom);
    // Later steps divide by the span when forming rho, so a flat or non-finite range ends here.
    if (!std::isfinite(radii.span) || radii.span <= 1e-12)
        return weighted_stress_error("cannot compute weighted stress torque: invalid airgap radial span " +
                                         number_format::fmt_e(radii.span, 6) + "m",
                                     n_elem, n, scale);

    // Not const, because the solve changes the stiffness; the gradients stored beside it are still
    // needed by the integral.
    WeightLaplaceSystem sys = assemble_weight_laplace(m, dom);
    const std::vector<NodeFlags> flags = weight_boundary_marks(m, dom, airgap_only, band);
    const WeightBoundaryValues values = weight_boundary_values(flags, radii);
    // Both sides must be held: one side alone would make w constant, with zero gradient and zero
    // torque. A node at r_min always counts as inner, but the outer count can be 0 when rotor
    // marks also cover the nodes at r_max.
    if (values.inner_count == 0 || values.outer_count == 0)
        return weighted_stress_error("cannot compute weighted stress torque: inner/outer weighting boundaries have " +
                                         std::to_string(values.inner_count) + "/" + std::to_string(values.outer_count) +
                                         " nodes",
                                     n_elem, n, scale);
    auto solved = solve_weight_function(sys.stiffness, values);
    if (!solved.ok()) return weighted_stress_error(std::move(solved.error()), n_elem, n, scale);
    const std::vector<double> w = std::move(solved.value());

    const FieldSourceSwitches sw = read_field_source_switches(airgap_only);
    const FluxDensitySource src = prepare_flux_density_source(field.airgap(), ef, dom, sw, airgap_only);
    WeightedStressTorqueDebug d = weighted_stress_record(airgap_only, dom, values, radii, w, scale, src, sw);
    // Bundles references to the locals above, so they must stay in scope until integrate has
    // returned.
    const SolvedWeight weight{dom, sys, flags, w, radii, band};
    StressIntegral(field.airgap(), weight, StressField{ef, field.az(), sw, src}, length).integrate(d);
    // Comes after the integral because the line reports its sums. Error returns above leave
    // without logging here.
    log_weighted_stress(d, sw);
    return d;
}

}  // namespace strovane::postprocess::torque
