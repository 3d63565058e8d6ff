#pragma once

#include "common/Secret.h"
#include "storage/StorageConfig.h"

#include <QDialog>
#include <functional>
#include <memory>
#include <string>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QSpinBox;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QShowEvent;
class QToolButton;
class QWidget;

namespace kestrow {

class TLabeledEdit;
struct TConnectionTestRun;
struct TPassphraseCheckRun;
struct TSettingsSaveRun;
struct TPeerSealingRun;

// How the dialog saves what OK confirms, on a thread of its own; throws with
// the reason, in words, when it cannot (a keyring that refuses, a file that
// cannot be written). Returns what the user must be told of a save that
// succeeded (the keyring did not answer, and the secrets went elsewhere).
using TSettingsSaver = std::function<std::string(const TStorageConfig& config)>;

// The storage settings dialog: endpoint, access key, secret key and bucket,
// the addressing, the encryption passphrase, a connection test, the usage
// event and the interface language.
class TfrmConfig : public QDialog {
    Q_OBJECT
public:
    explicit TfrmConfig(QWidget* parent = nullptr);
    ~TfrmConfig() override;

    // Shows the record's four edited fields; provider and region are not
    // shown. The passphrase itself is never shown again: the field is empty,
    // and says whether one is set. This computer's name, the folder received
    // files go to and what they do to files of the same name are shown too.
    void LoadFrom(const TStorageConfig& config);
    // OK saves through it, and the dialog stays open with a refusal; without
    // one (the default), OK accepts at once and nothing is saved.
    void SetSaver(TSettingsSaver saver) { FSaver = std::move(saver); }
    // The four edits, trimmed, and the addressing chosen, on an empty record:
    // provider spCloudflareR2, empty region; with the sealing key as loaded,
    // as removed, or as the passphrase typed and checked at OK gave it.
    TStorageConfig ResultConfig() const;
    // Whether the usage event check box is ticked.
    bool UsageEventChecked() const;

    void OnChangeTracking();
    void sbLANGClick(QToolButton* button);
    // Starts the connection test on a thread of its own, or cancels the one
    // that runs: the dialog stays live meanwhile.
    void bbtTestConnectionClick();
    void bbtHelpClick();
    // OK: a typed passphrase must be typed alike in its confirmation, and is
    // checked against the bucket first, on a thread of its own while the
    // fields are held still (the key derivation takes about a second); one
    // that another computer did not set, or a new one too weak, keeps the
    // dialog open, with the reason.
    void bbtOkClick();
    void done(int result) override;
    // Escape and the close box wait while the settings are being saved.
    void reject() override;
    void bbtRemovePassphraseClick();
    // The folder chooser for received files.
    void bbtChooseFolderClick();
    void cbShowPassphraseClick(bool shown);
    // A strong passphrase from the system's random source, in both fields and shown.
    void bbtGeneratePassphraseClick();
    // Asks for the current passphrase and a new one, then wraps the bucket's
    // key under the new one (on a thread, as at OK); done, the dialog closes
    // as with OK, so that the new key file is what the settings hold.
    void bbtChangePassphraseClick();

    // The first start: a line above the fields that says what Kestrow needs
    // and where to get it, and a link to the help's table of providers.
    void ShowWelcome();
    void bbtProvidersClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Puts the fields, laid out at their places, into a scroll area between
    // nothing and the buttons, which stay in view beneath it.
    void PutFieldsInScrollArea();
    // The size that shows all the fields where the screen has room for them,
    // else the screen's height with the fields to scroll.
    void FitToScreen();
    // This computer's part of the dialog (its name, where received files go,
    // same-named files) and what is said of the fields as they are typed.
    int AddThisComputerFields(int top);
    void OrderThisComputerTabs();
    void LoadThisComputer(const TStorageConfig& config);
    void ThisComputerInto(TStorageConfig& config) const;
    void TranslateThisComputer();
    // Says beneath the fields what is wrong with the endpoint, the bucket,
    // the name or the folder; true when nothing is.
    bool ShowSettingsCheck();
    // OK: the settings saved off the window's thread, the fields held still;
    // the dialog closes once they are, and stays open with the reason if not.
    void SaveAndAccept();
    void SettingsSaveEnded(const std::shared_ptr<TSettingsSaveRun>& run);
    void HoldFields(bool held);
    void ShowTestResult(bool found, const QString& text);
    // "Remove": the bucket is asked first whether the other computer still
    // seals, and the user warned when it does.
    void PeerSealingLooked(const std::shared_ptr<TPeerSealingRun>& run);
    void RemovePassphrase();
    void FormCreate();
    void Translate();
    void ShowTestRunning(bool running);
    void CancelConnectionTest();
    void ConnectionTestEnded(const std::shared_ptr<TConnectionTestRun>& run);
    int CreatePassphraseFields(int top);
    void ShowPassphraseState();
    void ShowPassphraseCheckRunning(bool running);
    void StartPassphraseCheck(const std::shared_ptr<TPassphraseCheckRun>& run);
    void PassphraseCheckEnded(const std::shared_ptr<TPassphraseCheckRun>& run);

    QGroupBox* gbLangue;
    QToolButton* sbENG;
    QToolButton* sbFRA;
    QButtonGroup* FLanguageGroup;
    TLabeledEdit* ledtEndpoint;
    TLabeledEdit* ledtAccessKeyId;
    TLabeledEdit* ledtSecretAccessKey;
    TLabeledEdit* ledtBucket;
    QLabel* lblAddressing;
    QComboBox* cbAddressing;
    TLabeledEdit* ledtPassphrase;
    QCheckBox* cbShowPassphrase;
    QPushButton* bbtRemovePassphrase;
    TLabeledEdit* ledtPassphraseConfirm;
    QPushButton* bbtGeneratePassphrase;
    QLabel* lblPassphraseStrength;
    QPushButton* bbtChangePassphrase;
    QLabel* lblPassphraseHelp;
    QCheckBox* cbUsageEvent;
    QPushButton* bbtTestConnection;
    QProgressBar* pbTestConnection;
    QScrollArea* sbxFields = nullptr;
    QWidget* pnlFields = nullptr;
    QWidget* Panel1;
    QPushButton* bbtHelp;
    QPushButton* bbtOk;
    QWidget* Panel3;
    QPushButton* bbtCancel;
    std::shared_ptr<TConnectionTestRun> FConnectionTest;   // the test running, if any
    std::shared_ptr<TPassphraseCheckRun> FPassphraseCheck; // the check running at OK, if any
    QLabel* lblWelcome = nullptr;
    QPushButton* bbtProviders = nullptr;
    // The sealing key and its key file: the record's, until removed or
    // replaced at OK or by a change.
    std::string FSealingKeyId;
    TSecret FSealingKey;
    std::string FSealingKeyFile;
    bool FPassphraseRemoved = false;
    // This computer.
    QGroupBox* gbThisComputer = nullptr;
    TLabeledEdit* ledtComputerName = nullptr;
    TLabeledEdit* ledtReceiveFolder = nullptr;
    QPushButton* bbtChooseFolder = nullptr;
    QLabel* lblSameNames = nullptr;
    QComboBox* cbSameNames = nullptr;
    QLabel* lblLimits = nullptr;
    QLabel* lblUploadLimit = nullptr;
    QSpinBox* seUploadLimit = nullptr;
    QLabel* lblDownloadLimit = nullptr;
    QSpinBox* seDownloadLimit = nullptr;
    QLabel* lblSettingsCheck = nullptr;
    QLabel* lblTestResult = nullptr;
    QString FTestResult;
    std::string FSavedComputerName; // kept as it is while COMPUTERNAME names the computer
    bool FNameFromVariable = false;
    TSettingsSaver FSaver;
    std::shared_ptr<TSettingsSaveRun> FSettingsSave;   // the save running at OK, if any
    std::shared_ptr<TPeerSealingRun> FPeerSealingLook; // the look before "Remove", if any
};

// Removes leading and trailing white space and control characters.
QString TrimmedField(const QString& text);

// Runs the dialog modally on the caller's record. True when the user
// confirmed with OK, the record then replaced by the dialog's result, saved
// (SaveStorageConfig, off the window's thread, before the dialog closes),
// and the usage event's setting saved; false otherwise, the record left
// exactly as it was. `welcome`: the first start's dialog, with its welcome line.
[[nodiscard]] bool ShowStorageConfigDialog(TStorageConfig& config, QWidget* parent = nullptr, bool welcome = false);

} // namespace kestrow
