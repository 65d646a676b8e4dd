#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>
#include <string>
#include "json/reader.hpp"
#include "json/sink.hpp"
#include "solve/drivers/report.hpp"
#include "solve/problem/types.hpp"

namespace strovane::solve {
namespace {

// Long lists of the field plot are written in chunks side by side: the text
// reads back as the record's value form, on one thread as on several, and
// that form names every triangle's region in triangle order.
TEST(FieldPlotReport, LongListsReadBackAsTheRecord) {
    types::FieldPlotData plot;
    const size_t triangles = 3 * json::kChunkedArrayMin + 7;
    for (size_t i = 0; i < triangles; ++i) {
        plot.triangles.push_back({i, i + 1, i + 2});
        plot.regions.push_back(static_cast<mesh::Region>((i * 5 + i / 3) % mesh::kRegionCount));
    }
    for (size_t i = 0; i < triangles + 2; ++i) {
        plot.nodes_mm.push_back({0.5 * static_cast<double>(i), -1.0 / static_cast<double>(i + 1)});
        plot.az_nodal.push_back(1e-3 * static_cast<double>(i));
    }
    plot.n_pole_pitches = 2;
    plot.total_span_deg = 180.0;
    const json::Value value = json::to_value(plot);
    for (const int threads : {1, 4}) {
        tbb::task_arena arena(threads);
        arena.execute([&] {
            auto back = json::parse(json::to_pretty_text(plot));
            ASSERT_TRUE(back.ok()) << threads << " threads";
            EXPECT_EQ(*back, value) << threads << " threads";
        });
    }
    const json::Value* regions = value.find("regions");
    ASSERT_NE(regions, nullptr);
    ASSERT_NE(regions->as_array(), nullptr);
    ASSERT_EQ(regions->as_array()->size(), triangles);
    for (size_t i = 0; i < triangles; ++i)
        ASSERT_EQ((*regions->as_array())[i], json::Value(std::string(region_string(plot.regions[i])))) << i;
}

}  // namespace
}  // namespace strovane::solve
