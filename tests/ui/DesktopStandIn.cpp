#include "DesktopStandIn.h"

#include <gtest/gtest.h>

namespace kestrow::test {

// A connection that was never opened: nothing reaches a bus by mistake.
TDesktopStandIn::TDesktopStandIn() : TSystemDesktop(QDBusConnection(QStringLiteral("kestrow-no-bus"))) {
    FReplaced = SetDesktop(this);
}

TDesktopStandIn::TDesktopStandIn(const QDBusConnection& bus) : TSystemDesktop(bus), FUsesBus(true) {
    FReplaced = SetDesktop(this);
}

TDesktopStandIn::~TDesktopStandIn() {
    SetDesktop(FReplaced);
    EXPECT_TRUE(FAnswers.empty()) << "answers left unasked";
    EXPECT_TRUE(FChoices.empty()) << "file choices left unused";
    EXPECT_TRUE(FFolderChoices.empty()) << "folder choices left unused";
    EXPECT_TRUE(FTexts.empty()) << "texts left unused";
}

void TDesktopStandIn::ShowMessage(QWidget*, TMessageKind kind, const QString& text) {
    Messages.push_back({kind, text});
}

bool TDesktopStandIn::AskYesNo(QWidget*, const QString& text) {
    Questions.push_back(text);
    if (FAnswers.empty()) {
        ADD_FAILURE() << "a question without an answer: " << text.toStdString();
        return false;
    }
    const bool yes = FAnswers.front();
    FAnswers.pop_front();
    return yes;
}

void TDesktopStandIn::OpenUrl(const QUrl& url) {
    if (OpenUrlsForReal) {
        TSystemDesktop::OpenUrl(url);
        return;
    }
    OpenedUrls.push_back(url);
}

void TDesktopStandIn::ShowItems(const QStringList& paths) {
    if (FUsesBus) {
        TSystemDesktop::ShowItems(paths);
        return;
    }
    ShownItems.push_back(paths);
}

QStringList TDesktopStandIn::ChooseFiles(QWidget*, const QString& title) {
    ChooserTitles.push_back(title);
    if (FChoices.empty()) {
        ADD_FAILURE() << "a file chooser without an answer";
        return {};
    }
    QStringList files = FChoices.front();
    FChoices.pop_front();
    return files;
}

QString TDesktopStandIn::ChooseFolder(QWidget*, const QString& title) {
    ChooserTitles.push_back(title);
    if (FFolderChoices.empty()) {
        ADD_FAILURE() << "a folder chooser without an answer";
        return {};
    }
    QString folder = FFolderChoices.front();
    FFolderChoices.pop_front();
    return folder;
}

int TDesktopStandIn::ChooseOne(QWidget*, const QString& question, const QStringList& items) {
    AskedToChoose.emplace_back(question, items);
    if (FItems.empty()) {
        ADD_FAILURE() << "a choice asked for without an answer";
        return -1;
    }
    const int item = FItems.front();
    FItems.pop_front();
    return item;
}

QString TDesktopStandIn::AskText(QWidget*) {
    if (FTexts.empty()) {
        ADD_FAILURE() << "a text asked for without an answer";
        return {};
    }
    QString text = FTexts.front();
    FTexts.pop_front();
    return text;
}

void TDesktopStandIn::CopyText(const QString& text) {
    Copied.push_back(text);
}

void TDesktopStandIn::ShowInformation(QWidget*, const TInformation& information) {
    Messages.push_back({TMessageKind::mkInformation, information.Text});
    Informations.push_back(information);
}

void TDesktopStandIn::Notify(const TNotification& notification, const TNotificationFallback& fallback) {
    if (FUsesBus) {
        TSystemDesktop::Notify(notification, [this, fallback](const TNotification& fellBack) {
            Notifications.push_back(fellBack);
            fallback(fellBack);
        });
        return;
    }
    Notifications.push_back(notification);
    if (notification.OnHandedOver) {
        notification.OnHandedOver();
    }
}

} // namespace kestrow::test
