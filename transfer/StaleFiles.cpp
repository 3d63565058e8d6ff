/*
 * Names the part files that transfers write into folders, and removes leftovers of transfers that
 * ended without cleaning up. While part files may exist, a TPartFileJournal keeps a file in the
 * private temporary folder that lists their folders, one per line, and removes it when destroyed.
 * A journal still there after a crash is read by SweepStaleTransferFiles, which then deletes old
 * part files in each listed folder and in the receive folder. In the same pass, old temporary
 * archives and part files in the temporary folder are removed by suffix.
 */
#include "transfer/StaleFiles.h"

#include "common/FileBytes.h"
#include "common/Guid.h"
#include "common/TempFolder.h"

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
// followed, and never removed by the sweep).
bool IsOldRegularFile(const fs::path& path, std::chrono::seconds minimumAge) {
    // lstat reports a link itself, so S_ISREG is false for it and the link is skipped. Age counts
    // whole seconds; a time in the future is never old.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    const auto modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
    return std::chrono::system_clock::now() - modified >= minimumAge;
}

void RemovePartFilesIn(const fs::path& folder, std::chrono::seconds minimumAge) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        if (IsPartFileName(path.filename().string()) && IsOldRegularFile(path, minimumAge)) {
            // The error is cleared because the loop stops as soon as ec is set.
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

// A failed write removes the partial journal and throws, so no journal lists folders for a
// transfer that did not start.
TPartFileJournal::TPartFileJournal(const std::vector<fs::path>& folders) {
    FPath = UserTempFolder() / (NewGuidText() + JournalSuffix);
    std::string text;
    for (const fs::path& folder : folders) {
        text += folder.string() + "\n";
    }
    std::ofstream out(FPath, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
        std::error_code ignored;
        fs::remove(FPath, ignored);
        throw std::runtime_error("Cannot write " + FPath.string());
    }
}

TPartFileJournal::~TPartFileJournal() {
    std::error_code ignored;
    fs::remove(FPath, ignored);
}

void SweepStaleTransferFiles(const fs::path& receiveFolder, std::chrono::seconds minimumAge) {
    std::set<fs::path> partFolders;
    // With an empty receive folder, only folders named by journals are swept.
    if (!receiveFolder.empty()) {
        partFolders.insert(receiveFolder);
    }
    std::error_code ec;
    fs::path temp;
    // With no usable temporary folder, the sweep does nothing.
    try {
        temp = UserTempFolder();
    } catch (const std::exception&) {
        return;
    }
    for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        // Files younger than minimumAge, and anything that is not a regular file, stay whatever
        // their name.
        if (!IsOldRegularFile(path, minimumAge)) {
            continue;
        }
        // An old journal is read for its folders and then deleted.
        if (EndsWith(name, JournalSuffix)) {
            std::ifstream in(path);
            for (std::string line; std::getline(in, line);) {
                if (!line.empty()) {
                    partFolders.insert(fs::path(line));
                }
            }
            in.close();
            fs::remove(path, ec);
            ec.clear();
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
    // The set holds each folder once, and every journal has been read before any folder is swept.
    for (const fs::path& folder : partFolders) {
        RemovePartFilesIn(folder, minimumAge);
    }
}

} // namespace kestrow
