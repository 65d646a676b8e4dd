// Progress records of the sweep's angle solves.
#include <gtest/gtest.h>

#include <limits>

#include "solve/nonlinear/progress.hpp"

namespace strovane {
namespace {

// The counter is shared: the context's own pointer keeps it alive after this function returns. Its
// 3, the index 4 and the total 12 differ, so swapped fields would show in a record.
solve::AngleProgressContext sweep_context(double elec_deg) {
    auto done = std::make_shared<std::atomic<uint64_t>>(3);
    solve::AngleProgressContext p;
    p.parent_stage = "strovane_sweep";
    p.solve_kind = "loaded";
    p.completed_positions = done;
    p.position_index = 4;
    p.total_positions = 12;
    p.elec_deg = elec_deg;
    return p;
}

// Keys come out in alphabetical order without blanks, and a whole number of degrees keeps its
// decimal, 30.0.
TEST(SolveProgress, RecordsAreSortedCompactObjects) {
    const auto p = sweep_context(30.0);
    EXPECT_EQ(solve::solve_context_line(p, 2, 12),
              "VOLNIX_SOLVE_CONTEXT {\"completed_positions\":3,\"elec_deg\":30.0,\"iteration\":2,"
              "\"max_iterations\":12,\"parent_stage\":\"strovane_sweep\",\"position_index\":4,"
              "\"solve_kind\":\"loaded\",\"total_positions\":12}");
    // converged follows from the last two arguments: residual 0.02 is not above tol 0.05, so it is
    // true.
    EXPECT_EQ(solve::iteration_progress_line(p, 5, 12, 7, 11, 42, 0.02, 0.05),
              "VOLNIX_SOLVE_ITER {\"assembly_ms\":7,\"completed_positions\":3,\"converged\":true,"
              "\"elec_deg\":30.0,\"iteration\":5,\"linear_solve_ms\":11,\"max_iterations\":12,"
              "\"parent_stage\":\"strovane_sweep\",\"position_index\":4,\"residual\":0.02,"
              "\"solve_kind\":\"loaded\",\"tol\":0.05,\"total_positions\":12,\"worst_element\":42}");
    // JSON has no NaN or infinity, so both are written as null, as is an absent worst element.
    const auto q = sweep_context(std::numeric_limits<double>::quiet_NaN());
    const std::string line =
        solve::iteration_progress_line(q, 1, 12, 0, 0, std::nullopt, std::numeric_limits<double>::infinity(), 0.05);
    EXPECT_NE(line.find("\"elec_deg\":null"), std::string::npos);
    EXPECT_NE(line.find("\"residual\":null"), std::string::npos);
    EXPECT_NE(line.find("\"worst_element\":null"), std::string::npos);
    EXPECT_NE(line.find("\"converged\":false"), std::string::npos);
}

// A record is due at iteration 1, at multiples of 5 and at the last allowed iteration, here 12. It
// is also due when the residual has reached the tolerance or is NaN, so iteration 3 is written in
// those cases.
TEST(SolveProgress, IterationRecordSchedule) {
    std::vector<uint64_t> written;
    for (uint64_t it = 1; it <= 12; ++it) {
        if (solve::iteration_progress_due(it, 12, 0.5, 0.05)) written.push_back(it);
    }
    EXPECT_EQ(written, (std::vector<uint64_t>{1, 5, 10, 12}));
    EXPECT_TRUE(solve::iteration_progress_due(3, 12, 0.05, 0.05));  // residual equal to the tolerance
    EXPECT_TRUE(solve::iteration_progress_due(3, 12, std::numeric_limits<double>::quiet_NaN(), 0.05));
}

TEST(SolveProgress, WritersNeedAContext) {
    ::testing::internal::CaptureStderr();
    solve::emit_angle_solve_context(nullptr, 1, 1);
    // Iteration 1 of 1 would be due, so the silence comes from the null context alone.
    solve::emit_angle_iteration_progress(nullptr, 1, 1, 0, 0, std::nullopt, 0.0, 1.0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    const auto p = sweep_context(0.0);
    ::testing::internal::CaptureStderr();
    solve::emit_angle_solve_context(&p, 1, 1);
    solve::emit_angle_iteration_progress(&p, 3, 12, 0, 0, std::nullopt, 0.5, 0.05);  // not due
    solve::emit_angle_iteration_progress(&p, 10, 12, 0, 0, std::nullopt, 0.5, 0.05);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("VOLNIX_SOLVE_CONTEXT {", 0), 0u);
    // One line for the context and one for iteration 10. Iteration 3 is no multiple of 5 and 0.5
    // is above 0.05, so it leaves none.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
    EXPECT_NE(err.find("\nVOLNIX_SOLVE_ITER {\"assembly_ms\":0,"), std::string::npos);
    EXPECT_NE(err.find("\"iteration\":10,"), std::string::npos);
}

}  // namespace
}  // namespace strovane
