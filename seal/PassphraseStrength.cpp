/*
 * Rates passphrases with zxcvbn, sorts the estimated bits into five levels and turns a result into
 * translated text. It also makes random passphrases, whose strength is computed from how they are
 * built rather than estimated. EstimatePassphraseStrength feeds LevelOf, and WeakPassphraseText
 * builds on StrengthText. The generator and GeneratedPassphraseStrength share the alphabet and
 * group sizes, so the stated strength follows them if they change.
 */
#include "seal/PassphraseStrength.h"

#include "i18n/TextFormat.h"
#include "i18n/Translations.h"

#include <cmath>
#include <sodium.h>
#include <stdexcept>
#include <zxcvbn.h>

namespace kestrow {

namespace {

// 32 characters, so that each one carries 5 bits.
const char GeneratedAlphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";
constexpr size_t GeneratedGroups = 5;
constexpr size_t GeneratedGroupLength = 4;

// The bands: below 40 bits is very weak, below MinimumPassphraseBits (60) weak, below 80 good,
// below 100 strong, and 100 or more excellent. For example, 67 bits is good, and a generated
// passphrase's 100 bits is excellent.
TStrengthLevel LevelOf(double bits) {
    if (bits < 40) {
        return TStrengthLevel::slVeryWeak;
    }
    if (bits < MinimumPassphraseBits) {
        return TStrengthLevel::slWeak;
    }
    if (bits < 80) {
        return TStrengthLevel::slGood;
    }
    return bits < 100 ? TStrengthLevel::slStrong : TStrengthLevel::slExcellent;
}

// slExcellent breaks out to the final return, so every level value, and any value outside the
// enum, yields a translation key.
const char* LevelKey(TStrengthLevel level) {
    switch (level) {
    case TStrengthLevel::slVeryWeak:
        return "MsgForceTresFaible";
    case TStrengthLevel::slWeak:
        return "MsgForceFaible";
    case TStrengthLevel::slGood:
        return "MsgForceBonne";
    case TStrengthLevel::slStrong:
        return "MsgForceForte";
    case TStrengthLevel::slExcellent:
        break;
    }
    return "MsgForceExcellente";
}

} // namespace

TPassphraseStrength EstimatePassphraseStrength(const TSecret& passphrase, const std::vector<std::string>& userWords) {
    TPassphraseStrength strength;
    // An empty passphrase returns 0 bits and very weak without calling zxcvbn.
    if (passphrase.empty()) {
        return strength;
    }
    // zxcvbn reads a C string: a guarded copy with its terminator.
    const TSecret text = TSecret::Joined(passphrase.View(), std::string_view("\0", 1));
    // zxcvbn takes a null-terminated array of C strings. Empty words are skipped, and the pointers
    // point into userWords, which outlives the call.
    std::vector<const char*> words;
    for (const std::string& word : userWords) {
        if (!word.empty()) {
            words.push_back(word.c_str());
        }
    }
    words.push_back(nullptr);
    strength.Bits = ZxcvbnMatch(text.data(), words.data(), nullptr);
    // A NaN, infinite or negative estimate becomes 0, so LevelOf and the int casts in the text
    // functions get a sane value.
    if (!std::isfinite(strength.Bits) || strength.Bits < 0) {
        strength.Bits = 0;
    }
    strength.Level = LevelOf(strength.Bits);
    return strength;
}

std::string StrengthText(const TPassphraseStrength& strength) {
    // The bits are truncated for display, so 59.9 bits shows as 59.
    return FillText(TranslateKey("MsgForcePhrase"),
                    {TranslateKey(LevelKey(strength.Level)), std::to_string(static_cast<int>(strength.Bits))});
}

std::string WeakPassphraseText(const TPassphraseStrength& strength) {
    if (strength.Acceptable()) {
        return std::string();
    }
    return FillText(TranslateKey("MsgPhraseTropFaible"),
                    {StrengthText(strength), std::to_string(static_cast<int>(MinimumPassphraseBits))});
}

TPassphraseStrength GeneratedPassphraseStrength() {
    TPassphraseStrength strength;
    // Twenty characters, each drawn from 32 symbols, give 20 × log2(32) = 100 bits. The minus one
    // leaves out the string's terminator.
    strength.Bits = static_cast<double>(GeneratedGroups * GeneratedGroupLength) *
                    std::log2(static_cast<double>(sizeof GeneratedAlphabet - 1));
    strength.Level = LevelOf(strength.Bits);
    return strength;
}

TSecret GeneratePassphrase() {
    // The library must start before randombytes_uniform is used. A failure throws rather than
    // returning a passphrase.
    if (sodium_init() < 0) {
        throw std::runtime_error("The cryptography library cannot start");
    }
    // Five groups of four, plus four dashes, make 5 × 5 − 1 = 24 characters, which the loops below
    // fill exactly.
    TSecret passphrase = TSecret::OfSize(GeneratedGroups * (GeneratedGroupLength + 1) - 1);
    size_t at = 0;
    for (size_t group = 0; group < GeneratedGroups; ++group) {
        if (group > 0) {
            passphrase.data()[at++] = '-';
        }
        for (size_t i = 0; i < GeneratedGroupLength; ++i) {
            // Each character is drawn uniformly from the 32 symbols, with the terminator excluded
            // by the minus one.
            passphrase.data()[at++] = GeneratedAlphabet[randombytes_uniform(sizeof GeneratedAlphabet - 1)];
        }
    }
    return passphrase;
}

} // namespace kestrow
