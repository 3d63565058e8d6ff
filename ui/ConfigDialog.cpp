#include "ui/ConfigDialog.h"

#include "i18n/Translations.h"
#include "seal/PassphraseSetup.h"
#include "seal/SealingKey.h"
#include "services/UsageEvent.h"
#include "storage/Addressing.h"
#include "ui/ChangePassphraseDialog.h"
#include "ui/Desktop.h"
#include "ui/FormTranslation.h"
#include "ui/HelpWindow.h"
#include "ui/LabeledEdit.h"
#include "ui/Mnemonics.h"
#include "ui/PassphraseFields.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QThreadPool>
#include <QToolButton>
#include <atomic>
#include <chrono>

namespace kestrow {

namespace {

constexpr int ClientWidth = 550;
constexpr int ClientHeight = 441;
constexpr int IconSize = 24;
// A connection test gives up after this, whatever the server does.
constexpr std::chrono::seconds ConnectionTestTimeLimit{15};

QString Translated(const char* key) {
    return QString::fromStdString(TranslateKey(key));
}

bool IsTrimmed(QChar c) {
    return c.unicode() <= 0x20 || c.isSpace() || c.category() == QChar::Other_Control;
}

TLabeledEdit* MakeEdit(QWidget* parent, const char* name, int top) {
    auto* edit = new TLabeledEdit(parent);
    edit->setObjectName(name);
    edit->EditLabel()->setObjectName(QString(name) + "Label");
    edit->setGeometry(18, top, 513, edit->sizeHint().height());
    return edit;
}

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
    button->setProperty("Tag", tag);
    button->setIcon(QIcon(QString(":/icons/%1.svg").arg(icon)));
    button->setIconSize(QSize(IconSize, IconSize));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setCheckable(true);
    button->setGeometry(left, 32, 101, 33);
    return button;
}

} // namespace

// One connection test, on a thread of the pool. The dialog may walk away from
// it (Cancel, or closing): the request sees Stop within a second and ends,
// and its result then goes nowhere.
struct TConnectionTestRun : THttpObserver {
    TStorageConfig Config;
    std::atomic<bool> Stop{false};
    TAddressProbe Probe;
    QPointer<TfrmConfig> Dialog; // read on the windows' thread only

    bool Cancelled() override { return Stop.load(); }
};

// The check of a typed passphrase against the bucket, or a change of
// passphrase, on a thread of the pool: the key derivation takes about a
// second, and a server that does not answer up to the connection's
// time-outs. The passphrases are wiped there once used; a dialog that walked
// away meanwhile gets nothing.
struct TPassphraseCheckRun {
    TStorageConfig Config;
    TSecret Passphrase;    // the one typed, or the new one of a change
    TSecret OldPassphrase; // a change: the current one
    bool Change = false;
    TPassphraseResult Result;
    QPointer<TfrmConfig> Dialog; // read on the windows' thread only
};

QString TrimmedField(const QString& text) {
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && IsTrimmed(text[first])) {
        ++first;
    }
    while (last > first && IsTrimmed(text[last - 1])) {
        --last;
    }
    return text.mid(first, last - first);
}

TfrmConfig::TfrmConfig(QWidget* parent) : QDialog(parent) {
    setObjectName("frmConfig");
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(ClientWidth, ClientHeight);

    // Created in tab order.
    gbLangue = new QGroupBox(this);
    gbLangue->setObjectName("gbLangue");
    gbLangue->setGeometry(105, 16, 340, 81);
    sbENG = MakeLanguageButton(gbLangue, "sbENG", "english-language", 1, 32);
    sbFRA = MakeLanguageButton(gbLangue, "sbFRA", "french-language", 2, 207);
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
    for (TLabeledEdit* edit : {ledtEndpoint, ledtAccessKeyId, ledtSecretAccessKey, ledtBucket}) {
        connect(edit, &QLineEdit::textChanged, this, &TfrmConfig::OnChangeTracking);
    }

    // The passphrase, beneath the bucket it is checked against, then the usage event.
    const int usageTop = CreatePassphraseFields(352) + 10;
    cbUsageEvent = new QCheckBox(this);
    cbUsageEvent->setObjectName("cbUsageEvent");
    cbUsageEvent->setGeometry(18, usageTop, 513, cbUsageEvent->sizeHint().height());

    const int testTop = cbUsageEvent->geometry().bottom() + 1 + 14;
    bbtTestConnection = MakeButton(this, "bbtTestConnection", "cloud-storage-with-run-mark");
    bbtTestConnection->setGeometry(137, testTop, 276, 33);
    connect(bbtTestConnection, &QPushButton::clicked, this, &TfrmConfig::bbtTestConnectionClick);
    const int clientHeight = std::max(ClientHeight, testTop + 33 + 23 + 41);
    setFixedSize(ClientWidth, clientHeight);
    pbTestConnection = new QProgressBar(this);
    pbTestConnection->setObjectName("pbTestConnection");
    pbTestConnection->setRange(0, 0); // busy, with no end in sight
    pbTestConnection->setTextVisible(false);
    pbTestConnection->setGeometry(137, testTop + 38, 276, 10);
    pbTestConnection->hide();

    Panel1 = new QWidget(this);
    Panel1->setObjectName("Panel1");
    Panel1->setGeometry(0, clientHeight - 41, ClientWidth, 41);
    auto* bottom = new QHBoxLayout(Panel1);
    bottom->setContentsMargins(4, 4, 4, 4);
    bottom->setSpacing(0);
    bbtHelp = MakeButton(Panel1, "bbtHelp", "help");
    connect(bbtHelp, &QPushButton::clicked, this, &TfrmConfig::bbtHelpClick);
    bbtOk = MakeButton(Panel1, "bbtOk", "ok");
    bbtOk->setDefault(true);
    bbtOk->setEnabled(false);
    connect(bbtOk, &QPushButton::clicked, this, &TfrmConfig::bbtOkClick);
    Panel3 = new QWidget(Panel1);
    Panel3->setObjectName("Panel3");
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
    // The language buttons come first in the tab order, but typing starts in
    // the first field.
    ledtEndpoint->setFocus();

    FormCreate();
}

// The passphrase's fields, in their own group of the dialog: the passphrase
// with Show and Remove, its confirmation with Generate, its strength with
// the change of passphrase, and what it does in a few words. Returns the
// bottom of the group.
int TfrmConfig::CreatePassphraseFields(int top) {
    ledtPassphrase = MakeEdit(this, "ledtPassphrase", top);
    const int fieldHeight = ledtPassphrase->height();
    ledtPassphrase->setGeometry(18, top, 303, fieldHeight);
    MaskWithStars(ledtPassphrase);
    cbShowPassphrase = new QCheckBox(this);
    cbShowPassphrase->setObjectName("cbShowPassphrase");
    cbShowPassphrase->setGeometry(331, top, 90, fieldHeight);
    connect(cbShowPassphrase, &QCheckBox::toggled, this, &TfrmConfig::cbShowPassphraseClick);
    bbtRemovePassphrase = new QPushButton(this);
    bbtRemovePassphrase->setObjectName("bbtRemovePassphrase");
    bbtRemovePassphrase->setAutoDefault(true);
    bbtRemovePassphrase->setGeometry(426, top + (fieldHeight - 28) / 2, 105, 28);
    connect(bbtRemovePassphrase, &QPushButton::clicked, this, &TfrmConfig::bbtRemovePassphraseClick);

    const int confirmTop = top + 56;
    ledtPassphraseConfirm = MakeEdit(this, "ledtPassphraseConfirm", confirmTop);
    ledtPassphraseConfirm->setGeometry(18, confirmTop, 303, fieldHeight);
    MaskWithStars(ledtPassphraseConfirm);
    // Made before Generate, whose letters it would otherwise leave none of
    // for its own mnemonic.
    const int strengthTop = confirmTop + fieldHeight + 6;
    bbtChangePassphrase = new QPushButton(this);
    bbtChangePassphrase->setObjectName("bbtChangePassphrase");
    bbtChangePassphrase->setAutoDefault(true);
    bbtChangePassphrase->setGeometry(331, strengthTop, 200, 28);
    connect(bbtChangePassphrase, &QPushButton::clicked, this, &TfrmConfig::bbtChangePassphraseClick);
    bbtGeneratePassphrase = new QPushButton(this);
    bbtGeneratePassphrase->setObjectName("bbtGeneratePassphrase");
    bbtGeneratePassphrase->setAutoDefault(true);
    bbtGeneratePassphrase->setGeometry(331, confirmTop + (fieldHeight - 28) / 2, 200, 28);
    connect(bbtGeneratePassphrase, &QPushButton::clicked, this, &TfrmConfig::bbtGeneratePassphraseClick);
    lblPassphraseStrength = new QLabel(this);
    lblPassphraseStrength->setObjectName("lblPassphraseStrength");
    lblPassphraseStrength->setWordWrap(true);
    lblPassphraseStrength->setGeometry(18, strengthTop, 303, 2 * lblPassphraseStrength->fontMetrics().height() + 2);
    connect(ledtPassphrase, &QLineEdit::textChanged, this,
            [this] { ShowStrength(ledtPassphrase, lblPassphraseStrength, PassphraseUserWords(ResultConfig())); });

    lblPassphraseHelp = new QLabel(this);
    lblPassphraseHelp->setObjectName("lblPassphraseHelp");
    lblPassphraseHelp->setWordWrap(true);
    // Room for the explanation in either language, so that switching keeps it whole.
    int helpHeight = 0;
    for (const TLanguage language : {TLanguage::lgEnglish, TLanguage::lgFrench}) {
        lblPassphraseHelp->setText(
            QString::fromStdString(TranslateKeyIn("frmConfig.lblPassphraseHelp.Caption", language)));
        helpHeight = std::max(helpHeight, lblPassphraseHelp->heightForWidth(513));
    }
    const int helpTop =
        std::max(lblPassphraseStrength->geometry().bottom(), bbtChangePassphrase->geometry().bottom()) + 6;
    lblPassphraseHelp->setGeometry(18, helpTop, 513, helpHeight);
    return helpTop + helpHeight;
}

TfrmConfig::~TfrmConfig() {
    if (FConnectionTest) {
        FConnectionTest->Stop = true;
    }
}

void TfrmConfig::FormCreate() {
    Translate();
}

void TfrmConfig::Translate() {
    setWindowTitle(Translated("frmConfig.Caption"));
    TranslateForm(this, objectName());
    const char* const addressingKeys[] = {"MsgAdressageAuto", "MsgAdressageHoteVirtuel", "MsgAdressageParChemin"};
    for (int i = 0; i < cbAddressing->count(); ++i) {
        cbAddressing->setItemText(i, Translated(addressingKeys[i]));
    }
    if (FConnectionTest) {
        bbtTestConnection->setText(Translated("MsgTestAnnuler"));
    }
    ShowPassphraseState();
    ShowStrength(ledtPassphrase, lblPassphraseStrength, PassphraseUserWords(ResultConfig()));
    AssignMnemonics(this);
}

void TfrmConfig::ShowPassphraseState() {
    // Whether one is set, since the passphrase itself is never shown again.
    const char* state = !FSealingKeyId.empty() ? "MsgPhraseGardee"
                        : FPassphraseRemoved   ? "MsgPhraseRetiree"
                                               : "MsgPhraseAucune";
    ledtPassphrase->setPlaceholderText(Translated(state));
    bbtRemovePassphrase->setEnabled(!FSealingKeyId.empty());
    // A passphrase changes where one is set, and the change is of the bucket's.
    bbtChangePassphrase->setEnabled(!FSealingKeyId.empty() && !FSealingKey.empty());
}

void TfrmConfig::LoadFrom(const TStorageConfig& config) {
    (CurrentLanguage() == TLanguage::lgEnglish ? sbENG : sbFRA)->setChecked(true);
    ledtEndpoint->setText(QString::fromStdString(config.S3Endpoint));
    ledtAccessKeyId->setText(QString::fromStdString(config.S3AccessKey));
    ledtSecretAccessKey->setText(
        QString::fromUtf8(config.S3SecretKey.data(), static_cast<qsizetype>(config.S3SecretKey.size())));
    ledtBucket->setText(QString::fromStdString(config.S3Bucket));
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
    cbUsageEvent->setEnabled(!DoNotTrackAsked());
    OnChangeTracking();
}

bool TfrmConfig::UsageEventChecked() const {
    return cbUsageEvent->isChecked();
}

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
    result.SealingKeyFile = FSealingKeyFile;
    return result;
}

void TfrmConfig::bbtOkClick() {
    if (FPassphraseCheck) {
        return;
    }
    if (ledtPassphrase->text().isEmpty() && ledtPassphraseConfirm->text().isEmpty()) {
        accept();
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

void TfrmConfig::StartPassphraseCheck(const std::shared_ptr<TPassphraseCheckRun>& run) {
    run->Dialog = this;
    FPassphraseCheck = run;
    ShowPassphraseCheckRunning(true);
    QThreadPool::globalInstance()->start([run] {
        run->Result = run->Change ? ChangePassphrase(run->Config, run->OldPassphrase, run->Passphrase)
                                  : SetUpPassphrase(run->Config, run->Passphrase);
        run->Passphrase.clear();
        run->OldPassphrase.clear();
        QMetaObject::invokeMethod(
            qApp,
            [run] {
                if (run->Dialog) {
                    run->Dialog->PassphraseCheckEnded(run);
                }
            },
            Qt::QueuedConnection);
    });
}

void TfrmConfig::ShowPassphraseCheckRunning(bool running) {
    // What the check was made with stays as it is until it ends.
    for (QWidget* field :
         std::initializer_list<QWidget*>{ledtEndpoint, ledtAccessKeyId, ledtSecretAccessKey, ledtBucket, cbAddressing,
                                         ledtPassphrase, bbtRemovePassphrase, ledtPassphraseConfirm,
                                         bbtGeneratePassphrase, bbtChangePassphrase, bbtTestConnection}) {
        field->setEnabled(!running);
    }
    if (running) {
        bbtOk->setEnabled(false);
        setCursor(Qt::BusyCursor);
    } else {
        ShowPassphraseState();
        OnChangeTracking();
        unsetCursor();
    }
}

void TfrmConfig::PassphraseCheckEnded(const std::shared_ptr<TPassphraseCheckRun>& run) {
    if (run != FPassphraseCheck) {
        return; // the dialog was closed meanwhile
    }
    FPassphraseCheck.reset();
    ShowPassphraseCheckRunning(false);
    const TPassphraseResult& result = run->Result;
    if (!result.Succeeded()) {
        if (!run->Change) {
            ledtPassphrase->setFocus();
            ledtPassphrase->selectAll();
        }
        Desktop().ShowMessage(this, TMessageKind::mkError, QString::fromStdString(result.ErrorText));
        return;
    }
    TStorageConfig sealed;
    UseSealingKey(sealed, result.SealingKey, result.KeyFileId);
    FSealingKeyId = sealed.SealingKeyId;
    FSealingKey = std::move(sealed.SealingKey);
    FSealingKeyFile = sealed.SealingKeyFile;
    FPassphraseRemoved = false;
    ledtPassphrase->clear();
    ledtPassphraseConfirm->clear();
    if (run->Change) {
        Desktop().ShowMessage(this, TMessageKind::mkInformation, Translated("MsgPhraseChangee"));
    }
    accept();
}

void TfrmConfig::done(int result) {
    // Cancel while a passphrase is checked: its answer must not accept a
    // dialog that was closed.
    FPassphraseCheck.reset();
    QDialog::done(result);
}

void TfrmConfig::bbtRemovePassphraseClick() {
    FSealingKey.clear();
    FSealingKeyId.clear();
    FSealingKeyFile.clear();
    FPassphraseRemoved = true;
    ledtPassphrase->clear();
    ledtPassphraseConfirm->clear();
    ShowPassphraseState();
}

void TfrmConfig::cbShowPassphraseClick(bool shown) {
    for (QLineEdit* field : {static_cast<QLineEdit*>(ledtPassphrase), static_cast<QLineEdit*>(ledtPassphraseConfirm)}) {
        field->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    }
}

void TfrmConfig::bbtGeneratePassphraseClick() {
    PutGeneratedPassphrase(ledtPassphrase, ledtPassphraseConfirm, lblPassphraseStrength,
                           PassphraseUserWords(ResultConfig()));
    cbShowPassphrase->setChecked(true);
}

void TfrmConfig::bbtChangePassphraseClick() {
    if (FPassphraseCheck) {
        return;
    }
    const TStorageConfig candidate = ResultConfig();
    TfrmChangePassphrase change(this, PassphraseUserWords(candidate));
    if (change.exec() != QDialog::Accepted) {
        return;
    }
    auto run = std::make_shared<TPassphraseCheckRun>();
    run->Config = candidate;
    run->Change = true;
    run->OldPassphrase = change.OldPassphrase();
    run->Passphrase = change.NewPassphrase();
    StartPassphraseCheck(run);
}

void TfrmConfig::OnChangeTracking() {
    const TStorageConfig candidate = ResultConfig();
    bbtOk->setEnabled(!candidate.S3Endpoint.empty() && !candidate.S3AccessKey.empty() &&
                      !candidate.S3SecretKey.empty() && !candidate.S3Bucket.empty());
}

void TfrmConfig::sbLANGClick(QToolButton* button) {
    switch (button->property("Tag").toInt()) {
    case 1:
        SetCurrentLanguage(TLanguage::lgEnglish);
        break;
    case 2:
        SetCurrentLanguage(TLanguage::lgFrench);
        break;
    default:
        return;
    }
    Translate();
}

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
    auto run = std::make_shared<TConnectionTestRun>();
    run->Config = candidate;
    run->Dialog = this;
    FConnectionTest = run;
    ShowTestRunning(true);
    QThreadPool::globalInstance()->start([run] {
        TProbeLimits limits;
        limits.Observer = run.get();
        limits.TimeLimit = ConnectionTestTimeLimit;
        // A test says what the server answers now, without waiting to try again.
        limits.Attempts = 1;
        run->Probe = ProbeAddressing(run->Config, limits);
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

void TfrmConfig::ShowTestRunning(bool running) {
    bbtTestConnection->setText(Translated(running ? "MsgTestAnnuler" : "frmConfig.bbtTestConnection.Caption"));
    AssignMnemonics(this);
    pbTestConnection->setVisible(running);
    if (running) {
        setCursor(Qt::BusyCursor);
    } else {
        unsetCursor();
    }
}

void TfrmConfig::CancelConnectionTest() {
    FConnectionTest->Stop = true;
    FConnectionTest.reset();
    ShowTestRunning(false);
}

void TfrmConfig::ConnectionTestEnded(const std::shared_ptr<TConnectionTestRun>& run) {
    if (run != FConnectionTest) {
        return; // cancelled: nobody waits for it any more
    }
    FConnectionTest.reset();
    ShowTestRunning(false);
    // Which forms were tried and what each got: a server on the local network
    // is often typed as an IP address, or serves path-style alone.
    Desktop().ShowMessage(this, run->Probe.Found ? TMessageKind::mkInformation : TMessageKind::mkError,
                          QString::fromStdString(ConnectionTestText(run->Config, run->Probe)));
}

void TfrmConfig::bbtHelpClick() {
    ShowHelpWindow(this);
}

void TfrmConfig::ShowWelcome() {
    if (lblWelcome) {
        return;
    }
    lblWelcome = new QLabel(this);
    lblWelcome->setObjectName("lblWelcome");
    lblWelcome->setWordWrap(true);
    bbtProviders = new QPushButton(this);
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
    const int room = 12 + textHeight + 4 + linkHeight;
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child != lblWelcome && child != bbtProviders && !child->isWindow()) {
            child->move(child->x(), child->y() + room);
        }
    }
    lblWelcome->setGeometry(Left, 12, Width, textHeight);
    bbtProviders->setGeometry(Left, 12 + textHeight + 4, Width, linkHeight);
    setFixedSize(width(), height() + room);
    // Read first, then the language and the fields; typing still starts in the endpoint.
    setTabOrder(bbtProviders, sbENG);
    Translate();
}

void TfrmConfig::bbtProvidersClick() {
    ShowHelpWindow(this, "providers");
}

bool ShowStorageConfigDialog(TStorageConfig& config, QWidget* parent, bool welcome) {
    TfrmConfig dialog(parent);
    if (welcome) {
        dialog.ShowWelcome();
    }
    dialog.LoadFrom(config);
    if (dialog.exec() != QDialog::Accepted) {
        return false;
    }
    config = dialog.ResultConfig();
    if (!DoNotTrackAsked()) {
        (void)SetUsageEventSetting(dialog.UsageEventChecked());
    }
    return true;
}

} // namespace kestrow
