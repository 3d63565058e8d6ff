#include "common/FileBytes.h"

#include "common/StepHook.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrow {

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
        ::unlink(temp.c_str());
        return error;
    }
    // Renamed, the new file is what the name holds: a write reported as
    // failed now would be believed undone while it stands. So the folder's
    // flush is tried again, and the write counts as done whatever it answers.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    for (int attempt = 0; attempt < 3; ++attempt) {
        const bool failed = PassStep("flush", subject, TStepMoment::smBefore) == TStepVerdict::svNoSpace;
        if (!failed && SyncFolder(folder) == 0) {
            break;
        }
    }
    (void)PassStep("write", subject, TStepMoment::smAfter);
    return 0;
}

} // namespace kestrow
