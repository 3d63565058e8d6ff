#include "services/ReceiverLock.h"

#include "common/Environment.h"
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

namespace {

const char* const LockFileName = "receiver.lock";

// The runtime folder counts only when it is an absolute path to a folder of
// this user: another user's folder could hold a planted lock.
bool IsOwnFolder(const std::string& path) {
    struct stat st {};
    return !path.empty() && path.front() == '/' && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid();
}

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
TReceiverLockHolder ParseHolder(const std::string& text) {
    TReceiverLockHolder holder;
    const size_t space = text.find(' ');
    if (space == std::string::npos) {
        return holder;
    }
    try {
        holder.Pid = std::stol(text.substr(0, space));
    } catch (const std::exception&) {
        return TReceiverLockHolder();
    }
    const size_t end = text.find('\n', space);
    holder.Program = text.substr(space + 1, end == std::string::npos ? std::string::npos : end - space - 1);
    return holder;
}

} // namespace

std::filesystem::path ReceiverLockPath() {
    const std::string runtime = EnvText("XDG_RUNTIME_DIR");
    if (IsOwnFolder(runtime)) {
        return PrivateFolder(std::filesystem::path(runtime) / "kestrow") / LockFileName;
    }
    return UserTempFolder() / LockFileName;
}

std::unique_ptr<TReceiverLock> TReceiverLock::TryTake(const std::string& program, TReceiverLockHolder& holder) {
    const std::filesystem::path path = ReceiverLockPath();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw std::runtime_error("Cannot open " + path.string() + ": " + std::strerror(errno));
    }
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
    const std::string text = std::to_string(::getpid()) + " " + program + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        const std::string error = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("Cannot write " + path.string() + ": " + error);
    }
    return std::unique_ptr<TReceiverLock>(new TReceiverLock(fd));
}

TReceiverLock::~TReceiverLock() {
    // The file stays: removing it would let a second poller lock a new file
    // while a third still waits on the old one.
    ::close(FFd);
}

} // namespace kestrow
