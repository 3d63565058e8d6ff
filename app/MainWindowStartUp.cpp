// The window's start: the settings read, what a killed run left swept, the
// registration, the tending and the first look queued; then the first tick,
// and a start with paths, which sends them and ends once they are sent.
#include "app/MainWindow.h"

#include "app/EngineBridge.h"
#include "bundle/StaleFiles.h"
#include "i18n/Translations.h"
#include "services/DonationPrompt.h"
#include "services/ShellKnownPath.h"
#include "ui/ConfigDialog.h"
#include "ui/Desktop.h"
#include "ui/DonationPromptWindow.h"

#include <QApplication>
#include <QTimer>

namespace kestrow {

// Each step on its own: an error is shown and creation goes on, so that the
// window opens and a command-line start still reaches its first tick.
void TfrmMain::FormCreate() {
    FMinimized = false;
    FBitmapInactif = LoadResourceBitmap("KESTROWBLUE");
    FBitmapActif = LoadResourceBitmap("KESTROWORANGE");
    ShowActivePicture(false);
    Guarded([this] { FConfig = LoadStorageConfig(); });
    // What a killed run left behind: an archive being sent or received, and
    // received files not yet in place.
    SweepStaleTransferFiles(GetKnownFolderPath(FOLDERID_Downloads));
    if (FConfig.IsConfigured()) {
        // A computer started without a network (a laptop at login) is told
        // in a notice, and tries again at the following polls.
        RegisterInBackground();
        // What a killed or failed run left in the bucket goes, and a bundle
        // whose manifest a clean-up took unfetched is offered again.
        FTransfers->Engine().QueueTend(FConfig);
        StartLook();
    }
    FPremierPassage = true;
    setWindowTitle(Title);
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
    FCloseAfterSends.insert(FTransfers->Engine().QueueSend(FConfig, FCommandLinePaths));
}

void TfrmMain::TakeHandedOverPaths(const std::vector<std::string>& paths) {
    if (!paths.empty()) {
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
        if (ShowStorageConfigDialog(FConfig, DialogParent(), true)) {
            SaveStorageConfig(FConfig);
            RegisterAndReport();
        }
    });
    FWelcomeShown = false;
    TranslateAccessibility();
    return FConfig.IsConfigured();
}

} // namespace kestrow
