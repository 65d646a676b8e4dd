/*
 * Recomputes which triangles of a fixed mesh are magnet, air or rotor core after the rotor has
 * turned, leaving the nodes where they are. Only triangles whose centroid lies in the magnet ring
 * can change. If the ring holds no core, a window test around each pole axis decides; if it does,
 * RingLocator looks up what the drawn mesh had at the point turned back, and the window test fills
 * the rest. The context overload supplies the drawn angle and hands over to the other one.
 */
#include "solve/problem/rotor_regions.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "common/numeric.hpp"
#include "common/parallel.hpp"
#include "mesh/geometry.hpp"
#include "solve/problem/model.hpp"

namespace strovane::solve {
namespace {

using numeric::kPi;
using numeric::kTwoPi;

using numeric::rem_euclid;

// The kinds that may trade places as the rotor turns; other tags are neither looked up nor
// rewritten.
bool ring_kind(mesh::Region r) {
    return r == mesh::Region::Magnet || r == mesh::Region::Airgap || r == mesh::Region::RotorCore;
}

// The triangles of the magnet ring as the mesh draws them, found by angle:
// each listed in every angular bucket that its corners span.
class RingLocator {
public:
    // Keeps a reference to the mesh, which must outlive the locator. The triangle lists sit in one
    // flat array, built by counting first and filling second.
    RingLocator(const mesh::TriMesh& mesh, double r_in, double r_out) : mesh_(mesh) {
        const size_t count = std::min(mesh.regions.size(), mesh.triangles.size());
        std::vector<size_t> ring;
        for (size_t t = 0; t < count; ++t) {
            if (!ring_kind(mesh.regions[t])) continue;
            // The outer margin is one ring thickness: for a ring from 40 to 43 mm, triangles with
            // a lowest corner below 46 mm are kept, since a long edge can still cut into the ring.
            double lo = INFINITY, hi = 0.0;
            for (uint64_t v : mesh.triangles[t]) {
                const double r = std::hypot(mesh.nodes[v][0], mesh.nodes[v][1]);
                lo = std::min(lo, r);
                hi = std::max(hi, r);
            }
            // An edge may dip below its corners' radii, never above them.
            if (hi >= r_in && lo < r_out + (r_out - r_in)) ring.push_back(t);
        }
        // About two ring triangles per bucket, within limits: 1000 triangles give 500 buckets, 20
        // give the minimum of 64.
        buckets_ = std::clamp<size_t>(ring.size() / 2, 64, size_t{1} << 16);
        width_ = kTwoPi / static_cast<double>(buckets_);
        start_.assign(buckets_ + 1, 0);
        // Both passes go through this one function, so the counts and the later writes cannot
        // disagree.
        auto each_bucket = [&](size_t t, auto&& fn) {
            const auto& tri = mesh.triangles[t];
            const auto c = mesh::triangle_centroid(mesh.nodes[tri[0]], mesh.nodes[tri[1]], mesh.nodes[tri[2]]);
            const double mid = std::atan2(c[1], c[0]);
            double lo = 0.0, hi = 0.0;
            for (uint64_t v : tri) {
                // Measuring from the centroid's direction avoids the jump at half a turn: corners
                // at 179 and -179 degrees around a centroid at 180 become -1 and +1, a span of 2
                // and not 358.
                const double d = std::remainder(std::atan2(mesh.nodes[v][1], mesh.nodes[v][0]) - mid, kTwoPi);
                lo = std::min(lo, d);
                hi = std::max(hi, d);
            }
            if (hi - lo >= kPi) {  // about the origin: every direction
                for (size_t b = 0; b < buckets_; ++b) fn(b);
                return;
            }
            const size_t first = bucket(mid + lo);
            // Counts the bucket borders crossed. With a width of 0.1, a span from 0.25 to 0.47
            // starts in bucket 2 and crosses two borders, giving buckets 2, 3 and 4. The cap below
            // stops a bucket from being visited twice.
            const size_t spans = static_cast<size_t>(std::floor((mid + hi) / width_) - std::floor((mid + lo) / width_));
            for (size_t k = 0; k <= std::min(spans, buckets_ - 1); ++k) fn((first + k) % buckets_);
        };
        // Counting one place further on lets the running sum turn counts into starts: 2, 0 and 3
        // triangles become 0, 2, 2, 5.
        for (size_t t : ring) each_bucket(t, [&](size_t b) { ++start_[b + 1]; });
        for (size_t b = 0; b < buckets_; ++b) start_[b + 1] += start_[b];
        // A separate write position per bucket, so the starts themselves stay intact for at().
        std::vector<size_t> fill(start_.begin(), start_.end() - 1);
        listed_.resize(start_[buckets_]);
        for (size_t t : ring) each_bucket(t, [&](size_t b) { listed_[fill[b]++] = t; });
    }

    // The drawn tag of the first listed triangle that holds the point.
    std::optional<mesh::Region> at(double x, double y) const {
        // One bucket is enough because a triangle is listed in each bucket it spans. Lists follow
        // mesh order, so on a shared edge the lower triangle index wins.
        const size_t b = bucket(std::atan2(y, x));
        for (size_t i = start_[b]; i < start_[b + 1]; ++i) {
            const size_t t = listed_[i];
            if (holds(t, x, y)) return mesh_.regions[t];
        }
        return std::nullopt;
    }

private:
    size_t bucket(double angle) const {
        // The cap catches a quotient that rounds up to the bucket count.
        return std::min(buckets_ - 1, static_cast<size_t>(rem_euclid(angle, kTwoPi) / width_));
    }

    bool holds(size_t t, double x, double y) const {
        const auto& tri = mesh_.triangles[t];
        const auto& a = mesh_.nodes[tri[0]];
        const auto& b = mesh_.nodes[tri[1]];
        const auto& c = mesh_.nodes[tri[2]];
        // The sign gives the corner order, so the tests below handle both; a triangle of zero area
        // holds no point.
        const double area2 = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
        // Barycentric weights (times twice the area), a hair of the area
        // allowed outside so that a point on an edge is held by both sides.
        const double eps = 1e-9 * std::fabs(area2);
        const double wa = (b[0] - x) * (c[1] - y) - (b[1] - y) * (c[0] - x);
        const double wb = (c[0] - x) * (a[1] - y) - (c[1] - y) * (a[0] - x);
        const double wc = area2 - wa - wb;
        if (area2 > 0.0) return wa >= -eps && wb >= -eps && wc >= -eps;
        if (area2 < 0.0) return wa <= eps && wb <= eps && wc <= eps;
        return false;
    }

    const mesh::TriMesh& mesh_;
    size_t buckets_ = 1;
    double width_ = kTwoPi;
    std::vector<size_t> start_;
    std::vector<size_t> listed_;
};

}  // namespace

Result<std::vector<mesh::Region>> rotated_rotor_regions(const mesh::TriMesh& mesh,
                                                        const std::vector<std::array<double, 2>>& centroids,
                                                        double drawn_at_rad, const motor::MotorConfig& config,
                                                        double rotor_angle_rad) {
    const model::MachineModel machine = model::MachineModel::from_config(config);
    const model::MachineModel::Spm* spm = machine.spm();
    // Only the surface-magnet model carries the dimensions used below; other topologies get an
    // error.
    if (!spm) {
        return fail(
            model::UnsupportedTopologyError{machine.topology(), std::string(model::kFeatureFixedMeshIpmRotation)}
                .display());
    }
    const std::vector<mesh::Region>& tags = mesh.regions;
    const double rotor_radius_mm = spm->rotor_od_mm / 2.0;
    const double thickness_mm = spm->magnet_thickness_mm;
    const double tau = kTwoPi / static_cast<double>(spm->pole_count);
    const double mid_radius_mm = rotor_radius_mm + thickness_mm / 2.0;

    // Magnet arc as a share of the pole pitch, from the magnet width at mid-thickness.
    double embrace;
    if (mid_radius_mm > 1e-12 && tau > 1e-12) {
        // With a 40 mm rotor radius, 4 mm magnets and 8 poles, the pitch at 42 mm is about 33 mm,
        // so a 26.4 mm magnet covers about 0.8 of it.
        embrace = std::clamp(spm->magnet_width_mm / (mid_radius_mm * tau), 0.0, 1.0);
    } else {
        embrace = spm->magnet_embrace.value_or(0.85);
    }
    const double half_window = embrace / 2.0;
    auto windowed = [&](double theta) {
        // Angles are measured in pole pitches from the rotor's position, so whole numbers are pole
        // axes. At a share of 0.8 the half window is 0.4: 2.3 is magnet, 2.45 is air.
        const double u = rem_euclid(theta - rotor_angle_rad, kTwoPi) / tau;
        return std::fabs(u - std::round(u)) <= half_window ? mesh::Region::Magnet : mesh::Region::Airgap;
    };

    // The model is in millimetres and the mesh in metres. The ring includes its inner radius but
    // not its outer one.
    const double r_inner = rotor_radius_mm * 1e-3;
    const double r_outer = (rotor_radius_mm + thickness_mm) * 1e-3;
    const size_t n = std::min(tags.size(), centroids.size());
    std::vector<mesh::Region> out(tags.begin(), tags.begin() + static_cast<std::ptrdiff_t>(n));
    auto in_ring = [&](size_t t) {
        const double r = std::hypot(centroids[t][0], centroids[t][1]);
        return r >= r_inner && r < r_outer;
    };
    bool inset = false;
    // One core centroid in the ring is enough to choose the lookup path, and the search stops
    // there.
    for (size_t t = 0; t < n && !inset; ++t) inset = out[t] == mesh::Region::RotorCore && in_ring(t);

    if (!inset) {
        // Each element's tag is its own.
        common::for_blocks(n, 8192, [&](size_t lo, size_t hi) {
            for (size_t t = lo; t < hi; ++t) {
                if (out[t] != mesh::Region::Magnet && out[t] != mesh::Region::Airgap) continue;
                if (!in_ring(t)) continue;
                out[t] = windowed(rem_euclid(std::atan2(centroids[t][1], centroids[t][0]), kTwoPi));
            }
        });
        return out;
    }

    // Rotor core in the ring (an inset rotor's teeth between the magnets)
    // turns with the rotor: each ring triangle takes the core where the
    // drawn ring had it before the turn; the magnets fill their windows
    // elsewhere. A sector holds the point in one of its pole pitches.
    const RingLocator drawn(mesh, r_inner, r_outer);
    // How far the rotor has moved since the mesh was drawn, not its absolute angle.
    const double turn = rotor_angle_rad - drawn_at_rad;
    common::for_blocks(n, 8192, [&](size_t lo, size_t hi) {
        // Lookups read the drawn mesh and not the list being written, so no triangle sees
        // another's new tag.
        for (size_t t = lo; t < hi; ++t) {
            if (!ring_kind(out[t]) || !in_ring(t)) continue;
            const double x = centroids[t][0], y = centroids[t][1];
            const double r = std::hypot(x, y);
            const double theta = rem_euclid(std::atan2(y, x), kTwoPi);
            std::optional<mesh::Region> before;
            // Tries one pole pitch after another until a triangle is found. On a 45 degree sector
            // turned by 10, a triangle at 5 looks at -5, finds nothing, then finds its match at
            // 40.
            for (uint32_t k = 0; k < spm->pole_count && !before; ++k) {
                const double phi = theta - turn + static_cast<double>(k) * tau;
                before = drawn.at(r * std::cos(phi), r * std::sin(phi));
            }
            // An empty result does not equal the core tag, so a point found nowhere is also
            // decided by the window test.
            out[t] = before == mesh::Region::RotorCore ? mesh::Region::RotorCore : windowed(theta);
        }
    });
    return out;
}

Result<std::vector<mesh::Region>> rotated_rotor_regions(const context::SolveContext& ctx,
                                                        const motor::MotorConfig& config, double rotor_angle_rad) {
    const std::optional<double> drawn_deg = ctx.artifact.rotor_angle_mech_deg;
    // A missing or nonfinite angle means the mesh is taken as drawn at 0.
    const double drawn_at = drawn_deg && std::isfinite(*drawn_deg) ? *drawn_deg * numeric::kDegToRad : 0.0;
    return rotated_rotor_regions(ctx.mesh, ctx.element_centroids, drawn_at, config, rotor_angle_rad);
}

}  // namespace strovane::solve
