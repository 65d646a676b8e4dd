/*
 * Turns the JSON text of a field problem into a FieldProblemDocument. Control runs from the
 * outermost record inwards: each reader hands a static descriptor (keys, member readers, required
 * count) to the shared record code, which calls back into the reader of each nested part. The
 * first failing read returns at once through the STROVANE_TRY macros, so later members are not
 * touched. Materials are the exception to the descriptor scheme, because the tag decides which
 * other member is legal; they are read by hand in two passes. Values are stored as read; index
 * ranges and physical sense are not judged here.
 */
#include "field/document.hpp"

#include <array>
#include <string>
#include <vector>

namespace strovane::field {

namespace {

using json::JStatus;
using json::Reader;

template <class T>
using Desc = json::RecordDesc<T>;
template <class T>
using ReadFn = std::function<JStatus(Reader&, T&)>;

// An enumeration: a string holding one spelling, or the one-member object
// {"spelling": null} (both handled by the reader).
JStatus read_enum(Reader& r, const std::vector<std::string_view>& variants, std::string_view expecting, size_t& out) {
    // On a failed read the macro returns before out is assigned, so the caller's index keeps its
    // old value.
    STROVANE_TRY(size_t idx, r.read_variant(variants, expecting));
    out = idx;
    return {};
}

// Reader of an enumeration member of record Rec; spellings in enumerator order.
template <class Rec, class E>
ReadFn<Rec> enum_field(E Rec::*member, std::vector<std::string_view> variants, std::string_view expecting) {
    // The reader lives as long as the static descriptor that holds it, while the spellings and the
    // expecting text are kept as views. They must therefore point at storage that lasts as long,
    // such as the string literals passed here.
    return [member, variants = std::move(variants), expecting](Reader& r, Rec& rec) -> JStatus {
        size_t idx = 0;
        STROVANE_TRY_VOID(read_enum(r, variants, expecting, idx));
        // The position in the spelling list becomes the enumerator by a plain cast. For
        // {"periodic", "anti_periodic"} the text "anti_periodic" gives idx 1 and so the enumerator
        // with value 1; reordering either side alone silently changes the meaning of documents.
        rec.*member = static_cast<E>(idx);
        return {};
    };
}

// Fixed-length list: a point, a triangle or a node pair.
template <class T, size_t N>
JStatus read_fixed(Reader& r, std::array<T, N>& out) {
    const std::string expect = "an array of length " + std::to_string(N);
    // Elements go straight into out as they are read, so after a failure the leading entries may
    // already be overwritten.
    STROVANE_TRY_VOID(r.begin_array(expect));
    for (size_t i = 0; i < N; ++i) {
        STROVANE_TRY(bool more, r.next_element());
        if (!more) {
            // The array is closed before the length error is built, so a failure in closing is
            // returned instead of the length error. With N = 2, the input [1.5] stores 1.5 at i =
            // 0, finds no element at i = 1 and reports "invalid length 1, expected an array of
            // length 2".
            STROVANE_TRY_VOID(r.end_array());
            return fail(r.error("invalid length " + std::to_string(i) + ", expected " + expect));
        }
        STROVANE_TRY_VOID(json::read_into(r, out[i]));
    }
    // The loop stops after N elements without asking for another, so whatever follows the last one
    // is left to end_array to judge.
    return r.end_array();
}

template <class T, class F>
JStatus read_list(Reader& r, std::vector<T>& out, F elem) {
    return json::read_seq(r, out, elem);
}

// A record whose fields are all optional: its array form may stop anywhere.
template <class T>
JStatus read_optional_record(Reader& r, const Desc<T>& d, T& out) {
    // The first character of the value selects the form: a bracket means the fields stand in
    // descriptor order, anything else goes to the general record reader.
    if (r.peek() == '[') {
        STROVANE_TRY_VOID(r.begin_array("struct " + std::string(d.name)));
        for (size_t i = 0; i < d.fields.size(); ++i) {
            // Element i is read by d.fields[i], which makes the order of descriptor entries part
            // of the document format. When the list ends early the loop stops, and the remaining
            // members of out keep the values they came with.
            STROVANE_TRY(bool more, r.next_element());
            if (!more) break;
            STROVANE_TRY_VOID(d.fields[i].read(r, out));
        }
        return r.end_array();
    }
    return json::read_record_into(r, d, out);
}

// ---- records ----------------------------------------------------------------

JStatus read_bh_point(Reader& r, BhPoint& p) {
    // Built on the first call and shared by all later points, as are the other static descriptors
    // below. In each of them the required entries stand first and the closing number equals their
    // count, here 2; both must follow when a field is added.
    static const Desc<BhPoint> desc{"BhPoint",
                                    {
                                        json::required<BhPoint>("b_t", json::into(&BhPoint::b_t)),
                                        json::required<BhPoint>("h_a_per_m", json::into(&BhPoint::h_a_per_m)),
                                    },
                                    json::UnknownKeys::Reject,
                                    2};
    return json::read_record_into(r, desc, p);
}

// Reads the shape of a curve, not its sense: that B rises from point to point is a precondition of
// secant_mu_r, and the two limits read here are the bounds it clamps to.
JStatus read_bh_curve(Reader& r, BhCurve& c) {
    static const Desc<BhCurve> desc{
        "BhCurve",
        {
            json::required<BhCurve>("points",
                                    [](Reader& rr, BhCurve& x) { return read_list(rr, x.points, read_bh_point); }),
            json::defaulted<BhCurve>("mu_r_min", json::into(&BhCurve::mu_r_min)),
            json::defaulted<BhCurve>("mu_r_max", json::into(&BhCurve::mu_r_max)),
        },
        json::UnknownKeys::Reject,
        1};
    return json::read_record_into(r, desc, c);
}

constexpr std::string_view kMaterialExpect = "internally tagged enum MaterialModel";
// The index of the match is cast to MaterialModel::Kind, so the order must follow the enumerators.
const std::vector<std::string_view> kMaterialKinds{"linear", "nonlinear"};

// The one field of a material variant, read from the reader's next value.
JStatus read_variant_field(Reader& r, MaterialModel& m) {
    // Relies on m.kind being set already; both forms in read_material settle the tag before they
    // call this.
    if (m.kind == MaterialModel::Kind::Linear) return json::read_into(r, m.mu_r);
    return read_bh_curve(r, m.bh_curve);
}

// Must name the member that read_variant_field reads for the same kind, since the object form
// matches keys against it.
std::string_view variant_field_name(MaterialModel::Kind k) {
    return k == MaterialModel::Kind::Linear ? "mu_r" : "bh_curve";
}

std::string_view variant_struct_name(MaterialModel::Kind k) {
    return k == MaterialModel::Kind::Linear ? "MaterialModel::Linear" : "MaterialModel::Nonlinear";
}

// A material: `kind` may stand anywhere among the members. The object is
// scanned once for `kind` (other members held, i.e. only checked for syntax),
// then read again from its start as the named variant's record, so errors
// inside a held member keep their own positions.
JStatus read_material(Reader& r, MaterialModel& m) {
    // Opening the record tells which of the two forms follows. In the array form the tag has to be
    // the first element, for example ["linear", 1000], because nothing can be looked up by key.
    STROVANE_TRY(auto container, r.begin_record(kMaterialExpect));
    if (container == Reader::Container::ArrayForm) {
        STROVANE_TRY(bool has_tag, r.next_element());
        if (!has_tag) {
            STROVANE_TRY_VOID(r.end_array());
            return fail(r.error("missing field `kind`"));
        }
        size_t k = 0;
        STROVANE_TRY(k, r.read_variant_string(kMaterialKinds, "variant identifier"));
        m.kind = static_cast<MaterialModel::Kind>(k);
        STROVANE_TRY(bool has_field, r.next_element());
        // The length in this message counts the elements after the tag, so ["linear"] is reported
        // as length 0 with 1 expected.
        if (!has_field && r.end_array().ok())
            return fail(r.error("invalid length 0, expected struct variant " +
                                std::string(variant_struct_name(m.kind)) + " with 1 element"));
        STROVANE_TRY_VOID(read_variant_field(r, m));
        STROVANE_TRY(bool extra, r.next_element());
        if (extra) {
            // Surplus elements are skipped one by one, so that their syntax is checked and the
            // message can give the full length. The field itself counts as 1: for ["linear", 5, 7,
            // 9] the skips of 7 and 9 raise the count to 3.
            size_t count = 1;
            while (extra) {
                STROVANE_TRY_VOID(r.skip_value());
                ++count;
                STROVANE_TRY(extra, r.next_element());
            }
            STROVANE_TRY_VOID(r.end_array());
            return fail(r.error("invalid length " + std::to_string(count) + ", expected 1 element in sequence"));
        }
        return r.end_array();
    }

    // The copy is a bookmark just inside the object, before its first key. It must be taken here,
    // since the scan below moves r through all the members.
    Reader start = r;
    bool has_kind = false;
    std::string key;
    for (;;) {
        STROVANE_TRY(bool more, r.next_key(key));
        if (!more) break;
        if (key == "kind") {
            // A repeated tag is caught in this pass alone; the second pass skips each `kind`
            // without counting it.
            if (has_kind) return fail(r.error("duplicate field `kind`"));
            size_t k = 0;
            STROVANE_TRY(k, r.read_variant_string(kMaterialKinds, "variant identifier"));
            m.kind = static_cast<MaterialModel::Kind>(k);
            has_kind = true;
        } else {
            STROVANE_TRY_VOID(r.skip_value());
        }
    }
    // This comes before the other members are judged, so an object with an unknown key and no tag
    // is reported for the missing tag.
    if (!has_kind) return fail(r.error("missing field `kind`"));

    // The second pass starts from the bookmark with the kind known, so that just one other key is
    // legal.
    Reader body = start;
    const std::string_view field = variant_field_name(m.kind);
    bool seen = false;
    for (;;) {
        STROVANE_TRY(bool more, body.next_key(key));
        if (!more) break;
        if (key == "kind") {
            STROVANE_TRY_VOID(body.skip_value());
        } else if (key == field) {
            // The first pass skipped this member without noting its name, so a repeat can be
            // noticed only here.
            if (seen) return fail(body.error("duplicate field `" + key + "`"));
            seen = true;
            STROVANE_TRY_VOID(read_variant_field(body, m));
        } else {
            // A member of the other variant ends here too: with kind "linear", the key bh_curve is
            // unknown and the message names mu_r as expected.
            return fail(body.error("unknown field `" + key + "`, expected `" + std::string(field) + "`"));
        }
    }
    if (!seen) return fail(body.error("missing field `" + std::string(field) + "`"));
    // The caller's reader takes over the state of the pass that really read the values, and then
    // closes the object. Without this copy r would go on from the end of the scan.
    r = body;
    return r.end_object();
}

// The material_id is stored as a bare number. It later indexes the materials list directly, so its
// range has to be settled before any solve.
JStatus read_element(Reader& r, ElementPhysics& e) {
    static const Desc<ElementPhysics> desc{
        "ElementPhysics",
        {
            json::required<ElementPhysics>("material_id", json::into(&ElementPhysics::material_id)),
            json::defaulted<ElementPhysics>("current_density_z_a_per_m2",
                                            json::into(&ElementPhysics::current_density_z_a_per_m2)),
            json::defaulted<ElementPhysics>(
                "remanence_t", [](Reader& rr, ElementPhysics& x) { return read_fixed(rr, x.remanence_t); }),
            json::defaulted<ElementPhysics>("pm_source_scale", json::into(&ElementPhysics::pm_source_scale)),
        },
        json::UnknownKeys::Reject,
        1};
    return json::read_record_into(r, desc, e);
}

// The two nodes of a pair may come in either order, because the penalty built from them in
// PreparedFieldSystem::create is symmetric.
JStatus read_paired(Reader& r, PairedBoundary& p) {
    static const Desc<PairedBoundary> desc{
        "PairedBoundary",
        {
            json::required<PairedBoundary>("nodes",
                                           [](Reader& rr, PairedBoundary& x) { return read_fixed(rr, x.nodes); }),
            json::required<PairedBoundary>(
                "kind", enum_field(&PairedBoundary::kind, {"periodic", "anti_periodic"}, "enum PairedBoundaryKind")),
        },
        json::UnknownKeys::Reject,
        2};
    return json::read_record_into(r, desc, p);
}

// The Dirichlet list must be written out in the document, whereas pairs and penalty may be left
// out.
JStatus read_boundaries(Reader& r, BoundarySet& b) {
    static const Desc<BoundarySet> desc{
        "BoundarySet",
        {
            json::required<BoundarySet>("dirichlet_az_zero_nodes", json::into(&BoundarySet::dirichlet_az_zero_nodes)),
            json::defaulted<BoundarySet>(
                "paired_nodes", [](Reader& rr, BoundarySet& x) { return read_list(rr, x.paired_nodes, read_paired); }),
            json::defaulted<BoundarySet>("periodic_penalty", json::into(&BoundarySet::periodic_penalty)),
        },
        json::UnknownKeys::Reject,
        1};
    return json::read_record_into(r, desc, b);
}

// Since all fields may be absent, this uses the reader whose array form may stop early: ["pcg"]
// sets the solver and leaves the rest of o as it was. A new option belongs at the end of the list,
// or the positions of the later ones shift.
JStatus read_linear_options(Reader& r, LinearSolveOptions& o) {
    static const Desc<LinearSolveOptions> desc{
        "LinearSolveOptions",
        {
            json::defaulted<LinearSolveOptions>(
                "solver", enum_field(&LinearSolveOptions::solver, {"direct", "pcg"}, "enum LinearSolverKind")),
            json::defaulted<LinearSolveOptions>(
                "pcg_preconditioner", enum_field(&LinearSolveOptions::pcg_preconditioner,
                                                 {"incomplete_cholesky", "jacobi"}, "enum PreconditionerKind")),
            json::defaulted<LinearSolveOptions>("pcg_parallel", json::into(&LinearSolveOptions::pcg_parallel)),
            json::defaulted<LinearSolveOptions>("pcg_residual_check_interval",
                                                json::into(&LinearSolveOptions::pcg_residual_check_interval)),
            json::defaulted<LinearSolveOptions>("tolerance", json::into(&LinearSolveOptions::tolerance)),
            json::defaulted<LinearSolveOptions>("max_iterations", json::into(&LinearSolveOptions::max_iterations)),
        },
        json::UnknownKeys::Reject,
        0};
    return read_optional_record(r, desc, o);
}

JStatus read_nonlinear_options(Reader& r, NonlinearSolveOptions& o) {
    using N = NonlinearSolveOptions;
    static const Desc<N> desc{
        "NonlinearSolveOptions",
        {
            json::defaulted<N>("algorithm", enum_field(&N::algorithm, {"picard", "newton"}, "enum NonlinearAlgorithm")),
            json::defaulted<N>("max_iterations", json::into(&N::max_iterations)),
            // A number when given (null is refused, as for every number);
            // absent, each algorithm takes its own default.
            json::defaulted<N>("tolerance",
                               [](Reader& rr, N& x) -> JStatus {
                                   // The number goes through a local, so x.tolerance becomes
                                   // engaged only after a good read. run_newton asks has_value()
                                   // to tell a given tolerance from the default and applies a
                                   // further step test in the latter case.
                                   double v = 0.0;
                                   JStatus st = json::read_into(rr, v);
                                   if (st.ok()) x.tolerance = v;
                                   return st;
                               }),
            json::defaulted<N>("relaxation", json::into(&N::relaxation)),
            json::defaulted<N>("mu_r_step_cap", json::into(&N::mu_r_step_cap)),
            json::defaulted<N>("newton_initial_damping", json::into(&N::newton_initial_damping)),
            json::defaulted<N>("newton_min_damping", json::into(&N::newton_min_damping)),
            json::defaulted<N>("newton_line_search_shrink", json::into(&N::newton_line_search_shrink)),
            json::defaulted<N>("newton_line_search_accept_ratio", json::into(&N::newton_line_search_accept_ratio)),
            json::defaulted<N>("newton_fallback_to_picard", json::into(&N::newton_fallback_to_picard)),
        },
        json::UnknownKeys::Reject,
        0};
    return read_optional_record(r, desc, o);
}

// Early stopping nests: for [["pcg"]] the inner list sets the linear solver and ends, then the
// outer list ends before its second field, and the nonlinear options stay as they were.
JStatus read_solve_options(Reader& r, SolveOptions& o) {
    static const Desc<SolveOptions> desc{
        "SolveOptions",
        {
            json::defaulted<SolveOptions>(
                "linear", [](Reader& rr, SolveOptions& x) { return read_linear_options(rr, x.linear); }),
            json::defaulted<SolveOptions>(
                "nonlinear", [](Reader& rr, SolveOptions& x) { return read_nonlinear_options(rr, x.nonlinear); }),
        },
        json::UnknownKeys::Reject,
        0};
    return read_optional_record(r, desc, o);
}

// The lengths are not compared with the mesh here; solve_with_sinks uses each of the two arrays
// only when its length fits the problem.
JStatus read_warm_start(Reader& r, FieldWarmStart& w) {
    static const Desc<FieldWarmStart> desc{
        "FieldWarmStart",
        {
            json::defaulted<FieldWarmStart>("az_nodal", json::into(&FieldWarmStart::az_nodal)),
            json::defaulted<FieldWarmStart>("mu_r_by_element", json::into(&FieldWarmStart::mu_r_by_element)),
        },
        json::UnknownKeys::Reject,
        0};
    return read_optional_record(r, desc, w);
}

JStatus read_units(Reader& r, FieldUnits& u) {
    static const Desc<FieldUnits> desc{
        "FieldUnits",
        {
            json::required<FieldUnits>("length", enum_field(&FieldUnits::length, {"m", "mm", "cm"}, "enum LengthUnit")),
        },
        json::UnknownKeys::Reject,
        1};
    return json::read_record_into(r, desc, u);
}

JStatus read_mesh(Reader& r, FieldMeshDocument& m) {
    static const Desc<FieldMeshDocument> desc{
        "FieldMeshDocument",
        {
            json::required<FieldMeshDocument>("nodes",
                                              [](Reader& rr, FieldMeshDocument& x) {
                                                  // Points and triangles are fixed arrays inside a
                                                  // list, so each entry passes through read_fixed and
                                                  // a wrong length stops the read at that entry.
                                                  return read_list(rr, x.nodes, [](Reader& r3, NodePoint& p) {
                                                      return read_fixed(r3, p);
                                                  });
                                              }),
            json::required<FieldMeshDocument>("triangles",
                                              [](Reader& rr, FieldMeshDocument& x) {
                                                  return read_list(rr, x.triangles, [](Reader& r3, TriangleNodes& t) {
                                                      return read_fixed(r3, t);
                                                  });
                                              }),
        },
        json::UnknownKeys::Reject,
        2};
    return json::read_record_into(r, desc, m);
}

// The kind and version of the document are stored without being compared with expected values. The
// seven required members lead the list, followed by the options and the warm start.
JStatus read_document_record(Reader& r, FieldProblemDocument& d) {
    using D = FieldProblemDocument;
    static const Desc<D> desc{
        "FieldProblemDocument",
        {
            json::required<D>("kind", json::into(&D::kind)),
            json::required<D>("version", json::into(&D::version)),
            json::required<D>("units", [](Reader& rr, D& x) { return read_units(rr, x.units); }),
            json::required<D>("mesh", [](Reader& rr, D& x) { return read_mesh(rr, x.mesh); }),
            json::required<D>("materials", [](Reader& rr, D& x) { return read_list(rr, x.materials, read_material); }),
            json::required<D>("elements", [](Reader& rr, D& x) { return read_list(rr, x.elements, read_element); }),
            json::required<D>("boundaries", [](Reader& rr, D& x) { return read_boundaries(rr, x.boundaries); }),
            json::defaulted<D>("options", [](Reader& rr, D& x) { return read_solve_options(rr, x.options); }),
            json::optional<D>("warm_start",
                              [](Reader& rr, D& x) -> JStatus {
                                  // Read into a local first, so that x.warm_start is set only when
                                  // the whole record was good.
                                  FieldWarmStart w;
                                  STROVANE_TRY_VOID(read_warm_start(rr, w));
                                  x.warm_start = std::move(w);
                                  return {};
                              }),
        },
        json::UnknownKeys::Reject,
        7};
    return json::read_record_into(r, desc, d);
}

}  // namespace

json::JResult<FieldProblemDocument> read_field_problem_document(std::string_view text) {
    return json::read_document<FieldProblemDocument>(text, [](Reader& r) -> json::JResult<FieldProblemDocument> {
        // The document is built locally and handed out only after a complete read, so a failure
        // never yields a half-filled document.
        FieldProblemDocument d;
        STROVANE_TRY_VOID(read_document_record(r, d));
        return d;
    });
}

}  // namespace strovane::field
