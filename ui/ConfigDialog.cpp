/*
 * Builds and runs the storage settings dialog: language, S3 endpoint, keys, bucket and addressing,
 * passphrase, usage statistics, this computer's fields and a connection test. After placing
 * everything at fixed coordinates, the constructor moves the fields onto one panel in a scroll
 * area above a fixed button row, and FitToScreen sizes the window to the screen. The connection
 * test and the save run on the global thread pool, each with a shared run object; their results
 * come back to the GUI thread as queued calls on qApp and are used only while that run is still
 * the dialog's current one. ShowSettingsCheck is the validity check shared by OK, the test and the
 * save.
 */
#include "ui/ConfigDialog.h"

#include "bundle/PeerSealing.h"
#include "common/Environment.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "pairing/DevicePairing.h"
#include "seal/PassphraseSetup.h"
#include "seal/SealingKey.h"
#include "services/InterfaceLanguage.h"
#include "services/Keyring.h"
#include "services/ReceiveFolder.h"
#include "services/ShellKnownPath.h"
#include "services/UsageEvent.h"
#include "storage/Addressing.h"
#include "storage/BucketCheck.h"
#include "storage/SettingsCheck.h"
#include "ui/ChangePassphraseDialog.h"
#include "ui/ConfigDialogParts.h"
#include "ui/Desktop.h"
#include "ui/FormTranslation.h"
#include "ui/HelpWindow.h"
#include "ui/LabeledEdit.h"
#include "ui/Mnemonics.h"
#include "ui/PassphraseFields.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QThreadPool>
#include <QToolButton>
#include <QVBoxLayout>
#include <atomic>
#include <chrono>
#include <future>

namespace kestrow {

using namespace config_dialog;

namespace {

constexpr int ClientWidth = 550;
constexpr int ClientHeight = 441;
constexpr int IconSize = 24;
// A connection test gives up after this, whatever the server does.
constexpr std::chrono::seconds ConnectionTestTimeLimit{15};

// Icons are read as SVG from the :/icons resources and drawn at IconSize.
QPushButton* MakeButton(QWidget* parent, const char* name, const char* icon) {
    auto* button = new QPushButton(parent);
    button->setObjectName(name);
    button->setIcon(QIcon(QString(":/icons/%1.svg").arg(icon)));
    button->setIconSize(QSize(IconSize, IconSize));
    // Enter on a button that has the focus presses that button; in a field
    // it presses OK, the default button.
    button->setAutoDefault(true);
    return button;
}

QToolButton* MakeLanguageButton(QWidget* parent, const char* name, const char* icon, int tag, int left) {
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    // The tag picks the language in sbLANGClick: 1 English, 2 French.
    button->setProperty("Tag", tag);
    button->setIcon(QIcon(QString(":/icons/%1.svg").arg(icon)));
    button->setIconSize(QSize(IconSize, IconSize));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setCheckable(true);
    button->setGeometry(left, 32, 101, 33);
    return button;
}

} // namespace

// Widgets are first placed on the dialog itself at fixed coordinates and later moved onto a
// scrolling panel by PutFieldsInScrollArea; the last fixed size before that move decides the
// panel's height.
TfrmConfig::TfrmConfig(QWidget* parent) : QDialog(parent) {
    setObjectName("frmConfig");
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // Laid out at fixed places on the fields' panel, which scrolls.
    setFixedSize(ClientWidth, ClientHeight);

    // Created in tab order.
    gbLangue = new QGroupBox(this);
    gbLangue->setObjectName("gbLangue");
    gbLangue->setGeometry(105, 16, 340, 81);
    sbENG = MakeLanguageButton(gbLangue, "sbENG", "english-language", 1, 32);
    sbFRA = MakeLanguageButton(gbLangue, "sbFRA", "french-language", 2, 207);
    // The exclusive group keeps exactly one language button checked.
    FLanguageGroup = new QButtonGroup(this);
    FLanguageGroup->setExclusive(true);
    FLanguageGroup->addButton(sbENG);
    FLanguageGroup->addButton(sbFRA);
    sbENG->setChecked(true);
    connect(sbENG, &QToolButton::clicked, this, [this] { sbLANGClick(sbENG); });
    connect(sbFRA, &QToolButton::clicked, this, [this] { sbLANGClick(sbFRA); });

    ledtEndpoint = MakeEdit(this, "ledtEndpoint", 128);
    ledtAccessKeyId = MakeEdit(this, "ledtAccessKeyId", 184);
    ledtSecretAccessKey = MakeEdit(this, "ledtSecretAccessKey", 240);
    MaskWithStars(ledtSecretAccessKey);
    ledtBucket = MakeEdit(this, "ledtBucket", 296);
    // The addressing beside the bucket, whose field is narrower for it.
    ledtBucket->setFixedWidth(300);
    // Items carry the TS3Addressing values as data; LoadFrom and ResultConfig go by that data,
    // while Translate sets the texts by index.
    cbAddressing = new QComboBox(this);
    cbAddressing->setObjectName("cbAddressing");
    cbAddressing->addItem(QString(), static_cast<int>(TS3Addressing::saAuto));
    cbAddressing->addItem(QString(), static_cast<int>(TS3Addressing::saVirtualHosted));
    cbAddressing->addItem(QString(), static_cast<int>(TS3Addressing::saPathStyle));
    cbAddressing->setGeometry(331, 296, 200, ledtBucket->sizeHint().height());
    lblAddressing = new QLabel(this);
    lblAddressing->setObjectName("lblAddressing");
    lblAddressing->setBuddy(cbAddressing);
    lblAddressing->setGeometry(331, 296 - lblAddressing->fontMetrics().height() - 3, 200,
                               lblAddressing->fontMetrics().height());
    // Any edit of the four S3 fields rechecks the settings and the OK button.
    for (TLabeledEdit* edit : {ledtEndpoint, ledtAccessKeyId, ledtSecretAccessKey, ledtBucket}) {
        connect(edit, &QLineEdit::textChanged, this, &TfrmConfig::OnChangeTracking);
    }

    // The passphrase, beneath the bucket it is checked against, then the usage event.
    const int usageTop = CreatePassphraseFields(352) + 10;
    cbUsageEvent = new QCheckBox(this);
    cbUsageEvent->setObjectName("cbUsageEvent");
    cbUsageEvent->setGeometry(18, usageTop, 513, cbUsageEvent->sizeHint().height());

    // The this-computer fields start 14 pixels below the usage box; the returned value is where
    // the test button goes.
    const int testTop = AddThisComputerFields(cbUsageEvent->geometry().bottom() + 1 + 14);
    bbtTestConnection = MakeButton(this, "bbtTestConnection", "cloud-storage-with-run-mark");
    bbtTestConnection->setGeometry(137, testTop, 276, 33);
    connect(bbtTestConnection, &QPushButton::clicked, this, &TfrmConfig::bbtTestConnectionClick);
    // The test's answer beneath its button, in the dialog itself: four lines.
    lblTestResult = new QLabel(this);
    lblTestResult->setObjectName("lblTestResult");
    lblTestResult->setWordWrap(true);
    lblTestResult->setTextFormat(Qt::PlainText);
    lblTestResult->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Four lines at the font's line spacing, plus 4 pixels.
    const int resultHeight = lblTestResult->fontMetrics().lineSpacing() * 4 + 4;
    lblTestResult->setGeometry(18, testTop + 38, 513, resultHeight);
    // The client grows past 441 when the result, an 8-pixel gap and the 41-pixel button row would
    // not fit: testTop 520 with a 68-pixel result gives 520 + 38 + 68 + 8 + 41 = 675.
    const int clientHeight = std::max(ClientHeight, testTop + 38 + resultHeight + 8 + 41);
    setFixedSize(ClientWidth, clientHeight);
    pbTestConnection = new QProgressBar(this);
    pbTestConnection->setObjectName("pbTestConnection");
    pbTestConnection->setRange(0, 0); // busy, with no end in sight
    pbTestConnection->setTextVisible(false);
    // Sits at the top of the result label's place while a test runs; ShowTestRunning empties the
    // result then.
    pbTestConnection->setGeometry(137, testTop + 38, 276, 10);
    pbTestConnection->hide();

    Panel1 = new QWidget(this);
    Panel1->setObjectName("Panel1");
    // The button row is the bottom 41 pixels; PutFieldsInScrollArea leaves it outside the
    // scrolling panel.
    Panel1->setGeometry(0, clientHeight - 41, ClientWidth, 41);
    auto* bottom = new QHBoxLayout(Panel1);
    bottom->setContentsMargins(4, 4, 4, 4);
    bottom->setSpacing(0);
    bbtHelp = MakeButton(Panel1, "bbtHelp", "help");
    connect(bbtHelp, &QPushButton::clicked, this, &TfrmConfig::bbtHelpClick);
    bbtOk = MakeButton(Panel1, "bbtOk", "ok");
    bbtOk->setDefault(true);
    // Disabled until OnChangeTracking finds the four S3 fields filled and the settings check
    // passing.
    bbtOk->setEnabled(false);
    connect(bbtOk, &QPushButton::clicked, this, &TfrmConfig::bbtOkClick);
    Panel3 = new QWidget(Panel1);
    Panel3->setObjectName("Panel3");
    // A 32-pixel spacer between OK and Cancel; the stretch pushes both to the right, leaving Help
    // alone on the left.
    Panel3->setFixedWidth(32);
    bbtCancel = MakeButton(Panel1, "bbtCancel", "cancel");
    connect(bbtCancel, &QPushButton::clicked, this, &QDialog::reject);
    for (QPushButton* button : {bbtHelp, bbtOk, bbtCancel}) {
        button->setFixedSize(101, 33);
    }
    bottom->addWidget(bbtHelp);
    bottom->addStretch(1);
    bottom->addWidget(bbtOk);
    bottom->addWidget(Panel3);
    bottom->addWidget(bbtCancel);
    // Before the tab order: a widget given another parent leaves the focus chain.
    PutFieldsInScrollArea();

    // setTabOrder links pairs into one chain: language, S3 fields, passphrase, usage, test, then
    // the bottom buttons.
    setTabOrder(sbFRA, ledtEndpoint);
    setTabOrder(ledtEndpoint, ledtAccessKeyId);
    setTabOrder(ledtAccessKeyId, ledtSecretAccessKey);
    setTabOrder(ledtSecretAccessKey, ledtBucket);
    setTabOrder(ledtBucket, cbAddressing);
    setTabOrder(cbAddressing, ledtPassphrase);
    setTabOrder(ledtPassphrase, cbShowPassphrase);
    setTabOrder(cbShowPassphrase, bbtRemovePassphrase);
    setTabOrder(bbtRemovePassphrase, ledtPassphraseConfirm);
    setTabOrder(ledtPassphraseConfirm, bbtGeneratePassphrase);
    setTabOrder(bbtGeneratePassphrase, bbtChangePassphrase);
    setTabOrder(bbtChangePassphrase, cbUsageEvent);
    setTabOrder(cbUsageEvent, bbtTestConnection);
    setTabOrder(bbtTestConnection, bbtHelp);
    setTabOrder(bbtHelp, bbtOk);
    setTabOrder(bbtOk, bbtCancel);
    // The this-computer fields get their place in the tab order after the main chain is set.
    OrderThisComputerTabs();
    // Filled from an empty configuration so those fields have contents before LoadFrom gives the
    // real ones.
    LoadThisComputer(TStorageConfig());
    // The language buttons come first in the tab order, but typing starts in
    // the first field.
    ledtEndpoint->setFocus();
    // F1, as in the main window.
    auto* help = new QAction(this);
    help->setObjectName("actHelp");
    help->setShortcut(QKeySequence(Qt::Key_F1));
    help->setShortcutContext(Qt::WindowShortcut);
    connect(help, &QAction::triggered, this, &TfrmConfig::bbtHelpClick);
    // Added to the dialog so the shortcut works in any of its widgets.
    addAction(help);

    FormCreate();
}

// Only the running test is told to stop; the worker still holds its run, and its queued answer
// reaches the dialog only while run->Dialog still holds it.
TfrmConfig::~TfrmConfig() {
    if (FConnectionTest) {
        FConnectionTest->Stop = true;
    }
}

void TfrmConfig::FormCreate() {
    Translate();
}

// Run again after each language change; it refreshes every language-dependent text, including a
// running test's cancel caption and the passphrase strength.
void TfrmConfig::Translate() {
    setWindowTitle(Translated("frmConfig.Caption"));
    TranslateForm(this, objectName());
    // Must stay in the order of the combo's items: automatic, virtual-hosted, path-style.
    const char* const addressingKeys[] = {"MsgAdressageAuto", "MsgAdressageHoteVirtuel", "MsgAdressageParChemin"};
    for (int i = 0; i < cbAddressing->count(); ++i) {
        cbAddressing->setItemText(i, Translated(addressingKeys[i]));
    }
    if (FConnectionTest) {
        bbtTestConnection->setText(Translated("MsgTestAnnuler"));
    }
    ShowPassphraseState();
    TranslateThisComputer();
    // The strength is judged against words drawn from the current field values.
    ShowStrength(ledtPassphrase, lblPassphraseStrength, PassphraseUserWords(ResultConfig()));
    AssignMnemonics(this);
}

// The sealing key values go into members, not fields, so ResultConfig hands them back unchanged;
// the passphrase fields always start empty, and OnChangeTracking at the end sets OK for what was
// loaded.
void TfrmConfig::LoadFrom(const TStorageConfig& config) {
    (CurrentLanguage() == TLanguage::lgEnglish ? sbENG : sbFRA)->setChecked(true);
    ledtEndpoint->setText(QString::fromStdString(config.S3Endpoint));
    ledtAccessKeyId->setText(QString::fromStdString(config.S3AccessKey));
    ledtSecretAccessKey->setText(
        QString::fromUtf8(config.S3SecretKey.data(), static_cast<qsizetype>(config.S3SecretKey.size())));
    ledtBucket->setText(QString::fromStdString(config.S3Bucket));
    // findData gives -1 for a value not in the list, and max turns that into index 0, the
    // automatic addressing.
    cbAddressing->setCurrentIndex(std::max(0, cbAddressing->findData(static_cast<int>(config.S3Addressing))));
    FSealingKeyId = config.SealingKeyId;
    FSealingKey = config.SealingKey;
    FSealingKeyFile = config.SealingKeyFile;
    FPassphraseRemoved = false;
    ledtPassphrase->clear();
    ledtPassphraseConfirm->clear();
    ShowPassphraseState();
    // DO_NOT_TRACK wins over the box, which then says so by being off.
    cbUsageEvent->setChecked(UsageEventSetting() && !DoNotTrackAsked());
    // When DO_NOT_TRACK is asked the box is off and cannot be changed.
    cbUsageEvent->setEnabled(!DoNotTrackAsked());
    LoadThisComputer(config);
    TranslateThisComputer();
    OnChangeTracking();
}

bool TfrmConfig::UsageEventChecked() const {
    return cbUsageEvent->isChecked();
}

// Built afresh from the fields on each call, with text fields trimmed; OnChangeTracking calls it
// directly and through ShowSettingsCheck, so it runs twice on every keystroke.
TStorageConfig TfrmConfig::ResultConfig() const {
    TStorageConfig result;
    result.S3Endpoint = TrimmedField(ledtEndpoint->text()).toStdString();
    result.S3AccessKey = TrimmedField(ledtAccessKeyId->text()).toStdString();
    {
        // Straight into guarded memory; the ordinary copy is wiped.
        QByteArray secret = TrimmedField(ledtSecretAccessKey->text()).toUtf8();
        result.S3SecretKey = TSecret(std::string_view(secret.constData(), static_cast<size_t>(secret.size())));
        secret.fill('\0');
    }
    result.S3Bucket = TrimmedField(ledtBucket->text()).toStdString();
    result.S3Addressing = static_cast<TS3Addressing>(cbAddressing->currentData().toInt());
    result.SealingKeyId = FSealingKeyId;
    result.SealingKey = FSealingKey;
    ThisComputerInto(result);
    // Set after ThisComputerInto, so the result carries the dialog's own key file value whatever
    // that call writes.
    result.SealingKeyFile = FSealingKeyFile;
    return result;
}

// A passphrase check already running makes the click do nothing; two empty fields save at once;
// two equal fields hand that passphrase and the settings as typed to StartPassphraseCheck.
void TfrmConfig::bbtOkClick() {
    if (FPassphraseCheck) {
        return;
    }
    if (ledtPassphrase->text().isEmpty() && ledtPassphraseConfirm->text().isEmpty()) {
        SaveAndAccept();
        return;
    }
    if (ledtPassphrase->text() != ledtPassphraseConfirm->text()) {
        ledtPassphraseConfirm->setFocus();
        ledtPassphraseConfirm->selectAll();
        Desktop().ShowMessage(this, TMessageKind::mkError, Translated("MsgPhrasesDifferentes"));
        return;
    }
    auto run = std::make_shared<TPassphraseCheckRun>();
    run->Config = ResultConfig();
    run->Passphrase = SecretOfField(ledtPassphrase);
    StartPassphraseCheck(run);
}

// Every close passes through here, by accept as well as by reject.
void TfrmConfig::done(int result) {
    // Cancel while a passphrase is checked: its answer must not accept a
    // dialog that was closed.
    FPassphraseCheck.reset();
    QDialog::done(result);
}

// OK needs both the settings check and the four S3 fields non-empty after trimming; the check also
// marks a wrong field in red.
void TfrmConfig::OnChangeTracking() {
    const TStorageConfig candidate = ResultConfig();
    const bool checked = ShowSettingsCheck();
    bbtOk->setEnabled(checked && !candidate.S3Endpoint.empty() && !candidate.S3AccessKey.empty() &&
                      !candidate.S3SecretKey.empty() && !candidate.S3Bucket.empty());
}

// A tag other than 1 or 2 changes nothing and is not remembered.
void TfrmConfig::sbLANGClick(QToolButton* button) {
    switch (button->property("Tag").toInt()) {
    case 1:
        SetWindowsLanguage(TLanguage::lgEnglish);
        break;
    case 2:
        SetWindowsLanguage(TLanguage::lgFrench);
        break;
    default:
        return;
    }
    // Remembered for the next starts; a store that cannot be written only loses that.
    (void)RememberLanguage(CurrentLanguage());
    Translate();
}

// One button starts and cancels: while a test runs its caption is the cancel text and a click goes
// to CancelConnectionTest.
void TfrmConfig::bbtTestConnectionClick() {
    if (FConnectionTest) {
        CancelConnectionTest();
        return;
    }
    const TStorageConfig candidate = ResultConfig();
    if (candidate.S3Endpoint.empty() || candidate.S3AccessKey.empty() || candidate.S3SecretKey.empty() ||
        candidate.S3Bucket.empty()) {
        Desktop().ShowMessage(this, TMessageKind::mkPlain, Translated("MsgChampsManquantsS3"));
        return;
    }
    // What no request could use is not tried: the check beneath says why.
    if (!ShowSettingsCheck()) {
        ShowTestResult(false, lblSettingsCheck->text());
        return;
    }
    // The run holds its own copy of the settings, so nothing typed afterwards changes what is
    // tested.
    auto run = std::make_shared<TConnectionTestRun>();
    run->Config = candidate;
    run->Dialog = this;
    FConnectionTest = run;
    ShowTestRunning(true);
    // The lambda keeps the run alive by shared pointer for as long as the worker needs it, even
    // after the dialog is gone.
    QThreadPool::globalInstance()->start([run] {
        TProbeLimits limits;
        limits.Observer = run.get();
        limits.TimeLimit = ConnectionTestTimeLimit;
        // A test says what the server answers now, without waiting to try again.
        limits.Attempts = 1;
        run->Check = CheckBucket(run->Config, limits);
        // Queued on qApp rather than on the dialog, so the call has a live receiver even if the
        // dialog was destroyed; run->Dialog is checked before use.
        QMetaObject::invokeMethod(
            qApp,
            [run] {
                if (run->Dialog) {
                    run->Dialog->ConnectionTestEnded(run);
                }
            },
            Qt::QueuedConnection);
    });
}

// HoldFields disables the test button with the other fields, so it is enabled again right after:
// during a test it is the cancel button.
void TfrmConfig::ShowTestRunning(bool running) {
    bbtTestConnection->setText(Translated(running ? "MsgTestAnnuler" : "frmConfig.bbtTestConnection.Caption"));
    AssignMnemonics(this);
    // The answer is for the values tested: they stay as they are until it comes.
    HoldFields(running);
    bbtTestConnection->setEnabled(true);
    if (running) {
        ShowTestResult(true, QString());
    }
    pbTestConnection->setVisible(running);
    if (running) {
        setCursor(Qt::BusyCursor);
    } else {
        unsetCursor();
    }
}

// Only the dialog's pointer is dropped; the worker runs until it sees Stop or finishes, and its
// answer then fails the identity check in ConnectionTestEnded.
void TfrmConfig::CancelConnectionTest() {
    FConnectionTest->Stop = true;
    FConnectionTest.reset();
    ShowTestRunning(false);
}

// Comparing shared pointers tells the current run from a cancelled one, even when a newer test has
// started since.
void TfrmConfig::ConnectionTestEnded(const std::shared_ptr<TConnectionTestRun>& run) {
    if (run != FConnectionTest) {
        return; // cancelled: nobody waits for it any more
    }
    FConnectionTest.reset();
    ShowTestRunning(false);
    // In the dialog, beneath the button: the settings stay in view beside it.
    // A failure says which forms were tried and what each got: a server on
    // the local network is often typed as an IP address, or serves path-style alone.
    ShowTestResult(run->Check.Probe.Found, QString::fromStdString(BucketCheckText(run->Config, run->Check)));
}

void TfrmConfig::bbtHelpClick() {
    ShowHelpWindow(this);
}

// Adds, once, a welcome text and a link to the providers' help at the top of the fields' panel; it
// needs pnlFields to exist, since it shifts that panel's children.
void TfrmConfig::ShowWelcome() {
    if (lblWelcome) {
        return;
    }
    lblWelcome = new QLabel(pnlFields);
    lblWelcome->setObjectName("lblWelcome");
    lblWelcome->setWordWrap(true);
    bbtProviders = new QPushButton(pnlFields);
    bbtProviders->setObjectName("bbtProviders");
    bbtProviders->setFlat(true);
    bbtProviders->setCursor(Qt::PointingHandCursor);
    bbtProviders->setStyleSheet("QPushButton { color: palette(link); text-decoration: underline; border: none; "
                                "text-align: left; padding: 0; }");
    connect(bbtProviders, &QPushButton::clicked, this, &TfrmConfig::bbtProvidersClick);
    // Room for the line in either language, so that switching keeps it whole.
    constexpr int Left = 18;
    constexpr int Width = 513;
    int textHeight = 0;
    for (const TLanguage language : {TLanguage::lgEnglish, TLanguage::lgFrench}) {
        lblWelcome->setText(QString::fromStdString(TranslateKeyIn("frmConfig.lblWelcome.Caption", language)));
        textHeight = std::max(textHeight, lblWelcome->heightForWidth(Width));
    }
    const int linkHeight = bbtProviders->sizeHint().height();
    // Example: 12 above, a 40-pixel text, a 4-pixel gap and a 22-pixel link give room 78; every
    // other field moves down 78 and the panel grows by as much.
    const int room = 12 + textHeight + 4 + linkHeight;
    for (QWidget* child : pnlFields->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child != lblWelcome && child != bbtProviders && !child->isWindow()) {
            child->move(child->x(), child->y() + room);
        }
    }
    lblWelcome->setGeometry(Left, 12, Width, textHeight);
    bbtProviders->setGeometry(Left, 12 + textHeight + 4, Width, linkHeight);
    lblWelcome->show();
    bbtProviders->show();
    pnlFields->setFixedHeight(pnlFields->height() + room);
    // Refitted because the panel is taller now.
    FitToScreen();
    // Read first, then the language and the fields; typing still starts in the endpoint.
    setTabOrder(bbtProviders, sbENG);
    // Gives the new widgets their texts in the current language.
    Translate();
}

// Moves every direct child except the button row into pnlFields, keeping each widget's geometry,
// and puts that panel in a scroll area above the row; the panel's height is the dialog's height at
// this point minus the row's 41.
void TfrmConfig::PutFieldsInScrollArea() {
    pnlFields = new QWidget;
    pnlFields->setObjectName("pnlFields");
    pnlFields->setFixedSize(ClientWidth, height() - Panel1->height());
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child == Panel1 || child->isWindow()) {
            continue;
        }
        // A new parent hides a widget; what was hidden on purpose stays so.
        const bool hidden = child->isHidden() && child->testAttribute(Qt::WA_WState_ExplicitShowHide);
        const QRect place = child->geometry();
        child->setParent(pnlFields);
        child->setGeometry(place);
        child->setVisible(!hidden);
    }
    sbxFields = new QScrollArea(this);
    sbxFields->setObjectName("sbxFields");
    sbxFields->setFrameShape(QFrame::NoFrame);
    // Not resizable: the panel keeps its fixed size and the area scrolls over it instead of
    // squeezing it.
    sbxFields->setWidgetResizable(false);
    sbxFields->setWidget(pnlFields);
    Panel1->setFixedHeight(Panel1->height());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(sbxFields, 1);
    layout->addWidget(Panel1);
    // The user may resize within the limits FitToScreen sets.
    setSizeGripEnabled(true);
    FitToScreen();
}

// The whole height is used when the screen allows; otherwise the height is the screen's available
// height minus 48 and a scroll bar's width is added. Example: fields 700 plus the 41 row on a
// screen 600 high give height min(741, 552) = 552, less than 741, so the width becomes 550 plus
// the bar.
void TfrmConfig::FitToScreen() {
    // Room kept for the window's title bar, which the window manager adds.
    constexpr int TitleBarRoom = 48;
    const QRect available = screen()->availableGeometry();
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    const int whole = pnlFields->height() + Panel1->height();
    const int height = std::min(whole, available.height() - TitleBarRoom);
    const int width = std::min(ClientWidth + (height < whole ? bar : 0), available.width());
    // Never more than the fields need, and a few of them at least.
    setMinimumSize(std::min(ClientWidth / 2, width), std::min(Panel1->height() + 160, height));
    // The maximum is the whole content, with room for the scroll bar should it show.
    setMaximumSize(ClientWidth + bar, whole);
    resize(width, height);
}

void TfrmConfig::showEvent(QShowEvent* event) {
    // The screen the dialog opens on is known now.
    FitToScreen();
    QDialog::showEvent(event);
}

void TfrmConfig::bbtProvidersClick() {
    ShowHelpWindow(this, "providers");
}

// Checks in a fixed order and stops at the first failure: endpoint, bucket name, computer name
// (skipped when the name comes from a variable), receive folder. An empty endpoint or bucket
// passes here and is left to the emptiness tests of OK and the connection test. The failing field
// gets a red border, the others lose theirs, and lblSettingsCheck is shown only on failure.
bool TfrmConfig::ShowSettingsCheck() {
    const TStorageConfig candidate = ResultConfig();
    std::string reason;
    QWidget* wrong = nullptr;
    if (!candidate.S3Endpoint.empty() && !CheckEndpoint(candidate.S3Endpoint, reason)) {
        wrong = ledtEndpoint;
    } else if (!candidate.S3Bucket.empty() && !CheckBucketName(candidate.S3Bucket, reason)) {
        wrong = ledtBucket;
    } else if (!FNameFromVariable && candidate.ComputerName.empty()) {
        reason = TranslateKey("MsgNomOrdinateurVide");
        wrong = ledtComputerName;
    } else if (!CheckReceiveFolder(candidate.ReceiveFolder, reason)) {
        wrong = ledtReceiveFolder;
    }
    for (QWidget* field :
         std::initializer_list<QWidget*>{ledtEndpoint, ledtBucket, ledtComputerName, ledtReceiveFolder}) {
        field->setStyleSheet(field == wrong ? "QLineEdit { border: 2px solid #b00020; }" : QString());
    }
    lblSettingsCheck->setText(QString::fromStdString(reason));
    lblSettingsCheck->setVisible(wrong != nullptr);
    return wrong == nullptr;
}

// Refused while a save runs or when the settings check fails; with no saver set, OK just accepts.
void TfrmConfig::SaveAndAccept() {
    if (FSettingsSave || !ShowSettingsCheck()) {
        return;
    }
    if (!FSaver) {
        accept();
        return;
    }
    auto run = std::make_shared<TSettingsSaveRun>();
    run->Config = ResultConfig();
    run->Save = FSaver;
    run->Dialog = this;
    FSettingsSave = run;
    // The fields, OK and Cancel stay disabled, and reject refuses, until SettingsSaveEnded runs.
    HoldFields(true);
    bbtCancel->setEnabled(false);
    setCursor(Qt::BusyCursor);
    QThreadPool::globalInstance()->start([run] {
        try {
            // A keyring about to ask for a new keyring's password is
            // explained first, so that its question does not come unasked.
            if (const std::string note = KeyringCreationNote(ConfigFilePath()); !note.empty()) {
                // The worker waits until the queued call has run on the GUI thread; set_value runs
                // even when the dialog is gone, so the wait always ends, and that wait keeps told,
                // captured by reference, alive for the call.
                std::promise<void> told;
                QMetaObject::invokeMethod(
                    qApp,
                    [run, note, &told] {
                        if (run->Dialog) {
                            Desktop().ShowMessage(run->Dialog, TMessageKind::mkInformation,
                                                  QString::fromStdString(note));
                        }
                        told.set_value();
                    },
                    Qt::QueuedConnection);
                told.get_future().wait();
            }
            run->Notice = run->Save(run->Config);
        } catch (const std::exception& error) {
            // An exception with an empty message becomes "?", since SettingsSaveEnded treats only
            // a non-empty Error as a failure.
            run->Error = error.what();
            if (run->Error.empty()) {
                run->Error = "?";
            }
        }
        QMetaObject::invokeMethod(
            qApp,
            [run] {
                if (run->Dialog) {
                    run->Dialog->SettingsSaveEnded(run);
                }
            },
            Qt::QueuedConnection);
    });
}

// Stale runs are dropped by identity; otherwise the held state is undone, then an error keeps the
// dialog open, a notice is shown as a warning before accepting, and no notice accepts at once.
void TfrmConfig::SettingsSaveEnded(const std::shared_ptr<TSettingsSaveRun>& run) {
    if (run != FSettingsSave) {
        return;
    }
    FSettingsSave.reset();
    unsetCursor();
    bbtCancel->setEnabled(true);
    HoldFields(false);
    if (!run->Error.empty()) {
        // The dialog stays, with what was typed, and says why.
        Desktop().ShowMessage(this, TMessageKind::mkError, QString::fromStdString(run->Error));
        return;
    }
    if (!run->Notice.empty()) {
        Desktop().ShowMessage(this, TMessageKind::mkWarning, QString::fromStdString(run->Notice));
    }
    accept();
}

void TfrmConfig::reject() {
    // A save that runs decides: its answer closes the dialog or keeps it open.
    if (FSettingsSave) {
        return;
    }
    QDialog::reject();
}

// Releasing restores the fields, then the usage box and the remove-passphrase button follow their
// own rules (DO_NOT_TRACK, a sealing key id) and OK is recomputed; holding disables OK as well.
void TfrmConfig::HoldFields(bool held) {
    for (QWidget* field : std::initializer_list<QWidget*>{ledtEndpoint, ledtAccessKeyId, ledtSecretAccessKey,
                                                          ledtBucket, cbAddressing, ledtPassphrase, bbtRemovePassphrase,
                                                          cbUsageEvent, bbtTestConnection, gbLangue, gbThisComputer}) {
        field->setEnabled(!held);
    }
    if (held) {
        bbtOk->setEnabled(false);
        return;
    }
    cbUsageEvent->setEnabled(!DoNotTrackAsked());
    bbtRemovePassphrase->setEnabled(!FSealingKeyId.empty());
    OnChangeTracking();
}

void TfrmConfig::ShowTestResult(bool found, const QString& text) {
    // The text is kept in FTestResult as well as shown.
    FTestResult = text;
    lblTestResult->setText(text);
    lblTestResult->setStyleSheet(found ? "QLabel { color: #1b5e20; }" : "QLabel { color: #b00020; }");
}

// The save happens inside the dialog through the saver, before it accepts; config is replaced from
// the final fields only on acceptance and is left as it was on cancel.
bool ShowStorageConfigDialog(TStorageConfig& config, QWidget* parent, bool welcome) {
    TfrmConfig dialog(parent);
    if (welcome) {
        dialog.ShowWelcome();
    }
    dialog.SetSaver([](const TStorageConfig& result) {
        std::string notice;
        SaveStorageConfig(result, &notice);
        return notice;
    });
    dialog.LoadFrom(config);
    if (dialog.exec() != QDialog::Accepted) {
        return false;
    }
    config = dialog.ResultConfig();
    // The usage choice is stored only when DO_NOT_TRACK is not asked, and a failed store is
    // ignored.
    if (!DoNotTrackAsked()) {
        (void)SetUsageEventSetting(dialog.UsageEventChecked());
    }
    return true;
}

} // namespace kestrow
