#include "common/IniFile.h"

#include "common/FileBytes.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrow {
namespace {

std::string Trim(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) {
        ++b;
    }
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) {
        --e;
    }
    return s.substr(b, e - b);
}

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

// The section name of a header line, or nothing for any other line.
std::optional<std::string> SectionOf(const std::string& line) {
    std::string t = Trim(line);
    if (t.size() >= 2 && t.front() == '[') {
        size_t close = t.find(']');
        if (close != std::string::npos) {
            return Trim(t.substr(1, close - 1));
        }
    }
    return std::nullopt;
}

// Splits a key line; comments and lines without '=' are not keys.
bool KeyOf(const std::string& line, std::string& key, std::string& value) {
    std::string t = Trim(line);
    if (t.empty() || t.front() == ';' || t.front() == '#') {
        return false;
    }
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
        return false;
    }
    key = Trim(t.substr(0, eq));
    value = Trim(t.substr(eq + 1));
    // A value in matching quotes is read without them.
    if (value.size() >= 2 &&
        ((value.front() == '"' && value.back() == '"') || (value.front() == '\'' && value.back() == '\''))) {
        value = value.substr(1, value.size() - 2);
    }
    return true;
}

} // namespace

TIniFile TIniFile::FromText(const std::string& text) {
    TIniFile ini;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        ini.FLines.push_back(line);
    }
    return ini;
}

TIniFile TIniFile::Load(const std::filesystem::path& path) {
    std::string text;
    if (!ReadWholeFile(path, text)) {
        return TIniFile();
    }
    // A byte-order mark at the start belongs to no line.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        text.erase(0, 3);
    }
    return FromText(text);
}

std::optional<std::string> TIniFile::Read(const std::string& section, const std::string& key) const {
    bool inSection = false;
    for (const std::string& line : FLines) {
        if (auto name = SectionOf(line)) {
            inSection = SameName(*name, section);
            continue;
        }
        std::string k;
        std::string v;
        if (inSection && KeyOf(line, k, v) && SameName(k, key)) {
            return v;
        }
    }
    return std::nullopt;
}

void TIniFile::Write(const std::string& section, const std::string& key, const std::string& value) {
    const std::string newLine = key + "=" + value;
    bool inSection = false;
    bool sectionSeen = false;
    size_t insertAt = FLines.size();
    for (size_t i = 0; i < FLines.size(); ++i) {
        if (auto name = SectionOf(FLines[i])) {
            if (inSection) {
                break; // end of our section: append after its last key
            }
            inSection = SameName(*name, section);
            if (inSection) {
                sectionSeen = true;
                insertAt = i + 1;
            }
            continue;
        }
        if (!inSection) {
            continue;
        }
        std::string k;
        std::string v;
        if (KeyOf(FLines[i], k, v)) {
            if (SameName(k, key)) {
                FLines[i] = newLine;
                return;
            }
            insertAt = i + 1;
        }
    }
    if (!sectionSeen) {
        FLines.push_back("[" + section + "]");
        FLines.push_back(newLine);
        return;
    }
    FLines.insert(FLines.begin() + static_cast<std::ptrdiff_t>(insertAt), newLine);
}

std::string TIniFile::Text() const {
    std::string text;
    for (const std::string& line : FLines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

void TIniFile::Save(const std::filesystem::path& path, std::filesystem::perms mode) const {
    // The settings file holds a credential (obfuscated): written as a secret.
    std::filesystem::path leftBehind;
    if (const int error = WriteSecretFileDurably(path, Text(), static_cast<mode_t>(mode), &leftBehind); error != 0) {
        throw std::runtime_error("Cannot write " + path.string() + ": " + std::strerror(error) +
                                 (leftBehind.empty() ? std::string() : LeftBehindText(leftBehind)));
    }
}

} // namespace kestrow
