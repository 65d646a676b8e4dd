#include "sparse/cholmod_release.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace strovane::sparse {
namespace {

std::string dotted(CholmodRelease r) {
    return std::to_string(r.main) + "." + std::to_string(r.sub) + "." + std::to_string(r.subsub);
}

std::string refusal_text(CholmodRelease header, CholmodRelease loaded) {
    return "CHOLMOD " + dotted(loaded) + " is loaded, but this program was built against CHOLMOD " + dotted(header) +
           ": rebuild it against the installed SuiteSparse";
}

// Within one main version CHOLMOD keeps its structs and calls, so a later
// release of it may serve; another main version (CHOLMOD 5's common is 16
// bytes longer than 3.0's) or an older release than the header may not.
TEST(CholmodRelease, RefusesAnotherMainVersionOrAnOlderRelease) {
    struct Case {
        CholmodRelease header, loaded;
        bool refused;
    };
    const Case cases[] = {
        {{3, 0, 14}, {3, 0, 14}, false},  // the same release
        {{3, 0, 14}, {3, 0, 11}, false},  // another patch of it, older too
        {{3, 0, 14}, {3, 1, 0}, false},   // a later release of the same main version
        {{3, 0, 14}, {5, 3, 0}, true},    // SuiteSparse 7's under the 3.0 name
        {{5, 3, 0}, {3, 0, 14}, true},    // and the other way round
        {{3, 0, 14}, {4, 0, 0}, true},    // another main version either way
        {{3, 0, 14}, {2, 9, 9}, true},    // an older main version
        {{5, 3, 0}, {5, 2, 9}, true},     // older than the header
        {{3, 0, 14}, {0, 0, 0}, true},    // a library that reported nothing
    };
    for (const Case& c : cases) {
        const auto refusal = cholmod_release_refusal(c.header, c.loaded);
        const std::string what = dotted(c.header) + " header, " + dotted(c.loaded) + " loaded";
        ASSERT_EQ(refusal.has_value(), c.refused) << what;
        if (refusal) { EXPECT_EQ(*refusal, refusal_text(c.header, c.loaded)) << what; }
    }
}

TEST(CholmodRelease, TheLoadedLibraryIsTheHeadersRelease) {
    const CholmodRelease header = header_cholmod_release();
    const CholmodRelease loaded = loaded_cholmod_release();
    EXPECT_GT(header.main, 0);
    EXPECT_EQ(cholmod_release_refusal(header, loaded), std::nullopt) << dotted(loaded);
}

// A run against a library that reports another release says so in one
// error line, status 1, before its first call into CHOLMOD (the preloaded
// stand-in ends the run with status 99 at cholmod_start); one of the
// header's release, or a later one of its main version, goes on to call it.
TEST(CholmodRelease, ARunRefusesALibraryOfAnotherReleaseBeforeItsFirstCall) {
    const CholmodRelease header = header_cholmod_release();
    struct Case {
        CholmodRelease loaded;
        bool refused;
    };
    // Debian 12's CHOLMOD 3.0 and SuiteSparse 7's 5.3: the one this build is not against.
    const CholmodRelease other = header.main == 5 ? CholmodRelease{3, 0, 14} : CholmodRelease{5, 3, 0};
    const Case cases[] = {
        {other, true},
        {{header.main + 1, 0, 0}, true},
        {{header.main, header.sub, header.subsub}, false},
        {{header.main, header.sub + 1, 0}, false},
    };
    const std::string examples = std::string(STROVANE_SOURCE_DIR) + "/schemas/v1/examples/";
    for (const Case& c : cases) {
        testing::RunSpec spec;
        spec.args = {examples + "spm_4p12s_drone.json", "--mesh-input", examples + "spm_4p12s_drone_mesh_sector.json"};
        spec.env["LD_PRELOAD"] = STROVANE_CHOLMOD_VERSION_SHIM;
        spec.env["STROVANE_TEST_CHOLMOD_VERSION"] = dotted(c.loaded);
#if defined(__SANITIZE_ADDRESS__)
        // The preloaded library comes before the sanitizer's runtime.
        const char* options = std::getenv("ASAN_OPTIONS");
        spec.env["ASAN_OPTIONS"] = std::string(options != nullptr ? options : "") + ":verify_asan_link_order=0";
#endif
        const testing::RunResult r = testing::run_strovane(spec);
        const std::string what = dotted(c.loaded) + "\n" + r.err;
        ASSERT_TRUE(r.exited) << what;
        if (c.refused) {
            EXPECT_EQ(r.status, 1) << what;
            const std::string line = "Error: \"" + refusal_text(header, c.loaded) + "\"\n";
            ASSERT_GE(r.err.size(), line.size()) << what;
            EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << what;
            EXPECT_EQ(r.err.find("cholmod_start called"), std::string::npos) << what;
        } else {
            EXPECT_EQ(r.status, 99) << what;
            EXPECT_EQ(r.err.find("Error:"), std::string::npos) << what;
        }
    }
}

}  // namespace
}  // namespace strovane::sparse
