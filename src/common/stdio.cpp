#include "common/stdio.hpp"

#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

namespace strovane::stdio {
namespace {

// One lock for both streams: they often share a terminal or a pipe (2>&1).
// Constant-initialised, so it is usable from any static initialiser, and
// trivially destructible, so late writers at exit still find it.
constinit std::mutex g_stream_lock;

// The collector open on this thread, if any.
thread_local LineCollector* t_collector = nullptr;

[[noreturn]] void die(const char* stream, int err) {
    std::string msg = std::string("failed printing to ") + stream + ": " + std::strerror(err) + " (os error " +
                      std::to_string(err) + ")\n";
    // Best effort: standard error may itself be the broken stream. Called
    // with the stream lock held; the process ends here, so nothing waits.
    ssize_t ignored = ::write(2, msg.data(), msg.size());
    (void)ignored;
    ::_exit(kFailedPrintStatus);
}

// The whole text under the stream lock; write(2) may take it in pieces
// (a full pipe, a signal), the rest follows before any other writer.
void write_all(int fd, const char* name, std::string_view text) {
    const std::lock_guard<std::mutex> hold(g_stream_lock);
    if (const int err = write_all_fd(fd, text)) die(name, err);
}

}  // namespace

int write_all_fd(int fd, std::string_view text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

void install_sigpipe_ignore() { std::signal(SIGPIPE, SIG_IGN); }

void write_stdout(std::string_view text) { write_all(1, "stdout", text); }
void write_stderr(std::string_view text) { write_all(2, "stderr", text); }

LineCollector::LineCollector() : outer_(t_collector) { t_collector = this; }

LineCollector::~LineCollector() {
    t_collector = outer_;
    // Lines nobody took (the work failed on its way out) still go on, to
    // the collector around this one or to the stream.
    if (lines_.empty()) return;
    if (outer_ != nullptr) outer_->lines_ += lines_;
    else write_all(2, "stderr", lines_);
}

std::string LineCollector::take() { return std::exchange(lines_, std::string()); }

void stderr_line(std::string_view line) {
    if (t_collector != nullptr) {
        t_collector->lines_.append(line);
        t_collector->lines_.push_back('\n');
        return;
    }
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf.push_back('\n');
    write_all(2, "stderr", buf);
}

}  // namespace strovane::stdio
