#include "support/TransferTestSupport.h"

#include "bundle/ArchiveUpload.h"
#include "bundle/Receive.h"
#include "common/FileDigest.h"
#include "common/ScopeGuard.h"
#include "common/TempFolder.h"
#include "engine/FileSender.h"
#include "engine/TransferEngine.h"
#include "storage/BucketListing.h"
#include "storage/MultipartUpload.h"
#include "storage/S3Request.h"
#include "storage/StorageClient.h"

#include <condition_variable>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace kestrow;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

using test::AlphaManifest;
using test::Devices;
constexpr int64_t PartSize = 8 << 20;

int PartNumber(const test::TServerRequest& request) {
    return std::stoi(request.Query.substr(request.Query.find("partNumber=") + 11));
}

// Sends big enough to take several parts; BRAVO receives. Each test runs
// against s3rver and against the RADOS Gateway.
class LargeTransfer : public test::TOnEachServer, public test::TTransferFixture {
protected:
    // ALPHA's files: a video of incompressible bytes (three parts of the
    // archive) and a note.
    std::vector<std::string> Files(unsigned seed) {
        FVideo = test::RandomBytes(20 << 20, seed);
        return {Write("video.bin", FVideo).string(), Write("note.txt", "a small note").string()};
    }

    std::string ManifestMd5() {
        std::string manifest;
        EXPECT_TRUE(StorageGetText(FConfig, AlphaManifest, manifest));
        return ReadManifest(manifest).Md5.value_or("");
    }

    void ReceiveAsBravoAndCompare() {
        test::BeComputer(FSandbox, "BRAVO");
        std::string error;
        ASSERT_TRUE(ReceiveBundles(FConfig, FInbox.string(), error)) << error;
        EXPECT_TRUE(test::ReadFileBytes(FInbox / "video.bin") == FVideo);
        EXPECT_EQ(test::ReadFileBytes(FInbox / "note.txt"), "a small note");
        EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{Devices}));
        EXPECT_TRUE(test::FilesBelow(UserTempFolder()).empty());
        test::BeComputer(FSandbox, "ALPHA");
        fs::remove_all(FInbox);
    }

    std::string FVideo;
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Servers, LargeTransfer, test::EachServer, test::ServerName);

// Enough parts at once that the link never waits for an answer: a round
// trip's worth of bytes beyond the part that waits, and one to spare; three
// at least (loopback, an unknown link), ten at most.
TEST(PartsInFlight, FollowTheRoundTripAndTheRate) {
    struct TCase {
        int64_t RoundTripMs;
        int64_t MbitPerSecond;
        int Parts;
    };
    const TCase cases[] = {
        {0, 0, 3},        // nothing seen yet
        {0, 1000, 3},     // loopback
        {60, 50, 3},      // a home line: 375 KB in flight
        {150, 450, 4},    // far away, fast: 8.4 MB in flight
        {150, 1000, 5},   // 18.75 MB in flight
        {300, 10000, 10}, // more than ten would carry: ten
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(PartsInFlight(milliseconds(c.RoundTripMs), c.MbitPerSecond * 1000000 / 8, PartSize), c.Parts)
            << c.RoundTripMs << " ms, " << c.MbitPerSecond << " Mbit/s";
    }
}

TEST_P(LargeTransfer, ABundleOfSeveralPartsFollowsThePartRulesAndReadsAsOneArchive) {
    PairAlphaAndBravo();
    std::string error;
    ASSERT_TRUE(test::SendFilesReplacing(FConfig, Files(1), error)) << error;

    std::map<int, int64_t> parts;
    int creations = 0;
    for (const auto& request : test::ServerRequestLog()) {
        if (test::IsPartUpload(request)) {
            parts[PartNumber(request)] = request.Length;
        }
        creations += request.Method == "POST" && request.Query.find("uploads") != std::string::npos;
    }
    const std::string archive = ObjectBytes(test::ArchiveKeyOf("ALPHA"));
    ASSERT_EQ(creations, 1);
    ASSERT_EQ(parts.size(), static_cast<size_t>((archive.size() + PartSize - 1) / PartSize));
    ASSERT_GE(parts.size(), 3u);
    for (const auto& [number, length] : parts) {
        if (number < static_cast<int>(parts.size())) {
            EXPECT_EQ(length, PartSize) << "part " << number;
        } else {
            EXPECT_EQ(length, static_cast<int64_t>(archive.size()) - PartSize * (number - 1)) << "the last part";
        }
    }
    EXPECT_TRUE(test::UnfinishedUploads().empty());
    EXPECT_EQ(ManifestMd5(), Md5Hex(archive));
    const fs::path copy = FSandbox.Root() / "assembled.zip";
    test::WriteFileBytes(copy, archive);
    const auto entries = test::ReadArchiveWithPython(copy);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Md5, Md5Hex(FVideo));
    std::string output;
    EXPECT_EQ(test::RunCommand("unzip -tqq " + test::ShellQuote(copy.string()) + " 2>&1", output), 0) << output;
    ReceiveAsBravoAndCompare();

    // A bundle that fits in one part goes as one PUT.
    test::ClearServerRequestLog();
    ASSERT_TRUE(test::SendFilesReplacing(FConfig, {Write("small.txt", "small").string()}, error)) << error;
    int puts = 0;
    for (const auto& request : test::ServerRequestLog()) {
        EXPECT_FALSE(test::IsPartUpload(request) || request.Method == "POST") << request.Method << " " << request.Query;
        puts += request.Method == "PUT" && request.Key == test::ArchiveKeyOf("ALPHA");
    }
    EXPECT_EQ(puts, 1);
}

// The archive goes as UNSIGNED-PAYLOAD, over plain HTTP too, in parts and
// whole: its receiver checks it against the MD5 in the manifest, whose
// request is signed with its body. Both servers take it, and the files arrive.
TEST_P(LargeTransfer, TheArchiveGoesUnsignedAndTheManifestIsSignedWithItsBody) {
    PairAlphaAndBravo();
    for (const bool parts : {true, false}) {
        SCOPED_TRACE(parts ? "in parts" : "whole");
        test::ClearServerRequestLog();
        std::vector<std::string> files = Files(parts ? 2 : 3);
        if (!parts) {
            FVideo = test::RandomBytes(64 << 10, 4);
            files = {Write("video.bin", FVideo).string(), Write("note.txt", "a small note").string()};
        }
        std::string error;
        ASSERT_TRUE(test::SendFilesReplacing(FConfig, files, error)) << error;
        const std::string archiveKey = test::ArchiveKeyOf("ALPHA");
        std::string manifest;
        ASSERT_TRUE(StorageGetText(FConfig, AlphaManifest, manifest));
        int archiveBodies = 0;
        int manifests = 0;
        for (const auto& request : test::ServerRequestLog()) {
            if (request.Method == "PUT" && request.Key == archiveKey) {
                ++archiveBodies;
                EXPECT_EQ(request.PayloadHash, "UNSIGNED-PAYLOAD") << request.Query;
            }
            if (request.Method == "PUT" && request.Key == AlphaManifest) {
                ++manifests;
                EXPECT_EQ(request.PayloadHash, Sha256Hex(manifest));
            }
        }
        EXPECT_EQ(archiveBodies, parts ? 3 : 1);
        EXPECT_EQ(manifests, 1);
        ReceiveAsBravoAndCompare();
    }
}

struct TSendFault {
    const char* Name;
    std::string Rule;
    bool Sent;
    std::string Error;
};

TEST_P(LargeTransfer, SendsRideOutPassingFaultsAndStopAtRefusals) {
    const std::vector<TSendFault> cases{
        {"500 on a part", "{\"method\":\"PUT\",\"query\":\"partNumber\",\"action\":\"status\",\"status\":500}", true,
         ""},
        {"503 with Retry-After",
         "{\"method\":\"PUT\",\"query\":\"partNumber\",\"action\":\"status\",\"status\":503,\"retryAfter\":\"1\"}",
         true, ""},
        {"a connection reset in a part",
         "{\"method\":\"PUT\",\"query\":\"partNumber\",\"action\":\"reset-request\",\"afterBytes\":1000000}", true, ""},
        {"the completion's answer lost after it completed",
         "{\"method\":\"POST\",\"query\":\"uploadId\",\"action\":\"reset\",\"afterBytes\":1}", true, ""},
        {"503 with Retry-After as a date",
         "{\"method\":\"PUT\",\"query\":\"partNumber\",\"action\":\"status\",\"status\":503,\"retryAfterIn\":2}", true,
         ""},
        {"429 on the manifest",
         "{\"method\":\"PUT\",\"key\":\"ALPHA_manifest.json\",\"action\":\"status\",\"status\":429}", true, ""},
        {"403 on a part", "{\"method\":\"PUT\",\"query\":\"partNumber\",\"action\":\"status\",\"status\":403}", false,
         "HTTP 403: Forbidden. Fault injected by the test (InjectedFault)"},
        {"500 every time",
         "{\"method\":\"PUT\",\"query\":\"partNumber\",\"action\":\"status\",\"status\":500,\"times\":-1}", false,
         "HTTP 500: Internal Server Error. Fault injected by the test (InjectedFault)"},
    };
    PairAlphaAndBravo();
    unsigned seed = 10;
    for (const TSendFault& c : cases) {
        SCOPED_TRACE(c.Name);
        test::ClearServerFaults();
        test::ClearServerRequestLog();
        test::AddServerFault(c.Rule);
        std::string error;
        EXPECT_EQ(test::SendFilesReplacing(FConfig, Files(seed++), error), c.Sent) << error;
        EXPECT_EQ(error, c.Error);
        EXPECT_TRUE(test::UnfinishedUploads().empty());
        EXPECT_TRUE(test::TempFilesEndingWith(".kestrowbundle").empty());
        const auto log = test::ServerRequestLog();
        if (c.Sent) {
            EXPECT_EQ(ManifestMd5(), Md5Hex(ObjectBytes(test::ArchiveKeyOf("ALPHA"))));
            ReceiveAsBravoAndCompare();
        } else {
            EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{Devices}));
        }
        if (std::string(c.Name) == "403 on a part") {
            // Never tried again: the part it hit was asked once.
            const auto hit = std::find_if(log.begin(), log.end(), test::IsPartUpload);
            ASSERT_NE(hit, log.end());
            EXPECT_EQ(std::count_if(
                          log.begin(), log.end(),
                          [&](const auto& r) { return test::IsPartUpload(r) && PartNumber(r) == PartNumber(*hit); }),
                      1);
        }
        if (std::string(c.Name).rfind("503 with Retry-After", 0) == 0) {
            const auto hit = std::find_if(log.begin(), log.end(), test::IsPartUpload);
            ASSERT_NE(hit, log.end());
            const auto retry = std::find_if(hit + 1, log.end(), [&](const auto& r) { return r.Query == hit->Query; });
            ASSERT_NE(retry, log.end());
            EXPECT_GE(retry->AtMs - hit->AtMs, 950) << "the server asked for a second";
        }
        if (std::string(c.Name) == "500 every time") {
            EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                    [](const auto& r) { return test::IsPartUpload(r) && PartNumber(r) == 1; }),
                      TRetryPolicy().Attempts);
        }
    }
}

TEST_P(LargeTransfer, ACancelledMultipartSendIsAborted) {
    PairAlphaAndBravo();
    test::AddServerFault("{\"method\":\"PUT\",\"query\":\"partNumber\",\"action\":\"hold\",\"ms\":60000,\"times\":-1}");
    std::mutex mutex;
    std::condition_variable changed;
    std::map<uint64_t, TJobOutcome> finished;
    TTransferEngine engine([&](const TEngineEvent& event) {
        if (event.Type == TEngineEvent::TType::etFinished) {
            std::lock_guard lock(mutex);
            finished[event.JobId] = event.Report.Outcome;
            changed.notify_all();
        }
    });
    const uint64_t job = engine.QueueSend(FConfig, Files(3));
    auto partsAsked = [] {
        const auto log = test::ServerRequestLog();
        return std::count_if(log.begin(), log.end(), test::IsPartUpload);
    };
    const auto deadline = steady_clock::now() + seconds(10);
    while (partsAsked() < 2 && steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_GE(partsAsked(), 2);
    EXPECT_TRUE(engine.Cancel(job));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, seconds(10), [&] { return finished.count(job) > 0; }));
    EXPECT_EQ(finished[job], TJobOutcome::joCancelled);
    EXPECT_TRUE(test::UnfinishedUploads().empty()) << "the parts are dropped, not left to be billed";
    EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{Devices}));
    EXPECT_TRUE(test::TempFilesEndingWith(".kestrowbundle").empty());
}

// A send killed once the server holds two of its three parts is taken up by
// the next send of the same files: the parts the server holds are not sent
// again. A file changed since (its size, or only its time) starts the send
// again, and the upload left behind goes.
TEST_P(LargeTransfer, ASendKilledMidUploadIsTakenUpFromThePartsTheServerHolds) {
    struct TCase {
        const char* Name;
        std::function<void()> Meanwhile;
        int PartsSentAgain;
    };
    const std::vector<TCase> cases{
        {"the same files", [] {}, 1},
        {"a file changed", [this] { (void)Write("note.txt", "a longer note than before"); }, 3},
        {"a file touched",
         [this] {
             fs::last_write_time(FSandbox.Root() / "src" / "note.txt",
                                 fs::last_write_time(FSandbox.Root() / "src" / "note.txt") + seconds(5));
         },
         3},
    };
    PairAlphaAndBravo();
    unsigned seed = 40;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        test::ClearServerFaults();
        const std::vector<std::string> files = Files(seed++);
        // The third part is held: the first two land, then the send is killed.
        test::AddServerFault(R"({"method":"PUT","queryMatch":"partNumber=3&","action":"hold","ms":60000,"times":-1})");
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            std::string error;
            ::_exit(test::SendFilesReplacing(FConfig, files, error) ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        std::vector<TListedPart> held;
        const auto whole = [&held] {
            return std::count_if(held.begin(), held.end(), [](const TListedPart& part) {
                return part.Size == static_cast<uint64_t>(PartSize) && part.ETag.size() > 2;
            });
        };
        const auto deadline = steady_clock::now() + seconds(30);
        while (whole() < 2 && steady_clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(50));
            std::vector<TListedUpload> uploads;
            TUtcTime serverNow{};
            std::string error;
            bool gone = false;
            if (StorageListMultipartUploads(FConfig, "ALPHA_upload", uploads, serverNow, error) &&
                uploads.size() == 1) {
                (void)StorageListParts(FConfig, uploads[0].Key, uploads[0].UploadId, held, gone, error);
            }
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_EQ(whole(), 2);
        test::ClearServerFaults();
        test::ClearServerRequestLog();

        c.Meanwhile();
        std::string error;
        ASSERT_TRUE(test::SendFilesReplacing(FConfig, files, error)) << error;
        const auto log = test::ServerRequestLog();
        EXPECT_EQ(std::count_if(log.begin(), log.end(), test::IsPartUpload), c.PartsSentAgain);
        EXPECT_TRUE(test::UnfinishedUploads().empty()) << "nothing of the send cut short stays";
        EXPECT_EQ(ManifestMd5(), Md5Hex(ObjectBytes(test::ArchiveKeyOf("ALPHA"))));
        if (c.PartsSentAgain == 1) {
            ReceiveAsBravoAndCompare();
        } else {
            test::BeComputer(FSandbox, "BRAVO");
            ASSERT_TRUE(ReceiveBundles(FConfig, FInbox.string(), error)) << error;
            EXPECT_TRUE(test::ReadFileBytes(FInbox / "video.bin") == FVideo);
            EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{Devices}));
            test::BeComputer(FSandbox, "ALPHA");
            fs::remove_all(FInbox);
        }
    }
}

// What a send shows as sent is what the server has taken: on a slow link it
// never runs ahead of the bytes the server read off its connections by more
// than what the connections' buffers hold, and it says 100% only once the
// server has every byte of the archive.
TEST_P(LargeTransfer, UploadProgressCountsWhatTheServerHasTaken) {
    PairAlphaAndBravo();
    // Each request body of the archive read at 3 MiB/s, parts side by side.
    test::AddServerFault("{\"method\":\"PUT\",\"keyPrefix\":\"ALPHA_upload\",\"action\":\"throttle-request\","
                         "\"bytesPerSecond\":3145728,\"times\":-1}");
    struct TSeen {
        int64_t Shown = 0;
        int64_t Total = 0;
        int64_t Received = 0;
    };
    std::vector<TSeen> seen;
    TTransferEngine engine([&](const TEngineEvent& event) {
        if (event.Type != TEngineEvent::TType::etProgress || event.Progress.Phase != TJobPhase::jpUploading ||
            event.Progress.BytesDone == 0) {
            return;
        }
        // Asked after the event: the server can only have more by then.
        int64_t received = 0;
        for (const auto& request : test::ServerRequestLog()) {
            if (request.Method == "PUT" && request.Key.rfind("ALPHA_upload", 0) == 0) {
                received += request.Received;
            }
        }
        seen.push_back({event.Progress.BytesDone, event.Progress.BytesTotal, received});
    });
    engine.QueueSend(FConfig, Files(5));
    engine.WaitUntilIdle();
    const auto archiveSize = static_cast<int64_t>(ObjectBytes(test::ArchiveKeyOf("ALPHA")).size());

    ASSERT_GE(seen.size(), 3u);
    // The server's own receive buffers, one part's worth at most.
    const int64_t buffers = PartSize;
    bool whole = false;
    for (const TSeen& s : seen) {
        EXPECT_EQ(s.Total, archiveSize);
        EXPECT_LE(s.Shown, s.Received + buffers) << "shown " << s.Shown << ", received " << s.Received;
        if (s.Shown >= s.Total) {
            whole = true;
            EXPECT_EQ(s.Received, archiveSize) << "100% shown while the server still read the archive";
        }
    }
    EXPECT_TRUE(whole) << "the send ends at 100%";
}

TEST_P(LargeTransfer, ADownloadCutOffIsTakenUpAtTheNextPollWithARange) {
    PairAlphaAndBravo();
    std::string error;
    ASSERT_TRUE(test::SendFilesReplacing(FConfig, Files(4), error)) << error;
    const std::string archiveKey = test::ArchiveKeyOf("ALPHA");
    test::BeComputer(FSandbox, "BRAVO");
    // Every attempt of the first poll is cut off: the first after 1 MB, the
    // three that take it up (ranges from 1 MB on, not the tail's) after
    // 100 kB more each.
    test::AddServerFault("{\"method\":\"GET\",\"key\":\"" + archiveKey +
                         "\",\"ranged\":false,\"action\":\"reset\",\"afterBytes\":1000000}");
    test::AddServerFault(
        "{\"method\":\"GET\",\"key\":\"" + archiveKey +
        "\",\"rangeMatch\":\"^bytes=1[0-9]{6}-\",\"action\":\"reset\",\"afterBytes\":100000,\"times\":3}");
    EXPECT_FALSE(ReceiveBundles(FConfig, FInbox.string(), error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(fs::exists(FInbox / "video.bin"));
    const fs::path kept = UserTempFolder() / IncomingArchiveName(ManifestMd5());
    ASSERT_TRUE(fs::exists(kept));
    const auto keptSize = fs::file_size(kept);
    EXPECT_EQ(keptSize, 1300000u);

    test::ClearServerRequestLog();
    ASSERT_TRUE(ReceiveBundles(FConfig, FInbox.string(), error)) << error;
    EXPECT_TRUE(test::ReadFileBytes(FInbox / "video.bin") == FVideo);
    EXPECT_FALSE(fs::exists(kept));
    const auto log = test::ServerRequestLog();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const auto& r) {
        return r.Method == "GET" && r.Key == archiveKey && r.Range == "bytes=" + std::to_string(keptSize) + "-";
    })) << "taken up where it stopped";

    // A download kept for a bundle that has gone is removed at the next poll.
    test::WriteFileBytes(UserTempFolder() / IncomingArchiveName(std::string(32, 'a')), "a part of an old bundle");
    EXPECT_FALSE(ReceiveBundles(FConfig, FInbox.string(), error));
    EXPECT_TRUE(test::FilesBelow(UserTempFolder()).empty());
}

TEST_P(LargeTransfer, ATamperedBodyIsCaughtByTheDigestAndNothingIsPlaced) {
    PairAlphaAndBravo();
    std::string error;
    ASSERT_TRUE(test::SendFilesReplacing(FConfig, Files(5), error)) << error;
    // The archive in the bucket is swapped for another one of the same files,
    // which unpacks well but is not the one the manifest names.
    const std::string manifestMd5 = ManifestMd5();
    const std::string original = FVideo;
    TFileList fileList;
    const TTempFileGuard other(BuildBundle(Files(6), fileList));
    FVideo = original;
    const std::string archiveKey = test::ArchiveKeyOf("ALPHA");
    ASSERT_TRUE(StoragePutFile(FConfig, archiveKey, other.Path(), error)) << error;
    test::BeComputer(FSandbox, "BRAVO");
    test::WriteFileBytes(FInbox / "note.txt", "the note already here");

    EXPECT_FALSE(ReceiveBundles(FConfig, FInbox.string(), error));
    EXPECT_EQ(error, "MD5 incorrect - fichier non extrait, conserve dans le bucket");
    EXPECT_EQ(test::FilesBelow(FInbox), (std::vector<std::string>{"note.txt"}));
    EXPECT_EQ(test::ReadFileBytes(FInbox / "note.txt"), "the note already here");
    EXPECT_TRUE(test::FilesBelow(UserTempFolder()).empty());
    EXPECT_EQ(ManifestMd5(), manifestMd5);
    EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{AlphaManifest, archiveKey, Devices}));
}

TEST_P(LargeTransfer, AServerWithoutRangesIsReceivedInTheFormerOrder) {
    PairAlphaAndBravo();
    std::string error;
    ASSERT_TRUE(test::SendFilesReplacing(FConfig, Files(7), error)) << error;
    test::AddServerFault(
        "{\"method\":\"GET\",\"keyPrefix\":\"ALPHA_upload\",\"action\":\"ignore-range\",\"times\":-1}");
    ReceiveAsBravoAndCompare();
    // And a bundle small enough to come whole in answer to the tail's request.
    ASSERT_TRUE(test::SendFilesReplacing(FConfig, {Write("small.txt", "small").string()}, error)) << error;
    test::BeComputer(FSandbox, "BRAVO");
    ASSERT_TRUE(ReceiveBundles(FConfig, FInbox.string(), error)) << error;
    EXPECT_EQ(test::ReadFileBytes(FInbox / "small.txt"), "small");
}

// Taking a download up again never loses it or spoils it: a passing 503 in
// the body, a kept download that was complete already, and a failure before
// the body, each end in the bundle received whole.
TEST_P(LargeTransfer, ADownloadIsTakenUpWhateverStoppedIt) {
    PairAlphaAndBravo();
    std::string error;
    // The download that BRAVO keeps for the bundle that ALPHA sent last.
    auto sendAndFindKept = [&](unsigned seed, std::string& key, std::string& bytes) {
        test::BeComputer(FSandbox, "ALPHA");
        EXPECT_TRUE(test::SendFilesReplacing(FConfig, Files(seed), error)) << error;
        key = test::ArchiveKeyOf("ALPHA");
        bytes = ObjectBytes(key);
        test::BeComputer(FSandbox, "BRAVO");
        return UserTempFolder() / IncomingArchiveName(Md5Hex(bytes));
    };
    std::string key;
    std::string bytes;

    // A 503 whose error document must not pass for the archive's bytes.
    (void)sendAndFindKept(8, key, bytes);
    test::AddServerFault("{\"method\":\"GET\",\"key\":\"" + key +
                         "\",\"ranged\":false,\"action\":\"status\",\"status\":503,\"retryAfter\":\"0\"}");
    ReceiveAsBravoAndCompare();

    // A run ended once its download was complete: the download is used as it
    // is, and nothing of the body is fetched again.
    fs::path kept = sendAndFindKept(9, key, bytes);
    test::WriteFileBytes(kept, bytes);
    test::ClearServerRequestLog();
    ReceiveAsBravoAndCompare();
    const auto completeLog = test::ServerRequestLog();
    EXPECT_FALSE(std::any_of(completeLog.begin(), completeLog.end(), [&](const auto& r) {
        return r.Method == "GET" && r.Key == key && r.Range.rfind("bytes=-", 0) != 0 &&
               r.Range != "bytes=" + std::to_string(bytes.size() - (256 << 10)) + "-";
    })) << "only the tail was read";

    // The tail's read fails every time: the part kept so far stays for the next poll.
    kept = sendAndFindKept(10, key, bytes);
    test::WriteFileBytes(kept, bytes.substr(0, 1 << 20));
    test::AddServerFault("{\"method\":\"GET\",\"key\":\"" + key +
                         "\",\"ranged\":true,\"action\":\"status\",\"status\":503,\"retryAfter\":\"0\",\"times\":4}");
    EXPECT_FALSE(ReceiveBundles(FConfig, FInbox.string(), error));
    ASSERT_TRUE(fs::exists(kept));
    EXPECT_EQ(fs::file_size(kept), 1u << 20);
    test::ClearServerRequestLog();
    ReceiveAsBravoAndCompare();
    const auto resumedLog = test::ServerRequestLog();
    EXPECT_TRUE(std::any_of(resumedLog.begin(), resumedLog.end(), [&](const auto& r) {
        return r.Key == key && r.Range == "bytes=" + std::to_string(1 << 20) + "-";
    })) << "taken up where it stopped";
}
