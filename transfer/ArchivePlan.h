#pragma once

#include <cstdint>
#include <filesystem>
#include <minizip/unzip.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrow {

// One file of a received archive, as its central directory describes it.
struct TPlannedFile {
    std::string Name;
    unz64_file_pos Position{};
    uint64_t Size = 0; // uncompressed, as declared
    uint32_t Crc = 0;
    mode_t Mode = 0644;
    time_t ModifiedAt = 0;
};

// What an archive will write, checked before any byte is: every name stays in
// the target, only regular files, only Deflate or stored data, no two entries
// sharing bytes, no name that is both a file and a folder. Of two entries
// with one name only the later is kept, as it would overwrite the earlier.
struct TArchivePlan {
    std::vector<TPlannedFile> Files;
    std::vector<std::string> Folders; // folder entries, kept even when empty
    uint64_t TotalBytes = 0;          // of the files kept
};

// Reads and checks the archive's entries. Returns false with the refusal's
// text; throws std::runtime_error for an archive too damaged to list.
[[nodiscard]] bool PlanArchive(unzFile archive, TArchivePlan& plan, std::string& refusal);

// Checks the plan against the target folder as it stands: the file system
// holds what it declares, with a margin to spare, and no entry would put a
// file where a folder (or a link) stands, or the reverse.
[[nodiscard]] bool CheckPlanAgainstTarget(const TArchivePlan& plan, const std::filesystem::path& target,
                                          std::string& refusal);

// Space kept free on the target's file system beyond what a bundle declares.
inline constexpr uint64_t FreeSpaceMargin = 64ull << 20;

} // namespace kestrow
