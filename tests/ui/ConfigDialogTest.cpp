#include "ui/ConfigDialog.h"

#include "DesktopStandIn.h"
#include "ModalDriver.h"
#include "i18n/Translations.h"
#include "support/TestSupport.h"
#include "ui/LabeledEdit.h"
#include "ui/Mnemonics.h"

#include <QGroupBox>
#include <QPushButton>
#include <QToolButton>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace kestrow {
namespace {

class ConfigDialogTest : public ::testing::Test {
protected:
    void SetUp() override { SetCurrentLanguage(TLanguage::lgEnglish); }
    void TearDown() override { SetCurrentLanguage(TLanguage::lgEnglish); }

    test::TSandbox FSandbox;
    test::TDesktopStandIn FDesktop;
};

TLabeledEdit* Edit(QWidget* dialog, const char* name) {
    auto* edit = dialog->findChild<TLabeledEdit*>(name);
    EXPECT_NE(edit, nullptr) << name;
    return edit;
}

template <typename T> T* Control(QWidget* dialog, const char* name) {
    auto* control = dialog->findChild<T*>(name);
    EXPECT_NE(control, nullptr) << name;
    return control;
}

void Fill(QWidget* dialog, const QString& endpoint, const QString& key, const QString& secret, const QString& bucket) {
    Edit(dialog, "ledtEndpoint")->setText(endpoint);
    Edit(dialog, "ledtAccessKeyId")->setText(key);
    Edit(dialog, "ledtSecretAccessKey")->setText(secret);
    Edit(dialog, "ledtBucket")->setText(bucket);
}

TEST_F(ConfigDialogTest, OkIsEnabledExactlyWhenAllFourTrimmedFieldsHoldText) {
    TfrmConfig dialog;
    dialog.LoadFrom(TStorageConfig());
    auto* ok = Control<QPushButton>(&dialog, "bbtOk");
    EXPECT_FALSE(ok->isEnabled());

    Fill(&dialog, " ", " ", "\t", " ");
    EXPECT_FALSE(ok->isEnabled());

    Fill(&dialog, "r2.example.com", "key", "secret", "bucket");
    EXPECT_TRUE(ok->isEnabled());

    for (const char* name : {"ledtEndpoint", "ledtAccessKeyId", "ledtSecretAccessKey", "ledtBucket"}) {
        const QString before = Edit(&dialog, name)->text();
        Edit(&dialog, name)->setText("  ");
        EXPECT_FALSE(ok->isEnabled()) << name;
        Edit(&dialog, name)->setText(before);
        EXPECT_TRUE(ok->isEnabled()) << name;
    }
}

TEST_F(ConfigDialogTest, OpensWithTheRecordsFieldsAndTheSecretMasked) {
    TStorageConfig config;
    config.S3Endpoint = "https://account.r2.cloudflarestorage.com";
    config.S3AccessKey = "AKIA";
    config.S3SecretKey = "s3cr3t";
    config.S3Bucket = "files";
    TfrmConfig dialog;
    dialog.LoadFrom(config);
    EXPECT_EQ(Edit(&dialog, "ledtEndpoint")->text(), "https://account.r2.cloudflarestorage.com");
    EXPECT_EQ(Edit(&dialog, "ledtAccessKeyId")->text(), "AKIA");
    EXPECT_EQ(Edit(&dialog, "ledtSecretAccessKey")->text(), "s3cr3t");
    EXPECT_EQ(Edit(&dialog, "ledtSecretAccessKey")->displayText(), "******");
    EXPECT_EQ(Edit(&dialog, "ledtBucket")->text(), "files");
    EXPECT_TRUE(Control<QPushButton>(&dialog, "bbtOk")->isEnabled());
    EXPECT_EQ(dialog.size(), QSize(550, 441));
}

TEST_F(ConfigDialogTest, OkGivesTheTrimmedFieldsWithCloudflareR2AndNoRegion) {
    TStorageConfig config;
    config.S3Provider = TS3Provider::spWasabi;
    config.S3Region = "eu-central-2";
    config.S3Endpoint = "old-endpoint";
    test::TModalDriver driver([](QWidget* window) {
        Fill(window, "  http://127.0.0.1:9000/ \t", "\tkey id ", " secret\r\n", "\x01 bucket-name  ");
        Control<QPushButton>(window, "bbtOk")->click();
    });

    ASSERT_TRUE(ShowStorageConfigDialog(config));
    EXPECT_TRUE(driver.Seen());
    EXPECT_EQ(config.S3Provider, TS3Provider::spCloudflareR2);
    EXPECT_EQ(config.S3Region, "");
    EXPECT_EQ(config.S3Endpoint, "http://127.0.0.1:9000/");
    EXPECT_EQ(config.S3AccessKey, "key id");
    EXPECT_EQ(config.S3SecretKey, "secret");
    EXPECT_EQ(config.S3Bucket, "bucket-name");
}

TEST_F(ConfigDialogTest, CancelEscapeAndTheCloseBoxLeaveTheRecordUntouched) {
    TStorageConfig original;
    original.S3Provider = TS3Provider::spAmazonAWS;
    original.S3Region = "eu-west-3";
    original.S3Endpoint = "s3.amazonaws.com";
    original.S3AccessKey = "key";
    original.S3SecretKey = "secret";
    original.S3Bucket = "bucket";
    const std::pair<const char*, std::function<void(QWidget*)>> ways[] = {
        {"cancel", [](QWidget* window) { Control<QPushButton>(window, "bbtCancel")->click(); }},
        {"escape", [](QWidget* window) { test::PressKey(window, Qt::Key_Escape); }},
        {"enter on cancel",
         [](QWidget* window) {
             auto* cancel = Control<QPushButton>(window, "bbtCancel");
             cancel->setFocus();
             test::PressKey(cancel, Qt::Key_Return);
         }},
        {"close box", [](QWidget* window) { window->close(); }},
    };
    for (const auto& [name, closeIt] : ways) {
        TStorageConfig config = original;
        test::TModalDriver driver([&closeIt](QWidget* window) {
            Fill(window, "other", "other", "other", "other");
            closeIt(window);
        });
        EXPECT_FALSE(ShowStorageConfigDialog(config)) << name;
        EXPECT_TRUE(driver.Seen()) << name;
        EXPECT_EQ(config, original) << name;
    }
}

TEST_F(ConfigDialogTest, TypingStartsInTheEndpointAndEnterInAFieldPressesOk) {
    TStorageConfig config;
    QWidget* focused = nullptr;
    test::TModalDriver driver([&focused](QWidget* window) {
        focused = window->focusWidget();
        Fill(window, "s3.example.com", "key", "secret", "bucket");
        test::PressKey(Edit(window, "ledtBucket"), Qt::Key_Return);
    });
    EXPECT_TRUE(ShowStorageConfigDialog(config));
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(focused->objectName(), "ledtEndpoint");
    EXPECT_EQ(config.S3Bucket, "bucket");
}

TEST_F(ConfigDialogTest, ConnectionTestWithAMissingFieldShowsThePlainMessage) {
    TfrmConfig dialog;
    Fill(&dialog, "", "key", "secret", "bucket");
    Control<QPushButton>(&dialog, "bbtTestConnection")->click();
    ASSERT_EQ(FDesktop.Messages.size(), 1u);
    EXPECT_EQ(FDesktop.Messages[0].Kind, TMessageKind::mkPlain);
    EXPECT_EQ(FDesktop.Messages[0].Text, "Missing required fields (access key, secret key, bucket).");
}

TEST_F(ConfigDialogTest, ConnectionTestReportsSuccessAndTheServersRefusal) {
    const TStorageConfig s3 = test::TestS3Config();
    TfrmConfig dialog;
    Fill(&dialog, QString::fromStdString(s3.S3Endpoint), " S3RVER ", "S3RVER", QString::fromStdString(s3.S3Bucket));
    auto* testButton = Control<QPushButton>(&dialog, "bbtTestConnection");
    testButton->click();
    Fill(&dialog, QString::fromStdString(s3.S3Endpoint), "S3RVER", "S3RVER", "no-such-bucket");
    testButton->click();

    // The same server typed as an IP address is reached in the path form.
    const QString byAddress = "http://127.0.0.1:" + QString::number(test::TestS3Port());
    Fill(&dialog, byAddress, "S3RVER", "S3RVER", QString::fromStdString(s3.S3Bucket));
    testButton->click();

    ASSERT_EQ(FDesktop.Messages.size(), 3u);
    EXPECT_EQ(FDesktop.Messages[0].Kind, TMessageKind::mkInformation);
    EXPECT_EQ(FDesktop.Messages[0].Text.toStdString(), "Connection successful.\nAddressing: virtual-hosted, http://" +
                                                           s3.S3Bucket +
                                                           ".s3.localhost:" + std::to_string(test::TestS3Port()) + "/");
    EXPECT_EQ(FDesktop.Messages[1].Kind, TMessageKind::mkError);
    EXPECT_EQ(FDesktop.Messages[1].Text, "Connection failed: HTTP 404: Not Found");
    EXPECT_EQ(FDesktop.Messages[2].Kind, TMessageKind::mkInformation);
    EXPECT_EQ(FDesktop.Messages[2].Text.toStdString(), "Connection successful.\nAddressing: path-style, " +
                                                           byAddress.toStdString() + "/" + s3.S3Bucket +
                                                           "/ (the endpoint is an IP address)");
    EXPECT_TRUE(testButton->isEnabled());
}

TEST_F(ConfigDialogTest, FrenchButtonSwitchesTheLanguageAtOnceAndCancelKeepsIt) {
    TStorageConfig config;
    test::TModalDriver driver([](QWidget* window) {
        auto* english = Control<QToolButton>(window, "sbENG");
        auto* french = Control<QToolButton>(window, "sbFRA");
        EXPECT_TRUE(english->isChecked());
        EXPECT_EQ(ShownText(english->text()), "English");
        EXPECT_EQ(ShownText(french->text()), "Français");

        french->click();
        EXPECT_EQ(CurrentLanguage(), TLanguage::lgFrench);
        EXPECT_TRUE(french->isChecked());
        EXPECT_FALSE(english->isChecked());
        EXPECT_EQ(ShownText(english->text()), "Anglais");
        EXPECT_EQ(ShownText(french->text()), "French");
        EXPECT_EQ(Control<QGroupBox>(window, "gbLangue")->title(), "Langue");
        EXPECT_EQ(ShownText(Edit(window, "ledtAccessKeyId")->EditLabel()->text()), "Clé d'acces");
        EXPECT_EQ(ShownText(Control<QPushButton>(window, "bbtCancel")->text()), "Annuler");
        EXPECT_EQ(ShownText(Control<QPushButton>(window, "bbtTestConnection")->text()), "Test de la connexion");
        EXPECT_EQ(window->windowTitle(), "Configuration");
        Control<QPushButton>(window, "bbtCancel")->click();
    });
    EXPECT_FALSE(ShowStorageConfigDialog(config));
    EXPECT_TRUE(driver.Seen());
    EXPECT_EQ(CurrentLanguage(), TLanguage::lgFrench);

    // Opened again, the dialog is French with the French button down.
    TfrmConfig again;
    again.LoadFrom(config);
    EXPECT_TRUE(Control<QToolButton>(&again, "sbFRA")->isChecked());
    EXPECT_EQ(ShownText(Control<QPushButton>(&again, "bbtHelp")->text()), "Aide");
    Control<QToolButton>(&again, "sbENG")->click();
    EXPECT_EQ(CurrentLanguage(), TLanguage::lgEnglish);
    EXPECT_EQ(ShownText(Control<QPushButton>(&again, "bbtHelp")->text()), "Help");
    EXPECT_EQ(ShownText(Edit(&again, "ledtSecretAccessKey")->EditLabel()->text()), "Secret access key");
}

TEST(TrimmedField, RemovesWhiteSpaceAndControlCharactersAtBothEndsOnly) {
    EXPECT_EQ(TrimmedField(" \t\r\n\x01 a b \x7f\x1f "), "a b");
    EXPECT_EQ(TrimmedField(QString::fromUtf8("\u00a0clé\u2003")), QString::fromUtf8("clé"));
    EXPECT_EQ(TrimmedField("   "), "");
    EXPECT_EQ(TrimmedField("x"), "x");
}

} // namespace
} // namespace kestrow
