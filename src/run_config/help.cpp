/*
 * Maps a help topic, already chosen by the option parser, to a constant text. The texts are string
 * views over literals, so nothing is allocated or freed and a returned view stays valid for the
 * whole run. help_text is the one way in from other files and keeps no state, so it can be called
 * at any time. The texts restate rules carried out by the option parser, the mode functions and
 * the solvers; a change there needs the matching text changed here.
 */
#include "run_config/help.hpp"

namespace strovane::run_config {
namespace {

// Each text ends with a newline after its last line; the driver adds one more.
// In two-column lines the description starts at column 29.

constexpr std::string_view kOverviewHelp = R"HELP(Usage:
  strovane [fixture.json] [options]
  strovane help [TOPIC]

Runs a single-angle magnetostatic solve by default. If no fixture is supplied,
uses schemas/v1/examples/spm_4p12s_drone.json.

Help topics:
  modes                      Valid values accepted by --mode
  single                     Single-angle magnetostatic solve
  sweep                      Fixed-mesh rotor sweep
  batch                      Imported per-angle mesh batch
  field                      Generic solve-ready 2D field problem
  teaching                   Self-contained teaching field solve
  thermal                    Feature-gated thermal solve

Examples:
  strovane help modes
  strovane help sweep
  strovane --mode teaching --help

Options:
  -h, --help                 Show this help text and exit without solving
  --mode MODE                Physics mode: magnetostatic (default), field, teaching, or thermal
                             (requires VOLNIX_THERMAL_ENABLED=1)
  --sweep [N]                Run a rotor sweep with N positions (default: 18)
  --sweep-span-deg DEG       Sweep span in electrical degrees (default: 360)
  --serial                   Force a one-thread sweep
  --workers N                Use N thread-pool worker threads for sweep positions
  --rotor-angle-deg DEG      Single-solve rotor angle in mechanical degrees
  --mesh-input PATH          Reuse a solve mesh artifact JSON
  --batch-input PATH         Run imported-mesh jobs from a batch JSON
  --field-diagnostics        Emit high-volume airgap field diagnostics
  --assert-symmetry          Enable per-quadrant symmetry assertions
  -o PATH                    Write JSON report to PATH instead of stdout

Environment:
  VOLNIX_STROVANE_WORKERS    Default worker count when --workers is omitted
  VOLNIX_THERMAL_ENABLED     Gate for --mode thermal (off by default)
)HELP";

// The mode words and aliases repeat the ones mode_of compares in options.cpp, so a new alias has
// to be added in both places. Sweep and batch are listed apart because they are not modes: both
// run inside magnetostatic mode and are picked by --sweep and --batch-input.
constexpr std::string_view kModesHelp = R"HELP(Usage: strovane [fixture.json] --mode MODE [options]

Valid MODE values:
  magnetostatic              Motor field solve (default)
                             aliases: emag, magnetic
  field                      Generic solve-ready 2D magnetostatic field problem
                             alias: generic
  teaching                   Self-contained teaching field solve
                             alias: tutorial
  thermal                    Feature-gated steady-state thermal solve
                             aliases: heat, heat_flow

Mode-specific help:
  strovane help single
  strovane help field
  strovane help teaching
  strovane help thermal

The normal motor CLI also has sweep and batch command forms:
  strovane help sweep
  strovane help batch
)HELP";

// The angle here is mechanical and run_magnetostatic_mode turns it into radians, so 90 reaches the
// solver as about 1.571. The note on torque_area_mst_nm gives its scale: with a 1 mm gap at a mean
// radius of 50 mm it is about 1/50 of the torque, which is why it must not be compared with the
// other values.
constexpr std::string_view kSingleHelp = R"HELP(Usage:
  strovane FIXTURE --mesh-input MESH [--rotor-angle-deg DEG] [-o PATH]
  strovane FIXTURE --mode magnetostatic --mesh-input MESH [options]

Runs one 2D magnetostatic motor solve. Magnetostatic is the default mode, so
--mode magnetostatic is optional.

Inputs:
  FIXTURE                    Motor configuration JSON
  --mesh-input MESH          Backend-produced SolveMeshArtifact JSON

Options:
  --rotor-angle-deg DEG      Mechanical rotor angle (default: 0)
  --field-diagnostics        Emit high-volume airgap field diagnostics
  --assert-symmetry          Enable per-quadrant symmetry assertions
  -o PATH                    Write the solve_report JSON to PATH

Without -o, the JSON report is written to standard output.

Torques in results: torque_nm is the selected mid-gap contour torque;
torque_arkkio_nm the Arkkio torque, the band integral over the air-gap
element layers between the magnet surface and the bore; torque_contour_*
and torque_weighted_stress_nm the other Maxwell-stress torques.
torque_area_mst_nm is not a torque: the sum of B_r B_t A L / mu0 over the
air-gap triangles, without the radius weight and the band width (about the
torque times gap width over mean radius). Compare torques with torque_nm or
torque_arkkio_nm only.
)HELP";

// The aliasing rule worked through for the 6-pole 36-slot motor: lcm(36, 6) is 36, so the period
// is 360 * 3 / 36 = 30 electrical degrees. Over a 360 degree span, 12 positions lie 30 degrees
// apart and meet the ripple at one phase, while 36 positions lie 10 degrees apart and sample each
// period three times. The span is electrical, unlike --rotor-angle-deg: on this motor 360
// electrical degrees are 120 mechanical ones.
constexpr std::string_view kSweepHelp = R"HELP(Usage:
  strovane FIXTURE --sweep [N] --mesh-input MESH [options]

Runs a fixed-mesh magnetostatic rotor sweep. The mesh artifact and rotor-motion
policy must permit reuse. The Volnix backend normally uses per-angle Gmsh
remeshing for public motor sweeps; see: strovane help batch.

Inputs:
  FIXTURE                    Motor configuration JSON
  --mesh-input MESH          Reusable SolveMeshArtifact JSON

Options:
  --sweep [N]                Number of positions (default: 18)
  --sweep-span-deg DEG       Electrical sweep span (default: 360)
  --workers N                Number of thread-pool worker threads
  --serial                   Use one worker when no override is set
  -o PATH                    Write the sweep_report JSON to PATH

Positions lie span/N electrical degrees apart. A step that is a whole
multiple of the slot-harmonic period, 360 * (poles/2) / lcm(slots, poles)
electrical degrees, samples the slot ripple at one phase only, so the mean
torque and the ripple alias: on a 6-pole 36-slot motor 12 positions give
5.54 Nm and 1.4 % ripple, 36 give 5.31 Nm and 24 %. Take at least three
positions per period; the program warns when the step is such a multiple.

Standard error carries machine-readable records: one VOLNIX_FIELD_MESH line
with the whole mesh, then VOLNIX_FIELD_FRAME lines with the field of up to
about 32 positions (7.3 MB for 36 positions of 23k triangles; at 201k
triangles the mesh line alone is 10 MB). Send it to a file (2> sweep.log);
VOLNIX_STROVANE_STREAM_FIELD_FRAMES=0 drops the frames.
)HELP";

// Each job brings its own angle, so --rotor-angle-deg and the sweep options are not passed to the
// batch runner. When --sweep is given as well, run_magnetostatic_mode tests for a batch first and
// the sweep does not run.
constexpr std::string_view kBatchHelp = R"HELP(Usage:
  strovane FIXTURE --batch-input BATCH [--workers N] [-o PATH]

Runs per-angle imported-mesh jobs. This is the command form used when each
rotor position has its own backend-produced Gmsh SolveMeshArtifact.

Inputs:
  FIXTURE                    Motor configuration JSON shared by all jobs
  --batch-input BATCH        JSON containing jobs with rotor_angle_deg and a
                             complete solve_mesh_artifact

Options:
  --workers N                Number of thread-pool worker threads
  --serial                   Use one worker when no override is set
  -o PATH                    Write the batch_solve_reports JSON to PATH
)HELP";

// The option parser stores the three options named as not accepted without looking at the mode;
// refusing them is a later step of the driver. The report name matches the kind string that
// run_field_mode passes to write_enveloped.
constexpr std::string_view kFieldHelp = R"HELP(Usage:
  strovane PROBLEM --mode field [-o PATH]

Solves a versioned magnetostatic_problem JSON containing a solve-ready P1
triangular mesh, materials, per-element sources, and explicit boundaries.
The document must declare units.length; coordinates are normalized to metres
exactly once at the input boundary. Nonlinear materials may select Picard or
damped Newton iteration; Newton can explicitly fall back to Picard.

Options:
  -o PATH                    Write field_solution_report JSON to PATH

Field mode does not accept --sweep, --mesh-input, or --batch-input.
)HELP";

// This report is written without the envelope that the other modes put around theirs. By the cell
// limits in the last paragraph, a 3 mm circuit gap fits normal and fine density but not coarse.
// The limits are plain text here and do not follow the mesh code when it changes.
constexpr std::string_view kTeachingHelp = R"HELP(Usage:
  strovane REQUEST --mode teaching [-o PATH]

Runs a self-contained teaching field problem from a TeachingRequest JSON.
Teaching mode does not accept --sweep, --mesh-input, or --batch-input.

Options:
  -o PATH                    Write the teaching JSON report to PATH

Without -o, the JSON report is written to standard output.

The current_force, rotor_chase and linear_motor_capstone fixtures read
steel_center_x_mm as their gap: give 0 for the default gap (the default 28
is refused for them). A magnetic_circuit gap (steel_shape "circuit") must
span one grid cell: at least 4, 2 or 1 mm for mesh_density coarse, normal
or fine.
)HELP";

// The gate is checked before run_thermal_mode is called, not inside it. --mesh-input is missing
// from the options listed as not accepted because this mode takes it without using it.
constexpr std::string_view kThermalHelp = R"HELP(Usage:
  strovane REQUEST --mode thermal [-o PATH]

Runs the feature-gated steady-state thermal solver. Set
VOLNIX_THERMAL_ENABLED=1 before invoking this mode. Thermal mode does not
accept --sweep or --batch-input.

The public Volnix launch API rejects thermal requests; this compiled mode is
retained for future work and must not be presented as a public launch result.

Options:
  -o PATH                    Write the thermal_solve_report JSON to PATH
)HELP";

}  // namespace

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// here when a topic is added.
std::string_view help_text(HelpTopic topic) {
    switch (topic) {
        case HelpTopic::Overview: return kOverviewHelp;
        case HelpTopic::Modes: return kModesHelp;
        case HelpTopic::Single: return kSingleHelp;
        case HelpTopic::Sweep: return kSweepHelp;
        case HelpTopic::Batch: return kBatchHelp;
        case HelpTopic::Field: return kFieldHelp;
        case HelpTopic::Teaching: return kTeachingHelp;
        case HelpTopic::Thermal: return kThermalHelp;
    }
    // Reached only by a value that is not one of the enumerators, such as one made by a cast.
    // Without this return, control would run off the end of a function that must return a value,
    // which is undefined behaviour.
    return kOverviewHelp;
}

}  // namespace strovane::run_config
