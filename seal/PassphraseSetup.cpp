#include "seal/PassphraseSetup.h"

#include "common/Environment.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "seal/KeyFile.h"
#include "seal/PassphraseStrength.h"
#include "seal/SealingKey.h"
#include "storage/BucketVersions.h"
#include "storage/StorageClient.h"

namespace kestrow {

namespace {

TPassphraseResult Failed(TPassphraseOutcome outcome, std::string errorText) {
    TPassphraseResult result;
    result.Outcome = outcome;
    result.ErrorText = std::move(errorText);
    return result;
}

TPassphraseResult Unreadable() {
    return Failed(TPassphraseOutcome::poUnreadable,
                  FillText(TranslateKey("MsgPhraseObjetIllisible"), {KeyFileObjectKey}));
}

TPassphraseResult NotChecked(const std::string& error) {
    return Failed(TPassphraseOutcome::poFailed, FillText(TranslateKey("MsgPhraseVerificationEchec"), {error}));
}

// The bucket's key file as it stands, with its ETag.
TTextReadOutcome ReadKeyFile(const TStorageConfig& config, std::string& text, std::string& etag, std::string& error) {
    TObjectRequest request;
    request.Key = KeyFileObjectKey;
    request.MaxBytes = 64 << 10; // a key file is a few hundred bytes
    return StorageReadText(config, request, text, error, &etag);
}

// The bucket key that the passphrase opens in the stored key file; another
// passphrase is told in the words of differentKey.
TPassphraseResult OpenedWith(const std::string& text, const TSecret& passphrase, const char* differentKey) {
    TKeyFile file;
    if (!ParseKeyFile(text, file)) {
        return Unreadable();
    }
    TPassphraseResult result;
    if (!OpenKeyFile(file, passphrase, result.SealingKey)) {
        return Failed(TPassphraseOutcome::poDifferent, TranslateKey(differentKey));
    }
    result.KeyFileId = KeyFileId(file);
    result.Outcome = TPassphraseOutcome::poMatched;
    return result;
}

// A new passphrase: refused when it is too easy to guess.
bool StrongEnough(const TStorageConfig& config, const TSecret& passphrase, TPassphraseResult& refusal) {
    const TPassphraseStrength strength = EstimatePassphraseStrength(passphrase, PassphraseUserWords(config));
    if (strength.Acceptable()) {
        return true;
    }
    refusal = Failed(TPassphraseOutcome::poWeak, WeakPassphraseText(strength));
    return false;
}

} // namespace

std::vector<std::string> PassphraseUserWords(const TStorageConfig& config) {
    return {config.S3Bucket,     config.S3Endpoint,       config.S3AccessKey, EnvText("USER"),
            EnvText("USERNAME"), EnvText("COMPUTERNAME"), "kestrow",          "vantrel"};
}

TPassphraseResult SetUpPassphrase(const TStorageConfig& config, const TSecret& passphrase) {
    std::string text;
    std::string etag;
    std::string error;
    switch (ReadKeyFile(config, text, etag, error)) {
    case TTextReadOutcome::trRead:
        return OpenedWith(text, passphrase, "MsgPhraseDifferente");
    case TTextReadOutcome::trNotText:
        return Unreadable();
    case TTextReadOutcome::trFailed:
        return NotChecked(error);
    case TTextReadOutcome::trMissing:
        break;
    }
    // The first computer of the bucket with a passphrase: a new bucket key.
    TPassphraseResult result;
    if (!StrongEnough(config, passphrase, result)) {
        return result;
    }
    result.SealingKey = RandomSecret(SealingKeyBytes);
    const TKeyFile file = NewKeyFile(passphrase, result.SealingKey);
    const std::string written = BuildKeyFile(file);
    TPutCondition onlyIfAbsent;
    onlyIfAbsent.IfAbsent = true;
    if (StoragePutText(config, KeyFileObjectKey, written, onlyIfAbsent, error) == TPutOutcome::puFailed) {
        return NotChecked(error);
    }
    // Read back, whatever the answer: a refusal may be the answer to a retry
    // of this very write, and a server that ignores If-None-Match lets two
    // set-ups write one after the other. The file that stands is the
    // bucket's; a passphrase that does not open it lost the race.
    if (ReadKeyFile(config, text, etag, error) != TTextReadOutcome::trRead) {
        return NotChecked(error.empty() ? std::string(KeyFileObjectKey) : error);
    }
    if (text != written) {
        return OpenedWith(text, passphrase, "MsgPhraseCourse");
    }
    DeleteSupersededVersions(config, KeyFileObjectKey);
    result.KeyFileId = KeyFileId(file);
    result.Outcome = TPassphraseOutcome::poCreated;
    return result;
}

TPassphraseResult ChangePassphrase(const TStorageConfig& config, const TSecret& oldPassphrase,
                                   const TSecret& newPassphrase) {
    std::string text;
    std::string etag;
    std::string error;
    switch (ReadKeyFile(config, text, etag, error)) {
    case TTextReadOutcome::trRead:
        break;
    case TTextReadOutcome::trMissing:
        return Failed(TPassphraseOutcome::poUnreadable,
                      FillText(TranslateKey("MsgPhraseRienAChanger"), {KeyFileObjectKey}));
    case TTextReadOutcome::trNotText:
        return Unreadable();
    case TTextReadOutcome::trFailed:
        return NotChecked(error);
    }
    TPassphraseResult opened = OpenedWith(text, oldPassphrase, "MsgPhraseAncienneFausse");
    if (!opened.Succeeded()) {
        return opened;
    }
    TPassphraseResult result;
    if (!StrongEnough(config, newPassphrase, result)) {
        return result;
    }
    // The same bucket key, wrapped anew; a key file of version 1 becomes one
    // of version 2 here, its derived key kept as the bucket key.
    const TKeyFile file = NewKeyFile(newPassphrase, opened.SealingKey);
    const std::string written = BuildKeyFile(file);
    TPutCondition unchanged;
    unchanged.IfMatch = etag;
    TPutOutcome put = StoragePutText(config, KeyFileObjectKey, written, unchanged, error);
    std::string now;
    if (put == TPutOutcome::puRefused && ReadKeyFile(config, now, etag, error) == TTextReadOutcome::trRead &&
        now == text) {
        // Refused though the file is the one read: a server that refuses a
        // matching If-Match on a write (the tests' RADOS Gateway does). The
        // read-back below is the check there, as where it is ignored.
        put = StoragePutText(config, KeyFileObjectKey, written, error) ? TPutOutcome::puWritten : TPutOutcome::puFailed;
    }
    if (put == TPutOutcome::puFailed) {
        return NotChecked(error);
    }
    if (ReadKeyFile(config, now, etag, error) != TTextReadOutcome::trRead) {
        return NotChecked(error.empty() ? std::string(KeyFileObjectKey) : error);
    }
    if (now != written) {
        // Another change (or a reset) came first: this one did not happen.
        return Failed(TPassphraseOutcome::poFailed, TranslateKey("MsgPhraseChangeeEntreTemps"));
    }
    DeleteSupersededVersions(config, KeyFileObjectKey); // the old passphrase's wrapping, above all
    result.SealingKey = std::move(opened.SealingKey);
    result.KeyFileId = KeyFileId(file);
    result.Outcome = TPassphraseOutcome::poChanged;
    return result;
}

bool ResetSealing(const TStorageConfig& config, std::string& errorText) {
    TDeleteRequest request;
    request.Key = KeyFileObjectKey;
    if (StorageDeleteObject(config, request, errorText) != TDeleteOutcome::dlDeleted) {
        return false;
    }
    DeleteSupersededVersions(config, KeyFileObjectKey);
    return true;
}

TKeyFileState CheckKeyFile(const TStorageConfig& config, std::string& text) {
    text.clear();
    if (config.SealingKeyId.empty()) {
        return TKeyFileState::ksCurrent;
    }
    std::string stored;
    std::string etag;
    std::string error;
    switch (ReadKeyFile(config, stored, etag, error)) {
    case TTextReadOutcome::trRead:
        break;
    case TTextReadOutcome::trMissing:
        text = FillText(TranslateKey("MsgFichierClesDisparu"), {KeyFileObjectKey});
        return TKeyFileState::ksChanged;
    case TTextReadOutcome::trNotText:
        text = Unreadable().ErrorText;
        return TKeyFileState::ksChanged;
    case TTextReadOutcome::trFailed:
        text = NotChecked(error).ErrorText;
        return TKeyFileState::ksFailed;
    }
    TKeyFile file;
    if (!ParseKeyFile(stored, file)) {
        text = Unreadable().ErrorText;
        return TKeyFileState::ksChanged;
    }
    // A computer set up before key files had ids knows only version 1.
    const bool sameFile = config.SealingKeyFile.empty() ? file.Version == 1 : KeyFileId(file) == config.SealingKeyFile;
    if (!KeyMatches(file, config.SealingKey) || !sameFile) {
        text = TranslateKey("MsgPhraseChangeeAilleurs");
        return TKeyFileState::ksChanged;
    }
    return TKeyFileState::ksCurrent;
}

void UseSealingKey(TStorageConfig& config, const TSecret& sealingKey, const std::string& keyFileId) {
    config.SealingKey.clear();
    config.SealingKeyId.clear();
    config.SealingKeyFile.clear();
    if (!sealingKey.empty()) {
        config.SealingKey = sealingKey;
        config.SealingKeyId = HexOf(KeyIdOf(sealingKey));
        config.SealingKeyFile = keyFileId;
    }
}

} // namespace kestrow
