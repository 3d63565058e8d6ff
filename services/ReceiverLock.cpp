#include "services/ReceiverLock.h"

namespace kestrow {

namespace {

const char* const LockName = "receiver.lock";

} // namespace

std::filesystem::path ReceiverLockPath() {
    return UserLockFolder() / LockName;
}

std::unique_ptr<TReceiverLock> TReceiverLock::TryTake(const std::string& program, TReceiverLockHolder& holder) {
    std::unique_ptr<TUserLock> lock = TUserLock::TryTake(LockName, program, holder);
    return lock ? std::unique_ptr<TReceiverLock>(new TReceiverLock(std::move(lock))) : nullptr;
}

} // namespace kestrow
