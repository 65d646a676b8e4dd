#pragma once
#include <cstddef>

namespace strovane::common {

// A large array is first touched page by page as it is written; with 4 KiB
// pages that is one fault per 4 KiB, which on a virtual machine costs more
// than the writing. For blocks of 8 MiB and more this asks for transparent
// huge pages on the block's aligned interior: one fault per 2 MiB. A hint
// only (contents are unchanged, and it is ignored where the kernel offers no
// huge pages); it pays only for memory not yet touched.
void advise_huge_pages(void* data, size_t bytes);

// Faults a block just taken from the allocator in on the calling pool's
// threads at once (blocks of 8 MiB and more, where the caller may nest
// parallel work). On a virtual machine the first touch of a page costs more
// than writing it, and costs the same on every core, so a serial first
// writer (an allocator's set-up of its arrays, a read, a copy) is faster
// when the pages are faulted in on all of them first. Writes a zero byte
// into every page, so only for memory whose contents are not yet defined.
// This and warm_heap do nothing while STROVANE_HEAP_PREFAULT is off (on by
// default).
void prefault(void* data, size_t bytes);

// The same for heap memory about to be taken by a serial writer in blocks
// the caller does not allocate itself (a text read, the lists a parser
// grows): faults `bytes` of free heap in and releases it, so that the next
// allocations find their pages touched. Only on the prepared heap, which
// keeps released memory (a no-op otherwise).
void warm_heap(size_t bytes);

// Sets the process heap up for a solver's allocation pattern (a few hundred
// large arrays, allocated and released stage after stage): released memory
// stays in the process for the next stage, every thread allocates from the
// one main heap, and the blocks below 32 MiB come from a heap region hinted
// for huge pages. Call once, first thing in main, before other threads
// start. Contents and results are unchanged; a no-op where the allocator is
// not glibc's (sanitizer builds among them).
void prepare_process_heap();

// Returns the heap's free memory to the system: the prepared heap keeps what
// is released for the next stage, which pays within a solve or a sweep but
// not once the solving is over. Call when the last large arrays are gone.
// Contents are unchanged; a no-op where the allocator is not glibc's.
void release_free_heap();

}  // namespace strovane::common
