/*
 * Parses the teaching request from JSON and lists keys that it doesn't declare. Two static field
 * tables, one for the request and one for its imported mesh, drive both jobs, so a key added to a
 * table is at once readable and known to the misspelling check. Reading starts from a
 * default-constructed request and overwrites just the members that the text supplies.
 */
#include "teaching/request.hpp"

namespace strovane::teaching {

std::string default_steel_shape() { return "bar"; }
std::string default_mesh_density() { return "normal"; }
// Four entries of 1 satisfy the linear-capstone check in run.cpp, which demands exactly four
// values of -1 or 1.
std::vector<int8_t> default_capstone_magnet_orientations() { return {1, 1, 1, 1}; }

namespace {

using json::JStatus;
using json::Reader;

// Reads through the 64-bit path and narrows afterwards, so both failure routes have to be worded
// for the narrower type.
JStatus read_i8(Reader& r, int8_t& out) {
    auto v = r.read_i64();
    if (!v.ok()) {
        // An integer beyond i64 still names the type the field wants.
        json::Error e = std::move(v).error();
        // Only a message that ends in this suffix is rewritten, so "..., expected i64" becomes
        // "..., expected i8"; other errors pass through with their text intact.
        const std::string suffix = "expected i64";
        if (e.message.size() >= suffix.size() &&
            e.message.compare(e.message.size() - suffix.size(), suffix.size(), suffix) == 0)
            e.message.replace(e.message.size() - suffix.size(), suffix.size(), "expected i8");
        return fail(std::move(e));
    }
    // The range test must precede the cast: 200 is refused here, whereas a bare cast would turn it
    // into -56.
    if (*v < -128 || *v > 127) return fail(r.error("invalid value: integer `" + std::to_string(*v) + "`, expected i8"));
    out = static_cast<int8_t>(*v);
    return {};
}

// Built on first use and returned by reference, so the table lives as long as the program. The
// order of entries matters as well as the keys, because a record may also arrive as an array in
// declaration order.
const json::RecordDesc<TeachingMeshInput>& mesh_input_desc() {
    static const json::RecordDesc<TeachingMeshInput> desc{
        "TeachingMeshInput",
        {
            json::required<TeachingMeshInput>("nodes_mm", json::into(&TeachingMeshInput::nodes_mm)),
            json::required<TeachingMeshInput>("triangles", json::into(&TeachingMeshInput::triangles)),
            json::required<TeachingMeshInput>("boundary_nodes", json::into(&TeachingMeshInput::boundary_nodes)),
            json::required<TeachingMeshInput>("source_detail", json::into(&TeachingMeshInput::source_detail)),
            json::defaulted<TeachingMeshInput>("corner_refinement", json::into(&TeachingMeshInput::corner_refinement)),
        },
        json::UnknownKeys::Ignore,
        4};
    return desc;
}

JStatus read_mesh_input(Reader& r, TeachingMeshInput& m) { return json::read_record_into(r, mesh_input_desc(), m); }

// Captures the member pointer by value, since the table outlives this call, and applies it to
// whichever request is being read. A missing key leaves the member's initialiser from
// TeachingRequest in force.
template <class M>
json::FieldDesc<TeachingRequest> plain(std::string_view key, M TeachingRequest::*member) {
    return json::defaulted<TeachingRequest>(
        key, [member](Reader& r, TeachingRequest& q) { return json::read_into(r, q.*member); });
}

// Keep the entries in the declaration order of TeachingRequest: the array form matches values to
// fields by position.
const json::RecordDesc<TeachingRequest>& request_desc() {
    static const json::RecordDesc<TeachingRequest> desc{
        "TeachingRequest",
        {
            plain("fixture", &TeachingRequest::fixture),
            plain("steel_return", &TeachingRequest::steel_return),
            plain("steel_shape", &TeachingRequest::steel_shape),
            plain("steel_center_x_mm", &TeachingRequest::steel_center_x_mm),
            plain("steel_center_y_mm", &TeachingRequest::steel_center_y_mm),
            plain("magnet_center_x_mm", &TeachingRequest::magnet_center_x_mm),
            plain("magnet_center_y_mm", &TeachingRequest::magnet_center_y_mm),
            plain("magnet_angle_deg", &TeachingRequest::magnet_angle_deg),
            plain("magnet2_enabled", &TeachingRequest::magnet2_enabled),
            plain("magnet2_center_x_mm", &TeachingRequest::magnet2_center_x_mm),
            plain("magnet2_center_y_mm", &TeachingRequest::magnet2_center_y_mm),
            plain("magnet2_angle_deg", &TeachingRequest::magnet2_angle_deg),
            plain("steel_angle_deg", &TeachingRequest::steel_angle_deg),
            plain("wire_current_a", &TeachingRequest::wire_current_a),
            json::defaulted<TeachingRequest>("capstone_magnet_orientations",
                                             [](Reader& r, TeachingRequest& q) {
                                                 // The element reader enforces only the int8 range. A
                                                 // list such as [1, 1] is accepted here and refused
                                                 // later, and then only for the linear-capstone
                                                 // family.
                                                 return json::read_seq(r, q.capstone_magnet_orientations, read_i8);
                                             }),
            plain("capstone_winding_spacing_mm", &TeachingRequest::capstone_winding_spacing_mm),
            plain("mesh_density", &TeachingRequest::mesh_density),
            json::optional<TeachingRequest>("imported_mesh",
                                            [](Reader& r, TeachingRequest& q) {
                                                // The mesh is read into a local and moved in after
                                                // success, so a failed read never leaves a
                                                // half-filled imported_mesh in the request.
                                                TeachingMeshInput m;
                                                auto st = read_mesh_input(r, m);
                                                if (!st.ok()) return st;
                                                q.imported_mesh = std::move(m);
                                                return JStatus{};
                                            }),
            plain("solve", &TeachingRequest::solve),
        },
        json::UnknownKeys::Ignore,
        1};
    return desc;
}

}  // namespace

json::JResult<TeachingRequest> read_teaching_request_document(std::string_view text) {
    return json::read_document<TeachingRequest>(text, [](Reader& r) -> json::JResult<TeachingRequest> {
        TeachingRequest q;
        // The array form may stop before its first element: every field defaulted.
        if (r.peek() == '[') {
            // Finding out whether the array is empty means consuming its bracket, so the position
            // is saved first.
            const Reader::Mark m = r.mark();
            auto open = r.begin_array("struct TeachingRequest");
            if (!open.ok()) return fail(std::move(open).error());
            if (r.peek() == ']') {
                auto close = r.end_array();
                if (!close.ok()) return fail(std::move(close).error());
                return q;
            }
            // Rewinds to before the bracket because read_record_into has to see the whole array,
            // opening included.
            r.reset(m);
        }
        auto st = json::read_record_into(r, request_desc(), q);
        if (!st.ok()) return fail(std::move(st).error());
        return q;
    });
}

// The request schema stores the address of the mesh schema, so mesh must be declared first and
// both must be static for that pointer to stay valid across calls.
std::vector<json::UnknownMember> unknown_request_members(std::string_view text) {
    static const json::MemberSchema mesh = json::member_schema(mesh_input_desc());
    static const json::MemberSchema request = json::member_schema(request_desc(), {{"imported_mesh", &mesh}});
    return json::unknown_members(text, request);
}

}  // namespace strovane::teaching
