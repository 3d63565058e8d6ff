#pragma once

#include "common/UserLock.h"

#include <filesystem>
#include <memory>
#include <string>

namespace kestrow {

// The process that holds the receiver lock, as its lock file names it.
using TReceiverLockHolder = TLockHolder;

// receiver.lock in the user's lock folder (see UserLockFolder): one path for
// every program of the user, whatever its session's variables.
std::filesystem::path ReceiverLockPath();

// One poller per user: whoever fetches bundles for this user (the desktop
// program, kestrow-cli receive) holds this lock while it polls, so two never
// race on one bundle.
class TReceiverLock {
public:
    // Takes the lock for this process, recording the program's name. Returns
    // nullptr when another process holds it, with that holder filled in.
    // Throws std::runtime_error when the lock file cannot be opened.
    static std::unique_ptr<TReceiverLock> TryTake(const std::string& program, TReceiverLockHolder& holder);

private:
    explicit TReceiverLock(std::unique_ptr<TUserLock> lock) : FLock(std::move(lock)) {}
    std::unique_ptr<TUserLock> FLock;
};

} // namespace kestrow
