/*
 * Runs the update script on a program whose folder name holds shell syntax and checks that the
 * release lands there while none of that syntax runs.
 */
#include "services/UpdateScript.h"

#include "services/AutoUpdate.h"
#include "services/UpdateTestSupport.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace kestrow {
namespace {

using test::ReadFileBytes;
using test::TUpdateBench;
using test::WriteFileBytes;

TEST(AutoUpdateScript, StartUpdateScript_KeepsHostilePathsAsPaths) {
    test::TSandbox sandbox;
    const fs::path pwned = sandbox.Root() / "pwned";
    // Semicolons, $(), backticks, quotes, a backslash and a star each would create pwned if the
    // script let the shell read the path as code.
    const fs::path folder = sandbox.Root() / ("a b;touch " + pwned.string() + ";$(touch " + pwned.string() +
                                              ")`touch " + pwned.string() + "` 'q\"\\ *");
    const fs::path program = folder / "kupdtarget";
    fs::create_directories(folder);
    WriteFileBytes(program, "old");
    const std::string release = TUpdateBench::NewReleaseBytes();
    const fs::path source = UpdateFolder() / "new $(release)";
    WriteFileBytes(source, release);

    ASSERT_TRUE(StartUpdateScript(program, source, UpdateFolder(), false));
    ASSERT_TRUE(TUpdateBench::WaitForScriptToFinish(15));
    EXPECT_EQ(ReadFileBytes(program), release);
    EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_FALSE(fs::exists(UpdateFolder()));
    // pwned missing shows that none of the embedded commands ran.
    EXPECT_FALSE(fs::exists(pwned));
    const std::string text = UpdateScriptText();
    // The script must begin with a /bin/sh shebang and hold no carriage return, which the shell
    // would read as part of its lines.
    EXPECT_EQ(text.rfind("#!/bin/sh\n", 0), 0u);
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

} // namespace
} // namespace kestrow
