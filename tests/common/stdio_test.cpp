#include "common/stdio.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace strovane {
namespace {

// Lines held by a collector reach standard error only when its owner writes
// them; the innermost collector takes, and another thread is not collected.
TEST(LineCollector, HoldsThisThreadsLinesInOrder) {
    testing::internal::CaptureStderr();
    std::string outer_lines, inner_lines;
    {
        stdio::LineCollector outer;
        stdio::stderr_line("first");
        {
            stdio::LineCollector inner;
            stdio::stderr_line("inner");
            inner_lines = inner.take();
        }
        std::thread([] { stdio::stderr_line("other thread"); }).join();
        stdio::stderr_line("second");
        outer_lines = outer.take();
        EXPECT_EQ(outer.take(), "");
    }
    stdio::stderr_line("after");
    {
        // Lines left untaken (work that failed on its way out) are not lost.
        stdio::LineCollector outer;
        {
            stdio::LineCollector inner;
            stdio::stderr_line("untaken inner");
        }
        stdio::stderr_line("untaken outer");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "other thread\nafter\nuntaken inner\nuntaken outer\n");
    EXPECT_EQ(outer_lines, "first\nsecond\n");
    EXPECT_EQ(inner_lines, "inner\n");
}

}  // namespace
}  // namespace strovane
