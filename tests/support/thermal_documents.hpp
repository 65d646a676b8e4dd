#pragma once
// Small thermal input documents: 0.1 m x 0.05 m slabs of k = 2 W/(m K), and
// strips of square cells.
#include <functional>
#include <string>

#include "common/number_format.hpp"

namespace strovane::thermal::testing {

// A mesh object with the six keys the mesh reader requires.
inline std::string mesh_json(const std::string& nodes, const std::string& triangles, const std::string& regions) {
    return R"({"nodes": )" + nodes + R"(, "triangles": )" + triangles + R"(, "regions": )" + regions +
           R"(, "boundary_nodes": [], "sector_edge_pairs": [], "info": {"num_nodes": 0, "num_triangles": 0,
           "pole_pitch_deg": 0.0, "n_pole_pitches": 1, "total_span_deg": 0.0, "angular_divisions": 0,
           "radial_rings": 0, "mesh_density": "thermal-test", "radial_layers": [], "magnet_outer_radius_mm": 0.0,
           "stator_inner_radius_mm": 0.0, "stator_slot_outer_radius_mm": 0.0, "stator_outer_radius_mm": 0.0}})";
}

// Nodes 0 (0,0), 1 (0.1,0), 2 (0.1,0.05), 3 (0,0.05); triangles [0,1,2], [0,2,3].
inline std::string slab_mesh() {
    return mesh_json("[[0.0, 0.0], [0.1, 0.0], [0.1, 0.05], [0.0, 0.05]]", "[[0, 1, 2], [0, 2, 3]]",
                     R"(["StatorYoke", "StatorYoke"])");
}

inline const std::string kSlabMaterials = R"([{"k_w_per_m_k": 2.0}, {"k_w_per_m_k": 2.0}])";
inline const std::string kFixedLeft = R"({"type": "dirichlet", "node_indices": [0, 3], "temperature_k": 400.0})";
inline const std::string kConvectRight =
    R"({"type": "convection", "edges": [[1, 2]], "h_w_per_m2_k": 20.0, "ambient_k": 300.0})";

// A whole document; `extra` is appended to the top-level members (", ..." form).
inline std::string document(const std::string& mesh, const std::string& materials, const std::string& q,
                            const std::string& conditions, const std::string& extra = "") {
    return R"({"mesh": )" + mesh + R"(, "materials": )" + materials + R"(, "q_w_per_m3": )" + q +
           R"(, "boundaries": {"conditions": [)" + conditions + "]}" + extra + "}";
}

// Fixed 400 K on the left face, convection to 300 K with h = 20 on the right:
// q'' = 100 / (L/k + 1/h) = 1000 W/m^2, linear profile 400 -> 350 K.
inline std::string slab_robin(const std::string& extra = "") {
    return document(slab_mesh(), kSlabMaterials, "[0.0, 0.0]", kFixedLeft + ", " + kConvectRight, extra);
}

// A strip of `cells` square cells of side `side_m`, cell i of conductivity
// k(i), with a uniform source q; `conditions` gets the node pair "a, b" of
// the far end (the near end is nodes 0 and 1).
inline std::string strip(int cells, double side_m, const std::function<double(int)>& k, double q,
                         const std::function<std::string(const std::string&)>& conditions,
                         const std::string& extra = "") {
    std::string nodes, tris, regions, mats, qs;
    const std::string width = number_format::fmt_display(side_m);
    for (int i = 0; i <= cells; ++i) {
        const std::string x = std::to_string(side_m * i);
        nodes += (i ? ", [" : "[") + x + ", 0.0], [" + x + ", " + width + "]";
    }
    const std::string qe = number_format::fmt_display(q);
    for (int i = 0; i < cells; ++i) {
        const int a = 2 * i, b = 2 * i + 2, c = 2 * i + 3, d = 2 * i + 1;
        const std::string sep = i ? ", " : "";
        tris += sep + "[" + std::to_string(a) + ", " + std::to_string(b) + ", " + std::to_string(c) + "], [" +
                std::to_string(a) + ", " + std::to_string(c) + ", " + std::to_string(d) + "]";
        regions += sep + "\"StatorYoke\", \"StatorYoke\"";
        const std::string ke = "{\"k_w_per_m_k\": " + number_format::fmt_display(k(i)) + "}";
        mats += sep + ke + ", " + ke;
        qs += sep + qe + ", " + qe;
    }
    const std::string last = std::to_string(2 * cells) + ", " + std::to_string(2 * cells + 1);
    return document(mesh_json("[" + nodes + "]", "[" + tris + "]", "[" + regions + "]"), "[" + mats + "]",
                    "[" + qs + "]", conditions(last), extra);
}

}  // namespace strovane::thermal::testing
