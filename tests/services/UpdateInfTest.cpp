/*
 * Tests the update description helpers: dotted version parsing and comparison, the folder part of
 * a URL, and the reading of INF-style text into its fields with their defaults.
 */
#include "services/UpdateInf.h"

#include <gtest/gtest.h>

namespace kestrow {
namespace {

TEST(AutoUpdateVersions, ParseVersion_FollowsTheDottedRules) {
    // At most four components are read; an empty, non-numeric or out-of-int component counts as 0,
    // spaces around a number are allowed, and a negative number stays.
    const struct {
        const char* text;
        TVersionNumbers expected;
    } cases[] = {
        {"1.2", {1, 2, 0, 0}},
        {"2.0.1.7.9", {2, 0, 1, 7}},
        {"1..3", {1, 0, 3, 0}},
        {"", {0, 0, 0, 0}},
        {"2.1.0.14", {2, 1, 0, 14}},
        {" 3 .\t4. x .5", {3, 4, 0, 5}},
        {"-1.2147483647.2147483648.7", {-1, 2147483647, 0, 7}},
        {"1.2b.3", {1, 0, 3, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseVersion(c.text), c.expected) << "\"" << c.text << "\"";
    }
}

TEST(AutoUpdateVersions, IsNewerVersion_ComparesComponentsInOrder) {
    // A candidate is newer only when its first differing component is larger, so equal versions
    // never count and a fifth component is ignored.
    const struct {
        const char* candidate;
        const char* current;
        bool newer;
    } cases[] = {
        {"1.2", "1.2.0.0", false},       {"1.10", "1.9.5.0", true},
        {"1.2.0.1", "1.2.0.0", true},    {"1.2.0.0", "1.2.0.1", false},
        {"2", "1.99.99.99", true},       {"0.0.0.1", "", true},
        {"", "0.0.0.1", false},          {"-1", "0", false},
        {"1.0.0.0", "1.0.0.0", false},   {"3.0.0.0", "2.9.9.9.9", true},
        {"2.0.1.7.9", "2.0.1.7", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsNewerVersion(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
    }
}

TEST(AutoUpdateVersions, UrlFolder_EndsAtTheLastSlash) {
    EXPECT_EQ(UrlFolder("https://h.example/files/vntKestrow.inf"), "https://h.example/files/");
    EXPECT_EQ(UrlFolder("https://h.example/files/"), "https://h.example/files/");
    // Without any slash the whole text is taken as the folder and a slash is added.
    EXPECT_EQ(UrlFolder("vntKestrow.inf"), "vntKestrow.inf/");
}

TEST(AutoUpdateInf, ParseUpdateInf_ReadsNamesWithoutCaseAndKeepsDefaults) {
    // Section and key names match without case, lines starting with ';' are skipped and values are
    // trimmed, with either line ending.
    const std::string text = "\xEF\xBB\xBF; the update of the week\r\n"
                             "[Update]\r\n"
                             "  DESCR = First line\\nSecond line \r\n"
                             "unconditional=abc\r\n"
                             "[FILE1]\n"
                             ";url=commented.exe\n"
                             "Url=kestrow-2\n"
                             "NewVersion=2.1.0.14\n"
                             "filesize= 4096 \n"
                             "compressed=-3\n"
                             "[action]\n"
                             "RunBefore=Setup\\kestrow-setup.exe\n";
    const TUpdateInf inf = ParseUpdateInf(text, "kestrow");
    // The two characters backslash and n stay as they are; only the trailing space is cut.
    EXPECT_EQ(inf.Descr, "First line\\nSecond line");
    EXPECT_EQ(inf.Unconditional, 0); // not an integer: the default
    EXPECT_EQ(inf.Url, "kestrow-2");
    EXPECT_EQ(inf.NewVersion, "2.1.0.14");
    EXPECT_EQ(inf.FileSize, 4096);
    EXPECT_EQ(inf.Compressed, -3);
    // With no localversion line, the name passed to the parse is kept.
    EXPECT_EQ(inf.LocalVersion, "kestrow");
    EXPECT_EQ(inf.Signature, "");
    EXPECT_EQ(inf.RunBefore, "Setup\\kestrow-setup.exe");

    // Sections may come in any order and in lower case; a later [update] section still fills its
    // fields.
    const TUpdateInf other = ParseUpdateInf("[file1]\nlocalversion=other\nfilesize=99999999999\n[update]\n"
                                            "unconditional=1\n",
                                            "kestrow");
    EXPECT_EQ(other.LocalVersion, "other");
    EXPECT_EQ(other.FileSize, 0); // beyond 32 bits
    EXPECT_EQ(other.Unconditional, 1);
    EXPECT_EQ(other.Url, "");
}

} // namespace
} // namespace kestrow
