#pragma once
// Point location in the air-gap triangles for the A_z field of the
// weighted-stress torque: a fixed 128 x 128 grid over the records, searched
// in the 3 x 3 block of cells around a point.
#include <cstddef>
#include <optional>
#include <vector>

#include "postprocess/airgap.hpp"

namespace strovane::postprocess::torque {

class AirgapTriangleLookup {
public:
    struct Hit {
        const AirgapTriangleRecord* record = nullptr;
        double l0 = 0.0;
        double l1 = 0.0;
        double l2 = 0.0;
    };

    // Over the mesh's own air-gap records, kept by the lookup.
    explicit AirgapTriangleLookup(const mesh::TriMesh& mesh);
    // Over records that outlive the lookup (the angle's shared ones).
    explicit AirgapTriangleLookup(const std::vector<AirgapTriangleRecord>& records);
    // Hits point into the records.
    AirgapTriangleLookup(const AirgapTriangleLookup&) = delete;
    AirgapTriangleLookup& operator=(const AirgapTriangleLookup&) = delete;

    std::optional<Hit> find(double x, double y) const;
    std::optional<double> sample_az(const std::vector<double>& nodal_az, double x, double y) const;
    // (triangle index, B_r, B_t) by central differences of A_z at the point.
    std::optional<ContourFieldSample> sample_b_from_az(const std::vector<double>& nodal_az, double x, double y,
                                                       double dtheta, double dr) const;

private:
    void build_grid();

    std::vector<AirgapTriangleRecord> own_records_;
    const std::vector<AirgapTriangleRecord>& records_;
    size_t nx_ = 1;
    size_t ny_ = 1;
    std::vector<std::vector<size_t>> cells_;
    double x0_ = 0.0;
    double y0_ = 0.0;
    double wx_ = 1.0;
    double hy_ = 1.0;
};

}  // namespace strovane::postprocess::torque
