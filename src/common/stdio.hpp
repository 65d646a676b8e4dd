#pragma once
// Checked writes to the standard streams. Every call writes its whole text
// under one process-wide lock, so a line from one worker is never split by a
// line of another: a pipe keeps a single write(2) whole only up to 4096 bytes
// (PIPE_BUF), and live field frames are tens of kilobytes.
// A failed write (closed pipe, full disk) stops the process at once with
// "failed printing to {stdout|stderr}: {system text}" and a nonzero status.
#include <string>
#include <string_view>

namespace strovane::stdio {

// Exit status used when writing to a standard stream fails.
inline constexpr int kFailedPrintStatus = 101;

// Ignore SIGPIPE so a closed pipe surfaces as EPIPE from write(2).
void install_sigpipe_ignore();

// Writes all of `text` to a file descriptor, resuming after partial writes
// and EINTR; 0, or the errno of the failed write (EIO for a write that takes
// nothing). Takes no lock and never stops the process.
int write_all_fd(int fd, std::string_view text);

void write_stdout(std::string_view text);
void write_stderr(std::string_view text);
// Writes text followed by '\n', whole; while a LineCollector is open on
// the calling thread, adds the line to it instead.
void stderr_line(std::string_view line);

// Holds the lines stderr_line writes on this thread from its construction
// to its destruction, so that work done side by side can print them in the
// order a single thread would have. Collectors nest; the innermost takes.
// Lines not taken by the end go on to the collector around it, or are
// written then.
class LineCollector {
public:
    LineCollector();
    ~LineCollector();
    LineCollector(const LineCollector&) = delete;
    LineCollector& operator=(const LineCollector&) = delete;
    // The lines so far, each ending in '\n'; the collector starts anew.
    std::string take();

private:
    friend void stderr_line(std::string_view line);
    std::string lines_;
    LineCollector* outer_;
};

}  // namespace strovane::stdio
