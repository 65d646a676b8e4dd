/*
 * Puts schema version, kind and provenance ahead of the report's members; the caller opens and
 * closes the object.
 */
#include "schema/envelope.hpp"

namespace strovane::schema {

void write_envelope_head(json::Sink& s, std::string_view kind, const TalvexProvenance& provenance) {
    json::member(s, "talvex_schema_version", std::string_view("1.0"));
    json::member(s, "talvex_schema_kind", kind);
    json::member(s, "talvex_provenance", provenance);
}

}  // namespace strovane::schema
