// A computer where Kestrow was never set up: the settings open at once with a
// word of welcome, and every way of sending leads there first.
#include "MainWindowFixture.h"
#include "bundle/Manifest.h"
#include "storage/StorageClient.h"
#include "ui/LabeledEdit.h"
#include "ui/Mnemonics.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <functional>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

namespace fs = std::filesystem;
using test::ThisComputer;

// Adds to the main-window fixture a dialog handler that completes the first-start settings, and a
// flag that records whether the welcome was showing when it ran.
class FirstStart : public test::TMainWindowFixture {
protected:
    // Fills the settings dialog that the first start opens and confirms it.
    std::function<void(QWidget*)> FillAndConfirm() {
        // The lambda captures this, so it writes FWelcomed on the fixture; a test that reuses the
        // handler must reset the flag first, as the loop over the ways of sending does.
        return [this](QWidget* dialog) {
            // Both the label's presence and its visibility count: a settings dialog opened without
            // the welcome has no lblWelcome at all, and a hidden one must not pass as a welcome
            // either.
            FWelcomed = dialog->findChild<QLabel*>("lblWelcome") != nullptr &&
                        dialog->findChild<QLabel*>("lblWelcome")->isVisible();
            // The fields are filled from the test storage config, so the send that follows the
            // confirmation reaches the test bucket.
            const TStorageConfig s3 = test::TestS3Config();
            dialog->findChild<TLabeledEdit*>("ledtEndpoint")->setText(QString::fromStdString(s3.S3Endpoint));
            dialog->findChild<TLabeledEdit*>("ledtAccessKeyId")->setText(QString::fromStdString(s3.S3AccessKey));
            // The secret key goes through View() into a std::string before conversion; the other
            // three fields are taken as plain strings.
            dialog->findChild<TLabeledEdit*>("ledtSecretAccessKey")
                ->setText(QString::fromStdString(std::string(s3.S3SecretKey.View())));
            dialog->findChild<TLabeledEdit*>("ledtBucket")->setText(QString::fromStdString(s3.S3Bucket));
            // OK confirms the dialog; the tests then expect the window's config to report
            // IsConfigured.
            dialog->findChild<QPushButton*>("bbtOk")->click();
        };
    }
    // Set only by the FillAndConfirm handler; it stays false unless that handler found a visible
    // welcome.
    bool FWelcomed = false;
};

TEST_F(FirstStart, OpensTheSettingsWithAWelcomeAndAWayToTheProviders) {
    auto window = CreateWindow();
    window->show();
    QString welcome;
    QString providers;
    QRect welcomePlace;
    QRect endpointPlace;
    // The handler records what the welcome dialog shows and where, then cancels, so the window
    // stays unconfigured.
    test::TModalDriver driver([&](QWidget* dialog) {
        EXPECT_EQ(dialog->objectName(), "frmConfig");
        auto* label = dialog->findChild<QLabel*>("lblWelcome");
        auto* link = dialog->findChild<QPushButton*>("bbtProviders");
        // Without the label or the link, welcome and providers stay empty and the checks below
        // fail, instead of the handler dereferencing a null pointer.
        if (label && link) {
            welcome = label->text();
            providers = ShownText(link->text());
            welcomePlace = label->geometry();
            EXPECT_TRUE(link->isVisible());
        }
        // Read so that the welcome's geometry can be compared with it below.
        endpointPlace = dialog->findChild<TLabeledEdit*>("ledtEndpoint")->geometry();
        EXPECT_EQ(dialog->focusWidget(), dialog->findChild<TLabeledEdit*>("ledtEndpoint"))
            << "typing starts in the endpoint";
        dialog->findChild<QPushButton*>("bbtCancel")->click();
    });
    // The timer slot is called directly, so the test does not wait for the real timer; one call is
    // enough to open the settings.
    window->TimerTimer();
    ASSERT_TRUE(driver.Seen()) << "the first tick opens the settings";
    EXPECT_TRUE(welcome.startsWith("Welcome to Kestrow.")) << welcome.toStdString();
    EXPECT_EQ(providers, "Where to find them for each provider");
    // The label's bottom edge must lie above the endpoint's top edge, so the two do not overlap
    // and the welcome comes first.
    EXPECT_LT(welcomePlace.bottom(), endpointPlace.top()) << "the welcome stands above the fields";
    EXPECT_FALSE(window->Config().IsConfigured());

    // Declined: the window goes on without asking at every tick.
    test::TModalDriver again([](QWidget* dialog) { dialog->close(); });
    // A second driver closes any dialog that opens; after the cancel, 40 more ticks must open
    // none.
    for (int tick = 0; tick < 40; ++tick) {
        window->TimerTimer();
    }
    EXPECT_FALSE(again.Seen());

    // Set up already: the first tick opens nothing.
    SaveTestSettings();
    // This window is created after SaveTestSettings, so it starts configured and its first tick
    // has nothing to ask.
    auto configured = CreateWindow();
    test::TModalDriver none([](QWidget* dialog) { dialog->close(); });
    configured->TimerTimer();
    EXPECT_FALSE(none.Seen());
}

// The settings opened by the settings button carry no welcome.
TEST_F(FirstStart, TheSettingsButtonOpensThemWithoutTheWelcome) {
    auto window = CreateWindow();
    // Starts as true, so the expectation passes only if the handler actually ran and found no
    // lblWelcome.
    bool welcomed = true;
    test::TModalDriver driver([&](QWidget* dialog) {
        welcomed = dialog->findChild<QLabel*>("lblWelcome") != nullptr;
        dialog->close();
    });
    window->sbConfigClick();
    ASSERT_TRUE(driver.Seen());
    EXPECT_FALSE(welcomed);
}

struct TSendWay {
    const char* Name;
    std::function<void(TfrmMain& window, const fs::path& file, test::TDesktopStandIn& desktop)> Send;
};

// The upload button, a drop and a start with paths, before any settings: the
// settings first, then the send they asked for.
TEST_F(FirstStart, EveryWayOfSendingOpensTheSettingsFirstThenSends) {
    const TSendWay ways[] = {
        {"the upload button",
         [](TfrmMain& window, const fs::path& file, test::TDesktopStandIn& desktop) {
             desktop.ChooseNextFiles({QString::fromStdString(file.string())});
             window.sbUploadClick();
         }},
        {"a drop",
         [](TfrmMain& window, const fs::path& file, test::TDesktopStandIn&) {
             QMimeData dragged;
             dragged.setUrls({QUrl::fromLocalFile(QString::fromStdString(file.string()))});
             // The enter event is sent before the drop, as in a real drag.
             QDragEnterEvent enter(QPoint(130, 130), Qt::CopyAction, &dragged, Qt::LeftButton, Qt::NoModifier);
             QApplication::sendEvent(&window, &enter);
             QDropEvent drop(QPointF(130, 130), Qt::CopyAction, &dragged, Qt::LeftButton, Qt::NoModifier);
             QApplication::sendEvent(&window, &drop);
             // Turns the event loop so that what the drop started can run before the caller waits
             // for transfers.
             test::SpinEvents(50);
         }},
        {"the folder command",
         [](TfrmMain& window, const fs::path& file, test::TDesktopStandIn& desktop) {
             desktop.ChooseNextFolder(QString::fromStdString(file.parent_path().string()));
             window.mnuSendFolderClick();
         }},
    };
    // Each way starts from scratch: the bucket is emptied, the config file is removed so the new
    // window is unconfigured again, and the welcome flag is reset.
    for (const TSendWay& way : ways) {
        SCOPED_TRACE(way.Name);
        test::EmptyTestBucket();
        fs::remove(ConfigFilePath());
        FWelcomed = false;
        const fs::path file = WriteFile(std::string(way.Name) + "/a.txt", "aaa");
        auto window = CreateWindow();
        window->show();
        test::TModalDriver driver(FillAndConfirm());
        way.Send(*window, file, *FDesktop);
        window->WaitForTransfers();
        ASSERT_TRUE(driver.Seen());
        EXPECT_TRUE(FWelcomed);
        EXPECT_TRUE(window->Config().IsConfigured());
        // This computer's manifest exists only after a finished send, so it shows the send still
        // ran once the settings were confirmed.
        EXPECT_TRUE(ObjectExists(ManifestObjectKey(ThisComputer))) << "sent once set up";
        // No message box: the send before setup did not end in an error.
        EXPECT_TRUE(FDesktop->Messages.empty());
    }
}

TEST_F(FirstStart, AStartWithPathsSendsOnceSetUpAndEnds) {
    const fs::path file = WriteFile("report.pdf", "pdf");
    // The paths given at creation play the part of start arguments; the window sends them once it
    // is set up and then closes.
    auto window = CreateWindow({file.string()});
    bool closed = false;
    // FormClosed sets the flag, so the test can see that the window ended after the send.
    QObject::connect(window.get(), &TfrmMain::FormClosed, [&closed] { closed = true; });
    window->show();
    test::TModalDriver driver(FillAndConfirm());
    window->TimerTimer();
    window->WaitForTransfers();
    ASSERT_TRUE(driver.Seen());
    EXPECT_TRUE(FWelcomed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(ObjectExists(ManifestObjectKey(ThisComputer)));
    EXPECT_TRUE(FDesktop->Messages.empty());
}

} // namespace
} // namespace kestrow
