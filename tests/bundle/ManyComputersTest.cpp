// Three and four computers sharing one bucket, and sends that follow each
// other before anyone fetched: every send arrives, once, at the computer it
// was for and no other; a computer of the earlier rules keeps its peer.
#include "ComputersFixture.h"

#include "bundle/BundleObjects.h"
#include "bundle/Inbox.h"
#include "bundle/Manifest.h"
#include "bundle/Receive.h"
#include "bundle/Removal.h"
#include "bundle/Send.h"
#include "bundle/SentRecord.h"
#include "bundle/Tending.h"
#include "bundle/Traffic.h"
#include "common/FileBytes.h"
#include "common/FileDigest.h"
#include "engine/JobContext.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"
#include "storage/StorageClient.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

using namespace kestrow;
namespace fs = std::filesystem;

namespace {

class ManyComputers : public test::TComputersFixture {};

// Two sends in a row before the other computer looks: both arrive, each
// once, in the order sent. The first waits under today's keys, where a
// program of the earlier rules finds it; the second in the inbox.
TEST_P(ManyComputers, TwoSendsInARowEachArriveOnce) {
    RegisterAll({"ALPHA", "BRAVO"});
    TSentTo first;
    TSentTo second;
    SendAs("ALPHA", "a.txt", "the first thing", TSendTarget(), &first);
    SendAs("ALPHA", "report.pdf", "the second thing", TSendTarget(), &second);
    EXPECT_EQ(first.Lane, "ALPHA");
    EXPECT_EQ(first.TargetKeyName, "BRAVO");
    ASSERT_TRUE(ParseInboxLane(second.Lane).has_value()) << second.Lane;
    EXPECT_EQ(ParseInboxLane(second.Lane)->TargetKeyName, "BRAVO");
    EXPECT_TRUE(second.ReplacedNames.empty());

    const std::vector<TReceiveResult> results = ReceiveAllAs("BRAVO");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].Items.TopLevel, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(results[1].Items.TopLevel, std::vector<std::string>{"report.pdf"});
    EXPECT_EQ(Received("BRAVO"), (std::vector<std::string>{"a.txt", "report.pdf"}));
    // Nothing is left of either, and nothing arrives a second time.
    EXPECT_EQ(ShapeWithoutDoorbells(), std::vector<std::string>{test::Devices});
    EXPECT_TRUE(ReceiveAllAs("BRAVO").empty());
}

// A queued bundle moved under its sender's key name once the first was
// fetched (for a peer of the earlier rules) is still placed once by a
// receiver that knows inboxes, whether it took it from its lane before the
// move or from the key name after it.
TEST_P(ManyComputers, AQueuedBundleMovedUnderTheKeyNameIsPlacedOnce) {
    RegisterAll({"ALPHA", "BRAVO"});
    SendAs("ALPHA", "a.txt", "first");
    SendAs("ALPHA", "b.txt", "second");
    SendAs("ALPHA", "c.txt", "third");
    test::BeComputer(FSandbox, "BRAVO");
    TJobContext context;
    ASSERT_EQ(ReceiveBundle(FConfig, InboxOf("BRAVO").string(), context).Outcome, TJobOutcome::joDone);
    // The move cut short: the second's manifest under the key name, and
    // still in its lane.
    std::vector<TInboxLane> lanes;
    std::string error;
    ASSERT_TRUE(ListInbox(FConfig, "BRAVO", lanes, error)) << error;
    ASSERT_EQ(lanes.size(), 2u);
    std::string second;
    ASSERT_TRUE(StorageGetText(FConfig, ManifestObjectKey(lanes[0].Lane), second));
    ASSERT_TRUE(StoragePutText(FConfig, "ALPHA_manifest.json", second, error)) << error;
    ReceiveAllAs("BRAVO");
    EXPECT_EQ(Received("BRAVO"), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    EXPECT_EQ(ShapeWithoutDoorbells(), std::vector<std::string>{test::Devices});

    // The sender's own move, after a fourth and fifth send.
    SendAs("ALPHA", "d.txt", "fourth");
    SendAs("ALPHA", "e.txt", "fifth");
    ReceiveAllAs("BRAVO");
    SendAs("ALPHA", "f.txt", "sixth");
    SendAs("ALPHA", "g.txt", "seventh");
    test::BeComputer(FSandbox, "BRAVO");
    ASSERT_EQ(ReceiveBundle(FConfig, InboxOf("BRAVO").string(), context).Outcome, TJobOutcome::joDone);
    test::BeComputer(FSandbox, "ALPHA");
    (void)TendOwnBundle(FConfig);
    const std::vector<std::string> keys = test::BucketKeys();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "ALPHA_manifest.json"), 1) << "g.txt moved under the key name";
    ReceiveAllAs("BRAVO");
    EXPECT_EQ(Received("BRAVO"),
              (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt", "g.txt"}));
    test::BeComputer(FSandbox, "ALPHA");
    (void)TendOwnBundle(FConfig);
    EXPECT_TRUE(ReceiveAllAs("BRAVO").empty());
    EXPECT_EQ(ShapeWithoutDoorbells(), std::vector<std::string>{test::Devices});
}

// Asked to, a send replaces what waits, and says so; only the new one arrives.
TEST_P(ManyComputers, AReplacingSendSaysWhatItReplacedAndOnlyItArrives) {
    RegisterAll({"ALPHA", "BRAVO", "CHARLIE"});
    SendAs("ALPHA", "a.txt", "first", {"BRAVO", false});
    SendAs("ALPHA", "b.txt", "second", {"BRAVO", false});
    TSentTo replacing;
    SendAs("ALPHA", "report.pdf", "third", {"BRAVO", true}, &replacing);
    EXPECT_EQ(replacing.Lane, "ALPHA");
    std::vector<std::string> replaced = replacing.ReplacedNames;
    std::sort(replaced.begin(), replaced.end());
    EXPECT_EQ(replaced, (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(FillText(TranslateKey("MsgEnvoiRemplace"), {"a.txt", "LAPTOP"}),
              "a.txt was replaced before LAPTOP fetched it");
    ReceiveAllAs("BRAVO");
    EXPECT_EQ(Received("BRAVO"), std::vector<std::string>{"report.pdf"});
}

// A send to one computer reaches it alone; one to each reaches each once.
TEST_P(ManyComputers, ASendToOneReachesItAloneAndASendToAllReachesEachOnce) {
    RegisterAll({"ALPHA", "BRAVO", "CHARLIE", "DELTA"});
    test::BeComputer(FSandbox, "ALPHA");
    std::vector<TTargetComputer> others;
    std::string error;
    ASSERT_TRUE(ReadOtherComputers(FConfig, others, error)) << error;
    ASSERT_EQ(others.size(), 3u);

    SendAs("ALPHA", "for-charlie.txt", "only for charlie", {"CHARLIE", false});
    EXPECT_TRUE(ReceiveAllAs("BRAVO").empty());
    EXPECT_TRUE(ReceiveAllAs("DELTA").empty());
    EXPECT_EQ(ReceiveAllAs("CHARLIE").size(), 1u);
    EXPECT_EQ(Received("CHARLIE"), std::vector<std::string>{"for-charlie.txt"});

    for (const TTargetComputer& other : others) {
        SendAs("ALPHA", "for-all.txt", "for everyone", {other.KeyName, false});
    }
    for (const std::string computer : {"BRAVO", "CHARLIE", "DELTA"}) {
        EXPECT_EQ(ReceiveAllAs(computer).size(), 1u) << computer;
        EXPECT_EQ(test::ReadFileBytes(InboxOf(computer) / "for-all.txt"), "for everyone") << computer;
        EXPECT_TRUE(ReceiveAllAs(computer).empty()) << computer;
    }
    EXPECT_EQ(ShapeWithoutDoorbells(), std::vector<std::string>{test::Devices});
}

// Two senders to one receiver before it looks: both arrive, each once, and
// the status of each sender tells its bundle waiting, then delivered.
TEST_P(ManyComputers, TwoSendersToOneReceiverBothArrive) {
    RegisterAll({"ALPHA", "BRAVO", "CHARLIE"});
    SendAs("BRAVO", "from-bravo.txt", "b", {"ALPHA", false});
    SendAs("CHARLIE", "from-charlie.txt", "c", {"ALPHA", false});
    test::BeComputer(FSandbox, "CHARLIE");
    std::vector<TComputerTraffic> traffic;
    std::string error;
    ASSERT_TRUE(ReadTraffic(FConfig, traffic, error)) << error;
    ASSERT_EQ(traffic.size(), 2u);
    EXPECT_EQ(traffic[0].Computer.KeyName, "ALPHA");
    EXPECT_EQ(traffic[0].ToIt.size(), 1u);

    const std::vector<TReceiveResult> results = ReceiveAllAs("ALPHA");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(SenderOfLane(results[0].PeerKeyName), "BRAVO");
    EXPECT_EQ(SenderOfLane(results[1].PeerKeyName), "CHARLIE");
    EXPECT_EQ(Received("ALPHA"), (std::vector<std::string>{"from-bravo.txt", "from-charlie.txt"}));
}

// A computer removed while a bundle waits for it: the bundle is withdrawn,
// and the computer that takes its place among the first two never receives
// what was meant for it. What waits for the others stays.
TEST_P(ManyComputers, AComputerRemovedWhileABundleWaitsForItReceivesNothingAndPassesNothingOn) {
    RegisterAll({"ALPHA", "BRAVO", "CHARLIE"});
    SendAs("ALPHA", "for-bravo.txt", "b1", {"BRAVO", false});
    SendAs("ALPHA", "for-bravo-2.txt", "b2", {"BRAVO", false});
    SendAs("ALPHA", "for-charlie.txt", "c", {"CHARLIE", false});
    test::BeComputer(FSandbox, "ALPHA");
    int removed = 0;
    TWithdrawnBundles withdrawn;
    std::string error;
    ASSERT_TRUE(RemoveComputer(FConfig, "BRAVO", removed, withdrawn, error)) << error;
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(withdrawn.Count, 2);
    ReceiveAllAs("CHARLIE");
    EXPECT_EQ(Received("CHARLIE"), std::vector<std::string>{"for-charlie.txt"});
    EXPECT_EQ(ShapeWithoutDoorbells(), std::vector<std::string>{test::Devices});
}

// A computer that joins in the place of one the user gave up: what waited
// for that one is withdrawn, and never reaches the newcomer, which now comes
// second in the registry.
TEST_P(ManyComputers, AComputerJoiningInThePlaceOfAnotherNeverTakesWhatWaitedForIt) {
    RegisterAll({"ALPHA", "BRAVO"});
    SendAs("ALPHA", "for-bravo.txt", "b");
    test::BeComputer(FSandbox, "CHARLIE");
    std::string message;
    ASSERT_TRUE(JoinRegistry(FConfig, message, [](const TDeviceList& devices) {
        EXPECT_EQ(devices.size(), 2u);
        return 1; // BRAVO
    })) << message;
    TDeviceList devices;
    ASSERT_TRUE(ReadRegisteredDevices(FConfig, devices, message)) << message;
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[1].ComputerName, "CHARLIE");
    EXPECT_TRUE(ReceiveAllAs("CHARLIE").empty());
    EXPECT_TRUE(Received("CHARLIE").empty());
    EXPECT_EQ(ShapeWithoutDoorbells(), std::vector<std::string>{test::Devices});
}

// A registry takes more than two computers: each joins by being appended,
// the chooser is only offered, and the first two stay first.
TEST_P(ManyComputers, ComputersJoinByBeingAppendedAndNoneIsForcedOut) {
    RegisterAll({"ALPHA", "BRAVO", "CHARLIE", "DELTA", "ECHO", "FOXTROT", "GOLF", "HOTEL"});
    TDeviceList devices;
    std::string error;
    ASSERT_TRUE(ReadRegisteredDevices(FConfig, devices, error)) << error;
    ASSERT_EQ(devices.size(), 8u);
    EXPECT_EQ(devices[0].ComputerName, "ALPHA");
    EXPECT_EQ(devices[7].ComputerName, "HOTEL");
    // A computer listed further down has no peer of the first two.
    test::BeComputer(FSandbox, "DELTA");
    std::string peer;
    ASSERT_TRUE(PeerKeyNameIn(devices, peer, error));
    EXPECT_EQ(peer, "");
    test::BeComputer(FSandbox, "BRAVO");
    ASSERT_TRUE(PeerKeyNameIn(devices, peer, error));
    EXPECT_EQ(peer, "ALPHA");
}

// The provider moves a sealed bundle from one computer's inbox into
// another's: it opens there, and is refused in words, before anything is
// written, for the computer it was sealed for.
TEST_P(ManyComputers, ASealedBundleMovedIntoAnotherInboxIsRefusedAsSealedForItsTarget) {
    FConfig = test::SealedWithTestKey(FConfig);
    RegisterAll({"ALPHA", "BRAVO", "CHARLIE"});
    TSentTo sent;
    SendAs("ALPHA", "secret.txt", "for charlie only", {"CHARLIE", false}, &sent);
    const std::optional<TInboxLane> lane = ParseInboxLane(sent.Lane);
    ASSERT_TRUE(lane.has_value()) << sent.Lane;
    // Moved, with its archive, into BRAVO's inbox.
    const std::string moved = InboxLane("BRAVO", "ALPHA", lane->Order);
    std::string error;
    for (const std::string& key : test::BucketKeys()) {
        if (key.rfind(sent.Lane, 0) == 0) {
            const fs::path local = FSandbox.Root() / "moved.bin";
            ASSERT_TRUE(StorageGetFile(FConfig, key, local, error)) << error;
            ASSERT_TRUE(StoragePutFile(FConfig, moved + key.substr(sent.Lane.size()), local, error)) << error;
            ASSERT_TRUE(StorageDeleteObject(FConfig, key, error)) << error;
        }
    }
    test::BeComputer(FSandbox, "BRAVO");
    TJobContext context;
    const TReceiveResult result = ReceiveBundle(FConfig, InboxOf("BRAVO").string(), context);
    EXPECT_EQ(result.Outcome, TJobOutcome::joRefused);
    EXPECT_EQ(result.ErrorText, FillText(TranslateKey("MsgScellePourAutre"), {"ALPHA", "CHARLIE"}));
    EXPECT_TRUE(Received("BRAVO").empty());
}

// A computer that follows the earlier rules, and knows nothing of inboxes:
// it reads the manifest of the first other computer of the registry, takes
// the archive it names, and deletes the archive and the manifest.
class TEarlierRulesPeer {
public:
    TEarlierRulesPeer(const TStorageConfig& config, std::string name) : FConfig(config), FName(std::move(name)) {}

    // Receives as that program does; the file names and contents placed.
    std::map<std::string, std::string> Receive(const fs::path& scratch) {
        std::map<std::string, std::string> placed;
        std::string registry;
        if (!StorageGetText(FConfig, "devices.json", registry)) {
            return placed;
        }
        const TDeviceList devices = DevicesFromJson(registry);
        std::string peer;
        for (const TDeviceInfo& device : devices) {
            if (device.ComputerName != FName) {
                peer = SanitizeKeyName(device.ComputerName);
                break;
            }
        }
        std::string manifest;
        if (peer.empty() || !StorageGetText(FConfig, peer + "_manifest.json", manifest)) {
            return placed;
        }
        rapidjson::Document document;
        document.Parse(manifest.c_str());
        const std::string key = document["ObjectKey"].GetString();
        const fs::path archive = scratch / "peer-download.zip";
        std::string error;
        EXPECT_TRUE(StorageGetFile(FConfig, key, archive, error)) << error;
        EXPECT_EQ(Md5Hex(test::ReadFileBytes(archive)), document["Md5"].GetString());
        for (const test::TZipEntryView& entry : test::ReadArchiveWithPython(archive)) {
            placed[entry.Name] = entry.Md5;
        }
        EXPECT_TRUE(StorageDeleteObject(FConfig, key, error)) << error;
        EXPECT_TRUE(StorageDeleteObject(FConfig, peer + "_manifest.json", error)) << error;
        return placed;
    }

private:
    TStorageConfig FConfig;
    std::string FName;
};

// With two computers, the earlier-rules peer sees one bundle at a time under
// today's keys; with three, where it is the first computer of the registry,
// it still exchanges bundles with the second, and nothing it writes is taken
// by the third.
TEST_P(ManyComputers, APeerOfTheEarlierRulesKeepsItsPeerWithTwoAndWithThreeComputers) {
    RegisterAll({"PEER", "BRAVO"});
    TEarlierRulesPeer peer(FConfig, "PEER");
    SendAs("BRAVO", "one.txt", "one");
    SendAs("BRAVO", "two.txt", "two");
    const std::vector<std::string> keys = test::BucketKeys();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "BRAVO_manifest.json"), 1);
    std::map<std::string, std::string> got = peer.Receive(FSandbox.Root());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.begin()->first, "one.txt");
    EXPECT_TRUE(peer.Receive(FSandbox.Root()).empty()); // the second waits in the inbox it never reads
    // BRAVO's next look moves it under its key name, where the peer finds it.
    test::BeComputer(FSandbox, "BRAVO");
    (void)TendOwnBundle(FConfig);
    got = peer.Receive(FSandbox.Root());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.begin()->first, "two.txt");

    // A third computer joins; the peer stays the first of the registry.
    Register("CHARLIE");
    SendAs("CHARLIE", "from-charlie.txt", "c", {"BRAVO", false});
    test::BeComputer(FSandbox, "PEER");
    PutAlphaBundle(R"([{"name":"from-peer.txt","data":"p"}])");
    // Its bundle, under the fixed key of its name, goes to BRAVO alone.
    for (const std::string& key : {std::string("ALPHA_upload.zip"), std::string("ALPHA_manifest.json")}) {
        const fs::path local = FSandbox.Root() / "rename.bin";
        std::string error;
        ASSERT_TRUE(StorageGetFile(FConfig, key, local, error)) << error;
        std::string bytes = test::ReadFileBytes(local);
        if (key == "ALPHA_manifest.json") {
            bytes.replace(bytes.find("ALPHA_upload.zip"), 16, "PEER_upload.zip");
        }
        ASSERT_TRUE(StoragePutText(FConfig, key == "ALPHA_manifest.json" ? "PEER_manifest.json" : "PEER_upload.zip",
                                   bytes, error))
            << error;
        ASSERT_TRUE(StorageDeleteObject(FConfig, key, error)) << error;
    }
    EXPECT_TRUE(ReceiveAllAs("CHARLIE").empty());
    ReceiveAllAs("BRAVO");
    EXPECT_EQ(Received("BRAVO"), (std::vector<std::string>{"from-charlie.txt", "from-peer.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Servers, ManyComputers, test::EachServer, test::ServerName);

} // namespace

namespace {

// The records of bundles sent into inboxes stay few over months: of those
// gone, only the newest for each computer is kept (what `status` tells);
// those that still wait are all kept.
TEST(LaneSentRecords, OnlyTheNewestGoneRecordOfEachComputerStays) {
    test::TSandbox sandbox;
    const auto record = [](const std::string& lane, const std::string& target, const char* uploadedAt, bool gone) {
        TSentBundle bundle;
        bundle.KeyName = lane;
        bundle.ObjectKey = lane + "_upload-000000000001.zip";
        bundle.Manifest = "{}";
        ASSERT_TRUE(ParseIso8601Utc(uploadedAt, bundle.UploadedAt));
        bundle.Gone = gone;
        bundle.TargetKeyName = target;
        ASSERT_EQ(SaveSentBundle(bundle), 0);
    };
    record("inbox/BRAVO/ALPHA.0000000000000001", "BRAVO", "2026-03-01T09:00:00.000Z", true);
    record("inbox/BRAVO/ALPHA.0000000000000002", "BRAVO", "2026-03-01T10:00:00.000Z", true);
    record("inbox/BRAVO/ALPHA.0000000000000003", "BRAVO", "2026-03-01T11:00:00.000Z", false);
    record("inbox/CHARLIE/ALPHA.0000000000000004", "CHARLIE", "2026-03-01T08:00:00.000Z", true);
    std::vector<std::string> lanes;
    for (const TSentBundle& bundle : LoadLaneSentBundles()) {
        lanes.push_back(bundle.KeyName);
    }
    const std::vector<std::string> expected = {"inbox/BRAVO/ALPHA.0000000000000002",
                                               "inbox/BRAVO/ALPHA.0000000000000003",
                                               "inbox/CHARLIE/ALPHA.0000000000000004"};
    EXPECT_EQ(lanes, expected);
    EXPECT_FALSE(fs::exists(SentRecordPath("inbox/BRAVO/ALPHA.0000000000000001")));
    EXPECT_FALSE(LoadSentBundle("inbox/BRAVO/ALPHA.0000000000000001"));
}

} // namespace
