#pragma once
// Strict reader of the field-problem document: unknown and repeated keys are
// errors at every level, records may be objects or arrays of their fields.
#include <string_view>

#include "field/types.hpp"
#include "json/reader.hpp"

namespace strovane::field {

// Reads the whole document text; only white space may follow the top-level value.
json::JResult<FieldProblemDocument> read_field_problem_document(std::string_view text);

}  // namespace strovane::field
