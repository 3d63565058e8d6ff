#include "storage/StorageConfig.h"

#include "common/Environment.h"
#include "common/IniFile.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "seal/SealingKey.h"
#include "services/Keyring.h"
#include "storage/SecureStorage.h"

#include <cstdint>
#include <limits>
#include <sodium.h>
#include <stdexcept>

namespace kestrow {

namespace {
const char* const kSection = "Storage";
// "keyring" once the secrets went to the desktop's keyring; "file" after they
// came back to the settings file. A file that never held the key is as before.
const char* const kSecretsKey = "Secrets";
const char* const kSecretsInKeyring = "keyring";
const char* const kSecretsInFile = "file";
const char* const kSealingKeyIdKey = "SealingKeyId";
// This computer's own settings, written once set (a file that never had them
// stays as it was).
const char* const kComputerNameKey = "ComputerName";
const char* const kReceiveFolderKey = "ReceiveFolder";
const char* const kSameNamesKey = "SameNames";
const char* const kSealingKeyFileKey = "SealingKeyFile";
const char* const kUploadLimitKey = "UploadLimit";
const char* const kDownloadLimitKey = "DownloadLimit";

// The sealing key as the stores keep it: hex text.
bool SealingKeyOfText(const TSecret& text, TSecret& key) {
    key.clear();
    if (text.size() != 2 * SealingKeyBytes) {
        return false;
    }
    TSecret bytes = TSecret::OfSize(SealingKeyBytes);
    if (sodium_hex2bin(bytes.Bytes(), bytes.size(), text.data(), text.size(), nullptr, nullptr, nullptr) != 0) {
        return false;
    }
    key = std::move(bytes);
    return true;
}

// And back: hex text, in guarded memory.
TSecret TextOfSealingKey(const TSecret& key) {
    TSecret text = TSecret::OfSize(key.size() * 2 + 1);
    sodium_bin2hex(text.data(), text.size(), key.Bytes(), key.size());
    return TSecret(text.View().substr(0, key.size() * 2));
}

// Takes both secrets from a store. A refusal, a store gone, or a sealing key
// that is not there is told.
void LookupSecrets(TSecretStore& store, TStorageConfig& config, const char* goneKey) {
    std::string problem;
    const auto told = [&](const TSecretReply& reply) {
        if (problem.empty() && reply.Answer == TSecretAnswer::saRefused) {
            // In words: the keyring's own text names D-Bus objects.
            problem = TranslateKey("MsgTrousseauVerrouille");
        } else if (problem.empty() && reply.Answer == TSecretAnswer::saNoService) {
            problem = FillText(TranslateKey(goneKey), {reply.ErrorText});
        }
    };
    told(store.Lookup(TSecretName::snS3SecretKey, config.S3SecretKey));
    if (!config.SealingKeyId.empty()) {
        TSecret text;
        const TSecretReply reply = store.Lookup(TSecretName::snSealingKey, text);
        told(reply);
        if (reply.Answer == TSecretAnswer::saDone &&
            (!SealingKeyOfText(text, config.SealingKey) || HexOf(KeyIdOf(config.SealingKey)) != config.SealingKeyId)) {
            config.SealingKey.clear();
        }
        if (problem.empty() && config.SealingKey.empty()) {
            problem = TranslateKey("MsgCleScellementAbsente");
        }
    }
    config.SecretsProblem = problem;
}

// Puts both secrets in a store (or takes them out of it); false with the
// store's reply at the first that fails.
bool StoreSecrets(TSecretStore& store, const TStorageConfig& config, TSecretReply& failed) {
    // What the load could not have stays as it is.
    const bool keepSecret = config.S3SecretKey.empty() && !config.SecretsProblem.empty();
    const bool keepSealing = config.SealingKey.empty() && !config.SealingKeyId.empty();
    TSecretReply reply;
    if (keepSecret && keepSealing) {
        // Nothing to write: only whether the store is there to keep them.
        TSecret ignored;
        reply = store.Lookup(TSecretName::snS3SecretKey, ignored);
        if (reply.Answer == TSecretAnswer::saNoService || reply.Answer == TSecretAnswer::saRefused) {
            failed = reply;
            return false;
        }
        return true;
    }
    if (!keepSecret) {
        reply = config.S3SecretKey.empty() ? store.Forget(TSecretName::snS3SecretKey)
                                           : store.Store(TSecretName::snS3SecretKey, config.S3SecretKey);
        if (reply.Answer != TSecretAnswer::saDone && reply.Answer != TSecretAnswer::saNotFound) {
            failed = reply;
            return false;
        }
    }
    if (!keepSealing) {
        reply = config.SealingKeyId.empty()
                    ? store.Forget(TSecretName::snSealingKey)
                    : store.Store(TSecretName::snSealingKey, TextOfSealingKey(config.SealingKey));
        if (reply.Answer != TSecretAnswer::saDone && reply.Answer != TSecretAnswer::saNotFound) {
            failed = reply;
            return false;
        }
    }
    return true;
}
} // namespace

std::filesystem::path ConfigFilePath() {
    const std::filesystem::path folder = SettingsRoot() / "Vantrel" / "Kestrow";
    std::filesystem::create_directories(folder); // throws with the system's message
    return folder / "config.ini";
}

TS3Provider ProviderFromText(const std::string& text) {
    std::string digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        negative = digits[0] == '-';
        digits.erase(0, 1);
    }
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.erase(0, 2);
    }
    if (digits.empty()) {
        return TS3Provider::spCloudflareR2;
    }
    int64_t value = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return TS3Provider::spCloudflareR2;
        }
        value = value * base + d;
        // A text that does not fit a 32-bit integer does not convert.
        if (value > (base == 16 ? int64_t(std::numeric_limits<uint32_t>::max()) : int64_t(1) << 31)) {
            return TS3Provider::spCloudflareR2;
        }
    }
    if (negative) {
        value = -value;
    }
    return static_cast<TS3Provider>(static_cast<uint8_t>(value & 0xFF));
}

std::string AddressingName(TS3Addressing addressing) {
    switch (addressing) {
    case TS3Addressing::saVirtualHosted:
        return "virtual";
    case TS3Addressing::saPathStyle:
        return "path";
    default:
        return "auto";
    }
}

std::string SameNamesName(TSameNames sameNames) {
    return sameNames == TSameNames::snKeepBoth ? "keep-both" : "replace";
}

bool SameNamesFromName(const std::string& name, TSameNames& sameNames) {
    for (TSameNames each : {TSameNames::snReplace, TSameNames::snKeepBoth}) {
        if (name == SameNamesName(each)) {
            sameNames = each;
            return true;
        }
    }
    return false;
}

bool AddressingFromName(const std::string& name, TS3Addressing& addressing) {
    for (TS3Addressing each : {TS3Addressing::saAuto, TS3Addressing::saVirtualHosted, TS3Addressing::saPathStyle}) {
        if (name == AddressingName(each)) {
            addressing = each;
            return true;
        }
    }
    return false;
}

bool RateFromText(const std::string& text, int64_t& bytesPerSecond) {
    if (text.empty()) {
        bytesPerSecond = 0;
        return true;
    }
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    if (digits == 0 || digits > 12 || text.size() > digits + 1) {
        return false;
    }
    int64_t unit = 1;
    if (text.size() == digits + 1) {
        switch (text.back()) {
        case 'k':
        case 'K':
            unit = 1024;
            break;
        case 'm':
        case 'M':
            unit = 1024 * 1024;
            break;
        case 'g':
        case 'G':
            unit = 1024 * 1024 * 1024;
            break;
        default:
            return false;
        }
    }
    bytesPerSecond = std::stoll(text.substr(0, digits)) * unit;
    return true;
}

std::string RateText(int64_t bytesPerSecond) {
    if (bytesPerSecond <= 0) {
        return std::string();
    }
    for (const auto& [unit, suffix] :
         {std::pair<int64_t, const char*>{1024LL * 1024 * 1024, "g"}, {1024LL * 1024, "m"}, {1024, "k"}}) {
        if (bytesPerSecond % unit == 0) {
            return std::to_string(bytesPerSecond / unit) + suffix;
        }
    }
    return std::to_string(bytesPerSecond);
}

std::string SavedComputerName() {
    try {
        return TIniFile::Load(ConfigFilePath()).Read(kSection, kComputerNameKey).value_or(std::string());
    } catch (const std::exception&) {
        return std::string();
    }
}

TStorageConfig LoadStorageConfig(bool mayPrompt) {
    TStorageConfig config;
    const TIniFile ini = TIniFile::Load(ConfigFilePath());
    auto text = [&](const char* key) { return ini.Read(kSection, key).value_or(std::string()); };
    config.S3Provider = ProviderFromText(text("S3Provider"));
    config.S3Endpoint = text("S3Endpoint");
    config.S3Region = text("S3Region");
    config.S3AccessKey = text("S3AccessKey");
    config.S3Bucket = text("S3Bucket");
    // Missing or not understood: found automatically.
    (void)AddressingFromName(text("S3Addressing"), config.S3Addressing);
    config.SealingKeyId = text(kSealingKeyIdKey);
    config.ComputerName = text(kComputerNameKey);
    config.ReceiveFolder = text(kReceiveFolderKey);
    (void)SameNamesFromName(text(kSameNamesKey), config.SameNames);
    // A limit that cannot be read is no limit.
    (void)RateFromText(text(kUploadLimitKey), config.UploadLimit);
    (void)RateFromText(text(kDownloadLimitKey), config.DownloadLimit);
    config.SealingKeyFile = text(kSealingKeyFileKey);
    if (text(kSecretsKey) == kSecretsInKeyring) {
        config.SecretsPlace = TSecretsPlace::spKeyring;
        TDesktopKeyring keyring(ConfigFilePath(), mayPrompt);
        LookupSecrets(keyring, config, "MsgTrousseauAbsent");
    } else {
        TIniFile copy = ini;
        TSettingsFileSecrets files(copy, kSection, ConfigFilePath().parent_path());
        LookupSecrets(files, config, "MsgTrousseauAbsent");
    }
    return config;
}

bool SealingKeyMissing(const TStorageConfig& config) {
    return !config.SealingKeyId.empty() && config.SealingKey.size() != SealingKeyBytes;
}

void SaveStorageConfig(const TStorageConfig& config, std::string* notice) {
    const std::filesystem::path path = ConfigFilePath();
    const std::filesystem::path folder = path.parent_path();
    TIniFile ini = TIniFile::Load(path);
    const bool wasInKeyring = ini.Read(kSection, kSecretsKey).value_or(std::string()) == kSecretsInKeyring;
    // The original keys first, in their order: a file made here starts as it always did.
    ini.Write(kSection, "S3Provider", std::to_string(static_cast<unsigned>(config.S3Provider)));
    ini.Write(kSection, "S3Endpoint", config.S3Endpoint);
    ini.Write(kSection, "S3Region", config.S3Region);
    ini.Write(kSection, "S3AccessKey", config.S3AccessKey);
    if (!ini.Read(kSection, "S3SecretKey")) {
        ini.Write(kSection, "S3SecretKey", "");
    }
    ini.Write(kSection, "S3Bucket", config.S3Bucket);
    ini.Write(kSection, "S3Addressing", AddressingName(config.S3Addressing));
    if (!config.SealingKeyId.empty() || ini.Read(kSection, kSealingKeyIdKey)) {
        ini.Write(kSection, kSealingKeyIdKey, config.SealingKeyId);
    }
    const auto writeOnceSet = [&ini](const char* key, const std::string& value, bool set) {
        if (set || ini.Read(kSection, key)) {
            ini.Write(kSection, key, value);
        }
    };
    writeOnceSet(kComputerNameKey, config.ComputerName, !config.ComputerName.empty());
    writeOnceSet(kReceiveFolderKey, config.ReceiveFolder, !config.ReceiveFolder.empty());
    writeOnceSet(kSameNamesKey, SameNamesName(config.SameNames), config.SameNames != TSameNames::snReplace);
    writeOnceSet(kUploadLimitKey, RateText(config.UploadLimit), config.UploadLimit > 0);
    writeOnceSet(kDownloadLimitKey, RateText(config.DownloadLimit), config.DownloadLimit > 0);
    if (!config.SealingKeyFile.empty() || ini.Read(kSection, kSealingKeyFileKey)) {
        ini.Write(kSection, kSealingKeyFileKey, config.SealingKeyFile);
    }

    TDesktopKeyring keyring(path);
    TSettingsFileSecrets files(ini, kSection, folder);
    TSecretReply failed;
    bool inKeyring = StoreSecrets(keyring, config, failed);
    if (!inKeyring && failed.Answer != TSecretAnswer::saNoService) {
        // A keyring that is there but refuses is told: the secrets are not
        // put in a file behind the user's back.
        throw std::runtime_error(TranslateKey("MsgTrousseauRefuse"));
    }
    if (inKeyring) {
        // Moved: the file keeps every other key, and neither secret. A key
        // file beside it that cannot be removed is told, not left unsaid.
        (void)files.Forget(TSecretName::snS3SecretKey);
        if (const TSecretReply removed = files.Forget(TSecretName::snSealingKey);
            removed.Answer != TSecretAnswer::saDone) {
            throw std::runtime_error(FillText(TranslateKey("MsgCleNonRetiree"), {removed.ErrorText}));
        }
        ini.Write(kSection, kSecretsKey, kSecretsInKeyring);
    } else {
        const bool secretsLeftInKeyring = (config.S3SecretKey.empty() && !config.SecretsProblem.empty()) ||
                                          (config.SealingKey.empty() && !config.SealingKeyId.empty());
        if (wasInKeyring && secretsLeftInKeyring) {
            // They would be lost from sight: the keyring that holds them must answer.
            throw std::runtime_error(FillText(TranslateKey("MsgTrousseauAbsent"), {failed.ErrorText}));
        }
        // A keyring that never answered is as good as none, but it is told:
        // the secrets are not put in a file behind the user's back.
        if (failed.TimedOut && notice) {
            *notice = FillText(TranslateKey("MsgSecretsDansFichiers"), {failed.ErrorText});
        }
        // Obfuscated first: if the cipher fails, nothing is written.
        TSecretReply fileFailed;
        if (!StoreSecrets(files, config, fileFailed)) {
            throw std::runtime_error(fileFailed.ErrorText);
        }
        if (wasInKeyring) {
            ini.Write(kSection, kSecretsKey, kSecretsInFile);
        }
    }
    // The file holds a credential: readable by its owner only.
    ini.Save(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

} // namespace kestrow
