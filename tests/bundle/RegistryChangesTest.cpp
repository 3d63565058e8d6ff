// The registry changes while bundles wait or are on their way: a computer
// joins, is removed, is renamed. A bundle is placed only by the computer it
// was sent to, and its sender learns what became of it.
#include "ComputersFixture.h"

#include "bundle/BundleAddress.h"
#include "bundle/Removal.h"
#include "bundle/RenamedComputer.h"
#include "bundle/SentRecord.h"
#include "bundle/Tending.h"
#include "common/StepHook.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>

using namespace kestrow;
namespace fs = std::filesystem;

namespace {

// Runs once, just before the request that matches, as another computer
// would meanwhile.
std::string HookedRequest;
std::function<void()> HookedAction;

TStepVerdict RunBeforeRequest(const char* kind, const std::string& subject, TStepMoment moment) {
    if (moment == TStepMoment::smBefore && std::string(kind) == "request" && subject == HookedRequest && HookedAction) {
        const std::function<void()> action = std::exchange(HookedAction, nullptr);
        action();
    }
    return TStepVerdict::svGoOn;
}

class RegistryChanges : public test::TComputersFixture {
protected:
    void TearDown() override {
        SetStepHook(nullptr);
        HookedAction = nullptr;
        TComputersFixture::TearDown();
    }

    // The computer renamed, as its settings do it: its old name left, then
    // the new one registered. The same computer: its home and records go
    // with it.
    void Rename(const std::string& from, const std::string& to) {
        test::BeComputer(FSandbox, to);
        for (const std::string folder : {"-state", "-home", "-cache"}) {
            const fs::path old = FSandbox.Root() / (from + folder);
            if (fs::exists(old)) {
                fs::copy(old, FSandbox.Root() / (to + folder),
                         fs::copy_options::recursive | fs::copy_options::overwrite_existing);
            }
        }
        const TOldNameCleanup cleanup = LeaveOldComputerName(FConfig, from);
        ASSERT_TRUE(cleanup.Done) << cleanup.ErrorText;
        std::string message;
        ASSERT_TRUE(RegisterThisComputer(FConfig, message, [](const TDeviceList&) { return -1; })) << message;
    }
};

// A computer removed while a send to it is on its way (between its upload
// and its commit): the computer that takes its place among the first two
// never places it, and the sender's next look withdraws it and says so.
TEST_P(RegistryChanges, AComputerRemovedWhileASendToItIsOnItsWayIsNeverReplacedByAnother) {
    RegisterAll({"ALPHA", "BRAVO", "GAMMA"});
    HookedRequest = "PUT ALPHA_manifest.json";
    HookedAction = [this] {
        // GAMMA removes BRAVO, from its own process.
        const char* sender = std::getenv("COMPUTERNAME");
        const std::string alpha = sender ? sender : "";
        setenv("COMPUTERNAME", "GAMMA", 1);
        int removed = 0;
        TWithdrawnBundles withdrawn;
        std::string error;
        EXPECT_TRUE(RemoveComputer(FConfig, "BRAVO", removed, withdrawn, error)) << error;
        EXPECT_EQ(removed, 1);
        setenv("COMPUTERNAME", alpha.c_str(), 1);
    };
    SetStepHook(&RunBeforeRequest);
    TSentTo sent;
    SendAs("ALPHA", "for-bravo-only.txt", "b", {"BRAVO", false}, &sent);
    SetStepHook(nullptr);
    EXPECT_EQ(sent.Lane, "ALPHA");

    EXPECT_TRUE(ReceiveAllAs("GAMMA").empty());
    EXPECT_TRUE(Received("GAMMA").empty());

    test::BeComputer(FSandbox, "ALPHA");
    const TOwnBundleState state = TendOwnBundle(FConfig);
    ASSERT_EQ(state.Withdrawn.size(), 1u);
    EXPECT_EQ(state.Withdrawn[0].TargetKeyName, "BRAVO");
    EXPECT_EQ(state.Withdrawn[0].WithdrawnBy, "GAMMA");
    EXPECT_EQ(ShapeWithoutDoorbells(), std::vector<std::string>{test::Devices});
    // Told once.
    EXPECT_TRUE(TendOwnBundle(FConfig).Withdrawn.empty());
}

// A removal withdraws what waited for the computer, from every sender; each
// sender tells it withdrawn, never delivered; the removed computer finds the
// note of its removal.
TEST_P(RegistryChanges, ARemovalWithdrawsWhatWaitsAndEverySenderTellsItWithdrawn) {
    RegisterAll({"ALPHA", "BRAVO", "GAMMA"});
    SendAs("ALPHA", "from-alpha.txt", "a", {"BRAVO", false});
    SendAs("GAMMA", "from-gamma.txt", "g", {"BRAVO", false});
    test::BeComputer(FSandbox, "GAMMA");
    std::vector<TWaitingForComputer> waiting;
    std::string error;
    ASSERT_TRUE(ReadWaitingFor(FConfig, "BRAVO", waiting, error)) << error;
    ASSERT_EQ(waiting.size(), 2u);

    int removed = 0;
    TWithdrawnBundles withdrawn;
    ASSERT_TRUE(RemoveComputer(FConfig, "BRAVO", removed, withdrawn, error)) << error;
    EXPECT_EQ(withdrawn.Count, 2);
    std::optional<TRemovalNote> note;
    ASSERT_TRUE(FindRemovalNote(FConfig, "BRAVO", note, error)) << error;
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->RemovedBy, "GAMMA");
    std::vector<std::string> names = note->Withdrawn;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"from-alpha.txt", "from-gamma.txt"}));

    for (const std::string sender : {"ALPHA", "GAMMA"}) {
        test::BeComputer(FSandbox, sender);
        const TOwnBundleState state = TendOwnBundle(FConfig);
        ASSERT_EQ(state.Withdrawn.size(), 1u) << sender;
        const std::optional<TSentBundle> record = LoadSentBundle(state.Withdrawn[0].KeyName);
        ASSERT_TRUE(record.has_value()) << sender;
        EXPECT_TRUE(record->Gone && record->Withdrawn && !record->Expired) << sender;
        EXPECT_EQ(record->WithdrawnBy, "GAMMA") << sender;
    }

    // BRAVO, at its next start, is told, and joins again.
    test::BeComputer(FSandbox, "BRAVO");
    std::optional<TRemovalNote> told;
    std::string message;
    ASSERT_TRUE(JoinRegistry(FConfig, message, TChooseDeviceToRemove(), &told)) << message;
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(told->RemovedBy, "GAMMA");
    ASSERT_TRUE(FindRemovalNote(FConfig, "BRAVO", note, error)) << error;
    EXPECT_FALSE(note.has_value()) << "told once: the note goes";
}

// A computer renamed while bundles wait for it (under its peer's key name,
// and in its inbox): no other computer places them, whichever comes to be
// among the first two; the renamed computer still receives them.
TEST_P(RegistryChanges, AComputerRenamedWhileBundlesWaitForItGetsThemAndNoOtherDoes) {
    RegisterAll({"P1", "P2", "P3"});
    TSentTo underKeyName;
    SendAs("P1", "secret-for-P2.txt", "s", {"P2", false}, &underKeyName);
    EXPECT_EQ(underKeyName.Lane, "P1");
    SendAs("P3", "also-for-P2.txt", "t", {"P2", false});

    Rename("P2", "P2NEW");
    TDeviceList devices;
    std::string error;
    ASSERT_TRUE(ReadRegisteredDevices(FConfig, devices, error)) << error;
    ASSERT_EQ(FirstTwoKeyNames(devices), (std::vector<std::string>{"P1", "P3"}));

    EXPECT_TRUE(ReceiveAllAs("P3").empty());
    EXPECT_TRUE(Received("P3").empty());
    // P2NEW reads its old inbox; the bundle under P1's key name names P2,
    // and P2NEW no longer reads there: it stays for P1's expiry.
    const std::vector<TReceiveResult> results = ReceiveAllAs("P2NEW");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(Received("P2NEW"), std::vector<std::string>{"also-for-P2.txt"});
}

// With two computers, one renamed is still the other's peer: it takes what
// was sent to its old name under the key name too.
TEST_P(RegistryChanges, WithTwoComputersTheRenamedOneTakesWhatWaitsUnderItsPeersKeyName) {
    RegisterAll({"ALPHA", "BRAVO"});
    SendAs("ALPHA", "for-bravo.txt", "b");
    Rename("BRAVO", "BRAVO2");
    ASSERT_EQ(ReceiveAllAs("BRAVO2").size(), 1u);
    EXPECT_EQ(Received("BRAVO2"), std::vector<std::string>{"for-bravo.txt"});
    EXPECT_EQ(ShapeWithoutDoorbells(), std::vector<std::string>{test::Devices});
}

INSTANTIATE_TEST_SUITE_P(Servers, RegistryChanges, test::EachServer, test::ServerName);

} // namespace
