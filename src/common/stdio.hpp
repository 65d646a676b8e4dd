#pragma once
// Checked writes to the standard streams. Each call is one write(2) of the
// whole text, so lines from concurrent workers interleave only line by line.
// A failed write (closed pipe, full disk) stops the process at once with
// "failed printing to {stdout|stderr}: {system text}" and a nonzero status.
#include <string_view>

namespace strovane::stdio {

// Exit status used when writing to a standard stream fails.
inline constexpr int kFailedPrintStatus = 101;

// Ignore SIGPIPE so a closed pipe surfaces as EPIPE from write(2).
void install_sigpipe_ignore();

void write_stdout(std::string_view text);
void write_stderr(std::string_view text);
// Writes text followed by '\n' as a single write.
void stderr_line(std::string_view line);

}  // namespace strovane::stdio
