#include "support/TestSupport.h"

#include "common/FileBytes.h"
#include "common/StepHook.h"

#include <cerrno>
#include <gtest/gtest.h>

using namespace kestrow;
namespace fs = std::filesystem;

namespace {

int FlushesFailed = 0;

// The folder's flush after the rename fails once, as a disk's may.
TStepVerdict FailTheFirstFlush(const char* kind, const std::string&, TStepMoment moment) {
    if (std::string(kind) == "flush" && moment == TStepMoment::smBefore && FlushesFailed == 0) {
        ++FlushesFailed;
        return TStepVerdict::svNoSpace;
    }
    return TStepVerdict::svGoOn;
}

} // namespace

// Once renamed into place the new file is what its name holds: a write is
// never reported as failed then (its caller would believe it undone), and a
// folder's flush that fails is tried again. A failure before the rename
// leaves the old file and no temporary one.
TEST(WriteFileDurably, ARenamedWriteCountsAsDoneAndAFailedOneLeavesTheOldFile) {
    test::TSandbox sandbox;
    const fs::path file = sandbox.Root() / "record.json";
    ASSERT_EQ(WriteFileDurably(file, "old", 0600), 0);

    SetStepHook(&FailTheFirstFlush);
    EXPECT_EQ(WriteFileDurably(file, "new", 0600), 0);
    SetStepHook(nullptr);
    EXPECT_EQ(FlushesFailed, 1);
    EXPECT_EQ(test::ReadFileBytes(file), "new");

    const fs::path blocked = sandbox.Root() / "no-such-folder" / "record.json";
    EXPECT_EQ(WriteFileDurably(blocked, "bytes", 0600), ENOENT);
    SetStepHook([](const char* kind, const std::string&, TStepMoment moment) {
        return std::string(kind) == "write" && moment == TStepMoment::smBefore ? TStepVerdict::svNoSpace
                                                                               : TStepVerdict::svGoOn;
    });
    EXPECT_EQ(WriteFileDurably(file, "newer", 0600), ENOSPC);
    SetStepHook(nullptr);
    EXPECT_EQ(test::ReadFileBytes(file), "new");
    for (const auto& entry : fs::directory_iterator(sandbox.Root())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
}
