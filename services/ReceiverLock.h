#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace kestrow {

// The process that holds the receiver lock, as its lock file names it.
struct TReceiverLockHolder {
    std::string Program; // "kestrow-cli", "kestrow"; empty when the file named none
    long Pid = 0;
};

// <XDG_RUNTIME_DIR>/kestrow/receiver.lock (the folder private to the user),
// or receiver.lock in the private temporary folder when the runtime folder is
// unset or not the user's own.
std::filesystem::path ReceiverLockPath();

// One poller per user: whoever fetches bundles for this user (the desktop
// program, kestrow-cli receive) holds this lock while it polls, so two never
// race on one bundle. An flock on the lock file, which the system drops when
// the process ends, however it ends; the file names the holder, so that a
// refusal can say who it is.
class TReceiverLock {
public:
    // Takes the lock for this process, recording the program's name. Returns
    // nullptr when another process holds it, with that holder filled in.
    // Throws std::runtime_error when the lock file cannot be opened.
    static std::unique_ptr<TReceiverLock> TryTake(const std::string& program, TReceiverLockHolder& holder);

    ~TReceiverLock();
    TReceiverLock(const TReceiverLock&) = delete;
    TReceiverLock& operator=(const TReceiverLock&) = delete;

private:
    explicit TReceiverLock(int fd) : FFd(fd) {}
    int FFd;
};

} // namespace kestrow
