#pragma once
// Machine geometry of a motor run, copied once from the validated
// configuration. The surface-magnet machine has analytical rules (slot areas,
// per-angle magnet relabelling, magnet sub-element fractions); every other
// topology refuses them with an UnsupportedTopologyError.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "motor/config.hpp"

namespace strovane::solve::model {

inline constexpr std::string_view kFeatureIpmSlotAreaInference = "IPM slot-area inference";
inline constexpr std::string_view kFeatureFixedMeshIpmRotation = "fixed-mesh IPM rotor-region rotation";
inline constexpr std::string_view kFeatureSpmMagnetEmbraceFallback = "SPM magnet-embrace fallback";

struct UnsupportedTopologyError {
    std::string topology;  // as written in the configuration
    std::string feature;   // one of the kFeature texts

    // "strovane topology '{topology}' does not support {feature} in this solver configuration"
    std::string display() const;
};

struct MachineModel {
    // Topology "spm" in any ASCII letter case.
    struct Spm {
        std::string topology;
        std::optional<double> magnet_embrace;
        double rotor_od_mm = 0.0;
        double magnet_thickness_mm = 0.0;
        double magnet_width_mm = 0.0;
        uint32_t pole_count = 0;
        double stator_od_mm = 0.0;
        double stator_id_mm = 0.0;
        double stack_length_mm = 0.0;
        double slot_opening_mm = 0.0;
        double tooth_width_mm = 0.0;
        double yoke_thickness_mm = 0.0;
        uint32_t slot_count = 0;
        std::string winding_type;
        uint32_t turns_per_coil = 0;
        uint32_t layers = 0;
        uint32_t parallel_paths = 0;
    };
    // Every other topology ("ipm" included): no bore, slot-opening, tooth,
    // yoke, magnet-width or embrace data.
    struct Generic {
        std::string topology;
        double stator_od_mm = 0.0;
        double stack_length_mm = 0.0;
        uint32_t slot_count = 0;
        double rotor_od_mm = 0.0;
        double magnet_thickness_mm = 0.0;
        uint32_t pole_count = 0;
        std::string winding_type;
        uint32_t turns_per_coil = 0;
        uint32_t layers = 0;
        uint32_t parallel_paths = 0;
    };

    std::variant<Spm, Generic> value;

    // Never fails. Spm exactly when the topology is three bytes equal to
    // "spm" ignoring ASCII case (no trimming).
    static MachineModel from_config(const motor::MotorConfig& config);

    const Spm* spm() const { return std::get_if<Spm>(&value); }
    bool is_spm() const { return spm() != nullptr; }

    // Members both variants carry.
    const std::string& topology() const;
    uint32_t slot_count() const;
    uint32_t pole_count() const;
    double stator_od_mm() const;
    double rotor_od_mm() const;
    double magnet_thickness_mm() const;
    double stack_length_mm() const;
    const std::string& winding_type() const;
    uint32_t turns_per_coil() const;
    uint32_t layers() const;
    uint32_t parallel_paths() const;

    // Spm: analytical slot cross-sections in mm^2, 8 ceil(N/4) + 8 equal
    // entries (a trapezoid of the slot-opening width at the bore, the pitch
    // less one tooth at the slot bottom, and the yoke thickness as height).
    // Generic: the "IPM slot-area inference" error.
    Result<std::vector<double>, UnsupportedTopologyError> slot_areas() const;
};

}  // namespace strovane::solve::model
