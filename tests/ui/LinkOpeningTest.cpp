// "Open" on a received link hands it to the desktop's opener, xdg-open; when
// nothing opens it, the user is told, with the link to open by hand.
#include "DesktopStandIn.h"
#include "ModalDriver.h"
#include "app/Notices.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <optional>

namespace kestrow {
namespace {

namespace fs = std::filesystem;

class LinkOpening : public ::testing::Test {
protected:
    void SetUp() override { FDesktop.OpenUrlsForReal = true; }
    // The only xdg-open in PATH: notes the link it was given and ends with the code.
    void OpenerEnding(int code) {
        const fs::path tools = FSandbox.Root() / "tools";
        test::WriteFileBytes(tools / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >>'" + OpenerLog().string() +
                                                     "'\nexit " + std::to_string(code) + "\n");
        fs::permissions(tools / "xdg-open", fs::perms::owner_all);
        FSandbox.SetEnv("PATH", tools.string());
    }
    fs::path OpenerLog() const { return FSandbox.Root() / "opened.txt"; }

    test::TSandbox FSandbox;
    test::TDesktopStandIn FDesktop;
};

TEST_F(LinkOpening, OpenOnALinkThatNothingOpensTellsTheUser) {
    OpenerEnding(3); // xdg-open's "no program for this"
    TJobReport report;
    report.Outcome = TJobOutcome::joDone;
    report.PeerKeyName = "PEERBOX";
    report.Note = "https://example.org/page?id=1";
    const TNotification notice = NoteNotice(report);
    ASSERT_EQ(notice.MoreActions.size(), 1u);
    EXPECT_EQ(notice.MoreActions[0].Label, "Open");
    notice.MoreActions[0].Run();
    ASSERT_TRUE(test::TurnEventsUntil([&] { return !FDesktop.Messages.empty(); }));
    EXPECT_EQ(test::ReadFileBytes(OpenerLog()), "https://example.org/page?id=1\n");
    ASSERT_EQ(FDesktop.Messages.size(), 1u);
    EXPECT_EQ(FDesktop.Messages[0].Kind, TMessageKind::mkWarning);
    EXPECT_NE(FDesktop.Messages[0].Text.indexOf("https://example.org/page?id=1"), -1)
        << FDesktop.Messages[0].Text.toStdString();
}

// What xdg-open answers decides: its success is an opening, any failure
// (no program for the type, the program failed) none.
TEST_F(LinkOpening, TheOpenersAnswerSaysWhetherAnythingOpenedIt) {
    for (const int code : {0, 1, 3, 4}) {
        SCOPED_TRACE(code);
        OpenerEnding(code);
        std::optional<bool> opened;
        OpenWithDesktop(QUrl(QStringLiteral("https://example.org/")), [&opened](bool answer) { opened = answer; });
        ASSERT_TRUE(test::TurnEventsUntil([&] { return opened.has_value(); }));
        EXPECT_EQ(*opened, code == 0);
    }
    EXPECT_TRUE(FDesktop.Messages.empty()) << "the caller decides what to tell";
}

} // namespace
} // namespace kestrow
