#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace kestrow {

// The process that holds a lock, as its lock file names it.
struct TLockHolder {
    std::string Program; // "kestrow-cli", "kestrow"; empty when the file named none
    long Pid = 0;
};

// The folder of the user's locks: the private state folder (see
// UserStateFolder), beside the records the locks guard. It follows the home
// folder, never a session's runtime variables (XDG_RUNTIME_DIR), so that a
// user service, a cron job and an ssh session of one user meet at the same
// locks.
std::filesystem::path UserLockFolder();

// A named lock of this user: an flock on a file in UserLockFolder(), which
// the system drops when the process ends, however it ends. The file names the
// holder, so that a refusal can say who it is. Two takes from one process use
// two open files, which exclude each other as two processes do.
class TUserLock {
public:
    // Takes the lock ("receiver.lock") for this process, recording
    // the program's name. Returns nullptr when another holds it, with that
    // holder filled in. Throws std::runtime_error when the lock file cannot
    // be opened.
    static std::unique_ptr<TUserLock> TryTake(const std::string& name, const std::string& program, TLockHolder& holder);
    // Waits for the lock, asking `cancelled` about every 100 ms; nullptr
    // once it says so.
    static std::unique_ptr<TUserLock> Take(const std::string& name, const std::string& program,
                                           const std::function<bool()>& cancelled);

    ~TUserLock();
    TUserLock(const TUserLock&) = delete;
    TUserLock& operator=(const TUserLock&) = delete;

private:
    explicit TUserLock(int fd) : FFd(fd) {}
    int FFd;
};

} // namespace kestrow
