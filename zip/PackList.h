#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kestrow {

// What goes into an archive made of paths that a user chose: files, and
// folders walked whole, each under its entry name.

// One file to pack: where it is read, its entry name and the path it was
// chosen under (a folder's path, then the file's path inside it).
struct TPackItem {
    std::string SourcePath;
    std::string EntryName;
    std::string ListPath;
    int64_t Size = 0; // as the walk saw it, for the progress total
    // Its modification time as the walk saw it (nanoseconds since 1970): with
    // the size, what tells a file unchanged since an earlier send of it.
    int64_t ModifiedNs = 0;
    // A folder with nothing sent below it, which goes as a directory entry
    // (EntryName ends with "/") so that it still arrives; not in the file list.
    bool IsFolder = false;
};

// Every file that the paths name, in packing order, with its names checked:
// a file under its own name, a folder's files under the folder's name
// (FolderEntryPrefix) and their path inside it, and each folder with nothing
// sent below it (a chosen folder that is empty too). Links to files count as
// files; links to folders are not followed, so no walk can loop; FIFOs,
// sockets and devices are skipped. Throws std::runtime_error for a name that
// is not UTF-8 or not a safe entry name, and the file system's error for a
// folder that cannot be read.
std::vector<TPackItem> CollectPackItems(const std::vector<std::string>& paths);

class TArchiveWriter;

// Writes a folder item (IsFolder) as its directory entry; throws the file
// system's error when it is no longer a folder.
void AddFolderItem(TArchiveWriter& writer, const TPackItem& item);

// Opens a file to pack and fills info from the open file; throws the file
// system's error for a file that cannot be opened or is not a regular file.
int OpenForPacking(const std::string& path, struct stat& info);

// OpenForPacking for the files of a packing, in its order: each is opened in
// its folder, which stays open while files of that folder follow each other,
// so that a file costs one name's look-up, not its whole path's.
class TPackOpener {
public:
    TPackOpener() = default;
    ~TPackOpener();
    TPackOpener(const TPackOpener&) = delete;
    TPackOpener& operator=(const TPackOpener&) = delete;

    int Open(const std::string& path, struct stat& info);

private:
    std::string FFolder;
    int FFolderFd = -1;
};

// The prefix of the entry names of the files found in a chosen folder: the
// folder's own name and "/", or nothing for the root folder, which has no name.
std::string FolderEntryPrefix(const std::string& folderPath);

} // namespace kestrow
