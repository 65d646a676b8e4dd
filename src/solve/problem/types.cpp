/*
 * Reads a solve mesh artifact from JSON and gives mesh regions their text names. Reading is
 * table-driven: each record type has a list of fields, each pairing a key with a function that
 * fills one member, and the artifact's list reaches the contract's, which in turn reaches the
 * region, motion and boundary records. Errors are passed up unchanged through every level, and
 * nested values are stored in their parent only once read in full. The field lists are built on
 * first use and shared by later calls.
 */
#include "solve/problem/types.hpp"

#include <limits>

#include "json/reader.hpp"

namespace strovane::solve {

std::string_view region_string(mesh::Region r) {
    switch (r) {
        case mesh::Region::RotorCore: return "rotor_core";
        case mesh::Region::Magnet: return "magnet";
        case mesh::Region::Airgap: return "airgap";
        case mesh::Region::StatorTooth: return "stator_tooth";
        case mesh::Region::StatorYoke: return "stator_yoke";
        case mesh::Region::SlotWinding: return "slot_winding";
        case mesh::Region::FluxBarrier: return "flux_barrier";
        case mesh::Region::MagnetPocketAir: return "magnet_pocket_air";
    }
    // Reached only by a value outside the listed enumerators. Leaving out a default case lets the
    // compiler warn when a new region is added without a name.
    return "unknown";
}

}  // namespace strovane::solve

namespace strovane::solve::types {

namespace {

// Binds a key to a member through a pointer-to-member. The lambda captures `m` by value because
// the descriptor outlives this call.
template <class R, class T>
json::FieldDesc<R> req(std::string_view key, T R::*m) {
    return json::required<R>(key, [m](json::Reader& r, R& rec) { return json::read_into(r, rec.*m); });
}
// The optional counterpart of req: a missing key or a null leaves the member at its initial value.
template <class R, class T>
json::FieldDesc<R> opt(std::string_view key, T R::*m) {
    return json::optional<R>(key, [m](json::Reader& r, R& rec) { return json::read_into(r, rec.*m); });
}
// A list of numbers and nulls, each null read as NaN.
template <class R>
json::FieldDesc<R> opt_numbers_or_nan(std::string_view key, std::optional<std::vector<double>> R::*m) {
    // Keeps each entry at its index, so [1.5, null, 2] becomes {1.5, NaN, 2}. A null in place of
    // the whole list leaves the member empty instead, which keeps "no list" distinct from "a list
    // with gaps".
    return json::optional<R>(key, [m](json::Reader& r, R& rec) {
        std::vector<double> values;
        auto st = json::read_seq_split(r, values, [](json::Reader& rr, double& x) {
            // The null test has to come first, as the number reader is meant for the entries that
            // are not null.
            auto n = rr.read_null();
            if (!n.ok()) return json::JStatus(fail(std::move(n).error()));
            if (*n) {
                x = std::numeric_limits<double>::quiet_NaN();
                return json::JStatus();
            }
            return json::read_into(rr, x);
        });
        if (!st.ok()) return st;
        // Assigned only after the whole list has been read, so a failure part way leaves the
        // member unset.
        rec.*m = std::move(values);
        return json::JStatus();
    });
}
// Generic JSON value; null (absent) never reaches the reader.
template <class R>
json::FieldDesc<R> opt_value(std::string_view key, std::optional<json::Value> R::*m) {
    return json::optional<R>(key, [m](json::Reader& r, R& rec) {
        auto v = r.read_value();
        if (!v.ok()) return json::JStatus(fail(std::move(v).error()));
        rec.*m = std::move(*v);
        return json::JStatus();
    });
}

// A record whose fields are all optional: its array form may hold any
// number of elements up to the field count (even none), so it is read here
// rather than through a RecordDesc, whose array form needs at least one.
template <class R>
struct OptionalField {
    // A view, not a copy: the text must outlive the list, as the string literals used below do.
    std::string_view key;
    std::function<json::JStatus(json::Reader&, R&)> read;  // called only for non-null values
};

// Reads a record in either its object or its array form. The order of `fields` is part of the
// format, since it decides which member each array position fills; both forms store values through
// the same read_value step.
template <class R>
json::JResult<R> read_all_optional(json::Reader& r, std::string_view name,
                                   const std::vector<OptionalField<R>>& fields) {
    R out{};
    auto form = r.begin_record("struct " + std::string(name));
    if (!form.ok()) return fail(std::move(form).error());
    auto read_value = [&](size_t i) -> json::JStatus {
        auto is_null = r.read_null();
        if (!is_null.ok()) return fail(std::move(is_null).error());
        // Null counts as absent: the member keeps the default it got from `R out{}`, and the
        // field's reader is not called.
        if (*is_null) return {};
        return fields[i].read(r, out);
    };
    if (*form == json::Reader::Container::ArrayForm) {
        // Positions map to fields in order, and the array may stop early. For the motion record,
        // [] gives all defaults, [30] sets only the rotor angle, and [null, v] sets only the rotor
        // state.
        for (size_t i = 0; i < fields.size(); ++i) {
            auto more = r.next_element();
            if (!more.ok()) return fail(std::move(more).error());
            if (!*more) break;
            auto st = read_value(i);
            if (!st.ok()) return fail(std::move(st).error());
        }
        auto end = r.end_array();
        if (!end.ok()) return fail(std::move(end).error());
        return out;
    }
    // Tracks keys, not values, so a key given first as null and then with a number is still a
    // duplicate.
    std::vector<bool> seen(fields.size(), false);
    std::string key;
    for (;;) {
        auto more = r.next_key_only(key);
        if (!more.ok()) return fail(std::move(more).error());
        if (!*more) break;
        // After the search, i equal to fields.size() means the key is unknown. A linear scan is
        // enough for lists this short.
        size_t i = 0;
        while (i < fields.size() && fields[i].key != key) ++i;
        // A repeated key is reported at its closing quote, as in every record.
        if (i < fields.size() && seen[i]) return fail(r.error("duplicate field `" + key + "`"));
        auto colon = r.expect_colon();
        if (!colon.ok()) return fail(std::move(colon).error());
        if (i == fields.size()) {
            // An unknown key's value must still be consumed to reach the next key. Since unknown
            // keys are not tracked, repeating one is no error.
            auto st = r.skip_value();
            if (!st.ok()) return fail(std::move(st).error());
            continue;
        }
        seen[i] = true;
        auto st = read_value(i);
        if (!st.ok()) return fail(std::move(st).error());
    }
    auto end = r.end_object();
    if (!end.ok()) return fail(std::move(end).error());
    return out;
}

json::JResult<ImportedPhysicsMotion> read_motion(json::Reader& r) {
    using M = ImportedPhysicsMotion;
    // Built once, on the first call. New fields belong at the end, because inserting one earlier
    // would shift the meaning of existing array-form records.
    static const std::vector<OptionalField<M>> fields{
        {"rotor_angle_mech_deg", [](json::Reader& rr, M& m) { return json::read_into(rr, m.rotor_angle_mech_deg); }},
        {"rotor_state", [](json::Reader& rr, M& m) { return json::read_into(rr, m.rotor_state); }},
    };
    return read_all_optional<M>(r, "ImportedPhysicsMotion", fields);
}

json::JResult<ImportedBoundaryPolicy> read_boundary_policy(json::Reader& r) {
    using B = ImportedBoundaryPolicy;
    // As for motion, the order here fixes the array form: outer boundary first, sector edges
    // second.
    static const std::vector<OptionalField<B>> fields{
        {"outer_boundary", [](json::Reader& rr, B& b) { return json::read_into(rr, b.outer_boundary); }},
        {"sector_edges", [](json::Reader& rr, B& b) { return json::read_into(rr, b.sector_edges); }},
    };
    return read_all_optional<B>(r, "ImportedBoundaryPolicy", fields);
}

// Describes one entry of the contract's region list. Only id, kind and material must be present;
// the source and motion data may be missing, and the winding is kept as a raw JSON value without
// interpreting it here.
const json::RecordDesc<ImportedPhysicsRegion>& region_desc() {
    using G = ImportedPhysicsRegion;
    static const json::RecordDesc<G> d{"ImportedPhysicsRegion",
                                       {
                                           req("id", &G::id),
                                           req("kind", &G::kind),
                                           req("material", &G::material),
                                           opt("motion_group", &G::motion_group),
                                           opt("source_group", &G::source_group),
                                           opt("current_density_a_per_m2", &G::current_density_a_per_m2),
                                           opt("magnetization_angle_deg", &G::magnetization_angle_deg),
                                           opt_value("winding", &G::winding),
                                       },
                                       json::UnknownKeys::Ignore,
                                       3};
    return d;
}

// Only the version is mandatory. Motion and boundary policy go through their own readers instead
// of a RecordDesc, because an empty array is a valid form of each.
const json::RecordDesc<ImportedPhysicsContract>& contract_desc() {
    using C = ImportedPhysicsContract;
    static const json::RecordDesc<C> d{
        "ImportedPhysicsContract",
        {
            req("version", &C::version),
            opt("topology_hint", &C::topology_hint),
            opt_value("units", &C::units),
            json::optional<C>("motion",
                              [](json::Reader& r, C& c) {
                                  auto m = read_motion(r);
                                  if (!m.ok()) return json::JStatus(fail(std::move(m).error()));
                                  // Reached only after a full read, so a present motion is always
                                  // a complete record, even if all its members are defaults.
                                  c.motion = std::move(*m);
                                  return json::JStatus();
                              }),
            json::optional<C>("boundary_policy",
                              [](json::Reader& r, C& c) {
                                  auto b = read_boundary_policy(r);
                                  if (!b.ok()) return json::JStatus(fail(std::move(b).error()));
                                  c.boundary_policy = std::move(*b);
                                  return json::JStatus();
                              }),
            // A null region list is a type error; absent means no regions.
            json::defaulted<C>("regions",
                               [](json::Reader& r, C& c) {
                                   // Each element is read by the shared region descriptor, so one
                                   // malformed region fails the whole contract.
                                   return json::read_seq(r, c.regions, [](json::Reader& rr, ImportedPhysicsRegion& g) {
                                       return json::read_record_into(rr, region_desc(), g);
                                   });
                               }),
            opt_value("provenance", &C::provenance),
        },
        json::UnknownKeys::Ignore,
        1};
    return d;
}

// Top of the descriptor chain. The mesh is the one required field, and the contract's descriptor
// is looked up inside the lambda, so it is first built when an artifact that carries a contract is
// read.
const json::RecordDesc<SolveMeshArtifact>& artifact_desc() {
    using A = SolveMeshArtifact;
    static const json::RecordDesc<A> d{
        "SolveMeshArtifact",
        {
            json::optional<A>("physics_contract",
                              [](json::Reader& r, A& a) {
                                  auto c = json::read_record(r, contract_desc());
                                  if (!c.ok()) return json::JStatus(fail(std::move(c).error()));
                                  a.physics_contract = std::move(*c);
                                  return json::JStatus();
                              }),
            json::required<A>("mesh", [](json::Reader& r, A& a) { return mesh::read_into(r, a.mesh); }),
            opt("rotor_angle_mech_deg", &A::rotor_angle_mech_deg),
            json::optional<A>("element_region_ids",
                              [](json::Reader& r, A& a) {
                                  // Collected in a local list first, so that an error in a later
                                  // id does not leave a partial list in the artifact.
                                  std::vector<std::string> ids;
                                  auto st = json::read_seq_split(r, ids, [](json::Reader& rr, std::string& id) {
                                      return json::read_into(rr, id);
                                  });
                                  if (!st.ok()) return st;
                                  a.element_region_ids = std::move(ids);
                                  return json::JStatus();
                              }),
            opt_numbers_or_nan("element_magnetization", &A::element_magnetization),
            opt_numbers_or_nan("element_current_density_a_per_m2", &A::element_current_density_a_per_m2),
        },
        json::UnknownKeys::Ignore,
        2};
    return d;
}

}  // namespace

// Reads one artifact value at the reader's current position, which lets it be used inside a larger
// document as well as on its own.
Result<SolveMeshArtifact, json::Error> SolveMeshArtifact::deserialize(json::Reader& r) {
    return json::read_record(r, artifact_desc());
}

// Entry point for a whole text: read_document supplies the reader, and the parsing itself is the
// same deserialize step, so both routes accept the same artifact.
Result<SolveMeshArtifact, json::Error> read_solve_mesh_artifact_document(std::string_view text) {
    return json::read_document<SolveMeshArtifact>(text,
                                                  [](json::Reader& r) { return SolveMeshArtifact::deserialize(r); });
}

}  // namespace strovane::solve::types
