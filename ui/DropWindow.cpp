/*
 * Runs the window that opens a drop, shows its link, QR code and end time, and stops it. OpenDrop
 * and StopDrop run on a single worker thread, one at a time. Their results return to the GUI
 * thread through invokeMethod, guarded by the shared FGoing flag, which the destructor sets before
 * joining, and by a QPointer to the window. The window moves between states by showing and hiding
 * widgets: the choices, the open drop, and the stopped drop. ShowFailure makes the controls usable
 * again. On construction, a drop still open with the same sealing key is shown at once instead of
 * the choices.
 */
#include "ui/DropWindow.h"

#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "storage/BucketRecord.h"
#include "ui/Desktop.h"
#include "ui/FormTranslation.h"
#include "ui/Mnemonics.h"
#include "ui/QrCode.h"

#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrow {

namespace {

// Wide enough for a phone's camera held at arm's length before a screen.
constexpr int QrSide = 300;
constexpr int WordsWidth = 360;

QString Translated(const char* key) {
    return QString::fromStdString(TranslateKey(key));
}

// The result is in local time: "HH:mm" when the time falls today, with the date in front on any
// other day.
std::string ClockText(TUtcTime time) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
    const bool today = local.date() == QDate::currentDate();
    return local.toString(today ? "HH:mm" : "yyyy-MM-dd HH:mm").toStdString();
}

// The minimum width keeps wrapped words readable beside the QR code.
QLabel* WordsLabel(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setMinimumWidth(WordsWidth);
    return label;
}

} // namespace

TfrmDrop::TfrmDrop(const TStorageConfig& config, std::string computerName, QWidget* parent)
    : QDialog(parent), FConfig(config), FComputerName(std::move(computerName)) {
    setObjectName("frmDrop");
    lblIntro = WordsLabel(this, "lblIntro");
    lblLifetime = new QLabel(this);
    lblLifetime->setObjectName("lblLifetime");
    cbxLifetime = new QComboBox(this);
    cbxLifetime->setObjectName("cbxLifetime");
    lblMax = new QLabel(this);
    lblMax->setObjectName("lblMax");
    cbxMax = new QComboBox(this);
    cbxMax->setObjectName("cbxMax");
    lblSafety = WordsLabel(this, "lblSafety");
    lblSealed = WordsLabel(this, "lblSealed");
    lblState = WordsLabel(this, "lblState");
    edtLink = new QLineEdit(this);
    edtLink->setObjectName("edtLink");
    imgQrCode = new QLabel(this);
    imgQrCode->setObjectName("imgQrCode");
    bbtOpen = new QPushButton(QIcon(":/icons/web.svg"), QString(), this);
    bbtOpen->setObjectName("bbtOpen");
    bbtCopy = new QPushButton(this);
    bbtCopy->setObjectName("bbtCopy");
    bbtStop = new QPushButton(this);
    bbtStop->setObjectName("bbtStop");
    bbtClose = new QPushButton(QIcon(":/icons/close.svg"), QString(), this);
    bbtClose->setObjectName("bbtClose");
    // The texts come from the table by object names under "frmDrop", so every name must be set
    // before this call. The setText calls that follow overwrite the captions it gave those
    // widgets.
    TranslateForm(this, objectName());
    setWindowTitle(Translated("frmDrop.Caption"));
    lblIntro->setText(Translated("MsgDepotIntro"));
    lblLifetime->setBuddy(cbxLifetime);
    // Item data is the lifetime in seconds; index 1, the 3600-second choice, is the default.
    cbxLifetime->addItem(Translated("MsgDepot10Minutes"), 600);
    cbxLifetime->addItem(Translated("MsgDepot1Heure"), 3600);
    cbxLifetime->addItem(Translated("MsgDepot1Jour"), 24 * 3600);
    cbxLifetime->setCurrentIndex(1);
    lblMax->setBuddy(cbxMax);
    // The limits are stored as qulonglong item data, so 5000000000, which is past 32 bits, is kept
    // whole. Index 1, 1000000000 bytes, is the default.
    for (const uint64_t bytes : {uint64_t(100000000), uint64_t(1000000000), uint64_t(5000000000)}) {
        cbxMax->addItem(QString::fromStdString(FormatByteSize(static_cast<int64_t>(bytes))),
                        QVariant::fromValue<qulonglong>(bytes));
    }
    cbxMax->setCurrentIndex(1);
    // Sealing's words before anything opens: what it hides, and what not.
    lblSealed->setText(Translated("MsgDepotScelle"));
    // Shown only when the config has a sealing key id; ShowDrop later decides by the drop's own
    // Sealed flag.
    lblSealed->setVisible(!FConfig.SealingKeyId.empty());
    edtLink->setReadOnly(true);
    edtLink->setAccessibleName(Translated("frmDrop.Caption"));
    imgQrCode->setAlignment(Qt::AlignCenter);
    connect(bbtOpen, &QPushButton::clicked, this, &TfrmDrop::bbtOpenClick);
    connect(bbtCopy, &QPushButton::clicked, this, &TfrmDrop::bbtCopyClick);
    connect(bbtStop, &QPushButton::clicked, this, &TfrmDrop::bbtStopClick);
    connect(bbtClose, &QPushButton::clicked, this, &QDialog::reject);

    auto* choices = new QHBoxLayout;
    choices->addWidget(lblLifetime);
    choices->addWidget(cbxLifetime, 1);
    choices->addWidget(lblMax);
    choices->addWidget(cbxMax, 1);
    auto* link = new QHBoxLayout;
    link->addWidget(edtLink, 1);
    link->addWidget(bbtCopy);
    auto* words = new QVBoxLayout;
    words->addWidget(lblIntro);
    words->addLayout(choices);
    words->addWidget(lblSafety);
    words->addWidget(lblSealed);
    words->addWidget(lblState);
    words->addLayout(link);
    words->addStretch(1);
    auto* body = new QHBoxLayout;
    body->addLayout(words, 1);
    body->addWidget(imgQrCode);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(bbtOpen);
    buttons->addWidget(bbtStop);
    buttons->addWidget(bbtClose);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(body, 1);
    layout->addLayout(buttons);
    // These widgets stay hidden until a drop is shown.
    for (QWidget* later : std::initializer_list<QWidget*>{lblSafety, lblState, edtLink, bbtCopy, imgQrCode, bbtStop}) {
        later->setVisible(false);
    }
    AssignMnemonics(this);
    bbtOpen->setDefault(true);
    bbtOpen->setFocus();
    // A drop of this computer still open is shown again; a provider that does
    // not serve the page is said so, and nothing is offered.
    for (const TDrop& drop : LoadDrops()) {
        // The first drop in LoadDrops order that is not stopped, not expired and has the current
        // sealing key id is the one shown.
        if (!drop.Stopped && drop.ExpiresAt > UtcNow() && drop.SealingKeyId == FConfig.SealingKeyId) {
            TDrop shown = drop;
            // The link is rebuilt from the current config rather than taken from the saved drop.
            shown.Url = DropLink(FConfig, drop);
            ShowDrop(shown);
            // Returning here skips the provider check below, since a drop is already open.
            return;
        }
    }
    // Only an explicit fdNo withdraws the offer; any other finding leaves Open available.
    if (BucketRecordOf(FConfig).DropPages == TFinding::fdNo) {
        // ShowFailure re-enables the controls, so the disabling lines must come after it.
        ShowFailure(QString::fromStdString(FillText(TranslateKey("MsgDepotNonOffert"), {"-"})));
        bbtOpen->setVisible(false);
        cbxLifetime->setEnabled(false);
        cbxMax->setEnabled(false);
    }
}

TfrmDrop::~TfrmDrop() {
    // The flag is set first, so a worker that finishes during the join skips calling back into the
    // window.
    FGoing->store(true);
    if (FWork.joinable()) {
        FWork.join();
    }
}

void TfrmDrop::RunInBackground(std::function<void()> work) {
    // Joining the earlier worker keeps at most one thread alive; the join blocks the GUI until
    // that worker ends.
    if (FWork.joinable()) {
        FWork.join();
    }
    FWork = std::thread(std::move(work));
}

void TfrmDrop::bbtOpenClick() {
    TDropRequest request;
    request.Lifetime = std::chrono::seconds(cbxLifetime->currentData().toInt());
    request.MaxBytes = cbxMax->currentData().value<qulonglong>();
    request.ComputerName = FComputerName;
    bbtOpen->setEnabled(false);
    cbxLifetime->setEnabled(false);
    cbxMax->setEnabled(false);
    lblState->setText(Translated("MsgDepotOuverture"));
    lblState->setVisible(true);
    // The lambda captures copies of the config and request, plus the shared flag, so the worker
    // reads no member of the window.
    RunInBackground([config = FConfig, request, going = FGoing, window = QPointer<TfrmDrop>(this)] {
        TDrop drop;
        std::string error;
        const bool opened = OpenDrop(config, request, drop, error);
        if (going->load()) {
            return; // the window is going: it waits for this thread, and must not be called
        }
        // The functor runs on the window's thread; the null check inside covers a window destroyed
        // in the meantime.
        QMetaObject::invokeMethod(window, [window, opened, drop, error] {
            if (!window) {
                return;
            }
            if (opened) {
                window->ShowDrop(drop);
            } else {
                // The error follows a colon only when there is one.
                window->ShowFailure(Translated("MsgDepotEchoue") +
                                    (error.empty() ? QString() : ": " + QString::fromStdString(error)));
            }
        });
    });
}

void TfrmDrop::ShowDrop(const TDrop& drop) {
    // FDrop keeps the id that Stop needs; FUrl is what Copy copies.
    FDrop = drop;
    FUrl = QString::fromStdString(drop.Url);
    lblIntro->setVisible(false);
    lblSafety->setText(QString::fromStdString(DropSafetyText(drop, ClockText(drop.ExpiresAt))));
    lblSealed->setVisible(drop.Sealed);
    lblState->setText(
        QString::fromStdString(FillText(TranslateKey("MsgDepotOuvertJusqua"), {ClockText(drop.ExpiresAt)})));
    edtLink->setText(FUrl);
    // Moving the cursor to 0 shows the start of the link in the field.
    edtLink->setCursorPosition(0);
    ShowQrCode(imgQrCode, FUrl, QrSide);
    for (QWidget* shown : std::initializer_list<QWidget*>{lblSafety, lblState, edtLink, bbtCopy, imgQrCode, bbtStop}) {
        shown->setVisible(true);
    }
    for (QWidget* hidden : std::initializer_list<QWidget*>{lblLifetime, cbxLifetime, lblMax, cbxMax, bbtOpen}) {
        hidden->setVisible(false);
    }
    bbtStop->setEnabled(true);
    bbtCopy->setDefault(true);
    bbtCopy->setFocus();
    // The window shrinks or grows to the widgets now visible.
    adjustSize();
}

void TfrmDrop::bbtStopClick() {
    // Before any drop is shown there is no id, and Stop does nothing.
    if (FDrop.Id.empty()) {
        return;
    }
    bbtStop->setEnabled(false);
    // The id is copied, so the worker does not depend on FDrop changing later.
    RunInBackground([config = FConfig, id = FDrop.Id, going = FGoing, window = QPointer<TfrmDrop>(this)] {
        std::string error;
        const bool stopped = StopDrop(config, id, error);
        if (going->load()) {
            return;
        }
        QMetaObject::invokeMethod(window, [window, stopped, error] {
            if (!window) {
                return;
            }
            if (stopped) {
                window->ShowStopped();
            } else {
                window->ShowFailure(QString::fromStdString(error));
            }
        });
    });
}

void TfrmDrop::ShowStopped() {
    lblState->setText(Translated("MsgDepotArreteFenetre"));
    for (QWidget* hidden : std::initializer_list<QWidget*>{edtLink, bbtCopy, imgQrCode, bbtStop, lblSafety}) {
        hidden->setVisible(false);
    }
    // Once FUrl is cleared, Copy does nothing.
    FUrl.clear();
    bbtClose->setDefault(true);
    bbtClose->setFocus();
    adjustSize();
}

// Enabling also applies to hidden controls. After a failed stop, Stop can be pressed again.
void TfrmDrop::ShowFailure(const QString& text) {
    lblState->setText(text);
    lblState->setVisible(true);
    bbtOpen->setEnabled(true);
    cbxLifetime->setEnabled(true);
    cbxMax->setEnabled(true);
    bbtStop->setEnabled(true);
}

void TfrmDrop::bbtCopyClick() {
    if (!FUrl.isEmpty()) {
        Desktop().CopyText(FUrl);
    }
}

void ShowDropWindow(const TStorageConfig& config, const std::string& computerName, QWidget* parent) {
    TfrmDrop window(config, computerName, parent);
    // Blocks until the window closes; its destructor then waits for any worker still running.
    window.exec();
}

} // namespace kestrow
