#include "common/memory.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "common/env.hpp"
#include "common/nesting.hpp"
#include "common/parallel.hpp"

namespace strovane::common {

#if defined(__GLIBC__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
namespace {
std::atomic<bool> g_heap_prepared{false};  // set once prepare_process_heap has run

// Whether the process runs under a finite address-space or data limit
// (ulimit -v, ulimit -d, a scheduler's memory limit).
bool memory_limited() {
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit lim{};
        if (::getrlimit(resource, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) return true;
    }
    return false;
}
}  // namespace
#endif

void advise_huge_pages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHuge = uintptr_t{1} << 21;
    if (data == nullptr || bytes < 4 * kHuge) return;
    const uintptr_t lo = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t hi = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (hi > lo) ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

namespace {
constexpr size_t kPrefaultMin = size_t{8} << 20;

// The pre-touching pays on a machine whose page faults cost more than the
// writes (a virtual machine); STROVANE_HEAP_PREFAULT=0 turns it off where
// they do not. Read at each call, after the size test.
bool prefault_enabled() { return env::flag("STROVANE_HEAP_PREFAULT", env::Trim::Ascii).value_or(true); }

// One zero byte into every page of the block, the pages shared out in huge
// page spans over the pool.
void touch_pages(void* data, size_t bytes) {
    constexpr size_t kPage = size_t{1} << 12;
    constexpr size_t kSpan = size_t{1} << 21;
    auto* const base = static_cast<volatile unsigned char*>(data);
    for_blocks((bytes + kSpan - 1) / kSpan, 1, [&](size_t lo, size_t hi) {
        const size_t end = std::min(bytes, hi * kSpan);
        for (size_t at = lo * kSpan; at < end; at += kPage) base[at] = 0;
    });
}
}  // namespace

void prefault(void* data, size_t bytes) {
    if (data == nullptr || bytes < kPrefaultMin || !nested_parallelism_allowed() || !prefault_enabled()) return;
    touch_pages(data, bytes);
}

void warm_heap(size_t bytes) {
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
    // Blocks below the 32 MiB mapping threshold, so that they come from the
    // heap and go back to it, all taken before any is touched: an allocation
    // between two of them (the pool's own, while it faults one in) would keep
    // them from merging again into the one free range the next large
    // allocation is cut from.
    constexpr size_t kBlock = size_t{16} << 20;
    constexpr size_t kMaxBlocks = 64;
    if (!g_heap_prepared.load(std::memory_order_acquire) || bytes < kPrefaultMin || !nested_parallelism_allowed() ||
        !prefault_enabled())
        return;
    void* blocks[kMaxBlocks];
    size_t sizes[kMaxBlocks];
    size_t count = 0;
    for (size_t left = bytes; left > 0 && count < kMaxBlocks; ++count) {
        sizes[count] = std::min(left, kBlock);
        blocks[count] = std::malloc(sizes[count]);
        if (blocks[count] == nullptr) break;
        left -= sizes[count];
    }
    for (size_t i = 0; i < count; ++i) touch_pages(blocks[i], sizes[i]);
    for (size_t i = count; i-- > 0;) std::free(blocks[i]);
#else
    (void)bytes;
#endif
}

void prepare_process_heap() {
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
    // glibc hands every block of 128 KiB and more to the kernel as a mapping
    // of its own and unmaps it on release, so each solve stage faults its
    // arrays in afresh, 4 KiB at a time. Instead: never trim the heap, serve
    // blocks below 32 MiB from it (larger ones carry their own hint), and
    // grow the main heap once by a reserve that is asked for huge pages.
    // The reserve is address space only: a page costs memory when touched.
    // Under an address-space or data limit that is not so: the reserve, kept
    // by the main heap, would leave too little for what else the run maps
    // (worker stacks and arenas, a library's buffers), and each worker's own
    // reserve would multiply it. A limited process keeps glibc's defaults.
    if (memory_limited()) return;
    // Every thread allocates from this one heap. An arena of a thread's own
    // keeps what the thread lets go for that thread alone, and its free top
    // is never trimmed: the pool's passes (the dissection, the pattern, the
    // post-processing) left 40-60 MB resident in eight worker arenas at
    // 1.73M triangles, beside the factor, where the main heap's free blocks
    // would have served them. The blocks of a thread's cache are taken
    // without the heap's lock; the larger ones are a few hundred a solve.
    mallopt(M_ARENA_MAX, 1);
    constexpr size_t kReserve = size_t{1} << 30;
    mallopt(M_TRIM_THRESHOLD, 0x7fffffff);
    mallopt(M_MMAP_MAX, 0);
    void* const lo = ::sbrk(0);
    void* volatile block = std::malloc(kReserve);  // volatile: keep the pair
    std::free(block);
    void* const hi = ::sbrk(0);
    mallopt(M_MMAP_MAX, 65536);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    // A reserve the system refused (no memory to commit it) leaves the heap
    // as it was, and the workers' reserves are then not taken either.
    if (lo == reinterpret_cast<void*>(-1) || hi <= lo) return;
    advise_huge_pages(lo, static_cast<size_t>(static_cast<char*>(hi) - static_cast<char*>(lo)));
    g_heap_prepared.store(true, std::memory_order_release);
#endif
}

void release_free_heap() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace strovane::common
