#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrow {

// An INI text kept line by line, read and edited the way the Windows profile
// functions do it: section and key names without regard to ASCII letter case,
// a write replaces the key's line in place or appends it to its section, and
// every other line stays as it was.
class TIniFile {
public:
    // A missing or unreadable file gives an empty text.
    static TIniFile Load(const std::filesystem::path& path);
    static TIniFile FromText(const std::string& text);

    std::optional<std::string> Read(const std::string& section, const std::string& key) const;
    void Write(const std::string& section, const std::string& key, const std::string& value);

    std::string Text() const;

    // Writes the whole text to a temporary file beside the target and renames
    // it into place, so the file is never left half written. Throws
    // std::runtime_error naming the file when that fails.
    void Save(const std::filesystem::path& path, std::filesystem::perms mode) const;

private:
    std::vector<std::string> FLines;
};

} // namespace kestrow
