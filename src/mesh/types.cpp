/*
 * Holds the spelling tables for regions and mesh sources, indexed by enumeration value both when
 * documents are read and when names are printed, and builds the debug text of an air-gap band.
 */
#include "mesh/types.hpp"

#include "common/number_format.hpp"

namespace strovane::mesh {

// Entry i spells the enumerator with value i, as SlotWinding at 5. A new region needs its
// enumerator, its entry here and a larger kRegionCount together.
const std::vector<std::string_view>& region_spellings() {
    static const std::vector<std::string_view> names{"RotorCore",  "Magnet",      "Airgap",      "StatorTooth",
                                                     "StatorYoke", "SlotWinding", "FluxBarrier", "MagnetPocketAir"};
    return names;
}

const std::vector<std::string_view>& mesh_source_spellings() {
    static const std::vector<std::string_view> names{"unknown", "native", "gmsh"};
    return names;
}

std::string_view region_debug_name(Region r) {
    const auto i = static_cast<size_t>(r);
    // A value cast from a number of 8 or more gives "Unknown" instead of indexing past the table.
    return i < kRegionCount ? region_spellings()[i] : std::string_view("Unknown");
}

std::string_view mesh_source_spelling(MeshSource s) {
    const auto i = static_cast<size_t>(s);
    return i < mesh_source_spellings().size() ? mesh_source_spellings()[i] : std::string_view("unknown");
}

std::string_view airgap_band_source_name(AirgapBandSource s) {
    return s == AirgapBandSource::FromMesh ? "FromMesh" : "FromMagnetOuterFallback";
}

std::string debug_text(const AirgapBand& band) {
    return "AirgapBand { inner_radius_mm: " + number_format::fmt_debug(band.inner_radius_mm) +
           ", outer_radius_mm: " + number_format::fmt_debug(band.outer_radius_mm) +
           ", source: " + std::string(airgap_band_source_name(band.source)) + " }";
}

}  // namespace strovane::mesh
