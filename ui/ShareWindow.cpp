#include "ui/ShareWindow.h"

#include "common/UtcTime.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "storage/Addressing.h"
#include "ui/Desktop.h"
#include "ui/FormTranslation.h"
#include "ui/Mnemonics.h"
#include "ui/QrCode.h"

#include <QComboBox>
#include <QDateTime>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

namespace kestrow {

namespace {

// Wide enough for a phone's camera held at arm's length before a screen.
constexpr int QrSide = 300;
// Beside the code, the words keep lines a reader can follow.
constexpr int WordsWidth = 340;

QString Translated(const char* key) {
    return QString::fromStdString(TranslateKey(key));
}

QString Filled(const char* key, std::initializer_list<std::string> values) {
    return QString::fromStdString(FillText(TranslateKey(key), values));
}

// Cancels the upload once the window is going.
class TCancelFlag : public THttpObserver {
public:
    explicit TCancelFlag(std::shared_ptr<std::atomic<bool>> cancelled) : FCancelled(std::move(cancelled)) {}
    bool Cancelled() override { return FCancelled->load(); }

private:
    std::shared_ptr<std::atomic<bool>> FCancelled;
};

// What is shared: the first name, and how many more go with it in the zip.
std::string SharedName(const std::vector<std::string>& paths) {
    std::string name = QFileInfo(QString::fromStdString(paths.front())).fileName().toStdString();
    if (paths.size() > 1) {
        name += " (+" + std::to_string(paths.size() - 1) + ")";
    }
    return name;
}

// A window that grew stays whole on its screen: centred where it was, and
// moved in from an edge it would pass.
void KeepOnScreen(QWidget* window, const QPoint& centre) {
    const QScreen* screen = window->screen();
    if (!screen) {
        return;
    }
    const QRect area = screen->availableGeometry();
    QRect frame = window->frameGeometry();
    frame.moveCenter(centre);
    frame.moveLeft(std::clamp(frame.left(), area.left(), std::max(area.left(), area.right() - frame.width() + 1)));
    frame.moveTop(std::clamp(frame.top(), area.top(), std::max(area.top(), area.bottom() - frame.height() + 1)));
    window->move(frame.topLeft());
}

std::string LocalText(TUtcTime time) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString("yyyy-MM-dd HH:mm").toStdString();
}

} // namespace

TfrmShare::TfrmShare(const TStorageConfig& config, std::vector<std::string> paths, QWidget* parent)
    : QDialog(parent), FConfig(config), FPaths(std::move(paths)) {
    setObjectName("frmShare");
    setWindowTitle(Translated("frmShare.Caption"));
    lblPlain = new QLabel(this);
    lblPlain->setObjectName("lblPlain");
    lblLifetime = new QLabel(this);
    lblLifetime->setObjectName("lblLifetime");
    cbxLifetime = new QComboBox(this);
    cbxLifetime->setObjectName("cbxLifetime");
    lblState = new QLabel(this);
    lblState->setObjectName("lblState");
    edtLink = new QLineEdit(this);
    edtLink->setObjectName("edtLink");
    imgQrCode = new QLabel(this);
    imgQrCode->setObjectName("imgQrCode");
    bbtShare = new QPushButton(QIcon(":/icons/web.svg"), QString(), this);
    bbtShare->setObjectName("bbtShare");
    bbtCopy = new QPushButton(this);
    bbtCopy->setObjectName("bbtCopy");
    bbtClose = new QPushButton(QIcon(":/icons/close.svg"), QString(), this);
    bbtClose->setObjectName("bbtClose");
    TranslateForm(this, objectName());
    // Their texts are the share's own, set as it goes.
    lblState->clear();
    imgQrCode->clear();

    // What a link gives away, before anything leaves: names from the user's
    // disk and the bucket's host are shown as written, never as markup.
    lblPlain->setTextFormat(Qt::PlainText);
    lblPlain->setWordWrap(true);
    lblPlain->setMinimumWidth(WordsWidth);
    // With sealing on, the link is sealed: its words say what that protects and what not.
    const QString kind =
        FConfig.SealingKeyId.empty() ? Translated("MsgPartageNonScelle") : QString::fromStdString(SealedShareText());
    lblPlain->setText(kind + "\n\n" + Filled("MsgPartageHoteVisible", {ShareLinkHost(S3BucketUrl(FConfig))}));
    lblLifetime->setBuddy(cbxLifetime);
    cbxLifetime->addItem(Translated("MsgDuree1h"), 3600);
    cbxLifetime->addItem(Translated("MsgDuree1d"), 24 * 3600);
    cbxLifetime->addItem(Translated("MsgDuree7d"), 7 * 24 * 3600);
    cbxLifetime->setCurrentIndex(1);
    lblState->setTextFormat(Qt::PlainText);
    lblState->setWordWrap(true);
    edtLink->setReadOnly(true);
    edtLink->setAccessibleName(Translated("frmShare.Caption"));
    imgQrCode->setAlignment(Qt::AlignCenter);
    connect(bbtShare, &QPushButton::clicked, this, &TfrmShare::bbtShareClick);
    connect(bbtCopy, &QPushButton::clicked, this, &TfrmShare::bbtCopyClick);
    connect(bbtClose, &QPushButton::clicked, this, &QDialog::reject);

    auto* lifetime = new QHBoxLayout;
    lifetime->addWidget(lblLifetime);
    lifetime->addWidget(cbxLifetime, 1);
    auto* link = new QHBoxLayout;
    link->addWidget(edtLink, 1);
    link->addWidget(bbtCopy);
    // The words and the link on the left, the code beside them: a code for
    // a long link stays whole on a small screen.
    auto* words = new QVBoxLayout;
    words->addWidget(lblPlain);
    words->addLayout(lifetime);
    words->addWidget(lblState);
    words->addLayout(link);
    words->addStretch(1);
    auto* body = new QHBoxLayout;
    body->addLayout(words, 1);
    body->addWidget(imgQrCode);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(bbtShare);
    buttons->addWidget(bbtClose);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(body, 1);
    layout->addLayout(buttons);
    for (QWidget* later : std::initializer_list<QWidget*>{edtLink, bbtCopy, imgQrCode}) {
        later->setVisible(false);
    }
    // What "Share" will share, named before anything leaves.
    lblState->setText(Filled("MsgPartageQuoi", {SharedName(FPaths)}));
    AssignMnemonics(this);
    bbtShare->setDefault(true);
    bbtShare->setFocus();
}

TfrmShare::~TfrmShare() {
    FCancelled->store(true);
    if (FUpload.joinable()) {
        FUpload.join();
    }
}

void TfrmShare::bbtShareClick() {
    if (FUpload.joinable()) {
        return;
    }
    TShareRequest request;
    request.Paths = FPaths;
    request.Lifetime = std::chrono::seconds(cbxLifetime->currentData().toInt());
    request.Sealed = !FConfig.SealingKeyId.empty();
    bbtShare->setEnabled(false);
    cbxLifetime->setEnabled(false);
    lblState->setText(Filled("MsgPartageEnCours", {SharedName(FPaths)}));
    lblState->setVisible(true);
    FUpload = std::thread([config = FConfig, request, cancelled = FCancelled, window = QPointer<TfrmShare>(this)] {
        TCancelFlag observer(cancelled);
        TShareRequest withObserver = request;
        withObserver.Observer = &observer;
        TShare share;
        std::string error;
        const bool shared = ShareFiles(config, withObserver, share, error);
        if (cancelled->load()) {
            return; // the window is going: it waits for this thread, and must not be called
        }
        QMetaObject::invokeMethod(window, [window, shared, share, error] {
            if (!window) {
                return;
            }
            if (shared) {
                window->ShowShare(share);
            } else {
                window->ShowFailure(Translated("MsgPartageEchoue") +
                                    (error.empty() ? QString() : ": " + QString::fromStdString(error)));
            }
        });
    });
}

void TfrmShare::ShowShare(const TShare& share) {
    FUrl = QString::fromStdString(share.Url);
    lblState->setText(Filled("MsgPartageJusqua", {share.Name, LocalText(share.ExpiresAt)}));
    lblState->setVisible(true);
    edtLink->setText(FUrl);
    edtLink->setCursorPosition(0);
    ShowQrCode(imgQrCode, FUrl, QrSide);
    for (QWidget* shown : std::initializer_list<QWidget*>{edtLink, bbtCopy, imgQrCode}) {
        shown->setVisible(true);
    }
    lblLifetime->setVisible(false);
    cbxLifetime->setVisible(false);
    bbtShare->setVisible(false);
    bbtCopy->setDefault(true);
    bbtCopy->setFocus();
    const QPoint centre = frameGeometry().center();
    adjustSize();
    if (isVisible()) {
        KeepOnScreen(this, centre);
    }
}

void TfrmShare::ShowFailure(const QString& text) {
    lblState->setText(text);
    lblState->setVisible(true);
    bbtShare->setEnabled(true);
    cbxLifetime->setEnabled(true);
}

void TfrmShare::bbtCopyClick() {
    if (!FUrl.isEmpty()) {
        Desktop().CopyText(FUrl);
    }
}

void ShowShareWindow(const TStorageConfig& config, std::vector<std::string> paths, QWidget* parent) {
    TfrmShare window(config, std::move(paths), parent);
    window.exec();
}

} // namespace kestrow
