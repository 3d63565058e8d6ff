#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestrow {

class TJobContext;

// What an extraction placed in the target folder.
struct TExtractedItems {
    std::vector<std::string> TopLevel; // the names directly in the target that received something, in order
    int64_t Files = 0;
    int64_t Bytes = 0;
};

// Unpacks a received archive into the target folder, created with its parents
// when missing. The whole archive is planned and checked first (names that
// would leave the folder, links, methods, overlapping entries, a file where a
// folder stands or the reverse, the free space): a refusal returns false with
// its text before anything is written. Every file is then written under a
// hidden temporary name beside its place, flushed to disk and checked against
// its size and CRC; only when all are complete are they renamed into place,
// replacing existing files, with the entry's modification time and its
// permission bits as the user's umask allows, never group or other write,
// setuid, setgid or sticky. Of two entries with one name the later wins.
// A damaged archive or a file that cannot be written throws, and a cancel
// throws TJobCancelled: either way nothing of the archive stays in the target.
[[nodiscard]] bool ExtractBundle(const std::filesystem::path& archive, const std::filesystem::path& targetFolder,
                                 std::string& errorText, TJobContext* context = nullptr,
                                 TExtractedItems* extracted = nullptr);

// The permission bits a received file gets: the sender's bits as the umask
// allows them, never group or other write.
unsigned ReceivedFileMode(unsigned senderBits, unsigned umask);

} // namespace kestrow
