#pragma once

#include "bundle/Traffic.h"
#include "common/UtcTime.h"

#include <string>
#include <vector>

namespace kestrow {

// What waits, each way, for each other computer, in the words that `status`,
// the information box and the tray's tooltip all use: computers by their
// names, files by their names (never an object key, nor a folder of the
// computer that sent them).

// Where this computer's bundles to a computer stand, for scripts: "waiting",
// "refused" (one that waits was refused), "delivered", "expired" or
// "withdrawn" (the last one that no longer waits), or "none".
std::string DeliveryState(const TComputerTraffic& traffic);

// The same in the user's words, for a line that names the computer:
// "waiting since 14:02, removed at 15:03 if not fetched", "delivered at
// 14:05" (or "delivered" where the moment is not known).
std::string DeliveryStateText(const TComputerTraffic& traffic, TUtcTime now);

// The same as a sentence of its own, where the only other computer needs no
// naming: "Waiting since 14:02, removed at 15:03 if not fetched", "Delivered
// at 14:05", "Refused by DESKTOP: ..."; empty text for none.
std::string DeliverySentence(const TComputerTraffic& traffic, TUtcTime now);

// Where this computer's bundles stand, a line each: the sentence alone with
// one other computer, else "NAME: state" for each computer a bundle went to.
std::vector<std::string> DeliveryLines(const std::vector<TComputerTraffic>& traffic, TUtcTime now);

// The lines of the information box and of `status`. With one other computer:
// "Sent from ALPHA:" and "Received from BETA:", each with the names of the
// files that wait, then the delivery sentence; "No file currently waiting in
// the Kestrow." when nothing waits either way. With several: for each
// computer "NAME: state", then "Sent to NAME:" and "Received from NAME:"
// with their files. At most 20 names are listed each way, then "...".
std::vector<std::string> TrafficLines(const std::vector<TComputerTraffic>& traffic, TUtcTime now);

// The names of a bundle's files: the file-name part of each path its
// manifest gives, as far as it can be read.
std::vector<std::string> BundleFileNames(const TWaitingBundle& bundle);

} // namespace kestrow
