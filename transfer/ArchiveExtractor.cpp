#include "transfer/ArchiveExtractor.h"

#include "common/FileBytes.h"
#include "common/ScopeGuard.h"
#include "transfer/ArchivePlan.h"
#include "transfer/JobContext.h"
#include "transfer/StaleFiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

constexpr size_t CopyBufferSize = 256 * 1024;

struct TUnzipClose {
    void operator()(void* archive) const { unzClose(archive); }
};
using TUnzipHandle = std::unique_ptr<void, TUnzipClose>;

TUnzipHandle OpenArchive(const fs::path& archive) {
    unzFile handle = unzOpen64(archive.c_str());
    if (!handle) {
        throw std::runtime_error("Cannot open the archive (damaged or not a zip file): " + archive.string());
    }
    return TUnzipHandle(handle);
}

[[noreturn]] void ThrowFileError(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The process's umask, read without changing it (umask() would, for every
// thread at once).
unsigned CurrentUmask() {
    static const unsigned mask = [] {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Umask:", 0) == 0) {
                return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
            }
        }
        return 022u;
    }();
    return mask;
}

// The folders an extraction creates, removed again (when empty) unless it
// succeeds, so that a refused or cancelled bundle leaves the target as it was.
class TCreatedFolders {
public:
    ~TCreatedFolders() {
        if (FKeep) {
            return;
        }
        for (auto it = FCreated.rbegin(); it != FCreated.rend(); ++it) {
            ::rmdir(it->c_str());
        }
    }
    void Make(const fs::path& folder) {
        std::vector<fs::path> missing;
        for (fs::path p = folder; !p.empty() && !fs::exists(fs::symlink_status(p)); p = p.parent_path()) {
            missing.push_back(p);
            if (p == p.parent_path()) {
                break;
            }
        }
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
            if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) {
                ThrowFileError("Cannot create the folder", *it, errno);
            }
            FCreated.push_back(*it);
        }
    }
    void Keep() { FKeep = true; }

private:
    std::vector<fs::path> FCreated;
    bool FKeep = false;
};

// Writes one entry to a hidden part file beside its final place, checks its
// size and CRC, sets its time and mode and flushes it to disk. Returns the
// part file's path, which the caller renames or removes.
void ExtractToPart(unzFile archive, const TPlannedFile& file, const fs::path& partPath, std::vector<char>& buffer,
                   TJobContext* context) {
    const int fd = ::open(partPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        ThrowFileError("Cannot create", partPath, errno);
    }
    TScopeGuard closeFile([fd] { ::close(fd); });
    if (unzGoToFilePos64(archive, const_cast<unz64_file_pos*>(&file.Position)) != UNZ_OK ||
        unzOpenCurrentFile(archive) != UNZ_OK) {
        throw std::runtime_error("Cannot extract " + file.Name + ": damaged archive or unknown compression");
    }
    uint64_t written = 0;
    for (;;) {
        if (context) {
            context->ThrowIfCancelled();
        }
        const int n = unzReadCurrentFile(archive, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (n < 0) {
            unzCloseCurrentFile(archive);
            throw std::runtime_error("Cannot extract " + file.Name + ": damaged data (error " + std::to_string(n) +
                                     ")");
        }
        if (n == 0) {
            break;
        }
        if (const int error = WriteAllBytes(fd, buffer.data(), static_cast<size_t>(n)); error != 0) {
            unzCloseCurrentFile(archive);
            ThrowFileError("Cannot write", partPath, error);
        }
        written += static_cast<uint64_t>(n);
        if (context) {
            context->AddBytes(n);
        }
    }
    // The reader stops at the declared size and checks the CRC only when it
    // got there: a shorter entry must be caught here.
    if (const int rc = unzCloseCurrentFile(archive); rc != UNZ_OK || written != file.Size) {
        throw std::runtime_error("Cannot extract " + file.Name +
                                 (rc == UNZ_CRCERROR ? std::string(": CRC mismatch") : ": damaged data"));
    }
    if (::fchmod(fd, ReceivedFileMode(file.Mode, CurrentUmask())) != 0) {
        ThrowFileError("Cannot set the permissions of", partPath, errno);
    }
    const struct timespec times[2] = {{0, UTIME_NOW}, {file.ModifiedAt, 0}};
    if (::futimens(fd, times) != 0) {
        ThrowFileError("Cannot set the modification time of", partPath, errno);
    }
    if (::fsync(fd) != 0) {
        ThrowFileError("Cannot write", partPath, errno);
    }
    closeFile.Dismiss();
    if (::close(fd) != 0) {
        ThrowFileError("Cannot write", partPath, errno);
    }
    if (context) {
        context->FileDone();
    }
}

std::string FirstComponent(const std::string& name) {
    return name.substr(0, name.find('/'));
}

} // namespace

unsigned ReceivedFileMode(unsigned senderBits, unsigned umask) {
    return senderBits & 0777u & ~umask & ~022u;
}

bool ExtractBundle(const fs::path& archive, const fs::path& targetFolder, std::string& errorText, TJobContext* context,
                   TExtractedItems* extracted) {
    errorText.clear();
    TUnzipHandle first = OpenArchive(archive);
    TArchivePlan plan;
    if (!PlanArchive(first.get(), plan, errorText) || !CheckPlanAgainstTarget(plan, targetFolder, errorText)) {
        return false;
    }
    if (context) {
        context->BeginPhase(TJobPhase::jpUnpacking, static_cast<int64_t>(plan.TotalBytes),
                            static_cast<int64_t>(plan.Files.size()));
    }

    TCreatedFolders created;
    created.Make(targetFolder);
    for (const std::string& folder : plan.Folders) {
        created.Make(targetFolder / fs::path(folder));
    }
    std::set<fs::path> partFolders;
    for (const TPlannedFile& file : plan.Files) {
        partFolders.insert((targetFolder / fs::path(file.Name)).parent_path());
    }
    for (const fs::path& folder : partFolders) {
        created.Make(folder);
    }
    const TPartFileJournal journal(std::vector<fs::path>(partFolders.begin(), partFolders.end()));

    // Every part file is removed unless it was renamed into place.
    std::vector<fs::path> parts(plan.Files.size());
    for (size_t i = 0; i < plan.Files.size(); ++i) {
        parts[i] = (targetFolder / fs::path(plan.Files[i].Name)).parent_path() / NewPartFileName();
    }
    size_t renamed = 0;
    TScopeGuard removeParts([&] {
        for (size_t i = renamed; i < parts.size(); ++i) {
            ::unlink(parts[i].c_str());
        }
    });

    // Entries are inflated on every core, each thread through its own handle
    // on the archive (a reader handle serves one thread).
    const size_t threads =
        std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), std::max<size_t>(1, plan.Files.size()));
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    std::exception_ptr firstError;
    auto work = [&](unzFile handle) {
        try {
            TUnzipHandle own;
            if (!handle) {
                own = OpenArchive(archive);
                handle = own.get();
            }
            std::vector<char> buffer(CopyBufferSize);
            for (size_t i = next++; i < plan.Files.size() && !failed; i = next++) {
                ExtractToPart(handle, plan.Files[i], parts[i], buffer, context);
            }
        } catch (...) {
            failed = true;
            std::lock_guard lock(errorMutex);
            if (!firstError) {
                firstError = std::current_exception();
            }
        }
    };
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < threads; ++i) {
        helpers.emplace_back(work, nullptr);
    }
    work(first.get());
    for (std::thread& helper : helpers) {
        helper.join();
    }
    if (firstError) {
        std::rethrow_exception(firstError);
    }
    if (context) {
        context->ThrowIfCancelled();
    }

    // Every file is complete and checked: only now does the target change.
    for (; renamed < parts.size(); ++renamed) {
        const fs::path finalPath = targetFolder / fs::path(plan.Files[renamed].Name);
        if (::rename(parts[renamed].c_str(), finalPath.c_str()) != 0) {
            ThrowFileError("Cannot replace", finalPath, errno);
        }
    }
    created.Keep();
    if (extracted) {
        *extracted = TExtractedItems();
        std::set<std::string> seen;
        auto note = [&](const std::string& name) {
            const std::string top = FirstComponent(name);
            if (seen.insert(top).second) {
                extracted->TopLevel.push_back(top);
            }
        };
        for (const TPlannedFile& file : plan.Files) {
            note(file.Name);
            ++extracted->Files;
            extracted->Bytes += static_cast<int64_t>(file.Size);
        }
        for (const std::string& folder : plan.Folders) {
            note(folder);
        }
    }
    return true;
}

} // namespace kestrow
