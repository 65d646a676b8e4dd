#include "run_config/driver.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>

#include "run_config/error.hpp"
#include "run_config/files.hpp"
#include "support/env_guard.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace strovane::run_config {
namespace {

using strovane::testing::directory_entries;
using strovane::testing::EnvGuard;
using strovane::testing::read_file;
using strovane::testing::TempDir;

TEST(RunErrorTest, DebugForms) {
    EXPECT_EQ(RunError("a \"b\"\n'c' \xC3\xA9").debug_form(), "\"a \\\"b\\\"\\n'c' \xC3\xA9\"");
    EXPECT_EQ(RunError(json::Error{"missing field `jobs`", 3, 5}).debug_form(),
              "Error(\"missing field `jobs`\", line: 3, column: 5)");
    EXPECT_EQ(RunError(json::Error{"trailing \"x\"", 0, 0}).debug_form(),
              "Error(\"trailing \\\"x\\\"\", line: 0, column: 0)");
    EXPECT_EQ(RunError(IoError::from_errno(ENOENT)).debug_form(),
              "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
    EXPECT_EQ(RunError(IoError::from_errno(EACCES)).debug_form(),
              "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }");
    EXPECT_EQ(RunError(IoError::invalid_utf8()).debug_form(),
              "Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" }");
    const std::vector<std::pair<int, std::string>> kinds = {
        {EISDIR, "IsADirectory"}, {ENOTDIR, "NotADirectory"},  {EEXIST, "AlreadyExists"},     {ENOSPC, "StorageFull"},
        {EPIPE, "BrokenPipe"},    {EPERM, "PermissionDenied"}, {EROFS, "ReadOnlyFilesystem"}, {EPROTO, "Uncategorized"},
    };
    for (const auto& [err, kind] : kinds) EXPECT_EQ(io_kind_name(err), kind) << err;
}

TEST(ReadDocumentTest, ReadsWholeFileAndClassifiesFailures) {
    TempDir dir;
    // Larger than one read buffer, with multi-byte characters across the boundary.
    std::string big;
    while (big.size() < 200000) big += "\xCE\xBC_r = 1 \xE2\x80\x94 ";
    auto ok = read_document(dir.write("big.json", big));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, big);
    // Large enough to be read in blocks side by side, with a partial last
    // block: every line names its own place, so a block out of place shows.
    std::string large;
    for (size_t line = 0; large.size() < (size_t{9} << 20) + 777; ++line)
        large += "line " + std::to_string(line) + " \xCE\xBC\n";
    auto whole = read_document(dir.write("large.json", large));
    ASSERT_TRUE(whole.ok());
    EXPECT_TRUE(*whole == large);
    auto empty = read_document(dir.write("empty.json", ""));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, "");

    auto missing = read_document(dir.sub("missing.json"));
    ASSERT_FALSE(missing.ok());
    ASSERT_TRUE(missing.error().is_io());
    EXPECT_EQ(std::get<IoError>(missing.error().value).code, ENOENT);
    auto directory = read_document(dir.path());
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(std::get<IoError>(directory.error().value).kind, "IsADirectory");
    // A truncated multi-byte sequence at the end is not UTF-8.
    auto truncated = read_document(dir.write("t.json", "{\"a\": \"\xCE\"}"));
    ASSERT_FALSE(truncated.ok());
    EXPECT_EQ(std::get<IoError>(truncated.error().value).kind, "InvalidData");
}

// A large document is checked in chunks of 1 MiB side by side: a sequence
// across a chunk's start is valid, a cut or stray one at a chunk's start or
// in the last chunk is not.
TEST(ReadDocumentTest, Utf8CheckedAcrossChunks) {
    constexpr size_t kMiB = size_t{1} << 20;
    struct Case {
        const char* name;
        size_t at;
        std::string bytes;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"plain text", 0, "", true},
        {"a three-byte sequence across a chunk start", kMiB - 1, "\xE2\x80\x94", true},
        {"a four-byte sequence across a chunk start", 2 * kMiB - 3, "\xF0\x9F\x98\x80", true},
        {"a sequence cut at a chunk start", kMiB - 2, "\xE2\x80", false},
        {"continuation bytes starting a chunk", kMiB, "\x80\x80\x80\x80\x80", false},
        {"a lead byte ending the text", 5 * kMiB - 1, "\xE2", false},
        {"an overlong form in the last chunk", 4 * kMiB + 10, "\xC0\xAF", false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text(5 * kMiB, 'a');
        text.replace(c.at, c.bytes.size(), c.bytes);
        auto r = read_document(dir.write("chunks.json", text));
        EXPECT_EQ(r.ok(), c.valid);
        if (!r.ok()) { EXPECT_EQ(std::get<IoError>(r.error().value).kind, "InvalidData"); }
    }
}

TEST(WriteRenderedTest, FileOutputCreatesParentsAndAddsNoNewline) {
    TempDir dir;
    std::string path = dir.sub("out/run1/report.json");
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    auto r = write_rendered(path, "{\n  \"a\": 1\n}");
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error().debug_form();
    EXPECT_EQ(read_file(path), "{\n  \"a\": 1\n}");
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "strovane: wrote report to " + path + "\n");

    // An existing file is truncated.
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(write_rendered(path, "{}").ok());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(path), "{}");
}

TEST(WriteRenderedTest, StandardOutputGetsOneTrailingNewline) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    auto r = write_rendered(std::nullopt, "{}");
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(out, "{}\n");
    EXPECT_EQ(err, "");
}

TEST(WriteRenderedTest, FailuresAreIoErrorsWithoutAWroteLine) {
    TempDir dir;
    std::string file = dir.write("plain", "x");
    dir.write("adir/keep", "");
    struct Case {
        std::string path;
        int code;
    };
    const std::vector<Case> cases = {
        {file + "/report.json", EEXIST},       // parent is a regular file
        {file + "/sub/report.json", ENOTDIR},  // an ancestor is a regular file
        {dir.sub("adir"), EISDIR},             // the path itself is a directory
        {dir.sub("adir/"), EISDIR},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        auto r = write_rendered(c.path, "{}");
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r.ok()) << c.path;
        ASSERT_TRUE(r.error().is_io());
        EXPECT_EQ(std::get<IoError>(r.error().value).code, c.code) << c.path << " " << r.error().debug_form();
        EXPECT_EQ(err, "") << c.path;
    }
    EXPECT_EQ(read_file(file), "x");
}

// A renderer of `count` numbered lines in one array, written value by value
// (no side-by-side chunks), calling `midway` once half of them are out.
ReportRenderer numbered_lines(size_t count, const std::function<void()>& midway = {}) {
    return [count, midway](json::PrettyWriter& w) -> Result<void, RunError> {
        w.begin_object();
        w.key("lines");
        w.begin_array();
        for (size_t i = 0; i < count; ++i) {
            if (i == count / 2 && midway) midway();
            w.string_value("line " + std::to_string(i) + " of the streamed report");
        }
        w.end_array();
        w.end_object();
        return {};
    };
}

std::string numbered_lines_text(size_t count) {
    json::PrettyWriter w;
    (void)numbered_lines(count)(w);
    return w.take();
}

// The same lines as one vector, written in side-by-side chunks.
ReportRenderer chunked_lines(size_t count) {
    return [count](json::PrettyWriter& w) -> Result<void, RunError> {
        std::vector<std::string> lines(count);
        for (size_t i = 0; i < count; ++i) lines[i] = "line " + std::to_string(i) + " of the streamed report";
        w.begin_object();
        json::member(w, "lines", lines);
        w.end_object();
        return {};
    };
}

// A report of several pieces reaches the file whole and in order, through a
// new name and over an existing file, rendered value by value or in chunks,
// and past the size at which what is written is flushed on the way; a
// renderer that fails (past that size too) leaves the earlier file and no
// temporary file, and its error is the run's.
TEST(WriteReportTest, StreamedReportIsTheWholeRenderedText) {
    TempDir dir;
    const std::string path = dir.sub("report.json");
    struct Case {
        size_t count;
        bool chunked;
    };
    for (const Case c : {Case{1, false}, Case{200000, false}, Case{500000, false}, Case{500000, true}}) {
        ::testing::internal::CaptureStderr();
        auto r = write_report(path, c.chunked ? chunked_lines(c.count) : numbered_lines(c.count));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "strovane: wrote report to " + path + "\n");
        ASSERT_TRUE(r.ok()) << r.error().debug_form();
        EXPECT_EQ(read_file(path), numbered_lines_text(c.count)) << c.count << (c.chunked ? " chunked" : "");
    }
    ASSERT_GT(read_file(path).size(), size_t{17} << 20);  // several pieces, and flushed on the way

    const std::string earlier = read_file(path);
    auto failed = write_report(path, [](json::PrettyWriter& w) -> Result<void, RunError> {
        (void)numbered_lines(500000)(w);
        return fail(RunError(json::Error{"report writer left a container open or closed one too many", 0, 0}));
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().is_json());
    EXPECT_EQ(read_file(path), earlier);
    EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"report.json"});
}

// A write that fails after the first pieces went out (a full device, a
// file-size limit whose signal is ignored) is the run's I/O error, however
// many pieces were still being rendered or written: a file being replaced
// keeps its earlier text and no temporary file is left.
TEST(WriteReportTest, WriteFailingPartWayIsTheRunsError) {
    struct Case {
        const char* name;
        bool in_place;  // /dev/full, else a file under a size limit
        int code;
    };
    const Case cases[] = {{"full device", true, ENOSPC}, {"file size limit", false, EFBIG}};
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path =
            c.in_place ? std::string("/dev/full") : dir.write("report.json", "{\"earlier\": true}");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const struct rlimit size { 3 << 20, 3 << 20 };
            if (!c.in_place) (void)::setrlimit(RLIMIT_FSIZE, &size);
            const auto r = write_report(path, numbered_lines(400000));
            if (r.ok()) ::_exit(0);
            ::_exit(r.error().is_io() ? std::get<IoError>(r.error().value).code : 255);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), c.code) << c.name;
        if (!c.in_place) {
            EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"report.json"}) << c.name;
            EXPECT_EQ(read_file(path), "{\"earlier\": true}") << c.name;
        }
    }
}

// A signal whose default action ends the process, arriving in the middle of
// the write (a time limit, Ctrl-C, a closed terminal, a file size limit, a
// timer), ends the process by that signal, as before, and takes its
// temporary file with it: the folder holds the earlier report and nothing
// else.
TEST(WriteReportTest, TerminatedWriteRemovesItsTemporaryFile) {
    struct Case {
        int sig;
        bool by_file_size_limit;  // the kernel sends it at a write past RLIMIT_FSIZE
    };
    const std::vector<Case> cases = {
        {SIGTERM, false}, {SIGINT, false},  {SIGHUP, false},  {SIGQUIT, false},
        {SIGALRM, false}, {SIGUSR1, false}, {SIGUSR2, false}, {SIGXFSZ, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.write("report.json", "{\"earlier\": true}");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::signal(c.sig, SIG_DFL);
            const struct rlimit no_core { 0, 0 };
            (void)::setrlimit(RLIMIT_CORE, &no_core);
            if (c.by_file_size_limit) {
                const struct rlimit size { 200 << 10, 200 << 10 };
                (void)::setrlimit(RLIMIT_FSIZE, &size);
                (void)write_report(path, numbered_lines(400000));
            } else {
                // Past the first pieces, so the temporary file has content.
                (void)write_report(path, numbered_lines(400000, [&c] { ::raise(c.sig); }));
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << c.sig;
        EXPECT_EQ(WTERMSIG(status), c.sig);
        EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"report.json"}) << c.sig;
        EXPECT_EQ(read_file(path), "{\"earlier\": true}");
    }
}

// Sets the modification time of `path` (not following a link) `seconds` back.
void age(const std::string& path, int seconds) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A temporary file left by a writer that was killed outright (SIGKILL, a
// power cut) goes with the next write to the same path: one no writer holds
// locked, a minute old. The pid in its name decides nothing: a writer in
// another pid namespace (a container, a scheduler's sandbox) has a pid this
// process may see as missing, and its file, locked, stays; so do a file just
// created (its writer about to lock it), links, folders, other names and
// other targets.
TEST(WriteReportTest, NextWriteRemovesTemporaryFilesNoLiveWriterHolds) {
    TempDir dir;
    const pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const std::string dead = std::to_string(ended);
    const std::string live = std::to_string(::getppid());
    const auto tmp = [](const std::string& pid, const char* hex) { return ".report.json." + pid + "." + hex + ".tmp"; };
    struct Case {
        std::string name;
        bool removed;
    };
    const std::vector<Case> cases = {
        {tmp(dead, "0123456789abcdef"), true},   // its writer is gone
        {tmp(live, "0123456789abcdef"), true},   // a pid used again since
        {tmp(dead, "1111111111111111"), false},  // locked: a live writer elsewhere
        {tmp(dead, "2222222222222222"), false},  // just created
        {tmp(dead, "3333333333333333"), false},  // a symbolic link
        {tmp(dead, "4444444444444444"), false},  // a folder
        {".report.json." + dead + ".notes", false}, {".other.json." + dead + ".0123456789abcdef.tmp", false},
    };
    for (const auto& c : cases) {
        if (c.name == tmp(dead, "3333333333333333")) {
            dir.write("kept.json", "kept");
            ASSERT_EQ(::symlink("kept.json", dir.sub(c.name).c_str()), 0);
        } else if (c.name == tmp(dead, "4444444444444444")) {
            dir.write(c.name + "/inside", "kept");
        } else {
            dir.write(c.name, "partial");
        }
        if (c.name != tmp(dead, "2222222222222222")) age(dir.sub(c.name), 120);
    }
    const int held = ::open(dir.sub(tmp(dead, "1111111111111111")).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(write_report(dir.sub("report.json"), numbered_lines(3)).ok());
    ::testing::internal::GetCapturedStderr();
    ::close(held);
    std::vector<std::string> kept = {"kept.json", "report.json"};
    for (const auto& c : cases)
        if (!c.removed) kept.push_back(c.name);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(directory_entries(dir.path()), kept);
    EXPECT_EQ(read_file(dir.sub("kept.json")), "kept");
}

// The writer holds its temporary file locked while it writes, so no other
// writer's clean-up can take it.
TEST(WriteReportTest, TheTemporaryFileIsLockedWhileItIsWritten) {
    TempDir dir;
    const std::string path = dir.sub("report.json");
    int lock_result = 0;
    int lock_errno = 0;
    size_t temporaries = 0;
    ::testing::internal::CaptureStderr();
    const auto r = write_report(path, numbered_lines(400000, [&] {
                                    for (const auto& name : directory_entries(dir.path())) {
                                        if (name.rfind(".report.json.", 0) != 0) continue;
                                        ++temporaries;
                                        const int fd = ::open(dir.sub(name).c_str(), O_RDONLY | O_CLOEXEC);
                                        lock_result = ::flock(fd, LOCK_EX | LOCK_NB);
                                        lock_errno = errno;
                                        ::close(fd);
                                    }
                                }));
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(temporaries, 1u);
    EXPECT_EQ(lock_result, -1);
    EXPECT_EQ(lock_errno, EWOULDBLOCK);
}

// The pages of the first `size` bytes of the regular file `fd` that are in
// the page cache, by mincore(2) over a mapping that touches none of them.
size_t cached_pages(int fd, size_t size) {
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return 0;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in((size + page - 1) / page);
    size_t n = 0;
    if (::mincore(map, size, in.data()) == 0)
        n = static_cast<size_t>(std::count_if(in.begin(), in.end(), [](unsigned char b) { return (b & 1) != 0; }));
    ::munmap(map, size);
    return n;
}

// Replacing a large report drops the earlier one's clean cached pages while
// the new one is rendered, and a reader holding the earlier file still reads
// all of it. A file system that keeps its files in memory, or a kernel
// without cachestat(2), has nothing to drop.
TEST(WriteReportTest, ReplacedReportLeavesTheCacheAndStaysWholeForItsReader) {
    TempDir dir;
    struct statfs fs;
    ASSERT_EQ(::statfs(dir.path().c_str(), &fs), 0);
    if (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC) GTEST_SKIP() << "files kept in memory";
    if (::syscall(451, -1, nullptr, nullptr, 0) != 0 && errno == ENOSYS) GTEST_SKIP() << "no cachestat(2)";
    const std::string path = dir.sub("report.json");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(write_report(path, numbered_lines(600000)).ok());
    const std::string earlier = read_file(path);
    ASSERT_GT(earlier.size(), size_t{16} << 20);
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_GT(cached_pages(reader, earlier.size()), 0u);
    ASSERT_TRUE(write_report(path, numbered_lines(3)).ok());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(path), numbered_lines_text(3));
    EXPECT_EQ(cached_pages(reader, earlier.size()), 0u);
    std::string held(earlier.size() + 1, '\0');
    size_t got = 0;
    for (ssize_t n; (n = ::pread(reader, held.data() + got, held.size() - got, static_cast<off_t>(got))) > 0;)
        got += static_cast<size_t>(n);
    held.resize(got);
    ::close(reader);
    EXPECT_EQ(held, earlier);
}

TEST(CreateDirAllTest, ExistingAndNestedDirectories) {
    TempDir dir;
    ASSERT_TRUE(create_dir_all(dir.sub("a/b/c")).ok());
    struct stat st;
    ASSERT_EQ(::stat(dir.sub("a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(create_dir_all(dir.sub("a/b")).ok());
    EXPECT_TRUE(create_dir_all(dir.sub("a/b/c/")).ok());
    EXPECT_TRUE(create_dir_all("").ok());
}

TEST(PreconditionerExportTest, OnlyIc0AndJacobiAreExported) {
    struct Case {
        std::optional<std::string> value;
        std::string exported;  // expected variable value afterwards
        std::string line;
    };
    const std::vector<Case> cases = {
        {" JACOBI ", "jacobi", "strovane: pcg_preconditioner=jacobi\n"},
        {"IC0", "ic0", "strovane: pcg_preconditioner=ic0\n"},
        {"\xC2\xA0ic0\t", "ic0", "strovane: pcg_preconditioner=ic0\n"},
        {"incomplete_cholesky", "previous", ""},
        {"ic0x", "previous", ""},
        {"", "previous", ""},
        {std::nullopt, "previous", ""},
    };
    for (const auto& c : cases) {
        EnvGuard var("STROVANE_PCG_PRECONDITIONER", "previous");
        ::testing::internal::CaptureStderr();
        if (c.value) apply_refinement_preconditioner(std::string_view(*c.value));
        else apply_refinement_preconditioner(std::nullopt);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::getenv("STROVANE_PCG_PRECONDITIONER"), c.exported);
        EXPECT_EQ(err, c.line);
    }
}

TEST(RunCliTest, SwitchesAreExportedAsOne) {
    EnvGuard a("STROVANE_ASSERT_SYMMETRY", "yes");
    EnvGuard v("VOLNIX_STROVANE_FIELD_DIAGNOSTICS", "");
    EnvGuard s("STROVANE_FIELD_DIAGNOSTICS", "1");
    EnvGuard w("VOLNIX_STROVANE_WORKERS", nullptr);
    TempDir dir;
    ::testing::internal::CaptureStderr();
    auto r = run_cli({dir.sub("missing.json")});
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_io());
    EXPECT_STREQ(std::getenv("STROVANE_ASSERT_SYMMETRY"), "1");
    EXPECT_STREQ(std::getenv("VOLNIX_STROVANE_FIELD_DIAGNOSTICS"), "1");
    EXPECT_STREQ(std::getenv("STROVANE_FIELD_DIAGNOSTICS"), "1");
    EXPECT_EQ(err,
              "strovane: assert_symmetry=on (integrator per-quadrant hard-assertions)\n"
              "strovane: field_diagnostics=on (A_z/B_r airgap spectra)\n"
              "strovane: cannot read the motor configuration '" +
                  dir.sub("missing.json") + "'\n");
}

TEST(RunCliTest, HelpSetsNoVariable) {
    EnvGuard a("STROVANE_ASSERT_SYMMETRY", "yes");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto r = run_cli({"--assert-symmetry", "-h"});
    ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok());
    EXPECT_STREQ(std::getenv("STROVANE_ASSERT_SYMMETRY"), "yes");
    EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace strovane::run_config

namespace strovane::run_config {
namespace {

TEST(PreconditionerExportTest, FromConfigurationSolveParameters) {
    EnvGuard var("STROVANE_PCG_PRECONDITIONER", "previous");
    motor::MotorConfig config;
    ::testing::internal::CaptureStderr();
    apply_config_refinement_flags(config);  // no solve parameters
    config.solve_params = motor::SolveParams{};
    apply_config_refinement_flags(config);  // no preconditioner
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(std::getenv("STROVANE_PCG_PRECONDITIONER"), "previous");
    config.solve_params->linear_solver_preconditioner = " Jacobi";
    ::testing::internal::CaptureStderr();
    apply_config_refinement_flags(config);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "strovane: pcg_preconditioner=jacobi\n");
    EXPECT_STREQ(std::getenv("STROVANE_PCG_PRECONDITIONER"), "jacobi");
}

}  // namespace
}  // namespace strovane::run_config
