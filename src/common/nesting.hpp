#pragma once
// Whether a kernel called on this thread may spread its work over the
// current pool. A driver that hands every thread of the pool an item of its
// own switches it off for the item's duration: split further, the item's
// inner loops would only add task overhead and carry its working set from
// one core's cache to another's, with no idle thread to gain. Results never
// depend on it; only the schedule does.
namespace strovane::common {

bool nested_parallelism_allowed();

// Switches nested parallelism off on the calling thread while it lives
// (when `off`), restoring the previous setting on exit.
class NestedParallelismOff {
public:
    explicit NestedParallelismOff(bool off = true);
    ~NestedParallelismOff();
    NestedParallelismOff(const NestedParallelismOff&) = delete;
    NestedParallelismOff& operator=(const NestedParallelismOff&) = delete;

private:
    bool saved_;
};

}  // namespace strovane::common
