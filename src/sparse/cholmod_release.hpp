#pragma once
// The CHOLMOD release the program is built against (its header) and the one
// the dynamic linker loaded. A library of another release can sit under the
// expected file name (a copied or linked libcholmod.so.N); its structs then
// differ from the header's, and its first call (cholmod_start, which fills
// the caller's cholmod_common) already writes past them. So the release is
// compared before any call that takes CHOLMOD's state.
#include <optional>
#include <string>

namespace strovane::sparse {

struct CholmodRelease {
    int main = 0;
    int sub = 0;
    int subsub = 0;
};

// The header's release, and the loaded library's (cholmod_version, which
// touches no state).
CholmodRelease header_cholmod_release();
CholmodRelease loaded_cholmod_release();

// nullopt when a program built against `header` may call `loaded`: the same
// main version (CHOLMOD keeps its structs and calls within one main version,
// the number of its library name) and no older a release than the header's.
// Otherwise the refusal, naming both: "CHOLMOD <loaded> is loaded, but this
// program was built against CHOLMOD <header>: rebuild it against the
// installed SuiteSparse".
std::optional<std::string> cholmod_release_refusal(CholmodRelease header, CholmodRelease loaded);

// Compares the two once a process, before the first CHOLMOD call (every
// CHOLMOD use starts with cholmod_api::configure, which calls this). On a
// refusal it writes "Error: " and the quoted refusal on standard error and
// ends the process at once with status 1 (threads that reach it meanwhile
// wait for that end).
void require_loaded_cholmod_release();

}  // namespace strovane::sparse
