#pragma once

#include "app/DeliveryWatch.h"
#include "app/InformationData.h"
#include "engine/ProgressText.h"
#include "engine/TransferEngine.h"
#include "engine/TransferHistory.h"
#include "services/UpdateServer.h"
#include "storage/StorageConfig.h"
#include "ui/Desktop.h"

#include <QPixmap>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QAction;
class QComboBox;
class QLabel;
class QMenu;
class QTimer;
class QToolButton;

namespace kestrow {

class TDropTarget;
class TEngineBridge;
class TReceiverLock;
class TProgressRing;
class TTrayMenu;
struct TNotification;

// The program's one permanent window: a picture, six icon buttons and a
// notification-area icon; its one-second timer drives all background work.
// Its parts live in files of their own: the window and its widgets
// (MainWindow.cpp), its start (MainWindowStartUp.cpp), the transfers it runs
// and shows (MainWindowTransfers.cpp); the tray (TrayMenu), the information
// box's data (InformationData) and the notices (Notices) are units of their own.
class TfrmMain : public QWidget {
    Q_OBJECT
public:
    // The window's title, and the tray icon's first line.
    static constexpr const char* Title = "Kestrow File transfert";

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
    // "Send a folder ..." (tray menu, Ctrl+Shift+O): a folder chooser, then the send.
    void mnuSendFolderClick();
    // "Send text ..." (tray menu, Ctrl+T): a note or a link, sent as a .txt file.
    void mnuSendTextClick();
    // "Share a link ...": files chosen, then the share window.
    void mnuShareLinkClick();
    void mnuReceivePhoneClick();
    // "Receive now" (tray menu, information box): a poll at once, and polls
    // every few seconds for a while.
    void mnuReceiveNowClick();
    // F1: the help window.
    void HelpClick();

    // Registers this computer in the bucket's device registry and shows the
    // reason when that fails. The registration runs as a transfer job.
    void RegisterAndReport();
    // After a rename: withdraws what waited under the old name, tells it, then registers.
    void LeaveOldNameThenRegister(const std::string& oldName);
    // Cancels the transfer that runs, if any.
    void mnuCancelTransferClick();
    // The tray menu's choices: starting with the session (the autostart
    // entry) and being told when the other computer fetched a bundle.
    void mnuAutostartClick(bool on);
    void mnuNotifyDeliveredClick(bool on);

    // Paths that another start of the program handed over: sent as from the
    // upload button. None brings the window forward.
    void TakeHandedOverPaths(const std::vector<std::string>& paths);

    // Runs the window's events until no transfer job runs or waits and every
    // answer (a job's end, the information box) has been handled.
    void WaitForTransfers();
    TTransferEngine& Transfers();

    const TStorageConfig& Config() const { return FConfig; }
    bool IsHiddenByHideCommand() const { return FMinimized; }
    bool ShowsBusyPicture() const;
    const QPixmap& IdlePicture() const { return FBitmapInactif; }
    const QPixmap& BusyPicture() const { return FBitmapActif; }
    // The other computers a send can go to, as the registry was last read.
    const std::vector<TTargetComputer>& Targets() const { return FTargets; }
    // The choice beside the upload button: a computer's key name, "all", or
    // empty while there is nothing to choose.
    QString ChosenTarget() const;
    // The title of the file chooser of a send to the choice: what it is for, and whom.
    QString SendChooserTitle(const QString& choice) const;
    // The key names of the other computers, as the registry was last read.
    std::vector<std::string> TargetKeyNames() const;
    // Puts the registry's other computers into the choices (the window's,
    // the tray's), keeping the last one chosen.
    void SetTargets(std::vector<TTargetComputer> targets);
    // Reads the registry's other computers in the background, then sets
    // them and runs `then` on the window's thread.
    void RefreshTargets(std::function<void()> then = std::function<void()>());
    // "Registered devices ...": the registry's computers, one of which the
    // user may remove (what waits for it is withdrawn).
    void ManageDevices();
    // Asks, naming what waits for the computer, then removes it.
    void ConfirmRemoval(const std::string& name);
    void RemoveChosenComputer(const std::string& name);
    // This computer's bundles as the looks at the bucket found them, for
    // each computer they went to, named as the registry names it.
    std::vector<TComputerTraffic> Delivery() const;

signals:
    // The window was closed: the program ends.
    void FormClosed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    // Files and folders dropped on the window are sent as one bundle.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    // Whether the desktop shows notification-area icons; without one, the
    // hide command minimises so that the window stays reachable.
    virtual bool TrayAvailable() const;

private:
    // Where a look at this computer's manifest began, so that its answer is
    // set against what our own jobs did to the bucket meanwhile.
    struct TLookMarks {
        uint64_t Sequence = 0;
        int SendsEnded = 0;
        int PurgesEnded = 0;
    };
    // What config.ini was when it was last read: its change, by kestrow-cli
    // say, is taken up before the next poll.
    struct TSettingsStamp {
        bool Exists = false;
        int64_t ModifiedNs = 0;
        int64_t Size = 0;
        uint64_t Inode = 0;
        bool operator==(const TSettingsStamp&) const = default;
    };
    static TSettingsStamp StampOfSettings();
    static void ShowError(QWidget* parent, const std::string& text);
    void FormCreate();
    // Reads the settings off the window's thread (the keyring may ask the
    // desktop to unlock it, and that waits for the user), then applies them:
    // the first time, the start's steps; later, a registration and a look,
    // then `then`. `mayPrompt` false: a locked keyring is left alone.
    void LoadSettings(bool mayPrompt, std::function<void()> then = {});
    void ApplySettings(const TStorageConfig& config, bool first);
    // Before a poll: settings changed outside, or secrets a locked keyring
    // kept from us, are read again first; then `poll` runs.
    void WithFreshSettings(const std::function<void()>& poll);
    // The receive poll and the look at this computer's bundle.
    void Poll();
    // Someone is at the window: polls every few seconds for a few minutes.
    void Brisk();
    // The first tick: the command line's send, or the first start's settings.
    void FirstTick();
    QPixmap LoadResourceBitmap(const QString& resourceName) const;
    void ShowActivePicture(bool active);
    void ShowFromTray();
    void SendCommandLinePaths();
    // Kestrow not set up yet: opens the settings with their welcome line.
    // True once settings exist (at once when they already did).
    bool ConfigureFirst();
    void SendPaths(std::vector<std::string> paths);
    // The same to a choice of target (a key name, "all"); with `ask`, a
    // choice that names no computer of the registry is asked for.
    void SendPathsTo(std::vector<std::string> paths, const QString& choice, bool ask);
    void SendTextTo(const QString& choice);
    // The sends a choice makes: none when the user declined to choose.
    std::optional<std::vector<TSendTarget>> SendTargets(const QString& choice, bool ask);
    void RegisterInBackground();
    void OnEngineEvent(const TEngineEvent& event);
    void OnJobFinished(const TEngineEvent& event);
    void OnSendFinished(const TEngineEvent& event);
    void OnReceiveFinished(const TEngineEvent& event);
    void OnRegisterFinished(const TEngineEvent& event);
    void ShowTransfer(const TEngineEvent& event);
    void HideTransfer();
    void ShowNotice(const TNotification& notification);
    void StartLook();
    TLookMarks MarkLook();
    void ApplyLook(const TOwnBundleLook& look, const TLookMarks& marks);
    void UpdateTrayToolTip();
    bool IsOutOfSight() const;
    QWidget* DialogParent();
    QToolButton* MakeButton(const char* name, const char* icon, int left, int top);
    // The buttons' names and descriptions for screen readers, in the current language.
    void TranslateAccessibility();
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
    bool FSettingsLoaded = false;  // FConfig holds the settings read at the start
    bool FSettingsLoading = false; // a read of them runs
    TSettingsStamp FSettingsStamp;
    std::vector<std::vector<std::string>> FSendsBeforeSettings; // asked for before they were read
    int FBriskTicks = 0;                                        // ticks left of quick polls
    int FNoticesInFlight = 0;                                   // a one-shot start ends once they are handed over
    bool FCloseOnceNoticesGone = false;
    void CloseOnceNoticesGone();

    std::vector<std::string> FCommandLinePaths;
    TUpdateServer FUpdateServer;
    TEngineBridge* FTransfers = nullptr;
    // A start with paths ends once its sends are done, unless another start
    // asked for the window meanwhile.
    bool FOneShot = false;
    bool FWelcomeShown = false; // the first start's settings are up
    std::set<uint64_t> FCloseAfterSends;
    bool FTransferShown = false;                     // the ring shows the running job
    TEngineEvent FShownEvent;                        // of the job the ring shows, which its cancel button stops
    TProgressMeter FProgress;                        // of the job the ring shows
    std::map<uint64_t, std::string> FReceiveFolders; // of the receives queued, by job

    // Registration at start-up and its retries at the following polls.
    uint64_t FBackgroundRegistration = 0;
    bool FRegisterAgain = false;
    bool FChooserShown = false; // the user was asked which device to remove
    TToldFailures FFailures;
    // Held while this window receives, so that no other program receives for
    // the user at the same time; while another holds it, the window sends only.
    std::unique_ptr<TReceiverLock> FReceiverLock;
    std::string FToldReceiver; // the other receiver the user was told about
    bool HoldsTheReceiverLock();

    // Looks at this computer's bundle, made off the window's thread.
    TDeliveryWatch FDelivery;
    std::atomic<int> FBucketReads{0};
    uint64_t FLookSequence = 0;
    uint64_t FLookApplied = 0;
    int FSendsEnded = 0;
    int FPurgesEnded = 0;
    uint64_t FRunningSend = 0; // the send job that runs, or 0
    bool FPurgeRunning = false;
    int FPurgesEndedAtLastFound = 0;

    QLabel* imgKestrow = nullptr;
    QToolButton* sbConfig = nullptr;
    QToolButton* sbUpload = nullptr;
    QToolButton* sbInfo = nullptr;
    QToolButton* sbAbout = nullptr;
    QToolButton* sbHide = nullptr;
    QToolButton* sbExit = nullptr;
    TProgressRing* pbTransfer = nullptr;
    QToolButton* sbCancel = nullptr;
    TDropTarget* pnlDropTarget = nullptr;
    QMenu* pmAbout = nullptr;
    QMenu* pmUpload = nullptr;
    QComboBox* cbTarget = nullptr;
    std::vector<TTargetComputer> FTargets;
    bool FTargetsRead = false; // the registry's computers were read once: one new to them joined since
    QAction* mnuShareLink = nullptr;
    QAction* mnuReceivePhone = nullptr;
    QAction* mnuLibraries = nullptr;
    QTimer* Timer = nullptr;
    TTrayMenu* FTray = nullptr;
};

} // namespace kestrow
