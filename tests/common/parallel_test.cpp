#include "common/parallel.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace strovane::common {
namespace {

// A sibling that fails while a task's nested loop runs: the loop still does
// every item (a cancelled loop would return early, as if done), and the
// sibling's failure is what the group's wait throws.
TEST(RunWhole, ASiblingsFailureDoesNotCutANestedLoopShort) {
    constexpr size_t kItems = 2000;
    tbb::task_arena arena(4);
    for (int round = 0; round < 3; ++round) {
        std::atomic<size_t> done{0};
        std::atomic<bool> started{false};
        size_t seen_after_loop = 0;
        bool threw = false;
        arena.execute([&] {
            tbb::task_group outer;
            outer.run([&] {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (!started.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
                throw std::runtime_error("sibling failed");
            });
            outer.run([&] {
                run_whole([&] {
                    tbb::parallel_for(
                        tbb::blocked_range<size_t>(0, kItems, 1),
                        [&](const tbb::blocked_range<size_t>& r) {
                            started.store(true);
                            std::this_thread::sleep_for(std::chrono::microseconds(20));
                            done.fetch_add(r.size());
                        },
                        tbb::simple_partitioner());
                    seen_after_loop = done.load();
                });
            });
            try {
                outer.wait();
            } catch (const std::runtime_error& e) { threw = std::string(e.what()) == "sibling failed"; }
        });
        EXPECT_TRUE(threw);
        // The task may not have started before the cancellation (then it
        // never runs); once it runs, its loop is whole.
        if (started.load()) { EXPECT_EQ(seen_after_loop, kItems) << "round " << round; }
    }
}

TEST(RunWhole, ItsOwnFailureReachesTheCaller) {
    tbb::task_arena arena(2);
    arena.execute([&] {
        EXPECT_THROW(run_whole([] {
                         tbb::parallel_for(size_t{0}, size_t{64}, [](size_t i) {
                             if (i == 17) throw std::invalid_argument("item 17");
                         });
                     }),
                     std::invalid_argument);
    });
}

}  // namespace
}  // namespace strovane::common
