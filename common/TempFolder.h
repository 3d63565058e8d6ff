#pragma once

#include <filesystem>

namespace kestrow {

// Creates the folder with mode 0700 when missing (its parent must exist) and
// makes sure it is a folder of the current user, not a link, readable by its
// owner alone. Throws std::runtime_error naming the folder otherwise.
std::filesystem::path PrivateFolder(const std::filesystem::path& folder);

// The user's private temporary folder, <XDG_CACHE_HOME or ~/.cache>/Vantrel/tmp,
// created with mode 0700. Never the shared /tmp, where fixed file names could
// be planted by another local user. Throws std::runtime_error when the folder
// cannot be created or belongs to another user.
std::filesystem::path UserTempFolder();

// The user's private state folder, <XDG_STATE_HOME or ~/.local/state>/kestrow,
// created with mode 0700: records that outlive a run (what was received, the
// history of transfers). Throws std::runtime_error like UserTempFolder.
std::filesystem::path UserStateFolder();

} // namespace kestrow
