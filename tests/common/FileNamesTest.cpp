#include "common/FileNames.h"

#include <gtest/gtest.h>

using namespace kestrow;

TEST(FileNames, IsPlainFileName_RefusesAnythingThatCouldLeaveTheFolderOrHide) {
    for (const char* good : {"kestrow", "kestrow-2.1_0.CAB", "a..b", "K", "setup.exe."}) {
        EXPECT_TRUE(IsPlainFileName(good)) << good;
    }
    // A name from outside never lands as a hidden file: ".bashrc" in Downloads
    // is one step from the home folder's own.
    for (const char* bad : {"", ".", "..", "..a", ".bashrc", ".config", "../kestrow", "sub/kestrow", "a\\b",
                            "C:kestrow", "a b", "k\xC3\xA9", "/etc/passwd", "k;rm", "$(x)"}) {
        EXPECT_FALSE(IsPlainFileName(bad)) << bad;
    }
}

TEST(FileNames, FileNamePart_TakesTheTextAfterEitherSeparator) {
    const std::pair<const char*, const char*> cases[] = {
        {"kestrow-setup.exe", "kestrow-setup.exe"},
        {"Setup\\kestrow-setup.exe", "kestrow-setup.exe"},
        {"a/b\\c.txt", "c.txt"},
        {"a\\b/c.txt", "c.txt"},
        {"folder/", ""},
        {"", ""},
    };
    for (const auto& [path, name] : cases) {
        EXPECT_EQ(FileNamePart(path), name) << path;
    }
}

TEST(FileNames, ReplaceExtension_ReplacesFromTheLastDot) {
    EXPECT_EQ(ReplaceExtension("vntKestrow_VCL.exe", ".inf"), "vntKestrow_VCL.inf");
    EXPECT_EQ(ReplaceExtension("kestrow", ".CAB"), "kestrow.CAB");
    EXPECT_EQ(ReplaceExtension("kestrow.tar.gz", ".INF"), "kestrow.tar.INF");
}
