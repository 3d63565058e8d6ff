#include "common/IniFile.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kestrow;

TEST(IniFile, ReadsKeysWithoutRegardToCaseAndSkipsComments) {
    const TIniFile ini = TIniFile::FromText("; note\r\n[Other]\r\nKey=other\r\n[storage]\r\n  s3bucket = b1 \r\n"
                                            "# S3Bucket=commented\r\nQuoted=\"a b\"\r\n");
    EXPECT_EQ(ini.Read("Storage", "S3Bucket"), "b1");
    EXPECT_EQ(ini.Read("STORAGE", "quoted"), "a b");
    EXPECT_EQ(ini.Read("Other", "Key"), "other");
    EXPECT_FALSE(ini.Read("Storage", "Key").has_value());
    EXPECT_FALSE(ini.Read("Missing", "Key").has_value());
}

TEST(IniFile, WriteReplacesInPlaceAppendsToItsSectionAndKeepsEverythingElse) {
    TIniFile ini = TIniFile::FromText("[A]\nx=1\n; keep me\n[Storage]\nS3Bucket=old\n\n[B]\ny=2\n");
    ini.Write("Storage", "S3Bucket", "new");
    ini.Write("Storage", "S3Endpoint", "");
    ini.Write("C", "z", "3");
    EXPECT_EQ(ini.Text(), "[A]\r\nx=1\r\n; keep me\r\n[Storage]\r\nS3Bucket=new\r\nS3Endpoint=\r\n\r\n[B]\r\ny=2\r\n"
                          "[C]\r\nz=3\r\n");
}

TEST(IniFile, SaveReplacesTheFileWholeWithTheGivenMode) {
    test::TSandbox sandbox;
    const auto path = sandbox.Root() / "f.ini";
    test::WriteFileBytes(path, "[S]\nk=v\n");
    TIniFile ini = TIniFile::Load(path);
    ini.Write("S", "k", "w");
    ini.Save(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(test::ReadFileBytes(path), "[S]\r\nk=w\r\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox.Root()), {}), 2); // f.ini and home/
}

TEST(IniFile, SaveIntoAMissingFolderThrowsNamingTheFile) {
    test::TSandbox sandbox;
    const auto path = sandbox.Root() / "no" / "such" / "f.ini";
    try {
        TIniFile().Save(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
}
