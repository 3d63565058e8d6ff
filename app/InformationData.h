#pragma once

#include "app/DeliveryWatch.h"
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

// What the information button reads in the bucket. Text: the files of this
// computer's waiting bundle and of the peer's, 20 names at most each, lines
// ended by CR LF, or the "nothing waiting" message; a manifest that could not
// be read for another reason than its absence is said in a line of its own,
// with the storage's words. Own: what the read of this computer's manifest
// tells of its delivery. Throws when the device registry is damaged.
struct TWaitingFiles {
    std::string Text;
    TOwnBundleLook Own;
};
TWaitingFiles ReadWaitingFiles(const TStorageConfig& config);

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

    // The lines that the information box adds beneath the waiting files: the
    // delivery status, then each failure with its time.
    std::string StatusLines(const TDeliveryStatus& delivery, TUtcTime now) const;
};

// Lines joined with CR LF, as the boxes show them.
std::string JoinLines(const std::vector<std::string>& lines);

} // namespace kestrow
