#pragma once

#include <filesystem>

namespace kestrow {

// The user's private temporary folder, <XDG_CACHE_HOME or ~/.cache>/Vantrel/tmp,
// created with mode 0700. Never the shared /tmp, where fixed file names could
// be planted by another local user. Throws std::runtime_error when the folder
// cannot be created or belongs to another user.
std::filesystem::path UserTempFolder();

} // namespace kestrow
