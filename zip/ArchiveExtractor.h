#pragma once

#include "zip/ArchivePlan.h"
#include "zip/ArchiveProgress.h"
#include "zip/ArchiveSource.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestrow {

// What became of the files that stood where extracted ones went, as the
// placer tells: replaced (to the Trash, or kept beside), or kept while the
// extracted file took a free name beside it.
struct TReplacedFiles {
    int64_t InTrash = 0;                 // moved to the user's Trash
    std::vector<std::string> KeptBeside; // no Trash took them: kept beside, under these visible names
    // Extracted files that took a free name beside a file of theirs, which
    // stayed: the place each was sent to, and the one it took.
    std::vector<std::pair<std::string, std::string>> KeptBoth;
    int64_t Count() const { return InTrash + static_cast<int64_t>(KeptBeside.size()); }
};

// What an extraction placed in the target folder.
struct TExtractedItems {
    std::vector<std::string> TopLevel; // the names directly in the target that received something, in order
    int64_t Files = 0;
    int64_t Bytes = 0;
    TReplacedFiles Replaced;
};

// One extracted item ready to go in place, flushed to disk: a complete part
// file beside its place (in the same folder), or a whole folder built in a
// hidden staging folder of the target, for a folder that does not exist
// there. (Plain strings: an archive may hold tens of thousands of files.)
struct TPlacement {
    std::string Part;
    std::string Final;
    // The part's file (or folder), which the final name holds once placed.
    uint64_t Device = 0;
    uint64_t Inode = 0;
    // Part is a staged folder that takes Final's place whole; it never
    // replaces anything: a folder that appeared there meanwhile takes its
    // files, a file there leaves it a free name.
    bool Tree = false;
};

// Puts the files of an extraction in place. The extractor writes each file
// to a hidden part file beside its place (zip/PartFiles), or builds a new
// folder whole in a staging folder, and checks every file; once all are
// complete and flushed to disk, it hands them all to the placer.
class TFilePlacer {
public:
    virtual ~TFilePlacer() = default;
    // Puts every part in place, all or nothing, below root; throws when it
    // cannot (the parts still there are then removed by the extractor).
    // `items` is what they make up (but the replaced files, which it tells).
    virtual TReplacedFiles PlaceAll(const std::vector<TPlacement>& placements, const std::filesystem::path& root,
                                    const TExtractedItems& items) = 0;
};

// Unpacks an archive into the target folder, created with its parents
// when missing. The whole archive is planned and checked first (names that
// would leave the folder, links, methods, overlapping entries, a file where a
// folder stands or the reverse, the free space): a refusal returns false with
// its text before anything is written. Every file is then written under a
// hidden temporary name beside its place, flushed to disk and checked against
// its size and CRC; only when all are complete are they put in place, all or
// nothing (the placer), with the entry's
// modification time and its permission bits as the user's umask allows, never
// group or other write, setuid, setgid or sticky. Of two entries with one
// name the later wins. A damaged archive or a file that cannot be written
// throws, and a cancel throws TCancelled: either way nothing of the
// archive stays in the target. The progress is told the totals once the
// archive is planned.
[[nodiscard]] bool ExtractArchive(const std::filesystem::path& archive, const std::filesystem::path& targetFolder,
                                  std::string& errorText, TFilePlacer& placer, TArchiveProgress* progress = nullptr,
                                  TExtractedItems* extracted = nullptr);

// Opens a new reader on the archive, for one thread.
using TArchiveOpener = std::function<TArchiveReader()>;

// The same on an archive that the opener reads (a sealed one, say).
[[nodiscard]] bool ExtractArchive(const TArchiveOpener& open, const std::filesystem::path& targetFolder,
                                  std::string& errorText, TFilePlacer& placer, TArchiveProgress* progress = nullptr,
                                  TExtractedItems* extracted = nullptr);

// One extraction of an archive, in steps, so that a receive can plan
// it from the archive's tail, unpack while the rest arrives, and put the
// files in place only once the whole archive has been checked. Whatever it
// wrote is removed when it goes without a commit.
class TArchiveUnpack {
public:
    TArchiveUnpack(TArchiveOpener open, std::filesystem::path target, TArchiveProgress* progress);
    ~TArchiveUnpack();
    TArchiveUnpack(const TArchiveUnpack&) = delete;
    TArchiveUnpack& operator=(const TArchiveUnpack&) = delete;

    // Plans from the central directory and checks the plan against the
    // target folder, counting the other room the receive needs. False with
    // the refusal's text; throws TNotEnoughSpace when the room lacks for now.
    [[nodiscard]] bool Plan(std::string& refusal, const std::vector<TSpaceNeed>& alsoNeeded = {});
    // Checks, from their local headers, that no two entries share bytes.
    [[nodiscard]] bool CheckApart(std::string& refusal);
    // Starts writing every file to a hidden part file beside its place, on
    // every core.
    void Start();
    // From now on the writing is told to the progress: its totals, what was
    // written so far, and the rest as it goes.
    void ShowProgress();
    // Makes the writing stop at its next read.
    void Stop();
    // Waits for the writing to end; throws its first error, and TCancelled
    // for a cancel.
    void Finish();
    // Flushes the part files to disk and hands them all to the placer.
    void Commit(TFilePlacer& placer, TExtractedItems* extracted);

private:
    struct TState;
    std::unique_ptr<TState> FState;
};

// The permission bits a received file gets: the sender's bits as the umask
// allows them, never group or other write.
unsigned ReceivedFileMode(unsigned senderBits, unsigned umask);

} // namespace kestrow
