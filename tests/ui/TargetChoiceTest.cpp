// The choice of the computer a send goes to, once three computers share the
// bucket: beside the upload button, in the tray's menus, and asked for by a
// send from outside the window when none was chosen before.
#include "MainWindowFixture.h"
#include "ModalDriver.h"

#include "app/InformationData.h"
#include "app/MainWindow.h"
#include "bundle/Inbox.h"
#include "bundle/Send.h"
#include "engine/JobContext.h"
#include "engine/LastTarget.h"
#include "pairing/DevicePairing.h"
#include "storage/BucketListing.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QGroupBox>
#include <QItemSelectionModel>
#include <QMenu>
#include <QPushButton>
#include <QStyleOptionComboBox>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <algorithm>
#include <array>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

namespace fs = std::filesystem;
using test::TestS3Config;

const char* const ThirdComputer = "THIRDBOX";

// The pixels of the area whose lightness stands far from that of most of
// its pixels, its background: the strokes of words that can be read.
int ContrastingPixels(const QImage& image, const QRect& area) {
    std::array<int, 256> lightness{};
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            ++lightness[static_cast<size_t>(qGray(image.pixel(x, y)))];
        }
    }
    const int background = static_cast<int>(std::max_element(lightness.begin(), lightness.end()) - lightness.begin());
    int count = 0;
    for (int gray = 0; gray < 256; ++gray) {
        count += std::abs(gray - background) > 100 ? lightness[static_cast<size_t>(gray)] : 0;
    }
    return count;
}

class TargetChoice : public test::TMainWindowFixture {
protected:
    void RegisterThird() { RegisterAs(ThirdComputer); }
    void RegisterAs(const std::string& computer) {
        FSandbox.SetEnv("COMPUTERNAME", computer);
        std::string message;
        ASSERT_TRUE(RegisterThisComputer(TestS3Config(), message, [](const TDeviceList&) { return -1; })) << message;
        FSandbox.SetEnv("COMPUTERNAME", std::string(test::ThisComputer));
    }

    // A window that registered itself and read the registry's computers. A
    // computer that joins is offered to remove one: it keeps them all.
    std::unique_ptr<TfrmMain> ReadyWindow(std::vector<std::string> paths = {}) {
        QString offered;
        int groups = 0;
        test::TModalDriver driver([&](QWidget* dialog) {
            offered = dialog->objectName();
            groups = static_cast<int>(dialog->findChildren<QGroupBox*>().size());
            dialog->findChild<QPushButton*>("bbtCancel")->click();
        });
        auto window = CreateWindow(std::move(paths));
        Poll(*window);
        EXPECT_TRUE(test::TurnEventsUntil([&] { return window->Targets().size() == 2; }));
        if (driver.Seen()) {
            EXPECT_EQ(offered, "frmDevicesList");
            EXPECT_EQ(groups, 2);
        }
        return window;
    }

    // The bundles waiting in a computer's inbox.
    static size_t WaitingFor(const std::string& computer) {
        std::vector<TInboxLane> lanes;
        std::string error;
        EXPECT_TRUE(ListInbox(TestS3Config(), computer, lanes, error)) << error;
        return lanes.size();
    }

    void UploadButtonSends(TfrmMain& window, const std::string& name) {
        FDesktop->ChooseNextFiles({QString::fromStdString(WriteFile(name, name).string())});
        window.findChild<QToolButton*>("sbUpload")->click();
        window.WaitForTransfers();
    }
};

// Two computers: nothing to choose, as ever.
TEST_F(TargetChoice, WithTwoComputersNothingIsOffered) {
    SaveTestSettings();
    RegisterPeer();
    auto window = CreateWindow();
    Poll(*window);
    test::SpinEvents(200);
    EXPECT_FALSE(window->findChild<QComboBox*>("cbTarget")->isVisible());
    EXPECT_FALSE(window->findChild<QMenu*>("pmSendFilesTo")->menuAction()->isVisible());
    EXPECT_TRUE(window->findChild<QAction*>("mnuSendFiles")->isVisible());
    // Its file choosers say what they are for.
    FDesktop->ChooseNextFiles({});
    FDesktop->ChooseNextFolder(QString());
    FDesktop->ChooseNextFiles({});
    window->sbUploadClick();
    window->mnuSendFolderClick();
    window->mnuShareLinkClick();
    EXPECT_EQ(FDesktop->ChooserTitles, (std::vector<QString>{"Choose the files to send", "Choose the folder to send",
                                                             "Choose the files to share by a link"}));
}

// The choice beside the upload button sends there alone, is remembered, and
// "All my computers" sends to each.
TEST_F(TargetChoice, TheUploadButtonSendsToTheComputerChosenBesideIt) {
    SaveTestSettings();
    RegisterPeer();
    RegisterThird();
    auto window = ReadyWindow();
    window->show();
    auto* combo = window->findChild<QComboBox*>("cbTarget");
    ASSERT_TRUE(combo->isVisible());
    ASSERT_EQ(combo->count(), 3);
    EXPECT_EQ(combo->itemText(0), test::PeerComputer);
    EXPECT_EQ(combo->itemText(1), ThirdComputer);
    EXPECT_EQ(combo->itemText(2), "All my computers");
    // Each entry shows whole in the closed box, and the entry under the
    // pointer in the open list has words that stand out from its colour.
    QStyleOptionComboBox box;
    box.initFrom(combo);
    const int room =
        combo->style()->subControlRect(QStyle::CC_ComboBox, &box, QStyle::SC_ComboBoxEditField, combo).width();
    for (int i = 0; i < combo->count(); ++i) {
        EXPECT_LE(combo->fontMetrics().horizontalAdvance(combo->itemText(i)), room) << combo->itemText(i).toStdString();
    }
    combo->showPopup();
    const QModelIndex hovered = combo->model()->index(1, 0);
    combo->view()->setCurrentIndex(hovered);
    combo->view()->selectionModel()->select(hovered, QItemSelectionModel::ClearAndSelect);
    // Inside the entry's frame, which a focus ring may draw.
    const QImage list = combo->view()->viewport()->grab().toImage();
    EXPECT_GT(ContrastingPixels(list, combo->view()->visualRect(hovered).adjusted(3, 3, -3, -3) & list.rect()), 20);
    combo->hidePopup();

    combo->setCurrentIndex(1);
    emit combo->activated(1);
    UploadButtonSends(*window, "for-third.txt");
    // The file chooser says what it is for, and for whom.
    EXPECT_EQ(FDesktop->ChooserTitles.back(), QString("Choose the files to send to ") + ThirdComputer);
    EXPECT_EQ(WaitingFor(ThirdComputer), 1u);
    EXPECT_EQ(WaitingFor(test::PeerComputer), 0u);
    EXPECT_EQ(LoadLastTarget(), ThirdComputer);

    combo->setCurrentIndex(2);
    emit combo->activated(2);
    UploadButtonSends(*window, "for-all.txt");
    EXPECT_EQ(FDesktop->ChooserTitles.back(), "Choose the files to send to all my computers");
    EXPECT_EQ(WaitingFor(ThirdComputer), 2u);
    EXPECT_EQ(WaitingFor(test::PeerComputer), 1u);

    // The information box tells each computer's state.
    const std::string shown = WaitingFilesText(ReadWaitingFiles(TestS3Config()), {}, UtcNow());
    EXPECT_NE(shown.find(std::string(ThirdComputer) + ": waiting"), std::string::npos) << shown;
    EXPECT_NE(shown.find(std::string(test::PeerComputer) + ": waiting"), std::string::npos) << shown;
    EXPECT_NE(shown.find("for-third.txt"), std::string::npos) << shown;
    // The tray's tooltip says the same of each computer, a line each.
    const QString tip = window->findChild<QSystemTrayIcon*>("TrayIcon")->toolTip();
    EXPECT_TRUE(tip.contains(QString(ThirdComputer) + ": waiting since ")) << tip.toStdString();
    EXPECT_TRUE(tip.contains(QString(test::PeerComputer) + ": waiting since ")) << tip.toStdString();

    // A window opened later starts on the last choice.
    window.reset();
    auto again = ReadyWindow();
    EXPECT_EQ(again->ChosenTarget(), "all");
}

// The tray's "Send files to" offers each computer and all of them.
TEST_F(TargetChoice, TheTrayOffersEachComputer) {
    SaveTestSettings();
    RegisterPeer();
    RegisterThird();
    auto window = ReadyWindow();
    auto* menu = window->findChild<QMenu*>("pmSendFilesTo");
    ASSERT_TRUE(menu->menuAction()->isVisible());
    QStringList entries;
    for (QAction* action : menu->actions()) {
        entries << action->text();
    }
    EXPECT_EQ(entries, (QStringList{test::PeerComputer, ThirdComputer, "All my computers"}));
    EXPECT_EQ(menu->title(), "Send files to");
    EXPECT_EQ(window->findChild<QMenu*>("pmSendTextTo")->title(), "Send text to");
    EXPECT_FALSE(window->findChild<QAction*>("mnuSendFiles")->isVisible());

    FDesktop->ChooseNextFiles({QString::fromStdString(WriteFile("tray.txt", "tray").string())});
    menu->findChild<QAction*>(QString("mnuTarget_") + test::PeerComputer)->trigger();
    window->WaitForTransfers();
    EXPECT_EQ(WaitingFor(test::PeerComputer), 1u);
    EXPECT_EQ(WaitingFor(ThirdComputer), 0u);
}

// A start with paths (the file manager's action) finds no choice made: it
// asks, sends there, and remembers it.
TEST_F(TargetChoice, ASendFromOutsideAsksWhenNothingWasChosen) {
    SaveTestSettings();
    RegisterPeer();
    RegisterThird();
    {
        // This computer registered once, so the start with paths finds it listed.
        auto window = ReadyWindow();
    }
    FDesktop->ChooseNextItem(1);
    auto window = CreateWindow({WriteFile("from-files.txt", "files").string()});
    Poll(*window);
    EXPECT_TRUE(test::TurnEventsUntil([&] { return WaitingFor(ThirdComputer) == 1u; }));
    ASSERT_EQ(FDesktop->AskedToChoose.size(), 1u);
    EXPECT_EQ(FDesktop->AskedToChoose[0].first, "Send to:");
    EXPECT_EQ(FDesktop->AskedToChoose[0].second.size(), 3);
    EXPECT_EQ(WaitingFor(test::PeerComputer), 0u);
    EXPECT_EQ(LoadLastTarget(), ThirdComputer);
    EXPECT_TRUE(FDesktop->AllAnswersUsed());
}

// Removing a computer asks first, naming what waits for it: "No" removes
// nothing; "Yes" removes it, withdraws what waited, and says so.
TEST_F(TargetChoice, RemovingAComputerAsksFirstNamingWhatWaitsForIt) {
    SaveTestSettings();
    RegisterPeer();
    RegisterThird();
    auto window = ReadyWindow();
    TJobContext context;
    std::string error;
    ASSERT_EQ(SendBundle(TestS3Config(), {WriteFile("for-third.txt", "t").string()}, context, error, MaxBundleSize,
                         nullptr, {ThirdComputer, false}),
              TJobOutcome::joDone)
        << error;
    ASSERT_EQ(WaitingFor(ThirdComputer), 1u);

    FDesktop->AnswerNextQuestion(false);
    window->ConfirmRemoval(ThirdComputer);
    ASSERT_TRUE(test::TurnEventsUntil([&] { return FDesktop->Questions.size() == 1; }));
    EXPECT_NE(FDesktop->Questions[0].indexOf("Remove THIRDBOX from the bucket?"), -1)
        << FDesktop->Questions[0].toStdString();
    EXPECT_NE(FDesktop->Questions[0].indexOf("for-third.txt"), -1) << FDesktop->Questions[0].toStdString();
    test::SpinEvents(300);
    EXPECT_EQ(WaitingFor(ThirdComputer), 1u) << "nothing withdrawn";

    FDesktop->AnswerNextQuestion(true);
    window->ConfirmRemoval(ThirdComputer);
    ASSERT_TRUE(test::TurnEventsUntil([&] {
        return std::any_of(FDesktop->Messages.begin(), FDesktop->Messages.end(), [](const auto& message) {
            return message.Text == "THIRDBOX is no longer registered. Withdrawn with it: for-third.txt.";
        });
    }));
    EXPECT_EQ(WaitingFor(ThirdComputer), 0u);
    EXPECT_TRUE(test::TurnEventsUntil([&] { return window->Targets().size() == 1; }));
}

// A computer that joins is in the choices from the next poll on: each poll
// reads the registry.
TEST_F(TargetChoice, AComputerThatJoinsIsOfferedFromTheNextPoll) {
    SaveTestSettings();
    RegisterPeer();
    auto window = CreateWindow();
    Poll(*window);
    EXPECT_TRUE(test::TurnEventsUntil([&] { return window->Targets().size() == 1; }));
    window->show();
    RegisterThird();
    Poll(*window);
    test::SpinEvents(50);
    ASSERT_EQ(window->Targets().size(), 2u);
    auto* combo = window->findChild<QComboBox*>("cbTarget");
    EXPECT_TRUE(combo->isVisible());
    EXPECT_EQ(combo->count(), 3);
    EXPECT_EQ(combo->itemText(1), ThirdComputer);
    // Told once, with what it changes.
    ASSERT_EQ(FDesktop->Notifications.size(), 1u);
    EXPECT_EQ(FDesktop->Notifications[0].Title, QString(ThirdComputer) + " joined this bucket");
    EXPECT_TRUE(FDesktop->Notifications[0].Body.startsWith("Choose beside the upload button"));
    Poll(*window);
    test::SpinEvents(50);
    EXPECT_EQ(FDesktop->Notifications.size(), 1u);
}

// A send from outside goes where the last choice went, and asks again once a
// computer joined since that choice.
TEST_F(TargetChoice, ASendFromOutsideAsksAgainOnceAComputerJoined) {
    SaveTestSettings();
    RegisterPeer();
    RegisterThird();
    {
        auto window = ReadyWindow();
        auto* combo = window->findChild<QComboBox*>("cbTarget");
        combo->setCurrentIndex(0);
        emit combo->activated(0);
    }
    {
        auto window = CreateWindow({WriteFile("first.txt", "1").string()});
        Poll(*window);
        EXPECT_TRUE(test::TurnEventsUntil([&] { return WaitingFor(test::PeerComputer) == 1u; }));
        EXPECT_TRUE(FDesktop->AskedToChoose.empty()) << "nobody joined since the choice";
    }
    RegisterAs("FOURTHBOX");
    FDesktop->ChooseNextItem(2);
    auto window = CreateWindow({WriteFile("second.txt", "2").string()});
    Poll(*window);
    EXPECT_TRUE(test::TurnEventsUntil([&] { return WaitingFor("FOURTHBOX") == 1u; }));
    ASSERT_EQ(FDesktop->AskedToChoose.size(), 1u);
    EXPECT_EQ(FDesktop->AskedToChoose[0].second.size(), 4);
    EXPECT_EQ(WaitingFor(test::PeerComputer), 1u);
    EXPECT_EQ(LoadLastTarget(), "FOURTHBOX");
    EXPECT_TRUE(FDesktop->AllAnswersUsed());
}

} // namespace
} // namespace kestrow
