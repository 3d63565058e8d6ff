#include "ui/InformationWindow.h"

#include "i18n/Translations.h"
#include "ui/FormTranslation.h"
#include "ui/Mnemonics.h"

#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace kestrow {

namespace {

constexpr int IconSide = 32;
constexpr int ListHeight = 160;
constexpr int MinimumWidth = 480;

} // namespace

TfrmInformation::TfrmInformation(const TInformation& information, QWidget* parent)
    : QDialog(parent), FInformation(information) {
    setObjectName("frmInformation");
    setWindowTitle(QApplication::applicationDisplayName());
    setMinimumWidth(MinimumWidth);

    auto* icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(IconSide, IconSide));
    icon->setAlignment(Qt::AlignTop);
    lblWaiting = new QLabel(this);
    lblWaiting->setObjectName("lblWaiting");
    lblRecent = new QLabel(this);
    lblRecent->setObjectName("lblRecent");
    lbxRecent = new QListWidget(this);
    lbxRecent->setObjectName("lbxRecent");
    bbtShowFiles = new QPushButton(this);
    bbtShowFiles->setObjectName("bbtShowFiles");
    bbtReceiveNow = new QPushButton(this);
    bbtReceiveNow->setObjectName("bbtReceiveNow");
    lblShares = new QLabel(this);
    lblShares->setObjectName("lblShares");
    lbxShares = new QListWidget(this);
    lbxShares->setObjectName("lbxShares");
    bbtStopSharing = new QPushButton(this);
    bbtStopSharing->setObjectName("bbtStopSharing");
    bbtDevices = new QPushButton(this);
    bbtDevices->setObjectName("bbtDevices");
    bbtOk = new QPushButton(this);
    bbtOk->setObjectName("bbtOk");
    TranslateForm(this, objectName());
    bbtDevices->setText(QString::fromStdString(TranslateKey("MsgAppareilsEnregistres")));
    bbtDevices->setVisible(static_cast<bool>(information.ManageDevices));
    connect(bbtDevices, &QPushButton::clicked, this, [this] { FInformation.ManageDevices(); });

    // The bucket's names are shown as written, never as markup.
    lblWaiting->setTextFormat(Qt::PlainText);
    lblWaiting->setText(QString(information.Text).replace("\r\n", "\n"));
    lblWaiting->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    lblWaiting->setWordWrap(true);
    lblRecent->setBuddy(lbxRecent);
    lbxRecent->setWordWrap(true);
    lbxRecent->setAlternatingRowColors(true);
    lbxRecent->setSpacing(1);
    lbxRecent->setMinimumHeight(ListHeight);
    for (const TInformation::TRecentTransfer& recent : information.Recent) {
        lbxRecent->addItem(recent.Line);
    }
    lbxRecent->setAccessibleName(lblRecent->text());
    bbtShowFiles->setEnabled(false);
    bbtOk->setDefault(true);
    connect(lbxRecent, &QListWidget::currentRowChanged, this, &TfrmInformation::OnSelectionChanged);
    connect(lbxRecent, &QListWidget::itemActivated, this, &TfrmInformation::bbtShowFilesClick);
    connect(bbtShowFiles, &QPushButton::clicked, this, &TfrmInformation::bbtShowFilesClick);
    connect(bbtOk, &QPushButton::clicked, this, &QDialog::accept);
    // The box stays open: the user reads on while the ring shows the receive.
    bbtReceiveNow->setVisible(static_cast<bool>(information.ReceiveNow));
    connect(bbtReceiveNow, &QPushButton::clicked, this, [this] { FInformation.ReceiveNow(); });

    // Shares, when there are any: names from the bucket, shown as written.
    lblShares->setBuddy(lbxShares);
    for (const TInformation::TActiveShare& share : information.Shares) {
        lbxShares->addItem(share.Line);
    }
    lbxShares->setAccessibleName(lblShares->text());
    lbxShares->setMaximumHeight(ListHeight / 2);
    // A long name, or French words, wrap rather than hide behind a scroll bar.
    lbxShares->setWordWrap(true);
    lbxShares->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    bbtStopSharing->setEnabled(false);
    connect(lbxShares, &QListWidget::currentRowChanged, this,
            [this](int row) { bbtStopSharing->setEnabled(row >= 0 && static_cast<bool>(FInformation.StopSharing)); });
    connect(bbtStopSharing, &QPushButton::clicked, this, &TfrmInformation::bbtStopSharingClick);

    auto* text = new QHBoxLayout;
    text->addWidget(icon);
    text->addWidget(lblWaiting, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(bbtShowFiles);
    buttons->addStretch(1);
    buttons->addWidget(bbtDevices);
    buttons->addWidget(bbtReceiveNow);
    buttons->addWidget(bbtOk);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(text);
    layout->addWidget(lblRecent);
    layout->addWidget(lbxRecent);
    auto* shares = new QHBoxLayout;
    shares->addWidget(lbxShares, 1);
    shares->addWidget(bbtStopSharing, 0, Qt::AlignTop);
    layout->addWidget(lblShares);
    layout->addLayout(shares);
    layout->addLayout(buttons);
    // Without a history there is nothing to list: the box is the former one.
    const bool any = !information.Recent.empty();
    lblRecent->setVisible(any);
    lbxRecent->setVisible(any);
    bbtShowFiles->setVisible(any);
    const bool shared = !information.Shares.empty();
    lblShares->setVisible(shared);
    lbxShares->setVisible(shared);
    bbtStopSharing->setVisible(shared);
    AssignMnemonics(this);
    setTabOrder(lbxRecent, bbtShowFiles);
    setTabOrder(bbtShowFiles, lbxShares);
    setTabOrder(lbxShares, bbtStopSharing);
    setTabOrder(bbtStopSharing, bbtReceiveNow);
    setTabOrder(bbtReceiveNow, bbtOk);
    bbtOk->setFocus();
}

void TfrmInformation::OnSelectionChanged() {
    const int row = lbxRecent->currentRow();
    bbtShowFiles->setEnabled(row >= 0 && static_cast<size_t>(row) < FInformation.Recent.size() &&
                             !FInformation.Recent[static_cast<size_t>(row)].Items.isEmpty());
}

void TfrmInformation::bbtShowFilesClick() {
    const int row = lbxRecent->currentRow();
    if (row < 0 || static_cast<size_t>(row) >= FInformation.Recent.size()) {
        return;
    }
    const QStringList& items = FInformation.Recent[static_cast<size_t>(row)].Items;
    if (items.isEmpty()) {
        return;
    }
    // What was moved or deleted since cannot be selected; its folder still opens.
    QStringList present;
    for (const QString& item : items) {
        if (QFileInfo::exists(item)) {
            present << item;
        }
    }
    Desktop().ShowItems(present.isEmpty() ? QStringList{QFileInfo(items.first()).absolutePath()} : present);
}

void TfrmInformation::bbtStopSharingClick() {
    const int row = lbxShares->currentRow();
    if (row < 0 || static_cast<size_t>(row) >= FInformation.Shares.size() || !FInformation.StopSharing) {
        return;
    }
    QString error;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const bool stopped = FInformation.StopSharing(FInformation.Shares[static_cast<size_t>(row)].Id, error);
    QApplication::restoreOverrideCursor();
    if (!stopped) {
        Desktop().ShowMessage(this, TMessageKind::mkError,
                              QString::fromStdString(TranslateKey("MsgPartageArretEchoue")) +
                                  (error.isEmpty() ? QString() : ": " + error));
        return;
    }
    FInformation.Shares.erase(FInformation.Shares.begin() + row);
    delete lbxShares->takeItem(row);
}

void ShowInformationBox(const TInformation& information, QWidget* parent) {
    TfrmInformation box(information, parent);
    box.exec();
}

} // namespace kestrow
