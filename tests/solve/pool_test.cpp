// Worker pool sizing and the first-error parallel map, with synthetic bodies.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "common/nesting.hpp"
#include "solve/drivers/pool.hpp"

namespace strovane::solve {
namespace {

// Each item equals its own index, so a body can use the item to index per-item flags, and expected
// results follow from the position alone.
std::vector<int> iota(int n) {
    std::vector<int> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
    return v;
}

// Runs `body` in a pool of `workers`, discarding the pool line.
PoolInfo in_pool(std::optional<uint64_t> workers, const std::function<void()>& body) {
    // Filled by the callback that supplies the pool line, so it keeps its default value if the
    // pool is refused before that callback runs.
    PoolInfo seen;
    ::testing::internal::CaptureStderr();
    // Stderr capture is global to the process and cannot be nested. A body passed to this helper
    // must not start a capture of its own, and the helper must not be called while one is open.
    Status st = run_in_worker_pool(
        workers,
        [&](const PoolInfo& p) {
            seen = p;
            return std::string("strovane: test pool");
        },
        body);
    ::testing::internal::GetCapturedStderr();
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(st.ok()) << st.error();
    return seen;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

TEST(WorkerPool, SizingAndThePoolLine) {
    struct Case {
        std::optional<uint64_t> workers;
        bool dedicated;
        size_t threads;  // 0: the default arena's size
    };
    // No worker count means the default arena and no dedicated pool. A count of 0 still gives a
    // dedicated pool, with one thread, just as 1 does.
    const Case cases[] = {{std::nullopt, false, 0}, {0, true, 1}, {1, true, 1}, {3, true, 3}, {16, true, 16}};
    // Measured before any pool is entered, so it is the size of the surrounding arena.
    const size_t default_threads = static_cast<size_t>(tbb::this_task_arena::max_concurrency());
    for (const auto& c : cases) {
        const size_t expected = c.threads == 0 ? default_threads : c.threads;
        // Both start at 0, a size no pool has, so a body that never ran fails the comparisons
        // below.
        size_t inside = 0;
        size_t nested = 0;
        ::testing::internal::CaptureStderr();
        PoolInfo seen;
        Status st = run_in_worker_pool(
            c.workers,
            [&](const PoolInfo& p) {
                seen = p;
                return "strovane: pool of " + std::to_string(p.threads);
            },
            [&] {
                inside = current_pool_threads();
                // Items of a map find the same pool for their own parallel loops.
                auto r = parallel_try_map(iota(4), [](int&&) -> Result<size_t> { return current_pool_threads(); });
                // Leaves only this lambda when it fails. The capture is still closed afterwards,
                // and nested stays 0, which the check further down catches.
                ASSERT_TRUE(r.ok());
                nested = *std::max_element(r->begin(), r->end());
            });
        // Taken before the first fatal assertion so that a failure cannot leave the capture open
        // for later tests.
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(st.ok()) << st.error();
        EXPECT_EQ(seen.dedicated, c.dedicated);
        EXPECT_EQ(seen.threads, expected);
        EXPECT_EQ(seen.host_cores, host_core_count());
        EXPECT_EQ(inside, expected);
        EXPECT_EQ(nested, expected);
        // The whole of stderr is compared: one line, printed once, with the newline added by the
        // pool and not by the callback.
        EXPECT_EQ(err, "strovane: pool of " + std::to_string(expected) + "\n");
    }
    EXPECT_GE(host_core_count(), 1u);
}

TEST(WorkerPool, UnbuildablePoolIsAMessageAndRunsNothing) {
    // Two flags, because neither the body nor the callback for the pool line may run once the pool
    // is refused.
    bool ran = false;
    bool line = false;
    ::testing::internal::CaptureStderr();
    Status st = run_in_worker_pool(
        kMaxPoolThreads + 1,
        [&](const PoolInfo&) {
            line = true;
            return std::string("strovane: pool");
        },
        [&] { ran = true; });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(st.ok());
    // 256 threads is the cap, so the request is for 257. The message gives both numbers.
    EXPECT_EQ(st.error(), "failed to build a worker pool of 257 threads: at most 256 threads are supported");
    EXPECT_FALSE(ran);
    EXPECT_FALSE(line);
}

// A pool is sized against the process's limits before it is built: the
// caller is its first thread, threads the process already runs are reused as
// workers, and only the fresh ones must fit the thread limit and find room
// for their stacks. The thread limit is looked at first.
TEST(WorkerPool, PoolsThatCannotFitTheProcessLimitsAreRefused) {
    struct Case {
        const char* name;
        uint64_t pool;
        std::optional<uint64_t> thread_limit;
        uint64_t running;
        bool room;
        PoolRefusal want;
        uint64_t stacks_asked;  // fresh threads whose stacks are looked for; 0: not asked
    };
    // Fresh threads are the pool size less those already running, and never below zero. A pool of
    // 8 with 3 running needs 5: under a limit of 8 the total 3 + 5 fits and 5 stacks are asked
    // for. Under a limit of 6 it does not, and the stacks are not looked at. A pool of 4 with 6
    // running needs none, so it passes even with a limit of 2 and no room.
    const std::vector<Case> cases = {
        {"one thread: the caller", 1, 1, 1, false, PoolRefusal::None, 0},
        {"no limit, room", 8, std::nullopt, 1, true, PoolRefusal::None, 7},
        {"exactly at the limit", 8, 8, 1, true, PoolRefusal::None, 7},
        {"one past the limit", 9, 8, 1, true, PoolRefusal::ThreadLimit, 0},
        {"running threads reused", 8, 8, 3, true, PoolRefusal::None, 5},
        {"running threads reused, the rest past it", 8, 6, 3, true, PoolRefusal::ThreadLimit, 0},
        {"enough threads running", 4, 2, 6, false, PoolRefusal::None, 0},
        {"no room for the stacks", 200, std::nullopt, 1, false, PoolRefusal::AddressSpace, 199},
        {"both: the limit is said", 200, 100, 1, false, PoolRefusal::ThreadLimit, 0},
    };
    for (const auto& c : cases) {
        // Stays 0 unless the room check is called, which is how the table tells "not asked" from
        // "asked and refused".
        uint64_t asked = 0;
        ThreadLimits limits;
        limits.thread_limit = c.thread_limit;
        limits.threads_running = c.running;
        // Stands in for the real address-space check: it records how many stacks were requested
        // and answers with the row's fixed verdict.
        limits.room_for_stacks = [&](uint64_t stacks) {
            asked = stacks;
            return c.room;
        };
        EXPECT_EQ(pool_refusal(c.pool, limits), c.want) << c.name;
        EXPECT_EQ(asked, c.stacks_asked) << c.name;
    }
    // This process: its own thread counted, a stack's room found, and none
    // for more stacks than the address space can map.
    const ThreadLimits here = process_thread_limits();
    // From here on the real limits of the running process are used, so the checks are bounds and
    // not exact figures.
    EXPECT_GE(here.threads_running, 1u);
    EXPECT_TRUE(here.room_for_stacks(1));
    EXPECT_FALSE(here.room_for_stacks(uint64_t{1} << 24));
}

TEST(ParallelMap, ResultsInItemOrderWhateverTheCompletionOrder) {
    for (std::optional<uint64_t> workers :
         {std::optional<uint64_t>{}, std::optional<uint64_t>{1}, std::optional<uint64_t>{4}}) {
        // Guards finished, which items on different threads append to.
        std::mutex m;
        std::vector<int> finished;
        // Starts as a failure, so a pool that never runs the body cannot pass for a successful
        // map.
        Result<std::vector<int>> r = fail(std::string("not run"));
        in_pool(workers, [&] {
            // The result is written from inside the pool and read after in_pool returns. The
            // captured locals stay valid because the call does not return before the body is done.
            r = parallel_try_map(iota(12), [&](int&& i) -> Result<int> {
                sleep_ms(12 - i);  // later items finish first when they run side by side
                std::lock_guard<std::mutex> g(m);
                finished.push_back(i);
                return i * i;
            });
        });
        ASSERT_TRUE(r.ok()) << r.error();
        // The values come back by item position. With several threads finished may hold 11 before
        // 0, yet the result still begins 0, 1, 4.
        std::vector<int> squares;
        for (int i = 0; i < 12; ++i) squares.push_back(i * i);
        EXPECT_EQ(*r, squares);
        EXPECT_EQ(finished.size(), 12u);
        // One worker runs every item in item order.
        if (workers == std::optional<uint64_t>{1}) { EXPECT_EQ(finished, iota(12)); }
    }
    // An empty list maps to an empty list.
    auto empty = parallel_try_map(std::vector<int>{}, [](int&&) -> Result<int> { return 1; });
    // This map runs outside in_pool, so it also shows that no dedicated pool is needed to call it.
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST(ParallelMap, TheLowestFailingItemGivesTheErrorOnEveryPool) {
    // Later items sleep less, so on several threads a high-index failure is
    // usually recorded first; the error must still be the serial one.
    struct Case {
        int n;
        std::vector<int> failing;
    };
    // The failing indices are deliberately not sorted in some rows, as in {7, 1}, and the rows
    // include a failure at the first item, at the last and in a list of one.
    const Case cases[] = {
        {10, {3, 6}}, {16, {2, 13}}, {16, {15}}, {16, {0}}, {8, {7, 1}}, {12, {11, 10, 9, 8, 7, 6, 5}}, {1, {0}},
    };
    for (const auto& c : cases) {
        const int lowest = *std::min_element(c.failing.begin(), c.failing.end());
        for (std::optional<uint64_t> workers :
             {std::optional<uint64_t>{}, std::optional<uint64_t>{1}, std::optional<uint64_t>{2},
              std::optional<uint64_t>{4}, std::optional<uint64_t>{8}}) {
            const std::string label = "n=" + std::to_string(c.n) + " lowest=" + std::to_string(lowest) +
                                      " workers=" + (workers ? std::to_string(*workers) : std::string("default"));
            // Atomics can be neither copied nor moved, so the vector is built at its final size
            // and each flag starts false. Items write only their own slot.
            std::vector<std::atomic<bool>> started(static_cast<size_t>(c.n));
            Result<std::vector<int>> r = fail(std::string("not run"));
            in_pool(workers, [&] {
                r = parallel_try_map(iota(c.n), [&](int&& i) -> Result<int> {
                    started[static_cast<size_t>(i)] = true;
                    // With 10 items, item 3 sleeps 1050 microseconds and item 6 only 600, so on
                    // two or more threads the failure of 6 can come in first. The map still has to
                    // report 3.
                    std::this_thread::sleep_for(std::chrono::microseconds(150 * (c.n - i)));
                    if (std::find(c.failing.begin(), c.failing.end(), i) != c.failing.end())
                        return fail("item " + std::to_string(i) + " failed");
                    return i;
                });
            });
            ASSERT_FALSE(r.ok()) << label;
            EXPECT_EQ(r.error(), "item " + std::to_string(lowest) + " failed") << label;
            // Every item before the lowest failure ran to decide; one worker
            // starts nothing after it.
            for (int i = 0; i < c.n; ++i) {
                const bool ran = started[static_cast<size_t>(i)];
                // For items after the lowest failure on a pool of several threads nothing is
                // checked: they may or may not have started by the time it is recorded.
                if (i <= lowest) {
                    EXPECT_TRUE(ran) << label << " item " << i;
                } else if (workers == std::optional<uint64_t>{1}) {
                    EXPECT_FALSE(ran) << label << " item " << i;
                }
            }
        }
    }
}

TEST(ParallelMap, AFailureStopsOnlyTheItemsAfterIt) {
    // Item 1 fails at once; item 0 is under way and decides only afterwards
    // (or after 2 s when both run on one thread): its own failure takes the
    // place of item 1's, its success leaves item 1's standing.
    for (bool first_fails : {true, false}) {
        std::atomic<bool> second_failed{false};
        std::atomic<bool> first_finished{false};
        Result<std::vector<int>> r = fail(std::string("not run"));
        // Two threads are needed for the items to overlap, which is what this test is about.
        in_pool(2, [&] {
            r = parallel_try_map(iota(2), [&](int&& i) -> Result<int> {
                if (i == 1) {
                    // Set before the failure is returned, so item 0 leaves its wait at about the
                    // time the map learns of the error.
                    second_failed = true;
                    return fail(std::string("item 1 failed"));
                }
                // The wait is bounded so that the test still ends if one thread takes both items
                // in turn and nobody sets the flag while item 0 is waiting.
                for (int t = 0; t < 2000 && !second_failed; ++t) sleep_ms(1);
                first_finished = true;
                if (first_fails) return fail(std::string("item 0 failed"));
                return 0;
            });
        });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), first_fails ? "item 0 failed" : "item 1 failed");
        // Item 0 reached its end in both rounds: a failure at a higher index must not cut short an
        // item that could still replace the error.
        EXPECT_TRUE(first_finished.load());
    }
    // An item running when an earlier one fails finishes; its value is dropped with the rest.
    {
        // Now the roles are swapped: item 0 fails while item 1, the later one, is still at work.
        std::atomic<bool> slow_started{false};
        std::atomic<bool> slow_finished{false};
        Result<std::vector<int>> r = fail(std::string("not run"));
        in_pool(2, [&] {
            r = parallel_try_map(iota(2), [&](int&& i) -> Result<int> {
                if (i == 0) {
                    // Fail only once the other item is under way (or after 2 s).
                    for (int t = 0; t < 2000 && !slow_started; ++t) sleep_ms(1);
                    return fail(std::string("fast failure"));
                }
                // Raised before the sleep, so that the failure of item 0 falls within these 30 ms.
                slow_started = true;
                sleep_ms(30);
                slow_finished = true;
                return i;
            });
        });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "fast failure");
        // The map has to wait for running items before it returns. If it did not, this flag could
        // still be false, and the item would go on using locals that are about to be destroyed.
        EXPECT_TRUE(slow_finished.load());
    }
}

TEST(ParallelMap, NestedParallelLoopsOnAOneThreadPoolDoNotDeadlock) {
    Result<std::vector<long>> r = fail(std::string("not run"));
    // With a single thread there is nobody else to run the inner loops, so the thread that waits
    // for them has to carry them out itself.
    in_pool(1, [&] {
        r = parallel_try_map(iota(3), [](int&& i) -> Result<long> {
            // Atomic because the chunks of the inner loop may be added from several threads.
            std::atomic<long> sum{0};
            tbb::parallel_for(0, 1000, [&](int k) { sum += k; });
            auto inner = parallel_try_map(iota(4), [](int&& j) -> Result<long> { return j; });
            if (!inner.ok()) return fail(inner.error());
            // The numbers 0 to 999 add up to 499500 and the last inner item is 3, so item i gives
            // 499503 + i.
            return sum.load() + i + (*inner)[3];
        });
    });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (std::vector<long>{499503, 499504, 499505}));
}

// Two dependent steps per item: results in item order, each second step
// fed by its own first step, the one-thread order step by step.
TEST(ParallelTwoStepMap, SecondStepsGetTheirFirstStepsValuesInItemOrder) {
    for (std::optional<uint64_t> workers :
         {std::optional<uint64_t>{}, std::optional<uint64_t>{1}, std::optional<uint64_t>{2}, std::optional<uint64_t>{4},
          std::optional<uint64_t>{8}}) {
        const std::string label = workers ? std::to_string(*workers) : std::string("default");
        // Guards trace, where both kinds of step write their names.
        std::mutex m;
        std::vector<std::string> trace;
        std::vector<std::atomic<int>> firsts(10), seconds(10);
        Result<std::vector<long>> r = fail(std::string("not run"));
        in_pool(workers, [&] {
            r = parallel_try_map_two_step(
                10,
                [&](size_t i) -> Result<std::vector<long>> {
                    firsts[i]++;
                    // The sleep is outside the lock, so first steps can overlap. Item 0 sleeps
                    // 3000 microseconds and item 9 only 300, which pushes completion away from
                    // item order.
                    std::this_thread::sleep_for(std::chrono::microseconds(300 * (10 - i)));
                    std::lock_guard<std::mutex> g(m);
                    trace.push_back("f" + std::to_string(i));
                    // The item's own index travels in the value, so the second step can tell
                    // whether it was handed the result of another item.
                    return std::vector<long>{static_cast<long>(i), 7};
                },
                [&](size_t i, std::vector<long>&& v) -> Result<long> {
                    seconds[i]++;
                    std::lock_guard<std::mutex> g(m);
                    trace.push_back("s" + std::to_string(i));
                    if (v.size() != 2 || v[0] != static_cast<long>(i))
                        return fail("item " + std::to_string(i) + " got another item's value");
                    return v[0] * 100 + v[1];
                });
        });
        ASSERT_TRUE(r.ok()) << label << ": " << r.error();
        std::vector<long> expected;
        for (long i = 0; i < 10; ++i) expected.push_back(i * 100 + 7);
        EXPECT_EQ(*r, expected) << label;
        for (size_t i = 0; i < 10; ++i) {
            // Each step must run exactly once; a repeated step could give the same result and go
            // unnoticed in the comparison above.
            EXPECT_EQ(firsts[i].load(), 1) << label << " item " << i;
            EXPECT_EQ(seconds[i].load(), 1) << label << " item " << i;
            const auto f = std::find(trace.begin(), trace.end(), "f" + std::to_string(i));
            const auto s = std::find(trace.begin(), trace.end(), "s" + std::to_string(i));
            // Compares positions in the trace: f3 has to stand before s3, while steps of other
            // items may lie between them.
            EXPECT_LT(f - trace.begin(), s - trace.begin()) << label << " item " << i;
        }
        if (workers == std::optional<uint64_t>{1}) {
            // One thread finishes an item before it starts the next, giving f0, s0, f1, s1 and so
            // on, not all the first steps followed by all the second ones.
            std::vector<std::string> serial;
            for (int i = 0; i < 10; ++i) {
                serial.push_back("f" + std::to_string(i));
                serial.push_back("s" + std::to_string(i));
            }
            EXPECT_EQ(trace, serial);
        }
    }
    auto empty = parallel_try_map_two_step(
        0, [](size_t) -> Result<int> { return 1; }, [](size_t, int&&) -> Result<int> { return 2; });
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST(ParallelTwoStepMap, TheLowestFailingItemGivesTheErrorWhicheverStepFails) {
    struct Case {
        int n;
        std::vector<int> failing_first;
        std::vector<int> failing_second;
    };
    // The lowest item decides, not the kind of step. In the first row item 6 fails in its first
    // step and item 3 in its second, and item 3 is reported. In the row {0}, {0} the same item is
    // listed for both, and the first step's failure stands.
    const Case cases[] = {
        {10, {6}, {3}}, {10, {3}, {6}}, {12, {}, {11, 10, 9, 2}}, {12, {11, 10, 1}, {}}, {8, {0}, {0}}, {1, {}, {0}},
    };
    for (const auto& c : cases) {
        std::vector<int> all = c.failing_first;
        all.insert(all.end(), c.failing_second.begin(), c.failing_second.end());
        const int lowest = *std::min_element(all.begin(), all.end());
        // Says which of the two messages to expect. An item in both lists counts as failing in its
        // first step, as the second is then not reached.
        const bool in_first = std::count(c.failing_first.begin(), c.failing_first.end(), lowest) > 0;
        for (std::optional<uint64_t> workers : {std::optional<uint64_t>{1}, std::optional<uint64_t>{2},
                                                std::optional<uint64_t>{4}, std::optional<uint64_t>{8}}) {
            const std::string label = "n=" + std::to_string(c.n) + " lowest=" + std::to_string(lowest) +
                                      " workers=" + std::to_string(*workers);
            const auto fails = [](const std::vector<int>& v, size_t i) {
                return std::find(v.begin(), v.end(), static_cast<int>(i)) != v.end();
            };
            std::vector<std::atomic<bool>> first_ran(static_cast<size_t>(c.n)), second_ran(static_cast<size_t>(c.n));
            Result<std::vector<int>> r = fail(std::string("not run"));
            in_pool(workers, [&] {
                r = parallel_try_map_two_step(
                    static_cast<size_t>(c.n),
                    [&](size_t i) -> Result<int> {
                        first_ran[i] = true;
                        // Only first steps sleep, later items for less, so higher failures tend to
                        // be recorded early on several threads.
                        std::this_thread::sleep_for(std::chrono::microseconds(150 * (c.n - static_cast<int>(i))));
                        if (fails(c.failing_first, i)) return fail("first step of " + std::to_string(i) + " failed");
                        return static_cast<int>(i);
                    },
                    [&](size_t i, int&& v) -> Result<int> {
                        second_ran[i] = true;
                        if (fails(c.failing_second, i)) return fail("second step of " + std::to_string(i) + " failed");
                        return v;
                    });
            });
            ASSERT_FALSE(r.ok()) << label;
            EXPECT_EQ(r.error(),
                      std::string(in_first ? "first" : "second") + " step of " + std::to_string(lowest) + " failed")
                << label;
            for (int i = 0; i < c.n; ++i) {
                const size_t k = static_cast<size_t>(i);
                // Items below the lowest failure must complete both steps. The failing item itself
                // has run both only if it was the second that failed.
                if (i < lowest || (i == lowest && !in_first)) {
                    EXPECT_TRUE(first_ran[k] && second_ran[k]) << label << " item " << i;
                } else if (i > lowest && workers == std::optional<uint64_t>{1}) {
                    // On one thread, no step of a later item may begin once the failure is known.
                    EXPECT_FALSE(first_ran[k] || second_ran[k]) << label << " item " << i;
                }
                // A failed first step leaves no value to hand on, so the second step must not be
                // called for that item on any pool.
                if (i == lowest && in_first) { EXPECT_FALSE(second_ran[k]) << label; }
            }
        }
    }
}

TEST(ParallelTwoStepMap, NestedParallelLoopsInsideTheStepsFinish) {
    // One thread has to run all the nested work itself; with three, the inner loops of different
    // items compete for the same workers.
    for (uint64_t workers : {1u, 3u}) {
        Result<std::vector<long>> r = fail(std::string("not run"));
        in_pool(workers, [&] {
            r = parallel_try_map_two_step(
                5,
                [](size_t i) -> Result<long> {
                    std::atomic<long> sum{0};
                    tbb::parallel_for(0, 1000, [&](int k) { sum += k; });
                    return sum.load() + static_cast<long>(i);
                },
                [](size_t, long&& v) -> Result<long> {
                    auto inner = parallel_try_map(iota(4), [](int&& j) -> Result<long> { return j; });
                    if (!inner.ok()) return fail(inner.error());
                    // The first step gives 499500 + i and the inner map adds 3, hence 499503 for
                    // item 0 up to 499507 for item 4.
                    return v + (*inner)[3];
                });
        });
        ASSERT_TRUE(r.ok()) << workers;
        EXPECT_EQ(*r, (std::vector<long>{499503, 499504, 499505, 499506, 499507})) << workers;
    }
}

// While every other thread still has an item to take, an item's own inner
// loops stay on its thread; the last items, with threads to spare, may spread
// again, and the caller's setting is back once the map returns.
TEST(ParallelMaps, ItemsOfACrowdedPoolKeepTheirInnerLoopsToThemselves) {
    for (uint64_t workers : {1u, 4u}) {
        std::mutex m;
        // One entry per step: its name and whether nested parallelism was allowed while it ran.
        std::vector<std::pair<std::string, bool>> seen;
        // The setting is read on the thread that runs the step, at the moment it runs; reading it
        // later from the test would say nothing about the step.
        const auto note = [&](std::string step) {
            std::lock_guard<std::mutex> g(m);
            seen.emplace_back(std::move(step), common::nested_parallelism_allowed());
        };
        bool after = false;
        in_pool(workers, [&] {
            auto two = parallel_try_map_two_step(
                12,
                [&](size_t i) -> Result<int> {
                    note("f" + std::to_string(i));
                    // Keeps a step busy long enough for the other threads to take items of their
                    // own.
                    sleep_ms(1);
                    return 0;
                },
                [&](size_t i, int&&) -> Result<int> {
                    note("s" + std::to_string(i));
                    sleep_ms(1);
                    return 0;
                });
            EXPECT_TRUE(two.ok());
            auto one = parallel_try_map(iota(12), [&](int&& i) -> Result<int> {
                note("m" + std::to_string(i));
                sleep_ms(1);
                return 0;
            });
            EXPECT_TRUE(one.ok());
            // Read inside the pool after both maps, so a setting left switched off by either of
            // them would show here.
            after = common::nested_parallelism_allowed();
        });
        EXPECT_TRUE(after) << workers;
        // 12 first steps, 12 second steps and 12 items of the plain map make 36. It is fatal
        // because the counts below rest on this total.
        ASSERT_EQ(seen.size(), 36u);
        const auto allowed_in = [&](const std::string& step) {
            for (const auto& [name, allowed] : seen)
                if (name == step) return allowed;
            // Reports a misspelt or missing step, which the false returned afterwards would
            // otherwise hide from the EXPECT_FALSE checks.
            ADD_FAILURE() << "step " << step << " never ran";
            return false;
        };
        // Counts the steps of both maps together that were allowed to spread their inner loops.
        const auto spread =
            static_cast<size_t>(std::count_if(seen.begin(), seen.end(), [](const auto& s) { return s.second; }));
        if (workers == 1) {
            EXPECT_EQ(spread, seen.size()) << "a one-thread pool has nothing to keep apart";
            continue;
        }
        // The first first step is taken with 22 steps still waiting; the
        // plain map's item 0 with 11.
        EXPECT_FALSE(allowed_in("f0"));
        EXPECT_FALSE(allowed_in("m0"));
        // The last steps find fewer waiting than there are other threads.
        EXPECT_GE(spread, 2u);
        // Fewer than 18 of the 36 steps may spread, so inner loops are held to their own thread
        // for the greater part of the work.
        EXPECT_LT(spread, seen.size() / 2);
    }
}

}  // namespace strovane::solve
