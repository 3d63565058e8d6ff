#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrow {

// Files a transfer makes for its own use and removes on every way out: an
// archive being sent, an archive being received, and the hidden part files
// of a receive beside their final places. A process killed midway leaves
// them; the sweep at the next start removes those older than an hour.

// ".kestrow-<GUID>.part": a received file not yet in place.
std::string NewPartFileName();
bool IsPartFileName(const std::string& name);

// Records, in the private temporary folder, the folders where a receive
// writes its part files, for as long as it lives.
class TPartFileJournal {
public:
    explicit TPartFileJournal(const std::vector<std::filesystem::path>& folders);
    ~TPartFileJournal();
    TPartFileJournal(const TPartFileJournal&) = delete;
    TPartFileJournal& operator=(const TPartFileJournal&) = delete;

private:
    std::filesystem::path FPath;
};

// Removes the transfer files older than minimumAge: archives in the private
// temporary folder, and the part files in the folders that journals of that
// age name (with the journals). Also looks into receiveFolder itself when
// given. Errors are ignored: the sweep only tidies up.
void SweepStaleTransferFiles(const std::filesystem::path& receiveFolder = std::filesystem::path(),
                             std::chrono::seconds minimumAge = std::chrono::hours(1));

} // namespace kestrow
