#pragma once

#include "ui/Desktop.h"

#include <QDBusConnection>
#include <deque>
#include <vector>

namespace kestrow::test {

// Stands in for the desktop while it lives: message boxes, URLs, items to
// show and notifications are recorded instead of shown, and questions and
// file choosers take the answers given in advance. A question or a chooser
// that finds no answer fails the test. Given a bus, notifications and the
// file manager go to that bus for real (a private one with stub services);
// the fall-back of either still comes here. An information box is recorded
// whole, and its text as a message of the information kind.
class TDesktopStandIn : public TSystemDesktop {
public:
    TDesktopStandIn();
    explicit TDesktopStandIn(const QDBusConnection& bus);
    ~TDesktopStandIn() override;
    TDesktopStandIn(const TDesktopStandIn&) = delete;
    TDesktopStandIn& operator=(const TDesktopStandIn&) = delete;

    void AnswerNextQuestion(bool yes) { FAnswers.push_back(yes); }
    void ChooseNextFiles(QStringList files) { FChoices.push_back(std::move(files)); }
    void ChooseNextFolder(QString folder) { FFolderChoices.push_back(std::move(folder)); }
    void TypeNextText(QString text) { FTexts.push_back(std::move(text)); }
    void ChooseNextItem(int item) { FItems.push_back(item); }
    // Every answer given in advance was asked for.
    bool AllAnswersUsed() const {
        return FAnswers.empty() && FChoices.empty() && FFolderChoices.empty() && FTexts.empty() && FItems.empty();
    }

    struct TMessage {
        TMessageKind Kind;
        QString Text;
    };
    std::vector<TMessage> Messages;
    std::vector<QString> Questions;
    std::vector<QUrl> OpenedUrls;
    std::vector<QStringList> ShownItems;
    std::vector<TNotification> Notifications; // recorded ones; with a bus, those that fell back
    std::vector<TInformation> Informations;   // information boxes; their text is in Messages too
    std::vector<QString> Copied;              // texts put on the clipboard
    // URLs go to the system's opener (the xdg-open found in PATH) instead of
    // being recorded; what it says back comes here as messages.
    bool OpenUrlsForReal = false;

    void ShowMessage(QWidget* parent, TMessageKind kind, const QString& text) override;
    bool AskYesNo(QWidget* parent, const QString& text) override;
    void OpenUrl(const QUrl& url) override;
    void ShowItems(const QStringList& paths) override;
    QStringList ChooseFiles(QWidget* parent, const QString& title) override;
    QString ChooseFolder(QWidget* parent, const QString& title) override;
    // The titles of the file and folder choosers, in the order shown.
    std::vector<QString> ChooserTitles;
    QString AskText(QWidget* parent) override;
    int ChooseOne(QWidget* parent, const QString& question, const QStringList& items) override;
    // The questions ChooseOne was asked, with their items.
    std::vector<std::pair<QString, QStringList>> AskedToChoose;
    void CopyText(const QString& text) override;
    void ShowInformation(QWidget* parent, const TInformation& information) override;
    void Notify(const TNotification& notification, const TNotificationFallback& fallback) override;

private:
    bool FUsesBus = false;
    std::deque<bool> FAnswers;
    std::deque<QStringList> FChoices;
    std::deque<QString> FFolderChoices;
    std::deque<QString> FTexts;
    std::deque<int> FItems;
    TDesktop* FReplaced = nullptr;
};

} // namespace kestrow::test
