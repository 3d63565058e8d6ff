#include "ui/ConfigDialog.h"

#include "common/ScopeGuard.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "storage/S3Request.h"
#include "storage/StorageClient.h"
#include "ui/Desktop.h"
#include "ui/FormTranslation.h"
#include "ui/HelpWindow.h"
#include "ui/LabeledEdit.h"
#include "ui/Mnemonics.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QProxyStyle>
#include <QPushButton>
#include <QToolButton>

namespace kestrow {

namespace {

constexpr int ClientWidth = 550;
constexpr int ClientHeight = 441;
constexpr int IconSize = 24;

QString Translated(const char* key) {
    return QString::fromStdString(TranslateKey(key));
}

// Masks the secret with "*" whatever the desktop's own password character.
class TStarPasswordStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == QStyle::SH_LineEdit_PasswordCharacter) {
            return '*';
        }
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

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
    ledtSecretAccessKey->setEchoMode(QLineEdit::Password);
    auto* starStyle = new TStarPasswordStyle;
    starStyle->setParent(ledtSecretAccessKey);
    ledtSecretAccessKey->setStyle(starStyle);
    ledtBucket = MakeEdit(this, "ledtBucket", 296);
    for (TLabeledEdit* edit : {ledtEndpoint, ledtAccessKeyId, ledtSecretAccessKey, ledtBucket}) {
        connect(edit, &QLineEdit::textChanged, this, &TfrmConfig::OnChangeTracking);
    }

    bbtTestConnection = MakeButton(this, "bbtTestConnection", "cloud-storage-with-run-mark");
    bbtTestConnection->setGeometry(137, 344, 276, 33);
    connect(bbtTestConnection, &QPushButton::clicked, this, &TfrmConfig::bbtTestConnectionClick);

    Panel1 = new QWidget(this);
    Panel1->setObjectName("Panel1");
    Panel1->setGeometry(0, ClientHeight - 41, ClientWidth, 41);
    auto* bottom = new QHBoxLayout(Panel1);
    bottom->setContentsMargins(4, 4, 4, 4);
    bottom->setSpacing(0);
    bbtHelp = MakeButton(Panel1, "bbtHelp", "help");
    connect(bbtHelp, &QPushButton::clicked, this, &TfrmConfig::bbtHelpClick);
    bbtOk = MakeButton(Panel1, "bbtOk", "ok");
    bbtOk->setDefault(true);
    bbtOk->setEnabled(false);
    connect(bbtOk, &QPushButton::clicked, this, &QDialog::accept);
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
    setTabOrder(ledtBucket, bbtTestConnection);
    setTabOrder(bbtTestConnection, bbtHelp);
    setTabOrder(bbtHelp, bbtOk);
    setTabOrder(bbtOk, bbtCancel);
    // The language buttons come first in the tab order, but typing starts in
    // the first field.
    ledtEndpoint->setFocus();

    FormCreate();
}

void TfrmConfig::FormCreate() {
    Translate();
}

void TfrmConfig::Translate() {
    setWindowTitle(Translated("frmConfig.Caption"));
    TranslateForm(this, objectName());
    AssignMnemonics(this);
}

void TfrmConfig::LoadFrom(const TStorageConfig& config) {
    (CurrentLanguage() == TLanguage::lgEnglish ? sbENG : sbFRA)->setChecked(true);
    ledtEndpoint->setText(QString::fromStdString(config.S3Endpoint));
    ledtAccessKeyId->setText(QString::fromStdString(config.S3AccessKey));
    ledtSecretAccessKey->setText(QString::fromStdString(config.S3SecretKey));
    ledtBucket->setText(QString::fromStdString(config.S3Bucket));
    OnChangeTracking();
}

TStorageConfig TfrmConfig::ResultConfig() const {
    TStorageConfig result;
    result.S3Endpoint = TrimmedField(ledtEndpoint->text()).toStdString();
    result.S3AccessKey = TrimmedField(ledtAccessKeyId->text()).toStdString();
    result.S3SecretKey = TrimmedField(ledtSecretAccessKey->text()).toStdString();
    result.S3Bucket = TrimmedField(ledtBucket->text()).toStdString();
    return result;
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
    const TStorageConfig candidate = ResultConfig();
    if (candidate.S3Endpoint.empty() || candidate.S3AccessKey.empty() || candidate.S3SecretKey.empty() ||
        candidate.S3Bucket.empty()) {
        Desktop().ShowMessage(this, TMessageKind::mkPlain, Translated("MsgChampsManquantsS3"));
        return;
    }
    bbtTestConnection->setEnabled(false);
    TScopeGuard enableAgain([this] { bbtTestConnection->setEnabled(true); });
    std::string error;
    if (StorageListObjects(candidate, error)) {
        // Which form of address reached the bucket: a server on the local
        // network is often typed as an IP address, which takes the path form.
        Desktop().ShowMessage(this, TMessageKind::mkInformation,
                              Translated("MsgTestReussi") + "\n" + QString::fromStdString(S3AddressingText(candidate)));
    } else {
        Desktop().ShowMessage(this, TMessageKind::mkError,
                              Translated("MsgTestEchec") + " " + QString::fromStdString(error));
    }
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
    return true;
}

} // namespace kestrow
