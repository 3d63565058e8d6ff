#pragma once

#include "storage/StorageConfig.h"

#include <string>

namespace kestrow {

// How a passphrase typed on this computer stands against the bucket's
// key-check object.
enum class TPassphraseOutcome {
    poMatched,    // the key of the passphrase is the one the bucket's check names
    poCreated,    // the bucket had no check: this computer wrote it
    poDifferent,  // another passphrase was set for this bucket
    poUnreadable, // the bucket's object is no key check (ErrorText names it)
    poFailed,     // the bucket could not be read or written (ErrorText)
};

struct TPassphraseResult {
    TPassphraseOutcome Outcome = TPassphraseOutcome::poFailed;
    std::string SealingKey; // matched or created
    std::string ErrorText;
};

// Derives the sealing key of the passphrase with the salt and limits of the
// bucket's key-check object, and checks it against the object; when the
// bucket has none, makes one (a fresh salt, the moderate limits) and writes
// it, then reads it back: a check that another computer wrote at the same
// moment wins, and the passphrase is checked against it. Takes the key
// derivation's time (about a second), once.
TPassphraseResult SetUpPassphrase(const TStorageConfig& config, const std::string& passphrase);

// Puts a matched or created key into the settings (sealing on), or clears
// them (sealing off).
void UseSealingKey(TStorageConfig& config, const std::string& sealingKey);

} // namespace kestrow
