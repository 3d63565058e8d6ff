#pragma once

#include "services/UpdateServer.h"

#include <QDialog>
#include <QPixmap>
#include <QString>
#include <QUrl>
#include <array>

class QLabel;
class QMenu;
class QAction;
class QPlainTextEdit;
class QPushButton;

namespace kestrow {

// The About box: title, version, the news of the download server, the system
// description and the maker's links; offers a newer version for download.
class TfrmAbout102 : public QDialog {
    Q_OBJECT
public:
    explicit TfrmAbout102(const TUpdateServer& server, QWidget* parent = nullptr);

    const QString& News() const { return FNews; }
    // The system's description, wrapped over as many lines as the box's
    // width needs.
    void ShowSystemLine(const QString& text);
    const QString& ExeSetup() const { return FExeSetup; }
    bool NewVersionAvalaible() const { return FNewVersionAvalaible; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void menNewVersionClick();
    void WebLinkClick(int tag);

private:
    void FormCreate();
    // Wraps the label within the box's width; what stands beneath moves down.
    void FitLabel(QLabel* label);
    void LoadUpdateNews();
    void lblNewVersionClick();
    QUrl DownloadFolderUrl(const QString& fileName) const;

    TUpdateServer FServer;
    QString FNews;
    QString FExeSetup;
    bool FNewVersionAvalaible = false;

    QLabel* imgBug = nullptr;
    QLabel* lblApplicationTitle = nullptr;
    QLabel* lblVersion = nullptr;
    QLabel* lblVersionHistory = nullptr;
    QLabel* lblNewVersion = nullptr;
    QPlainTextEdit* memNews = nullptr;
    QLabel* lblAnalytics = nullptr;
    QLabel* lblWindowsVersion = nullptr;
    QLabel* lblBuildInfo = nullptr;
    QLabel* lblWebSite = nullptr;
    QLabel* imgDonate = nullptr;
    QPushButton* bbtEula = nullptr;
    QPushButton* BitBtn1 = nullptr;
    QMenu* pmNewVersion = nullptr;
    QAction* menSetup = nullptr;
    QAction* menCAB = nullptr;
};

// Creates the About box, shows it modally and destroys it when it closes.
void ShowAboutBox(const TUpdateServer& server, QWidget* parent = nullptr);

// The About box's Donate button, drawn for a screen of that pixel ratio.
QPixmap DonateButtonPicture(qreal pixelRatio);

// A news version as the About box reads it: up to three dotted pieces for
// major, minor and release, then the whole rest for the build; a piece that is
// not a decimal integer is 0; each taken modulo 65536.
using TNewsVersion = std::array<quint16, 4>;
TNewsVersion ParseNewsVersion(const QString& text);

// Every backslash followed by n or N becomes a line feed.
QString DecodeNewsLineBreaks(const QString& text);

// The news INF of a program file: its extension replaced by ".INF", then every
// "_debug" removed whatever its letter case.
QString NewsInfName(const QString& programFileName);

// The cabinet of a program file: its extension replaced by ".CAB".
QString CabinetFileName(const QString& programFileName);

// The running program's version, "major.minor.release.build"; throws
// std::runtime_error when the program file carries none.
QString AppVersionString();

} // namespace kestrow
