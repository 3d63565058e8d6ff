// "Receive from a phone": the window opens a drop and shows its link as text
// and as a QR code that reads back as the link, with the words on who may
// send, stops it, shows an open drop again, and offers nothing where the
// bucket's provider does not serve the page.
#include "ui/DropWindow.h"
#include "DesktopStandIn.h"
#include "share/Dropping.h"
#include "storage/BucketRecord.h"
#include "support/TestSupport.h"
#include "support/TransferTestSupport.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

namespace fs = std::filesystem;

std::string Decoded(const QImage& image, const fs::path& file) {
    EXPECT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
    std::string text;
    (void)test::RunCommand("zbarimg --raw -q '" + file.string() + "'", text);
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

class DropWindow : public ::testing::Test {
protected:
    DropWindow() { FPrevious = SetDesktop(&FDesktop); }
    ~DropWindow() override { SetDesktop(FPrevious); }
    void SetUp() override { test::EmptyTestBucket(); }

    test::TSandbox FSandbox;
    test::TDesktopStandIn FDesktop;
    TDesktop* FPrevious = nullptr;
    TStorageConfig FConfig = test::TestS3Config();
};

} // namespace

TEST_F(DropWindow, OpensADropShowsItsCodeAndStopsIt) {
    auto window = std::make_unique<TfrmDrop>(FConfig, "LAPTOP");
    window->show();
    window->findChild<QComboBox*>("cbxMax")->setCurrentIndex(0); // 100 MB
    auto* link = window->findChild<QLineEdit*>("edtLink");
    EXPECT_FALSE(link->isVisible());
    QTest::mouseClick(window->findChild<QPushButton*>("bbtOpen"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return link->isVisible(); }, 30000));
    const std::string url = link->text().toStdString();
    EXPECT_NE(url.find("/drop/"), std::string::npos) << url;
    EXPECT_NE(url.find("#t="), std::string::npos) << url;
    const QString safety = window->findChild<QLabel*>("lblSafety")->text();
    EXPECT_TRUE(safety.contains("Anyone who holds this link") && safety.contains("100.0 MB")) << safety.toStdString();
    EXPECT_FALSE(window->findChild<QLabel*>("lblSealed")->isVisible()) << "no sealing, no sealing words";
    QApplication::processEvents();
    EXPECT_EQ(Decoded(window->grab().toImage(), FSandbox.Root() / "drop.png"), url);
    QTest::mouseClick(window->findChild<QPushButton*>("bbtCopy"), Qt::LeftButton);
    ASSERT_EQ(FDesktop.Copied.size(), 1u);
    EXPECT_EQ(FDesktop.Copied[0].toStdString(), url);

    // Closed and opened again: the drop still open is shown, with the same link.
    window.reset();
    window = std::make_unique<TfrmDrop>(FConfig, "LAPTOP");
    window->show();
    EXPECT_TRUE(window->findChild<QLineEdit*>("edtLink")->isVisible());
    EXPECT_EQ(window->findChild<QLineEdit*>("edtLink")->text().toStdString(), url);

    QTest::mouseClick(window->findChild<QPushButton*>("bbtStop"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->findChild<QLineEdit*>("edtLink")->isVisible(); }, 30000));
    EXPECT_TRUE(window->findChild<QLabel*>("lblState")->text().contains("Stopped"));
    EXPECT_TRUE(test::BucketKeys().empty());
}

TEST_F(DropWindow, SaysWhyNotWhereTheProviderServesNoPage) {
    TBucketRecord record = BucketRecordOf(FConfig);
    record.DropPages = TFinding::fdNo;
    KeepBucketRecord(FConfig, record);
    TfrmDrop window(FConfig, "LAPTOP");
    window.show();
    EXPECT_FALSE(window.findChild<QPushButton*>("bbtOpen")->isVisible());
    const QString state = window.findChild<QLabel*>("lblState")->text();
    EXPECT_TRUE(state.contains("is not offered")) << state.toStdString();
}
} // namespace kestrow
