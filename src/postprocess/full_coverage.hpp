#pragma once
// The radii whose circle the air-gap triangles cover all the way round the
// modelled span, found ray by ray, and a memo of them per air-gap geometry.
#include <memory>
#include <vector>

#include "mesh/types.hpp"
#include "postprocess/airgap_locator.hpp"

namespace strovane::postprocess {

// Mid radii between consecutive distinct air-gap vertex radii whose circle is
// covered by air-gap triangles at 180 angles over the modelled span. They
// depend on the air-gap triangles' vertices and the span alone, so the record
// keeps those and says whether another mesh would give the same radii.
class FullCoverageRadii {
public:
    static FullCoverageRadii compute(std::vector<AirgapTriangleRecord> records, double total_span_deg);
    // The same, locating the sample points with a locator over the records.
    static FullCoverageRadii compute(const AirgapLocator& locator, double total_span_deg);
    // Same span and the same vertices, bit for bit, in the same record order.
    bool computed_from(const std::vector<AirgapTriangleRecord>& records, double total_span_deg) const;
    const std::vector<double>& radii() const { return radii_; }

private:
    // The records it was computed from: shared with the locator, not copied
    // (at a million triangles the copy cost more than a tenth of a second).
    std::shared_ptr<const std::vector<AirgapTriangleRecord>> records_;
    double span_deg_ = 0.0;
    std::vector<double> radii_;
};

// The full-coverage radii of the mesh, computed once per distinct air-gap
// geometry: a small process-wide memo of the records in use and the latest
// one answers every later caller (each torque method, each sweep position's
// second solve with the same tags).
std::shared_ptr<const FullCoverageRadii> shared_full_coverage_radii(const mesh::TriMesh& mesh);
// The same for a locator over the mesh's air-gap records (those of
// collect_airgap_triangle_records), which also locates the sample points.
std::shared_ptr<const FullCoverageRadii> shared_full_coverage_radii(const AirgapLocator& locator,
                                                                    double total_span_deg);
std::vector<double> full_coverage_airgap_radii(const mesh::TriMesh& mesh);

// Lets go of the latest record the memo holds for the next solve (and with it
// the grid whose records it shares), as release_latest_airgap_grid does.
void release_latest_full_coverage_radii();

}  // namespace strovane::postprocess
