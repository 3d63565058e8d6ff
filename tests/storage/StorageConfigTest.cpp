/*
 * Loads and saves the storage settings file inside a TSandbox, whose APPDATA and XDG_CONFIG_HOME
 * point into a fresh temporary folder. Each test builds its sandbox first, so LoadStorageConfig
 * and SaveStorageConfig use the sandbox's variables and not the user's. The file's exact bytes are
 * written and checked through WriteFileBytes and ReadFileBytes.
 */
#include "storage/StorageConfig.h"
#include "storage/SecureStorage.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kestrow;

namespace {
// Where the file lies while APPDATA is set, which the sandbox makes Root/appdata; the parts below
// it are fixed.
std::filesystem::path ConfigFile(const test::TSandbox& sandbox) {
    return sandbox.Root() / "appdata" / "Vantrel" / "Kestrow" / "config.ini";
}
} // namespace

// With no file, loading yields a default record and creates the folder, but writes no file.
TEST(StorageConfig, MissingFileLoadsTheEmptyRecordAndCreatesTheFolder) {
    test::TSandbox sandbox;
    const TStorageConfig config = LoadStorageConfig();
    EXPECT_EQ(config, TStorageConfig());
    EXPECT_FALSE(config.IsConfigured());
    EXPECT_TRUE(std::filesystem::is_directory(ConfigFile(sandbox).parent_path()));
    EXPECT_FALSE(std::filesystem::exists(ConfigFile(sandbox)));
}

// With APPDATA empty, the path comes from XDG_CONFIG_HOME, which the sandbox sets to Root/config.
TEST(StorageConfig, SettingsRootFallsBackToXdgConfigHome) {
    test::TSandbox sandbox;
    sandbox.SetEnv("APPDATA", "");
    EXPECT_EQ(ConfigFilePath(), sandbox.Root() / "config" / "Vantrel" / "Kestrow" / "config.ini");
}

// A file holding only the bucket counts as configured. The provider then reads as spCloudflareR2
// and the other strings read as empty.
TEST(StorageConfig, OnlyABucketCountsAsConfigured) {
    test::TSandbox sandbox;
    test::WriteFileBytes(ConfigFile(sandbox), "[Storage]\nS3Bucket=my-bucket\n");
    const TStorageConfig config = LoadStorageConfig();
    EXPECT_TRUE(config.IsConfigured());
    EXPECT_EQ(config.S3Bucket, "my-bucket");
    EXPECT_EQ(config.S3Provider, TS3Provider::spCloudflareR2);
    EXPECT_EQ(config.S3Endpoint, "");
    EXPECT_EQ(config.S3SecretKey, "");
}

// The provider is read as decimal or with a 0x or 0X prefix, and kept modulo 256: "257" gives 1
// and "-1" gives 255. Text that is not wholly a number, a bare "0x" and the eleven-digit value all
// give 0.
TEST(StorageConfig, ProviderTextConvertsLikeTheProfileFunctions) {
    const std::pair<const char*, int> cases[] = {{"3", 3},   {"7", 7},    {"0x1", 1}, {"0X1f", 31},
                                                 {"abc", 0}, {"", 0},     {"256", 0}, {"257", 1},
                                                 {"0x", 0},  {"-1", 255}, {"1x", 0},  {"99999999999", 0}};
    for (const auto& [text, ordinal] : cases) {
        EXPECT_EQ(static_cast<int>(ProviderFromText(text)), ordinal) << text;
    }
}

TEST(StorageConfig, SaveKeepsOtherLinesWritesEmptyValuesAndReloadsTheSameRecord) {
    test::TSandbox sandbox;
    // The save rewrites the whole file with CRLF endings and changes S3Bucket where it stands. It
    // keeps the unknown Custom key and the other sections. It adds the missing keys at the end of
    // [Storage], before the next section, writing empty values as a bare "Key=" and the provider
    // as its ordinal.
    test::WriteFileBytes(ConfigFile(sandbox), "[General]\nTheme=dark\n[Storage]\nS3Bucket=old\nCustom=1\n[Z]\nq=2\n");
    TStorageConfig config;
    config.S3Provider = TS3Provider::spWasabi;
    config.S3Endpoint = "s3.eu-central-1.wasabisys.com";
    config.S3AccessKey = "AKID";
    config.S3Bucket = "photos";
    SaveStorageConfig(config);
    EXPECT_EQ(test::ReadFileBytes(ConfigFile(sandbox)),
              "[General]\r\nTheme=dark\r\n[Storage]\r\nS3Bucket=photos\r\nCustom=1\r\nS3Provider=3\r\n"
              "S3Endpoint=s3.eu-central-1.wasabisys.com\r\nS3Region=\r\nS3AccessKey=AKID\r\nS3SecretKey=\r\n"
              "S3Addressing=auto\r\n[Z]\r\nq=2\r\n");
    // Reloading the written file gives back an equal record, so every field round-trips.
    EXPECT_EQ(LoadStorageConfig(), config);
}

TEST(StorageConfig, NewFileHoldsTheKeysInOrderWithTheSecretObfuscatedAndOwnerOnlyMode) {
    test::TSandbox sandbox;
    TStorageConfig config;
    config.S3Endpoint = "acc.r2.cloudflarestorage.com";
    config.S3AccessKey = "key";
    config.S3SecretKey = "top secret";
    config.S3Bucket = "b";
    SaveStorageConfig(config);
    const std::string first = test::ReadFileBytes(ConfigFile(sandbox));
    EXPECT_EQ(first.find("top secret"), std::string::npos);
    // rfind with position 0 checks that the file starts with these bytes; the stored secret's text
    // follows and is not compared.
    EXPECT_EQ(first.rfind("[Storage]\r\nS3Provider=0\r\nS3Endpoint=acc.r2.cloudflarestorage.com\r\nS3Region=\r\n"
                          "S3AccessKey=key\r\nS3SecretKey=",
                          0),
              0u);
    struct stat st {};
    ASSERT_EQ(stat(ConfigFile(sandbox).c_str(), &st), 0);
    // Only the owner may read or write the new file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    SaveStorageConfig(config);
    const std::string second = test::ReadFileBytes(ConfigFile(sandbox));
    EXPECT_NE(first, second); // a fresh random value per obfuscation
    // Both stored forms of the secret still load to the same record.
    EXPECT_EQ(LoadStorageConfig(), config);
}

TEST(StorageConfig, AddressingIsKeptUnderItsOwnKeyAndAnythingElseReadsAsAutomatic) {
    const std::pair<const char*, TS3Addressing> cases[] = {
        {"S3Addressing=path\n", TS3Addressing::saPathStyle}, {"S3Addressing=virtual\n", TS3Addressing::saVirtualHosted},
        {"S3Addressing=auto\n", TS3Addressing::saAuto},      {"S3Addressing=Path\n", TS3Addressing::saAuto},
        {"S3Addressing=2\n", TS3Addressing::saAuto},         {"", TS3Addressing::saAuto},
    };
    // Each case gets its own sandbox, so every load reads one freshly written file. The value is
    // matched case-sensitively, so "Path" and "2" fall back to saAuto.
    for (const auto& [line, addressing] : cases) {
        test::TSandbox sandbox;
        test::WriteFileBytes(ConfigFile(sandbox), std::string("[Storage]\nS3Bucket=b\n") + line);
        EXPECT_EQ(LoadStorageConfig().S3Addressing, addressing) << line;
    }
    test::TSandbox sandbox;
    TStorageConfig config;
    config.S3Bucket = "b";
    config.S3Addressing = TS3Addressing::saPathStyle;
    SaveStorageConfig(config);
    // In a new file the addressing key follows S3Bucket.
    EXPECT_NE(test::ReadFileBytes(ConfigFile(sandbox)).find("\r\nS3Bucket=b\r\nS3Addressing=path\r\n"),
              std::string::npos);
    EXPECT_EQ(LoadStorageConfig(), config);
}

TEST(StorageConfig, UnreadableStoredSecretLoadsAsEmpty) {
    test::TSandbox sandbox;
    // A stored secret that cannot be turned back into text loads as empty, and the rest of the
    // record still loads.
    test::WriteFileBytes(ConfigFile(sandbox), "[Storage]\nS3SecretKey=!!!!!!!!\nS3Bucket=b\n");
    const TStorageConfig config = LoadStorageConfig();
    EXPECT_EQ(config.S3SecretKey, "");
    EXPECT_TRUE(config.IsConfigured());
}

TEST(StorageConfig, FolderThatCannotBeCreatedRaises) {
    test::TSandbox sandbox;
    // A plain file where the appdata folder must go makes creating the folder fail; both load and
    // save let the filesystem_error through.
    test::WriteFileBytes(sandbox.Root() / "appdata", "a file where the folder should be");
    EXPECT_THROW(LoadStorageConfig(), std::filesystem::filesystem_error);
    EXPECT_THROW(SaveStorageConfig(TStorageConfig()), std::filesystem::filesystem_error);
}
