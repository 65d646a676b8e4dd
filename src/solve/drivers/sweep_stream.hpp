#pragma once
// The live field stream of a rotor sweep on standard error: the mesh line
// once per sweep, and at the frame positions a frame with the nodal A_z and
// the radial/tangential air-gap flux density profile.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/sink.hpp"
#include "mesh/types.hpp"
#include "solve/problem/context.hpp"

namespace strovane::solve {

// Live field stream switches (read at every call).
bool stream_live_field_frames_enabled();
bool stream_noload_live_field_enabled();

struct LiveFieldPlotData {
    std::vector<double> az_nodal;
    uint32_t n_pole_pitches = 0;
    double total_span_deg = 0.0;
};

struct AirgapBrBtBin {
    double mech_angle_deg = 0.0;
    double br_t = 0.0;
    double bt_t = 0.0;
    double br_bt_t2 = 0.0;
    uint64_t samples = 0;
};

struct AirgapBrBtProfile {
    double span_deg = 0.0;
    uint64_t bin_count = 0;
    uint64_t sample_count = 0;
    std::vector<AirgapBrBtBin> bins;
};

namespace sweep {

// Frame stride (read once per sweep) and the frame-position rule.
uint64_t frame_stride(uint64_t n_solved);
bool is_frame_position(uint64_t index, uint64_t total, uint64_t stride);
// Radial/tangential air-gap profile of one solution; absent without samples.
std::optional<AirgapBrBtProfile> airgap_brbt_profile(const mesh::TriMesh& mesh,
                                                     const std::vector<mesh::Region>& regions,
                                                     const std::vector<std::array<double, 3>>& element_fields,
                                                     const mesh::AirgapBand& band);
// "VOLNIX_FIELD_MESH {...}" (without the newline).
std::string live_field_mesh_line(const context::SolveContext& context);

}  // namespace sweep

void to_json(json::Sink& s, const LiveFieldPlotData& v);
void to_json(json::Sink& s, const AirgapBrBtBin& v);
void to_json(json::Sink& s, const AirgapBrBtProfile& v);

}  // namespace strovane::solve
