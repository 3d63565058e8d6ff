#include "engine/LastTarget.h"

#include "common/FileBytes.h"
#include "common/TempFolder.h"

namespace kestrow {

namespace {

const char* const RecordName = "last-target";

} // namespace

std::string LoadLastTarget() {
    std::string text;
    try {
        if (!ReadWholeFile(UserStateFolder() / RecordName, text)) {
            return std::string();
        }
    } catch (const std::exception&) {
        return std::string();
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

bool SaveLastTarget(const std::string& keyName) {
    try {
        return WriteFileDurably(UserStateFolder() / RecordName, keyName + "\n", 0600) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

std::string JoinNames(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) {
        joined += (joined.empty() ? "" : ", ") + name;
    }
    return joined;
}

} // namespace kestrow
