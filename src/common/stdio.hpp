#pragma once
// Checked writes to the standard streams. Every call writes its whole text
// under one process-wide lock, so a line from one worker is never split by a
// line of another: a pipe keeps a single write(2) whole only up to 4096 bytes
// (PIPE_BUF), and live field frames are tens of kilobytes.
// A failed write (closed pipe, full disk) stops the process at once with
// "failed printing to {stdout|stderr}: {system text}" and a nonzero status.
#include <string>
#include <string_view>
#include <utility>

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
// Writes text followed by '\n', whole; into the innermost active
// StderrCapture of the calling thread instead, if there is one.
void stderr_line(std::string_view line);

// Keeps the stderr_line lines of the calling thread while it lives, so that
// stages run side by side can print in the order they would print one after
// another: each stage captures its own lines and the caller writes them out
// in stage order. Captures nest (a thread waiting inside a stage may run
// another stage's task); lines of other threads are not caught.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Ends the capture on this thread (the lines are kept).
    void stop();
    // The kept lines, each with its '\n'.
    const std::string& text() const { return text_; }
    std::string take() { return std::move(text_); }
    // Writes the kept lines to standard error, whole, and forgets them.
    void flush();

private:
    friend void stderr_line(std::string_view line);
    std::string text_;
    StderrCapture* outer_;
    bool active_ = true;
};

}  // namespace strovane::stdio
