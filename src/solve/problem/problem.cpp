/*
 * Turns a prepared mesh, a motor configuration and an excitation into the solve input for one
 * rotor angle. SolveProblem::from_prepared_mesh drives the helpers: it first checks custom steels,
 * imported motion and list sizes, then derives magnetisation, materials, steel curves and winding
 * currents, and finally tests that the mesh has a solution. The first failing step ends the build
 * with its error. One question runs through it all: whether the requested angle equals the
 * artifact's, since that decides if imported per-element data may be used or must be replaced by
 * values computed from tags and centroids. All per-triangle lists share the triangle index.
 */
#include "solve/problem/problem.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "common/env.hpp"
#include "common/number_format.hpp"
#include "common/numeric.hpp"
#include "common/parallel.hpp"
#include "common/stdio.hpp"
#include "common/text.hpp"
#include "materials/bh_curve.hpp"
#include "materials/props.hpp"
#include "mesh/geometry.hpp"
#include "mesh/islands.hpp"
#include "solve/problem/linear.hpp"
#include "sources/excitation.hpp"

namespace strovane::solve::problem {
namespace {

using mesh_metadata::MeshMetadataError;
using Error = MeshMetadataError;

using numeric::kMu0;
using numeric::kPi;
using numeric::kRadToDeg;
using numeric::kTwoPi;

// The error texts below spell out 16, 3 and 4096, so a change to these limits has to be made there
// too.
constexpr size_t kMaxCustomSteels = 16;
constexpr size_t kMinCurvePoints = 3;
constexpr size_t kMaxCurvePoints = 4096;
// Points are B in tesla and H in A/m. The permeability bounds below serve twice: they reject
// points, and they become the curve's own clamp range.
constexpr double kMaxCustomB = 5.0;
constexpr double kMaxCustomH = 1e7;
constexpr double kMinCustomMuR = 1.0;
constexpr double kMaxCustomMuR = 1e6;

using numeric::rem_euclid;

// The length test comes first, so only a three-letter name is lowered and compared; "SPM" and
// "Spm" both count.
bool is_spm(const std::string& topology) { return topology.size() == 3 && text::ascii_lower(topology) == "spm"; }

// Accepts exactly the prefix and 64 lowercase hex digits, 71 characters in all. Uppercase digits
// are refused, so one identity has a single spelling.
bool is_custom_key(const std::string& key) {
    constexpr std::string_view prefix = "custom:";
    if (key.size() != prefix.size() + 64 || key.compare(0, prefix.size(), prefix) != 0) return false;
    for (size_t i = prefix.size(); i < key.size(); ++i) {
        const char c = key[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Looser than is_custom_key on purpose of use: a malformed reference such as "custom:abc" still
// counts as custom, so it is reported as a missing curve and is not looked up among the database
// steels.
bool starts_with_custom(const std::string& key) { return key.rfind("custom:", 0) == 0; }

Error invalid_custom(std::string message) { return Error::InvalidCustomMaterial{std::move(message)}; }

// A custom steel's curve after every check of its points.
Result<field::BhCurve, Error> checked_custom_curve(const std::string& key, const motor::CustomSteel& steel) {
    // The key must be well formed and equal the id stored inside the steel, so a curve cannot be
    // filed under another steel's key.
    if (!is_custom_key(key) || steel.id != key)
        return fail(invalid_custom("custom steel identity must match its project key"));
    const auto& pts = steel.bh_curve;
    // The size test runs before pts[0] is read, so an empty list is refused without touching it.
    // The origin test is written as a negation so that NaN fails it too.
    if (pts.size() < kMinCurvePoints || pts.size() > kMaxCurvePoints || !(pts[0][0] == 0.0 && pts[0][1] == 0.0)) {
        return fail(
            invalid_custom("custom B-H curve needs 3\xE2\x80\x93"
                           "4096 points beginning at (0,0)"));
    }
    // The first point is already known to be the exact origin, so the loop starts at the second
    // and can always look back one point.
    for (size_t i = 1; i < pts.size(); ++i) {
        const double b = pts[i][0];
        const double h = pts[i][1];
        if (!std::isfinite(b) || !std::isfinite(h) || b < 0.0 || b > kMaxCustomB || h < 0.0 || h > kMaxCustomH) {
            return fail(invalid_custom("custom B-H curve has nonfinite or out-of-range points"));
        }
        // With the origin first, strict growth also makes H positive from the second point on,
        // which the division below relies on.
        if (!(b > pts[i - 1][0]) || !(h > pts[i - 1][1])) {
            return fail(invalid_custom("custom B and H must both strictly increase"));
        }
        // The secant slope from the origin in units of mu0 exposes unit mistakes. For example, 1.5
        // T at 1000 A/m gives about 1194 and passes; the same point with H entered in kA/m, as 1,
        // gives about 1.19 million and fails the upper limit of 1e6.
        const double mu_r = b / (kMu0 * h);
        if (!(mu_r >= kMinCustomMuR && mu_r <= kMaxCustomMuR)) {
            return fail(invalid_custom("custom steel relative permeability is out of range; check B/H units"));
        }
    }
    field::BhCurve curve;
    curve.points.reserve(pts.size());
    for (const auto& p : pts) curve.points.push_back(field::BhPoint{p[0], p[1]});
    // These are the limits each point has just passed, so clamping a point's secant permeability
    // to them does not change it.
    curve.mu_r_min = kMinCustomMuR;
    curve.mu_r_max = kMaxCustomMuR;
    return curve;
}

// VOLNIX_STROVANE_LINEAR_STEEL_MU_REL as a finite number >= 1 (trimmed): every
// database steel then stays linear.
bool linear_steel_override_active() {
    // Only a yes or no leaves this function; the value itself is not used here. An unset variable,
    // text that does not parse, "inf" and 0.5 all count as no override.
    auto raw = env::get("VOLNIX_STROVANE_LINEAR_STEEL_MU_REL");
    if (!raw) return false;
    auto v = env::parse_f64(text::trim_unicode(*raw));
    return v && std::isfinite(*v) && *v >= 1.0;
}

// Pole-axis magnetisation of a surface-magnet triangle: the axis of the
// nearest pole (or, with radial element magnetisation, the centroid
// direction), reversed on odd poles.
double pole_axis_angle(double x, double y, double rotor_angle_rad, uint32_t pole_count, bool radial_magnetization) {
    const double phi = std::atan2(y, x);
    const mesh::PoleAxis axis = mesh::nearest_pole_axis(phi, rotor_angle_rad, pole_count);
    double angle = radial_magnetization ? phi : axis.angle_rad;
    // Adding half a turn flips the direction: an odd pole whose axis lies at 90 degrees is
    // magnetised along 270. The sum is not wrapped back into one turn.
    if (axis.index % 2 == 1) angle += kPi;
    return angle;
}

}  // namespace

bool rotor_angles_match(double artifact_deg, double requested_deg) {
    // A nonfinite angle matches nothing, not even itself.
    if (!std::isfinite(artifact_deg) || !std::isfinite(requested_deg)) return false;
    // Shifting by 180 before and after the wrap gives the signed difference nearest zero. For
    // 359.9999999 and 0 the sum is 539.9999999, which wraps to 179.9999999 and leaves -1e-7, a
    // match; a plain subtraction would see almost 360.
    const double d = rem_euclid(artifact_deg - requested_deg + 180.0, 360.0) - 180.0;
    return std::fabs(d) <= 1e-6;
}

bool SolveProblem::is_nonlinear() const {
    // An empty list gives false, which is what assign_steel_curves leaves when no steel has a
    // curve.
    return std::any_of(element_curve.begin(), element_curve.end(), [](const auto& c) { return c.has_value(); });
}

namespace {

using CustomCurves = std::map<std::string, field::BhCurve>;

// Every embedded custom steel, checked, and every configured reference to one.
Result<CustomCurves, Error> checked_custom_steels(const motor::Materials& mats) {
    if (mats.custom_steels.size() > kMaxCustomSteels) {
        return fail(invalid_custom("a project can contain at most 16 custom steels"));
    }
    CustomCurves custom_curves;
    for (const auto& [key, steel] : mats.custom_steels) {
        // Embedded steels are checked even if no grade refers to them, so one bad curve stops the
        // build whether or not it is used.
        STROVANE_TRY(field::BhCurve curve, checked_custom_curve(key, steel));
        custom_curves.emplace(key, std::move(curve));
    }
    // Only the two configured grades are covered here. Keys that come from the contract's regions
    // are checked later, in assign_steel_curves.
    for (const std::string* key : {&mats.stator_steel, &mats.rotor_steel}) {
        if (starts_with_custom(*key) && !custom_curves.count(*key)) {
            return fail(invalid_custom("missing embedded custom steel curve: " + *key));
        }
    }
    return custom_curves;
}

// An imported mesh must say how the rotor moved: retagged on a fixed mesh, or
// baked in at an angle that has to be the excitation's. Imported winding
// currents of a non-surface-magnet motor hold only at the artifact's angle
// and must cover every slot triangle.
Result<void, Error> check_imported_motion(const context::SolveContext& ctx, const motor::MotorConfig& config,
                                          const mesh::TriMesh& mesh, const sources::Excitation& excitation) {
    const types::SolveMeshArtifact& artifact = ctx.artifact;
    const double requested_deg = excitation.rotor_angle_rad * kRadToDeg;
    // An artifact without an angle counts as drawn at 0 degrees; from_prepared_mesh makes the same
    // choice, and the two must agree.
    const double artifact_deg = artifact.rotor_angle_mech_deg.value_or(0.0);
    const auto& contract = artifact.physics_contract;
    // The rotor state is demanded only when a contract exists; a mesh without one skips to the
    // metadata check.
    if (contract) {
        const auto& motion = contract->motion;
        if (!motion || !motion->rotor_state ||
            (*motion->rotor_state != "fixed_mesh_retagged" && *motion->rotor_state != "baked_in_mesh")) {
            return fail(Error(Error::MissingBakedRotorMotion{}));
        }
        if (*motion->rotor_state == "baked_in_mesh") {
            // The motion's own angle takes precedence and the artifact's is only the fallback.
            const std::optional<double> baked =
                motion->rotor_angle_mech_deg ? motion->rotor_angle_mech_deg : artifact.rotor_angle_mech_deg;
            if (!baked || !std::isfinite(*baked)) return fail(Error(Error::MissingBakedRotorMotion{}));
            // Whole turns do not matter: a mesh baked at 7.5 degrees serves a request for 367.5,
            // but not one for 8. A retagged fixed mesh skips this test because its nodes stay put
            // while the tags turn.
            if (!rotor_angles_match(*baked, requested_deg)) {
                return fail(Error(Error::StaleRotorAngle{requested_deg, *baked}));
            }
        }
    }
    STROVANE_TRY_VOID(mesh_metadata::validate_mesh_metadata(artifact, ctx.mesh));
    const bool gmsh = ctx.mesh.info.mesh_source == mesh::MeshSource::Gmsh;
    // At zero current no density is needed, so neither the angle nor the coverage is tested. The
    // 1e-12 limit is the one element_current_densities uses to ignore imported values; keep them
    // equal.
    if ((contract || gmsh) && !is_spm(config.topology) && std::fabs(excitation.amplitude_a) > 1e-12) {
        if (!rotor_angles_match(artifact_deg, requested_deg)) {
            return fail(Error(Error::StaleRotorAngle{requested_deg, artifact_deg}));
        }
        for (size_t t = 0; t < mesh.regions.size(); ++t) {
            if (mesh.regions[t] != mesh::Region::SlotWinding) continue;
            // The first uncovered slot triangle stops the build. Later, element_current_densities
            // reads a missing value as 0, which would take current out of the winding.
            if (!mesh_metadata::current_density_for_element(artifact, t)) {
                return fail(Error(Error::MissingCurrentDensity{config.topology, t}));
            }
        }
    }
    return {};
}

// The context's metadata has been through validate_mesh_metadata in
// check_imported_motion, which runs first.
Result<void, Error> check_list_sizes(const context::SolveContext& ctx, const mesh::TriMesh& mesh) {
    // The context's mesh and the mesh argument are separate objects. Their lists must be equally
    // long because later steps use one index for tags, centroids and imported data alike.
    const size_t n_tri = ctx.mesh.triangles.size();
    if (mesh.regions.size() != n_tri) {
        return fail(Error(Error::FieldLengthMismatch{"regions", n_tri, mesh.regions.size()}));
    }
    if (ctx.element_centroids.size() != mesh.regions.size()) {
        return fail(Error(Error::FieldLengthMismatch{"centroids", mesh.regions.size(), ctx.element_centroids.size()}));
    }
    return {};
}

// Magnetisation direction of each magnet triangle: the artifact's own angle
// (valid only at the artifact's rotor angle), else that of its contract
// region, else the surface-magnet pole axis.
Result<std::vector<std::optional<double>>, Error> magnetisation_angles(const context::SolveContext& ctx,
                                                                       const motor::MotorConfig& config,
                                                                       const mesh::TriMesh& mesh,
                                                                       double rotor_angle_rad, bool angle_matches,
                                                                       bool region_ids) {
    const types::SolveMeshArtifact& artifact = ctx.artifact;
    const auto& contract = artifact.physics_contract;
    const bool spm = is_spm(config.topology);
    // Read once before the loop, so all triangles of one build follow the same choice.
    const bool radial_magnetization = materials::radial_element_magnetization_enabled();
    std::vector<std::optional<double>> magnetization(mesh.regions.size());
    for (size_t t = 0; t < mesh.regions.size(); ++t) {
        if (mesh.regions[t] != mesh::Region::Magnet) continue;
        // The sources are tried from most to least specific. A NaN or infinite entry, or a list
        // that is too short, falls through to the next source instead of failing.
        if (angle_matches && artifact.element_magnetization && t < artifact.element_magnetization->size()) {
            const double v = (*artifact.element_magnetization)[t];
            if (std::isfinite(v)) {
                magnetization[t] = v * (kPi / 180.0);
                continue;
            }
        }
        // region_ids is set only when the contract exists and the id list is present, so both can
        // be dereferenced here without another test.
        if (region_ids && t < artifact.element_region_ids->size()) {
            const std::string& id = (*artifact.element_region_ids)[t];
            const types::ImportedPhysicsRegion* first = nullptr;
            for (const auto& r : contract->regions)
                if (r.id == id) {
                    // The first region with the id decides. If it is no magnet or has no finite
                    // angle, later regions of the same id are not tried and the search moves on to
                    // the pole axis.
                    first = &r;
                    break;
                }
            if (first && first->kind == "Magnet" && first->magnetization_angle_deg &&
                std::isfinite(*first->magnetization_angle_deg)) {
                magnetization[t] = *first->magnetization_angle_deg * (kPi / 180.0);
                continue;
            }
        }
        if (spm) {
            const auto& c = ctx.element_centroids[t];
            // This uses the requested angle, not the artifact's, which is why a surface-magnet
            // motor can be solved at angles the import was not made for.
            magnetization[t] =
                pole_axis_angle(c[0], c[1], rotor_angle_rad, config.rotor.pole_count, radial_magnetization);
            continue;
        }
        // Other topologies have no rule here for deriving a direction from position, so a magnet
        // that no source covers is an error.
        return fail(Error(Error::MissingMagnetization{config.topology, t}));
    }
    return magnetization;
}

// Materials by contract material key at the artifact's angle, else by tag.
Result<std::vector<materials::MaterialProps>, Error> element_materials(
    const context::SolveContext& ctx, const motor::MotorConfig& config, const mesh::TriMesh& mesh,
    const std::vector<std::optional<double>>& magnetization, double rotor_angle_rad, bool region_ids) {
    const auto& mats = config.materials;
    const materials::RegionGrades grades{
        .stator_steel = mats.stator_steel, .rotor_steel = mats.rotor_steel, .magnet = mats.magnet_grade};
    // Away from the artifact's angle an element's region id may name a part that has turned away,
    // so only the tags and configured grades are used.
    if (!region_ids) {
        return materials::assign_materials_with_resolved_magnetization(
            mesh.regions, ctx.element_centroids, magnetization, rotor_angle_rad, grades, config.rotor.pole_count);
    }
    const types::SolveMeshArtifact& artifact = ctx.artifact;
    // A triangle whose id matches no region keeps an empty key.
    std::vector<std::optional<std::string>> keys(mesh.regions.size());
    const auto& ids = *artifact.element_region_ids;
    for (size_t t = 0; t < keys.size() && t < ids.size(); ++t) {
        // The loop runs on after a match, so with two regions of the same id the later one's
        // material overwrites the earlier.
        for (const auto& r : artifact.physics_contract->regions)
            if (r.id == ids[t]) keys[t] = r.material;  // the last region of an id
    }
    auto resolved_props = materials::resolve_region_materials(mesh.regions, ctx.element_centroids, magnetization,
                                                              rotor_angle_rad, grades, config.rotor.pole_count, keys);
    if (!resolved_props.ok()) {
        auto& e = resolved_props.error();
        return fail(Error(Error::UnsupportedMaterialKey{std::move(e.key), e.region}));
    }
    return std::move(*resolved_props);
}

// The B-H curve of each steel triangle, one curve per distinct steel key (a
// contract's steel regions override the configured grades). Custom steels
// start from the secant slope of their first point instead of the database
// steels' initial permeability.
Result<void, Error> assign_steel_curves(SolveProblem& out, std::vector<materials::MaterialProps>& props,
                                        const CustomCurves& custom_curves, const types::SolveMeshArtifact& artifact,
                                        const motor::Materials& mats, const std::vector<mesh::Region>& regions) {
    // Starts from the configured grades and lets the contract replace them. Teeth and yoke share
    // one stator key, so the last recognised stator region sets the steel of both. This happens at
    // any angle, unlike the region materials.
    std::string stator_key = mats.stator_steel;
    std::string rotor_key = mats.rotor_steel;
    if (const auto& contract = artifact.physics_contract) {
        for (const auto& r : contract->regions) {
            if (r.kind != "RotorCore" && r.kind != "StatorTooth" && r.kind != "StatorYoke") continue;
            auto grade = materials::steel_grade_from_material_key(r.material);
            // A material that is not recognised as a steel leaves the current key standing.
            if (!grade) continue;
            (r.kind == "RotorCore" ? rotor_key : stator_key) = *grade;
        }
    }
    // The configured keys were checked earlier, but the contract may just have put other ones in
    // their place.
    for (const std::string* key : {&stator_key, &rotor_key}) {
        if (starts_with_custom(*key) && !custom_curves.count(*key)) {
            return fail(invalid_custom("mesh references missing curve " + *key));
        }
    }
    out.element_curve.assign(regions.size(), std::nullopt);
    // Remembers misses as well as hits, so a key without a curve is looked up once, and a stator
    // and rotor of the same steel share one entry in the curve list.
    std::map<std::string, std::optional<size_t>> resolved;
    auto resolve_key = [&](const std::string& key) -> std::optional<size_t> {
        if (auto it = resolved.find(key); it != resolved.end()) return it->second;
        std::optional<field::BhCurve> curve;
        // Custom steels are looked for first, so the linear override affects only database steels
        // and a custom steel stays nonlinear.
        if (auto c = custom_curves.find(key); c != custom_curves.end()) {
            curve = c->second;
        } else if (!linear_steel_override_active()) {
            if (const materials::BHCurve* db = materials::get_bh_curve(key)) {
                field::BhCurve bh;
                bh.points.reserve(db->points.size());
                for (const auto& p : db->points) bh.points.push_back(field::BhPoint{p[0], p[1]});
                bh.mu_r_min = materials::env_mu_bound("VOLNIX_STROVANE_STEEL_MU_REL_MIN", 1.0);
                const double hi = materials::env_mu_bound("VOLNIX_STROVANE_STEEL_MU_REL_MAX", 1e4);
                // Keeps the range ordered: a minimum of 500 with a maximum of 100 becomes 500 to
                // 500, not an inverted range.
                bh.mu_r_max = hi > bh.mu_r_min ? hi : bh.mu_r_min;
                curve = std::move(bh);
            }
        }
        std::optional<size_t> index;
        if (curve) {
            // The index is taken before the push, so it names the entry about to be added. Both
            // lists grow together and stay parallel.
            index = out.curves.size();
            out.curves.push_back(std::move(*curve));
            out.curve_keys.push_back(key);
        }
        resolved.emplace(key, index);
        return index;
    };
    for (size_t t = 0; t < regions.size(); ++t) {
        const mesh::Region r = regions[t];
        const std::string* key = nullptr;
        if (r == mesh::Region::StatorTooth || r == mesh::Region::StatorYoke) key = &stator_key;
        else if (r == mesh::Region::RotorCore) key = &rotor_key;
        // Only steel triangles go further; the others keep an empty curve index and their material
        // record as built.
        if (!key) continue;
        out.element_curve[t] = resolve_key(*key);

        auto custom = custom_curves.find(*key);
        if (custom == custom_curves.end() || t >= props.size()) continue;
        const field::BhCurve& curve = custom->second;
        // Skips the origin, where B/H is undefined, and takes the next point. A first point of 0.5
        // T at 100 A/m gives a relative permeability of about 3979 and a reluctivity of 200, which
        // is just H/B.
        for (const auto& p : curve.points) {
            if (!(p.b_t > 0.0 && p.h_a_per_m > 0.0)) continue;
            double mu_r = p.b_t / (kMu0 * p.h_a_per_m);
            mu_r = std::clamp(mu_r, curve.mu_r_min, curve.mu_r_max);
            if (!(mu_r >= 1.0)) mu_r = 1.0;
            props[t].mu_r = mu_r;
            // nu has to follow mu_r, or the record would hold two different permeabilities.
            props[t].nu = 1.0 / (kMu0 * mu_r);
            break;
        }
    }
    // Without a curve every entry is empty, and so is the nonlinear set
    // (16 bytes a triangle less).
    if (out.curves.empty()) out.element_curve = std::vector<std::optional<size_t>>();
    return {};
}

// Winding current density per triangle: none at zero current, the imported
// densities at the artifact's angle, else the analytical winding synthesis.
std::vector<double> element_current_densities(const context::SolveContext& ctx, const motor::MotorConfig& config,
                                              const mesh::TriMesh& mesh, const sources::Excitation& excitation,
                                              bool angle_matches) {
    const types::SolveMeshArtifact& artifact = ctx.artifact;
    std::vector<double> density(mesh.regions.size(), 0.0);
    // Tested first, so imported densities cannot drive a run that asks for no current; the list
    // stays all zero.
    if (std::fabs(excitation.amplitude_a) <= 1e-12) {
        stdio::stderr_line("  source: zero requested current; ignoring imported element current densities");
    } else if (angle_matches && context::artifact_has_imported_current_densities(artifact)) {
        // Each block writes only its own entries, so the blocks need no lock. Triangles without an
        // imported value get 0.
        common::for_blocks(density.size(), 8192, [&](size_t lo, size_t hi) {
            for (size_t t = lo; t < hi; ++t)
                density[t] = mesh_metadata::current_density_for_element(artifact, t).value_or(0.0);
        });
        stdio::stderr_line("  source: using imported current densities");
    } else {
        if (ctx.mesh.info.mesh_source == mesh::MeshSource::Gmsh)
            stdio::stderr_line("  source: using analytical winding synthesis fallback");
        // Phase currents come from the excitation and are spread over the slots by the winding
        // layout, so this branch also serves angles the import does not hold for.
        const auto phase = sources::source_phase_currents_for_excitation(config, excitation);
        density = sources::compute_current_densities_from_phase_currents(
            mesh, ctx.element_centroids, sources::winding_layout(config), phase, ctx.slot_areas_mm2);
    }
    return density;
}

// Every group of nodes coupled through triangles of positive area and the
// sector-edge pairs must reach an A_z = 0 node (or close an anti-periodic
// loop): one that does not, and carries a net winding current at this
// angle, leaves the system without a solution (a disconnected patch of a
// bad export).
Result<void, Error> check_islands(const mesh::TriMesh& mesh, uint32_t npp, const std::vector<double>& density) {
    const std::vector<size_t> outer = outer_dirichlet_boundary_nodes(mesh);
    const std::vector<field::PairedBoundary> pairs = filtered_sector_edge_pairs(mesh, outer, sector_coupling_kind(npp));
    // A sound mesh has every node reaching the outer ring: the connectivity
    // alone shows it, on the pool. Otherwise the groups' sources decide,
    // summed in triangle order.
    std::vector<std::array<size_t, 2>> links;
    // The links carry only the node pairs and drop their sign, since the quick test asks about
    // connection alone. The slower grouping below keeps it.
    links.reserve(pairs.size());
    for (const auto& pair : pairs) links.push_back(pair.nodes);
    if (mesh::every_sourced_group_anchored(mesh, outer, links)) return {};
    mesh::NodeGroups groups(mesh.nodes.size());
    groups.add_triangles(mesh, density);
    // The grounded outer nodes and the sector pairs must all be entered before the groups are
    // questioned; a pair left out could make a connected part look cut off.
    for (size_t v : outer) groups.anchor(v);
    for (const auto& pair : pairs) {
        // A periodic pair has equal potentials, the other kind opposite ones. The difference
        // matters because a loop that forces a value to equal its own negative pins it to zero
        // without any outer node.
        if (pair.kind == field::PairedBoundaryKind::Periodic) groups.join(pair.nodes[0], pair.nodes[1]);
        else groups.join_opposite(pair.nodes[0], pair.nodes[1]);
    }
    if (const auto island = groups.first_floating_source())
        return fail(Error(Error::InvalidSolveMesh{
            "node " + std::to_string(island->node) +
            " is not connected through triangles or sector-edge pairs to an A_z=0 node of the outer boundary, and "
            "its island carries a net current of " +
            number_format::fmt_e(island->net_source, 3) + " A at this rotor angle, for which no field exists"}));
    return {};
}

}  // namespace

Result<SolveProblem, MeshMetadataError> SolveProblem::from_prepared_mesh(const context::SolveContext& ctx,
                                                                         const motor::MotorConfig& config,
                                                                         mesh::TriMesh mesh,
                                                                         const sources::Excitation& excitation) {
    const types::SolveMeshArtifact& artifact = ctx.artifact;
    // Steels come first because they depend on the configuration alone, and the curves are needed
    // again in assign_steel_curves.
    STROVANE_TRY(const CustomCurves custom_curves, checked_custom_steels(config.materials));
    STROVANE_TRY_VOID(check_imported_motion(ctx, config, mesh, excitation));
    STROVANE_TRY_VOID(check_list_sizes(ctx, mesh));

    // Imported per-element data hold only at the artifact's own angle.
    const double rotor_angle_rad = excitation.rotor_angle_rad;
    const bool angle_matches =
        rotor_angles_match(artifact.rotor_angle_mech_deg.value_or(0.0), rotor_angle_rad * kRadToDeg);
    // Region ids need all three: a contract to look them up in, a matching angle and the list
    // itself. The helpers dereference the last without testing it again.
    const bool region_ids = artifact.physics_contract && angle_matches && artifact.element_region_ids.has_value();
    STROVANE_TRY(const auto magnetization,
                 magnetisation_angles(ctx, config, mesh, rotor_angle_rad, angle_matches, region_ids));
    // Kept mutable because assign_steel_curves rewrites the permeability of custom steel
    // triangles, so it must run after this.
    STROVANE_TRY(auto props, element_materials(ctx, config, mesh, magnetization, rotor_angle_rad, region_ids));

    SolveProblem out;
    STROVANE_TRY_VOID(assign_steel_curves(out, props, custom_curves, artifact, config.materials, mesh.regions));
    std::vector<double> density = element_current_densities(ctx, config, mesh, excitation, angle_matches);
    // Needs the finished densities, as a disconnected part matters only if it carries net current.
    STROVANE_TRY_VOID(check_islands(mesh, ctx.n_pole_pitches, density));
    // The mesh is moved last because the steps above still read its tags and nodes.
    out.mesh = std::move(mesh);
    out.materials = std::move(props);
    out.current_density_a_per_m2 = std::move(density);
    return out;
}

}  // namespace strovane::solve::problem
