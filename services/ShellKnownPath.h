#pragma once

#include <string>

namespace kestrow {

inline constexpr const char* FOLDERID_Downloads = "{374DE290-123F-4565-9164-39C4925E467B}";

// The path of a known folder given by its GUID text (braced), or empty text
// when the folder has no equivalent here.
std::string GetKnownFolderPath(const std::string& folderId);

} // namespace kestrow
