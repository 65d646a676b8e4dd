#include "teaching/metrics.hpp"

#include <algorithm>
#include <cmath>

#include "common/numeric.hpp"
#include "teaching/catalogue.hpp"

namespace strovane::teaching {

namespace {

using numeric::kDegToRad;
using numeric::kRadToDeg;
constexpr double kSaturationT = 1.6;
constexpr double kDepthM = 0.01;

struct Weighted {
    double sum = 0.0;
    double area = 0.0;
    bool any = false;
    void add(double v, double a) {
        sum += v * a;
        area += a;
        any = true;
    }
    double mean() const { return any && area > 0.0 ? sum / area : 0.0; }
};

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

double element_area_m2(const mesh::TriMesh& mesh, size_t t) {
    const auto& tri = mesh.triangles[t];
    const auto& a = mesh.nodes[tri[0]];
    const auto& b = mesh.nodes[tri[1]];
    const auto& c = mesh.nodes[tri[2]];
    const double cross = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
    return 0.5 * std::fabs(cross);
}

TeachingMetrics solve_metrics(const mesh::TriMesh& mesh, const std::vector<std::string>& region_names,
                              const std::vector<assembly::ElementField>& element_fields,
                              const std::vector<materials::MaterialProps>& materials,
                              const std::vector<double>& current_densities, double magnet_center_x_mm,
                              double magnet_center_y_mm, double magnet_angle_deg, double steel_center_x_mm,
                              double wire_current_a, std::string_view steel_shape, std::string_view fixture,
                              std::optional<uint32_t> iron_passes) {
    constexpr double mu0 = numeric::kMu0;
    const auto fam = fixture_family(fixture);
    const bool current_wire = fam == Family::CurrentWire;
    const bool iron_ring = fam == Family::IronRing;
    const bool iron = fam && is_iron_family(*fam);
    const bool tooth = fam && is_tooth_family(*fam);
    // The sources-off variant keeps the wire metrics: its zero net force is the point of the fixture.
    const bool force = fam == Family::CurrentForce || fam == Family::CurrentForceWire;
    const bool capstone = fam == Family::LinearCapstone;
    const bool centre = is_any_rotating_field_fixture(fixture) || is_rotor_chase_fixture(fixture);
    const double probe_r = current_wire ? 15.0 : 17.0;

    const double th = magnet_angle_deg * kDegToRad;
    const double mc = std::cos(th), ms = std::sin(th);
    const double w = steel_shape == "circuit" ? steel_center_x_mm : 4.0;

    Plain working, outer, ret, probe;
    Weighted cbx, cby, iron_b, iron_h, iron_mu, tooth_b, tip_b, gap_by, wbx, wby;
    double iron_area = 0.0, iron_sat = 0.0, tooth_area = 0.0, tooth_sat = 0.0;
    double fx = 0.0, fy = 0.0;
    bool any_return = false;
    double peak = 0.0;
    bool have_peak = false;

    const size_t n = std::min({mesh.triangles.size(), region_names.size(), element_fields.size()});
    for (size_t i = 0; i < n; ++i) {
        const auto& tri = mesh.triangles[i];
        const auto& p0 = mesh.nodes[tri[0]];
        const auto& p1 = mesh.nodes[tri[1]];
        const auto& p2 = mesh.nodes[tri[2]];
        const double x = (p0[0] + p1[0] + p2[0]) / 3.0 * 1000.0;
        const double y = (p0[1] + p1[1] + p2[1]) / 3.0 * 1000.0;
        const double bx = element_fields[i][0], by = element_fields[i][1], bm = element_fields[i][2];
        const std::string& r = region_names[i];
        const double a = element_area_m2(mesh, i);
        if (!std::isnan(bm) && (!have_peak || bm > peak)) {
            peak = bm;
            have_peak = true;
        }

        bool taken = false;
        if (centre && std::hypot(x, y) <= 6.0 && r == "air") {
            cbx.add(bx, a);
            cby.add(by, a);
            working.add(bm);
            taken = true;
        }
        if (!taken) {
            if (current_wire || iron_ring) {
                const double rho = std::hypot(x, y);
                if (rho > 0.0 && std::fabs(rho - probe_r) <= 1.0) {
                    working.add(bm);
                    probe.add((x * by - y * bx) / rho);
                }
            } else {
                bool gap = false;
                if (tooth && r == "air" && std::fabs(x) <= 6.0 && y >= -10.0 && y <= -8.0) {
                    working.add(bm);
                    gap_by.add(std::fabs(by), a);
                    gap = true;
                }
                if (!gap) {
                    const double u = mc * (x - magnet_center_x_mm) + ms * (y - magnet_center_y_mm);
                    const double v = mc * (y - magnet_center_y_mm) - ms * (x - magnet_center_x_mm);
                    if (((u >= 18.0 && u <= 18.0 + w) || (u >= -18.0 - w && u <= -18.0)) && std::fabs(v) <= 5.0)
                        working.add(bm);
                }
            }
        }
        if (std::fabs(x) >= 36.0 || std::fabs(y) >= 27.0) outer.add(bm);
        if (r == "steel_return") {
            ret.add(bm);
            any_return = true;
        } else if (r.rfind("iron_", 0) == 0) {
            ret.add(bm);
            any_return = true;
            const double mu_r = i < materials.size() ? materials[i].mu_r : 1.0;
            iron_b.add(bm, a);
            iron_h.add(bm / (std::max(mu_r, 1.0) * mu0), a);
            iron_mu.add(mu_r, a);
            iron_area += a;
            if (bm >= kSaturationT) iron_sat += a;
            if (r == "iron_tooth") {
                tooth_b.add(bm, a);
                tooth_area += a;
                if (bm >= kSaturationT) tooth_sat += a;
                if (y <= -3.0) tip_b.add(bm, a);
            }
        }
        if (capstone && r.rfind("capstone_winding_", 0) == 0) {
            const double j = i < current_densities.size() ? current_densities[i] : 0.0;
            wbx.add(bx, a);
            wby.add(by, a);
            fx += -j * by * a * kDepthM;
            fy += j * bx * a * kDepthM;
        } else if (force && r == "wire") {
            const double j = wire_current_a / 5.0265482457436686e-5;
            wbx.add(bx, a);
            wby.add(by, a);
            fx += -j * by * a * kDepthM;
            fy += j * bx * a * kDepthM;
        }
    }

    TeachingMetrics m;
    m.working_gap_mean_b_t = working.mean();
    m.outside_field_mean_b_t = outer.mean();
    if (any_return) m.return_path_mean_b_t = ret.mean();
    m.peak_b_t = have_peak ? peak : 0.0;
    if (current_wire || iron) {
        m.probe_tangential_b_t = probe.mean();
        m.probe_radius_mm = probe_r;
    }
    if (iron) {
        m.iron_mean_b_t = iron_b.mean();
        m.iron_mean_h_a_per_m = iron_h.mean();
        m.iron_effective_mu_rel = iron_mu.mean();
        m.iron_saturated_fraction = iron_area > 0.0 ? iron_sat / iron_area : 0.0;
        m.iron_saturation_threshold_t = kSaturationT;
        m.nonlinear_iterations = iron_passes.value_or(0);
    }
    if (tooth) {
        m.tooth_mean_b_t = tooth_b.mean();
        m.tooth_tip_mean_b_t = tip_b.mean();
        m.tooth_saturated_fraction = tooth_area > 0.0 ? tooth_sat / tooth_area : 0.0;
        m.airgap_mean_b_t = gap_by.mean();
        m.airgap_flux_per_depth_wb_per_m = gap_by.any ? gap_by.mean() * 0.012 : 0.0;
    }
    if (force || capstone) {
        m.wire_mean_bx_t = wbx.mean();
        m.wire_mean_by_t = wby.mean();
        m.wire_force_x_n = fx;
        m.wire_force_y_n = fy;
        m.wire_force_magnitude_n = std::hypot(fx, fy);
        m.teaching_depth_mm = 10.0;
    }
    if (force) m.wire_force_bil_n = wire_current_a * wbx.mean() * kDepthM;
    if (centre) {
        const double ex = cbx.mean(), ey = cby.mean();
        m.center_bx_t = ex;
        m.center_by_t = ey;
        m.center_b_t = std::hypot(ex, ey);
        double ang = std::fmod(std::atan2(ey, ex) * kRadToDeg, 360.0);
        if (ang < 0.0) ang += 360.0;
        m.center_field_angle_deg = ang;
    }
    return m;
}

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
