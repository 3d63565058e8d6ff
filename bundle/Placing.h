#pragma once

#include "storage/StorageConfig.h"
#include "zip/ArchiveExtractor.h"

#include <cstdint>
#include <filesystem>
#include <functional>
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

// What a placing did beyond putting the files in place.
struct TPlacingResult {
    int64_t Replaced = 0; // files that stood where received ones went: now in the Trash
    // Replaced files that no Trash could take, kept beside their places under
    // a visible name instead.
    std::vector<std::filesystem::path> KeptBeside;
    // Received files that went under a free name beside a file of the same
    // name, which was kept: the place they were sent to, and the one they took.
    std::vector<std::pair<std::string, std::string>> KeptBoth;
};

// Puts every part file in place, all or nothing. A record of the placing is
// written to the state folder first. Each file that a received one replaces
// is moved aside under a hidden name in its folder, every part is renamed
// into place (through one descriptor per folder), and every folder on the
// way from `root` is flushed to disk, once per file system that holds them;
// `placed` then runs (it remembers the bundle as received). On any failure,
// `placed` included, everything is put back as it was and the error is
// thrown. Once `placed` has run, the files moved aside go to the Trash.
// With snKeepBoth, a file that stands where a received one goes stays, and
// the received one takes a free name beside it (FreeNameBeside). A name that
// nothing stood at when the placing began is never overwritten: a file that
// took it meanwhile stays, and the received one takes a free name too.
void PlaceAll(const std::vector<TPlacement>& placements, const std::filesystem::path& root, const TPlacingOwner& owner,
              const std::function<void()>& placed, TPlacingResult& result,
              TSameNames sameNames = TSameNames::snReplace);

// The placing of a received bundle, as the unpacking hands it its files.
class TBundlePlacing final : public TFilePlacer {
public:
    TBundlePlacing(TPlacingOwner owner, std::function<void()> placed, TSameNames sameNames = TSameNames::snReplace)
        : FOwner(std::move(owner)), FPlaced(std::move(placed)), FSameNames(sameNames) {}
    int64_t PlaceAll(const std::vector<TPlacement>& placements, const std::filesystem::path& root) override;
    const TPlacingResult& Result() const { return FResult; }

private:
    TPlacingOwner FOwner;
    std::function<void()> FPlaced;
    TSameNames FSameNames;
    TPlacingResult FResult;
};

// Finishes a placing that a killed run left in the state folder: the files
// not yet in place go there, the bundle is recorded in the journal as placed,
// and the files moved aside go to the Trash. Only a holder of the receiver
// lock may call it. True when there was one.
bool FinishInterruptedPlacing(TReceiveJournal& journal);

// The part files and folders that a placing record names: a sweep of stale
// files leaves them alone.
std::vector<std::filesystem::path> PartsOfInterruptedPlacing();

} // namespace kestrow
