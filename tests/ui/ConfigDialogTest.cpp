#include "ui/ConfigDialog.h"

#include "DesktopStandIn.h"
#include "ModalDriver.h"
#include "common/Environment.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"
#include "seal/KeyFile.h"
#include "seal/PassphraseSetup.h"
#include "seal/PassphraseStrength.h"
#include "services/UsageEvent.h"
#include "storage/StorageClient.h"
#include "support/TestSupport.h"
#include "ui/FormTranslation.h"
#include "ui/LabeledEdit.h"
#include "ui/Mnemonics.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace kestrow {
namespace {

class ConfigDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetWindowsLanguage(TLanguage::lgEnglish);
        // OK saves: to the sandbox's files, never to a keyring of the machine's.
        FSandbox.SetEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (FSandbox.Root() / "no-bus").string());
    }
    // The language outlives a dialog's Cancel, as the French test shows, so it is set back here
    // for the next test.
    void TearDown() override { SetWindowsLanguage(TLanguage::lgEnglish); }

    test::TSandbox FSandbox;
    test::TDesktopStandIn FDesktop;
};

// A missing field is reported with its name and null comes back; Control does the same for any
// widget type.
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

    // Fields holding only spaces or a tab count as empty once trimmed.
    Fill(&dialog, " ", " ", "\t", " ");
    EXPECT_FALSE(ok->isEnabled());

    Fill(&dialog, "r2.example.com", "key", "secret", "bucket");
    EXPECT_TRUE(ok->isEnabled());

    // Each field in turn is blanked to two spaces and then restored, so each of the four is shown
    // to be required on its own.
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
    // The secret is masked with one star per character: six for "s3cr3t".
    EXPECT_EQ(Edit(&dialog, "ledtSecretAccessKey")->displayText(), "******");
    EXPECT_EQ(Edit(&dialog, "ledtBucket")->text(), "files");
    EXPECT_TRUE(Control<QPushButton>(&dialog, "bbtOk")->isEnabled());
    // The fields as wide as ever; taller by the passphrase, its explanation
    // and the usage event. They scroll above the buttons where the screen is short.
    auto* fields = dialog.findChild<QWidget*>("pnlFields");
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(fields->width(), 550);
    EXPECT_GT(fields->height(), 441);
    auto* bottom = dialog.findChild<QWidget*>("Panel1");
    auto* explanation = Control<QLabel>(&dialog, "lblPassphraseHelp");
    // Layout positions are final only once the dialog is shown; then the bottom panel ends on the
    // last row, at height − 1.
    dialog.show();
    EXPECT_EQ(bottom->geometry().bottom(), dialog.height() - 1);
    // heightForWidth is the height the wrapped help text needs at its width, so a lower label
    // would cut the text.
    EXPECT_GE(explanation->height(), explanation->heightForWidth(explanation->width()));
    EXPECT_LT(Control<QCheckBox>(&dialog, "cbUsageEvent")->geometry().bottom(),
              Control<QPushButton>(&dialog, "bbtTestConnection")->y());
}

TEST_F(ConfigDialogTest, OkGivesTheTrimmedFieldsWithCloudflareR2AndNoRegion) {
    TStorageConfig config;
    config.S3Provider = TS3Provider::spWasabi;
    config.S3Region = "eu-central-2";
    config.S3Endpoint = "old-endpoint";
    test::TModalDriver driver([](QWidget* window) {
        // Each value has blanks or a control character at its ends; all of them are trimmed on OK.
        Fill(window, "  http://127.0.0.1:9000/ \t", "\tkey id ", " secret\r\n", "\x01 bucket-name  ");
        Control<QPushButton>(window, "bbtOk")->click();
    });

    ASSERT_TRUE(ShowStorageConfigDialog(config));
    EXPECT_TRUE(driver.Seen());
    // Whatever the provider and region were, OK sets TS3Provider::spCloudflareR2 with no region
    // and automatic addressing, keeping the typed endpoint.
    EXPECT_EQ(config.S3Provider, TS3Provider::spCloudflareR2);
    EXPECT_EQ(config.S3Region, "");
    EXPECT_EQ(config.S3Endpoint, "http://127.0.0.1:9000/");
    EXPECT_EQ(config.S3AccessKey, "key id");
    EXPECT_EQ(config.S3SecretKey, "secret");
    EXPECT_EQ(config.S3Bucket, "bucket-name");
    EXPECT_EQ(config.S3Addressing, TS3Addressing::saAuto);
}

// The passphrase is typed masked (shown on request), never shown again once
// set, checked against the bucket at OK, and removed by its own button.
TEST_F(ConfigDialogTest, APassphraseIsCheckedAtOkAndAnotherOneKeepsTheDialogOpen) {
    // The bucket starts with no key file, so the first OK creates one.
    test::EmptyTestBucket();
    const TStorageConfig s3 = test::TestS3Config();
    TStorageConfig config = s3;
    TfrmConfig first;
    first.LoadFrom(config);
    TLabeledEdit* field = Edit(&first, "ledtPassphrase");
    EXPECT_EQ(ShownText(field->EditLabel()->text()), "Encryption passphrase");
    EXPECT_EQ(field->placeholderText(), "None: bundles are not sealed");
    EXPECT_FALSE(Control<QPushButton>(&first, "bbtRemovePassphrase")->isEnabled());
    field->setText("correct horse battery staple");
    Edit(&first, "ledtPassphraseConfirm")->setText("correct horse battery staple");
    // 28 characters typed show as 28 stars in both fields until Show is ticked.
    EXPECT_EQ(field->displayText(), QString(28, '*'));
    EXPECT_EQ(Edit(&first, "ledtPassphraseConfirm")->displayText(), QString(28, '*'));
    Control<QCheckBox>(&first, "cbShowPassphrase")->click();
    EXPECT_EQ(field->displayText(), "correct horse battery staple");
    EXPECT_EQ(Edit(&first, "ledtPassphraseConfirm")->displayText(), "correct horse battery staple");
    Control<QPushButton>(&first, "bbtOk")->click();
    // The check at OK goes to the bucket off the window's thread, so events are turned until the
    // dialog is accepted.
    EXPECT_TRUE(test::TurnEventsUntil([&] { return first.result() == QDialog::Accepted; }));
    EXPECT_TRUE(FDesktop.Messages.empty());
    const TStorageConfig sealed = first.ResultConfig();
    // The key id is 16 characters and the key 32 bytes, and the key file now exists in the bucket
    // under KeyFileObjectKey.
    EXPECT_EQ(sealed.SealingKeyId.size(), 16u);
    EXPECT_EQ(sealed.SealingKey.size(), 32u);
    EXPECT_FALSE(sealed.SealingKeyFile.empty());
    std::string check;
    ASSERT_TRUE(StorageGetText(s3, KeyFileObjectKey, check));

    // The other computer types another passphrase: told at once, not accepted.
    TfrmConfig second;
    // The second dialog starts from the unsealed record, as a computer that has not typed the
    // passphrase yet, and meets the key file the first one wrote.
    second.LoadFrom(config);
    Edit(&second, "ledtPassphrase")->setText("correct horse battery");
    Edit(&second, "ledtPassphraseConfirm")->setText("correct horse battery");
    Control<QPushButton>(&second, "bbtOk")->click();
    EXPECT_TRUE(test::TurnEventsUntil([&] { return !FDesktop.Messages.empty(); }));
    EXPECT_NE(second.result(), QDialog::Accepted);
    ASSERT_EQ(FDesktop.Messages.size(), 1u);
    EXPECT_EQ(FDesktop.Messages[0].Kind, TMessageKind::mkError);
    EXPECT_EQ(FDesktop.Messages[0].Text, "This passphrase is not the one the other computer set for this bucket. "
                                         "Type the same passphrase on both computers.");
    // A refused passphrase leaves no key in the result and keeps OK usable for another try.
    EXPECT_TRUE(second.ResultConfig().SealingKeyId.empty());
    EXPECT_TRUE(Control<QPushButton>(&second, "bbtOk")->isEnabled());
    Edit(&second, "ledtPassphrase")->setText("correct horse battery staple");
    Edit(&second, "ledtPassphraseConfirm")->setText("correct horse battery staple");
    Control<QPushButton>(&second, "bbtOk")->click();
    EXPECT_TRUE(test::TurnEventsUntil([&] { return second.result() == QDialog::Accepted; }));
    // The right passphrase opens the same key file, giving the same key and key file reference as
    // the first computer's.
    EXPECT_EQ(second.ResultConfig().SealingKey, sealed.SealingKey);
    EXPECT_EQ(second.ResultConfig().SealingKeyFile, sealed.SealingKeyFile);

    // Opened again: the passphrase is not shown, OK keeps the key, Remove drops it.
    TfrmConfig again;
    // A record with a key loads with the passphrase field empty, and its result stays the record
    // as loaded.
    again.LoadFrom(sealed);
    EXPECT_TRUE(Edit(&again, "ledtPassphrase")->text().isEmpty());
    EXPECT_EQ(Edit(&again, "ledtPassphrase")->placeholderText(), "A passphrase is set: leave this empty to keep it");
    EXPECT_EQ(again.ResultConfig(), sealed);
    Control<QPushButton>(&again, "bbtRemovePassphrase")->click();
    // Once the bucket said whether the other computer still seals.
    EXPECT_TRUE(test::TurnEventsUntil(
        [&] { return Edit(&again, "ledtPassphrase")->placeholderText() == "Removed at OK: bundles go unsealed"; }));
    EXPECT_EQ(Edit(&again, "ledtPassphrase")->placeholderText(), "Removed at OK: bundles go unsealed");
    const TStorageConfig removed = again.ResultConfig();
    // After Remove, the result carries neither a key id nor a key.
    EXPECT_TRUE(removed.SealingKeyId.empty());
    EXPECT_TRUE(removed.SealingKey.empty());
}

// The check at OK runs beside the window: its events go on, the fields stay
// as they were checked, and the dialog's Cancel closes it at once, with no
// key taken from an answer that comes later.
TEST_F(ConfigDialogTest, APassphraseCheckOfAServerThatDoesNotAnswerKeepsTheWindowLiveAndCancelWins) {
    test::EmptyTestBucket();
    const TStorageConfig s3 = test::TestS3Config();
    // Every GET of the key file is held for 3000 ms, longer than the one second the driver waits
    // below.
    test::AddServerFault(R"({"method":"GET","key":"sealing.json","action":"hold","ms":3000,"times":-1})");
    TStorageConfig config = s3;
    bool heldStill = false;
    bool stillOpen = false;
    test::TModalDriver driver([&](QWidget* window) {
        Edit(window, "ledtPassphrase")->setText("correct horse battery staple");
        Edit(window, "ledtPassphraseConfirm")->setText("correct horse battery staple");
        Control<QPushButton>(window, "bbtOk")->click();
        // Read right after the click: OK, the server fields and the passphrase are disabled while
        // the check runs.
        heldStill = !Control<QPushButton>(window, "bbtOk")->isEnabled() && !Edit(window, "ledtEndpoint")->isEnabled() &&
                    !Edit(window, "ledtPassphrase")->isEnabled();
        // Events turn for a second while the check waits, and the window must still be visible
        // after it.
        test::SpinEvents(1000);
        stillOpen = window->isVisible();
        Control<QPushButton>(window, "bbtCancel")->click();
    });
    EXPECT_FALSE(ShowStorageConfigDialog(config));
    EXPECT_TRUE(driver.Seen());
    EXPECT_TRUE(heldStill) << "the click came back at once, with the fields held";
    EXPECT_TRUE(stillOpen);
    // Cancel returns false, and the record is as it came in.
    EXPECT_EQ(config, s3);
    // The answer that comes after the Cancel goes nowhere.
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(30000));
    // waitForDone above lets the held check end; these 200 ms let any late answer arrive, and
    // neither a message nor a change to the record may follow.
    test::SpinEvents(200);
    EXPECT_TRUE(FDesktop.Messages.empty());
    EXPECT_EQ(config, s3);
    // The fault is taken off so that later tests reach the server as usual.
    test::ClearServerFaults();
}

// A record with sealing on goes through the dialog's OK with its key.
TEST_F(ConfigDialogTest, OkWithoutAPassphraseTypedKeepsSealingAsItWas) {
    TStorageConfig config;
    config.S3Endpoint = "s3.example.com";
    config.S3AccessKey = "key";
    config.S3SecretKey = "secret";
    config.S3Bucket = "bucket";
    config.SealingKeyId = "0123456789abcdef";
    config.SealingKey = std::string(32, 'k');
    const TStorageConfig before = config;
    test::TModalDriver driver([](QWidget* window) { Control<QPushButton>(window, "bbtOk")->click(); });
    ASSERT_TRUE(ShowStorageConfigDialog(config));
    // The first OK keeps the computer's name, filled from the host name.
    TStorageConfig expected = before;
    // When COMPUTERNAME is set, ComputerName stays empty; otherwise OK fills it from
    // HostComputerName.
    expected.ComputerName = EnvText("COMPUTERNAME").empty() ? HostComputerName() : std::string();
    EXPECT_EQ(config, expected);
}

TEST_F(ConfigDialogTest, TheUsageEventBoxIsTheSettingAndDoNotTrackTurnsItOff) {
    TStorageConfig config;
    config.S3Endpoint = "s3.example.com";
    config.S3AccessKey = "key";
    config.S3SecretKey = "secret";
    config.S3Bucket = "bucket";
    // The setting starts on in a fresh sandbox.
    ASSERT_TRUE(UsageEventSetting());
    test::TModalDriver driver([](QWidget* window) {
        auto* box = Control<QCheckBox>(window, "cbUsageEvent");
        EXPECT_EQ(ShownText(box->text()), "Send one anonymous usage event at each start");
        EXPECT_TRUE(box->isChecked());
        box->click();
        Control<QPushButton>(window, "bbtOk")->click();
    });
    ASSERT_TRUE(ShowStorageConfigDialog(config));
    // Unticking the box and pressing OK stores the setting as off.
    EXPECT_FALSE(UsageEventSetting());

    TfrmConfig off;
    off.LoadFrom(config);
    EXPECT_FALSE(Control<QCheckBox>(&off, "cbUsageEvent")->isChecked());
    // With the setting back on, DO_NOT_TRACK=1 still shows the box unticked and disabled.
    ASSERT_TRUE(SetUsageEventSetting(true));
    FSandbox.SetEnv("DO_NOT_TRACK", "1");
    TfrmConfig dnt;
    dnt.LoadFrom(config);
    EXPECT_FALSE(Control<QCheckBox>(&dnt, "cbUsageEvent")->isChecked());
    EXPECT_FALSE(Control<QCheckBox>(&dnt, "cbUsageEvent")->isEnabled());
}

TEST_F(ConfigDialogTest, CancelEscapeAndTheCloseBoxLeaveTheRecordUntouched) {
    TStorageConfig original;
    original.S3Provider = TS3Provider::spAmazonAWS;
    original.S3Region = "eu-west-3";
    original.S3Endpoint = "s3.amazonaws.com";
    original.S3AccessKey = "key";
    original.S3SecretKey = "secret";
    original.S3Bucket = "bucket";
    // There are four ways to close without OK; each first overwrites the fields, so any of them
    // reaching the record would show.
    const std::pair<const char*, std::function<void(QWidget*)>> ways[] = {
        {"cancel", [](QWidget* window) { Control<QPushButton>(window, "bbtCancel")->click(); }},
        {"escape", [](QWidget* window) { test::PressKey(window, Qt::Key_Escape); }},
        {"enter on cancel",
         [](QWidget* window) {
             auto* cancel = Control<QPushButton>(window, "bbtCancel");
             // With focus on Cancel, Return presses Cancel rather than the default OK.
             cancel->setFocus();
             test::PressKey(cancel, Qt::Key_Return);
         }},
        {"close box", [](QWidget* window) { window->close(); }},
    };
    // A new driver is made on each pass, each handling one modal run.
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
    // The name, not the widget: the widget goes with the dialog.
    QString focused;
    test::TModalDriver driver([&focused](QWidget* window) {
        // The focus is read inside the driver, while the dialog still lives.
        focused = window->focusWidget() ? window->focusWidget()->objectName() : QString();
        Fill(window, "s3.example.com", "key", "secret", "bucket");
        // Return in a field presses OK, which saves the filled fields and ends the dialog with
        // true.
        test::PressKey(Edit(window, "ledtBucket"), Qt::Key_Return);
    });
    EXPECT_TRUE(ShowStorageConfigDialog(config));
    EXPECT_EQ(focused, "ledtEndpoint");
    EXPECT_EQ(config.S3Bucket, "bucket");
}

TEST_F(ConfigDialogTest, ConnectionTestWithAMissingFieldShowsThePlainMessage) {
    TfrmConfig dialog;
    // The endpoint is the empty field; the message comes at once, as plain text, before any
    // request.
    Fill(&dialog, "", "key", "secret", "bucket");
    Control<QPushButton>(&dialog, "bbtTestConnection")->click();
    ASSERT_EQ(FDesktop.Messages.size(), 1u);
    EXPECT_EQ(FDesktop.Messages[0].Kind, TMessageKind::mkPlain);
    EXPECT_EQ(FDesktop.Messages[0].Text, "Missing required fields (access key, secret key, bucket).");
}

// Clicks the test button and turns the window's events until the test's
// answer is shown beneath it, in the dialog; the button reads "Cancel the
// test", the busy bar shows and the fields are held still meanwhile. The
// answer's kind: information for a success, error for a failure.
test::TDesktopStandIn::TMessage RunConnectionTest(QWidget* dialog, test::TDesktopStandIn& desktop) {
    auto* testButton = Control<QPushButton>(dialog, "bbtTestConnection");
    auto* busy = Control<QProgressBar>(dialog, "pbTestConnection");
    auto* result = Control<QLabel>(dialog, "lblTestResult");
    // Messages are counted first, so a box shown by the test would show as a change in the count.
    const size_t before = desktop.Messages.size();
    testButton->click();
    EXPECT_EQ(ShownText(testButton->text()), "Cancel the test");
    EXPECT_FALSE(busy->isHidden());
    for (const char* field : {"ledtEndpoint", "ledtAccessKeyId", "ledtSecretAccessKey", "ledtBucket"}) {
        EXPECT_FALSE(Edit(dialog, field)->isEnabled()) << field << ": the answer is for the values tested";
    }
    EXPECT_FALSE(Control<QPushButton>(dialog, "bbtOk")->isEnabled());
    // The answer arrives from another thread, so events turn until the result label has text.
    EXPECT_TRUE(test::TurnEventsUntil([&] { return !result->text().isEmpty(); }));
    EXPECT_EQ(ShownText(testButton->text()), "Connection test");
    EXPECT_TRUE(busy->isHidden());
    EXPECT_TRUE(testButton->isEnabled());
    EXPECT_TRUE(Edit(dialog, "ledtEndpoint")->isEnabled());
    EXPECT_EQ(desktop.Messages.size(), before) << "no box: the answer is in the dialog";
    const bool found = result->text().startsWith("Connection successful.");
    // The kind is read from the text: "Connection successful." at the start is a success, and
    // anything else counts as an error.
    return {found ? TMessageKind::mkInformation : TMessageKind::mkError, result->text()};
}

TEST_F(ConfigDialogTest, ConnectionTestReportsSuccessTheServersRefusalAndTheFormsItTried) {
    const TStorageConfig s3 = test::TestS3Config();
    const std::string port = std::to_string(test::TestS3Port());
    TfrmConfig dialog;
    // The access key typed with spaces still connects, so the test trims the fields as OK does.
    Fill(&dialog, QString::fromStdString(s3.S3Endpoint), " S3RVER ", "S3RVER", QString::fromStdString(s3.S3Bucket));
    // With automatic addressing, the virtual-hosted form, with the bucket in the host name, is
    // tried first and succeeds here.
    const std::string virtualUrl = "http://" + s3.S3Bucket + ".s3.localhost:" + port + "/";
    auto message = RunConnectionTest(&dialog, FDesktop);
    EXPECT_EQ(message.Kind, TMessageKind::mkInformation);
    EXPECT_EQ(message.Text.toStdString(),
              "Connection successful.\nAddressing: virtual-hosted, " + virtualUrl + test::S3rverCheckText());

    Fill(&dialog, QString::fromStdString(s3.S3Endpoint), "S3RVER", "S3RVER", "no-such-bucket");
    // A missing bucket fails both forms: each attempt is listed with its URL and the server's
    // answer, virtual-hosted first, then path-style.
    message = RunConnectionTest(&dialog, FDesktop);
    EXPECT_EQ(message.Kind, TMessageKind::mkError);
    EXPECT_EQ(message.Text.toStdString(),
              "Connection failed: HTTP 404: Not Found. The bucket no-such-bucket does not exist at this endpoint: "
              "check its name, or the addressing in the settings (NoSuchBucket).\nTried virtual-hosted, "
              "http://no-such-bucket.s3.localhost:" +
                  port + "/: HTTP 404: Not Found (NoSuchBucket)\nTried path-style, http://s3.localhost:" + port +
                  "/no-such-bucket/: HTTP 404: Not Found (NoSuchBucket)");

    // The same server typed as an IP address is reached in the path form.
    const std::string byAddress = "http://127.0.0.1:" + port;
    // An IP address cannot carry the bucket in its host name, so only the path form is tried.
    Fill(&dialog, QString::fromStdString(byAddress), "S3RVER", "S3RVER", QString::fromStdString(s3.S3Bucket));
    message = RunConnectionTest(&dialog, FDesktop);
    EXPECT_EQ(message.Kind, TMessageKind::mkInformation);
    EXPECT_EQ(message.Text.toStdString(), "Connection successful.\nAddressing: path-style, " + byAddress + "/" +
                                              s3.S3Bucket + "/ (the endpoint is an IP address)" +
                                              test::S3rverCheckText());

    // A form chosen in the settings is the one form tried, and the result's.
    Fill(&dialog, QString::fromStdString(s3.S3Endpoint), "S3RVER", "S3RVER", QString::fromStdString(s3.S3Bucket));
    auto* addressing = Control<QComboBox>(&dialog, "cbAddressing");
    ASSERT_EQ(addressing->count(), 3);
    EXPECT_EQ(addressing->currentText(), "Automatic");
    // Index 2 is the path-style entry of the three; the test then tries only that form, and
    // ResultConfig keeps the choice.
    addressing->setCurrentIndex(2);
    EXPECT_EQ(addressing->currentText(), "Path-style (endpoint/bucket)");
    const std::string pathUrl = "http://s3.localhost:" + port + "/" + s3.S3Bucket + "/";
    message = RunConnectionTest(&dialog, FDesktop);
    EXPECT_EQ(message.Text.toStdString(),
              "Connection successful.\nAddressing: path-style, " + pathUrl + test::S3rverCheckText());
    EXPECT_EQ(dialog.ResultConfig().S3Addressing, TS3Addressing::saPathStyle);
    EXPECT_TRUE(FDesktop.Messages.empty());
}

// A server that takes the connection and never answers: the window goes on
// turning its events, its test can be cancelled at once, and so can the
// dialog itself.
TEST_F(ConfigDialogTest, ATestOfAServerThatNeverAnswersKeepsTheWindowLiveAndItsCancelEndsItAtOnce) {
    const TStorageConfig s3 = test::TestS3Config();
    // Every GET, whatever its key, is held for 20 seconds, so no answer comes within this test.
    test::AddServerFault(R"({"method":"GET","key":"","action":"hold","ms":20000,"times":-1})");
    TfrmConfig dialog;
    Fill(&dialog, QString::fromStdString(s3.S3Endpoint), "S3RVER", "S3RVER", QString::fromStdString(s3.S3Bucket));
    auto* testButton = Control<QPushButton>(&dialog, "bbtTestConnection");
    auto* busy = Control<QProgressBar>(&dialog, "pbTestConnection");
    int ticks = 0;
    QTimer ticker;
    // The ticker counts the events turned on the window's thread while the test waits.
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(20);

    testButton->click();
    EXPECT_TRUE(FDesktop.Messages.empty()) << "the click came back before any answer";
    EXPECT_EQ(ShownText(testButton->text()), "Cancel the test");
    EXPECT_TRUE(testButton->isEnabled());
    EXPECT_FALSE(busy->isHidden());
    test::SpinEvents(1000);
    // Ticks of 20 ms over one second give about 50; requiring 10 allows for a slow machine yet
    // fails if the thread was blocked.
    EXPECT_GE(ticks, 10) << "the window's events went on while the test waited";
    EXPECT_TRUE(FDesktop.Messages.empty());

    // The same button now cancels the test: its text and the busy bar go back at once.
    testButton->click(); // now "Cancel the test"
    EXPECT_EQ(ShownText(testButton->text()), "Connection test");
    EXPECT_TRUE(busy->isHidden());
    test::SpinEvents(1500);
    EXPECT_TRUE(FDesktop.Messages.empty()) << "a cancelled test says nothing";
    // The request itself was dropped, not left to run.
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(5000));

    // The dialog's own Cancel, while a test runs, closes it at once.
    TStorageConfig config = s3;
    bool testWasRunning = false;
    // Cancel is clicked while the test's busy bar shows; the dialog closes with false and the
    // record unchanged.
    test::TModalDriver driver([&testWasRunning](QWidget* window) {
        Control<QPushButton>(window, "bbtTestConnection")->click();
        testWasRunning = !Control<QProgressBar>(window, "pbTestConnection")->isHidden();
        Control<QPushButton>(window, "bbtCancel")->click();
    });
    EXPECT_FALSE(ShowStorageConfigDialog(config));
    EXPECT_TRUE(driver.Seen());
    EXPECT_TRUE(testWasRunning);
    EXPECT_EQ(config, s3);
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(5000));
    test::SpinEvents(100);
    EXPECT_TRUE(FDesktop.Messages.empty());
    test::ClearServerFaults();
}

TEST_F(ConfigDialogTest, FrenchButtonSwitchesTheLanguageAtOnceAndCancelKeepsIt) {
    TStorageConfig config;
    test::TModalDriver driver([](QWidget* window) {
        auto* english = Control<QToolButton>(window, "sbENG");
        auto* french = Control<QToolButton>(window, "sbFRA");
        EXPECT_TRUE(english->isChecked());
        EXPECT_EQ(ShownText(english->text()), "English");
        EXPECT_EQ(ShownText(french->text()), "Français");

        // The click switches the language for the process at once, without OK, and the two buttons
        // act as a pair.
        french->click();
        EXPECT_EQ(CurrentLanguage(), TLanguage::lgFrench);
        EXPECT_TRUE(french->isChecked());
        EXPECT_FALSE(english->isChecked());
        // In French, the English button reads "Anglais" and the French one "French"; the labels,
        // buttons, addressing entries and placeholder all follow.
        EXPECT_EQ(ShownText(english->text()), "Anglais");
        EXPECT_EQ(ShownText(french->text()), "French");
        EXPECT_EQ(Control<QGroupBox>(window, "gbLangue")->title(), "Langue");
        EXPECT_EQ(ShownText(Edit(window, "ledtAccessKeyId")->EditLabel()->text()), "Clé d'acces");
        EXPECT_EQ(ShownText(Control<QPushButton>(window, "bbtCancel")->text()), "Annuler");
        EXPECT_EQ(ShownText(Control<QPushButton>(window, "bbtTestConnection")->text()), "Test de la connexion");
        EXPECT_EQ(ShownText(Control<QLabel>(window, "lblAddressing")->text()), "Adressage");
        EXPECT_EQ(Control<QComboBox>(window, "cbAddressing")->itemText(0), "Automatique");
        EXPECT_EQ(Control<QComboBox>(window, "cbAddressing")->itemText(2), "Par chemin (endpoint/bucket)");
        EXPECT_EQ(ShownText(Edit(window, "ledtPassphrase")->EditLabel()->text()), "Phrase de passe de chiffrement");
        EXPECT_EQ(ShownText(Control<QCheckBox>(window, "cbShowPassphrase")->text()), "Afficher");
        EXPECT_EQ(Edit(window, "ledtPassphrase")->placeholderText(), "Aucune : les envois ne sont pas scellés");
        EXPECT_EQ(window->windowTitle(), "Configuration");
        Control<QPushButton>(window, "bbtCancel")->click();
    });
    EXPECT_FALSE(ShowStorageConfigDialog(config));
    EXPECT_TRUE(driver.Seen());
    // Cancel does not undo the language.
    EXPECT_EQ(CurrentLanguage(), TLanguage::lgFrench);

    // Opened again, the dialog is French with the French button down.
    TfrmConfig again;
    again.LoadFrom(config);
    // A new dialog opens in the current language with its button down.
    EXPECT_TRUE(Control<QToolButton>(&again, "sbFRA")->isChecked());
    EXPECT_EQ(ShownText(Control<QPushButton>(&again, "bbtHelp")->text()), "Aide");
    Control<QToolButton>(&again, "sbENG")->click();
    EXPECT_EQ(CurrentLanguage(), TLanguage::lgEnglish);
    EXPECT_EQ(ShownText(Control<QPushButton>(&again, "bbtHelp")->text()), "Help");
    EXPECT_EQ(ShownText(Edit(&again, "ledtSecretAccessKey")->EditLabel()->text()), "Secret access key");
}

// A passphrase is typed twice; a new one too easy to guess is refused with
// words on why, and its strength is shown as it is typed. Nothing reaches
// the bucket until both hold.
// Qt's own dialogs (the file chooser, its buttons) speak the language chosen
// in the settings, as Kestrow's windows do.
TEST_F(ConfigDialogTest, QtsOwnDialogsFollowTheLanguageChosen) {
    TfrmConfig dialog;
    dialog.LoadFrom(TStorageConfig());
    const QString english = QStringLiteral("Look in:");
    // The language button also loads Qt's translations, so strings in the QFileDialog and
    // QPlatformTheme contexts change with it, and change back on English.
    Control<QToolButton>(&dialog, "sbFRA")->click();
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), QString::fromUtf8("Voir dans :"));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Annuler"));
    Control<QToolButton>(&dialog, "sbENG")->click();
    EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Look in:"), english);
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
}

TEST_F(ConfigDialogTest, APassphraseIsTypedTwiceAndANewOneMustBeStrongEnough) {
    test::EmptyTestBucket();
    const TStorageConfig s3 = test::TestS3Config();
    TfrmConfig dialog;
    dialog.LoadFrom(s3);
    auto* strength = Control<QLabel>(&dialog, "lblPassphraseStrength");
    EXPECT_TRUE(strength->text().isEmpty());
    // The strength label fills as the passphrase is typed.
    Edit(&dialog, "ledtPassphrase")->setText("hunter2hunter2");
    EXPECT_TRUE(strength->text().startsWith("Strength: very weak (")) << strength->text().toStdString();
    Edit(&dialog, "ledtPassphraseConfirm")->setText("hunter2hunter3");
    // Differing fields are refused at once, with no trip to the bucket: the message is already
    // there after the click.
    Control<QPushButton>(&dialog, "bbtOk")->click();
    ASSERT_EQ(FDesktop.Messages.size(), 1u);
    EXPECT_EQ(FDesktop.Messages[0].Text, "The two passphrases typed differ: type the same one in both fields.");
    EXPECT_NE(dialog.result(), QDialog::Accepted);

    Edit(&dialog, "ledtPassphraseConfirm")->setText("hunter2hunter2");
    Control<QPushButton>(&dialog, "bbtOk")->click();
    // A weak passphrase is refused after an event turn, and the bucket still has no key file.
    EXPECT_TRUE(test::TurnEventsUntil([&] { return FDesktop.Messages.size() == 2; }));
    EXPECT_TRUE(FDesktop.Messages[1].Text.contains("too easy to guess")) << FDesktop.Messages[1].Text.toStdString();
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    std::string text;
    EXPECT_FALSE(StorageGetText(s3, KeyFileObjectKey, text)) << "nothing written for a weak passphrase";

    Edit(&dialog, "ledtPassphrase")->setText("sealed bundles between two computers");
    EXPECT_TRUE(strength->text().startsWith("Strength: strong (")) << strength->text().toStdString();
    Edit(&dialog, "ledtPassphraseConfirm")->setText("sealed bundles between two computers");
    Control<QPushButton>(&dialog, "bbtOk")->click();
    EXPECT_TRUE(test::TurnEventsUntil([&] { return dialog.result() == QDialog::Accepted; }));
    // The passphrase is accepted with no new message: the count stays at two.
    EXPECT_EQ(FDesktop.Messages.size(), 2u);
    EXPECT_EQ(dialog.ResultConfig().SealingKeyId.size(), 16u);
}

TEST_F(ConfigDialogTest, GenerateFillsBothFieldsWithAStrongPassphraseShown) {
    TfrmConfig dialog;
    dialog.LoadFrom(TStorageConfig());
    Control<QPushButton>(&dialog, "bbtGeneratePassphrase")->click();
    const QString generated = Edit(&dialog, "ledtPassphrase")->text();
    // The field holds 24 characters; Generate also ticks Show, so both copies can be read and
    // written down.
    EXPECT_EQ(generated.size(), 24);
    EXPECT_EQ(Edit(&dialog, "ledtPassphraseConfirm")->text(), generated);
    EXPECT_TRUE(Control<QCheckBox>(&dialog, "cbShowPassphrase")->isChecked());
    EXPECT_EQ(Edit(&dialog, "ledtPassphrase")->displayText(), generated);
    // The label reads 100 bits: 20 characters of 32 symbols give 20 × 5.
    const QString strength = Control<QLabel>(&dialog, "lblPassphraseStrength")->text();
    // What the generator gives by construction (20 characters of 32), not an estimate of one draw.
    EXPECT_TRUE(strength.startsWith("Strength: excellent (100 bits) ")) << strength.toStdString();
    EXPECT_TRUE(strength.contains("write it down")) << strength.toStdString();
    Control<QPushButton>(&dialog, "bbtGeneratePassphrase")->click();
    // Each click draws a new passphrase.
    EXPECT_NE(Edit(&dialog, "ledtPassphrase")->text(), generated);
}

// The change wraps the same bucket key under the new passphrase and closes
// the settings as OK does; the other computer, still on the old key file, is
// told at its next use.
TEST_F(ConfigDialogTest, ChangePassphraseRewrapsTheBucketKeyAndTellsTheOtherComputer) {
    test::EmptyTestBucket();
    TStorageConfig config = test::TestS3Config();
    // The passphrase is set directly, as a first computer would set it, and its key is put into
    // the record.
    const TPassphraseResult set = SetUpPassphrase(config, "correct horse battery staple");
    ASSERT_EQ(set.Outcome, TPassphraseOutcome::poCreated) << set.ErrorText;
    UseSealingKey(config, set.SealingKey, set.KeyFileId);
    // A copy kept with the old key file reference stands for the other computer.
    const TStorageConfig otherComputer = config;

    TfrmConfig dialog;
    dialog.LoadFrom(config);
    auto* change = Control<QPushButton>(&dialog, "bbtChangePassphrase");
    ASSERT_TRUE(change->isEnabled());
    test::TModalDriver driver([](QWidget* window) {
        EXPECT_EQ(window->objectName(), "frmChangePassphrase");
        Edit(window, "ledtOldPassphrase")->setText("correct horse battery staple");
        Edit(window, "ledtNewPassphrase")->setText("northwind archive lantern mosaic");
        Edit(window, "ledtNewPassphraseConfirm")->setText("northwind archive lantern mosaic");
        EXPECT_TRUE(Control<QLabel>(window, "lblNewPassphraseStrength")->text().startsWith("Strength: strong"));
        Control<QPushButton>(window, "bbtOk")->click();
    });
    // The click opens the change dialog modally; the driver fills in the old and new passphrases
    // and presses its OK.
    change->click();
    EXPECT_TRUE(driver.Seen());
    // Two key derivations of 256 MiB: on a busy machine, more than one wait's worth.
    const auto accepted = [&] { return dialog.result() == QDialog::Accepted; };
    EXPECT_TRUE(test::TurnEventsUntil(accepted) || test::TurnEventsUntil(accepted) || test::TurnEventsUntil(accepted));
    ASSERT_EQ(FDesktop.Messages.size(), 1u);
    EXPECT_EQ(FDesktop.Messages[0].Kind, TMessageKind::mkInformation);
    EXPECT_EQ(FDesktop.Messages[0].Text, "The passphrase is changed. Type the new one on the other computer too: "
                                         "until then, it sends and receives nothing.");
    const TStorageConfig changed = dialog.ResultConfig();
    // The same bucket key is wrapped anew, so only the key file reference changes.
    EXPECT_EQ(changed.SealingKey, config.SealingKey) << "the same bucket key";
    EXPECT_NE(changed.SealingKeyFile, config.SealingKeyFile);

    std::string text;
    ASSERT_TRUE(StorageGetText(config, KeyFileObjectKey, text));
    TKeyFile file;
    ASSERT_TRUE(ParseKeyFile(text, file));
    TSecret opened;
    // The key file in the bucket now opens with the new passphrase only.
    EXPECT_TRUE(OpenKeyFile(file, "northwind archive lantern mosaic", opened));
    EXPECT_FALSE(OpenKeyFile(file, "correct horse battery staple", opened));
    std::string told;
    EXPECT_EQ(CheckKeyFile(changed, told), TKeyFileState::ksCurrent) << told;
    // The changed record reads as current; the copy with the old reference reads as changed, with
    // words telling the user so.
    EXPECT_EQ(CheckKeyFile(otherComputer, told), TKeyFileState::ksChanged);
    EXPECT_NE(told.find("changed on the other computer"), std::string::npos) << told;
}

TEST(TrimmedField, RemovesWhiteSpaceAndControlCharactersAtBothEndsOnly) {
    // Space, tab, CR, LF and control characters such as 0x01, 0x7f and 0x1f are cut from both
    // ends; the inner space stays.
    EXPECT_EQ(TrimmedField(" \t\r\n\x01 a b \x7f\x1f "), "a b");
    // No-break and em spaces count as white space too.
    EXPECT_EQ(TrimmedField(QString::fromUtf8("\u00a0clé\u2003")), QString::fromUtf8("clé"));
    EXPECT_EQ(TrimmedField("   "), "");
    EXPECT_EQ(TrimmedField("x"), "x");
}

} // namespace
} // namespace kestrow
