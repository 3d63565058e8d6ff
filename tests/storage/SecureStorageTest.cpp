#include "storage/SecureStorage.h"

#include <gtest/gtest.h>

using namespace kestrow;

TEST(SecureStorage, RoundTripsAnyTextOnOneLineWithAFreshValueEachTime) {
    // Cover one character, plain ASCII, multibyte UTF-8 including a four-byte character, and 500
    // characters.
    const std::string secrets[] = {"s", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                                   "Clé secrète — 秘密 \xF0\x9F\x94\x91", std::string(500, 'k')};
    for (const std::string& secret : secrets) {
        const std::string stored = ObfuscateSecret(secret);
        EXPECT_EQ(stored.find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(stored.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        EXPECT_EQ(RevealSecret(stored), secret);
        // A second call must differ from the first, so equal secrets never give equal stored text.
        EXPECT_NE(ObfuscateSecret(secret), stored);
    }
}

TEST(SecureStorage, EmptyTextStaysEmptyBothWays) {
    EXPECT_EQ(ObfuscateSecret(""), "");
    EXPECT_EQ(RevealSecret(""), "");
}

TEST(SecureStorage, RevealSkipsLineBreaksAndCharactersOutsideTheAlphabet) {
    const std::string stored = ObfuscateSecret("my secret key");
    std::string broken;
    std::string spaced;
    for (size_t i = 0; i < stored.size(); ++i) {
        broken += stored[i];
        spaced += stored[i];
        // Inserts a break after every seventh character. For example, i = 6 is even and gets "\n",
        // while i = 13 is odd and gets "\r\n".
        if (i % 7 == 6) {
            broken += (i % 2) ? "\r\n" : "\n";
            spaced += ' ';
        }
    }
    EXPECT_EQ(RevealSecret(broken), "my secret key");
    EXPECT_EQ(RevealSecret(spaced), "my secret key");
}

TEST(SecureStorage, RevealGivesEmptyTextForWhatDoesNotDecrypt) {
    std::string stored = ObfuscateSecret("another secret");
    std::string damaged = stored;
    // Swaps the middle character for another alphabet letter, so the text stays valid base64 but
    // its bytes change.
    damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
    EXPECT_EQ(RevealSecret(std::string(40, '!')), "");
    // Text of valid base64 that is too short must also give empty text.
    EXPECT_EQ(RevealSecret("c2hvcnQ="), "");
    // Cutting the last 8 characters must give empty text, not a partial secret.
    EXPECT_EQ(RevealSecret(stored.substr(0, stored.size() - 8)), "");
    // A flipped byte either fails the padding check or gives other text; it
    // never gives the secret back.
    EXPECT_NE(RevealSecret(damaged), "another secret");
}
