/*
 * Finds the per-user folders from environment variables, falling back to places under the home
 * folder, which comes from HOME or the password database.
 */
#include "common/Environment.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace kestrow {

std::string EnvText(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::filesystem::path HomeFolder() {
    std::string home = EnvText("HOME");
    if (!home.empty()) {
        return home;
    }
    // Reached only when HOME is unset or empty; when the password database gives no entry, "/" is
    // the last resort.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
        return pw->pw_dir;
    }
    return "/";
}

static std::filesystem::path XdgFolder(const char* variable, const char* fallback) {
    std::string value = EnvText(variable);
    // The XDG rules ignore relative values.
    if (!value.empty() && value.front() == '/') {
        return value;
    }
    // An unset, empty or relative value thus gives, for CacheRoot, HOME plus ".cache".
    return HomeFolder() / fallback;
}

std::filesystem::path SettingsRoot() {
    // Only the settings look at APPDATA first; the caches, data and state roots never do.
    std::string appData = EnvText("APPDATA");
    if (!appData.empty()) {
        return appData;
    }
    return XdgFolder("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path CacheRoot() {
    return XdgFolder("XDG_CACHE_HOME", ".cache");
}

std::filesystem::path DataRoot() {
    return XdgFolder("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path StateRoot() {
    return XdgFolder("XDG_STATE_HOME", ".local/state");
}

} // namespace kestrow
