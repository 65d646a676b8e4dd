#include "run_config/files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

using stdio::write_all_fd;

// Destinations that are streams rather than files (/dev/stdout, /dev/null, a
// FIFO, a terminal) are opened, truncated and written where they are.
int write_in_place(const std::string& path, std::string_view text) {
    Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (file.fd < 0) return errno;
    if (int err = write_all_fd(file.fd, text)) return err;
    // A delayed write error (e.g. a full disk over NFS) surfaces at close.
    if (::close(file.release()) != 0 && errno != EINTR) return errno;
    return 0;
}

// A name for the temporary file next to `target`: hidden, unique per process
// and attempt, and short enough for any file name the target itself may have.
std::string temporary_name(const std::string& dir, const std::string& base, unsigned attempt) {
    static std::atomic<uint64_t> counter{0};
    const uint64_t clock = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    uint64_t mix = clock ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL) ^ (uint64_t{attempt} << 48);
    mix ^= mix >> 29;
    char tail[64];
    std::snprintf(tail, sizeof tail, ".%ld.%016llx.tmp", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(mix));
    return dir + "/." + base.substr(0, 64) + tail;
}

// Replaces the regular file (or the new name) `target` as one step: the text
// goes to a temporary file in the same directory, is flushed to the device,
// and is renamed over the target, so that a reader, a crash or a failed write
// never sees anything but the earlier file or the complete new one. On
// failure the temporary file is removed and the target is untouched.
// `existing` is the target's status when it exists; its permission bits (and
// owner, where allowed) carry over to the new file.
int replace_atomically(const std::string& target, std::string_view text, const struct stat* existing) {
    const std::filesystem::path t(target);
    std::string dir = t.parent_path().string();
    if (dir.empty()) dir = ".";
    const std::string base = t.filename().string();

    std::string tmp;
    Fd file{-1};
    for (unsigned attempt = 0; file.fd < 0; ++attempt) {
        tmp = temporary_name(dir, base, attempt);
        file.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (file.fd < 0 && (errno != EEXIST || attempt >= 100)) return errno;
    }
    if (existing) {
        (void)::fchmod(file.fd, existing->st_mode & 07777);
        if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid())
            (void)::fchown(file.fd, existing->st_uid, existing->st_gid);
    }
    int err = write_all_fd(file.fd, text);
    // File systems without fsync support (EINVAL) keep the data anyway.
    if (err == 0 && ::fsync(file.fd) != 0 && errno != EINVAL) err = errno;
    if (::close(file.release()) != 0 && errno != EINTR && err == 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return err;
    }
    // Makes the rename itself durable. The new report is in place whatever
    // this returns, so a failure here is not reported.
    Fd folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd >= 0) (void)::fsync(folder.fd);
    return 0;
}

bool names_stream(const std::string& path) { return path.rfind("/dev/", 0) == 0 || path.rfind("/proc/", 0) == 0; }

// Chooses how the report reaches `path`: regular files and new names are
// replaced atomically (through a symbolic link: its target, the link kept);
// anything else is written in place. A directory is refused as open(2) would.
int write_report_file(const std::string& path, std::string_view text) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return errno;
        return replace_atomically(path, text, nullptr);
    }
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (S_ISREG(st.st_mode) && !names_stream(path)) {
        const int err = replace_atomically(path, text, &st);
        // A writable report in a directory that admits no new file: the
        // earlier behaviour (truncate and write) is kept.
        if (err == EACCES || err == EPERM) return write_in_place(path, text);
        return err;
    }
    if (S_ISLNK(st.st_mode) && !names_stream(path) && ::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return EISDIR;
        if (S_ISREG(st.st_mode)) {
            if (char* real = ::realpath(path.c_str(), nullptr)) {
                const std::string resolved(real);
                std::free(real);
                if (!names_stream(resolved)) {
                    const int err = replace_atomically(resolved, text, &st);
                    if (err == EACCES || err == EPERM) return write_in_place(path, text);
                    return err;
                }
            }
        }
    }
    return write_in_place(path, text);
}

}  // namespace

Result<std::string, RunError> read_document(const std::string& path) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return fail(RunError(IoError::from_errno(errno)));
    struct stat st;
    if (::fstat(file.fd, &st) != 0) return fail(RunError(IoError::from_errno(errno)));
    // read(2) on a directory would fail with EISDIR as well; say so before trying.
    if (S_ISDIR(st.st_mode)) return fail(RunError(IoError::from_errno(EISDIR)));
    // Read straight into the text: a regular file's size is known, anything
    // else (a pipe, a device) grows the buffer as it comes.
    std::string data;
    size_t have = 0;
    if (S_ISREG(st.st_mode) && st.st_size > 0) data.resize(static_cast<size_t>(st.st_size) + 1);
    for (;;) {
        if (data.size() == have) data.resize(std::max<size_t>(2 * data.size(), have + (1 << 16)));
        ssize_t n = ::read(file.fd, data.data() + have, data.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(RunError(IoError::from_errno(errno)));
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    data.resize(have);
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

Result<void, RunError> write_rendered(const std::optional<std::string>& output, std::string text) {
    if (!output) {
        // The renderer leaves room past the text: the newline costs no copy.
        text.push_back('\n');
        stdio::write_stdout(text);
        return {};
    }
    const std::string& path = *output;
    std::string parent = std::filesystem::path(path).parent_path().string();
    STROVANE_TRY_VOID(create_dir_all(parent));
    if (int err = write_report_file(path, text)) return fail(RunError(IoError::from_errno(err)));
    stdio::stderr_line("strovane: wrote report to " + path);
    return {};
}

}  // namespace strovane::run_config
