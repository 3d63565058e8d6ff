#pragma once

#include "common/Secret.h"

#include <chrono>
#include <filesystem>
#include <string>

namespace kestrow {

class TIniFile;

// The two secrets of a computer: the S3 secret key and the key derived from
// the sealing passphrase.
enum class TSecretName { snS3SecretKey, snSealingKey };

// What a store of secrets answered.
enum class TSecretAnswer {
    saDone,
    saNotFound,  // lookup: nothing kept under that name
    saNoService, // the desktop's keyring: no Secret Service on this session (a headless server, an ssh login)
    saRefused,   // the keyring is there but locked, or refused; ErrorText says why
};

struct TSecretReply {
    TSecretAnswer Answer = TSecretAnswer::saNoService;
    std::string ErrorText;
    bool TimedOut = false; // saNoService because the keyring did not answer in time
};

// A place where the secrets are kept, as text.
class TSecretStore {
public:
    virtual ~TSecretStore() = default;
    [[nodiscard]] virtual TSecretReply Store(TSecretName name, const TSecret& secret) = 0;
    [[nodiscard]] virtual TSecretReply Lookup(TSecretName name, TSecret& secret) = 0;
    [[nodiscard]] virtual TSecretReply Forget(TSecretName name) = 0;
};

// The desktop's keyring through the Secret Service (org.freedesktop.secrets:
// GNOME Keyring, KDE Wallet), with libsecret. Items are told apart by the
// settings file they belong to, so that two set-ups of one user (two HOMEs,
// APPDATA) keep their own. A locked item is unlocked the desktop's way (its
// prompt); one that stays locked is refused, never passed over.
class TDesktopKeyring : public TSecretStore {
public:
    // How long one operation may wait for the keyring, its prompt included;
    // past it, the keyring counts as not there (saNoService), in words.
    static constexpr std::chrono::milliseconds AnswerLimit{30000};

    // `mayPrompt` false: a locked item is told as locked, and the desktop is
    // not asked to unlock it.
    explicit TDesktopKeyring(std::filesystem::path settingsFile, bool mayPrompt = true,
                             std::chrono::milliseconds limit = AnswerLimit);
    TSecretReply Store(TSecretName name, const TSecret& secret) override;
    TSecretReply Lookup(TSecretName name, TSecret& secret) override;
    TSecretReply Forget(TSecretName name) override;
    // Whether the keyring has a collection to keep secrets in (its default
    // one). On a desktop where none was made yet, the first secret stored
    // makes the keyring ask the user to create one, with a password.
    [[nodiscard]] TSecretReply HasDefaultCollection(bool& has);

private:
    std::string FSettings;
    bool FMayPrompt = true;
    std::chrono::milliseconds FLimit;
};

// Why the desktop's keyring is about to ask to be created, in words: it
// answers and has no collection to keep secrets in yet, so storing Kestrow's
// makes it ask the user for a new keyring's password. Empty text otherwise.
std::string KeyringCreationNote(const std::filesystem::path& settingsFile);

// Where the secrets go without a Secret Service: the S3 secret key obfuscated
// in the settings file (the caller's INI text, which it saves), the sealing
// key in a file beside it that only the user can read, written without
// following or writing through anything planted under its name.
class TSettingsFileSecrets : public TSecretStore {
public:
    TSettingsFileSecrets(TIniFile& ini, std::string section, std::filesystem::path folder);
    TSecretReply Store(TSecretName name, const TSecret& secret) override;
    TSecretReply Lookup(TSecretName name, TSecret& secret) override;
    TSecretReply Forget(TSecretName name) override;

    // The file that holds the sealing key.
    static std::filesystem::path SealingKeyFile(const std::filesystem::path& folder);

private:
    TIniFile& FIni;
    std::string FSection;
    std::filesystem::path FFolder;
};

} // namespace kestrow
