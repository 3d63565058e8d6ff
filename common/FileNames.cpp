/*
 * Checks names from outside before they are joined to a folder, and splits or rewrites file names
 * as plain text, without touching the file system.
 */
#include "common/FileNames.h"

#include <cctype>
#include <string_view>

namespace kestrow {

bool IsPlainFileName(const std::string& name) {
    // An empty name, ".", "..", and any hidden name all fail here, before the character check.
    if (name.empty() || name.front() == '.') {
        return false;
    }
    for (char c : name) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '_' || c == '-';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

bool IsSafeEntryName(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        return false;
    }
    // A letter followed by a colon, as in "C:foo", would name a drive on a system with drive
    // letters, so it is refused.
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
        return false;
    }
    size_t start = 0;
    while (start < name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) {
            end = name.size();
        }
        const std::string_view component(name.data() + start, end - start);
        // "a//b" fails on its empty middle component, and "a/../b" fails on "..".
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        start = end + 1; // past the end for a trailing "/", which ends the loop
    }
    return true;
}

std::string FileNamePart(const std::string& path) {
    const size_t separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string ReplaceExtension(const std::string& fileName, const std::string& extension) {
    // Only the last dot counts: with ".zip", "archive.tar.gz" gives "archive.tar.zip", and "notes"
    // gives "notes.zip".
    const size_t dot = fileName.rfind('.');
    return (dot == std::string::npos ? fileName : fileName.substr(0, dot)) + extension;
}

} // namespace kestrow
