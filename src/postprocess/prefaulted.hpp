#pragma once
// Value-initialising a fresh large vector is a serial first touch of every
// page, on a virtual machine dearer than the writing itself: the pages are
// faulted in on the pool first (huge pages asked for), then initialised.
#include <cstddef>
#include <vector>

#include "common/memory.hpp"

namespace strovane::postprocess {

// Sizes the empty vector v to n value-initialised elements, its block
// faulted in beforehand where the pool may (common::prefault).
template <class T>
void resize_prefaulted(std::vector<T>& v, size_t n) {
    if (v.empty() && v.capacity() < n) {
        v.reserve(n);
        common::advise_huge_pages(v.data(), n * sizeof(T));
        common::prefault(v.data(), n * sizeof(T));
    }
    v.resize(n);
}

}  // namespace strovane::postprocess
