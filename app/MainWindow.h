#pragma once

#include "services/UpdateServer.h"
#include "storage/StorageConfig.h"
#include "transfer/ProgressText.h"
#include "transfer/TransferEngine.h"

#include <QPixmap>
#include <QStringList>
#include <QWidget>
#include <atomic>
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

class TEngineBridge;
class TProgressRing;

// The program's one permanent window: a picture, six icon buttons and a
// notification-area icon; its one-second timer drives all background work.
class TfrmMain : public QWidget {
    Q_OBJECT
public:
    // commandLinePaths: what to send on the first tick before closing; empty
    // for an ordinary start. updateServer: where the About box reads news.
    // engineOptions: how the transfer engine runs (tests set its clock).
    TfrmMain(std::vector<std::string> commandLinePaths, TUpdateServer updateServer, QWidget* parent = nullptr,
             TEngineOptions engineOptions = TEngineOptions());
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
    // reason when that fails. The registration runs as a transfer job.
    void RegisterAndReport();
    // Cancels the transfer that runs, if any.
    void mnuCancelTransferClick();

    // Runs the window's events until no transfer job runs or waits and every
    // answer (a job's end, the information box) has been handled.
    void WaitForTransfers();
    TTransferEngine& Transfers();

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
    // A notice was given through the notification area (a receive that failed).
    void NoticeShown(const QString& title, const QString& text);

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
    void OnEngineEvent(const TEngineEvent& event);
    void OnJobFinished(const TEngineEvent& event);
    void ShowTransfer(const TEngineEvent& event);
    void HideTransfer();
    void ShowNotice(const QString& title, const QString& text);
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
    TEngineBridge* FTransfers = nullptr;
    uint64_t FCommandLineSend = 0; // the job of a command-line start
    bool FTransferShown = false;   // the ring shows the running job
    TRateMeter FRate;
    TJobPhase FRatePhase = TJobPhase::jpQueued;
    std::atomic<int> FInfoLookups{0};

    QLabel* imgKestrow = nullptr;
    QToolButton* sbConfig = nullptr;
    QToolButton* sbUpload = nullptr;
    QToolButton* sbInfo = nullptr;
    QToolButton* sbAbout = nullptr;
    QToolButton* sbHide = nullptr;
    QToolButton* sbExit = nullptr;
    TProgressRing* pbTransfer = nullptr;
    QToolButton* sbCancel = nullptr;
    QAction* mnuCancelTransfer = nullptr;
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
