#include "bundle/Placing.h"

#include "bundle/ReceiveJournal.h"
#include "bundle/SameNameFiles.h"
#include "common/FileBytes.h"
#include "common/Guid.h"
#include "common/TempFolder.h"
#include "common/Trash.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

const char* const RecordHeader = "kestrow-placing-1";

// How far one file of a placing has got.
enum class TStep { stWaiting, stAsideLinked, stAsideMoved, stPlaced };

struct TEntry {
    std::string Part;
    std::string Final;
    std::string Aside; // empty: nothing stood at Final
    TStep Step = TStep::stWaiting;
};

struct TRecord {
    TPlacingOwner Owner;
    fs::path Root;
    std::vector<TEntry> Entries;
};

fs::path RecordPath() {
    return UserStateFolder() / "placing.record";
}

[[noreturn]] void ThrowFileError(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The folder a path names a file in ("" for a bare name), and the name.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : (slash == 0 ? std::string("/") : path.substr(0, slash));
}

std::string LeafOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A descriptor of the folder that the file being handled is in, kept while
// the next files are in the same folder: a bundle's files come folder by
// folder, so tens of thousands of renames cost one path lookup per folder.
class TFolderCursor {
public:
    TFolderCursor() = default;
    ~TFolderCursor() { Close(); }
    TFolderCursor(const TFolderCursor&) = delete;
    TFolderCursor& operator=(const TFolderCursor&) = delete;

    // The descriptor for the folder of `path` (AT_FDCWD when it cannot be
    // opened, and then `name` is the whole path), and the name within it.
    int At(const std::string& path, std::string& name) {
        const std::string folder = FolderOf(path);
        if (folder.empty() || (folder != FFolder && !Open(folder))) {
            name = path;
            return AT_FDCWD;
        }
        name = LeafOf(path);
        return FFd;
    }

private:
    bool Open(const std::string& folder) {
        Close();
        FFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (FFd < 0) {
            return false;
        }
        FFolder = folder;
        return true;
    }
    void Close() {
        if (FFd >= 0) {
            ::close(FFd);
        }
        FFd = -1;
        FFolder.clear();
    }

    std::string FFolder;
    int FFd = -1;
};

// Fields end with NUL, which no path or key holds.
void WriteRecord(const TRecord& record) {
    std::string text;
    auto field = [&text](const std::string& value) {
        text += value;
        text += '\0';
    };
    for (const std::string& value : {std::string(RecordHeader), record.Owner.PeerKeyName, record.Owner.ManifestId,
                                     record.Owner.ObjectKey, record.Owner.ArchiveETag, record.Root.string()}) {
        field(value);
    }
    for (const TEntry& entry : record.Entries) {
        field(entry.Part);
        field(entry.Final);
        field(entry.Aside);
    }
    if (const int error = WriteFileDurably(RecordPath(), text, 0600); error != 0) {
        ThrowFileError("Cannot write", RecordPath(), error);
    }
}

bool ReadRecord(TRecord& record) {
    std::string text;
    if (!ReadWholeFile(RecordPath(), text)) {
        return false;
    }
    std::vector<std::string> fields;
    for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
        fields.push_back(text.substr(start, end - start));
    }
    if (fields.size() < 6 || fields[0] != RecordHeader || (fields.size() - 6) % 3 != 0) {
        return false;
    }
    record.Owner = {fields[1], fields[2], fields[3], fields[4]};
    record.Root = fields[5];
    for (size_t i = 6; i + 2 < fields.size(); i += 3) {
        record.Entries.push_back({fields[i], fields[i + 1], fields[i + 2], TStep::stWaiting});
    }
    return true;
}

void RemoveRecord() {
    const fs::path path = RecordPath();
    ::unlink(path.c_str());
    (void)SyncFolder(path.parent_path());
}

// Every folder from the files' folders up to the root, and the root's own
// folder: the names renamed and the folders made in them reach the disk.
// One flush of each file system that holds them (syncfs) does for all its
// folders; a folder whose file system cannot be flushed whole is flushed
// on its own.
void SyncFolders(const fs::path& root, const std::vector<TEntry>& entries) {
    std::string top = root.string();
    while (top.size() > 1 && top.back() == '/') {
        top.pop_back();
    }
    std::unordered_set<std::string> seen;
    std::vector<std::string> folders;
    auto add = [&](const std::string& folder) {
        if (seen.insert(folder).second) {
            folders.push_back(folder);
            return true;
        }
        return false;
    };
    for (const TEntry& entry : entries) {
        // A folder seen already has had its way up added with it.
        for (std::string folder = FolderOf(entry.Final); !folder.empty() && add(folder);) {
            if (folder == top || folder == "/") {
                break;
            }
            folder = FolderOf(folder);
        }
    }
    if (root.has_parent_path()) {
        add(root.parent_path().string());
    }
    std::vector<dev_t> flushed;
    for (const std::string& folder : folders) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT) {
                ThrowFileError("Cannot write", folder, errno);
            }
            continue;
        }
        struct stat info {};
        int error = ::fstat(fd, &info) == 0 ? 0 : errno;
        const bool done = error == 0 && std::find(flushed.begin(), flushed.end(), info.st_dev) != flushed.end();
        if (!done && error == 0) {
            if (::syncfs(fd) == 0) {
                flushed.push_back(info.st_dev);
            } else if (::fsync(fd) != 0) {
                error = errno;
            }
        }
        ::close(fd);
        if (error != 0) {
            ThrowFileError("Cannot write", folder, error);
        }
    }
}

// Moves the file now at Final aside: a second name for it where the file
// system allows (Final never stops naming a file), else a rename.
void MoveAside(TEntry& entry, TFolderCursor& cursor) {
    std::string finalName;
    const int folder = cursor.At(entry.Final, finalName);
    const std::string asideName = folder == AT_FDCWD ? entry.Aside : LeafOf(entry.Aside);
    if (::linkat(folder, finalName.c_str(), folder, asideName.c_str(), 0) == 0) {
        entry.Step = TStep::stAsideLinked;
        return;
    }
    if (::renameat(folder, finalName.c_str(), folder, asideName.c_str()) != 0) {
        ThrowFileError("Cannot move aside", entry.Final, errno);
    }
    entry.Step = TStep::stAsideMoved;
}

// Renames the part to its place only while nothing stands there: the place
// stays with whatever took it since the plan, and the part goes to the next
// free name. Where the file system renames without that guard, a new link
// to the part (which fails when the name is taken) and the part's removal.
void PlaceWithoutReplacing(TEntry& entry, TFolderCursor& cursor) {
    for (;;) {
        std::string finalName;
        const int folder = cursor.At(entry.Final, finalName);
        const std::string partName = folder == AT_FDCWD ? entry.Part : LeafOf(entry.Part);
        const bool beside = folder != AT_FDCWD && FolderOf(entry.Part) == FolderOf(entry.Final);
        const int from = beside ? folder : AT_FDCWD;
        const std::string fromName = beside ? partName : entry.Part;
        int rc = ::renameat2(from, fromName.c_str(), folder, finalName.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            rc = ::linkat(from, fromName.c_str(), folder, finalName.c_str(), 0);
            if (rc == 0) {
                (void)::unlinkat(from, fromName.c_str(), 0);
            } else if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK) {
                // A file system with neither guard: the place is looked at just before.
                struct stat info {};
                rc = ::fstatat(folder, finalName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0
                         ? (errno = EEXIST, -1)
                         : ::renameat(from, fromName.c_str(), folder, finalName.c_str());
            }
        }
        if (rc == 0) {
            entry.Step = TStep::stPlaced;
            return;
        }
        if (errno != EEXIST) {
            ThrowFileError("Cannot place", entry.Final, errno);
        }
        entry.Final = FreeNameBeside(entry.Final, [](const std::string& path) { return Exists(path); });
    }
}

void Place(TEntry& entry, TFolderCursor& cursor) {
    if (entry.Aside.empty()) {
        PlaceWithoutReplacing(entry, cursor);
        return;
    }
    if (entry.Step == TStep::stWaiting) {
        MoveAside(entry, cursor);
    }
    std::string finalName;
    const int folder = cursor.At(entry.Final, finalName);
    // A part lies beside its place; one that does not is renamed by its path.
    const bool beside = folder != AT_FDCWD && FolderOf(entry.Part) == FolderOf(entry.Final);
    const int rc = beside ? ::renameat(folder, LeafOf(entry.Part).c_str(), folder, finalName.c_str())
                          : ::rename(entry.Part.c_str(), entry.Final.c_str());
    if (rc != 0) {
        ThrowFileError("Cannot replace", entry.Final, errno);
    }
    entry.Step = TStep::stPlaced;
}

// Puts one file back as it stood: the replaced file at its place, and a new
// file back under its part name (which the unpacking removes).
void Undo(TEntry& entry) {
    switch (entry.Step) {
    case TStep::stWaiting:
        return;
    case TStep::stAsideLinked:
        ::unlink(entry.Aside.c_str());
        break;
    case TStep::stAsideMoved:
        (void)::rename(entry.Aside.c_str(), entry.Final.c_str());
        break;
    case TStep::stPlaced:
        if (entry.Aside.empty()) {
            (void)::rename(entry.Final.c_str(), entry.Part.c_str());
        } else {
            (void)::rename(entry.Aside.c_str(), entry.Final.c_str());
        }
        break;
    }
    entry.Step = TStep::stWaiting;
}

// "report (replaced 2026-03-01 10.15.02).pdf": a name the user sees, for a
// replaced file that no Trash took.
fs::path VisibleReplacedName(const fs::path& final) {
    const time_t now = ::time(nullptr);
    tm local{};
    char when[32] = {};
    ::localtime_r(&now, &local);
    std::strftime(when, sizeof when, "%Y-%m-%d %H.%M.%S", &local);
    const std::string stem = final.stem().string();
    const std::string extension = final.extension().string();
    for (int n = 1;; ++n) {
        const fs::path candidate =
            final.parent_path() /
            (stem + " (replaced " + when + (n > 1 ? " " + std::to_string(n) : std::string()) + ")" + extension);
        if (!Exists(candidate.string())) {
            return candidate;
        }
    }
}

void TrashReplaced(std::vector<TEntry>& entries, TPlacingResult& result) {
    for (TEntry& entry : entries) {
        if (entry.Aside.empty() || !Exists(entry.Aside)) {
            continue;
        }
        ++result.Replaced;
        std::string ignored;
        if (!MoveToTrash(fs::path(entry.Aside), fs::path(entry.Final), ignored)) {
            const fs::path beside = VisibleReplacedName(fs::path(entry.Final));
            if (::rename(entry.Aside.c_str(), beside.c_str()) == 0) {
                result.KeptBeside.push_back(beside);
            }
        }
    }
}

} // namespace

void PlaceAll(const std::vector<TPlacement>& placements, const fs::path& root, const TPlacingOwner& owner,
              const std::function<void()>& placed, TPlacingResult& result, TSameNames sameNames) {
    result = TPlacingResult();
    TRecord record;
    record.Owner = owner;
    record.Root = root;
    record.Entries.reserve(placements.size());
    TFolderCursor cursor;
    // The names the bundle's files go to, and those given out to kept ones.
    std::unordered_set<std::string> given;
    for (const TPlacement& placement : placements) {
        given.insert(placement.Final);
    }
    for (const TPlacement& placement : placements) {
        TEntry entry{placement.Part, placement.Final, std::string(), TStep::stWaiting};
        std::string finalName;
        const int folder = cursor.At(placement.Final, finalName);
        struct stat info {};
        if (::fstatat(folder, finalName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            // The plan saw no folder here; one made since is never replaced.
            if (S_ISDIR(info.st_mode)) {
                ThrowFileError("Cannot replace a folder by a file", placement.Final, EISDIR);
            }
            if (sameNames == TSameNames::snKeepBoth) {
                entry.Final = FreeNameBeside(placement.Final, [&given](const std::string& path) {
                    return given.count(path) > 0 || Exists(path);
                });
                given.insert(entry.Final);
                record.Entries.push_back(std::move(entry));
                continue;
            }
            const std::string where = FolderOf(placement.Final);
            entry.Aside = (where.empty() ? std::string() : (where == "/" ? where : where + "/")) + ".kestrow-" +
                          NewGuidText() + ".replaced";
        }
        record.Entries.push_back(std::move(entry));
    }
    WriteRecord(record);
    try {
        for (TEntry& entry : record.Entries) {
            Place(entry, cursor);
        }
        SyncFolders(root, record.Entries);
        placed();
    } catch (...) {
        for (auto it = record.Entries.rbegin(); it != record.Entries.rend(); ++it) {
            Undo(*it);
        }
        try {
            SyncFolders(root, record.Entries);
        } catch (...) {
        }
        RemoveRecord();
        throw;
    }
    TrashReplaced(record.Entries, result);
    for (size_t i = 0; i < placements.size(); ++i) {
        if (record.Entries[i].Final != placements[i].Final) {
            result.KeptBoth.emplace_back(placements[i].Final, record.Entries[i].Final);
        }
    }
    RemoveRecord();
}

int64_t TBundlePlacing::PlaceAll(const std::vector<TPlacement>& placements, const fs::path& root) {
    FResult = TPlacingResult();
    kestrow::PlaceAll(
        placements, root, FOwner, FPlaced ? FPlaced : [] {}, FResult, FSameNames);
    return FResult.Replaced;
}

bool FinishInterruptedPlacing(TReceiveJournal& journal) {
    TRecord record;
    if (!ReadRecord(record)) {
        if (Exists(RecordPath())) {
            RemoveRecord(); // unreadable: nothing can be finished from it
        }
        return false;
    }
    // A part that is gone was renamed into place before the run ended: the
    // parts were complete and flushed before the record was written, so the
    // placing goes forward.
    TFolderCursor cursor;
    for (TEntry& entry : record.Entries) {
        if (!Exists(entry.Part)) {
            entry.Step = TStep::stPlaced;
            continue;
        }
        if (!entry.Aside.empty() && Exists(entry.Aside)) {
            entry.Step = TStep::stAsideMoved;
        } else if (!entry.Aside.empty() && !Exists(entry.Final)) {
            entry.Aside.clear(); // what stood there has gone since
        }
        Place(entry, cursor);
    }
    SyncFolders(record.Root, record.Entries);
    TReceivedBundle bundle;
    bundle.PeerKeyName = record.Owner.PeerKeyName;
    bundle.ManifestId = record.Owner.ManifestId;
    bundle.ObjectKey = record.Owner.ObjectKey;
    bundle.ArchiveETag = record.Owner.ArchiveETag;
    bundle.PlacedAt = UtcNow();
    journal.RecordPlaced(bundle);
    TPlacingResult ignored;
    TrashReplaced(record.Entries, ignored);
    RemoveRecord();
    return true;
}

std::vector<fs::path> PartsOfInterruptedPlacing() {
    TRecord record;
    std::vector<fs::path> parts;
    try {
        if (ReadRecord(record)) {
            for (const TEntry& entry : record.Entries) {
                parts.emplace_back(entry.Part);
            }
        }
    } catch (const std::exception&) {
    }
    return parts;
}

} // namespace kestrow
