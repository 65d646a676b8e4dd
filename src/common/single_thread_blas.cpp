// Keeps OpenBLAS to one thread, before it starts any.
//
// The direct solvers are CHOLMOD's simplicial factorisation and the
// program's own row factorisation; neither calls a BLAS routine, so a BLAS
// thread pool would only idle. OpenBLAS, which many machines install as
// their libblas.so.3, starts one thread per core in its library constructor
// (each reserving its own buffer, and joined again at exit), unless
// OPENBLAS_NUM_THREADS says otherwise when that constructor reads it.
//
// A function in the executable's .preinit_array runs after the shared
// libraries are loaded and before any of them is initialised. A variable
// set here does not last, though: the C library's own initialiser, which
// runs next, takes the environment afresh from the process's start. So when
// OpenBLAS is among the loaded libraries and the variable is not already 1,
// the program starts itself again (execve of /proc/self/exe, the same
// arguments) with OPENBLAS_NUM_THREADS=1 added; the second start finds it
// and goes on. Without OpenBLAS nothing happens. A caller's other value is
// overridden: with no BLAS call, one thread is right whatever the machine.
//
// Built into each executable (an object in the static library would not be
// linked, since nothing refers to it).
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kSetting = "OPENBLAS_NUM_THREADS=1";
constexpr size_t kNameLength = sizeof("OPENBLAS_NUM_THREADS=") - 1;

int note_openblas(dl_phdr_info* info, size_t, void* found) {
    if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "libopenblas") != nullptr) {
        *static_cast<bool*>(found) = true;
        return 1;
    }
    return 0;
}

void keep_blas_single_threaded(int, char** argv, char** envp) {
    size_t count = 0;
    for (char** e = envp; *e != nullptr; ++e) {
        if (std::strncmp(*e, kSetting, kNameLength) == 0 && std::strcmp(*e + kNameLength, "1") == 0) return;
        ++count;
    }
    bool openblas = false;
    ::dl_iterate_phdr(note_openblas, &openblas);
    if (!openblas) return;
    char** env = static_cast<char**>(std::malloc((count + 2) * sizeof(char*)));
    if (env == nullptr) return;
    size_t n = 0;
    for (char** e = envp; *e != nullptr; ++e)
        if (std::strncmp(*e, kSetting, kNameLength) != 0) env[n++] = *e;
    env[n++] = const_cast<char*>(kSetting);
    env[n] = nullptr;
    ::execve("/proc/self/exe", argv, env);
    // No second start (no /proc): run on as we are, with OpenBLAS's threads.
    std::free(env);
}

}  // namespace

__attribute__((section(".preinit_array"), used)) static void (*const g_keep_blas_single_threaded)(int, char**, char**) =
    keep_blas_single_threaded;
