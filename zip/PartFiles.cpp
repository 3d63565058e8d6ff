#include "zip/PartFiles.h"

#include "common/FileBytes.h"
#include "common/Guid.h"
#include "common/TempFolder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <unistd.h>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

const char* const PartPrefix = ".kestrow-";
const char* const PartSuffix = ".part";
const char* const StagingSuffix = ".staging";
const char* const JournalSuffix = ".kestrowjournal";

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

std::string NewPartFileName() {
    return std::string(PartPrefix) + NewGuidText() + PartSuffix;
}

bool IsPartFileName(const std::string& name) {
    return name.rfind(PartPrefix, 0) == 0 && EndsWith(name, PartSuffix);
}

std::string NewStagingFolderName() {
    return std::string(PartPrefix) + NewGuidText() + StagingSuffix;
}

bool IsStagingFolderName(const std::string& name) {
    return name.rfind(PartPrefix, 0) == 0 && EndsWith(name, StagingSuffix);
}

TPartFileJournal::TPartFileJournal(const std::vector<fs::path>& folders) {
    FPath = UserTempFolder() / (NewGuidText() + JournalSuffix);
    std::string text;
    for (const fs::path& folder : folders) {
        text += folder.string() + "\n";
    }
    // Locked for as long as the unpacking lives: a sweep from another
    // program tells a live unpacking's journal from one that a killed run left.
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

std::vector<TFoundPartFileJournal> FindPartFileJournals(const fs::path& folder) {
    std::vector<TFoundPartFileJournal> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        if (!EndsWith(path.filename().string(), JournalSuffix)) {
            continue;
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            continue;
        }
        TFoundPartFileJournal journal;
        journal.Path = path;
        journal.Live = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
        std::string text;
        (void)ReadWholeFile(path, text);
        ::close(fd);
        for (size_t start = 0, stop; (stop = text.find('\n', start)) != std::string::npos; start = stop + 1) {
            if (stop > start) {
                journal.Folders.emplace_back(text.substr(start, stop - start));
            }
        }
        found.push_back(std::move(journal));
    }
    return found;
}

} // namespace kestrow
