#pragma once
// Whole-file reading of input documents and writing of the report text.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/sink.hpp"

#include "common/result.hpp"
#include "run_config/error.hpp"

namespace strovane::run_config {

// Reads the whole file at `path` (used exactly as given) as UTF-8 text. A
// missing file, a directory or an unreadable file gives the system's I/O
// error; bytes that are not UTF-8 give the invalid-data error. The error
// names no file.
Result<std::string, RunError> read_document(const std::string& path);

// Without a path: the text and one newline to standard output. With a path:
// missing parent directories are created (0777 before umask), the text is
// written exactly (no trailing newline), then "strovane: wrote report to
// {path}" goes to standard error. What the path is decides how: a regular
// file (or a new name) is replaced atomically, written to a hidden temporary
// file in the same directory, flushed, renamed into place, so a failed or
// interrupted write leaves the earlier file as it was and no temporary file
// behind (a signal whose default action ends the process removes it too; a
// process killed otherwise leaves it, and a later write to the same path
// removes it once no writer holds its lock and it is a minute old). Anything else (/dev/stdout, a FIFO, a device) and a
// writable file in a directory that admits no new file are written in place.
Result<void, RunError> write_rendered(const std::optional<std::string>& output, std::string text);

// Renders a report into the PrettyWriter it is given, or says why not.
using ReportRenderer = std::function<Result<void, RunError>(json::PrettyWriter&)>;

// write_rendered(path, text) for the text `render` writes, rendered straight
// into the file in pieces: the whole text is never held in memory. The
// renderer may be called twice (a directory that admits no new file), and
// must then write the same text.
Result<void, RunError> write_report(const std::string& path, const ReportRenderer& render);

// mkdir -p: creates `dir` and every missing ancestor; existing directories are fine.
Result<void, RunError> create_dir_all(const std::string& dir);

}  // namespace strovane::run_config
