#pragma once

#include <cstdint>
#include <filesystem>
#include <minizip/unzip.h>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrow {

// One file of a received archive, as its central directory describes it.
struct TPlannedFile {
    std::string Name;
    unz64_file_pos Position{};
    size_t Place = 0;            // its entry in TArchivePlan::Places
    int Method = 8;              // Deflate, or 0 for stored
    uint64_t CompressedSize = 0; // the entry's data in the archive
    uint64_t Size = 0;           // uncompressed, as declared
    uint32_t Crc = 0;
    mode_t Mode = 0644;
    time_t ModifiedAt = 0;
};

// Where one entry, file or folder, lies in the archive.
struct TEntryPlace {
    std::string Name;
    unz64_file_pos Position{};
    uint64_t CompressedSize = 0;
    bool DataDescriptor = false;
    // Where the data begins, after the local header, once an unpacking has
    // read that header (0 until then): the check that entries lie apart then
    // needs not read it again.
    uint64_t DataStart = 0;
};

// What an archive will write, checked before any byte is: every name stays in
// the target, only regular files, only Deflate or stored data, no name that
// is both a file and a folder. Of two entries with one name only the later is
// kept, as it would overwrite the earlier.
struct TArchivePlan {
    std::vector<TPlannedFile> Files;
    std::vector<std::string> Folders; // folder entries, kept even when empty
    uint64_t TotalBytes = 0;          // of the files kept (saturated: never wraps)
    std::vector<TEntryPlace> Places;  // of every entry
};

// Reads and checks the archive's central directory. Sizes over 4 GiB are
// read from the ZIP64 extra field here: the system's minizip leaves them at
// 0xFFFFFFFF. Returns false with the
// refusal's text; throws std::runtime_error for an archive too damaged to list.
[[nodiscard]] bool PlanArchive(unzFile archive, TArchivePlan& plan, std::string& refusal);

// Checks, from each entry's local header (or the data start found in it
// already), that no two entries share bytes: entries that do make a small
// archive inflate to any size. Returns false with the refusal's text; throws
// std::runtime_error for a local header that does not match its entry.
[[nodiscard]] bool CheckEntriesApart(unzFile archive, const TArchivePlan& plan, std::string& refusal);

// Room that a receive needs on a file system beside the files it writes:
// the rest of the download of the archive, say.
struct TSpaceNeed {
    std::filesystem::path Where; // a path on that file system (or below a folder of it that exists)
    uint64_t Bytes = 0;
};

// Checks the plan against the target folder as it stands: each file system
// holds what is declared for it (the files on the target's, and the other
// needs on theirs, summed where they share one), with a margin to spare; and
// no entry would put a file where a folder (or a link) stands, or the
// reverse. Sizes add up without overflow: a declared size beyond any disk is
// a refusal.
// `lacksSpace`, when given, tells a refusal for room that the file system
// could make (less free than needed, less in all than the disk holds); its
// words then say that this computer's disk is full, not that the bundle is refused.
[[nodiscard]] bool CheckPlanAgainstTarget(const TArchivePlan& plan, const std::filesystem::path& target,
                                          std::string& refusal,
                                          const std::vector<TSpaceNeed>& alsoNeeded = std::vector<TSpaceNeed>(),
                                          bool* lacksSpace = nullptr);

// Thrown by an unpacking whose target (or another file system it needs)
// lacks room that it could have once some is freed: a fault of this
// computer, which the next attempt may not meet, not of the archive. Its
// text is the plan's refusal.
class TNotEnoughSpace : public std::runtime_error {
public:
    explicit TNotEnoughSpace(const std::string& words) : std::runtime_error(words) {}
};

// a + b, or the largest value where that would overflow.
uint64_t SaturatingAdd(uint64_t a, uint64_t b);

// Space kept free on the target's file system beyond what a bundle declares.
inline constexpr uint64_t FreeSpaceMargin = 64ull << 20;

} // namespace kestrow
