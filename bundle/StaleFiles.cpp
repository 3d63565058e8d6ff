#include "bundle/StaleFiles.h"

#include "bundle/Placing.h"
#include "common/FileBytes.h"
#include "common/Guid.h"
#include "common/TempFolder.h"
#include "zip/PartFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sys/stat.h>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

// What a transfer leaves in the private temporary folder: the archive being
// sent, the archive being received (and, from older runs, an archive named
// after the peer's object key).
const char* const TempSuffixes[] = {".kestrowbundle", ".kestrowdownload", ".zip", ".part"};

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Older than the age by the last change of the file itself (a link is never
// followed, and never removed by the sweep). A received file takes the
// sender's modification time, which may lie years back: its change time,
// which any write or metadata change moves on, tells its real age.
bool IsOldRegularFile(const fs::path& path, std::chrono::seconds minimumAge,
                      std::chrono::system_clock::time_point now) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    const auto touched = std::chrono::system_clock::from_time_t(std::max(info.st_mtim.tv_sec, info.st_ctim.tv_sec));
    return now - touched >= minimumAge;
}

void RemovePartFilesIn(const fs::path& folder, std::chrono::seconds minimumAge,
                       std::chrono::system_clock::time_point now, const std::set<fs::path>& kept) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        if (!kept.count(path) && IsPartFileName(path.filename().string()) && IsOldRegularFile(path, minimumAge, now)) {
            fs::remove(path, ec);
            ec.clear();
        }
    }
}

} // namespace

void SweepStaleTransferFiles(const fs::path& receiveFolder, std::chrono::seconds minimumAge,
                             std::chrono::system_clock::time_point now) {
    std::set<fs::path> partFolders;
    std::set<fs::path> liveFolders;
    if (!receiveFolder.empty()) {
        partFolders.insert(receiveFolder);
    }
    std::error_code ec;
    fs::path temp;
    try {
        temp = UserTempFolder();
    } catch (const std::exception&) {
        return;
    }
    for (const TFoundPartFileJournal& journal : FindPartFileJournals(temp)) {
        (journal.Live ? liveFolders : partFolders).insert(journal.Folders.begin(), journal.Folders.end());
        if (!journal.Live && IsOldRegularFile(journal.Path, minimumAge, now)) {
            fs::remove(journal.Path, ec);
            ec.clear();
        }
    }
    for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        if (!IsOldRegularFile(path, minimumAge, now)) {
            continue;
        }
        for (const char* suffix : TempSuffixes) {
            if (EndsWith(name, suffix)) {
                fs::remove(path, ec);
                ec.clear();
                break;
            }
        }
    }
    // The parts of a placing that a killed run left are finished by the next
    // receive, never swept.
    const std::vector<fs::path> placing = PartsOfInterruptedPlacing();
    const std::set<fs::path> kept(placing.begin(), placing.end());
    for (const fs::path& folder : partFolders) {
        if (!liveFolders.count(folder)) {
            RemovePartFilesIn(folder, minimumAge, now, kept);
        }
    }
}

} // namespace kestrow
