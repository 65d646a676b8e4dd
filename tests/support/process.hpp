#pragma once
// Runs the strovane binary as a child process with a controlled environment,
// working directory and standard streams, and collects what it wrote.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace strovane::testing {

enum class StdoutMode {
    Pipe,        // captured
    Closed,      // file descriptor 1 closed before exec
    DevFull,     // /dev/full: every write fails with ENOSPC
    BrokenPipe,  // a pipe whose reading end is already closed
};

struct RunSpec {
    std::vector<std::string> args;
    // Variables set (value) or removed (nullopt) in the child. Every variable
    // whose name starts with STROVANE_ or VOLNIX_ is removed first, so runs do
    // not depend on the caller's environment (STROVANE_CHOLMOD_FACTORISATION_ONLY,
    // with which the whole suite runs once, is passed on).
    std::map<std::string, std::optional<std::string>> env;
    std::string cwd;  // empty: the test's own working directory
    StdoutMode stdout_mode = StdoutMode::Pipe;
    // Capacity of the standard-error pipe in bytes; 0 keeps the system's
    // (64 KiB on Linux). A one-page pipe makes every write of more than
    // 4096 bytes go through in pieces, as it does behind a slow reader.
    int stderr_pipe_bytes = 0;
    // RLIMIT_FSIZE of the child in bytes (core dumps are then switched off);
    // with ignore_sigxfsz a write past it fails with EFBIG instead of the
    // signal ending the process.
    std::optional<uint64_t> file_size_limit{};
    bool ignore_sigxfsz = false;
    // RLIMIT_AS of the child in bytes.
    std::optional<uint64_t> address_space_limit{};
    // RLIMIT_NPROC of the child (threads of its user). It does not bind
    // root, so with `unprivileged` a root caller's child first becomes the
    // user and group 65534 (nobody).
    std::optional<uint64_t> thread_limit{};
    bool unprivileged = false;
    // A child still running this long after its start is killed (SIGKILL)
    // and the calling test fails, saying so: a hung run costs the suite
    // this, not the test driver's timeout. The time is that of a quiet
    // machine: it is stretched by the load per processor when the child
    // starts (32 busy processes on 8 cores: about 5 times).
    std::chrono::milliseconds deadline{std::chrono::seconds(60)};
};

struct RunResult {
    bool exited = false;         // false when the child died by a signal
    int status = -1;             // exit status when exited, else the signal number
    bool past_deadline = false;  // killed for running past RunSpec::deadline
    std::string out;
    std::string err;
};

RunResult run_strovane(const RunSpec& spec);

}  // namespace strovane::testing
