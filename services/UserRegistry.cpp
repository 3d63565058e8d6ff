/*
 * Gives the per-user store a fixed file and serialises every read and read-modify-write on it
 * within the process through one mutex.
 */
#include "services/UserRegistry.h"

#include "common/Environment.h"
#include "common/IniFile.h"

#include <mutex>

namespace kestrow {

namespace {
std::mutex& StoreLock() {
    // A function-local static is created on first use, so both functions share one mutex whatever
    // the order of start-up.
    static std::mutex lock;
    return lock;
}
} // namespace

std::filesystem::path UserRegistryPath() {
    return SettingsRoot() / "Vantrel" / "registry.ini";
}

std::optional<std::string> ReadUserValue(const std::string& keyPath, const std::string& name) {
    // Holding the lock while reading keeps a read from seeing the file while an update in this
    // process is between load and save.
    std::lock_guard<std::mutex> guard(StoreLock());
    return TIniFile::Load(UserRegistryPath()).Read(keyPath, name);
}

bool UpdateUserValue(const std::string& keyPath, const std::string& name,
                     const std::function<std::string(const std::optional<std::string>&)>& change,
                     std::string* storedValue) {
    std::lock_guard<std::mutex> guard(StoreLock());
    try {
        const std::filesystem::path path = UserRegistryPath();
        std::filesystem::create_directories(path.parent_path());
        TIniFile ini = TIniFile::Load(path);
        // An exception thrown by change is caught below like a write failure, and nothing is
        // saved.
        const std::string value = change(ini.Read(keyPath, name));
        ini.Write(keyPath, name, value);
        // Only the owner may read or write the saved file.
        ini.Save(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        // storedValue is only set when the save succeeded.
        if (storedValue) {
            *storedValue = value;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace kestrow
