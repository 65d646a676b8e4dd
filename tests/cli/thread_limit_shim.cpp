// Preloaded (LD_PRELOAD) into a child run by the process tests: the first
// STROVANE_TEST_THREADS_ALLOWED calls of pthread_create start their thread,
// every later one fails with EAGAIN, as under a process or thread limit.
// The kernel's process limit does not bind a root user, and a memory limit
// makes the failure land at no predictable thread; this one does.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

long threads_allowed() {
    const char* v = std::getenv("STROVANE_TEST_THREADS_ALLOWED");
    return v != nullptr ? std::strtol(v, nullptr, 10) : -1;
}

std::atomic<long> g_started{0};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    static const Create real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    static const long allowed = threads_allowed();
    if (allowed >= 0 && g_started.fetch_add(1) >= allowed) return EAGAIN;
    return real(thread, attr, start, arg);
}
