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
    OpenedUrls.push_back(url);
}

void TDesktopStandIn::ShowItems(const QStringList& paths) {
    if (FUsesBus) {
        TSystemDesktop::ShowItems(paths);
        return;
    }
    ShownItems.push_back(paths);
}

QStringList TDesktopStandIn::ChooseFiles(QWidget*) {
    if (FChoices.empty()) {
        ADD_FAILURE() << "a file chooser without an answer";
        return {};
    }
    QStringList files = FChoices.front();
    FChoices.pop_front();
    return files;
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
}

} // namespace kestrow::test
