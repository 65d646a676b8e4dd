// libFuzzer target for the typed readers of the program's own documents: the
// motor configuration, the solve mesh artifact and the field problem. Every
// input goes to all three; no input may crash a reader or the checks that
// follow a successful read, and every refusal carries a position or a message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "field/document.hpp"
#include "field/validate.hpp"
#include "motor/config.hpp"
#include "solve/problem/mesh_metadata.hpp"
#include "solve/problem/types.hpp"

using namespace strovane;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto config = motor::read_motor_config_document(text); config.ok()) {
        auto v = config->validate();
        if (!v.ok()) check(!v.error().empty());
    } else {
        check(config.error().line >= 1 && !config.error().message.empty());
    }

    if (auto artifact = solve::types::read_solve_mesh_artifact_document(text); artifact.ok()) {
        auto v = solve::mesh_metadata::validate_mesh_metadata(*artifact);
        if (!v.ok()) check(!v.error().display().empty());
        if (auto band = solve::mesh_metadata::airgap_band(artifact->mesh.info); band.ok())
            check(band->outer_radius_mm > band->inner_radius_mm);
    } else {
        check(artifact.error().line >= 1 && !artifact.error().message.empty());
    }

    if (auto doc = field::read_field_problem_document(text); doc.ok()) {
        auto problem = std::move(*doc).into_problem();
        if (!problem.ok()) check(!problem.error().empty());
    } else {
        check(doc.error().line >= 1 && !doc.error().message.empty());
    }
    return 0;
}
