#include "common/Secret.h"

#include "common/FileBytes.h"
#include "support/TestSupport.h"

#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrow {
namespace {

// The flags the kernel keeps for the mapping that holds the address, from
// /proc/self/smaps ("VmFlags: rd wr mr mw me dd ..."); empty when not found.
std::string MappingFlagsAt(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<uintptr_t>(address);
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        uintptr_t from = 0;
        uintptr_t to = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> from >> dash >> to && dash == '-') {
            inside = from <= at && at < to;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line.substr(8) + " ";
        }
    }
    return std::string();
}

// A core dump leaves out the mappings marked "dd": the kernel's own rule, so
// this is what keeps a key out of a dump, checked where it lives.
TEST(Secret, LivesInMemoryLeftOutOfCoreDumps) {
    const TSecret key = TSecret::Joined("a key that must never reach a core dump", "");
    const TSecret copy = key;
    for (const TSecret* secret : {&key, &copy}) {
        const std::string flags = MappingFlagsAt(secret->data());
        ASSERT_FALSE(flags.empty());
        EXPECT_NE(flags.find(" dd "), std::string::npos) << flags;
    }
    // An ordinary string, for contrast: the check can fail.
    const std::string plain(4096, 'x');
    EXPECT_EQ(MappingFlagsAt(plain.data()).find(" dd "), std::string::npos);
}

TEST(Secret, CopiesAreDeepComparesAreByValueAndClearFrees) {
    TSecret a = "passphrase";
    TSecret b = a;
    EXPECT_TRUE(a == b);
    EXPECT_NE(a.data(), b.data());
    b.data()[0] = 'P';
    EXPECT_FALSE(a == b);
    EXPECT_EQ(a.View(), "passphrase");
    TSecret moved = std::move(b);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(moved.View(), "Passphrase");
    moved.clear();
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(moved.View(), "");
    EXPECT_TRUE(TSecret() == TSecret(""));
    EXPECT_EQ(TSecret::Joined("AWS4", "key").View(), "AWS4key");
}

// Written with O_EXCL and O_NOFOLLOW, its mode set before the first byte: a
// name planted beside it is neither followed nor written through, and the
// file is never readable by others, not even for a moment.
TEST(Secret, SecretFilesAreWrittenUnderAFreshNameWithTheirModeFirst) {
    test::TSandbox sandbox;
    const std::filesystem::path file = sandbox.Root() / "sealing.key";
    const std::filesystem::path elsewhere = sandbox.Root() / "elsewhere";
    // Another file, linked under the fixed temporary name an earlier writer
    // took: written through, it would receive the secret.
    test::WriteFileBytes(elsewhere, "someone else's file");
    std::filesystem::permissions(elsewhere, std::filesystem::perms::all);
    std::filesystem::create_hard_link(elsewhere, file.string() + ".tmp" + std::to_string(::getpid()));
    const mode_t oldMask = ::umask(0);
    const int error = WriteSecretFileDurably(file, "0123456789abcdef\n", 0600);
    ::umask(oldMask);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(test::ReadFileBytes(elsewhere), "someone else's file");
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    TSecret read;
    int readError = 0;
    ASSERT_TRUE(ReadSecretFile(file, read, readError));
    EXPECT_EQ(read.View(), "0123456789abcdef\n");
    // A link where the secret file is read is not followed.
    std::filesystem::remove(file);
    std::filesystem::create_symlink(elsewhere, file);
    EXPECT_FALSE(ReadSecretFile(file, read, readError));
    EXPECT_EQ(readError, ELOOP);
    // A write that fails (its folder is gone) leaves no temporary file behind.
    const std::filesystem::path gone = sandbox.Root() / "gone" / "sealing.key";
    EXPECT_NE(WriteSecretFileDurably(gone, "x", 0600), 0);
}

} // namespace
} // namespace kestrow
