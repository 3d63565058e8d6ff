// Text that comes from outside (a server's reason phrase, a name in the
// bucket, a file name in an error) is shown as it is written: Qt would take
// "<a href=...>" for rich text and show a link the user could click.
#include "ModalDriver.h"
#include "support/TestSupport.h"
#include "ui/Desktop.h"
#include "ui/DevicesListWindow.h"

#include <QLabel>
#include <QMessageBox>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

const QString kHostile =
    QStringLiteral("HTTP 500: <a href=\"https://phish.example/login\">Session expired, sign in</a>");

// A label shows its text literally only as plain text; AutoText would render
// this text as a link.
void ExpectPlain(const QLabel* label, const QString& text) {
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    EXPECT_EQ(label->text(), text);
}

TEST(PlainText, MessageBoxShowsOutsideTextAsWritten) {
    for (const TMessageKind kind : {TMessageKind::mkError, TMessageKind::mkInformation, TMessageKind::mkPlain}) {
        test::TModalDriver driver([](QWidget* window) {
            auto* box = qobject_cast<QMessageBox*>(window);
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->textFormat(), Qt::PlainText);
            ExpectPlain(box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")), kHostile);
            box->accept();
        });
        Desktop().ShowMessage(nullptr, kind, kHostile);
        EXPECT_TRUE(driver.Seen());
    }
}

TEST(PlainText, DevicesWindowShowsNamesFromTheBucketAsWritten) {
    const QString user = QStringLiteral("<img src=\"https://tracker.example/p.png\"><b>bob</b>");
    TfrmDevicesList window;
    window.ShowDevices(
        {{kHostile.toStdString(), user.toStdString(), TUtcTime{}}, {"PC-ANNA", "<i>anna</i>", TUtcTime{}}});
    ExpectPlain(window.findChild<QLabel*>(QStringLiteral("lblComputerName1")), kHostile);
    ExpectPlain(window.findChild<QLabel*>(QStringLiteral("lblUserName1")), user);
    ExpectPlain(window.findChild<QLabel*>(QStringLiteral("lblUserName2")), QStringLiteral("<i>anna</i>"));
}

} // namespace
} // namespace kestrow
