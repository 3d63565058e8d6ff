/*
 * Tests for unpacking a received zip archive into a target folder. Each archive is built by a
 * Python helper from a JSON list of entries, each with a name, data and optional mode or system
 * fields. The tests cover: refusing the whole archive for an unsafe name, a link or a special
 * file; writing times and only permission bits narrowed by the umask; replacing files and links
 * rather than writing through them; building missing folders aside and renaming them in; and
 * reporting damage or lack of space. Extraction goes through `test::ExtractAsReceived`, or through
 * `ExtractArchive` with a placer and progress when a test must watch or intervene.
 */
#include "support/TransferTestSupport.h"

#include "bundle/Packing.h"
#include "bundle/Placing.h"
#include "i18n/Translations.h"
#include "zip/ArchiveExtractor.h"
#include "zip/ArchivePlan.h"

#include <atomic>
#include <ctime>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <sys/statvfs.h>

using namespace kestrow;
namespace fs = std::filesystem;

namespace {

// The archive sits at the sandbox root, and the target sits two levels below it under
// inbox/deeper. An entry that climbs out would land in a parent the tests can check. Most tests
// leave the target uncreated, so its absence after a refusal shows that nothing at all was
// written.
class ArchiveExtractor : public ::testing::Test {
protected:
    test::TSandbox FSandbox;
    fs::path FArchive = FSandbox.Root() / "in.zip";
    fs::path FTarget = FSandbox.Root() / "inbox" / "deeper" / "target";
};

// Returns the text before the first slash, or the whole string when there is none, since substr
// with npos takes everything: "Music/Album" gives "Music", and "Album" gives "Album".
std::string FirstNameOf(const std::string& path) {
    return path.substr(0, path.find('/'));
}

// The local time that python's zipfile writes by default in zip_tool.py.
time_t ZipToolLocalTime() {
    return test::LocalTimeOf(2024, 5, 6, 7, 8, 10);
}

} // namespace

TEST_F(ArchiveExtractor, RefusesTheWholeArchiveWhenAnEntryWouldLeaveTheTarget) {
    // Covers parent-folder climbs, a backslash separator, drive letters with and without a slash,
    // a "./" part, an empty part, and an absolute path under the sandbox root. Each bad name
    // follows a good entry, so the test also proves the good one is not written.
    const std::vector<std::string> hostile{
        "../evil.txt", "a/../../evil.txt", "..\\evil.txt", "C:/evil.txt",
        "c:evil.txt",  "./a.txt",          "a//b.txt",     FSandbox.Root().string() + "/evil.txt",
    };
    for (const std::string& name : hostile) {
        SCOPED_TRACE(name);
        std::string escaped;
        // Doubles each backslash so the JSON string decodes back to the same name. The C++ text
        // `..\\evil.txt` holds one backslash, which becomes two inside the JSON.
        for (char c : name) {
            escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        }
        test::MakeArchiveWithPython(FArchive, "[{\"name\":\"good.txt\",\"data\":\"good\"},{\"name\":\"" + escaped +
                                                  "\",\"data\":\"evil\"}]");
        std::string error;
        EXPECT_FALSE(test::ExtractAsReceived(FArchive, FTarget, error));
        // The error must quote the offending entry's name exactly as it was given.
        EXPECT_NE(error.find(name), std::string::npos) << error;
        // The target not existing means good.txt was refused along with the bad entry.
        EXPECT_FALSE(fs::exists(FTarget));
        EXPECT_FALSE(fs::exists(FSandbox.Root() / "evil.txt"));
        EXPECT_FALSE(fs::exists(FSandbox.Root() / "inbox" / "deeper" / "evil.txt"));
    }
}

TEST_F(ArchiveExtractor, RefusesLinksAndSpecialFiles) {
    for (const char* mode : {"41471" /* 0120777, a link */, "4516" /* 0010644, a FIFO */}) {
        SCOPED_TRACE(mode);
        // The link's data points outside the sandbox; a refusal must come before anything is
        // created.
        test::MakeArchiveWithPython(FArchive, std::string("[{\"name\":\"link\",\"data\":\"/etc/passwd\",\"mode\":") +
                                                  mode + "}]");
        std::string error;
        EXPECT_FALSE(test::ExtractAsReceived(FArchive, FTarget, error));
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(fs::exists(FTarget));
    }
}

TEST_F(ArchiveExtractor, WritesFilesWithTheirTimeAndOnlyTheirPermissionBits) {
    // The decimal modes are octal 0104755 (setuid and 0755), 0100600, and 040755 for the folder.
    // The windows.txt entry, with system 0 and mode 0, carries no Unix bits, and the test expects
    // it to land as 0644.
    test::MakeArchiveWithPython(FArchive, "[{\"name\":\"bin/tool\",\"data\":\"#!/bin/sh\\n\",\"mode\":35309},"
                                          "{\"name\":\"secret.txt\",\"data\":\"s\",\"mode\":33152},"
                                          "{\"name\":\"windows.txt\",\"data\":\"w\",\"system\":0,\"mode\":0},"
                                          "{\"name\":\"empty/\",\"mode\":16877}]");
    // Preset so that the check below shows success clears the error.
    std::string error = "stale";
    ASSERT_TRUE(test::ExtractAsReceived(FArchive, FTarget, error)) << error;
    EXPECT_EQ(error, "");
    // The empty folder is not among the listed names, so it is checked separately as a directory.
    EXPECT_EQ(test::FilesBelow(FTarget), (std::vector<std::string>{"bin/tool", "secret.txt", "windows.txt"}));
    EXPECT_TRUE(fs::is_directory(FTarget / "empty"));
    struct stat info {};
    ASSERT_EQ(stat((FTarget / "bin" / "tool").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u); // 0104755 in the archive: never setuid
    // The file's modification time must equal the local time stored in the zip entry.
    EXPECT_EQ(info.st_mtim.tv_sec, ZipToolLocalTime());
    ASSERT_EQ(stat((FTarget / "secret.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(stat((FTarget / "windows.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(test::ReadFileBytes(FTarget / "bin" / "tool"), "#!/bin/sh\n");
}

TEST_F(ArchiveExtractor, ReceivedPermissionsFollowTheUmaskAndNeverLetOthersWrite) {
    // 0100666 and 0100777, as a sender with a loose umask packs them.
    test::MakeArchiveWithPython(FArchive, "[{\"name\":\"shared.txt\",\"data\":\"s\",\"mode\":33206},"
                                          "{\"name\":\"run.sh\",\"data\":\"r\",\"mode\":33279}]");
    // The umask is restored before the ASSERT, so a failure does not leak umask 022 into later
    // tests.
    const mode_t previous = ::umask(022);
    std::string error;
    const bool extracted = test::ExtractAsReceived(FArchive, FTarget, error);
    ::umask(previous);
    ASSERT_TRUE(extracted) << error;
    struct stat info {};
    ASSERT_EQ(stat((FTarget / "shared.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    ASSERT_EQ(stat((FTarget / "run.sh").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);

    // The rows fit sender & ~umask with group and others write also cleared. For example, 0775
    // with umask 002 stays 0775 after the umask, then loses group write to give 0755; 0777 with
    // umask 0 gives 0755 too.
    const struct {
        unsigned Sender, Umask, Received;
    } table[] = {{0666, 022, 0644}, {0777, 022, 0755}, {0775, 002, 0755},
                 {0664, 077, 0600}, {0700, 0, 0700},   {0777, 0, 0755}};
    for (const auto& row : table) {
        EXPECT_EQ(ReceivedFileMode(row.Sender, row.Umask), row.Received) << std::oct << row.Sender << " " << row.Umask;
    }
}

// The target holds a file and a link to a file outside it. The archive names report.txt twice, so
// the later entry's data must win. The link must become a plain file while its old destination
// keeps "must stay".
TEST_F(ArchiveExtractor, ReplacesExistingFilesAndLinksWithoutWritingThroughThem) {
    test::WriteFileBytes(FTarget / "report.txt", "old report");
    test::WriteFileBytes(FSandbox.Root() / "elsewhere.txt", "must stay");
    fs::create_symlink(FSandbox.Root() / "elsewhere.txt", FTarget / "linked.txt");
    test::MakeArchiveWithPython(FArchive, "[{\"name\":\"report.txt\",\"data\":\"first\"},"
                                          "{\"name\":\"linked.txt\",\"data\":\"new\"},"
                                          "{\"name\":\"report.txt\",\"data\":\"second\"}]");
    std::string error;
    ASSERT_TRUE(test::ExtractAsReceived(FArchive, FTarget, error)) << error;
    EXPECT_EQ(test::ReadFileBytes(FTarget / "report.txt"), "second");
    EXPECT_FALSE(fs::is_symlink(FTarget / "linked.txt"));
    EXPECT_EQ(test::ReadFileBytes(FTarget / "linked.txt"), "new");
    EXPECT_EQ(test::ReadFileBytes(FSandbox.Root() / "elsewhere.txt"), "must stay");
    EXPECT_EQ(test::FilesBelow(FTarget), (std::vector<std::string>{"linked.txt", "report.txt"}));
}

// A folder that the target does not hold is built whole aside and goes in
// place in one rename, at the top or inside a folder the target has. Should
// the user make a folder of that name meanwhile, it is never replaced: the
// staged folder's files go into the user's folder, one name at a time.
TEST_F(ArchiveExtractor, AFolderThatAppearsWhileItIsBuiltAsideIsNeverReplaced) {
    // A progress that, on the first AddFiles call with a positive count, creates the folder with
    // the user's own file. This stands for a user making that folder while the extractor builds it
    // aside. exchange returns the old flag, so only one call writes the file.
    struct TUserMakesTheFolder : TArchiveProgress {
        fs::path Folder;
        std::atomic<bool> Made{false};
        void Begin(int64_t, int64_t) override {}
        void AddBytes(int64_t) override {}
        void AddFiles(int64_t count) override {
            if (count > 0 && !Made.exchange(true)) {
                test::WriteFileBytes(Folder / "mine.txt", "the user's");
            }
        }
        bool Cancelled() const override { return false; }
    };
    // "Album" is placed at the top of the target; "Music/Album" is placed inside Music, which the
    // target already holds with old.txt.
    for (const std::string folder : {"Album", "Music/Album"}) {
        SCOPED_TRACE(folder);
        fs::remove_all(FTarget);
        fs::create_directories(FTarget);
        std::vector<std::string> before;
        if (folder != "Album") {
            test::WriteFileBytes(FTarget / "Music" / "old.txt", "old");
            before.push_back("Music/old.txt");
        }
        TUserMakesTheFolder user;
        user.Folder = FTarget / folder;
        test::MakeArchiveWithPython(FArchive, "[{\"name\":\"" + folder +
                                                  "/a.txt\",\"data\":\"a\"},"
                                                  "{\"name\":\"" +
                                                  folder +
                                                  "/b.txt\",\"data\":\"b\"},"
                                                  "{\"name\":\"loose.txt\",\"data\":\"loose\"}]");
        TBundlePlacing placing({}, {});
        std::string error;
        // The expected result is the user's mine.txt beside the archive's a.txt and b.txt, with
        // nothing replaced.
        EXPECT_TRUE(ExtractArchive(FArchive, FTarget, error, placing, &user)) << error;
        ASSERT_TRUE(user.Made);
        std::vector<std::string> expected = before;
        for (const char* name : {"/a.txt", "/b.txt", "/mine.txt"}) {
            expected.push_back(folder + name);
        }
        expected.push_back("loose.txt");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(test::FilesBelow(FTarget), expected);
        EXPECT_EQ(test::ReadFileBytes(FTarget / folder / "mine.txt"), "the user's");
        std::vector<std::string> top;
        for (const auto& entry : fs::directory_iterator(FTarget)) {
            top.push_back(entry.path().filename().string());
        }
        std::sort(top.begin(), top.end());
        // Only the folder's first name and loose.txt may remain at the top, so any leftover
        // staging folder fails here.
        EXPECT_EQ(top, (std::vector<std::string>{FirstNameOf(folder), "loose.txt"})) << "no staging folder is left";
    }
}

// Merged into a folder the target has, each folder it lacks arrives whole, in
// one rename, and the files of folders it has each by their own.
TEST_F(ArchiveExtractor, AMergeBuildsEachMissingFolderAsideAndPlacesTheRestFileByFile) {
    // Records what it is asked to place before handing the same call to a real TBundlePlacing.
    // Tree placements are recorded as paths relative to root; all others are only counted.
    struct TSeeingPlacer : TFilePlacer {
        TBundlePlacing Placing{{}, {}};
        std::vector<std::string> Trees;
        size_t Files = 0;
        TReplacedFiles PlaceAll(const std::vector<TPlacement>& placements, const fs::path& root,
                                const TExtractedItems& items) override {
            for (const TPlacement& placement : placements) {
                if (placement.Tree) {
                    Trees.push_back(fs::path(placement.Final).lexically_relative(root).string());
                } else {
                    ++Files;
                }
            }
            return Placing.PlaceAll(placements, root, items);
        }
    } placer;
    test::WriteFileBytes(FTarget / "Music" / "kept.txt", "the user's");
    test::WriteFileBytes(FTarget / "Music" / "Old" / "x.txt", "old");
    // The target already has Music and Music/Old. Music/New, Music/Old/Deeper and Music/Other are
    // absent, so each should arrive as one tree. Old/x.txt, which replaces the old copy, and z.txt
    // are the two placed file by file.
    test::MakeArchiveWithPython(FArchive, "[{\"name\":\"Music/Old/x.txt\",\"data\":\"new x\"},"
                                          "{\"name\":\"Music/Old/Deeper/y.txt\",\"data\":\"y\"},"
                                          "{\"name\":\"Music/New/a.txt\",\"data\":\"a\"},"
                                          "{\"name\":\"Music/New/Sub/b.txt\",\"data\":\"b\"},"
                                          "{\"name\":\"Music/Other/c.txt\",\"data\":\"c\"},"
                                          "{\"name\":\"Music/z.txt\",\"data\":\"z\"}]");
    std::string error;
    ASSERT_TRUE(ExtractArchive(FArchive, FTarget, error, placer)) << error;
    std::sort(placer.Trees.begin(), placer.Trees.end());
    EXPECT_EQ(placer.Trees, (std::vector<std::string>{"Music/New", "Music/Old/Deeper", "Music/Other"}));
    EXPECT_EQ(placer.Files, 2u);
    EXPECT_EQ(test::FilesBelow(FTarget),
              (std::vector<std::string>{"Music/New/Sub/b.txt", "Music/New/a.txt", "Music/Old/Deeper/y.txt",
                                        "Music/Old/x.txt", "Music/Other/c.txt", "Music/kept.txt", "Music/z.txt"}));
    EXPECT_EQ(test::ReadFileBytes(FTarget / "Music" / "Old" / "x.txt"), "new x");
    EXPECT_EQ(test::ReadFileBytes(FTarget / "Music" / "New" / "Sub" / "b.txt"), "b");
    EXPECT_EQ(test::ReadFileBytes(FTarget / "Music" / "kept.txt"), "the user's");
}

TEST_F(ArchiveExtractor, ADamagedArchiveThrows) {
    // 5000 'x' bytes hold no zip structure, so extraction throws instead of returning false.
    test::WriteFileBytes(FArchive, std::string(5000, 'x'));
    std::string error;
    EXPECT_THROW((void)test::ExtractAsReceived(FArchive, FTarget, error), std::runtime_error);

    // A valid directory whose entry data was altered fails its CRC check.
    test::MakeArchiveWithPython(FArchive, "[{\"name\":\"a.txt\",\"data\":\"" + std::string(2000, 'a') + "\"}]");
    std::string bytes = test::ReadFileBytes(FArchive);
    // Flips the byte three past the end of the first "a.txt" in the file, which is the name in the
    // entry's local header. The directory at the end stays readable.
    const size_t data = bytes.find("a.txt") + 5;
    bytes[data + 3] = static_cast<char>(bytes[data + 3] ^ 0x55);
    test::WriteFileBytes(FArchive, bytes);
    EXPECT_THROW((void)test::ExtractAsReceived(FArchive, FTarget, error), std::runtime_error);
    // Checks that a failed check leaves no file under its final name.
    EXPECT_TRUE(test::FilesBelow(FTarget).empty()) << "no partial file stays under its final name";
}

// A bundle smaller than the free space but inside the margin kept free is
// refused with the margin said, in both languages: "needs 51.3 MB" beside
// "62.9 MB are free" alone reads as a contradiction.
TEST_F(ArchiveExtractor, ARefusalForSpaceSaysTheMarginKeptFree) {
    fs::create_directories(FTarget);
    struct statvfs disk {};
    ASSERT_EQ(statvfs(FTarget.c_str(), &disk), 0);
    // Counts the blocks free to unprivileged users times the fragment size, giving the bytes the
    // extraction may use.
    const uint64_t available = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
    ASSERT_GT(available, FreeSpaceMargin);
    TArchivePlan plan;
    // Half a margin below what is free, so the bundle fits the disk but eats into the margin. With
    // 100 MiB free and a 64 MiB margin, the plan is 68 MiB: under 100, but over the 36 MiB
    // allowed.
    plan.TotalBytes = available - FreeSpaceMargin / 2;
    const struct {
        TLanguage Language;
        const char* Pattern;
    } cases[] = {
        {TLanguage::lgEnglish,
         "^Bundle refused: it needs [0-9.]+ [kMGT]?B, plus 64 MiB kept free; [0-9.]+ [kMGT]?B are "
         "free in .*target\\.$"},
        {TLanguage::lgFrench, "^Envoi refusé : il faut [0-9,]+ [kMGT]?o, plus 64 Mio gardés libres ; [0-9,]+ [kMGT]?o "
                              "sont libres dans .*target\\.$"},
    };
    for (const auto& c : cases) {
        SetCurrentLanguage(c.Language);
        std::string refusal;
        EXPECT_FALSE(CheckPlanAgainstTarget(plan, FTarget, refusal));
        EXPECT_TRUE(std::regex_match(refusal, std::regex(c.Pattern))) << refusal;
    }
    // Restores English so the tests that follow read messages in the default language.
    SetCurrentLanguage(TLanguage::lgEnglish);
}
