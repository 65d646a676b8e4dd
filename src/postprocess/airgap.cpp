#include "postprocess/airgap.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "common/numeric.hpp"
#include "common/parallel.hpp"
#include "mesh/geometry.hpp"

namespace strovane::postprocess {

namespace {

using mesh::Region;
using Vec2 = std::array<double, 2>;
using assembly::nodes_in_range;
using assembly::twice_signed_area;

bool is_region(const mesh::TriMesh& m, size_t i, Region r) { return i < m.regions.size() && m.regions[i] == r; }

double radius_of(const Vec2& p) { return std::sqrt(p[0] * p[0] + p[1] * p[1]); }

double centroid_radius(const mesh::TriMesh& m, const mesh::Triangle& t) {
    const auto [cx, cy] = mesh::triangle_centroid(m.nodes[t[0]], m.nodes[t[1]], m.nodes[t[2]]);
    return std::sqrt(cx * cx + cy * cy);
}

// Area-weighted nodal average of the element field over the triangles i with include(i).
template <class Include>
std::vector<NodalB> nodal_average(const mesh::TriMesh& m, const std::vector<ElementField>& ef, Include include) {
    const size_t nn = m.nodes.size();
    std::vector<double> sx(nn, 0.0), sy(nn, 0.0), sa(nn, 0.0);
    const size_t nt = std::min(m.triangles.size(), ef.size());
    for (size_t i = 0; i < nt; ++i) {
        const auto& t = m.triangles[i];
        if (!nodes_in_range(m, t)) continue;
        if (!include(i)) continue;
        const double area = 0.5 * std::fabs(twice_signed_area(m.nodes[t[0]], m.nodes[t[1]], m.nodes[t[2]]));
        if (area < 1e-15) continue;
        for (uint64_t n : t) {
            sx[n] += ef[i][0] * area;
            sy[n] += ef[i][1] * area;
            sa[n] += area;
        }
    }
    std::vector<NodalB> out(nn, NodalB{0.0, 0.0});
    for (size_t n = 0; n < nn; ++n) {
        if (sa[n] > 0.0) out[n] = {sx[n] / sa[n], sy[n] / sa[n]};
    }
    return out;
}

bool filtered_domain(Region r, bool include_slot_winding) {
    return r == Region::Airgap || (include_slot_winding && r == Region::SlotWinding);
}

}  // namespace

std::vector<NodalB> compute_nodal_b_field(const mesh::TriMesh& m, const std::vector<ElementField>& ef) {
    return nodal_average(m, ef, [](size_t) { return true; });
}

std::vector<NodalB> compute_filtered_nodal_b_field(const mesh::TriMesh& m, const std::vector<ElementField>& ef,
                                                   bool include_slot_winding) {
    return nodal_average(
        m, ef, [&](size_t i) { return i < m.regions.size() && filtered_domain(m.regions[i], include_slot_winding); });
}

std::vector<NodalB> compute_nodal_b_field_over(const mesh::TriMesh& m, const std::vector<ElementField>& ef,
                                               const std::vector<char>& use) {
    return nodal_average(m, ef, [&](size_t i) { return i < use.size() && use[i] != 0; });
}

std::optional<BandRadii> airgap_band_radii(const mesh::MeshInfo& info) {
    if (info.airgap_inner_radius_mm && info.airgap_outer_radius_mm) {
        const double ri = *info.airgap_inner_radius_mm;
        const double ro = *info.airgap_outer_radius_mm;
        if (std::isfinite(ri) && std::isfinite(ro) && ri > 0.0 && ro > 0.0 && ri < ro)
            return BandRadii{ri * 0.001, ro * 0.001};
    }
    const double m = info.magnet_outer_radius_mm;
    const double s = info.stator_inner_radius_mm;
    if (std::isfinite(m) && m > 0.0 && std::isfinite(s) && m < s) return BandRadii{m * 0.001, s * 0.001};
    return std::nullopt;
}

std::vector<AirgapTriangleRecord> collect_airgap_triangle_records(const mesh::TriMesh& m) {
    // Fixed blocks of the triangle list, counted first, then each filled at
    // its own offset: the list is in triangle order and allocated once at
    // its size (each growth step would be a fresh block, faulted in page by
    // page).
    constexpr size_t kBlock = 16384;
    const size_t nt = m.triangles.size();
    const size_t nb = (nt + kBlock - 1) / kBlock;
    const auto kept = [&](size_t i) { return is_region(m, i, Region::Airgap) && nodes_in_range(m, m.triangles[i]); };
    std::vector<size_t> at(nb + 1, 0);
    common::for_blocks(nb, 1, [&](size_t b0, size_t b1) {
        for (size_t b = b0; b < b1; ++b) {
            size_t count = 0;
            for (size_t i = b * kBlock; i < std::min(nt, (b + 1) * kBlock); ++i)
                count += kept(i) ? size_t{1} : size_t{0};
            at[b + 1] = count;
        }
    });
    for (size_t b = 0; b < nb; ++b) at[b + 1] += at[b];
    std::vector<AirgapTriangleRecord> out(at[nb]);
    common::for_blocks(nb, 1, [&](size_t b0, size_t b1) {
        for (size_t b = b0; b < b1; ++b) {
            size_t k = at[b];
            for (size_t i = b * kBlock; i < std::min(nt, (b + 1) * kBlock); ++i) {
                if (!kept(i)) continue;
                const auto& t = m.triangles[i];
                AirgapTriangleRecord& r = out[k++];
                for (size_t v = 0; v < 3; ++v) r.vertices[v] = m.nodes[t[v]];
                r.min_x = std::min({r.vertices[0][0], r.vertices[1][0], r.vertices[2][0]});
                r.max_x = std::max({r.vertices[0][0], r.vertices[1][0], r.vertices[2][0]});
                r.min_y = std::min({r.vertices[0][1], r.vertices[1][1], r.vertices[2][1]});
                r.max_y = std::max({r.vertices[0][1], r.vertices[1][1], r.vertices[2][1]});
                r.triangle_index = i;
                r.nodes = t;
            }
        }
    });
    return out;
}

namespace torque {
std::vector<AirgapTriangleRecord> collect_nodal_contour_airgap_records(const mesh::TriMesh& m) {
    return collect_airgap_triangle_records(m);
}
}  // namespace torque

std::optional<Barycentric> locate_in_triangle(const std::array<std::array<double, 2>, 3>& v, double x, double y,
                                              double weight_slack) {
    const double min_x = std::min({v[0][0], v[1][0], v[2][0]}) - 1e-9;
    const double max_x = std::max({v[0][0], v[1][0], v[2][0]}) + 1e-9;
    const double min_y = std::min({v[0][1], v[1][1], v[2][1]}) - 1e-9;
    const double max_y = std::max({v[0][1], v[1][1], v[2][1]}) + 1e-9;
    if (!(x >= min_x && x <= max_x && y >= min_y && y <= max_y)) return std::nullopt;
    const double x0 = v[0][0], y0 = v[0][1], x1 = v[1][0], y1 = v[1][1], x2 = v[2][0], y2 = v[2][1];
    const double det = (x2 - x1) * (y0 - y2) + (x0 - x2) * (y1 - y2);
    if (!(std::fabs(det) >= 1e-18)) return std::nullopt;
    const double l0 = ((y1 - y2) * (x - x2) + (x2 - x1) * (y - y2)) / det;
    const double l1 = ((y2 - y0) * (x - x2) + (x0 - x2) * (y - y2)) / det;
    const double l2 = 1.0 - l0 - l1;
    if (!(l0 >= -weight_slack && l1 >= -weight_slack && l2 >= -weight_slack)) return std::nullopt;
    return Barycentric{l0, l1, l2};
}

std::optional<Barycentric> locate_in_record(const AirgapTriangleRecord& r, double x, double y) {
    if (!(x >= r.min_x - 1e-9 && x <= r.max_x + 1e-9 && y >= r.min_y - 1e-9 && y <= r.max_y + 1e-9))
        return std::nullopt;
    return locate_in_triangle(r.vertices, x, y);
}

// The uniform grid over one record list, with the list it indexes.
struct AirgapLocator::Grid {
    std::vector<AirgapTriangleRecord> records_;
    size_t nx_ = 1;
    size_t ny_ = 1;
    double x0_ = 0.0;
    double y0_ = 0.0;
    double wx_ = 1.0;
    double hy_ = 1.0;
    // Cell c lists record indices entries_[offsets_[c] .. offsets_[c + 1]).
    std::vector<size_t> offsets_;
    std::vector<size_t> entries_;

    // Radial buckets of width w from r0: bucket b lists, ascending, every
    // record whose radial range widened by 4e-6 of itself meets it (records
    // with a non-finite range are in every bucket). Built at the first
    // circle query: only the A_z contours ask.
    struct Radial {
        double r0 = 0.0;
        double w = 1.0;
        size_t nb = 1;
        std::vector<size_t> offsets;
        std::vector<uint32_t> entries;
        size_t bucket(double r) const;
    };
    mutable std::once_flag radial_once_;
    mutable Radial radial_;

    explicit Grid(std::vector<AirgapTriangleRecord> records);
    size_t cell_x(double x) const;
    size_t cell_y(double y) const;
    void build_radial() const;
    // Same records, bit for bit, in the same order.
    bool indexes(const std::vector<AirgapTriangleRecord>& records) const {
        return records.size() == records_.size() &&
               (records.empty() ||
                std::memcmp(records.data(), records_.data(), records.size() * sizeof(AirgapTriangleRecord)) == 0);
    }
};

AirgapLocator::Grid::Grid(std::vector<AirgapTriangleRecord> records) : records_(std::move(records)) {
    // Extent and mean size of the widened boxes; boxes with a non-finite
    // bound only lose their say in the sizing (they are still listed below).
    double lo_x = std::numeric_limits<double>::infinity(), lo_y = lo_x;
    double hi_x = -lo_x, hi_y = -lo_x;
    double sum_w = 0.0, sum_h = 0.0;
    size_t finite = 0;
    for (const auto& r : records_) {
        const double bx0 = r.min_x - 1e-9, bx1 = r.max_x + 1e-9;
        const double by0 = r.min_y - 1e-9, by1 = r.max_y + 1e-9;
        if (!(std::isfinite(bx0) && std::isfinite(bx1) && std::isfinite(by0) && std::isfinite(by1))) continue;
        lo_x = std::min(lo_x, bx0);
        hi_x = std::max(hi_x, bx1);
        lo_y = std::min(lo_y, by0);
        hi_y = std::max(hi_y, by1);
        sum_w += bx1 - bx0;
        sum_h += by1 - by0;
        ++finite;
    }
    if (finite > 0) {
        double width = hi_x - lo_x;
        double height = hi_y - lo_y;
        if (!(std::isfinite(width) && width > 0.0)) width = 1.0;
        if (!(std::isfinite(height) && height > 0.0)) height = 1.0;
        // Cells about as large as a mean box, at most 32 per record overall.
        const double n = static_cast<double>(finite);
        const double mean_w = sum_w / n, mean_h = sum_h / n;
        double cx = (std::isfinite(mean_w) && mean_w > 0.0) ? std::ceil(width / mean_w) : 1.0;
        double cy = (std::isfinite(mean_h) && mean_h > 0.0) ? std::ceil(height / mean_h) : 1.0;
        cx = std::clamp(std::isfinite(cx) ? cx : 1.0, 1.0, 4096.0);
        cy = std::clamp(std::isfinite(cy) ? cy : 1.0, 1.0, 4096.0);
        const double max_cells = std::clamp(32.0 * n, 1024.0, 1048576.0);
        if (cx * cy > max_cells) {
            const double shrink = std::sqrt(max_cells / (cx * cy));
            cx = std::max(1.0, std::floor(cx * shrink));
            cy = std::max(1.0, std::floor(cy * shrink));
        }
        nx_ = static_cast<size_t>(cx);
        ny_ = static_cast<size_t>(cy);
        x0_ = lo_x;
        y0_ = lo_y;
        wx_ = width / cx;
        hy_ = height / cy;
    }
    // Two passes (count, then fill in ascending record order) give every cell
    // its candidates in list order. The bounds are the exact expressions of
    // the box test, so the cell range holds every point that passes it.
    offsets_.assign(nx_ * ny_ + 1, 0);
    auto for_cells = [&](const AirgapTriangleRecord& r, auto&& visit) {
        const size_t ix0 = cell_x(r.min_x - 1e-9), ix1 = cell_x(r.max_x + 1e-9);
        const size_t iy0 = cell_y(r.min_y - 1e-9), iy1 = cell_y(r.max_y + 1e-9);
        for (size_t iy = iy0; iy <= iy1; ++iy)
            for (size_t ix = ix0; ix <= ix1; ++ix) visit(iy * nx_ + ix);
    };
    if (!common::more_than_one_thread_can_help()) {
        for (const auto& r : records_) for_cells(r, [&](size_t c) { ++offsets_[c + 1]; });
        for (size_t c = 0; c < nx_ * ny_; ++c) offsets_[c + 1] += offsets_[c];
        entries_.resize(offsets_.back());
        std::vector<size_t> fill(offsets_.begin(), offsets_.end() - 1);
        for (size_t k = 0; k < records_.size(); ++k) for_cells(records_[k], [&](size_t c) { entries_[fill[c]++] = k; });
        return;
    }
    // On the pool: each record takes its place in a cell by an atomic step
    // of the cell's count, and every cell's list is then sorted back into
    // record order.
    const auto bump = [](size_t& c) { return std::atomic_ref<size_t>(c).fetch_add(1, std::memory_order_relaxed); };
    common::for_blocks(records_.size(), 4096, [&](size_t lo, size_t hi) {
        for (size_t k = lo; k < hi; ++k) for_cells(records_[k], [&](size_t c) { bump(offsets_[c + 1]); });
    });
    for (size_t c = 0; c < nx_ * ny_; ++c) offsets_[c + 1] += offsets_[c];
    entries_.resize(offsets_.back());
    std::vector<size_t> fill(offsets_.begin(), offsets_.end() - 1);
    common::for_blocks(records_.size(), 4096, [&](size_t lo, size_t hi) {
        for (size_t k = lo; k < hi; ++k) for_cells(records_[k], [&](size_t c) { entries_[bump(fill[c])] = k; });
    });
    common::for_blocks(nx_ * ny_, 4096, [&](size_t lo, size_t hi) {
        for (size_t c = lo; c < hi; ++c)
            std::sort(entries_.begin() + static_cast<std::ptrdiff_t>(offsets_[c]),
                      entries_.begin() + static_cast<std::ptrdiff_t>(offsets_[c + 1]));
    });
}

// floor((v - origin) / size) is monotone in v, and so is the clamp (NaN goes
// to cell 0: it passes no box test anyway).
size_t AirgapLocator::Grid::cell_x(double x) const {
    const double f = std::floor((x - x0_) / wx_);
    if (!(f > 0.0)) return 0;
    if (f >= static_cast<double>(nx_ - 1)) return nx_ - 1;
    return static_cast<size_t>(f);
}

size_t AirgapLocator::Grid::cell_y(double y) const {
    const double f = std::floor((y - y0_) / hy_);
    if (!(f > 0.0)) return 0;
    if (f >= static_cast<double>(ny_ - 1)) return ny_ - 1;
    return static_cast<size_t>(f);
}

std::optional<AirgapLocator::Hit> AirgapLocator::locate(double x, double y) const {
    const Grid& g = *grid_;
    const size_t c = g.cell_y(y) * g.nx_ + g.cell_x(x);
    for (size_t i = g.offsets_[c]; i < g.offsets_[c + 1]; ++i) {
        const AirgapTriangleRecord& r = g.records_[g.entries_[i]];
        if (auto w = locate_in_record(r, x, y)) return Hit{&r, *w};
    }
    return std::nullopt;
}

namespace {

constexpr double kRadialWiden = 4e-6;

// The distance from the origin to the closed triangle: 0 when the origin is
// inside or on it, else the nearest of its edges.
double origin_distance(const std::array<Vec2, 3>& v) {
    bool pos = true, neg = true;
    double d = std::numeric_limits<double>::infinity();
    for (size_t e = 0; e < 3; ++e) {
        const Vec2& p = v[e];
        const Vec2& q = v[(e + 1) % 3];
        const double c = p[0] * q[1] - p[1] * q[0];
        pos = pos && c >= 0.0;
        neg = neg && c <= 0.0;
        const double dx = q[0] - p[0], dy = q[1] - p[1];
        const double len2 = dx * dx + dy * dy;
        const double t = len2 > 0.0 ? std::clamp(-(p[0] * dx + p[1] * dy) / len2, 0.0, 1.0) : 0.0;
        d = std::min(d, std::hypot(p[0] + t * dx, p[1] + t * dy));
    }
    return pos || neg ? 0.0 : d;
}

}  // namespace

size_t AirgapLocator::Grid::Radial::bucket(double r) const {
    const double f = std::floor((r - r0) / w);
    if (!(f > 0.0)) return 0;
    if (f >= static_cast<double>(nb - 1)) return nb - 1;
    return static_cast<size_t>(f);
}

void AirgapLocator::Grid::build_radial() const {
    const size_t n = records_.size();
    // Each record's radial range [lo, hi], widened; NaN where not finite.
    std::vector<std::array<double, 2>> range(n);
    common::for_blocks(n, 4096, [&](size_t b0, size_t b1) {
        for (size_t i = b0; i < b1; ++i) {
            const auto& v = records_[i].vertices;
            const double lo = origin_distance(v) * (1.0 - kRadialWiden);
            const double hi =
                std::max({std::hypot(v[0][0], v[0][1]), std::hypot(v[1][0], v[1][1]), std::hypot(v[2][0], v[2][1])}) *
                (1.0 + kRadialWiden);
            const bool ok = std::isfinite(lo) && std::isfinite(hi);
            range[i] = ok ? std::array<double, 2>{lo, hi} : std::array<double, 2>{NAN, NAN};
        }
    });
    Radial& rd = radial_;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo, sum = 0.0;
    size_t finite = 0;
    for (const auto& r : range) {
        if (std::isnan(r[0])) continue;
        lo = std::min(lo, r[0]);
        hi = std::max(hi, r[1]);
        sum += r[1] - r[0];
        ++finite;
    }
    if (finite > 0 && hi > lo) {
        // Buckets about as wide as a mean record's radial range.
        const double mean = sum / static_cast<double>(finite);
        double nb = mean > 0.0 ? std::ceil((hi - lo) / mean) : 1.0;
        nb = std::clamp(std::isfinite(nb) ? nb : 1.0, 1.0, std::min(1048576.0, static_cast<double>(finite)));
        rd.nb = static_cast<size_t>(nb);
        rd.r0 = lo;
        rd.w = (hi - lo) / nb;
    }
    auto span_of = [&](const std::array<double, 2>& r) {
        if (std::isnan(r[0])) return std::pair<size_t, size_t>{0, rd.nb - 1};
        return std::pair<size_t, size_t>{rd.bucket(r[0]), rd.bucket(r[1])};
    };
    rd.offsets.assign(rd.nb + 1, 0);
    for (const auto& r : range) {
        const auto [b0, b1] = span_of(r);
        for (size_t b = b0; b <= b1; ++b) ++rd.offsets[b + 1];
    }
    for (size_t b = 0; b < rd.nb; ++b) rd.offsets[b + 1] += rd.offsets[b];
    rd.entries.resize(rd.offsets.back());
    std::vector<size_t> fill(rd.offsets.begin(), rd.offsets.end() - 1);
    for (size_t i = 0; i < n; ++i) {
        const auto [b0, b1] = span_of(range[i]);
        for (size_t b = b0; b <= b1; ++b) rd.entries[fill[b]++] = static_cast<uint32_t>(i);
    }
}

void AirgapLocator::circle_candidates(double rho, std::vector<size_t>& out) const {
    const Grid& g = *grid_;
    out.clear();
    // A radius the buckets cannot place, or more records than they index:
    // every record.
    if (!std::isfinite(rho) || g.records_.size() > std::numeric_limits<uint32_t>::max()) {
        out.resize(g.records_.size());
        for (size_t i = 0; i < out.size(); ++i) out[i] = i;
        return;
    }
    std::call_once(g.radial_once_, [&] { g.build_radial(); });
    // A record with a point at a radius within rho (1 -+ 1e-6) has
    // lo <= rho <= hi after the wider widening, and the bucket map is
    // monotone: rho's bucket lists it.
    const Grid::Radial& rd = g.radial_;
    const size_t b = rd.bucket(rho);
    out.assign(rd.entries.begin() + static_cast<std::ptrdiff_t>(rd.offsets[b]),
               rd.entries.begin() + static_cast<std::ptrdiff_t>(rd.offsets[b + 1]));
}

const std::vector<AirgapTriangleRecord>& AirgapLocator::records() const { return grid_->records_; }

std::shared_ptr<const std::vector<AirgapTriangleRecord>> AirgapLocator::shared_records() const {
    return {grid_, &grid_->records_};
}

AirgapLocator::AirgapLocator(std::vector<AirgapTriangleRecord> records) {
    // The record layout has no padding, so equal bytes mean equal records.
    static_assert(sizeof(AirgapTriangleRecord) == 14 * 8);
    // The grids in use, latest last, are held weakly: a grid lives as long as
    // a locator or a full-coverage record uses it, and the latest one built or
    // found a while longer, for the next solve of the same tags (a sweep
    // position's no-load solve after its loaded one). So a sweep keeps no grid
    // of a finished position, whatever its position count.
    static std::mutex mutex;
    static std::vector<std::weak_ptr<const Grid>> recent;
    static std::shared_ptr<const Grid> latest;
    // Room for the positions that the workers of a sweep solve at one time.
    constexpr size_t kRecent = 16;
    std::vector<std::shared_ptr<const Grid>> seen;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& w : recent)
            if (auto g = w.lock()) seen.push_back(std::move(g));
    }
    // Compared outside the lock, latest first.
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
        if ((*it)->indexes(records)) {
            grid_ = *it;
            std::lock_guard<std::mutex> lock(mutex);
            latest = grid_;
            return;
        }
    }
    grid_ = std::make_shared<const Grid>(std::move(records));
    std::lock_guard<std::mutex> lock(mutex);
    std::erase_if(recent, [](const std::weak_ptr<const Grid>& w) { return w.expired(); });
    if (recent.size() >= kRecent) recent.erase(recent.begin());
    recent.push_back(grid_);
    latest = grid_;
}

namespace {

constexpr int kCoverageAngles = 180;

// Sorted distinct (1e-9 apart) vertex radii of the records, in record order
// of their vertices before the sort, as the mid radii are formed from them.
std::vector<double> distinct_vertex_radii(const std::vector<AirgapTriangleRecord>& records) {
    if (records.empty()) return {};
    // A node's radius once: its other occurrences repeat the bits, and a
    // repeat is never kept below (it is within 1e-9 of the last kept value,
    // or of the one that dropped it). A vertex whose bits differ from the
    // first one seen under its node number, and a NaN radius (kept every
    // time), still go in.
    uint64_t top = 0;
    for (const auto& r : records) top = std::max({top, r.nodes[0], r.nodes[1], r.nodes[2]});
    std::vector<double> radii;
    if (top < 8 * 3 * records.size()) {
        std::vector<uint32_t> first(top + 1, 0);  // 1 + index into radii, 0 for none yet
        radii.reserve(records.size() / 2 + 3);
        for (const auto& r : records) {
            for (size_t k = 0; k < 3; ++k) {
                const double v = radius_of(r.vertices[k]);
                uint32_t& f = first[r.nodes[k]];
                if (f != 0 && std::memcmp(&radii[f - 1], &v, sizeof v) == 0 && !std::isnan(v)) continue;
                radii.push_back(v);
                if (f == 0 && radii.size() < std::numeric_limits<uint32_t>::max())
                    f = static_cast<uint32_t>(radii.size());
            }
        }
    } else {
        radii.resize(3 * records.size());
        common::for_blocks(records.size(), 4096, [&](size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; ++i)
                for (size_t k = 0; k < 3; ++k) radii[3 * i + k] = radius_of(records[i].vertices[k]);
        });
    }
    // Plain non-negative doubles: any sort gives the same sequence.
    common::sort_total(radii.begin(), radii.end());
    std::vector<double> kept;
    for (double r : radii) {
        if (kept.empty() || !(std::fabs(r - kept.back()) < 1e-9)) kept.push_back(r);
    }
    return kept;
}

// The coverage test goes ray by ray. On the ray t (c, s) of one sample
// angle, the triangle of a record holds the points of an interval of t; a
// point inside it passes the locator's inside test for that record (below),
// so every mid radius inside the union of the intervals is covered there
// without a location. Only the mid radii in the union's gaps (outside the
// air gap, in a hole, or within rounding of a triangle edge) are located,
// with the very point the plain test would locate: the verdicts are the same.
constexpr double kRoundoff = std::numeric_limits<double>::epsilon();

// The t >= 0 with t (c, s) in the closed triangle of the record, as [a, b].
// Every such t gives a point (t c, t s), rounded, that passes
// locate_in_record: t is off from the triangle by at most 24 eps L R / D in
// barycentric weight (L the longest edge, R the largest vertex radius, D
// twice the area), the rounding of the point adds no more than that, and
// locate_in_triangle's weights err by at most 64 eps (L^2 / D + 1); together
// at most half its 1e-9 slack, and the widened box then holds the point too
// (L <= 0.1). False when the interval is empty, or the triangle is too
// slender or too far out for the bound, or the ray runs (nearly) along an
// edge line; its points are then located.
bool certain_ray_interval(const AirgapTriangleRecord& rec, double c, double s, double& a, double& b) {
    const auto& v = rec.vertices;
    const double x0 = v[0][0], y0 = v[0][1], x1 = v[1][0], y1 = v[1][1], x2 = v[2][0], y2 = v[2][1];
    // locate_in_triangle's determinant, with its sign the orientation.
    const double det = (x2 - x1) * (y0 - y2) + (x0 - x2) * (y1 - y2);
    if (!(std::fabs(det) >= 1e-18)) return false;
    const double area2 = std::fabs(det);
    double len = 0.0, rad = 0.0;
    for (size_t e = 0; e < 3; ++e) {
        const Vec2& p = v[e];
        const Vec2& q = v[(e + 1) % 3];
        len = std::max(len, std::hypot(q[0] - p[0], q[1] - p[1]));
        rad = std::max(rad, std::hypot(p[0], p[1]));
    }
    const double slender = len * len / area2;
    const double bound = 24.0 * kRoundoff * len * rad / area2 + 64.0 * kRoundoff * (slender + 1.0);
    if (!(bound <= 0.5e-9 && len <= 0.1 && slender <= 1e6)) return false;
    const double sigma = det > 0.0 ? 1.0 : -1.0;
    const double dir = std::fabs(c) + std::fabs(s);
    double lo = 0.0, hi = std::numeric_limits<double>::infinity();
    for (size_t e = 0; e < 3; ++e) {
        // Inside edge e: sigma cross(q - p, t d - p) >= 0, i.e.
        // sigma (t cd - cp) >= 0.
        const Vec2& p = v[e];
        const Vec2& q = v[(e + 1) % 3];
        const double ex = q[0] - p[0], ey = q[1] - p[1];
        const double cd = ex * s - ey * c;
        const double cp = ex * p[1] - ey * p[0];
        // cd is off by at most 8 eps |e| |d|; far above it, the crossing
        // t = cp / cd is off by no more than the bound allows.
        if (!(std::fabs(cd) > 8192.0 * kRoundoff * (std::fabs(ex) + std::fabs(ey)) * dir)) return false;
        const double t = cp / cd;
        if (sigma * cd > 0.0) lo = std::max(lo, t);
        else hi = std::min(hi, t);
    }
    if (!(lo <= hi)) return false;
    a = lo;
    b = hi;
    return true;
}

// Records whose triangle the ray of sample angle k may cross, per k: those
// whose angular extent seen from the origin (bounded from the centroid)
// holds the ray's angle. Which records are listed only decides how many
// points are located, never a verdict.
std::vector<std::vector<uint32_t>> ray_candidates(const std::vector<AirgapTriangleRecord>& records, const double* cos_t,
                                                  const double* sin_t) {
    // Indices past 32 bits: no candidates, every point is located.
    if (records.size() > std::numeric_limits<uint32_t>::max())
        return std::vector<std::vector<uint32_t>>(kCoverageAngles);
    std::vector<std::pair<double, int>> rays(kCoverageAngles);
    for (int k = 0; k < kCoverageAngles; ++k) rays[static_cast<size_t>(k)] = {std::atan2(sin_t[k], cos_t[k]), k};
    std::sort(rays.begin(), rays.end());
    std::vector<double> angle(kCoverageAngles);
    for (size_t k = 0; k < angle.size(); ++k) angle[k] = rays[k].first;
    constexpr size_t kBlock = 8192;
    const size_t nb = (records.size() + kBlock - 1) / kBlock;
    // Per block of records, the (ray, record) pairs in record order.
    std::vector<std::vector<std::pair<int, uint32_t>>> parts(nb);
    common::for_blocks(nb, 1, [&](size_t b0, size_t b1) {
        for (size_t blk = b0; blk < b1; ++blk) {
            auto& out = parts[blk];
            const size_t hi = std::min(records.size(), (blk + 1) * kBlock);
            for (size_t i = blk * kBlock; i < hi; ++i) {
                const auto& v = records[i].vertices;
                const double gx = (v[0][0] + v[1][0] + v[2][0]) / 3.0, gy = (v[0][1] + v[1][1] + v[2][1]) / 3.0;
                const double rg = std::hypot(gx, gy);
                double d = 0.0;
                for (const Vec2& p : v) d = std::max(d, std::hypot(p[0] - gx, p[1] - gy));
                auto add = [&](double from, double to) {
                    auto it = std::lower_bound(angle.begin(), angle.end(), from);
                    for (; it != angle.end() && *it <= to; ++it)
                        out.emplace_back(rays[static_cast<size_t>(it - angle.begin())].second,
                                         static_cast<uint32_t>(i));
                };
                if (!(d < 0.5 * rg) || !std::isfinite(rg)) {
                    add(-numeric::kPi - 1.0, numeric::kPi + 1.0);
                    continue;
                }
                // A point within d of the centroid is within asin(d / (rg - d))
                // <= (pi / 2) d / (rg - d) of its angle.
                const double th = std::atan2(gy, gx);
                const double w = 1.6 * d / (rg - d) + 1e-9;
                add(th - w, th + w);
                if (th - w < -numeric::kPi) add(th - w + numeric::kTwoPi, numeric::kPi + 1.0);
                if (th + w > numeric::kPi) add(-numeric::kPi - 1.0, th + w - numeric::kTwoPi);
            }
        }
    });
    std::vector<std::vector<uint32_t>> per_ray(kCoverageAngles);
    for (const auto& part : parts)
        for (const auto& [k, i] : part) per_ray[static_cast<size_t>(k)].push_back(i);
    return per_ray;
}

// Index ranges [first, second) of the mid radii on ray k that its records'
// certain intervals leave out.
std::vector<std::pair<size_t, size_t>> ray_gaps(const std::vector<AirgapTriangleRecord>& records,
                                                const std::vector<uint32_t>& candidates,
                                                const std::vector<double>& mids, double c, double s) {
    std::vector<std::pair<double, double>> spans;
    spans.reserve(candidates.size());
    for (uint32_t i : candidates) {
        double a = 0.0, b = 0.0;
        if (certain_ray_interval(records[i], c, s, a, b)) spans.emplace_back(a, b);
    }
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<size_t, size_t>> gaps;
    // Mid radii from `from` on below the next span's start are in a gap.
    size_t from = 0;
    auto gap_until = [&](size_t to) {
        if (to > from) gaps.emplace_back(from, to);
    };
    for (size_t j = 0; j < spans.size() && from < mids.size();) {
        double a = spans[j].first, b = spans[j].second;
        for (++j; j < spans.size() && spans[j].first <= b; ++j) b = std::max(b, spans[j].second);
        // The union's piece [a, b]: the mid radii below a are uncovered by it.
        const size_t first_in = static_cast<size_t>(
            std::lower_bound(mids.begin() + static_cast<std::ptrdiff_t>(from), mids.end(), a) - mids.begin());
        gap_until(first_in);
        from = static_cast<size_t>(
            std::upper_bound(mids.begin() + static_cast<std::ptrdiff_t>(first_in), mids.end(), b) - mids.begin());
    }
    gap_until(mids.size());
    return gaps;
}

}  // namespace

FullCoverageRadii FullCoverageRadii::compute(std::vector<AirgapTriangleRecord> records, double total_span_deg) {
    return compute(AirgapLocator(std::move(records)), total_span_deg);
}

FullCoverageRadii FullCoverageRadii::compute(const AirgapLocator& locator, double total_span_deg) {
    FullCoverageRadii out;
    out.span_deg_ = total_span_deg;
    out.records_ = locator.shared_records();
    const std::vector<double> kept = distinct_vertex_radii(*out.records_);
    if (kept.size() < 2) return out;
    std::vector<double> mids(kept.size() - 1);
    for (size_t i = 0; i + 1 < kept.size(); ++i) mids[i] = 0.5 * (kept[i] + kept[i + 1]);

    // The sample angles k * span / 180, k = 0..179, and their cosines and
    // sines, evaluated once instead of once per radius.
    const double span = total_span_deg * numeric::kDegToRad;
    double cos_t[kCoverageAngles], sin_t[kCoverageAngles];
    for (int k = 0; k < kCoverageAngles; ++k) {
        const double th = static_cast<double>(k) * span / 180.0;
        cos_t[k] = std::cos(th);
        sin_t[k] = std::sin(th);
    }
    // Per ray, the mid radii its certain intervals leave out (each ray's
    // own); then per block of mid radii those are located, ray after ray,
    // until one fails, as the plain test goes.
    const std::vector<AirgapTriangleRecord>& records = *out.records_;
    const auto candidates = ray_candidates(records, cos_t, sin_t);
    std::vector<std::vector<std::pair<size_t, size_t>>> gaps(kCoverageAngles);
    common::for_blocks(kCoverageAngles, 1, [&](size_t k0, size_t k1) {
        for (size_t k = k0; k < k1; ++k) gaps[k] = ray_gaps(records, candidates[k], mids, cos_t[k], sin_t[k]);
    });
    std::vector<char> covered(mids.size(), 1);
    constexpr size_t kBlock = 4096;
    const size_t nb = (mids.size() + kBlock - 1) / kBlock;
    common::for_blocks(nb, 1, [&](size_t b0, size_t b1) {
        for (size_t blk = b0; blk < b1; ++blk) {
            const size_t lo = blk * kBlock, hi = std::min(mids.size(), lo + kBlock);
            for (size_t k = 0; k < static_cast<size_t>(kCoverageAngles); ++k) {
                const auto& g = gaps[k];
                // The ranges are ascending and disjoint: start at the first
                // that ends past lo.
                auto it = std::upper_bound(g.begin(), g.end(), lo,
                                           [](size_t x, const std::pair<size_t, size_t>& r) { return x < r.second; });
                for (; it != g.end() && it->first < hi; ++it) {
                    for (size_t i = std::max(lo, it->first); i < std::min(hi, it->second); ++i) {
                        if (!covered[i]) continue;
                        if (!locator.locate(mids[i] * cos_t[k], mids[i] * sin_t[k])) covered[i] = 0;
                    }
                }
            }
        }
    });
    for (size_t i = 0; i < mids.size(); ++i)
        if (covered[i]) out.radii_.push_back(mids[i]);
    return out;
}

bool FullCoverageRadii::computed_from(const std::vector<AirgapTriangleRecord>& records, double total_span_deg) const {
    // Bitwise comparison: the radii are a function of exactly these values.
    if (std::memcmp(&span_deg_, &total_span_deg, sizeof(double)) != 0) return false;
    if (!records_) return false;
    const std::vector<AirgapTriangleRecord>& own = *records_;
    if (&records == &own) return true;
    if (records.size() != own.size()) return false;
    for (size_t i = 0; i < records.size(); ++i) {
        if (std::memcmp(records[i].vertices.data(), own[i].vertices.data(), sizeof(records[i].vertices)) != 0)
            return false;
    }
    return true;
}

std::shared_ptr<const FullCoverageRadii> shared_full_coverage_radii(const mesh::TriMesh& m) {
    // The last few results: a run asks for the same mesh's radii from several
    // torque methods, and the positions of a sweep share air-gap tags where
    // the retagged magnet ring agrees. Computing happens outside the lock;
    // two threads may then compute the same record, which is harmless.
    return shared_full_coverage_radii(AirgapLocator(collect_airgap_triangle_records(m)), m.info.total_span_deg);
}

std::shared_ptr<const FullCoverageRadii> shared_full_coverage_radii(const AirgapLocator& locator, double span) {
    const std::vector<AirgapTriangleRecord>& records = locator.records();
    // Held weakly, as the locator grids are (a record keeps its grid's
    // records alive), with the latest one held until another takes its place.
    static std::mutex mutex;
    static std::vector<std::weak_ptr<const FullCoverageRadii>> recent;
    static std::shared_ptr<const FullCoverageRadii> latest;
    constexpr size_t kRecent = 4;
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::erase_if(recent, [](const std::weak_ptr<const FullCoverageRadii>& w) { return w.expired(); });
        for (size_t i = 0; i < recent.size(); ++i) {
            auto hit = recent[i].lock();
            if (hit && hit->computed_from(records, span)) {
                recent.erase(recent.begin() + static_cast<std::ptrdiff_t>(i));
                recent.push_back(hit);
                latest = hit;
                return hit;
            }
        }
    }
    auto made = std::make_shared<const FullCoverageRadii>(FullCoverageRadii::compute(locator, span));
    std::lock_guard<std::mutex> lock(mutex);
    if (recent.size() >= kRecent) recent.erase(recent.begin());
    recent.push_back(made);
    latest = made;
    return made;
}

std::vector<double> full_coverage_airgap_radii(const mesh::TriMesh& m) {
    return shared_full_coverage_radii(m)->radii();
}

namespace {
std::optional<double> airgap_mid_radius_of(const AirgapGeometry& g);
}  // namespace

const AirgapLocator& AirgapGeometry::locator() const {
    if (!locator_) locator_ = std::make_unique<const AirgapLocator>(collect_airgap_triangle_records(mesh_));
    return *locator_;
}

const std::vector<double>& AirgapGeometry::full_coverage_radii() const {
    if (!full_coverage_) full_coverage_ = shared_full_coverage_radii(locator(), mesh_.info.total_span_deg);
    return full_coverage_->radii();
}

double AirgapGeometry::outer_chord_radius(double outer) const {
    const std::lock_guard<std::mutex> hold(outer_chord_lock_);
    // Bitwise: the result is a function of exactly this value.
    if (outer_chord_ && std::memcmp(&outer_chord_->first, &outer, sizeof outer) == 0) return outer_chord_->second;
    double inset = outer;
    for (const auto& rec : records()) {
        const auto& v = rec.vertices;
        const size_t e[3][2] = {{0, 1}, {1, 2}, {2, 0}};
        for (const auto& ed : e) {
            const Vec2& p = v[ed[0]];
            const Vec2& q = v[ed[1]];
            if (std::fabs(radius_of(p) - outer) <= 1e-8 * outer && std::fabs(radius_of(q) - outer) <= 1e-8 * outer) {
                inset = std::min(inset, radius_of({0.5 * (p[0] + q[0]), 0.5 * (p[1] + q[1])}));
            }
        }
    }
    outer_chord_ = std::pair{outer, inset};
    return inset;
}

std::optional<double> AirgapGeometry::mid_radius() const {
    if (!mid_radius_) mid_radius_ = airgap_mid_radius_of(*this);
    return *mid_radius_;
}

std::optional<double> airgap_mid_radius(const mesh::TriMesh& m) { return AirgapGeometry(m).mid_radius(); }

namespace {

std::optional<double> airgap_mid_radius_of(const AirgapGeometry& g) {
    const mesh::TriMesh& m = g.mesh();
    if (auto band = airgap_band_radii(m.info)) return 0.5 * (band->inner + band->outer);

    // Interface edges: an edge shared by an air-gap triangle and another one
    // lies on the rotor side when the air-gap centroid is further out.
    struct KeyHash {
        size_t operator()(const std::pair<uint64_t, uint64_t>& k) const {
            return std::hash<uint64_t>()(k.first * 0x9E3779B97F4A7C15ULL ^ k.second);
        }
    };
    std::unordered_map<std::pair<uint64_t, uint64_t>, size_t, KeyHash> first_owner;
    double inner_max = 0.0;
    double outer_min = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < m.triangles.size(); ++i) {
        const auto& t = m.triangles[i];
        if (!nodes_in_range(m, t)) continue;
        const uint64_t e[3][2] = {{t[0], t[1]}, {t[1], t[2]}, {t[2], t[0]}};
        for (const auto& ed : e) {
            const auto key = std::make_pair(std::min(ed[0], ed[1]), std::max(ed[0], ed[1]));
            auto it = first_owner.find(key);
            if (it == first_owner.end()) {
                first_owner.emplace(key, i);
                continue;
            }
            const size_t other = it->second;
            first_owner.erase(it);
            const bool air_i = is_region(m, i, Region::Airgap);
            const bool air_o = is_region(m, other, Region::Airgap);
            if (air_i == air_o) continue;
            const size_t ta = air_i ? i : other;
            const size_t to = air_i ? other : i;
            const double c_air = centroid_radius(m, m.triangles[ta]);
            const double c_other = centroid_radius(m, m.triangles[to]);
            const Vec2& p = m.nodes[ed[0]];
            const Vec2& q = m.nodes[ed[1]];
            const double h = radius_of({0.5 * (p[0] + q[0]), 0.5 * (p[1] + q[1])});
            if (c_air > c_other) inner_max = std::max(inner_max, h);
            else outer_min = std::min(outer_min, h);
        }
    }
    if (std::isfinite(outer_min) && outer_min > inner_max) return 0.5 * (inner_max + outer_min);

    const auto& full = g.full_coverage_radii();
    if (!full.empty()) return 0.5 * (full.front() + full.back());

    double rmin = std::numeric_limits<double>::infinity();
    double rmax = -std::numeric_limits<double>::infinity();
    for (const auto& rec : g.records()) {
        for (const Vec2& v : rec.vertices) {
            const double r = radius_of(v);
            rmin = std::min(rmin, r);
            rmax = std::max(rmax, r);
        }
    }
    if (std::isfinite(rmin) && rmin < rmax) return 0.5 * (rmin + rmax);
    return std::nullopt;
}

}  // namespace

std::optional<double> sample_az_on_airgap(const std::vector<AirgapTriangleRecord>& records,
                                          const std::vector<double>& az, double x, double y) {
    for (const auto& r : records) {
        const auto w = locate_in_record(r, x, y);
        if (!w) continue;
        if (r.nodes[0] >= az.size() || r.nodes[1] >= az.size() || r.nodes[2] >= az.size()) return std::nullopt;
        return w->l0 * az[r.nodes[0]] + w->l1 * az[r.nodes[1]] + w->l2 * az[r.nodes[2]];
    }
    return std::nullopt;
}

std::optional<double> sample_az_on_airgap(const AirgapLocator& locator, const std::vector<double>& az, double x,
                                          double y) {
    const auto h = locator.locate(x, y);
    if (!h) return std::nullopt;
    const auto& n = h->record->nodes;
    if (n[0] >= az.size() || n[1] >= az.size() || n[2] >= az.size()) return std::nullopt;
    return h->weights.l0 * az[n[0]] + h->weights.l1 * az[n[1]] + h->weights.l2 * az[n[2]];
}

double choose_az_contour_radial_step(const mesh::TriMesh& m, double r) {
    return choose_az_contour_radial_step(AirgapGeometry(m), r);
}

double choose_az_contour_radial_step(const AirgapGeometry& g, double r) {
    const auto band = airgap_band_radii(g.mesh().info);
    double inner = band ? band->inner : 0.0;
    double outer = band ? band->outer : 0.0;
    if (!band || !(r > inner && r < outer)) {
        const auto& full = g.full_coverage_radii();
        if (!full.empty()) {
            inner = full.front();
            outer = full.back();
        }
    }
    // Chords of the outer air-gap boundary cut inside the circle of radius outer.
    const double outer_eff = g.outer_chord_radius(outer);
    const double h = std::min(r - inner, outer_eff - r);
    return h > 1e-9 ? 0.999999 * h : 1e-4;
}

namespace {

// One air-gap triangle of a node's patch as seen from that node. The patch of
// a sector-edge node continues across the periodic edge in its partner's
// triangles, turned by (c, s) onto this side, their B also negated when the
// sector is anti-periodic.
struct PatchTriangle {
    size_t triangle = 0;
    double c = 1.0;
    double s = 0.0;
    double sign = 1.0;
};

double corner_angle(const mesh::Point& p, const mesh::Point& q, const mesh::Point& r) {
    const double ux = q[0] - p[0], uy = q[1] - p[1];
    const double vx = r[0] - p[0], vy = r[1] - p[1];
    return std::atan2(std::fabs(ux * vy - uy * vx), ux * vx + uy * vy);
}

// Solves the 3x3 system a x = b by Gaussian elimination with partial
// pivoting; false when a pivot falls below `tiny`.
bool solve3(std::array<std::array<double, 4>, 3> a, double tiny, std::array<double, 3>& x) {
    for (size_t col = 0; col < 3; ++col) {
        size_t piv = col;
        for (size_t r = col + 1; r < 3; ++r)
            if (std::fabs(a[r][col]) > std::fabs(a[piv][col])) piv = r;
        if (!(std::fabs(a[piv][col]) > tiny)) return false;
        std::swap(a[col], a[piv]);
        for (size_t r = col + 1; r < 3; ++r) {
            const double f = a[r][col] / a[col][col];
            for (size_t k = col; k < 4; ++k) a[r][k] -= f * a[col][k];
        }
    }
    for (size_t r = 3; r-- > 0;) {
        double v = a[r][3];
        for (size_t k = r + 1; k < 3; ++k) v -= a[r][k] * x[k];
        x[r] = v / a[r][r];
    }
    return true;
}

// The air-gap triangles around each node, node n's in
// own[start[n] .. start[n + 1]), with their areas and centroids and the sum
// of their corner angles at each node (2 pi where the gap closes around it).
struct AirgapPatches {
    std::vector<double> area;
    std::vector<mesh::Point> centroid;
    std::vector<size_t> start;
    std::vector<size_t> own;
    std::vector<double> corner;
};

AirgapPatches collect_airgap_patches(const mesh::TriMesh& m, const std::vector<ElementField>& ef) {
    const size_t nn = m.nodes.size();
    const size_t nt = std::min({m.triangles.size(), ef.size(), m.regions.size()});
    std::vector<char> used(nt, 0);
    AirgapPatches ap;
    ap.area.assign(nt, 0.0);
    ap.centroid.assign(nt, mesh::Point{0.0, 0.0});
    // Each triangle's area, centroid and corner angles are its own, so they
    // are found in parallel; the sums over a node's triangles below stay in
    // triangle order.
    std::vector<std::array<double, 3>> corners(nt);
    common::for_blocks(nt, 2048, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) {
            const auto& t = m.triangles[i];
            if (m.regions[i] != mesh::Region::Airgap || !assembly::nodes_in_range(m, t)) continue;
            const auto& a = m.nodes[t[0]];
            const auto& b = m.nodes[t[1]];
            const auto& c = m.nodes[t[2]];
            ap.area[i] = 0.5 * std::fabs(assembly::twice_signed_area(a, b, c));
            if (ap.area[i] < 1e-15) continue;
            used[i] = 1;
            ap.centroid[i] = mesh::triangle_centroid(a, b, c);
            for (size_t k = 0; k < 3; ++k)
                corners[i][k] = corner_angle(m.nodes[t[k]], m.nodes[t[(k + 1) % 3]], m.nodes[t[(k + 2) % 3]]);
        }
    });
    ap.start.assign(nn + 1, 0);
    for (size_t i = 0; i < nt; ++i)
        if (used[i])
            for (uint64_t n : m.triangles[i]) ++ap.start[n + 1];
    for (size_t n = 0; n < nn; ++n) ap.start[n + 1] += ap.start[n];
    ap.own.resize(ap.start.back());
    ap.corner.assign(nn, 0.0);
    std::vector<size_t> fill(ap.start.begin(), ap.start.end() - 1);
    for (size_t i = 0; i < nt; ++i) {
        if (!used[i]) continue;
        const auto& t = m.triangles[i];
        for (size_t k = 0; k < 3; ++k) {
            ap.own[fill[t[k]]++] = i;
            ap.corner[t[k]] += corners[i][k];
        }
    }
    return ap;
}

constexpr uint64_t kNoPartner = std::numeric_limits<uint64_t>::max();

// Sector-edge partners, coupled as the solve couples them; the first
// pairing of a node wins.
std::vector<uint64_t> sector_edge_partners(const mesh::TriMesh& m) {
    const size_t nn = m.nodes.size();
    std::vector<uint64_t> partner(nn, kNoPartner);
    for (const auto& pr : m.sector_edge_pairs) {
        const uint64_t a = pr[0], b = pr[1];
        if (a >= nn || b >= nn || a == b || partner[a] != kNoPartner || partner[b] != kNoPartner) continue;
        partner[a] = b;
        partner[b] = a;
    }
    return partner;
}

// B of a patch triangle in its node's frame.
NodalB patch_b(const std::vector<ElementField>& ef, const PatchTriangle& e) {
    const double bx = ef[e.triangle][0], by = ef[e.triangle][1];
    return {e.sign * (e.c * bx - e.s * by), e.sign * (e.s * bx + e.c * by)};
}

// Centroid of a patch triangle in its node's frame.
mesh::Point patch_centroid(const AirgapPatches& ap, const PatchTriangle& e) {
    const auto& g = ap.centroid[e.triangle];
    return {e.c * g[0] - e.s * g[1], e.s * g[0] + e.c * g[1]};
}

// The least-squares plane through the patch's element B at the centroids,
// taken at the node p0; nothing when the centroids do not fix a plane.
std::optional<NodalB> plane_fit_b_at_node(const AirgapPatches& ap, const std::vector<ElementField>& ef,
                                          const std::vector<PatchTriangle>& patch, const mesh::Point& p0) {
    double h = 0.0;
    for (const auto& e : patch) {
        const auto g = patch_centroid(ap, e);
        h = std::max(h, std::hypot(g[0] - p0[0], g[1] - p0[1]));
    }
    std::array<std::array<double, 4>, 3> ax{}, ay{};
    for (const auto& e : patch) {
        const auto g = patch_centroid(ap, e);
        const std::array<double, 3> v{1.0, (g[0] - p0[0]) / h, (g[1] - p0[1]) / h};
        const NodalB b = patch_b(ef, e);
        for (size_t r = 0; r < 3; ++r) {
            for (size_t k = 0; k < 3; ++k) ax[r][k] += v[r] * v[k];
            ax[r][3] += v[r] * b[0];
            ay[r][3] += v[r] * b[1];
        }
    }
    for (size_t r = 0; r < 3; ++r)
        for (size_t k = 0; k < 3; ++k) ay[r][k] = ax[r][k];
    // Centroid offsets scaled to at most 1: a pivot this small means
    // the centroids (nearly) lie on a line, and the plane is not fixed.
    const double tiny = 1e-6 * static_cast<double>(patch.size());
    std::array<double, 3> cx{}, cy{};
    if (h > 0.0 && solve3(ax, tiny, cx) && solve3(ay, tiny, cy)) return NodalB{cx[0], cy[0]};
    return std::nullopt;
}

// The area-weighted mean of the patch's element B.
NodalB area_weighted_mean_b(const AirgapPatches& ap, const std::vector<ElementField>& ef,
                            const std::vector<PatchTriangle>& patch) {
    double sx = 0.0, sy = 0.0, sa = 0.0;
    for (const auto& e : patch) {
        const NodalB b = patch_b(ef, e);
        sx += b[0] * ap.area[e.triangle];
        sy += b[1] * ap.area[e.triangle];
        sa += ap.area[e.triangle];
    }
    return {sx / sa, sy / sa};
}

}  // namespace

std::vector<NodalB> contour_nodal_b_field(const mesh::TriMesh& m, const std::vector<ElementField>& ef) {
    const size_t nn = m.nodes.size();
    const AirgapPatches ap = collect_airgap_patches(m, ef);
    const std::vector<uint64_t> partner = sector_edge_partners(m);
    // An odd count of pole pitches flips the field across the sector.
    const double pair_sign = m.info.n_pole_pitches % 2 == 1 ? -1.0 : 1.0;

    std::vector<NodalB> out(nn, NodalB{0.0, 0.0});
    // Each node's B comes from its own patch: the blocks only share the work.
    common::for_blocks(nn, 2048, [&](size_t lo, size_t hi) {
        std::vector<PatchTriangle> patch;
        for (size_t n = lo; n < hi; ++n) {
            patch.clear();
            for (size_t k = ap.start[n]; k < ap.start[n + 1]; ++k) patch.push_back({ap.own[k], 1.0, 0.0, 1.0});
            double closure = ap.corner[n];
            const uint64_t q = partner[n];
            if (q != kNoPartner && ap.start[q + 1] > ap.start[q]) {
                // The rotation that takes the partner onto this node.
                const auto& p0 = m.nodes[n];
                const auto& p1 = m.nodes[q];
                const double phi = std::atan2(p1[0] * p0[1] - p1[1] * p0[0], p1[0] * p0[0] + p1[1] * p0[1]);
                for (size_t k = ap.start[q]; k < ap.start[q + 1]; ++k)
                    patch.push_back({ap.own[k], std::cos(phi), std::sin(phi), pair_sign});
                closure += ap.corner[q];
            }
            if (patch.empty()) continue;

            // Where the air gap closes around the node, the least-squares plane
            // through the patch's element B at the centroids, taken at the node:
            // exact for a linear field, whereas the area-weighted mean gives the
            // field at the patch's area centroid, which on a graded gap mesh lies
            // towards the larger triangles (towards the bore or the magnets,
            // where B_t rises steeply near the tooth tips). On the gap's edges
            // (bore, magnet surface, slot-opening walls) the patch is one-sided
            // and the plane would extrapolate a singular corner field: there the
            // area-weighted mean.
            const bool closed = std::fabs(closure - numeric::kTwoPi) < 1e-6 && patch.size() >= 4;
            if (closed) {
                if (const auto b = plane_fit_b_at_node(ap, ef, patch, m.nodes[n])) {
                    out[n] = *b;
                    continue;
                }
            }
            out[n] = area_weighted_mean_b(ap, ef, patch);
        }
    });
    return out;
}

}  // namespace strovane::postprocess
