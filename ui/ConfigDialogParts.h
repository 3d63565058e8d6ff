// What the settings dialog's files share: the work each does on a thread of
// the pool, and the small makers and readers of its fields.
#pragma once

#include "common/HttpTransport.h"
#include "common/Secret.h"
#include "seal/PassphraseSetup.h"
#include "storage/Addressing.h"
#include "storage/BucketCheck.h"
#include "storage/StorageConfig.h"
#include "ui/ConfigDialog.h"

#include <QPointer>
#include <QString>
#include <atomic>
#include <string>

class QWidget;

namespace kestrow {

class TLabeledEdit;

// One connection test, on a thread of the pool. The dialog may walk away from
// it (Cancel, or closing): the request sees Stop within a second and ends,
// and its result then goes nowhere.
struct TConnectionTestRun : THttpObserver {
    TStorageConfig Config;
    std::atomic<bool> Stop{false};
    TBucketCheck Check;          // the addressing, then the bucket check once it reached the bucket
    QPointer<TfrmConfig> Dialog; // read on the windows' thread only

    bool Cancelled() override { return Stop.load(); }
};

// The check of a typed passphrase against the bucket, or a change of
// passphrase, on a thread of the pool: the key derivation takes about a
// second, and a server that does not answer up to the connection's
// time-outs. The passphrases are wiped there once used; a dialog that walked
// away meanwhile gets nothing.
struct TPassphraseCheckRun {
    TStorageConfig Config;
    TSecret Passphrase;    // the one typed, or the new one of a change
    TSecret OldPassphrase; // a change: the current one
    bool Change = false;
    TPassphraseResult Result;
    QPointer<TfrmConfig> Dialog; // read on the windows' thread only
};

// The save of the settings at OK, on a thread of the pool: the keyring may
// ask the desktop to unlock it, and that waits for the user.
struct TSettingsSaveRun {
    TStorageConfig Config;
    TSettingsSaver Save;
    std::string Error;
    std::string Notice;
    QPointer<TfrmConfig> Dialog; // read on the windows' thread only
};

// The look at the bucket before "Remove": does the other computer still seal?
struct TPeerSealingRun {
    TStorageConfig Config;
    bool Seals = false;
    std::string Peer;
    QPointer<TfrmConfig> Dialog; // read on the windows' thread only
};

namespace config_dialog {

QString Translated(const char* key);

// A field of the dialog, with its label above, at this height.
TLabeledEdit* MakeEdit(QWidget* parent, const char* name, int top);

} // namespace config_dialog

} // namespace kestrow
