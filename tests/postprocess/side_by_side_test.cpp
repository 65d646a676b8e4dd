#include "postprocess/side_by_side.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/stdio.hpp"

namespace strovane::postprocess {
namespace {

// Stages that print in an order of their own (the first one last, by
// sleeping) and run nested side-by-side stages with nested parallel loops
// must print exactly what one-after-another evaluation prints.
std::string nested_stage_lines() {
    stdio::StderrCapture outer;
    std::vector<double> sums(4, 0.0);
    run_indexed_side_by_side(4, [&](size_t i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(8 * (3 - static_cast<int>(i))));
        stdio::stderr_line("stage " + std::to_string(i) + " begin");
        run_indexed_side_by_side(3, [&](size_t k) {
            // A parallel loop inside lets the waiting thread take other stages' tasks.
            std::atomic<int> n{0};
            tbb::parallel_for(0, 1000, [&](int) { n.fetch_add(1, std::memory_order_relaxed); });
            stdio::stderr_line("  stage " + std::to_string(i) + "." + std::to_string(k) + " n=" +
                               std::to_string(n.load()));
        });
        stdio::stderr_line("stage " + std::to_string(i) + " end");
    });
    outer.stop();
    return outer.take();
}

TEST(SideBySide, StagesPrintInStageOrderWhateverTheThreadCount) {
    std::string expected;
    for (int i = 0; i < 4; ++i) {
        expected += "stage " + std::to_string(i) + " begin\n";
        for (int k = 0; k < 3; ++k)
            expected += "  stage " + std::to_string(i) + "." + std::to_string(k) + " n=1000\n";
        expected += "stage " + std::to_string(i) + " end\n";
    }
    for (int threads : {1, 2, 8}) {
        tbb::task_arena arena(threads);
        std::string got;
        arena.execute([&] { got = nested_stage_lines(); });
        EXPECT_EQ(got, expected) << threads << " threads";
    }
}

TEST(SideBySide, EveryStageRunsOnceAndWritesItsOwnResult) {
    int a = 0, b = 0, c = 0;
    auto first = [&] { a += 1; };
    auto second = [&] { b += 2; };
    auto third = [&] { c += 3; };
    stdio::StderrCapture quiet;
    run_side_by_side(first, second, third);
    run_indexed_side_by_side(0, [](size_t) { FAIL() << "no stage to run"; });
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(c, 3);
    EXPECT_EQ(quiet.text(), "");
}

}  // namespace
}  // namespace strovane::postprocess
