#include "bundle/StaleFiles.h"

#include "bundle/BundleObjects.h"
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

// What a dead unpacking left in a folder: its part files and its staging
// folders, whatever their age; but the parts of an unfinished placing, which
// the next receive finishes.
void RemoveDeadPartsIn(const fs::path& folder, const std::set<fs::path>& kept) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        struct stat info {};
        if (kept.count(path) || ::lstat(path.c_str(), &info) != 0) {
            continue;
        }
        std::error_code ignored;
        if (S_ISREG(info.st_mode) && IsPartFileName(name)) {
            fs::remove(path, ignored);
        } else if (S_ISDIR(info.st_mode) && IsStagingFolderName(name)) {
            fs::remove_all(path, ignored);
        }
    }
}

} // namespace

void SweepStaleTransferFiles(const fs::path& receiveFolder, std::chrono::seconds minimumAge,
                             std::chrono::system_clock::time_point now) {
    fs::path temp;
    try {
        temp = UserTempFolder();
    } catch (const std::exception&) {
        return;
    }
    // An unpacking holds its journal locked for as long as it runs: the
    // folders of a live one are left alone, and what a dead one (killed)
    // left goes at once, whatever its age.
    std::set<fs::path> deadFolders;
    std::set<fs::path> liveFolders;
    if (!receiveFolder.empty()) {
        deadFolders.insert(receiveFolder);
    }
    for (const TFoundPartFileJournal& journal : FindPartFileJournals(temp)) {
        (journal.Live ? liveFolders : deadFolders).insert(journal.Folders.begin(), journal.Folders.end());
        if (!journal.Live) {
            std::error_code ignored;
            fs::remove(journal.Path, ignored);
        }
    }
    // The parts of a placing that a killed run left are finished by the next
    // receive, never swept.
    std::set<fs::path> kept;
    for (const fs::path& part : PartsOfInterruptedPlacing()) {
        kept.insert(part);
        kept.insert(part.parent_path()); // a staged folder's staging folder
    }
    for (const fs::path& folder : deadFolders) {
        if (!liveFolders.count(folder)) {
            RemoveDeadPartsIn(folder, kept);
        }
    }
    // A send holds the send lock while its archive exists: when no send of
    // this user runs, an archive left to be sent is a killed send's.
    const bool noSendRuns = TakeSendLockWithin(std::chrono::milliseconds(0)) != nullptr;
    std::error_code ec;
    for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        if (EndsWith(name, ".kestrowbundle") && noSendRuns) {
            struct stat info {};
            if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                std::error_code ignored;
                fs::remove(path, ignored);
            }
            continue;
        }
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
}

} // namespace kestrow
