#include "services/DataFolder.h"

namespace kestrow {

std::filesystem::path ProgramDataFolder(const std::filesystem::path& programFile, const std::string& name) {
    const std::filesystem::path programFolder = programFile.parent_path();
    const std::filesystem::path installed = programFolder.parent_path() / "share" / "kestrow" / name;
    std::error_code ignored;
    if (programFolder.filename() == "bin" && std::filesystem::is_directory(installed, ignored)) {
        return installed;
    }
    return programFolder / name;
}

} // namespace kestrow
