#include "support/TransferTestSupport.h"

#include "bundle/Receive.h"
#include "bundle/RefusalNote.h"
#include "bundle/Send.h"
#include "common/FileDigest.h"
#include "common/TempFolder.h"
#include "engine/FileSender.h"
#include "engine/JobContext.h"
#include "engine/TransferEngine.h"
#include "engine/TransferHistory.h"
#include "i18n/Translations.h"
#include "share/Sharing.h"
#include "storage/StorageClient.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

using namespace kestrow;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

using test::AlphaManifest;
using test::AlphaUpload;
using test::Devices;

// An engine whose events are kept, and whose back-off clock the test moves.
class TransferEngine : public test::TTransferFixture {
protected:
    void SetUp() override {
        TTransferFixture::SetUp();
        TEngineOptions options;
        options.Clock = [this] { return FNow; };
        options.MaxBundleSize = FMaxBundleSize;
        FEngine = std::make_unique<TTransferEngine>(
            [this](const TEngineEvent& event) {
                std::lock_guard lock(FMutex);
                FEvents.push_back(event);
                FChanged.notify_all();
            },
            options);
    }
    void TearDown() override {
        FEngine.reset();
        TTransferFixture::TearDown();
    }

    // The first event that the predicate accepts, waiting for it (10 s at most).
    TEngineEvent WaitFor(const std::function<bool(const TEngineEvent&)>& accept) {
        std::unique_lock lock(FMutex);
        size_t seen = 0;
        const auto deadline = steady_clock::now() + seconds(10);
        for (;;) {
            for (; seen < FEvents.size(); ++seen) {
                if (accept(FEvents[seen])) {
                    return FEvents[seen];
                }
            }
            if (FChanged.wait_until(lock, deadline) == std::cv_status::timeout) {
                ADD_FAILURE() << "no such event within 10 s";
                return TEngineEvent();
            }
        }
    }

    TJobReport Finished(uint64_t job) {
        return WaitFor(
                   [job](const TEngineEvent& e) { return e.JobId == job && e.Type == TEngineEvent::TType::etFinished; })
            .Report;
    }

    TJobReport Receive() { return Finished(FEngine->QueueReceive(FConfig, FInbox.string())); }

    bool ArchiveWasFetched() {
        for (const auto& request : test::ServerRequestLog()) {
            if (request.Method == "GET" && request.Key == AlphaUpload) {
                return true;
            }
        }
        return false;
    }

    int64_t FMaxBundleSize = MaxBundleSize;
    steady_clock::time_point FNow = steady_clock::now();
    std::mutex FMutex;
    std::condition_variable FChanged;
    std::vector<TEngineEvent> FEvents;
    std::unique_ptr<TTransferEngine> FEngine;
};

bool IsProgress(const TEngineEvent& e, uint64_t job, TJobPhase phase) {
    return e.JobId == job && e.Type == TEngineEvent::TType::etProgress && e.Progress.Phase == phase &&
           e.Progress.BytesDone > 0;
}

} // namespace

TEST_F(TransferEngine, JobsRunOneAtATimeInTheOrderAskedAndPollsAreNotQueuedTwice) {
    PairAlphaAndBravo();
    test::AddServerFault("{\"method\":\"PUT\",\"key\":\"" + AlphaUpload + "\",\"action\":\"hold\",\"ms\":300}");
    const uint64_t first = FEngine->QueueSend(FConfig, {Write("one.txt", "1").string()});
    const uint64_t poll = FEngine->QueueReceive(FConfig, FInbox.string());
    EXPECT_EQ(FEngine->QueueReceive(FConfig, FInbox.string()), 0u) << "one poll waits already";
    const uint64_t second = FEngine->QueueSend(FConfig, {Write("two.txt", "2").string()});
    EXPECT_NE(FEngine->QueueReceive(FConfig, (FInbox / "elsewhere").string()), 0u);
    FEngine->WaitUntilIdle();

    std::lock_guard lock(FMutex);
    std::vector<uint64_t> started;
    uint64_t running = 0;
    size_t mostSendsWaiting = 0;
    for (const TEngineEvent& e : FEvents) {
        mostSendsWaiting = std::max(mostSendsWaiting, e.SendsWaiting);
        if (e.Type == TEngineEvent::TType::etStarted) {
            EXPECT_EQ(running, 0u) << "job " << e.JobId << " started while " << running << " ran";
            running = e.JobId;
            started.push_back(e.JobId);
        } else if (e.Type == TEngineEvent::TType::etFinished) {
            EXPECT_EQ(running, e.JobId);
            EXPECT_EQ(e.Report.Outcome, e.Kind == TJobKind::jkSend ? TJobOutcome::joDone : TJobOutcome::joNothingToDo)
                << e.Report.ErrorText;
            running = 0;
        }
    }
    ASSERT_GE(started.size(), 3u);
    EXPECT_EQ((std::vector<uint64_t>{started[0], started[1], started[2]}),
              (std::vector<uint64_t>{first, poll, second}));
    EXPECT_GE(mostSendsWaiting, 1u) << "the user sees that a send waits";
}

TEST_F(TransferEngine, ASendReportsItsPhasesAndEnds) {
    PairAlphaAndBravo();
    const uint64_t job = FEngine->QueueSend(FConfig, {Write("a.bin", test::RandomBytes(3 << 20, 1)).string()});
    EXPECT_EQ(Finished(job).Outcome, TJobOutcome::joDone);
    const TEngineEvent packing =
        WaitFor([&](const TEngineEvent& e) { return IsProgress(e, job, TJobPhase::jpPacking); });
    EXPECT_EQ(packing.Progress.BytesTotal, 3 << 20);
    EXPECT_EQ(packing.Progress.FilesTotal, 1);
    const TEngineEvent uploading =
        WaitFor([&](const TEngineEvent& e) { return IsProgress(e, job, TJobPhase::jpUploading); });
    EXPECT_GT(uploading.Progress.BytesTotal, 3 << 20);
}

// A window waits for idle and then looks at what it was told: the end of the
// last job must be among it, so the engine is not idle before it is told.
TEST_F(TransferEngine, IsNotIdleUntilTheEndOfItsLastJobIsTold) {
    PairAlphaAndBravo();
    TTransferEngine* engine = nullptr;
    std::vector<bool> idleWhileTold;
    TTransferEngine told(
        [&](const TEngineEvent& event) {
            if (event.Type == TEngineEvent::TType::etFinished) {
                idleWhileTold.push_back(engine->IsIdle());
            }
        },
        TEngineOptions());
    engine = &told;
    told.QueueSend(FConfig, {Write("a.txt", "a").string()});
    told.WaitUntilIdle();
    told.QueueReceive(FConfig, FInbox.string());
    told.WaitUntilIdle();
    EXPECT_EQ(idleWhileTold, (std::vector<bool>{false, false}));
    EXPECT_TRUE(told.IsIdle());
}

TEST_F(TransferEngine, ACancelledSendLeavesNoObjectAndNoTemporaryFile) {
    PairAlphaAndBravo();
    // The server sits on the archive's upload until the client gives up.
    test::AddServerFault("{\"method\":\"PUT\",\"keyPrefix\":\"ALPHA_upload\",\"action\":\"hold\",\"ms\":60000}");
    const uint64_t job = FEngine->QueueSend(FConfig, {Write("video.bin", test::RandomBytes(8 << 20, 2)).string()});
    WaitFor([&](const TEngineEvent& e) { return IsProgress(e, job, TJobPhase::jpUploading); });
    const auto asked = steady_clock::now();
    EXPECT_TRUE(FEngine->Cancel(job));
    EXPECT_EQ(Finished(job).Outcome, TJobOutcome::joCancelled);
    EXPECT_LT(steady_clock::now() - asked, seconds(3));
    EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{Devices}));
    EXPECT_TRUE(test::TempFilesEndingWith(".kestrowbundle").empty());

    // Cancelled while packing too.
    test::ClearServerFaults();
    std::vector<std::string> many;
    for (int i = 0; i < 40; ++i) {
        many.push_back(Write("many/f" + std::to_string(i), test::RandomBytes(1 << 20, 100 + i)).string());
    }
    const uint64_t packing = FEngine->QueueSend(FConfig, many);
    WaitFor([&](const TEngineEvent& e) { return IsProgress(e, packing, TJobPhase::jpPacking); });
    FEngine->CancelRunning();
    EXPECT_EQ(Finished(packing).Outcome, TJobOutcome::joCancelled);
    EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{Devices}));
    EXPECT_TRUE(test::TempFilesEndingWith(".kestrowbundle").empty());
}

TEST_F(TransferEngine, ACancelledReceiveKeepsTheBundleAndLeavesTheTargetUntouched) {
    PairAlphaAndBravo();
    std::string error;
    ASSERT_TRUE(SendFiles(FConfig, {Write("film.bin", test::RandomBytes(1 << 20, 3)).string()}, error)) << error;
    const std::string archiveKey = test::ArchiveKeyOf("ALPHA");
    test::BeComputer(FSandbox, "BRAVO");
    test::AddServerFault("{\"method\":\"GET\",\"key\":\"" + archiveKey +
                         "\",\"ranged\":false,\"action\":\"throttle\",\"bytesPerSecond\":100000}");
    const uint64_t job = FEngine->QueueReceive(FConfig, FInbox.string());
    const TEngineEvent downloading =
        WaitFor([&](const TEngineEvent& e) { return IsProgress(e, job, TJobPhase::jpDownloading); });
    EXPECT_EQ(downloading.Progress.BytesTotal, static_cast<int64_t>(ObjectBytes(archiveKey).size()));
    EXPECT_TRUE(FEngine->Cancel(job));
    EXPECT_EQ(Finished(job).Outcome, TJobOutcome::joCancelled);
    EXPECT_FALSE(fs::exists(FInbox));
    // Only the download, kept to be taken up where it stopped.
    const std::string download = IncomingArchiveName(Md5Hex(ObjectBytes(archiveKey)));
    for (const std::string& file : test::FilesBelow(UserTempFolder())) {
        EXPECT_EQ(file, download);
    }
    EXPECT_EQ(test::BucketShape(), (std::vector<std::string>{AlphaManifest, test::AlphaArchive, Devices}));

    // Cancelled while unpacking: nothing of it reaches the target either.
    test::ClearServerFaults();
    test::WriteFileBytes(FInbox / "film.bin", "the copy already there");
    TJobContext context(
        [&](const TJobProgress& progress) {
            if (progress.Phase == TJobPhase::jpUnpacking && progress.BytesDone > 0) {
                context.Cancel();
            }
        },
        milliseconds(0));
    const TReceiveResult result = ReceiveBundle(FConfig, FInbox.string(), context);
    EXPECT_EQ(result.Outcome, TJobOutcome::joCancelled);
    EXPECT_EQ(test::FilesBelow(FInbox), (std::vector<std::string>{"film.bin"}));
    EXPECT_EQ(test::ReadFileBytes(FInbox / "film.bin"), "the copy already there");
    EXPECT_EQ(test::BucketShape(), (std::vector<std::string>{AlphaManifest, test::AlphaArchive, Devices}));
}

struct TRefusalCase {
    const char* Name;
    std::string Entries;                       // the archive, for zip_tool.py
    std::map<std::string, std::string> Before; // the target's files before; a name ending in "/" is a folder
    const char* ReasonKey;                     // the refusal's text, up to its first value
};

TEST_F(TransferEngine, ABundleRefusedByThePlanWritesNothingStaysAndIsTriedAgainWithBackOff) {
    const std::vector<TRefusalCase> cases{
        {"more than the free space",
         "{\"entries\":[{\"name\":\"a.txt\",\"data\":\"a\"},{\"name\":\"huge.img\",\"data\":\"h\"}],"
         "\"declared\":{\"huge.img\":1125899906842624}}",
         {},
         "MsgRefusPlace"},
        {"declared sizes whose sum wraps around to nothing",
         "{\"entries\":[{\"name\":\"a.img\",\"data\":\"a\"},{\"name\":\"b.img\",\"data\":\"b\"}],"
         "\"declared\":{\"a.img\":9223372036854775808,\"b.img\":9223372036854775808}}",
         {},
         "MsgRefusPlace"},
        {"entries sharing their bytes",
         "{\"entries\":[{\"name\":\"keep.txt\",\"data\":\"replacement\"},{\"name\":\"bomb00\",\"zeros\":20971520}],"
         "\"aliases\":{\"bomb01\":\"bomb00\",\"bomb02\":\"bomb00\",\"bomb03\":\"bomb00\",\"bomb04\":\"bomb00\","
         "\"bomb05\":\"bomb00\",\"bomb06\":\"bomb00\",\"bomb07\":\"bomb00\",\"bomb08\":\"bomb00\",\"bomb09\":"
         "\"bomb00\"}}",
         {{"keep.txt", "original"}},
         "MsgRefusChevauchement"},
        {"a file where a folder stands",
         "[{\"name\":\"report.txt\",\"data\":\"new report\"},{\"name\":\"photos\",\"data\":\"a file\"}]",
         {{"report.txt", "old report"}, {"photos/", ""}},
         "MsgRefusCollision"},
        {"a folder where a file stands",
         "[{\"name\":\"notes/a.txt\",\"data\":\"a\"}]",
         {{"notes", "a file"}},
         "MsgRefusCollision"},
        {"a file and a folder of one name",
         "[{\"name\":\"x\",\"data\":\"1\"},{\"name\":\"x/y\",\"data\":\"2\"}]",
         {},
         "MsgRefusCollision"},
        {"a method other than Deflate or stored",
         "[{\"name\":\"a.txt\",\"data\":\"aaaa\",\"method\":12}]",
         {},
         "MsgRefusMethode"},
        {"the name of a receive's own part files",
         "[{\"name\":\"d/.kestrow-1.part\",\"data\":\"p\"}]",
         {},
         "MsgRefusNomReserve"},
    };
    PairAlphaAndBravo();
    test::BeComputer(FSandbox, "BRAVO");
    int manifests = 0;
    for (const TRefusalCase& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(FInbox);
        for (const auto& [name, bytes] : c.Before) {
            if (name.back() == '/') {
                fs::create_directories(FInbox / name);
            } else {
                test::WriteFileBytes(FInbox / name, bytes);
            }
        }
        const std::vector<std::string> before = test::FilesBelow(FInbox);
        PutAlphaBundle(c.Entries, std::string(), "2026-03-01T09:15:0" + std::to_string(manifests++) + ".000Z");
        test::ClearServerRequestLog();

        const TJobReport first = Receive();
        EXPECT_EQ(first.Outcome, TJobOutcome::joRefused);
        const std::string reason = TranslateKey(c.ReasonKey);
        EXPECT_EQ(first.ErrorText.substr(0, reason.find('%')), reason.substr(0, reason.find('%'))) << first.ErrorText;
        EXPECT_FALSE(first.AlreadyReported);
        EXPECT_EQ(test::FilesBelow(FInbox), before);
        for (const auto& [name, bytes] : c.Before) {
            if (name.back() != '/') {
                EXPECT_EQ(test::ReadFileBytes(FInbox / name), bytes);
            }
        }
        // The bundle stays, and its sender finds why beside it.
        EXPECT_EQ(test::BucketKeys(),
                  (std::vector<std::string>{AlphaManifest, RefusalNoteKey("ALPHA"), AlphaUpload, Devices}));
        // Nothing but the download, kept while the bundle stays the same.
        for (const std::string& file : test::FilesBelow(UserTempFolder())) {
            EXPECT_EQ(file, IncomingArchiveName(Md5Hex(ObjectBytes(AlphaUpload))));
        }

        // Not fetched again before its delay...
        test::ClearServerRequestLog();
        FNow += seconds(29);
        EXPECT_EQ(Receive().Outcome, TJobOutcome::joNothingToDo);
        EXPECT_FALSE(ArchiveWasFetched());
        // ...then fetched, and refused without telling the user again.
        FNow += seconds(2);
        const TJobReport again = Receive();
        EXPECT_EQ(again.Outcome, TJobOutcome::joRefused);
        EXPECT_TRUE(again.AlreadyReported);
        EXPECT_TRUE(ArchiveWasFetched());
        // The next delay is longer.
        test::ClearServerRequestLog();
        FNow += seconds(60);
        EXPECT_EQ(Receive().Outcome, TJobOutcome::joNothingToDo);
        EXPECT_FALSE(ArchiveWasFetched());
    }

    // A new manifest is tried at once.
    test::ClearServerRequestLog();
    PutAlphaBundle("[{\"name\":\"fine.txt\",\"data\":\"fine\"}]", std::string(), "2026-03-02T00:00:00.000Z");
    fs::remove_all(FInbox);
    EXPECT_EQ(Receive().Outcome, TJobOutcome::joDone);
    EXPECT_EQ(test::ReadFileBytes(FInbox / "fine.txt"), "fine");
}

TEST(TransferRetryDelay, GrowsFromHalfAMinuteToHalfAnHour) {
    EXPECT_EQ(RetryDelayAfter(1), seconds(30));
    EXPECT_EQ(RetryDelayAfter(2), minutes(2));
    EXPECT_EQ(RetryDelayAfter(3), minutes(10));
    EXPECT_EQ(RetryDelayAfter(4), minutes(30));
    EXPECT_EQ(RetryDelayAfter(9), minutes(30));
}

class SmallBundleEngine : public TransferEngine {
protected:
    void SetUp() override {
        FMaxBundleSize = 64 << 10;
        TransferEngine::SetUp();
    }
};

TEST_F(SmallBundleEngine, AnArchiveOverTheLimitIsRefusedBeforeItsBody) {
    PairAlphaAndBravo();
    test::BeComputer(FSandbox, "BRAVO");
    // Stored noise: an archive of 2 MiB against a limit of 64 KiB (and its margin).
    const fs::path archive = FSandbox.Root() / "large.zip";
    test::WriteFileBytes(FSandbox.Root() / "noise.bin", test::RandomBytes(2 << 20, 4));
    std::string output;
    ASSERT_EQ(test::RunCommand("cd " + test::ShellQuote(FSandbox.Root().string()) + " && zip -q -0 large.zip noise.bin",
                               output),
              0);
    std::string error;
    ASSERT_TRUE(StoragePutFile(FConfig, AlphaUpload, archive, error)) << error;
    PutManifest("ALPHA", "{\"ObjectKey\":\"" + AlphaUpload + "\",\"Md5\":\"" + Md5Hex(test::ReadFileBytes(archive)) +
                             "\",\"UploadedAt\":\"2026-03-01T09:15:02.123Z\",\"Files\":[]}");

    const TJobReport report = Receive();
    EXPECT_EQ(report.Outcome, TJobOutcome::joFailed);
    EXPECT_NE(report.ErrorText.find(AlphaUpload), std::string::npos) << report.ErrorText;
    EXPECT_FALSE(fs::exists(FInbox));
    EXPECT_TRUE(test::FilesBelow(UserTempFolder()).empty());
    EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{AlphaManifest, AlphaUpload, Devices}));
}

TEST_F(TransferEngine, AFailureOfTheBucketIsReportedOnceAcrossPolls) {
    PairAlphaAndBravo();
    std::string error;
    ASSERT_TRUE(SendFiles(FConfig, {Write("a.txt", "a").string()}, error)) << error;
    test::BeComputer(FSandbox, "BRAVO");
    test::AddServerFault("{\"method\":\"GET\",\"key\":\"" + test::ArchiveKeyOf("ALPHA") +
                         "\",\"action\":\"status\",\"status\":403,\"times\":3}");
    const TJobReport first = Receive();
    EXPECT_EQ(first.Outcome, TJobOutcome::joFailed);
    EXPECT_EQ(first.ErrorText, "HTTP 403: Forbidden. Fault injected by the test (InjectedFault)");
    EXPECT_FALSE(first.AlreadyReported);
    EXPECT_TRUE(Receive().AlreadyReported);
    EXPECT_TRUE(Receive().AlreadyReported);
    EXPECT_EQ(Receive().Outcome, TJobOutcome::joDone);
    EXPECT_EQ(test::ReadFileBytes(FInbox / "a.txt"), "a");
}

// A disk without room on the receiving side is this computer's fault, not
// the bundle's: said as such, with what the bundle needs, and told and kept
// in the history once while it lasts, though the free space it names moves.
TEST_F(TransferEngine, AFullDiskIsToldAsThisComputersAndRecordedOnce) {
    const fs::path small = FSandbox.Root() / "small";
    test::TSmallDisk disk(small, "200m");
    if (!disk.Mounted()) {
        GTEST_SKIP() << "mounting a tmpfs needs the super-user";
    }
    PairAlphaAndBravo();
    std::string error;
    ASSERT_TRUE(SendFiles(FConfig, {Write("zeros.bin", std::string(50 << 20, '\0')).string()}, error)) << error;
    test::BeComputer(FSandbox, "BRAVO");
    const std::string inbox = (small / "inbox").string();
    std::string output;
    ASSERT_EQ(test::RunCommand("fallocate -l 100m " + test::ShellQuote((small / "filler").string()), output), 0);
    const TJobReport first = Finished(FEngine->QueueReceive(FConfig, inbox));
    EXPECT_EQ(first.Outcome, TJobOutcome::joFailed);
    EXPECT_EQ(first.ErrorText.rfind(
                  "The bundle from ALPHA (zeros.bin) waits in the bucket. This computer's disk is full: the "
                  "bundle needs 52.4 MB, plus 64 MiB kept free; ",
                  0),
              0u)
        << first.ErrorText;
    EXPECT_NE(first.ErrorText.find(inbox), std::string::npos) << first.ErrorText;
    EXPECT_EQ(first.ErrorText.find("refused"), std::string::npos) << first.ErrorText;
    EXPECT_FALSE(first.AlreadyReported);
    // Less room still: other words, the same fault.
    ASSERT_EQ(test::RunCommand("fallocate -l 10m " + test::ShellQuote((small / "more").string()), output), 0);
    const TJobReport second = Finished(FEngine->QueueReceive(FConfig, inbox));
    EXPECT_EQ(second.Outcome, TJobOutcome::joFailed);
    EXPECT_NE(second.ErrorText, first.ErrorText);
    EXPECT_TRUE(second.AlreadyReported);
    const std::vector<TTransferRecord> history = ReadTransferHistory();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].Outcome, TJobOutcome::joFailed);
    EXPECT_EQ(history[0].ErrorText, first.ErrorText);

    fs::remove(small / "filler");
    EXPECT_EQ(Finished(FEngine->QueueReceive(FConfig, inbox)).Outcome, TJobOutcome::joDone);
}

// A full disk met by bundles that come one after the other from two
// computers (the archives fetched in parts, as a large bundle is): told
// once while it lasts, whichever bundle is first in line, and its words name
// that bundle's sender and files; no refusal is left for either sender.
TEST_F(TransferEngine, AFullDiskIsToldOnceWhileItLastsNamingTheBundleThatWaits) {
    const fs::path small = FSandbox.Root() / "small";
    test::TSmallDisk disk(small, "80m");
    if (!disk.Mounted()) {
        GTEST_SKIP() << "mounting a tmpfs needs the super-user";
    }
    PairAlphaAndBravo();
    Register("CHARLIE");
    std::string error;
    TJobContext context;
    ASSERT_EQ(SendBundle(FConfig, {Write("charlie.bin", test::RandomBytes(3 << 20, 7)).string()}, context, error,
                         MaxBundleSize, nullptr, TSendTarget{"BRAVO", false}),
              TJobOutcome::joDone)
        << error;
    test::BeComputer(FSandbox, "BRAVO");
    const std::string inbox = (small / "inbox").string();
    std::string output;
    ASSERT_EQ(test::RunCommand("fallocate -l 20m " + test::ShellQuote((small / "filler").string()), output), 0);
    const TJobReport first = Finished(FEngine->QueueReceive(FConfig, inbox));
    EXPECT_EQ(first.Outcome, TJobOutcome::joFailed);
    EXPECT_EQ(
        first.ErrorText.rfind("The bundle from CHARLIE (charlie.bin) waits in the bucket. This computer's disk is "
                              "full: the bundle needs 3.1 MB, plus 64 MiB kept free; ",
                              0),
        0u)
        << first.ErrorText;
    EXPECT_FALSE(first.AlreadyReported);

    // ALPHA's bundle, larger, comes first in line now: the same fault, not
    // told again, though its words differ.
    test::BeComputer(FSandbox, "ALPHA");
    ASSERT_TRUE(SendFiles(FConfig, {Write("alpha.bin", test::RandomBytes(4 << 20, 8)).string()}, error)) << error;
    test::BeComputer(FSandbox, "BRAVO");
    const TJobReport second = Finished(FEngine->QueueReceive(FConfig, inbox));
    EXPECT_EQ(second.Outcome, TJobOutcome::joFailed);
    EXPECT_EQ(second.ErrorText.rfind("The bundle from ALPHA (alpha.bin) waits in the bucket. ", 0), 0u)
        << second.ErrorText;
    EXPECT_TRUE(second.AlreadyReported);
    EXPECT_EQ(ReadTransferHistory().size(), 1u);
    const std::vector<std::string> shape = test::BucketShape();
    EXPECT_TRUE(std::none_of(shape.begin(), shape.end(), [](const std::string& key) {
        return key.find("refusal") != std::string::npos;
    })) << "a full disk is no refusal";

    fs::remove(small / "filler");
    EXPECT_EQ(Finished(FEngine->QueueReceive(FConfig, inbox)).Outcome, TJobOutcome::joDone);
}

TEST_F(TransferEngine, AFileChangedOnceWhilePackedIsPackedAgainWhole) {
    PairAlphaAndBravo();
    const fs::path log = Write("app.log", test::RandomBytes(3 << 20, 5));
    const std::string tail = "a line written while the file was being packed\n";
    bool appended = false;
    TJobContext context(
        [&](const TJobProgress& progress) {
            // Once, after the first piece of the file was read.
            if (!appended && progress.Phase == TJobPhase::jpPacking && progress.BytesDone > 0) {
                appended = true;
                test::WriteFileBytes(log, test::ReadFileBytes(log) + tail);
            }
        },
        milliseconds(0));
    std::string error;
    ASSERT_EQ(SendBundle(FConfig, {log.string()}, context, error), TJobOutcome::joDone) << error;
    EXPECT_TRUE(appended);
    std::string manifest;
    ASSERT_TRUE(StorageGetText(FConfig, AlphaManifest, manifest));
    const auto size = static_cast<int64_t>(fs::file_size(log));
    EXPECT_NE(manifest.find("\"Size\":" + std::to_string(size)), std::string::npos) << manifest;

    test::BeComputer(FSandbox, "BRAVO");
    EXPECT_EQ(Receive().Outcome, TJobOutcome::joDone);
    EXPECT_EQ(test::ReadFileBytes(FInbox / "app.log"), test::ReadFileBytes(log));
}

// A registry or a manifest that cannot be read is a failure, told once: never
// "nothing waits" while a bundle may be waiting.
TEST_F(TransferEngine, ABucketThatCannotBeReadIsAFailureNotNothingToDo) {
    PairAlphaAndBravo();
    std::string error;
    ASSERT_TRUE(SendFiles(FConfig, {Write("a.txt", "a").string()}, error)) << error;
    test::BeComputer(FSandbox, "BRAVO");
    for (const char* key : {"devices.json", "ALPHA_manifest.json"}) {
        SCOPED_TRACE(key);
        test::AddServerFault(std::string("{\"method\":\"GET\",\"key\":\"") + key +
                             "\",\"action\":\"status\",\"status\":503,\"retryAfter\":\"0\",\"times\":-1}");
        const TJobReport report = Receive();
        EXPECT_EQ(report.Outcome, TJobOutcome::joFailed);
        EXPECT_EQ(report.ErrorText, "HTTP 503: Service Unavailable. Fault injected by the test (InjectedFault)");
        EXPECT_FALSE(report.NothingWaits);
        test::ClearServerFaults();
    }
    EXPECT_EQ(Receive().Outcome, TJobOutcome::joDone);
    EXPECT_EQ(test::ReadFileBytes(FInbox / "a.txt"), "a");
}

// The sender replaced its bundle between the receiver's read of the manifest
// and its fetch of the archive, which is gone: the receiver reads the
// manifest again and receives the new bundle in the same poll.
TEST_F(TransferEngine, ABundleReplacedWhileItIsFetchedIsRiddenOut) {
    PairAlphaAndBravo();
    std::string error;
    ASSERT_TRUE(test::SendFilesReplacing(FConfig, {Write("first.txt", "1").string()}, error)) << error;
    const std::string firstKey = test::ArchiveKeyOf("ALPHA");
    ASSERT_TRUE(test::SendFilesReplacing(FConfig, {Write("second.txt", "2").string()}, error)) << error;
    const std::string secondManifest = ObjectBytes(AlphaManifest);
    // As the first manifest was when BRAVO read it: its archive has gone since.
    test::BeComputer(FSandbox, "BRAVO");
    std::string firstManifest = secondManifest;
    firstManifest.replace(firstManifest.find(test::ArchiveKeyOf("ALPHA")), firstKey.size(), firstKey);
    PutManifest("ALPHA", firstManifest);
    // The new manifest lands as BRAVO reads the archive the old one named.
    test::AddServerFault("{\"method\":\"GET\",\"key\":\"" + firstKey + "\",\"action\":\"hold\",\"ms\":300}");
    std::thread sender([&] {
        const auto deadline = steady_clock::now() + seconds(10);
        while (steady_clock::now() < deadline) {
            const auto log = test::ServerRequestLog();
            if (std::any_of(log.begin(), log.end(), [&](const auto& r) { return r.Key == firstKey; })) {
                break;
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
        PutManifest("ALPHA", secondManifest);
    });
    const TJobReport report = Receive();
    sender.join();
    EXPECT_EQ(report.Outcome, TJobOutcome::joDone) << report.ErrorText;
    EXPECT_EQ(test::FilesBelow(FInbox), std::vector<std::string>{"second.txt"});
    EXPECT_EQ(test::BucketKeys(), std::vector<std::string>{Devices});
}

// Shares whose links died go with the tend at once, and with the purge once
// an hour: the purge runs every five minutes, the sweep lists the bucket.
TEST_F(TransferEngine, TheTendAndTheHourlyPurgeSweepExpiredShares) {
    const auto share = [&](const std::string& name) {
        TShareRequest request;
        request.Paths = {Write(name, name).string()};
        request.Lifetime = hours(1);
        TShare made;
        std::string error;
        EXPECT_TRUE(ShareFiles(FConfig, request, made, error)) << error;
    };
    const auto shares = [] {
        std::vector<std::string> keys = test::BucketKeys();
        std::erase_if(keys, [](const std::string& key) { return key.rfind("share/", 0) != 0; });
        return keys.size();
    };
    // Two hours on by the server's clock: every share of an hour has expired.
    test::SetServerBehaviour("{\"clockOffsetMs\":7200000}");
    share("a.txt");
    (void)Finished(FEngine->QueueTend(FConfig));
    EXPECT_EQ(shares(), 0u);

    share("b.txt");
    (void)Finished(FEngine->QueuePurge(FConfig));
    EXPECT_EQ(shares(), 1u) << "within the hour of the last sweep";
    FNow += hours(1);
    (void)Finished(FEngine->QueuePurge(FConfig));
    EXPECT_EQ(shares(), 0u);
    test::ClearServerBehaviour();
}
