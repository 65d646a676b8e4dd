/*
 * Turns failures into the text that follows "Error: " on standard error. An errno value becomes a
 * kind name plus the system's message, and debug_form then renders whichever alternative the error
 * holds: plain text, a JSON error with its position, or an I/O error.
 */
#include "run_config/error.hpp"

#include <cerrno>
#include <cstring>

#include "common/text.hpp"

namespace strovane::run_config {

// EIO is named "Other", while an errno absent from the table gives "Uncategorized", so the two
// stay distinguishable in the output.
std::string io_kind_name(int err) {
    switch (err) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EISDIR: return "IsADirectory";
        case ENOTDIR: return "NotADirectory";
        case EEXIST: return "AlreadyExists";
        case EINTR: return "Interrupted";
        case EINVAL: return "InvalidInput";
        case ENOSPC: return "StorageFull";
        case EROFS: return "ReadOnlyFilesystem";
        case EPIPE: return "BrokenPipe";
        case ENAMETOOLONG: return "InvalidFilename";
        case ELOOP: return "FilesystemLoop";
        case EFBIG: return "FileTooLarge";
        case ENOMEM: return "OutOfMemory";
        case EAGAIN: return "WouldBlock";
        case EBUSY: return "ResourceBusy";
        case ETXTBSY: return "ExecutableFileBusy";
        case ENOTEMPTY: return "DirectoryNotEmpty";
        case EXDEV: return "CrossesDevices";
        case EMLINK: return "TooManyLinks";
        case EDEADLK: return "Deadlock";
        case ESTALE: return "StaleNetworkFileHandle";
        case ENOSYS: return "Unsupported";
        case EIO: return "Other";
        default: return "Uncategorized";
    }
}

// Expects a nonzero err, because debug_form prints code 0 in its Custom form, without a number.
IoError IoError::from_errno(int err) { return IoError{err, io_kind_name(err), std::strerror(err)}; }

// No system call failed here, so code 0 marks the error as one without an errno.
IoError IoError::invalid_utf8() { return IoError{0, "InvalidData", "stream did not contain valid UTF-8"}; }

// ENOENT, 2 on Linux, gives Os { code: 2, kind: NotFound, message: "No such file or directory" }.
std::string RunError::debug_form() const {
    if (const auto* m = std::get_if<std::string>(&value)) return text::debug_quote(*m);
    std::string out;
    if (const auto* j = std::get_if<json::Error>(&value)) {
        out.append("Error(").append(text::debug_quote(j->message));
        out.append(", line: ").append(std::to_string(j->line));
        out.append(", column: ").append(std::to_string(j->column)).append(")");
        return out;
    }
    // Text and JSON errors have returned by now; std::get would throw on any alternative but
    // IoError.
    const auto& io = std::get<IoError>(value);
    if (io.code == 0) {
        out.append("Custom { kind: ").append(io.kind).append(", error: ").append(text::debug_quote(io.message));
    } else {
        out.append("Os { code: ").append(std::to_string(io.code)).append(", kind: ").append(io.kind);
        out.append(", message: ").append(text::debug_quote(io.message));
    }
    // Closes the brace opened by either branch above.
    out.append(" }");
    return out;
}

}  // namespace strovane::run_config
