// The process tests' runner: a child that does not end is killed at its
// deadline, and the test that ran it fails saying so.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "support/process.hpp"

namespace strovane {
namespace {

using testing::RunResult;
using testing::RunSpec;
using testing::TempDir;

// A document path that is a FIFO with no writer: opening it waits for ever.
TEST(ProcessRunner, AChildPastItsDeadlineIsKilledAndTheTestFails) {
    TempDir dir;
    const std::string fifo = dir.sub("never.json");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    RunSpec spec{{"--mode", "field", fifo}, {}, ""};
    spec.deadline = std::chrono::milliseconds(300);
    RunResult r;
    const auto start = std::chrono::steady_clock::now();
    // The 300 ms are stretched on a busy machine, so the figure is not matched.
    EXPECT_NONFATAL_FAILURE(r = testing::run_strovane(spec), "killed past its deadline of ");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.past_deadline);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.status, SIGKILL);
    EXPECT_LT(took, std::chrono::seconds(10));

    // A run that ends in time is not touched.
    RunSpec quick{{"--help"}, {}, ""};
    quick.deadline = std::chrono::seconds(30);
    const RunResult ok = testing::run_strovane(quick);
    EXPECT_FALSE(ok.past_deadline);
    EXPECT_TRUE(ok.exited);
    EXPECT_EQ(ok.status, 0);
}

}  // namespace
}  // namespace strovane
