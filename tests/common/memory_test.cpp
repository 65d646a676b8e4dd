#include "common/memory.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace strovane;

namespace {

// The VmFlags line of the mapping of /proc/self/smaps that holds `p`, or ""
// when no mapping does.
std::string vm_flags_of(const void* p) {
    std::ifstream smaps("/proc/self/smaps");
    const auto a = reinterpret_cast<uintptr_t>(p);
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        uintptr_t lo = 0, hi = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2) {
            inside = lo <= a && a < hi;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) return line;
    }
    return "";
}

bool allocator_is_glibc_malloc() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

// The share of the pages of [p, p + bytes) that are resident.
double resident_share(const void* p, size_t bytes) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t lo = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t hi = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
    std::vector<unsigned char> in((hi - lo) / page);
    if (in.empty() || mincore(reinterpret_cast<void*>(lo), hi - lo, in.data()) != 0) return -1.0;
    size_t n = 0;
    for (unsigned char c : in) n += c & 1u;
    return static_cast<double>(n) / static_cast<double>(in.size());
}

}  // namespace

// A warmed heap serves the next large allocation (a text about to be read,
// several blocks' worth) from pages already touched, while an allocation
// past the warmed range is still untouched: the check tells the two apart.
// With STROVANE_HEAP_PREFAULT off neither the warming nor the prefault of a
// fresh block touches a page.
TEST(ProcessHeap, WarmedHeapServesTheNextLargeAllocationFromTouchedPages) {
    if (!allocator_is_glibc_malloc()) GTEST_SKIP() << "allocator is not glibc's";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* value;  // STROVANE_HEAP_PREFAULT, nullptr for unset
        bool touched;
    };
    for (const Case c : {Case{nullptr, true}, Case{"1", true}, Case{"0", false}, Case{" off ", false}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        EXPECT_EXIT(
            {
                if (c.value) ::setenv("STROVANE_HEAP_PREFAULT", c.value, 1);
                else ::unsetenv("STROVANE_HEAP_PREFAULT");
                common::prepare_process_heap();
                constexpr size_t kText = size_t{20} << 20;  // more than one warming block
                common::warm_heap(kText);
                void* text = std::malloc(kText);
                void* beyond = std::malloc(kText);
                const double warmed = resident_share(text, kText);
                const double fresh = resident_share(beyond, kText);
                void* block = ::mmap(nullptr, kText, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (block == MAP_FAILED) std::exit(2);
                common::prefault(block, kText);
                const double prefaulted = resident_share(block, kText);
                const bool ok = c.touched ? warmed == 1.0 && prefaulted == 1.0 : warmed < 0.5 && prefaulted < 0.5;
                if (!ok || fresh > 0.5) {
                    std::fprintf(stderr, "resident: warmed %.3f, fresh %.3f, prefaulted %.3f\n", warmed, fresh,
                                 prefaulted);
                    std::exit(1);
                }
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// After the heap is prepared, a solver-sized array (several MiB, below the
// direct-mapping bound) lies in memory hinted for huge pages, and a block
// released and asked for again is served from the same place, not mapped
// afresh. Run in a child so the rest of the suite keeps the default heap; a
// child started afresh, as the program starts: a forked one would inherit
// the free blocks the tests before it left below the reserve, and an array
// could be served from them.
TEST(ProcessHeap, LargeArraysComeFromHintedRetainedMemory) {
    if (!allocator_is_glibc_malloc()) GTEST_SKIP() << "allocator is not glibc's";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            common::prepare_process_heap();
            std::vector<double> field(1u << 20, 1.0);  // 8 MiB
            const std::string flags = vm_flags_of(field.data() + field.size() / 2);
            if (flags.find(" hg") == std::string::npos) {
                std::fprintf(stderr, "no huge-page hint: '%s'\n", flags.c_str());
                std::exit(1);
            }
            void* first = std::malloc(6u << 20);
            std::memset(first, 1, 6u << 20);
            std::free(first);
            void* again = std::malloc(6u << 20);
            const bool reused = again == first;
            std::free(again);
            std::exit(reused ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// Where the address space is limited below the reserve, the set-up gives up
// quietly and the heap keeps working for the arrays a run needs.
TEST(ProcessHeap, LimitedAddressSpaceLeavesAWorkingHeap) {
    if (!allocator_is_glibc_malloc()) GTEST_SKIP() << "allocator is not glibc's";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            // The test binary's own mappings plus 512 MiB: too little for a 1 GiB reserve.
            std::ifstream status("/proc/self/status");
            std::string line;
            unsigned long vm_kb = 0;
            while (std::getline(status, line))
                if (line.rfind("VmSize:", 0) == 0) vm_kb = std::stoul(line.substr(7));
            limit.rlim_cur = (vm_kb << 10) + (512ul << 20);
            if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(3);
            common::prepare_process_heap();
            std::vector<double> field(4u << 20, 2.0);  // 32 MiB, written
            double sum = 0;
            for (size_t i = 0; i < field.size(); i += 4096) sum += field[i];
            std::exit(sum == 2.0 * static_cast<double>(field.size() / 4096) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Once the heap is prepared, every thread allocates from the main heap: a
// worker thread's solver-sized array lies in hinted memory, and the block a
// worker releases serves the main thread's next array of its size, where an
// arena of the worker's own would have kept it. Before, the worker has an
// arena of its own.
TEST(ProcessHeap, WorkerThreadsShareTheHintedMainHeapOnceItIsPrepared) {
    if (!allocator_is_glibc_malloc()) GTEST_SKIP() << "allocator is not glibc's";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exits with 1 when a worker's 8 MiB array is hinted, plus 2 when the
    // main thread's next array of that size takes its place once released. Each case in a
    // child of its own: a thread that ends hands its arena on to the next.
    const auto worker_array = [](bool prepared) {
        if (prepared) common::prepare_process_heap();
        bool hinted = false;
        void* released = nullptr;
        std::thread worker([&] {
            auto* factor = static_cast<double*>(std::malloc(8u << 20));
            std::fill_n(factor, 1u << 20, 1.0);
            hinted = vm_flags_of(factor + (1u << 19)).find(" hg") != std::string::npos;
            released = factor;
            std::free(factor);
        });
        worker.join();
        // Where the worker's array was (the worker's own small blocks, let
        // go as it ends, join the free range in front of it).
        void* next = std::malloc(8u << 20);
        const auto gap = reinterpret_cast<intptr_t>(next) - reinterpret_cast<intptr_t>(released);
        const bool reused = gap > -(intptr_t{1} << 20) && gap <= 0;
        std::free(next);
        std::exit((hinted ? 1 : 0) + (reused ? 2 : 0));
    };
    EXPECT_EXIT(worker_array(false), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(worker_array(true), ::testing::ExitedWithCode(3), "");
}
