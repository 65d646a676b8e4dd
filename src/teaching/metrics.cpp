/*
 * Turns a solved mesh into the teaching figures: one pass over the triangles gathers sums, and the
 * means, fractions and forces come from those sums afterwards. solve_metrics first has
 * probe_setup_for_fixture decide which probes apply, then passes each element's centroid in mm,
 * field values, region name and area to the add functions, which share one MetricSums.
 * metrics_from_sums runs last, since its divisions need complete totals. Centroids are converted
 * to mm for the geometric tests, while areas stay in m^2 for the force and weighting arithmetic.
 */
#include "teaching/metrics.hpp"

#include <algorithm>
#include <cmath>

#include "common/numeric.hpp"
#include "mesh/geometry.hpp"
#include "teaching/catalogue.hpp"

namespace strovane::teaching {

namespace {

using numeric::kDegToRad;
using numeric::kRadToDeg;
// Used both as the inclusive limit for counting an element as saturated and as the threshold
// reported with the result, so the two cannot drift apart.
constexpr double kSaturationT = 1.6;
// The 2D solution is given this thickness in metres to yield newtons; teaching_depth_mm reports
// the same depth as 10.0 and has to change with it.
constexpr double kDepthM = 0.01;

// Area-weighted mean, so that the result does not depend on how finely a region is meshed: 1.0 T
// over area 1 and 0.5 T over area 3 average to 0.625 T.
struct Weighted {
    double sum = 0.0;
    double area = 0.0;
    bool any = false;
    void add(double v, double a) {
        sum += v * a;
        area += a;
        any = true;
    }
    // With no samples, or only zero-area ones, the mean is 0.0 instead of a division by zero.
    double mean() const { return any && area > 0.0 ? sum / area : 0.0; }
};

// Every sample counts equally whatever its element's size; 1.0 T and 0.5 T give 0.75 T even if one
// triangle is three times larger.
struct Plain {
    double sum = 0.0;
    size_t n = 0;
    void add(double v) {
        sum += v;
        ++n;
    }
    double mean() const { return n ? sum / static_cast<double>(n) : 0.0; }
};

}  // namespace

// The absolute value makes the node order irrelevant, and collinear nodes give zero. Corners
// (0,0), (0.002,0), (0,0.002) have a cross product of 4e-6 and so an area of 2e-6 m^2. The
// triangle index and its node indices are not checked here.
double element_area_m2(const mesh::TriMesh& mesh, size_t t) {
    const auto& tri = mesh.triangles[t];
    const auto& a = mesh.nodes[tri[0]];
    const auto& b = mesh.nodes[tri[1]];
    const auto& c = mesh.nodes[tri[2]];
    const double cross = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
    return 0.5 * std::fabs(cross);
}

namespace {

// Which probes a fixture reads, and the fixed geometry they read from.
struct ProbeSetup {
    bool current_wire = false;
    bool iron_ring = false;
    bool iron = false;
    bool tooth = false;
    bool force = false;
    bool capstone = false;
    bool centre = false;
    double probe_r = 0.0;
    double mc = 0.0, ms = 0.0;  // magnet axis direction
    double w = 0.0;             // pole-face gap width along the magnet axis (mm)
};

ProbeSetup probe_setup_for_fixture(std::string_view fixture, std::string_view steel_shape, double magnet_angle_deg,
                                   double steel_center_x_mm) {
    ProbeSetup p;
    // The family may be empty; the comparisons below are then false and the dereferences are
    // skipped, leaving the family flags off.
    const auto fam = fixture_family(fixture);
    p.current_wire = fam == Family::CurrentWire;
    p.iron_ring = fam == Family::IronRing;
    p.iron = fam && is_iron_family(*fam);
    p.tooth = fam && is_tooth_family(*fam);
    // The sources-off variant keeps the wire metrics: its zero net force is the point of the fixture.
    p.force = fam == Family::CurrentForce || fam == Family::CurrentForceWire;
    p.capstone = fam == Family::LinearCapstone;
    // Decided from the fixture name, not the family, so this flag can be set alongside a family
    // flag.
    p.centre = is_any_rotating_field_fixture(fixture) || is_rotor_chase_fixture(fixture);
    p.probe_r = p.current_wire ? 15.0 : 17.0;
    const double th = magnet_angle_deg * kDegToRad;
    p.mc = std::cos(th);
    p.ms = std::sin(th);
    // For the "circuit" shape the steel's x position doubles as the gap width; other shapes use a
    // 4 mm window.
    p.w = steel_shape == "circuit" ? steel_center_x_mm : 4.0;
    return p;
}

// Running area- and count-weighted sums over the elements, in mesh order.
struct MetricSums {
    // These four are averaged per element, while the next line's sums are weighted by area.
    Plain working, outer, ret, probe;
    Weighted cbx, cby, iron_b, iron_h, iron_mu, tooth_b, tip_b, gap_by, wbx, wby;
    double iron_area = 0.0, iron_sat = 0.0, tooth_area = 0.0, tooth_sat = 0.0;
    double fx = 0.0, fy = 0.0;
    bool any_return = false;
    double peak = 0.0;
    bool have_peak = false;
};

// The working field: the centre disc of rotating-field fixtures, the probe circle
// around a wire or ring, the air gap under a tooth, or the two pole-face gaps of a magnet.
void add_working_field(MetricSums& s, const ProbeSetup& p, double x, double y, double bx, double by, double bm,
                       const std::string& r, double a, double magnet_center_x_mm, double magnet_center_y_mm) {
    // Bx and By are summed separately so that the mean keeps a direction. An element outside the
    // disc, or not in air, falls through to the tests below and may still count as working field
    // there.
    if (p.centre && std::hypot(x, y) <= 6.0 && r == "air") {
        s.cbx.add(bx, a);
        s.cby.add(by, a);
        s.working.add(bm);
        return;
    }
    // This branch returns even when the element misses the probe circle, so wire and ring fixtures
    // never reach the tooth or magnet tests.
    if (p.current_wire || p.iron_ring) {
        const double rho = std::hypot(x, y);
        if (rho > 0.0 && std::fabs(rho - p.probe_r) <= 1.0) {
            s.working.add(bm);
            // Projects B onto the counter-clockwise tangent: at (15, 0) with by = 0.2 the result
            // is 0.2 T, and a clockwise field comes out negative.
            s.probe.add((x * by - y * bx) / rho);
        }
        return;
    }
    if (p.tooth && r == "air" && std::fabs(x) <= 6.0 && y >= -10.0 && y <= -8.0) {
        s.working.add(bm);
        // The magnitude of By is used so that flux crossing the gap in opposite directions does
        // not cancel.
        s.gap_by.add(std::fabs(by), a);
        return;
    }
    // Rotates the offset from the magnet centre into the magnet's frame, u along its axis and v
    // across it. At 90 degrees, u is the y offset and v is minus the x offset.
    const double u = p.mc * (x - magnet_center_x_mm) + p.ms * (y - magnet_center_y_mm);
    const double v = p.mc * (y - magnet_center_y_mm) - p.ms * (x - magnet_center_x_mm);
    // With w = 4 this accepts u from 18 to 22 and from -22 to -18, within 5 mm of the axis. A
    // negative w makes both intervals empty.
    if (((u >= 18.0 && u <= 18.0 + p.w) || (u >= -18.0 - p.w && u <= -18.0)) && std::fabs(v) <= 5.0) s.working.add(bm);
}

// Stray field outside the fixture frame, and flux density, H and saturation in the
// steel return path and iron parts (H from B / (mu_r mu0), mu_r floored at vacuum).
void add_outside_and_iron(MetricSums& s, double x, double y, double bm, const std::string& r, double a,
                          double mu_r_or_vacuum) {
    constexpr double mu0 = numeric::kMu0;
    // Tested on position alone, so an element out here counts whatever its region and can also
    // enter the iron sums below.
    if (std::fabs(x) >= 36.0 || std::fabs(y) >= 27.0) s.outer.add(bm);
    if (r == "steel_return") {
        s.ret.add(bm);
        s.any_return = true;
    } else if (r.rfind("iron_", 0) == 0) {
        // Iron shares the return-path mean with steel_return, but only regions with the iron_
        // prefix feed the H, permeability and saturation sums.
        s.ret.add(bm);
        s.any_return = true;
        const double mu_r = mu_r_or_vacuum;
        s.iron_b.add(bm, a);
        // At 1 T and mu_r = 1000, H is about 796 A/m. The floor keeps the divisor above zero; the
        // permeability mean on the next line takes mu_r unfloored.
        s.iron_h.add(bm / (std::max(mu_r, 1.0) * mu0), a);
        s.iron_mu.add(mu_r, a);
        s.iron_area += a;
        if (bm >= kSaturationT) s.iron_sat += a;
        if (r == "iron_tooth") {
            s.tooth_b.add(bm, a);
            s.tooth_area += a;
            if (bm >= kSaturationT) s.tooth_sat += a;
            if (y <= -3.0) s.tip_b.add(bm, a);
        }
    }
}

// Lorentz force per element on the conductor, F = J x B times area and depth.
void add_conductor_force(MetricSums& s, double bx, double by, double a, double j) {
    s.wbx.add(bx, a);
    s.wby.add(by, a);
    // J points along z, so J x B is (-J By, J Bx). With j = 1e6 A/m^2, bx = 0.5 T and a = 1e-6
    // m^2, this element adds 0.005 N to fy.
    s.fx += -j * by * a * kDepthM;
    s.fy += j * bx * a * kDepthM;
}

// Means and fractions from the sums; only the metrics the fixture reads are set.
TeachingMetrics metrics_from_sums(const MetricSums& s, const ProbeSetup& p, double wire_current_a,
                                  std::optional<uint32_t> iron_passes) {
    TeachingMetrics m;
    m.working_gap_mean_b_t = s.working.mean();
    m.outside_field_mean_b_t = s.outer.mean();
    // Left unset when no return or iron element was seen, which keeps "no such path" distinct from
    // a path with zero field.
    if (s.any_return) m.return_path_mean_b_t = s.ret.mean();
    m.peak_b_t = s.have_peak ? s.peak : 0.0;
    if (p.current_wire || p.iron) {
        // Only wire and ring fixtures add probe samples; any other iron fixture reports 0.0 here,
        // with the 17 mm radius.
        m.probe_tangential_b_t = s.probe.mean();
        m.probe_radius_mm = p.probe_r;
    }
    if (p.iron) {
        m.iron_mean_b_t = s.iron_b.mean();
        m.iron_mean_h_a_per_m = s.iron_h.mean();
        m.iron_effective_mu_rel = s.iron_mu.mean();
        m.iron_saturated_fraction = s.iron_area > 0.0 ? s.iron_sat / s.iron_area : 0.0;
        m.iron_saturation_threshold_t = kSaturationT;
        m.nonlinear_iterations = iron_passes.value_or(0);
    }
    if (p.tooth) {
        m.tooth_mean_b_t = s.tooth_b.mean();
        m.tooth_tip_mean_b_t = s.tip_b.mean();
        m.tooth_saturated_fraction = s.tooth_area > 0.0 ? s.tooth_sat / s.tooth_area : 0.0;
        m.airgap_mean_b_t = s.gap_by.mean();
        // Mean |By| times the 12 mm width of the |x| <= 6 mm band gives flux per metre of depth:
        // 0.5 T yields 0.006 Wb/m.
        m.airgap_flux_per_depth_wb_per_m = s.gap_by.any ? s.gap_by.mean() * 0.012 : 0.0;
    }
    if (p.force || p.capstone) {
        m.wire_mean_bx_t = s.wbx.mean();
        m.wire_mean_by_t = s.wby.mean();
        // Net force over all matching elements, so windings with opposing forces cancel in these
        // sums.
        m.wire_force_x_n = s.fx;
        m.wire_force_y_n = s.fy;
        m.wire_force_magnitude_n = std::hypot(s.fx, s.fy);
        m.teaching_depth_mm = 10.0;
    }
    // Signed I B L estimate of the y force from the mean Bx. It equals wire_force_y_n when the
    // meshed wire's area matches the fixed area used to derive its current density, and departs
    // from it as the mesh outline does.
    if (p.force) m.wire_force_bil_n = wire_current_a * s.wbx.mean() * kDepthM;
    if (p.centre) {
        const double ex = s.cbx.mean(), ey = s.cby.mean();
        m.center_bx_t = ex;
        m.center_by_t = ey;
        m.center_b_t = std::hypot(ex, ey);
        // atan2 gives -180 to 180 degrees and negatives are shifted up a turn, so a field along -y
        // reads 270, not -90. With no centre samples both means are zero and so is the angle.
        double ang = std::fmod(std::atan2(ey, ex) * kRadToDeg, 360.0);
        if (ang < 0.0) ang += 360.0;
        m.center_field_angle_deg = ang;
    }
    return m;
}

}  // namespace

TeachingMetrics solve_metrics(const mesh::TriMesh& mesh, const std::vector<std::string>& region_names,
                              const std::vector<assembly::ElementField>& element_fields,
                              const std::vector<materials::MaterialProps>& materials,
                              const std::vector<double>& current_densities, const MetricsFixture& fx) {
    const ProbeSetup p = probe_setup_for_fixture(fx.fixture, fx.steel_shape, fx.magnet_angle_deg, fx.steel_center_x_mm);
    MetricSums s;

    // The per-element arrays are matched by index, so the loop stops at the shortest of the three.
    const size_t n = std::min({mesh.triangles.size(), region_names.size(), element_fields.size()});
    for (size_t i = 0; i < n; ++i) {
        const mesh::Point centroid = mesh::triangle_centroid(mesh, i);
        const double x = centroid[0] * 1000.0;
        const double y = centroid[1] * 1000.0;
        const double bx = element_fields[i][0], by = element_fields[i][1], bm = element_fields[i][2];
        const std::string& r = region_names[i];
        const double a = element_area_m2(mesh, i);
        // NaN is kept out because every later comparison against a stored NaN would be false and
        // the peak would stick. The peak covers all regions, air included.
        if (!std::isnan(bm) && (!s.have_peak || bm > s.peak)) {
            s.peak = bm;
            s.have_peak = true;
        }
        add_working_field(s, p, x, y, bx, by, bm, r, a, fx.magnet_center_x_mm, fx.magnet_center_y_mm);
        // Materials may be shorter than the mesh; elements past its end count as vacuum.
        add_outside_and_iron(s, x, y, bm, r, a, i < materials.size() ? materials[i].mu_r : 1.0);
        // Capstone windings take each element's own current density, zero past the array's end,
        // whereas a wire spreads the fixture's current evenly over a fixed area.
        if (p.capstone && r.rfind("capstone_winding_", 0) == 0)
            add_conductor_force(s, bx, by, a, i < current_densities.size() ? current_densities[i] : 0.0);
        else if (p.force && r == "wire") add_conductor_force(s, bx, by, a, fx.wire_current_a / 5.0265482457436686e-5);
    }
    return metrics_from_sums(s, p, fx.wire_current_a, fx.iron_passes);
}

// Keys repeat the field names in declaration order. The optional fields take the member_or_null
// route, so a new optional metric needs its own line here as well as in the struct.
void to_json(json::Sink& s, const TeachingMetrics& m) {
    s.begin_object();
    json::member(s, "working_gap_mean_b_t", m.working_gap_mean_b_t);
    json::member(s, "outside_field_mean_b_t", m.outside_field_mean_b_t);
    json::member_or_null(s, "return_path_mean_b_t", m.return_path_mean_b_t);
    json::member(s, "peak_b_t", m.peak_b_t);
    json::member_or_null(s, "probe_tangential_b_t", m.probe_tangential_b_t);
    json::member_or_null(s, "probe_radius_mm", m.probe_radius_mm);
    json::member_or_null(s, "iron_mean_b_t", m.iron_mean_b_t);
    json::member_or_null(s, "iron_mean_h_a_per_m", m.iron_mean_h_a_per_m);
    json::member_or_null(s, "iron_effective_mu_rel", m.iron_effective_mu_rel);
    json::member_or_null(s, "iron_saturated_fraction", m.iron_saturated_fraction);
    json::member_or_null(s, "iron_saturation_threshold_t", m.iron_saturation_threshold_t);
    json::member_or_null(s, "nonlinear_iterations", m.nonlinear_iterations);
    json::member_or_null(s, "tooth_mean_b_t", m.tooth_mean_b_t);
    json::member_or_null(s, "tooth_tip_mean_b_t", m.tooth_tip_mean_b_t);
    json::member_or_null(s, "tooth_saturated_fraction", m.tooth_saturated_fraction);
    json::member_or_null(s, "airgap_mean_b_t", m.airgap_mean_b_t);
    json::member_or_null(s, "airgap_flux_per_depth_wb_per_m", m.airgap_flux_per_depth_wb_per_m);
    json::member_or_null(s, "wire_mean_bx_t", m.wire_mean_bx_t);
    json::member_or_null(s, "wire_mean_by_t", m.wire_mean_by_t);
    json::member_or_null(s, "wire_force_x_n", m.wire_force_x_n);
    json::member_or_null(s, "wire_force_y_n", m.wire_force_y_n);
    json::member_or_null(s, "wire_force_magnitude_n", m.wire_force_magnitude_n);
    json::member_or_null(s, "wire_force_bil_n", m.wire_force_bil_n);
    json::member_or_null(s, "teaching_depth_mm", m.teaching_depth_mm);
    json::member_or_null(s, "center_bx_t", m.center_bx_t);
    json::member_or_null(s, "center_by_t", m.center_by_t);
    json::member_or_null(s, "center_b_t", m.center_b_t);
    json::member_or_null(s, "center_field_angle_deg", m.center_field_angle_deg);
    s.end_object();
}

}  // namespace strovane::teaching
