#pragma once

#include <filesystem>
#include <string>

namespace kestrow {

// Unpacks a received archive into the target folder, created with its parents
// when missing. Every entry is checked first: a name that would leave the
// folder, or a link, refuses the whole archive before anything is written
// (false with an error text). Each file is written under a temporary name in
// its folder and renamed into place, replacing an existing file, with the
// entry's modification time and its permission bits (never setuid, setgid or
// sticky). Of two entries with one name the later wins. A damaged archive or
// a file that cannot be written throws; files already in place stay.
[[nodiscard]] bool ExtractBundle(const std::filesystem::path& archive, const std::filesystem::path& targetFolder,
                                 std::string& errorText);

} // namespace kestrow
