#pragma once

#include "common/UtcTime.h"

#include "storage/StorageConfig.h"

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
    // Whether this computer has the record at all: one set up again (a new
    // home, its records lost) has none, and takes the copy in the bucket.
    static bool Kept();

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

    // The record as compact JSON, and back (entries that do not read are left out).
    std::string ToJson() const;
    static TPlacedSequences FromJson(const std::string& text);

    // Takes in the newer of each peer's entries of another record, and writes
    // the file durably (also when nothing changed: the record is then kept).
    void TakeIn(const TPlacedSequences& other);

private:
    void Save() const;
    std::map<std::string, TPlacedSequence> FNewest;
};

// The record is kept in the bucket too, sealed under the bucket key and
// bound to its own key, "<RECEIVER KEY NAME>_placed.json", as
// {"Sealed":"<base64>"}: a computer set up again with the same name and
// passphrase reads it back, and so still never places a bundle it placed
// before. Written after each sealed bundle placed (one PUT); best effort:
// the age limit (MaxSealedAge) bounds what a computer without it accepts.
std::string PlacedSequencesObjectKey(const std::string& receiverKeyName);

// Writes this computer's record to the bucket. False with the storage
// client's text; nothing without sealing.
bool KeepPlacedSequencesInBucket(const TStorageConfig& config, const TPlacedSequences& sequences,
                                 std::string& errorText);

// When this computer has no record (set up again), reads the copy in the
// bucket, when it opens with the sealing key, into `sequences` and the state
// folder; a computer with sealing and no copy in the bucket starts an empty
// record, so that the bucket is asked once. False with the storage client's
// text when the copy could not be read (the next poll asks again).
bool RecoverPlacedSequences(const TStorageConfig& config, TPlacedSequences& sequences, std::string& errorText);

} // namespace kestrow
