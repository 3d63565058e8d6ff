// The window in everyday use: settings changed from outside, the keyring's
// refusal, the computer's name for autostart, the notices of a send, the
// keyboard's ways in, the language, and the settings' checks.
#include "MainWindowFixture.h"
#include "ModalDriver.h"
#include "PrivateSessionBus.h"
#include "app/Autostart.h"
#include "bundle/Manifest.h"
#include "bundle/RefusalNote.h"
#include "engine/FileSender.h"
#include "engine/TransferEngine.h"
#include "i18n/Translations.h"
#include "seal/PassphraseSetup.h"
#include "storage/StorageClient.h"
#include "support/SecretServiceSession.h"
#include "support/TestSupport.h"
#include "support/TransferTestSupport.h"
#include "ui/ConfigDialog.h"
#include "ui/LabeledEdit.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

namespace fs = std::filesystem;
using test::PeerComputer;
using test::ThisComputer;
using test::TTrayWindow;

// The same passphrase serves the peer's sealing and the text fed to the command line tool, so the
// key the tool sets up here can open what the peer sealed, and the remove-passphrase test seals
// with it too.
const std::string Passphrase = "Quartz vellum 7 orbit marmalade";

// Fixture on TMainWindowFixture, which provides CreateWindow, Poll, AsPeer, WriteFile, Downloads,
// FDesktop and FSandbox used throughout; each test saves its own settings and registers the peer
// itself when it needs one.
class EverydayUse : public test::TMainWindowFixture {
protected:
    // The current language is restored after every test, so a test that switches to French leaves
    // later tests reading English texts.
    void TearDown() override { SetCurrentLanguage(TLanguage::lgEnglish); }

    // The window in front with the keyboard's focus, as after a start.
    std::unique_ptr<TTrayWindow> ActiveWindow() {
        // No files on the command line and a default update server: the window only starts and
        // registers.
        auto window = std::make_unique<TTrayWindow>(std::vector<std::string>{}, TUpdateServer());
        // The window's own timer is stopped so no tick starts a poll while the pictures are
        // grabbed.
        window->findChild<QTimer*>("Timer")->stop();
        // Work begun at construction is finished first, so nothing repaints the window between the
        // two grabs of a button.
        window->WaitForTransfers();
        window->show();
        // The window must be active and the wait must succeed, or setFocus below gives no button
        // the focus and both grabs show the same pixels.
        QApplication::setActiveWindow(window.get());
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        return window;
    }

    // The texts of the tray menu as it opens.
    static QStringList TrayTexts(TfrmMain& window) {
        auto* menu = window.findChild<QMenu*>("pmTrayIcon");
        // Emitting aboutToShow lets the window fill or retranslate the menu as it does when the
        // user opens it; texts read without it could still be in the previous language.
        emit menu->aboutToShow();
        QStringList texts;
        for (QAction* action : menu->actions()) {
            // Separators are skipped so that the indexes of the list match the order of the items
            // with text, which the tray-menu test compares.
            if (!action->isSeparator()) {
                texts << action->text();
            }
        }
        return texts;
    }

    // The setting the way the settings dialog or kestrow-cli config saves it.
    void SaveSettingsLine(const std::string& line) {
        // The file must already hold a [Storage] section, so SaveTestSettings must run first.
        const fs::path file = ConfigFilePath();
        std::string ini = test::ReadFileBytes(file);
        // 9 is the length of "[Storage]", so the line lands right after the header:
        // "[Storage]\r\nEndpoint=..." becomes "[Storage]\r\nComputerName=LAPTOP\r\nEndpoint=...".
        ini.insert(ini.find("[Storage]") + 9, "\r\n" + line);
        test::WriteFileBytes(file, ini);
    }
};

// kestrow-cli config --passphrase-stdin while the window runs: the window's
// next poll takes the sealed bundle it refused before.
TEST_F(EverydayUse, ASettingsChangeMadeByTheCliIsSeenByTheRunningWindow) {
    SaveTestSettings();
    RegisterPeer();
    const fs::path note = WriteFile("sealed.txt", "for sealed eyes");
    // The peer seals with a new passphrase and sends, so the bundle waiting for this computer is
    // sealed while this computer has no key yet.
    AsPeer([&] {
        TStorageConfig peer = test::TestS3Config();
        TPassphraseResult sealing = SetUpPassphrase(peer, Passphrase);
        ASSERT_EQ(sealing.Outcome, TPassphraseOutcome::poCreated) << sealing.ErrorText;
        UseSealingKey(peer, sealing.SealingKey, sealing.KeyFileId);
        std::string error;
        ASSERT_TRUE(SendFiles(peer, {note.string()}, error)) << error;
    });
    auto window = CreateWindow();
    // The first poll sees the sealed bundle and cannot take it, so nothing lands in the downloads
    // folder.
    Poll(*window);
    EXPECT_FALSE(fs::exists(Downloads() / "sealed.txt")) << "no passphrase here yet";

    // kestrow-cli config --passphrase-stdin, beside the window.
    QProcess cli;
    // The tool runs as its own process beside the window and writes the settings file the window
    // loaded at start.
    cli.start(KESTROW_CLI_PROGRAM, {"config", "--passphrase-stdin"});
    ASSERT_TRUE(cli.waitForStarted(10000));
    cli.write(QByteArray::fromStdString(Passphrase + "\n"));
    // Closing the write channel ends the tool's standard input, so it stops reading after the one
    // line.
    cli.closeWriteChannel();
    ASSERT_TRUE(cli.waitForFinished(60000));
    ASSERT_EQ(cli.exitCode(), 0) << cli.readAllStandardError().toStdString();
    // The settings read back from disk must now carry a sealing key id, or the second poll would
    // have nothing new to use.
    const TStorageConfig here = LoadStorageConfig();
    ASSERT_FALSE(here.SealingKeyId.empty());

    // No new window is made: the same window must reread the settings on this poll to take the
    // bundle it refused before.
    Poll(*window);
    EXPECT_EQ(test::ReadFileBytes(Downloads() / "sealed.txt"), "for sealed eyes");
    EXPECT_EQ(window->Config().SealingKeyId, here.SealingKeyId);
}

// The keyring refuses the secrets at OK (it is locked and no prompt can open
// it): the dialog stays open with what was typed, and says so in words.
TEST_F(EverydayUse, AKeyringThatRefusesKeepsTheSettingsOpenWithTheirFields) {
    test::TSecretServiceSession session(FSandbox.Root() / "session");
    // The keyring starts unlocked for the saving of the settings, then is restarted locked as a
    // new session, so the next write of the secrets is refused.
    ASSERT_TRUE(session.StartKeyring(true));
    SaveTestSettings();
    ASSERT_TRUE(session.StartKeyring(false)); // the next session: the keyring is locked
    auto window = CreateWindow();

    bool answeredAtOnce = false;
    bool stillOpen = false;
    QString keptBucket;
    // The driver runs this callback once the settings dialog is open as a modal; it types, clicks
    // OK, records what it sees, then cancels so that sbConfigClick can return.
    test::TModalDriver driver([&](QWidget* dialog) {
        dialog->findChild<TLabeledEdit*>("ledtSecretAccessKey")->setText("a new secret");
        dialog->findChild<TLabeledEdit*>("ledtBucket")->setText("other-bucket");
        dialog->findChild<QPushButton*>("bbtOk")->click();
        // Read right after the click: a message already there would mean OK blocked until the
        // keyring answered, and the test wants the click to return first.
        answeredAtOnce = !FDesktop->Messages.empty();
        // Events are turned until the keyring's refusal arrives as a message or the dialog closes,
        // whichever comes first.
        test::TurnEventsUntil([&] { return !FDesktop->Messages.empty() || !dialog->isVisible(); });
        stillOpen = dialog->isVisible();
        keptBucket = dialog->findChild<TLabeledEdit*>("ledtBucket")->text();
        dialog->findChild<QPushButton*>("bbtCancel")->click();
    });
    window->sbConfigClick();
    ASSERT_TRUE(driver.Seen());
    EXPECT_FALSE(answeredAtOnce) << "the click came back before the keyring's answer";
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(keptBucket, "other-bucket");
    ASSERT_EQ(FDesktop->Messages.size(), 1u);
    const std::string told = FDesktop->Messages[0].Text.toStdString();
    EXPECT_NE(told.find("keyring"), std::string::npos) << told;
    // The message must be in words, with no D-Bus object path from the raw error.
    EXPECT_EQ(told.find("/org/freedesktop"), std::string::npos) << told;
    // The bucket on disk is still the one saved before, so the refused OK wrote nothing.
    EXPECT_EQ(LoadStorageConfig().S3Bucket, test::TestS3Config().S3Bucket) << "nothing was saved";
}

// An autostart entry starts the program without COMPUTERNAME: the name in
// the settings is the one it registers under.
TEST_F(EverydayUse, AnAutostartEntryKeepsTheComputersName) {
    SaveTestSettings();
    SaveSettingsLine("ComputerName=LAPTOP");
    // With COMPUTERNAME unset, only the ComputerName line in the settings can name the computer.
    FSandbox.SetEnv("COMPUTERNAME", std::nullopt);
    {
        auto window = CreateWindow();
        // The autostart entry is written while the window lives; the block ends that window before
        // the bucket is emptied.
        window->mnuAutostartClick(true);
    }
    const std::string entry = test::ReadFileBytes(AutostartEntryPath());
    EXPECT_EQ(entry.find("COMPUTERNAME"), std::string::npos) << entry;
    // The session starts it as the entry says.
    test::EmptyTestBucket();
    auto window = CreateWindow();
    std::string devices;
    ASSERT_TRUE(StorageGetText(test::TestS3Config(), "devices.json", devices));
    EXPECT_NE(devices.find("\"ComputerName\":\"LAPTOP\""), std::string::npos) << devices;
    // The variable still wins.
    FSandbox.SetEnv("COMPUTERNAME", std::string(ThisComputer));
    auto named = CreateWindow();
    ASSERT_TRUE(StorageGetText(test::TestS3Config(), "devices.json", devices));
    EXPECT_NE(devices.find("\"ComputerName\":\"HEREBOX\""), std::string::npos) << devices;
}

TEST_F(EverydayUse, ASendFromTheWindowIsToldWaitingForTheOtherComputer) {
    SaveTestSettings();
    RegisterPeer();
    auto window = CreateWindow();
    FDesktop->ChooseNextFiles({QString::fromStdString(WriteFile("report.pdf", "pdf").string())});
    window->sbUploadClick();
    window->WaitForTransfers();
    ASSERT_EQ(FDesktop->Notifications.size(), 1u);
    // The notice names the peer that RegisterPeer put in the registry, because the file now waits
    // for it.
    EXPECT_EQ(FDesktop->Notifications[0].Title, "Sent: waiting for PEERBOX");
    EXPECT_NE(FDesktop->Notifications[0].Body.indexOf("report.pdf"), -1)
        << FDesktop->Notifications[0].Body.toStdString();
}

// kestrow FILE with no window running: the notice stays once the program has ended.
TEST_F(EverydayUse, ACommandLineSendLeavesANoticeThatOutlivesTheWindow) {
    // A private session bus with a stub notification service records each Notify call the program
    // makes, even after the program has ended.
    test::TPrivateSessionBus bus(FSandbox.Root() / "bus");
    ASSERT_TRUE(bus.Started());
    ASSERT_TRUE(bus.StartStub());
    SaveTestSettings();
    RegisterPeer();
    QProcessEnvironment environment = ProgramEnvironment();
    // The program's environment points at the private bus, so its notice goes to the stub and not
    // to the desktop's bus.
    environment.insert("DBUS_SESSION_BUS_ADDRESS", bus.Address());
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(KESTROW_PROGRAM_FILE, {QString::fromStdString(WriteFile("notes.txt", "notes").string())});
    ASSERT_TRUE(program.waitForStarted(10000));
    // The program must send and exit by itself; 90 s covers the upload before the wait gives up.
    ASSERT_TRUE(program.waitForFinished(90000)) << "the program did not end by itself";
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
    // The recorded calls are read only after Settle succeeds.
    ASSERT_TRUE(bus.Settle());
    const std::vector<QJsonObject> notices = bus.Calls("Notify");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["summary"].toString(), "Sent: waiting for PEERBOX");
    EXPECT_NE(notices[0]["body"].toString().indexOf("notes.txt"), -1) << notices[0]["body"].toString().toStdString();
}

TEST_F(EverydayUse, F1InTheSettingsOpensTheHelp) {
    TfrmConfig dialog;
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    QString modal;
    // The driver catches whatever modal opens, keeps its object name and closes it so the key
    // press returns.
    test::TModalDriver driver([&modal](QWidget* window) {
        modal = window->objectName();
        window->close();
    });
    // F1 goes to whichever widget holds the focus in the dialog, so the key must work from any
    // field.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F1);
    // Events are spun so the help window can open and be caught before the name is checked.
    test::SpinEvents(100);
    EXPECT_EQ(modal, "frmHelp");
}

TEST_F(EverydayUse, TheTrayMenuSendsFilesAsTheUploadButtonDoes) {
    SaveTestSettings();
    auto window = CreateWindow();
    const QStringList texts = TrayTexts(*window);
    // "Send files ..." must sit directly above "Send a folder ...".
    EXPECT_EQ(texts.indexOf("Send files ..."), texts.indexOf("Send a folder ...") - 1)
        << texts.join(", ").toStdString();
    auto* sendFiles = window->findChild<QAction*>("mnuSendFiles");
    ASSERT_NE(sendFiles, nullptr);
    const fs::path file = WriteFile("from-the-tray.txt", "tray");
    FDesktop->ChooseNextFiles({QString::fromStdString(file.string())});
    sendFiles->trigger();
    window->WaitForTransfers();
    std::string manifest;
    // The sender's manifest lists the file by its full path, the same as a send from the upload
    // button.
    ASSERT_TRUE(StorageGetText(test::TestS3Config(), ManifestObjectKey(ThisComputer), manifest));
    EXPECT_NE(manifest.find(file.string()), std::string::npos) << manifest;
}

// "Share a link ..." in the tray: the files chosen, the window's link, and
// the share in the information box, where "Stop sharing" ends it.
TEST_F(EverydayUse, TheTrayMenuSharesALinkThatTheInformationBoxStops) {
    SaveTestSettings();
    auto window = CreateWindow();
    EXPECT_TRUE(TrayTexts(*window).contains("Share a link ..."));
    const fs::path file = WriteFile("for-a-phone.txt", "for a phone");
    FDesktop->ChooseNextFiles({QString::fromStdString(file.string())});
    QString link;
    // The driver clicks Share, waits up to 30 s for the link field to show, keeps its text and
    // closes; if the field never shows, the link stays empty and the check below fails.
    test::TModalDriver driver([&link](QWidget* dialog) {
        auto* shown = dialog->findChild<QLineEdit*>("edtLink");
        dialog->findChild<QPushButton*>("bbtShare")->click();
        if (QTest::qWaitFor([&] { return shown->isVisible(); }, 30000)) {
            link = shown->text();
        }
        dialog->findChild<QPushButton*>("bbtClose")->click();
    });
    window->findChild<QAction*>("mnuShareLink")->trigger();
    ASSERT_TRUE(driver.Seen());
    ASSERT_FALSE(link.isEmpty());
    // The link's path ends in the file's name followed by a query string.
    EXPECT_TRUE(link.contains("/for-a-phone.txt?")) << link.toStdString();

    window->sbInfoClick();
    ASSERT_TRUE(test::TurnEventsUntil([&] { return !FDesktop->Informations.empty(); }));
    const TInformation& information = FDesktop->Informations.back();
    ASSERT_EQ(information.Shares.size(), 1u);
    EXPECT_TRUE(information.Shares[0].Line.startsWith("for-a-phone.txt (")) << information.Shares[0].Line.toStdString();
    // Keeps only the bucket keys that begin with "share/"; rfind from position 0 is a prefix test.
    const auto shareKeys = [] {
        std::vector<std::string> keys = test::BucketKeys();
        std::erase_if(keys, [](const std::string& key) { return key.rfind("share/", 0) != 0; });
        return keys;
    };
    ASSERT_EQ(shareKeys().size(), 1u);
    QString error;
    // Stopping the share through the information box must remove its object from the bucket.
    ASSERT_TRUE(information.StopSharing(information.Shares[0].Id, error)) << error.toStdString();
    EXPECT_EQ(shareKeys(), std::vector<std::string>{});
}

// The focus ring against what the same pixels show without the focus: a
// change of at least 3:1 in contrast, on the dark picture.
TEST_F(EverydayUse, TheFocusRingShowsOnTheDarkPicture) {
    auto window = ActiveWindow();
    const auto luminance = [](QRgb pixel) {
        const auto channel = [](int value) {
            // sRGB channel to linear light: 255 gives c = 1 and 1.0; 10 gives c ≈ 0.0392, below
            // 0.04045, so 0.0392 / 12.92 ≈ 0.00304.
            const double c = value / 255.0;
            return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        };
        // Relative luminance weights the linear channels: white gives 1.0, black 0.0, pure green
        // 0.7152.
        return 0.2126 * channel(qRed(pixel)) + 0.7152 * channel(qGreen(pixel)) + 0.0722 * channel(qBlue(pixel));
    };
    // Each of the six window buttons is tried in turn, with the focus taken by one other button
    // first.
    for (const char* name : {"sbConfig", "sbUpload", "sbInfo", "sbAbout", "sbHide", "sbExit"}) {
        auto* button = window->findChild<QToolButton*>(name);
        // Focus goes to sbExit, or to sbHide when sbExit itself is tested, so the "without"
        // picture has the focus on another button.
        window->findChild<QToolButton*>(std::string(name) == "sbExit" ? "sbHide" : "sbExit")
            ->setFocus(Qt::TabFocusReason);
        const QImage without = window->grab().toImage();
        button->setFocus(Qt::TabFocusReason);
        const QImage with = window->grab().toImage();
        const QRect box = button->geometry();
        double ratios = 0;
        int pixels = 0;
        for (int x = box.left(); x <= box.right(); ++x) {
            for (int y = box.top(); y <= box.bottom(); ++y) {
                // Only a band two pixels wide along each edge of the button counts: a 32 by 32
                // button gives 1024 − 784 = 240 pixels.
                const bool ring =
                    x - box.left() < 2 || box.right() - x < 2 || y - box.top() < 2 || box.bottom() - y < 2;
                if (!ring) {
                    continue;
                }
                const double a = luminance(with.pixel(x, y));
                const double b = luminance(without.pixel(x, y));
                // Contrast ratio of the two pixels: white against black gives 1.05 / 0.05 = 21, an
                // unchanged pixel gives 1.
                ratios += (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
                ++pixels;
            }
        }
        // The mean over the band must reach 3, so pixels the ring leaves unchanged pull it toward
        // 1 and the ring must change the rest by more.
        EXPECT_GE(ratios / pixels, 3.0) << name;
    }
}

TEST_F(EverydayUse, TheWindowTakesItsFirstLanguageFromTheLocaleAndKeepsTheOneChosen) {
    // LC_ALL, LC_MESSAGES and LANGUAGE take precedence over LANG, so they are cleared and LANG
    // alone decides.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"}) {
        FSandbox.SetEnv(variable, std::nullopt);
    }
    FSandbox.SetEnv("LANG", std::string("fr_FR.UTF-8"));
    // English is set first, so French after the start can only come from the locale.
    SetCurrentLanguage(TLanguage::lgEnglish);
    {
        auto window = CreateWindow();
        EXPECT_EQ(CurrentLanguage(), TLanguage::lgFrench);
        EXPECT_EQ(window->findChild<QToolButton*>("sbExit")->accessibleName(), "Quitter");
        // English chosen in the settings, and the dialog cancelled.
        test::TModalDriver settings([](QWidget* dialog) {
            dialog->findChild<QToolButton*>("sbENG")->click();
            dialog->findChild<QPushButton*>("bbtCancel")->click();
        });
        window->sbConfigClick();
        EXPECT_EQ(CurrentLanguage(), TLanguage::lgEnglish);
    }
    // The next start, in the same French locale, speaks the language chosen.
    SetCurrentLanguage(TLanguage::lgFrench);
    auto window = CreateWindow();
    EXPECT_EQ(CurrentLanguage(), TLanguage::lgEnglish);
    EXPECT_EQ(window->findChild<QToolButton*>("sbExit")->accessibleName(), "Quit");
}

TEST_F(EverydayUse, TheTrayMenuFollowsTheLanguage) {
    auto window = CreateWindow();
    EXPECT_TRUE(TrayTexts(*window).contains("Exit"));
    // The language changes without making a new window; TrayTexts emits aboutToShow, which must
    // bring the French texts.
    SetCurrentLanguage(TLanguage::lgFrench);
    const QStringList french = TrayTexts(*window);
    for (const char* text : {"Afficher / Masquer", "À propos ...", "Envoyer des fichiers ...", "Quitter"}) {
        EXPECT_TRUE(french.contains(text)) << text << ": " << french.join(", ").toStdString();
    }
    EXPECT_FALSE(french.contains("Exit"));
}

// The endpoint and the bucket are checked as they are typed: what is wrong
// is said beneath, in the language in force, and OK waits for a right value.
TEST_F(EverydayUse, TheSettingsSayWhatIsWrongWithTheEndpointAndTheBucket) {
    TStorageConfig config;
    // An endpoint without a scheme still passes, as OK is enabled right after loading.
    config.S3Endpoint = "s3.example.com";
    config.S3AccessKey = "key";
    config.S3SecretKey = "secret";
    config.S3Bucket = "my-files";
    TfrmConfig dialog;
    dialog.LoadFrom(config);
    auto* ok = dialog.findChild<QPushButton*>("bbtOk");
    auto* endpoint = dialog.findChild<TLabeledEdit*>("ledtEndpoint");
    auto* bucket = dialog.findChild<TLabeledEdit*>("ledtBucket");
    EXPECT_TRUE(ok->isEnabled());
    // Returns the check's text only while the label is shown, and an empty string when it is
    // hidden or absent.
    const auto said = [&dialog] {
        auto* label = dialog.findChild<QLabel*>("lblSettingsCheck");
        return label && label->isVisible() ? label->text().toStdString() : std::string();
    };
    // The dialog is shown so the check label can be visible; a hidden dialog would make said()
    // always empty.
    dialog.show();

    endpoint->setText("ftp://example.com");
    EXPECT_FALSE(ok->isEnabled());
    EXPECT_NE(said().find("ftp://"), std::string::npos) << said();
    // Switching to French must rewrite the message already shown, not only the next one.
    dialog.findChild<QToolButton*>("sbFRA")->click();
    EXPECT_NE(said().find("n'est pas une façon"), std::string::npos) << said();
    dialog.findChild<QToolButton*>("sbENG")->click();
    // 99999 is above the largest TCP port, 65535, so the message quotes it and OK stays disabled.
    endpoint->setText("http://127.0.0.1:99999");
    EXPECT_FALSE(ok->isEnabled());
    EXPECT_NE(said().find("\"99999\""), std::string::npos) << said();
    endpoint->setText("http://127.0.0.1:9000");
    EXPECT_TRUE(ok->isEnabled());
    // A right endpoint hides the message again.
    EXPECT_EQ(said(), "");

    bucket->setText("bad_bucket!");
    EXPECT_FALSE(ok->isEnabled());
    // The message quotes the character that is not allowed in a bucket name.
    EXPECT_NE(said().find("\"_\""), std::string::npos) << said();
    bucket->setText("my-files");
    EXPECT_TRUE(ok->isEnabled());

    // Without COMPUTERNAME the name is the settings', and it cannot be empty;
    // the folder for received files is a full path, below the home folder.
    FSandbox.SetEnv("COMPUTERNAME", std::nullopt);
    dialog.LoadFrom(config);
    auto* name = dialog.findChild<TLabeledEdit*>("ledtComputerName");
    EXPECT_TRUE(name->isEnabled());
    EXPECT_FALSE(name->text().isEmpty()) << "filled from the host name";
    // A name of spaces only counts as empty.
    name->setText("  ");
    EXPECT_FALSE(ok->isEnabled());
    EXPECT_NE(said().find("name cannot be empty"), std::string::npos) << said();
    name->setText("LAPTOP");
    auto* folder = dialog.findChild<TLabeledEdit*>("ledtReceiveFolder");
    // A relative folder is refused, then the home folder itself, and only a folder below it
    // enables OK.
    folder->setText("relative/inbox");
    EXPECT_FALSE(ok->isEnabled());
    folder->setText(QString::fromStdString((FSandbox.Root() / "home").string()));
    EXPECT_FALSE(ok->isEnabled()) << "never the home folder itself";
    folder->setText(QString::fromStdString((FSandbox.Root() / "home" / "inbox").string()));
    EXPECT_TRUE(ok->isEnabled());
    // ResultConfig takes the name typed into the field.
    EXPECT_EQ(dialog.ResultConfig().ComputerName, "LAPTOP");
}

// A text and a link between two computers: each goes as one .txt file, and
// the receiving window shows it with "Copy", and "Open" for a link alone.
TEST_F(EverydayUse, ATextAndALinkGoAsNotesAndAreShownWithCopyAndOpen) {
    test::TPrivateSessionBus bus(FSandbox.Root() / "bus");
    ASSERT_TRUE(bus.Started());
    ASSERT_TRUE(bus.StartStub());
    SaveTestSettings();
    RegisterPeer();
    auto window = CreateWindow();
    // "Send text ..." (Ctrl+T) asks for the text; nothing typed, nothing sent.
    FDesktop->TypeNextText(QString());
    window->mnuSendTextClick();
    window->WaitForTransfers();
    EXPECT_FALSE(ObjectExists(ManifestObjectKey(ThisComputer)));
    // The window's notices go to the private bus only from here, after the empty send.
    UseBus(bus.Connection());
    struct TCase {
        QString Text;
        QString Title;
        QJsonArray Actions;
    };
    // Actions come in pairs of key and label: "default" and "open" both read "Copy", and only a
    // link adds "more-1" labelled "Open".
    const TCase cases[] = {
        {"Buy milk\nand bread", "Text from PEERBOX", QJsonArray({"default", "Copy", "open", "Copy"})},
        {" https://example.org/a?b=1 \n", "Link from PEERBOX",
         QJsonArray({"default", "Copy", "open", "Copy", "more-1", "Open"})},
    };
    // seen counts the notices so far, and is both the index of the next Notify call and the number
    // of files expected below.
    size_t seen = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Title.toStdString());
        // The peer sends as its window's "Send text ..." does.
        AsPeer([&] {
            // The peer queues the text through its own engine and waits until idle, so the bundle
            // is in the bucket before the poll.
            TTransferEngine engine([](const TEngineEvent&) {});
            engine.QueueSendText(test::TestS3Config(), c.Text.toStdString());
            engine.WaitUntilIdle();
        });
        Poll(*window);
        ASSERT_TRUE(bus.WaitForCalls("Notify", seen + 1));
        const QJsonObject notice = bus.Calls("Notify")[seen++];
        EXPECT_EQ(notice["summary"].toString(), c.Title);
        // The notice body is the text trimmed; the link's spaces and newline go.
        EXPECT_EQ(notice["body"].toString(), c.Text.trimmed());
        EXPECT_EQ(notice["actions"].toArray(), c.Actions);
        // Placed as a file too, named for what it holds.
        const std::vector<std::string> files = test::FilesBelow(Downloads());
        // Each text lands as one file of its own, so the count grows by one per case.
        ASSERT_EQ(files.size(), seen);
        FDesktop->Copied.clear();
        // The "open" action, labelled "Copy", copies the text as sent, untrimmed.
        bus.Tell(QString("invoke %1 open").arg(notice["id"].toInt()));
        ASSERT_TRUE(test::TurnEventsUntil([&] { return !FDesktop->Copied.empty(); }));
        EXPECT_EQ(FDesktop->Copied[0], c.Text);
    }
    const std::vector<std::string> files = test::FilesBelow(Downloads());
    // Texts land as files named from "Note ", links as files named from "Link ".
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const std::string& f) { return f.rfind("Note ", 0) == 0; }));
    EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const std::string& f) { return f.rfind("Link ", 0) == 0; }));
    // "Open" on the link's notice opens it in the browser.
    const QJsonObject linkNotice = bus.Calls("Notify")[1];
    // "more-1" opens the link trimmed of its spaces and newline.
    bus.Tell(QString("invoke %1 more-1").arg(linkNotice["id"].toInt()));
    ASSERT_TRUE(test::TurnEventsUntil([&] { return !FDesktop->OpenedUrls.empty(); }));
    EXPECT_EQ(FDesktop->OpenedUrls[0], QUrl("https://example.org/a?b=1"));
}

// "Receive now" in the information box and the tray polls at once; someone
// at the window gets polls every few seconds, and 30 s again after a while.
TEST_F(EverydayUse, ReceiveNowAndTheQuickPollsWhileSomeoneIsAtTheWindow) {
    SaveTestSettings();
    RegisterPeer();
    auto window = CreateWindow();
    const auto peerSends = [&](const std::string& name) {
        AsPeer([&] {
            std::string error;
            ASSERT_TRUE(SendFiles(test::TestS3Config(), {WriteFile(name, name).string()}, error)) << error;
        });
    };
    peerSends("one.txt");
    window->sbInfoClick();
    window->WaitForTransfers();
    ASSERT_EQ(FDesktop->Informations.size(), 1u);
    // The information box must carry a ReceiveNow callback, or calling it would throw.
    ASSERT_TRUE(static_cast<bool>(FDesktop->Informations[0].ReceiveNow));
    FDesktop->Informations[0].ReceiveNow();
    window->WaitForTransfers();
    EXPECT_TRUE(fs::exists(Downloads() / "one.txt"));

    peerSends("two.txt");
    // The tray's "Receive now" polls at once, like the information box.
    window->findChild<QAction*>("mnuReceiveNow")->trigger();
    window->WaitForTransfers();
    EXPECT_TRUE(fs::exists(Downloads() / "two.txt"));

    // Used just now: a poll within five ticks, for three minutes.
    peerSends("three.txt");
    // TimerTimer is called by hand, as the fixture's timer does not run; after use, five ticks
    // reach a poll.
    for (int tick = 0; tick < 5; ++tick) {
        window->TimerTimer();
    }
    window->WaitForTransfers();
    EXPECT_TRUE(fs::exists(Downloads() / "three.txt"));
    // 200 ticks run past the period of quick polls.
    for (int tick = 0; tick < 200; ++tick) {
        window->TimerTimer();
    }
    window->WaitForTransfers();
    // Then every 30 ticks again: from one poll to the next.
    peerSends("four.txt");
    int ticks = 0;
    // Ticking until four.txt lands lines the count up with a poll; 40 leaves room for one full
    // 30-tick round.
    while (!fs::exists(Downloads() / "four.txt") && ticks < 40) {
        window->TimerTimer();
        window->WaitForTransfers();
        ++ticks;
    }
    ASSERT_TRUE(fs::exists(Downloads() / "four.txt"));
    peerSends("five.txt");
    // From that poll, 29 ticks bring no poll and the 30th does.
    for (int tick = 0; tick < 29; ++tick) {
        window->TimerTimer();
    }
    window->WaitForTransfers();
    EXPECT_FALSE(fs::exists(Downloads() / "five.txt")) << "back to 30 s";
    window->TimerTimer();
    window->WaitForTransfers();
    EXPECT_TRUE(fs::exists(Downloads() / "five.txt"));
}

// The folder files land in is a setting, kept by the dialog with the others.
TEST_F(EverydayUse, TheSettingsKeepTheNameTheFolderAndWhatSameNamedFilesDo) {
    SaveTestSettings();
    RegisterPeer();
    auto window = CreateWindow();
    const fs::path inbox = FSandbox.Root() / "home" / "inbox";
    test::TModalDriver driver([&](QWidget* dialog) {
        FDesktop->ChooseNextFolder(QString::fromStdString(inbox.string()));
        dialog->findChild<QPushButton*>("bbtChooseFolder")->click();
        // Index 1 of the same-names choice is saved as snKeepBoth.
        dialog->findChild<QComboBox*>("cbSameNames")->setCurrentIndex(1);
        // The fixture sets COMPUTERNAME, so the name field is disabled.
        EXPECT_FALSE(dialog->findChild<TLabeledEdit*>("ledtComputerName")->isEnabled()) << "COMPUTERNAME names it";
        dialog->findChild<QPushButton*>("bbtOk")->click();
    });
    window->sbConfigClick();
    ASSERT_TRUE(driver.Seen());
    const TStorageConfig saved = LoadStorageConfig();
    EXPECT_EQ(saved.ReceiveFolder, inbox.string());
    EXPECT_EQ(saved.SameNames, TSameNames::snKeepBoth);
    // The dialog saves no name while COMPUTERNAME is set, and the name already saved stays empty.
    EXPECT_EQ(saved.ComputerName, "");
    EXPECT_EQ(SavedComputerName(), "") << "COMPUTERNAME named it: what was saved stays";

    // A file of the same name is already in the inbox, so the incoming one must be kept beside it.
    test::WriteFileBytes(inbox / "report.txt", "mine");
    AsPeer([&] {
        std::string error;
        ASSERT_TRUE(SendFiles(test::TestS3Config(), {WriteFile("report.txt", "theirs").string()}, error)) << error;
    });
    Poll(*window);
    EXPECT_EQ(test::ReadFileBytes(inbox / "report.txt"), "mine");
    // The incoming copy gets " (2)" before the extension, and the file that was there is
    // untouched.
    EXPECT_EQ(test::ReadFileBytes(inbox / "report (2).txt"), "theirs");
    EXPECT_FALSE(fs::exists(Downloads() / "report.txt"));
    ASSERT_FALSE(FDesktop->Notifications.empty());
    // The notice says the file was kept under another name.
    EXPECT_NE(FDesktop->Notifications.back().Body.indexOf("kept"), -1)
        << FDesktop->Notifications.back().Body.toStdString();
}

// The sender's window tells the refusal: in a notice, the information box
// and the tooltip, in words and with what to do.
TEST_F(EverydayUse, ARefusalIsToldInTheSendersWindow) {
    SaveTestSettings();
    RegisterPeer();
    auto window = CreateWindow();
    // A plain, unsealed bundle is sent before the peer turns sealing on.
    FDesktop->ChooseNextFiles({QString::fromStdString(WriteFile("plain.txt", "plain").string())});
    window->sbUploadClick();
    window->WaitForTransfers();
    // The peer seals and takes sealed bundles only: it refuses, once.
    AsPeer([&] {
        TStorageConfig peer = test::TestS3Config();
        TPassphraseResult sealing = SetUpPassphrase(peer, Passphrase);
        ASSERT_EQ(sealing.Outcome, TPassphraseOutcome::poCreated) << sealing.ErrorText;
        UseSealingKey(peer, sealing.SealingKey, sealing.KeyFileId);
        TTransferEngine engine([](const TEngineEvent&) {});
        // The peer, now taking sealed bundles only, receives and refuses the plain one, leaving a
        // refusal note for this computer.
        engine.QueueReceive(peer, (FSandbox.Root() / "peer").string());
        engine.WaitUntilIdle();
    });
    // Notifications are cleared so only what the refusal brings is counted.
    FDesktop->Notifications.clear();
    Poll(*window);
    const std::string words =
        "Refused by PEERBOX: not sealed, and PEERBOX takes sealed bundles only. Set the passphrase of PEERBOX here, "
        "then send again.";
    ASSERT_EQ(FDesktop->Notifications.size(), 1u);
    EXPECT_EQ(FDesktop->Notifications[0].Title, "Your files were refused");
    EXPECT_EQ(FDesktop->Notifications[0].Body.toStdString(), words);
    EXPECT_NE(window->findChild<QSystemTrayIcon*>("TrayIcon")->toolTip().toStdString().find(words), std::string::npos);
    window->sbInfoClick();
    window->WaitForTransfers();
    // The information box tells the refusal in a message.
    ASSERT_FALSE(FDesktop->Messages.empty());
    EXPECT_NE(FDesktop->Messages.back().Text.toStdString().find(words), std::string::npos)
        << FDesktop->Messages.back().Text.toStdString();
    // A second poll brings no new notice, and the refusal note has been deleted from the bucket.
    Poll(*window);
    EXPECT_EQ(FDesktop->Notifications.size(), 1u) << "told once";
    EXPECT_FALSE(ObjectExists(RefusalNoteKey(ThisComputer))) << "read, the note goes";
}

// "Remove" on the passphrase asks first when the other computer's waiting
// bundle is sealed.
TEST_F(EverydayUse, RemovingThePassphraseWarnsWhenTheOtherComputerStillSeals) {
    SaveTestSettings();
    RegisterPeer();
    // This computer seals, and the peer sends with the same settings, so the bundle waiting here
    // is sealed.
    TStorageConfig here = test::TestS3Config();
    TPassphraseResult sealing = SetUpPassphrase(here, Passphrase);
    ASSERT_EQ(sealing.Outcome, TPassphraseOutcome::poCreated) << sealing.ErrorText;
    UseSealingKey(here, sealing.SealingKey, sealing.KeyFileId);
    AsPeer([&] {
        std::string error;
        ASSERT_TRUE(SendFiles(here, {WriteFile("sealed.txt", "s").string()}, error)) << error;
    });
    // Answered no, the key stays; answered yes, it is removed.
    for (const bool yes : {false, true}) {
        TfrmConfig dialog;
        dialog.LoadFrom(here);
        FDesktop->AnswerNextQuestion(yes);
        dialog.findChild<QPushButton*>("bbtRemovePassphrase")->click();
        // Waits until the question has been asked and answered, then spins so the dialog can act
        // on the answer.
        ASSERT_TRUE(test::TurnEventsUntil([&] { return FDesktop->AllAnswersUsed(); }));
        test::SpinEvents(50);
        EXPECT_NE(FDesktop->Questions.back().indexOf("PEERBOX still seals"), -1)
            << FDesktop->Questions.back().toStdString();
        EXPECT_EQ(dialog.ResultConfig().SealingKeyId.empty(), yes);
    }
}

// What the README counts: an idle poll of the window costs three reads.
// Each idle poll reads the registry, the peer's manifest and its own, and
// asks whether its inbox's doorbell rang: four reads, and no listing.
TEST_F(EverydayUse, AnIdlePollCostsFourReadsAndNoListing) {
    SaveTestSettings();
    RegisterPeer();
    auto window = CreateWindow();
    // The first poll runs before the log is cleared, so its work is not counted.
    Poll(*window);
    test::ClearServerRequestLog();
    for (int poll = 0; poll < 4; ++poll) {
        Poll(*window);
    }
    std::vector<std::string> requests;
    for (const test::TServerRequest& request : test::ServerRequestLog()) {
        requests.push_back(request.Method + " " + request.Key);
    }
    // Both lists are sorted, so order within or across polls does not matter; any extra request, a
    // listing or a fifth read, breaks the equality.
    std::sort(requests.begin(), requests.end());
    std::vector<std::string> expected;
    for (int poll = 0; poll < 4; ++poll) {
        // Four reads per poll, one of each key, for each of the four polls.
        expected.insert(expected.end(), {"GET HEREBOX_manifest.json", "GET PEERBOX_manifest.json", "GET devices.json",
                                         "GET inbox/HEREBOX/doorbell"});
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(requests, expected);
}

} // namespace
} // namespace kestrow
