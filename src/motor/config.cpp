/*
 * Parses a motor configuration into MotorConfig and, as a separate service, lists the document
 * members that parsing passes over. Each record has one static description pairing its keys with
 * struct members, and the root description refers to the nested ones. Reading starts at the root,
 * fills the records on the way down and may print a winding warning once the whole document has
 * been accepted. The listing derives its shapes from the same descriptions, so both sides agree on
 * which members are known.
 */
#include "motor/config.hpp"

#include "common/stdio.hpp"
#include "json/reader.hpp"
#include "motor/winding.hpp"

namespace strovane::motor {

namespace {

using json::into;

// R and T are deduced from the member pointer, so a description line states just the key and the
// member, and the member's type selects the conversion.
template <class R, class T>
json::FieldDesc<R> req(std::string_view key, T R::*m) {
    return json::required<R>(key, into(m));
}
// The counterpart for a key the document may leave out without an error.
template <class R, class T>
json::FieldDesc<R> opt(std::string_view key, T R::*m) {
    return json::optional<R>(key, into(m));
}

// The static is built on first use and lives until exit. That matters beyond speed: the root
// description's callbacks keep references to this object, so it must not become a local or a
// temporary. The key is a literal apart from the member pointer, so renaming a member in C++
// leaves the document format unchanged.
const json::RecordDesc<Stator>& stator_desc() {
    static const json::RecordDesc<Stator> d{"Stator",
                                            {
                                                req("OD_mm", &Stator::OD_mm),
                                                req("ID_mm", &Stator::ID_mm),
                                                req("slot_count", &Stator::slot_count),
                                                req("stack_length_mm", &Stator::stack_length_mm),
                                                req("slot_opening_mm", &Stator::slot_opening_mm),
                                                req("tooth_width_mm", &Stator::tooth_width_mm),
                                                req("yoke_thickness_mm", &Stator::yoke_thickness_mm),
                                            },
                                            json::UnknownKeys::Ignore,
                                            0};
    return d;
}

// Unlike the stator's, the rotor's ID_mm may be absent, as may the bridge thickness and the magnet
// embrace. Code using them has to deal with a missing value.
const json::RecordDesc<Rotor>& rotor_desc() {
    static const json::RecordDesc<Rotor> d{"Rotor",
                                           {
                                               req("OD_mm", &Rotor::OD_mm),
                                               opt("ID_mm", &Rotor::ID_mm),
                                               req("magnet_thickness_mm", &Rotor::magnet_thickness_mm),
                                               req("magnet_width_mm", &Rotor::magnet_width_mm),
                                               req("pole_count", &Rotor::pole_count),
                                               opt("bridge_thickness_mm", &Rotor::bridge_thickness_mm),
                                               opt("magnet_embrace", &Rotor::magnet_embrace),
                                           },
                                           json::UnknownKeys::Ignore,
                                           0};
    return d;
}

// No rule about sensible layer counts is applied at this level. read_motor_config_document hands
// the finished winding to winding_layers_warning for that.
const json::RecordDesc<Winding>& winding_desc() {
    static const json::RecordDesc<Winding> d{"Winding",
                                             {
                                                 req("type", &Winding::type),
                                                 req("turns_per_coil", &Winding::turns_per_coil),
                                                 req("layers", &Winding::layers),
                                                 req("parallel_paths", &Winding::parallel_paths),
                                                 opt("coil_span", &Winding::coil_span),
                                             },
                                             json::UnknownKeys::Ignore,
                                             0};
    return d;
}

// Describes one value of the custom_steels map. Both keys are required, so a single steel without
// bh_curve fails the whole document. The id is read independently of the map key, and the two are
// not compared here.
const json::RecordDesc<CustomSteel>& custom_steel_desc() {
    static const json::RecordDesc<CustomSteel> d{"CustomSteel",
                                                 {
                                                     req("id", &CustomSteel::id),
                                                     req("bh_curve", &CustomSteel::bh_curve),
                                                 },
                                                 json::UnknownKeys::Ignore,
                                                 0};
    return d;
}

// custom_steels: a map from key to steel; a repeated key keeps the later entry.
json::JStatus read_custom_steels(json::Reader& r, std::map<std::string, CustomSteel>& out) {
    auto st = r.begin_object("a map");
    if (!st.ok()) return st;
    // Cleared only once an object has been opened, so a value of another type leaves the map as it
    // was, while a good one never mixes with earlier entries.
    out.clear();
    std::string key;
    for (;;) {
        // Each key found must be followed by reading exactly one value before the next call. False
        // means no members are left, and end_object then finishes the object.
        auto more = r.next_key(key);
        if (!more.ok()) return fail(std::move(more).error());
        if (!*more) break;
        // The steel is read into a value of its own, so a failure halfway through puts no partial
        // steel into the map. Entries added before it do stay.
        auto steel = json::read_record(r, custom_steel_desc());
        if (!steel.ok()) return fail(std::move(steel).error());
        // The key is copied because the next round reuses the string, while the steel is moved.
        // Members a, b, a leave two entries, with a holding the third steel.
        out.insert_or_assign(key, std::move(*steel));
    }
    return r.end_object();
}

// The four required entries come first and custom_steels last, so an array of four values is
// complete. A new required entry belongs ahead of custom_steels, with the count at the end raised
// to 5.
const json::RecordDesc<Materials>& materials_desc() {
    static const json::RecordDesc<Materials> d{
        "Materials",
        {
            req("stator_steel", &Materials::stator_steel),
            req("rotor_steel", &Materials::rotor_steel),
            req("magnet_grade", &Materials::magnet_grade),
            req("conductor", &Materials::conductor),
            json::defaulted<Materials>(
                "custom_steels", [](json::Reader& r, Materials& m) { return read_custom_steels(r, m.custom_steels); }),
        },
        json::UnknownKeys::Ignore,
        4};  // the array form may leave out custom_steels
    return d;
}

// Every entry is optional, so an empty object is accepted. The keys current_amplitude_a and
// current_amplitude_A differ only in case yet fill two separate members. Both are kept as read,
// and choosing between them is left to the code that uses them.
const json::RecordDesc<SolveParams>& solve_params_desc() {
    using P = SolveParams;
    static const json::RecordDesc<P> d{"SolveParams",
                                       {
                                           opt("solve_quality", &P::solve_quality),
                                           opt("mesh_density", &P::mesh_density),
                                           opt("current_amplitude_a", &P::current_amplitude_a),
                                           opt("current_amplitude_A", &P::current_amplitude_A),
                                           opt("current_amplitude_convention", &P::current_amplitude_convention),
                                           opt("current_angle_deg", &P::current_angle_deg),
                                           opt("excitation_mode", &P::excitation_mode),
                                           opt("commutation_advance_deg", &P::commutation_advance_deg),
                                           opt("phase_connection", &P::phase_connection),
                                           opt("excitation_rotation_convention", &P::excitation_rotation_convention),
                                           opt("rated_speed_rpm", &P::rated_speed_rpm),
                                           opt("max_nonlinear_iterations", &P::max_nonlinear_iterations),
                                           opt("nonlinear_solver", &P::nonlinear_solver),
                                           opt("linear_solver_preconditioner", &P::linear_solver_preconditioner),
                                           opt("rotor_rotation_model", &P::rotor_rotation_model),
                                           opt("slot_sidewall_refinement", &P::slot_sidewall_refinement),
                                           opt("corner_refinement", &P::corner_refinement),
                                       },
                                       json::UnknownKeys::Ignore,
                                       0};
    return d;
}

// All entries are optional here too. An empty object still gives a present SolveOptions with
// nothing set, which differs from a document that has no solve_options at all.
const json::RecordDesc<SolveOptions>& solve_options_desc() {
    using O = SolveOptions;
    static const json::RecordDesc<O> d{"SolveOptions",
                                       {
                                           opt("torque_sweep", &O::torque_sweep),
                                           opt("back_emf", &O::back_emf),
                                           opt("flux_density", &O::flux_density),
                                           opt("cogging_torque", &O::cogging_torque),
                                           opt("thd_analysis", &O::thd_analysis),
                                       },
                                       json::UnknownKeys::Ignore,
                                       0};
    return d;
}

// Reads a nested record straight into its member of the configuration. The lambda copies the
// member pointer but holds d by reference, so d must outlive the returned field, as the
// function-local statics do.
template <class R, class T>
json::FieldDesc<MotorConfig> record_field(std::string_view key, T MotorConfig::*m, const json::RecordDesc<T>& d) {
    return json::required<MotorConfig>(
        key, [m, &d](json::Reader& r, MotorConfig& c) { return json::read_record_into(r, d, c.*m); });
}

template <class T>
json::FieldDesc<MotorConfig> optional_record_field(std::string_view key, std::optional<T> MotorConfig::*m,
                                                   const json::RecordDesc<T>& d) {
    // An optional has no record to fill until it is set, so the record is read separately and
    // moved in on success. On failure the member stays untouched. Both returns spell out JStatus
    // because a lambda without a declared return type needs the same type from each.
    return json::optional<MotorConfig>(key, [m, &d](json::Reader& r, MotorConfig& c) {
        auto v = json::read_record(r, d);
        if (!v.ok()) return json::JStatus(fail(std::move(v).error()));
        c.*m = std::move(*v);
        return json::JStatus();
    });
}

// Calling the nested description functions in this initializer completes their statics before this
// one. Statics are destroyed in reverse order, so the references held here stay valid even during
// exit. A nested description must not call back into this function, since re-entering a static's
// initialization is undefined.
const json::RecordDesc<MotorConfig>& motor_config_desc() {
    static const json::RecordDesc<MotorConfig> d{
        "MotorConfig",
        {
            req("schema_version", &MotorConfig::schema_version),
            req("topology", &MotorConfig::topology),
            record_field<MotorConfig>("stator", &MotorConfig::stator, stator_desc()),
            record_field<MotorConfig>("rotor", &MotorConfig::rotor, rotor_desc()),
            record_field<MotorConfig>("winding", &MotorConfig::winding, winding_desc()),
            record_field<MotorConfig>("materials", &MotorConfig::materials, materials_desc()),
            optional_record_field("solve_params", &MotorConfig::solve_params, solve_params_desc()),
            optional_record_field("solve_options", &MotorConfig::solve_options, solve_options_desc()),
        },
        json::UnknownKeys::Ignore,
        0};
    return d;
}

}  // namespace

Result<MotorConfig, json::Error> read_motor_config_document(std::string_view text) {
    auto config = json::read_document<MotorConfig>(
        text, [](json::Reader& r) { return json::read_record(r, motor_config_desc()); });
    // Only a successful read has a winding to look at. The warning goes to standard error and does
    // not alter the result, so callers still receive the configuration as accepted.
    if (config.ok())
        if (auto w = winding_layers_warning(config->winding)) stdio::stderr_line("strovane: warning: " + *w);
    return config;
}

// Works on the text and not on a MotorConfig, because ignored keys leave no trace in the parsed
// value.
std::vector<json::UnknownMember> unknown_config_members(std::string_view text) {
    // The shapes follow the record descriptions, so a member added there is
    // known here too.
    static const json::MemberSchema custom_steel = json::member_schema(custom_steel_desc());
    // The map's own keys are free, so the list of fixed members is empty and the second part gives
    // the shape shared by its values. Under a steel named m1, bh_curve is known, while a member
    // called note would be reported.
    static const json::MemberSchema custom_steels{{}, &custom_steel};
    // Shapes refer to their children by address, so children are defined before parents, and all
    // are static to keep those addresses valid on later calls.
    static const json::MemberSchema materials =
        json::member_schema(materials_desc(), {{"custom_steels", &custom_steels}});
    static const json::MemberSchema stator = json::member_schema(stator_desc());
    static const json::MemberSchema rotor = json::member_schema(rotor_desc());
    static const json::MemberSchema winding = json::member_schema(winding_desc());
    static const json::MemberSchema solve_params = json::member_schema(solve_params_desc());
    static const json::MemberSchema solve_options = json::member_schema(solve_options_desc());
    // A nested record added to motor_config_desc also needs a pair here, under the same key, for
    // its inner members to be matched against its description. schema_version and topology are
    // plain values and need none.
    static const json::MemberSchema root =
        json::member_schema(motor_config_desc(), {{"stator", &stator},
                                                  {"rotor", &rotor},
                                                  {"winding", &winding},
                                                  {"materials", &materials},
                                                  {"solve_params", &solve_params},
                                                  {"solve_options", &solve_options}});
    return json::unknown_members(text, root);
}

}  // namespace strovane::motor
