// A bundle's life in the bucket: the commit by the manifest, the receiver's
// guarded clean-up and its journal, the sender's tending, and the placing on
// the receiving computer, each against the faults and races that used to
// lose a bundle, place one twice or leave half of one.
#include "support/TransferTestSupport.h"

#include "bundle/BundleObjects.h"
#include "bundle/Expiry.h"
#include "bundle/Receive.h"
#include "bundle/ReceiveJournal.h"
#include "bundle/SentRecord.h"
#include "bundle/Tending.h"
#include "common/FileDigest.h"
#include "common/ScopeGuard.h"
#include "common/StepHook.h"
#include "common/TempFolder.h"
#include "common/Trash.h"
#include "engine/FileSender.h"
#include "engine/JobContext.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"
#include "storage/MultipartUpload.h"
#include "storage/StorageClient.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

class BundleProtocol : public test::TTransferFixture {
protected:
    // ALPHA sends one file; BRAVO is the receiver.
    std::string Send(const std::string& name, const std::string& bytes) {
        test::BeComputer(FSandbox, "ALPHA");
        std::string error;
        EXPECT_TRUE(test::SendFilesReplacing(FConfig, {Write(name, bytes).string()}, error)) << error;
        return test::ArchiveKeyOf("ALPHA");
    }

    TReceiveResult ReceiveAsBravo() {
        test::BeComputer(FSandbox, "BRAVO");
        TJobContext context;
        return ReceiveBundle(FConfig, FInbox.string(), context);
    }

    // Waits until the server has seen a request that the predicate accepts.
};

} // namespace

// A send commits by its manifest: until the new manifest lands, the earlier
// bundle stays whole, and a send whose commit fails leaves it as it was.
TEST_F(BundleProtocol, AFailedCommitLeavesTheEarlierBundleWholeAndNothingOfItsOwn) {
    PairAlphaAndBravo();
    const std::string first = Send("first.txt", "the first bundle");
    test::AddServerFault(R"({"method":"PUT","key":"ALPHA_manifest.json","action":"status","status":500,"times":-1})");
    std::string error;
    EXPECT_FALSE(test::SendFilesReplacing(FConfig, {Write("second.txt", "the second").string()}, error));
    EXPECT_EQ(error, "HTTP 500: Internal Server Error. Fault injected by the test (InjectedFault)");
    EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{AlphaManifest, first, Devices}))
        << "the new archive goes with the failed send";

    test::ClearServerFaults();
    const TReceiveResult received = ReceiveAsBravo();
    EXPECT_EQ(received.Outcome, TJobOutcome::joDone) << received.ErrorText;
    EXPECT_EQ(test::FilesBelow(FInbox), std::vector<std::string>{"first.txt"});
}

// The archive of a failed commit that could not be deleted either, and the
// parts of an upload whose abort failed, go at the next sweep, once older
// than a send of ours could be.
TEST_F(BundleProtocol, WhatAFailedSendCouldNotRemoveGoesAtTheNextSweep) {
    PairAlphaAndBravo();
    const std::string first = Send("first.txt", "the first bundle");
    // The network goes as the commit is made: no PUT of the manifest, no
    // DELETE of the new archive.
    test::AddServerFault(R"({"method":"PUT","key":"ALPHA_manifest.json","action":"status","status":503,"times":-1})");
    test::AddServerFault(
        R"({"method":"DELETE","keyPrefix":"ALPHA_upload-","action":"status","status":503,"times":-1})");
    std::string error;
    EXPECT_FALSE(test::SendFilesReplacing(FConfig, {Write("second.txt", "the second").string()}, error));
    // A multipart send refused at a part, whose abort fails too.
    test::ClearServerFaults();
    test::AddServerFault(R"({"method":"PUT","query":"partNumber","action":"status","status":403})");
    test::AddServerFault(R"({"method":"DELETE","query":"uploadId","action":"status","status":503,"times":-1})");
    EXPECT_FALSE(test::SendFilesReplacing(FConfig, {Write("big.bin", test::RandomBytes(20 << 20, 1)).string()}, error));
    EXPECT_EQ(test::UnfinishedUploads().size(), 1u);
    EXPECT_EQ(test::BucketShape(), (std::vector<std::string>{AlphaManifest, AlphaArchive, AlphaArchive, Devices}));

    test::ClearServerFaults();
    // Young, they may be a send of ours between its archive and its manifest.
    EXPECT_EQ(TendOwnBundle(FConfig).Found, TOwnBundleState::TFound::fnWaiting);
    EXPECT_EQ(test::UnfinishedUploads().size(), 1u);
    test::SetServerBehaviour(R"({"clockOffsetMs":3600000})");
    (void)TendOwnBundle(FConfig);
    EXPECT_TRUE(test::UnfinishedUploads().empty());
    EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{AlphaManifest, first, Devices}));
}

// An answer lost after the server started an upload: the retry starts a
// second one, and the first must not stay behind to be billed.
TEST_F(BundleProtocol, ARetriedStartOfAnUploadLeavesNothingBehind) {
    PairAlphaAndBravo();
    test::AddServerFault(R"({"method":"POST","query":"uploads","action":"reset","afterBytes":1})");
    std::string error;
    ASSERT_TRUE(test::SendFilesReplacing(FConfig, {Write("big.bin", test::RandomBytes(20 << 20, 2)).string()}, error))
        << error;
    const auto log = test::ServerRequestLog();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const auto& r) {
                                return r.Method == "POST" && r.Query.find("uploads") != std::string::npos &&
                                       r.Query.find("uploadId") == std::string::npos;
                            }),
              2);
    EXPECT_TRUE(test::UnfinishedUploads().empty());
}

// The hourly purge and a send of the same computer: the purge never removes
// the bundle that the send is committing.
TEST_F(BundleProtocol, ThePurgeNeverTakesTheBundleOfASendThatRuns) {
    test::BeComputer(FSandbox, "ALPHA");
    PutAlphaBundle(R"([{"name":"old.txt","data":"old"}])", std::string(),
                   FormatIso8601Utc(UtcNow() - hours(2))); // expired
    test::AddServerFault(R"({"method":"PUT","key":"ALPHA_manifest.json","action":"hold","ms":1500})");
    bool sent = false;
    std::string error;
    std::thread sender([&] { sent = test::SendFilesReplacing(FConfig, {Write("new.txt", "new").string()}, error); });
    ASSERT_TRUE(test::ServerSaw([](const auto& r) { return r.Method == "PUT" && r.Key == AlphaManifest; }));
    PurgeExpiredBundles(FConfig);
    sender.join();
    ASSERT_TRUE(sent) << error;
    EXPECT_EQ(test::BucketShape(), (std::vector<std::string>{AlphaManifest, AlphaArchive}));
    std::string manifest;
    ASSERT_TRUE(StorageGetText(FConfig, AlphaManifest, manifest));
    EXPECT_NE(manifest.find("new.txt"), std::string::npos) << manifest;
}

// A bundle placed, whose clean-up failed, is still in the bucket: the next
// poll only removes it, and the file the user edited meanwhile stays.
TEST_F(BundleProtocol, AReceiveWhoseCleanUpFailedNeverPlacesTheBundleAgain) {
    PairAlphaAndBravo();
    Send("report.txt", "as sent");
    test::AddServerFault(
        R"({"method":"DELETE","key":"ALPHA_manifest.json","action":"status","status":500,"times":-1})");
    const TReceiveResult first = ReceiveAsBravo();
    EXPECT_EQ(first.Outcome, TJobOutcome::joDone);
    EXPECT_NE(first.CleanUpError.find("HTTP 500"), std::string::npos) << first.CleanUpError;
    EXPECT_EQ(test::BucketShape(), (std::vector<std::string>{AlphaManifest, AlphaArchive, Devices}));
    test::WriteFileBytes(FInbox / "report.txt", "edited by the user");

    // While the bucket still refuses, the failure is told, and nothing is placed.
    const TReceiveResult again = ReceiveAsBravo();
    EXPECT_EQ(again.Outcome, TJobOutcome::joFailed);
    EXPECT_NE(again.ErrorText.find("HTTP 500"), std::string::npos) << again.ErrorText;
    EXPECT_EQ(test::ReadFileBytes(FInbox / "report.txt"), "edited by the user");

    test::ClearServerFaults();
    const TReceiveResult cleaned = ReceiveAsBravo();
    EXPECT_EQ(cleaned.Outcome, TJobOutcome::joNothingToDo) << cleaned.ErrorText;
    EXPECT_EQ(test::ReadFileBytes(FInbox / "report.txt"), "edited by the user");
    EXPECT_EQ(test::BucketKeys(), std::vector<std::string>{Devices});
}

// The receiver's clean-up deletes the manifest only while it is the one it
// placed. A server that honours If-Match keeps a manifest replaced during
// the delete itself; one that ignores it deletes it, and the sender, which
// finds its archive still there, writes the manifest again once that state
// has lasted: the new bundle is received, once.
TEST_F(BundleProtocol, AManifestReplacedDuringTheCleanUpIsKeptOrWrittenAgain) {
    for (const bool honoured : {true, false}) {
        SCOPED_TRACE(honoured ? "If-Match honoured" : "If-Match ignored");
        test::EmptyTestBucket();
        test::ClearServerRequestLog();
        test::SetServerBehaviour(honoured ? R"({"honourIfMatch":true,"clockOffsetMs":0})"
                                          : R"({"honourIfMatch":false,"clockOffsetMs":0})");
        fs::remove_all(FInbox);
        PairAlphaAndBravo();
        Send("first.txt", "1");
        // ALPHA's next bundle, packed beforehand: while BRAVO receives on its
        // own thread, this one only talks to the bucket, with explicit keys.
        test::BeComputer(FSandbox, "ALPHA");
        const std::string secondKey = "ALPHA_upload-00000000000b.zip";
        TFileList fileList;
        const TTempFileGuard second(BuildBundle({Write("second.txt", "2").string()}, fileList));
        const std::string secondManifest =
            BuildManifest(secondKey, Md5Hex(test::ReadFileBytes(second.Path())), fileList);

        test::AddServerFault(R"({"method":"DELETE","key":"ALPHA_manifest.json","action":"hold","ms":1500})");
        TReceiveResult received;
        std::thread receiver([&] { received = ReceiveAsBravo(); });
        ASSERT_TRUE(test::ServerSaw([](const auto& r) { return r.Method == "DELETE" && r.Key == AlphaManifest; }));
        std::string error;
        ASSERT_TRUE(StoragePutFile(FConfig, secondKey, second.Path(), error)) << error;
        ASSERT_TRUE(StoragePutText(FConfig, AlphaManifest, secondManifest, error)) << error;
        receiver.join();
        EXPECT_EQ(received.Outcome, TJobOutcome::joDone);
        EXPECT_EQ(test::FilesBelow(FInbox), std::vector<std::string>{"first.txt"});
        if (!honoured) {
            // The manifest went: ALPHA remembers what it committed (as a send
            // would have recorded it) and, two looks apart, writes it again.
            EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{secondKey, Devices}));
            test::BeComputer(FSandbox, "ALPHA");
            TSentBundle sent;
            sent.KeyName = "ALPHA";
            sent.ObjectKey = secondKey;
            sent.Manifest = secondManifest;
            sent.UploadedAt = UtcNow();
            SaveSentBundle(sent);
            EXPECT_EQ(TendOwnBundle(FConfig).Healed, false) << "a receiver may be between its two deletes";
            test::SetServerBehaviour(R"({"clockOffsetMs":180000})");
            EXPECT_TRUE(TendOwnBundle(FConfig).Healed);
        }
        EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{AlphaManifest, secondKey, Devices}));
        const TReceiveResult next = ReceiveAsBravo();
        EXPECT_EQ(next.Outcome, TJobOutcome::joDone) << next.ErrorText;
        EXPECT_EQ(test::FilesBelow(FInbox), (std::vector<std::string>{"first.txt", "second.txt"}));
        EXPECT_EQ(test::BucketKeys(), std::vector<std::string>{Devices});
    }
}

// The files of a bundle go in place all together or not at all; a file that
// a received one replaces goes to the Trash, from which it can be put back.
TEST_F(BundleProtocol, PlacingIsAllOrNothingAndReplacedFilesGoToTheTrash) {
    PairAlphaAndBravo();
    const std::string bigBytes = test::RandomBytes(3 << 20, 7);
    test::BeComputer(FSandbox, "ALPHA");
    std::string error;
    ASSERT_TRUE(test::SendFilesReplacing(
        FConfig,
        {Write("a.txt", "new a").string(), Write("big.bin", bigBytes).string(), Write("c.txt", "new c").string()},
        error))
        << error;
    const std::string archiveKey = test::ArchiveKeyOf("ALPHA");
    test::BeComputer(FSandbox, "BRAVO");
    test::WriteFileBytes(FInbox / "a.txt", "the user's a");

    // A folder made where a file goes, while the bundle arrives: nothing of
    // the bundle is placed, and a.txt, which it would replace, stays.
    test::AddServerFault("{\"method\":\"GET\",\"key\":\"" + archiveKey +
                         "\",\"ranged\":false,\"action\":\"throttle\",\"bytesPerSecond\":1000000}");
    TReceiveResult raced;
    std::thread receiver([&] {
        TJobContext context;
        raced = ReceiveBundle(FConfig, FInbox.string(), context);
    });
    ASSERT_TRUE(test::ServerSaw([&](const auto& r) { return r.Key == archiveKey && r.Range.empty(); }));
    test::WriteFileBytes(FInbox / "c.txt" / "inside.txt", "a folder of the user's");
    receiver.join();
    EXPECT_NE(raced.Outcome, TJobOutcome::joDone);
    EXPECT_EQ(test::ReadFileBytes(FInbox / "a.txt"), "the user's a");
    EXPECT_EQ(test::FilesBelow(FInbox), (std::vector<std::string>{"a.txt", "c.txt/inside.txt"}));
    fs::remove_all(FInbox / "c.txt");

    // The bundle cannot be remembered as received (its journal cannot be
    // written): what was placed is put back, and the bundle stays.
    test::ClearServerFaults();
    const fs::path blocker = TReceiveJournal::Path().string() + ".tmp" + std::to_string(::getpid());
    fs::create_directories(blocker);
    const TReceiveResult unremembered = ReceiveAsBravo();
    EXPECT_NE(unremembered.Outcome, TJobOutcome::joDone);
    EXPECT_NE(unremembered.ErrorText.find("received.json"), std::string::npos) << unremembered.ErrorText;
    EXPECT_EQ(test::FilesBelow(FInbox), std::vector<std::string>{"a.txt"}) << "no part file, no file aside";
    EXPECT_EQ(test::ReadFileBytes(FInbox / "a.txt"), "the user's a");
    EXPECT_EQ(test::BucketShape(), (std::vector<std::string>{AlphaManifest, AlphaArchive, Devices}));
    fs::remove(blocker);

    const TReceiveResult placed = ReceiveAsBravo();
    ASSERT_EQ(placed.Outcome, TJobOutcome::joDone) << placed.ErrorText;
    EXPECT_EQ(placed.Items.Replaced.InTrash, 1);
    EXPECT_EQ(test::FilesBelow(FInbox), (std::vector<std::string>{"a.txt", "big.bin", "c.txt"}));
    EXPECT_EQ(test::ReadFileBytes(FInbox / "a.txt"), "new a");
    const fs::path trash = TrashFolderFor(FInbox / "a.txt");
    EXPECT_EQ(test::ReadFileBytes(trash / "files" / "a.txt"), "the user's a");
    const std::string info = test::ReadFileBytes(trash / "info" / "a.txt.trashinfo");
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=", 0), 0u) << info;
    EXPECT_NE(info.find("/Downloads/Kestrow/a.txt\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\nDeletionDate="), std::string::npos) << info;
}

// A receive killed once its files were in place, before it could remember
// the bundle: the next receive finishes the placing, remembers it and says
// the files arrived; the bundle, still in the bucket, is then only removed,
// never placed again.
TEST_F(BundleProtocol, APlacingThatAKillCutShortIsFinishedAndNotRepeated) {
    PairAlphaAndBravo();
    test::BeComputer(FSandbox, "ALPHA");
    std::string error;
    ASSERT_TRUE(
        test::SendFilesReplacing(FConfig, {Write("a.txt", "new a").string(), Write("b.txt", "new b").string()}, error))
        << error;
    test::BeComputer(FSandbox, "BRAVO");
    test::WriteFileBytes(FInbox / "a.txt", "the user's a");
    const fs::path placing = UserStateFolder() / "placing.record";
    const pid_t child = ::fork();
    if (child == 0) {
        // The journal's write waits on a pipe that nobody opens: the receive
        // stops right there, its files in place, until it is killed.
        const fs::path journalWrite = TReceiveJournal::Path().string() + ".tmp" + std::to_string(::getpid());
        ::mkfifo(journalWrite.c_str(), 0600);
        TJobContext context;
        (void)ReceiveBundle(FConfig, FInbox.string(), context);
        ::_exit(0);
    }
    bool stopped = false;
    for (int i = 0; i < 2000 && !stopped; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
        std::error_code ec;
        stopped =
            fs::exists(placing) && fs::exists(FInbox / "b.txt", ec) && test::ReadFileBytes(FInbox / "a.txt") == "new a";
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(stopped) << "the child never reached its journal";
    fs::remove(TReceiveJournal::Path().string() + ".tmp" + std::to_string(child));
    test::WriteFileBytes(FInbox / "b.txt", "edited by the user since");

    const TReceiveResult next = ReceiveAsBravo();
    EXPECT_EQ(next.Outcome, TJobOutcome::joDone) << next.ErrorText;
    EXPECT_EQ(next.PeerKeyName, "ALPHA");
    EXPECT_EQ(next.Items.Files, 2);
    EXPECT_EQ(next.Items.TopLevel, (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(next.Items.Replaced.InTrash, 1);
    EXPECT_FALSE(fs::exists(placing));
    EXPECT_EQ(ReceiveAsBravo().Outcome, TJobOutcome::joNothingToDo) << "said once";
    EXPECT_EQ(test::FilesBelow(FInbox), (std::vector<std::string>{"a.txt", "b.txt"})) << "nothing left aside";
    EXPECT_EQ(test::ReadFileBytes(FInbox / "a.txt"), "new a");
    EXPECT_EQ(test::ReadFileBytes(FInbox / "b.txt"), "edited by the user since");
    EXPECT_EQ(test::ReadFileBytes(TrashFolderFor(FInbox / "a.txt") / "files" / "a.txt"), "the user's a");
    EXPECT_EQ(test::BucketKeys(), std::vector<std::string>{Devices});
}

// The plan counts the room that the download takes too: a file that fits
// twice in nothing is refused before its body is fetched, not cut off by a
// full disk halfway.
TEST_F(BundleProtocol, ThePlanCountsTheDownloadBesideTheFiles) {
    const fs::path small = FSandbox.Root() / "small";
    test::TSmallDisk disk(small, "300m");
    if (!disk.Mounted()) {
        GTEST_SKIP() << "mounting a tmpfs needs the super-user";
    }
    PairAlphaAndBravo();
    const std::string video = test::RandomBytes(160000000, 9);
    Send("video.bin", video);
    const std::string archiveKey = test::ArchiveKeyOf("ALPHA");
    test::BeComputer(FSandbox, "BRAVO");
    FSandbox.SetEnv("XDG_CACHE_HOME", (small / "cache").string());
    test::ClearServerRequestLog();
    // The download and the files on one file system of 300 MiB: each fits
    // with the margin, both do not.
    TJobContext context;
    const TReceiveResult result = ReceiveBundle(FConfig, (small / "inbox").string(), context);
    EXPECT_EQ(result.Outcome, TJobOutcome::joRefused) << result.ErrorText;
    const std::string refusal = TranslateKey("MsgRefusPlace");
    EXPECT_EQ(result.ErrorText.substr(0, refusal.find('%')), refusal.substr(0, refusal.find('%'))) << result.ErrorText;
    const auto log = test::ServerRequestLog();
    EXPECT_FALSE(std::any_of(log.begin(), log.end(), [&](const auto& r) {
        return r.Method == "GET" && r.Key == archiveKey && r.Range.empty();
    })) << "refused before the body";
    EXPECT_FALSE(fs::exists(small / "inbox" / "video.bin"));
}

// Every answer to the commit is lost, though the manifest landed: the send
// reads it back, finds it its own, and counts as sent.
TEST_F(BundleProtocol, ACommitWhoseAnswersAreLostIsReadBackAndCounts) {
    PairAlphaAndBravo();
    test::AddServerFault(R"({"method":"PUT","key":"ALPHA_manifest.json","action":"lose-answer","times":-1})");
    std::string error;
    EXPECT_TRUE(test::SendFilesReplacing(FConfig, {Write("a.txt", "a").string()}, error)) << error;
    test::ClearServerFaults();
    EXPECT_EQ(test::BucketShape(), (std::vector<std::string>{AlphaManifest, AlphaArchive, Devices}));
    EXPECT_EQ(ReceiveAsBravo().Outcome, TJobOutcome::joDone);
    EXPECT_EQ(test::ReadFileBytes(FInbox / "a.txt"), "a");
}

// The journal keeps the ETag of the archive it placed: a clean-up that finds
// the bundle again deletes a fixed archive key only while it holds that
// archive, never the next one that a peer of the earlier rules wrote there.
TEST_F(BundleProtocol, TheJournalKnowsTheArchivesETagSoAFixedKeyWrittenAgainStays) {
    PairAlphaAndBravo();
    PutAlphaBundle(R"([{"name":"x.txt","data":"first"}])");
    test::AddServerFault(
        R"({"method":"DELETE","key":"ALPHA_manifest.json","action":"status","status":500,"times":-1})");
    const TReceiveResult received = ReceiveAsBravo();
    ASSERT_EQ(received.Outcome, TJobOutcome::joDone) << received.ErrorText;
    EXPECT_FALSE(received.CleanUpError.empty());
    test::ClearServerFaults();
    // The peer's next archive, under the same key, beside the manifest the
    // clean-up could not remove.
    PutObject(AlphaUpload, "the peer's next archive");
    EXPECT_EQ(ReceiveAsBravo().Outcome, TJobOutcome::joNothingToDo);
    EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{AlphaUpload, Devices}));
    EXPECT_EQ(ObjectBytes(AlphaUpload), "the peer's next archive");
    EXPECT_EQ(test::ReadFileBytes(FInbox / "x.txt"), "first");
}

// A clean-up cut short between its two deletes left the archive: the next
// poll, which finds no manifest naming it any more, removes it at once
// from what the journal knows, rather than after the sender's tending.
TEST_F(BundleProtocol, AnArchiveAnUnfinishedCleanUpLeftGoesAtTheNextPoll) {
    PairAlphaAndBravo();
    const std::string archive = Send("a.txt", "a");
    test::AddServerFault(
        R"({"method":"DELETE","keyPrefix":"ALPHA_upload-","action":"status","status":500,"times":-1})");
    const TReceiveResult received = ReceiveAsBravo();
    ASSERT_EQ(received.Outcome, TJobOutcome::joDone) << received.ErrorText;
    EXPECT_FALSE(received.CleanUpError.empty());
    test::ClearServerFaults();
    EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{archive, Devices}));
    EXPECT_EQ(ReceiveAsBravo().Outcome, TJobOutcome::joNothingToDo);
    EXPECT_EQ(test::BucketKeys(), std::vector<std::string>{Devices});
    EXPECT_EQ(test::FilesBelow(FInbox), std::vector<std::string>{"a.txt"});
}

// A small archive comes whole with the tail that is asked for first (a 206
// that covers it all): it is not fetched a second time.
TEST_F(BundleProtocol, ASmallArchiveIsFetchedOnce) {
    PairAlphaAndBravo();
    const std::string archive = Send("a.txt", "a small file");
    test::ClearServerRequestLog();
    ASSERT_EQ(ReceiveAsBravo().Outcome, TJobOutcome::joDone);
    const auto log = test::ServerRequestLog();
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(), [&](const auto& r) { return r.Method == "GET" && r.Key == archive; }), 1);
}

// Faults of the receiving computer are failures, tried again at the next
// poll, never refusals of the bundle, which the engine would try again
// rarely while its sender's expiry comes: a disk without room for now, and
// a journal that cannot be written.
TEST_F(BundleProtocol, AFullDiskOrAJournalThatCannotBeWrittenIsAFailureNotARefusal) {
    const fs::path small = FSandbox.Root() / "small";
    test::TSmallDisk disk(small, "200m");
    if (!disk.Mounted()) {
        GTEST_SKIP() << "mounting a tmpfs needs the super-user";
    }
    PairAlphaAndBravo();
    Send("zeros.bin", std::string(50 << 20, '\0'));
    test::BeComputer(FSandbox, "BRAVO");
    const fs::path filler = small / "filler";
    {
        std::string output;
        ASSERT_EQ(test::RunCommand("fallocate -l 100m " + test::ShellQuote(filler.string()), output), 0);
    }
    TJobContext context;
    const TReceiveResult full = ReceiveBundle(FConfig, (small / "inbox").string(), context);
    EXPECT_EQ(full.Outcome, TJobOutcome::joFailed) << full.ErrorText;
    const std::string lacking = TranslateKey("MsgDisquePlein");
    EXPECT_EQ(full.ErrorText.substr(0, lacking.find('%')), lacking.substr(0, lacking.find('%')));
    fs::remove(filler);

    SetStepHook([](const char* kind, const std::string& subject, TStepMoment moment) {
        return std::string(kind) == "write" && subject == "received.json" && moment == TStepMoment::smBefore
                   ? TStepVerdict::svNoSpace
                   : TStepVerdict::svGoOn;
    });
    const TReceiveResult unrecorded = ReceiveBundle(FConfig, (small / "inbox").string(), context);
    SetStepHook(nullptr);
    EXPECT_EQ(unrecorded.Outcome, TJobOutcome::joFailed) << unrecorded.ErrorText;
    EXPECT_TRUE(test::FilesBelow(small / "inbox").empty()) << "a placing that is not remembered is taken back";
    EXPECT_EQ(test::BucketShape(), (std::vector<std::string>{AlphaManifest, AlphaArchive, Devices}));

    EXPECT_EQ(ReceiveBundle(FConfig, (small / "inbox").string(), context).Outcome, TJobOutcome::joDone);
    EXPECT_EQ(test::FilesBelow(small / "inbox"), std::vector<std::string>{"zeros.bin"});
}

// A Downloads folder that is a link into another mount: a replaced file goes
// to the Trash at the top of that mount, with its place there, where the
// file manager looks, and the receipt says so.
TEST_F(BundleProtocol, AReplacedFileGoesToTheTrashOfTheMountADownloadsLinkLeadsTo) {
    const fs::path mount = FSandbox.Root() / "data-disk";
    test::TSmallDisk disk(mount, "100m");
    if (!disk.Mounted()) {
        GTEST_SKIP() << "mounting a tmpfs needs the super-user";
    }
    PairAlphaAndBravo();
    const fs::path real = mount / "Downloads";
    test::WriteFileBytes(real / "top.txt", "the user's top");
    test::WriteFileBytes(real / "sub" / "inner.txt", "the user's inner");
    const fs::path link = FSandbox.Root() / "Downloads-link";
    fs::create_directory_symlink(real, link);
    test::BeComputer(FSandbox, "ALPHA");
    std::string error;
    ASSERT_TRUE(test::SendFilesReplacing(
        FConfig, {Write("top.txt", "new top").string(), Write("sub/inner.txt", "new inner").parent_path().string()},
        error))
        << error;
    test::BeComputer(FSandbox, "BRAVO");
    TJobContext context;
    const TReceiveResult received = ReceiveBundle(FConfig, link.string(), context);
    ASSERT_EQ(received.Outcome, TJobOutcome::joDone) << received.ErrorText;
    EXPECT_EQ(received.Items.Replaced.InTrash, 2);
    EXPECT_TRUE(received.Items.Replaced.KeptBeside.empty());
    const fs::path trash = mount / (".Trash-" + std::to_string(::geteuid()));
    EXPECT_EQ(test::ReadFileBytes(trash / "files" / "top.txt"), "the user's top");
    EXPECT_EQ(test::ReadFileBytes(trash / "files" / "inner.txt"), "the user's inner");
    EXPECT_NE(test::ReadFileBytes(trash / "info" / "inner.txt.trashinfo").find("\nPath=Downloads/sub/inner.txt\n"),
              std::string::npos);
    EXPECT_EQ(test::ReadFileBytes(real / "sub" / "inner.txt"), "new inner");
    EXPECT_EQ(test::FilesBelow(real), (std::vector<std::string>{"sub/inner.txt", "top.txt"}));
}

// A placing cut short whose folder is gone at the next start (a drive not
// mounted) is not judged from what cannot be seen: the receive fails in
// words, the record and the bundle stay, and once the folder is back the
// placing is finished.
TEST_F(BundleProtocol, APlacingWhoseFolderIsGoneWaitsForIt) {
    PairAlphaAndBravo();
    test::BeComputer(FSandbox, "ALPHA");
    std::string error;
    ASSERT_TRUE(
        test::SendFilesReplacing(FConfig, {Write("a.txt", "new a").string(), Write("b.txt", "new b").string()}, error))
        << error;
    test::BeComputer(FSandbox, "BRAVO");
    test::WriteFileBytes(FInbox / "a.txt", "the user's a");
    const fs::path placing = UserStateFolder() / "placing.record";
    const pid_t child = ::fork();
    if (child == 0) {
        // Killed before its record's end: the first placed file's step.
        SetStepHook([](const char* kind, const std::string& subject, TStepMoment moment) {
            if (std::string(kind) == "rename" && subject.size() > 5 &&
                subject.compare(subject.size() - 5, 5, "b.txt") == 0 && moment == TStepMoment::smBefore) {
                ::raise(SIGKILL);
            }
            return TStepVerdict::svGoOn;
        });
        TJobContext context;
        (void)ReceiveBundle(FConfig, FInbox.string(), context);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_TRUE(fs::exists(placing));
    const fs::path away = FSandbox.Root() / "unmounted";
    fs::rename(FInbox, away);

    const TReceiveResult waiting = ReceiveAsBravo();
    EXPECT_EQ(waiting.Outcome, TJobOutcome::joFailed);
    const std::string words = TranslateKey("MsgPlacementInjoignable");
    EXPECT_EQ(waiting.ErrorText.substr(0, words.find('%')), words.substr(0, words.find('%')));
    EXPECT_TRUE(fs::exists(placing));
    EXPECT_EQ(test::BucketShape(), (std::vector<std::string>{AlphaManifest, AlphaArchive, Devices}));

    fs::rename(away, FInbox);
    const TReceiveResult back = ReceiveAsBravo();
    EXPECT_EQ(back.Outcome, TJobOutcome::joDone) << back.ErrorText;
    EXPECT_EQ(test::ReadFileBytes(FInbox / "a.txt"), "new a");
    EXPECT_EQ(test::ReadFileBytes(FInbox / "b.txt"), "new b");
    EXPECT_FALSE(fs::exists(placing));
    EXPECT_EQ(test::BucketKeys(), std::vector<std::string>{Devices});
}

// BRAVO registers while ALPHA does: BRAVO read the registry before ALPHA's
// entry, and its write arrives after ALPHA's. Where the server honours
// conditional writes, BRAVO's write is refused and made again over ALPHA's:
// both are listed at once. Where it ignores them, BRAVO's write drops ALPHA,
// and ALPHA's next poll registers it again. Either way ALPHA's bundle then
// reaches BRAVO.
TEST_F(BundleProtocol, TwoComputersRegisteringAtOnceEndBothListed) {
    for (const bool honoured : {true, false}) {
        SCOPED_TRACE(honoured ? "conditions honoured" : "conditions ignored");
        test::EmptyTestBucket();
        test::SetServerBehaviour(honoured ? R"({"honourIfMatch":true,"honourIfNoneMatch":true})" : "{}");
        PutObject(Devices, "[]");
        test::ClearServerRequestLog();
        test::AddServerFault(R"({"method":"PUT","key":"devices.json","times":1,"action":"hold","ms":1500})");
        test::BeComputer(FSandbox, "BRAVO");
        std::fflush(nullptr);
        const pid_t bravo = ::fork();
        if (bravo == 0) {
            std::string message;
            ::_exit(RegisterThisComputer(FConfig, message, [](const TDeviceList&) { return -1; }) ? 0 : 1);
        }
        // BRAVO's write is held at the server: ALPHA registers meanwhile.
        ASSERT_TRUE(
            test::ServerSaw([](const test::TServerRequest& r) { return r.Method == "PUT" && r.Key == Devices; }));
        test::BeComputer(FSandbox, "ALPHA");
        std::string message;
        ASSERT_TRUE(RegisterThisComputer(FConfig, message, [](const TDeviceList&) { return -1; })) << message;
        int status = 0;
        ASSERT_EQ(::waitpid(bravo, &status, 0), bravo);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const auto listed = [&] {
            TDeviceList devices;
            EXPECT_TRUE(ReadRegisteredDevices(FConfig, devices, message)) << message;
            std::vector<std::string> names;
            for (const TDeviceInfo& device : devices) {
                names.push_back(device.ComputerName);
            }
            std::sort(names.begin(), names.end());
            return names;
        };
        const std::vector<std::string> both = {"ALPHA", "BRAVO"};
        if (honoured) {
            EXPECT_EQ(listed(), both) << "BRAVO's write went over ALPHA's";
        }
        // Each computer's next poll.
        for (const char* computer : {"ALPHA", "BRAVO"}) {
            test::BeComputer(FSandbox, computer);
            TJobContext context;
            (void)ReceiveBundle(FConfig, (FSandbox.Root() / computer).string(), context);
        }
        EXPECT_EQ(listed(), both);
        Send("a.txt", "from alpha");
        const TReceiveResult received = ReceiveAsBravo();
        EXPECT_EQ(received.Outcome, TJobOutcome::joDone) << received.ErrorText;
    }
    test::SetServerBehaviour("{}");
}
