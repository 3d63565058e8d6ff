/*
 * Writes 65,538 one-byte entries into a single archive, more than the end record's 16-bit count
 * can hold, so the count must travel in the ZIP64 end records. It then checks that unzip, 7-Zip
 * and Go's reader accept the archive and count every entry, and that extracting it yields each
 * file.
 */
#include "support/TransferTestSupport.h"

#include "bundle/Placing.h"
#include "zip/ArchiveExtractor.h"
#include "zip/ArchiveWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>

using namespace kestrow;
namespace fs = std::filesystem;

// An archive of more than 65,535 entries: their count no longer fits the end
// record's 16 bits, so the ZIP64 end records carry it, and every reader
// finds every entry, Kestrow's own among them.
TEST(ZipContainer, AnArchiveOfMoreThan65535EntriesKeepsThemAll) {
    test::TSandbox sandbox;
    const fs::path source = sandbox.Root() / "one.txt";
    test::WriteFileBytes(source, "x");
    const fs::path archive = sandbox.Root() / "many.zip";
    // Three past 65,535, so a count cut to 16 bits would show as 2.
    constexpr int Entries = 65536 + 2;
    {
        TArchiveWriter writer(archive, {});
        for (int i = 0; i < Entries; ++i) {
            const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            struct stat info {};
            ASSERT_EQ(::fstat(fd, &info), 0);
            // Entries are spread over folders of 1,000 by number; entry 65537 lands in
            // "f65/65537", the file read back below.
            writer.AddFile("f" + std::to_string(i / 1000) + "/" + std::to_string(i), source.string(), fd, info);
        }
        writer.Close(nullptr);
    }
    std::string output;
    EXPECT_EQ(test::RunCommand("unzip -tqq " + test::ShellQuote(archive.string()) + " 2>&1", output), 0) << output;
    EXPECT_EQ(test::RunCommand("7zz t -bd " + test::ShellQuote(archive.string()) + " 2>&1", output), 0) << output;
    EXPECT_EQ(test::ReadArchiveWithGo(archive).size(), static_cast<size_t>(Entries));

    TBundlePlacing placing({}, {});
    std::string error;
    ASSERT_TRUE(ExtractArchive(archive, sandbox.Root() / "in", error, placing)) << error;
    size_t files = 0;
    // Only regular files are counted, so the "fN" folders themselves do not add to the total.
    for (const auto& entry : fs::recursive_directory_iterator(sandbox.Root() / "in")) {
        files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, static_cast<size_t>(Entries));
    EXPECT_EQ(test::ReadFileBytes(sandbox.Root() / "in" / "f65" / "65537"), "x");
}
