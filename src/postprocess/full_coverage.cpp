#include "postprocess/full_coverage.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <utility>

#include "common/numeric.hpp"
#include "common/parallel.hpp"

namespace strovane::postprocess {

namespace {

using Vec2 = std::array<double, 2>;

double radius_of(const Vec2& p) { return std::sqrt(p[0] * p[0] + p[1] * p[1]); }

}  // namespace

namespace {

constexpr int kCoverageAngles = 180;

// Sorted distinct (1e-9 apart) vertex radii of the records, in record order
// of their vertices before the sort, as the mid radii are formed from them.
std::vector<double> distinct_vertex_radii(const std::vector<AirgapTriangleRecord>& records) {
    if (records.empty()) return {};
    // How often a value comes before the sort does not change what is kept
    // (a repeat is within 1e-9 of the last kept value, or of the one that
    // dropped it), so on the pool each fixed block of records gives its
    // vertex radii once each, sorted; with a non-finite radius (whose place
    // in the sort is not fixed) the single pass below instead.
    constexpr size_t kBlock = 8192;
    if (common::more_than_one_thread_can_help() && records.size() > kBlock) {
        const size_t nb = (records.size() + kBlock - 1) / kBlock;
        const auto block_end = [&](size_t b) { return std::min(records.size(), (b + 1) * kBlock); };
        // Each node's radius once, as below: a vertex goes in when it is the
        // first (in record order) to name its node, or its coordinates differ
        // from that first one's (same coordinates, same radius). Where node
        // numbers run far past the vertices, every vertex.
        std::vector<uint64_t> block_top(nb, 0);
        common::for_blocks(nb, 1, [&](size_t b0, size_t b1) {
            for (size_t b = b0; b < b1; ++b)
                for (size_t i = b * kBlock; i < block_end(b); ++i)
                    block_top[b] =
                        std::max({block_top[b], records[i].nodes[0], records[i].nodes[1], records[i].nodes[2]});
        });
        const uint64_t top = *std::max_element(block_top.begin(), block_top.end());
        const bool by_node = top < 8 * 3 * records.size();
        constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
        std::vector<std::atomic<uint64_t>> first(by_node ? top + 1 : 0);
        if (by_node) {
            common::for_blocks(first.size(), 1 << 16, [&](size_t lo, size_t hi) {
                for (size_t v = lo; v < hi; ++v) first[v].store(kNone, std::memory_order_relaxed);
            });
            common::for_blocks(nb, 1, [&](size_t b0, size_t b1) {
                for (size_t i = b0 * kBlock; i < block_end(b1 - 1); ++i)
                    for (size_t k = 0; k < 3; ++k) {
                        std::atomic<uint64_t>& f = first[records[i].nodes[k]];
                        const uint64_t at = 3 * i + k;
                        uint64_t cur = f.load(std::memory_order_relaxed);
                        while (at < cur && !f.compare_exchange_weak(cur, at, std::memory_order_relaxed)) {}
                    }
            });
        }
        const auto goes_in = [&](size_t i, size_t k) {
            if (!by_node) return true;
            const uint64_t at = first[records[i].nodes[k]].load(std::memory_order_relaxed);
            if (at == 3 * i + k) return true;
            return std::memcmp(&records[at / 3].vertices[at % 3], &records[i].vertices[k], sizeof(Vec2)) != 0;
        };
        std::vector<std::vector<double>> part(nb);
        std::vector<char> finite(nb, 1);
        common::for_blocks(nb, 1, [&](size_t b0, size_t b1) {
            for (size_t b = b0; b < b1; ++b) {
                std::vector<double>& p = part[b];
                for (size_t i = b * kBlock; i < block_end(b); ++i)
                    for (size_t k = 0; k < 3; ++k)
                        if (goes_in(i, k)) p.push_back(radius_of(records[i].vertices[k]));
                for (const double r : p) finite[b] = finite[b] && std::isfinite(r);
                std::sort(p.begin(), p.end());
                p.erase(std::unique(p.begin(), p.end()), p.end());
            }
        });
        if (std::all_of(finite.begin(), finite.end(), [](char f) { return f != 0; })) {
            size_t total = 0;
            for (const auto& p : part) total += p.size();
            std::vector<double> radii;
            radii.reserve(total);
            for (const auto& p : part) radii.insert(radii.end(), p.begin(), p.end());
            common::sort_total(radii.begin(), radii.end());
            std::vector<double> kept;
            kept.reserve(radii.size());
            for (double r : radii) {
                if (kept.empty() || !(std::fabs(r - kept.back()) < 1e-9)) kept.push_back(r);
            }
            return kept;
        }
    }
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
    kept.reserve(radii.size());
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
// points are located, never a verdict. Ray k's records are
// index[start[k] .. start[k + 1]), in record order.
struct RayCandidates {
    std::vector<size_t> start = std::vector<size_t>(kCoverageAngles + 1, 0);
    std::vector<uint32_t> index;
    std::span<const uint32_t> of(size_t k) const { return {index.data() + start[k], start[k + 1] - start[k]}; }
};

RayCandidates ray_candidates(const std::vector<AirgapTriangleRecord>& records, const double* cos_t,
                             const double* sin_t) {
    RayCandidates out;
    // Indices past 32 bits: no candidates, every point is located.
    if (records.size() > std::numeric_limits<uint32_t>::max()) return out;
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
            auto& pairs = parts[blk];
            const size_t hi = std::min(records.size(), (blk + 1) * kBlock);
            // From about one pair in eight records (a fine mesh, rays far
            // apart) to a few per record; growth takes the rest.
            pairs.reserve((hi - blk * kBlock) / 4);
            for (size_t i = blk * kBlock; i < hi; ++i) {
                const auto& v = records[i].vertices;
                const double gx = (v[0][0] + v[1][0] + v[2][0]) / 3.0, gy = (v[0][1] + v[1][1] + v[2][1]) / 3.0;
                const double rg = std::hypot(gx, gy);
                double d = 0.0;
                for (const Vec2& p : v) d = std::max(d, std::hypot(p[0] - gx, p[1] - gy));
                auto add = [&](double from, double to) {
                    auto it = std::lower_bound(angle.begin(), angle.end(), from);
                    for (; it != angle.end() && *it <= to; ++it)
                        pairs.emplace_back(rays[static_cast<size_t>(it - angle.begin())].second,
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
    for (const auto& part : parts)
        for (const auto& pair : part) ++out.start[static_cast<size_t>(pair.first) + 1];
    for (size_t k = 0; k < static_cast<size_t>(kCoverageAngles); ++k) out.start[k + 1] += out.start[k];
    out.index.resize(out.start.back());
    std::vector<size_t> at(out.start.begin(), out.start.end() - 1);
    for (const auto& part : parts)
        for (const auto& [k, i] : part) out.index[at[static_cast<size_t>(k)]++] = i;
    return out;
}

// Appends to `gaps` the index ranges [first, second) of the mid radii on the
// ray (c, s) that its records' certain intervals leave out, ascending;
// `spans` is scratch.
void ray_gaps(const std::vector<AirgapTriangleRecord>& records, std::span<const uint32_t> candidates,
              const std::vector<double>& mids, double c, double s, std::vector<std::pair<double, double>>& spans,
              std::vector<std::pair<size_t, size_t>>& gaps) {
    spans.clear();
    for (uint32_t i : candidates) {
        double a = 0.0, b = 0.0;
        if (certain_ray_interval(records[i], c, s, a, b)) spans.emplace_back(a, b);
    }
    std::sort(spans.begin(), spans.end());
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
}

// The gaps of chunk c's rays in one list: ray c kRayChunk + j's are
// ranges[at[j] .. at[j + 1]).
constexpr size_t kRayChunk = 15;
static_assert(kCoverageAngles % kRayChunk == 0);
struct RayChunkGaps {
    std::vector<std::pair<size_t, size_t>> ranges;
    std::array<size_t, kRayChunk + 1> at{};
    std::span<const std::pair<size_t, size_t>> of(size_t j) const { return {ranges.data() + at[j], at[j + 1] - at[j]}; }
};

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
    const RayCandidates candidates = ray_candidates(records, cos_t, sin_t);
    std::vector<RayChunkGaps> gaps(kCoverageAngles / kRayChunk);
    common::for_blocks(gaps.size(), 1, [&](size_t c0, size_t c1) {
        std::vector<std::pair<double, double>> spans;
        size_t most = 0;
        for (size_t k = c0 * kRayChunk; k < c1 * kRayChunk; ++k) most = std::max(most, candidates.of(k).size());
        spans.reserve(most);
        for (size_t c = c0; c < c1; ++c) {
            RayChunkGaps& g = gaps[c];
            g.ranges.reserve(4 * kRayChunk);  // a ray has a gap or two (below and above the air gap's records)
            for (size_t j = 0; j < kRayChunk; ++j) {
                const size_t k = c * kRayChunk + j;
                ray_gaps(records, candidates.of(k), mids, cos_t[k], sin_t[k], spans, g.ranges);
                g.at[j + 1] = g.ranges.size();
            }
        }
    });
    std::vector<char> covered(mids.size(), 1);
    constexpr size_t kBlock = 4096;
    const size_t nb = (mids.size() + kBlock - 1) / kBlock;
    common::for_blocks(nb, 1, [&](size_t b0, size_t b1) {
        for (size_t blk = b0; blk < b1; ++blk) {
            const size_t lo = blk * kBlock, hi = std::min(mids.size(), lo + kBlock);
            for (size_t k = 0; k < static_cast<size_t>(kCoverageAngles); ++k) {
                const auto g = gaps[k / kRayChunk].of(k % kRayChunk);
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
    out.radii_.reserve(static_cast<size_t>(std::count(covered.begin(), covered.end(), char{1})));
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

namespace {
// Held weakly, as the locator grids are (a record keeps its grid's records
// alive), with the latest one held until another takes its place.
struct CoverageMemo {
    std::mutex mutex;
    std::vector<std::weak_ptr<const FullCoverageRadii>> recent;
    std::shared_ptr<const FullCoverageRadii> latest;
};

CoverageMemo& coverage_memo() {
    static CoverageMemo memo;
    return memo;
}
}  // namespace

void release_latest_full_coverage_radii() {
    std::shared_ptr<const FullCoverageRadii> gone;
    CoverageMemo& memo = coverage_memo();
    std::lock_guard<std::mutex> lock(memo.mutex);
    gone.swap(memo.latest);
}

std::shared_ptr<const FullCoverageRadii> shared_full_coverage_radii(const AirgapLocator& locator, double span) {
    const std::vector<AirgapTriangleRecord>& records = locator.records();
    std::mutex& mutex = coverage_memo().mutex;
    std::vector<std::weak_ptr<const FullCoverageRadii>>& recent = coverage_memo().recent;
    std::shared_ptr<const FullCoverageRadii>& latest = coverage_memo().latest;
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

}  // namespace strovane::postprocess
