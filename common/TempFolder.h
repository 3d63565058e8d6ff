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

// The user's private state folder, ~/.local/state/kestrow, created with mode
// 0700: the locks, and the records they guard that outlive a run (what was
// sent and received, a placing under way, the history of transfers). It
// follows the home folder alone, never XDG_STATE_HOME, which a shell, the
// graphical session and a user service may each set apart: every program of
// one user and home meets the same locks and the same records. Throws
// std::runtime_error like UserTempFolder.
std::filesystem::path UserStateFolder();

// Where earlier versions kept the records: <XDG_STATE_HOME>/kestrow, when
// that is another folder that exists; empty otherwise. Read, never written.
std::filesystem::path EarlierStateFolder();

// The record of that name in the state folder, or, while there is none there
// yet, the one an earlier version left in EarlierStateFolder().
std::filesystem::path StateRecordToRead(const std::string& name);

} // namespace kestrow
