/*
 * Maps the JSON form of a triangle mesh and its header onto TriMesh and MeshInfo. Two static
 * record descriptions pair each key with the code that fills its member, and the generic record
 * reader does the walking. Reading a mesh starts from the TriMesh description, whose info member
 * leads on to the header's. Enumerations are read as an index into a spelling table and cast, so
 * table order and enumeration values must agree. Errors travel up as results.
 */
#include "json/reader.hpp"
#include "mesh/types.hpp"

namespace strovane::mesh {

namespace {

using json::into;

// Built on the first call and kept until exit, so each header read shares one description. The
// array form has no keys, so there the order of these entries decides which value goes where.
const json::RecordDesc<MeshInfo>& mesh_info_desc() {
    static const json::RecordDesc<MeshInfo> desc{
        "MeshInfo",
        {
            json::required<MeshInfo>("num_nodes", into(&MeshInfo::num_nodes)),
            json::required<MeshInfo>("num_triangles", into(&MeshInfo::num_triangles)),
            json::required<MeshInfo>("pole_pitch_deg", into(&MeshInfo::pole_pitch_deg)),
            json::required<MeshInfo>("n_pole_pitches", into(&MeshInfo::n_pole_pitches)),
            json::required<MeshInfo>("total_span_deg", into(&MeshInfo::total_span_deg)),
            json::required<MeshInfo>("angular_divisions", into(&MeshInfo::angular_divisions)),
            json::required<MeshInfo>("radial_rings", into(&MeshInfo::radial_rings)),
            json::required<MeshInfo>("mesh_density", into(&MeshInfo::mesh_density)),
            json::required<MeshInfo>("radial_layers", into(&MeshInfo::radial_layers)),
            json::optional<MeshInfo>("airgap_inner_radius_mm", into(&MeshInfo::airgap_inner_radius_mm)),
            json::optional<MeshInfo>("airgap_outer_radius_mm", into(&MeshInfo::airgap_outer_radius_mm)),
            json::optional<MeshInfo>("mesh_source",
                                     [](json::Reader& r, MeshInfo& info) {
                                         // Read into a local first, so the optional is set only
                                         // after a good value. A document without the key leaves
                                         // it empty, which differs from one that says "unknown".
                                         MeshSource s{};
                                         auto st = read_into(r, s);
                                         if (st.ok()) info.mesh_source = s;
                                         return st;
                                     }),
            json::required<MeshInfo>("magnet_outer_radius_mm", into(&MeshInfo::magnet_outer_radius_mm)),
            // A null embrace is a type error, not the default.
            json::defaulted<MeshInfo>("magnet_embrace", into(&MeshInfo::magnet_embrace)),
            json::required<MeshInfo>("stator_inner_radius_mm", into(&MeshInfo::stator_inner_radius_mm)),
            json::required<MeshInfo>("stator_slot_outer_radius_mm", into(&MeshInfo::stator_slot_outer_radius_mm)),
            json::required<MeshInfo>("stator_outer_radius_mm", into(&MeshInfo::stator_outer_radius_mm)),
        },
        json::UnknownKeys::Ignore,
        0};
    return desc;
}

// Node, triangle and region lists are parallel or index into each other, but each is read on its
// own: no entry here compares their lengths or checks an index against the node count.
const json::RecordDesc<TriMesh>& tri_mesh_desc() {
    static const json::RecordDesc<TriMesh> desc{
        "TriMesh",
        {
            json::required<TriMesh>("nodes",
                                    [](json::Reader& r, TriMesh& m) {
                                        // The callback captures nothing and reads through rr, the
                                        // reader it is handed, so an element depends neither on r
                                        // nor on its neighbours.
                                        return json::read_seq_split(r, m.nodes, [](json::Reader& rr, Point& p) {
                                            return json::read_into(rr, p);
                                        });
                                    }),
            json::required<TriMesh>("triangles",
                                    [](json::Reader& r, TriMesh& m) {
                                        // The indices are stored as read. That they lie below the
                                        // node count is a precondition of boundary_edges and
                                        // stator_slot_count.
                                        return json::read_seq_split(r, m.triangles, [](json::Reader& rr, Triangle& t) {
                                            return json::read_into(rr, t);
                                        });
                                    }),
            json::required<TriMesh>("regions",
                                    [](json::Reader& r, TriMesh& m) {
                                        // One region per triangle: the triangles come first in the artifact.
                                        m.regions.reserve(m.triangles.size());
                                        // The reserve above only saves reallocations: with regions
                                        // ahead of triangles in the document it asks for 0 and the
                                        // list still grows as needed. The unqualified read_into
                                        // reaches the Region overload declared in types.hpp.
                                        return json::read_seq_split(
                                            r, m.regions, [](json::Reader& rr, Region& g) { return read_into(rr, g); });
                                    }),
            json::required<TriMesh>("boundary_nodes",
                                    [](json::Reader& r, TriMesh& m) { return json::read_into(r, m.boundary_nodes); }),
            json::required<TriMesh>("sector_edge_pairs",
                                    [](json::Reader& r, TriMesh& m) {
                                        // stator_slot_count joins the two nodes of a pair, so a
                                        // slot cut by the sector's edges counts once. An empty
                                        // list means no joins.
                                        return json::read_seq(
                                            r, m.sector_edge_pairs,
                                            [](json::Reader& rr, NodePair& p) { return json::read_into(rr, p); });
                                    }),
            json::required<TriMesh>("info", [](json::Reader& r, TriMesh& m) { return read_into(r, m.info); }),
        },
        json::UnknownKeys::Ignore,
        0};
    return desc;
}

}  // namespace

// The index is the enumeration value: "StatorYoke" is found at 4, which is Region::StatorYoke. A
// failed lookup returns before out is written.
Result<void, json::Error> read_into(json::Reader& r, Region& out) {
    auto i = r.read_variant(region_spellings(), "enum Region");
    if (!i.ok()) return fail(std::move(i).error());
    out = static_cast<Region>(*i);
    return {};
}

Result<void, json::Error> read_into(json::Reader& r, MeshSource& out) {
    auto i = r.read_variant(mesh_source_spellings(), "enum MeshSource");
    if (!i.ok()) return fail(std::move(i).error());
    out = static_cast<MeshSource>(*i);
    return {};
}

// Fills the caller's header in place, which is how the info member of a mesh is read.
Result<void, json::Error> read_into(json::Reader& r, MeshInfo& out) {
    return json::read_record_into(r, mesh_info_desc(), out);
}

Result<void, json::Error> read_into(json::Reader& r, TriMesh& out) {
    return json::read_record_into(r, tri_mesh_desc(), out);
}

// Returns a new mesh instead of filling one, from the same description as the overload above, so
// both take the same documents.
Result<TriMesh, json::Error> read_tri_mesh(json::Reader& r) { return json::read_record(r, tri_mesh_desc()); }

}  // namespace strovane::mesh
