#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestrow {

// What a share uploads for the paths: a single file as it is; a folder, or
// several paths, packed into one zip in the user's temporary folder.
struct TSharePayload {
    std::filesystem::path File;
    std::string Name;       // the name it is shared under, before ShareFileName
    bool Temporary = false; // a zip made here, to be removed once sent
};

// Throws the file system's error for a path that cannot be read, and
// std::runtime_error for no path or a name that cannot go into a zip.
TSharePayload PrepareSharePayload(const std::vector<std::string>& paths);

} // namespace kestrow
