#pragma once
// Loops and sorts that spread over the current pool where the caller may
// nest parallel work (common/nesting.hpp) and run on the calling thread
// otherwise. Only for work whose result does not depend on the split: loop
// bodies that write their own outputs, sorts under a total order.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "common/nesting.hpp"

namespace strovane::common {

// The threads that work handed to the pool from here can run on: 1 where
// nested work is off, else the least of the arena's and the process's limit.
inline size_t threads_that_can_help() {
    if (!nested_parallelism_allowed()) return 1;
    const size_t arena = static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    return std::min(arena, tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
}

// Whether that is more than one. Where it is not, a loop that shares its
// outputs through atomics pays their cost for nothing.
inline bool more_than_one_thread_can_help() { return threads_that_can_help() > 1; }

// Runs f on this thread, its nested parallel work on the pool, in a task
// context of its own. A task's nested loops are otherwise bound to the
// context of the work around it: when a sibling task throws (a failed
// allocation under a memory limit), that context is cancelled and the loops
// return early as if done, so f would go on with results half made (an
// empty vector read as filled). Here only f's own exception ends it early,
// and it reaches the caller.
template <class F>
void run_whole(const F& f) {
    tbb::task_group_context own(tbb::task_group_context::isolated);
    tbb::task_group group(own);
    group.run_and_wait(f);
}

// body(lo, hi) over [0, n), in blocks of at least `grain` on the pool.
template <class Body>
void for_blocks(size_t n, size_t grain, Body&& body) {
    if (!nested_parallelism_allowed() || n <= grain) {
        body(size_t{0}, n);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, grain),
                      [&](const tbb::blocked_range<size_t>& b) { body(b.begin(), b.end()); });
}

// body(b[k], b[k + 1]) for the ranges between ascending bounds b, one task
// a range, for work split by ownership (each range writes its own outputs).
template <class Body>
void for_each_range(const std::vector<size_t>& bounds, Body&& body) {
    tbb::parallel_for(
        tbb::blocked_range<size_t>(0, bounds.size() - 1, 1),
        [&](const tbb::blocked_range<size_t>& b) {
            for (size_t k = b.begin(); k != b.end(); ++k) body(bounds[k], bounds[k + 1]);
        },
        tbb::simple_partitioner());
}

// Sorts [first, last) by `before`, which must be a total order on the values
// (equal under it means identical), so that any sort gives the same sequence.
template <class It, class Before = std::less<>>
void sort_total(It first, It last, Before before = {}) {
    if (nested_parallelism_allowed()) tbb::parallel_sort(first, last, before);
    else std::sort(first, last, before);
}

}  // namespace strovane::common
