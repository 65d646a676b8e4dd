#pragma once
// The air-gap flux density on a circle of the gap, from A_z.
//
// The gap carries no source, so between two circles rho_1 = r - dr and
// rho_2 = r + dr inside it A_z is the annulus solution
//   A(rho, theta) = a_0 + b_0 ln(rho / r)
//                 + sum_nu [alpha_nu (rho / r)^nu + beta_nu (r / rho)^nu] e^{i nu theta},
// whose two coefficients per order nu follow from A_z's Fourier coefficients
// on the two circles. Those are integrated exactly through the triangles
// each circle crosses (A_z is linear on each), so they are the coefficients
// of the discrete field, not of a sampling of it. B_r = (1/r) dA/dtheta and
// B_t = -dA/drho are then taken at rho = r itself, exactly for every order
// kept, and the Maxwell-stress torque of that field is the same on every
// circle between the two. A central difference (A(r + dr) - A(r - dr)) / (2 dr)
// would instead give the mean of B_t over the band, which for order nu is
// about (1 + nu^2 dr^2 / (6 r^2)) times its value at r.
//
// On a full circle the orders are the integers; on a sector of span L those
// of its coupling: multiples of 2 pi / L (periodic) or odd multiples of
// pi / L (anti-periodic, A(theta + L) = -A(theta)).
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

// The highest order index j kept with n samples (order (j + shift) 2 pi / L,
// shift 1/2 on an anti-periodic span): the largest with every product of two
// kept orders below n / 2 samples' Nyquist limit, so that the sum of B_r B_t
// over the samples is the exact integral of the truncated series at any offset.
uint64_t az_circle_highest_order_index(uint64_t n, bool anti_periodic);

// B at n samples on the circle of radius r (m) over span (rad; its sign is
// the sense of the samples, the modelled span starts at theta = 0), from A_z
// on the circles r -+ dr, which must lie in the gap.
AzCircleField az_circle_field(const AirgapLocator& locator, const std::vector<double>& az, double r, double dr,
                              uint64_t n, double offset, double span, bool anti_periodic);

}  // namespace strovane::postprocess::torque
