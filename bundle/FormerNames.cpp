/*
 * Keeps this computer's given-up key names in a JSON object in the user state folder, each name
 * mapped to the ISO 8601 UTC time it was given up. ReadFormerNames is the only reader of that
 * file. FormerKeyNames filters its result by age and drops any name that is this computer's key
 * name again, and FormerKeyNamesIn then drops names the registry gives to a device.
 * RememberFormerKeyName rewrites the whole file, pruning expired entries as it goes.
 */
#include "bundle/FormerNames.h"

#include "common/FileBytes.h"
#include "common/JsonText.h"
#include "common/TempFolder.h"

#include <algorithm>
#include <rapidjson/document.h>

namespace kestrow {

namespace {

std::filesystem::path FormerNamesPath() {
    return UserStateFolder() / "former-names.json";
}

// Each former key name with the time it was given up.
std::vector<std::pair<std::string, TUtcTime>> ReadFormerNames() {
    std::vector<std::pair<std::string, TUtcTime>> names;
    std::string text;
    try {
        // A missing file, a failed or throwing read, or text that is not a JSON object all give an
        // empty list, so a lost or damaged file only loses former names.
        if (!ReadWholeFile(FormerNamesPath(), text)) {
            return names;
        }
    } catch (const std::exception&) {
        return names;
    }
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (document.HasParseError() || !document.IsObject()) {
        return names;
    }
    for (const auto& member : document.GetObject()) {
        TUtcTime since{};
        const std::string name(member.name.GetString(), member.name.GetStringLength());
        // A member whose value is not a string or not a parsable time is skipped on its own; the
        // other members are still read.
        if (member.value.IsString() && ParseIso8601Utc(member.value.GetString(), since)) {
            names.emplace_back(name, since);
        }
    }
    return names;
}

} // namespace

std::vector<std::string> FormerKeyNames(TUtcTime now) {
    std::vector<std::string> kept;
    for (const auto& [name, since] : ReadFormerNames()) {
        // An entry is kept while it is younger than FormerNameKeptFor (2 hours): one given up at
        // 10:00 is returned at 11:59 and dropped at 12:00.
        if (now - since < FormerNameKeptFor && !IsThisComputerKeyName(name)) {
            kept.push_back(name);
        }
    }
    return kept;
}

bool RememberFormerKeyName(const std::string& keyName, TUtcTime now) {
    rapidjson::Document document(rapidjson::kObjectType);
    auto& a = document.GetAllocator();
    const auto add = [&](const std::string& name, TUtcTime since) {
        const std::string at = FormatIso8601Utc(since);
        document.AddMember(rapidjson::Value(name.c_str(), name.size(), a), rapidjson::Value(at.c_str(), at.size(), a),
                           a);
    };
    // Expired entries and any earlier entry for the same name are not carried over, so the
    // rewritten file holds only live names and the given name once, with the new time.
    for (const auto& [name, since] : ReadFormerNames()) {
        if (now - since < FormerNameKeptFor && name != keyName) {
            add(name, since);
        }
    }
    add(keyName, now);
    try {
        // The file is written with mode 0600; a nonzero result or a throw both give false.
        return WriteFileDurably(FormerNamesPath(), ToCompactAsciiJson(document), 0600) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<std::string> FormerKeyNamesIn(const TDeviceList& devices, TUtcTime now) {
    std::vector<std::string> names = FormerKeyNames(now);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&](const std::string& name) {
                                   return std::any_of(devices.begin(), devices.end(), [&](const TDeviceInfo& d) {
                                       // Each device's computer name is sanitized into key-name
                                       // form before SameComputerName compares it, and one
                                       // matching device is enough to drop the name.
                                       return SameComputerName(SanitizeKeyName(d.ComputerName), name);
                                   });
                               }),
                names.end());
    return names;
}

} // namespace kestrow
