#pragma once
// The teaching mode's run: recognise the fixture, check its ranges and
// placement, mesh, solve, condense into metrics, assemble the report.
#include <string>

#include "common/result.hpp"
#include "teaching/catalogue.hpp"
#include "teaching/report.hpp"
#include "teaching/request.hpp"

namespace strovane::teaching {

Result<TeachingReport> run(const TeachingRequest& request);

// Title and summary constants of a family.
TeachingConfigSummary config_summary_for(Family family);

}  // namespace strovane::teaching
