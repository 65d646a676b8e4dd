#pragma once
// The air-gap flux density on a circle of the gap, from A_z.
//
// The gap carries no source, so between two circles rho_1 = r - dr and
// rho_2 = r + dr inside it A_z is the annulus solution
//   A(rho, theta) = a_0 + b_0 ln(rho / r)
//                 + sum_m [alpha_m (rho / r)^m + beta_m (r / rho)^m] e^{i m theta},
// whose two coefficients per order m follow from A_z's Fourier coefficients
// on the two circles. B_r = (1/r) dA/dtheta and B_t = -dA/drho are then
// taken at rho = r itself, exactly for every order the samples resolve, and
// the Maxwell-stress torque of that field is the same on every circle
// between the two. A central difference (A(r + dr) - A(r - dr)) / (2 dr)
// would instead give the mean of B_t over the band, which for order m is
// about (1 + m^2 dr^2 / (6 r^2)) times its value at r: a few % at the slot
// harmonics that carry the cogging torque when dr is half the gap.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "postprocess/airgap.hpp"

namespace strovane::postprocess::torque {

struct AzCircleField {
    // Per sample k at theta_k = (k + offset) span / n.
    std::vector<uint64_t> triangle;  // the air-gap triangle holding the sample on the circle
    std::vector<double> b_r;
    std::vector<double> b_t;
    // Set when a point of the circle or of either band circle is in no
    // air-gap triangle: the angle (rad) of the first such sample.
    std::optional<double> failed_theta;
};

// "A_z-derived contour sample at theta=...deg and r=...mm could not be
// reconstructed": the error of a failed sample at angle theta (rad) on the
// circle of radius r (m).
std::string az_sample_failure(double theta, double r);

// B at n samples on the full circle of radius r (m), span = +-2 pi (the
// sense of the samples), from A_z on the circles r -+ dr, which must lie in
// the gap.
AzCircleField az_circle_field(const AirgapLocator& locator, const std::vector<double>& az, double r, double dr,
                              uint64_t n, double offset, double span);

}  // namespace strovane::postprocess::torque
