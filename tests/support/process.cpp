/*
 * Runs the program under test as a child process with a controlled environment, standard streams
 * and resource limits, and collects its output and exit state. Everything the child needs is
 * prepared before the fork; the parent then drains both pipes until they close and only afterwards
 * reaps the child. One deadline, stretched by machine load, covers both phases.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace strovane::testing {
namespace {

// Inherited variables are filtered before the overrides are applied, so a test can still set a
// name the filter drops. An override without a value removes the variable.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& overrides) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        size_t eq = kv.find('=');
        if (eq == std::string::npos) continue;
        std::string name = kv.substr(0, eq);
        // The factorisation switch is the suite's own: a run of the whole
        // suite with it set takes its children down the same path.
        if ((name.rfind("STROVANE_", 0) == 0 && name != "STROVANE_CHOLMOD_FACTORISATION_ONLY") ||
            name.rfind("VOLNIX_", 0) == 0)
            continue;
        vars[name] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : overrides) {
        if (v) vars[k] = *v;
        else vars.erase(k);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

// How much slower than a quiet machine children run now: the 1-minute load
// average per processor of this process, at least 1. A deadline is there to
// catch a hang, not a busy machine, so it is stretched by this.
double machine_slowdown() {
    // A load of 12 on 4 usable processors gives 3; a load of 2 gives 0.5, raised to 1. If the load
    // cannot be read, the deadline is not stretched.
    double load = 0.0;
    if (::getloadavg(&load, 1) != 1) return 1.0;
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::max(1.0, load / std::max(cores, 1));
}

}  // namespace

RunResult run_strovane(const RunSpec& spec) {
    // The pointer arrays refer into these strings, which must stay unchanged until execve.
    // Building them before the fork also spares the child any allocation.
    std::vector<std::string> argv_s = {STROVANE_BINARY};
    argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = child_environment(spec.env);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Close-on-exec drops the original pipe descriptors at execve, while the copies made by dup2
    // lack that flag and survive as the child's streams.
    int out_pipe[2] = {-1, -1}, err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
    if (spec.stderr_pipe_bytes > 0 && ::fcntl(err_pipe[1], F_SETPIPE_SZ, spec.stderr_pipe_bytes) < 0) std::abort();
    if (spec.stdout_mode == StdoutMode::Pipe || spec.stdout_mode == StdoutMode::BrokenPipe) {
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) std::abort();
    }
    // With the read end closed before the fork, no process holds it, so the child's writes to
    // standard output hit a broken pipe. The -1 keeps it out of the poll set.
    if (spec.stdout_mode == StdoutMode::BrokenPipe) {
        ::close(out_pipe[0]);
        out_pipe[0] = -1;
    }

    pid_t pid = ::fork();
    if (pid < 0) std::abort();
    // Checked setup steps that fail end in _exit(127), as a failed execve does, without running
    // the exit handlers copied from the test process.
    if (pid == 0) {
        // Standard input first, so that a closed descriptor 1 stays closed.
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0 && devnull != 0) {
            ::dup2(devnull, 0);
            ::close(devnull);
        }
        ::dup2(err_pipe[1], 2);
        switch (spec.stdout_mode) {
            case StdoutMode::Pipe:
            case StdoutMode::BrokenPipe: ::dup2(out_pipe[1], 1); break;
            case StdoutMode::Closed: ::close(1); break;
            case StdoutMode::DevFull: {
                int fd = ::open("/dev/full", O_WRONLY);
                if (fd < 0) ::_exit(127);
                ::dup2(fd, 1);
                ::close(fd);
                break;
            }
        }
        if (!spec.cwd.empty() && ::chdir(spec.cwd.c_str()) != 0) ::_exit(127);
        // The default action of SIGXFSZ dumps core, so the core size is limited to zero along with
        // the file size.
        if (spec.file_size_limit) {
            const rlimit none{0, 0};
            const rlimit fsize{static_cast<rlim_t>(*spec.file_size_limit), static_cast<rlim_t>(*spec.file_size_limit)};
            if (::setrlimit(RLIMIT_CORE, &none) != 0 || ::setrlimit(RLIMIT_FSIZE, &fsize) != 0) ::_exit(127);
        }
        if (spec.address_space_limit) {
            const rlimit as{static_cast<rlim_t>(*spec.address_space_limit),
                            static_cast<rlim_t>(*spec.address_space_limit)};
            if (::setrlimit(RLIMIT_AS, &as) != 0) ::_exit(127);
        }
        // Groups are changed before the user, because giving up root also gives up the right to
        // change them. Without root this step does nothing.
        if (spec.unprivileged && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(127);
        // RLIMIT_NPROC counts against the real user ID, so it is set after the change of user.
        if (spec.thread_limit) {
            const rlimit nproc{static_cast<rlim_t>(*spec.thread_limit), static_cast<rlim_t>(*spec.thread_limit)};
            if (::setrlimit(RLIMIT_NPROC, &nproc) != 0) ::_exit(127);
        }
        // An ignored signal stays ignored across execve.
        ::signal(SIGXFSZ, spec.ignore_sigxfsz ? SIG_IGN : SIG_DFL);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(err_pipe[1]);
    // The parent must drop its write ends, or the reads below would never see end of file.
    if (out_pipe[1] >= 0) ::close(out_pipe[1]);

    RunResult r;
    using Clock = std::chrono::steady_clock;
    const auto allowed = std::chrono::milliseconds(
        static_cast<long long>(static_cast<double>(spec.deadline.count()) * machine_slowdown()));
    const Clock::time_point deadline = Clock::now() + allowed;
    // Milliseconds left before the deadline; -1 (wait without end) once the
    // child has been killed, since its streams then close at once.
    const auto wait_ms = [&]() -> int {
        if (r.past_deadline) return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Waits are cut to one second at most, which also keeps the value within an int; the loop
        // then checks the deadline again.
        return left > 0 ? static_cast<int>(std::min<long long>(left, 1000)) : 0;
    };
    const auto kill_if_late = [&] {
        // The signal is sent once, and before waitpid has reaped the child, so the pid still
        // belongs to it.
        if (r.past_deadline || Clock::now() < deadline) return;
        ::kill(pid, SIGKILL);
        r.past_deadline = true;
    };
    std::vector<pollfd> fds;
    fds.push_back({err_pipe[0], POLLIN, 0});
    if (out_pipe[0] >= 0) fds.push_back({out_pipe[0], POLLIN, 0});
    // Both streams are drained together, so the child cannot stall on one full pipe while the
    // parent waits on the other.
    while (!fds.empty()) {
        kill_if_late();
        const int ready = ::poll(fds.data(), fds.size(), wait_ms());
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (size_t i = 0; i < fds.size();) {
            // A hang-up also sets revents, so a closed stream reaches read and yields 0. Erasing
            // moves the next entry into slot i, which is why i does not advance there.
            if (fds[i].revents == 0) {
                ++i;
                continue;
            }
            char buf[65536];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (fds[i].fd == err_pipe[0] ? r.err : r.out).append(buf, static_cast<size_t>(n));
                ++i;
            } else {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
            }
        }
    }
    // A child may close its streams and still run: it is waited for up to
    // the same deadline.
    int wstatus = 0;
    for (;;) {
        kill_if_late();
        // Before the deadline this polls every 2 ms so that the deadline stays in force; after the
        // kill it can block.
        const pid_t w = ::waitpid(pid, &wstatus, r.past_deadline ? 0 : WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) break;
        if (w == 0) ::usleep(2000);
    }
    if (WIFEXITED(wstatus)) {
        r.exited = true;
        r.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        // For a child ended by a signal, status holds the signal number, so read it together with
        // exited.
        r.status = WTERMSIG(wstatus);
    }
    if (r.past_deadline) {
        std::string command = STROVANE_BINARY;
        for (const auto& a : spec.args) command += " " + a;
        // The failure is recorded without stopping the test, and the caller still gets the output
        // collected so far.
        ADD_FAILURE() << "killed past its deadline of " << allowed.count() << " ms: " << command;
    }
    return r;
}

}  // namespace strovane::testing
