#include "storage/StorageConfig.h"

#include "common/Environment.h"
#include "common/IniFile.h"
#include "storage/SecureStorage.h"

#include <cstdint>
#include <limits>

namespace kestrow {

namespace {
const char* const kSection = "Storage";
}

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

bool AddressingFromName(const std::string& name, TS3Addressing& addressing) {
    for (TS3Addressing each : {TS3Addressing::saAuto, TS3Addressing::saVirtualHosted, TS3Addressing::saPathStyle}) {
        if (name == AddressingName(each)) {
            addressing = each;
            return true;
        }
    }
    return false;
}

TStorageConfig LoadStorageConfig() {
    TStorageConfig config;
    const TIniFile ini = TIniFile::Load(ConfigFilePath());
    auto text = [&](const char* key) { return ini.Read(kSection, key).value_or(std::string()); };
    config.S3Provider = ProviderFromText(text("S3Provider"));
    config.S3Endpoint = text("S3Endpoint");
    config.S3Region = text("S3Region");
    config.S3AccessKey = text("S3AccessKey");
    config.S3SecretKey = RevealSecret(text("S3SecretKey"));
    config.S3Bucket = text("S3Bucket");
    // Missing or not understood: found automatically.
    (void)AddressingFromName(text("S3Addressing"), config.S3Addressing);
    return config;
}

void SaveStorageConfig(const TStorageConfig& config) {
    const std::filesystem::path path = ConfigFilePath();
    // Obfuscate first: if the cipher fails, nothing is written.
    const std::string storedSecret = ObfuscateSecret(config.S3SecretKey);
    TIniFile ini = TIniFile::Load(path);
    ini.Write(kSection, "S3Provider", std::to_string(static_cast<unsigned>(config.S3Provider)));
    ini.Write(kSection, "S3Endpoint", config.S3Endpoint);
    ini.Write(kSection, "S3Region", config.S3Region);
    ini.Write(kSection, "S3AccessKey", config.S3AccessKey);
    ini.Write(kSection, "S3SecretKey", storedSecret);
    ini.Write(kSection, "S3Bucket", config.S3Bucket);
    ini.Write(kSection, "S3Addressing", AddressingName(config.S3Addressing));
    // The file holds a credential: readable by its owner only.
    ini.Save(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

} // namespace kestrow
