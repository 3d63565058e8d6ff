#include "common/FileBytes.h"

#include "common/Guid.h"
#include "common/Secret.h"
#include "common/StepHook.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrow {

void ThrowFileError(const std::string& what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

int WriteAllBytes(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return EIO;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

ssize_t ReadAt(int fd, void* data, size_t size, uint64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

bool ReadWholeFile(const std::filesystem::path& path, std::string& bytes) {
    bytes.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    bytes = all.str();
    return true;
}

int SyncFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

namespace {

// The end of a durable write into the temporary file open on fd, whose
// earlier steps gave `error`: flushed, closed, renamed into place, its folder
// flushed. On a failure before the rename it is removed; when even that
// fails, its path goes to leftBehind (when given). Renamed, the new file is
// what the name holds: a write reported as failed then would be believed
// undone while it stands. So the folder's flush is tried again, and the write
// counts as done whatever it answers.
int PutInPlace(int fd, int error, const std::filesystem::path& temp, const std::filesystem::path& path,
               std::filesystem::path* leftBehind) {
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        if (::unlink(temp.c_str()) != 0 && errno != ENOENT && leftBehind) {
            *leftBehind = temp;
        }
        return error;
    }
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::string subject = path.filename().string();
    for (int attempt = 0; attempt < 3; ++attempt) {
        const bool failed = PassStep("flush", subject, TStepMoment::smBefore) == TStepVerdict::svNoSpace;
        if (!failed && SyncFolder(folder) == 0) {
            break;
        }
    }
    return 0;
}

} // namespace

int WriteFileDurably(const std::filesystem::path& path, const std::string& bytes, mode_t mode) {
    const std::string subject = path.filename().string();
    if (PassStep("write", subject, TStepMoment::smBefore) == TStepVerdict::svNoSpace) {
        return ENOSPC;
    }
    const std::filesystem::path temp = path.string() + ".tmp" + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        return errno;
    }
    int error = WriteAllBytes(fd, bytes.data(), bytes.size());
    // The mode of an existing temporary name may be wider; make it ours.
    if (error == 0 && ::fchmod(fd, mode) != 0) {
        error = errno;
    }
    error = PutInPlace(fd, error, temp, path, nullptr);
    if (error == 0) {
        (void)PassStep("write", subject, TStepMoment::smAfter);
    }
    return error;
}

int WriteSecretFileDurably(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                           std::filesystem::path* leftBehind) {
    // A name of its own each time: a file planted under a fixed name is
    // never opened, and two writers never share one.
    const std::filesystem::path temp = path.string() + ".tmp" + NewGuidText().substr(24);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 0700);
    if (fd < 0) {
        return errno;
    }
    // The mode before the first byte: the umask only narrows it, never widens.
    int error = ::fchmod(fd, mode) == 0 ? 0 : errno;
    if (error == 0) {
        error = WriteAllBytes(fd, bytes.data(), bytes.size());
    }
    return PutInPlace(fd, error, temp, path, leftBehind);
}

std::string LeftBehindText(const std::filesystem::path& leftBehind) {
    return "; its temporary copy " + leftBehind.string() + " could not be removed: remove it by hand";
}

bool ReadSecretFile(const std::filesystem::path& path, TSecret& bytes, int& error) {
    bytes.clear();
    error = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = errno;
        return false;
    }
    struct stat st {};
    // A secret file is small; a larger one is not read into memory.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 16)) {
        error = errno != 0 ? errno : EINVAL;
        ::close(fd);
        return false;
    }
    TSecret read = TSecret::OfSize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < read.size()) {
        const ssize_t n = ReadAt(fd, read.data() + got, read.size() - got, got);
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            ::close(fd);
            return false;
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    bytes = std::move(read);
    return true;
}

} // namespace kestrow
