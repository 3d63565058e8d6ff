/*
 * Counts each launch and, when the count is a milestone, shows a modal prompt whose texts depend
 * on the language code. Donate accepts the dialog and passes the donation page's address to
 * Desktop's OpenUrl; every other way of closing it does nothing more. The launch count is
 * incremented on every call to ShowDonationPromptIfDue, whether or not a prompt follows.
 */
#include "ui/DonationPromptWindow.h"

#include "services/DonationPrompt.h"
#include "ui/Desktop.h"
#include "ui/Mnemonics.h"

#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

namespace kestrow {

void ShowDonationDialog(int count, const QString& languageCode, QWidget* parent) {
    const TDonationTexts texts = DonationTexts(languageCode.toStdString());

    // CustomizeWindowHint turns off the default title-bar buttons, so only the title and the close
    // button remain.
    QDialog prompt(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                               Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    prompt.setObjectName(QStringLiteral("frmDonation"));
    prompt.setWindowTitle(QString::fromStdString(texts.Title));
    prompt.setFixedSize(420, 190);

    auto* lblMessage = new QLabel(QString::fromStdString(DonationMessage(texts, count)), &prompt);
    lblMessage->setObjectName(QStringLiteral("lblMessage"));
    lblMessage->setGeometry(20, 20, 380, 100);
    lblMessage->setWordWrap(true);
    lblMessage->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    auto* btnDonate = new QPushButton(QString::fromStdString(texts.BtnDonate), &prompt);
    btnDonate->setObjectName(QStringLiteral("btnDonate"));
    btnDonate->setGeometry(90, 135, 150, 32);
    btnDonate->setDefault(true);
    QObject::connect(btnDonate, &QPushButton::clicked, &prompt, &QDialog::accept);

    // Escape and the close box reject the dialog like this button does.
    auto* btnLater = new QPushButton(QString::fromStdString(texts.BtnLater), &prompt);
    btnLater->setObjectName(QStringLiteral("btnLater"));
    btnLater->setGeometry(250, 135, 150, 32);
    // With the focus on it, Enter presses this button, not the default one.
    btnLater->setAutoDefault(true);
    QObject::connect(btnLater, &QPushButton::clicked, &prompt, &QDialog::reject);
    AssignMnemonics(&prompt);

    // Centres the prompt on the parent's screen, or on the primary screen without a parent. On a
    // 1920x1040 available area at 0,0, this gives (959 - 210, 519 - 95) = (749, 424). Without a
    // screen, Qt places the prompt.
    if (const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        prompt.move(area.center() - QPoint(prompt.width() / 2, prompt.height() / 2));
    }

    // Only Donate accepts; Later, Escape and the close box reject.
    if (prompt.exec() == QDialog::Accepted) {
        Desktop().OpenUrl(QUrl(QString::fromUtf8(DonationPageUrl)));
    }
}

void ShowDonationPromptIfDue(const QString& languageCode, QWidget* parent) {
    const int count = IncrementLaunchCount();
    if (IsDonationMilestone(count)) {
        ShowDonationDialog(count, languageCode, parent);
    }
}

} // namespace kestrow
