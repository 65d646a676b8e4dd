#pragma once
// Relaxed fixed-point (Picard) permeability update of the saturable steels:
// every nonlinear triangle's permeability moves towards the secant
// permeability of its flux density, under relaxation and a per-step cap.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "field/types.hpp"
#include "materials/props.hpp"
#include "mesh/types.hpp"

namespace strovane::json {
class Sink;
}

namespace strovane::solve {

// The triangle whose permeability target moved most in one update.
struct NonlinearWorstUpdate {
    uint64_t element_index = 0;
    mesh::Region region = mesh::Region::RotorCore;
    std::string steel_grade;
    double b_x_t = 0.0;
    double b_y_t = 0.0;
    double b_mag_t = 0.0;
    double previous_mu_rel = 0.0;
    double target_mu_rel = 0.0;
    double relaxed_mu_rel = 0.0;
    double previous_nu = 0.0;
    double target_nu = 0.0;
    double relaxed_nu = 0.0;
    double raw_residual = 0.0;
    double relaxation = 0.0;
    double mu_rel_step_cap = 0.0;
    bool capped = false;
};

struct MaterialUpdateSummary {
    double max_raw_change = 0.0;
    double max_applied_change = 0.0;
    std::optional<NonlinearWorstUpdate> worst;
};

void to_json(json::Sink& s, const NonlinearWorstUpdate& v);

}  // namespace strovane::solve

namespace strovane::solve::picard {

using ElementField = std::array<double, 3>;  // Bx, By, |B| in tesla

// Updates mu_r and nu of every nonlinear triangle among the first n (n the
// shortest of the four per-triangle lists) in place and reports the largest
// raw and applied relative changes with the worst triangle.
MaterialUpdateSummary update_nonlinear_materials(std::span<materials::MaterialProps> materials,
                                                 std::span<const ElementField> element_fields,
                                                 std::span<const mesh::Region> regions, double relaxation,
                                                 double mu_r_step_cap,
                                                 std::span<const std::optional<size_t>> element_curve,
                                                 std::span<const field::BhCurve> curves,
                                                 std::span<const std::string> curve_keys);

}  // namespace strovane::solve::picard
