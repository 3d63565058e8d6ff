// The window's start: the settings read, what a killed run left swept, the
// registration, the tending and the first look queued; then the first tick,
// and a start with paths, which sends them and ends once they are sent.
#include "app/MainWindow.h"

#include "app/EngineBridge.h"
#include "bundle/StaleFiles.h"
#include "engine/LastTarget.h"
#include "i18n/Translations.h"
#include "services/DonationPrompt.h"
#include "services/ReceiveFolder.h"
#include "ui/ConfigDialog.h"
#include "ui/Desktop.h"
#include "ui/DonationPromptWindow.h"

#include <QApplication>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <sys/stat.h>
#include <utility>

namespace kestrow {

// Each step on its own: an error is shown and creation goes on, so that the
// window opens and a command-line start still reaches its first tick. The
// settings come off the window's thread; the first tick waits for them.
void TfrmMain::FormCreate() {
    FMinimized = false;
    FBitmapInactif = LoadResourceBitmap("KESTROWBLUE");
    FBitmapActif = LoadResourceBitmap("KESTROWORANGE");
    ShowActivePicture(false);
    LoadSettings(true);
    FPremierPassage = true;
    setWindowTitle(Title);
}

TfrmMain::TSettingsStamp TfrmMain::StampOfSettings() {
    TSettingsStamp stamp;
    try {
        struct stat info {};
        if (::stat(ConfigFilePath().c_str(), &info) == 0) {
            stamp.Exists = true;
            stamp.ModifiedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
            stamp.Size = static_cast<int64_t>(info.st_size);
            stamp.Inode = static_cast<uint64_t>(info.st_ino);
        }
    } catch (const std::exception&) {
        // No settings folder: as no file.
    }
    return stamp;
}

void TfrmMain::LoadSettings(bool mayPrompt, std::function<void()> then) {
    if (FSettingsLoading) {
        return;
    }
    FSettingsLoading = true;
    ++FBucketReads;
    QThreadPool::globalInstance()->start([window = QPointer<TfrmMain>(this), mayPrompt, then] {
        // Stamped first: a change made while it reads is read again next time.
        const TSettingsStamp stamp = StampOfSettings();
        TStorageConfig config;
        std::string error;
        try {
            config = LoadStorageConfig(mayPrompt);
        } catch (const std::exception& e) {
            error = e.what();
        }
        QMetaObject::invokeMethod(qApp, [window, stamp, config, error, then] {
            if (!window) {
                return;
            }
            --window->FBucketReads;
            window->FSettingsLoading = false;
            window->FSettingsStamp = stamp;
            const bool first = !window->FSettingsLoaded;
            if (!error.empty()) {
                ShowError(window->DialogParent(), error);
            } else {
                window->ApplySettings(config, first);
            }
            window->FSettingsLoaded = true;
            if (first) {
                for (std::vector<std::string>& paths : std::exchange(window->FSendsBeforeSettings, {})) {
                    window->SendPaths(std::move(paths));
                }
            }
            if (then) {
                then();
            }
        });
    });
}

void TfrmMain::ApplySettings(const TStorageConfig& config, bool first) {
    // Read again and found as they were (a keyring still locked): nothing to do.
    if (!first && config == FConfig) {
        return;
    }
    FConfig = config;
    if (first) {
        // What a killed run left behind: an archive being sent or received,
        // and received files not yet in place.
        SweepStaleTransferFiles(ReceiveFolderOf(FConfig));
    }
    if (!FConfig.IsConfigured()) {
        return;
    }
    // A computer started without a network (a laptop at login) is told in a
    // notice, and tries again at the following polls.
    RegisterInBackground();
    if (first) {
        // What a killed or failed run left in the bucket goes, and a bundle
        // whose manifest a clean-up took unfetched is offered again.
        FTransfers->Engine().QueueTend(FConfig);
    }
    StartLook();
}

void TfrmMain::WithFreshSettings(const std::function<void()>& poll) {
    // Changed outside the window (kestrow-cli config), or secrets that a
    // locked keyring kept: read again, quietly, then the poll. A keyring that
    // stays locked is not asked to open at every poll.
    const bool lockedAway = !FConfig.SecretsProblem.empty() && FConfig.SecretsPlace == TSecretsPlace::spKeyring;
    if (!(StampOfSettings() == FSettingsStamp) || lockedAway) {
        LoadSettings(false, poll);
        return;
    }
    poll();
}

// The first tick: a start with paths sends them (and, one-shot, ends once
// they are sent); an ordinary first start opens the settings with a word of
// welcome before anything else, then offers the donation prompt when due.
void TfrmMain::FirstTick() {
    if (!FCommandLinePaths.empty()) {
        SendCommandLinePaths();
        return;
    }
    (void)ConfigureFirst();
    Guarded(
        [this] { ShowDonationPromptIfDue(CurrentLanguage() == TLanguage::lgFrench ? "FR" : "EN", DialogParent()); });
}

// A one-shot start: send, report a failure, end. The window shows the send's
// progress meanwhile, and the program also ends when the send failed, after
// showing why: a window left open with its timer stopped would serve no purpose.
// A start asked for the window before the first tick sends as the upload
// button does and stays.
void TfrmMain::SendCommandLinePaths() {
    if (!FOneShot) {
        SendPaths(FCommandLinePaths);
        return;
    }
    Timer->stop();
    // Not set up yet: the settings first; declined, nothing is sent.
    if (!ConfigureFirst()) {
        Desktop().ShowMessage(DialogParent(), TMessageKind::mkError,
                              QString::fromStdString(TranslateKey("MsgConfigManquante")));
        // Unless another start asked for the window while the box was up.
        if (FOneShot) {
            close();
        }
        return;
    }
    // To the computer chosen last, asked for when there is none; declined,
    // nothing is sent.
    RefreshTargets([this] {
        SendPathsTo(FCommandLinePaths, QString::fromStdString(LoadLastTarget()), true);
        if (FCloseAfterSends.empty() && FOneShot) {
            close();
        }
    });
}

void TfrmMain::TakeHandedOverPaths(const std::vector<std::string>& paths) {
    if (!paths.empty()) {
        // From the file manager: to the computer chosen last, asked for when
        // there is none.
        if (FSettingsLoaded && FTargets.size() > 1) {
            SendPathsTo(paths, QString::fromStdString(LoadLastTarget()), true);
            return;
        }
        SendPaths(paths);
        return;
    }
    if (FOneShot) {
        // Asked for the window: this start no longer ends after its sends.
        FOneShot = false;
        FCloseAfterSends.clear();
        Timer->start();
    }
    ShowFromTray();
    // A box or dialog that waits for an answer stays above the window.
    if (QWidget* modal = QApplication::activeModalWidget()) {
        modal->raise();
        modal->activateWindow();
    }
}

bool TfrmMain::ConfigureFirst() {
    if (FConfig.IsConfigured()) {
        return true;
    }
    // Asked once at a time: a drop or a handed-over path while the dialog is
    // up waits for it rather than opening a second one.
    if (FWelcomeShown) {
        return false;
    }
    FWelcomeShown = true;
    Guarded([this] {
        // The dialog saves them before it closes.
        if (ShowStorageConfigDialog(FConfig, DialogParent(), true)) {
            FSettingsStamp = StampOfSettings();
            RegisterAndReport();
        }
    });
    FWelcomeShown = false;
    TranslateAccessibility();
    return FConfig.IsConfigured();
}

} // namespace kestrow
