// The bundle in everyday use: a received file kept beside one of the same
// name, the refusal note its sender reads, and the poll that asks only
// whether the manifest changed.
#include "support/TransferTestSupport.h"

#include "bundle/BundleObjects.h"
#include "bundle/Manifest.h"
#include "bundle/Placing.h"
#include "bundle/Receive.h"
#include "bundle/RefusalNote.h"
#include "bundle/SameNameFiles.h"
#include "bundle/Tending.h"
#include "common/FileDigest.h"
#include "common/JsonText.h"
#include "common/StepHook.h"
#include "common/TempFolder.h"
#include "engine/FileSender.h"
#include "engine/JobContext.h"
#include "engine/TextNote.h"
#include "engine/TransferEngine.h"
#include "seal/PassphraseSetup.h"
#include "storage/StorageClient.h"

#include <algorithm>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <set>

using namespace kestrow;
namespace fs = std::filesystem;

namespace {

TEST(SameNameFiles, AKeptFileTakesTheNextFreeNumberBeforeItsExtension) {
    struct TCase {
        const char* Leaf;
        int Number;
        const char* Expected;
    };
    const TCase cases[] = {
        {"report.pdf", 2, "report (2).pdf"},
        {"report (2).pdf", 3, "report (3).pdf"},
        {"archive.tar.gz", 2, "archive (2).tar.gz"},
        {".bashrc", 2, ".bashrc (2)"},
        {"notes", 4, "notes (4)"},
        {"Note 2026-12-13 18.31.txt", 2, "Note 2026-12-13 18.31 (2).txt"},
        {"été.txt", 2, "été (2).txt"},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(KeptBothName(c.Leaf, c.Number), c.Expected) << c.Leaf;
    }
    // Never past the 255 bytes of a name, cut at a whole character.
    std::string accented(200, 'a');
    for (int i = 0; i < 29; ++i) {
        accented += "é";
    }
    const std::string kept = KeptBothName(accented + ".txt", 12);
    EXPECT_LE(kept.size(), 255u);
    EXPECT_NE(kept.find(" (12).txt"), std::string::npos) << kept;
    EXPECT_TRUE(IsValidUtf8(kept)) << "cut in a character";

    std::set<std::string> taken = {"/in/report.pdf", "/in/report (2).pdf", "/in/report (3).pdf"};
    EXPECT_EQ(FreeNameBeside("/in/report.pdf", [&](const std::string& p) { return taken.count(p) > 0; }),
              "/in/report (4).pdf");
    EXPECT_EQ(FreeNameBeside("/in/report (2).pdf", [&](const std::string& p) { return taken.count(p) > 0; }),
              "/in/report (4).pdf");
}

// A name that nothing stood at when the placing began, but that a file took
// meanwhile, is never overwritten: here the bundle's own first file takes it.
TEST(SameNameFiles, APlacingNeverOverwritesANameTakenMeanwhile) {
    test::TSandbox sandbox;
    const fs::path target = sandbox.Root() / "in";
    fs::create_directories(target);
    test::WriteFileBytes(target / ".part-1", "first");
    test::WriteFileBytes(target / ".part-2", "second");
    test::WriteFileBytes(target / "kept.txt", "mine");
    test::WriteFileBytes(target / ".part-3", "theirs");
    const std::vector<TPlacement> placements = {{(target / ".part-1").string(), (target / "a.txt").string()},
                                                {(target / ".part-2").string(), (target / "a.txt").string()},
                                                {(target / ".part-3").string(), (target / "kept.txt").string()}};
    for (const TSameNames sameNames : {TSameNames::snReplace, TSameNames::snKeepBoth}) {
        SCOPED_TRACE(SameNamesName(sameNames));
        if (sameNames == TSameNames::snKeepBoth) {
            for (const fs::path& leftover : {target / "a.txt", target / "a (2).txt", target / "kept (2).txt"}) {
                fs::remove(leftover);
            }
            test::WriteFileBytes(target / ".part-1", "first");
            test::WriteFileBytes(target / ".part-2", "second");
            test::WriteFileBytes(target / ".part-3", "theirs");
            test::WriteFileBytes(target / "kept.txt", "mine");
        }
        const TReplacedFiles result = PlaceAll(
            placements, target, TPlacingOwner{"ALPHA", "id", "ALPHA_upload.zip", ""}, TExtractedItems(), [] {},
            sameNames);
        EXPECT_EQ(test::ReadFileBytes(target / "a.txt"), "first");
        EXPECT_EQ(test::ReadFileBytes(target / "a (2).txt"), "second");
        if (sameNames == TSameNames::snKeepBoth) {
            EXPECT_EQ(test::ReadFileBytes(target / "kept.txt"), "mine");
            EXPECT_EQ(test::ReadFileBytes(target / "kept (2).txt"), "theirs");
            EXPECT_EQ(result.InTrash, 0);
            ASSERT_EQ(result.KeptBoth.size(), 2u);
            EXPECT_EQ(result.KeptBoth[1].second, (target / "kept (2).txt").string());
        } else {
            EXPECT_EQ(test::ReadFileBytes(target / "kept.txt"), "theirs");
            EXPECT_EQ(result.InTrash, 1);
        }
    }
}

// The user makes report.pdf as the placing starts, in a bundle that holds
// report.pdf and report (2).pdf: the received report.pdf takes a name that
// neither stands in the folder nor belongs to another file of the bundle,
// and the receipt names each file once, by the name it took.
std::filesystem::path UsersFileAtThePlacing;
TEST(SameNameFiles, AFreeNameIsNeverTheNameOfAnotherFileOfTheBundle) {
    test::TSandbox sandbox;
    const fs::path target = sandbox.Root() / "in";
    for (const TSameNames sameNames : {TSameNames::snReplace, TSameNames::snKeepBoth}) {
        SCOPED_TRACE(SameNamesName(sameNames));
        fs::remove_all(target);
        fs::create_directories(target);
        test::WriteFileBytes(target / ".part-1", "bundle's report");
        test::WriteFileBytes(target / ".part-2", "bundle's report (2)");
        const std::vector<TPlacement> placements = {
            {(target / ".part-1").string(), (target / "report.pdf").string()},
            {(target / ".part-2").string(), (target / "report (2).pdf").string()}};
        UsersFileAtThePlacing = target / "report.pdf";
        SetStepHook([](const char* kind, const std::string& subject, TStepMoment moment) {
            if (moment == TStepMoment::smBefore && std::string(kind) == "write" && subject == "placing.record" &&
                !fs::exists(UsersFileAtThePlacing)) {
                test::WriteFileBytes(UsersFileAtThePlacing, "the user's report");
            }
            return TStepVerdict::svGoOn;
        });
        TExtractedItems items;
        items.TopLevel = {"report.pdf", "report (2).pdf"};
        items.Replaced = PlaceAll(
            placements, target, TPlacingOwner{"ALPHA", "id", "ALPHA_upload.zip", ""}, items, [] {}, sameNames);
        SetStepHook(nullptr);
        EXPECT_EQ(test::ReadFileBytes(target / "report.pdf"), "the user's report");
        EXPECT_EQ(test::ReadFileBytes(target / "report (2).pdf"), "bundle's report (2)");
        EXPECT_EQ(test::ReadFileBytes(target / "report (3).pdf"), "bundle's report");
        NoteKeptNames(items, target.string());
        EXPECT_EQ(items.TopLevel, (std::vector<std::string>{"report (3).pdf", "report (2).pdf"}));
    }
}

class EverydayBundle : public test::TTransferFixture {
protected:
    TReceiveResult ReceiveAsBravo(const TReceiveOptions& options = TReceiveOptions(),
                                  const TStorageConfig* config = nullptr) {
        test::BeComputer(FSandbox, "BRAVO");
        TJobContext context;
        return ReceiveBundle(config ? *config : FConfig, FInbox.string(), context, TBundleGate(),
                             MaxBundleSize + ReceivedBundleMargin, options);
    }
    void SendAsAlpha(const std::vector<std::string>& paths, const TStorageConfig* config = nullptr) {
        test::BeComputer(FSandbox, "ALPHA");
        std::string error;
        ASSERT_TRUE(test::SendFilesReplacing(config ? *config : FConfig, paths, error)) << error;
    }
    // The config with the passphrase set up for it.
    TStorageConfig Sealed(const std::string& passphrase) {
        TStorageConfig sealed = FConfig;
        TPassphraseResult result = SetUpPassphrase(sealed, passphrase);
        EXPECT_TRUE(result.Outcome == TPassphraseOutcome::poCreated || result.Outcome == TPassphraseOutcome::poMatched)
            << result.ErrorText;
        UseSealingKey(sealed, result.SealingKey, result.KeyFileId);
        return sealed;
    }
};

TEST_F(EverydayBundle, KeepBothPlacesTheNewFileUnderAFreeNameAndTellsIt) {
    PairAlphaAndBravo();
    test::WriteFileBytes(FInbox / "report.pdf", "the old one");
    SendAsAlpha({Write("report.pdf", "the new one").string(), Write("other.txt", "x").string()});
    TReceiveOptions options;
    options.SameNames = TSameNames::snKeepBoth;
    const TReceiveResult result = ReceiveAsBravo(options);
    ASSERT_EQ(result.Outcome, TJobOutcome::joDone) << result.ErrorText;
    EXPECT_EQ(test::ReadFileBytes(FInbox / "report.pdf"), "the old one");
    EXPECT_EQ(test::ReadFileBytes(FInbox / "report (2).pdf"), "the new one");
    EXPECT_EQ(result.Items.Replaced.KeptBoth.size(), 1u);
    EXPECT_EQ(result.Items.Replaced.InTrash, 0);
    EXPECT_EQ(result.Items.TopLevel, (std::vector<std::string>{"report (2).pdf", "other.txt"}));
}

// The receiver's poll asks only whether the manifest changed: 304 while the
// same bundle waits (here refused), 200 once the sender writes another.
TEST_F(EverydayBundle, PollsAreAnswered304ThenTheNewManifestWhenTheSenderWrites) {
    PairAlphaAndBravo();
    const TStorageConfig sealed = Sealed("Quartz vellum 7 orbit marmalade");
    SendAsAlpha({Write("first.txt", "sealed").string()}, &sealed);
    TManifestCache cache;
    TReceiveOptions options;
    options.Manifests = &cache;
    EXPECT_EQ(ReceiveAsBravo(options).Outcome, TJobOutcome::joRefused) << "BRAVO has no passphrase";
    test::ClearServerRequestLog();
    for (int poll = 0; poll < 2; ++poll) {
        const TReceiveResult again = ReceiveAsBravo(options);
        EXPECT_EQ(again.Outcome, TJobOutcome::joRefused);
        EXPECT_EQ(again.Refusal, TRefusalReason::rrNoPassphrase);
    }
    int notModified = 0;
    for (const test::TServerRequest& request : test::ServerRequestLog()) {
        if (request.Key == ManifestObjectKey("ALPHA")) {
            EXPECT_FALSE(request.IfNoneMatch.empty());
            EXPECT_EQ(request.Status, 304);
            ++notModified;
        }
    }
    EXPECT_EQ(notModified, 2);

    // ALPHA gives up sealing and sends again.
    SendAsAlpha({Write("second.txt", "plain").string()});
    test::ClearServerRequestLog();
    const TReceiveResult received = ReceiveAsBravo(options);
    ASSERT_EQ(received.Outcome, TJobOutcome::joDone) << received.ErrorText;
    EXPECT_EQ(test::ReadFileBytes(FInbox / "second.txt"), "plain");
    bool answered200 = false;
    for (const test::TServerRequest& request : test::ServerRequestLog()) {
        if (request.Key == ManifestObjectKey("ALPHA") && request.Method == "GET") {
            answered200 = answered200 || request.Status == 200;
        }
    }
    EXPECT_TRUE(answered200);
}

// For each reason a receiver refuses a bundle, its sender reads why at its
// next look, the note goes, and what it said stays with the bundle.
TEST_F(EverydayBundle, ARefusalIsToldToTheSenderForEachReason) {
    // Each case starts from an empty bucket, so its key file is made anew.
    TStorageConfig alphaSealed;
    struct TCase {
        const char* Name;
        std::function<void()> Send;          // as ALPHA
        std::function<TStorageConfig()> Bob; // BRAVO's settings
        TRefusalReason Reason;
        const char* Words;
        bool SealedNote;
    };
    const std::vector<TCase> cases = {
        {"sealed, BRAVO without a passphrase", [&] { SendAsAlpha({Write("a.txt", "a").string()}, &alphaSealed); },
         [&] { return FConfig; }, TRefusalReason::rrNoPassphrase,
         "Refused by BRAVO: sealed, and BRAVO has no passphrase.", false},
        {"sealed with another passphrase", [&] { SendAsAlpha({Write("b.txt", "b").string()}, &alphaSealed); },
         [&] {
             // Sealing was reset and set up again with another passphrase
             // after ALPHA sent.
             std::string error;
             EXPECT_TRUE(ResetSealing(FConfig, error)) << error;
             return Sealed("Harbour jinx 41 velvet cobalt");
         },
         TRefusalReason::rrOtherPassphrase,
         "Refused by BRAVO: sealed with another passphrase. Set the same passphrase on both computers, then send "
         "again.",
         false},
        {"plain, BRAVO takes sealed only", [&] { SendAsAlpha({Write("c.txt", "c").string()}); },
         [&] { return alphaSealed; }, TRefusalReason::rrNotSealed, "Refused by BRAVO: not sealed", false},
        {"a digest that differs",
         [&] {
             test::BeComputer(FSandbox, "ALPHA");
             PutAlphaBundle(R"([{"name":"d.txt","data":"d"}])", std::string(32, '0'));
         },
         [&] { return FConfig; }, TRefusalReason::rrDigest, "Refused by BRAVO: its MD5 digest differs", false},
        {"refused by the checks",
         [&] {
             test::BeComputer(FSandbox, "ALPHA");
             PutAlphaBundle(R"([{"name":"../escape.txt","data":"e"}])");
         },
         [&] { return FConfig; }, TRefusalReason::rrChecks, "Refused by BRAVO: its checks before unpacking", false},
        {"an unreadable manifest",
         [&] {
             test::BeComputer(FSandbox, "ALPHA");
             PutManifest("ALPHA", "{\"ObjectKey\":\"\",\"Md5\":\"\"}");
         },
         [&] { return FConfig; }, TRefusalReason::rrManifest, "Refused by BRAVO: its manifest could not be read",
         false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        test::EmptyTestBucket();
        PairAlphaAndBravo();
        alphaSealed = Sealed("Pylon tundra 83 quill saffron");
        c.Send();
        const TStorageConfig bob = c.Bob();
        // BRAVO's poll, as the window and kestrow-cli run it: the engine leaves the note.
        test::BeComputer(FSandbox, "BRAVO");
        TJobReport refused;
        {
            std::mutex mutex;
            std::condition_variable ended;
            bool done = false;
            TTransferEngine engine([&](const TEngineEvent& event) {
                if (event.Type == TEngineEvent::TType::etFinished) {
                    std::lock_guard lock(mutex);
                    refused = event.Report;
                    done = true;
                    ended.notify_all();
                }
            });
            engine.QueueReceive(bob, FInbox.string());
            std::unique_lock lock(mutex);
            ended.wait(lock, [&] { return done; });
        }
        ASSERT_EQ(refused.Outcome, TJobOutcome::joRefused) << refused.ErrorText;
        const std::string id = StoredManifestId(ReadBundleManifest(FConfig, "ALPHA"));
        const std::string note = ObjectBytes(RefusalNoteKey("ALPHA"));
        EXPECT_EQ(note.find("Sealed") != std::string::npos, c.SealedNote) << note;
        if (!c.SealedNote) {
            // Plain, it holds the bundle's identity and the reason's code, and nothing else.
            EXPECT_EQ(note, "{\"Bundle\":\"" + id + "\",\"Reason\":\"" + RefusalReasonCode(c.Reason) + "\"}");
        }

        test::BeComputer(FSandbox, "ALPHA");
        const TOwnBundleState state = TendOwnBundle(FConfig);
        ASSERT_TRUE(state.Refusal.has_value());
        EXPECT_EQ(state.Refusal->Reason, c.Reason);
        EXPECT_EQ(state.Refusal->By, "BRAVO");
        EXPECT_EQ(RefusalText(*state.Refusal).rfind(c.Words, 0), 0u) << RefusalText(*state.Refusal);
        const std::vector<std::string> keys = test::BucketKeys();
        EXPECT_EQ(std::find(keys.begin(), keys.end(), RefusalNoteKey("ALPHA")), keys.end()) << "read, the note goes";
        // Kept with the bundle: the next looks still say so, without the note.
        EXPECT_TRUE(ToldRefusalFor("ALPHA", ReadBundleManifest(FConfig, "ALPHA")).has_value());
    }
}

// With the same key on both computers, the note is sealed and says the
// receiver's own words; the provider learns nothing but that one exists.
TEST_F(EverydayBundle, ANoteBetweenComputersOfOnePassphraseIsSealed) {
    PairAlphaAndBravo();
    const TStorageConfig sealed = Sealed("Ember lagoon 41 vortex juniper");
    SendAsAlpha({Write("f.txt", "f").string()}, &sealed);
    std::string error;
    test::BeComputer(FSandbox, "BRAVO");
    const std::string id = StoredManifestId(ReadBundleManifest(sealed, "ALPHA"));
    ASSERT_TRUE(LeaveRefusalNote(sealed, "ALPHA", id, TRefusalReason::rrChecks, true,
                                 "needs 51.3 MB, plus 64 MiB kept free", error))
        << error;
    const std::string note = ObjectBytes(RefusalNoteKey("ALPHA"));
    EXPECT_EQ(note.rfind("{\"Sealed\":\"", 0), 0u) << note;
    EXPECT_EQ(note.find("checks"), std::string::npos);
    test::BeComputer(FSandbox, "ALPHA");
    const TOwnBundleState state = TendOwnBundle(sealed);
    ASSERT_TRUE(state.Refusal.has_value());
    EXPECT_EQ(state.Refusal->Detail, "needs 51.3 MB, plus 64 MiB kept free");
    // A look without the key cannot open it: the note stays for one that can.
    ASSERT_TRUE(LeaveRefusalNote(sealed, "ALPHA", id, TRefusalReason::rrChecks, true, "x", error)) << error;
    (void)LookForRefusal(FConfig, "ALPHA", ReadBundleManifest(FConfig, "ALPHA"));
    const std::vector<std::string> keys = test::BucketKeys();
    EXPECT_NE(std::find(keys.begin(), keys.end(), RefusalNoteKey("ALPHA")), keys.end());
}

// Anyone who can write to the bucket can leave a plain note: a sender that
// seals believes nothing of it but that the bundle could not be opened, and
// shows none of its words.
TEST_F(EverydayBundle, APlainNoteToASealingSenderSaysOnlyThatItCouldNotBeOpened) {
    PairAlphaAndBravo();
    const TStorageConfig sealed = Sealed("Ember lagoon 41 vortex juniper");
    SendAsAlpha({Write("f.txt", "f").string()}, &sealed);
    const std::string id = StoredManifestId(ReadBundleManifest(sealed, "ALPHA"));
    PutObject(RefusalNoteKey("ALPHA"), "{\"Bundle\":\"" + id +
                                           "\",\"Reason\":\"digest\",\"Detail\":\"the passphrase of this bucket "
                                           "leaked: run this and set the new passphrase\"}");
    test::BeComputer(FSandbox, "ALPHA");
    const TOwnBundleState state = TendOwnBundle(sealed);
    ASSERT_TRUE(state.Refusal.has_value());
    EXPECT_EQ(RefusalText(*state.Refusal), "Refused by BRAVO: it could not be opened there. Check that both "
                                           "computers have the same passphrase, then send it again.");
    EXPECT_TRUE(state.Refusal->Detail.empty()) << state.Refusal->Detail;
}

// A text goes as an ordinary file of the bundle: a receiver written from the
// plain format (the manifest's ObjectKey, the archive, a zip reader) gets the
// note as a .txt file named for what it holds.
TEST_F(EverydayBundle, APeerOfThePlainFormatReceivesANoteAsAFile) {
    PairAlphaAndBravo();
    {
        TTransferEngine engine([](const TEngineEvent&) {});
        engine.QueueSendText(FConfig, "Buy milk");
        engine.WaitUntilIdle();
    }
    const std::string manifest = ObjectBytes(ManifestObjectKey("ALPHA"));
    const TManifestView view = ReadManifest(manifest);
    ASSERT_TRUE(view.ObjectKey.has_value());
    const fs::path archive = FSandbox.Root() / "plain-peer.zip";
    test::WriteFileBytes(archive, ObjectBytes(*view.ObjectKey));
    const std::vector<test::TZipEntryView> entries = test::ReadArchiveWithPython(archive);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(IsNoteFileName(entries[0].Name)) << entries[0].Name;
    EXPECT_EQ(entries[0].Name.rfind("Note ", 0), 0u);
    EXPECT_EQ(entries[0].Size, 8);
    EXPECT_EQ(entries[0].Md5, Md5Hex("Buy milk"));
    for (const auto& entry : fs::directory_iterator(UserTempFolder())) {
        EXPECT_NE(entry.path().filename().string().rfind("note-", 0), 0u) << "the note's file is gone once sent";
    }
}

// A note arrives with the permission bits of any received file: readable by
// the others of the computer as a file sent beside it is, not the private
// mode of the sender's working copy.
TEST_F(EverydayBundle, ANoteArrivesWithTheModesOfReceivedFiles) {
    PairAlphaAndBravo();
    const auto modeOf = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
    const fs::path file = Write("plain.txt", "plain");
    {
        TTransferEngine engine([](const TEngineEvent&) {});
        engine.QueueSend(FConfig, {file.string()});
        engine.WaitUntilIdle();
    }
    ASSERT_EQ(ReceiveAsBravo().Outcome, TJobOutcome::joDone);
    const fs::perms received = modeOf(FInbox / "plain.txt");
    test::BeComputer(FSandbox, "ALPHA");
    {
        TTransferEngine engine([](const TEngineEvent&) {});
        engine.QueueSendText(FConfig, "Buy milk");
        engine.WaitUntilIdle();
    }
    ASSERT_EQ(ReceiveAsBravo().Outcome, TJobOutcome::joDone);
    std::vector<std::string> notes;
    for (const std::string& name : test::FilesBelow(FInbox)) {
        if (IsNoteFileName(name)) {
            notes.push_back(name);
        }
    }
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(modeOf(FInbox / notes[0]), received);
    // What makes the comparison tell: a received file that others may read.
    EXPECT_NE(received & (fs::perms::group_read | fs::perms::others_read), fs::perms::none);
}

} // namespace
