#include "common/UserLock.h"

#include "common/TempFolder.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

std::string ReadHolderText(int fd) {
    std::string text;
    char buffer[256];
    off_t offset = 0;
    ssize_t n;
    while ((n = ::pread(fd, buffer, sizeof buffer, offset)) > 0 && text.size() < 4096) {
        text.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return text;
}

// "<pid> <program>\n"
TLockHolder ParseHolder(const std::string& text) {
    TLockHolder holder;
    const size_t space = text.find(' ');
    if (space == std::string::npos) {
        return holder;
    }
    try {
        holder.Pid = std::stol(text.substr(0, space));
    } catch (const std::exception&) {
        return TLockHolder();
    }
    const size_t end = text.find('\n', space);
    holder.Program = text.substr(space + 1, end == std::string::npos ? std::string::npos : end - space - 1);
    return holder;
}

int OpenLockFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw std::runtime_error("Cannot open " + path.string() + ": " + std::strerror(errno));
    }
    return fd;
}

void WriteHolder(int fd, const fs::path& path, const std::string& program) {
    const std::string text = std::to_string(::getpid()) + " " + program + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        const std::string error = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("Cannot write " + path.string() + ": " + error);
    }
}

} // namespace

fs::path UserLockFolder() {
    return UserStateFolder();
}

std::unique_ptr<TUserLock> TUserLock::TryTake(const std::string& name, const std::string& program,
                                              TLockHolder& holder) {
    const fs::path path = UserLockFolder() / name;
    const int fd = OpenLockFile(path);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // The holder writes its name just after it takes the lock: a file
        // still empty is read again for a moment.
        for (int attempt = 0; attempt < 10; ++attempt) {
            holder = ParseHolder(ReadHolderText(fd));
            if (holder.Pid != 0) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::close(fd);
        return nullptr;
    }
    WriteHolder(fd, path, program);
    return std::unique_ptr<TUserLock>(new TUserLock(fd));
}

std::unique_ptr<TUserLock> TUserLock::Take(const std::string& name, const std::string& program,
                                           const std::function<bool()>& cancelled) {
    const fs::path path = UserLockFolder() / name;
    const int fd = OpenLockFile(path);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (cancelled && cancelled()) {
            ::close(fd);
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    WriteHolder(fd, path, program);
    return std::unique_ptr<TUserLock>(new TUserLock(fd));
}

TUserLock::~TUserLock() {
    // The file stays: removing it would let a second taker lock a new file
    // while a third still waits on the old one.
    ::close(FFd);
}

} // namespace kestrow
