#include "app/MainWindow.h"

#include "MainWindowFixture.h"
#include "ModalDriver.h"
#include "bundle/Inbox.h"
#include "bundle/Manifest.h"
#include "common/FileDigest.h"
#include "common/TempFolder.h"
#include "engine/FileSender.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"
#include "services/InterfaceLanguage.h"
#include "services/ReceiverLock.h"
#include "storage/MultipartUpload.h"
#include "storage/StorageClient.h"
#include "support/TestSupport.h"
#include "support/TransferTestSupport.h"
#include "ui/FormTranslation.h"
#include "ui/InformationWindow.h"
#include "ui/LabeledEdit.h"
#include "ui/ProgressRing.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QListWidget>
#include <QMenu>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <utility>
#include <vector>

namespace kestrow {
namespace {

namespace fs = std::filesystem;

using test::PeerComputer;
using test::ThisComputer;
using test::TTrayWindow;
using test::TurnEventsUntil;

// Exists only to give the TEST_F cases a suite name of their own.
class MainWindowTest : public test::TMainWindowFixture {};

// Builds a manifest whose UploadedAt, like each file's Date, is 2020-03-01T09:15:02.123Z, and each
// file's Size is 3. The comma goes in front of every entry but the first, so {"/a","/b"} gives
// Files:[{..."/a"...},{..."/b"...}]. The Md5 "00" is never checked by the information box.
std::string ManifestListing(const std::vector<std::string>& paths) {
    std::string files;
    for (const std::string& path : paths) {
        files += std::string(files.empty() ? "" : ",") + "{\"Path\":\"" + path +
                 "\",\"Date\":\"2020-03-01T09:15:02.123Z\",\"Size\":3}";
    }
    return "{\"ObjectKey\":\"X_upload.zip\",\"Md5\":\"00\",\"UploadedAt\":\"2020-03-01T09:15:02.123Z\",\"Files\":[" +
           files + "]}";
}

// NumberedPaths(3) gives /home/ann/sent/file1.txt, file2.txt and file3.txt: full paths whose bare
// names NumberedLines expects.
std::vector<std::string> NumberedPaths(int count) {
    std::vector<std::string> paths;
    for (int i = 1; i <= count; ++i) {
        paths.push_back("/home/ann/sent/file" + std::to_string(i) + ".txt");
    }
    return paths;
}

// The expected listing lines, each led by CRLF. NumberedLines(2) is "\r\n- file1.txt\r\n-
// file2.txt", with the folders dropped as the box drops them.
std::string NumberedLines(int count) {
    std::string lines;
    for (int i = 1; i <= count; ++i) {
        lines += "\r\n- file" + std::to_string(i) + ".txt";
    }
    return lines;
}

// One information-box case: the manifests to put in the bucket and the exact text the box must
// show.
struct TInfoCase {
    const char* Name;
    std::string OwnManifest;  // empty: none in the bucket
    std::string PeerManifest; // empty: none in the bucket
    std::string Expected;
};

// The listing's own lines, then this computer's bundle as its sender sees it:
// waiting since its upload time (UTC here), or without a time it can read.
TEST_F(MainWindowTest, InformationButtonListsTheWaitingFiles) {
    // With TZ set to UTC, the 09:15:02.123Z upload reads 09:15, and 10:16 is the removal time the
    // window reports for that upload.
    const std::string waitingSince = "\r\nWaiting since 2020-03-01 09:15, removed at 2020-03-01 10:16 if not fetched";
    const std::string waiting = "\r\nWaiting to be fetched";
    const TInfoCase cases[] = {
        {"nothing waiting", "", "", "No file currently waiting in the Kestrow."},
        {"25 files", ManifestListing(NumberedPaths(25)), "",
         "Sent from HEREBOX:" + NumberedLines(20) + "\r\n..." + waitingSince},
        {"exactly 20 files", ManifestListing(NumberedPaths(20)), "",
         "Sent from HEREBOX:" + NumberedLines(20) + waitingSince},
        {"bare file names", "",
         ManifestListing({"/home/ann/Photos/2024/a.jpg", "C:\\\\Data\\\\Photos\\\\b.jpg", "plain.txt"}),
         "Received from PEERBOX:\r\n- a.jpg\r\n- b.jpg\r\n- plain.txt"},
        {"an unreadable element", "{\"Files\":[{\"Path\":\"/x/a.txt\"},5,{\"Path\":\"/x/c.txt\"}]}", "",
         "Sent from HEREBOX:\r\n- a.txt\r\n(manifest unreadable)" + waiting},
        {"a path that is not text", "{\"Files\":[{\"Path\":7}]}", "",
         "Sent from HEREBOX:\r\n(manifest unreadable)" + waiting},
        {"not JSON, and no file list", "not json", "{\"ObjectKey\":\"x\"}",
         "Sent from HEREBOX:\r\nReceived from PEERBOX:" + waiting},
        {"nested too deep to be a manifest", std::string(200000, '['), "", "Sent from HEREBOX:" + waiting},
        {"both directions", ManifestListing({"/a/one.txt"}), ManifestListing({"/b/two.txt"}),
         "Sent from HEREBOX:\r\n- one.txt\r\nReceived from PEERBOX:\r\n- two.txt" + waitingSince},
    };
    SaveTestSettings();
    for (const TInfoCase& c : cases) {
        // Each case starts from an empty bucket with the peer registered again, so the manifests
        // of one case cannot leak into the next.
        test::EmptyTestBucket();
        RegisterPeer();
        if (!c.OwnManifest.empty()) {
            PutText(ManifestObjectKey(ThisComputer), c.OwnManifest);
        }
        if (!c.PeerManifest.empty()) {
            PutText(ManifestObjectKey(PeerComputer), c.PeerManifest);
        }
        // A window of its own: what an earlier case left would read as a delivery.
        auto window = CreateWindow();
        // Messages are cleared after creation, so only what the click produces is counted.
        FDesktop->Messages.clear();
        window->sbInfoClick();
        window->WaitForTransfers();
        ASSERT_EQ(FDesktop->Messages.size(), 1u) << c.Name;
        EXPECT_EQ(FDesktop->Messages[0].Kind, TMessageKind::mkInformation) << c.Name;
        EXPECT_EQ(FDesktop->Messages[0].Text.toStdString(), c.Expected) << c.Name;
    }
}

// With sealing on, a bundle in the clear will be refused: its names and
// times, which the provider may have written, are not shown.
TEST_F(MainWindowTest, APlainBundleWhileSealingIsOnIsShownWithoutItsNames) {
    test::EmptyTestBucket();
    RegisterPeer();
    // The sealed config is saved after RegisterPeer, which registers with the plain test config
    // directly rather than the saved one.
    SaveStorageConfig(test::SealedWithTestKey(test::TestS3Config()));
    PutText(ManifestObjectKey(PeerComputer), ManifestListing({"/b/secret-merger-plan.txt"}));
    auto window = CreateWindow();
    FDesktop->Messages.clear();
    window->sbInfoClick();
    window->WaitForTransfers();
    ASSERT_EQ(FDesktop->Messages.size(), 1u);
    EXPECT_EQ(FDesktop->Messages[0].Text.toStdString(), "Received from PEERBOX:\r\n(not sealed: it will be refused)");
}

TEST_F(MainWindowTest, InformationTextFollowsTheLanguage) {
    SaveTestSettings();
    PutText(ManifestObjectKey(ThisComputer), ManifestListing({"/a/un.txt"}));
    auto window = CreateWindow();
    // The language changes after the window is built, so the text is put together in French at
    // click time. English comes back before the assertions, so a failing ASSERT cannot leave
    // French for the tests that follow.
    SetCurrentLanguage(TLanguage::lgFrench);
    window->sbInfoClick();
    window->WaitForTransfers();
    SetCurrentLanguage(TLanguage::lgEnglish);
    ASSERT_EQ(FDesktop->Messages.size(), 1u);
    EXPECT_EQ(FDesktop->Messages[0].Text,
              QString::fromUtf8("Envoyé de HEREBOX :\r\n- un.txt\r\nEn attente depuis 2020-03-01 09:15, supprimé à "
                                "2020-03-01 10:16 s'il n'est pas récupéré"));
}

// A bucket that cannot be read is not a bucket where nothing waits: the box
// says so in the storage's own words, and lists what it could read.
TEST_F(MainWindowTest, InformationBoxSaysWhenTheBucketCannotBeRead) {
    SaveTestSettings();
    RegisterPeer();
    PutText(ManifestObjectKey(ThisComputer), ManifestListing({"/a/one.txt"}));
    auto window = CreateWindow();
    const std::string peerManifest = ManifestObjectKey(PeerComputer);
    struct TDownCase {
        const char* Name;
        std::string Rule;      // the server's answer to the reads
        std::string FailedKey; // whose read fails
        std::string Listing;   // what is listed before the failure
    };
    // The first rule fails every GET with a 503 (times -1 means no limit). The second fails only
    // the peer's manifest with a 403, so this computer's manifest stays readable.
    const TDownCase cases[] = {
        {"the server answers nothing but 503",
         "{\"method\":\"GET\",\"action\":\"status\",\"status\":503,\"retryAfter\":\"0\",\"times\":-1}",
         ManifestObjectKey(ThisComputer), ""},
        {"the peer's manifest alone cannot be read",
         "{\"method\":\"GET\",\"key\":\"" + peerManifest + "\",\"action\":\"status\",\"status\":403,\"times\":-1}",
         peerManifest, ""},
    };
    for (const TDownCase& c : cases) {
        test::AddServerFault(c.Rule);
        std::string text;
        std::string error;
        // The same read is made straight to the storage under the same fault, to capture the exact
        // error text the box must repeat.
        ASSERT_EQ(StorageReadText(test::TestS3Config(), c.FailedKey, text, error), TTextReadOutcome::trFailed);
        FDesktop->Messages.clear();
        window->sbInfoClick();
        window->WaitForTransfers();
        // The fault is cleared before any assertion can return, so the next case, and the creation
        // of the next window, see a working server.
        test::ClearServerFaults();
        ASSERT_EQ(FDesktop->Messages.size(), 1u) << c.Name;
        const std::string shown = FDesktop->Messages[0].Text.toStdString();
        // Only the part before any waiting line is compared; when there is none, find gives npos
        // and the whole text is compared.
        EXPECT_EQ(shown.substr(0, shown.find("\r\nWaiting")), c.Listing + "The bucket could not be read: " + error)
            << c.Name;
        EXPECT_EQ(shown.find("No file currently waiting"), std::string::npos) << c.Name;
    }

    // Nothing set up: there is no bucket to read, and the box says so.
    fs::remove(ConfigFilePath());
    auto unset = CreateWindow();
    FDesktop->Messages.clear();
    unset->sbInfoClick();
    unset->WaitForTransfers();
    ASSERT_EQ(FDesktop->Messages.size(), 1u);
    EXPECT_EQ(FDesktop->Messages[0].Text, "Please configure storage and the Kestrow key first (Config button).");
}

// What was sent and received stays on record after the notices have gone:
// newest first, a receipt with a way to its files.
TEST_F(MainWindowTest, InformationBoxListsTheRecentTransfersAndShowsAReceiptsFiles) {
    SaveTestSettings();
    RegisterPeer();
    auto window = CreateWindow();
    FDesktop->ChooseNextFiles({QString::fromStdString(WriteFile("a.txt", "aaa").string())});
    window->sbUploadClick();
    window->WaitForTransfers();
    // The peer's file sits in a subfolder, so its name cannot collide with this computer's a.txt.
    const std::string fromPeer = WriteFile("peer/b.txt", "bbbb").string();
    AsPeer([&] {
        std::string error;
        ASSERT_TRUE(SendFiles(test::TestS3Config(), {fromPeer}, error)) << error;
    });
    Poll(*window);
    ASSERT_TRUE(fs::exists(Downloads() / "b.txt"));

    window->sbInfoClick();
    window->WaitForTransfers();
    // With a history to show, the box is recorded as an Information with its Recent list, not as a
    // plain Message.
    ASSERT_EQ(FDesktop->Informations.size(), 1u);
    const TInformation& information = FDesktop->Informations[0];
    ASSERT_EQ(information.Recent.size(), 2u);
    // The separator between fields of a history line.
    const QString dot = QString::fromUtf8(" \xC2\xB7 ");
    // Each line starts with an hh:mm clock, then the separator.
    const QRegularExpression clock("^\\d\\d:\\d\\d" + QRegularExpression::escape(dot));
    const QString received = QString::fromStdString(Downloads().string());
    EXPECT_TRUE(clock.match(information.Recent[0].Line).hasMatch()) << information.Recent[0].Line.toStdString();
    EXPECT_TRUE(information.Recent[0].Line.endsWith("Received from PEERBOX" + dot + "1 file, 4 bytes" + dot + "b.txt" +
                                                    dot + "in " + received))
        << information.Recent[0].Line.toStdString();
    // A receipt carries the full paths of the files it put in Downloads, while a send carries
    // none.
    EXPECT_EQ(information.Recent[0].Items, QStringList{received + "/b.txt"});
    EXPECT_TRUE(information.Recent[1].Line.endsWith("Sent to PEERBOX" + dot + "1 file, 3 bytes" + dot + "a.txt"))
        << information.Recent[1].Line.toStdString();
    EXPECT_TRUE(information.Recent[1].Items.isEmpty());

    // The box itself: its list, and Show files for a receipt alone.
    TfrmInformation box(information);
    box.show();
    auto* list = box.findChild<QListWidget*>("lbxRecent");
    auto* showFiles = box.findChild<QPushButton*>("bbtShowFiles");
    ASSERT_TRUE(list && showFiles);
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->item(0)->text(), information.Recent[0].Line);
    // With no row selected, Show files stays disabled, and it is enabled only for a row that has
    // items.
    EXPECT_FALSE(showFiles->isEnabled());
    list->setCurrentRow(1);
    EXPECT_FALSE(showFiles->isEnabled()) << "a send has no files here to show";
    list->setCurrentRow(0);
    ASSERT_TRUE(showFiles->isEnabled());
    showFiles->click();
    ASSERT_EQ(FDesktop->ShownItems.size(), 1u);
    EXPECT_EQ(FDesktop->ShownItems[0], QStringList{received + "/b.txt"});
    // Moved away since: its folder still opens.
    fs::remove(Downloads() / "b.txt");
    showFiles->click();
    ASSERT_EQ(FDesktop->ShownItems.size(), 2u);
    // Once the file is gone, Show files falls back to the folder it was received into.
    EXPECT_EQ(FDesktop->ShownItems[1], QStringList{received});

    // Without a history the box is the former one: no list at all.
    TfrmInformation former(TInformation{information.Text, {}, {}, {}, {}, {}});
    former.show();
    EXPECT_FALSE(former.findChild<QListWidget*>("lbxRecent")->isVisible());
}

// A start in French puts Qt's own dialogs (the file chooser) in French too.
TEST_F(MainWindowTest, AFrenchStartPutsQtsOwnDialogsInFrench) {
    ASSERT_TRUE(RememberLanguage(TLanguage::lgFrench));
    auto window = CreateWindow();
    // Taken while French is in force, to check that Qt's own strings were loaded in French as
    // well.
    const QString french = QCoreApplication::translate("QFileDialog", "Look in:");
    // English comes back before the assertions. The second check then shows that the switch also
    // reaches Qt's own translations.
    SetWindowsLanguage(TLanguage::lgEnglish);
    EXPECT_EQ(french, QString::fromUtf8("Voir dans :"));
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), "Look in:");
}

TEST_F(MainWindowTest, FirstReceivePollFallsOnTheThirtiethTick) {
    SaveTestSettings();
    // Registers and sends as PEERBOX inline, so the peer's bundle is in the bucket before the
    // window starts.
    FSandbox.SetEnv("COMPUTERNAME", std::string(PeerComputer));
    {
        std::string message;
        ASSERT_TRUE(RegisterThisComputer(test::TestS3Config(), message, [](const TDeviceList&) { return -1; }));
        std::string error;
        ASSERT_TRUE(SendFiles(test::TestS3Config(), {WriteFile("greeting.txt", "hello").string()}, error)) << error;
    }
    FSandbox.SetEnv("COMPUTERNAME", std::string(ThisComputer));
    auto window = CreateWindow();
    const fs::path received = FSandbox.Root() / "home" / "Downloads" / "greeting.txt";

    for (int tick = 1; tick <= 29; ++tick) {
        window->TimerTimer();
    }
    window->WaitForTransfers();
    // After 29 ticks nothing is received, and the peer's manifest is still in the bucket.
    EXPECT_FALSE(fs::exists(received));
    EXPECT_TRUE(ObjectExists(ManifestObjectKey(PeerComputer)));

    window->TimerTimer();
    window->WaitForTransfers();
    ASSERT_TRUE(fs::exists(received));
    EXPECT_EQ(test::ReadFileBytes(received), "hello");
    // The thirtieth tick receives, and removes the peer's manifest once the file is on disk.
    EXPECT_FALSE(ObjectExists(ManifestObjectKey(PeerComputer)));
    EXPECT_TRUE(FDesktop->Messages.empty());
}

TEST_F(MainWindowTest, FirstExpiryCheckFallsOnTheThreeHundredthTick) {
    SaveTestSettings();
    auto window = CreateWindow();
    // The upload time is set two hours back by the local clock. The window is built first, so its
    // registration does not run into these objects.
    const std::string uploadedAt = FormatIso8601Utc(UtcNow() - std::chrono::hours(2));
    PutText(UploadObjectKey(ThisComputer), "old archive");
    PutText(ManifestObjectKey(ThisComputer),
            "{\"ObjectKey\":\"HEREBOX_upload.zip\",\"Md5\":\"00\",\"UploadedAt\":\"" + uploadedAt + "\",\"Files\":[]}");
    // Two hours old by the server's clock too, which is what the expiry reads.
    test::SetServerBehaviour(R"({"clockOffsetMs":7200000})");

    // After 299 ticks both objects are still there; the expiry check runs on tick 300.
    for (int tick = 1; tick <= 299; ++tick) {
        window->TimerTimer();
    }
    window->WaitForTransfers();
    EXPECT_TRUE(ObjectExists(ManifestObjectKey(ThisComputer)));
    EXPECT_TRUE(ObjectExists(UploadObjectKey(ThisComputer)));

    window->TimerTimer();
    window->WaitForTransfers();
    EXPECT_FALSE(ObjectExists(ManifestObjectKey(ThisComputer)));
    EXPECT_FALSE(ObjectExists(UploadObjectKey(ThisComputer)));
}

TEST_F(MainWindowTest, CommandLineStartWithoutBucketShowsTheMessageSendsNothingAndCloses) {
    const fs::path file = WriteFile("report.pdf", "pdf");
    // No settings were saved, so the command-line send has no bucket to go to.
    auto window = CreateWindow({file.string()});
    bool closed = false;
    QObject::connect(window.get(), &TfrmMain::FormClosed, [&closed] { closed = true; });
    window->show();

    // The settings come first; declined, nothing is sent.
    test::TModalDriver declined([](QWidget* dialog) { dialog->findChild<QPushButton*>("bbtCancel")->click(); });
    // A command-line start acts on its first tick: it opens the settings, and once they are
    // declined it reports the error and closes the window.
    window->TimerTimer();

    EXPECT_TRUE(declined.Seen());
    ASSERT_EQ(FDesktop->Messages.size(), 1u);
    EXPECT_EQ(FDesktop->Messages[0].Kind, TMessageKind::mkError);
    EXPECT_EQ(FDesktop->Messages[0].Text, "Please configure storage and the Kestrow key first (Config button).");
    EXPECT_TRUE(closed);
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(ObjectExists(ManifestObjectKey(ThisComputer)));
    EXPECT_FALSE(ObjectExists(UploadObjectKey(ThisComputer)));
}

TEST_F(MainWindowTest, CommandLineSendByTheProgramSendsOneBundleAndEnds) {
    SaveTestSettings();
    const fs::path first = WriteFile("first.txt", "one");
    const fs::path second = WriteFile("second.txt", "two");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Sends under a name of its own, so its manifest cannot be confused with this sandbox's
    // HEREBOX.
    environment.insert("COMPUTERNAME", "SENDERBOX");
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(KESTROW_PROGRAM_FILE,
                  {QString::fromStdString(first.string()), QString::fromStdString(second.string())});
    ASSERT_TRUE(program.waitForStarted(10000));
    // The program must exit by itself within 90 s. If it does not, it is killed and reaped so that
    // no process outlives the test.
    const bool ended = program.waitForFinished(90000);
    if (!ended) {
        program.kill();
        program.waitForFinished();
    }
    ASSERT_TRUE(ended) << "the program did not end by itself";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();

    std::string manifest;
    ASSERT_TRUE(StorageGetText(test::TestS3Config(), ManifestObjectKey("SENDERBOX"), manifest));
    EXPECT_NE(manifest.find("\"Path\":\"" + first.string() + "\""), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("\"Path\":\"" + second.string() + "\""), std::string::npos) << manifest;
    std::string fetchError;
    const fs::path zip = FSandbox.Root() / "fetched.zip";
    // The archive named by the manifest must be fetchable, showing that the upload completed.
    EXPECT_TRUE(StorageGetFile(test::TestS3Config(), ReadManifest(manifest).ObjectKey.value_or(""), zip, fetchError))
        << fetchError;
}

TEST_F(MainWindowTest, UploadButtonSendsTheChosenFilesWithTheBusyPictureMeanwhile) {
    SaveTestSettings();
    auto window = CreateWindow();
    const fs::path first = WriteFile("a.txt", "aaa");
    const fs::path second = WriteFile("b.txt", "bbb");
    FDesktop->ChooseNextFiles({QString::fromStdString(first.string()), QString::fromStdString(second.string())});
    // The manifest's upload is held, so the send lasts long enough to be seen.
    test::AddServerFault("{\"method\":\"PUT\",\"key\":\"HEREBOX_manifest.json\",\"action\":\"hold\",\"ms\":400}");
    bool busyDuringSend = false;
    QTimer sampler;
    // A QTimer fires only from the event loop, so a true result also shows that the loop turned
    // during the send.
    QObject::connect(&sampler, &QTimer::timeout,
                     [&] { busyDuringSend = busyDuringSend || window->ShowsBusyPicture(); });
    sampler.start(5);

    window->sbUploadClick();
    window->WaitForTransfers();

    EXPECT_TRUE(busyDuringSend);
    EXPECT_FALSE(window->ShowsBusyPicture());
    EXPECT_TRUE(FDesktop->Messages.empty());
    std::string manifest;
    ASSERT_TRUE(StorageGetText(test::TestS3Config(), ManifestObjectKey(ThisComputer), manifest));
    const size_t a = manifest.find(first.string());
    const size_t b = manifest.find(second.string());
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    // The manifest keeps the files in the order the chooser returned them.
    EXPECT_LT(a, b);
}

// "Send a folder ..." in the tray menu chooses a folder, which goes with its
// subfolders as one bundle; the upload button keeps its file chooser.
TEST_F(MainWindowTest, TheFolderCommandSendsTheChosenFolderWithItsSubfolders) {
    SaveTestSettings();
    auto window = CreateWindow();
    const fs::path album = FSandbox.Root() / "files" / "album";
    test::WriteFileBytes(album / "a.jpg", "aaa");
    test::WriteFileBytes(album / "2024" / "b.jpg", "bbb");
    QStringList tray;
    for (QAction* action : window->findChild<QMenu*>("pmTrayIcon")->actions()) {
        tray << action->text();
    }
    // The two send commands follow About directly in the tray menu, files first.
    EXPECT_EQ(tray.indexOf("Send files ..."), tray.indexOf("About ...") + 1) << tray.join(", ").toStdString();
    EXPECT_EQ(tray.indexOf("Send a folder ..."), tray.indexOf("About ...") + 2) << tray.join(", ").toStdString();

    FDesktop->ChooseNextFolder(QString::fromStdString(album.string()));
    window->findChild<QAction*>("mnuSendFolder")->trigger();
    window->WaitForTransfers();
    // The queued folder answer was used, so the command really asked for a folder.
    EXPECT_TRUE(FDesktop->AllAnswersUsed());
    std::string manifest;
    ASSERT_TRUE(StorageGetText(test::TestS3Config(), ManifestObjectKey(ThisComputer), manifest));
    std::vector<std::string> paths = ReadManifest(manifest).Paths;
    // Sorted, because the test does not depend on the order in which a folder's files are listed.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{(album / "2024" / "b.jpg").string(), (album / "a.jpg").string()}));

    // Cancelled: nothing goes.
    test::EmptyTestBucket();
    FDesktop->ChooseNextFolder(QString());
    window->mnuSendFolderClick();
    window->WaitForTransfers();
    EXPECT_FALSE(ObjectExists(ManifestObjectKey(ThisComputer)));
}

TEST_F(MainWindowTest, UploadButtonDoesNothingWhenTheDialogIsCancelled) {
    SaveTestSettings();
    auto window = CreateWindow();
    FDesktop->ChooseNextFiles({});
    window->sbUploadClick();
    EXPECT_TRUE(FDesktop->Messages.empty());
    EXPECT_FALSE(ObjectExists(ManifestObjectKey(ThisComputer)));
}

TEST_F(MainWindowTest, AFileThatCannotBePackedIsShownAndTheIdlePictureComesBack) {
    SaveTestSettings();
    auto window = CreateWindow();
    // The path does not exist, so packing fails before anything is uploaded.
    FDesktop->ChooseNextFiles({QString::fromStdString((FSandbox.Root() / "no-such-file.txt").string())});
    window->sbUploadClick();
    window->WaitForTransfers();
    ASSERT_EQ(FDesktop->Messages.size(), 1u);
    EXPECT_EQ(FDesktop->Messages[0].Kind, TMessageKind::mkError);
    EXPECT_FALSE(FDesktop->Messages[0].Text.isEmpty());
    EXPECT_FALSE(window->ShowsBusyPicture());
    EXPECT_FALSE(ObjectExists(ManifestObjectKey(ThisComputer)));

    // The window carries on: the next command works.
    FDesktop->Messages.clear();
    window->sbInfoClick();
    window->WaitForTransfers();
    ASSERT_EQ(FDesktop->Messages.size(), 1u);
    EXPECT_EQ(FDesktop->Messages[0].Kind, TMessageKind::mkInformation);
}

TEST_F(MainWindowTest, ADamagedDeviceRegistryIsToldAndTheWindowOpensAnyway) {
    SaveTestSettings();
    // The registry holds a number where a device entry belongs, so registration cannot read it.
    PutText("devices.json", "[5]");
    auto window = CreateWindow();
    // The failure comes as a warning notification, not as a box that would hold up the window.
    EXPECT_TRUE(FDesktop->Messages.empty()) << "no box before the window";
    ASSERT_EQ(FDesktop->Notifications.size(), 1u);
    EXPECT_EQ(FDesktop->Notifications[0].Title, "This computer could not be registered");
    EXPECT_TRUE(FDesktop->Notifications[0].Warning);
    EXPECT_EQ(window->windowTitle(), "Kestrow File transfert");

    FDesktop->Messages.clear();
    window->sbInfoClick();
    window->WaitForTransfers();
    ASSERT_EQ(FDesktop->Messages.size(), 1u);
    // The information box then reports an error rather than a list.
    EXPECT_EQ(FDesktop->Messages[0].Kind, TMessageKind::mkError);
}

TEST_F(MainWindowTest, CreationRegistersThisComputerWhenABucketIsSet) {
    SaveTestSettings();
    auto window = CreateWindow();
    std::string registry;
    ASSERT_TRUE(StorageGetText(test::TestS3Config(), "devices.json", registry));
    EXPECT_NE(registry.find("HEREBOX"), std::string::npos) << registry;
    // At creation the window takes on the saved settings as they are.
    EXPECT_EQ(window->Config(), test::TestS3Config());
    EXPECT_TRUE(FDesktop->Messages.empty());
}

TEST_F(MainWindowTest, SettingsCommandSavesTheResultAndRegistersAgain) {
    auto window = CreateWindow();
    // No settings were saved, so the window starts unconfigured.
    EXPECT_FALSE(window->Config().IsConfigured());
    const TStorageConfig s3 = test::TestS3Config();
    test::TModalDriver driver([&s3](QWidget* dialog) {
        dialog->findChild<TLabeledEdit*>("ledtEndpoint")->setText(QString::fromStdString(s3.S3Endpoint));
        dialog->findChild<TLabeledEdit*>("ledtAccessKeyId")->setText("S3RVER");
        dialog->findChild<TLabeledEdit*>("ledtSecretAccessKey")->setText("S3RVER");
        // The bucket name is padded with spaces, and the saved config must hold it trimmed.
        dialog->findChild<TLabeledEdit*>("ledtBucket")->setText(" " + QString::fromStdString(s3.S3Bucket) + " ");
        dialog->findChild<QPushButton*>("bbtOk")->click();
    });
    window->sbConfigClick();
    window->WaitForTransfers();
    ASSERT_TRUE(driver.Seen());

    // The saved result equals the test config, with spCloudflareR2 as its provider.
    TStorageConfig expected = s3;
    expected.S3Provider = TS3Provider::spCloudflareR2;
    EXPECT_EQ(window->Config(), expected);
    EXPECT_EQ(LoadStorageConfig(), expected);
    std::string registry;
    // The registration is checked under the settings the dialog saved.
    ASSERT_TRUE(StorageGetText(s3, "devices.json", registry));
    EXPECT_NE(registry.find("HEREBOX"), std::string::npos) << registry;
    EXPECT_TRUE(FDesktop->Messages.empty());
}

TEST_F(MainWindowTest, HideCommandHidesToTheTrayAndDoubleClickBringsTheWindowBack) {
    // TTrayWindow reports a tray whatever the desktop offers, so the hide command hides instead of
    // minimising.
    TTrayWindow window({}, TUpdateServer());
    window.show();
    window.TrayIconDblClick(); // visible: nothing changes
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.IsHiddenByHideCommand());

    window.sbHideClick();
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(window.IsHiddenByHideCommand());

    window.TrayIconDblClick();
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.isMinimized());
    EXPECT_FALSE(window.IsHiddenByHideCommand());

    window.sbHideClick();
    // A second hide command while hidden shows the window again.
    window.sbHideClick(); // the hide command also shows again
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.IsHiddenByHideCommand());

    // Through the icon itself: a double click, or the single click that
    // StatusNotifierItem trays report instead.
    auto* tray = window.findChild<QSystemTrayIcon*>("TrayIcon");
    ASSERT_NE(tray, nullptr);
    // Both activation reasons must bring the window back and clear the hidden-by-command state.
    for (const auto reason : {QSystemTrayIcon::DoubleClick, QSystemTrayIcon::Trigger}) {
        window.sbHideClick();
        ASSERT_FALSE(window.isVisible());
        emit tray->activated(reason);
        EXPECT_TRUE(window.isVisible()) << reason;
        EXPECT_FALSE(window.IsHiddenByHideCommand()) << reason;
    }
}

TEST_F(MainWindowTest, WithoutATrayTheHideCommandMinimisesInstead) {
    // This path runs only where no tray exists, since a real tray would make the hide command hide
    // instead.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        GTEST_SKIP() << "this desktop has a tray";
    }
    auto window = CreateWindow();
    window->show();
    window->sbHideClick();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMinimized());
    window->TrayIconDblClick();
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(window->isVisible());
}

TEST_F(MainWindowTest, ExitButtonClosesTheWindow) {
    auto window = CreateWindow();
    bool closed = false;
    QObject::connect(window.get(), &TfrmMain::FormClosed, [&closed] { closed = true; });
    window->show();
    window->findChild<QToolButton*>("sbExit")->click();
    EXPECT_TRUE(closed);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(MainWindowTest, WindowHasItsSizeCaptionPictureAndSixButtons) {
    auto window = CreateWindow();
    EXPECT_EQ(window->windowTitle(), "Kestrow File transfert");
    // The window is 260 by 260, and each button is 26 by 26, 8 px in from the edges. sbInfo sits 8
    // + 26 + 8 = 42 down, and sbHide 226 − 34 = 192 across, one button and a gap from its
    // neighbour.
    EXPECT_EQ(window->size(), QSize(260, 260));
    EXPECT_EQ(window->IdlePicture().size(), QSize(1080, 1080));
    EXPECT_EQ(window->BusyPicture().size(), QSize(1080, 1080));
    EXPECT_FALSE(window->ShowsBusyPicture());
    const std::pair<const char*, QRect> buttons[] = {
        {"sbConfig", QRect(8, 8, 26, 26)},  {"sbUpload", QRect(226, 8, 26, 26)}, {"sbInfo", QRect(226, 42, 26, 26)},
        {"sbAbout", QRect(8, 226, 26, 26)}, {"sbHide", QRect(192, 226, 26, 26)}, {"sbExit", QRect(226, 226, 26, 26)},
    };
    for (const auto& [name, place] : buttons) {
        auto* button = window->findChild<QToolButton*>(name);
        ASSERT_NE(button, nullptr) << name;
        EXPECT_EQ(button->geometry(), place) << name;
        EXPECT_FALSE(button->icon().isNull()) << name;
        EXPECT_TRUE(button->text().isEmpty()) << name;
    }
}

TEST_F(MainWindowTest, ASendKeepsTheWindowAliveAndItsCancelButtonStopsIt) {
    SaveTestSettings();
    auto window = CreateWindow();
    // 6 MiB of random data makes the send long enough to be held at the upload.
    const fs::path video = WriteFile("video.bin", test::RandomBytes(6 << 20, 9));
    FDesktop->ChooseNextFiles({QString::fromStdString(video.string())});
    // The server sits on the upload: the send lasts until it is cancelled.
    test::AddServerFault("{\"method\":\"PUT\",\"keyPrefix\":\"HEREBOX_upload\",\"action\":\"hold\",\"ms\":60000}");
    int ticks = 0;
    QTimer ticker;
    // Counts turns of the event loop, with one tick every 10 ms.
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(10);
    auto* cancel = window->findChild<QToolButton*>("sbCancel");
    auto* ring = window->findChild<TProgressRing*>("pbTransfer");
    auto* tray = window->findChild<QSystemTrayIcon*>("TrayIcon");
    ASSERT_NE(cancel, nullptr);
    ASSERT_NE(ring, nullptr);
    window->show();

    window->sbUploadClick();
    ASSERT_TRUE(TurnEventsUntil([&] { return ring->Phase() == "Sending" && ring->Percent() > 0; }));
    const int ticksAtUpload = ticks;
    // 20 more ticks after the send began show that the window's thread is not blocked by the
    // transfer.
    ASSERT_TRUE(TurnEventsUntil([&] { return ticks >= ticksAtUpload + 20; })) << "the event loop keeps turning";
    EXPECT_TRUE(cancel->isVisible());
    EXPECT_TRUE(window->ShowsBusyPicture());
    EXPECT_TRUE(tray->toolTip().startsWith("Sending ")) << tray->toolTip().toStdString();
    EXPECT_TRUE(window->findChild<QAction*>("mnuCancelTransfer")->isEnabled());

    cancel->click();
    // Cancelling goes through the event loop, so events are turned until the transfer queue is
    // idle.
    ASSERT_TRUE(TurnEventsUntil([&] { return window->Transfers().IsIdle(); })) << "the cancel reached the job";
    window->WaitForTransfers();
    EXPECT_FALSE(ring->isVisible());
    EXPECT_FALSE(cancel->isVisible());
    EXPECT_FALSE(window->ShowsBusyPicture());
    EXPECT_EQ(tray->toolTip(), "Kestrow File transfert");
    EXPECT_TRUE(FDesktop->Messages.empty());
    // Only the registry is left: the cancelled send leaves no archive or manifest behind.
    EXPECT_EQ(test::BucketKeys(), std::vector<std::string>{"devices.json"});
}

// The ring tells the phase, the rate and the time left, and the tray's
// tooltip says the same numbers in one line.
TEST_F(MainWindowTest, TheRingShowsThePhaseRateAndTimeLeftAsTheTooltipDoes) {
    SaveTestSettings();
    auto window = CreateWindow();
    // 3 MiB throttled to 1 MiB/s lasts about three seconds, long enough for a rate and a time left
    // to appear.
    const fs::path video = WriteFile("video.bin", test::RandomBytes(3 << 20, 4));
    FDesktop->ChooseNextFiles({QString::fromStdString(video.string())});
    test::AddServerFault("{\"method\":\"PUT\",\"keyPrefix\":\"HEREBOX_upload\",\"action\":\"throttle-request\","
                         "\"bytesPerSecond\":1048576}");
    auto* ring = window->findChild<TProgressRing*>("pbTransfer");
    auto* tray = window->findChild<QSystemTrayIcon*>("TrayIcon");
    window->show();
    window->sbUploadClick();
    // A rate with one decimal in kB or MB per second, then minutes:seconds left, as in "1.0 MB/s ·
    // 0:02 left".
    const QRegularExpression rateLine("^\\d+\\.\\d [kM]B/s \xC2\xB7 \\d+:\\d\\d left$");
    ASSERT_TRUE(TurnEventsUntil([&] { return ring->Phase() == "Sending" && !ring->RateLine().isEmpty(); }));
    EXPECT_TRUE(rateLine.match(ring->RateLine()).hasMatch()) << ring->RateLine().toStdString();
    // The tooltip joins the percentage and the rate with the separator, while the accessible name
    // uses a comma.
    EXPECT_EQ(tray->toolTip(), QString("Sending %1% \xC2\xB7 ").arg(ring->Percent()) + ring->RateLine());
    EXPECT_EQ(ring->accessibleName(), QString("Sending %1%, ").arg(ring->Percent()) + ring->RateLine());
    window->WaitForTransfers();
    EXPECT_FALSE(ring->isVisible());
}

// With every connection cut and nothing known to wait, no receipt failed:
// the notice says that the bucket could not be read, as the box does.
TEST_F(MainWindowTest, ABucketThatCannotBeReadIsNotToldAsAFailedReceipt) {
    SaveTestSettings();
    RegisterPeer();
    auto window = CreateWindow();
    // A first poll against a working server must give no notice, so later notices come from the
    // fault alone.
    Poll(*window);
    ASSERT_TRUE(FDesktop->Notifications.empty());
    // Every connection is reset after one byte, with no limit on how many times.
    test::AddServerFault(R"({"action":"reset","afterBytes":1,"times":-1})");
    // Two polls under the fault must still give a single notice.
    Poll(*window);
    Poll(*window);
    test::ClearServerFaults();
    const auto& notices = FDesktop->Notifications;
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].Title, "The bucket could not be read");
    EXPECT_TRUE(notices[0].Warning);
    EXPECT_FALSE(notices[0].Body.isEmpty());
    window->sbInfoClick();
    window->WaitForTransfers();
    ASSERT_EQ(FDesktop->Messages.size(), 1u);
    // The box must not present the unreadable bucket as a failed receipt.
    EXPECT_EQ(FDesktop->Messages[0].Text.indexOf("Receiving failed"), -1) << FDesktop->Messages[0].Text.toStdString();
}

TEST_F(MainWindowTest, AFailedReceiveIsToldOnceWithoutABoxAndPollsGoOn) {
    SaveTestSettings();
    RegisterPeer();
    PutDamagedPeerBundle();
    auto window = CreateWindow();
    const auto& notices = FDesktop->Notifications;

    // Three polls with the same damaged bundle: the failure is told once, and the bundle's
    // manifest stays in the bucket.
    Poll(*window);
    Poll(*window);
    Poll(*window);
    EXPECT_TRUE(FDesktop->Messages.empty()) << "no box waits for a click";
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].Title, "A bundle could not be received");
    EXPECT_TRUE(notices[0].Warning);
    EXPECT_NE(notices[0].Body.indexOf("a.txt"), -1) << notices[0].Body.toStdString();
    EXPECT_TRUE(ObjectExists(ManifestObjectKey(PeerComputer)));
    // The information box keeps the failure beneath the waiting files.
    window->sbInfoClick();
    window->WaitForTransfers();
    ASSERT_EQ(FDesktop->Messages.size(), 1u);
    EXPECT_NE(FDesktop->Messages[0].Text.indexOf("\r\nReceiving failed at "), -1)
        << FDesktop->Messages[0].Text.toStdString();
    FDesktop->Messages.clear();

    // The peer sends again: the next poll receives, the timer never stopped.
    const fs::path good = WriteFile("b.txt", "fine");
    {
        std::string output;
        // This zip is compressed and intact, and its manifest carries the digest of the real
        // bytes.
        ASSERT_EQ(test::RunCommand("cd " + test::ShellQuote(good.parent_path().string()) + " && zip -q good.zip b.txt",
                                   output),
                  0);
    }
    const std::string goodBytes = test::ReadFileBytes(good.parent_path() / "good.zip");
    std::string error;
    ASSERT_TRUE(
        StoragePutFile(test::TestS3Config(), UploadObjectKey(PeerComputer), good.parent_path() / "good.zip", error))
        << error;
    // A new UploadedAt makes this bundle different from the one that failed.
    PutText(ManifestObjectKey(PeerComputer), "{\"ObjectKey\":\"PEERBOX_upload.zip\",\"Md5\":\"" + Md5Hex(goodBytes) +
                                                 "\",\"UploadedAt\":\"2026-03-01T09:16:02.123Z\",\"Files\":[]}");
    Poll(*window);
    EXPECT_EQ(test::ReadFileBytes(FSandbox.Root() / "home" / "Downloads" / "b.txt"), "fine");
    ASSERT_EQ(notices.size(), 2u) << "the failure was not told again";
    // The second notice announces the receipt; the earlier failure is not told again.
    EXPECT_EQ(notices[1].Title, "1 file received from PEERBOX (4 bytes)");
    EXPECT_FALSE(notices[1].Warning);
    EXPECT_TRUE(FDesktop->Messages.empty());
}

// A run killed while it sent left an upload that nobody finishes and an
// archive that no manifest names: the next start removes both, once they are
// older than a send of ours could be (the server's clock says an hour).
TEST_F(MainWindowTest, StartingRemovesWhatAKilledTransferLeftBehind) {
    SaveTestSettings();
    const TStorageConfig config = test::TestS3Config();
    std::string uploadId;
    std::string error;
    // An unfinished multipart upload under this computer's upload prefix, with no parts.
    ASSERT_TRUE(
        StorageCreateMultipartUpload(config, std::string(ThisComputer) + "_upload-0123456789ab.zip", uploadId, error))
        << error;
    // A finished archive of this computer's that no manifest names.
    ASSERT_TRUE(
        StoragePutText(config, std::string(ThisComputer) + "_upload-00000000000a.zip", "left by a killed run", error));
    // The peer's archive under the same pattern must survive, because the cleanup touches only
    // this computer's objects.
    ASSERT_TRUE(StoragePutText(config, "PEERBOX_upload-00000000000a.zip", "the other computer's", error));
    // The server's clock is an hour ahead, so both leftovers look old enough to remove.
    test::SetServerBehaviour(R"({"clockOffsetMs":3600000})");
    auto window = CreateWindow();
    EXPECT_TRUE(test::UnfinishedUploads().empty());
    // Creation has aborted the upload and deleted the stray archive of its own, leaving only the
    // peer's archive and the registry.
    EXPECT_EQ(test::BucketKeys(), (std::vector<std::string>{"PEERBOX_upload-00000000000a.zip", "devices.json"}));
}

// Quitting while the registration waits for the user to choose a device to
// give up: the program ends at once, and the receiver lock goes with it.
TEST_F(MainWindowTest, QuittingWhileTheRegistrationWaitsForAChoiceNeverHangs) {
    // A hang anywhere, even on the way out of a failed assertion, ends the
    // test with its reason instead of at the runner's time-out.
    struct TWatchdog {
        // Declared first, so it is destroyed last, after the window, and the window's teardown is
        // still watched.
        std::atomic<bool> Ended{false};
        std::thread Thread{[this] {
            // 600 waits of 100 ms give the 60 s limit.
            for (int i = 0; i < 600 && !Ended; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (!Ended) {
                std::fputs("the window did not end within 60 s\n", stderr);
                std::fflush(stderr);
                // _Exit ends the process without running destructors or exit handlers, which could
                // hang in turn.
                std::_Exit(1);
            }
        }};
        // Stops the watch thread before it is joined, so a test that ends normally never triggers
        // the exit.
        ~TWatchdog() {
            Ended = true;
            Thread.join();
        }
    } watchdog;
    SaveTestSettings();
    // Two other computers are registered, so registration has to ask which one to give up.
    PutText("devices.json", "[{\"computerName\":\"PEERBOX\",\"userName\":\"ann\",\"registeredAt\":\"2026-03-01T09:"
                            "15:02.123Z\"},{\"computerName\":\"THIRDBOX\",\"userName\":\"ann\",\"registeredAt\":"
                            "\"2026-03-01T09:16:02.123Z\"}]");
    // Built directly rather than through CreateWindow, whose WaitForTransfers would wait for the
    // registration that waits for an answer.
    auto window = std::make_unique<TfrmMain>(std::vector<std::string>{}, TUpdateServer());
    window->findChild<QTimer*>("Timer")->stop();
    // The settings come off the window's thread; from them, the registration.
    ASSERT_TRUE(TurnEventsUntil([&] { return window->Config().IsConfigured(); }));
    // Thirty ticks reach a receive poll, so the receiver lock is held when the window is
    // destroyed.
    for (int tick = 0; tick < 30; ++tick) {
        window->TimerTimer(); // up to a poll, which takes the receiver lock
    }
    // The registration has read the registry and asks the window's thread,
    // which quits without turning its events again.
    const auto asked = [] {
        const auto log = test::ServerRequestLog();
        return std::any_of(log.begin(), log.end(),
                           [](const auto& r) { return r.Method == "GET" && r.Key == "devices.json"; });
    };
    for (int i = 0; i < 1000 && !asked(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(asked());
    // Destroying the window must end even though the registration still waits.
    window.reset();
    TReceiverLockHolder holder;
    // Taking the lock under another program's name only succeeds if the window released it; on
    // failure, holder.Program names the holder.
    EXPECT_TRUE(TReceiverLock::TryTake("kestrow-cli", holder)) << "held by " << holder.Program;
}

// The cancel button stops the job the user sees: when that one has ended and
// the next begun before the click is handled, the next one goes on.
TEST_F(MainWindowTest, TheCancelButtonStopsOnlyTheJobItShows) {
    SaveTestSettings();
    auto window = CreateWindow();
    window->show();
    auto* ring = window->findChild<TProgressRing*>("pbTransfer");
    auto* cancel = window->findChild<QToolButton*>("sbCancel");
    // The first send's archive waits a little at the server, the second's
    // (queued behind the first, for whichever computer joins) longer.
    test::AddServerFault(R"({"method":"PUT","keyPrefix":"HEREBOX_upload","action":"hold","ms":1000})");
    test::AddServerFault(R"({"method":"PUT","keyPrefix":"inbox/HEREBOX/HEREBOX.","action":"hold","ms":2000})");
    FDesktop->ChooseNextFiles({QString::fromStdString(WriteFile("first.txt", "1").string())});
    window->sbUploadClick();
    FDesktop->ChooseNextFiles({QString::fromStdString(WriteFile("second.txt", "2").string())});
    window->sbUploadClick();
    // Waits until the ring and the cancel button appear for the first send.
    ASSERT_TRUE(TurnEventsUntil([&] { return ring->isVisible() && cancel->isVisible(); }));
    // The first ends and the second begins while the window turns no event.
    TJobKind kind = TJobKind::jkSend;
    // The id of the job the window showed when it last turned its events.
    const uint64_t first = window->Transfers().RunningJob(&kind);
    ASSERT_NE(first, 0u);
    // Polls for up to 10 s, turning no events, until a different job is running, so the button
    // still shows the first.
    for (int i = 0; i < 1000; ++i) {
        const uint64_t running = window->Transfers().RunningJob(&kind);
        if (running != 0 && running != first) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(window->Transfers().RunningJob(), first);
    // The click names the first job, which has ended, so the running second send must go on.
    cancel->click();
    window->WaitForTransfers();
    std::vector<TInboxLane> queued;
    std::string error;
    ASSERT_TRUE(ListUnaddressedLanes(test::TestS3Config(), ThisComputer, queued, error)) << error;
    // The second send completed into an unaddressed lane, and its manifest names second.txt.
    ASSERT_EQ(queued.size(), 1u) << "the second send was cancelled";
    std::string manifest;
    ASSERT_TRUE(StorageGetText(test::TestS3Config(), ManifestObjectKey(queued[0].Lane), manifest));
    EXPECT_NE(manifest.find("second.txt"), std::string::npos) << manifest;
}

} // namespace
} // namespace kestrow
