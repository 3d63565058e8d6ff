#pragma once

#include <filesystem>
#include <string>

namespace kestrow {

// The folder of the program's own data called `name` ("help" for the help
// pages), found from the program's file: <prefix>/share/kestrow/<name> when
// the program is installed as <prefix>/bin/<program> (a package, or
// cmake --install with any prefix), else <name> beside the program, as the
// build tree lays it out. The installed one wins when both exist; when neither
// does, the one beside the program, which holds nothing.
std::filesystem::path ProgramDataFolder(const std::filesystem::path& programFile, const std::string& name);

} // namespace kestrow
