/*
 * Checks how a sealing key is derived from a passphrase with libsodium's crypto_pwhash, which
 * limits are accepted, and the key file that stores a bucket's key. In version 2 the file holds a
 * random bucket key wrapped under the passphrase's derived key, together with a check that
 * KeyMatches compares against the bucket key. Version 1 files have no wrap, and the derived key
 * itself is the bucket key. ParseKeyFile turns text into a TKeyFile, OpenKeyFile takes a
 * passphrase and returns the bucket key, and BuildKeyFile writes compact text back.
 */
#include "seal/SealingKey.h"
#include "seal/KeyFile.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace kestrow {
namespace {

// One byte repeated across the whole salt gives a derivation that two calls reproduce exactly,
// unlike the fresh salt from NewKeyDerivation.
TKeyDerivation FixedDerivation(char saltByte) {
    TKeyDerivation derivation;
    derivation.Salt = std::string(SealingSaltBytes, saltByte);
    derivation.OpsLimit = crypto_pwhash_OPSLIMIT_MODERATE;
    derivation.MemLimit = crypto_pwhash_MEMLIMIT_MODERATE;
    return derivation;
}

TEST(SealingKey, DerivesTheSameKeyFromThePassphraseAndSaltOnly) {
    const TSecret key = DeriveSealingKey("correct horse", FixedDerivation('a'));
    ASSERT_EQ(key.size(), SealingKeyBytes);
    EXPECT_EQ(DeriveSealingKey("correct horse", FixedDerivation('a')), key);
    // One changed character in the passphrase, or a different salt, gives a different key; the
    // limits are the same in all four calls.
    EXPECT_NE(DeriveSealingKey("correct horsf", FixedDerivation('a')), key);
    EXPECT_NE(DeriveSealingKey("correct horse", FixedDerivation('b')), key);
    // The check and the id are public, the wrapping key is not one of them.
    EXPECT_EQ(KeyCheckOf(key).size(), 32u);
    // The id is the first SealingKeyIdBytes of the 32-byte check.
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
    // The moderate limits are the floor. Memory is accepted up to 1 GiB and refused one byte past
    // it, 17 passes are refused, and the salt must be exactly 16 bytes.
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
        // Aggregate order is Salt, OpsLimit, MemLimit.
        TKeyDerivation derivation{std::string(c.Salt, 's'), c.Ops, c.Mem};
        EXPECT_EQ(IsAcceptableDerivation(derivation), c.Acceptable) << c.Why;
        if (!c.Acceptable) {
            // Deriving also throws on an unacceptable derivation, so a caller that skips
            // IsAcceptableDerivation still cannot run with these limits.
            EXPECT_THROW((void)DeriveSealingKey("x", derivation), std::runtime_error) << c.Why;
        }
    }
}

// One derivation serves the key file tests: it takes a second and 256 MiB.
struct TOpenedFile {
    // Members initialise in declaration order, so BucketKey exists before NewKeyFile wraps it;
    // swapping the two lines would hand NewKeyFile a key not yet initialised.
    TSecret BucketKey = RandomSecret(SealingKeyBytes);
    TKeyFile File = NewKeyFile("a passphrase", BucketKey);
};
const TOpenedFile& SharedFile() {
    // A function-local static is built once on first use and then shared by both key file tests,
    // so the slow derivation runs one time.
    static const TOpenedFile file;
    return file;
}

TEST(KeyFile, WrapsARandomBucketKeyThatOnlyItsPassphraseOpens) {
    const TOpenedFile& made = SharedFile();
    const std::string text = BuildKeyFile(made.File);
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
    // The text begins with version 2 and the moderate limits written out: 3 passes and 268435456
    // bytes, which is 256 MiB.
    EXPECT_EQ(text.rfind("{\"Version\":2,\"Kdf\":\"argon2id13\",\"OpsLimit\":3,\"MemLimit\":268435456,\"Salt\":\"", 0),
              0u)
        << text;
    EXPECT_NE(text.find("\"WrapNonce\":\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"WrappedKey\":\""), std::string::npos) << text;
    TKeyFile parsed;
    ASSERT_TRUE(ParseKeyFile(text, parsed));
    EXPECT_EQ(parsed, made.File);
    EXPECT_TRUE(KeyMatches(parsed, made.BucketKey));
    // The bucket key is not the passphrase's key: a change can wrap it anew.
    EXPECT_FALSE(KeyMatches(parsed, DeriveSealingKey("a passphrase", parsed.Derivation)));
    TSecret opened;
    ASSERT_TRUE(OpenKeyFile(parsed, "a passphrase", opened));
    EXPECT_TRUE(opened == made.BucketKey);
    // A wrong passphrase fails and leaves opened empty rather than holding the key from the call
    // before.
    EXPECT_FALSE(OpenKeyFile(parsed, "another passphrase", opened));
    EXPECT_TRUE(opened.empty());
    // The file's id is its salt in hex, so each new key file gets a new id.
    EXPECT_EQ(KeyFileId(parsed), HexOf(parsed.Derivation.Salt));
}

TEST(KeyFile, AWrapMovedUnderAnotherCheckOrSaltDoesNotOpen) {
    const TOpenedFile& made = SharedFile();
    TSecret opened;
    TKeyFile otherCheck = made.File;
    // With only the check replaced, the right passphrase no longer opens the file.
    otherCheck.KeyCheck = KeyCheckOf(RandomSecret(SealingKeyBytes));
    EXPECT_FALSE(OpenKeyFile(otherCheck, "a passphrase", opened));
    TKeyFile flipped = made.File;
    // A single bit changed in the wrapped key is refused as well.
    flipped.WrappedKey[3] = static_cast<char>(flipped.WrappedKey[3] ^ 1);
    EXPECT_FALSE(OpenKeyFile(flipped, "a passphrase", opened));
}

// A bucket set up by an earlier version: version 1, whose key derived from
// the passphrase is the bucket key. It keeps opening as it did.
TEST(KeyFile, VersionOneOpensWithTheDerivedKeyAsTheBucketKey) {
    TKeyFile earlier;
    earlier.Version = 1;
    earlier.Derivation = FixedDerivation('e');
    const TSecret derived = DeriveSealingKey("an earlier passphrase", earlier.Derivation);
    earlier.KeyCheck = KeyCheckOf(derived);
    const std::string text = BuildKeyFile(earlier);
    // A version 1 file is written with neither wrap field.
    EXPECT_EQ(text.find("Wrap"), std::string::npos) << text;
    TKeyFile parsed;
    ASSERT_TRUE(ParseKeyFile(text, parsed));
    EXPECT_EQ(parsed.Version, 1);
    TSecret opened;
    ASSERT_TRUE(OpenKeyFile(parsed, "an earlier passphrase", opened));
    // The key returned is the derived key itself.
    EXPECT_TRUE(opened == derived);
    EXPECT_FALSE(OpenKeyFile(parsed, "another passphrase", opened));
}

TEST(KeyFile, RefusesWhatIsNotAKeyFile) {
    const std::string salt = "AAAAAAAAAAAAAAAAAAAAAA==";                                            // 16 bytes
    const std::string check = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";                       // 32 bytes
    const std::string nonce = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";                                   // 24 bytes
    const std::string wrapped = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"; // 48 bytes
    // Builds key file text with its fields in the stored order; the wrap fields are appended only
    // when given.
    const auto object = [&](const std::string& version, const std::string& kdf, const std::string& ops,
                            const std::string& mem, const std::string& s, const std::string& c,
                            const std::string& wrap = std::string()) {
        return "{\"Version\":" + version + ",\"Kdf\":\"" + kdf + "\",\"OpsLimit\":" + ops + ",\"MemLimit\":" + mem +
               ",\"Salt\":\"" + s + "\",\"KeyCheck\":\"" + c + "\"" + wrap + "}";
    };
    const std::string wrap = ",\"WrapNonce\":\"" + nonce + "\",\"WrappedKey\":\"" + wrapped + "\"";
    TKeyFile parsed;
    // Both baselines parse, so each refusal below comes from the one field it changes.
    ASSERT_TRUE(ParseKeyFile(object("1", "argon2id13", "3", "268435456", salt, check), parsed));
    ASSERT_TRUE(ParseKeyFile(object("2", "argon2id13", "3", "268435456", salt, check, wrap), parsed));
    // Refused in order: empty text, an array, text that is not JSON, version 2 without its wrap,
    // an unknown version 3, a nonce without a wrapped key, a nonce of salt length, a wrapped key
    // of check length, another kdf name, passes below moderate, memory beyond the 1 GiB cap, a
    // negative count, a number given as a string, a salt too short, a check of salt length, and a
    // salt that is not base64.
    const std::string refused[] = {
        "",
        "[]",
        "not json",
        object("2", "argon2id13", "3", "268435456", salt, check),
        object("3", "argon2id13", "3", "268435456", salt, check, wrap),
        object("2", "argon2id13", "3", "268435456", salt, check, ",\"WrapNonce\":\"" + nonce + "\""),
        object("2", "argon2id13", "3", "268435456", salt, check,
               ",\"WrapNonce\":\"" + salt + "\",\"WrappedKey\":\"" + wrapped + "\""),
        object("2", "argon2id13", "3", "268435456", salt, check,
               ",\"WrapNonce\":\"" + nonce + "\",\"WrappedKey\":\"" + check + "\""),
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
        EXPECT_FALSE(ParseKeyFile(text, parsed)) << text;
    }
}

} // namespace
} // namespace kestrow
