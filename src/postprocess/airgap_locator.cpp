#include "postprocess/airgap_locator.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <utility>

#include "assembly/element_field.hpp"
#include "common/numeric.hpp"
#include "common/parallel.hpp"
#include "postprocess/prefaulted.hpp"

namespace strovane::postprocess {

namespace {

using mesh::Region;
using Vec2 = std::array<double, 2>;
using assembly::nodes_in_range;

bool is_region(const mesh::TriMesh& m, size_t i, Region r) { return i < m.regions.size() && m.regions[i] == r; }

}  // namespace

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
    std::vector<AirgapTriangleRecord> out;
    resize_prefaulted(out, at[nb]);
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
    // 32-bit: 4 bytes a cell and a listing; a list too long for them is
    // searched whole (scan_all_).
    std::vector<uint32_t> offsets_;
    std::vector<uint32_t> entries_;
    bool scan_all_ = false;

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
    double width = 1.0, height = 1.0;
    if (finite > 0) {
        width = hi_x - lo_x;
        height = hi_y - lo_y;
        if (!(std::isfinite(width) && width > 0.0)) width = 1.0;
        if (!(std::isfinite(height) && height > 0.0)) height = 1.0;
        // Cells about as large as a mean box.
        const double n = static_cast<double>(finite);
        const double mean_w = sum_w / n, mean_h = sum_h / n;
        double cx = (std::isfinite(mean_w) && mean_w > 0.0) ? std::ceil(width / mean_w) : 1.0;
        double cy = (std::isfinite(mean_h) && mean_h > 0.0) ? std::ceil(height / mean_h) : 1.0;
        cx = std::clamp(std::isfinite(cx) ? cx : 1.0, 1.0, 65536.0);
        cy = std::clamp(std::isfinite(cy) ? cy : 1.0, 1.0, 65536.0);
        // At most 8 cells a record: the grid's memory stays linear in the
        // records, and a cell keeps listing a bounded number of them at any
        // mesh size (a fixed cap on the cells would let that number, and
        // with it the cost of a query, grow with the mesh).
        const double max_cells = std::max(8.0 * n, 1024.0);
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
    // A record is listed in the cells of its widened box: the bounds are the
    // exact expressions of the box test, so the cell range holds every point
    // that passes it.
    // The listings in all: boxes far larger than the mean (or a grid of a
    // few records) coarsen the grid until they are at most 16 a record.
    constexpr uint64_t kIndexable = std::numeric_limits<uint32_t>::max();
    // Fixed blocks of records, for the counts and the fill below.
    constexpr size_t kBlock = 8192;
    const size_t blocks = (records_.size() + kBlock - 1) / kBlock;
    const auto block_end = [&](size_t b) { return std::min(records_.size(), (b + 1) * kBlock); };
    const auto listings = [&] {
        std::vector<uint64_t> part(blocks, 0);
        common::for_blocks(blocks, 1, [&](size_t b0, size_t b1) {
            for (size_t b = b0; b < b1; ++b)
                for (size_t k = b * kBlock; k < block_end(b); ++k) {
                    const auto& r = records_[k];
                    const uint64_t wide = cell_x(r.max_x + 1e-9) - cell_x(r.min_x - 1e-9) + 1;
                    const uint64_t high = cell_y(r.max_y + 1e-9) - cell_y(r.min_y - 1e-9) + 1;
                    part[b] += wide * high;
                }
        });
        uint64_t total = 0;
        for (const uint64_t p : part) total += p;
        return total;
    };
    uint64_t total = listings();
    while (total > 16 * uint64_t{records_.size()} + 1024 && (nx_ > 1 || ny_ > 1)) {
        nx_ = std::max<size_t>(1, nx_ / 2);
        ny_ = std::max<size_t>(1, ny_ / 2);
        wx_ = width / static_cast<double>(nx_);
        hy_ = height / static_cast<double>(ny_);
        total = listings();
    }
    if (records_.size() >= kIndexable || total >= kIndexable) {
        scan_all_ = true;
        return;
    }
    if (!common::more_than_one_thread_can_help()) {
        // Counts, their running sums as each cell's end, then the records
        // from the last to the first, each cell's end stepping back to its
        // start.
        const auto for_cells = [&](const AirgapTriangleRecord& r, auto&& visit) {
            const size_t ix0 = cell_x(r.min_x - 1e-9), ix1 = cell_x(r.max_x + 1e-9);
            const size_t iy0 = cell_y(r.min_y - 1e-9), iy1 = cell_y(r.max_y + 1e-9);
            for (size_t iy = iy0; iy <= iy1; ++iy)
                for (size_t ix = ix0; ix <= ix1; ++ix) visit(iy * nx_ + ix);
        };
        offsets_.assign(nx_ * ny_ + 1, 0);
        for (const auto& r : records_) for_cells(r, [&](size_t c) { ++offsets_[c]; });
        for (size_t c = 1; c <= nx_ * ny_; ++c) offsets_[c] += offsets_[c - 1];
        entries_.resize(offsets_[nx_ * ny_]);
        for (size_t k = records_.size(); k-- > 0;)
            for_cells(records_[k], [&](size_t c) { entries_[--offsets_[c]] = static_cast<uint32_t>(k); });
        return;
    }
    // On the pool, stripes of grid rows, each with its own range of cells: the records of
    // each block that reach a stripe are listed per (block, stripe) in record
    // order; then each stripe counts its cells' listings and, after the
    // stripes' starts are summed, fills them from the last record to the
    // first, each cell's end stepping back to its start. Every cell lists its
    // records in ascending order, whatever the pool.
    const size_t stripes = std::min<size_t>(ny_, 64);
    const auto stripe_rows = [&](size_t st) {
        return std::pair<size_t, size_t>{st * ny_ / stripes, (st + 1) * ny_ / stripes};
    };
    const auto stripe_of_row = [&](size_t row) {
        size_t st = std::min(stripes - 1, row * stripes / ny_);
        while (st > 0 && stripe_rows(st).first > row) --st;
        while (stripe_rows(st).second <= row) ++st;
        return st;
    };
    // A record's cell range, kept with it so that the stripes read their
    // lists in order instead of the records all over again.
    struct Reach {
        uint32_t k, ix0, ix1, iy0, iy1;
    };
    // Block b's list for stripe st is reach[b][at[b][st] .. at[b][st + 1]),
    // counted first and then filled, one allocation a block.
    std::vector<std::vector<Reach>> reach(blocks);
    std::vector<std::vector<uint32_t>> at(blocks);
    common::for_blocks(blocks, 1, [&](size_t b0, size_t b1) {
        for (size_t b = b0; b < b1; ++b) {
            std::vector<uint32_t>& start = at[b];
            start.assign(stripes + 1, 0);
            for (size_t k = b * kBlock; k < block_end(b); ++k) {
                const auto& r = records_[k];
                const size_t s1 = stripe_of_row(cell_y(r.max_y + 1e-9));
                for (size_t st = stripe_of_row(cell_y(r.min_y - 1e-9)); st <= s1; ++st) ++start[st + 1];
            }
            for (size_t st = 0; st < stripes; ++st) start[st + 1] += start[st];
            std::vector<uint32_t> fill(start.begin(), start.end() - 1);
            reach[b].resize(start[stripes]);
            for (size_t k = b * kBlock; k < block_end(b); ++k) {
                const auto& r = records_[k];
                const Reach e{static_cast<uint32_t>(k), static_cast<uint32_t>(cell_x(r.min_x - 1e-9)),
                              static_cast<uint32_t>(cell_x(r.max_x + 1e-9)),
                              static_cast<uint32_t>(cell_y(r.min_y - 1e-9)),
                              static_cast<uint32_t>(cell_y(r.max_y + 1e-9))};
                for (size_t st = stripe_of_row(e.iy0); st <= stripe_of_row(e.iy1); ++st) reach[b][fill[st]++] = e;
            }
        }
    });
    const auto reach_of = [&](size_t b, size_t st) {
        return std::span<const Reach>(reach[b].data() + at[b][st], at[b][st + 1] - at[b][st]);
    };
    // Visits the cells of a record's widened box within the rows [row0, row1).
    const auto for_cells_in = [&](const Reach& e, size_t row0, size_t row1, auto&& visit) {
        const size_t iy0 = std::max<size_t>(row0, e.iy0), iy1 = std::min<size_t>(row1 - 1, e.iy1);
        for (size_t iy = iy0; iy <= iy1; ++iy)
            for (size_t ix = e.ix0; ix <= e.ix1; ++ix) visit(iy * nx_ + ix);
    };
    resize_prefaulted(offsets_, nx_ * ny_ + 1);
    std::vector<uint64_t> stripe_total(stripes, 0);
    common::for_blocks(stripes, 1, [&](size_t s0, size_t s1) {
        for (size_t st = s0; st < s1; ++st) {
            const auto [row0, row1] = stripe_rows(st);
            for (size_t b = 0; b < blocks; ++b)
                for (const Reach& e : reach_of(b, st)) for_cells_in(e, row0, row1, [&](size_t c) { ++offsets_[c]; });
            uint64_t sum = 0;
            for (size_t c = row0 * nx_; c < row1 * nx_; ++c) sum += offsets_[c];
            stripe_total[st] = sum;
        }
    });
    uint64_t total_listed = 0;
    std::vector<uint64_t> stripe_start(stripes, 0);
    for (size_t st = 0; st < stripes; ++st) {
        stripe_start[st] = total_listed;
        total_listed += stripe_total[st];
    }
    resize_prefaulted(entries_, total_listed);
    offsets_[nx_ * ny_] = static_cast<uint32_t>(total_listed);
    common::for_blocks(stripes, 1, [&](size_t s0, size_t s1) {
        for (size_t st = s0; st < s1; ++st) {
            const auto [row0, row1] = stripe_rows(st);
            // Each cell's end, then the fill steps it back to the cell's start.
            uint64_t end = stripe_start[st];
            for (size_t c = row0 * nx_; c < row1 * nx_; ++c) {
                end += offsets_[c];
                offsets_[c] = static_cast<uint32_t>(end);
            }
            for (size_t b = blocks; b-- > 0;) {
                const std::span<const Reach> list = reach_of(b, st);
                for (auto it = list.rbegin(); it != list.rend(); ++it)
                    for_cells_in(*it, row0, row1, [&](size_t c) { entries_[--offsets_[c]] = it->k; });
            }
        }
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
    if (g.scan_all_) {
        for (const AirgapTriangleRecord& r : g.records_)
            if (auto w = locate_in_record(r, x, y)) return Hit{&r, *w};
        return std::nullopt;
    }
    const size_t c = g.cell_y(y) * g.nx_ + g.cell_x(x);
    for (size_t i = g.offsets_[c]; i < g.offsets_[c + 1]; ++i) {
        const AirgapTriangleRecord& r = g.records_[g.entries_[i]];
        if (auto w = locate_in_record(r, x, y)) return Hit{&r, *w};
    }
    return std::nullopt;
}

void AirgapLocator::point_candidates(double x, double y, std::vector<size_t>& out) const {
    const Grid& g = *grid_;
    out.clear();
    if (g.scan_all_) {
        out.resize(g.records_.size());
        for (size_t i = 0; i < out.size(); ++i) out[i] = i;
        return;
    }
    const size_t c = g.cell_y(y) * g.nx_ + g.cell_x(x);
    out.assign(g.entries_.begin() + static_cast<std::ptrdiff_t>(g.offsets_[c]),
               g.entries_.begin() + static_cast<std::ptrdiff_t>(g.offsets_[c + 1]));
}

namespace {

constexpr double kRadialWiden = 4e-6;

// |(x, y)| within a few roundings, far below the widening: the square root
// of the sum of squares, hypot only where the squares would leave the range.
double radius(double x, double y) {
    const double r = std::sqrt(x * x + y * y);
    return r > 1e-140 && r < 1e140 ? r : std::hypot(x, y);
}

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
        d = std::min(d, radius(p[0] + t * dx, p[1] + t * dy));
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
    std::vector<std::array<double, 2>> range;
    resize_prefaulted(range, n);
    common::for_blocks(n, 4096, [&](size_t b0, size_t b1) {
        for (size_t i = b0; i < b1; ++i) {
            const auto& v = records_[i].vertices;
            const double lo = origin_distance(v) * (1.0 - kRadialWiden);
            const double hi = std::max({radius(v[0][0], v[0][1]), radius(v[1][0], v[1][1]), radius(v[2][0], v[2][1])}) *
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
    // Fixed blocks of records, each counting its listings per bucket, then
    // filling them from its own start in every bucket: each bucket lists its
    // records in ascending order whatever the pool. Where the per-block
    // counts would outgrow the listings, one block.
    constexpr size_t kBlock = 16384;
    size_t blocks = (n + kBlock - 1) / kBlock;
    if (blocks * rd.nb > 4 * n) blocks = 1;
    const size_t per = blocks > 0 ? (n + blocks - 1) / blocks : 0;
    std::vector<size_t> at(blocks * rd.nb, 0);
    common::for_blocks(blocks, 1, [&](size_t k0, size_t k1) {
        for (size_t k = k0; k < k1; ++k) {
            size_t* count = at.data() + k * rd.nb;
            for (size_t i = k * per; i < std::min(n, (k + 1) * per); ++i) {
                const auto [b0, b1] = span_of(range[i]);
                for (size_t b = b0; b <= b1; ++b) ++count[b];
            }
        }
    });
    rd.offsets.assign(rd.nb + 1, 0);
    size_t total = 0;
    for (size_t b = 0; b < rd.nb; ++b) {
        rd.offsets[b] = total;
        for (size_t k = 0; k < blocks; ++k) {
            const size_t c = at[k * rd.nb + b];
            at[k * rd.nb + b] = total;
            total += c;
        }
    }
    rd.offsets[rd.nb] = total;
    resize_prefaulted(rd.entries, total);
    common::for_blocks(blocks, 1, [&](size_t k0, size_t k1) {
        for (size_t k = k0; k < k1; ++k) {
            size_t* fill = at.data() + k * rd.nb;
            for (size_t i = k * per; i < std::min(n, (k + 1) * per); ++i) {
                const auto [b0, b1] = span_of(range[i]);
                for (size_t b = b0; b <= b1; ++b) rd.entries[fill[b]++] = static_cast<uint32_t>(i);
            }
        }
    });
}

void AirgapLocator::prepare_circle_candidates() const {
    const Grid& g = *grid_;
    if (g.records_.size() > std::numeric_limits<uint32_t>::max()) return;
    std::call_once(g.radial_once_, [&] { g.build_radial(); });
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

namespace {
// The grids in use, latest last, are held weakly: a grid lives as long as a
// locator or a full-coverage record uses it, and the latest one built or
// found a while longer, for the next solve of the same tags (a sweep
// position's no-load solve after its loaded one). So a sweep keeps no grid of
// a finished position, whatever its position count.
struct GridMemo {
    std::mutex mutex;
    std::vector<std::weak_ptr<const AirgapLocator::Grid>> recent;
    std::shared_ptr<const AirgapLocator::Grid> latest;
};

GridMemo& grid_memo() {
    static GridMemo memo;
    return memo;
}
}  // namespace

void release_latest_airgap_grid() {
    std::shared_ptr<const AirgapLocator::Grid> gone;
    GridMemo& memo = grid_memo();
    std::lock_guard<std::mutex> lock(memo.mutex);
    gone.swap(memo.latest);
}

AirgapLocator::AirgapLocator(std::vector<AirgapTriangleRecord> records) {
    // The record layout has no padding, so equal bytes mean equal records.
    static_assert(sizeof(AirgapTriangleRecord) == 14 * 8);
    std::mutex& mutex = grid_memo().mutex;
    std::vector<std::weak_ptr<const Grid>>& recent = grid_memo().recent;
    std::shared_ptr<const Grid>& latest = grid_memo().latest;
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

}  // namespace strovane::postprocess
