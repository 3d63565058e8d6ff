#include "common/FileBytes.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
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

void ReplaceFileContents(const std::filesystem::path& path, const std::string& bytes, std::filesystem::perms mode) {
    const std::filesystem::path temp = path.string() + ".tmp" + std::to_string(getpid());
    auto fail = [&](const char* what) {
        std::string message = std::string(what) + " " + path.string() + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        throw std::runtime_error(message);
    };
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
        fail("Cannot write");
    }
    if (const int error = WriteAllBytes(fd, bytes.data(), bytes.size()); error != 0) {
        ::close(fd);
        errno = error;
        fail("Cannot write");
    }
    // The mode of an existing temporary name may be wider; make it ours.
    ::fchmod(fd, static_cast<mode_t>(mode));
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        fail("Cannot write");
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        fail("Cannot replace");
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

} // namespace kestrow
