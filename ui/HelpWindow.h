#pragma once

#include <QDialog>
#include <QString>
#include <QUrl>

class QShowEvent;
class QTextBrowser;

namespace kestrow {

// The help window: the local help page of the current language.
class TfrmHelp : public QDialog {
    Q_OBJECT

public:
    explicit TfrmHelp(QWidget* parent = nullptr);

    QUrl FHelpFile; // the page shown when the window opens

protected:
    void showEvent(QShowEvent* event) override;

private:
    QTextBrowser* EdgeBrowser = nullptr;
};

// The help page of the current language in the help folder.
QString HelpFilePath(const QString& helpFolder);

// Shows the help page of the current language from the program's help folder
// (ProgramDataFolder), modally, at the section of that anchor when one is
// given ("providers"); shows nothing when that page is missing.
void ShowHelpWindow(QWidget* parent = nullptr, const QString& section = QString());

// The same with the help folder given, which lets tests use their own.
void ShowHelpWindowFrom(const QString& helpFolder, QWidget* parent = nullptr, const QString& section = QString());

} // namespace kestrow
