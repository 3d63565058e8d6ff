// The program finds its help pages where a package puts them and where the
// build tree puts them.
#include "services/DataFolder.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace kestrow {
namespace {

namespace fs = std::filesystem;

TEST(ProgramDataFolder, FindsTheInstalledFolderAndTheOneBesideTheBuiltProgram) {
    test::TSandbox sandbox;
    const fs::path root = sandbox.Root();
    fs::create_directories(root / "usr" / "share" / "kestrow" / "help");
    fs::create_directories(root / "build" / "help");
    fs::create_directories(root / "both" / "bin" / "help");
    fs::create_directories(root / "both" / "share" / "kestrow" / "help");
    // A share/kestrow beside a folder that is not bin/ belongs to something else.
    fs::create_directories(root / "other" / "share" / "kestrow" / "help");
    struct TCase {
        fs::path Program;
        fs::path Expected;
    };
    const TCase cases[] = {
        {root / "usr" / "bin" / "kestrow", root / "usr" / "share" / "kestrow" / "help"},
        {root / "build" / "kestrow", root / "build" / "help"},
        {root / "both" / "bin" / "kestrow", root / "both" / "share" / "kestrow" / "help"},
        {root / "other" / "tools" / "kestrow", root / "other" / "tools" / "help"},
        {root / "nowhere" / "bin" / "kestrow", root / "nowhere" / "bin" / "help"},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(ProgramDataFolder(c.Program, "help"), c.Expected) << c.Program;
    }
}

} // namespace
} // namespace kestrow
