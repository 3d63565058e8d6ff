#pragma once

#include "support/TestSupport.h"

#include <filesystem>
#include <string>
#include <vector>

namespace kestrow::test {

// One entry of an archive as python3's zipfile sees it.
struct TZipEntryView {
    std::string Name;
    int Method = -1;
    int Flags = 0;
    int System = -1;
    unsigned Mode = 0;
    std::vector<int> DateTime; // year, month, day, hour, minute, second (local)
    int64_t Size = 0;
    int64_t CompressedSize = 0;
    std::string Md5;
};

// Runs a shell command; returns its exit status and puts its standard output
// into output.
int RunCommand(const std::string& command, std::string& output);
std::string ShellQuote(const std::string& text);

// Reads the archive with python3's zipfile (which also checks every CRC).
std::vector<TZipEntryView> ReadArchiveWithPython(const std::filesystem::path& archive);

// Writes an archive with python3's zipfile from a JSON list of entries:
// {"name", "data", "mode" (st_mode, default 0100644), "system" (default 3)}.
void MakeArchiveWithPython(const std::filesystem::path& archive, const std::string& entriesJson);

// Acts as the computer of that name: COMPUTERNAME, USERNAME and a temporary
// folder of its own.
void BeComputer(TSandbox& sandbox, const std::string& computerName);

// Files below a folder, as relative paths with "/", sorted.
std::vector<std::string> FilesBelow(const std::filesystem::path& folder);

// Keys of the objects in the bucket (by default the test process's own), sorted.
std::vector<std::string> BucketKeys(const std::string& bucket = std::string());

// Names in the user's temporary folder that end with the suffix.
std::vector<std::string> TempFilesEndingWith(const std::string& suffix);

} // namespace kestrow::test
