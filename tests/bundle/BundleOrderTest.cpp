// A sender's bundles reach their computer in the order sent, whatever fails
// in between, and an archive that a program of the earlier rules may read
// keeps the form it reads.
#include "ComputersFixture.h"

#include "bundle/Inbox.h"
#include "bundle/SentRecord.h"
#include "bundle/Tending.h"
#include "common/FileDigest.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "storage/StorageClient.h"

#include <gtest/gtest.h>

using namespace kestrow;
namespace fs = std::filesystem;

namespace {

class BundleOrder : public test::TComputersFixture {
public:
    // Every DELETE in the receiver's inbox answers 503: no lane of the
    // sender can be withdrawn.
    static void LaneDeletesFail(const std::string& target) {
        test::AddServerFault(R"({"method":"DELETE","keyPrefix":"inbox/)" + target +
                             R"(/","action":"status","status":503,"retryAfter":"0","times":-1})");
    }

    std::string Placed(const std::string& computer, const std::string& name) const {
        return test::ReadFileBytes(InboxOf(computer) / name);
    }

    // The archive a manifest of the computer's key name names, as python3's
    // zipfile reads it, and that manifest's file list.
    std::vector<test::TZipEntryView> ArchiveUnderKeyName(const std::string& keyName, std::vector<std::string>& listed) {
        const std::string key = test::ArchiveKeyOf(keyName);
        const fs::path local = FSandbox.Root() / "fetched.zip";
        std::string error;
        EXPECT_TRUE(StorageGetFile(FConfig, key, local, error)) << error;
        std::string manifest;
        EXPECT_TRUE(StorageGetText(FConfig, ManifestObjectKey(keyName), manifest));
        listed = ReadManifest(manifest).Paths;
        return test::ReadArchiveWithPython(local);
    }
};

// A replacing send whose withdrawal of the bundle queued before it fails
// says so, and that older bundle never arrives after the one that replaced
// it: a.txt ends as the last one sent.
TEST_P(BundleOrder, AReplacingSendWhoseWithdrawalFailsNeverLeavesTheOlderBundleLast) {
    RegisterAll({"ALPHA", "BRAVO"});
    SendAs("ALPHA", "a.txt", "v1");
    SendAs("ALPHA", "a.txt", "v2"); // queued behind the first
    LaneDeletesFail("BRAVO");
    TSentTo replacing;
    SendAs("ALPHA", "a.txt", "v3", {"BRAVO", true}, &replacing);
    test::ClearServerFaults();
    EXPECT_EQ(replacing.Lane, "ALPHA");
    EXPECT_EQ(replacing.ReplacedNames, std::vector<std::string>{"a.txt"}) << "v1, under the key name";
    EXPECT_EQ(replacing.NotReplacedNames, std::vector<std::string>{"a.txt"}) << "v2, whose lane stays";

    ReceiveAllAs("BRAVO");
    EXPECT_EQ(Placed("BRAVO", "a.txt"), "v3");
    EXPECT_EQ(ShapeWithoutDoorbells(), std::vector<std::string>{test::Devices});
}

// What the replacing send could not withdraw, its next look does; a
// receiver that looks afterwards gets the last bundle alone.
TEST_P(BundleOrder, TheNextLookWithdrawsWhatAReplacingSendCouldNot) {
    RegisterAll({"ALPHA", "BRAVO"});
    SendAs("ALPHA", "a.txt", "v1");
    SendAs("ALPHA", "b.txt", "v2");
    LaneDeletesFail("BRAVO");
    TSentTo replacing;
    SendAs("ALPHA", "a.txt", "v3", {"BRAVO", true}, &replacing);
    ASSERT_EQ(replacing.NotReplacedNames, std::vector<std::string>{"b.txt"});
    test::ClearServerFaults();
    ASSERT_TRUE(LoadSentBundle("ALPHA")->WithdrawOlder);

    (void)TendOwnBundle(FConfig);
    EXPECT_FALSE(LoadSentBundle("ALPHA")->WithdrawOlder);
    const std::vector<TReceiveResult> results = ReceiveAllAs("BRAVO");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(Received("BRAVO"), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(Placed("BRAVO", "a.txt"), "v3");
}

// Two sends in a row before the other computer is set up: both wait, and the
// computer that joins first receives both, then what was sent to it since,
// in the order sent.
TEST_P(BundleOrder, SendsMadeBeforeTheOtherComputerJoinsAllArriveInOrder) {
    RegisterAll({"ALPHA"});
    TSentTo first;
    TSentTo second;
    SendAs("ALPHA", "first.txt", "1", TSendTarget(), &first);
    SendAs("ALPHA", "second.txt", "2", TSendTarget(), &second);
    EXPECT_EQ(first.Lane, "ALPHA");
    EXPECT_TRUE(second.ReplacedNames.empty());
    const std::optional<TInboxLane> queued = ParseInboxLane(second.Lane);
    ASSERT_TRUE(queued && IsUnaddressedLane(*queued)) << second.Lane;

    // BRAVO joins and receives both, each poll on its own (as one
    // `kestrow-cli receive --once` after another), ALPHA away meanwhile.
    Register("BRAVO");
    for (const char* expected : {"first.txt", "second.txt"}) {
        test::BeComputer(FSandbox, "BRAVO");
        TJobContext context;
        const TReceiveResult result = ReceiveBundle(FConfig, InboxOf("BRAVO").string(), context);
        ASSERT_EQ(result.Outcome, TJobOutcome::joDone) << expected << ": " << result.ErrorText;
        EXPECT_EQ(result.Items.TopLevel, std::vector<std::string>{expected});
    }

    // Sent once BRAVO is registered: to it, and behind what waited.
    SendAs("ALPHA", "third.txt", "3", TSendTarget());
    SendAs("ALPHA", "fourth.txt", "4", TSendTarget(), &second);
    EXPECT_EQ(second.TargetKeyName, "BRAVO");
    const std::vector<TReceiveResult> results = ReceiveAllAs("BRAVO");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].Items.TopLevel, std::vector<std::string>{"third.txt"});
    EXPECT_EQ(results[1].Items.TopLevel, std::vector<std::string>{"fourth.txt"});
    EXPECT_EQ(ShapeWithoutDoorbells(), std::vector<std::string>{test::Devices});
}

// Sent while ALPHA was alone, then to BRAVO once it joined, before BRAVO
// looked: all arrive in the order sent.
TEST_P(BundleOrder, SendsBeforeAndAfterTheOtherComputerJoinedArriveInOrder) {
    RegisterAll({"ALPHA"});
    SendAs("ALPHA", "first.txt", "1");
    SendAs("ALPHA", "second.txt", "2");
    Register("BRAVO");
    TSentTo third;
    SendAs("ALPHA", "third.txt", "3", TSendTarget(), &third);
    EXPECT_EQ(third.TargetKeyName, "BRAVO");
    const std::vector<TReceiveResult> results = ReceiveAllAs("BRAVO");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].Items.TopLevel, std::vector<std::string>{"first.txt"});
    EXPECT_EQ(results[1].Items.TopLevel, std::vector<std::string>{"second.txt"});
    EXPECT_EQ(results[2].Items.TopLevel, std::vector<std::string>{"third.txt"});
    EXPECT_EQ(ShapeWithoutDoorbells(), std::vector<std::string>{test::Devices});
}

// A bundle of an earlier send than one placed (held back by a refusal, and
// tried again later) is never placed over it.
TEST_P(BundleOrder, ABundleOlderThanOnePlacedIsNeverPlaced) {
    RegisterAll({"ALPHA", "BRAVO"});
    SendAs("ALPHA", "a.txt", "older");
    std::string olderManifest;
    ASSERT_TRUE(StorageGetText(FConfig, "ALPHA_manifest.json", olderManifest));
    SendAs("ALPHA", "a.txt", "newer");

    test::BeComputer(FSandbox, "BRAVO");
    const std::string olderId = Md5Hex(olderManifest);
    TJobContext context;
    const TReceiveResult newer = ReceiveBundle(FConfig, InboxOf("BRAVO").string(), context,
                                               [&](const std::string& id) { return id != olderId; });
    ASSERT_EQ(newer.Outcome, TJobOutcome::joDone) << newer.ErrorText;
    EXPECT_EQ(Placed("BRAVO", "a.txt"), "newer");

    const TReceiveResult older = ReceiveBundle(FConfig, InboxOf("BRAVO").string(), context);
    EXPECT_EQ(older.Outcome, TJobOutcome::joRefused);
    EXPECT_EQ(older.ErrorText, FillText(TranslateKey("MsgEnvoiPlusAncienQuePlace"), {"ALPHA"}));
    EXPECT_EQ(Placed("BRAVO", "a.txt"), "newer");
}

// An archive that a program of the earlier rules may read (under the key
// name of a bucket of two, or queued to be moved there) holds files alone,
// each Deflate, in the order of the manifest's list, and the send says which
// empty folders it left out; an archive for a third computer, which only
// Kestrow reads, carries them, and they arrive.
TEST_P(BundleOrder, AnArchiveAProgramOfTheEarlierRulesMayReadHoldsFilesOnly) {
    RegisterAll({"ALPHA", "BRAVO", "CHARLIE"});
    const fs::path folder = Write("ALPHA/Ordner \xF0\x9F\x8E\xB5/notes.txt", "notes").parent_path();
    fs::create_directories(folder / "vide");
    test::WriteFileBytes(folder / "z.txt", std::string(3000, 'z'));

    TSentTo toPeer;
    SendPathsAs("ALPHA", {folder.string()}, {"BRAVO", false}, &toPeer);
    EXPECT_EQ(toPeer.Lane, "ALPHA");
    EXPECT_EQ(toPeer.LeftOutFolders, std::vector<std::string>{"Ordner \xF0\x9F\x8E\xB5/vide"});
    std::vector<std::string> listed;
    const std::vector<test::TZipEntryView> entries = ArchiveUnderKeyName("ALPHA", listed);
    ASSERT_EQ(entries.size(), listed.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].Method, 8) << entries[i].Name;
        EXPECT_NE(entries[i].Name.back(), '/') << entries[i].Name;
        EXPECT_EQ(fs::path(listed[i]).filename(), fs::path(entries[i].Name).filename()) << "in the list's order";
    }

    TSentTo toThird;
    SendPathsAs("ALPHA", {folder.string()}, {"CHARLIE", false}, &toThird);
    EXPECT_TRUE(toThird.LeftOutFolders.empty());
    ReceiveAllAs("CHARLIE");
    EXPECT_TRUE(fs::is_directory(InboxOf("CHARLIE") / "Ordner \xF0\x9F\x8E\xB5" / "vide"));
}

INSTANTIATE_TEST_SUITE_P(Servers, BundleOrder, test::EachServer, test::ServerName);

} // namespace
