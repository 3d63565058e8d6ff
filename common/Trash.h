#pragma once

#include <filesystem>
#include <string>

namespace kestrow {

// Moves a file to the user's Trash, where the file manager lists it and can
// put it back, in the freedesktop.org Trash layout: the
// home Trash ($XDG_DATA_HOME/Trash) for a file on the home folder's file
// system, else the Trash at the top of the file's own mount (.Trash/<uid>
// where the administrator made a sticky .Trash, else .Trash-<uid>). The file
// is renamed, never copied. `file` is where it is now; `originalPath` is
// where it stood for the user, which the Trash records (with the time) for
// putting it back. False with the error text when no Trash can take it.
[[nodiscard]] bool MoveToTrash(const std::filesystem::path& file, const std::filesystem::path& originalPath,
                               std::string& errorText);

// The Trash folder that a file at that path goes to (tests).
std::filesystem::path TrashFolderFor(const std::filesystem::path& file);

} // namespace kestrow
