/*
 * Ties each region's name to its numeric tag, and each mesh source to its lower-case spelling.
 */
#include <gtest/gtest.h>

#include "mesh/types.hpp"

using namespace strovane;
using mesh::Region;

TEST(MeshTypes, RegionNames) {
    // Indexed by tag: the order must follow the enumeration, with one entry for each of the
    // kRegionCount tags.
    const char* debug[] = {"RotorCore",  "Magnet",      "Airgap",      "StatorTooth",
                           "StatorYoke", "SlotWinding", "FluxBarrier", "MagnetPocketAir"};
    for (uint8_t tag = 0; tag < mesh::kRegionCount; ++tag) {
        EXPECT_EQ(mesh::region_debug_name(Region(tag)), debug[tag]);
    }
    EXPECT_EQ(mesh::mesh_source_spelling(mesh::MeshSource::Gmsh), "gmsh");
    EXPECT_EQ(mesh::mesh_source_spelling(mesh::MeshSource::Native), "native");
    EXPECT_EQ(mesh::mesh_source_spelling(mesh::MeshSource::Unknown), "unknown");
}
