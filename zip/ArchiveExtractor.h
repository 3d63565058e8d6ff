#pragma once

#include "bundle/Placing.h"
#include "zip/ArchivePlan.h"
#include "zip/ArchiveSource.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrow {

class TJobContext;

// What an extraction placed in the target folder.
struct TExtractedItems {
    std::vector<std::string> TopLevel; // the names directly in the target that received something, in order
    int64_t Files = 0;
    int64_t Bytes = 0;
    int64_t Replaced = 0; // files that stood where received ones went, now in the Trash
};

// How the files of an extraction go in place (see PlaceAll): for whom, and
// what runs once they are all there (the receive remembers the bundle).
struct TPlacingCommit {
    TPlacingOwner Owner;
    std::function<void()> Placed;
};

// Unpacks a received archive into the target folder, created with its parents
// when missing. The whole archive is planned and checked first (names that
// would leave the folder, links, methods, overlapping entries, a file where a
// folder stands or the reverse, the free space): a refusal returns false with
// its text before anything is written. Every file is then written under a
// hidden temporary name beside its place, flushed to disk and checked against
// its size and CRC; only when all are complete are they put in place, all or
// nothing (PlaceAll: replaced files go to the Trash), with the entry's
// modification time and its permission bits as the user's umask allows, never
// group or other write, setuid, setgid or sticky. Of two entries with one
// name the later wins. A damaged archive or a file that cannot be written
// throws, and a cancel throws TJobCancelled: either way nothing of the
// archive stays in the target.
[[nodiscard]] bool ExtractBundle(const std::filesystem::path& archive, const std::filesystem::path& targetFolder,
                                 std::string& errorText, TJobContext* context = nullptr,
                                 TExtractedItems* extracted = nullptr, const TPlacingCommit& commit = {});

// Opens a new reader on the archive, for one thread.
using TArchiveOpener = std::function<TUnzipHandle()>;

// The same on an archive that the opener reads (a sealed one, say).
[[nodiscard]] bool ExtractBundle(const TArchiveOpener& open, const std::filesystem::path& targetFolder,
                                 std::string& errorText, TJobContext* context = nullptr,
                                 TExtractedItems* extracted = nullptr, const TPlacingCommit& commit = {});

// One extraction of a received archive, in steps, so that a receive can plan
// it from the archive's tail, unpack while the rest arrives, and put the
// files in place only once the whole archive has been checked. Whatever it
// wrote is removed when it goes without a commit.
class TArchiveUnpack {
public:
    TArchiveUnpack(TArchiveOpener open, std::filesystem::path target, TJobContext* context);
    ~TArchiveUnpack();
    TArchiveUnpack(const TArchiveUnpack&) = delete;
    TArchiveUnpack& operator=(const TArchiveUnpack&) = delete;

    // Plans from the central directory and checks the plan against the
    // target folder, counting the other room the receive needs. False with
    // the refusal's text.
    [[nodiscard]] bool Plan(std::string& refusal, const std::vector<TSpaceNeed>& alsoNeeded = {});
    // Checks, from their local headers, that no two entries share bytes.
    [[nodiscard]] bool CheckApart(std::string& refusal);
    // Starts writing every file to a hidden part file beside its place, on
    // every core.
    void Start();
    // From now on the writing is the job's progress, as its unpacking phase.
    void ShowProgress();
    // Makes the writing stop at its next read.
    void Stop();
    // Waits for the writing to end; throws its first error, and TJobCancelled
    // for a cancel.
    void Finish();
    // Flushes the part files to disk and puts them all in place (PlaceAll).
    void Commit(const TPlacingCommit& commit, TExtractedItems* extracted);

private:
    struct TState;
    std::unique_ptr<TState> FState;
};

// The permission bits a received file gets: the sender's bits as the umask
// allows them, never group or other write.
unsigned ReceivedFileMode(unsigned senderBits, unsigned umask);

} // namespace kestrow
