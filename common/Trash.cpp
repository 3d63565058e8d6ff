#include "common/Trash.h"

#include "common/Environment.h"
#include "common/FileBytes.h"
#include "common/HttpTransport.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

bool DeviceOf(const fs::path& path, dev_t& device) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return false;
    }
    device = info.st_dev;
    return true;
}

// The path with every link on the way resolved: a Downloads folder that is a
// link into another mount is judged by where its files really are.
fs::path RealPath(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    const fs::path real = fs::weakly_canonical(absolute.parent_path(), ec);
    return ec ? absolute : real / absolute.filename();
}

// A mount point as /proc/self/mountinfo writes it: space, tab, newline and
// backslash as octal escapes.
std::string UnescapedMountPoint(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The top of the mount that holds the file: the longest mount point that the
// system lists at or above its real folder; where none can be read, the
// highest folder above it on the same device.
fs::path MountTop(const fs::path& file) {
    const fs::path folder = RealPath(file).parent_path();
    const std::string where = folder.string();
    std::ifstream mounts("/proc/self/mountinfo");
    std::string best;
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        if (!(fields >> id >> parent >> numbers >> root >> point)) {
            continue;
        }
        point = UnescapedMountPoint(point);
        const bool above = point == "/" || where == point || where.rfind(point + "/", 0) == 0;
        if (above && point.size() > best.size()) {
            best = point;
        }
    }
    if (!best.empty()) {
        return best;
    }
    dev_t device = 0;
    fs::path top = folder;
    if (!DeviceOf(top, device)) {
        return top;
    }
    for (fs::path up = top.parent_path(); up != top; up = top.parent_path()) {
        dev_t upDevice = 0;
        if (!DeviceOf(up, upDevice) || upDevice != device) {
            break;
        }
        top = up;
    }
    return top;
}

// A folder made for the user alone, or one that is already such a folder.
bool OwnFolder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

bool MakeTrash(const fs::path& trash) {
    std::error_code ec;
    fs::create_directories(trash.parent_path(), ec);
    return OwnFolder(trash) && OwnFolder(trash / "files") && OwnFolder(trash / "info");
}

// The Trash for a file on another mount than the home folder's, and the
// folder its recorded paths are relative to.
fs::path MountTrash(const fs::path& top) {
    const std::string uid = std::to_string(::geteuid());
    // An administrator's shared .Trash counts only as a real sticky folder.
    struct stat shared {};
    if (::lstat((top / ".Trash").c_str(), &shared) == 0 && S_ISDIR(shared.st_mode) && (shared.st_mode & S_ISVTX)) {
        return top / ".Trash" / uid;
    }
    return top / (".Trash-" + uid);
}

std::string LocalDeletionDate() {
    const time_t now = ::time(nullptr);
    tm local{};
    char text[32] = {};
    ::localtime_r(&now, &local);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

} // namespace

fs::path TrashFolderFor(const fs::path& file) {
    const fs::path home = DataRoot() / "Trash";
    dev_t fileDevice = 0;
    dev_t homeDevice = 0;
    std::error_code ec;
    fs::create_directories(DataRoot(), ec);
    if (DeviceOf(RealPath(file).parent_path(), fileDevice) && DeviceOf(DataRoot(), homeDevice) &&
        fileDevice == homeDevice) {
        return home;
    }
    return MountTrash(MountTop(file));
}

bool MoveToTrash(const fs::path& file, const fs::path& originalPath, std::string& errorText) {
    errorText.clear();
    const fs::path trash = TrashFolderFor(file);
    if (!MakeTrash(trash)) {
        errorText = "Cannot use the Trash " + trash.string() + ": " + std::strerror(errno);
        return false;
    }
    // In a Trash at the top of a mount, paths are kept relative to the top,
    // both as they really are.
    const fs::path original = RealPath(originalPath);
    fs::path recorded = original;
    if (trash != DataRoot() / "Trash") {
        const fs::path top = MountTop(file);
        const fs::path relative = original.lexically_relative(top);
        if (!relative.empty() && *relative.begin() != "..") {
            recorded = relative;
        }
    }
    const std::string info =
        "[Trash Info]\nPath=" + PercentEncode(recorded.string(), true) + "\nDeletionDate=" + LocalDeletionDate() + "\n";
    // The info file is made first, with a name no one else has: that name
    // is the file's name in the Trash.
    const std::string base = original.filename().string();
    for (int n = 1; n < 10000; ++n) {
        const std::string name = n == 1 ? base : base + "." + std::to_string(n);
        const fs::path infoPath = trash / "info" / (name + ".trashinfo");
        const int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            errorText = "Cannot write " + infoPath.string() + ": " + std::strerror(errno);
            return false;
        }
        int error = WriteAllBytes(fd, info.data(), info.size());
        if (::close(fd) != 0 && error == 0) {
            error = errno;
        }
        const fs::path target = trash / "files" / name;
        struct stat existing {};
        if (error == 0 && ::lstat(target.c_str(), &existing) == 0) {
            ::unlink(infoPath.c_str());
            continue;
        }
        if (error == 0 && ::rename(file.c_str(), target.c_str()) != 0) {
            error = errno;
        }
        if (error != 0) {
            ::unlink(infoPath.c_str());
            errorText = "Cannot move " + file.string() + " to the Trash: " + std::strerror(error);
            return false;
        }
        (void)SyncFolder(trash / "info");
        (void)SyncFolder(trash / "files");
        return true;
    }
    errorText = "Cannot find a free name in the Trash for " + base;
    return false;
}

} // namespace kestrow
