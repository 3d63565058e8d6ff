#pragma once

#include "common/UtcTime.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace kestrow {

class TReceiveJournal;

// The newest sealed bundle this computer placed from each peer: its sequence
// and its id. Kept in the private state folder for good (a bundle put back a
// year later is as old as it was), so that a sealed bundle that is not newer
// is never placed: a replay, or a superseded bundle restored after a newer
// one was placed. Only the holder of the receiver lock changes it.
struct TPlacedSequence {
    uint64_t Sequence = 0;
    std::string BundleId; // hex
    bool operator==(const TPlacedSequence&) const = default;
};

// How a sealed bundle stands against the newest one placed from its sender.
enum class TFreshness {
    fsNewer,         // a later sequence than any placed (or none was placed): it may be placed
    fsPlacedAlready, // the very bundle placed last (a clean-up that failed, the sender's tending): only removed
    fsOlder,         // not newer, and not that bundle: never placed
};

TFreshness FreshnessOf(const std::optional<TPlacedSequence>& newest, uint64_t sequence, const std::string& bundleId);

// The oldest a sealed bundle may be, by the time its sequence carries, and
// still be placed. Days, not minutes: a sender may be off for a while with
// its bundle waiting. It bounds what a receiver that has no record of a
// sender (set up again, its records lost) accepts from a provider that kept
// a bundle back.
constexpr auto MaxSealedAge = std::chrono::hours(24 * 30);

// Whether a sealed bundle of this sequence is older than MaxSealedAge at `now`.
bool SealedTooOld(uint64_t sequence, TUtcTime now);

class TPlacedSequences {
public:
    // As the file holds them (none when there is no file, or it cannot be read).
    static TPlacedSequences Load();

    std::optional<TPlacedSequence> Find(const std::string& peerKeyName) const;

    // Records a bundle of the peer as placed when it is newer than the one
    // recorded, then writes the file durably. Called once the journal holds
    // the bundle: the journal decides, and this file follows it. Throws std::runtime_error,
    // naming the file, when it cannot be written.
    void RecordPlaced(const std::string& peerKeyName, const TPlacedSequence& placed);

    // Catches up with the sealed bundles the journal holds (a placing that a
    // killed run left, finished since, is recorded there alone).
    void NoteJournal(const TReceiveJournal& journal);

    static std::filesystem::path Path();

private:
    void Save() const;
    std::map<std::string, TPlacedSequence> FNewest;
};

} // namespace kestrow
