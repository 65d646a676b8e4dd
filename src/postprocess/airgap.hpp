#pragma once
// The geometric questions every torque method asks about the air gap: band
// radii, mid radius, and the per-angle record of the gap that keeps the
// locator, the full-coverage radii and the mid radius once computed.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "mesh/types.hpp"
#include "postprocess/airgap_locator.hpp"
#include "postprocess/full_coverage.hpp"

namespace strovane::postprocess {

// Radial extent of the air-gap band in metres.
struct BandRadii {
    double inner = 0.0;
    double outer = 0.0;
};
// The band rule: the header's air-gap radii when both are finite, positive
// and ordered; else (magnet outer, stator inner) when ordered; else none.
std::optional<BandRadii> airgap_band_radii(const mesh::MeshInfo& info);

// Mid radius of the air gap (m), by the first rule that gives one: band,
// magnet/stator radii, interface edges, full-coverage radii, vertex radii.
std::optional<double> airgap_mid_radius(const mesh::TriMesh& mesh);

// What the mesh alone says about its air gap, as the torque methods and
// checks of one solved angle ask it: the air-gap records with their locator,
// the full-coverage radii and the mid radius. Each part is computed at its
// first use and kept, so the record list is gathered and the grid built once
// per angle however many methods read them. The mesh must outlive the object
// and stay unchanged; one thread uses an object at a time.
class AirgapGeometry {
public:
    explicit AirgapGeometry(const mesh::TriMesh& mesh) : mesh_(mesh) {}
    AirgapGeometry(const AirgapGeometry&) = delete;
    AirgapGeometry& operator=(const AirgapGeometry&) = delete;

    const mesh::TriMesh& mesh() const { return mesh_; }
    // The locator over collect_airgap_triangle_records(mesh).
    const AirgapLocator& locator() const;
    const std::vector<AirgapTriangleRecord>& records() const { return locator().records(); }
    // full_coverage_airgap_radii(mesh).
    const std::vector<double>& full_coverage_radii() const;
    // airgap_mid_radius(mesh).
    std::optional<double> mid_radius() const;
    // The smallest radius of the midpoints of the record edges whose ends
    // both lie on the circle `outer` (where its chords cut inside it), or
    // `outer` when none does; remembered for the last `outer` asked. Safe
    // to ask from several threads at once once locator() has been built.
    double outer_chord_radius(double outer) const;

private:
    const mesh::TriMesh& mesh_;
    mutable std::unique_ptr<const AirgapLocator> locator_;
    mutable std::shared_ptr<const FullCoverageRadii> full_coverage_;
    mutable std::optional<std::optional<double>> mid_radius_;
    mutable std::optional<std::pair<double, double>> outer_chord_;  // (outer, its chord radius)
    mutable std::mutex outer_chord_lock_;
};

// Half-width dr of the band r -+ dr (m) from whose edge circles the A_z
// contour of radius r takes the gap field: just inside the nearer gap edge.
double choose_az_contour_radial_step(const mesh::TriMesh& mesh, double r);
double choose_az_contour_radial_step(const AirgapGeometry& airgap, double r);

struct ContourFieldSample {
    uint64_t triangle_index = 0;
    double b_r = 0.0;
    double b_t = 0.0;
};

}  // namespace strovane::postprocess
