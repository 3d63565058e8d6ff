#include "ui/SendTextWindow.h"

#include "i18n/Translations.h"
#include "ui/FormTranslation.h"
#include "ui/Mnemonics.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kestrow {

TfrmSendText::TfrmSendText(QWidget* parent) : QDialog(parent) {
    setObjectName("frmSendText");
    setWindowTitle(QString::fromStdString(TranslateKey("frmSendText.Caption")));
    resize(440, 240);
    lblText = new QLabel(this);
    lblText->setObjectName("lblText");
    memText = new QPlainTextEdit(this);
    memText->setObjectName("memText");
    memText->setTabChangesFocus(true);
    lblText->setBuddy(memText);
    bbtSend = new QPushButton(QIcon(":/icons/cloud-upload.svg"), QString(), this);
    bbtSend->setObjectName("bbtSend");
    bbtSend->setEnabled(false);
    bbtCancel = new QPushButton(QIcon(":/icons/cancel.svg"), QString(), this);
    bbtCancel->setObjectName("bbtCancel");
    TranslateForm(this, objectName());
    AssignMnemonics(this);
    connect(memText, &QPlainTextEdit::textChanged, this, &TfrmSendText::OnChangeTracking);
    connect(bbtSend, &QPushButton::clicked, this, &QDialog::accept);
    connect(bbtCancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(bbtSend);
    buttons->addWidget(bbtCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(lblText);
    layout->addWidget(memText, 1);
    layout->addLayout(buttons);
    memText->setFocus();
}

QString TfrmSendText::Text() const {
    return memText->toPlainText();
}

void TfrmSendText::OnChangeTracking() {
    bbtSend->setEnabled(!memText->toPlainText().trimmed().isEmpty());
}

QString AskTextToSend(QWidget* parent) {
    TfrmSendText window(parent);
    return window.exec() == QDialog::Accepted ? window.Text() : QString();
}

} // namespace kestrow
