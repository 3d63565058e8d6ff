#include "common/TempFolder.h"

#include "common/Environment.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrow {

std::filesystem::path PrivateFolder(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("Cannot create the private folder " + folder.string() + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        throw std::runtime_error("Cannot open the private folder " + folder.string() + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        throw std::runtime_error("The private folder " + folder.string() +
                                 " is not a folder of the current user; remove it and try again");
    }
    if ((st.st_mode & 0077) != 0) {
        ::chmod(folder.c_str(), 0700);
    }
    return folder;
}

std::filesystem::path UserTempFolder() {
    const std::filesystem::path vantrel = CacheRoot() / "Vantrel";
    std::error_code ec;
    std::filesystem::create_directories(vantrel, ec);
    return PrivateFolder(vantrel / "tmp");
}

std::filesystem::path UserStateFolder() {
    const std::filesystem::path root = HomeFolder() / ".local" / "state";
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    return PrivateFolder(root / "kestrow");
}

std::filesystem::path EarlierStateFolder() {
    const std::filesystem::path earlier = StateRoot() / "kestrow";
    std::error_code ec;
    if (std::filesystem::equivalent(earlier, UserStateFolder(), ec) || !std::filesystem::is_directory(earlier, ec)) {
        return {};
    }
    return earlier;
}

std::filesystem::path StateRecordToRead(const std::string& name) {
    const std::filesystem::path current = UserStateFolder() / name;
    std::error_code ec;
    if (std::filesystem::exists(current, ec)) {
        return current;
    }
    const std::filesystem::path earlier = EarlierStateFolder();
    return !earlier.empty() && std::filesystem::exists(earlier / name, ec) ? earlier / name : current;
}

} // namespace kestrow
