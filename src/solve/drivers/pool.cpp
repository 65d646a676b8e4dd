#include "solve/drivers/pool.hpp"

#include <dirent.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "common/parallel.hpp"
#include "common/stdio.hpp"

namespace strovane::solve {

size_t host_core_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<size_t>(n);
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? hw : 1;
}

size_t current_pool_threads() {
    const int c = tbb::this_task_arena::max_concurrency();
    return c > 0 ? static_cast<size_t>(c) : 1;
}

namespace {

// Threads of the dedicated pool last built, 0 while none is in use; read by
// the terminate handler, so atomic.
std::atomic<size_t> g_dedicated_pool_threads{0};

std::string pool_build_error(uint64_t threads, const std::string& why) {
    return "failed to build a worker pool of " + std::to_string(threads) + " threads: " + why;
}

// Threads of this process now (the caller and any pool already running).
uint64_t threads_of_this_process() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return 1;
    uint64_t n = 0;
    while (const struct dirent* e = ::readdir(tasks))
        if (e->d_name[0] != '.') ++n;
    ::closedir(tasks);
    return std::max<uint64_t>(n, 1);
}

// Whether `stacks` thread stacks of `stack_bytes` each can be mapped now, as
// the C library maps them (never touched, so nothing is committed to).
bool room_for_thread_stacks(uint64_t stacks, size_t stack_bytes) {
    if (stacks == 0) return true;
    if (stack_bytes == 0 || stacks > SIZE_MAX / stack_bytes) return false;
    const size_t bytes = static_cast<size_t>(stacks) * stack_bytes;
    void* const p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return false;
    ::munmap(p, bytes);
    return true;
}

// pthread_create fails with EAGAIN both when the new thread's stack cannot
// be mapped and when a process or thread limit is reached. Which one it was:
// whether a stack's worth of memory (glibc's default 8 MiB, mapped as it
// maps stacks, never touched) can be had now.
bool room_for_a_thread_stack() { return room_for_thread_stacks(1, size_t{8} << 20); }

}  // namespace

PoolRefusal pool_refusal(uint64_t pool_threads, const ThreadLimits& limits) {
    // The caller is the pool's first thread; threads the process already
    // runs besides it are taken as oneTBB workers the pool reuses.
    const uint64_t wanted = pool_threads > 0 ? pool_threads - 1 : 0;
    const uint64_t running = std::max<uint64_t>(limits.threads_running, 1);
    const uint64_t fresh = wanted - std::min(wanted, running - 1);
    if (fresh == 0) return PoolRefusal::None;
    if (limits.thread_limit && running + fresh > *limits.thread_limit) return PoolRefusal::ThreadLimit;
    if (!limits.room_for_stacks(fresh)) return PoolRefusal::AddressSpace;
    return PoolRefusal::None;
}

ThreadLimits process_thread_limits() {
    ThreadLimits limits;
    // RLIMIT_NPROC counts the threads of every process of the real user and
    // does not bind root; only this process's own threads are known here, so
    // a request is refused when they alone would pass the limit.
    struct rlimit nproc {};
    if (::getuid() != 0 && ::getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY)
        limits.thread_limit = static_cast<uint64_t>(nproc.rlim_cur);
    limits.threads_running = threads_of_this_process();
    const size_t stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
    limits.room_for_stacks = [stack](uint64_t threads) { return room_for_thread_stacks(threads, stack); };
    return limits;
}

std::optional<ThreadStartFailure> thread_start_failure(const std::exception& e) {
    const auto* runtime = dynamic_cast<const std::runtime_error*>(&e);
    if (runtime == nullptr || std::string_view(runtime->what()).rfind(kThreadStartFailed, 0) != 0) return std::nullopt;
    size_t threads = g_dedicated_pool_threads.load();
    if (threads == 0) threads = current_pool_threads();
    return ThreadStartFailure{!room_for_a_thread_stack(), pool_build_error(threads, runtime->what())};
}

namespace detail {
namespace {

struct Splitter {
    const std::atomic<size_t>& stop_at;
    const std::function<void(size_t, size_t)>& leaf;

    // The upper half is offered to other threads, the lower one run here at
    // once: the calling thread takes the items in ascending order.
    void run(size_t lo, size_t hi) const {
        if (lo >= stop_at.load()) return;
        if (hi - lo >= 2) {
            const size_t mid = lo + (hi - lo) / 2;
            tbb::task_group upper;
            upper.run([&] { run(mid, hi); });
            run(lo, mid);
            upper.wait();
            return;
        }
        // A position runs whole even when a sibling's failure cancels the
        // split around it (see common::run_whole).
        common::run_whole([&] { leaf(lo, hi); });
    }
};

}  // namespace

void split_ranges(size_t n, const std::atomic<size_t>& stop_at, const std::function<void(size_t, size_t)>& leaf) {
    if (n == 0) return;
    // One thread runs the whole range as one leaf, in item order.
    if (current_pool_threads() <= 1) {
        leaf(0, n);
        return;
    }
    const Splitter s{stop_at, leaf};
    s.run(0, n);
}

void run_on_pool_threads(const std::function<void()>& driver) {
    const size_t threads = current_pool_threads();
    const auto isolated = [&] { tbb::this_task_arena::isolate([&] { common::run_whole(driver); }); };
    if (threads <= 1) {
        driver();
        return;
    }
    tbb::task_group others;
    for (size_t k = 1; k < threads; ++k) others.run(isolated);
    isolated();
    others.wait();
}

}  // namespace detail

Status run_in_worker_pool(std::optional<uint64_t> workers, const std::function<std::string(const PoolInfo&)>& pool_line,
                          const std::function<void()>& body) {
    const size_t cores = host_core_count();
    if (!workers) {
        stdio::stderr_line(pool_line(PoolInfo{false, current_pool_threads(), cores}));
        body();
        return {};
    }

    const uint64_t n = std::max<uint64_t>(*workers, 1);
    const auto build_error = [n](const std::string& why) { return pool_build_error(n, why); };
    if (n > kMaxPoolThreads)
        return fail(build_error("at most " + std::to_string(kMaxPoolThreads) + " threads are supported"));
    // A pool that cannot fit under the process's limits is refused before it
    // is built, as its first failed thread would end the run: a thread limit
    // with the system's text for it, no room for the stacks as running out
    // of memory. Past this, the terminate handler still says a failed start.
    switch (pool_refusal(n, process_thread_limits())) {
        case PoolRefusal::None: break;
        case PoolRefusal::ThreadLimit:
            return fail(build_error(std::string(kThreadStartFailed) + ": " + std::strerror(EAGAIN)));
        case PoolRefusal::AddressSpace: throw std::bad_alloc();
    }

    // The caller takes the arena's own slot while the body runs, so the arena
    // needs n - 1 worker threads; the process-wide worker limit defaults to
    // the processor count and is raised for the pool's lifetime when needed.
    std::optional<tbb::global_control> limit;
    std::optional<tbb::task_arena> arena;
    try {
        const size_t allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
        if (n > allowed) limit.emplace(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(n));
        arena.emplace(static_cast<int>(n));
        arena->initialize();
    } catch (const std::exception& e) { return fail(build_error(e.what())); }

    stdio::stderr_line(pool_line(PoolInfo{true, static_cast<size_t>(arena->max_concurrency()), cores}));
    g_dedicated_pool_threads.store(static_cast<size_t>(n));
    arena->execute([&] { body(); });
    g_dedicated_pool_threads.store(0);
    arena.reset();
    return {};
}

}  // namespace strovane::solve
