// The settings dialog's passphrase: its fields, the check of a typed one
// against the bucket, its change and its removal.
#include "ui/ConfigDialog.h"

#include "bundle/PeerSealing.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "seal/PassphraseSetup.h"
#include "seal/SealingKey.h"
#include "ui/ChangePassphraseDialog.h"
#include "ui/ConfigDialogParts.h"
#include "ui/Desktop.h"
#include "ui/LabeledEdit.h"
#include "ui/PassphraseFields.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QThreadPool>
#include <algorithm>

namespace kestrow {

using namespace config_dialog;

// The passphrase's fields, in their own group of the dialog: the passphrase
// with Show and Remove, its confirmation with Generate, its strength with
// the change of passphrase, and what it does in a few words. Returns the
// bottom of the group.
int TfrmConfig::CreatePassphraseFields(int top) {
    // MakeEdit places the field with its label above; its width is then reset to 303 while the
    // height it chose is kept as fieldHeight, which every other row of the group reuses.
    ledtPassphrase = MakeEdit(this, "ledtPassphrase", top);
    const int fieldHeight = ledtPassphrase->height();
    ledtPassphrase->setGeometry(18, top, 303, fieldHeight);
    MaskWithStars(ledtPassphrase);
    cbShowPassphrase = new QCheckBox(this);
    cbShowPassphrase->setObjectName("cbShowPassphrase");
    cbShowPassphrase->setGeometry(331, top, 90, fieldHeight);
    connect(cbShowPassphrase, &QCheckBox::toggled, this, &TfrmConfig::cbShowPassphraseClick);
    bbtRemovePassphrase = new QPushButton(this);
    bbtRemovePassphrase->setObjectName("bbtRemovePassphrase");
    bbtRemovePassphrase->setAutoDefault(true);
    // Remove is 28 high and centred on the field: with a field 36 high it starts (36 - 28) / 2 = 4
    // below top.
    bbtRemovePassphrase->setGeometry(426, top + (fieldHeight - 28) / 2, 105, 28);
    connect(bbtRemovePassphrase, &QPushButton::clicked, this, &TfrmConfig::bbtRemovePassphraseClick);

    // The confirmation comes a fixed 56 below the passphrase, whatever fieldHeight is.
    const int confirmTop = top + 56;
    ledtPassphraseConfirm = MakeEdit(this, "ledtPassphraseConfirm", confirmTop);
    ledtPassphraseConfirm->setGeometry(18, confirmTop, 303, fieldHeight);
    MaskWithStars(ledtPassphraseConfirm);
    // Made before Generate, whose letters it would otherwise leave none of
    // for its own mnemonic.
    const int strengthTop = confirmTop + fieldHeight + 6;
    bbtChangePassphrase = new QPushButton(this);
    bbtChangePassphrase->setObjectName("bbtChangePassphrase");
    bbtChangePassphrase->setAutoDefault(true);
    bbtChangePassphrase->setGeometry(331, strengthTop, 200, 28);
    connect(bbtChangePassphrase, &QPushButton::clicked, this, &TfrmConfig::bbtChangePassphraseClick);
    bbtGeneratePassphrase = new QPushButton(this);
    bbtGeneratePassphrase->setObjectName("bbtGeneratePassphrase");
    bbtGeneratePassphrase->setAutoDefault(true);
    // Generate is centred on the confirmation field as Remove is on the passphrase, while Change
    // sits below it on the strength row, both in the 200-wide column at x 331.
    bbtGeneratePassphrase->setGeometry(331, confirmTop + (fieldHeight - 28) / 2, 200, 28);
    connect(bbtGeneratePassphrase, &QPushButton::clicked, this, &TfrmConfig::bbtGeneratePassphraseClick);
    lblPassphraseStrength = new QLabel(this);
    lblPassphraseStrength->setObjectName("lblPassphraseStrength");
    lblPassphraseStrength->setWordWrap(true);
    // Two lines of the label's font plus 2, so that a wrapped verdict shows whole.
    lblPassphraseStrength->setGeometry(18, strengthTop, 303, 2 * lblPassphraseStrength->fontMetrics().height() + 2);
    // The user words come from ResultConfig() at each keystroke, so edits made to the other fields
    // count from the next change of the passphrase.
    connect(ledtPassphrase, &QLineEdit::textChanged, this,
            [this] { ShowStrength(ledtPassphrase, lblPassphraseStrength, PassphraseUserWords(ResultConfig())); });

    lblPassphraseHelp = new QLabel(this);
    lblPassphraseHelp->setObjectName("lblPassphraseHelp");
    lblPassphraseHelp->setWordWrap(true);
    // Room for the explanation in either language, so that switching keeps it whole.
    int helpHeight = 0;
    // The loop leaves the French text in the label. Only the taller of the two wrapped heights at
    // width 513 is kept: 48 and 64 give 64.
    for (const TLanguage language : {TLanguage::lgEnglish, TLanguage::lgFrench}) {
        lblPassphraseHelp->setText(
            QString::fromStdString(TranslateKeyIn("frmConfig.lblPassphraseHelp.Caption", language)));
        helpHeight = std::max(helpHeight, lblPassphraseHelp->heightForWidth(513));
    }
    // The help starts below whichever ends lower, the strength label or Change.
    const int helpTop =
        std::max(lblPassphraseStrength->geometry().bottom(), bbtChangePassphrase->geometry().bottom()) + 6;
    lblPassphraseHelp->setGeometry(18, helpTop, 513, helpHeight);
    // The first row below the help, where the caller places what comes next.
    return helpTop + helpHeight;
}

// Called when a check ends and after a removal. A key id takes precedence over FPassphraseRemoved,
// so a removal followed by a new set-up reads as kept.
void TfrmConfig::ShowPassphraseState() {
    // Whether one is set, since the passphrase itself is never shown again.
    const char* state = !FSealingKeyId.empty() ? "MsgPhraseGardee"
                        : FPassphraseRemoved   ? "MsgPhraseRetiree"
                                               : "MsgPhraseAucune";
    ledtPassphrase->setPlaceholderText(Translated(state));
    bbtRemovePassphrase->setEnabled(!FSealingKeyId.empty());
    // A passphrase changes where one is set, and the change is of the bucket's.
    bbtChangePassphrase->setEnabled(!FSealingKeyId.empty() && !FSealingKey.empty());
}

// The run becomes FPassphraseCheck before it starts, which is how PassphraseCheckEnded recognises
// it later. The caller fills Config and the passphrases, plus OldPassphrase and Change for a
// change.
void TfrmConfig::StartPassphraseCheck(const std::shared_ptr<TPassphraseCheckRun>& run) {
    run->Dialog = this;
    FPassphraseCheck = run;
    ShowPassphraseCheckRunning(true);
    // The lambda holds its own shared_ptr, so the run outlives a dialog closed in the meantime.
    QThreadPool::globalInstance()->start([run] {
        run->Result = run->Change ? ChangePassphrase(run->Config, run->OldPassphrase, run->Passphrase)
                                  : SetUpPassphrase(run->Config, run->Passphrase);
        // Both secrets are cleared on the pool thread right after use, before the result is
        // posted, on success and failure alike.
        run->Passphrase.clear();
        run->OldPassphrase.clear();
        // Posted to qApp rather than to the dialog. The lambda runs on the windows' thread, where
        // the QPointer is null once the dialog is gone, and the result is then dropped.
        QMetaObject::invokeMethod(
            qApp,
            [run] {
                if (run->Dialog) {
                    run->Dialog->PassphraseCheckEnded(run);
                }
            },
            Qt::QueuedConnection);
    });
}

void TfrmConfig::ShowPassphraseCheckRunning(bool running) {
    // What the check was made with stays as it is until it ends.
    for (QWidget* field :
         std::initializer_list<QWidget*>{ledtEndpoint, ledtAccessKeyId, ledtSecretAccessKey, ledtBucket, cbAddressing,
                                         ledtPassphrase, bbtRemovePassphrase, ledtPassphraseConfirm,
                                         bbtGeneratePassphrase, bbtChangePassphrase, bbtTestConnection}) {
        field->setEnabled(!running);
    }
    // The loop has just enabled Remove and Change unconditionally, so ShowPassphraseState must
    // come after it to disable them again where no key is set. OK is not re-enabled here:
    // OnChangeTracking decides it.
    if (running) {
        bbtOk->setEnabled(false);
        setCursor(Qt::BusyCursor);
    } else {
        ShowPassphraseState();
        OnChangeTracking();
        unsetCursor();
    }
}

void TfrmConfig::PassphraseCheckEnded(const std::shared_ptr<TPassphraseCheckRun>& run) {
    if (run != FPassphraseCheck) {
        return; // the dialog was closed meanwhile
    }
    // Cleared first, so that bbtChangePassphraseClick accepts a new run once this one is handled.
    FPassphraseCheck.reset();
    ShowPassphraseCheckRunning(false);
    const TPassphraseResult& result = run->Result;
    if (!result.Succeeded()) {
        // A failed first set-up selects the typed passphrase for retyping. A failed change leaves
        // focus alone, since its passphrases were typed in the change dialog.
        if (!run->Change) {
            ledtPassphrase->setFocus();
            ledtPassphrase->selectAll();
        }
        Desktop().ShowMessage(this, TMessageKind::mkError, QString::fromStdString(result.ErrorText));
        return;
    }
    // UseSealingKey fills a scratch config. Only its key, id and file are taken over, the key
    // through std::move.
    TStorageConfig sealed;
    UseSealingKey(sealed, result.SealingKey, result.KeyFileId);
    FSealingKeyId = sealed.SealingKeyId;
    FSealingKey = std::move(sealed.SealingKey);
    FSealingKeyFile = sealed.SealingKeyFile;
    FPassphraseRemoved = false;
    // Both fields are emptied, since a passphrase in use is only stated by the placeholder.
    ledtPassphrase->clear();
    ledtPassphraseConfirm->clear();
    if (run->Change) {
        Desktop().ShowMessage(this, TMessageKind::mkInformation, Translated("MsgPhraseChangee"));
    }
    // A success of either kind goes straight on to SaveAndAccept; a failure returned above leaves
    // the dialog open.
    SaveAndAccept();
}

// A click while a look is under way is ignored. Remove stays disabled until PeerSealingLooked, and
// the look works on a snapshot of the fields taken now.
void TfrmConfig::bbtRemovePassphraseClick() {
    if (FPeerSealingLook) {
        return;
    }
    // What the bucket says of the other computer, off the window's thread.
    auto run = std::make_shared<TPeerSealingRun>();
    run->Config = ResultConfig();
    run->Dialog = this;
    FPeerSealingLook = run;
    bbtRemovePassphrase->setEnabled(false);
    QThreadPool::globalInstance()->start([run] {
        // An unconfigured connection is not asked at all and counts as not sealing, so the removal
        // then goes ahead without a question.
        run->Seals = run->Config.IsConfigured() && PeerSealsItsBundles(run->Config, run->Peer);
        QMetaObject::invokeMethod(
            qApp,
            [run] {
                if (run->Dialog) {
                    run->Dialog->PeerSealingLooked(run);
                }
            },
            Qt::QueuedConnection);
    });
}

// Forgets key, id and file in the dialog's state only. FPassphraseRemoved makes the placeholder
// say it was removed rather than that none exists.
void TfrmConfig::RemovePassphrase() {
    FSealingKey.clear();
    FSealingKeyId.clear();
    FSealingKeyFile.clear();
    FPassphraseRemoved = true;
    ledtPassphrase->clear();
    ledtPassphraseConfirm->clear();
    ShowPassphraseState();
}

void TfrmConfig::cbShowPassphraseClick(bool shown) {
    // The casts give the initializer list a single element type; both fields switch together.
    for (QLineEdit* field : {static_cast<QLineEdit*>(ledtPassphrase), static_cast<QLineEdit*>(ledtPassphraseConfirm)}) {
        field->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    }
}

void TfrmConfig::bbtGeneratePassphraseClick() {
    PutGeneratedPassphrase(ledtPassphrase, ledtPassphraseConfirm, lblPassphraseStrength);
    // Ticking Show emits toggled, which unmasks both fields, so the generated passphrase is
    // visible at once.
    cbShowPassphrase->setChecked(true);
}

void TfrmConfig::bbtChangePassphraseClick() {
    if (FPassphraseCheck) {
        return;
    }
    // Taken before the change dialog opens, so the run uses the fields as they were at the click.
    const TStorageConfig candidate = ResultConfig();
    TfrmChangePassphrase change(this, PassphraseUserWords(candidate));
    // Cancelling the change dialog ends here, with no run started.
    if (change.exec() != QDialog::Accepted) {
        return;
    }
    auto run = std::make_shared<TPassphraseCheckRun>();
    run->Config = candidate;
    run->Change = true;
    run->OldPassphrase = change.OldPassphrase();
    run->Passphrase = change.NewPassphrase();
    StartPassphraseCheck(run);
}

void TfrmConfig::PeerSealingLooked(const std::shared_ptr<TPeerSealingRun>& run) {
    // Only the current look counts; resetting it lets the next click start another.
    if (run != FPeerSealingLook) {
        return;
    }
    FPeerSealingLook.reset();
    // Re-enabled only while a key id is still set.
    bbtRemovePassphrase->setEnabled(!FSealingKeyId.empty());
    // When the peer still seals, the user is asked, with the peer's name filled into the message,
    // and No keeps the passphrase. A peer that does not seal means removal at once.
    if (run->Seals &&
        !Desktop().AskYesNo(this, QString::fromStdString(FillText(TranslateKey("MsgPairScelleEncore"), {run->Peer})))) {
        return;
    }
    RemovePassphrase();
}

} // namespace kestrow
