#pragma once
// The report envelope: one pretty JSON object that begins with
//   "talvex_schema_version": "1.0",
//   "talvex_schema_kind": <kind>,
//   "talvex_provenance": { ... },
// followed, in the same object, by the report record's own members.
//
// Convention for report records. A report type R provides
//     void to_json_members(json::Sink& s, const R& r);
// (found by argument-dependent lookup) that writes R's members, key and
// value each, in declaration order, into an object that is already open:
// it never calls begin_object()/end_object() for R itself. Nested records
// inside it are written with json::member as usual. The record's own
// to_json, where R is also nested or turned into a json::Value, is then
//     void to_json(json::Sink& s, const R& r) { s.begin_object(); to_json_members(s, r); s.end_object(); }
// so the flattened envelope text and every other form share one description.
//
// Report kinds: "solve_report", "sweep_report", "batch_solve_reports",
// "field_solution_report", "thermal_solve_report".
#include <string>
#include <string_view>
#include <utility>

#include "json/reader.hpp"
#include "json/sink.hpp"
#include "schema/provenance.hpp"

namespace strovane::schema {

// Writes the three envelope members into an open object.
void write_envelope_head(json::Sink& s, std::string_view kind, const TalvexProvenance& provenance);

// The object that is rendered: the envelope owns the provenance and the
// report for one rendering.
template <class R>
struct EnvelopedReport {
    std::string kind;
    TalvexProvenance provenance;
    R report;
};

template <class R>
void to_json(json::Sink& s, const EnvelopedReport<R>& e) {
    s.begin_object();
    write_envelope_head(s, e.kind, e.provenance);
    to_json_members(s, e.report);
    s.end_object();
}

// Writes the pretty text of an envelope (no trailing newline) into `w`, or
// gives a write error when the report's writer left the text unbalanced.
template <class R>
json::JResult<void> render_into(json::PrettyWriter& w, const EnvelopedReport<R>& e) {
    to_json(w, e);
    if (!w.complete()) return fail(json::Error{"report writer left a container open or closed one too many", 0, 0});
    return {};
}

// The pretty text of an envelope, or render_into's error. A counting pass
// sizes the buffer first, so a report of any size is written without regrowth.
template <class R>
json::JResult<std::string> render_text(const EnvelopedReport<R>& e) {
    json::PrettyWriter w;
    w.reserve(json::pretty_size_bound(e));
    STROVANE_TRY_VOID(render_into(w, e));
    return w.take();
}

// Renders with a given provenance (tests; the driver uses render_enveloped).
template <class R>
json::JResult<std::string> render_with_provenance(const TalvexProvenance& provenance, std::string_view kind, R report) {
    return render_text(EnvelopedReport<R>{std::string(kind), provenance, std::move(report)});
}

// The envelope of `report`, with the provenance for `document_path` captured
// now (after the solve: the document is read again and hashed; one read from
// a pipe or device is hashed as `document_text`, the text the run read).
template <class R>
EnvelopedReport<R> envelope(std::string_view document_path, std::string_view document_text, std::string_view kind,
                            R report) {
    return EnvelopedReport<R>{std::string(kind), TalvexProvenance::capture(document_path, document_text),
                              std::move(report)};
}

// The envelope's text, its provenance captured first. The report is
// consumed; the envelope and everything in it are dropped once the text
// exists.
template <class R>
json::JResult<std::string> render_enveloped(std::string_view document_path, std::string_view document_text,
                                            std::string_view kind, R report) {
    return render_text(envelope(document_path, document_text, kind, std::move(report)));
}

}  // namespace strovane::schema
