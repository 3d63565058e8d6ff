#include "engine/LastTarget.h"

#include "common/FileBytes.h"
#include "common/TempFolder.h"

#include <algorithm>
#include <optional>

namespace kestrow {

namespace {

const char* const RecordName = "last-target";

// The record: the choice on its first line, then, since the computers known
// are kept too, their key names on the second, each followed by a blank.
struct TRecord {
    std::string Choice;
    std::optional<std::string> Known;
};

TRecord ReadRecord() {
    std::string text;
    try {
        if (!ReadWholeFile(UserStateFolder() / RecordName, text)) {
            return {};
        }
    } catch (const std::exception&) {
        return {};
    }
    std::erase(text, '\r');
    TRecord record;
    const size_t end = text.find('\n');
    record.Choice = text.substr(0, end);
    if (end != std::string::npos) {
        const size_t second = text.find('\n', end + 1);
        if (second != std::string::npos) {
            record.Known = text.substr(end + 1, second - end - 1);
        }
    }
    return record;
}

} // namespace

std::string LoadLastTarget() {
    return ReadRecord().Choice;
}

bool SaveLastTarget(const std::string& keyName, const std::vector<std::string>& knownKeyNames) {
    // Key names hold no blank: one line holds them all.
    std::string text = keyName + "\n";
    for (const std::string& known : knownKeyNames) {
        text += known + " ";
    }
    try {
        return WriteFileDurably(UserStateFolder() / RecordName, text + "\n", 0600) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

bool JoinedSinceLastChoice(const std::vector<std::string>& keyNames) {
    const TRecord record = ReadRecord();
    if (!record.Known) {
        return true;
    }
    const std::string known = " " + *record.Known;
    return std::any_of(keyNames.begin(), keyNames.end(),
                       [&](const std::string& key) { return known.find(" " + key + " ") == std::string::npos; });
}

std::string JoinNames(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) {
        joined += (joined.empty() ? "" : ", ") + name;
    }
    return joined;
}

} // namespace kestrow
