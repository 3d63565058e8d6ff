#pragma once

#include "services/UpdateServer.h"
#include "storage/StorageConfig.h"

#include <QPixmap>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class QToolButton;

namespace kestrow {

// The program's one permanent window: a picture, six icon buttons and a
// notification-area icon; its one-second timer drives all background work.
class TfrmMain : public QWidget {
    Q_OBJECT
public:
    // commandLinePaths: what to send on the first tick before closing; empty
    // for an ordinary start. updateServer: where the About box reads news.
    TfrmMain(std::vector<std::string> commandLinePaths, TUpdateServer updateServer, QWidget* parent = nullptr);
    ~TfrmMain() override;

    void TimerTimer();
    void sbUploadClick();
    void sbInfoClick();
    void sbConfigClick();
    void sbHideClick();
    void TrayIconDblClick();
    void sbAboutClick();
    void mnuLibrariesClick();
    void sbExitClick();

    // Registers this computer in the bucket's device registry and shows the
    // reason when that fails.
    void RegisterAndReport();

    const TStorageConfig& Config() const { return FConfig; }
    bool IsHiddenByHideCommand() const { return FMinimized; }
    bool ShowsBusyPicture() const;
    const QPixmap& IdlePicture() const { return FBitmapInactif; }
    const QPixmap& BusyPicture() const { return FBitmapActif; }

    // How the upload button asks for files; an empty list means cancelled.
    // Tests put their own answer here instead of the open-file dialog.
    using TFileChooser = std::function<QStringList(QWidget* parent)>;
    void SetFileChooser(TFileChooser chooser) { FChooseFiles = std::move(chooser); }

signals:
    // The window was closed: the program ends.
    void FormClosed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    // Whether the desktop shows notification-area icons; without one, the
    // hide command minimises so that the window stays reachable.
    virtual bool TrayAvailable() const;

private:
    void FormCreate();
    QPixmap LoadResourceBitmap(const QString& resourceName) const;
    void ShowActivePicture(bool active);
    void ShowFromTray();
    void SendCommandLinePaths();
    QWidget* DialogParent();
    QToolButton* MakeButton(const char* name, const char* icon, int left, int top);
    // Runs a handler's work; an error that escapes it is shown in a message
    // box and the program carries on.
    void Guarded(const std::function<void()>& work);

    QPixmap FBitmapInactif;
    QPixmap FBitmapActif;
    int32_t FCompteurNouveauxFichiers = 0;
    int32_t FCompteurExpiration = 0;
    bool FPremierPassage = false;
    bool FMinimized = false;
    TStorageConfig FConfig;

    std::vector<std::string> FCommandLinePaths;
    TUpdateServer FUpdateServer;
    TFileChooser FChooseFiles;

    QLabel* imgKestrow = nullptr;
    QToolButton* sbConfig = nullptr;
    QToolButton* sbUpload = nullptr;
    QToolButton* sbInfo = nullptr;
    QToolButton* sbAbout = nullptr;
    QToolButton* sbHide = nullptr;
    QToolButton* sbExit = nullptr;
    QMenu* pmAbout = nullptr;
    QAction* mnuLibraries = nullptr;
    QTimer* Timer = nullptr;
    QSystemTrayIcon* TrayIcon = nullptr;
    QMenu* pmTrayIcon = nullptr;
};

// The text of the information button: the files of this computer's waiting
// bundle and of the peer's, 20 names at most each, lines ended by CR LF, or
// the "nothing waiting" message. Throws when the device registry is damaged.
std::string WaitingFilesText(const TStorageConfig& config);

} // namespace kestrow
