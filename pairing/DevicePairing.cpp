#include "pairing/DevicePairing.h"

#include "pairing/KnownComputers.h"

#include "common/Environment.h"
#include "common/JsonText.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"
#include "storage/BucketRecord.h"
#include "storage/BucketVersions.h"
#include "storage/StorageClient.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <pwd.h>
#include <rapidjson/document.h>
#include <stdexcept>
#include <unistd.h>

namespace kestrow {

namespace {

const char* const DevicesObjectKey = "devices.json";
// A registry holds two computers in a few hundred bytes: a larger object is
// not read into memory at all.
constexpr int64_t MaxRegistryBytes = 1 << 20;

// The registry as read, with what a conditional write of it needs.
struct TRegistryRead {
    TDeviceList Devices;
    bool Exists = false;
    std::string ETag; // empty where the server gave none, or the object is no text
};

bool ReadRegistryStamped(const TStorageConfig& config, TRegistryRead& read, std::string& errorText) {
    read = TRegistryRead();
    TObjectRequest request;
    request.Key = DevicesObjectKey;
    request.MaxBytes = MaxRegistryBytes;
    std::string text;
    std::string readError;
    switch (StorageReadText(config, request, text, readError, &read.ETag)) {
    case TTextReadOutcome::trRead:
        read.Exists = true;
        read.Devices = DevicesFromJson(text);
        return true;
    case TTextReadOutcome::trNotText: // a damaged registry, which the next registration rewrites
        read.Exists = true;
        return true;
    case TTextReadOutcome::trMissing:
        return true;
    case TTextReadOutcome::trFailed:
        break;
    }
    // Taking a failed read for an empty registry would make a write that
    // follows drop the other computer.
    errorText = readError.empty() ? std::string("Unable to read ") + DevicesObjectKey : readError;
    return false;
}

// How often a registration reads and writes again when another computer
// wrote the registry between its read and its write.
constexpr int RegistrationAttempts = 6;

// Folds the ASCII letters only: an accented capital stays distinct from its
// small letter, and UTF-8 sequences (all bytes >= 0x80) pass unchanged.
char FoldAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAsciiLetter(a[i]) != FoldAsciiLetter(b[i])) {
            return false;
        }
    }
    return true;
}

// Whether two names give one key name, letter case aside (as names are
// compared): the same place in the bucket, or two places that only a
// case-sensitive store tells apart.
bool SameKeyName(const std::string& a, const std::string& b);

bool IsKeyNameCharacter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Length in bytes of the well-formed UTF-8 character starting at position i,
// or 0 when the bytes there do not form one.
size_t Utf8CharacterLength(const std::string& text, size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    return IsValidUtf8(text.substr(i, length)) ? length : 0;
}

// The text of a member; one that is missing, null or of another type reads
// as empty text, so a damaged entry keeps its place in the list.
std::string EntryText(const rapidjson::Value& entry, const char* name) {
    try {
        return MemberText(entry, name);
    } catch (const std::runtime_error&) {
        return std::string();
    }
}

bool SameKeyName(const std::string& a, const std::string& b) {
    return SameName(SanitizeKeyName(a), SanitizeKeyName(b));
}

rapidjson::Value JsonString(const std::string& text, rapidjson::Document::AllocatorType& allocator) {
    return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

} // namespace

std::string ThisComputerName() {
    std::string name = EnvText("COMPUTERNAME");
    if (!name.empty()) {
        return name;
    }
    // Kept in the settings, so that autostart, the user service and a
    // terminal, which do not share an environment, name the computer alike.
    name = SavedComputerName();
    if (!name.empty()) {
        return name;
    }
    return HostComputerName();
}

std::string HostComputerName() {
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
        return host;
    }
    return "(unknown computer)";
}

std::string ThisUserName() {
    for (const char* variable : {"USERNAME", "USER"}) {
        std::string name = EnvText(variable);
        if (!name.empty()) {
            return name;
        }
    }
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name && pw->pw_name[0] != '\0') {
        return pw->pw_name;
    }
    return "(unknown user)";
}

std::string SanitizeKeyName(const std::string& name) {
    if (name.empty()) {
        return "unknown";
    }
    // One "_" per UTF-16 code unit of the name, so the key keeps the length
    // the name has on every computer: two for a character beyond U+FFFF, and
    // one for each byte that is not part of well-formed UTF-8.
    std::string key;
    key.reserve(name.size());
    size_t i = 0;
    while (i < name.size()) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (IsKeyNameCharacter(c)) {
            key += static_cast<char>(c);
            ++i;
            continue;
        }
        const size_t length = Utf8CharacterLength(name, i);
        key += length == 4 ? "__" : "_";
        i += length == 0 ? 1 : length;
    }
    return key;
}

std::string ThisComputerKeyName() {
    return SanitizeKeyName(ThisComputerName());
}

std::string PeerComputerKeyName(const TStorageConfig& config) {
    std::string keyName;
    std::string ignored;
    return ReadPeerComputerKeyName(config, keyName, ignored) ? keyName : std::string();
}

bool ReadPeerComputerKeyName(const TStorageConfig& config, std::string& keyName, std::string& errorText) {
    keyName.clear();
    TDeviceList devices;
    if (!ReadRegisteredDevices(config, devices, errorText)) {
        return false;
    }
    return PeerKeyNameIn(devices, keyName, errorText);
}

bool PeerKeyNameIn(const TDeviceList& devices, std::string& keyName, std::string& errorText) {
    keyName.clear();
    // A place in the bucket is a key name: two entries with one key name
    // would share it, and which of them a bundle there comes from is unknown.
    if (const std::string shared = SharedKeyName(devices); !shared.empty()) {
        errorText = FillText(TranslateKey("MsgRegistreAmbigu"), {shared});
        return false;
    }
    // This computer is known by its key name, as its place is: an entry
    // whose name differs but gives the same key name is this computer's place.
    const std::string thisComputer = ThisComputerName();
    std::vector<std::string> firstTwo;
    bool listed = false;
    for (const TDeviceInfo& device : devices) {
        const bool isThis = SameKeyName(device.ComputerName, thisComputer);
        listed = listed || isThis;
        const std::string key = SanitizeKeyName(device.ComputerName);
        if (firstTwo.size() < 2 &&
            std::none_of(firstTwo.begin(), firstTwo.end(), [&](const std::string& k) { return SameName(k, key); })) {
            firstTwo.push_back(key);
        }
    }
    const std::string thisKey = SanitizeKeyName(thisComputer);
    if (!listed) {
        // Not listed (its registration was refused): the first other computer.
        if (!devices.empty()) {
            keyName = SanitizeKeyName(devices.front().ComputerName);
        }
        return true;
    }
    if (firstTwo.size() == 2 && (SameName(firstTwo[0], thisKey) || SameName(firstTwo[1], thisKey))) {
        keyName = SameName(firstTwo[0], thisKey) ? firstTwo[1] : firstTwo[0];
    }
    return true;
}

std::vector<TTargetComputer> OtherComputers(const TDeviceList& devices) {
    std::vector<TTargetComputer> computers;
    const std::string thisComputer = ThisComputerName();
    for (const TDeviceInfo& device : devices) {
        if (SameKeyName(device.ComputerName, thisComputer)) {
            continue;
        }
        const std::string key = SanitizeKeyName(device.ComputerName);
        if (std::none_of(computers.begin(), computers.end(),
                         [&](const TTargetComputer& c) { return SameName(c.KeyName, key); })) {
            computers.push_back({device.ComputerName, key});
        }
    }
    return computers;
}

bool ReadOtherComputers(const TStorageConfig& config, std::vector<TTargetComputer>& computers, std::string& errorText) {
    computers.clear();
    TDeviceList devices;
    if (!ReadRegisteredDevices(config, devices, errorText)) {
        return false;
    }
    computers = OtherComputers(devices);
    return true;
}

std::optional<TTargetComputer> FindTargetComputer(const std::vector<TTargetComputer>& computers,
                                                  const std::string& name) {
    for (const TTargetComputer& computer : computers) {
        if (SameName(computer.ComputerName, name) || SameName(computer.KeyName, name)) {
            return computer;
        }
    }
    return std::nullopt;
}

bool IsThisComputerListed(const TDeviceList& devices) {
    return IndexOfDevice(devices, ThisComputerName(), ThisUserName()) >= 0;
}

namespace {

// Another computer whose name gives this computer's key name: the two would
// share one place in the bucket.
const TDeviceInfo* SharingThisKeyName(const TDeviceList& devices, const std::string& computerName) {
    for (const TDeviceInfo& device : devices) {
        if (SameKeyName(device.ComputerName, computerName) && !SameName(device.ComputerName, computerName)) {
            return &device;
        }
    }
    return nullptr;
}

// This computer's entry as it is: the same letters of its name and user.
bool ListedAsItIs(const TDeviceList& devices, const TDeviceInfo& thisDevice) {
    const int index = IndexOfDevice(devices, thisDevice.ComputerName, thisDevice.UserName);
    return index >= 0 && devices[static_cast<size_t>(index)].ComputerName == thisDevice.ComputerName &&
           devices[static_cast<size_t>(index)].UserName == thisDevice.UserName;
}

} // namespace

bool IsThisComputerListedAsItIs(const TDeviceList& devices) {
    const TDeviceInfo thisDevice{ThisComputerName(), ThisUserName(), TUtcTime{}};
    return ListedAsItIs(devices, thisDevice) && !SharingThisKeyName(devices, thisDevice.ComputerName);
}

namespace {

std::string RegisteredAsText() {
    return ThisComputerName() + "\n" + ThisUserName();
}

} // namespace

void NoteRegistration(const TStorageConfig& config, const TDeviceList& devices) {
    const std::string as = IsThisComputerListedAsItIs(devices) ? RegisteredAsText() : std::string();
    (void)UpdateBucketRecord(config, [&](TBucketRecord& record) { record.RegisteredAs = as; });
}

bool RegisteredByRecord(const TStorageConfig& config) {
    return BucketRecordOf(config).RegisteredAs == RegisteredAsText();
}

bool RegisterThisComputerIfRoom(const TStorageConfig& config, const TDeviceList& devices, std::string& errorText) {
    errorText.clear();
    if (IsThisComputerListed(devices) || devices.size() >= MaxRegisteredDevices) {
        return true;
    }
    return RegisterThisComputer(config, errorText, TChooseDeviceToRemove());
}

std::string SharedKeyName(const TDeviceList& devices) {
    // One computer listed for two users shares its place with itself.
    for (size_t i = 0; i < devices.size(); ++i) {
        for (size_t j = i + 1; j < devices.size(); ++j) {
            if (SameKeyName(devices[i].ComputerName, devices[j].ComputerName) &&
                !SameName(devices[i].ComputerName, devices[j].ComputerName)) {
                return SanitizeKeyName(devices[i].ComputerName);
            }
        }
    }
    return std::string();
}

bool SameComputerName(const std::string& a, const std::string& b) {
    return SameName(a, b);
}

bool IsThisComputerKeyName(const std::string& keyName) {
    return SameName(keyName, ThisComputerKeyName());
}

TDeviceList DevicesFromJson(const std::string& text) {
    // Blank means nothing but characters up to U+0020, not only JSON's blanks.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; })) {
        return {};
    }
    // The registry comes from the bucket: parsed iteratively, so no depth of
    // nesting can exhaust the stack.
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (document.HasParseError() || !document.IsArray()) {
        return {};
    }
    TDeviceList devices(document.Size());
    for (rapidjson::SizeType i = 0; i < document.Size(); ++i) {
        const rapidjson::Value& entry = document[i];
        if (!entry.IsObject()) {
            throw std::runtime_error("Invalid type conversion: entry " + std::to_string(i) + " of " + DevicesObjectKey +
                                     " is not an object");
        }
        TDeviceInfo& device = devices[i];
        device.ComputerName = EntryText(entry, "ComputerName");
        device.UserName = EntryText(entry, "UserName");
        if (!ParseIso8601Utc(EntryText(entry, "RegisteredAt"), device.RegisteredAt)) {
            device.RegisteredAt = ZeroDateTime();
        }
        // RapidJSON decodes a lone low surrogate escape into bytes that are
        // not UTF-8; such a registry is as unreadable as one with a lone high
        // surrogate, which RapidJSON refuses itself.
        if (!IsValidUtf8(device.ComputerName) || !IsValidUtf8(device.UserName)) {
            return {};
        }
    }
    return devices;
}

std::string DevicesToJson(const TDeviceList& devices) {
    rapidjson::Document document(rapidjson::kArrayType);
    auto& allocator = document.GetAllocator();
    for (const TDeviceInfo& device : devices) {
        rapidjson::Value entry(rapidjson::kObjectType);
        entry.AddMember("ComputerName", JsonString(device.ComputerName, allocator), allocator);
        entry.AddMember("UserName", JsonString(device.UserName, allocator), allocator);
        entry.AddMember("RegisteredAt", JsonString(FormatIso8601Utc(device.RegisteredAt), allocator), allocator);
        document.PushBack(entry, allocator);
    }
    return ToCompactAsciiJson(document);
}

int IndexOfDevice(const TDeviceList& devices, const std::string& computerName, const std::string& userName) {
    for (size_t i = 0; i < devices.size(); ++i) {
        if (SameName(devices[i].ComputerName, computerName) && SameName(devices[i].UserName, userName)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool ReadRegisteredDevices(const TStorageConfig& config, TDeviceList& devices, std::string& errorText) {
    TRegistryRead read;
    const bool readable = ReadRegistryStamped(config, read, errorText);
    devices = std::move(read.Devices);
    if (readable) {
        RememberComputers(devices);
    }
    return readable;
}

namespace {

// What a registry write does to the list as read: false when it is to
// write nothing (with the words in `message`, or none when nothing is left
// to do).
using TRegistryChange = std::function<bool(TDeviceList& devices, std::string& message)>;
// Whether the registry read back holds what the write meant it to.
using TRegistryHeld = std::function<bool(const TDeviceList& devices)>;

enum class TRegistryWrite { rwWritten, rwUnchanged, rwFailed };

// Writes the registry only over what was read: If-Match with its ETag, or
// If-None-Match: * where none stood. A computer that wrote it meanwhile is
// read again, never dropped; the write is then read back, since a server
// that ignores the conditions lets two writes at one moment drop one.
TRegistryWrite ChangeRegistry(const TStorageConfig& config, const TRegistryChange& change, const TRegistryHeld& held,
                              std::string& message) {
    for (int attempt = 0; attempt < RegistrationAttempts; ++attempt) {
        TRegistryRead read;
        if (!ReadRegistryStamped(config, read, message)) {
            return TRegistryWrite::rwFailed;
        }
        TDeviceList devices = read.Devices;
        message.clear();
        if (!change(devices, message)) {
            return message.empty() ? TRegistryWrite::rwUnchanged : TRegistryWrite::rwFailed;
        }
        TPutCondition condition;
        condition.IfAbsent = !read.Exists;
        condition.IfMatch = read.Exists ? read.ETag : std::string();
        TPutOutcome put = TPutOutcome::puFailed;
        if (devices.empty()) {
            // No registry is written empty: without entries, there is no object.
            put =
                StorageDeleteObject(config, DevicesObjectKey, message) ? TPutOutcome::puWritten : TPutOutcome::puFailed;
        } else {
            const std::string json = DevicesToJson(devices);
            put = StoragePutText(config, DevicesObjectKey, json, condition, message);
            TRegistryRead again;
            if (put == TPutOutcome::puRefused && !condition.IfMatch.empty() &&
                ReadRegistryStamped(config, again, message) && again.Exists && again.ETag == read.ETag) {
                // Refused though the registry is the one read: a server that
                // refuses a matching If-Match on a write (the tests' RADOS
                // Gateway does). The read-back below is the check there, as
                // where conditions are ignored.
                put = StoragePutText(config, DevicesObjectKey, json, message) ? TPutOutcome::puWritten
                                                                              : TPutOutcome::puFailed;
            }
        }
        switch (put) {
        case TPutOutcome::puFailed:
            return TRegistryWrite::rwFailed;
        case TPutOutcome::puRefused:
            continue;
        case TPutOutcome::puWritten:
            break;
        }
        TDeviceList written;
        if (!ReadRegisteredDevices(config, written, message)) {
            return TRegistryWrite::rwFailed;
        }
        if (held(written)) {
            message.clear();
            DeleteSupersededVersions(config, DevicesObjectKey);
            return TRegistryWrite::rwWritten;
        }
    }
    message = FillText(TranslateKey("MsgRegistreOccupe"), {DevicesObjectKey});
    return TRegistryWrite::rwFailed;
}

} // namespace

bool RemoveRegisteredDevice(const TStorageConfig& config, const std::string& computerName, int& removed,
                            std::string& errorText) {
    removed = 0;
    errorText.clear();
    const auto isIt = [&](const TDeviceInfo& device) { return SameName(device.ComputerName, computerName); };
    const TRegistryWrite write = ChangeRegistry(
        config,
        [&](TDeviceList& devices, std::string&) {
            const auto kept = std::remove_if(devices.begin(), devices.end(), isIt);
            removed = static_cast<int>(devices.end() - kept);
            devices.erase(kept, devices.end());
            return removed > 0;
        },
        [&](const TDeviceList& devices) { return std::none_of(devices.begin(), devices.end(), isIt); }, errorText);
    return write != TRegistryWrite::rwFailed;
}

bool RegisterThisComputer(const TStorageConfig& config, std::string& message,
                          const TChooseDeviceToRemove& chooseDeviceToRemove) {
    return RegisterThisComputer(config, message, chooseDeviceToRemove, UtcNow());
}

bool RegisterThisComputer(const TStorageConfig& config, std::string& message,
                          const TChooseDeviceToRemove& chooseDeviceToRemove, TUtcTime registeredAt) {
    message.clear();
    const TDeviceInfo thisDevice{ThisComputerName(), ThisUserName(), registeredAt};
    // The computer the user chose to give up its place: asked once, and
    // held to by name when the registry is read again.
    std::optional<TDeviceInfo> givenUp;
    bool asked = false;
    const auto change = [&](TDeviceList& devices, std::string& words) {
        // Another computer whose name gives this computer's key name would
        // share its place in the bucket: the two cannot pair.
        if (const TDeviceInfo* sharing = SharingThisKeyName(devices, thisDevice.ComputerName)) {
            words = FillText(TranslateKey("MsgCleNomPartagee"),
                             {sharing->ComputerName, SanitizeKeyName(thisDevice.ComputerName)});
            return false;
        }
        // Listed already: written again only for a name whose letter case
        // changed, never to refresh its time alone.
        if (ListedAsItIs(devices, thisDevice)) {
            return false;
        }
        const int index = IndexOfDevice(devices, thisDevice.ComputerName, thisDevice.UserName);
        if (index >= 0) {
            devices[static_cast<size_t>(index)] = thisDevice;
            return true;
        }
        // A computer that joins is appended; giving up the place of another
        // is offered once, when two or more are listed, and forced only at
        // the registry's limit.
        const bool full = devices.size() >= MaxRegisteredDevices;
        if (!asked && chooseDeviceToRemove && (devices.size() >= 2 || full)) {
            asked = true;
            const int chosen = chooseDeviceToRemove(devices);
            if (chosen >= 0 && static_cast<size_t>(chosen) < devices.size()) {
                givenUp = devices[static_cast<size_t>(chosen)];
            }
        }
        if (givenUp) {
            const int at = IndexOfDevice(devices, givenUp->ComputerName, givenUp->UserName);
            if (at >= 0) {
                devices.erase(devices.begin() + at);
            }
        }
        if (devices.size() >= MaxRegisteredDevices) {
            words = TranslateKey("MsgPairingAnnule");
            return false;
        }
        devices.push_back(thisDevice);
        return true;
    };
    const auto held = [&](const TDeviceList& devices) {
        return IndexOfDevice(devices, thisDevice.ComputerName, thisDevice.UserName) >= 0;
    };
    return ChangeRegistry(config, change, held, message) != TRegistryWrite::rwFailed;
}

} // namespace kestrow
