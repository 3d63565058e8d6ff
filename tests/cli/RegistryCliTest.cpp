// Computers that run kestrow-cli each, while the registry changes and their
// runs cross: the order of one sender's bundles, a computer removed with
// bundles waiting for it, and one renamed.
#include "CliTestSupport.h"

#include <gtest/gtest.h>
#include <thread>

namespace kestrow::test {

namespace fs = std::filesystem;

namespace {

class RegistryCli : public TCliFixture {
protected:
    fs::path InboxOf(const TCliComputer& computer) const { return FSandbox.Root() / (computer.Name + "-inbox"); }

    TCliRun ReceiveAs(const TCliComputer& computer) {
        return RunCli(computer, {"receive", "--once", "--into", InboxOf(computer).string()});
    }
};

} // namespace

// ALPHA's look moves its oldest queued bundle under its key name while
// BRAVO's receive has already found the key name empty: BRAVO still takes
// the moved one before the newer one behind it, and a.txt ends as the last
// one sent.
TEST_F(RegistryCli, AQueuedBundleMovedWhileTheReceiverLooksArrivesBeforeTheNewerOne) {
    PairCli();
    ClearServerRequestLog();
    for (const std::string version : {"v1", "v2", "v3"}) {
        const TCliRun sent = RunCli(FAlpha, {"send", Write(version + "/a.txt", version).string()});
        ASSERT_EQ(sent.Code, 0) << sent.Err;
    }
    ASSERT_EQ(ReceiveAs(FBravo).Code, 0);
    ASSERT_EQ(ReadFileBytes(InboxOf(FBravo) / "a.txt"), "v1");

    // BRAVO's read of the key name answers "none" slowly; ALPHA's look moves
    // v2 there meanwhile.
    AddServerFault(R"({"method":"GET","key":"ALPHA_manifest.json","action":"throttle","bytesPerSecond":40})");
    TCliProcess receive(FBravo, {"receive", "--once", "--into", InboxOf(FBravo).string()});
    ASSERT_TRUE(ServerSaw(
        [](const TServerRequest& r) { return r.Method == "GET" && r.Key == "ALPHA_manifest.json" && r.Status == 0; }));
    ClearServerFaults();
    const TCliRun look = RunCli(FAlpha, {"status"});
    ASSERT_EQ(look.Code, 0) << look.Err;
    EXPECT_EQ(receive.Wait(60), 0) << receive.Err();
    for (int poll = 0; poll < 3; ++poll) {
        ASSERT_EQ(ReceiveAs(FBravo).Code, 0);
    }
    EXPECT_EQ(ReadFileBytes(InboxOf(FBravo) / "a.txt"), "v3");
    std::vector<std::string> keys = BucketKeys();
    keys.erase(std::remove(keys.begin(), keys.end(), "inbox/BRAVO/doorbell"), keys.end());
    std::string requests;
    for (const TServerRequest& request : ServerRequestLog()) {
        if (request.Key != "devices.json") {
            requests += request.Method + " " + request.Key + " " + std::to_string(request.Status) + "\n";
        }
    }
    EXPECT_EQ(keys, std::vector<std::string>{"devices.json"}) << requests;
}

// Removing a computer for which a bundle waits asks first, naming it (from
// a script: --yes); the sender then tells it withdrawn, in its history too,
// and the removed computer is told at its next start.
TEST_F(RegistryCli, ARemovalAsksNamingWhatWaitsAndEveryoneIsTold) {
    PairCli();
    Configure(FCharlie);
    ASSERT_EQ(RunCli(FCharlie, {"status"}).Code, 0);
    const TCliRun sent = RunCli(FAlpha, {"send", "--to", "BRAVO", Write("for-bravo.txt", "b").string()});
    ASSERT_EQ(sent.Code, 0) << sent.Err;

    const TCliRun unasked = RunCli(FCharlie, {"devices", "--remove", "BRAVO"});
    EXPECT_EQ(unasked.Code, 1);
    EXPECT_NE(unasked.Err.find("--yes"), std::string::npos) << unasked.Err;
    const TCliRun declined = RunCliOnTerminal(FCharlie, {"devices", "--remove", "BRAVO"}, "[y/N]", "n\n");
    EXPECT_NE(declined.Out.find("from ALPHA: for-bravo.txt"), std::string::npos) << declined.Out;
    EXPECT_NE(declined.Code, 0);
    const TCliRun removed = RunCliOnTerminal(FCharlie, {"devices", "--remove", "BRAVO"}, "[y/N]", "y\n");
    EXPECT_EQ(removed.Code, 0) << removed.Out;
    EXPECT_NE(removed.Out.find("BRAVO is no longer registered. Withdrawn with it: for-bravo.txt."), std::string::npos)
        << removed.Out;

    const TCliRun status = RunCli(FAlpha, {"status"});
    EXPECT_NE(
        status.Err.find("for-bravo.txt, sent to BRAVO, was withdrawn: CHARLIE removed BRAVO from the bucket before "
                        "it fetched it."),
        std::string::npos)
        << status.Err;
    const TCliRun history = RunCli(FAlpha, {"history"});
    EXPECT_NE(history.Out.find("withdrawn: CHARLIE removed BRAVO"), std::string::npos) << history.Out;
    EXPECT_EQ(RunCli(FAlpha, {"status"}).Err.find("was withdrawn"), std::string::npos) << "told once";

    const TCliRun next = RunCli(FBravo, {"status"});
    EXPECT_NE(next.Err.find("This computer was removed from the bucket by CHARLIE on "), std::string::npos) << next.Err;
    EXPECT_NE(next.Err.find("What waited for it was withdrawn: for-bravo.txt. It joined the bucket again."),
              std::string::npos)
        << next.Err;
}

// Receiving computers renamed while bundles wait for them: under its peer's
// key name, and in its inbox. The computer that comes to be the sender's
// peer never places what was sent to the old name; the renamed computer
// receives what still reaches it.
TEST_F(RegistryCli, AComputerRenamedWhileABundleWaitsForItIsTheOnlyOneToReceiveIt) {
    PairCli();
    // BRAVO takes its name from its settings, as a computer renamed does.
    TCliComputer bravo = FBravo;
    bravo.NameInEnvironment = false;
    ASSERT_EQ(RunCli(bravo, {"config", "--computer-name", "BRAVO"}).Code, 0);
    Configure(FCharlie);
    ASSERT_EQ(RunCli(FCharlie, {"status"}).Code, 0);
    ASSERT_EQ(RunCli(FAlpha, {"send", "--to", "BRAVO", Write("secret-for-bravo.txt", "s").string()}).Code, 0);
    ASSERT_EQ(RunCli(FCharlie, {"send", "--to", "BRAVO", Write("from-charlie.txt", "c").string()}).Code, 0);

    const TCliRun config = RunCli(bravo, {"config", "--computer-name", "BRAVONEW"});
    ASSERT_EQ(config.Code, 0) << config.Err;
    const TCliRun charlie = ReceiveAs(FCharlie);
    EXPECT_EQ(charlie.Code, 0) << charlie.Err;
    EXPECT_TRUE(FilesBelow(InboxOf(FCharlie)).empty());
    const TCliRun alpha = ReceiveAs(FAlpha);
    EXPECT_EQ(alpha.Code, 0) << alpha.Err;
    EXPECT_TRUE(FilesBelow(InboxOf(FAlpha)).empty());
    const TCliRun renamed = RunCli(bravo, {"receive", "--once", "--into", InboxOf(FBravo).string()});
    EXPECT_EQ(renamed.Code, 0) << renamed.Err;
    EXPECT_EQ(FilesBelow(InboxOf(FBravo)), std::vector<std::string>{"from-charlie.txt"});
}

} // namespace kestrow::test
