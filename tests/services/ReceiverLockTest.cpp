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

// A user service has a runtime folder; a cron job or an ssh session may have
// another, or none: they must still meet at one lock.
TEST(ReceiverLock, OneUserHasOneLockWhateverTheSessionsRuntimeFolder) {
    test::TSandbox sandbox;
    const fs::path runtime = sandbox.Root() / "run";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    sandbox.SetEnv("XDG_RUNTIME_DIR", runtime.string());
    const fs::path withRuntime = ReceiverLockPath();
    TReceiverLockHolder holder;
    auto service = TReceiverLock::TryTake("kestrow-cli", holder);
    ASSERT_TRUE(service);

    for (const std::optional<std::string>& other :
         {std::optional<std::string>(), std::optional<std::string>((sandbox.Root() / "other-run").string())}) {
        SCOPED_TRACE(other.value_or("(unset)"));
        if (other) {
            fs::create_directories(*other);
        }
        sandbox.SetEnv("XDG_RUNTIME_DIR", other);
        EXPECT_EQ(ReceiverLockPath(), withRuntime);
        EXPECT_FALSE(TReceiverLock::TryTake("kestrow", holder));
        EXPECT_EQ(holder.Program, "kestrow-cli");
    }
    // It lives with the state it guards, in a folder of the user's own.
    EXPECT_EQ(withRuntime.parent_path(), UserStateFolder());
    struct stat info {};
    ASSERT_EQ(::stat(withRuntime.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

} // namespace kestrow
