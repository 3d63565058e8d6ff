#include "transfer/ArchiveExtractor.h"

#include "common/FileBytes.h"
#include "common/Guid.h"
#include "common/ScopeGuard.h"
#include "transfer/Bundle.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <minizip/unzip.h>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

constexpr size_t CopyBufferSize = 256 * 1024;
constexpr mode_t DefaultFileMode = 0644;
constexpr uLong MadeByUnix = 3;
constexpr uLong FlagEncrypted = 1;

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

[[noreturn]] void ThrowDamaged(const std::string& what, int code) {
    throw std::runtime_error("Damaged archive: " + what + " (error " + std::to_string(code) + ")");
}

[[noreturn]] void ThrowFileError(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The DOS date and time of an entry are local time.
time_t FromDosDateTime(uLong dos) {
    struct tm local {};
    local.tm_year = static_cast<int>((dos >> 25) & 0x7F) + 80;
    local.tm_mon = static_cast<int>((dos >> 21) & 0x0F) - 1;
    local.tm_mday = static_cast<int>((dos >> 16) & 0x1F);
    local.tm_hour = static_cast<int>((dos >> 11) & 0x1F);
    local.tm_min = static_cast<int>((dos >> 5) & 0x3F);
    local.tm_sec = static_cast<int>(dos & 0x1F) * 2;
    local.tm_isdst = -1;
    return ::mktime(&local);
}

struct TPlannedFile {
    unz64_file_pos Position{};
    std::string Name;
    mode_t Mode = DefaultFileMode;
    time_t ModifiedAt = 0;
};

struct TPlan {
    std::vector<TPlannedFile> Files;
    std::vector<std::string> Folders; // folder entries, kept even when empty
};

// Reads and checks every entry before anything is written. Returns false with
// the refusal's text.
bool PlanExtraction(unzFile archive, TPlan& plan, std::string& errorText) {
    std::unordered_map<std::string, size_t> byName;
    std::vector<TPlannedFile> files;
    std::vector<char> nameBuffer(65536);
    for (int rc = unzGoToFirstFile(archive); rc != UNZ_END_OF_LIST_OF_FILE; rc = unzGoToNextFile(archive)) {
        if (rc != UNZ_OK) {
            ThrowDamaged("cannot read the list of entries", rc);
        }
        unz_file_info64 info{};
        rc = unzGetCurrentFileInfo64(archive, &info, nameBuffer.data(), nameBuffer.size(), nullptr, 0, nullptr, 0);
        if (rc != UNZ_OK) {
            ThrowDamaged("cannot read an entry", rc);
        }
        const std::string name(nameBuffer.data(), std::min<size_t>(info.size_filename, nameBuffer.size()));
        if (!IsSafeEntryName(name)) {
            errorText = "Archive refusee : l'entree \"" + name + "\" sortirait du dossier de destination";
            return false;
        }
        const bool madeByUnix = (info.version >> 8) == MadeByUnix;
        const auto unixMode = static_cast<mode_t>(info.external_fa >> 16);
        const mode_t type = madeByUnix ? (unixMode & S_IFMT) : 0;
        if (type == S_IFDIR || name.back() == '/') {
            plan.Folders.push_back(name);
            continue;
        }
        if (type != 0 && type != S_IFREG) {
            errorText =
                "Archive refusee : l'entree \"" + name + "\" n'est pas un fichier ordinaire (lien ou fichier special)";
            return false;
        }
        if (info.flag & FlagEncrypted) {
            throw std::runtime_error("Cannot extract the encrypted entry " + name);
        }
        TPlannedFile file;
        if (unzGetFilePos64(archive, &file.Position) != UNZ_OK) {
            ThrowDamaged("cannot locate an entry", UNZ_BADZIPFILE);
        }
        file.Name = name;
        if (madeByUnix && (unixMode & 0777) != 0) {
            file.Mode = unixMode & 0777;
        }
        file.ModifiedAt = FromDosDateTime(info.dosDate);
        // Of two entries with one name, the later one would overwrite the
        // earlier: only the later one is written.
        auto [it, inserted] = byName.emplace(name, files.size());
        if (!inserted) {
            files[it->second].Name.clear();
            it->second = files.size();
        }
        files.push_back(std::move(file));
    }
    for (TPlannedFile& file : files) {
        if (!file.Name.empty()) {
            plan.Files.push_back(std::move(file));
        }
    }
    return true;
}

void WriteAll(int fd, const char* data, size_t size, const fs::path& path) {
    if (const int error = WriteAllBytes(fd, data, size); error != 0) {
        ThrowFileError("Cannot write", path, error);
    }
}

// Writes one entry next to its final place and renames it there, so an
// interrupted receive never leaves a truncated file where a good one stood.
void ExtractFile(unzFile archive, TPlannedFile& file, const fs::path& targetFolder, std::vector<char>& buffer) {
    const fs::path finalPath = targetFolder / fs::path(file.Name);
    const fs::path folder = finalPath.parent_path();
    fs::create_directories(folder);
    const fs::path tempPath = folder / (".kestrow-" + NewGuidText() + ".part");
    const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        ThrowFileError("Cannot create", tempPath, errno);
    }
    bool open = true;
    TScopeGuard cleanUp([&] {
        if (open) {
            ::close(fd);
        }
        ::unlink(tempPath.c_str());
    });
    if (unzGoToFilePos64(archive, &file.Position) != UNZ_OK || unzOpenCurrentFile(archive) != UNZ_OK) {
        throw std::runtime_error("Cannot extract " + file.Name + ": damaged archive or unknown compression");
    }
    for (;;) {
        const int n = unzReadCurrentFile(archive, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (n < 0) {
            unzCloseCurrentFile(archive);
            throw std::runtime_error("Cannot extract " + file.Name + ": damaged data (error " + std::to_string(n) +
                                     ")");
        }
        if (n == 0) {
            break;
        }
        WriteAll(fd, buffer.data(), static_cast<size_t>(n), tempPath);
    }
    if (const int rc = unzCloseCurrentFile(archive); rc != UNZ_OK) {
        throw std::runtime_error("Cannot extract " + file.Name +
                                 (rc == UNZ_CRCERROR ? std::string(": CRC mismatch") : ": damaged data"));
    }
    if (::fchmod(fd, file.Mode) != 0) {
        ThrowFileError("Cannot set the permissions of", tempPath, errno);
    }
    const struct timespec times[2] = {{0, UTIME_NOW}, {file.ModifiedAt, 0}};
    if (::futimens(fd, times) != 0) {
        ThrowFileError("Cannot set the modification time of", tempPath, errno);
    }
    open = false;
    if (::close(fd) != 0) {
        ThrowFileError("Cannot write", tempPath, errno);
    }
    if (::rename(tempPath.c_str(), finalPath.c_str()) != 0) {
        ThrowFileError("Cannot replace", finalPath, errno);
    }
    cleanUp.Dismiss();
}

} // namespace

bool ExtractBundle(const fs::path& archive, const fs::path& targetFolder, std::string& errorText) {
    errorText.clear();
    TUnzipHandle first = OpenArchive(archive);
    TPlan plan;
    if (!PlanExtraction(first.get(), plan, errorText)) {
        return false;
    }
    fs::create_directories(targetFolder);
    for (const std::string& folder : plan.Folders) {
        fs::create_directories(targetFolder / fs::path(folder));
    }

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
                ExtractFile(handle, plan.Files[i], targetFolder, buffer);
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
    return true;
}

} // namespace kestrow
