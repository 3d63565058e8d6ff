#pragma once

#include <filesystem>
#include <string>

namespace kestrow {

// The value of an environment variable, or empty text when it is unset.
std::string EnvText(const char* name);

// The user's home folder: HOME, else the password database.
std::filesystem::path HomeFolder();

// Root of the per-user settings: APPDATA when set and not empty, else
// XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path SettingsRoot();

// Root of per-user caches: XDG_CACHE_HOME, else ~/.cache.
std::filesystem::path CacheRoot();

// XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path DataRoot();

// XDG_STATE_HOME, else ~/.local/state: what outlives a run but is no setting.
std::filesystem::path StateRoot();

} // namespace kestrow
