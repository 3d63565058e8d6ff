/*
 * Provides the desktop services on a freedesktop desktop through Qt's dialogs, xdg-open and the
 * session D-Bus, plus the switch that lets another TDesktop take over. Desktop() returns the one
 * put in place with SetDesktop, or else a TSystemDesktop made on first use and never deleted.
 * Message boxes and yes/no questions run modally and show their text as plain text. Opening a URL,
 * showing items in the file manager and notifications answer later on qApp's event loop: the
 * objects waiting for those answers are parented to qApp and delete themselves once done.
 */
#include "ui/Desktop.h"

#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "ui/InformationWindow.h"
#include "ui/Notifications.h"
#include "ui/SendTextWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QProcess>

namespace kestrow {

namespace {

// A function-local static gives Desktop and SetDesktop one shared slot, and the returned reference
// lets SetDesktop assign through it.
TDesktop*& DesktopInForce() {
    static TDesktop* desktop = nullptr;
    return desktop;
}

// mkPlain, like any value outside the enum, gives no icon.
QMessageBox::Icon BoxIcon(TMessageKind kind) {
    switch (kind) {
    case TMessageKind::mkInformation:
        return QMessageBox::Information;
    case TMessageKind::mkWarning:
        return QMessageBox::Warning;
    case TMessageKind::mkError:
        return QMessageBox::Critical;
    case TMessageKind::mkPlain:
        break;
    }
    return QMessageBox::NoIcon;
}

} // namespace

TSystemDesktop::TSystemDesktop(QDBusConnection bus) : FBus(std::move(bus)) {}

TSystemDesktop::~TSystemDesktop() {
    // FNotifications is a QPointer, so if qApp has already deleted the client, data() is null and
    // the delete does nothing.
    delete FNotifications.data();
}

void TSystemDesktop::ShowMessage(QWidget* parent, TMessageKind kind, const QString& text) {
    QMessageBox box(parent);
    box.setWindowTitle(QApplication::applicationDisplayName());
    // The text may carry a server's words or a name from the bucket: markup in
    // it is shown as written, never as a link.
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setStandardButtons(QMessageBox::Ok);
    box.setIcon(BoxIcon(kind));
    box.exec();
}

bool TSystemDesktop::AskYesNo(QWidget* parent, const QString& text) {
    QMessageBox box(parent);
    box.setWindowTitle(QApplication::applicationDisplayName());
    box.setIcon(QMessageBox::Question);
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    // Yes is the default, so Enter answers yes.
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

void OpenWithDesktop(const QUrl& url, const std::function<void(bool opened)>& done) {
    // xdg-open says whether a program took the URL; QDesktopServices starts
    // it and never hears back. Without xdg-open, Qt's own way is all there is.
    auto* opener = new QProcess(qApp);
    opener->setProgram(QStringLiteral("xdg-open"));
    opener->setArguments({url.toString(QUrl::FullyEncoded)});
    opener->setStandardInputFile(QProcess::nullDevice());
    opener->setStandardOutputFile(QProcess::nullDevice());
    opener->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(opener, &QProcess::finished, qApp, [opener, done](int code, QProcess::ExitStatus status) {
        opener->deleteLater();
        // Only a normal exit with code 0 counts as opened; a crash or a non-zero code reports
        // false.
        done(status == QProcess::NormalExit && code == 0);
    });
    QObject::connect(opener, &QProcess::errorOccurred, qApp, [opener, url, done](QProcess::ProcessError error) {
        // Only a failure to start falls back to QDesktopServices. Other errors leave the answer to
        // finished, so done is called once.
        if (error == QProcess::FailedToStart) {
            opener->deleteLater();
            done(QDesktopServices::openUrl(url));
        }
    });
    opener->start();
}

void TSystemDesktop::OpenUrl(const QUrl& url) {
    OpenWithDesktop(url, [url](bool opened) {
        // When nothing took the URL, a warning with no parent window names it in its display form.
        if (!opened) {
            Desktop().ShowMessage(nullptr, TMessageKind::mkWarning,
                                  QString::fromStdString(FillText(TranslateKey("MsgRienNaOuvert"),
                                                                  {url.toDisplayString().toStdString()})));
        }
    });
}

void TSystemDesktop::ShowItems(const QStringList& paths) {
    if (paths.isEmpty()) {
        return;
    }
    // The first path's folder is what gets opened when there is no bus or the file manager call
    // fails.
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(paths.first()).absolutePath());
    if (!FBus.isConnected()) {
        OpenUrl(folder);
        return;
    }
    QStringList uris;
    for (const QString& path : paths) {
        uris << QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
    }
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    // The second argument is the empty startup id that ShowItems takes after the URIs.
    call << uris << QString();
    // Answered later, so a file manager that is slow to start never holds the window.
    auto* watcher = new QDBusPendingCallWatcher(FBus.asyncCall(call), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, qApp, [folder](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        if (done->isError()) {
            Desktop().OpenUrl(folder);
        }
    });
}

QStringList TSystemDesktop::ChooseFiles(QWidget* parent, const QString& title) {
    return QFileDialog::getOpenFileNames(parent, title);
}

QString TSystemDesktop::ChooseFolder(QWidget* parent, const QString& title) {
    return QFileDialog::getExistingDirectory(parent, title);
}

QString TSystemDesktop::AskText(QWidget* parent) {
    return AskTextToSend(parent);
}

int TSystemDesktop::ChooseOne(QWidget* parent, const QString& question, const QStringList& items) {
    bool ok = false;
    const QString chosen = QInputDialog::getItem(parent, QApplication::applicationDisplayName(), question, items, 0,
                                                 /*editable=*/false, &ok);
    // Cancel gives -1. Items with the same text give the position of the first.
    return ok ? static_cast<int>(items.indexOf(chosen)) : -1;
}

void TSystemDesktop::CopyText(const QString& text) {
    // With no clipboard available, nothing happens.
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->setText(text);
    }
}

void TSystemDesktop::ShowInformation(QWidget* parent, const TInformation& information) {
    ShowInformationBox(information, parent);
}

void TSystemDesktop::Notify(const TNotification& notification, const TNotificationFallback& fallback) {
    if (!FNotifications) {
        // Lives as long as the application: the server's answers and the
        // user's actions arrive after the call has returned.
        FNotifications = new TNotificationClient(FBus, qApp);
    }
    FNotifications->Send(notification, fallback);
}

TDesktop& Desktop() {
    // The system desktop is made on the first call with none in force and reused afterwards,
    // including after SetDesktop(nullptr).
    if (!DesktopInForce()) {
        // Never destroyed: the session bus may be gone by the time statics are.
        static TSystemDesktop* system = new TSystemDesktop();
        return *system;
    }
    return *DesktopInForce();
}

TDesktop* SetDesktop(TDesktop* desktop) {
    // nullptr here means the system's own was in force.
    TDesktop* previous = DesktopInForce();
    DesktopInForce() = desktop;
    return previous;
}

} // namespace kestrow
