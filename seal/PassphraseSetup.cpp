#include "seal/PassphraseSetup.h"

#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "seal/KeyCheckObject.h"
#include "seal/SealingKey.h"
#include "storage/StorageClient.h"

namespace kestrow {

namespace {

TPassphraseResult Failed(TPassphraseOutcome outcome, std::string errorText) {
    TPassphraseResult result;
    result.Outcome = outcome;
    result.ErrorText = std::move(errorText);
    return result;
}

TPassphraseResult CheckedAgainst(const std::string& text, const std::string& passphrase) {
    TKeyCheckObject object;
    if (!ParseKeyCheckObject(text, object)) {
        return Failed(TPassphraseOutcome::poUnreadable,
                      FillText(TranslateKey("MsgPhraseObjetIllisible"), {KeyCheckObjectKey}));
    }
    TPassphraseResult result;
    result.SealingKey = DeriveSealingKey(passphrase, object.Derivation);
    if (!KeyMatches(object, result.SealingKey)) {
        ForgetSecret(result.SealingKey);
        return Failed(TPassphraseOutcome::poDifferent, TranslateKey("MsgPhraseDifferente"));
    }
    result.Outcome = TPassphraseOutcome::poMatched;
    return result;
}

} // namespace

TPassphraseResult SetUpPassphrase(const TStorageConfig& config, const std::string& passphrase) {
    std::string text;
    std::string error;
    switch (StorageReadText(config, KeyCheckObjectKey, text, error)) {
    case TTextReadOutcome::trRead:
        return CheckedAgainst(text, passphrase);
    case TTextReadOutcome::trNotText:
        return Failed(TPassphraseOutcome::poUnreadable,
                      FillText(TranslateKey("MsgPhraseObjetIllisible"), {KeyCheckObjectKey}));
    case TTextReadOutcome::trFailed:
        return Failed(TPassphraseOutcome::poFailed, FillText(TranslateKey("MsgPhraseVerificationEchec"), {error}));
    case TTextReadOutcome::trMissing:
        break;
    }
    // The first computer of the bucket with a passphrase.
    TPassphraseResult result;
    const TKeyCheckObject object = NewKeyCheckObject(passphrase, result.SealingKey);
    const std::string written = BuildKeyCheckObject(object);
    if (!StoragePutText(config, KeyCheckObjectKey, written, error)) {
        ForgetSecret(result.SealingKey);
        return Failed(TPassphraseOutcome::poFailed, FillText(TranslateKey("MsgPhraseVerificationEchec"), {error}));
    }
    // Two computers setting theirs at once: the object that stays is the one
    // both must match.
    if (StorageReadText(config, KeyCheckObjectKey, text, error) != TTextReadOutcome::trRead) {
        ForgetSecret(result.SealingKey);
        return Failed(TPassphraseOutcome::poFailed, FillText(TranslateKey("MsgPhraseVerificationEchec"), {error}));
    }
    if (text != written) {
        ForgetSecret(result.SealingKey);
        return CheckedAgainst(text, passphrase);
    }
    result.Outcome = TPassphraseOutcome::poCreated;
    return result;
}

void UseSealingKey(TStorageConfig& config, const std::string& sealingKey) {
    ForgetSecret(config.SealingKey);
    config.SealingKeyId.clear();
    if (!sealingKey.empty()) {
        config.SealingKey = sealingKey;
        config.SealingKeyId = HexOf(KeyIdOf(sealingKey));
    }
}

} // namespace kestrow
