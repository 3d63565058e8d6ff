#include "bundle/Placing.h"

#include "bundle/PlacingRecord.h"

#include "bundle/ReceiveJournal.h"
#include "bundle/SameNameFiles.h"
#include "common/FileBytes.h"
#include "common/Guid.h"
#include "common/StepHook.h"
#include "common/TempFolder.h"
#include "common/Trash.h"
#include "i18n/TextFormat.h"
#include "i18n/Translations.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace kestrow {

namespace fs = std::filesystem;

namespace {

// Passes a step on this computer through the protocol's hook: false, with
// errno set, when the hook makes it fail.
bool BeginStep(const char* kind, const std::string& subject) {
    if (PassStep(kind, subject, TStepMoment::smBefore) == TStepVerdict::svNoSpace) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

void EndStep(const char* kind, const std::string& subject) {
    (void)PassStep(kind, subject, TStepMoment::smAfter);
}

struct TStamp {
    bool Exists = false;
    uint64_t Device = 0;
    uint64_t Inode = 0;
    bool Folder = false;
};

TStamp StampOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return {};
    }
    return {true, static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino), S_ISDIR(info.st_mode)};
}

bool Exists(const std::string& path) {
    return StampOf(path).Exists;
}

// The final name holds the part's own file (or staged folder).
bool HoldsPart(const TPlacingEntry& entry) {
    const TStamp final = StampOf(entry.Final);
    return final.Exists && entry.Inode != 0 && final.Inode == entry.Inode && final.Device == entry.Device;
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

// Every folder from the items' folders up to the root, and the root's own
// folder: the names renamed and the folders made in them reach the disk.
// One flush of each file system that holds them (syncfs) does for all its
// folders; a folder whose file system cannot be flushed whole is flushed
// on its own.
void SyncFolders(const fs::path& root, const std::vector<TPlacingEntry>& entries) {
    if (!BeginStep("flush", root.filename().string())) {
        ThrowFileError("Cannot write", root, errno);
    }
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
    for (const TPlacingEntry& entry : entries) {
        // A folder seen already has had its way up added with it.
        for (std::string folder = FolderOf(entry.Final); !folder.empty() && add(folder);) {
            if (folder == top || folder == "/") {
                break;
            }
            folder = FolderOf(folder);
        }
        if (entry.Tree) {
            add(FolderOf(entry.Part)); // the staging folder it left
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
    EndStep("flush", root.filename().string());
}

// Moves the file now at Final aside: a second name for it where the file
// system allows (Final never stops naming a file), else a rename.
void MoveAside(TPlacingEntry& entry, TFolderCursor& cursor) {
    std::string finalName;
    const int folder = cursor.At(entry.Final, finalName);
    const std::string asideName = folder == AT_FDCWD ? entry.Aside : LeafOf(entry.Aside);
    if (!BeginStep("link", entry.Final)) {
        ThrowFileError("Cannot move aside", entry.Final, errno);
    }
    if (::linkat(folder, finalName.c_str(), folder, asideName.c_str(), 0) == 0) {
        entry.Step = TPlacingStep::stAsideLinked;
        EndStep("link", entry.Final);
        return;
    }
    if (::renameat(folder, finalName.c_str(), folder, asideName.c_str()) != 0) {
        ThrowFileError("Cannot move aside", entry.Final, errno);
    }
    entry.Step = TPlacingStep::stAsideMoved;
    EndStep("link", entry.Final);
}

// A rename that never replaces what stands at `to`: EEXIST when something does.
int RenameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // A file system without the flag: a folder renamed over a folder needs
    // it empty, so a look before is as good as it can get there.
    if (Exists(to)) {
        return EEXIST;
    }
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// What a folder holds, folders and files, at every depth, by inode (and a
// file's time): what a staged tree brings, so that a roll-back takes back
// only that.
void CollectInodes(const std::string& folder, std::vector<TTreeItem>& items) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        ThrowFileError("Cannot read", folder, errno);
    }
    std::vector<std::string> folders;
    while (const dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat info {};
        if (::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            ::closedir(dir);
            ThrowFileError("Cannot read", folder + "/" + name, error);
        }
        const bool isFolder = S_ISDIR(info.st_mode);
        items.push_back({static_cast<uint64_t>(info.st_ino), isFolder ? -1 : static_cast<int64_t>(info.st_mtime)});
        if (isFolder) {
            folders.push_back(folder + "/" + name);
        }
    }
    ::closedir(dir);
    for (const std::string& below : folders) {
        CollectInodes(below, items);
    }
}

std::vector<std::string> NamesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* item = ::readdir(dir)) {
            const std::string name = item->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(dir);
    }
    return names;
}

// Takes back out of a folder what a placing put there, by inode (and a
// file's time): the files and folders of its tree. What the user added since
// stays, and so do the folders on its way.
void RemoveOwnUnder(const std::string& folder, uint64_t device, const std::unordered_map<uint64_t, int64_t>& own) {
    for (const std::string& name : NamesIn(folder)) {
        const std::string path = folder + "/" + name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || static_cast<uint64_t>(info.st_dev) != device) {
            continue; // gone meanwhile, or on another file system: not the placing's
        }
        const auto it = own.find(static_cast<uint64_t>(info.st_ino));
        if (S_ISDIR(info.st_mode)) {
            RemoveOwnUnder(path, device, own);
            if (it != own.end() && it->second < 0) {
                ::rmdir(path.c_str()); // kept while it holds something of the user's
            }
        } else if (it != own.end() && it->second == static_cast<int64_t>(info.st_mtime)) {
            ::unlink(path.c_str());
        }
    }
}

// Puts a staged tree's files into the folder of the user's that took its
// place, one name at a time and never over anything: a name taken there
// takes a free name, one that the staged folder does not hold either. A
// folder of the tree that the user's folder holds too is merged in turn.
void MergeInto(const std::string& from, const std::string& into) {
    for (const std::string& name : NamesIn(from)) {
        const std::string source = from + "/" + name;
        std::string target = into + "/" + name;
        const TStamp there = StampOf(target);
        if (StampOf(source).Folder && there.Exists && there.Folder) {
            MergeInto(source, target);
            continue;
        }
        for (;;) {
            const int error = RenameNoReplace(source, target);
            if (error == 0) {
                break;
            }
            if (error != EEXIST) {
                ThrowFileError("Cannot place", target, error);
            }
            target = FreeNameBeside(
                target, [&from](const std::string& path) { return Exists(path) || Exists(from + "/" + LeafOf(path)); });
        }
    }
    if (::rmdir(from.c_str()) != 0 && errno != ENOENT) {
        ThrowFileError("Cannot place", from, errno);
    }
}

// Takes a tree's own files back out of its place (a tree renamed whole, or
// merged into a folder of the user's); its own top folder goes too once
// nothing of the user's is in it.
void TakeTreeBack(const TPlacingEntry& entry) {
    const TStamp final = StampOf(entry.Final);
    if (!final.Exists || !final.Folder) {
        return;
    }
    std::unordered_map<uint64_t, int64_t> own;
    for (const TTreeItem& item : entry.Contents) {
        own.emplace(item.Inode, item.FileTime);
    }
    RemoveOwnUnder(entry.Final, entry.Device, own);
    if (final.Inode == entry.Inode && final.Device == entry.Device) {
        ::rmdir(entry.Final.c_str());
    }
}

// The names a placing has given out: every place of the bundle's files, and
// the free names chosen since. A free name is one that neither stands in
// the folder nor is one of these, so that a received file never takes the
// name of another file of the same bundle.
using TGivenNames = std::unordered_set<std::string>;

std::string FreeNameFor(const std::string& final, TGivenNames& given) {
    std::string name =
        FreeNameBeside(final, [&given](const std::string& path) { return given.count(path) > 0 || Exists(path); });
    given.insert(name);
    return name;
}

// A rename of the part to its place only while nothing stands there: a
// file that took the place since the plan stays, and the part goes to the
// next free name, which the record learns first. Where the file system
// renames without that guard, a new link to the part (which fails when the
// name is taken) and the part's removal.
void PlaceWithoutReplacing(TPlacingEntry& entry, TFolderCursor& cursor, TGivenNames& given,
                           const std::function<void()>& finalChanged) {
    for (;;) {
        std::string finalName;
        const int folder = cursor.At(entry.Final, finalName);
        const bool beside = folder != AT_FDCWD && FolderOf(entry.Part) == FolderOf(entry.Final);
        const int from = beside ? folder : AT_FDCWD;
        const std::string fromName = beside ? LeafOf(entry.Part) : entry.Part;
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
            entry.Step = TPlacingStep::stPlaced;
            return;
        }
        if (errno != EEXIST) {
            ThrowFileError("Cannot place", entry.Final, errno);
        }
        entry.Final = FreeNameFor(entry.Final, given);
        finalChanged();
    }
}

// A staged tree to its place, never over anything: where a folder of the
// user's took the name since (made while a killed run waited, say), the
// tree's files go into it; where a file did, the tree takes a free name.
void PlaceTree(TPlacingEntry& entry, TGivenNames& given, const std::function<void()>& finalChanged) {
    for (;;) {
        if (entry.Merge) {
            MergeInto(entry.Part, entry.Final);
            return;
        }
        int error = RenameNoReplace(entry.Part, entry.Final);
        if (error == ENOENT && Exists(entry.Part)) {
            // The folder it goes in was removed since (by the user, after a
            // kill): made again, as a receive of the bundle now would.
            std::error_code ignored;
            fs::create_directories(FolderOf(entry.Final), ignored);
            error = RenameNoReplace(entry.Part, entry.Final);
        }
        if (error == 0) {
            return;
        }
        if (error != EEXIST) {
            ThrowFileError("Cannot place the folder", entry.Final, error);
        }
        if (StampOf(entry.Final).Folder) {
            entry.Merge = true;
        } else {
            entry.Final = FreeNameFor(entry.Final, given);
        }
        finalChanged(); // the record knows before anything moves
    }
}

void Place(TPlacingEntry& entry, TFolderCursor& cursor, TGivenNames& given, const std::function<void()>& finalChanged) {
    const std::string subject = entry.Final;
    if (!BeginStep("rename", subject)) {
        ThrowFileError("Cannot replace", entry.Final, errno);
    }
    if (entry.Tree) {
        PlaceTree(entry, given, finalChanged);
        entry.Step = TPlacingStep::stPlaced;
        EndStep("rename", subject);
        return;
    }
    // Nothing stood at the place, or what stood there was moved away from
    // it (a rename where the file system has no second names): whatever
    // stands there now is the user's, made since, and stays.
    if (entry.Step == TPlacingStep::stAsideMoved && Exists(entry.Final)) {
        // The user's own file took the place since (saved over it after a
        // kill): the file it replaced goes to the Trash now, under the
        // place's name, and the received file beside it.
        std::string ignored;
        if (BeginStep("trash", entry.Final) && MoveToTrash(fs::path(entry.Aside), fs::path(entry.Final), ignored)) {
            entry.Aside.clear();
            finalChanged();
        }
        EndStep("trash", entry.Final);
    }
    if (entry.Aside.empty() || entry.Step == TPlacingStep::stAsideMoved) {
        PlaceWithoutReplacing(entry, cursor, given, finalChanged);
        EndStep("rename", subject);
        return;
    }
    if (entry.Step == TPlacingStep::stWaiting) {
        MoveAside(entry, cursor);
        if (entry.Step == TPlacingStep::stAsideMoved) {
            PlaceWithoutReplacing(entry, cursor, given, finalChanged);
            EndStep("rename", subject);
            return;
        }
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
    entry.Step = TPlacingStep::stPlaced;
    EndStep("rename", subject);
}

// A replaced file whose place now holds something else: it goes to the Trash
// rather than over what stands there, so that it can still be put back.
void TrashInstead(const TPlacingEntry& entry) {
    std::string ignored;
    (void)MoveToTrash(fs::path(entry.Aside), fs::path(entry.Final), ignored);
}

// Puts one item back as it stood: the replaced file at its place, and a new
// file back under its part name (which the unpacking, or the roll-back that
// finishes a killed run, removes).
void Undo(TPlacingEntry& entry) {
    // A tree that was being merged may have moved some of its files already.
    const bool treeOut = entry.Tree && (entry.Step == TPlacingStep::stPlaced || entry.Merge);
    if (entry.Step == TPlacingStep::stWaiting && !treeOut) {
        return;
    }
    if (!BeginStep("rename", entry.Final)) {
        ThrowFileError("Cannot put back", entry.Final, errno);
    }
    switch (entry.Step) {
    case TPlacingStep::stWaiting:
        break;
    case TPlacingStep::stAsideLinked:
        ::unlink(entry.Aside.c_str());
        break;
    case TPlacingStep::stAsideMoved:
        if (RenameNoReplace(entry.Aside, entry.Final) == EEXIST) {
            TrashInstead(entry);
        }
        break;
    case TPlacingStep::stPlaced:
        if (!entry.Aside.empty()) {
            (void)::rename(entry.Aside.c_str(), entry.Final.c_str());
        } else if (!entry.Tree) {
            (void)::rename(entry.Final.c_str(), entry.Part.c_str());
        } else if (entry.Contents.empty() && !entry.Merge) {
            // An earlier version's record knows only the tree's top folder.
            (void)RenameNoReplace(entry.Final, entry.Part);
        }
        break;
    }
    if (treeOut && (!entry.Contents.empty() || entry.Merge)) {
        TakeTreeBack(entry);
    }
    entry.Step = TPlacingStep::stWaiting;
    EndStep("rename", entry.Final);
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

TReplacedFiles TrashReplaced(std::vector<TPlacingEntry>& entries) {
    TReplacedFiles replaced;
    for (TPlacingEntry& entry : entries) {
        if (entry.Aside.empty() || !Exists(entry.Aside)) {
            continue;
        }
        std::string ignored;
        const bool moved =
            BeginStep("trash", entry.Final) && MoveToTrash(fs::path(entry.Aside), fs::path(entry.Final), ignored);
        if (moved) {
            ++replaced.InTrash;
        } else {
            const fs::path beside = VisibleReplacedName(fs::path(entry.Final));
            if (::rename(entry.Aside.c_str(), beside.c_str()) == 0) {
                replaced.KeptBeside.push_back(beside.string());
            }
        }
        EndStep("trash", entry.Final);
    }
    return replaced;
}

// Whatever of the placing's parts is still there: the part files, and the
// staged folders with what they hold (and the staging folder they leave
// empty).
void RemoveParts(const std::vector<TPlacingEntry>& entries) {
    for (const TPlacingEntry& entry : entries) {
        std::error_code ignored;
        if (entry.Tree) {
            fs::remove_all(entry.Part, ignored);
            ::rmdir(FolderOf(entry.Part).c_str());
        } else {
            ::unlink(entry.Part.c_str());
        }
    }
}

// Takes every item back out, last first: the replaced files at their places,
// no new file left.
void RollBack(TPlacingRecord& record) {
    for (auto it = record.Entries.rbegin(); it != record.Entries.rend(); ++it) {
        Undo(*it);
    }
    RemoveParts(record.Entries);
    SyncFolders(record.Root, record.Entries);
}

// Where each item of a record that a killed run left stands, from what its
// names hold. False when one has lost its part without being placed: the
// placing cannot go forward.
bool JudgeSteps(TPlacingRecord& record) {
    bool whole = true;
    for (TPlacingEntry& entry : record.Entries) {
        const bool partThere = Exists(entry.Part);
        // A tree merged into a folder of the user's is placed once its
        // staged folder, emptied name by name, has gone.
        const bool placed = entry.Merge        ? !partThere
                            : entry.Inode != 0 ? HoldsPart(entry)
                                               : !partThere && Exists(entry.Final);
        const TStamp aside = entry.Aside.empty() ? TStamp() : StampOf(entry.Aside);
        const TStamp final = StampOf(entry.Final);
        if (placed) {
            entry.Step = TPlacingStep::stPlaced;
            if (!aside.Exists) {
                entry.Aside.clear(); // what stood there has gone since
            }
        } else if (aside.Exists) {
            const bool linked = final.Exists && final.Inode == aside.Inode && final.Device == aside.Device;
            entry.Step = linked ? TPlacingStep::stAsideLinked : TPlacingStep::stAsideMoved;
        } else {
            entry.Step = TPlacingStep::stWaiting;
            if (!entry.Aside.empty() && !final.Exists) {
                entry.Aside.clear(); // what stood there has gone since
            }
        }
        if (!placed && !partThere) {
            whole = false;
        }
    }
    return whole;
}

// The names at the top of the root that the record's items went to.
std::vector<std::string> TopLevelOf(const TPlacingRecord& record) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const TPlacingEntry& entry : record.Entries) {
        const fs::path relative = fs::path(entry.Final).lexically_relative(record.Root);
        const std::string top = relative.empty() ? std::string() : relative.begin()->string();
        if (!top.empty() && top != ".." && seen.insert(top).second) {
            names.push_back(top);
        }
    }
    return names;
}

} // namespace

TReplacedFiles PlaceAll(const std::vector<TPlacement>& placements, const fs::path& root, const TPlacingOwner& owner,
                        const TExtractedItems& items, const std::function<void()>& placed, TSameNames sameNames) {
    TPlacingRecord record;
    record.Path = PlacingRecordPaths().front();
    record.Owner = owner;
    record.Root = root;
    record.Entries.reserve(placements.size());
    TFolderCursor cursor;
    // The names the bundle's files go to, and those given out to kept ones.
    TGivenNames given;
    for (const TPlacement& placement : placements) {
        given.insert(placement.Final);
    }
    for (const TPlacement& placement : placements) {
        TPlacingEntry entry;
        entry.Part = placement.Part;
        entry.Final = placement.Final;
        entry.Device = placement.Device;
        entry.Inode = placement.Inode;
        entry.Tree = placement.Tree;
        if (entry.Tree) {
            CollectInodes(entry.Part, entry.Contents);
        }
        std::string finalName;
        const int folder = cursor.At(placement.Final, finalName);
        struct stat info {};
        if (!entry.Tree && ::fstatat(folder, finalName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            // The plan saw no folder here; one made since is never replaced.
            if (S_ISDIR(info.st_mode)) {
                ThrowFileError("Cannot replace a folder by a file", placement.Final, EISDIR);
            }
            if (sameNames == TSameNames::snKeepBoth) {
                entry.Final = FreeNameFor(placement.Final, given);
                record.Entries.push_back(std::move(entry));
                continue;
            }
            const std::string where = FolderOf(placement.Final);
            entry.Aside = (where.empty() ? std::string() : (where == "/" ? where : where + "/")) + ".kestrow-" +
                          NewGuidText() + ".replaced";
        }
        record.Entries.push_back(std::move(entry));
    }
    record.Files = items.Files;
    record.Bytes = items.Bytes;
    WritePlacingRecord(record);
    const auto recordFollows = [&record] { WritePlacingRecord(record); };
    try {
        for (TPlacingEntry& entry : record.Entries) {
            Place(entry, cursor, given, recordFollows);
        }
        SyncFolders(root, record.Entries);
        placed();
    } catch (...) {
        // Marked first, so that a run killed while it undoes finishes undoing.
        record.RollingBack = true;
        try {
            WritePlacingRecord(record);
        } catch (...) {
            // Without the mark, the files' own state still shows a part lost.
        }
        // A step of the undo that fails too (the disk still full) leaves the
        // record: the next start finishes the roll-back from what it says.
        bool undone = true;
        for (auto it = record.Entries.rbegin(); it != record.Entries.rend(); ++it) {
            try {
                Undo(*it);
            } catch (...) {
                undone = false;
            }
        }
        try {
            SyncFolders(root, record.Entries);
            if (undone) {
                RemovePlacingRecord(record.Path);
            }
        } catch (...) {
        }
        throw;
    }
    TReplacedFiles replaced = TrashReplaced(record.Entries);
    for (size_t i = 0; i < placements.size(); ++i) {
        if (record.Entries[i].Final != placements[i].Final) {
            replaced.KeptBoth.emplace_back(placements[i].Final, record.Entries[i].Final);
        }
    }
    try {
        RemovePlacingRecord(record.Path);
    } catch (...) {
        // Placed and recorded: a record left here finds every item placed.
    }
    return replaced;
}

TReplacedFiles TBundlePlacing::PlaceAll(const std::vector<TPlacement>& placements, const fs::path& root,
                                        const TExtractedItems& items) {
    return kestrow::PlaceAll(
        placements, root, FOwner, items, FPlaced ? FPlaced : [] {}, FSameNames);
}

std::optional<TFinishedPlacing> FinishInterruptedPlacing(TReceiveJournal& journal) {
    for (const fs::path& path : PlacingRecordPaths()) {
        TPlacingRecord record;
        if (!ReadPlacingRecord(path, record)) {
            if (Exists(path.string())) {
                RemovePlacingRecord(path); // unreadable: nothing can be finished from it
            }
            continue;
        }
        TFinishedPlacing finished;
        finished.Owner = record.Owner;
        finished.Root = record.Root;
        // What is left once every file is in place and the bundle recorded:
        // the replaced files to the Trash, the staging folders, the record.
        const auto finish = [&] {
            finished.Placed = true;
            finished.Items.TopLevel = TopLevelOf(record);
            finished.Items.Files = record.Files;
            finished.Items.Bytes = record.Bytes;
            finished.Items.Replaced = TrashReplaced(record.Entries);
            for (const TPlacingEntry& entry : record.Entries) {
                if (entry.Tree) {
                    ::rmdir(FolderOf(entry.Part).c_str());
                }
            }
            RemovePlacingRecord(path);
            return finished;
        };
        // Recorded in the journal, the placing was done: what the user did
        // to its files since (saved over one, say) never takes it back.
        if (journal.Find(record.Owner.PeerKeyName, record.Owner.ManifestId)) {
            (void)JudgeSteps(record);
            return finish();
        }
        // Its folder gone: a placing that was rolling back had nothing left
        // there to take back (its folder made for it went with it); one that
        // was going forward waits for its folder (a drive not mounted).
        if (!fs::is_directory(record.Root)) {
            if (record.RollingBack) {
                RemovePlacingRecord(path);
                continue;
            }
            throw TPlacingUnreachable(record.Root);
        }
        const bool whole = JudgeSteps(record);
        if (record.RollingBack || !whole) {
            // The bundle stays in the bucket; the next receive fetches it again.
            RollBack(record);
            RemovePlacingRecord(path);
            return finished;
        }
        TFolderCursor cursor;
        const auto recordFollows = [&record] { WritePlacingRecord(record); };
        TGivenNames given;
        for (const TPlacingEntry& entry : record.Entries) {
            given.insert(entry.Final);
        }
        TReceivedBundle bundle;
        bundle.PeerKeyName = record.Owner.PeerKeyName;
        bundle.ManifestId = record.Owner.ManifestId;
        bundle.ObjectKey = record.Owner.ObjectKey;
        bundle.ArchiveETag = record.Owner.ArchiveETag;
        try {
            for (TPlacingEntry& entry : record.Entries) {
                if (entry.Step != TPlacingStep::stPlaced) {
                    Place(entry, cursor, given, recordFollows);
                }
            }
            SyncFolders(record.Root, record.Entries);
            bundle.PlacedAt = UtcNow();
            journal.RecordPlaced(bundle);
        } catch (const std::exception&) {
            // What the user did since (a folder removed, a file where a
            // folder goes), or a disk that is still full, keeps the placing
            // from going forward: it is taken back whole rather than tried
            // again at every poll, and the bundle, still in the bucket, is
            // fetched again and judged afresh. A roll-back that fails too
            // stays marked, and the next start finishes it.
            record.RollingBack = true;
            WritePlacingRecord(record);
            RollBack(record);
            RemovePlacingRecord(path);
            return finished;
        }
        return finish();
    }
    return std::nullopt;
}

std::vector<std::string> ReplacedFilesLines(const TReplacedFiles& replaced) {
    std::vector<std::string> lines;
    if (replaced.InTrash > 0) {
        lines.push_back(FillText(TranslateKey(CountedKey("MsgFichiersRemplaces", replaced.InTrash)),
                                 {std::to_string(replaced.InTrash)}));
    }
    if (!replaced.KeptBeside.empty()) {
        std::string names;
        for (const std::string& path : replaced.KeptBeside) {
            names += (names.empty() ? "" : ", ") + path;
        }
        lines.push_back(FillText(TranslateKey(CountedKey("MsgFichiersGardesACote", replaced.KeptBeside.size())),
                                 {std::to_string(replaced.KeptBeside.size()), names}));
    }
    return lines;
}

std::vector<fs::path> PartsOfInterruptedPlacing() {
    std::vector<fs::path> parts;
    try {
        for (const fs::path& path : PlacingRecordPaths()) {
            TPlacingRecord record;
            if (ReadPlacingRecord(path, record)) {
                for (const TPlacingEntry& entry : record.Entries) {
                    parts.emplace_back(entry.Part);
                }
            }
        }
    } catch (const std::exception&) {
    }
    return parts;
}

} // namespace kestrow
