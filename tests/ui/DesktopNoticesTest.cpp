// Notifications and the file manager for real, over a private session bus
// with a stub that owns org.freedesktop.Notifications and FileManager1.
#include "MainWindowFixture.h"
#include "PrivateSessionBus.h"
#include "bundle/Manifest.h"
#include "engine/FileSender.h"
#include "ui/Desktop.h"

#include <QJsonArray>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

namespace fs = std::filesystem;
using test::PeerComputer;
using test::TPrivateSessionBus;

class DesktopNotices : public test::TMainWindowFixture {
protected:
    void SetUp() override {
        TMainWindowFixture::SetUp();
        ASSERT_TRUE(FBus.Started());
    }
    TPrivateSessionBus FBus{FSandbox.Root() / "bus"};
};

TEST_F(DesktopNotices, AReceiptIsToldWithCountSizeAndComputerAndItsActionShowsTheItems) {
    ASSERT_TRUE(FBus.StartStub());
    UseBus(FBus.Connection());
    SaveTestSettings();
    RegisterPeer();
    // A name that a server reading markup would take for markup.
    const std::vector<std::string> sent = {WriteFile("a.txt", "one").string(), WriteFile("b.txt", "two").string(),
                                           WriteFile("R&D <draft>.txt", "three").string()};
    AsPeer([&] {
        std::string error;
        ASSERT_TRUE(SendFiles(test::TestS3Config(), sent, error)) << error;
    });
    auto window = CreateWindow();
    Poll(*window);
    ASSERT_TRUE(FBus.WaitForCalls("Notify", 1));

    const QJsonObject notice = FBus.Calls("Notify")[0];
    EXPECT_EQ(notice["summary"].toString(), "3 files received from PEERBOX (11 bytes)");
    EXPECT_EQ(notice["body"].toString(), "a.txt, b.txt, R&amp;D &lt;draft&gt;.txt");
    EXPECT_EQ(notice["appName"].toString(), "Kestrow File transfert");
    EXPECT_EQ(notice["appIcon"].toString(), "kestrow");
    EXPECT_EQ(notice["hints"]["desktop-entry"].toString(), "com.vantrel.kestrow");
    EXPECT_EQ(notice["hints"]["image-data"]["width"].toInt(), 64);
    EXPECT_EQ(notice["hints"]["image-data"]["bytes"].toInt(), 64 * 64 * 4);
    EXPECT_EQ(notice["actions"].toArray(), QJsonArray({"default", "Open folder", "open", "Open folder"}));
    EXPECT_TRUE(FDesktop->Notifications.empty()) << "the server took it: no fall-back";

    FBus.Tell(QString("invoke %1 open").arg(notice["id"].toInt()));
    ASSERT_TRUE(FBus.WaitForCalls("ShowItems", 1));
    QStringList shown;
    for (const QJsonValue uri : FBus.Calls("ShowItems")[0]["uris"].toArray()) {
        shown << QUrl(uri.toString()).toLocalFile();
    }
    const QString downloads = QString::fromStdString(Downloads().string());
    EXPECT_EQ(shown, QStringList({downloads + "/a.txt", downloads + "/b.txt", downloads + "/R&D <draft>.txt"}));
    EXPECT_TRUE(FDesktop->OpenedUrls.empty());
}

TEST_F(DesktopNotices, AFailedReceiveIsNotifiedOnceAcrossThreePolls) {
    ASSERT_TRUE(FBus.StartStub());
    UseBus(FBus.Connection());
    SaveTestSettings();
    RegisterPeer();
    PutDamagedPeerBundle();
    auto window = CreateWindow();
    for (int poll = 0; poll < 3; ++poll) {
        Poll(*window);
        ASSERT_TRUE(FBus.WaitForCalls("Notify", 1)) << "poll " << poll;
    }
    ASSERT_TRUE(FBus.Settle());
    const auto notices = FBus.Calls("Notify");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["summary"].toString(), "A bundle could not be received");
    EXPECT_EQ(notices[0]["hints"]["category"].toString(), "transfer.error");
    EXPECT_TRUE(notices[0]["actions"].toArray().isEmpty());
    EXPECT_TRUE(FDesktop->Messages.empty());
}

// Without a server for a name, each service falls back: the notice to the
// tray's message, the items to their folder opened.
TEST_F(DesktopNotices, WithoutTheServicesTheFallBacksServe) {
    UseBus(FBus.Connection());
    bool fellBack = false;
    TNotification notice;
    notice.Title = "Title";
    Desktop().Notify(notice, [&](const TNotification& shown) { fellBack = shown.Title == "Title"; });
    EXPECT_TRUE(test::TurnEventsUntil([&] { return fellBack; }));

    Desktop().ShowItems({"/home/ann/Downloads/a.txt", "/home/ann/Downloads/b.txt"});
    ASSERT_TRUE(test::TurnEventsUntil([&] { return !FDesktop->OpenedUrls.empty(); }));
    EXPECT_EQ(FDesktop->OpenedUrls[0], QUrl::fromLocalFile("/home/ann/Downloads"));
}

// A server that shows bodies as written gets the names as written.
TEST_F(DesktopNotices, AServerWithoutMarkupGetsTheTextAsWritten) {
    ASSERT_TRUE(FBus.StartStub({"--no-markup"}));
    TSystemDesktop desktop(FBus.Connection());
    TNotification notice;
    notice.Title = "R&D <draft>";
    notice.Body = "R&D <draft>.txt";
    desktop.Notify(notice, [](const TNotification&) { ADD_FAILURE() << "fell back"; });
    ASSERT_TRUE(FBus.WaitForCalls("Notify", 1));
    EXPECT_EQ(FBus.Calls("Notify")[0]["body"].toString(), "R&D <draft>.txt");
    EXPECT_EQ(FBus.Calls("Notify")[0]["summary"].toString(), "R&D <draft>");
}

} // namespace
} // namespace kestrow
