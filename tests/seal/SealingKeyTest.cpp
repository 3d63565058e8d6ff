#include "seal/SealingKey.h"
#include "seal/KeyCheckObject.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace kestrow {
namespace {

TKeyDerivation FixedDerivation(char saltByte) {
    TKeyDerivation derivation;
    derivation.Salt = std::string(SealingSaltBytes, saltByte);
    derivation.OpsLimit = crypto_pwhash_OPSLIMIT_MODERATE;
    derivation.MemLimit = crypto_pwhash_MEMLIMIT_MODERATE;
    return derivation;
}

TEST(SealingKey, DerivesTheSameKeyFromThePassphraseAndSaltOnly) {
    const std::string key = DeriveSealingKey("correct horse", FixedDerivation('a'));
    ASSERT_EQ(key.size(), SealingKeyBytes);
    EXPECT_EQ(DeriveSealingKey("correct horse", FixedDerivation('a')), key);
    EXPECT_NE(DeriveSealingKey("correct horsf", FixedDerivation('a')), key);
    EXPECT_NE(DeriveSealingKey("correct horse", FixedDerivation('b')), key);
    // The check and the id are public, the wrapping key is not one of them.
    EXPECT_EQ(KeyCheckOf(key).size(), 32u);
    EXPECT_EQ(KeyIdOf(key), KeyCheckOf(key).substr(0, SealingKeyIdBytes));
    EXPECT_NE(WrappingKeyOf(key), KeyCheckOf(key));
    EXPECT_NE(WrappingKeyOf(key), key);
}

TEST(SealingKey, NewDerivationsTakeTheModerateLimitsAndAFreshSalt) {
    const TKeyDerivation a = NewKeyDerivation();
    const TKeyDerivation b = NewKeyDerivation();
    EXPECT_EQ(a.OpsLimit, crypto_pwhash_OPSLIMIT_MODERATE);
    EXPECT_EQ(a.MemLimit, crypto_pwhash_MEMLIMIT_MODERATE);
    EXPECT_EQ(a.Salt.size(), SealingSaltBytes);
    EXPECT_NE(a.Salt, b.Salt);
    EXPECT_TRUE(IsAcceptableDerivation(a));
}

TEST(SealingKey, RefusesLimitsBelowModerateOrBeyondWhatAComputerGives) {
    struct TCase {
        const char* Why;
        uint64_t Ops;
        uint64_t Mem;
        size_t Salt;
        bool Acceptable;
    };
    const uint64_t ops = crypto_pwhash_OPSLIMIT_MODERATE;
    const uint64_t mem = crypto_pwhash_MEMLIMIT_MODERATE;
    const TCase cases[] = {
        {"moderate", ops, mem, 16, true},
        {"sensitive memory", ops, uint64_t(1) << 30, 16, true},
        {"interactive passes", crypto_pwhash_OPSLIMIT_INTERACTIVE, mem, 16, false},
        {"interactive memory", ops, crypto_pwhash_MEMLIMIT_INTERACTIVE, 16, false},
        {"too many passes", 17, mem, 16, false},
        {"too much memory", ops, (uint64_t(1) << 30) + 1, 16, false},
        {"short salt", ops, mem, 15, false},
        {"long salt", ops, mem, 17, false},
    };
    for (const TCase& c : cases) {
        TKeyDerivation derivation{std::string(c.Salt, 's'), c.Ops, c.Mem};
        EXPECT_EQ(IsAcceptableDerivation(derivation), c.Acceptable) << c.Why;
        if (!c.Acceptable) {
            EXPECT_THROW((void)DeriveSealingKey("x", derivation), std::runtime_error) << c.Why;
        }
    }
}

TEST(KeyCheckObject, RoundTripsAndMatchesOnlyItsKey) {
    std::string key;
    const TKeyCheckObject object = NewKeyCheckObject("a passphrase", key);
    const std::string text = BuildKeyCheckObject(object);
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("{\"Version\":1,\"Kdf\":\"argon2id13\",\"OpsLimit\":3,\"MemLimit\":268435456,\"Salt\":\"", 0),
              0u)
        << text;
    TKeyCheckObject parsed;
    ASSERT_TRUE(ParseKeyCheckObject(text, parsed));
    EXPECT_EQ(parsed, object);
    EXPECT_TRUE(KeyMatches(parsed, key));
    EXPECT_TRUE(KeyMatches(parsed, DeriveSealingKey("a passphrase", parsed.Derivation)));
    EXPECT_FALSE(KeyMatches(parsed, DeriveSealingKey("another passphrase", parsed.Derivation)));
}

TEST(KeyCheckObject, RefusesWhatIsNotTheObject) {
    const std::string salt = "AAAAAAAAAAAAAAAAAAAAAA==";                      // 16 bytes
    const std::string check = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="; // 32 bytes
    const auto object = [&](const std::string& version, const std::string& kdf, const std::string& ops,
                            const std::string& mem, const std::string& s, const std::string& c) {
        return "{\"Version\":" + version + ",\"Kdf\":\"" + kdf + "\",\"OpsLimit\":" + ops + ",\"MemLimit\":" + mem +
               ",\"Salt\":\"" + s + "\",\"KeyCheck\":\"" + c + "\"}";
    };
    TKeyCheckObject parsed;
    ASSERT_TRUE(ParseKeyCheckObject(object("1", "argon2id13", "3", "268435456", salt, check), parsed));
    const std::string refused[] = {
        "",
        "[]",
        "not json",
        object("2", "argon2id13", "3", "268435456", salt, check),
        object("1", "argon2i13", "3", "268435456", salt, check),
        object("1", "argon2id13", "2", "268435456", salt, check),
        object("1", "argon2id13", "3", "68719476736", salt, check),
        object("1", "argon2id13", "-3", "268435456", salt, check),
        object("1", "argon2id13", "\"3\"", "268435456", salt, check),
        object("1", "argon2id13", "3", "268435456", "AAAA", check),
        object("1", "argon2id13", "3", "268435456", salt, salt),
        object("1", "argon2id13", "3", "268435456", "!!", check),
    };
    for (const std::string& text : refused) {
        EXPECT_FALSE(ParseKeyCheckObject(text, parsed)) << text;
    }
}

} // namespace
} // namespace kestrow
