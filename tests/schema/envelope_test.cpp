/*
 * Checks the SHA-256 digests, the UTC time text, the provenance record taken from an input
 * document and the JSON envelope put around a report. Time comes from fixed_clock, so the expected
 * stamps are constants, and capture_stderr collects the line written when a document cannot be
 * hashed. The envelope tests use small report types whose to_json_members writes their members
 * straight into the envelope's own object, after the provenance. One test compares the complete
 * text, another parses it back, and the last feeds in a writer that leaves an array open.
 */
#include "schema/envelope.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "schema/sha256.hpp"
#include "strovane/build_info.hpp"
#include "support/temp_dir.hpp"

namespace strovane::schema {
namespace {

using strovane::testing::TempDir;

TEST(SchemaSha256, Fips180Vectors) {
    struct Case {
        std::string input;
        const char* hex;
    };
    // Padding adds one marker byte and an eight-byte length, so 55 + 1 + 8 = 64 fills a block
    // exactly. The 64-byte input leaves its padding to a block of its own, and the million letters
    // run through 15625 full blocks before theirs.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqr"
         "stu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // Padding edges: 55 bytes fit one block, 56 need a second.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.input), c.hex) << c.input.size() << " bytes";
}

TEST(SchemaProvenance, CivilDates) {
    struct Case {
        uint64_t sec;
        const char* text;
    };
    // 951868799 is 951782400 + 86399, the last second of a leap day. The year 2000 is a leap year
    // and 2100 is not: from 1 January to 1 March 2100 the rows differ by 5097600 seconds, which is
    // 59 days or 31 + 28. The last row needs a five-digit year.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {951868799, "2000-02-29T23:59:59Z"},
        {4102444800, "2100-01-01T00:00:00Z"},
        {4102358400, "2099-12-31T00:00:00Z"},
        {4107542400, "2100-03-01T00:00:00Z"},
        {1700000000, "2023-11-14T22:13:20Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {253402300800, "10000-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(utc_text(c.sec), c.text) << c.sec;

    using namespace std::chrono;
    // The result is unsigned, so times before 1970 are held at 0 instead of wrapping to a huge
    // number. Fractions are cut off: 1999 ms gives 1.
    EXPECT_EQ(unix_seconds(system_clock::time_point(seconds(-5))), 0u);
    EXPECT_EQ(unix_seconds(system_clock::time_point(milliseconds(-500))), 0u);
    EXPECT_EQ(unix_seconds(system_clock::time_point(milliseconds(1999))), 1u);
}

// Runs f with file descriptor 2 sent to a temporary file; returns what was written.
template <class F>
std::string capture_stderr(F f) {
    // A file from tmpfile disappears when it is closed, so nothing is left behind.
    std::FILE* tmp = std::tmpfile();
    // Keeps the real error stream open while descriptor 2 points at the file; without this copy it
    // could not be put back.
    int saved = ::dup(2);
    ::dup2(::fileno(tmp), 2);
    // f has to return normally, because the lines that put descriptor 2 back run only after it.
    f();
    ::dup2(saved, 2);
    ::close(saved);
    // The duplicated descriptor shares its file position with tmp, so after the writes that
    // position is at the end and reading must first go back to the start.
    std::fseek(tmp, 0, SEEK_SET);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
    std::fclose(tmp);
    return out;
}

// The seconds are captured by value, so the clock stays usable after this call has returned. A
// negative number gives a time before 1970.
auto fixed_clock(int64_t sec) {
    return [sec] { return std::chrono::system_clock::time_point(std::chrono::seconds(sec)); };
}

TEST(SchemaProvenance, CaptureHashesDocumentAsItIsNow) {
    TempDir dir;
    std::string p = dir.write("doc.json", "abc");
    // Both captures run inside the redirection, so the empty text expected at the end shows that
    // hashing a readable document prints nothing.
    std::string err = capture_stderr([&] {
        auto prov = TalvexProvenance::capture(p, fixed_clock(951782400));
        EXPECT_EQ(prov.generated_at_utc, "2000-02-29T00:00:00Z");
        EXPECT_EQ(prov.generated_at_unix_sec, 951782400u);
        EXPECT_EQ(prov.fixture_path, p);
        EXPECT_EQ(prov.fixture_sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        EXPECT_EQ(prov.fixture_size_bytes, 3u);
        EXPECT_EQ(prov.strovane_version, "0.3.3");
        EXPECT_TRUE(std::regex_match(prov.strovane_git_sha, std::regex("[0-9a-f]{12}")));
        EXPECT_EQ(prov.host_os, "linux");
        EXPECT_FALSE(prov.migration_backfilled);

        std::string empty = dir.write("empty.json", "");
        // An empty file is still readable: it gets the digest of no bytes and a size of 0, not
        // absent fields. The clock at -100 shows the number and the text both held at the epoch.
        auto e = TalvexProvenance::capture(empty, fixed_clock(-100));
        EXPECT_EQ(e.generated_at_unix_sec, 0u);
        EXPECT_EQ(e.generated_at_utc, "1970-01-01T00:00:00Z");
        EXPECT_EQ(e.fixture_size_bytes, 0u);
        EXPECT_EQ(e.fixture_sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    });
    EXPECT_EQ(err, "");
}

TEST(SchemaProvenance, UnreadableDocumentLeavesDigestAbsent) {
    TempDir dir;
    std::string missing = dir.sub("gone.json");
    std::string folder = dir.path();
    struct Case {
        std::string path;
        std::string line;
    };
    // The last path has a NUL inside, so both strings are built with an explicit length; otherwise
    // they would end at the NUL. The 35 is the 32 characters up to the opening bracket plus the
    // three of the path.
    const Case cases[] = {
        {missing, "strovane: fixture hash skipped (" + missing + "): No such file or directory\n"},
        {folder, "strovane: fixture hash skipped (" + folder + "): Is a directory\n"},
        {std::string("a\0b", 3),
         std::string("strovane: fixture hash skipped (a\0b", 35) + "): file name contained an unexpected NUL byte\n"},
    };
    for (const auto& c : cases) {
        TalvexProvenance prov;
        // A failed hash does not fail the capture: a record still comes back, with the path filled
        // in and the digest and size absent.
        std::string err = capture_stderr([&] { prov = TalvexProvenance::capture(c.path, fixed_clock(10)); });
        EXPECT_EQ(err, c.line);
        EXPECT_EQ(prov.fixture_path, c.path);
        EXPECT_FALSE(prov.fixture_sha256.has_value());
        EXPECT_FALSE(prov.fixture_size_bytes.has_value());
    }
}

// A report record following the envelope convention.
struct Summary {
    double torque_nm = 0;
};
// A nested record writes its own braces, unlike to_json_members below, whose members land in the
// object the caller has already opened.
void to_json(json::Sink& s, const Summary& v) {
    s.begin_object();
    json::member(s, "torque_nm", v.torque_nm);
    s.end_object();
}
// The defaults cover two edge cases: an empty series must appear as [], and the unset optional
// must leave no key at all.
struct MiniReport {
    std::string problem_kind = "magnetostatic_problem";
    std::vector<double> series;
    Summary summary;
    std::optional<uint64_t> omitted;
};
void to_json_members(json::Sink& s, const MiniReport& r) {
    json::member(s, "problem_kind", r.problem_kind);
    json::member(s, "series", r.series);
    json::member(s, "summary", r.summary);
    json::member_or_omit(s, "omitted", r.omitted);
}

TEST(SchemaEnvelope, LayoutWithFlattenedReport) {
    TalvexProvenance prov;
    prov.generated_at_utc = "2000-02-29T00:00:00Z";
    prov.generated_at_unix_sec = 951782400;
    prov.strovane_version = "0.3.3";
    prov.strovane_git_sha = "0123456789ab";
    prov.fixture_path = "./p.json";
    prov.host_os = "linux";
    MiniReport r;
    r.summary.torque_nm = 1e16;
    // The digest and size were never set, and provenance shows them as null, whereas the report's
    // unset member is left out. Comparing the whole text also fixes the key order, the
    // indentation, 1e16 written as 1e+16 and the missing final newline.
    auto text = render_with_provenance(prov, "field_solution_report", r);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text,
              "{\n"
              "  \"talvex_schema_version\": \"1.0\",\n"
              "  \"talvex_schema_kind\": \"field_solution_report\",\n"
              "  \"talvex_provenance\": {\n"
              "    \"generated_at_utc\": \"2000-02-29T00:00:00Z\",\n"
              "    \"generated_at_unix_sec\": 951782400,\n"
              "    \"strovane_version\": \"0.3.3\",\n"
              "    \"strovane_git_sha\": \"0123456789ab\",\n"
              "    \"fixture_path\": \"./p.json\",\n"
              "    \"fixture_sha256\": null,\n"
              "    \"fixture_size_bytes\": null,\n"
              "    \"host_os\": \"linux\",\n"
              "    \"migration_backfilled\": false\n"
              "  },\n"
              "  \"problem_kind\": \"magnetostatic_problem\",\n"
              "  \"series\": [],\n"
              "  \"summary\": {\n"
              "    \"torque_nm\": 1e+16\n"
              "  }\n"
              "}");
}

TEST(SchemaEnvelope, RenderCapturesProvenanceOfTheDocument) {
    TempDir dir;
    std::string p = dir.write("cfg.json", "{}\n");
    // The file and the text passed in hold the same three bytes, two braces and a newline, which
    // gives the expected size of 3.
    auto text = render_enveloped(p, "{}\n", "solve_report", MiniReport{});
    ASSERT_TRUE(text.ok());
    auto v = json::parse(*text);
    ASSERT_TRUE(v.ok()) << v.error().display();
    const json::Value* prov = v->find("talvex_provenance");
    // Ends the test if the member is missing, before the pointer is used below.
    ASSERT_NE(prov, nullptr);
    EXPECT_EQ(*prov->find("fixture_sha256"), json::Value(sha256_hex("{}\n")));
    EXPECT_EQ(*prov->find("fixture_size_bytes"), json::Value(uint64_t{3}));
    EXPECT_EQ(*v->find("talvex_schema_kind"), json::Value("solve_report"));
    EXPECT_EQ(text->back(), '}');
}

struct BrokenReport {};
// Opens an array and never closes it, so the writer's nesting is still one level too deep when the
// renderer goes on.
void to_json_members(json::Sink& s, const BrokenReport&) {
    s.key("a");
    s.begin_array();
}

TEST(SchemaEnvelope, UnbalancedReportWriterIsAnError) {
    TalvexProvenance prov;
    auto text = render_with_provenance(prov, "solve_report", BrokenReport{});
    EXPECT_FALSE(text.ok());
}

}  // namespace
}  // namespace strovane::schema
