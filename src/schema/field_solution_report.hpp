#pragma once
// The field-mode report: three constant texts and the field solution.
#include <string>

#include "field/pcg_report.hpp"
#include "field/solve.hpp"
#include "json/sink.hpp"

namespace strovane::schema {

struct FieldSolutionReport {
    std::string problem_kind = "magnetostatic_problem";
    std::string problem_version = "1.0";
    std::string normalized_length_unit = "m";
    field::FieldSolution solution;
};

// The report's members without the enclosing braces (the envelope writes its
// own members first, then these at the same level).
void to_json_members(json::Sink& s, const FieldSolutionReport& r);
void to_json(json::Sink& s, const FieldSolutionReport& r);

}  // namespace strovane::schema

namespace strovane::field {

void to_json(json::Sink& s, const FieldElementField& f);
void to_json(json::Sink& s, const FieldMaterialState& m);
void to_json(json::Sink& s, const ConvergenceReport& c);
void to_json(json::Sink& s, const FieldSolveTimings& t);
void to_json(json::Sink& s, const FieldSolveProfile& p);
void to_json(json::Sink& s, const FieldEnergy& e);
void to_json(json::Sink& s, const FieldSolution& sol);

}  // namespace strovane::field
