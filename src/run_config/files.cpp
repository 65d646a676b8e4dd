#include "run_config/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include <oneapi/tbb/task_group.h>

#include "common/memory.hpp"
#include "common/parallel.hpp"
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

// The report is rendered straight into the file in pieces of this size, so
// the whole text is never held in memory.
constexpr size_t kRenderPiece = size_t{1} << 20;
// Returned by the writers below when the renderer failed (never an errno).
constexpr int kRenderFailed = -1;

// The report: a renderer (and the error it gave, if any) or a finished text.
struct Rendering {
    const ReportRenderer* render = nullptr;
    std::string_view text;
    std::optional<RunError> failure;
};

// Written data is handed to the device in steps of this size while the
// rest is still being rendered.
constexpr off_t kWritebackStep = off_t{8} << 20;
// And made durable in steps of this size, by a thread of its own: a device
// with a write cache of its own (a virtual disk) takes the data in at once
// but pays for it at the flush, about a millisecond per megabyte here, so a
// single flush at the end would wait for the whole text. Flushing what is
// written while the rest is rendered leaves the closing fsync the last step.
constexpr off_t kFlushStep = off_t{16} << 20;

// Writes each rendered piece as a task of the pool while the renderer goes
// on with the next one in a second buffer, so that the copy of the text into
// the file (write(2)) overlaps the rendering. The task runs on a thread of
// the pool the rendering uses (or, when none is free to take it, on the
// renderer's own as it waits), so the two share the pool's threads instead
// of adding one; a thread of its own for the writes was slower on a loaded
// machine. One piece is written at a time: the renderer waits for the write
// before it. After the first failed write nothing more is written; that
// errno is the answer.
class PieceWriter {
public:
    // With `early_writeback` (a regular file that is flushed at the end), the
    // pages already written start their way to the device every
    // kWritebackStep and are flushed every kFlushStep, so the closing fsync
    // waits for the last step rather than the whole text. A failed flush on
    // the way is the answer as a failed write is: the error it took is not
    // told again to the closing fsync of the same file.
    PieceWriter(int fd, bool early_writeback) : fd_(fd), early_writeback_(early_writeback) {}
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;
    ~PieceWriter() { (void)finish(); }

    // Takes buffer[0, used) to be written and leaves the buffer of the
    // piece before (written by now) in its place; 0, or the errno of a
    // write that failed already.
    int hand_over(std::string& buffer, size_t used) {
        writes_.wait();
        if (error_ != 0) return error_;
        std::swap(writing_, buffer);
        writing_used_ = used;
        writes_.run([this] { error_ = write_piece(std::string_view(writing_.data(), writing_used_)); });
        return 0;
    }

    // Waits until every piece handed over is written and every flush asked
    // for is done; 0 or the first errno.
    int finish() {
        writes_.wait();
        stop_flusher();
        if (error_ == 0) error_ = flush_error_;
        return error_;
    }

private:
    int write_piece(std::string_view piece) {
        if (int err = write_all_fd(fd_, piece)) return err;
        written_ += static_cast<off_t>(piece.size());
        if (early_writeback_ && written_ - handed_ >= kWritebackStep) {
            // Only a hint: a file system without it still gets the fsync.
            (void)::sync_file_range(fd_, handed_, written_ - handed_, SYNC_FILE_RANGE_WRITE);
            handed_ = written_;
        }
        if (early_writeback_ && written_ - flush_asked_ >= kFlushStep) {
            flush_asked_ = written_;
            ask_flush();
        }
        return 0;
    }

    // Asks the flushing thread (started at the first request) for one more
    // fdatasync; requests made while one runs are met by the next. Without a
    // thread to be had, the closing fsync does it all.
    void ask_flush() {
        std::unique_lock lock(flush_mutex_);
        flush_wanted_ = true;
        if (!flusher_.joinable()) {
            try {
                flusher_ = std::thread([this] { run_flusher(); });
            } catch (const std::system_error&) {
                flush_wanted_ = false;
                return;
            }
        }
        flush_cv_.notify_one();
    }

    void run_flusher() {
        std::unique_lock lock(flush_mutex_);
        // File systems without fsync support (EINVAL) keep the data anyway.
        for (;;) {
            flush_cv_.wait(lock, [this] { return flush_wanted_ || flush_stop_; });
            if (flush_stop_) return;
            flush_wanted_ = false;
            lock.unlock();
            const int err = ::fdatasync(fd_) != 0 && errno != EINVAL ? errno : 0;
            lock.lock();
            if (flush_error_ == 0) flush_error_ = err;
        }
    }

    // Waits for the flush running, if any; no other starts.
    void stop_flusher() {
        {
            std::unique_lock lock(flush_mutex_);
            flush_stop_ = true;
            flush_cv_.notify_one();
        }
        if (flusher_.joinable()) flusher_.join();
    }

    const int fd_;
    const bool early_writeback_;
    off_t written_ = 0;
    off_t handed_ = 0;
    off_t flush_asked_ = 0;
    std::mutex flush_mutex_;
    std::condition_variable flush_cv_;
    bool flush_wanted_ = false;
    bool flush_stop_ = false;
    int flush_error_ = 0;
    std::thread flusher_;
    std::string writing_;
    size_t writing_used_ = 0;
    int error_ = 0;
    tbb::task_group writes_;
};

// Renders the report into `fd`; 0, an errno, or kRenderFailed. See
// PieceWriter for `early_writeback`.
int render_into(int fd, Rendering& r, bool early_writeback = false) {
    if (r.render == nullptr) return write_all_fd(fd, r.text);
    json::PrettyWriter w;
    w.reserve(2 * kRenderPiece);
    PieceWriter out(fd, early_writeback);
    w.drain_buffers_to([&out](std::string& buffer, size_t used) { return out.hand_over(buffer, used); }, kRenderPiece);
    if (auto done = (*r.render)(w); !done) {
        // No write is left running once the caller removes the file.
        (void)out.finish();
        r.failure = std::move(done).error();
        return kRenderFailed;
    }
    const int err = w.finish_drain();
    const int written = out.finish();
    return err != 0 ? err : written;
}

// Destinations that are streams rather than files (/dev/stdout, /dev/null, a
// FIFO, a terminal) are opened, truncated and written where they are.
int write_in_place(const std::string& path, Rendering& r) {
    Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (file.fd < 0) return errno;
    if (int err = render_into(file.fd, r)) return err;
    // A delayed write error (e.g. a full disk over NFS) surfaces at close.
    if (::close(file.release()) != 0 && errno != EINTR) return errno;
    return 0;
}

// The hidden temporary files next to a target `base`: "." + base (at most
// 64 bytes of it) + "." + writer's pid + "." + 16 hex digits + ".tmp".
std::string temporary_prefix(const std::string& base) { return "." + base.substr(0, 64) + "."; }

// A name for the temporary file next to `target`: hidden, unique per process
// and attempt, and short enough for any file name the target itself may have.
std::string temporary_name(const std::string& dir, const std::string& base, unsigned attempt) {
    static std::atomic<uint64_t> counter{0};
    const uint64_t clock = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    uint64_t mix = clock ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL) ^ (uint64_t{attempt} << 48);
    mix ^= mix >> 29;
    char tail[64];
    std::snprintf(tail, sizeof tail, "%ld.%016llx.tmp", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(mix));
    return dir + "/" + temporary_prefix(base) + tail;
}

// Whether `rest` (a temporary name past its prefix) has the form
// "{pid}.{16 hex digits}.tmp".
bool is_temporary_tail(std::string_view rest) {
    const size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string_view::npos || rest.size() != dot + 1 + 16 + 4) return false;
    if (rest.substr(dot + 17) != ".tmp") return false;
    for (size_t i = 0; i < dot; ++i)
        if (rest[i] < '0' || rest[i] > '9') return false;
    for (size_t i = dot + 1; i < dot + 17; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(rest[i]))) return false;
    return true;
}

// A writer holds an exclusive flock on its temporary file from just after
// creating it until the file is renamed or removed; the lock goes with the
// writer however it ends. A pid names no process outside its own namespace
// (a container, a scheduler's sandbox, another host on a network file
// system), so the lock, not the pid in the name, tells a live writer's file.
// The age covers the moment between creating the file and locking it, and a
// file system whose locks a close releases.
constexpr int64_t kStaleTemporaryAgeS = 60;

// Removes the temporary files that earlier writers of `base` left in `dir`
// when they were killed: regular files at least kStaleTemporaryAgeS old
// whose lock this process can take. A live writer's file, one this process
// cannot open, a symbolic link or a folder of that name is kept; in a sticky
// folder another user's file stays where unlink(2) refuses it.
void remove_stale_temporaries(const std::string& dir, const std::string& base) {
    DIR* folder = ::opendir(dir.c_str());
    if (folder == nullptr) return;
    const int at = ::dirfd(folder);
    const std::string prefix = temporary_prefix(base);
    const auto now = std::chrono::system_clock::now();
    while (const struct dirent* e = ::readdir(folder)) {
        const std::string_view name(e->d_name);
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        if (!is_temporary_tail(name.substr(prefix.size()))) continue;
        // Never follows a link, never waits on a FIFO.
        Fd file{::openat(at, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
        struct stat st;
        if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        if (now - modified < std::chrono::seconds(kStaleTemporaryAgeS)) continue;
        if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) continue;
        // The name still is the file that was locked.
        struct stat named;
        if (::fstatat(at, e->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != st.st_dev ||
            named.st_ino != st.st_ino)
            continue;
        (void)::unlinkat(at, e->d_name, 0);
    }
    ::closedir(folder);
}

// While a temporary file exists, every signal whose default action ends the
// process (a scheduler's time limit, Ctrl-C, a closed terminal, a file size
// limit, a timer) removes it before the signal ends the process as it would
// have. Only signals left at their default action are taken over; a fault
// (SIGSEGV and the like) ends the process the same way once its instruction
// runs again.
char g_temporary[PATH_MAX];
volatile sig_atomic_t g_temporary_set = 0;

extern "C" void remove_temporary_and_end(int sig) {
    if (g_temporary_set) (void)::unlink(g_temporary);
    // The action is back at the default (SA_RESETHAND): once this handler
    // returns, the signal, pending meanwhile, ends the process.
    (void)::raise(sig);
}

// Whether the default action of `sig` ends the process (with or without a
// core file); SIGKILL and SIGSTOP cannot be caught at all.
bool ends_the_process_by_default(int sig) {
    switch (sig) {
        case SIGKILL:
        case SIGSTOP:
        case SIGCHLD:
        case SIGCONT:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
        case SIGURG:
        case SIGWINCH: return false;
        default: return true;
    }
}

class TemporaryGuard {
public:
    explicit TemporaryGuard(const std::string& path) {
        if (path.size() >= sizeof g_temporary || g_temporary_set) return;
        std::memcpy(g_temporary, path.c_str(), path.size() + 1);
        g_temporary_set = 1;
        armed_ = true;
        struct sigaction act {};
        act.sa_handler = remove_temporary_and_end;
        act.sa_flags = static_cast<int>(SA_RESETHAND);
        sigemptyset(&act.sa_mask);
        for (int sig = 1; sig < kSignals; ++sig) {
            if (!ends_the_process_by_default(sig) || (sig > SIGSYS && sig < SIGRTMIN)) continue;
            struct sigaction old {};
            if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO) != 0)
                continue;
            if (::sigaction(sig, &act, &old_[sig]) == 0) taken_[sig] = true;
        }
    }
    ~TemporaryGuard() {
        if (!armed_) return;
        for (int sig = 1; sig < kSignals; ++sig)
            if (taken_[sig]) (void)::sigaction(sig, &old_[sig], nullptr);
        g_temporary_set = 0;
    }
    TemporaryGuard(const TemporaryGuard&) = delete;
    TemporaryGuard& operator=(const TemporaryGuard&) = delete;

private:
    static constexpr int kSignals = _NSIG;
    bool armed_ = false;
    bool taken_[kSignals]{};
    struct sigaction old_[kSignals] {};
};

// The earlier report's cached pages are freed with its blocks when its last
// reference goes, after the rename, so on the way out of the process. From
// this size on, its clean ones are dropped while the new report is rendered
// instead: only a hint, the file itself is untouched, and a reader still has
// it from the device.
constexpr off_t kDropEarlierCacheMin = off_t{16} << 20;

// What cachestat(2) tells of a file's pages (a recent call: its number is
// the same on every architecture).
struct PageCacheStat {
    uint64_t cached, dirty, writeback, evicted, recently_evicted;
};
struct PageCacheRange {
    uint64_t offset, length;  // length 0: to the end
};
constexpr long kCachestatCall = 451;

// Drops the cached pages of the file `path` when none of them is dirty or
// being written: a drop starts the writeback of dirty pages, which the
// removal of the file would rather throw away. Without cachestat(2) (an
// older kernel, a filter) nothing is dropped.
void drop_clean_cache(const std::string& path) {
    const Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0) return;
    PageCacheRange all{0, 0};
    PageCacheStat pages{};
    if (::syscall(kCachestatCall, file.fd, &all, &pages, 0) != 0 || pages.dirty != 0 || pages.writeback != 0) return;
    (void)::posix_fadvise(file.fd, 0, 0, POSIX_FADV_DONTNEED);
}

// Replaces the regular file (or the new name) `target` as one step: the text
// goes to a temporary file in the same directory, is flushed to the device,
// and is renamed over the target, so that a reader, a crash or a failed write
// never sees anything but the earlier file or the complete new one. On
// failure the temporary file is removed and the target is untouched.
// `existing` is the target's status when it exists; its permission bits (and
// owner, where allowed) carry over to the new file.
int replace_atomically(const std::string& target, Rendering& r, const struct stat* existing) {
    const std::filesystem::path t(target);
    std::string dir = t.parent_path().string();
    if (dir.empty()) dir = ".";
    const std::string base = t.filename().string();
    remove_stale_temporaries(dir, base);

    std::string tmp;
    Fd file{-1};
    for (unsigned attempt = 0; file.fd < 0; ++attempt) {
        tmp = temporary_name(dir, base, attempt);
        file.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (file.fd < 0 && (errno != EEXIST || attempt >= 100)) return errno;
    }
    // The lock that says this writer lives (see remove_stale_temporaries),
    // held through a second descriptor of the same open file until the
    // rename: closing the written descriptor first reports a delayed write
    // error without giving up the lock.
    // A file this new is locked by no one else: the lock never waits.
    (void)::flock(file.fd, LOCK_EX | LOCK_NB);
    const Fd lock{::dup(file.fd)};
    Fd earlier{-1};
    int err = 0;
    {
        const TemporaryGuard guard(tmp);
        if (existing) {
            (void)::fchmod(file.fd, existing->st_mode & 07777);
            if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid())
                (void)::fchown(file.fd, existing->st_uid, existing->st_gid);
        }
        std::jthread dropper;
        if (existing && existing->st_size >= kDropEarlierCacheMin) {
            try {
                dropper = std::jthread([&target] { drop_clean_cache(target); });
            } catch (const std::system_error&) {
                // No thread to be had: the pages go with the file.
            }
        }
        err = render_into(file.fd, r, /*early_writeback=*/true);
        if (dropper.joinable()) dropper.join();
        // File systems without fsync support (EINVAL) keep the data anyway.
        if (err == 0 && ::fsync(file.fd) != 0 && errno != EINVAL) err = errno;
        if (::close(file.release()) != 0 && errno != EINTR && err == 0) err = errno;
        // The earlier report, held open across the rename: its blocks and
        // cached pages are freed when its last reference goes, which then
        // is not inside rename(2) (see below).
        if (err == 0 && existing) earlier.fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
        if (err != 0) ::unlink(tmp.c_str());
    }
    if (err != 0) return err;
    // Makes the rename itself durable. The new report is in place whatever
    // this returns, so a failure here is not reported.
    Fd folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd >= 0) (void)::fsync(folder.fd);
    // Freeing a large earlier report takes a while (a third of a second for
    // 900 MB): a thread of its own does it, which nothing waits for but the
    // end of the process, beside the process's own teardown. Freed during
    // the folder's flush, it would hold the journal commit back instead.
    if (earlier.fd >= 0) {
        try {
            std::thread([fd = earlier.fd] { ::close(fd); }).detach();
            earlier.fd = -1;
        } catch (const std::system_error&) {
            // No thread to be had: closed here.
        }
    }
    return 0;
}

// True when resolving `path` passes through a link of the process file
// system (/dev/stdout -> /proc/self/fd/1 -> ...): such a link names an open
// file of some process, not a directory entry to replace.
bool through_descriptor_link(std::string path) {
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
        std::string dir = std::filesystem::path(path).parent_path().string();
        if (dir.empty()) dir = ".";
        struct statfs fs;
        if (::statfs(dir.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) return true;
        char link[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
        if (n <= 0) return false;
        const std::string next(link, static_cast<size_t>(n));
        path = next.front() == '/' ? next : dir + "/" + next;
    }
    return false;
}

// Chooses how the report reaches `path` by what the path is: a regular file
// (or a new name) is replaced atomically (through a symbolic link: its
// target, the link kept); anything else (a device, a FIFO, a socket, an open
// file named through /proc) is written in place. A directory is refused as
// open(2) would. A writable report in a directory that admits no new file is
// written in place as well.
int write_report_file(const std::string& path, Rendering& r) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return errno;
        return replace_atomically(path, r, nullptr);
    }
    std::string target = path;
    if (S_ISLNK(st.st_mode)) {
        if (::stat(path.c_str(), &st) != 0 || through_descriptor_link(path)) return write_in_place(path, r);
        if (S_ISREG(st.st_mode)) {
            char* real = ::realpath(path.c_str(), nullptr);
            if (real == nullptr) return write_in_place(path, r);
            target = real;
            std::free(real);
        }
    }
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return write_in_place(path, r);
    const int err = replace_atomically(target, r, &st);
    if (err == EACCES || err == EPERM) return write_in_place(path, r);
    return err;
}

// Creates the missing parents of `path`, writes the report there and says
// so on standard error.
Result<void, RunError> write_file(const std::string& path, Rendering r) {
    STROVANE_TRY_VOID(create_dir_all(std::filesystem::path(path).parent_path().string()));
    const int err = write_report_file(path, r);
    if (err == kRenderFailed) return fail(std::move(*r.failure));
    if (err != 0) return fail(RunError(IoError::from_errno(err)));
    stdio::stderr_line("strovane: wrote report to " + path);
    return {};
}

// Files from this size on are read in blocks of kReadBlock side by side.
constexpr size_t kParallelReadMin = size_t{8} << 20;
constexpr size_t kReadBlock = size_t{2} << 20;

// Reads bytes [0, size) of `fd` into `out` with pread(2) in blocks on the
// pool: 0 when all of them came, an errno, or -1 when the file ended early
// (it shrank) or is too small to be worth it (nothing read then).
int read_in_blocks(int fd, char* out, size_t size) {
    if (size < kParallelReadMin || !common::more_than_one_thread_can_help()) return -1;
    std::atomic<int> result{0};
    common::for_blocks((size + kReadBlock - 1) / kReadBlock, 1, [&](size_t lo, size_t hi) {
        for (size_t at = lo * kReadBlock, end = std::min(size, hi * kReadBlock); at < end;) {
            if (result.load(std::memory_order_relaxed) != 0) return;
            const ssize_t n = ::pread(fd, out + at, end - at, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                int expected = 0;
                result.compare_exchange_strong(expected, n < 0 ? errno : -1);
                return;
            }
            at += static_cast<size_t>(n);
        }
    });
    return result.load();
}

// Whether `data` is UTF-8, checked in chunks on the pool. A chunk starts
// where a byte is no continuation byte, so no sequence of valid text
// crosses a chunk's end, and a sequence cut there is invalid within its
// chunk as it is within the text: the text is valid exactly when every
// chunk is.
bool valid_utf8_in_chunks(std::string_view data) {
    constexpr size_t kChunk = size_t{1} << 20;
    if (data.size() < 2 * kChunk || !common::more_than_one_thread_can_help()) return text::is_valid_utf8(data);
    const auto chunk_start = [&](size_t c) {
        size_t at = std::min(data.size(), c * kChunk);
        while (at > 0 && at < data.size() && (static_cast<unsigned char>(data[at]) & 0xC0) == 0x80) ++at;
        return at;
    };
    const size_t chunks = (data.size() + kChunk - 1) / kChunk;
    std::atomic<bool> valid{true};
    common::for_blocks(chunks, 1, [&](size_t c0, size_t c1) {
        for (size_t c = c0; c < c1 && valid.load(std::memory_order_relaxed); ++c) {
            const size_t a = chunk_start(c), b = chunk_start(c + 1);
            if (a < b && !text::is_valid_utf8(data.substr(a, b - a))) valid.store(false, std::memory_order_relaxed);
        }
    });
    return valid.load();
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
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        const auto size = static_cast<size_t>(st.st_size);
        common::warm_heap(size + 1);
        data.resize(size + 1);
        // A large file is copied out of the page cache in blocks side by
        // side; the loop below then reads on from its end (a file that grew
        // meanwhile), or from the start where a block came short.
        if (const int err = read_in_blocks(file.fd, data.data(), size)) {
            if (err > 0) return fail(RunError(IoError::from_errno(err)));
            if (::lseek(file.fd, 0, SEEK_SET) < 0) return fail(RunError(IoError::from_errno(errno)));
        } else {
            have = size;
            if (::lseek(file.fd, static_cast<off_t>(size), SEEK_SET) < 0)
                return fail(RunError(IoError::from_errno(errno)));
        }
    }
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
    if (!valid_utf8_in_chunks(data)) return fail(RunError(IoError::invalid_utf8()));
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

Result<void, RunError> write_report(const std::string& path, const ReportRenderer& render) {
    return write_file(path, Rendering{&render, {}, std::nullopt});
}

Result<void, RunError> write_rendered(const std::optional<std::string>& output, std::string text) {
    if (!output) {
        // The renderer leaves room past the text: the newline costs no copy.
        text.push_back('\n');
        stdio::write_stdout(text);
        return {};
    }
    return write_file(*output, Rendering{nullptr, text, std::nullopt});
}

}  // namespace strovane::run_config
