/*
 * Checks the passphrase estimator against phrases a guesser tries early and long phrases of
 * unrelated words, and checks the wording of its refusals in English and French. It also checks
 * the generator's fixed format, its randomness and the strength reported for what it generates.
 * The current language is process-wide state set by SetCurrentLanguage, so each test that reads
 * text sets English first, and the test that switches to French switches back before it ends.
 */
#include "seal/PassphraseStrength.h"

#include "i18n/Translations.h"

#include <cmath>
#include <gtest/gtest.h>
#include <set>

namespace kestrow {
namespace {

// What the estimator makes of passphrases people type: the ones a guesser
// tries early are refused, with words on why; long ones of unrelated words
// and generated ones pass.
TEST(PassphraseStrength, RefusesWhatAGuesserTriesEarlyAndTakesLongUnrelatedWords) {
    struct TCase {
        const char* Passphrase;
        bool Acceptable;
        TStrengthLevel AtMost; // the level is no higher than this
    };
    const TCase cases[] = {
        {"password", false, TStrengthLevel::slVeryWeak},
        {"hunter2", false, TStrengthLevel::slVeryWeak},
        {"winter2024!", false, TStrengthLevel::slVeryWeak},
        {"Quillfeather", false, TStrengthLevel::slVeryWeak},
        {"qwertyuiopasdfgh", false, TStrengthLevel::slWeak},
        {"Tr0ub4dor&3", false, TStrengthLevel::slWeak},
        {"correct horse battery", false, TStrengthLevel::slWeak},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false, TStrengthLevel::slWeak},
        {"correct horse battery staple", true, TStrengthLevel::slExcellent},
        {"sealed bundles between two computers", true, TStrengthLevel::slExcellent},
        {"Je suis un petit chat gris", true, TStrengthLevel::slExcellent},
    };
    for (const TCase& c : cases) {
        const TPassphraseStrength strength = EstimatePassphraseStrength(c.Passphrase);
        // The bits are printed on failure, so a miss shows how close the estimate came to the line
        // between refused and accepted.
        EXPECT_EQ(strength.Acceptable(), c.Acceptable) << c.Passphrase << ": " << strength.Bits;
        // The int casts rely on the enum's declared order rising from very weak to excellent; a
        // level equal to AtMost passes.
        EXPECT_LE(static_cast<int>(strength.Level), static_cast<int>(c.AtMost)) << c.Passphrase;
        // The refusal text is empty exactly when the phrase is acceptable, so either can serve as
        // the test.
        EXPECT_EQ(WeakPassphraseText(strength).empty(), c.Acceptable) << c.Passphrase;
    }
    // An empty passphrase is worth zero bits, not a negative or undefined figure.
    EXPECT_EQ(EstimatePassphraseStrength("").Bits, 0);
}

// The bucket's own name and the user's are what a guesser tries first.
TEST(PassphraseStrength, TheSettingsOwnWordsCountAsWeak) {
    const TSecret passphrase = "northwind-archive-vault-lantern";
    EXPECT_TRUE(EstimatePassphraseStrength(passphrase).Acceptable());
    // The phrase that passes alone is refused once it appears among the setting's own words, so
    // those words must lower the estimate.
    EXPECT_FALSE(EstimatePassphraseStrength(passphrase, {"bucket", "northwind-archive-vault-lantern"}).Acceptable());
}

TEST(PassphraseStrength, TellsTheLevelAndTheBitsInWordsWithWhatToDo) {
    SetCurrentLanguage(TLanguage::lgEnglish);
    const TPassphraseStrength weak = EstimatePassphraseStrength("hunter2");
    // The bits are shown truncated to a whole number, which is why the expected text is built with
    // an int cast.
    EXPECT_EQ(StrengthText(weak), "Strength: very weak (" + std::to_string(static_cast<int>(weak.Bits)) + " bits)");
    const std::string refusal = WeakPassphraseText(weak);
    EXPECT_NE(refusal.find("too easy to guess"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("60 bits are needed"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("generate"), std::string::npos) << refusal;
}

TEST(PassphraseStrength, GeneratedPassphrasesAreRandomAndStrong) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const TSecret generated = GeneratePassphrase();
        const std::string text(generated.View());
        // Five groups of four drawn characters joined by four dashes: 20 + 4 = 24, with the dashes
        // at positions 4, 9, 14 and 19.
        ASSERT_EQ(text.size(), 24u) << text;
        for (size_t at = 0; at < text.size(); ++at) {
            if (at % 5 == 4) {
                EXPECT_EQ(text[at], '-') << text;
            } else {
                // The 32 allowed characters are the lowercase letters other than l and o, and the
                // digits 2 to 9.
                EXPECT_NE(std::string("abcdefghijkmnpqrstuvwxyz23456789").find(text[at]), std::string::npos) << text;
            }
        }
        EXPECT_EQ(EstimatePassphraseStrength(generated).Level, TStrengthLevel::slExcellent) << text;
        seen.insert(text);
    }
    // Fifty calls give fifty distinct results; at 100 bits a draw, a repeat would mean the draws
    // are not independent.
    EXPECT_EQ(seen.size(), 50u);
}

// The strength said of a generated passphrase is what the generator draws
// (characters times log2 of the alphabet), read here from what it gives.
TEST(PassphraseStrength, AGeneratedPassphraseIsToldWhatTheGeneratorDraws) {
    std::set<char> alphabet;
    size_t drawn = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::string text(GeneratePassphrase().View());
        // drawn is reset on each pass, so after the loop it holds the last passphrase's count, 20.
        drawn = 0;
        for (const char c : text) {
            if (c != '-') {
                alphabet.insert(c);
                ++drawn;
            }
        }
    }
    // Two thousand draws of 20 characters each make missing any of the 32 characters practically
    // impossible, so the set is the whole alphabet.
    ASSERT_EQ(alphabet.size(), 32u);
    const TPassphraseStrength told = GeneratedPassphraseStrength();
    // 20 drawn characters from 32: 20 × log2(32) = 20 × 5 = 100 bits, the figure the text below
    // shows.
    EXPECT_DOUBLE_EQ(told.Bits, static_cast<double>(drawn) * std::log2(static_cast<double>(alphabet.size())));
    EXPECT_EQ(StrengthText(told), "Strength: excellent (100 bits)");
    SetCurrentLanguage(TLanguage::lgFrench);
    EXPECT_EQ(StrengthText(told), "Solidité : excellente (100 bits)");
    SetCurrentLanguage(TLanguage::lgEnglish);
}

} // namespace
} // namespace kestrow
