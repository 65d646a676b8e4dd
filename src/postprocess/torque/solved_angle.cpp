/*
 * Builds three nodal flux density arrays on demand: each accessor runs its builder once under its
 * own flag, then returns a reference into the object, so that reference is valid only while the
 * SolvedAngleField lives.
 */
#include "postprocess/torque/solved_angle.hpp"

namespace strovane::postprocess::torque {

const std::vector<NodalB>& SolvedAngleField::contour_nodal_b() const {
    tbb::collaborative_call_once(contour_nodal_b_once_,
                                 [&] { contour_nodal_b_ = contour_nodal_b_field(mesh(), element_fields_); });
    return contour_nodal_b_;
}

const std::vector<NodalB>& SolvedAngleField::nodal_b() const {
    tbb::collaborative_call_once(nodal_b_once_, [&] { nodal_b_ = compute_nodal_b_field(mesh(), element_fields_); });
    return nodal_b_;
}

const std::vector<NodalB>& SolvedAngleField::airgap_nodal_b() const {
    tbb::collaborative_call_once(airgap_nodal_b_once_, [&] {
        airgap_nodal_b_ = compute_filtered_nodal_b_field(mesh(), element_fields_, false);
    });
    return airgap_nodal_b_;
}

}  // namespace strovane::postprocess::torque
