// The secrets against a real Secret Service (gnome-keyring-daemon on a bus of
// the test's own), against none, and their move out of config.ini.
#include "services/Keyring.h"
#include "seal/SealingKey.h"
#include "storage/SecureStorage.h"
#include "storage/StorageConfig.h"
#include "support/SecretServiceSession.h"
#include "support/TestSupport.h"

#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kestrow {
namespace {

namespace fs = std::filesystem;

const std::string Secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

class KeyringTest : public ::testing::Test {
protected:
    fs::path ConfigFile() const { return sandbox.Root() / "appdata" / "Vantrel" / "Kestrow" / "config.ini"; }
    fs::path KeyFile() const { return ConfigFile().parent_path() / "sealing.key"; }

    // A settings file as an earlier Kestrow left it: the secret obfuscated in it.
    void WriteEarlierSettings() {
        test::WriteFileBytes(ConfigFile(), "[Storage]\r\nS3Provider=0\r\nS3Endpoint=http://127.0.0.1:9\r\nS3Region=\r\n"
                                           "S3AccessKey=AKID\r\nS3SecretKey=" +
                                               ObfuscateSecret(Secret) + "\r\nS3Bucket=b\r\nCustom=kept\r\n");
    }

    TStorageConfig WithSealing(TStorageConfig config) {
        config.SealingKey = SealingKey;
        config.SealingKeyId = HexOf(KeyIdOf(SealingKey));
        return config;
    }

    // No file below the test's folders holds a secret in clear.
    void ExpectNoFileHolds(const std::string& secret) {
        for (const auto& entry : fs::recursive_directory_iterator(sandbox.Root())) {
            if (entry.is_regular_file()) {
                EXPECT_EQ(test::ReadFileBytes(entry.path()).find(secret), std::string::npos) << entry.path();
            }
        }
    }

    test::TSandbox sandbox;
    const std::string SealingKey = RandomBytes(SealingKeyBytes);
};

TEST_F(KeyringTest, SecretServiceKeepsBothSecretsAndTheFileNeither) {
    test::TSecretServiceSession session(sandbox.Root() / "session");
    ASSERT_TRUE(session.BusStarted());
    ASSERT_TRUE(session.StartKeyring(true));
    // Migration: the secret an earlier save obfuscated in config.ini moves.
    WriteEarlierSettings();
    TStorageConfig config = LoadStorageConfig();
    EXPECT_EQ(config.S3SecretKey, Secret);
    EXPECT_EQ(config.SecretsPlace, TSecretsPlace::spSettingsFile);
    config = WithSealing(config);
    SaveStorageConfig(config);

    const std::string text = test::ReadFileBytes(ConfigFile());
    EXPECT_NE(text.find("\r\nS3SecretKey=\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nCustom=kept\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nSecrets=keyring\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nSealingKeyId=" + config.SealingKeyId + "\r\n"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(KeyFile()));

    const TStorageConfig loaded = LoadStorageConfig();
    EXPECT_EQ(loaded.S3SecretKey, Secret);
    EXPECT_EQ(loaded.SealingKey, SealingKey);
    EXPECT_EQ(loaded.SecretsPlace, TSecretsPlace::spKeyring);
    EXPECT_EQ(loaded.SecretsProblem, "");
    TSecret kept;
    TDesktopKeyring keyring(ConfigFile());
    ASSERT_EQ(keyring.Lookup(TSecretName::snS3SecretKey, kept).Answer, TSecretAnswer::saDone);
    EXPECT_EQ(kept, Secret);
    // The keyring's own files hold them encrypted.
    ExpectNoFileHolds(Secret);
    ExpectNoFileHolds(HexOf(SealingKey));

    // Sealing turned off: the sealing key leaves the keyring too.
    TStorageConfig off = loaded;
    off.SealingKey.clear();
    off.SealingKeyId.clear();
    SaveStorageConfig(off);
    EXPECT_EQ(keyring.Lookup(TSecretName::snSealingKey, kept).Answer, TSecretAnswer::saNotFound);
    EXPECT_EQ(LoadStorageConfig().S3SecretKey, Secret);
}

// A keyring that holds its name on the bus and never answers: every call
// gives up at the limit, says so in words, and a save keeps the secrets in
// this computer's files and says that too.
TEST_F(KeyringTest, AKeyringThatNeverAnswersIsGivenUpAtTheLimitInWords) {
    test::TSecretServiceSession session(sandbox.Root() / "session");
    ASSERT_TRUE(session.BusStarted());
    ASSERT_TRUE(session.StartKeyring(true));
    session.FreezeKeyring();
    TDesktopKeyring keyring(ConfigFile(), true, std::chrono::milliseconds(1500));
    TSecret kept;
    for (const auto& [name, call] : std::vector<std::pair<const char*, std::function<TSecretReply()>>>{
             {"store", [&] { return keyring.Store(TSecretName::snS3SecretKey, TSecret(Secret)); }},
             {"lookup", [&] { return keyring.Lookup(TSecretName::snS3SecretKey, kept); }},
             {"forget", [&] { return keyring.Forget(TSecretName::snS3SecretKey); }}}) {
        SCOPED_TRACE(name);
        auto reply = std::async(std::launch::async, call);
        ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "no answer, no limit";
        const TSecretReply answered = reply.get();
        EXPECT_EQ(answered.Answer, TSecretAnswer::saNoService);
        EXPECT_TRUE(answered.TimedOut);
        EXPECT_EQ(answered.ErrorText, "the keyring did not answer within 30 seconds");
    }
}

// On a fresh desktop the keyring has no keyring to keep secrets in, and
// storing one makes it ask for a new keyring's password: the words that say
// why are there then, and only then.
TEST_F(KeyringTest, AKeyringStillToBeMadeIsExplained) {
    test::TSecretServiceSession session(sandbox.Root() / "session");
    ASSERT_TRUE(session.BusStarted());
    EXPECT_EQ(KeyringCreationNote(ConfigFile()), "") << "no keyring at all";
    ASSERT_TRUE(session.StartKeyring(false));
    bool has = true;
    EXPECT_EQ(TDesktopKeyring(ConfigFile()).HasDefaultCollection(has).Answer, TSecretAnswer::saDone);
    EXPECT_FALSE(has);
    EXPECT_EQ(
        KeyringCreationNote(ConfigFile()).rfind("Your desktop's keyring has no keyring to keep secrets in yet", 0), 0u);
    ASSERT_TRUE(session.StartKeyring(true));
    EXPECT_EQ(TDesktopKeyring(ConfigFile()).HasDefaultCollection(has).Answer, TSecretAnswer::saDone);
    EXPECT_TRUE(has);
    EXPECT_EQ(KeyringCreationNote(ConfigFile()), "");
}

TEST_F(KeyringTest, LockedKeyringIsToldAndNeverPassedOver) {
    test::TSecretServiceSession session(sandbox.Root() / "session");
    ASSERT_TRUE(session.StartKeyring(true));
    WriteEarlierSettings();
    SaveStorageConfig(WithSealing(LoadStorageConfig()));
    const std::string saved = test::ReadFileBytes(ConfigFile());
    // The next session: the login keyring is there, locked.
    ASSERT_TRUE(session.StartKeyring(false));

    const TStorageConfig config = LoadStorageConfig();
    EXPECT_EQ(config.S3SecretKey, "");
    EXPECT_EQ(config.SealingKey, "");
    EXPECT_NE(config.SecretsProblem.find("unlock it"), std::string::npos) << config.SecretsProblem;
    {
        TSecret kept;
        const TSecretReply reply = TDesktopKeyring(ConfigFile()).Lookup(TSecretName::snS3SecretKey, kept);
        EXPECT_EQ(reply.Answer, TSecretAnswer::saRefused) << reply.ErrorText;
    }
    EXPECT_TRUE(SealingKeyMissing(config));
    // A save does not put them anywhere else, nor forget where they are.
    TStorageConfig retyped = config;
    retyped.S3SecretKey = "a new secret";
    EXPECT_THROW(SaveStorageConfig(retyped), std::runtime_error);
    EXPECT_EQ(test::ReadFileBytes(ConfigFile()), saved);
    EXPECT_FALSE(fs::exists(KeyFile()));
}

TEST_F(KeyringTest, WithoutSecretServiceTheSecretsStayOnThisComputerForTheUserAlone) {
    // A bus on which no Secret Service answers, as on a headless server.
    test::TSecretServiceSession session(sandbox.Root() / "session");
    ASSERT_TRUE(session.BusStarted());
    TDesktopKeyring keyring(ConfigFile());
    TSecret kept;
    EXPECT_EQ(keyring.Lookup(TSecretName::snS3SecretKey, kept).Answer, TSecretAnswer::saNoService);

    WriteEarlierSettings();
    SaveStorageConfig(WithSealing(LoadStorageConfig()));
    const std::string text = test::ReadFileBytes(ConfigFile());
    EXPECT_EQ(text.find("Secrets="), std::string::npos) << text;
    EXPECT_EQ(text.find(Secret), std::string::npos);
    EXPECT_EQ(RevealSecret(text.substr(text.find("S3SecretKey=") + 12,
                                       text.find("\r\n", text.find("S3SecretKey=")) - text.find("S3SecretKey=") - 12)),
              Secret);
    struct stat info {};
    ASSERT_EQ(::stat(KeyFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(test::ReadFileBytes(KeyFile()), HexOf(SealingKey) + "\n");
    const TStorageConfig loaded = LoadStorageConfig();
    EXPECT_EQ(loaded.S3SecretKey, Secret);
    EXPECT_EQ(loaded.SealingKey, SealingKey);
    EXPECT_EQ(loaded.SecretsProblem, "");

    // A bus address that leads nowhere (a session that ended): the same.
    sandbox.SetEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (sandbox.Root() / "no-bus").string());
    EXPECT_EQ(keyring.Lookup(TSecretName::snS3SecretKey, kept).Answer, TSecretAnswer::saNoService);
    EXPECT_EQ(LoadStorageConfig().SecretsProblem, "");
    SaveStorageConfig(LoadStorageConfig());

    // No bus at all: the same.
    sandbox.SetEnv("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    EXPECT_EQ(keyring.Lookup(TSecretName::snS3SecretKey, kept).Answer, TSecretAnswer::saNoService);
    EXPECT_EQ(LoadStorageConfig().SealingKey, SealingKey);

    // A sealing key file that is gone or damaged is told.
    test::WriteFileBytes(KeyFile(), "not a key\n");
    EXPECT_NE(LoadStorageConfig().SecretsProblem, "");
    fs::remove(KeyFile());
    EXPECT_TRUE(SealingKeyMissing(LoadStorageConfig()));
}

TEST_F(KeyringTest, SecretsInAKeyringThatNoLongerAnswersAreTold) {
    {
        test::TSecretServiceSession session(sandbox.Root() / "session");
        ASSERT_TRUE(session.StartKeyring(true));
        WriteEarlierSettings();
        SaveStorageConfig(WithSealing(LoadStorageConfig()));
    }
    // An ssh login to the same account: no session bus.
    const TStorageConfig config = LoadStorageConfig();
    EXPECT_EQ(config.SecretsPlace, TSecretsPlace::spKeyring);
    EXPECT_EQ(config.S3SecretKey, "");
    EXPECT_NE(config.SecretsProblem, "");
    // Saving there would lose them from sight: refused, the file as it was.
    const std::string saved = test::ReadFileBytes(ConfigFile());
    TStorageConfig changed = config;
    changed.S3Bucket = "other";
    EXPECT_THROW(SaveStorageConfig(changed), std::runtime_error);
    EXPECT_EQ(test::ReadFileBytes(ConfigFile()), saved);
    // Typed again, they go to this computer's files.
    changed.S3SecretKey = Secret;
    changed.SealingKey = SealingKey;
    SaveStorageConfig(changed);
    const TStorageConfig loaded = LoadStorageConfig();
    EXPECT_EQ(loaded.SecretsPlace, TSecretsPlace::spSettingsFile);
    EXPECT_EQ(loaded.S3SecretKey, Secret);
    EXPECT_EQ(loaded.SealingKey, SealingKey);
    EXPECT_EQ(loaded.S3Bucket, "other");
}

} // namespace
} // namespace kestrow
