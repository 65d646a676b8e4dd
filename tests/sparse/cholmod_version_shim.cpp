// Preloaded (LD_PRELOAD) into a child run by the release check's test: it
// answers cholmod_version with the release in STROVANE_TEST_CHOLMOD_VERSION
// ("main.sub.subsub"), as a library of that release under the expected name
// would, and ends the process with status 99 at the first cholmod_start or
// cholmod_l_start, which a library of another release would already spoil.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern "C" int cholmod_version(int version[3]) {
    int v[3] = {0, 0, 0};
    if (const char* text = std::getenv("STROVANE_TEST_CHOLMOD_VERSION"))
        (void)std::sscanf(text, "%d.%d.%d", &v[0], &v[1], &v[2]);
    if (version != nullptr)
        for (int k = 0; k < 3; ++k) version[k] = v[k];
    return v[0] * 1000 + v[1];
}

namespace {
[[noreturn]] void started() {
    static const char line[] = "cholmod_start called\n";
    (void)::write(2, line, sizeof line - 1);
    ::_exit(99);
}
}  // namespace

extern "C" int cholmod_start(void*) { started(); }
extern "C" int cholmod_l_start(void*) { started(); }
