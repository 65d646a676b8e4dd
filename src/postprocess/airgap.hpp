#pragma once
// Nodal values of the flux density, and the geometric
// questions every torque method asks about the air gap: band radii, mid
// radius, point location in air-gap triangles, A_z and (B_r, B_t) at a point.
// Everything here is a pure function of its arguments; only the full-coverage
// radii and the locator grids, pure functions too, are remembered for the
// air-gap record lists last asked about.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "assembly/element_field.hpp"
#include "mesh/types.hpp"

namespace strovane::postprocess {

using assembly::compute_element_fields;
using assembly::ElementField;
// [Bx, By] in tesla, one per node.
using NodalB = std::array<double, 2>;

// Area-weighted average of the element field at every node.
std::vector<NodalB> compute_nodal_b_field(const mesh::TriMesh& mesh, const std::vector<ElementField>& element_field);

// The same average over Airgap triangles only (and SlotWinding ones when asked).
// Nodal values that feed an air-gap quantity come from here: at the bore and
// the magnet surface the tangential flux density jumps, and an average over
// every element around a node would carry the iron's or the magnet's B into
// the gap.
std::vector<NodalB> compute_filtered_nodal_b_field(const mesh::TriMesh& mesh,
                                                   const std::vector<ElementField>& element_field,
                                                   bool include_slot_winding);

// The same average over the triangles i with use[i] != 0 only (missing flags
// count as 0); nodes of no such triangle get [0, 0].
std::vector<NodalB> compute_nodal_b_field_over(const mesh::TriMesh& mesh,
                                               const std::vector<ElementField>& element_field,
                                               const std::vector<char>& use);

// The nodal flux density the nodal-B contours interpolate, from the air-gap
// triangles around each node only, so that the teeth's and the magnets' B
// (the tangential component jumps at the bore and at the magnet surface)
// does not leak into the gap. Where the air gap closes around a node (a
// sector-edge node's patch continues in its partner's triangles, turned over
// the periodic edge), the least-squares plane through the patch's element B
// at the triangle centroids, taken at the node; on the gap's edges, and where
// the centroids do not fix a plane, the area-weighted mean.
std::vector<NodalB> contour_nodal_b_field(const mesh::TriMesh& mesh, const std::vector<ElementField>& element_field);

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

// One air-gap triangle prepared for point location.
struct AirgapTriangleRecord {
    double min_x = 0.0;
    double max_x = 0.0;
    double min_y = 0.0;
    double max_y = 0.0;
    std::array<std::array<double, 2>, 3> vertices{};
    uint64_t triangle_index = 0;
    std::array<uint64_t, 3> nodes{};
};

// One record per Airgap triangle, ascending triangle order.
std::vector<AirgapTriangleRecord> collect_airgap_triangle_records(const mesh::TriMesh& mesh);

// Barycentric weights of a point inside a triangle (in its vertex order).
struct Barycentric {
    double l0 = 0.0;
    double l1 = 0.0;
    double l2 = 0.0;
};
// The point-in-triangle rule shared by every point location: inside the
// vertex bounding box widened by 1e-9, |det| >= 1e-18, all weights >=
// -weight_slack (1e-9: a point on an edge is found in either triangle).
std::optional<Barycentric> locate_in_triangle(const std::array<std::array<double, 2>, 3>& v, double x, double y,
                                              double weight_slack = 1e-9);
std::optional<Barycentric> locate_in_record(const AirgapTriangleRecord& rec, double x, double y);

// Point location over a fixed list of air-gap records. A uniform grid covers
// the records' bounding boxes widened by the 1e-9 location margin; each cell
// lists, in ascending order, every record whose widened box meets it. A point
// whose widened-box test passes for a record falls in a cell that lists it
// (the cell map is monotone in each coordinate and clamps to the grid), so
// testing the point's cell in list order finds the same first record as a
// scan of the whole list, with the same weights.
//
// Locators of bitwise-equal record lists share one grid (and one copy of the
// records): the torque methods of one solve each build a locator over the
// same air-gap triangles, and so do the loaded and the no-load solve of a
// sweep position, so the grid is built once per distinct list (a small
// process-wide memo of the lists in use and the latest one; a grid no
// locator uses any more is let go).
class AirgapLocator {
public:
    struct Hit {
        const AirgapTriangleRecord* record = nullptr;
        Barycentric weights;
    };

    explicit AirgapLocator(std::vector<AirgapTriangleRecord> records);
    // Hits point into the shared records, which live as long as any locator
    // that uses them; copies are not needed and stay disallowed.
    AirgapLocator(const AirgapLocator&) = delete;
    AirgapLocator& operator=(const AirgapLocator&) = delete;

    const std::vector<AirgapTriangleRecord>& records() const;
    // The same list, kept alive by whoever holds the pointer.
    std::shared_ptr<const std::vector<AirgapTriangleRecord>> shared_records() const;
    // The first record in list order that contains the point.
    std::optional<Hit> locate(double x, double y) const;
    // Ascending indices of the records whose triangle may meet the circle
    // |x| = rho: every record with a point of its closed triangle at a radius
    // within rho (1 -+ 1e-6) is listed, and a few more. Radial buckets of the
    // records, built at the first call and shared like the grid, answer it
    // without a pass over the whole list.
    void circle_candidates(double rho, std::vector<size_t>& out) const;

    struct Grid;

private:
    std::shared_ptr<const Grid> grid_;
};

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

// A_z interpolated in the first record (list order) that contains the point.
std::optional<double> sample_az_on_airgap(const std::vector<AirgapTriangleRecord>& records,
                                          const std::vector<double>& az, double x, double y);
std::optional<double> sample_az_on_airgap(const AirgapLocator& locator, const std::vector<double>& az, double x,
                                          double y);

// Half-width dr of the band r -+ dr (m) from whose edge circles the A_z
// contour of radius r takes the gap field: just inside the nearer gap edge.
double choose_az_contour_radial_step(const mesh::TriMesh& mesh, double r);
double choose_az_contour_radial_step(const AirgapGeometry& airgap, double r);

struct ContourFieldSample {
    uint64_t triangle_index = 0;
    double b_r = 0.0;
    double b_t = 0.0;
};

namespace torque {
// The torque module's entry point to the same air-gap records.
std::vector<AirgapTriangleRecord> collect_nodal_contour_airgap_records(const mesh::TriMesh& mesh);
}  // namespace torque

}  // namespace strovane::postprocess
