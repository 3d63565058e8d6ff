/*
 * Checks the helpers behind a share that need no server. They clean a file name from outside
 * before it goes into an object key or a header, and build the Content-Disposition value in its
 * ASCII and UTF-8 forms. They also handle share keys and ids, lifetimes and the expiry text. Each
 * test pairs inputs with expected outputs and lists inputs that must be refused.
 */
#include "share/ShareObjects.h"

#include <gtest/gtest.h>
#include <set>

using namespace kestrow;
using namespace std::chrono;

// Slashes, backslashes, quotes, CR and LF become "_", and so does each invalid UTF-8 byte. A
// leading dot and trailing dots or spaces are dropped, and a name left empty or only dots becomes
// "shared-file". Names are cut to 120 bytes at a character's edge.
TEST(ShareObjects, NamesFromOutsideCannotChangeAKeyOrAHeader) {
    const struct {
        std::string Given;
        std::string Safe;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"Rapport été 2026.pdf", "Rapport été 2026.pdf"},
        {"../../etc/passwd", "_.._etc_passwd"},
        {"a\"b\r\nX-Evil: 1.txt", "a_b__X-Evil: 1.txt"},
        {"back\\slash", "back_slash"},
        {"..", "shared-file"},
        {" . ", "shared-file"},
        {".hidden", "hidden"},
        {"trailing. ", "trailing"},
        {"bad\xff\xfe.bin", "bad__.bin"},
        {std::string(200, 'x'), std::string(120, 'x')},
        // Cut at a character's edge: 119 bytes and a two-byte character.
        {std::string(119, 'x') + "é", std::string(119, 'x')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShareFileName(c.Given), c.Safe) << c.Given;
        // Cleaning an already cleaned name must change nothing, so applying it twice is harmless.
        EXPECT_EQ(ShareFileName(c.Safe), c.Safe) << "a safe name stays as it is";
    }
}

// The older form, which curl -OJ and older browsers save under, keeps the
// name readable: letters without their accents, "_" for what has no ASCII.
TEST(ShareObjects, DispositionNamesTheFileInBothForms) {
    EXPECT_EQ(ShareDisposition("Rapport été.pdf"),
              "attachment; filename=\"Rapport ete.pdf\"; filename*=UTF-8''Rapport%20%C3%A9t%C3%A9.pdf");
    // An all-ASCII name gets only the quoted filename, with ; and = kept inside the quotes.
    EXPECT_EQ(ShareDisposition("a;b=c.txt"), "attachment; filename=\"a;b=c.txt\"");
    const std::pair<std::string, std::string> ascii[] = {
        {"Photo de vacances à Noël.jpg", "Photo de vacances a Noel.jpg"},
        {"Œuvre – Straße Łódź ÿ.txt", "OEuvre - Strasse Lodz y.txt"},
        {"照片 2026.png", "__ 2026.png"},
        {"l’été 🎵.mp3", "l'ete _.mp3"},
    };
    for (const auto& [name, expected] : ascii) {
        const std::string disposition = ShareDisposition(name);
        // For an all-ASCII name find gives npos and substr keeps the whole value, so the
        // comparison still works.
        EXPECT_EQ(disposition.substr(0, disposition.find("; filename*")), "attachment; filename=\"" + expected + "\"")
            << name;
    }
}

TEST(ShareObjects, KeysAreReadBackAndOthersAreNotShares) {
    const std::string id = NewShareId();
    EXPECT_TRUE(IsShareId(id)) << id;
    std::string readId;
    std::string name;
    ASSERT_TRUE(ParseShareKey(ShareKey(id, "été.txt"), readId, name));
    EXPECT_EQ(readId, id);
    EXPECT_EQ(name, "été.txt");
    // ParseShareKey takes only share/<id>/<name>, with a lower-case hex id and one non-empty name
    // that is not hidden.
    const std::string notShares[] = {
        "share/",
        "share/notashare.txt",
        "share/" + id + "/",
        "share/" + id + "/a/b.txt",
        "share/" + id + "/.hidden",
        "share/0123456789ABCDEF0123456789ABCDEF/a.txt",
        "sharex/" + id + "/a.txt",
        "devices.json",
    };
    for (const std::string& key : notShares) {
        EXPECT_FALSE(ParseShareKey(key, readId, name)) << key;
    }
    // 128 random bits: no two alike.
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        ids.insert(NewShareId());
    }
    EXPECT_EQ(ids.size(), 100u);
}

// Only a whole number of hours or days from 1h up to 168h or 7d is accepted; zero, fractions,
// weeks, signs and a bare unit are refused.
TEST(ShareObjects, LifetimesAreHoursOrDaysUpToSevenDays) {
    const struct {
        const char* Text;
        std::optional<seconds> Lifetime;
    } cases[] = {
        {"1h", hours(1)},     {"1d", hours(24)},      {"7d", hours(168)},   {"168h", hours(168)},
        {"8d", std::nullopt}, {"169h", std::nullopt}, {"0h", std::nullopt}, {"1w", std::nullopt},
        {"h", std::nullopt},  {"-1d", std::nullopt},  {"", std::nullopt},   {"1.5h", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseShareLifetime(c.Text), c.Lifetime) << c.Text;
    }
}

TEST(ShareObjects, ExpiryIsReadBackAndNothingElseIs) {
    // The expiry text is whole seconds since the epoch in decimal. An empty text, a sign, letters,
    // an exponent and a thirteen-digit value are refused.
    const TUtcTime at = TUtcTime(seconds(1796000000));
    EXPECT_EQ(ShareExpiryText(at), "1796000000");
    EXPECT_EQ(ParseShareExpiry("1796000000"), at);
    for (const char* text : {"", "-5", "12a", "1e9", "9999999999999"}) {
        EXPECT_EQ(ParseShareExpiry(text), std::nullopt) << text;
    }
}
