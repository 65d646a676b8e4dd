#pragma once
// Where a weighted-stress torque comes from: per-triangle contributions summed
// by radial band of the gap, angular sector of the modelled span and
// interface class, plus the sixteen largest contributors. Sums are for the
// modelled sector (not scaled to the whole machine).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/types.hpp"
#include "postprocess/torque/records.hpp"

namespace strovane::postprocess::torque::localization {

inline constexpr size_t kTopContributorCount = 16;

// One contributing triangle as the weighted-stress loop sees it.
struct TriangleContribution {
    double contribution_nm = 0.0;
    std::string_view interface_class;
    double radial_fraction = 0.0;
    double centroid_x = 0.0;  // m
    double centroid_y = 0.0;  // m
    double centroid_r = 0.0;  // m
    double bx = 0.0;
    double by = 0.0;
    std::array<double, 2> grad_w{};
    std::array<double, 3> w_nodes{};
    uint64_t triangle_index = 0;
    mesh::Region region = mesh::Region::Airgap;
    double span_rad = 0.0;
};

class WeightedStressContributionAccumulator {
public:
    explicit WeightedStressContributionAccumulator(std::string field_source);

    void add(const TriangleContribution& t);
    WeightedStressLocalization finish();

private:
    WeightedStressLocalization out_;
    std::vector<WeightedStressTopContributor> contributors_;
};

}  // namespace strovane::postprocess::torque::localization
