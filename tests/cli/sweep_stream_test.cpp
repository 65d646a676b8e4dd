// The live field stream of a rotor sweep through the binary: with several
// workers writing at once, every standard-error record stays one whole line.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace strovane {
namespace {

using testing::count_of;
using testing::lines_of;
using testing::run_strovane;
using testing::RunResult;

const std::string kExamples = testing::examples_dir();

}  // namespace

TEST(SweepStream, RecordsStayWholeLinesWithSeveralWorkers) {
    // The half-machine example mesh (2026 nodes): a frame with its no-load
    // plot is about 120 kB. A one-page pipe takes such a write in some thirty
    // pieces, so without one lock over every line the progress and solver
    // lines of the other workers land inside the frames.
    constexpr uint64_t kPositions = 6;
    const RunResult r =
        run_strovane({{kExamples + "spm_4p12s_drone.json", "--sweep", std::to_string(kPositions), "--mesh-input",
                       kExamples + "spm_4p12s_drone_mesh_sector.json", "--workers", "3"},
                      {{"VOLNIX_STROVANE_STREAM_FIELD_FRAMES", "1"},
                       {"VOLNIX_STROVANE_STREAM_NOLOAD_FIELD", "1"},
                       {"VOLNIX_STROVANE_FIELD_FRAME_STRIDE", "1"}},
                      std::string(),
                      testing::StdoutMode::Pipe,
                      4096});
    ASSERT_EQ(r.status, 0) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
    EXPECT_TRUE(json::parse(r.out).ok());

    const std::regex progress(
        "^  \\[[0-9]+/[0-9]+\\] elec=[0-9]+\\.[0-9]\u00b0 contour=[^ ]+Nm arkkio=[^ ]+Nm .*ms\\)$");
    size_t records = 0;
    size_t progress_lines = 0;
    size_t longest_frame = 0;
    std::set<uint64_t> frame_positions;
    for (const std::string& line : lines_of(r.err)) {
        if (line.rfind("VOLNIX_", 0) == 0) {
            ++records;
            // "VOLNIX_NAME {...}"; frames are too long for std::regex.
            const size_t space = line.find(' ');
            ASSERT_NE(space, std::string::npos) << line.substr(0, 200);
            ASSERT_TRUE(std::all_of(line.begin(), line.begin() + static_cast<long>(space), [](char c) {
                return (c >= 'A' && c <= 'Z') || c == '_';
            })) << line.substr(0, 200);
            auto doc = json::parse(std::string_view(line).substr(space + 1));
            ASSERT_TRUE(doc.ok()) << line.substr(0, space) << ": " << doc.error().display();
            if (line.rfind("VOLNIX_FIELD_FRAME ", 0) != 0) continue;
            longest_frame = std::max(longest_frame, line.size());
            const json::Value* position = doc->find("position");
            ASSERT_NE(position, nullptr);
            frame_positions.insert(std::get<uint64_t>(position->data));
            EXPECT_EQ(std::get<uint64_t>(doc->find("total")->data), kPositions);
            for (const char* plot : {"field_plot", "noload_field_plot"}) {
                const json::Value* p = doc->find(plot);
                ASSERT_NE(p, nullptr) << plot;
                EXPECT_EQ(p->find("az_nodal")->as_array()->size(), 2026u) << plot;
            }
        } else if (line.rfind("  [", 0) == 0 && line.find("] elec=") != std::string::npos) {
            ++progress_lines;
            ASSERT_LT(line.size(), 1000u) << line.substr(0, 200);
            EXPECT_TRUE(std::regex_match(line, progress)) << line.substr(0, 200);
        }
    }
    // No record or progress line starts anywhere but at the start of a line.
    EXPECT_EQ(records, count_of(r.err, "VOLNIX_"));
    EXPECT_EQ(progress_lines, kPositions);
    EXPECT_EQ(count_of(r.err, "] elec="), kPositions);
    std::set<uint64_t> all;
    for (uint64_t k = 1; k <= kPositions; ++k) all.insert(k);
    EXPECT_EQ(frame_positions, all);
    EXPECT_GT(longest_frame, 16u * 4096u);
}

}  // namespace strovane
