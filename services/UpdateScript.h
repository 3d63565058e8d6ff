#pragma once

#include <filesystem>
#include <string>

namespace kestrow {

// The update script, beside the update folder in the user's temporary folder.
std::filesystem::path UpdateScriptPath();

// The text of the update script. It takes its paths as positional
// parameters: program path, source, update folder, and 1 when the source is
// a folder of extracted files (0 when it is the new program file itself).
std::string UpdateScriptText();

// Writes the update script and starts it detached from this process, with
// the program's path, the source, the update folder and the cabinet flag as
// its parameters. True when the script runs; the caller then ends the process.
[[nodiscard]] bool StartUpdateScript(const std::filesystem::path& AExePath, const std::filesystem::path& ASource,
                                     const std::filesystem::path& AUpdateFolder, bool AFromCabinet);

} // namespace kestrow
