// The grid locator must return exactly what a scan of the whole record list
// returns: the same first record, the same weights, the same sampled values.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <sstream>

#include <oneapi/tbb/task_arena.h>

#include "annulus_fixture.hpp"
#include "common/nesting.hpp"
#include "postprocess/airgap.hpp"
#include "postprocess/full_coverage.hpp"
#include "support/files.hpp"

namespace strovane::postprocess {
namespace {

using strovane::testing::example_mesh_in_metres;

bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

bool same_value(const std::optional<double>& a, const std::optional<double>& b) {
    return a.has_value() == b.has_value() && (!a || same_bits(*a, *b));
}

// What the point-location paths computed before the index: the first record
// in list order whose test passes.
std::optional<size_t> first_hit_by_scan(const std::vector<AirgapTriangleRecord>& recs, double x, double y) {
    for (size_t k = 0; k < recs.size(); ++k)
        if (locate_in_record(recs[k], x, y)) return k;
    return std::nullopt;
}

struct Tally {
    size_t hits = 0;
    size_t misses = 0;
    size_t shared = 0;  // points inside more than one record
};

// Compares one query both ways; the record vectors are equal copies.
void expect_same(const std::vector<AirgapTriangleRecord>& recs, const AirgapLocator& loc, const std::vector<double>& az,
                 double x, double y, Tally& t) {
    const auto scan = first_hit_by_scan(recs, x, y);
    const auto grid = loc.locate(x, y);
    ASSERT_EQ(scan.has_value(), grid.has_value()) << "x=" << x << " y=" << y;
    if (scan) {
        const size_t k = static_cast<size_t>(grid->record - loc.records().data());
        ASSERT_EQ(k, *scan) << "x=" << x << " y=" << y;
        const auto w = *locate_in_record(recs[k], x, y);
        EXPECT_TRUE(same_bits(w.l0, grid->weights.l0) && same_bits(w.l1, grid->weights.l1) &&
                    same_bits(w.l2, grid->weights.l2));
        ++t.hits;
        for (size_t j = k + 1; j < recs.size(); ++j) {
            if (locate_in_record(recs[j], x, y)) {
                ++t.shared;
                break;
            }
        }
    } else {
        ++t.misses;
    }
    EXPECT_TRUE(same_value(sample_az_on_airgap(recs, az, x, y), sample_az_on_airgap(loc, az, x, y)))
        << "x=" << x << " y=" << y;
}

// Vertices, points along every edge, centroids, and vertices moved by about
// the location margin in each direction: the points where neighbouring
// records both pass and list order decides.
void probe_record_geometry(const std::vector<AirgapTriangleRecord>& recs, const AirgapLocator& loc,
                           const std::vector<double>& az, Tally& t) {
    for (const auto& r : recs) {
        const auto& v = r.vertices;
        for (size_t i = 0; i < 3; ++i) {
            const auto& a = v[i];
            const auto& b = v[(i + 1) % 3];
            for (double f : {0.0, 0.25, 0.5, 0.75})
                expect_same(recs, loc, az, a[0] + f * (b[0] - a[0]), a[1] + f * (b[1] - a[1]), t);
            for (double d : {-2e-9, -1e-9, 1e-9, 2e-9}) {
                expect_same(recs, loc, az, a[0] + d, a[1], t);
                expect_same(recs, loc, az, a[0], a[1] + d, t);
            }
        }
        expect_same(recs, loc, az, (v[0][0] + v[1][0] + v[2][0]) / 3.0, (v[0][1] + v[1][1] + v[2][1]) / 3.0, t);
    }
}

TEST(PostprocessAirgapLocator, MatchesTheLinearScanOnTheExampleMeshes) {
    for (const char* name : {"spm_4p12s_drone_mesh_full.json", "spm_4p12s_drone_mesh_sector.json"}) {
        SCOPED_TRACE(name);
        const auto m = example_mesh_in_metres(name);
        const auto recs = collect_airgap_triangle_records(m);
        ASSERT_GT(recs.size(), 100u);
        const AirgapLocator loc(recs);
        const auto az = testing::nodal_values(m, [](double x, double y) { return 3.0 * x * y - 0.5 * y + 0.01; });

        Tally t;
        probe_record_geometry(recs, loc, az, t);
        EXPECT_GT(t.shared, recs.size());  // shared edges and vertices were really probed

        // Random points in and around the gap, over the whole circle (a sector
        // mesh covers only part of it), then over a square around the motor.
        double r_lo = std::numeric_limits<double>::infinity(), r_hi = 0.0;
        for (const auto& r : recs)
            for (const auto& p : r.vertices) {
                r_lo = std::min(r_lo, std::hypot(p[0], p[1]));
                r_hi = std::max(r_hi, std::hypot(p[0], p[1]));
            }
        std::mt19937_64 rng(20261215);
        std::uniform_real_distribution<double> radius(r_lo - 0.2 * (r_hi - r_lo), r_hi + 0.2 * (r_hi - r_lo));
        std::uniform_real_distribution<double> angle(-std::numbers::pi, std::numbers::pi);
        std::uniform_real_distribution<double> square(-1.5 * r_hi, 1.5 * r_hi);
        Tally random;
        for (int i = 0; i < 20000; ++i) {
            const double r = radius(rng), th = angle(rng);
            expect_same(recs, loc, az, r * std::cos(th), r * std::sin(th), random);
        }
        for (int i = 0; i < 2000; ++i) expect_same(recs, loc, az, square(rng), square(rng), random);
        EXPECT_GT(random.hits, 2000u);  // a sector mesh covers a quarter of the circle
        EXPECT_GT(random.misses, 5000u);
    }
}

AirgapTriangleRecord record_of(std::array<std::array<double, 2>, 3> v, uint64_t index) {
    AirgapTriangleRecord r;
    r.vertices = v;
    r.min_x = std::min({v[0][0], v[1][0], v[2][0]});
    r.max_x = std::max({v[0][0], v[1][0], v[2][0]});
    r.min_y = std::min({v[0][1], v[1][1], v[2][1]});
    r.max_y = std::max({v[0][1], v[1][1], v[2][1]});
    r.triangle_index = index;
    r.nodes = {0, 1, 2};
    return r;
}

// Overlapping triangles of very different sizes (one spanning the whole
// box, many tiny ones) in random order, plus degenerate and non-finite ones:
// list order decides nearly every hit, and cells hold very uneven lists.
TEST(PostprocessAirgapLocator, KeepsListOrderOnOverlappingAndOddRecords) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> pos(-1.0, 1.0);
    std::uniform_real_distribution<double> size(-1.0, 1.0);
    std::vector<AirgapTriangleRecord> recs;
    for (int i = 0; i < 300; ++i) {
        const double s = std::pow(10.0, -3.0 * std::fabs(size(rng)));
        const double cx = pos(rng), cy = pos(rng);
        const double x1 = cx + s * size(rng), y1 = cy + s * size(rng);
        const double x2 = cx + s * size(rng), y2 = cy + s * size(rng);
        recs.push_back(record_of({{{cx, cy}, {x1, y1}, {x2, y2}}}, recs.size()));
        if (i == 150) recs.push_back(record_of({{{-1.0, -1.0}, {1.0, -1.0}, {0.0, 1.0}}}, recs.size()));
        if (i == 200) {
            recs.push_back(record_of({{{0.1, 0.1}, {0.1, 0.1}, {0.1, 0.1}}}, recs.size()));  // a point
            recs.push_back(record_of({{{0.0, 0.0}, {nan, 0.5}, {0.5, 0.0}}}, recs.size()));
            recs.push_back(record_of({{{0.0, 0.0}, {inf, 0.5}, {0.5, 0.0}}}, recs.size()));
        }
    }
    const AirgapLocator loc(recs);
    const std::vector<double> az = {1.0, -2.0, 0.5};
    Tally t;
    probe_record_geometry(recs, loc, az, t);
    for (int i = 0; i < 20000; ++i) expect_same(recs, loc, az, 1.2 * pos(rng), 1.2 * pos(rng), t);
    for (double x : {nan, inf, -inf, 0.0, 1e300})
        for (double y : {nan, inf, -inf, 0.0, -1e300}) expect_same(recs, loc, az, x, y, t);
    EXPECT_GT(t.shared, 1000u);
    EXPECT_GT(t.misses, 100u);

    // A unit lattice puts cell borders within the margin of the vertices, so
    // a point a margin left of a column belongs to a cell whose right-hand
    // records are listed only because of the widening; right-hand columns
    // come first so that the scan picks them there.
    std::vector<AirgapTriangleRecord> lattice;
    for (int i = 7; i >= 0; --i)
        for (int j = 0; j < 8; ++j) {
            const double x = i, y = j;
            lattice.push_back(record_of({{{x, y}, {x + 1, y}, {x + 1, y + 1}}}, lattice.size()));
            lattice.push_back(record_of({{{x, y}, {x + 1, y + 1}, {x, y + 1}}}, lattice.size()));
        }
    const AirgapLocator lattice_loc(lattice);
    Tally l;
    probe_record_geometry(lattice, lattice_loc, az, l);
    EXPECT_GT(l.shared, lattice.size());

    // No records, or only unusable ones: nothing is ever found.
    const AirgapLocator none(std::vector<AirgapTriangleRecord>{});
    EXPECT_FALSE(none.locate(0.0, 0.0).has_value());
    const std::vector<AirgapTriangleRecord> bad = {record_of({{{nan, 0.0}, {1.0, 0.0}, {0.0, 1.0}}}, 0)};
    const AirgapLocator bad_loc(bad);
    Tally b;
    for (double x : {0.0, 0.2, 1.0, nan}) expect_same(bad, bad_loc, az, x, 0.2, b);
    EXPECT_EQ(b.hits, 0u);
}

// A grid built on the pool lists each cell's records in list order, as one
// built by one thread does: 200,000 small overlapping records (enough blocks
// for every thread to take some; most points inside several records) give
// the scan's first record.
TEST(PostprocessAirgapLocator, AGridBuiltOnThePoolKeepsListOrder) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> pos(-1.0, 1.0);
    std::uniform_real_distribution<double> size(-0.02, 0.02);
    std::vector<AirgapTriangleRecord> recs;
    for (int i = 0; i < 200000; ++i) {
        const double cx = pos(rng), cy = pos(rng);
        recs.push_back(
            record_of({{{cx, cy}, {cx + size(rng), cy + size(rng)}, {cx + size(rng), cy + size(rng)}}}, recs.size()));
    }
    std::unique_ptr<AirgapLocator> loc;
    tbb::task_arena(4).execute([&] { loc = std::make_unique<AirgapLocator>(recs); });
    const std::vector<double> az = {1.0, -2.0, 0.5};
    Tally t;
    for (int i = 0; i < 150; ++i) expect_same(recs, *loc, az, pos(rng), pos(rng), t);
    EXPECT_GT(t.shared, 30u);
    // The same on one thread, over a list one record shorter (an equal list
    // would share the grid above).
    recs.pop_back();
    std::unique_ptr<AirgapLocator> one;
    {
        const common::NestedParallelismOff off;
        one = std::make_unique<AirgapLocator>(recs);
    }
    Tally u;
    for (int i = 0; i < 150; ++i) expect_same(recs, *one, az, pos(rng), pos(rng), u);
    EXPECT_GT(u.shared, 30u);
}

// Locators of equal lists share one grid; a list that differs in one bit of
// one vertex, or only in its length, gets its own, even among many others.
// The records a circle query lists must hold every triangle that the circle
// meets within 1e-6 of its radius, in ascending order: checked against the
// radius range of each triangle's edges sampled densely (vertices and edge
// midpoints among the samples), at radii where a bucketing would slip: the
// vertex radii themselves, the radii of the chord midpoints (circles tangent
// to an edge), just inside and outside either, and outside the gap.
TEST(PostprocessAirgapLocator, CircleQueriesListEveryTriangleTheCircleMeets) {
    testing::AnnulusSpec spec;
    spec.ring_radii_m = {0.018, 0.020, 0.0205, 0.021, 0.0215, 0.022};
    spec.layer_regions = std::vector<mesh::Region>(5, mesh::Region::Airgap);
    spec.divisions = 48;
    spec.interior_jitter = 0.3;
    std::vector<mesh::TriMesh> meshes{example_mesh_in_metres("spm_4p12s_drone_mesh_sector.json"),
                                      testing::make_annulus(spec)};
    // More records than one block of the bucket fill (16,384).
    spec.divisions = 1800;
    meshes.push_back(testing::make_annulus(spec));
    for (const auto& m : meshes) {
        const auto recs = collect_airgap_triangle_records(m);
        ASSERT_FALSE(recs.empty());
        const AirgapLocator locator(recs);
        // Sampled radius range of each closed triangle: its lowest sample is
        // at or above the true lowest radius, the highest exact (a vertex).
        constexpr int kSamples = 256;
        std::vector<std::array<double, 2>> range(recs.size());
        std::vector<double> probe;
        for (size_t k = 0; k < recs.size(); ++k) {
            double lo = std::numeric_limits<double>::infinity(), hi = 0.0;
            for (size_t e = 0; e < 3; ++e) {
                const auto& p = recs[k].vertices[e];
                const auto& q = recs[k].vertices[(e + 1) % 3];
                for (int i = 0; i <= kSamples; ++i) {
                    const double t = static_cast<double>(i) / kSamples;
                    const double r = std::hypot(p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1]));
                    lo = std::min(lo, r);
                    hi = std::max(hi, r);
                }
            }
            range[k] = {lo, hi};
            if (k % std::max<size_t>(17, recs.size() / 200) == 0) {
                const auto& p = recs[k].vertices[0];
                const auto& q = recs[k].vertices[1];
                probe.push_back(std::hypot(p[0], p[1]));
                probe.push_back(std::hypot(0.5 * (p[0] + q[0]), 0.5 * (p[1] + q[1])));
            }
        }
        const size_t base = probe.size();
        for (size_t i = 0; i < base; ++i)
            for (double f : {1.0 - 9e-7, 1.0 + 9e-7, 1.0 - 1e-12, 1.0 + 1e-12}) probe.push_back(probe[i] * f);
        for (double r : {0.0, 0.001, 0.05, 1.0}) probe.push_back(r);
        std::vector<size_t> got;
        for (double rho : probe) {
            locator.circle_candidates(rho, got);
            ASSERT_TRUE(std::is_sorted(got.begin(), got.end()));
            ASSERT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
            for (size_t k = 0; k < recs.size(); ++k) {
                if (!(range[k][0] <= rho * (1.0 + 1e-6) && range[k][1] >= rho * (1.0 - 1e-6))) continue;
                ASSERT_TRUE(std::binary_search(got.begin(), got.end(), k)) << "record " << k << " rho " << rho;
            }
        }
    }
}

TEST(PostprocessAirgapLocator, SharesAGridOnlyBetweenEqualLists) {
    std::vector<AirgapTriangleRecord> a;
    for (int i = 0; i < 40; ++i) {
        const double x = i;
        a.push_back(record_of({{{x, 0.0}, {x + 1.0, 0.0}, {x, 1.0}}}, a.size()));
    }
    const AirgapLocator la(a);
    const AirgapLocator la_again(a);
    EXPECT_EQ(&la.records(), &la_again.records());

    // The triangle over x in [10, 11] moved up by one: same size, other bytes.
    auto b = a;
    b[10] = record_of({{{10.0, 1.0}, {11.0, 1.0}, {10.0, 2.0}}}, 10);
    auto c = a;  // one vertex one ulp to the right
    c[20].vertices[0][0] = std::nextafter(c[20].vertices[0][0], 100.0);
    auto d = a;
    d.pop_back();
    // More lists than the memo keeps, so that the first ones are evicted.
    std::vector<std::unique_ptr<AirgapLocator>> crowd;
    for (int k = 0; k < 20; ++k) {
        auto e = a;
        e[0] = record_of({{{-1.0 - k, 0.0}, {-k * 1.0, 0.0}, {-1.0 - k, 1.0}}}, 0);
        crowd.push_back(std::make_unique<AirgapLocator>(e));
        ASSERT_TRUE(crowd.back()->locate(-0.75 - k, 0.1).has_value()) << k;
    }
    const AirgapLocator lb(b), lc(c), ld(d);
    EXPECT_NE(&lb.records(), &la.records());
    EXPECT_NE(&lc.records(), &la.records());
    EXPECT_EQ(lc.records()[20].vertices[0][0], c[20].vertices[0][0]);
    EXPECT_EQ(ld.records().size(), a.size() - 1);
    EXPECT_TRUE(la.locate(10.2, 0.2).has_value());
    EXPECT_FALSE(lb.locate(10.2, 0.2).has_value());
    EXPECT_EQ(lb.locate(10.2, 1.2)->record->triangle_index, 10u);
    EXPECT_FALSE(ld.locate(39.2, 0.2).has_value());
    // The first locators still answer from their own lists.
    EXPECT_EQ(la.locate(39.2, 0.2)->record->triangle_index, 39u);
    EXPECT_EQ(la_again.records().size(), a.size());
}

// The memo shares grids; it must not keep them. A grid no locator (or
// full-coverage record) uses any more is let go once another list takes the
// latest place, so the solves of a long sweep hold no grid of a finished
// position; the latest one stays for the next solve of the same tags.
TEST(PostprocessAirgapLocator, LetsAGridGoOnceNoLocatorUsesIt) {
    const auto list = [](double shift) {
        std::vector<AirgapTriangleRecord> r;
        for (int i = 0; i < 40; ++i) {
            const double x = i + shift;
            r.push_back(record_of({{{x, 0.0}, {x + 1.0, 0.0}, {x, 1.0}}}, r.size()));
        }
        return r;
    };
    std::weak_ptr<const std::vector<AirgapTriangleRecord>> first;
    const std::vector<AirgapTriangleRecord>* first_records = nullptr;
    {
        const AirgapLocator la(list(0.0));
        first = la.shared_records();
        first_records = &la.records();
    }
    {
        // The latest list outlives its locator: the next one of it shares it.
        const AirgapLocator again(list(0.0));
        EXPECT_EQ(&again.records(), first_records);
    }
    EXPECT_FALSE(first.expired());
    std::weak_ptr<const std::vector<AirgapTriangleRecord>> used;
    {
        const AirgapLocator in_use(list(0.5));
        used = in_use.shared_records();
        // Other lists come and go while one is in use: it stays shared.
        // Fewer of them than the memo has room for: an unused grid goes
        // because nothing uses it, not because it was crowded out.
        for (int k = 1; k <= 3; ++k) {
            const AirgapLocator other(list(100.0 * k));
            const AirgapLocator same(list(0.5));
            EXPECT_EQ(&same.records(), &in_use.records()) << k;
        }
        EXPECT_TRUE(first.expired());  // neither used nor the latest
    }
    EXPECT_FALSE(used.expired());  // unused, but the latest found
    { const AirgapLocator later(list(-50.0)); }
    EXPECT_TRUE(used.expired());

    // Asked to, the memos let their latest go at once (the grid of a finished
    // post-processing, before a solve), and only it: a grid in use stays and
    // is still shared, and the next locator of a released list builds anew.
    std::weak_ptr<const std::vector<AirgapTriangleRecord>> latest, held;
    std::weak_ptr<const FullCoverageRadii> radii;
    const AirgapLocator in_use(list(7.0));
    held = in_use.shared_records();
    {
        const AirgapLocator la(list(3.0));
        latest = la.shared_records();
        radii = shared_full_coverage_radii(la, 360.0);
    }
    EXPECT_FALSE(latest.expired());
    EXPECT_FALSE(radii.expired());
    release_latest_full_coverage_radii();
    EXPECT_TRUE(radii.expired());
    EXPECT_FALSE(latest.expired());  // still the latest grid
    release_latest_airgap_grid();
    EXPECT_TRUE(latest.expired());
    EXPECT_FALSE(held.expired());
    const AirgapLocator same(list(7.0));
    EXPECT_EQ(&same.records(), &in_use.records());
}

}  // namespace
}  // namespace strovane::postprocess
