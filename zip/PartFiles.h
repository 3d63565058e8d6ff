#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestrow {

// The hidden files an unpacking writes beside their final places before they
// are put in place, and the journal that says where they are while it runs.

// ".kestrow-<GUID>.part": an unpacked file not yet in place.
std::string NewPartFileName();
bool IsPartFileName(const std::string& name);

// ".kestrow-<GUID>.staging": a hidden folder of the target where an unpacking
// builds the new folders it brings, whole, before each goes in place.
std::string NewStagingFolderName();
bool IsStagingFolderName(const std::string& name);

// Records, in the private temporary folder, the folders where an unpacking
// writes its part files, for as long as it lives (and holds it locked, so
// that a sweep leaves a live unpacking's files alone).
class TPartFileJournal {
public:
    explicit TPartFileJournal(const std::vector<std::filesystem::path>& folders);
    ~TPartFileJournal();
    TPartFileJournal(const TPartFileJournal&) = delete;
    TPartFileJournal& operator=(const TPartFileJournal&) = delete;

private:
    std::filesystem::path FPath;
    int FFd = -1;
};

// A part-file journal as a sweep finds it in the private temporary folder.
struct TFoundPartFileJournal {
    std::filesystem::path Path;
    std::vector<std::filesystem::path> Folders;
    bool Live = false; // its unpacking still runs (it holds the journal locked)
};

// The journals in the folder; unreadable ones are left out.
std::vector<TFoundPartFileJournal> FindPartFileJournals(const std::filesystem::path& folder);

} // namespace kestrow
