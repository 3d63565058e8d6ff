#include "services/FileVersion.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace kestrow {
namespace {

TEST(FileVersion, FileVersionString_ReadsTheBuildsVersionFromPrograms) {
    // This test program reads versions, so it carries the build's marker.
    EXPECT_EQ(FileVersionString(RunningProgramPath()), "1.0.0.0");
    EXPECT_EQ(FileVersionString(KESTROW_UPDATE_TARGET), "1.2.0.0");
    EXPECT_EQ(RunningProgramPath().filename(), "kestrow_core_tests");
}

TEST(FileVersion, FileVersionString_ScansAnyFile) {
    test::TSandbox sandbox;
    // Put together at run time, so this test program carries no second marker.
    const std::string marker = std::string(KESTROW_VERSION_MARKER_PREFIX) + "2.10.0" + ".65535;";
    const struct {
        const char* name;
        std::string bytes;
        const char* expected;
    } cases[] = {
        {"plain", std::string(1000, '\0') + marker + "tail", "2.10.0.65535"},
        // Across the boundary of the blocks the file is read in.
        {"boundary", std::string(65536 - 10, 'x') + marker, "2.10.0.65535"},
        {"late", std::string(3 * 65536 + 7, '\x7F') + marker, "2.10.0.65535"},
        // A prefix without a version (as in the reader itself) is passed over.
        {"decoy", std::string(KESTROW_VERSION_MARKER_PREFIX) + '\0' + "junk" + marker, "2.10.0.65535"},
        {"none", std::string(200000, 'a'), ""},
        {"empty", "", ""},
        {"truncated", std::string(KESTROW_VERSION_MARKER_PREFIX) + "1.2.3", ""},
        {"too large", std::string(KESTROW_VERSION_MARKER_PREFIX) + "1.2.3.65536;", ""},
        {"three parts", std::string(KESTROW_VERSION_MARKER_PREFIX) + "1.2.3;", ""},
    };
    for (const auto& c : cases) {
        const auto path = sandbox.Root() / c.name;
        test::WriteFileBytes(path, c.bytes);
        EXPECT_EQ(FileVersionString(path), c.expected) << c.name;
    }
    EXPECT_EQ(FileVersionString(sandbox.Root() / "missing"), "");
    EXPECT_EQ(FileVersionString(sandbox.Root()), "");
}

} // namespace
} // namespace kestrow
