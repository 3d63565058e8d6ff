#include "services/ReceiverLock.h"

#include "common/TempFolder.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrow {

namespace fs = std::filesystem;

// Two takes from one process use two open files, which flock tells apart just
// as it tells two processes apart.
TEST(ReceiverLock, IsHeldOnceAndARefusalNamesTheHolder) {
    test::TSandbox sandbox;
    sandbox.SetEnv("XDG_RUNTIME_DIR", std::nullopt);
    TReceiverLockHolder holder;
    auto first = TReceiverLock::TryTake("kestrow", holder);
    ASSERT_TRUE(first);
    EXPECT_FALSE(TReceiverLock::TryTake("kestrow-cli", holder));
    EXPECT_EQ(holder.Program, "kestrow");
    EXPECT_EQ(holder.Pid, static_cast<long>(::getpid()));
    first.reset();
    EXPECT_TRUE(TReceiverLock::TryTake("kestrow-cli", holder));
}

TEST(ReceiverLock, LivesInAPrivateRuntimeFolderElseInTheTemporaryFolder) {
    test::TSandbox sandbox;
    const fs::path runtime = sandbox.Root() / "run";
    fs::create_directories(runtime);
    sandbox.SetEnv("XDG_RUNTIME_DIR", runtime.string());
    EXPECT_EQ(ReceiverLockPath(), runtime / "kestrow" / "receiver.lock");
    struct stat info {};
    ASSERT_EQ(::stat((runtime / "kestrow").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    for (const std::optional<std::string>& unusable :
         {std::optional<std::string>(), std::optional<std::string>("run"),
          std::optional<std::string>((sandbox.Root() / "missing").string())}) {
        SCOPED_TRACE(unusable.value_or("(unset)"));
        sandbox.SetEnv("XDG_RUNTIME_DIR", unusable);
        EXPECT_EQ(ReceiverLockPath(), UserTempFolder() / "receiver.lock");
    }
}

} // namespace kestrow
