/*
 * Gives each mesh element its reluctivity, remanence and magnetisation angle, from its region tag
 * and the configured grades or from its own material key. The two assignment functions share
 * by_region_tag and a set of caches that lives for one call, so a grade's properties are worked
 * out once per assignment. Magnet angles come from an explicit entry where there is one, else from
 * the nearest pole axis with alternating polarity. The results can then be split into parallel
 * arrays for the assembly. The set of magnet grades already warned about outlives a call and is
 * guarded by a mutex.
 */
#include "materials/props.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>
#include <set>

#include "common/env.hpp"
#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "common/stdio.hpp"
#include "common/text.hpp"
#include "materials/bh_curve.hpp"
#include "mesh/geometry.hpp"

namespace strovane::materials {
namespace {

using numeric::kMu0;
using numeric::kTwoPi;

struct MagnetGrade {
    std::string_view name;
    double br_t;
};
// The N42 entry and kDefaultMagnetBrT hold the same 1.315 T; the fallback warning says N42, so
// change them together.
constexpr MagnetGrade kMagnetGrades[] = {
    {"N35", 1.23}, {"N38", 1.26},   {"N42", 1.315},   {"N45", 1.35},        {"N48", 1.4},
    {"N52", 1.45}, {"N48SH", 1.39}, {"Ferrite", 0.4}, {"Ferrite_Y30", 0.4}, {"Prius_2004_NdFeB", 1.24},
};

// Being listed here only makes a key acceptable; the permeability still depends on what
// get_bh_curve finds in steel().
constexpr std::string_view kNamedSteelGrades[] = {"M350-50A", "1018_steel", "NO20", "NO27", "M19", "M27", "M36"};

// Trimmed number from the environment that passes `accept`.
std::optional<double> env_number(const char* name, bool (*accept)(double)) {
    auto v = env::get(name);
    if (!v) return std::nullopt;
    auto d = env::parse_f64(text::trim_unicode(*v));
    // Unparsable or refused text counts as unset, so callers fall back without a message.
    if (!d || !accept(*d)) return std::nullopt;
    return d;
}

// NaN already fails the comparison; isfinite is needed to refuse infinity, which would give a
// reluctivity of 0.
bool finite_at_least_one(double v) { return std::isfinite(v) && v >= 1.0; }
bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }

MaterialProps from_mu_r(double mu_r) {
    MaterialProps p;
    p.mu_r = mu_r;
    p.nu = 1.0 / (kMu0 * mu_r);
    return p;
}

// Steel properties of the grades met in one assignment, so that a grade is
// looked up (and a database warning printed) once per assignment, not once
// per element.
class SteelCache {
public:
    // The reference stays valid while the cache lives, because inserting into a std::map does not
    // move its other entries.
    const MaterialProps& get(std::string_view grade) {
        auto it = cache_.find(grade);
        if (it == cache_.end()) it = cache_.emplace(std::string(grade), MaterialProps::steel(grade)).first;
        return it->second;
    }

private:
    std::map<std::string, MaterialProps, std::less<>> cache_;
};

// Magnet properties of the grades met in one assignment: the remanence scale
// is read from the environment once per grade, not once per element; each
// element then takes its own angle.
class MagnetCache {
public:
    MaterialProps get(std::string_view grade, double angle) {
        auto it = cache_.find(grade);
        // The angle 0 is a placeholder: the cached entry is shared by all elements of the grade,
        // and only the returned copy takes an element's angle.
        if (it == cache_.end()) it = cache_.emplace(std::string(grade), MaterialProps::magnet(grade, 0.0)).first;
        MaterialProps p = it->second;
        p.magnetization_angle = angle;
        return p;
    }

private:
    std::map<std::string, MaterialProps, std::less<>> cache_;
};

// What one assignment reads once: the steels and magnets of its grades, and
// whether pole-axis magnets point along their centroid's radius instead.
struct AssignmentCaches {
    SteelCache steels;
    MagnetCache magnets;
    // Read when the caches are built, so one assignment cannot mix the two rules if the
    // environment changes meanwhile.
    bool radial_magnetization = radial_element_magnetization_enabled();
};

double pole_axis_angle(std::array<double, 2> centroid, double pole_offset, uint32_t pole_count, bool radial) {
    const double theta = std::atan2(centroid[1], centroid[0]);
    // With 8 poles, offset 0 and a centroid at 50 degrees, the nearest axis is pole 1 at 45
    // degrees; being odd it gives 225, or 230 with the radial switch. The sum is not wrapped, so
    // it can exceed 2 pi.
    const mesh::PoleAxis axis = mesh::nearest_pole_axis(theta, pole_offset, pole_count);
    const double base = radial ? theta : axis.angle_rad;
    // Even poles point outwards along their axis, odd poles inwards.
    return (axis.index % 2 == 1) ? base + std::numbers::pi : base;
}

double element_magnet_angle(size_t e, std::span<const std::array<double, 2>> centroids,
                            std::span<const std::optional<double>> explicit_angles, double pole_offset,
                            uint32_t pole_count, bool radial) {
    // An explicit angle is final: no half turn is added for odd poles.
    if (e < explicit_angles.size() && explicit_angles[e]) return *explicit_angles[e];
    return pole_axis_angle(centroids[e], pole_offset, pole_count, radial);
}

MaterialProps by_region_tag(size_t e, mesh::Region region, std::span<const std::array<double, 2>> centroids,
                            std::span<const std::optional<double>> explicit_angles, double pole_offset,
                            const RegionGrades& grades, uint32_t pole_count, AssignmentCaches& caches) {
    switch (region) {
        case mesh::Region::RotorCore: return caches.steels.get(grades.rotor_steel);
        case mesh::Region::StatorTooth:
        case mesh::Region::StatorYoke: return caches.steels.get(grades.stator_steel);
        case mesh::Region::Magnet:
            return caches.magnets.get(grades.magnet, element_magnet_angle(e, centroids, explicit_angles, pole_offset,
                                                                          pole_count, caches.radial_magnetization));
        case mesh::Region::Airgap:
        case mesh::Region::SlotWinding:
        case mesh::Region::FluxBarrier:
        case mesh::Region::MagnetPocketAir: break;
    }
    // Reached by the regions that break out of the switch, windings included.
    return MaterialProps::air();
}

// substr clamps to the length of s, so a string shorter than the prefix compares unequal instead
// of throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

MaterialProps MaterialProps::air() { return from_mu_r(1.0); }

MaterialProps MaterialProps::steel(std::string_view grade) {
    // Tested before the environment, so the linear override does not change a custom grade, and no
    // missing-curve warning is printed for it.
    if (is_custom_steel_grade(grade)) return air();
    double mu_r = kUnknownSteelMuR;
    // The override wins over the curve and is not held to the MIN/MAX bounds, which are read only
    // in the curve branch.
    if (auto linear = env_number("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL", finite_at_least_one)) {
        mu_r = *linear;
    } else if (const BHCurve* curve = get_bh_curve(grade)) {
        double lo = env_mu_bound("VOLNIX_STROVANE_STEEL_MU_REL_MIN", 1.0);
        double hi = env_mu_bound("VOLNIX_STROVANE_STEEL_MU_REL_MAX", 10000.0);
        // The lower bound wins a conflict: MIN 20000 with MAX left at 10000 makes both 20000.
        if (hi < lo) hi = lo;
        // Point 0 is passed over, and the first later point with positive B and H decides. B = 0.5
        // T at H = 100 A/m gives a mu_r of about 3979. If no point qualifies, mu_r keeps its
        // starting value.
        for (size_t i = 1; i < curve->points.size(); ++i) {
            double b = curve->points[i][0], h = curve->points[i][1];
            if (b > 0.0 && h > 0.0) {
                // Initial secant slope of the curve.
                mu_r = b / (h * kMu0);
                if (mu_r < lo) mu_r = lo;
                if (mu_r > hi) mu_r = hi;
                break;
            }
        }
    } else {
        warn_missing_steel_curve(grade);
    }
    if (mu_r < 1.0) mu_r = 1.0;
    return from_mu_r(mu_r);
}

MaterialProps MaterialProps::magnet(std::string_view grade, double angle) {
    // Zero is accepted and switches the remanence off; a negative or unreadable value leaves the
    // scale at 1.
    double scale = env_number("VOLNIX_MAGNET_BR_SCALE", finite_non_negative).value_or(1.0);
    MaterialProps p = from_mu_r(kMagnetMuR);
    const std::optional<double> br_t = magnet_table_br_t(grade);
    if (!br_t) warn_unknown_magnet_grade(grade);
    // The scale also applies to the fallback remanence. N52 at scale 0.9 gives 1.45 * 0.9 = 1.305
    // T.
    p.br_t = br_t.value_or(kDefaultMagnetBrT) * scale;
    p.magnetization_angle = angle;
    return p;
}

std::optional<double> magnet_table_br_t(std::string_view grade) {
    for (const auto& g : kMagnetGrades) {
        // The match is exact and case-sensitive, so "n42" is not in the table.
        if (g.name == grade) return g.br_t;
    }
    return std::nullopt;
}

bool warn_unknown_magnet_grade(std::string_view grade) {
    // Neither object is ever deleted, so a warning raised during static destruction at exit still
    // finds them alive.
    static std::mutex* mutex = new std::mutex;
    static auto* warned = new std::set<std::string, std::less<>>;
    // Held across lookup, insertion and output, so of two threads meeting the same grade only one
    // prints and returns true.
    std::lock_guard<std::mutex> lock(*mutex);
    if (warned->find(grade) != warned->end()) return false;
    warned->emplace(grade);
    std::string known;
    for (const auto& g : kMagnetGrades) known += (known.empty() ? "" : ", ") + std::string(g.name);
    stdio::stderr_line("strovane: warning: unknown magnet grade '" + std::string(grade) +
                       "', using N42 remanence br_t=" + number_format::fmt_display(kDefaultMagnetBrT) +
                       " (known grades: " + known + ")");
    return true;
}

bool is_custom_steel_grade(std::string_view grade) {
    constexpr std::string_view kPrefix = "custom:";
    // The total must be exactly 71 characters, which leaves 64 for the digit loop below.
    if (grade.size() != kPrefix.size() + 64 || !starts_with(grade, kPrefix)) return false;
    for (char c : grade.substr(kPrefix.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool is_known_steel_grade(std::string_view grade) {
    for (auto g : kNamedSteelGrades) {
        if (g == grade) return true;
    }
    return is_custom_steel_grade(grade);
}

std::optional<std::string> steel_grade_from_material_key(std::string_view key) {
    std::string_view rest = text::trim_unicode(key);
    // The bare "steel:" must come last: tried first, it would turn "steel:stator:M19" into
    // "stator:M19", which is no known grade.
    for (std::string_view prefix : {"steel:stator:", "steel:rotor:", "steel:"}) {
        if (starts_with(rest, prefix)) {
            rest.remove_prefix(prefix.size());
            // One prefix at most is removed, and the rest is not trimmed again, so "steel: M19" is
            // refused while a plain "M19" passes.
            break;
        }
    }
    if (!is_known_steel_grade(rest)) return std::nullopt;
    return std::string(rest);
}

double env_mu_bound(const char* name, double default_value) {
    return env_number(name, finite_at_least_one).value_or(default_value);
}

bool radial_element_magnetization_enabled() {
    auto v = env::get("VOLNIX_STROVANE_ELEMENT_MAGNETIZATION");
    if (!v) return false;
    // Unlike the numeric variables, this text is not trimmed: "1" followed by a space leaves the
    // switch off.
    return *v == "1" || *v == "true" || *v == "TRUE" || *v == "yes" || *v == "YES";
}

double pole_axis_magnetization_angle(std::array<double, 2> centroid, double pole_offset, uint32_t pole_count) {
    // Reads the switch on each call; the assignment loops call pole_axis_angle with their stored
    // value instead.
    return pole_axis_angle(centroid, pole_offset, pole_count, radial_element_magnetization_enabled());
}

std::vector<MaterialProps> assign_materials_with_resolved_magnetization(
    std::span<const mesh::Region> regions, std::span<const std::array<double, 2>> centroids,
    std::span<const std::optional<double>> explicit_angles, double pole_offset, const RegionGrades& grades,
    uint32_t pole_count) {
    size_t n = std::min(regions.size(), centroids.size());
    std::vector<MaterialProps> out;
    out.reserve(n);
    // Local to the call, so changed environment values take effect at the next assignment and
    // concurrent calls share no cache.
    AssignmentCaches caches;
    for (size_t e = 0; e < n; ++e) {
        out.push_back(
            by_region_tag(e, regions[e], centroids, explicit_angles, pole_offset, grades, pole_count, caches));
    }
    return out;
}

Result<std::vector<MaterialProps>, UnresolvedMaterialKey> resolve_region_materials(
    std::span<const mesh::Region> regions, std::span<const std::array<double, 2>> centroids,
    std::span<const std::optional<double>> explicit_angles, double pole_offset, const RegionGrades& grades,
    uint32_t pole_count, std::span<const std::optional<std::string>> material_keys) {
    size_t n = std::min(regions.size(), centroids.size());
    std::vector<MaterialProps> out;
    out.reserve(n);
    AssignmentCaches caches;
    for (size_t e = 0; e < n; ++e) {
        const mesh::Region region = regions[e];
        if (e >= material_keys.size() || !material_keys[e]) {
            out.push_back(
                by_region_tag(e, region, centroids, explicit_angles, pole_offset, grades, pole_count, caches));
            continue;
        }
        std::string_view key = text::trim_unicode(*material_keys[e]);
        // Stays empty unless a case accepts the key, so the single test after the switch catches
        // each refusal.
        std::optional<MaterialProps> props;
        switch (region) {
            case mesh::Region::Magnet: {
                std::string_view grade = key;
                if (starts_with(grade, "magnet:")) grade.remove_prefix(7);
                // Checked before the cache, because magnet() would replace an unknown grade by the
                // default remanence. A grade from a key must be in the table; one from the
                // configuration need not be.
                if (magnet_table_br_t(grade)) {
                    props = caches.magnets.get(grade, element_magnet_angle(e, centroids, explicit_angles, pole_offset,
                                                                           pole_count, caches.radial_magnetization));
                }
                break;
            }
            case mesh::Region::Airgap:
            case mesh::Region::FluxBarrier:
            case mesh::Region::MagnetPocketAir:
                if (key == "air" || starts_with(key, "air:")) props = MaterialProps::air();
                break;
            // The accepted forms differ from the air regions: "conductor:" with any ending passes
            // here, but "air:" with an ending does not.
            case mesh::Region::SlotWinding:
                // Conductors are vacuum here; their current density is a source term.
                if (key == "air" || starts_with(key, "conductor:")) props = MaterialProps::air();
                break;
            case mesh::Region::RotorCore:
            case mesh::Region::StatorTooth:
            case mesh::Region::StatorYoke:
                // The cache is keyed by the bare grade, so keyed elements and elements resolved by
                // tag share one entry.
                if (auto grade = steel_grade_from_material_key(key)) props = caches.steels.get(*grade);
                break;
        }
        // The elements resolved so far are discarded; the caller gets either the full list or this
        // error.
        if (!props) return fail(UnresolvedMaterialKey{std::string(key), region});
        out.push_back(*props);
    }
    return out;
}

std::vector<double> reluctivities(std::span<const MaterialProps> props) {
    std::vector<double> nu(props.size());
    for (size_t t = 0; t < props.size(); ++t) nu[t] = props[t].nu;
    return nu;
}

// The three arrays have equal length and index t means the same triangle in each, as the view
// handed to the assembly pairs them by position.
SourceCoefficientArrays source_coefficients(std::span<const MaterialProps> props) {
    SourceCoefficientArrays c;
    c.nu = reluctivities(props);
    c.br_t.resize(props.size());
    c.magnetization_angle.resize(props.size());
    for (size_t t = 0; t < props.size(); ++t) {
        c.br_t[t] = props[t].br_t;
        c.magnetization_angle[t] = props[t].magnetization_angle;
    }
    return c;
}

}  // namespace strovane::materials
