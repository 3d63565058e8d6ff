// The share window and the QR code, read back by a reader of our own choosing
// (zbarimg), and the information box's list of shares.
#include "ui/ShareWindow.h"
#include "DesktopStandIn.h"
#include "share/Sharing.h"
#include "storage/Addressing.h"
#include "storage/StorageClient.h"
#include "support/TestSupport.h"
#include "support/TransferTestSupport.h"
#include "ui/InformationWindow.h"
#include "ui/QrCode.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <array>
#include <cstdio>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

namespace fs = std::filesystem;

// What the command printed, whatever its exit code.
std::string RunForOutput(const std::string& command) {
    std::string output;
    (void)test::RunCommand(command, output);
    return output;
}

// What zbarimg reads in the picture: the codes' texts, one a line.
std::string DecodeQr(const QImage& image, const fs::path& file) {
    EXPECT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
    std::string text = RunForOutput("zbarimg --raw -q '" + file.string() + "'");
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

class ShareWindow : public ::testing::Test {
protected:
    ShareWindow() { FPrevious = SetDesktop(&FDesktop); }
    ~ShareWindow() override { SetDesktop(FPrevious); }
    void SetUp() override { test::EmptyTestBucket(); }

    test::TSandbox FSandbox;
    test::TDesktopStandIn FDesktop;
    TDesktop* FPrevious = nullptr;
    TStorageConfig FConfig = test::TestS3Config();
};

} // namespace

TEST_F(ShareWindow, TheQrCodeReadsBackAsTheLink) {
    const std::string presigned =
        "https://my-bucket.0123456789abcdef0123456789abcdef.r2.cloudflarestorage.com/share/"
        "5f0c1d9e7a2b4c3d8e9f00112233aabb/Rapport%20%C3%A9t%C3%A9%202026.pdf?X-Amz-Algorithm=AWS4-HMAC-SHA256&"
        "X-Amz-Credential=0123456789abcdef0123456789abcdef%2F20261214%2Fauto%2Fs3%2Faws4_request&X-Amz-Date="
        "20261214T094700Z&X-Amz-Expires=604800&X-Amz-SignedHeaders=host&response-content-disposition=attachment%3B%"
        "20filename%3D%22Rapport%20_t_%202026.pdf%22%3B%20filename%2A%3DUTF-8%27%27Rapport%2520%25C3%25A9t%25C3%"
        "25A9%25202026.pdf&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404";
    for (const std::string& link : {std::string("https://example.com/a"), presigned}) {
        const QString text = QString::fromStdString(link);
        const int side = QrModuleSideFor(text, 300);
        const QImage image = QrCodeImage(text, side);
        ASSERT_FALSE(image.isNull());
        EXPECT_GE(image.width(), 300) << "large enough to scan from a screen";
        EXPECT_GE(side, 4);
        EXPECT_EQ(DecodeQr(image, FSandbox.Root() / "qr.png"), link);
    }
    EXPECT_TRUE(QrCodeImage(QString(8000, 'x'), 4).isNull()) << "more than a code holds";
}

TEST_F(ShareWindow, SharesAFileAndShowsItsLinkAsTextAndAsACodeToScan) {
    const fs::path file = FSandbox.Root() / "holiday photo.jpg";
    const std::string bytes = test::RandomBytes(64 * 1024, 5);
    test::WriteFileBytes(file, bytes);
    TfrmShare window(FConfig, {file.string()});
    window.show();
    // The plain words come before anything leaves.
    const auto* plain = window.findChild<QLabel*>("lblPlain");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->textFormat(), Qt::PlainText);
    EXPECT_TRUE(plain->text().contains("not sealed")) << plain->text().toStdString();
    EXPECT_TRUE(plain->text().contains(QString::fromStdString(ShareLinkHost(S3BucketUrl(FConfig)))));
    auto* lifetime = window.findChild<QComboBox*>("cbxLifetime");
    ASSERT_NE(lifetime, nullptr);
    lifetime->setCurrentIndex(0); // one hour
    auto* link = window.findChild<QLineEdit*>("edtLink");
    ASSERT_NE(link, nullptr);
    EXPECT_FALSE(link->isVisible());
    // Kept for a look by eye when asked: the window before and after the share.
    if (const char* keep = std::getenv("KESTROW_KEEP_SHARE_WINDOW")) {
        window.grab().save(QString(keep) + "/share-window-asked.png", "PNG");
    }

    QTest::mouseClick(window.findChild<QPushButton*>("bbtShare"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return link->isVisible(); }, 30000));
    const std::string url = link->text().toStdString();
    EXPECT_NE(url.find("X-Amz-Expires=3600&"), std::string::npos) << url;
    EXPECT_NE(url.find("/share/"), std::string::npos) << url;

    // The window as the user sees it: the code, whole, reads back as the link.
    QApplication::processEvents();
    const auto* code = window.findChild<QLabel*>("imgQrCode");
    ASSERT_NE(code, nullptr);
    EXPECT_GE(code->width(), code->pixmap().width());
    EXPECT_GE(code->height(), code->pixmap().height());
    EXPECT_GE(code->pixmap().width(), 300);
    const QImage drawn = window.grab().toImage();
    const fs::path picture = FSandbox.Root() / "share-window.png";
    EXPECT_EQ(DecodeQr(drawn, picture), url);
    if (const char* keep = std::getenv("KESTROW_KEEP_SHARE_WINDOW")) {
        drawn.save(QString(keep) + "/share-window-shared.png", "PNG");
    }

    QTest::mouseClick(window.findChild<QPushButton*>("bbtCopy"), Qt::LeftButton);
    ASSERT_EQ(FDesktop.Copied.size(), 1u);
    EXPECT_EQ(FDesktop.Copied[0].toStdString(), url);
    const fs::path fetched = FSandbox.Root() / "fetched";
    EXPECT_EQ(RunForOutput("curl -s -g -o '" + fetched.string() + "' -w '%{http_code}' '" + url + "'"), "200");
    EXPECT_TRUE(test::ReadFileBytes(fetched) == bytes);
}

TEST_F(ShareWindow, TheInformationBoxStopsTheShareChosen) {
    const fs::path file = FSandbox.Root() / "a.txt";
    test::WriteFileBytes(file, "a");
    test::WriteFileBytes(FSandbox.Root() / "b.txt", "b");
    TShareRequest request;
    request.Paths = {file.string(), (FSandbox.Root() / "b.txt").string()};
    TShare first;
    TShare second;
    std::string error;
    ASSERT_TRUE(ShareFiles(FConfig, request, first, error)) << error;
    request.Paths = {file.string()};
    ASSERT_TRUE(ShareFiles(FConfig, request, second, error)) << error;

    TInformation information;
    information.Shares = {{"a (+1).zip", QString::fromStdString(first.Id)},
                          {"a.txt", QString::fromStdString(second.Id)}};
    std::vector<QString> asked;
    information.StopSharing = [&](const QString& id, QString& words) {
        asked.push_back(id);
        std::string text;
        const bool stopped = StopSharing(FConfig, id.toStdString(), text);
        words = QString::fromStdString(text);
        return stopped;
    };
    TfrmInformation box(information);
    auto* list = box.findChild<QListWidget*>("lbxShares");
    auto* stop = box.findChild<QPushButton*>("bbtStopSharing");
    ASSERT_NE(list, nullptr);
    ASSERT_NE(stop, nullptr);
    EXPECT_FALSE(stop->isEnabled()) << "nothing chosen yet";
    list->setCurrentRow(1);
    ASSERT_TRUE(stop->isEnabled());
    QTest::mouseClick(stop, Qt::LeftButton);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].toStdString(), second.Id);
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->item(0)->text(), "a (+1).zip");
    EXPECT_EQ(test::BucketKeys(), std::vector<std::string>{first.Key});

    // A share stopped meanwhile elsewhere: the failure is said, the line stays.
    ASSERT_TRUE(StopSharing(FConfig, first.Id, error)) << error;
    list->setCurrentRow(0);
    QTest::mouseClick(stop, Qt::LeftButton);
    ASSERT_EQ(FDesktop.Messages.size(), 1u);
    EXPECT_TRUE(FDesktop.Messages[0].Text.startsWith("The share could not be stopped: "));
    EXPECT_EQ(list->count(), 1);
}

} // namespace kestrow
