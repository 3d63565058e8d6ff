#pragma once

#include "common/Secret.h"

#include <string>
#include <vector>

namespace kestrow {

// How hard a passphrase is to guess, as zxcvbn estimates it (the estimator
// password managers use: dictionaries, names, keyboard walks, dates,
// repeats, l33t). Whoever can read the bucket can test guesses against its
// key file offline, at one key derivation each, so the passphrase's strength
// is the whole defence: a new passphrase needs MinimumPassphraseBits.
enum class TStrengthLevel { slVeryWeak, slWeak, slGood, slStrong, slExcellent };

// 2^60 guesses at a million key derivations a second take 36,000 years.
inline constexpr double MinimumPassphraseBits = 60;

struct TPassphraseStrength {
    double Bits = 0; // log2 of the guesses the estimate needs
    TStrengthLevel Level = TStrengthLevel::slVeryWeak;
    bool Acceptable() const { return Bits >= MinimumPassphraseBits; }
};

// userWords: what a guesser tries first for this user (the bucket's name,
// the endpoint, the user's and computer's names), counted as weak.
TPassphraseStrength EstimatePassphraseStrength(const TSecret& passphrase,
                                               const std::vector<std::string>& userWords = {});

// The estimate in words: "good (67 bits)", in the current language.
std::string StrengthText(const TPassphraseStrength& strength);

// Why a new passphrase is refused, with what to do; empty when it is strong
// enough.
std::string WeakPassphraseText(const TPassphraseStrength& strength);

// A passphrase from the system's random source: five groups of four letters
// and digits (no l, o, 0 or 1, which read alike).
TSecret GeneratePassphrase();

// What GeneratePassphrase gives by construction: log2 of the alphabet's size
// for each character drawn (100 bits). This, not an estimate of one draw, is
// what the window and the CLI say of a generated passphrase.
TPassphraseStrength GeneratedPassphraseStrength();

} // namespace kestrow
