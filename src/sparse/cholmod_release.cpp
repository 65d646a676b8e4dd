#include "sparse/cholmod_release.hpp"

#include <cholmod.h>

#include <cstdlib>

#include "common/stdio.hpp"
#include "common/text.hpp"

namespace strovane::sparse {
namespace {

std::string dotted(CholmodRelease r) {
    return std::to_string(r.main) + "." + std::to_string(r.sub) + "." + std::to_string(r.subsub);
}

}  // namespace

CholmodRelease header_cholmod_release() { return {CHOLMOD_MAIN_VERSION, CHOLMOD_SUB_VERSION, CHOLMOD_SUBSUB_VERSION}; }

CholmodRelease loaded_cholmod_release() {
    int version[3] = {0, 0, 0};
    (void)cholmod_version(version);
    return {version[0], version[1], version[2]};
}

std::optional<std::string> cholmod_release_refusal(CholmodRelease header, CholmodRelease loaded) {
    if (loaded.main == header.main && loaded.sub >= header.sub) return std::nullopt;
    return "CHOLMOD " + dotted(loaded) + " is loaded, but this program was built against CHOLMOD " + dotted(header) +
           ": rebuild it against the installed SuiteSparse";
}

void require_loaded_cholmod_release() {
    // A function-local static: concurrent first callers block until the
    // first one has compared (and, on a refusal, ended the process).
    static const bool compatible = [] {
        if (const auto refusal = cholmod_release_refusal(header_cholmod_release(), loaded_cholmod_release())) {
            // Written straight to the stream: a line collector open on this
            // thread would hold it past the end of the process.
            stdio::write_stderr("Error: " + text::debug_quote(*refusal) + "\n");
            std::_Exit(1);
        }
        return true;
    }();
    (void)compatible;
}

}  // namespace strovane::sparse
