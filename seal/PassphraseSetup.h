#pragma once

#include "common/Secret.h"
#include "storage/StorageConfig.h"

#include <string>
#include <vector>

namespace kestrow {

// How a passphrase typed on this computer stands against the bucket's key
// file.
enum class TPassphraseOutcome {
    poMatched,    // the passphrase opens the bucket's key file
    poCreated,    // the bucket had no key file: this computer wrote it (a new bucket key)
    poChanged,    // the key file now wraps the bucket key under the new passphrase
    poDifferent,  // another passphrase was set for this bucket (or, for a change, the old one is not it)
    poWeak,       // a new passphrase that is too easy to guess (ErrorText says how weak)
    poUnreadable, // the bucket's object is no key file (ErrorText names it)
    poFailed,     // the bucket could not be read or written (ErrorText)
};

struct TPassphraseResult {
    TPassphraseOutcome Outcome = TPassphraseOutcome::poFailed;
    TSecret SealingKey;    // matched, created or changed: the bucket key
    std::string KeyFileId; // and the key file it came from (KeyFileId)
    std::string ErrorText;
    bool Succeeded() const {
        return Outcome == TPassphraseOutcome::poMatched || Outcome == TPassphraseOutcome::poCreated ||
               Outcome == TPassphraseOutcome::poChanged;
    }
};

// Opens the bucket's key file with the passphrase. When the bucket has none,
// makes one for a new random bucket key (a passphrase that is too weak is
// refused first) and writes it only where none stands (If-None-Match: *).
// Where the server does not honour that, the key file is read back: the one
// that stands is the bucket's, and a passphrase that does not open it is told
// that another computer set one at the same moment. Takes the key
// derivation's time (about a second), once.
TPassphraseResult SetUpPassphrase(const TStorageConfig& config, const TSecret& passphrase);

// Wraps the bucket key anew under another passphrase: the old one must open
// the key file, and the new one must be strong enough. The key file is
// replaced only while it is the one read (If-Match, and read back where the
// server ignores it). The bucket key stays: the bundles that wait and the
// other computer's key stay good, and the other computer is told, at its
// next use, to type the new passphrase. Takes two key derivations' time.
TPassphraseResult ChangePassphrase(const TStorageConfig& config, const TSecret& oldPassphrase,
                                   const TSecret& newPassphrase);

// The way out when the passphrase is lost: removes the bucket's key file, so
// that the next passphrase set makes a new bucket key. Bundles sealed under
// the old key can no longer be opened by anyone. False with the error text.
[[nodiscard]] bool ResetSealing(const TStorageConfig& config, std::string& errorText);

// Whether the bucket's key file is still the one this computer set up with.
enum class TKeyFileState {
    ksCurrent, // the same file (or sealing is off here)
    ksChanged, // another passphrase or key was set since, or the file is gone: Text says to type it again
    ksFailed,  // it could not be read: Text says why
};

// Reads the bucket's key file and compares it with the settings' key and key
// file; sealing off needs no read. A computer set up before key files had
// ids keeps working while the bucket's file is one of version 1 for its key.
TKeyFileState CheckKeyFile(const TStorageConfig& config, std::string& text);

// Puts a key and its key file into the settings (sealing on), or clears them
// (sealing off: an empty key).
void UseSealingKey(TStorageConfig& config, const TSecret& sealingKey, const std::string& keyFileId = std::string());

// What a guesser tries first for these settings: the bucket, the endpoint,
// the access key and the user's name.
std::vector<std::string> PassphraseUserWords(const TStorageConfig& config);

} // namespace kestrow
