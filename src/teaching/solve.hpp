#pragma once
// Field solves of the teaching fixtures: one linear A_z solve, or the
// Newton iteration of the iron fixtures on the M350-50A curve.
#include <cstdint>
#include <string>
#include <vector>

#include "assembly/element_field.hpp"
#include "common/result.hpp"
#include "materials/props.hpp"
#include "mesh/types.hpp"

namespace strovane::teaching {

struct LinearTeachingField {
    std::vector<double> az;                              // Wb/m per node
    std::vector<assembly::ElementField> element_fields;  // [Bx, By, |B|] per triangle
};

struct IronTeachingField {
    std::vector<double> az;
    std::vector<assembly::ElementField> element_fields;
    std::vector<materials::MaterialProps> materials;  // those the returned field was solved with
    uint32_t passes = 0;
};

Result<LinearTeachingField> solve_linear_teaching_field(const mesh::TriMesh& mesh,
                                                        const std::vector<materials::MaterialProps>& materials,
                                                        const std::vector<double>& current_densities);

// Pass limit of the iron iteration. A run that reaches it without converging
// still returns its last iterate, with a warning line on standard error.
inline constexpr uint32_t kIronMaxPasses = 60;

Result<IronTeachingField> solve_nonlinear_iron_field(const mesh::TriMesh& mesh,
                                                     std::vector<materials::MaterialProps> materials,
                                                     const std::vector<double>& current_densities,
                                                     const std::vector<std::string>& region_names,
                                                     uint32_t max_passes = kIronMaxPasses);

// H on a (B, H) curve at flux density b, linear between points and along the
// last segment beyond the last point; H_0 at or below the first point.
double teaching_curve_h(const std::vector<std::array<double, 2>>& points, double b);

}  // namespace strovane::teaching
