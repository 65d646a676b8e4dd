// Keeps OpenBLAS to one thread, before it starts any.
//
// The direct solvers are CHOLMOD's simplicial factorisation and the
// program's own row factorisation; neither calls a BLAS routine, so a BLAS
// thread pool would only idle. OpenBLAS, which many machines install as
// their libblas.so.3, starts one thread per core in its library constructor
// (each reserving its own buffer, and joined again at exit) unless
// getenv("OPENBLAS_NUM_THREADS") says otherwise there.
//
// That constructor runs before main, and right after the C library's own
// initialiser, which takes the environment afresh from the process's start:
// a variable set any earlier (a .preinit_array function) is gone by then.
// So the executable answers that one question itself: it defines getenv,
// which the dynamic linker binds every library's call to (the executable
// comes first in the lookup order, as for a malloc of its own), and which
// reads the environment as the C library's does, except that
// OPENBLAS_NUM_THREADS is always "1". A caller's own value is overridden:
// with no BLAS call, one thread is right whatever the machine. Nothing else
// reads that variable; with any other BLAS nothing changes.
//
// Built into each executable (an object in the static library would not be
// linked, since nothing refers to it by name).
#include <cstring>

extern char** environ;

extern "C" char* getenv(const char* name) {
    static char one[] = "1";
    if (std::strcmp(name, "OPENBLAS_NUM_THREADS") == 0) return one;
    const size_t length = std::strlen(name);
    if (environ == nullptr || length == 0) return nullptr;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, name, length) == 0 && (*e)[length] == '=') return *e + length + 1;
    }
    return nullptr;
}
