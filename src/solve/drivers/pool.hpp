#pragma once
// Worker pools for the parallel drivers (rotor sweep, imported-mesh batch)
// and the first-error parallel map they share.
//
// A dedicated pool is a oneTBB task arena of exactly max(N, 1) threads; every
// parallel loop and solver kernel started inside the body finds it as the
// current arena (tbb::this_task_arena), so nested parallelism stays on it and
// a thread waiting on a join helps with stolen work instead of blocking.
// Without a worker setting the body runs on the calling thread and its
// parallel loops use the process-wide default arena.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/nesting.hpp"
#include "common/result.hpp"

namespace strovane::solve {

// Logical processors available to this process (its affinity mask); 1 when unknown.
size_t host_core_count();

// Thread count of the pool the calling thread runs in.
size_t current_pool_threads();

// Largest dedicated pool that is built. More threads than this only cost
// memory and scheduler time on any host; asking for them is refused with a
// message instead of risking a failed thread creation inside the pool.
inline constexpr uint64_t kMaxPoolThreads = 256;

struct PoolInfo {
    bool dedicated = false;  // false: the default pool
    size_t threads = 0;      // the pool's thread count
    size_t host_cores = 0;
};

// Runs `body` on the pool chosen by `workers`: none -> the calling thread
// with the default pool; N -> a dedicated pool of max(N, 1) threads, the
// caller waiting until the body returns. `pool_line` gives the text of the
// one standard-error line written before the body starts. A pool that cannot
// be built returns its message, nothing written and the body never run.
Status run_in_worker_pool(std::optional<uint64_t> workers, const std::function<std::string(const PoolInfo&)>& pool_line,
                          const std::function<void()>& body);

// A thread of a pool that could not be started. oneTBB creates a pool's
// threads as work first reaches them, on whichever thread hands the work on,
// and reports one it cannot create with std::runtime_error("pthread_create
// has failed: <system text>"): on the caller's thread that exception reaches
// the run's handler; on a worker thread it ends the process through
// std::terminate, unless the terminate handler says it. Either way the run
// ends with this error.
struct ThreadStartFailure {
    // No address space is left for a thread's stack: the run is out of
    // memory. Otherwise a process or thread limit refused the thread.
    bool out_of_memory = false;
    // "failed to build a worker pool of N threads: <what>", N the threads of
    // the dedicated pool in use, else of the default pool.
    std::string message;
};

// The failure `e` says, or nullopt when it is not a failed thread start.
std::optional<ThreadStartFailure> thread_start_failure(const std::exception& e);

// The start of oneTBB's message for a thread it could not create.
inline constexpr const char* kThreadStartFailed = "pthread_create has failed";

// What a dedicated pool's worker threads meet when they start.
struct ThreadLimits {
    // Threads the process may have in all (RLIMIT_NPROC where it binds).
    std::optional<uint64_t> thread_limit;
    uint64_t threads_running = 1;
    // Whether that many more thread stacks can be mapped.
    std::function<bool(uint64_t)> room_for_stacks = [](uint64_t) { return true; };
};

// This process's limits now: RLIMIT_NPROC (it does not bind root), its own
// threads, and the address space oneTBB's thread stacks take.
ThreadLimits process_thread_limits();

enum class PoolRefusal { None, ThreadLimit, AddressSpace };

// Why a dedicated pool of `pool_threads` threads (the caller's included)
// cannot start under `limits`, or None when it can as far as this process
// can know (other processes of the same user share the thread limit).
PoolRefusal pool_refusal(uint64_t pool_threads, const ThreadLimits& limits);

namespace detail {
// Recursive halving of [0, n) on the current pool down to single items, so
// that idle threads steal whatever is left item by item: the items of a
// sweep differ in cost (iteration counts), and fixed blocks of them would
// leave threads idle while one block finishes. `leaf(i, i + 1)` processes
// item i; on a one-thread pool `leaf(0, n)` takes them all in order. A range is dropped without a call when it starts
// at or after `stop_at` as it is taken up.
void split_ranges(size_t n, const std::atomic<size_t>& stop_at, const std::function<void(size_t, size_t)>& leaf);

// Runs `driver` once on every thread of the current pool, the caller's
// included, and returns when all have returned. Each call is isolated: a
// thread waiting inside it on nested parallel work takes no other driver.
void run_on_pool_threads(const std::function<void()>& driver);

// Whether an item taken while `untaken` more wait should keep its inner
// loops on its own thread: so long as every other thread of the pool still
// has an item of its own to take, splitting this one finds no idle thread.
inline bool pool_crowded(size_t untaken, size_t threads) { return threads > 1 && untaken + 1 >= threads; }

// Item i failed: lowers the index of the lowest failing item to i.
inline void note_failure(std::atomic<size_t>& stop_at, size_t i) {
    size_t seen = stop_at.load();
    while (i < seen && !stop_at.compare_exchange_weak(seen, i)) {}
}

// The map's outcome: the lowest failing item's error, else every value in
// item order (all items before the lowest failure have one).
template <class R>
Result<std::vector<R>> collect_results(size_t stop_at, std::vector<std::optional<R>>& values,
                                       std::vector<std::optional<std::string>>& errors) {
    if (stop_at < values.size()) return fail(std::move(*errors[stop_at]));
    std::vector<R> out;
    out.reserve(values.size());
    for (auto& v : values) out.push_back(std::move(*v));
    return out;
}
}  // namespace detail

// Maps `body` over `items` in parallel on the current pool. Each item is
// moved into its body call. The error returned is that of the lowest-index
// failing item, as a serial run would give it, whatever the worker count or
// the completion order: a failure at item i stops only items after i (no
// item after the lowest failure so far is started; those running finish,
// their values discarded), while items before i still run and a failure
// among them takes its place. On success the values come back in item order.
template <class T, class F>
auto parallel_try_map(std::vector<T> items, F body)
    -> Result<std::vector<typename std::invoke_result_t<F&, T&&>::value_type>> {
    using R = typename std::invoke_result_t<F&, T&&>::value_type;
    const size_t n = items.size();
    // Index of the lowest failing item so far; n while none has failed.
    // Every item keeps its own value and error slot, so no slot is shared.
    std::atomic<size_t> stop_at{n};
    std::atomic<size_t> started{0};
    const size_t threads = current_pool_threads();
    std::vector<std::optional<R>> values(n);
    std::vector<std::optional<std::string>> errors(n);

    detail::split_ranges(n, stop_at, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi && i < stop_at.load(); ++i) {
            const size_t untaken = n - 1 - started.fetch_add(1);
            const common::NestedParallelismOff inner(detail::pool_crowded(untaken, threads));
            auto r = body(std::move(items[i]));
            if (!r.ok()) {
                errors[i] = std::move(r).error();
                detail::note_failure(stop_at, i);
                return;
            }
            values[i] = std::move(r).value();
        }
    });

    // Every item before the lowest failure ran: none is ever dropped unless
    // a lower-index item has failed.
    return detail::collect_results(stop_at.load(), values, errors);
}

// Maps two dependent steps over the items 0..n-1 in parallel on the current
// pool: `first(i)` gives an intermediate value, `second(i, value)` the item's
// result. A thread takes, in this order of preference, a pending second step
// when as many are pending as the pool has threads, the next first step (in
// item order), any pending second step; it stops when none is left. First
// steps thus run ahead and the last work of the map is short second steps
// that idle threads share, instead of whole items finishing one per thread.
// On a one-thread pool the steps run as first(0), second(0), first(1), ...
// Errors as in parallel_try_map: the lowest-index failing item's (in either
// step), none of its later items started after it failed; the results come
// back in item order.
template <class First, class Second>
auto parallel_try_map_two_step(size_t n, First first, Second second)
    -> Result<std::vector<typename std::invoke_result_t<
        Second&, size_t, typename std::invoke_result_t<First&, size_t>::value_type&&>::value_type>> {
    using M = typename std::invoke_result_t<First&, size_t>::value_type;
    using R = typename std::invoke_result_t<Second&, size_t, M&&>::value_type;
    const size_t threads = current_pool_threads();
    std::mutex mutex;
    size_t next_first = 0;                   // guarded by mutex
    std::deque<std::pair<size_t, M>> ready;  // first steps done, second not started; guarded by mutex
    std::atomic<size_t> stop_at{n};
    std::vector<std::optional<R>> values(n);
    std::vector<std::optional<std::string>> errors(n);
    const auto failed = [&](size_t i, std::string error) {
        errors[i] = std::move(error);
        detail::note_failure(stop_at, i);
    };

    detail::run_on_pool_threads([&] {
        for (;;) {
            std::optional<std::pair<size_t, M>> pending;
            size_t item = n;
            size_t untaken = 0;  // steps waiting once this one is taken
            {
                std::lock_guard<std::mutex> lock(mutex);
                const size_t stop = std::min(n, stop_at.load());
                const bool firsts_left = next_first < stop;
                if (!ready.empty() && (ready.size() >= threads || !firsts_left)) {
                    pending.emplace(std::move(ready.front()));
                    ready.pop_front();
                } else if (firsts_left) {
                    item = next_first++;
                } else {
                    return;
                }
                untaken = ready.size() + 2 * (stop - std::min(stop, next_first));
            }
            const common::NestedParallelismOff inner(detail::pool_crowded(untaken, threads));
            if (pending) {
                const size_t i = pending->first;
                if (i >= stop_at.load()) continue;
                auto r = second(i, std::move(pending->second));
                if (!r.ok()) failed(i, std::move(r).error());
                else values[i] = std::move(r).value();
                continue;
            }
            auto m = first(item);
            if (!m.ok()) {
                failed(item, std::move(m).error());
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            ready.emplace_back(item, std::move(m).value());
        }
    });

    // Every item before the lowest failure has its result: first steps are
    // taken in item order, and no thread stops while a second step is pending.
    return detail::collect_results(stop_at.load(), values, errors);
}

}  // namespace strovane::solve
