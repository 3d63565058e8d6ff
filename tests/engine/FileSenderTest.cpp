#include "support/TransferTestSupport.h"

#include "bundle/Packing.h"
#include "bundle/Receive.h"
#include "common/FileDigest.h"
#include "common/JsonText.h"
#include "common/TempFolder.h"
#include "engine/FileSender.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"
#include "storage/StorageClient.h"

#include "common/ScopeGuard.h"

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace kestrow;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

using test::AlphaArchive;
using test::AlphaManifest;
using test::AlphaUpload;
using test::Devices;
const std::string Incomplete = "Manifeste incomplet (ObjectKey manquant)";
const std::string Unreadable = "Manifeste illisible";
const std::string Md5Mismatch = "MD5 incorrect - fichier non extrait, conserve dans le bucket";

class FileSender : public test::TTransferFixture {};

} // namespace

TEST_F(FileSender, TheRoadOfOneTransfer) {
    PairAlphaAndBravo();
    const std::string nonAscii = "\xC3\x89t\xC3\xA9 r\xC3\xA9sum\xC3\xA9.txt";
    const std::map<std::string, std::string> sent{
        {"report.txt", "quarterly report\n"},
        {nonAscii, "accents"},
        {"Folder/top.bin", test::RandomBytes(300000, 1)},
        {"Folder/sub/deep.txt", std::string(100000, 'd')},
    };
    const time_t modified = time(nullptr) - 3 * 86400 - 1; // odd seconds, days ago
    for (const auto& [name, bytes] : sent) {
        const fs::path path = Write(name, bytes);
        const struct timespec times[2] = {{modified, 0}, {modified, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    const fs::path src = FSandbox.Root() / "src";
    const std::vector<std::string> paths{(src / "report.txt").string(), (src / nonAscii).string(),
                                         (src / "Folder").string()};

    std::string error = "stale";
    ASSERT_TRUE(SendFiles(FConfig, paths, error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(test::BucketShape(), (std::vector<std::string>{AlphaManifest, AlphaArchive, Devices}));
    EXPECT_TRUE(test::TempFilesEndingWith(".kestrowbundle").empty());
    const std::string archiveKey = test::ArchiveKeyOf("ALPHA");

    std::string manifestText;
    ASSERT_TRUE(StorageGetText(FConfig, AlphaManifest, manifestText));
    rapidjson::Document manifest;
    manifest.Parse(manifestText.c_str());
    ASSERT_TRUE(manifest.IsObject()) << manifestText;
    EXPECT_TRUE(IsArchiveKeyOf("ALPHA", MemberText(manifest, "ObjectKey")));
    EXPECT_EQ(MemberText(manifest, "Md5"), Md5Hex(ObjectBytes(archiveKey)));
    TUtcTime uploadedAt;
    ASSERT_TRUE(ParseIso8601Utc(MemberText(manifest, "UploadedAt"), uploadedAt));
    EXPECT_LT(abs(duration_cast<seconds>(UtcNow() - uploadedAt).count()), 60);
    ASSERT_EQ(manifest["Files"].Size(), 4u);
    EXPECT_EQ(MemberText(manifest["Files"][0], "Path"), paths[0]);
    EXPECT_EQ(MemberText(manifest["Files"][1], "Path"), paths[1]);
    EXPECT_EQ(manifestText.find("\xC3"), std::string::npos) << "pure ASCII";

    test::BeComputer(FSandbox, "BRAVO");
    error = "stale";
    ASSERT_TRUE(ReceiveBundles(FConfig, FInbox.string(), error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(test::FilesBelow(FInbox),
              (std::vector<std::string>{"Folder/sub/deep.txt", "Folder/top.bin", "report.txt", nonAscii}));
    for (const auto& [name, bytes] : sent) {
        SCOPED_TRACE(name);
        EXPECT_EQ(test::ReadFileBytes(FInbox / name), bytes);
        struct stat info {};
        ASSERT_EQ(stat((FInbox / name).c_str(), &info), 0);
        EXPECT_GE(modified - info.st_mtim.tv_sec, 0);
        EXPECT_LT(modified - info.st_mtim.tv_sec, 2);
    }
    EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{Devices}));
    EXPECT_TRUE(test::TempFilesEndingWith(".zip").empty());
    EXPECT_FALSE(ReceiveBundles(FConfig, FInbox.string(), error));
    EXPECT_EQ(error, "");
}

TEST_F(FileSender, AnEmptyListSendsNothing) {
    test::BeComputer(FSandbox, "ALPHA");
    PutObject(AlphaUpload, "earlier archive");
    PutObject(AlphaManifest, "earlier manifest");
    std::string error = "stale";
    EXPECT_FALSE(SendFiles(FConfig, {}, error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(ObjectBytes(AlphaUpload), "earlier archive");
    EXPECT_EQ(ObjectBytes(AlphaManifest), "earlier manifest");
}

TEST_F(FileSender, AnArchiveAtTheLimitIsSentAndOneAboveItIsNot) {
    test::BeComputer(FSandbox, "ALPHA");
    const std::vector<std::string> paths{Write("a.bin", test::RandomBytes(50000, 2)).string(),
                                         Write("b.txt", std::string(40000, 'b')).string()};
    TFileList fileList;
    const fs::path probe = BuildBundle(paths, fileList);
    const auto size = static_cast<int64_t>(fs::file_size(probe));
    fs::remove(probe);

    const std::string earlierManifest = "{\"ObjectKey\":\"" + AlphaUpload + "\",\"Md5\":\"x\"}";
    PutObject(AlphaUpload, "earlier archive");
    PutObject(AlphaManifest, earlierManifest);
    std::string error = "stale";
    EXPECT_FALSE(SendFiles(FConfig, paths, error, size - 1));
    EXPECT_NE(error.find(FormatByteSize(size - 1)), std::string::npos) << "told, not silent: " << error;
    EXPECT_EQ(ObjectBytes(AlphaManifest), earlierManifest);
    EXPECT_EQ(ObjectBytes(AlphaUpload), "earlier archive");
    EXPECT_TRUE(test::TempFilesEndingWith(".kestrowbundle").empty());

    // Replacing what waits: a send would otherwise wait behind it.
    EXPECT_TRUE(SendFiles(FConfig, paths, error, size, test::Replacing)) << error;
    EXPECT_EQ(static_cast<int64_t>(ObjectBytes(test::ArchiveKeyOf("ALPHA")).size()), size);
    EXPECT_EQ(test::BucketShape(), (std::vector<std::string>{AlphaManifest, AlphaArchive}))
        << "the earlier archive, which an earlier version wrote, goes once the new manifest names another";
    EXPECT_TRUE(test::TempFilesEndingWith(".kestrowbundle").empty());
}

// A second send before the first was fetched waits behind it, and both
// arrive; asked to, a send replaces what waits instead.
TEST_F(FileSender, ASecondSendWaitsBehindTheFirstUnlessItReplacesIt) {
    PairAlphaAndBravo();
    std::string error;
    ASSERT_TRUE(SendFiles(FConfig, {Write("first.txt", "1").string()}, error)) << error;
    ASSERT_TRUE(SendFiles(FConfig, {Write("second.txt", "2").string()}, error)) << error;
    test::BeComputer(FSandbox, "BRAVO");
    ASSERT_TRUE(ReceiveBundles(FConfig, FInbox.string(), error)) << error;
    ASSERT_TRUE(ReceiveBundles(FConfig, FInbox.string(), error)) << error;
    EXPECT_EQ(test::FilesBelow(FInbox), (std::vector<std::string>{"first.txt", "second.txt"}));

    test::BeComputer(FSandbox, "ALPHA");
    ASSERT_TRUE(SendFiles(FConfig, {Write("third.txt", "3").string()}, error)) << error;
    ASSERT_TRUE(test::SendFilesReplacing(FConfig, {Write("fourth.txt", "4").string()}, error)) << error;
    EXPECT_EQ(test::BucketShape(),
              (std::vector<std::string>{AlphaManifest, AlphaArchive, Devices, "inbox/BRAVO/doorbell"}));
    test::BeComputer(FSandbox, "BRAVO");
    ASSERT_TRUE(ReceiveBundles(FConfig, FInbox.string(), error)) << error;
    EXPECT_EQ(test::FilesBelow(FInbox), (std::vector<std::string>{"first.txt", "fourth.txt", "second.txt"}));
}

TEST_F(FileSender, APathThatCannotBePackedThrowsAndLeavesTheBucketAlone) {
    test::BeComputer(FSandbox, "ALPHA");
    PutObject(AlphaUpload, "earlier archive");
    PutObject(AlphaManifest, "earlier manifest");
    const std::vector<std::string> paths{Write("present.txt", "here").string(),
                                         (FSandbox.Root() / "src" / "missing.txt").string()};
    std::string error;
    EXPECT_THROW((void)SendFiles(FConfig, paths, error), fs::filesystem_error);
    EXPECT_TRUE(test::TempFilesEndingWith(".kestrowbundle").empty());
    EXPECT_EQ(ObjectBytes(AlphaManifest), "earlier manifest");
    EXPECT_EQ(ObjectBytes(AlphaUpload), "earlier archive");
}

TEST_F(FileSender, NothingIsReceivedWithoutAPeerOrABundle) {
    Register("BRAVO");
    PutAlphaBundle("[{\"name\":\"a.txt\",\"data\":\"a\"}]");
    std::string error = "stale";
    EXPECT_FALSE(ReceiveBundles(FConfig, FInbox.string(), error)) << "ALPHA is not registered";
    EXPECT_EQ(error, "");
    EXPECT_FALSE(fs::exists(FInbox));

    test::EmptyTestBucket();
    PairAlphaAndBravo();
    test::BeComputer(FSandbox, "BRAVO");
    error = "stale";
    EXPECT_FALSE(ReceiveBundles(FConfig, FInbox.string(), error));
    EXPECT_EQ(error, "");
    EXPECT_FALSE(fs::exists(FInbox));
}

TEST_F(FileSender, ManifestsWithoutAUsableObjectKeyAreRefused) {
    PairAlphaAndBravo();
    const std::string refused = "Manifeste refuse (ObjectKey n'est pas un simple nom de fichier)";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"this is not JSON", Incomplete},
        {"[\"ObjectKey\"]", Incomplete},
        {"{}", Incomplete},
        {"{\"ObjectKey\":null,\"Md5\":\"x\"}", Incomplete},
        {"{\"ObjectKey\":\"\"}", Incomplete},
        {"{\"ObjectKey\":5}", Unreadable},
        {"{\"ObjectKey\":\"ALPHA_upload.zip\",\"Md5\":[1]}", Unreadable},
        {"{\"ObjectKey\":\"../ALPHA_upload.zip\"}", refused},
        {"{\"ObjectKey\":\"sub/ALPHA_upload.zip\"}", refused},
        {"{\"ObjectKey\":\"/tmp/ALPHA_upload.zip\"}", refused},
        {"{\"ObjectKey\":\"..\"}", refused},
        {"{\"ObjectKey\":\"..\\\\ALPHA_upload.zip\"}", refused},
        {"{\"ObjectKey\":\"C:ALPHA_upload.zip\"}", refused},
    };
    PutObject("sub/ALPHA_upload.zip", "an archive a hostile key points to");
    test::BeComputer(FSandbox, "BRAVO");
    for (const auto& [manifest, expected] : cases) {
        SCOPED_TRACE(manifest);
        PutManifest("ALPHA", manifest);
        std::string error;
        EXPECT_FALSE(ReceiveBundles(FConfig, FInbox.string(), error));
        EXPECT_EQ(error, expected);
        EXPECT_TRUE(test::FilesBelow(UserTempFolder()).empty());
        EXPECT_FALSE(fs::exists(FInbox));
        std::string stillThere;
        EXPECT_TRUE(StorageGetText(FConfig, AlphaManifest, stillThere));
    }
}

TEST_F(FileSender, ABundleWhoseDigestDiffersStaysInTheBucket) {
    PairAlphaAndBravo();
    test::BeComputer(FSandbox, "BRAVO");
    PutAlphaBundle("[{\"name\":\"a.txt\",\"data\":\"a\"}]", std::string(32, '0'));
    for (int poll = 0; poll < 2; ++poll) {
        std::string error;
        EXPECT_FALSE(ReceiveBundles(FConfig, FInbox.string(), error));
        EXPECT_EQ(error, Md5Mismatch);
        EXPECT_FALSE(fs::exists(FInbox));
        EXPECT_TRUE(test::FilesBelow(UserTempFolder()).empty());
        EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{AlphaManifest, AlphaUpload, Devices}));
    }
    std::string error;
    PutManifest("ALPHA", "{\"ObjectKey\":\"" + AlphaUpload + "\"}");
    EXPECT_FALSE(ReceiveBundles(FConfig, FInbox.string(), error)) << "a manifest without Md5";
    EXPECT_EQ(error, Md5Mismatch);
}

TEST_F(FileSender, AnUpperCaseDigestIsAccepted) {
    PairAlphaAndBravo();
    test::BeComputer(FSandbox, "BRAVO");
    const fs::path archive = FSandbox.Root() / "upper.zip";
    test::MakeArchiveWithPython(archive, "[{\"name\":\"a.txt\",\"data\":\"a\"}]");
    std::string md5 = Md5Hex(test::ReadFileBytes(archive));
    std::transform(md5.begin(), md5.end(), md5.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    ASSERT_NE(md5, Md5Hex(test::ReadFileBytes(archive)));
    PutAlphaBundle("[{\"name\":\"a.txt\",\"data\":\"a\"}]", md5);
    std::string error;
    EXPECT_TRUE(ReceiveBundles(FConfig, FInbox.string(), error)) << error;
    EXPECT_EQ(test::ReadFileBytes(FInbox / "a.txt"), "a");
}

TEST_F(FileSender, AnArchiveWithAnEntryOutsideTheTargetIsRefusedAndKept) {
    PairAlphaAndBravo();
    test::BeComputer(FSandbox, "BRAVO");
    PutAlphaBundle("[{\"name\":\"fine.txt\",\"data\":\"f\"},{\"name\":\"../../evil.txt\",\"data\":\"e\"}]");
    std::string error;
    EXPECT_FALSE(ReceiveBundles(FConfig, FInbox.string(), error));
    EXPECT_NE(error.find("../../evil.txt"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(FInbox));
    EXPECT_FALSE(fs::exists(FSandbox.Root() / "evil.txt"));
    EXPECT_TRUE(test::FilesBelow(UserTempFolder()).empty());
    EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{AlphaManifest, AlphaUpload, Devices}));
}

TEST_F(FileSender, ADownloadThatCannotBeCreatedIsReportedAndTheBundleKept) {
    PairAlphaAndBravo();
    test::BeComputer(FSandbox, "BRAVO");
    // Larger than a tail read: the archive goes through a download.
    PutAlphaBundle("[{\"name\":\"a.bin\",\"method\":0,\"zeros\":2000000}]");
    std::string manifest;
    ASSERT_TRUE(StorageGetText(FConfig, AlphaManifest, manifest));
    const fs::path download = UserTempFolder() / IncomingArchiveName(*ReadManifest(manifest).Md5);
    fs::create_directories(download / "inside");
    std::string error;
    EXPECT_FALSE(ReceiveBundles(FConfig, FInbox.string(), error));
    EXPECT_NE(error.find(download.filename().string()), std::string::npos) << error;
    EXPECT_TRUE(fs::is_directory(download / "inside"));
    EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{AlphaManifest, AlphaUpload, Devices}));
}

TEST_F(FileSender, AReceivedFileReplacesTheOneInTheTarget) {
    PairAlphaAndBravo();
    test::WriteFileBytes(FInbox / "report.txt", "old version, longer than the new one");
    std::string error;
    ASSERT_TRUE(SendFiles(FConfig, {Write("report.txt", "new").string()}, error)) << error;
    test::BeComputer(FSandbox, "BRAVO");
    ASSERT_TRUE(ReceiveBundles(FConfig, FInbox.string(), error)) << error;
    EXPECT_EQ(test::ReadFileBytes(FInbox / "report.txt"), "new");
    EXPECT_EQ(test::FilesBelow(FInbox), (std::vector<std::string>{"report.txt"}));
}

TEST(BundleExpiry, CountsWholeMinutesInEitherDirection) {
    const TUtcTime now = sys_days{year{2026} / 3 / 1} + hours(9);
    const std::vector<std::pair<milliseconds, bool>> cases{
        {minutes(0), false},  {minutes(60) + seconds(59) + milliseconds(999), false},
        {minutes(61), true},  {-(minutes(60) + seconds(59) + milliseconds(999)), false},
        {-minutes(61), true}, {hours(24 * 365), true},
    };
    for (const auto& [age, expired] : cases) {
        EXPECT_EQ(IsBundleExpired(now - age, now), expired) << age.count();
    }
}

// A bundle's age is told by the server's clock, from when its manifest was
// stored: neither the time the manifest gives nor a step of this computer's
// clock removes a young bundle, or keeps an old one.
TEST_F(FileSender, ExpiryRemovesOnlyThisComputersOldBundleByTheServersClock) {
    test::BeComputer(FSandbox, "ALPHA");
    auto manifestAt = [](const std::string& uploadedAt) {
        return "{\"ObjectKey\":\"ALPHA_upload.zip\",\"Md5\":\"x\",\"UploadedAt\":" + uploadedAt + ",\"Files\":[]}";
    };
    auto quoted = [](TUtcTime time) { return "\"" + FormatIso8601Utc(time) + "\""; };
    const std::vector<std::tuple<std::string, std::string, milliseconds, bool>> cases{
        {"just stored, its time two hours back", manifestAt(quoted(UtcNow() - hours(2))), minutes(0), true},
        {"just stored, its time two hours ahead", manifestAt(quoted(UtcNow() + hours(2))), minutes(0), true},
        {"stored 60 min 30 s ago", manifestAt(quoted(UtcNow())), minutes(60) + seconds(30), true},
        {"stored 61 min 30 s ago", manifestAt(quoted(UtcNow())), minutes(61) + seconds(30), false},
        {"stored 62 min ago, its time not a time", manifestAt("\"yesterday\""), minutes(62), false},
        {"stored 62 min ago, not JSON", "{\"UploadedAt\":", minutes(62), true},
    };
    for (const auto& [label, manifest, age, stays] : cases) {
        SCOPED_TRACE(label);
        test::SetServerBehaviour(R"({"clockOffsetMs":0})");
        PutObject(AlphaUpload, "archive");
        PutManifest("ALPHA", manifest);
        PutObject("BRAVO_upload.zip", "peer archive");
        PutManifest("BRAVO", manifestAt(quoted(UtcNow() - hours(5))));
        test::SetServerBehaviour("{\"clockOffsetMs\":" + std::to_string(age.count()) + "}");
        PurgeExpiredBundles(FConfig);
        const std::vector<std::string> expected =
            stays ? std::vector<std::string>{AlphaManifest, AlphaUpload, "BRAVO_manifest.json", "BRAVO_upload.zip"}
                  : std::vector<std::string>{"BRAVO_manifest.json", "BRAVO_upload.zip"};
        EXPECT_EQ(test::BucketKeys(), expected);
    }
    test::SetServerBehaviour(R"({"clockOffsetMs":0})");
}

TEST_F(FileSender, ABundleSentDuringAReceiveSurvivesAndArrivesAtTheNextPoll) {
    PairAlphaAndBravo();
    std::string error;
    ASSERT_TRUE(SendFiles(FConfig, {Write("first.bin", test::RandomBytes(400000, 11)).string()}, error)) << error;
    const std::string firstKey = test::ArchiveKeyOf("ALPHA");
    // ALPHA's next bundle, packed beforehand: while BRAVO receives on its own
    // thread, this one only talks to the bucket, with explicit keys.
    const std::string secondKey = "ALPHA_upload-00000000000b.zip";
    TFileList fileList;
    const TTempFileGuard second(BuildBundle({Write("second.txt", "the second bundle").string()}, fileList));
    const std::string secondManifest = BuildManifest(secondKey, Md5Hex(test::ReadFileBytes(second.Path())), fileList);

    test::BeComputer(FSandbox, "BRAVO");
    test::AddServerFault("{\"method\":\"GET\",\"key\":\"" + firstKey +
                         "\",\"ranged\":false,\"action\":\"throttle\",\"bytesPerSecond\":100000}");
    bool received = false;
    std::string receiveError;
    std::thread receiver([&] { received = ReceiveBundles(FConfig, FInbox.string(), receiveError); });
    auto downloadStarted = [&] {
        for (const auto& request : test::ServerRequestLog()) {
            if (request.Method == "GET" && request.Key == firstKey && request.Range.empty()) {
                return true;
            }
        }
        return false;
    };
    while (!downloadStarted()) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    // ALPHA sends again, as SendFiles does: the new archive, the manifest
    // that names it, then the earlier archive goes.
    ASSERT_TRUE(StoragePutFile(FConfig, secondKey, second.Path(), error)) << error;
    ASSERT_TRUE(StoragePutText(FConfig, AlphaManifest, secondManifest, error)) << error;
    (void)StorageDeleteObject(FConfig, firstKey, error);
    receiver.join();

    EXPECT_TRUE(received) << receiveError;
    EXPECT_EQ(test::FilesBelow(FInbox), (std::vector<std::string>{"first.bin"}));
    EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{AlphaManifest, secondKey, Devices}))
        << "the second bundle stays for the next poll";
    ASSERT_TRUE(ReceiveBundles(FConfig, FInbox.string(), error)) << error;
    EXPECT_EQ(test::ReadFileBytes(FInbox / "second.txt"), "the second bundle");
    EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{Devices}));
}

TEST_F(FileSender, AFileThatKeepsChangingWhilePackedIsNeverSentTorn) {
    PairAlphaAndBravo();
    const fs::path log = Write("growing.log", test::RandomBytes(32 << 20, 12));
    std::atomic<bool> done{false};
    std::thread appender([&] {
        const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        while (!done) {
            (void)!::write(fd, "one more line\n", 14);
            std::this_thread::sleep_for(microseconds(500));
        }
        ::close(fd);
    });
    std::string error;
    std::string thrown;
    try {
        (void)SendFiles(FConfig, {log.string()}, error);
    } catch (const std::runtime_error& e) {
        thrown = e.what();
    }
    done = true;
    appender.join();
    EXPECT_NE(thrown.find(log.string()), std::string::npos) << "the send fails naming the file: " << thrown;
    EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{Devices}));
    EXPECT_TRUE(test::TempFilesEndingWith(".kestrowbundle").empty());
}

TEST_F(FileSender, PackingStopsAsSoonAsTheArchivePassesTheLimit) {
    test::BeComputer(FSandbox, "ALPHA");
    for (int i = 0; i < 8; ++i) {
        Write("Videos/clip" + std::to_string(i) + ".bin", test::RandomBytes(8 << 20, 20 + i));
    }
    // The largest archive seen in the temporary folder while the send runs.
    const fs::path temp = UserTempFolder();
    std::atomic<bool> done{false};
    std::atomic<uintmax_t> largest{0};
    std::thread watcher([&] {
        while (!done) {
            std::error_code ec;
            for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
                std::error_code sizeError;
                const uintmax_t size = fs::file_size(it->path(), sizeError);
                if (!sizeError && size > largest) {
                    largest = size;
                }
            }
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    std::string error = "stale";
    const bool sent = SendFiles(FConfig, {(FSandbox.Root() / "src" / "Videos").string()}, error, 1 << 20);
    done = true;
    watcher.join();
    EXPECT_FALSE(sent);
    EXPECT_EQ(error, FillText(TranslateKey("MsgEnvoiTropGrand"), {FormatByteSize(1 << 20)}));
    EXPECT_LT(largest.load(), uintmax_t{16} << 20) << "64 MB of files, a limit of 1 MiB";
    EXPECT_TRUE(test::TempFilesEndingWith(".kestrowbundle").empty());
    EXPECT_TRUE(test::BucketKeys().empty());
}
