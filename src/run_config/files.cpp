#include "run_config/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "common/stdio.hpp"
#include "common/text.hpp"

namespace strovane::run_config {
namespace {

bool is_dir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Closes the descriptor on every path out of the function.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

}  // namespace

Result<std::string, RunError> read_document(const std::string& path) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return fail(RunError(IoError::from_errno(errno)));
    struct stat st;
    if (::fstat(file.fd, &st) != 0) return fail(RunError(IoError::from_errno(errno)));
    // read(2) on a directory would fail with EISDIR as well; say so before trying.
    if (S_ISDIR(st.st_mode)) return fail(RunError(IoError::from_errno(EISDIR)));
    std::string data;
    if (S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(file.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(RunError(IoError::from_errno(errno)));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    if (::close(file.release()) != 0 && errno != EINTR) return fail(RunError(IoError::from_errno(errno)));
    if (!text::is_valid_utf8(data)) return fail(RunError(IoError::invalid_utf8()));
    return data;
}

Result<void, RunError> create_dir_all(const std::string& dir) {
    if (dir.empty()) return {};
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    int err = errno;
    if (err == ENOENT) {
        std::string parent = std::filesystem::path(dir).parent_path().string();
        if (!parent.empty() && parent != dir) {
            STROVANE_TRY_VOID(create_dir_all(parent));
            if (::mkdir(dir.c_str(), 0777) == 0) return {};
            err = errno;
        }
    }
    // Another process may have made it meanwhile; an existing directory is fine.
    if (is_dir(dir)) return {};
    return fail(RunError(IoError::from_errno(err)));
}

Result<void, RunError> write_rendered(const std::optional<std::string>& output, std::string_view text) {
    if (!output) {
        std::string out;
        out.reserve(text.size() + 1);
        out.append(text);
        out.push_back('\n');
        stdio::write_stdout(out);
        return {};
    }
    const std::string& path = *output;
    std::string parent = std::filesystem::path(path).parent_path().string();
    STROVANE_TRY_VOID(create_dir_all(parent));

    Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (file.fd < 0) return fail(RunError(IoError::from_errno(errno)));
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(file.fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(RunError(IoError::from_errno(errno)));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // A delayed write error (e.g. a full disk over NFS) surfaces at close.
    if (::close(file.release()) != 0 && errno != EINTR) return fail(RunError(IoError::from_errno(errno)));
    stdio::stderr_line("strovane: wrote report to " + path);
    return {};
}

}  // namespace strovane::run_config
