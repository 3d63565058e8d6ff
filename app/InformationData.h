#pragma once

#include "app/DeliveryWatch.h"
#include "bundle/Traffic.h"
#include "common/UtcTime.h"
#include "engine/TransferHistory.h"
#include "storage/StorageConfig.h"
#include "ui/Desktop.h"

#include <optional>
#include <string>
#include <vector>

namespace kestrow {

// What the information box says: the files waiting in each direction, where
// this computer's last bundle stands, the failures told, and the history.

// What the information button reads in the bucket: a look at this
// computer's own bundles (which also tells their delivery), then what waits
// each way for each computer. A bucket that could not be read leaves its
// words. Throws when the device registry is damaged.
struct TWaitingFiles {
    TOwnBundleLook Own;
    std::vector<TComputerTraffic> Traffic;
    std::string ErrorText; // the storage's words, when the bucket could not be read
};
TWaitingFiles ReadWaitingFiles(const TStorageConfig& config);

// What the window's looks saw of its bundles, where the bucket alone cannot
// tell it (when a bundle stopped waiting, a removal at its expiry): laid over
// what was read, for each computer that nothing waits for now.
void AddWatchedDelivery(std::vector<TComputerTraffic>& traffic, const std::vector<TComputerTraffic>& watched);

// The box's text of what waits: TrafficLines, lines ended by CR LF, or the
// words of a bucket that could not be read.
std::string WaitingFilesText(const TWaitingFiles& found, const std::vector<TComputerTraffic>& watched, TUtcTime now);

// The history's records as the information box lists them: newest first,
// "14:05 · Received from PEERBOX · ...", a receipt with the paths of what it
// placed.
std::vector<TInformation::TRecentTransfer> RecentTransfers(const std::vector<TTransferRecord>& history, TUtcTime now);

// A failure told to the user, kept for the information box.
struct TToldFailure {
    TUtcTime At{};
    std::string Text;
};

// The last failure of each kind that the user was told, until a success
// clears it.
struct TToldFailures {
    std::optional<TToldFailure> Send;
    std::optional<TToldFailure> Receive;
    std::optional<TToldFailure> BucketRead; // a poll that could not read the bucket
    std::optional<TToldFailure> Registration;

    // The lines that the information box adds beneath the waiting files:
    // each failure with its time.
    std::string StatusLines(TUtcTime now) const;
};

// Lines joined with CR LF, as the boxes show them.
std::string JoinLines(const std::vector<std::string>& lines);

} // namespace kestrow
