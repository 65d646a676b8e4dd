#pragma once
// Report layout of the PCG statistics, shared by the field-mode and the
// motor reports (the solver counts; the reports decide how they read).
#include "json/sink.hpp"
#include "sparse/pcg.hpp"

namespace strovane::sparse {

// The twelve counters in their record order.
void to_json(json::Sink& s, const PcgStats& p);

}  // namespace strovane::sparse
