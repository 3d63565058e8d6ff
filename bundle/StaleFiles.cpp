#include "bundle/StaleFiles.h"

#include "bundle/Placing.h"
#include "common/FileBytes.h"
#include "common/Guid.h"
#include "common/TempFolder.h"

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

const char* const PartPrefix = ".kestrow-";
const char* const PartSuffix = ".part";
const char* const JournalSuffix = ".kestrowjournal";
// What a transfer leaves in the private temporary folder: the archive being
// sent, the archive being received (and, from older runs, an archive named
// after the peer's object key).
const char* const TempSuffixes[] = {".kestrowbundle", ".kestrowdownload", ".zip", PartSuffix};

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

std::string NewPartFileName() {
    return std::string(PartPrefix) + NewGuidText() + PartSuffix;
}

bool IsPartFileName(const std::string& name) {
    return name.rfind(PartPrefix, 0) == 0 && EndsWith(name, PartSuffix);
}

TPartFileJournal::TPartFileJournal(const std::vector<fs::path>& folders) {
    FPath = UserTempFolder() / (NewGuidText() + JournalSuffix);
    std::string text;
    for (const fs::path& folder : folders) {
        text += folder.string() + "\n";
    }
    // Locked for as long as the receive lives: a sweep from another program
    // tells a live receive's journal from one that a killed run left.
    FFd = ::open(FPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (FFd < 0 || ::flock(FFd, LOCK_EX) != 0 || WriteAllBytes(FFd, text.data(), text.size()) != 0) {
        const std::string error = std::strerror(errno);
        if (FFd >= 0) {
            ::close(FFd);
        }
        std::error_code ignored;
        fs::remove(FPath, ignored);
        throw std::runtime_error("Cannot write " + FPath.string() + ": " + error);
    }
}

TPartFileJournal::~TPartFileJournal() {
    std::error_code ignored;
    fs::remove(FPath, ignored);
    ::close(FFd);
}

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
    for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        if (EndsWith(name, JournalSuffix)) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) {
                continue;
            }
            const bool live = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
            std::string text;
            (void)ReadWholeFile(path, text);
            ::close(fd);
            std::set<fs::path>& folders = live ? liveFolders : partFolders;
            for (size_t start = 0, stop; (stop = text.find('\n', start)) != std::string::npos; start = stop + 1) {
                if (stop > start) {
                    folders.insert(fs::path(text.substr(start, stop - start)));
                }
            }
            if (!live && IsOldRegularFile(path, minimumAge, now)) {
                fs::remove(path, ec);
                ec.clear();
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
