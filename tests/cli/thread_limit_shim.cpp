// Preloaded (LD_PRELOAD) into a child run by the process tests: the first
// STROVANE_TEST_THREADS_ALLOWED calls of pthread_create start their thread,
// every later one fails with EAGAIN, as under a process or thread limit.
// With STROVANE_TEST_THREAD_FAILURE_PERCENT instead, each call fails with
// that chance (a seed of its own in every process), as on a machine near its
// limit where other processes start and end threads.
// With STROVANE_TEST_SAY_EXIT_DESTRUCTORS set, the library says on standard
// error when its destructor runs, as those of every library do once main
// returns or exit is called (and never after _exit).
// The kernel's process limit does not bind a root user, and a memory limit
// makes the failure land at no predictable thread; this one does.
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

long from_env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::strtol(v, nullptr, 10) : -1;
}

std::atomic<long> g_started{0};

// A draw in [0, 100) from a generator seeded by the process and the clock.
long percent_draw() {
    static std::atomic<uint64_t> state{[] {
        struct timespec t {};
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        return (static_cast<uint64_t>(::getpid()) << 32) ^ static_cast<uint64_t>(t.tv_nsec) ^
               static_cast<uint64_t>(t.tv_sec);
    }()};
    uint64_t x = state.fetch_add(0x9E3779B97F4A7C15ULL) + 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return static_cast<long>(x % 100);
}

__attribute__((destructor)) void say_destructors_ran() {
    if (std::getenv("STROVANE_TEST_SAY_EXIT_DESTRUCTORS") == nullptr) return;
    static const char line[] = "thread-limit shim: exit destructors ran\n";
    (void)!::write(2, line, sizeof line - 1);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    static const Create real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    static const long allowed = from_env("STROVANE_TEST_THREADS_ALLOWED");
    static const long failure_percent = from_env("STROVANE_TEST_THREAD_FAILURE_PERCENT");
    if (allowed >= 0 && g_started.fetch_add(1) >= allowed) return EAGAIN;
    if (failure_percent > 0 && percent_draw() < failure_percent) return EAGAIN;
    return real(thread, attr, start, arg);
}
