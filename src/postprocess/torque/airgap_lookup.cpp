/*
 * Interpolates the nodal A_z inside the air-gap triangle that contains a point, and differentiates
 * it there to get the flux density. Both constructors end in build_grid, which files record
 * indices by cell; find reads those cells, sample_az weights three nodal values with the result,
 * and sample_b_from_az combines five lookups. A point that no record contains yields nullopt,
 * which passes up through each caller.
 */
#include "postprocess/torque/airgap_lookup.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace strovane::postprocess::torque {

namespace {

constexpr size_t kGridCells = 128;

}  // namespace

// records_ refers to this object's own vector, filled before build_grid reads it.
AirgapTriangleLookup::AirgapTriangleLookup(const mesh::TriMesh& mesh)
    : own_records_(collect_nodal_contour_airgap_records(mesh)), records_(own_records_) {
    build_grid();
}

// own_records_ stays empty here. The caller's vector must also stay unchanged, since cells_ stores
// indices into it and hits store pointers.
AirgapTriangleLookup::AirgapTriangleLookup(const std::vector<AirgapTriangleRecord>& records) : records_(records) {
    build_grid();
}

void AirgapTriangleLookup::build_grid() {
    // One empty cell is the fallback for no records or a degenerate box: every find then misses.
    cells_.assign(1, {});
    if (records_.empty()) return;
    double min_x = std::numeric_limits<double>::infinity();
    double min_y = min_x;
    double max_x = -min_x;
    double max_y = -min_x;
    for (const auto& r : records_) {
        min_x = std::min(min_x, r.min_x);
        min_y = std::min(min_y, r.min_y);
        max_x = std::max(max_x, r.max_x);
        max_y = std::max(max_y, r.max_y);
    }
    const double width = max_x - min_x;
    const double height = max_y - min_y;
    if (!std::isfinite(width) || !std::isfinite(height) || !(width > 0.0) || !(height > 0.0)) return;
    // The margin keeps a point at max_x or max_y below index 128, which find would reject. For a
    // 0.1 wide box the 1e-9 floor applies.
    const double pad = std::max(1e-9 * std::max(width, height), 1e-9);
    x0_ = min_x - pad;
    y0_ = min_y - pad;
    wx_ = (max_x + pad - x0_) / static_cast<double>(kGridCells);
    hy_ = (max_y + pad - y0_) / static_cast<double>(kGridCells);
    nx_ = kGridCells;
    ny_ = kGridCells;
    cells_.assign(nx_ * ny_, {});
    auto cell = [](double v, double origin, double size) {
        const double f = std::floor((v - origin) / size);
        // Also catches NaN and negative values, which must not reach the cast to size_t.
        if (!(f > 0.0)) return size_t{0};
        return static_cast<size_t>(std::min(f, static_cast<double>(kGridCells - 1)));
    };
    for (size_t k = 0; k < records_.size(); ++k) {
        const auto& r = records_[k];
        const size_t ix0 = cell(r.min_x, x0_, wx_), ix1 = cell(r.max_x, x0_, wx_);
        const size_t iy0 = cell(r.min_y, y0_, hy_), iy1 = cell(r.max_y, y0_, hy_);
        // A record is filed under each cell its bounding box touches, so one index can appear in
        // several cells.
        for (size_t iy = iy0; iy <= iy1; ++iy)
            for (size_t ix = ix0; ix <= ix1; ++ix) cells_[iy * nx_ + ix].push_back(k);
    }
}

std::optional<AirgapTriangleLookup::Hit> AirgapTriangleLookup::find(double x, double y) const {
    const double fx = std::floor((x - x0_) / wx_);
    const double fy = std::floor((y - y0_) / hy_);
    // Written as a negation so that NaN coordinates fail too, before the integer casts.
    if (!(fx >= 0.0 && fx < static_cast<double>(nx_) && fy >= 0.0 && fy < static_cast<double>(ny_)))
        return std::nullopt;
    const auto ix = static_cast<int64_t>(fx);
    const auto iy = static_cast<int64_t>(fy);
    // The block is scanned from its lowest row and column, not from the point's own cell, and the
    // first match wins. On an edge shared by two triangles, scan order decides which is returned.
    for (int64_t cy = iy - 1; cy <= iy + 1; ++cy) {
        if (cy < 0 || cy >= static_cast<int64_t>(ny_)) continue;
        for (int64_t cx = ix - 1; cx <= ix + 1; ++cx) {
            if (cx < 0 || cx >= static_cast<int64_t>(nx_)) continue;
            for (size_t k : cells_[static_cast<size_t>(cy) * nx_ + static_cast<size_t>(cx)]) {
                if (auto w = locate_in_record(records_[k], x, y)) return Hit{&records_[k], w->l0, w->l1, w->l2};
            }
        }
    }
    return std::nullopt;
}

std::optional<double> AirgapTriangleLookup::sample_az(const std::vector<double>& nodal_az, double x, double y) const {
    const auto h = find(x, y);
    if (!h) return std::nullopt;
    const auto& n = h->record->nodes;
    // Guards against a nodal vector shorter than the mesh's node numbering.
    if (n[0] >= nodal_az.size() || n[1] >= nodal_az.size() || n[2] >= nodal_az.size()) return std::nullopt;
    return h->l0 * nodal_az[n[0]] + h->l1 * nodal_az[n[1]] + h->l2 * nodal_az[n[2]];
}

std::optional<ContourFieldSample> AirgapTriangleLookup::sample_b_from_az(const std::vector<double>& nodal_az, double x,
                                                                         double y, double dtheta, double dr) const {
    const double r = std::sqrt(x * x + y * y);
    // B_r divides by r, and the angle has no meaning at the origin.
    if (r < 1e-12) return std::nullopt;
    const double th = std::atan2(y, x);
    const auto centre = find(x, y);
    if (!centre) return std::nullopt;
    const double c = std::cos(th), s = std::sin(th);
    // All four offset points must also fall in air-gap triangles, so a point closer than dr to the
    // gap's rim gives nullopt.
    const auto a_out = sample_az(nodal_az, (r + dr) * c, (r + dr) * s);
    if (!a_out) return std::nullopt;
    const auto a_in = sample_az(nodal_az, (r - dr) * c, (r - dr) * s);
    if (!a_in) return std::nullopt;
    const auto a_plus = sample_az(nodal_az, r * std::cos(th + dtheta), r * std::sin(th + dtheta));
    if (!a_plus) return std::nullopt;
    const auto a_minus = sample_az(nodal_az, r * std::cos(th - dtheta), r * std::sin(th - dtheta));
    if (!a_minus) return std::nullopt;
    ContourFieldSample out;
    out.triangle_index = centre->record->triangle_index;
    // B_r = (1/r) dA/dtheta and B_t = -dA/dr, so dtheta and dr must be nonzero. With r = 0.05,
    // dtheta = 0.001 and an A_z difference of 1e-5, B_r = 1e-5 / 1e-4 = 0.1.
    out.b_r = (*a_plus - *a_minus) / (2.0 * r * dtheta);
    out.b_t = -(*a_out - *a_in) / (2.0 * dr);
    return out;
}

}  // namespace strovane::postprocess::torque
