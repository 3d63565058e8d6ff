#include "services/Cabinet.h"

#include "services/HttpsTestServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace kestrow {
namespace {

using test::ReadFileBytes;
using test::WriteFileBytes;

// A cabinet made by gcab whose one entry name is then rewritten in place;
// the names are not covered by the cabinet's checksums.
fs::path CabinetWithEntryName(const fs::path& folder, const std::string& name) {
    const std::string placeholder(name.size(), 'q');
    WriteFileBytes(folder / placeholder, "planted\n");
    const fs::path cab = folder / "crafted.cab";
    if (test::RunProgram({"gcab", "-c", "-n", cab.string(), (folder / placeholder).string()}) != 0) {
        return {};
    }
    std::string bytes = ReadFileBytes(cab);
    const size_t at = bytes.find(placeholder);
    if (at == std::string::npos) {
        return {};
    }
    bytes.replace(at, name.size(), name);
    WriteFileBytes(cab, bytes);
    return cab;
}

TEST(AutoUpdateCabinet, ExpandCabinet_RefusesNamesThatLeaveTheFolder) {
    test::TSandbox sandbox;
    const fs::path destination = sandbox.Root() / "a" / "b" / "extracted";
    for (const std::string name : {"..\\escaped", "../escaped", "/tmp/escap"}) {
        const fs::path cab = CabinetWithEntryName(sandbox.Root() / "work", name);
        ASSERT_FALSE(cab.empty());
        EXPECT_FALSE(ExpandCabinet(cab, destination)) << name;
        EXPECT_FALSE(fs::exists(sandbox.Root() / "a" / "b" / "escaped")) << name;
    }
    // The same cabinet with an ordinary name is extracted.
    const fs::path fine = CabinetWithEntryName(sandbox.Root() / "fine", "sub\\plain");
    EXPECT_TRUE(ExpandCabinet(fine, destination));
    EXPECT_EQ(ReadFileBytes(destination / "sub" / "plain"), "planted\n");
    // Not a cabinet at all.
    WriteFileBytes(sandbox.Root() / "junk.cab", "MSCF but not really");
    EXPECT_FALSE(ExpandCabinet(sandbox.Root() / "junk.cab", destination));
}

} // namespace
} // namespace kestrow
