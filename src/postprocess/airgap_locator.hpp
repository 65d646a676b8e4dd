#pragma once
// Point location in the air-gap triangles: one record per Airgap triangle,
// the barycentric inside test every location shares, and a grid over the
// records (shared between locators of equal lists) with radial buckets for
// the circles the contours walk.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "mesh/types.hpp"

namespace strovane::postprocess {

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
    // Builds those buckets now (as the first circle query would), so that
    // they can be built beside other work.
    void prepare_circle_candidates() const;
    // Ascending indices of the records whose widened box may hold the point:
    // the list of the point's cell, a superset of every record whose box
    // test passes there (every record when the grid is not built).
    void point_candidates(double x, double y, std::vector<size_t>& out) const;

    struct Grid;

private:
    std::shared_ptr<const Grid> grid_;
};

// Lets go of the latest grid the memo holds for the next solve, for a caller
// that solves before it post-processes again (a one-worker sweep, whose next
// factor would otherwise meet it); grids in use stay.
void release_latest_airgap_grid();

// A_z interpolated in the first record (list order) that contains the point.
std::optional<double> sample_az_on_airgap(const std::vector<AirgapTriangleRecord>& records,
                                          const std::vector<double>& az, double x, double y);
std::optional<double> sample_az_on_airgap(const AirgapLocator& locator, const std::vector<double>& az, double x,
                                          double y);

namespace torque {
// The torque module's entry point to the same air-gap records.
std::vector<AirgapTriangleRecord> collect_nodal_contour_airgap_records(const mesh::TriMesh& mesh);
}  // namespace torque

}  // namespace strovane::postprocess
