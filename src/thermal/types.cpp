/*
 * Reads conductivity data from JSON records, condenses a solved temperature field into a report,
 * and writes that report back as JSON. The two readers only describe their record and leave the
 * parsing and the status to json::read_record_into. The report is filled in one pass by
 * from_solution; to_json then adds the braces around the members that to_json_members writes.
 */
#include "thermal/types.hpp"

#include <cmath>
#include <limits>

namespace strovane::thermal::types {

using json::JStatus;
using json::Reader;

JStatus read_into(Reader& r, ThermalConductivityModel& m) {
    using M = ThermalConductivityModel;
    // Built on the first call and shared by later ones, so it must not depend on r or m. The
    // linear law needs its three numbers together, hence none is optional.
    static const json::RecordDesc<M> d{"ThermalConductivityModel",
                                       {
                                           json::required<M>("k0_w_per_m_k", json::into(&M::k0_w_per_m_k)),
                                           json::required<M>("dk_dt_w_per_m_k2", json::into(&M::dk_dt_w_per_m_k2)),
                                           json::required<M>("t0_k", json::into(&M::t0_k)),
                                       },
                                       json::UnknownKeys::Ignore,
                                       0};
    return json::read_record_into(r, d, m);
}

JStatus read_into(Reader& r, ThermalMaterialProps& m) {
    using M = ThermalMaterialProps;
    // The scalar k_w_per_m_k must be present even when k_xx, k_yy or k_of_t is given. Unknown keys
    // are ignored, so a misspelt optional key reads as an absent one.
    static const json::RecordDesc<M> d{"ThermalMaterialProps",
                                       {
                                           json::required<M>("k_w_per_m_k", json::into(&M::k_w_per_m_k)),
                                           json::optional<M>("k_xx_w_per_m_k", json::into(&M::k_xx_w_per_m_k)),
                                           json::optional<M>("k_yy_w_per_m_k", json::into(&M::k_yy_w_per_m_k)),
                                           json::optional<M>("k_of_t", json::into(&M::k_of_t)),
                                       },
                                       json::UnknownKeys::Ignore,
                                       1};
    return json::read_record_into(r, d, m);
}

ThermalSolveReport ThermalSolveReport::from_solution(std::vector<double> temperature_k,
                                                     energy::ThermalEnergyBalance balance,
                                                     uint64_t nonlinear_iterations, double stack_length_m) {
    ThermalSolveReport r;
    // Starting from the opposite infinities lets the first non-NaN value replace both extremes,
    // whatever its size.
    double hi = -std::numeric_limits<double>::infinity();
    double lo = std::numeric_limits<double>::infinity();
    double sum = 0.0;
    for (double v : temperature_k) {
        if (!std::isnan(v)) {
            if (v > hi) hi = v;
            if (v < lo) lo = v;
        }
        // The sum takes NaN too: {300, NaN, 320} gives max 320 and min 300 but a NaN mean, so a
        // bad node still shows in the report.
        sum += v;
    }
    r.max_temperature_k = hi;
    r.min_temperature_k = lo;
    r.mean_temperature_k = temperature_k.empty() ? 0.0 : sum / static_cast<double>(temperature_k.size());
    // The move comes last because the loop and the mean's size() still need the vector.
    r.nodal_temperature_k = std::move(temperature_k);
    r.energy_balance = balance;
    r.nonlinear_iterations = nonlinear_iterations;
    r.stack_length_m = stack_length_m;
    // The convention tag and linear_solver are not set here and keep the defaults of their
    // declarations.
    return r;
}

// Calls must come between begin_object and end_object. A field added to the report appears in the
// output only if it is also listed here.
void to_json_members(json::Sink& s, const ThermalSolveReport& r) {
    json::member(s, "talvex_convention_tag", r.talvex_convention_tag);
    json::member(s, "nodal_temperature_k", r.nodal_temperature_k);
    json::member(s, "max_temperature_k", r.max_temperature_k);
    json::member(s, "min_temperature_k", r.min_temperature_k);
    json::member(s, "mean_temperature_k", r.mean_temperature_k);
    json::member(s, "energy_balance", r.energy_balance);
    json::member(s, "nonlinear_iterations", r.nonlinear_iterations);
    json::member(s, "linear_solver", r.linear_solver);
    json::member(s, "stack_length_m", r.stack_length_m);
}

void to_json(json::Sink& s, const ThermalSolveReport& r) {
    s.begin_object();
    to_json_members(s, r);
    s.end_object();
}

}  // namespace strovane::thermal::types
