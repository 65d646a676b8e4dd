/*
 * Holds a per-thread switch that starts on; each guard saves the value it found, so nested guards
 * unwind correctly.
 */
#include "common/nesting.hpp"

namespace strovane::common {
namespace {
thread_local bool t_nested_allowed = true;
}

bool nested_parallelism_allowed() { return t_nested_allowed; }

NestedParallelismOff::NestedParallelismOff(bool off) : saved_(t_nested_allowed) {
    if (off) t_nested_allowed = false;
}

NestedParallelismOff::~NestedParallelismOff() { t_nested_allowed = saved_; }

}  // namespace strovane::common
