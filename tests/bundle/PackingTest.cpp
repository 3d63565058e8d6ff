/*
 * Tests for the bundle packing code. BuildBundle walks the chosen paths into a zip archive in the
 * user temp folder and fills a file list, BuildManifest turns that list into compact JSON, and
 * small helpers name object keys, folder prefixes and safe entry names. Each archive test writes
 * files under the fixture's sandbox, builds a bundle, then reads it back with an independent
 * Python reader (and, once, unzip) to check names, methods, modes, times, sizes and digests.
 * Archives are removed afterwards or held by a guard, and failing builds are checked to leave no
 * bundle file behind.
 */
#include "support/TransferTestSupport.h"

#include "bundle/Packing.h"
#include "common/FileDigest.h"
#include "common/FileNames.h"
#include "common/ScopeGuard.h"
#include "common/TempFolder.h"
#include "engine/FileSender.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sys/stat.h>

using namespace kestrow;
namespace fs = std::filesystem;

namespace {

// Local time 2024-05-06 07:08:11, an odd second, which the archive's DOS time
// rounds down to 07:08:10.
time_t SampleLocalTime() {
    // Built from local clock fields, because the archive's DOS date and time are read back as
    // those same fields whatever the machine's time zone.
    return test::LocalTimeOf(2024, 5, 6, 7, 8, 11);
}

// Sets access and modification time to one whole second with zero nanoseconds, so the file list's
// date has no fraction to compare; the ASSERT returns only from this helper.
void SetModificationTime(const fs::path& path, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// FSource is declared after FSandbox so that it is initialised from a sandbox that already exists,
// since members are built in declaration order.
class Bundle : public ::testing::Test {
protected:
    test::TSandbox FSandbox;
    fs::path FSource = FSandbox.Root() / "src";
};

} // namespace

// A key name turns into the two object keys only by appending a fixed suffix, with no change to
// the name.
TEST(BundleKeys, AreTheKeyNameFollowedByTheFixedSuffixes) {
    EXPECT_EQ(UploadObjectKey("OFFICE-PC"), "OFFICE-PC_upload.zip");
    EXPECT_EQ(ManifestObjectKey("OFFICE-PC"), "OFFICE-PC_manifest.json");
}

TEST(BuildManifest, WritesCompactAsciiJsonInTheMemberOrder) {
    using namespace std::chrono;
    const TUtcTime date = sys_days{year{2024} / 5 / 6} + hours(7) + minutes(8) + seconds(11) + milliseconds(250);
    const TUtcTime uploaded = sys_days{year{2026} / 3 / 1} + hours(9) + minutes(15) + seconds(2) + milliseconds(123);
    TFileList files{
        {"/home/Ann\xC3\xA9/\xC3\x89t\xC3\xA9 \"q\" \\ \x01\t/\x7F \xF0\x9F\x98\x80.txt", date, 5000000000LL},
        {"b.txt", TUtcTime{}, 0},
    };
    const std::string manifest =
        BuildManifest("ALPHA_upload.zip", "0123456789abcdef0123456789abcdef", std::move(files), uploaded);
    EXPECT_EQ(manifest,
              "{\"ObjectKey\":\"ALPHA_upload.zip\",\"Md5\":\"0123456789abcdef0123456789abcdef\","
              "\"UploadedAt\":\"2026-03-01T09:15:02.123Z\",\"Files\":["
              "{\"Path\":\"/home/Ann\\u00E9/\\u00C9t\\u00E9 \\\"q\\\" \\\\ \\u0001\\t/\x7F \\uD83D\\uDE00.txt\","
              "\"Date\":\"2024-05-06T07:08:11.250Z\",\"Size\":5000000000},"
              "{\"Path\":\"b.txt\",\"Date\":\"1970-01-01T00:00:00.000Z\",\"Size\":0}]}");
}

TEST_F(Bundle, ArchiveHoldsDeflateEntriesThatAnIndependentReaderAccepts) {
    const std::string nonAscii = "\xC3\x89t\xC3\xA9 \xE2\x82\xAC.txt"; // "Été €.txt"
    // About 3.7 MB in all, with random bytes on both sides of text (1048576 + 2621440 + 70000), so
    // a single entry holds stretches that compress and stretches that don't.
    const std::string bigContent =
        test::RandomBytes(1 << 20, 1) + test::WordText((5 << 20) / 2, 2) + test::RandomBytes(70000, 3);
    const std::map<std::string, std::string> contents{
        {"a.txt", test::WordText(100000, 4)},
        {nonAscii, "accents"},
        {"Photos/2024/a.jpg", test::RandomBytes(3000, 5)},
        {"Photos/.hidden", "hidden"},
        {"big.bin", bigContent},
        {"empty.txt", ""},
    };
    for (const auto& [name, bytes] : contents) {
        test::WriteFileBytes(FSource / name, bytes);
        SetModificationTime(FSource / name, SampleLocalTime());
    }
    // A folder with nothing in it must still appear, as the directory entry "Photos/empty/".
    fs::create_directories(FSource / "Photos" / "empty");
    // An unusual mode, checked both as copied into the entry and as left unchanged on disk.
    fs::permissions(FSource / "a.txt", fs::perms(0750));

    // Photos is chosen as a folder, so its contents come in under a "Photos/" prefix; entries
    // follow the order of the paths, but the order within the folder is not fixed, hence the set
    // comparison below.
    const std::vector<std::string> paths{(FSource / "a.txt").string(), (FSource / nonAscii).string(),
                                         (FSource / "Photos").string(), (FSource / "big.bin").string(),
                                         (FSource / "empty.txt").string()};
    TFileList fileList;
    TArchiveDigests digests;
    digests.WantSha256 = true;
    const fs::path archive = BuildBundle(paths, fileList, &digests);

    EXPECT_EQ(archive.parent_path(), UserTempFolder());
    EXPECT_TRUE(
        std::regex_match(archive.filename().string(),
                         std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.kestrowbundle")));
    const std::string archiveBytes = test::ReadFileBytes(archive);
    // The digests gathered while writing must match those of the finished file on disk.
    EXPECT_EQ(digests.Md5Hex, Md5Hex(archiveBytes));
    EXPECT_EQ(digests.Sha256Hex, Sha256Hex(archiveBytes));

    const auto entries = test::ReadArchiveWithPython(archive);
    // Five chosen paths give seven entries, because Photos holds two files and one empty folder.
    ASSERT_EQ(entries.size(), 7u);
    std::vector<std::string> names;
    for (const auto& e : entries) {
        names.push_back(e.Name);
    }
    EXPECT_EQ(names[0], "a.txt");
    EXPECT_EQ(names[1], nonAscii);
    EXPECT_EQ((std::set<std::string>{names[2], names[3], names[4]}),
              (std::set<std::string>{"Photos/2024/a.jpg", "Photos/.hidden", "Photos/empty/"}));
    EXPECT_EQ(names[5], "big.bin");
    EXPECT_EQ(names[6], "empty.txt");
    for (const auto& e : entries) {
        SCOPED_TRACE(e.Name);
        const std::string relative = e.Name;
        // Bit 0x800 is the zip flag for UTF-8 names, system 3 means made on Unix, and the mode
        // carries the POSIX type bits: 0040000 for a directory, 0100000 for a regular file; method
        // 0 is stored and 8 is deflate.
        EXPECT_NE(e.Flags & 0x800, 0) << "UTF-8 names, said on every entry";
        EXPECT_EQ(e.System, 3);
        const auto permissions = static_cast<unsigned>(fs::status(FSource / relative).permissions());
        if (relative.back() == '/') {
            EXPECT_EQ(e.Method, 0) << "a folder is a directory entry with no data";
            EXPECT_EQ(e.Mode, 0040000u | permissions);
            EXPECT_EQ(e.Size, 0);
            continue;
        }
        EXPECT_EQ(e.Method, 8);
        EXPECT_EQ(e.Mode, 0100000u | permissions);
        // The file's second 11 appears as 10 here, while the file list below keeps the exact
        // second.
        EXPECT_EQ(e.DateTime, (std::vector<int>{2024, 5, 6, 7, 8, 10}));
        EXPECT_EQ(e.Md5, Md5Hex(contents.at(relative)));
        EXPECT_EQ(e.Size, static_cast<int64_t>(contents.at(relative).size()));
    }
    std::string output;
    EXPECT_EQ(test::RunCommand("unzip -tqq " + test::ShellQuote(archive.string()) + " 2>&1", output), 0) << output;

    // Six, not seven: the folder entry is not a file and so is left out of the list.
    ASSERT_EQ(fileList.size(), 6u);
    EXPECT_EQ(fileList[0].Path, paths[0]);
    EXPECT_EQ(fileList[1].Path, paths[1]);
    // Whichever Photos file comes first in the archive is the one listed third; substr(7) drops
    // the seven characters of "Photos/" to rebuild its source path.
    const std::string firstPhoto = names[2].back() == '/' ? names[3] : names[2];
    EXPECT_EQ(fileList[2].Path, paths[2] + "/" + firstPhoto.substr(7)) << "folders are not in the file list";
    EXPECT_EQ(fileList[4].Path, paths[3]);
    EXPECT_EQ(fileList[4].Size, static_cast<int64_t>(bigContent.size()));
    EXPECT_EQ(fileList[5].Size, 0);
    EXPECT_EQ(static_cast<unsigned>(fs::status(FSource / "a.txt").permissions()), 0750u);
    using namespace std::chrono;
    EXPECT_EQ(fileList[0].Date, TUtcTime(seconds(SampleLocalTime())));
    fs::remove(archive);
}

TEST_F(Bundle, AFileOfFourGibibytesOrMoreGetsZip64Sizes) {
    // Sparse, so it takes no room on disk, and its zeros deflate to a few
    // megabytes: a bundle that is sent although its file is over 4 GiB.
    const fs::path image = FSource / "disk.img";
    // 4 GiB plus 12345 gives 4294979641 bytes, just past the largest size a 32-bit zip field
    // holds, so only ZIP64 fields can carry it.
    const uintmax_t size = (uintmax_t{4} << 30) + 12345;
    test::WriteFileBytes(image, "");
    fs::resize_file(image, size);
    TFileList fileList;
    const TTempFileGuard archive(BuildBundle({image.string()}, fileList));
    // Zeros deflate so well that the whole archive must stay under 16 MiB.
    EXPECT_LT(fs::file_size(archive.Path()), uintmax_t{16} << 20);
    ASSERT_EQ(fileList.size(), 1u);
    EXPECT_EQ(fileList[0].Size, static_cast<int64_t>(size));

    // python3's zipfile reads the ZIP64 sizes and checks the CRC as it reads.
    const auto entries = test::ReadArchiveWithPython(archive.Path());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Name, "disk.img");
    EXPECT_EQ(entries[0].Method, 8);
    EXPECT_EQ(entries[0].Size, static_cast<int64_t>(size));
    // Made on Unix like every other entry, so that readers take its mode.
    EXPECT_EQ(entries[0].System, 3);
    EXPECT_EQ(entries[0].Mode, 0100000u | static_cast<unsigned>(fs::status(image).permissions()));
}

TEST_F(Bundle, IncompressibleDataIsStoredInDeflateBlocksAndTextIsCompressed) {
    const std::string random = test::RandomBytes(3 << 20, 7);
    const std::string text = test::WordText(3 << 20, 8);
    test::WriteFileBytes(FSource / "random.bin", random);
    test::WriteFileBytes(FSource / "text.txt", text);
    TFileList fileList;
    const fs::path archive =
        BuildBundle({(FSource / "random.bin").string(), (FSource / "text.txt").string()}, fileList);
    const auto entries = test::ReadArchiveWithPython(archive);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Method, 8);
    EXPECT_EQ(entries[0].Md5, Md5Hex(random));
    // Random data cannot shrink, so it must be at least its own size, yet stored deflate blocks
    // add little: for 3 MiB the bound allows 3145 bytes of overhead.
    EXPECT_GE(entries[0].CompressedSize, static_cast<int64_t>(random.size()));
    EXPECT_LE(entries[0].CompressedSize, static_cast<int64_t>(random.size() + random.size() / 1000));
    EXPECT_EQ(entries[1].Method, 8);
    EXPECT_EQ(entries[1].Md5, Md5Hex(text));
    // Repetitive text must shrink below a quarter of its size.
    EXPECT_LT(entries[1].CompressedSize, static_cast<int64_t>(text.size() / 4));
    fs::remove(archive);
}

// The walk keeps the hidden file and follows the link to a file under the link's own name, but
// skips the link to a folder, the dangling link and the named pipe.
TEST_F(Bundle, FolderWalkTakesFilesAndLinksToFilesOnly) {
    const fs::path folder = FSource / "Data";
    test::WriteFileBytes(folder / "x.txt", "x content");
    test::WriteFileBytes(folder / ".h", "hidden");
    test::WriteFileBytes(folder / "sub" / "y.txt", "y content");
    fs::create_symlink(folder / "x.txt", folder / "link-to-file");
    fs::create_directory_symlink(folder / "sub", folder / "link-to-dir");
    fs::create_symlink(folder / "nowhere", folder / "dangling");
    ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0600), 0);

    // The same folder spelled with one or two trailing slashes must give the same entries, and
    // file list paths that start with the spelling as given.
    for (const std::string& chosen : {folder.string(), folder.string() + "/", folder.string() + "//"}) {
        SCOPED_TRACE(chosen);
        TFileList fileList;
        const fs::path archive = BuildBundle({chosen}, fileList);
        const auto entries = test::ReadArchiveWithPython(archive);
        std::map<std::string, std::string> found;
        for (const auto& e : entries) {
            found[e.Name] = e.Md5;
        }
        EXPECT_EQ(found, (std::map<std::string, std::string>{{"Data/x.txt", Md5Hex("x content")},
                                                             {"Data/.h", Md5Hex("hidden")},
                                                             {"Data/sub/y.txt", Md5Hex("y content")},
                                                             {"Data/link-to-file", Md5Hex("x content")}}));
        ASSERT_EQ(fileList.size(), 4u);
        for (const auto& file : fileList) {
            EXPECT_EQ(file.Path.rfind(chosen, 0), 0u) << file.Path;
            // The search starts at the spelling's last character, so a slash added after the
            // chosen spelling is caught while a doubled slash the user typed is not.
            EXPECT_EQ(file.Path.find("//", chosen.size() - 1), std::string::npos) << file.Path;
        }
        fs::remove(archive);
    }
}

TEST_F(Bundle, FoldersWithoutFilesGiveFolderEntriesAndAnEmptyFileList) {
    fs::create_directories(FSource / "Empty" / "a" / "b");
    TFileList fileList;
    const fs::path archive = BuildBundle({(FSource / "Empty").string()}, fileList);
    const auto entries = test::ReadArchiveWithPython(archive);
    // Only the deepest empty folder gets an entry, since its name already implies its parents.
    ASSERT_EQ(entries.size(), 1u) << "the deepest empty folder holds its parents";
    EXPECT_EQ(entries[0].Name, "Empty/a/b/");
    EXPECT_TRUE(fileList.empty());
    // An empty file list still yields a manifest, with an empty Files array at its end.
    EXPECT_NE(BuildManifest("K_upload.zip", Md5Hex("x"), fileList).find("\"Files\":[]}"), std::string::npos);
    fs::remove(archive);
}

// Two files with the same base name are both kept under that name, with no renaming; the second
// keeps its own content.
TEST_F(Bundle, SameNamesFromTwoFoldersGiveTwoEntries) {
    test::WriteFileBytes(FSource / "one" / "same.txt", "first");
    test::WriteFileBytes(FSource / "two" / "same.txt", "second");
    TFileList fileList;
    const fs::path archive =
        BuildBundle({(FSource / "one" / "same.txt").string(), (FSource / "two" / "same.txt").string()}, fileList);
    const auto entries = test::ReadArchiveWithPython(archive);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Name, "same.txt");
    EXPECT_EQ(entries[1].Name, "same.txt");
    EXPECT_EQ(entries[1].Md5, Md5Hex("second"));
    fs::remove(archive);
}

TEST_F(Bundle, APathThatCannotBePackedThrowsAndLeavesNoArchive) {
    test::WriteFileBytes(FSource / "present.txt", "here");
    ASSERT_EQ(mkfifo((FSource / "pipe").c_str(), 0600), 0);
    // Each bad path comes after a good one, so packing has already begun when the failure throws;
    // a named pipe given directly is an error, though inside a folder it is skipped.
    for (const fs::path& bad : {FSource / "missing.txt", FSource / "pipe"}) {
        SCOPED_TRACE(bad.string());
        TFileList fileList;
        EXPECT_THROW((void)BuildBundle({(FSource / "present.txt").string(), bad.string()}, fileList),
                     fs::filesystem_error);
        EXPECT_TRUE(test::TempFilesEndingWith(".kestrowbundle").empty());
    }
}

TEST_F(Bundle, AFileNameThatIsNotUtf8CannotBeSent) {
    test::WriteFileBytes(FSource / "ok.txt", "fine");
    // The name holds a lone byte that forms no UTF-8 sequence, so packing refuses it with
    // runtime_error and removes its partial archive.
    test::WriteFileBytes(FSource / "caf\xE9.txt", "latin-1 name");
    TFileList fileList;
    EXPECT_THROW((void)BuildBundle({(FSource / "ok.txt").string(), (FSource / "caf\xE9.txt").string()}, fileList),
                 std::runtime_error);
    EXPECT_TRUE(test::TempFilesEndingWith(".kestrowbundle").empty());
}

TEST_F(Bundle, AddFileEntryRecordsPathDateAndSize) {
    test::WriteFileBytes(FSource / "a.txt", std::string(1234, 'a'));
    SetModificationTime(FSource / "a.txt", SampleLocalTime());
    struct stat info {};
    ASSERT_EQ(stat((FSource / "a.txt").c_str(), &info), 0);
    // The existing entry shows that AddFileEntry appends and leaves what is already there.
    TFileList fileList{{"earlier", TUtcTime{}, 1}};
    AddFileEntry(fileList, (FSource / "a.txt").string(), info);
    ASSERT_EQ(fileList.size(), 2u);
    EXPECT_EQ(fileList[1],
              (TFileListEntry{(FSource / "a.txt").string(), TUtcTime(std::chrono::seconds(SampleLocalTime())), 1234}));
}

TEST(FolderEntryPrefix, IsTheFolderNameOrNothingForTheRoot) {
    // The prefix is the last name after trailing slashes and a final "." are dropped, ".." names
    // the parent lexically, so "/home/ann/Photos/.." gives "ann/", and the root gives no prefix at
    // all.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/home/ann/Photos", "Photos/"},
        {"/home/ann/Photos/", "Photos/"},
        {"/home/ann/Photos//", "Photos/"},
        {"relative/dir", "dir/"},
        {"/home/ann/Photos/.", "Photos/"},
        {"/home/ann/Photos/..", "ann/"},
        {"/", ""},
        {"//", ""},
        {"/.", ""},
    };
    for (const auto& [folder, prefix] : cases) {
        EXPECT_EQ(FolderEntryPrefix(folder), prefix) << folder;
    }
}

TEST(EntryNames, OnlyNamesThatStayInsideTheTargetAreSafe) {
    // Safe names are relative, use forward slashes only, and have no empty, "." or ".." component,
    // no backslash, no drive letter and no NUL; "a..b" passes because only whole components count,
    // and a trailing slash is allowed for folders.
    const std::vector<std::pair<std::string, bool>> cases{
        {"a.txt", true},    {"Photos/2024/a.jpg", true},
        {"folder/", true},  {".hidden", true},
        {"a..b", true},     {"\xC3\x89t\xC3\xA9.txt", true},
        {"", false},        {"/etc/passwd", false},
        {"../evil", false}, {"a/../../evil", false},
        {"a/..", false},    {"./a", false},
        {"a//b", false},    {"..\\evil", false},
        {"a\\b", false},    {"C:/evil", false},
        {"c:evil", false},  {std::string("a\0b", 3), false},
    };
    for (const auto& [name, safe] : cases) {
        EXPECT_EQ(IsSafeEntryName(name), safe) << name;
    }
}
