#pragma once
// One solved angle as its torque methods read it: the air-gap geometry of
// the mesh and the solved field, with the nodal flux densities derived from
// the field computed at their first use and kept, so that every method and
// check of the angle interpolates the same arrays instead of rebuilding them.
#include <vector>

#include <oneapi/tbb/collaborative_call_once.h>

#include "mesh/types.hpp"
#include "postprocess/airgap.hpp"
#include "postprocess/nodal_b.hpp"

namespace strovane::postprocess::torque {

// The geometry and both fields must outlive the object. The nodal fields
// may be asked for from several threads at once: each is built once, by the
// first to ask, the others joining its work and then reading the same array.
class SolvedAngleField {
public:
    SolvedAngleField(const AirgapGeometry& airgap, const std::vector<ElementField>& element_fields,
                     const std::vector<double>& az)
        : airgap_(airgap), element_fields_(element_fields), az_(az) {}
    SolvedAngleField(const SolvedAngleField&) = delete;
    SolvedAngleField& operator=(const SolvedAngleField&) = delete;

    const mesh::TriMesh& mesh() const { return airgap_.mesh(); }
    const AirgapGeometry& airgap() const { return airgap_; }
    const std::vector<ElementField>& element_fields() const { return element_fields_; }
    const std::vector<double>& az() const { return az_; }

    // contour_nodal_b_field of the field: what the nodal-B contours interpolate.
    const std::vector<NodalB>& contour_nodal_b() const;
    // compute_nodal_b_field: the average over every element around a node.
    const std::vector<NodalB>& nodal_b() const;
    // compute_filtered_nodal_b_field without the slot windings.
    const std::vector<NodalB>& airgap_nodal_b() const;

private:
    const AirgapGeometry& airgap_;
    const std::vector<ElementField>& element_fields_;
    const std::vector<double>& az_;
    mutable tbb::collaborative_once_flag contour_nodal_b_once_, nodal_b_once_, airgap_nodal_b_once_;
    mutable std::vector<NodalB> contour_nodal_b_;
    mutable std::vector<NodalB> nodal_b_;
    mutable std::vector<NodalB> airgap_nodal_b_;
};

}  // namespace strovane::postprocess::torque
