// What a provider that holds the bucket's keys can try against sealed
// bundles, each as a real send and receive through the test servers: the
// bundle is refused, nothing is written, the newer files stay in place, and
// the refusal is told once (the same bundle, the same words, at every poll).
#include "support/TransferTestSupport.h"

#include "bundle/Manifest.h"
#include "bundle/PlacedSequences.h"
#include "bundle/Receive.h"
#include "bundle/ReceiveJournal.h"
#include "bundle/Send.h"
#include "bundle/SendSequence.h"
#include "common/Base64.h"
#include "common/StepHook.h"
#include "common/TempFolder.h"
#include "engine/JobContext.h"
#include "pairing/DevicePairing.h"
#include "seal/KeyFile.h"
#include "seal/PassphraseSetup.h"
#include "seal/SealedManifest.h"
#include "seal/SealingKey.h"
#include "storage/StorageClient.h"

#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

using namespace kestrow;
namespace fs = std::filesystem;

namespace {

using test::AlphaManifest;
using test::Devices;
using test::KeyFile;

// A bundle's two objects as they stood in the bucket.
struct TKept {
    std::string Manifest;
    std::string ArchiveKey;
    std::string Archive;
};

// The helpers are public: the attacks' table calls them.
class SealedAttacks : public test::TOnEachServer, public test::TTransferFixture {
public:
    using TTransferFixture::FConfig;
    using TTransferFixture::FSandbox;
    using TTransferFixture::ObjectBytes;
    using TTransferFixture::PutObject;

    void SetUp() override {
        TTransferFixture::SetUp();
        FPlain = FConfig;
        FConfig = test::SealedWithTestKey(FConfig);
        PairAlphaAndBravo();
    }

    TJobOutcome SendAs(const std::string& computer, const TStorageConfig& config, const std::string& name,
                       const std::string& bytes, std::string* error = nullptr) {
        test::BeComputer(FSandbox, computer);
        TJobContext context;
        std::string text;
        const TJobOutcome outcome = SendBundle(config, {Write(computer + "/" + name, bytes).string()}, context, text,
                                               MaxBundleSize, nullptr, test::Replacing);
        if (error) {
            *error = text;
        }
        return outcome;
    }

    TReceiveResult ReceiveAs(const std::string& computer, const TStorageConfig& config) {
        test::BeComputer(FSandbox, computer);
        TJobContext context;
        return ReceiveBundle(config, InboxOf(computer).string(), context);
    }

    fs::path InboxOf(const std::string& computer) const { return FSandbox.Root() / (computer + "-inbox"); }

    TKept Keep(const std::string& keyName) {
        TKept kept;
        kept.Manifest = ObjectBytes(keyName + "_manifest.json");
        kept.ArchiveKey = ArchiveKeyOfSealed(kept.Manifest, keyName);
        kept.Archive = ObjectBytes(kept.ArchiveKey);
        return kept;
    }

    void PutBack(const TKept& kept, const std::string& manifest) {
        const fs::path file = FSandbox.Root() / "put-back.bin";
        test::WriteFileBytes(file, kept.Archive);
        std::string error;
        ASSERT_TRUE(StoragePutFile(FConfig, kept.ArchiveKey, file, error)) << error;
        PutObject(AlphaManifest, manifest);
    }

    std::string ArchiveKeyOfSealed(const std::string& stored, const std::string& keyName) {
        std::string json;
        TSealedManifestFields fields;
        if (OpenSealedManifest(stored, test::TestBucketKey(), keyName + "_manifest.json", json, fields) !=
            TSealOpening::soOpened) {
            return test::ArchiveKeyOf(keyName);
        }
        return ReadManifest(json).ObjectKey.value_or(std::string());
    }

    // ALPHA's two sends of notes.txt; BRAVO places the second, and the first
    // too when `placeFirst`. Gives the first bundle's objects as they stood.
    TKept SendTwoVersions(bool placeFirst) {
        EXPECT_EQ(SendAs("ALPHA", FConfig, "notes.txt", "version 1"), TJobOutcome::joDone);
        const TKept first = Keep("ALPHA");
        if (placeFirst) {
            EXPECT_EQ(ReceiveAs("BRAVO", FConfig).Outcome, TJobOutcome::joDone);
            EXPECT_EQ(test::ReadFileBytes(InboxOf("BRAVO") / "notes.txt"), "version 1");
        }
        EXPECT_EQ(SendAs("ALPHA", FConfig, "notes.txt", "version 2"), TJobOutcome::joDone);
        const TReceiveResult second = ReceiveAs("BRAVO", FConfig);
        EXPECT_EQ(second.Outcome, TJobOutcome::joDone) << second.ErrorText;
        EXPECT_EQ(test::ReadFileBytes(InboxOf("BRAVO") / "notes.txt"), "version 2");
        EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{test::BravoPlaced, Devices, KeyFile}));
        return first;
    }

    // The text of a stored sealed manifest, re-sealed by a holder of the key
    // with the fields changed.
    std::string Resealed(const std::string& stored, const std::function<void(TSealedManifestFields&)>& change) {
        std::string json;
        TSealedManifestFields fields;
        EXPECT_EQ(OpenSealedManifest(stored, test::TestBucketKey(), AlphaManifest, json, fields),
                  TSealOpening::soOpened);
        change(fields);
        return SealManifest(json, fields, test::TestBucketKey(), AlphaManifest);
    }

    TStorageConfig FPlain;
};

// Moves the dates of BRAVO's journal back, as if its bundles had been placed
// that long ago: the journal forgets them.
void AgeJournal(std::chrono::hours by) {
    const fs::path journal = TReceiveJournal::Path();
    std::string text = test::ReadFileBytes(journal);
    const std::regex placedAt("\"PlacedAt\":\"([^\"]+)\"");
    std::string aged;
    std::sregex_iterator it(text.begin(), text.end(), placedAt), end;
    size_t from = 0;
    for (; it != end; ++it) {
        aged += text.substr(from, static_cast<size_t>(it->position()) - from);
        TUtcTime when{};
        ASSERT_TRUE(ParseIso8601Utc((*it)[1].str(), when));
        aged += "\"PlacedAt\":\"" + FormatIso8601Utc(when - by) + "\"";
        from = static_cast<size_t>(it->position() + it->length());
    }
    aged += text.substr(from);
    ASSERT_NE(aged, text);
    test::WriteFileBytes(journal, aged);
}

// The stored form of a sealed manifest with its base64 changed as a lax
// reader would still take it.
std::string Respaced(const std::string& stored) {
    return "{ " + stored.substr(1);
}
std::string WithMember(const std::string& stored) {
    return stored.substr(0, stored.size() - 1) + ",\"Replayed\":true}";
}
std::string WithLineBreaks(const std::string& stored) {
    std::string text = stored.substr(11, stored.size() - 13);
    for (size_t at = 76; at < text.size(); at += 78) {
        text.insert(at, "\\n");
    }
    return "{\"Sealed\":\"" + text + "\"}";
}

struct TAttack {
    const char* Name;
    const char* Told;
    bool PlaceFirst; // BRAVO placed the first bundle before the second was sent
    // What the provider does once BRAVO placed the second bundle; first is
    // the first bundle's objects as they stood.
    std::function<void(SealedAttacks& test, const TKept& first)> Act;
};

TEST_P(SealedAttacks, EachAttackIsRefusedWritesNothingKeepsTheNewerFilesAndIsToldOnce) {
    const char* const Older = "An older bundle from ALPHA was put back in the bucket: it was not placed.";
    const char* const Damaged = "damaged or tampered with";
    const std::vector<TAttack> attacks = {
        {"a byte-identical replay", Older, true,
         [](SealedAttacks& t, const TKept& first) { t.PutBack(first, first.Manifest); }},
        {"a byte-identical replay once the journal's dates are 8 days back", Older, true,
         [](SealedAttacks& t, const TKept& first) {
             test::BeComputer(t.FSandbox, "BRAVO");
             AgeJournal(std::chrono::hours(24 * 8));
             EXPECT_TRUE(TReceiveJournal::Load().Entries().empty()) << "the journal forgot them";
             t.PutBack(first, first.Manifest);
         }},
        {"a replay with the manifest re-spaced", Damaged, true,
         [](SealedAttacks& t, const TKept& first) { t.PutBack(first, Respaced(first.Manifest)); }},
        {"a replay with a member added to the manifest", Damaged, true,
         [](SealedAttacks& t, const TKept& first) { t.PutBack(first, WithMember(first.Manifest)); }},
        {"a replay with line breaks in the base64", Damaged, true,
         [](SealedAttacks& t, const TKept& first) { t.PutBack(first, WithLineBreaks(first.Manifest)); }},
        {"a superseded bundle restored after the newer one was placed", Older, false,
         [](SealedAttacks& t, const TKept& first) { t.PutBack(first, first.Manifest); }},
        {"a bundle moved into the other computer's place", Damaged, true,
         [](SealedAttacks& t, const TKept&) {
             // BRAVO's own bundle for ALPHA, its manifest copied into ALPHA's place.
             EXPECT_EQ(t.SendAs("BRAVO", t.FConfig, "notes.txt", "from bravo"), TJobOutcome::joDone);
             t.PutObject(AlphaManifest, t.ObjectBytes("BRAVO_manifest.json"));
         }},
        {"a bundle whose seal names a third computer", "it was sealed by CHARLIE", true,
         [](SealedAttacks& t, const TKept&) {
             EXPECT_EQ(t.SendAs("ALPHA", t.FConfig, "notes.txt", "version 3"), TJobOutcome::joDone);
             t.PutObject(AlphaManifest, t.Resealed(t.ObjectBytes(AlphaManifest),
                                                   [](TSealedManifestFields& f) { f.SenderKeyName = "CHARLIE"; }));
         }},
        {"a bundle whose seal names this computer", "it was sealed by this computer", true,
         [](SealedAttacks& t, const TKept&) {
             EXPECT_EQ(t.SendAs("ALPHA", t.FConfig, "notes.txt", "version 3"), TJobOutcome::joDone);
             t.PutObject(AlphaManifest, t.Resealed(t.ObjectBytes(AlphaManifest),
                                                   [](TSealedManifestFields& f) { f.SenderKeyName = "BRAVO"; }));
         }},
        {"a bundle placed before, put back once this computer was set up again", Older, true,
         [](SealedAttacks& t, const TKept& first) {
             test::BeComputer(t.FSandbox, "BRAVO");
             fs::remove_all(UserStateFolder());
             t.PutBack(first, first.Manifest);
         }},
        {"a bundle kept back 40 days, put back once this computer was set up again and its record deleted",
         "sealed more than 30 days ago", true,
         [](SealedAttacks& t, const TKept& first) {
             // The provider deletes the record that BRAVO kept in the bucket too.
             test::BeComputer(t.FSandbox, "BRAVO");
             fs::remove_all(UserStateFolder());
             std::string error;
             EXPECT_TRUE(StorageDeleteObject(t.FConfig, test::BravoPlaced, error)) << error;
             t.PutBack(first, t.Resealed(first.Manifest, [](TSealedManifestFields& f) {
                 f.Sequence = SequenceFloorAt(UtcNow() - std::chrono::hours(24 * 40));
             }));
         }},
        {"a bundle sealed by an earlier version", "sealed by an earlier version of Kestrow", true,
         [](SealedAttacks& t, const TKept& first) {
             std::string stream = *DecodeBase64(first.Manifest.substr(11, first.Manifest.size() - 13));
             stream[4] = 1;
             t.PutBack(first, "{\"Sealed\":\"" + EncodeBase64(stream) + "\"}");
         }},
    };
    for (const TAttack& attack : attacks) {
        SCOPED_TRACE(attack.Name);
        test::EmptyTestBucket();
        FConfig = test::SealedWithTestKey(FConfig);
        PairAlphaAndBravo();
        for (const char* computer : {"ALPHA", "BRAVO"}) {
            test::BeComputer(FSandbox, computer);
            fs::remove_all(UserStateFolder());
            fs::remove_all(InboxOf(computer));
        }
        const TKept first = SendTwoVersions(attack.PlaceFirst);
        attack.Act(*this, first);
        const std::vector<std::string> before = test::BucketKeys();
        const std::string waiting = ObjectBytes(AlphaManifest);

        const TReceiveResult refused = ReceiveAs("BRAVO", FConfig);
        EXPECT_EQ(refused.Outcome, TJobOutcome::joRefused) << refused.ErrorText;
        EXPECT_NE(refused.ErrorText.find(attack.Told), std::string::npos) << refused.ErrorText;
        // Nothing written: the newer file in place, nothing beside it.
        EXPECT_EQ(test::FilesBelow(InboxOf("BRAVO")), std::vector<std::string>{"notes.txt"});
        EXPECT_EQ(test::ReadFileBytes(InboxOf("BRAVO") / "notes.txt"), "version 2");
        // Kept: the bucket as the provider left it.
        EXPECT_EQ(test::BucketKeys(), before);
        std::string still;
        EXPECT_TRUE(StorageGetText(FConfig, AlphaManifest, still));
        EXPECT_EQ(still, waiting);
        // Told once: the next poll finds the same bundle refused in the same words.
        const TReceiveResult again = ReceiveAs("BRAVO", FConfig);
        EXPECT_EQ(again.Outcome, TJobOutcome::joRefused);
        EXPECT_EQ(again.ManifestId, refused.ManifestId);
        EXPECT_EQ(again.ErrorText, refused.ErrorText);
    }
}

// The newest bundle placed, put back after it left the bucket (or written
// again by the sender's tending): the same bundle, only removed, never
// placed again, even once the journal forgot it.
TEST_P(SealedAttacks, TheNewestBundlePutBackIsOnlyRemovedNeverPlacedAgain) {
    EXPECT_EQ(SendAs("ALPHA", FConfig, "notes.txt", "version 1"), TJobOutcome::joDone);
    const TKept newest = Keep("ALPHA");
    ASSERT_EQ(ReceiveAs("BRAVO", FConfig).Outcome, TJobOutcome::joDone);
    test::WriteFileBytes(InboxOf("BRAVO") / "notes.txt", "edited by the user since");
    for (const char* when : {"while the journal holds it", "once the journal forgot it",
                             "once this computer was set up again without its records"}) {
        SCOPED_TRACE(when);
        test::BeComputer(FSandbox, "BRAVO");
        if (std::string(when).find("forgot") != std::string::npos) {
            AgeJournal(std::chrono::hours(24 * 8));
        } else if (std::string(when).find("set up again") != std::string::npos) {
            fs::remove_all(UserStateFolder());
        }
        PutBack(newest, newest.Manifest);
        const TReceiveResult again = ReceiveAs("BRAVO", FConfig);
        EXPECT_EQ(again.Outcome, TJobOutcome::joNothingToDo) << again.ErrorText;
        EXPECT_EQ(test::ReadFileBytes(InboxOf("BRAVO") / "notes.txt"), "edited by the user since");
        EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{test::BravoPlaced, Devices, KeyFile}));
    }
    // BRAVO's record of ALPHA's newest sequence survives the journal.
    test::BeComputer(FSandbox, "BRAVO");
    const std::optional<TPlacedSequence> placed = TPlacedSequences::Load().Find("ALPHA");
    ASSERT_TRUE(placed.has_value());
    std::string json;
    TSealedManifestFields fields;
    ASSERT_EQ(OpenSealedManifest(newest.Manifest, test::TestBucketKey(), AlphaManifest, json, fields),
              TSealOpening::soOpened);
    EXPECT_EQ(placed->Sequence, fields.Sequence);
    EXPECT_EQ(placed->BundleId, HexOf(fields.BundleId));
}

// A full disk keeps the journal from being written, and then the newest
// sequence's record too: the bundle was not placed, so it stays in the
// bucket and is placed at the next poll, never taken for one placed already.
std::string JournalName;
int SequenceWrites = 0;
TEST_P(SealedAttacks, AFullDiskAtTheJournalLeavesTheBundleForTheNextPoll) {
    ASSERT_EQ(SendAs("ALPHA", FConfig, "notes.txt", "version 1"), TJobOutcome::joDone);
    test::BeComputer(FSandbox, "BRAVO");
    JournalName = TReceiveJournal::Path().filename().string();
    SequenceWrites = 0;
    SetStepHook([](const char* kind, const std::string& subject, TStepMoment moment) {
        if (moment != TStepMoment::smBefore || std::string(kind) != "write") {
            return TStepVerdict::svGoOn;
        }
        if (subject == JournalName || (subject == "placed-sequences.json" && ++SequenceWrites > 1)) {
            return TStepVerdict::svNoSpace;
        }
        return TStepVerdict::svGoOn;
    });
    const TReceiveResult failed = ReceiveAs("BRAVO", FConfig);
    SetStepHook(nullptr);
    EXPECT_EQ(failed.Outcome, TJobOutcome::joFailed) << failed.ErrorText;
    EXPECT_FALSE(fs::exists(InboxOf("BRAVO") / "notes.txt"));
    const TReceiveResult received = ReceiveAs("BRAVO", FConfig);
    EXPECT_EQ(received.Outcome, TJobOutcome::joDone) << received.ErrorText;
    EXPECT_EQ(test::ReadFileBytes(InboxOf("BRAVO") / "notes.txt"), "version 1");
    EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{test::BravoPlaced, Devices, KeyFile}));
}

// A sender's sequence only grows, and one that lost its state starts above
// every earlier one (the time floor): a reinstalled sender is not refused.
TEST_P(SealedAttacks, AReinstalledSenderIsNotTakenForAReplay) {
    ASSERT_EQ(SendAs("ALPHA", FConfig, "notes.txt", "before"), TJobOutcome::joDone);
    ASSERT_EQ(ReceiveAs("BRAVO", FConfig).Outcome, TJobOutcome::joDone);
    test::BeComputer(FSandbox, "ALPHA");
    fs::remove_all(UserStateFolder());
    ASSERT_EQ(SendAs("ALPHA", FConfig, "notes.txt", "after the reinstall"), TJobOutcome::joDone);
    const TReceiveResult received = ReceiveAs("BRAVO", FConfig);
    ASSERT_EQ(received.Outcome, TJobOutcome::joDone) << received.ErrorText;
    EXPECT_EQ(test::ReadFileBytes(InboxOf("BRAVO") / "notes.txt"), "after the reinstall");
}

// The registry rewritten so that the other computer's name gives this
// computer's key name (lap.top and lap_top): this computer never reads its
// own place, sealed or not; the registry is refused as ambiguous, in words,
// and its own bundle stays for the other computer.
TEST_P(SealedAttacks, ARegistryThatGivesThePeerThisComputersKeyNameIsRefusedInWords) {
    for (const bool sealed : {true, false}) {
        SCOPED_TRACE(sealed ? "sealed" : "plain");
        test::EmptyTestBucket();
        const TStorageConfig config = sealed ? test::SealedWithTestKey(FPlain) : FPlain;
        test::BeComputer(FSandbox, "lap.top");
        std::string message;
        ASSERT_TRUE(RegisterThisComputer(config, message, nullptr)) << message;
        test::BeComputer(FSandbox, "desk");
        ASSERT_TRUE(RegisterThisComputer(config, message, nullptr)) << message;
        ASSERT_EQ(SendAs("lap.top", config, "mine.txt", "lap.top's own file"), TJobOutcome::joDone);
        const std::string own = ObjectBytes("lap_top_manifest.json");

        // The other computer renamed to the key name of lap.top.
        TDeviceList devices = DevicesFromJson(ObjectBytes(Devices));
        ASSERT_EQ(devices.size(), 2u);
        devices[1].ComputerName = "lap_top";
        PutObject(Devices, DevicesToJson(devices));
        const TReceiveResult ambiguous = ReceiveAs("lap.top", config);
        EXPECT_EQ(ambiguous.Outcome, TJobOutcome::joFailed);
        EXPECT_NE(ambiguous.ErrorText.find("devices.json is ambiguous: two of its computers have the key name lap_top"),
                  std::string::npos)
            << ambiguous.ErrorText;
        EXPECT_TRUE(test::FilesBelow(InboxOf("lap.top")).empty());
        EXPECT_EQ(ObjectBytes("lap_top_manifest.json"), own);
        EXPECT_EQ(ReceiveAs("lap.top", config).ErrorText, ambiguous.ErrorText) << "told once, in the same words";
        // Nor may it register beside such a name.
        test::BeComputer(FSandbox, "lap.top");
        EXPECT_FALSE(RegisterThisComputer(config, message, nullptr));
        EXPECT_NE(message.find("the registered computer lap_top has the same key name, lap_top"), std::string::npos)
            << message;

        // Its own entry gone, the other one named as it: it finds no peer at all.
        PutObject(Devices, DevicesToJson({devices[1]}));
        const TReceiveResult alone = ReceiveAs("lap.top", config);
        EXPECT_EQ(alone.Outcome, TJobOutcome::joNothingToDo) << alone.ErrorText;
        EXPECT_TRUE(alone.PeerKeyName.empty());
        EXPECT_TRUE(test::FilesBelow(InboxOf("lap.top")).empty());
        EXPECT_EQ(ObjectBytes("lap_top_manifest.json"), own);
    }
}

// A passphrase changed on ALPHA: the bucket key stays, so the bundle that
// waits stays good; BRAVO is told at its next receive and its next send,
// sends nothing and places nothing until the new passphrase is typed there,
// and then both ways work.
TEST_P(SealedAttacks, APassphraseChangedOnOneComputerIsToldToTheOtherAtItsNextUse) {
    test::EmptyTestBucket();
    PairAlphaAndBravo();
    const TPassphraseResult set = SetUpPassphrase(FPlain, "correct horse battery staple");
    ASSERT_EQ(set.Outcome, TPassphraseOutcome::poCreated) << set.ErrorText;
    TStorageConfig alpha = FPlain;
    UseSealingKey(alpha, set.SealingKey, set.KeyFileId);
    TStorageConfig bravo = alpha;

    const TPassphraseResult changed =
        ChangePassphrase(alpha, "correct horse battery staple", "northwind archive lantern mosaic");
    ASSERT_EQ(changed.Outcome, TPassphraseOutcome::poChanged) << changed.ErrorText;
    EXPECT_TRUE(changed.SealingKey == alpha.SealingKey) << "the same bucket key";
    UseSealingKey(alpha, changed.SealingKey, changed.KeyFileId);
    ASSERT_EQ(SendAs("ALPHA", alpha, "from-alpha.txt", "sent after the change"), TJobOutcome::joDone);
    const std::vector<std::string> waiting = test::BucketKeys();

    const TReceiveResult told = ReceiveAs("BRAVO", bravo);
    EXPECT_EQ(told.Outcome, TJobOutcome::joFailed);
    EXPECT_NE(told.ErrorText.find("was changed on the other computer"), std::string::npos) << told.ErrorText;
    EXPECT_TRUE(test::FilesBelow(InboxOf("BRAVO")).empty());
    EXPECT_EQ(test::BucketKeys(), waiting);
    test::ClearServerRequestLog();
    std::string error;
    EXPECT_EQ(SendAs("BRAVO", bravo, "from-bravo.txt", "sent before typing it"), TJobOutcome::joFailed);
    EXPECT_EQ(SendAs("BRAVO", bravo, "from-bravo.txt", "sent before typing it", &error), TJobOutcome::joFailed);
    EXPECT_EQ(error, told.ErrorText);
    for (const test::TServerRequest& request : test::ServerRequestLog()) {
        EXPECT_NE(request.Method, "PUT") << request.Key << ": nothing goes before the new passphrase";
    }
    // The old passphrase no longer opens the bucket's key file.
    EXPECT_EQ(SetUpPassphrase(bravo, "correct horse battery staple").Outcome, TPassphraseOutcome::poDifferent);

    const TPassphraseResult typed = SetUpPassphrase(bravo, "northwind archive lantern mosaic");
    ASSERT_EQ(typed.Outcome, TPassphraseOutcome::poMatched) << typed.ErrorText;
    UseSealingKey(bravo, typed.SealingKey, typed.KeyFileId);
    const TReceiveResult received = ReceiveAs("BRAVO", bravo);
    ASSERT_EQ(received.Outcome, TJobOutcome::joDone) << received.ErrorText;
    EXPECT_EQ(test::ReadFileBytes(InboxOf("BRAVO") / "from-alpha.txt"), "sent after the change");
    ASSERT_EQ(SendAs("BRAVO", bravo, "from-bravo.txt", "sent once typed"), TJobOutcome::joDone);
    const TReceiveResult back = ReceiveAs("ALPHA", alpha);
    ASSERT_EQ(back.Outcome, TJobOutcome::joDone) << back.ErrorText;
    EXPECT_EQ(test::ReadFileBytes(InboxOf("ALPHA") / "from-bravo.txt"), "sent once typed");
}

// A computer set up by an earlier version: a key file of version 1 (the key
// derived from the passphrase is the bucket key), settings without a key
// file id. It keeps working as it was; the first change of passphrase wraps
// that same key in a file of version 2, so that nothing that waits is lost.
TEST_P(SealedAttacks, AnEarlierSetUpKeepsWorkingAndAChangeMovesItOverWithoutLosingABundle) {
    test::EmptyTestBucket();
    PairAlphaAndBravo();
    TKeyFile earlier;
    earlier.Version = 1;
    earlier.Derivation = NewKeyDerivation();
    const TSecret derived = DeriveSealingKey("correct horse battery", earlier.Derivation);
    earlier.KeyCheck = KeyCheckOf(derived);
    PutObject(KeyFile, BuildKeyFile(earlier));
    TStorageConfig alpha = FPlain;
    UseSealingKey(alpha, derived); // as earlier versions saved it: no key file id
    TStorageConfig bravo = alpha;
    EXPECT_TRUE(alpha.SealingKeyFile.empty());

    ASSERT_EQ(SendAs("ALPHA", alpha, "before.txt", "sealed under the earlier set-up"), TJobOutcome::joDone);
    ASSERT_EQ(ReceiveAs("BRAVO", bravo).Outcome, TJobOutcome::joDone);
    EXPECT_EQ(test::ReadFileBytes(InboxOf("BRAVO") / "before.txt"), "sealed under the earlier set-up");
    // Typed again, an earlier passphrase still matches, weak as it may be.
    EXPECT_EQ(SetUpPassphrase(bravo, "correct horse battery").Outcome, TPassphraseOutcome::poMatched);

    // A bundle waits while ALPHA changes the passphrase.
    ASSERT_EQ(SendAs("ALPHA", alpha, "waiting.txt", "waits through the change"), TJobOutcome::joDone);
    const TPassphraseResult changed =
        ChangePassphrase(alpha, "correct horse battery", "quiet lantern orchard seventeen");
    ASSERT_EQ(changed.Outcome, TPassphraseOutcome::poChanged) << changed.ErrorText;
    EXPECT_TRUE(changed.SealingKey == derived) << "the earlier key is the bucket key";
    TKeyFile moved;
    ASSERT_TRUE(ParseKeyFile(ObjectBytes(KeyFile), moved));
    EXPECT_EQ(moved.Version, 2);
    UseSealingKey(alpha, changed.SealingKey, changed.KeyFileId);
    EXPECT_EQ(ReceiveAs("BRAVO", bravo).Outcome, TJobOutcome::joFailed) << "told to type the new one";
    const TPassphraseResult typed = SetUpPassphrase(bravo, "quiet lantern orchard seventeen");
    ASSERT_EQ(typed.Outcome, TPassphraseOutcome::poMatched) << typed.ErrorText;
    UseSealingKey(bravo, typed.SealingKey, typed.KeyFileId);
    const TReceiveResult received = ReceiveAs("BRAVO", bravo);
    ASSERT_EQ(received.Outcome, TJobOutcome::joDone) << received.ErrorText;
    EXPECT_EQ(test::ReadFileBytes(InboxOf("BRAVO") / "waiting.txt"), "waits through the change");
}

INSTANTIATE_TEST_SUITE_P(Servers, SealedAttacks, test::EachServer, test::ServerName);

// Two computers setting up sealing at the same moment, each with its own
// passphrase: both find no key file, both write one. Where the server
// honours If-None-Match, the second write is refused and its computer is
// told at once; where it does not, the file that stands is the bucket's, and
// the computer whose file was overwritten is told at its read-back, or at
// its next use, and never seals a bundle under the lost key.
struct TRace {
    const char* Name;
    test::TBackend Backend;
    bool HonourIfNoneMatch; // s3rver: the behaviour switched on; the gateway honours it anyway
};

class SealingSetUpRace : public ::testing::TestWithParam<TRace> {
protected:
    SealingSetUpRace() { test::UseBackend(GetParam().Backend); }
    ~SealingSetUpRace() override {
        test::ClearServerFaults();
        test::SetServerBehaviour("{\"honourIfNoneMatch\":false}");
        test::UseBackend(test::TBackend::s3rver);
    }

    // Two set-ups at once on an empty bucket, with these passphrases. Both
    // read "no key file" before either writes; the first write to come lands
    // a second later, after the other one.
    void Race(const char* const (&passphrases)[2], TPassphraseResult (&results)[2]) {
        FPlain = test::TestS3Config();
        test::EmptyTestBucket();
        test::ClearServerFaults();
        if (GetParam().Backend == test::TBackend::s3rver) {
            test::SetServerBehaviour(std::string("{\"honourIfNoneMatch\":") +
                                     (GetParam().HonourIfNoneMatch ? "true" : "false") + "}");
        }
        test::AddServerFault(R"({"method":"GET","key":"sealing.json","action":"hold","ms":1500,"times":2})");
        test::AddServerFault(R"({"method":"PUT","key":"sealing.json","action":"hold","ms":2500,"times":1})");
        std::thread racers[2];
        for (int i = 0; i < 2; ++i) {
            racers[i] = std::thread([&, i] { results[i] = SetUpPassphrase(FPlain, passphrases[i]); });
        }
        for (std::thread& racer : racers) {
            racer.join();
        }
    }

    test::TSandbox FSandbox;
    TStorageConfig FPlain; // of the race's server
};

TEST_P(SealingSetUpRace, OneKeyFileStandsAndTheOtherComputerIsToldBeforeItSealsAnything) {
    const char* const passphrases[2] = {"correct horse battery staple", "northwind archive lantern mosaic"};
    TPassphraseResult results[2];
    Race(passphrases, results);
    const TStorageConfig& plain = FPlain;
    TKeyFile standing;
    ASSERT_TRUE(ParseKeyFile(
        [&] {
            std::string text;
            EXPECT_TRUE(StorageGetText(plain, KeyFileObjectKey, text));
            return text;
        }(),
        standing));
    TSecret opened;
    const int winner = OpenKeyFile(standing, passphrases[0], opened) ? 0 : 1;
    const int loser = 1 - winner;
    ASSERT_TRUE(OpenKeyFile(standing, passphrases[winner], opened));
    EXPECT_FALSE(OpenKeyFile(standing, passphrases[loser], opened));
    EXPECT_EQ(results[winner].Outcome, TPassphraseOutcome::poCreated) << results[winner].ErrorText;
    EXPECT_EQ(results[winner].KeyFileId, KeyFileId(standing));

    TStorageConfig sealed[2];
    for (int i = 0; i < 2; ++i) {
        sealed[i] = plain;
        if (results[i].Succeeded()) {
            UseSealingKey(sealed[i], results[i].SealingKey, results[i].KeyFileId);
        }
    }
    if (results[loser].Succeeded()) {
        // Only a server that ignores If-None-Match lets the loser believe it
        // won, its read-back having come before the other write landed.
        EXPECT_FALSE(GetParam().HonourIfNoneMatch);
        std::string told;
        EXPECT_EQ(CheckKeyFile(sealed[loser], told), TKeyFileState::ksChanged);
        test::TSandbox computer;
        test::BeComputer(computer, "LOSER");
        test::ClearServerRequestLog();
        TJobContext context;
        std::string error;
        const fs::path file = computer.Root() / "a.txt";
        test::WriteFileBytes(file, "never sealed under the lost key");
        EXPECT_EQ(SendBundle(sealed[loser], {file.string()}, context, error), TJobOutcome::joFailed);
        EXPECT_NE(error.find("was changed on the other computer"), std::string::npos) << error;
        for (const test::TServerRequest& request : test::ServerRequestLog()) {
            EXPECT_NE(request.Method, "PUT") << request.Key;
        }
    } else {
        EXPECT_EQ(results[loser].Outcome, TPassphraseOutcome::poDifferent);
        EXPECT_EQ(results[loser].ErrorText,
                  "Another computer set a passphrase for this bucket at the same moment, and it is not this one: "
                  "type the passphrase set on the other computer.");
    }
    std::string told;
    EXPECT_EQ(CheckKeyFile(sealed[winner], told), TKeyFileState::ksCurrent) << told;
    // Typed again, the loser's passphrase is told as another.
    test::ClearServerFaults();
    EXPECT_EQ(SetUpPassphrase(plain, passphrases[loser]).Outcome, TPassphraseOutcome::poDifferent);
}

// With one passphrase typed on both, the race has no loser: the second
// computer opens the file that stands.
TEST_P(SealingSetUpRace, TheSamePassphraseOnBothEndsWithOneBucketKey) {
    const char* const passphrases[2] = {"correct horse battery staple", "correct horse battery staple"};
    TPassphraseResult results[2];
    Race(passphrases, results);
    const TStorageConfig& plain = FPlain;
    int agree = 0;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(results[i].Succeeded()) << results[i].ErrorText;
        TStorageConfig sealed = plain;
        UseSealingKey(sealed, results[i].SealingKey, results[i].KeyFileId);
        std::string told;
        agree += CheckKeyFile(sealed, told) == TKeyFileState::ksCurrent ? 1 : 0;
    }
    // Where the server honours If-None-Match, both hold the one key at once;
    // where it does not, the one that read back too early learns it at its
    // next use, and typing the same passphrase again gives it the key.
    EXPECT_EQ(agree, GetParam().HonourIfNoneMatch ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(Servers, SealingSetUpRace,
                         ::testing::Values(TRace{"s3rver_honouring", test::TBackend::s3rver, true},
                                           TRace{"s3rver_ignoring", test::TBackend::s3rver, false},
                                           TRace{"rgw", test::TBackend::rgw, true}),
                         [](const ::testing::TestParamInfo<TRace>& race) { return std::string(race.param.Name); });

// Two changes of passphrase at once, where the server honours If-Match on a
// write: the one whose write lands second finds the key file changed and
// changes nothing; the other computer's change stands, on the same key.
TEST(PassphraseChange, ASecondChangeAtOnceChangesNothingWhereIfMatchIsHonoured) {
    test::TSandbox sandbox;
    test::EmptyTestBucket();
    test::ClearServerFaults();
    test::SetServerBehaviour("{\"honourIfMatch\":true}");
    const TStorageConfig plain = test::TestS3Config();
    const TPassphraseResult set = SetUpPassphrase(plain, "correct horse battery staple");
    ASSERT_EQ(set.Outcome, TPassphraseOutcome::poCreated) << set.ErrorText;
    TStorageConfig config = plain;
    UseSealingKey(config, set.SealingKey, set.KeyFileId);
    test::ClearServerRequestLog();
    test::AddServerFault(R"({"method":"PUT","key":"sealing.json","action":"hold","ms":4000,"times":1})");
    TPassphraseResult held;
    std::thread first(
        [&] { held = ChangePassphrase(config, "correct horse battery staple", "quiet lantern orchard seventeen"); });
    // Once its write is held at the server, the other computer changes it.
    bool heldThere = false;
    for (int i = 0; i < 600 && !heldThere; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (const test::TServerRequest& request : test::ServerRequestLog()) {
            heldThere = heldThere || (request.Method == "PUT" && request.Key == KeyFile);
        }
    }
    ASSERT_TRUE(heldThere);
    const TPassphraseResult second =
        ChangePassphrase(config, "correct horse battery staple", "northwind archive lantern mosaic");
    first.join();
    test::SetServerBehaviour("{\"honourIfMatch\":false}");
    // Which write lands first depends on the key derivations' time (the
    // held one, usually); either way one change stands and one is told.
    const bool secondWon = second.Outcome == TPassphraseOutcome::poChanged;
    const TPassphraseResult& lost = secondWon ? held : second;
    EXPECT_EQ((secondWon ? second : held).Outcome, TPassphraseOutcome::poChanged);
    EXPECT_EQ(lost.Outcome, TPassphraseOutcome::poFailed);
    EXPECT_NE(lost.ErrorText.find("changed while the passphrase was being changed"), std::string::npos)
        << lost.ErrorText;
    std::string text;
    ASSERT_TRUE(StorageGetText(plain, KeyFileObjectKey, text));
    TKeyFile file;
    ASSERT_TRUE(ParseKeyFile(text, file));
    TSecret opened;
    EXPECT_TRUE(
        OpenKeyFile(file, secondWon ? "northwind archive lantern mosaic" : "quiet lantern orchard seventeen", opened));
    EXPECT_TRUE(opened == set.SealingKey);
    EXPECT_FALSE(
        OpenKeyFile(file, secondWon ? "quiet lantern orchard seventeen" : "northwind archive lantern mosaic", opened));
}

} // namespace
