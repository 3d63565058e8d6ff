#pragma once

#include "storage/StorageConfig.h"
#include "zip/ArchiveExtractor.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrow {

class TReceiveJournal;

// The bundle a placing is for, written in its record so that a placing that
// a killed run left is finished for the right bundle.
struct TPlacingOwner {
    std::string PeerKeyName;
    std::string ManifestId;
    std::string ObjectKey;
    std::string ArchiveETag;
};

// Puts every part in place, all or nothing. A record of the placing (each
// part with its inode, its place and the hidden name a replaced file takes)
// is written to the state folder first and flushed. Each file that a
// received one replaces gets a second, hidden name in its folder, every part
// is renamed into place (through one descriptor per folder; a staged folder
// in one rename that never replaces anything), and every folder on the way
// from `root` is flushed to disk, once per file system that holds them;
// `placed` then runs (it remembers the bundle as received). On any failure,
// `placed` included, the record is marked as rolling back, everything is put
// back as it was and the error is thrown. Once `placed` has run, the files
// moved aside go to the Trash (or, where none takes them, beside their place
// under a visible name), as the result tells. With snKeepBoth, a file that
// stands where a received one goes stays, and the received one takes a free
// name beside it (FreeNameBeside). A name that nothing stood at when the
// placing began is never overwritten: a file that took it meanwhile stays,
// and the received one takes a free name too (the record follows it); a
// folder of the user's there takes a staged folder's files, one name at a
// time. A free name is never that of another file of the bundle.
TReplacedFiles PlaceAll(const std::vector<TPlacement>& placements, const std::filesystem::path& root,
                        const TPlacingOwner& owner, const TExtractedItems& items, const std::function<void()>& placed,
                        TSameNames sameNames = TSameNames::snReplace);

// The placing of a received bundle, as the unpacking hands it its files.
class TBundlePlacing final : public TFilePlacer {
public:
    TBundlePlacing(TPlacingOwner owner, std::function<void()> placed, TSameNames sameNames = TSameNames::snReplace)
        : FOwner(std::move(owner)), FPlaced(std::move(placed)), FSameNames(sameNames) {}
    TReplacedFiles PlaceAll(const std::vector<TPlacement>& placements, const std::filesystem::path& root,
                            const TExtractedItems& items) override;

private:
    TPlacingOwner FOwner;
    std::function<void()> FPlaced;
    TSameNames FSameNames;
};

// A placing that a killed run left, once finished.
struct TFinishedPlacing {
    TPlacingOwner Owner;
    bool Placed = false; // its files went in place (else they were taken back out)
    std::filesystem::path Root;
    TExtractedItems Items; // placed: what went in place
};

// Thrown when the folder of a placing that a killed run left cannot be
// reached (a drive not mounted): the placing waits for it, untouched.
class TPlacingUnreachable : public std::runtime_error {
public:
    explicit TPlacingUnreachable(std::filesystem::path root)
        : std::runtime_error("The folder of an unfinished placing cannot be reached: " + root.string()),
          FRoot(std::move(root)) {}
    const std::filesystem::path& Root() const { return FRoot; }

private:
    std::filesystem::path FRoot;
};

// Finishes a placing that a killed run left in the state folder (or in the
// one an earlier version used). Each file is judged by what its names hold:
// placed when its final name holds the part's inode. When every file is
// placed or still has its part, and the placing was not rolling back, it
// goes forward: the rest go in place, the bundle is recorded in the journal
// as placed, and the replaced files go to the Trash. Otherwise (a part lost
// to a roll-back under way, or a roll-back recorded) the roll-back is
// finished: every replaced file back at its place, no new file left, and the
// bundle, not recorded, stays in the bucket for the next receive. Only a
// holder of the receiver lock may call it. Nothing when there was none;
// throws TPlacingUnreachable when its folder is missing, and the file
// system's error when a step fails (the record then stays for the next run).
std::optional<TFinishedPlacing> FinishInterruptedPlacing(TReceiveJournal& journal);

// The words for the replaced files of a receipt, in the current language:
// how many went to the Trash, and where those that no Trash took were kept;
// one line each, none when nothing was replaced.
std::vector<std::string> ReplacedFilesLines(const TReplacedFiles& replaced);

// The part files and staged folders that placing records name: a sweep of
// stale files leaves them alone.
std::vector<std::filesystem::path> PartsOfInterruptedPlacing();

} // namespace kestrow
