// The main window on the desktop: the delivery status of its bundle, drops,
// a start without network, a send that fails out of sight, and the tray's
// choices.
#include "MainWindowFixture.h"
#include "app/Autostart.h"
#include "app/DeliveryWatch.h"
#include "app/Notices.h"
#include "bundle/Expiry.h"
#include "bundle/Manifest.h"
#include "engine/FileSender.h"
#include "engine/TrafficText.h"
#include "services/ReceiverLock.h"
#include "storage/StorageClient.h"
#include "support/TransferTestSupport.h"
#include "ui/DropTarget.h"

#include <QAction>
#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QSystemTrayIcon>
#include <QTimer>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

namespace fs = std::filesystem;
using test::PeerComputer;
using test::ThisComputer;

// Where the window's bundles to its only other computer stand: "waiting",
// "delivered"..., or "none" when it followed nothing.
std::string StateOf(const TfrmMain& window) {
    // Only the first computer is read, which suits the tests that follow a single peer.
    const std::vector<TComputerTraffic> delivery = window.Delivery();
    return delivery.empty() ? std::string("none") : DeliveryState(delivery.front());
}

// Adds helpers that read what the window shows (the tray tooltip and the information box) and that
// fetch as the peer computer.
class MainWindowDesktop : public test::TMainWindowFixture {
protected:
    QString TrayTip(TfrmMain& window) { return window.findChild<QSystemTrayIcon*>("TrayIcon")->toolTip(); }
    // The information box's last line.
    QString InformationLastLine(TfrmMain& window) {
        // Messages are cleared first, so the size check sees only the box that sbInfoClick opened.
        FDesktop->Messages.clear();
        window.sbInfoClick();
        window.WaitForTransfers();
        EXPECT_EQ(FDesktop->Messages.size(), 1u);
        // The box's lines are joined by CRLF; the piece after the last one is the delivery line.
        return FDesktop->Messages.empty() ? QString() : FDesktop->Messages[0].Text.split("\r\n").last();
    }
    // The send's own notice, "Sent: waiting for PEERBOX"; what follows is the delivery's.
    void TakeSentNotice() {
        // Exactly one notice must have come from the send; clearing it leaves later counts to the
        // delivery notices alone.
        ASSERT_EQ(FDesktop->Notifications.size(), 1u);
        EXPECT_EQ(FDesktop->Notifications[0].Title, "Sent: waiting for PEERBOX");
        FDesktop->Notifications.clear();
    }
    void FetchAsPeer() {
        // Runs as the other computer and receives into the sandbox's peer folder.
        AsPeer([this] {
            std::string error;
            ASSERT_TRUE(ReceiveBundles(test::TestS3Config(), (FSandbox.Root() / "peer").string(), error)) << error;
        });
        // Once the peer has fetched, this computer's manifest is gone, which is what the sender's
        // next poll sees.
        ASSERT_FALSE(ObjectExists(ManifestObjectKey(ThisComputer)));
    }
};

TEST_F(MainWindowDesktop, TheSenderSeesItsBundleWaitingThenDeliveredThenExpired) {
    SaveTestSettings();
    RegisterPeer();
    auto window = CreateWindow();
    EXPECT_EQ(StateOf(*window), "none");
    FDesktop->ChooseNextFiles({QString::fromStdString(WriteFile("a.txt", "aaa").string())});
    window->sbUploadClick();
    window->WaitForTransfers();
    TakeSentNotice();

    // Waiting, since the time its manifest gives.
    std::string manifest;
    ASSERT_TRUE(StorageGetText(test::TestS3Config(), ManifestObjectKey(ThisComputer), manifest));
    // UploadedAt is ISO 8601, so substr(11, 5) below keeps the five characters after the T, the
    // hour and minute such as 09:15.
    const std::string uploadedAt = *ReadManifest(manifest).UploadedAt;
    ASSERT_EQ(StateOf(*window), "waiting");
    // The window's waiting time is the manifest's, to the same instant.
    EXPECT_EQ(window->Delivery().front().ToIt.front().UploadedAt, test::UtcAt(uploadedAt));
    const QString waiting = QString::fromStdString("Waiting since " + uploadedAt.substr(11, 5) + ", removed at ");
    // The tooltip's first line is the title and its second the delivery sentence.
    EXPECT_TRUE(TrayTip(*window).startsWith("Kestrow File transfert\n" + waiting)) << TrayTip(*window).toStdString();
    EXPECT_TRUE(TrayTip(*window).endsWith(" if not fetched"));
    EXPECT_TRUE(InformationLastLine(*window).startsWith(waiting));

    // The other computer fetches it: told once, at the next poll.
    FetchAsPeer();
    // A second poll must not tell the delivery again: exactly one notification is expected across
    // both.
    Poll(*window);
    Poll(*window);
    EXPECT_EQ(StateOf(*window), "delivered");
    ASSERT_EQ(FDesktop->Notifications.size(), 1u);
    EXPECT_EQ(FDesktop->Notifications[0].Title, "Your files were fetched by PEERBOX");
    EXPECT_TRUE(FDesktop->Notifications[0].Body.startsWith("Delivered at "));
    EXPECT_TRUE(TrayTip(*window).startsWith("Kestrow File transfert\nDelivered at "));
    EXPECT_TRUE(InformationLastLine(*window).startsWith("Delivered at "));

    // A bundle left two hours ago: waiting, then removed by the hourly purge
    // (the 300th tick), which is not a delivery.
    PutText(UploadObjectKey(ThisComputer), "old archive");
    // The upload and manifest are written by hand so the bundle looks two hours old; the clock
    // offset of 7200000 ms that follows is those two hours, in milliseconds.
    const std::string twoHoursAgo = FormatIso8601Utc(UtcNow() - std::chrono::hours(2));
    PutText(ManifestObjectKey(ThisComputer), "{\"ObjectKey\":\"HEREBOX_upload.zip\",\"Md5\":\"00\",\"UploadedAt\":\"" +
                                                 twoHoursAgo + "\",\"Files\":[]}");
    // Two hours old by the server's clock too, which is what the expiry reads.
    test::SetServerBehaviour(R"({"clockOffsetMs":7200000})");
    Poll(*window);
    EXPECT_EQ(StateOf(*window), "waiting");
    // TimerTimer is called directly, 210 times, to reach the tick on which the purge runs.
    for (int tick = 90; tick < 300; ++tick) {
        window->TimerTimer();
    }
    window->WaitForTransfers();
    // The purge removed the manifest; the next poll reads expired rather than delivered, and no
    // second notification appears.
    EXPECT_FALSE(ObjectExists(ManifestObjectKey(ThisComputer)));
    Poll(*window);
    EXPECT_EQ(StateOf(*window), "expired");
    EXPECT_TRUE(InformationLastLine(*window).startsWith("Not fetched: removed at "));
    EXPECT_EQ(FDesktop->Notifications.size(), 1u);
}

// A receiver's clean-up that took the manifest of a bundle it never fetched
// (a server that ignores If-Match, in a race) leaves the archive: the bundle
// is not "delivered", and once the state has lasted the window writes the
// manifest again, so that the bundle still arrives.
TEST_F(MainWindowDesktop, AManifestTakenWithoutItsArchiveIsNotADeliveryAndIsWrittenAgain) {
    SaveTestSettings();
    RegisterPeer();
    auto window = CreateWindow();
    FDesktop->ChooseNextFiles({QString::fromStdString(WriteFile("a.txt", "aaa").string())});
    window->sbUploadClick();
    window->WaitForTransfers();
    TakeSentNotice();
    ASSERT_EQ(StateOf(*window), "waiting");
    std::string manifest;
    ASSERT_TRUE(StorageGetText(test::TestS3Config(), ManifestObjectKey(ThisComputer), manifest));
    std::string error;
    // Only the manifest is deleted and the archive stays, as after the receiver's clean-up in that
    // race.
    ASSERT_TRUE(StorageDeleteObject(test::TestS3Config(), ManifestObjectKey(ThisComputer), error)) << error;

    Poll(*window);
    Poll(*window);
    // With the archive still there, the missing manifest is not read as a delivery.
    EXPECT_EQ(StateOf(*window), "waiting");
    EXPECT_TRUE(FDesktop->Notifications.empty()) << "no delivery was told";
    EXPECT_FALSE(ObjectExists(ManifestObjectKey(ThisComputer))) << "two looks close together: it waits";
    // Moving the server clock 180000 ms, three minutes, ahead makes the state last long enough;
    // the next poll then writes the same manifest back.
    test::SetServerBehaviour(R"({"clockOffsetMs":180000})");
    Poll(*window);
    std::string again;
    ASSERT_TRUE(StorageGetText(test::TestS3Config(), ManifestObjectKey(ThisComputer), again));
    EXPECT_EQ(again, manifest);
    FetchAsPeer();
    Poll(*window);
    EXPECT_EQ(StateOf(*window), "delivered");
    // The peer gets the original file, so the written-again manifest pointed to the archive that
    // was left.
    EXPECT_EQ(test::ReadFileBytes(FSandbox.Root() / "peer" / "a.txt"), "aaa");
}

// A send over the size limit is told: the box says why nothing was sent.
TEST_F(MainWindowDesktop, ASendOverTheLimitIsTold) {
    SaveTestSettings();
    TEngineOptions options;
    // 64 << 10 is 65536 bytes, which the message shows as 65.5 kB, decimal kilobytes to one place.
    options.MaxBundleSize = 64 << 10;
    // This window is built with options, so it is readied by hand: timer stopped, start-up work
    // waited for, then shown.
    auto window = std::make_unique<TfrmMain>(std::vector<std::string>{}, TUpdateServer(), nullptr, options);
    window->findChild<QTimer*>("Timer")->stop();
    window->WaitForTransfers();
    window->show();
    // 1 << 20 is 1048576 bytes, sixteen times the limit.
    FDesktop->ChooseNextFiles({QString::fromStdString(WriteFile("big.bin", test::RandomBytes(1 << 20, 3)).string())});
    window->sbUploadClick();
    window->WaitForTransfers();
    EXPECT_TRUE(FDesktop->Notifications.empty()) << "nothing sent, nothing waits";
    ASSERT_EQ(FDesktop->Messages.size(), 1u);
    EXPECT_EQ(FDesktop->Messages[0].Text.toStdString(), "Not sent: the bundle would be larger than 65.5 kB.");
    EXPECT_FALSE(ObjectExists(ManifestObjectKey(ThisComputer)));
}

TEST_F(MainWindowDesktop, TheDeliveryNoticeCanBeTurnedOff) {
    SaveTestSettings();
    RegisterPeer();
    auto window = CreateWindow();
    auto* notify = window->findChild<QAction*>("mnuNotifyDelivered");
    ASSERT_NE(notify, nullptr);
    EXPECT_TRUE(notify->isChecked());
    notify->trigger(); // off, and kept
    EXPECT_FALSE(notify->isChecked());
    // NotifyWhenDelivered reads the kept choice, so the trigger stored the setting and did not
    // only uncheck the action.
    EXPECT_FALSE(NotifyWhenDelivered());

    FDesktop->ChooseNextFiles({QString::fromStdString(WriteFile("a.txt", "aaa").string())});
    window->sbUploadClick();
    window->WaitForTransfers();
    TakeSentNotice();
    FetchAsPeer();
    Poll(*window);
    EXPECT_EQ(StateOf(*window), "delivered");
    // Delivered, yet without a notification, since the choice is off.
    EXPECT_TRUE(FDesktop->Notifications.empty());
}

// Looks in order, as the window makes them; the state of each computer
// after the last.
TEST(DeliveryWatch, FollowsTheBundlesFromLookToLook) {
    // With a purge, soon still reads delivered while late reads expired, so the two times fall on
    // either side of when a gone bundle counts as purged.
    const TUtcTime uploaded = test::UtcAt("2026-03-01T09:15:00Z");
    const TUtcTime soon = uploaded + std::chrono::minutes(20);
    const TUtcTime late = uploaded + std::chrono::minutes(90);
    // Builds a successful look (Made true) with a bundle waiting for each target, all uploaded at
    // the same time, under the key name ALPHA unless one is given.
    const auto look = [&](std::vector<std::string> targets, const char* keyName = "ALPHA") {
        TOwnBundleLook made;
        made.Made = true;
        made.KeyName = keyName;
        for (const std::string& target : targets) {
            made.Waiting.push_back({target, uploaded, std::nullopt});
        }
        return made;
    };
    const TOwnBundleLook toBeta = look({"BETA"});
    const TOwnBundleLook toBoth = look({"BETA", "GAMMA"});
    const TOwnBundleLook none = look({});
    // Made stays false: a read that failed, which must change no state.
    const TOwnBundleLook unknown;
    // An empty look under another key name: the earlier bundles are not found under it, so no
    // computer is followed any more.
    const TOwnBundleLook noneUnderNewName = look({}, "CHARLIE");
    // Gone and Expired mark the bundle for BETA as expired.
    TOwnBundleLook expiredForBeta = none;
    expiredForBeta.Ended.emplace_back();
    expiredForBeta.Ended.back().TargetKeyName = "BETA";
    expiredForBeta.Ended.back().Gone = true;
    expiredForBeta.Ended.back().Expired = true;
    TOwnBundleLook withdrawnForBeta = none;
    withdrawnForBeta.Ended.emplace_back();
    withdrawnForBeta.Ended.back().TargetKeyName = "BETA";
    withdrawnForBeta.Ended.back().Gone = true;
    withdrawnForBeta.Ended.back().Withdrawn = true;
    const struct {
        const char* Name;
        std::vector<TOwnBundleLook> Looks;
        TUtcTime LastAt;
        bool PurgeRan;
        std::vector<std::string> Expected; // "KEY state" for each computer followed
        std::vector<std::string> Fetched;  // told by the last look
    } cases[] = {
        {"nothing ever sent", {none}, soon, false, {}, {}},
        {"fetched within the hour", {toBeta, none}, soon, false, {"BETA delivered"}, {"BETA"}},
        {"fetched late, no purge ran", {toBeta, none}, late, false, {"BETA delivered"}, {"BETA"}},
        {"gone late after a purge", {toBeta, none}, late, true, {"BETA expired"}, {}},
        {"a purge ran, not yet due", {toBeta, none}, soon, true, {"BETA delivered"}, {"BETA"}},
        {"its record says it expired", {toBeta, expiredForBeta}, soon, false, {"BETA expired"}, {}},
        {"withdrawn with its computer: not delivered", {toBeta, withdrawnForBeta}, soon, false, {"BETA withdrawn"}, {}},
        {"a failed read tells nothing", {toBeta, unknown}, soon, false, {"BETA waiting"}, {}},
        {"told once", {toBeta, none, none}, soon, false, {"BETA delivered"}, {}},
        {"a new bundle waits again", {toBeta, none, toBeta}, soon, false, {"BETA waiting"}, {}},
        {"renamed: not found under the new name", {toBeta, noneUnderNewName}, soon, false, {}, {}},
        // Each computer is followed on its own: one fetched, the other still waits.
        {"one of two fetched", {toBoth, toBeta}, soon, false, {"BETA waiting", "GAMMA delivered"}, {"GAMMA"}},
    };
    // A fresh watch for each case; Observe returns the computers told fetched by that look, so
    // only the last look's return is kept.
    for (const auto& c : cases) {
        TDeliveryWatch watch;
        std::vector<std::string> fetched;
        for (const TOwnBundleLook& each : c.Looks) {
            fetched = watch.Observe(each, c.LastAt, c.PurgeRan);
        }
        std::vector<std::string> states;
        for (const TComputerTraffic& entry : watch.Traffic()) {
            // States are compared in the order Traffic() gives them; the case with two computers
            // expects BETA before GAMMA.
            states.push_back(entry.Computer.KeyName + " " + DeliveryState(entry));
        }
        EXPECT_EQ(states, c.Expected) << c.Name;
        EXPECT_EQ(fetched, c.Fetched) << c.Name;
    }
}

// The hour a waiting bundle leaves the bucket is the purge's own rule, and
// the notice of the send, the status line and the tooltip say that one hour.
TEST(DeliveryWatch, TheRemovalTimeIsThePurgesOwnEverywhere) {
    // Three upload times: one with milliseconds, one just before the hour, and one late in the
    // day.
    for (const char* sent : {"2026-03-01T09:15:02.123Z", "2026-03-01T09:59:30Z", "2026-03-01T23:30:00Z"}) {
        SCOPED_TRACE(sent);
        const TUtcTime uploaded = test::UtcAt(sent);
        const TUtcTime removal = BundleExpiresAt(uploaded);
        // The boundary is exact: one millisecond before the removal time is not expired, and the
        // removal time itself is.
        EXPECT_FALSE(IsBundleExpired(uploaded, removal - std::chrono::milliseconds(1)));
        EXPECT_TRUE(IsBundleExpired(uploaded, removal));
        // The clock text is made once and must appear word for word in both the status line and
        // the send notice.
        const std::string clock = LocalClockText(removal, uploaded);

        TComputerTraffic waiting;
        // emplace_back returns the new entry, so its UploadedAt is set in place.
        waiting.ToIt.emplace_back().UploadedAt = uploaded;
        const std::string line = DeliverySentence(waiting, uploaded);
        EXPECT_NE(line.find(", removed at " + clock + " if not fetched"), std::string::npos) << line;

        TJobReport report;
        report.Outcome = TJobOutcome::joDone;
        report.PeerKeyName = PeerComputer;
        report.SentNames = {"a.txt"};
        const QString body = SentNotice(report, uploaded).Body;
        EXPECT_TRUE(body.endsWith(QString::fromStdString("Removed from the bucket at " + clock + " if not fetched.")))
            << body.toStdString();
    }
}

// Two files and a folder dropped at once make one bundle.
TEST_F(MainWindowDesktop, ADropOfTwoFilesAndAFolderSendsOneBundle) {
    SaveTestSettings();
    auto window = CreateWindow();
    window->show();
    const fs::path first = WriteFile("one.txt", "1");
    const fs::path second = WriteFile("two.txt", "2");
    // The folder lies next to the two files and holds one file of its own.
    const fs::path folder = first.parent_path() / "album";
    test::WriteFileBytes(folder / "inner.txt", "3");
    QMimeData dragged;
    dragged.setUrls({QUrl::fromLocalFile(QString::fromStdString(first.string())),
                     QUrl::fromLocalFile(QString::fromStdString(second.string())),
                     QUrl::fromLocalFile(QString::fromStdString(folder.string()))});
    auto* target = window->findChild<TDropTarget*>("pnlDropTarget");
    ASSERT_NE(target, nullptr);
    // The log is cleared so that only the drop's requests are counted below.
    test::ClearServerRequestLog();

    QDragEnterEvent enter(QPoint(130, 130), Qt::CopyAction, &dragged, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(target->isVisible()) << "the drop target shows while dragging";
    EXPECT_EQ(target->Text(), "Drop to send");
    QDropEvent drop(QPointF(130, 130), Qt::CopyAction, &dragged, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &drop);
    EXPECT_TRUE(drop.isAccepted());
    EXPECT_FALSE(target->isVisible());
    window->WaitForTransfers();

    int manifestPuts = 0;
    for (const test::TServerRequest& request : test::ServerRequestLog()) {
        // The bool adds as 0 or 1.
        manifestPuts += request.Method == "PUT" && request.Key == ManifestObjectKey(ThisComputer);
    }
    // A single manifest PUT: the three items went out as one bundle, not three.
    EXPECT_EQ(manifestPuts, 1);
    std::string manifest;
    ASSERT_TRUE(StorageGetText(test::TestS3Config(), ManifestObjectKey(ThisComputer), manifest));
    const std::vector<std::string> paths = ReadManifest(manifest).Paths;
    // The folder is replaced by the file inside it, and the paths keep the order of the drop.
    EXPECT_EQ(paths, (std::vector<std::string>{first.string(), second.string(), (folder / "inner.txt").string()}));
    EXPECT_TRUE(FDesktop->Messages.empty());
}

TEST_F(MainWindowDesktop, ADragOfAWebLinkIsRefused) {
    auto window = CreateWindow();
    window->show();
    QMimeData dragged;
    // One local file and one web link: the single non-file URL is enough to refuse the whole drag.
    dragged.setUrls({QUrl::fromLocalFile("/tmp/x.txt"), QUrl("https://example.com/page")});
    QDragEnterEvent enter(QPoint(130, 130), Qt::CopyAction, &dragged, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &enter);
    EXPECT_FALSE(enter.isAccepted());
    EXPECT_FALSE(window->findChild<TDropTarget*>("pnlDropTarget")->isVisible());
}

// A laptop started without a network: a notice, no box, and the registration
// is tried again at the polls until it succeeds.
TEST_F(MainWindowDesktop, AStartWithoutNetworkIsToldOnceAndRegistersAtALaterPoll) {
    SaveTestSettings();
    // Every GET of devices.json answers 503 until the faults are cleared below.
    test::AddServerFault(
        "{\"method\":\"GET\",\"key\":\"devices.json\",\"action\":\"status\",\"status\":503,\"times\":-1}");
    auto window = CreateWindow();
    Poll(*window);
    // The window was never shown, so the failure is a notification and not a message box.
    EXPECT_TRUE(FDesktop->Messages.empty()) << "no box before the window appears";
    ASSERT_EQ(FDesktop->Notifications.size(), 1u) << "told once across the failed tries";
    EXPECT_EQ(FDesktop->Notifications[0].Title, "This computer could not be registered");
    EXPECT_TRUE(FDesktop->Notifications[0].Body.contains("503")) << FDesktop->Notifications[0].Body.toStdString();
    EXPECT_TRUE(FDesktop->Notifications[0].Body.endsWith("\nKestrow tries again every 30 seconds."));
    // The registry was never written.
    EXPECT_FALSE(ObjectExists("devices.json"));
    EXPECT_TRUE(InformationLastLine(*window).startsWith("Registration failed at "));

    test::ClearServerFaults();
    // With the faults gone, one poll registers the computer and adds no second notification.
    Poll(*window);
    std::string registry;
    ASSERT_TRUE(StorageGetText(test::TestS3Config(), "devices.json", registry));
    EXPECT_NE(registry.find(ThisComputer), std::string::npos);
    EXPECT_EQ(FDesktop->Notifications.size(), 1u);
    EXPECT_EQ(InformationLastLine(*window), "No file currently waiting in the Kestrow.");
}

// One program receives for the user at a time: while kestrow-cli's watch
// holds the lock, the window only sends, says so once, and takes over the
// polls when the watch stops.
TEST_F(MainWindowDesktop, WhileAnotherProgramReceivesTheWindowOnlySends) {
    SaveTestSettings();
    RegisterPeer();
    AsPeer([this] {
        std::string error;
        // The peer sends a file, so something is waiting for this computer.
        ASSERT_TRUE(SendFiles(test::TestS3Config(), {WriteFile("note.txt", "from the peer").string()}, error)) << error;
    });
    TReceiverLockHolder holder;
    // The lock is taken under the name kestrow-cli; when a take fails, holder is filled with the
    // current owner, as the last check shows.
    auto watch = TReceiverLock::TryTake("kestrow-cli", holder);
    ASSERT_NE(watch, nullptr);
    auto window = CreateWindow();
    test::ClearServerRequestLog();
    Poll(*window);
    Poll(*window);
    for (const auto& request : test::ServerRequestLog()) {
        // No request for the peer's manifest means the window did not try to receive.
        EXPECT_NE(request.Key, ManifestObjectKey(PeerComputer)) << "the window fetched while another receives";
    }
    EXPECT_FALSE(std::filesystem::exists(Downloads() / "note.txt"));
    ASSERT_EQ(FDesktop->Notifications.size(), 1u);
    EXPECT_EQ(FDesktop->Notifications[0].Title, "Another program receives your files");
    EXPECT_TRUE(FDesktop->Notifications[0].Body.startsWith("kestrow-cli (process "))
        << FDesktop->Notifications[0].Body.toStdString();

    // Releasing the watch's lock lets the next poll take it and receive the waiting file.
    watch.reset();
    Poll(*window);
    EXPECT_EQ(test::ReadFileBytes(Downloads() / "note.txt"), "from the peer");
    // And now the window holds the lock: the watch is the one refused.
    EXPECT_EQ(TReceiverLock::TryTake("kestrow-cli", holder), nullptr);
    EXPECT_EQ(holder.Program, "kestrow");
}

// A send from the upload button that fails once the window is hidden is a
// notice and a line of the information box; in sight, it stays a box.
TEST_F(MainWindowDesktop, ASendThatFailsOutOfSightIsANotice) {
    SaveTestSettings();
    // Built by hand with its timer stopped, so only the two sends act.
    test::TTrayWindow window({}, TUpdateServer());
    window.findChild<QTimer*>("Timer")->stop();
    window.WaitForTransfers();
    window.show();
    // A path that does not exist makes the send fail.
    const QString missing = QString::fromStdString((FSandbox.Root() / "no-such-file.txt").string());

    FDesktop->ChooseNextFiles({missing});
    window.sbUploadClick();
    window.WaitForTransfers();
    ASSERT_EQ(FDesktop->Messages.size(), 1u);
    EXPECT_TRUE(FDesktop->Notifications.empty());

    // Once hidden, the same failure gives a warning notification instead of a box.
    window.sbHideClick();
    FDesktop->Messages.clear();
    FDesktop->ChooseNextFiles({missing});
    window.sbUploadClick();
    window.WaitForTransfers();
    EXPECT_TRUE(FDesktop->Messages.empty());
    ASSERT_EQ(FDesktop->Notifications.size(), 1u);
    EXPECT_EQ(FDesktop->Notifications[0].Title, "Your files could not be sent");
    EXPECT_TRUE(FDesktop->Notifications[0].Warning);
    EXPECT_TRUE(InformationLastLine(window).startsWith("Sending failed at "));
}

TEST_F(MainWindowDesktop, StartWithTheSessionWritesAndRemovesTheAutostartEntry) {
    auto window = CreateWindow();
    auto* autostart = window->findChild<QAction*>("mnuAutostart");
    ASSERT_NE(autostart, nullptr);
    EXPECT_EQ(autostart->text(), "Start with the session");
    EXPECT_FALSE(autostart->isChecked());
    // The entry is expected under the sandbox's config/autostart folder.
    const fs::path entry = FSandbox.Root() / "config" / "autostart" / "kestrow.desktop";
    ASSERT_EQ(AutostartEntryPath(), entry);

    autostart->trigger();
    EXPECT_TRUE(autostart->isChecked());
    ASSERT_TRUE(fs::is_regular_file(entry));
    std::string output;
    // desktop-file-validate must accept the entry with exit code 0; its output is printed on
    // failure.
    EXPECT_EQ(test::RunCommand("desktop-file-validate " + test::ShellQuote(entry.string()) + " 2>&1", output), 0)
        << output;
    // Exec names this running program, read from /proc/self/exe, on a line of its own.
    EXPECT_NE(test::ReadFileBytes(entry).find("\nExec=" + fs::read_symlink("/proc/self/exe").string() + "\n"),
              std::string::npos);

    // A second trigger unchecks the choice and deletes the file.
    autostart->trigger();
    EXPECT_FALSE(autostart->isChecked());
    EXPECT_FALSE(fs::exists(entry));
}

TEST(AutostartEntry, QuotesTheProgramAsTheExecRulesWant) {
    // A plain path stays unquoted; a space needs double quotes; inside quotes, a quote, dollar or
    // backtick gets two backslashes before it and a backslash becomes four; a percent sign is
    // doubled, quoted or not.
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/kestrow", "/usr/bin/kestrow"},
        {"/opt/my apps/kestrow", "\"/opt/my apps/kestrow\""},
        {"/opt/a\"b$c`d/kestrow", "\"/opt/a\\\\\"b\\\\$c\\\\`d/kestrow\""},
        {"/opt/back\\slash/kestrow", "\"/opt/back\\\\\\\\slash/kestrow\""},
        {"/opt/100%/kestrow", "/opt/100%%/kestrow"},
    };
    for (const auto& [program, expected] : cases) {
        EXPECT_EQ(DesktopExecArgument(program), expected) << program;
    }
}

} // namespace
} // namespace kestrow
