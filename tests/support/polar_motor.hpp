#pragma once
// A structured polar mesh of a 4-pole, 12-slot surface-magnet motor
// (millimetres), with the configuration it was drawn for. Radial bands: rotor
// core 5-14.5 mm, magnet ring 14.5-16, air gap 16-17, slots/teeth 17-26, yoke
// 26-30. Magnets cover whole cells within +-37.5 degrees of each pole axis,
// slots whole cells within +-7.5 degrees of each slot axis. Other pole and
// slot counts scale these windows with the pitches (magnets 5/12 of a pole
// pitch either side of its axis, slots a quarter of a slot pitch); their
// configuration then wants a magnet width of 80 / pole_count mm to keep the
// mesh's magnet embrace. An inset rotor has rotor core in the magnet ring,
// whole cells within 1/24 of a pole pitch of each axis between the poles
// (air between core and magnets). A rotor drawn at an angle has its magnets
// and core turned by it (whole cells where the angle is whole cells), and
// its artifact says so.
#include <cstddef>
#include <cstdint>

#include "mesh/types.hpp"
#include "motor/config.hpp"
#include "solve/problem/types.hpp"

namespace strovane::testing {

motor::MotorConfig polar_motor_config();

struct PolarMotorOptions {
    uint32_t n_pole_pitches = 4;  // pole_count: full circle; fewer: a sector of n pole pitches
    bool gmsh = false;
    bool slots = true;               // SlotWinding cells in the slot band (else all StatorTooth)
    uint64_t cells_per_circle = 96;  // angular cells over 360 degrees (96: 3.75-degree cells)
    size_t rings_per_band = 1;       // each radial band split into this many equal rings
    uint32_t pole_count = 4;         // the sector span must be a whole number of cells
    uint32_t slot_count = 12;
    bool inset_core = false;       // rotor core between the magnets in the magnet ring
    double rotor_angle_deg = 0.0;  // the rotor's angle in the drawing
};

mesh::TriMesh polar_motor_mesh(const PolarMotorOptions& o = {});

solve::types::SolveMeshArtifact polar_motor_artifact(const PolarMotorOptions& o = {});

}  // namespace strovane::testing
